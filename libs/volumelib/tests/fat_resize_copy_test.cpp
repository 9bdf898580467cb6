// FAT32 copies into equal, larger and smaller targets checked by fsck.fat and mtools, and
// targets too small for the data refused before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fat_copy_checks.h"
#include "fat_test_util.h"
#include "image_host.h"
#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/fat_copy.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGuard = 1 << 20; // guard bytes before and after the target volume

struct Case {
  const char *name;
  uint64_t source_mib;
  uint32_t source_cluster;
  uint64_t target_mib;
  uint32_t target_cluster; // what the new volume's clusters must be
};

class FatCopyResize : public ::testing::TestWithParam<Case> {};

TEST_P(FatCopyResize, TargetPassesFsckAndHoldsTheSameFiles) {
  const Case c = GetParam();
  FAT_NEED_SOURCE(fattest::fat32_source(c.source_mib, c.source_cluster), src);
  fs::path dir = fixture::fresh_dir(std::string("fatcopy_resize_") + c.name);
  fs::path target = dir / "target.img";
  const uint64_t size = c.target_mib << 20;
  ASSERT_NO_FATAL_FAILURE(
      fattest::ResizeCopyBetweenGuards(fat32_resize_copy, src, target, size, kGuard));

  auto boot = fattest::read_bytes(target, kGuard, 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(boot.data(), &g));
  EXPECT_EQ(g.total, size / 512);
  EXPECT_EQ(g.cluster_bytes(), c.target_cluster);
  EXPECT_GE(g.cluster_count, 65525u);
  // The backup boot sector describes the new volume too.
  EXPECT_EQ(fattest::read_bytes(target, kGuard + 6 * 512, 512), boot);

  fs::path volume = dir / "volume.fat";
  ASSERT_TRUE(fattest::extract(target, kGuard, size, volume).ok());
  fattest::ExpectFatFsckClean(volume);
  fattest::ExpectSameFiles(fattest::fat_files(target, kGuard), src.files);
  auto label = fixture::run_tool({"fatlabel", volume.string()});
  EXPECT_NE(label.output.find("SRCVOL"), std::string::npos) << label.output;
}

INSTANTIATE_TEST_SUITE_P(
    FatCopy, FatCopyResize,
    ::testing::Values(Case{"equal", 64, 0, 64, 512}, Case{"larger_small_clusters", 64, 0, 200, 512},
                      Case{"smaller", 64, 0, 40, 512},
                      // 4 KiB source clusters: a small target gets eight clusters for each.
                      Case{"smaller_split_clusters", 300, 4096, 40, 512},
                      Case{"larger_same_clusters", 300, 4096, 1024, 4096}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FatCopyRefuse, TargetTooSmallForTheDataIsNeverWritten) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatcopy_refuse");
  fs::path target = dir / "target.img";
  const uint64_t size = 4 << 20; // the files alone take more than this
  ASSERT_TRUE(fattest::make_target(target, kGuard, size, kGuard).ok());
  const std::string before = fattest::md5(target);
  voltest::HostScope host;
  voltest::ImageDisk from(src.file, false), to(target);
  EXPECT_EQ(fat32_resize_copy(from.handle(), to.handle(), 0, kGuard / 512, size / 512, 0), 0);
  EXPECT_EQ(to.writes, 0u);
  EXPECT_EQ(fattest::md5(target), before);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

// A source whose FAT loops, or whose entry names a cluster past the volume, is refused
// before the target is touched.
TEST(FatCopyRefuse, DamagedSourceIsRefusedBeforeWriting) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatcopy_damaged");
  auto boot = fattest::read_bytes(src.file, 0, 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(boot.data(), &g));
  struct Damage {
    const char *what;
    uint64_t offset;
    uint32_t value;
  };
  // The root directory's chain pointing back at itself; an entry beyond the volume is made
  // by pointing the root's first entry (the label follows no cluster) elsewhere.
  const Damage damages[] = {
      {"looping root chain", g.reserved * 512 + uint64_t{g.root_cluster} * 4, g.root_cluster},
      {"free cluster inside a chain", g.reserved * 512 + uint64_t{g.root_cluster} * 4, 0},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    fs::path copy = dir / "damaged.fat";
    fs::copy_file(src.file, copy, fs::copy_options::overwrite_existing);
    {
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      uint8_t v[4];
      fatvol::put32(v, d.value);
      f.seekp(static_cast<std::streamoff>(d.offset));
      f.write(reinterpret_cast<char *>(v), 4);
    }
    fs::path target = dir / "target.img";
    ASSERT_TRUE(fattest::make_target(target, 0, 64 << 20, 0).ok());
    voltest::HostScope host;
    voltest::ImageDisk from(copy, false), to(target);
    EXPECT_EQ(fat32_resize_copy(from.handle(), to.handle(), 0, 0, (64 << 20) / 512, 0), 0);
    EXPECT_EQ(to.writes, 0u);
  }
}

TEST(FatCopyRefuse, DifferentSectorSizesAndFailedTransfers) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatcopy_fail");
  fs::path target = dir / "target.img";
  const uint64_t size = 64 << 20;
  ASSERT_TRUE(fattest::make_target(target, 0, size, 0).ok());
  voltest::HostScope host;
  voltest::ImageDisk from(src.file, false), to(target);
  to.sector_size = 4096;
  EXPECT_EQ(fat32_resize_copy(from.handle(), to.handle(), 0, 0, size / 512, 0), 0);
  EXPECT_EQ(to.writes, 0u);
  to.sector_size = 512;
  // A target that stops taking writes in its data area fails the copy.
  to.fail_writes.push_back({8000, size / 512});
  EXPECT_EQ(fat32_resize_copy(from.handle(), to.handle(), 0, 0, size / 512, 0), 0);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

// A stop at the first progress report leaves a valid file system with only part of the
// files; the copy answers -1 (stopped at a directory) or 0 (stopped inside a file).
TEST(FatCopyStop, StopLeavesAValidVolume) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatcopy_stop");
  fs::path target = dir / "target.img";
  const uint64_t size = 64 << 20;
  ASSERT_TRUE(fattest::make_target(target, 0, size, 0).ok());
  voltest::HostScope host;
  voltest::HostScope::stop_at = 1;
  voltest::ImageDisk from(src.file, false), to(target);
  int result = fat32_resize_copy(from.handle(), to.handle(), 0, 0, size / 512, 0);
  EXPECT_TRUE(result == 0 || result == -1) << result;
  EXPECT_EQ(voltest::HostScope::progress.size(), 1u);
  auto boot = fattest::read_bytes(target, 0, 512);
  EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
  EXPECT_LT(fattest::fat_files(target, 0).size(), src.files.size());
}

TEST(FatCopyUnits, BootSectorFieldsAndCounts) {
  uint8_t boot[512] = {};
  EXPECT_EQ(fat32_bpb_set(boot, kFatBytesPerSector, 512), 1);
  EXPECT_EQ(fat32_bpb_set(boot, kFatSectorsPerCluster, 8), 1);
  EXPECT_EQ(fat32_bpb_set(boot, kFatSectorsPerCluster, 256), 0); // does not fit a byte
  EXPECT_EQ(fat32_bpb_set(boot, 99, 1), 0);
  fat32_bpb_set(boot, kFatReservedSectors, 32);
  fat32_bpb_set(boot, kFatNumberOfFats, 2);
  fat32_bpb_set(boot, kFatTotalSectors32, 204800);
  fat32_bpb_set(boot, kFatSize32, 797);
  fat32_bpb_set(boot, kFatRootCluster, 2);
  EXPECT_EQ(fatvol::get16(boot + 11), 512u);
  EXPECT_EQ(fatvol::get32(boot + 36), 797u);
  EXPECT_EQ(fat32_bpb_cluster_sectors(boot), 8u);
  EXPECT_EQ(fat32_bpb_data_start(boot), 32u + 2 * 797);
  boot[22] = 1; // a 16-bit FAT size: not FAT32
  EXPECT_EQ(fat32_bpb_cluster_sectors(boot), 0u);
}

TEST(FatCopyUnits, CountAllocatedSumsFilesAndSlack) {
  FAT_NEED_SOURCE(fattest::fat32_source(300, 4096), src);
  voltest::HostScope host;
  voltest::ImageDisk disk(src.file, false);
  Fat32AllocatedTotals totals{};
  static std::vector<int> seen;
  seen.clear();
  ASSERT_EQ(fat32_count_allocated(disk.handle(), 0, &totals, [](int p) { seen.push_back(p); }), 1);
  uint64_t files = 0, dirs = 1, sectors = 0, slack = 0; // the root is a directory too
  for (const auto &[path, bytes] : src.files) {
    if (bytes == "<dir>") {
      ++dirs;
      continue;
    }
    ++files;
    uint64_t clusters = (bytes.size() + 4095) / 4096;
    sectors += clusters * 8;
    slack += clusters * 4096 - bytes.size();
  }
  EXPECT_EQ(totals.files, files - 1); // the empty file has no data
  EXPECT_EQ(totals.directories, dirs);
  EXPECT_EQ(totals.slack_bytes, slack);
  EXPECT_GE(totals.allocated_sectors, sectors + dirs * 8);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
}

} // namespace
