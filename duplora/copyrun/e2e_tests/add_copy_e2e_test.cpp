// End-to-end add copies: source partitions recorded into free space of a GPT target that keeps
// its own partitions, the task list run by the copy run on a test machine, and the target
// checked by independent tools.
#include <algorithm>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/copyrun/add_copy_tasks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "testing/volumes.h"

namespace {

using namespace e2e;

// The target's own partition: 1 MiB to 33 MiB, holding a pattern the add copy must not touch.
constexpr uint64_t kKeptOffset = 1 << 20;
constexpr uint64_t kKeptLength = 32 << 20;

class AddCopyTest : public ::testing::Test {
protected:
  void TearDown() override {
    g_CopyTaskCount = 0;
    g_ReplaceTargetLayout = 1;
    g_TargetLayoutCount = 0;
    GetCopyOptions()->m_EfiBootUpdate = 0;
  }

  // The target keeps a GPT with its own partition; the disk model is read and the copy choices
  // of the add mode are set as the copy-mode page sets them.
  bool Prepare(CopyMachine &m, std::string *why) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.size_mib = 128;
    spec.partitions = {{32, std::nullopt, "0700", "KEPT", ""}};
    if (!fixture::make_disk_image(m.TargetImage(), spec).ok()) {
      *why = "the target's table could not be made";
      return false;
    }
    kept_ = fixture::pattern_bytes(kKeptLength, 4242);
    std::fstream(m.TargetImage(), std::ios::in | std::ios::out | std::ios::binary)
        .seekp(kKeptOffset)
        .write(reinterpret_cast<const char *>(kept_.data()),
               static_cast<std::streamsize>(kept_.size()));
    if (!EnumerateDisks() || !RebuildDriveTables()) {
      *why = "the disk model could not be read";
      return false;
    }
    sourceCount_ = GetDiskPartitions(0, source_);
    layoutCount_ = GetDiskPartitions(1, layout_);
    g_SourceIsGpt = m.source().style == fixture::TableStyle::Gpt ? 1 : 0;
    g_TargetIsGpt = 1;
    g_KeepPartitionStyle = 1;
    g_ReplaceTargetLayout = 0;
    g_ResizeToTarget = 0;
    g_AlignFirstPartition = 0;
    g_DeadCopy = 0;
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
    g_SourceDiskNumber = 0;
    g_TargetDiskNumber = 1;
    std::memcpy(g_SourceWorkList, source_, sizeof source_);
    g_SourceWorkCount = sourceCount_;
    g_CopyTaskCount = 0;
    GetCopyOptions()->m_CopyMode = kCopyModeAdd;
    return sourceCount_ > 0 && layoutCount_ > 0;
  }

  int SourceIndexOf(char letter) const {
    for (int i = 0; i < sourceCount_; ++i)
      if (source_[i].DriveLetter == static_cast<uint8_t>(letter))
        return i;
    return -1;
  }
  int LastGap() const {
    for (int i = layoutCount_ - 1; i >= 0; --i)
      if (IsFreeSpaceDrive(layout_[i]))
        return i;
    return -1;
  }
  // Drags source record `index` onto the last gap, as the layout page does.
  int Drag(int index) {
    const int gap = LastGap();
    if (index < 0 || gap < 0)
      return 0;
    LogicDRIVE dragged = source_[index];
    dragged.SourceStartSector = dragged.StartSector;
    dragged.SourceSectorCount = dragged.SectorCount;
    dragged.StartSector = layout_[gap].StartSector;
    AlignDriveTo4K(dragged, 0);
    return InsertPartition(layout_, &layoutCount_, &dragged, gap);
  }
  // The Finish of the layout page: the layout handed to the job.
  void Finish() {
    std::memcpy(g_TargetLayout, layout_, sizeof layout_);
    g_TargetLayoutCount = layoutCount_;
    CompareDiskGeometry(0, 1);
  }
  const LogicDRIVE *Added(char letter) const {
    for (int i = 0; i < layoutCount_; ++i)
      if (layout_[i].DiskByte == 0x80 && layout_[i].DriveLetter == static_cast<uint8_t>(letter))
        return &layout_[i];
    return nullptr;
  }
  void ExpectKeptIntact(const CopyMachine &m) const {
    const auto bytes = ReadBytes(m.TargetImage(), kKeptOffset, kKeptLength);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == kept_)
        << "the target's own partition was changed";
    const auto ranges = parttest::SfdiskRanges(m.TargetImage());
    EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                        std::make_pair(kKeptOffset / 512, kKeptLength / 512)),
              ranges.end());
  }
  // The copied volume: its table entry, its file system's own check, every file.
  void ExpectCopied(const CopyMachine &m, const LogicDRIVE &added, size_t part) const {
    const auto ranges = parttest::SfdiskRanges(m.TargetImage());
    EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                        std::make_pair(uint64_t{added.StartSector}, uint64_t{added.SectorCount})),
              ranges.end())
        << "no entry at " << added.StartSector;
    const PartPlan &plan = m.source().parts[part];
    const fixture::PlacedPartition &from = m.source().placed[part];
    const uint64_t offset = added.StartSector * 512, length = added.SectorCount * 512;
    EXPECT_EQ(CheckVolume(m.TargetImage(), offset, length, plan.content), "");
    std::string why;
    auto copied = VolumeFiles(m.TargetImage(), offset, length, plan, &why);
    auto original = VolumeFiles(m.source().image, from.offset, from.length, plan, &why);
    ASSERT_TRUE(copied && original) << why;
    EXPECT_FALSE(original->empty());
    EXPECT_EQ(*copied, *original);
  }

  LogicDRIVE source_[kMaxLogicDrives] = {};
  LogicDRIVE layout_[kMaxLogicDrives] = {};
  int sourceCount_ = 0;
  int layoutCount_ = 0;
  std::string kept_;
};

#define ADD_NEED(m)                                                                                \
  do {                                                                                             \
    E2E_NEED(m);                                                                                   \
    std::string prepared;                                                                          \
    ASSERT_TRUE(Prepare(m, &prepared)) << prepared;                                                \
  } while (0)

// The Windows volume of a GPT source added into free space: copied whole at its place, with its
// own GPT entry; the target's partition and the source are untouched. Dragging it twice is
// refused.
TEST_F(AddCopyTest, GptPartitionIntoFreeSpace) {
  CopyMachine m("add_gpt", GptSource(), {128});
  ADD_NEED(m);
  const int c = SourceIndexOf('C');
  ASSERT_GE(c, 0);
  ASSERT_EQ(Drag(c), 1);
  ASSERT_EQ(g_CopyTaskCount, 1);
  EXPECT_EQ(Drag(c), 0); // the same partition twice
  EXPECT_EQ(g_CopyTaskCount, 1);
  const LogicDRIVE added = *Added('C');
  EXPECT_EQ(uint64_t{added.SectorCount}, uint64_t{source_[c].SectorCount});
  Finish();
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_EQ(result.targetEndsCleared, 0);
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha);
  parttest::ExpectSgdiskClean(m.TargetImage());
  ExpectKeptIntact(m);
  ExpectCopied(m, added, 2);
  // The new entry is the source's own: basic data type and the volume's name.
  auto listed = fixture::run_tool({"sgdisk", "-i", "2", m.TargetImage().string()});
  EXPECT_NE(listed.output.find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos)
      << listed.output;
  EXPECT_GE(m.CountLog("一度にパーティションを複数回コピーすることはできません。"), 1);
  // The run looked for the RawGate filter of the target once (this machine runs Windows 10).
  EXPECT_EQ(m.CountLog("RawGate ドライバが存在しないため"), 1) << m.LogText();
}

// A FAT32 logical drive of an MBR source added to the GPT target: the type byte gives the new
// entry's type.
TEST_F(AddCopyTest, MbrLogicalDriveIntoGpt) {
  CopyMachine m("add_mbr", MbrSource(), {128});
  ADD_NEED(m);
  const int d = SourceIndexOf('D');
  ASSERT_GE(d, 0);
  ASSERT_EQ(Drag(d), 1);
  const LogicDRIVE added = *Added('D');
  EXPECT_EQ(int{g_CopyTaskList[0].HasSavedGptEntry}, 0);
  Finish();
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha);
  parttest::ExpectSgdiskClean(m.TargetImage());
  ExpectKeptIntact(m);
  ExpectCopied(m, added, 3);
}

// A list of a delete, a copy and a copy whose source is gone stops at the third task and says
// so; what was done before stays, the table stays sound, the run is not reported as done, and
// the target's ends are not cleared.
TEST_F(AddCopyTest, StopsAtTheFailingTask) {
  CopyMachine m("add_stop", GptSource(), {128});
  ADD_NEED(m);
  // Delete entries stand before the others.
  CopyTaskEntry remove{};
  remove.Operation = kTaskDelete;
  remove.SourceStart = kKeptOffset / 512;
  remove.SourceLength = kKeptLength / 512;
  remove.SourceId = -1;
  g_CopyTaskList[0] = remove;
  g_CopyTaskCount = 1;
  ASSERT_EQ(Drag(SourceIndexOf('C')), 1);
  const LogicDRIVE added = *Added('C');
  CopyTaskEntry gone = g_CopyTaskList[1];
  gone.SourceStart += 8; // no source partition starts there
  gone.Start = added.StartSector + added.SectorCount + 2048;
  g_CopyTaskList[2] = gone;
  g_CopyTaskCount = 3;
  Finish();
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Failed);
  EXPECT_EQ(result.targetEndsCleared, 0);
  EXPECT_EQ(m.CountLog("パーティション (オフセット 2048, セクター数 65536) を削除しました。"), 1);
  EXPECT_EQ(m.CountLog("コピー元パーティションの情報が参照できません。"), 1) << m.LogText();
  EXPECT_GE(m.CountLog("タスク：5 (3 / 3)"), 1) << m.LogText();
  parttest::ExpectSgdiskClean(m.TargetImage());
  const auto ranges = parttest::SfdiskRanges(m.TargetImage());
  EXPECT_EQ(
      std::find(ranges.begin(), ranges.end(), std::make_pair(kKeptOffset / 512, kKeptLength / 512)),
      ranges.end())
      << "the deleted partition is still listed";
  ExpectCopied(m, added, 2);
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha);
}

// "Delete all": the target erased, a reserved partition made at sector 34 and cleared; a
// clearing task for a partition the list did not make (another type byte) fails the list.
TEST_F(AddCopyTest, DeleteAllMakesAClearedReservedPartition) {
  CopyMachine m("add_clear", GptSource(), {128});
  ADD_NEED(m);
  CopyTaskEntry erase{};
  erase.Operation = kTaskEraseDisk;
  erase.SourceId = -1;
  CopyTaskEntry msr{};
  msr.Operation = kTaskCreateReserved;
  msr.Start = 34;
  msr.Length = 32734;
  msr.TypeCode = kTaskReservedType;
  msr.SourceId = -1;
  CopyTaskEntry clear = msr;
  clear.Operation = kTaskFormatReserved;
  CopyTaskEntry foreign = clear;
  foreign.TypeCode = 0x07;
  g_CopyTaskList[0] = erase;
  g_CopyTaskList[1] = msr;
  g_CopyTaskList[2] = clear;
  g_CopyTaskList[3] = foreign;
  g_CopyTaskCount = 4;
  // Something in the reserved space that the clearing must remove.
  std::fstream(m.TargetImage(), std::ios::in | std::ios::out | std::ios::binary)
      .seekp(34 * 512 + 40960)
      .write("leftover", 8);
  Finish();
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Failed);
  EXPECT_EQ(m.CountLog("コピー先ディスクの消去に成功しました。"), 1) << m.LogText();
  EXPECT_EQ(m.CountLog("パーティションのフォーマットが完了しました。"), 1);
  EXPECT_GE(m.CountLog("タスク：3 (4 / 4)"), 1) << m.LogText();
  const auto cleared = ReadBytes(m.TargetImage(), 34 * 512, 32734 * 512);
  EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint8_t b) { return b == 0; }));
  parttest::ExpectSgdiskClean(m.TargetImage());
  auto listed = fixture::run_tool({"sgdisk", "-i", "1", m.TargetImage().string()});
  EXPECT_NE(listed.output.find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos)
      << listed.output;
  const auto ranges = parttest::SfdiskRanges(m.TargetImage());
  EXPECT_EQ(ranges.size(), 1u);
}

} // namespace
