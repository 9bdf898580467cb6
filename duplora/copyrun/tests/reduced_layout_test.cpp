// Tests of the layouts for a smaller target: needs and weights, the share-out and its stalls,
// the trailing record (never past a full list), trimming, limits, the fallback with its
// message, the logical chain's table sectors, and the unattended planning that drops a
// partition it cannot fit and reports it.
#include "duplora/copyrun/reduced_layout.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/prompt.h"

namespace {

// Builds a volume record on disk 0x80. Used must not exceed length, or the free count wraps. Type
// 0x07 gives NTFS and other types FAT32. A start such as 2048 has a zero low byte, so the second
// GUID byte is set to 1 to keep the GUID from being all zero.
LogicDRIVE Volume(char letter, uint64_t start, uint64_t length, uint64_t used,
                  uint8_t type = 0x07) {
  LogicDRIVE d{};
  d.DiskByte = 0x80;
  d.DriveLetter = static_cast<uint8_t>(letter);
  d.PartitionType = type;
  d.FileSystem = type == 0x07 ? kFsNtfs : kFsFat32;
  d.StartSector = start;
  d.SectorCount = d.NewSectorCount = length;
  d.UsedSectors = used;
  d.FreeSectors = length - used;
  d.UniqueGuid[0] = static_cast<uint8_t>(start);
  d.UniqueGuid[1] = 1;
  return d;
}

// Reuses Volume with no letter and nothing used, then takes the file system away. The planner
// keeps such a record at its full length, as the tests below expect.
LogicDRIVE Fixed(uint64_t start, uint64_t length, uint8_t type = 0x27) {
  LogicDRIVE d = Volume(0, start, length, 0, type);
  d.FileSystem = kFsNone;
  return d;
}

LogicDRIVE Gap(uint64_t start, uint64_t length) {
  LogicDRIVE d{};
  d.DiskByte = 0x80;
  d.Kind = kDriveFreeSpace;
  d.StartSector = start;
  d.SectorCount = d.NewSectorCount = d.FreeSectors = length;
  return d;
}

class ReducedLayout : public ::testing::Test {
protected:
  ReducedLayout()
      : m_("reduced_layout_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
           {}, 0) {}
  void SetUp() override {
    // GPT is the default here so that the 2^32 sector limit of an MBR target stays out of the way;
    // tests that need MBR set 0 themselves.
    g_TargetIsGpt = 1;
    g_LayoutOverflow = 0;
  }
  // These globals outlive a test, and the unattended test fills the disk and drive tables, so they
  // are cleared for whichever test runs next.
  void TearDown() override {
    g_TargetIsGpt = 0;
    g_ResizeToTarget = 0;
    g_ShrinkNeeded = 0;
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  }
  static uint64_t End(const LogicDRIVE &d) { return d.StartSector + d.SectorCount; }
  coretest::MachineScope m_;
};

TEST_F(ReducedLayout, SharesTheSpareByWeightAfterTheNeeds) {
  // The small volume sets the weight base (its length): the large one weighs 10.
  const std::vector<LogicDRIVE> list = {Volume('E', 2048, 150000, 10000),
                                        Volume('F', 152048, 1500000, 300000),
                                        Fixed(1652048, 100000)};
  // A volume needs its used sectors plus a margin of 409600; the fixed record needs its full
  // length. That makes 419600 + 709600 + 100000 = 1229200.
  const uint64_t needs = (10000 + 409600) + (300000 + 409600) + 100000;
  // One 2048 is the gap before the first record, the other stays free at the end, and 1100000
  // sectors are left to share. With weights 1 and 10 one share is 1100000 / 11 = 100000.
  const uint64_t target = 2048 + 2048 + needs + 1100000;
  ASSERT_EQ(CalculateReducedLayout(list.data(), 3, target), 1);
  ASSERT_EQ(g_ReducedLayoutCount, 3);
  const LogicDRIVE *r = g_ReducedLayout;
  const uint64_t growE = r[0].SectorCount - 419600, growF = r[1].SectorCount - 709600;
  EXPECT_EQ(growE + growF, 1100000u);
  EXPECT_EQ(growE, 100000u);
  EXPECT_EQ(growF, 1000000u);
  EXPECT_EQ(uint64_t{r[0].NewSectorCount}, uint64_t{r[0].SectorCount});
  EXPECT_EQ(uint64_t{r[0].FreeSectors}, uint64_t{r[0].SectorCount} - 10000);
  // Everything after a shrunk record moves up with it; the fixed record keeps its length.
  EXPECT_EQ(uint64_t{r[1].StartSector}, End(r[0]));
  EXPECT_EQ(uint64_t{r[2].StartSector}, End(r[1]));
  EXPECT_EQ(uint64_t{r[2].SectorCount}, 100000u);
  EXPECT_LE(End(r[2]) + 2048, target);
  // One sector short of the needs: no plan.
  EXPECT_EQ(CalculateReducedLayout(list.data(), 3, 2048 + 2048 + needs - 1), 0);
}

TEST_F(ReducedLayout, StalledShareOutLeavesATrailingRecordOnlyWhenThereIsRoom) {
  // A FAT32 volume of one sector per cluster stops at 0x8000000 - 12 sectors.
  LogicDRIVE fat = Volume('E', 2048, 134000000, 133000000, 0x0C);
  // Bpb starts at byte 11 of the boot sector, so index 2 is byte 13, the sectors per cluster.
  fat.Bpb[13 - 11] = 1;
  const uint64_t cap = 0x8000000 - 12;
  const uint64_t target = 400000000;
  // The volume needs 133409600 sectors, below the cap of 134217716, so the plan succeeds and the
  // volume grows past its source length of 134000000 until it stalls.
  ASSERT_EQ(CalculateReducedLayout(&fat, 1, target), 1);
  EXPECT_EQ(uint64_t{g_ReducedLayout[0].SectorCount}, cap);
  // The record for the unshared rest sits in the slot after the last counted one. The count does
  // not include it, so a reader must look past the count to find it.
  EXPECT_EQ(g_ReducedLayoutCount, 1);
  const uint64_t spare = target - 2048 - 2048 - cap;
  EXPECT_EQ(uint64_t{g_ReducedLayout[1].StartSector}, End(g_ReducedLayout[0]));
  EXPECT_EQ(uint64_t{g_ReducedLayout[1].SectorCount}, spare);
  EXPECT_EQ(uint64_t{g_ReducedLayout[1].UsedSectors}, 0u);

  // With all 50 places in use the rest is not written past the list.
  std::vector<LogicDRIVE> full;
  full.push_back(fat);
  for (uint64_t i = 1; i < kMaxLogicDrives; ++i)
    full.push_back(Fixed(End(full.back()), 2048));
  ASSERT_EQ(CalculateReducedLayout(full.data(), kMaxLogicDrives, target), 1);
  EXPECT_EQ(g_ReducedLayoutCount, kMaxLogicDrives);
  EXPECT_EQ(uint64_t{g_ReducedLayout[kMaxLogicDrives - 1].SectorCount}, 2048u);
}

TEST_F(ReducedLayout, TrailingFreeSpaceIsDroppedAndInnerFreeSpaceKeepsTheMargin) {
  const std::vector<LogicDRIVE> list = {Volume('E', 2048, 1000000, 100000), Gap(1002048, 5000000),
                                        Fixed(6002048, 100000), Gap(6102048, 90000000)};
  // The target is exactly the needs plus both 2048 gaps, so nothing is left to share and the inner
  // gap of 5000000 must come down to the bare margin. The last gap of 90000000 counts for nothing.
  const uint64_t needs = 509600 + 409600 + 100000;
  ASSERT_EQ(CalculateReducedLayout(list.data(), 4, 4096 + needs), 1);
  EXPECT_EQ(g_ReducedLayoutCount, 3);
  EXPECT_EQ(uint64_t{g_ReducedLayout[1].SectorCount}, kReduceMarginSectors);
  EXPECT_EQ(uint64_t{g_ReducedLayout[3].SectorCount}, 0u);
}

TEST_F(ReducedLayout, LimitsOfTheTarget) {
  struct Case {
    const char *what;
    LogicDRIVE record;
    int gpt;
    uint64_t target;
    int expected;
  };
  const uint64_t temp = uint64_t{g_EwfTempSizeMB} * 2048;
  // The MBR pair asks for 2^32 + 1 sectors on a disk of 2^33: counted as 2^32 the MBR target is
  // one sector short, while GPT uses the full size.
  const Case cases[] = {
      // The system drive needs room for the protection's temporary file too.
      {"system drive fits", Volume('C', 2048, 1000000, 0, 0x27), 1, 1000000 + temp, 1},
      {"system drive short", Volume('C', 2048, 1000000, 0, 0x27), 1, 1000000 + temp - 1, 0},
      // Without a shrinkable record only the needs count, not the leading gap.
      {"no gap counted", Fixed(1000000, 500000), 1, 500000, 1},
      // An MBR target counts at most 2^32 sectors.
      {"MBR capped", Fixed(2048, (1ull << 32) + 1), 0, 1ull << 33, 0},
      {"GPT not capped", Fixed(2048, (1ull << 32) + 1), 1, 1ull << 33, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_TargetIsGpt = c.gpt;
    EXPECT_EQ(CalculateReducedLayout(&c.record, 1, c.target), c.expected);
  }
  LogicDRIVE gap = Gap(2048, 100);
  EXPECT_EQ(CalculateReducedLayout(&gap, 1, 1 << 30), 0) << "empty after trimming";
}

TEST_F(ReducedLayout, TheFallbackGivesTheMarginAloneAndSaysWhenEvenThatFails) {
  const std::vector<LogicDRIVE> list = {Volume('E', 2048, 3000000, 2000000),
                                        Fixed(3002048, 100000)};
  // The fallback asks only the margin for the volume, not its used sectors: 513696 in all, where
  // the normal plan needs 2513696.
  const uint64_t required = 2048 + 2048 + 409600 + 100000;
  ASSERT_EQ(CalculateReducedLayout(list.data(), 2, required + 100), 0);
  ASSERT_EQ(ReducePartitionSize(list.data(), 2, required + 100), 1);
  EXPECT_EQ(g_LayoutOverflow, 1);
  // The 100 sectors above the requirement go to the volume, giving 409700; with 2000000 used, free
  // is held at 0 instead of wrapping below zero.
  EXPECT_EQ(uint64_t{g_ReducedLayout[0].SectorCount}, 409600u + 100);
  EXPECT_EQ(uint64_t{g_ReducedLayout[0].FreeSectors}, 0u) << "more used than planned";
  EXPECT_TRUE(plat::recorded().empty());

  g_LayoutOverflow = 0;
  EXPECT_EQ(ReducePartitionSize(list.data(), 2, required - 1), 0);
  EXPECT_EQ(g_LayoutOverflow, 0);
  ASSERT_EQ(plat::recorded().size(), 1u);
  EXPECT_EQ(plat::recorded()[0].question.icon, plat::Icon::Error);
  EXPECT_EQ(m_.CountLog("ReducePartitionSize: 必要セクター = " + std::to_string(required)), 2);

  // Nothing shrinkable: no layout and no message.
  const LogicDRIVE fixed = Fixed(2048, 100000);
  // The target would hold the record easily, yet zero comes back since there is nothing to reduce,
  // and the box from the call above stays the only one.
  EXPECT_EQ(ReducePartitionSize(&fixed, 1, 1 << 30), 0);
  EXPECT_EQ(plat::recorded().size(), 1u);
}

TEST_F(ReducedLayout, LogicalTableSectorsFollowTheShrunkDrives) {
  g_TargetIsGpt = 0;
  LogicDRIVE ext = Fixed(1002048, 3000000, 0x05);
  LogicDRIVE l1 = Volume('F', 1004096, 1000000, 100000);
  LogicDRIVE l2 = Volume('G', 2006144, 1000000, 100000);
  l1.IsLogical = l2.IsLogical = 1;
  // Each logical drive starts 2048 sectors after its table sector, and the second table sector,
  // 2004096, is where the first drive ends. The plan must keep this chain when the drives move.
  l1.EbrSector = 1002048;
  l2.EbrSector = 2004096;
  const std::vector<LogicDRIVE> list = {Volume('E', 2048, 1000000, 100000), ext, l1, l2};
  ASSERT_EQ(CalculateReducedLayout(list.data(), 4, 3000000), 1);
  const LogicDRIVE *r = g_ReducedLayout;
  EXPECT_EQ(uint64_t{r[1].StartSector}, End(r[0]));
  EXPECT_EQ(uint64_t{r[2].EbrSector}, uint64_t{r[1].StartSector});
  EXPECT_EQ(uint64_t{r[3].EbrSector}, End(r[2]));
  // The container is cut to end with its last logical drive; in the source it ran on to 4002048,
  // past that drive's end at 3006144.
  EXPECT_EQ(uint64_t{r[1].SectorCount}, End(r[3]) - uint64_t{r[1].StartSector});
  EXPECT_EQ(uint64_t{r[1].UsedSectors}, 0u);
  EXPECT_LE(End(r[3]), 3000000u);
}

TEST_F(ReducedLayout, AnUnattendedCopyReportsThePartitionItLeavesOut) {
  coretest::TestDisk disk;
  coretest::MachineScope m("reduced_layout_unattended", {disk, disk}, 0);
  g_TargetIsGpt = 1;
  g_LogicDiskTable[0].DiskByte = 0x80;
  g_LogicDiskTable[0].BytesPerSector = 512;
  g_LogicDiskTable[0].TotalSectors = 5000000;
  g_LogicDiskTable[1] = g_LogicDiskTable[0];
  g_LogicDiskTable[1].DiskByte = 0x81;
  g_LogicDiskTable[1].TotalSectors = 2000000;
  g_LogicDriveTable[0] = Volume('E', 2048, 1000000, 100000);
  // 3000000 sectors cannot fit a target of 2000000 and the record has no file system to shrink, so
  // it has to go; the volume alone needs 509600.
  g_LogicDriveTable[1] = Fixed(1002048, 3000000, 0x83);
  g_LogicDriveTable[1].Id = 2;

  ASSERT_EQ(InitializeOveredCopy(0, 1), 1);
  EXPECT_EQ(g_ShrinkNeeded, 1);
  EXPECT_EQ(g_ResizeToTarget, 1);
  ASSERT_EQ(g_DroppedPartitionCount, 1);
  EXPECT_EQ(uint64_t{g_DroppedPartitions[0].StartSector}, 1002048u);
  EXPECT_EQ(g_DroppedPartitions[0].PartitionType, 0x83);
  EXPECT_EQ(m.CountLog("コピーされません"), 1);
  // It is free space in the work list; trailing free space is not planned.
  EXPECT_EQ(g_SourceWorkList[1].PartitionType, 0);
  EXPECT_EQ(g_ReducedLayoutCount, 1);
  EXPECT_EQ(g_ReducedLayout[0].DriveLetter, 'E');
  EXPECT_LE(End(g_ReducedLayout[0]), 2000000u);
  EXPECT_EQ(uint64_t{g_ReducedLayout[0].StartSector} % 8, 0u) << "aligned";
}

TEST(LogicalRuns, FirstAndLastOfARun) {
  std::vector<LogicDRIVE> list(kMaxLogicDrives);
  // 0 primary, 1 extended, 2 logical, 3 logical gap, 4 logical, 5 primary
  list[0].PartitionType = 7;
  list[1].PartitionType = 5;
  for (int i : {2, 3, 4})
    list[i].IsLogical = 1;
  list[2].PartitionType = list[4].PartitionType = 7;
  list[5].PartitionType = 7;
  EXPECT_EQ(IsFirstInLogicalRun(list.data(), 0), 0);
  EXPECT_EQ(IsFirstInLogicalRun(list.data(), 2), 1);
  // A gap inside the run neither starts it nor splits it: record 4 is not the first, although free
  // space lies before it, and record 2 is not the last.
  EXPECT_EQ(IsFirstInLogicalRun(list.data(), 3), 0);
  EXPECT_EQ(IsFirstInLogicalRun(list.data(), 4), 0);
  EXPECT_EQ(IsLastInLogicalRun(list.data(), 2), 0);
  EXPECT_EQ(IsLastInLogicalRun(list.data(), 4), 1);
  list[2].DiskByte = list[4].DiskByte = 0x81;
  list[2].StartSector = 100;
  list[2].SectorCount = 50;
  list[4].StartSector = 300;
  list[4].SectorCount = 10;
  list[3].DiskByte = 0x81;
  list[3].StartSector = 150;
  list[3].SectorCount = 400;
  // The gap ends at 150 + 400 - 1 = 549 and counts here; the next check looks at partitions alone,
  // where record 4 ends at 300 + 10 - 1 = 309.
  EXPECT_EQ(GetLastSectorOfDisk(1, list.data(), 50), 549u);
  EXPECT_EQ(GetLastPartitionSectorOfDisk(1, list.data(), 0), 309u);
  EXPECT_EQ(GetLastPartitionSectorOfDisk(1, list.data(), -1), 0u);
}

} // namespace
