// Tests of the add-copy run's erase task: a fresh identity and an empty layout in the asked
// style, both table areas zeroed, the refusals, and the task's own locks.
#include "duplora/copyrun/task_delete_disk.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/target_erase.h"
#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "testing/gtest_helpers.h"

namespace {

using targettest::TwoDisks;
constexpr uint64_t kMiB = 1 << 20;

bool AllZero(const std::vector<uint8_t> &v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// Disk 1 laid out GPT with one 40 MiB basic-data partition.
void MakeTarget(TwoDisks &d) {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  fixture::PartitionSpec p;
  p.size_mib = 40;
  p.type = "0700";
  spec.partitions = {p};
  ASSERT_TRUE(d.Layout(1, spec));
  d.Load();
  d.Close();
}

class TaskDeleteDisk : public ::testing::TestWithParam<uint32_t> {
protected:
  // The erase refuses the source disk, so disk 0 is named as the source and disk 1 stays free to
  // be erased.
  void SetUp() override { g_SourceDiskNumber = 0; }
  void TearDown() override { g_SourceDiskNumber = -1; }
};

TEST_P(TaskDeleteDisk, EachStyleGetsAFreshEmptyLayout) {
  const uint32_t ss = GetParam();
  // Each turn builds its own pair of disks and starts from the same GPT layout, so the MBR turn
  // also shows that an old GPT is wiped.
  for (int gpt : {1, 0}) {
    SCOPED_TRACE(gpt);
    TwoDisks d(8 * kMiB, 96 * kMiB, ss);
    MakeTarget(d);
    auto before = plat::storage::read_layout(1);
    ASSERT_TRUE(before.ok());
    CTaskDeleteDisk task;
    ASSERT_EQ(task.Initialize(1, gpt), 1);
    ASSERT_EQ(task.Operation(), 1);

    auto after = plat::storage::read_layout(1);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->partitions.empty());
    const uint64_t total = d.Sectors(1);
    if (gpt) {
      EXPECT_EQ(after->style, plat::storage::PartitionStyle::Gpt);
      // The identity read before the erase must not survive it: the task writes a new disk GUID
      // even when GPT replaces GPT.
      EXPECT_FALSE(after->disk_guid == before->disk_guid);
      targettest::ExpectSgdiskClean(d.Image(1), ss);
      // Between the new tables, the old ones' sectors are zero.
      const uint64_t arraySectors = 16384 / ss;
      // The header is sector 1 and the 16384-byte entry array follows it. With 512-byte sectors
      // the array takes 32, so sectors 34 to 2047 are checked; with 4096-byte sectors it takes 4,
      // so 6 to 2047.
      EXPECT_TRUE(
          AllZero(d.scope->ImageBytes(1, (2 + arraySectors) * ss, (2046 - arraySectors) * ss)));
      // The check stops short of the new backup array and header, which fill the last 33 sectors
      // at 512 bytes or the last 5 at 4096.
      EXPECT_TRUE(AllZero(d.scope->ImageBytes(1, (total - 2048) * ss, (2047 - arraySectors) * ss)));
    } else {
      EXPECT_EQ(after->style, plat::storage::PartitionStyle::Mbr);
      EXPECT_NE(after->mbr_signature, 0u);
      targettest::ExpectSfdiskClean(d.Image(1), ss);
      // Sector 0 is left out because it holds the new MBR. An MBR disk has no backup table, so the
      // whole tail must be zero.
      EXPECT_TRUE(AllZero(d.scope->ImageBytes(1, ss, 2047 * ss)));
      EXPECT_TRUE(AllZero(d.scope->ImageBytes(1, (total - 2048) * ss, 2048 * ss)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, TaskDeleteDisk, ::testing::Values(512u, 4096u));

TEST(TaskDeleteDiskRules, DiskNumbersFrom0x80AreRefused) {
  coretest::MachineScope m("task_delete_disk_numbers");
  CTaskDeleteDisk task;
  EXPECT_EQ(task.Initialize(0x80, 1), 0);
  EXPECT_EQ(task.GetDiskNumber(), 0xFF);
  EXPECT_EQ(m.CountLog("FALSE: TaskDeleteDisk"), 1);
  // A refused task can be initialized again, and the style 7 is stored as 1.
  EXPECT_EQ(task.Initialize(3, 7), 1);
  EXPECT_EQ(task.GetStyle(), 1);
}

TEST(TaskDeleteDiskRules, NeverTheSourceOrTheRunningSystemsDisk) {
  TwoDisks d(8 * kMiB, 96 * kMiB);
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  ASSERT_TRUE(d.Layout(1, spec));
  d.Load();
  d.Close();
  // Sector 1 holds the GPT header, which an erase would rewrite with a new GUID, so equal bytes
  // show that nothing was written.
  const auto s1 = d.Sector(1, 1);
  CTaskDeleteDisk task;
  ASSERT_EQ(task.Initialize(1, 1), 1);
  // The source is set after Initialize has succeeded, so the refusal has to come from Operation
  // itself.
  g_SourceDiskNumber = 1;
  EXPECT_EQ(task.Operation(), 0);
  // With the source back on disk 0, only the system disk rule can cause the next refusal.
  g_SourceDiskNumber = 0;
  d.EditMachine([](plat::Machine &m) { m.system_disk = 1; });
  EXPECT_EQ(task.Operation(), 0);
  EXPECT_EQ(d.Sector(1, 1), s1);
  g_SourceDiskNumber = -1;
}

TEST(TaskDeleteDiskRules, AVolumeWithOpenFilesStopsTheErase) {
  if (!plat::fs::mounting_available())
    GTEST_SKIP() << "no mounts on this machine";
  g_SourceDiskNumber = 0;
  TwoDisks d(8 * kMiB, 96 * kMiB);
  auto v = d.LayoutFat32Volume(1, "x");
  DUPLORA_ASSERT_FIXTURE(v);
  d.Load();
  d.Close();
  auto root = plat::fs::root_of(v->letter);
  DUPLORA_ASSERT_FIXTURE(root);
  const auto s1 = d.Sector(1, 1);
  CTaskDeleteDisk task;
  ASSERT_EQ(task.Initialize(1, 1), 1);
  {
    // The open stream keeps the volume busy until the block ends.
    std::ifstream held(*root / "a.txt");
    ASSERT_TRUE(held.is_open());
    EXPECT_EQ(task.Operation(), 0);
  }
  EXPECT_EQ(d.Sector(1, 1), s1);
  // Without open files the suite's mount goes and the erase runs.
  EXPECT_EQ(task.Operation(), 1);
  EXPECT_FALSE(plat::fs::is_mounted(v->letter));
  g_SourceDiskNumber = -1;
}

} // namespace
