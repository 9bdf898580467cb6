// Tests of the pre-copy protection check: the index estimate of a used-cluster bitmap, the
// memory and temporary-file decisions of both methods, and the room check of the system drive.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_checks.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/volume_probes.h"
#include "platform/fs.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace {

using coretest::MachineScope;

TEST(ProtectIndexEstimate, BlocksWithUsedClustersCostFourBytesPerCluster) {
  struct Case {
    uint64_t length;
    std::vector<uint64_t> used; // bytes holding a used cluster
    uint64_t estimate;
  } cases[] = {
      {10, {}, 0},
      {10, {3}, 32},          // blocks of one byte
      {60000, {5}, 96},       // blocks of three bytes
      {60000, {0, 1, 2}, 96}, // one block
      {60000, {2, 3}, 192},   // two blocks
      {90000, {89999}, 128},  // the short last block still counts whole
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bitmap(c.length, 0);
    for (uint64_t at : c.used)
      bitmap[at] = 0x10;
    EXPECT_EQ(EstimateProtectIndexBytes(bitmap.data(), c.length), c.estimate) << c.length;
  }
  std::vector<uint8_t> full(60000, 0xFF);
  EXPECT_EQ(EstimateProtectIndexBytes(full.data(), full.size()), 20000u * 96u);
  EXPECT_EQ(EstimateProtectIndexBytes(nullptr, 10), 0u);
}

// A machine whose disk 0 holds one FAT32 volume lettered F, with a set amount of free memory.
class ProtectResources : public ::testing::Test {
protected:
  void SetUp() override {
    scope_.emplace(std::string("protect_resources_") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                   std::vector<coretest::TestDisk>{{}});
    fixture::DiskImageSpec spec;
    spec.size_mib = 48;
    fixture::PartitionSpec part;
    part.size_mib = 40;
    spec.partitions = {part};
    auto placed = fixture::make_disk_image(scope_->Image(0), spec);
    DUPLORA_ASSERT_FIXTURE(placed);
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Fat32;
    fixture::TreeEntry file;
    file.path = "data/file.bin";
    file.content = std::string(200000, 'x');
    content.entries = {file};
    DUPLORA_ASSERT_FIXTURE(fixture::make_volume(scope_->Image(0), 512, placed->front(), content));
    ready_ = true;
    GetSettings()->EwfProtection = 1;
    g_EwfTempSizeMB = 100;
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  }
  void TearDown() override {
    plat::fs::unmount_all();
    GetSettings()->EwfProtection = 0;
    g_EwfTempSizeMB = 4096;
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    scope_.reset();
  }
  // Rewrites machine.json with the free memory and puts the volume under F.
  void Memory(uint64_t bytes) {
    plat::Machine machine;
    machine.time_scale = 0;
    machine.available_memory = bytes;
    machine.disks.push_back(
        fixture::machine_disk(scope_->Image(0), "Test Disk", "SN-0", plat::BusType::Sata));
    plat::VolumeSpec f;
    f.letter = 'F';
    f.disk = 0;
    f.partition = 1;
    plat::VolumeSpec c;
    c.letter = 'C';
    c.folder = scope_->dir() / "sysroot";
    machine.volumes = {f, c};
    ASSERT_TRUE(fixture::write_machine_folder(scope_->dir(), machine).ok());
    plat::reset_machine();
  }
  // The system drive's record in the drive table, with its free 512-byte sectors.
  void SystemDriveFree(uint64_t sectors) {
    g_LogicDriveTable[0].DiskByte = 0x81;
    g_LogicDriveTable[0].DriveLetter = 'C';
    g_LogicDriveTable[0].FreeSectors = sectors;
    g_LogicDiskTable[1].BytesPerSector = 512;
  }
  uint64_t Estimate() {
    std::unique_ptr<uint8_t[]> bitmap;
    uint64_t length = 0;
    EXPECT_EQ(BuildUsedClusterBitmap('F', &bitmap, &length), 1);
    return EstimateProtectIndexBytes(bitmap.get(), length);
  }
  int Boxes() const { return static_cast<int>(plat::recorded().size()); }

  std::optional<MachineScope> scope_;
  bool ready_ = false;
};

TEST_F(ProtectResources, WriteFilterWithEnoughMemoryGoesAhead) {
  ASSERT_TRUE(ready_);
  Memory(1ull << 40);
  const uint64_t estimate = Estimate();
  ASSERT_GT(estimate, 0u);
  // Enough memory: no temporary-file question, even for a partition of 4 TiB.
  EXPECT_EQ(CheckProtectResources('F', 4ull << 40), 0);
  EXPECT_EQ(Boxes(), 0);
  EXPECT_EQ(scope_->CountLog("VolGuard方式：インデックスに物理メモリー"), 1);
  EXPECT_EQ(scope_->CountLog("システムドライブを検出できません"), 0);
}

TEST_F(ProtectResources, WriteFilterShortOfMemoryFallsBackOnTheTemporaryFile) {
  ASSERT_TRUE(ready_);
  Memory(1);
  const uint64_t estimate = Estimate();
  Memory(estimate); // equal counts as too little
  // A partition of 4 TiB cannot keep its index in the temporary file: refused at once.
  EXPECT_EQ(CheckProtectResources('F', 4ull << 40), 1);
  EXPECT_EQ(scope_->CountLog("インデックスが制限値(4GB)を超えているため"), 1);
  EXPECT_EQ(scope_->CountLog("システムドライブを検出できません"), 0);
  ASSERT_EQ(Boxes(), 1);
  EXPECT_EQ(plat::recorded()[0].question.text, ProtectMemoryMessage(true, 'F', estimate, estimate));

  // A smaller partition: the system drive's room decides (temporary file 100 MiB + 200 MiB +
  // the partition's size / 1024).
  SystemDriveFree(301 * 2048);
  EXPECT_EQ(CheckProtectResources('F', 40ull << 20), 0);
  SystemDriveFree(300 * 2048);
  EXPECT_EQ(CheckProtectResources('F', 40ull << 20), 1);
  EXPECT_EQ(scope_->CountLog("ドライブに一時ファイルの空き容量がないため"), 1);
  EXPECT_EQ(scope_->CountLog("一時ファイルに必要な空き容量がシステムドライブにありません。"), 1);
  EXPECT_EQ(Boxes(), 2);
}

TEST_F(ProtectResources, SnapshotNeedsTheMemoryItself) {
  ASSERT_TRUE(ready_);
  GetSettings()->EwfProtection = 0;
  Memory(1ull << 40);
  const uint64_t estimate = Estimate();
  EXPECT_EQ(CheckProtectResources('F', 40ull << 20), 0);
  EXPECT_EQ(scope_->CountLog("ZELKSHADOW方式：インデックスに物理メモリー"), 1);
  Memory(estimate);
  SystemDriveFree(1ull << 30); // room on the system drive does not help this method
  EXPECT_EQ(CheckProtectResources('F', 40ull << 20), 1);
  EXPECT_EQ(scope_->CountLog("ZELKSHADOW: F ドライブは物理メモリーが不足しているため"), 1);
  ASSERT_EQ(Boxes(), 1);
  const std::string text = plat::recorded()[0].question.text;
  EXPECT_EQ(text, ProtectMemoryMessage(false, 'F', estimate, estimate));
  EXPECT_NE(text.find("Windows \nPE"), std::string::npos);
  EXPECT_EQ(ProtectMemoryMessage(true, 'F', estimate, estimate).find("Windows \n"),
            std::string::npos);
}

// A volume that is not protected (not lettered, or of another file system) is not checked.
TEST_F(ProtectResources, UnprotectedVolumesAreNotChecked) {
  ASSERT_TRUE(ready_);
  Memory(0);
  EXPECT_EQ(CheckProtectResources('Q', 40ull << 20), 0);
  EXPECT_EQ(Boxes(), 0);
}

} // namespace
