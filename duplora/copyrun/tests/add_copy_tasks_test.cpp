// Tests of recording dragged partitions into the add copy's task list: where a partition lands,
// the squeeze into a smaller gap, the refusals and the task written for it.
#include "duplora/copyrun/add_copy_tasks.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"

namespace {

constexpr uint64_t kDiskSectors = 4194304; // 2 GiB of 512-byte sectors

class InsertTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<coretest::MachineScope>("add_insert");
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    LogicDISK &target = g_LogicDiskTable[1];
    target.DiskByte = 0x81;
    target.TotalSectors = kDiskSectors;
    target.BytesPerSector = 512;
    g_LogicDiskTable[0] = target;
    g_LogicDiskTable[0].DiskByte = 0x80;
    g_TargetDiskNumber = 1;
    g_TargetIsGpt = 1;
    g_SourceIsGpt = 1;
    g_AlignFirstPartition = 0;
    g_CopyTaskCount = 0;
    // The target: a partition at 1 MiB of 100 MiB, then one gap to the end.
    layout_[0] = Record(0x81, 2048, 204800, 7, 'D', 7);
    layout_[1] = Record(0x81, 206848, GetDiskSectorCount(1, 1) - 206848, 0, 0, 0);
    layout_[1].Kind = kDriveFreeSpace;
    count_ = 2;
  }
  void TearDown() override {
    g_CopyTaskCount = 0;
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    machine_.reset();
  }
  static LogicDRIVE Record(uint8_t disk, uint64_t start, uint64_t length, uint8_t type, char letter,
                           int id) {
    LogicDRIVE d{};
    d.DiskByte = disk;
    d.StartSector = start;
    d.SectorCount = length;
    d.NewSectorCount = length;
    d.PartitionType = type;
    d.DriveLetter = static_cast<uint8_t>(letter);
    d.FileSystem = type == 7 ? kFsNtfs : kFsNone;
    d.Kind = kDriveGptOther;
    d.Id = id;
    if (type != 0)
      std::memcpy(d.TypeGuid, kGuidBasicData.data(), 16);
    return d;
  }
  // A source partition dragged onto the gap at `gap`.
  LogicDRIVE Dragged(uint64_t sourceStart, uint64_t length, char letter, uint64_t used, int id,
                     int gap = 1) const {
    LogicDRIVE d = Record(0x80, layout_[gap].StartSector, length, 7, letter, id);
    d.SourceStartSector = sourceStart;
    d.SourceSectorCount = length;
    d.UsedSectors = used;
    return d;
  }
  std::vector<std::string> Asked() const {
    std::vector<std::string> texts;
    for (const auto &r : plat::recorded())
      texts.push_back(r.question.text);
    return texts;
  }

  std::unique_ptr<coretest::MachineScope> machine_;
  LogicDRIVE layout_[kMaxLogicDrives] = {};
  int count_ = 0;
};

// A partition smaller than the gap goes in front of it at its own size; the rest stays a gap;
// the task names both places, the type, the id and the letter.
TEST_F(InsertTest, SmallerPartitionGoesBeforeTheGap) {
  LogicDRIVE d = Dragged(409600, 307200, 'C', 100000, 7);
  ASSERT_EQ(InsertPartition(layout_, &count_, &d, 1), 1);
  ASSERT_EQ(count_, 3);
  EXPECT_EQ(uint64_t{layout_[1].StartSector}, 206848u);
  EXPECT_EQ(uint64_t{layout_[1].SectorCount}, 307200u);
  EXPECT_TRUE(IsFreeSpaceDrive(layout_[2]));
  EXPECT_EQ(uint64_t{layout_[2].StartSector}, 206848u + 307200u);
  ASSERT_EQ(g_CopyTaskCount, 1);
  const CopyTaskEntry &t = g_CopyTaskList[0];
  EXPECT_EQ(int{t.Operation}, kTaskCopy);
  EXPECT_EQ(uint64_t{t.Start}, 206848u);
  EXPECT_EQ(uint64_t{t.Length}, 307200u);
  EXPECT_EQ(uint64_t{t.SourceStart}, 409600u);
  EXPECT_EQ(uint64_t{t.SourceLength}, 307200u);
  EXPECT_EQ(int{t.TypeCode}, 7);
  EXPECT_EQ(int{t.SourceId}, 7);
  EXPECT_EQ(t.DriveLetter, 'C');
  EXPECT_EQ(int{t.HasSavedGptEntry}, 1);
  // C: holds the machine's Windows: added as a data drive, the user is told how to start it.
  EXPECT_EQ(Asked(), (std::vector<std::string>{kAddGptSystemDriveText}));
}

// Longer than the gap: a resizable volume whose used data and 200 MiB of room fit fills the gap
// (the copy resizes it); one whose data does not fit, or that cannot be resized, is refused.
TEST_F(InsertTest, LongerPartitionSqueezedOrRefused) {
  const uint64_t gap = layout_[1].SectorCount;
  // Not resizable (no letter).
  LogicDRIVE raw = Dragged(409600, gap + 1, 0, 1000, 3);
  EXPECT_EQ(InsertPartition(layout_, &count_, &raw, 1), 0);
  // Its data and the room are the gap's size: refused.
  LogicDRIVE full = Dragged(409600, gap + 1, 'E', gap - 409600, 4);
  EXPECT_EQ(InsertPartition(layout_, &count_, &full, 1), 0);
  EXPECT_EQ(machine_->CountLog("差し込みエラー：空き容量が不足しています。"), 1);
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(g_CopyTaskCount, 0);
  // One sector less of data: it fills the gap.
  LogicDRIVE fits = Dragged(409600, gap + 1, 'E', gap - 409601, 5);
  ASSERT_EQ(InsertPartition(layout_, &count_, &fits, 1), 1);
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(uint64_t{layout_[1].SectorCount}, gap);
  EXPECT_EQ(uint64_t{layout_[1].FreeSectors}, 409601u);
  EXPECT_EQ(uint64_t{g_CopyTaskList[0].Length}, gap);
  EXPECT_EQ(uint64_t{g_CopyTaskList[0].SourceLength}, gap + 1);
  EXPECT_EQ(Asked(), (std::vector<std::string>{kAddGapTooSmallText, kAddGapBelowUsedText}));
}

// The refusals before anything changes: the same source twice, a second EFI system partition,
// an MBR target, a full task list.
TEST_F(InsertTest, Refusals) {
  LogicDRIVE d = Dragged(409600, 2048, 'G', 100, 7);
  ASSERT_EQ(InsertPartition(layout_, &count_, &d, 1), 1);
  LogicDRIVE again = Dragged(409600, 2048, 'G', 100, 7, 2);
  EXPECT_EQ(InsertPartition(layout_, &count_, &again, 2), 0);

  layout_[0].Kind = kDriveEfi;
  std::memcpy(layout_[0].TypeGuid, kGuidEfiSystem.data(), 16);
  LogicDRIVE esp = Dragged(2048, 2048, 0, 100, 1, 2);
  esp.Kind = kDriveEfi;
  std::memcpy(esp.TypeGuid, kGuidEfiSystem.data(), 16);
  EXPECT_EQ(InsertPartition(layout_, &count_, &esp, 2), 0);

  g_TargetIsGpt = 0;
  LogicDRIVE other = Dragged(819200, 2048, 'F', 100, 9, 2);
  EXPECT_EQ(InsertPartition(layout_, &count_, &other, 2), 0);
  g_TargetIsGpt = 1;

  g_CopyTaskCount = kMaxCopyTasks;
  EXPECT_EQ(InsertPartition(layout_, &count_, &other, 2), 0);
  g_CopyTaskCount = 1;
  EXPECT_EQ(count_, 3);
  EXPECT_EQ(Asked(), (std::vector<std::string>{kAddSameSourceTwiceText, kAddSecondEfiText,
                                               kAddGptOnlyText, kAddTaskListFullText}));
}

} // namespace
