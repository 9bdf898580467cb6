// Quick FAT32 formats checked by fsck.fat, equal-size used-cluster copies of FAT32 and exFAT
// volumes, and the exFAT used-sector query.
#include <gtest/gtest.h>

#include <fstream>

#include "fat_test_util.h"
#include "image_host.h"
#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/fat_equal_copy.h"
#include "libs/volumelib/fat_format.h"
#include "libs/volumelib/volume_utils.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;

// Formats FAT32 volumes and copies FAT32 and exFAT volumes to targets of equal size, then has
// parsers, fsck and mtools judge the results. Format cases carry the geometry the formatter has to
// arrive at, and guard bytes around the target reveal stray writes. Copy cases run to a second
// disk or to an overlapping place on the same one. The unit tests patch single FAT entries, inject
// failing sectors or request a stop, and look at the return code, the write counter and leaked
// blocks. The used-sector query is checked against a range computed from the known files.
struct FormatCase {
  uint64_t mib;
  const char *label;
  // Expected results, not requests: the format call passes the same arguments apart from size and
  // label in every case.
  uint32_t cluster_sectors;
  uint32_t fat_size;
};

class FatFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FatFormat, EspFormatsPassFsckAsFat32) {
  const FormatCase c = GetParam();
  fs::path dir = fixture::fresh_dir("fatformat_" + std::to_string(c.mib));
  fs::path image = dir / "esp.img";
  const uint64_t guard = 1 << 20, size = c.mib << 20;
  ASSERT_TRUE(fattest::make_target(image, guard, size, guard).ok());
  {
    voltest::HostScope host;
    voltest::ImageDisk disk(image);
    ASSERT_EQ(volume_format(disk.handle(), 0, guard / 512, size / 512, 8, c.label, nullptr), 1);
    EXPECT_EQ(voltest::HostScope::progress.back(), std::make_pair(uint64_t{100}, uint64_t{100}));
  }
  EXPECT_TRUE(fattest::guards_intact(image, guard, size, guard));
  // Sectors 0 to 8 take in both the boot sectors at 0-2 and their backups at 6-8.
  auto head = fattest::read_bytes(image, guard, 9 * 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(head.data(), &g));
  EXPECT_EQ(g.cluster_sectors, c.cluster_sectors);
  // For 256 MiB at 4 sectors per cluster: (524,288 + 520 - 36) / 513 = 1,022 FAT sectors, and
  // (524,288 - 36 - 2 * 1,022) / 4 = 130,552 clusters.
  EXPECT_EQ(g.fat_size, c.fat_size);
  // The cluster count alone decides the FAT type; with fewer than 65,525 clusters the volume would
  // be read as FAT16.
  EXPECT_GE(g.cluster_count, 65525u);
  EXPECT_EQ(fatvol::get32(head.data() + 28), guard / 512); // hidden sectors: the start
  // The field holds 11 characters. "ELEVENCHARS" just fits, while "TWELVE CHARS" has 12 and must
  // give "NO NAME"; shorter labels are padded with blanks.
  std::string boot_label = std::string(c.label).size() >= 12 ? "NO NAME" : c.label;
  boot_label.resize(11, ' ');
  EXPECT_EQ(std::string(head.begin() + 71, head.begin() + 82), boot_label);
  // Sectors 0-2 again at 6-8, each with its signature.
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + 3 * 512, head.begin() + 6 * 512));
  for (int s = 0; s < 3; ++s)
    EXPECT_EQ(fatvol::get16(head.data() + s * 512 + 510), 0xAA55) << s;

  fs::path volume = dir / "esp.fat";
  ASSERT_TRUE(fattest::extract(image, guard, size, volume).ok());
  std::string fsck;
  EXPECT_TRUE(fattest::fsck_fat(volume, &fsck)) << fsck;
  EXPECT_EQ(fsck.find("Warning"), std::string::npos) << fsck;
  auto info = fixture::run_tool({"minfo", "-i", volume.string(), "::"},
                                {{}, {{"MTOOLS_SKIP_CHECK", "1"}}, {}});
  EXPECT_NE(info.output.find("FAT32"), std::string::npos) << info.output;
  // The label lives in the root directory's first entry.
  auto root = fattest::read_bytes(volume, (g.data_start) * 512, 32);
  if (std::string(c.label).size() >= 12) {
    // A first byte of 0 marks the end of a directory, so nothing follows it either.
    EXPECT_EQ(root[0], 0); // no label: an empty root
  } else {
    std::string expected = c.label;
    expected.resize(11, ' ');
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), expected);
    // 0x08 is the volume label attribute, which tells the entry from a file of that name.
    EXPECT_EQ(root[11], 0x08);
  }
  // And the volume takes files.
  fs::path file = dir / "hello.txt";
  { std::ofstream(file) << "hello"; }
  auto put = fixture::run_tool({"mcopy", "-i", volume.string(), file.string(), "::/hello.txt"},
                               {{}, {{"MTOOLS_SKIP_CHECK", "1"}}, {}});
  EXPECT_EQ(put.status, 0) << put.output;
  // A second check after mcopy: the new file took clusters and a directory entry, so the FATs have
  // proved usable and not just well formed.
  EXPECT_TRUE(fattest::fsck_fat(volume, &fsck)) << fsck;
}

// 100 MiB: 2 sectors per cluster and (204,800 + 260 - 36) / 257 = 797 FAT sectors. 260 MiB
// by the size table gets 8; (532,480 + 1,040 - 36) / 1,025 = 520, and 66,425 clusters.
// 256 MiB would have 65,403 clusters at 8 and drops to 4.
INSTANTIATE_TEST_SUITE_P(FatFormat, FatFormat,
                         ::testing::Values(FormatCase{100, "EFI", 2, 797},
                                           FormatCase{260, "ELEVENCHARS", 8, 520},
                                           FormatCase{256, "TWELVE CHARS", 4, 1022}));

TEST(FatFormatRefuse, BadHandlesAndCountsAndFailedWrites) {
  voltest::HostScope host;
  // Null and -1 are the two usual forms of an invalid Windows handle; both must be turned down.
  EXPECT_EQ(fat32_format(nullptr, 0, 1000, 8, "EFI"), 0);
  EXPECT_EQ(fat32_format(reinterpret_cast<void *>(-1), 0, 1000, 8, "EFI"), 0);
  fs::path dir = fixture::fresh_dir("fatformat_fail");
  fs::path image = dir / "esp.img";
  ASSERT_TRUE(fattest::make_target(image, 0, 100 << 20, 0).ok());
  voltest::ImageDisk disk(image);
  EXPECT_EQ(fat32_format(disk.handle(), 0, 0, 8, "EFI"), 0);
  // With 36 reserved sectors and a first FAT of 797, sector 833 is the first one of the second
  // FAT. The failure strikes in the middle of the format, after earlier writes may have succeeded.
  disk.fail_writes.push_back({36 + 797, 36 + 797 + 1});
  EXPECT_EQ(fat32_format(disk.handle(), 0, 204800, 8, "EFI"), 0);
  EXPECT_EQ(volume_format(disk.handle(), 1, 0, 204800, 8, "EFI", nullptr), 0);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

// Copies into a later start of the same disk overlap the source: the used clusters must go
// from the top down and the system area last.
struct EqualCase {
  const char *name;
  bool exfat;
  // When set, source and target lie on one disk image and overlap.
  bool same_disk;
};

class FatEqualCopy : public ::testing::TestWithParam<EqualCase> {};

TEST_P(FatEqualCopy, CopyPassesFsckAndHoldsTheFiles) {
  const EqualCase c = GetParam();
  FAT_NEED_SOURCE(c.exfat ? fattest::exfat_source(64, 4096) : fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir(std::string("fatequal_") + c.name);
  const uint64_t size = src.size;
  // Source at 1 MiB; the target at 9 MiB of the same disk (overlapping) or at 1 MiB of another.
  const uint64_t src_at = 1 << 20, dst_at = c.same_disk ? 9 << 20 : 1 << 20;
  fs::path disk_a = dir / "a.img", disk_b = dir / "b.img";
  // The 20 MiB behind the source make room for the shifted target. A 64 MiB volume covers 1 to 65
  // MiB, its target 9 to 73 MiB, and the disk ends at 85 MiB, so 56 MiB overlap.
  ASSERT_TRUE(fattest::make_target(disk_a, src_at, size, 20 << 20).ok());
  ASSERT_TRUE(fattest::extract(src.file, 0, size, dir / "copy.vol").ok());
  ASSERT_TRUE(fixture::copy_into(dir / "copy.vol", disk_a, src_at, size).ok());
  fs::path target_disk = c.same_disk ? disk_a : disk_b;
  if (!c.same_disk) {
    ASSERT_TRUE(fattest::make_target(disk_b, dst_at, size, 1 << 20).ok());
  }
  int result;
  {
    voltest::HostScope host;
    voltest::ImageDisk a(disk_a), b(c.same_disk ? disk_a : disk_b);
    // On the same disk both ends get the very same handle, not two handles to one file.
    void *to = c.same_disk ? a.handle() : b.handle();
    result = c.exfat ? exfat_equal_copy(a.handle(), src_at / 512, to, dst_at / 512)
                     : fat32_equal_copy(a.handle(), src_at / 512, to, dst_at / 512, size / 512);
    ASSERT_FALSE(voltest::HostScope::progress.empty());
    // Progress here is compared as done against total, since the total need not be 100.
    EXPECT_EQ(voltest::HostScope::progress.back().first,
              voltest::HostScope::progress.back().second);
  }
  // Checked after the scope has closed, so both disks are released before the tools open the
  // images.
  ASSERT_EQ(result, 1);
  fs::path volume = dir / "target.vol";
  ASSERT_TRUE(fattest::extract(target_disk, dst_at, size, volume).ok());
  std::string fsck;
  if (c.exfat) {
    EXPECT_TRUE(fattest::fsck_exfat(volume, &fsck)) << fsck;
    auto files = fattest::exfat_files(volume);
    if (!files.ok() && files.error().code == plat::kNotSupported)
      GTEST_SKIP() << files.error().text();
    ASSERT_TRUE(files.ok()) << files.error().text();
    EXPECT_TRUE(*files == src.files);
  } else {
    EXPECT_TRUE(fattest::fsck_fat(volume, &fsck)) << fsck;
    // The files are read straight from the disk image at the target's offset, while fsck needs the
    // extracted volume.
    EXPECT_TRUE(fattest::fat_files(target_disk, dst_at) == src.files);
  }
}

INSTANTIATE_TEST_SUITE_P(FatEqual, FatEqualCopy,
                         ::testing::Values(EqualCase{"fat32_other_disk", false, false},
                                           EqualCase{"fat32_same_disk_later", false, true},
                                           EqualCase{"exfat_other_disk", true, false},
                                           EqualCase{"exfat_same_disk_later", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A FAT entry marked bad is not copied; an end-of-chain entry is; nothing of the source's
// free clusters reaches the target.
TEST(FatEqualCopyUnits, BadClustersStayBehindAndFreeClustersAreNotWritten) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatequal_bad");
  fs::path copy = dir / "source.fat";
  fs::copy_file(src.file, copy, fs::copy_options::overwrite_existing);
  auto boot = fattest::read_bytes(copy, 0, 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(boot.data(), &g));
  // Cluster numbers run from 2 to cluster_count + 1, so both are valid and lie close to the
  // volume's end, away from the low clusters that fill first.
  const uint32_t bad = g.cluster_count - 10, free_one = g.cluster_count - 20;
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t v[4];
    fatvol::put32(v, 0x0FFFFFF7);
    // Only the first FAT gets the mark; the entry is 4 bytes per cluster number past the reserved
    // sectors.
    f.seekp(static_cast<std::streamoff>(g.reserved * 512 + uint64_t{bad} * 4));
    f.write(reinterpret_cast<char *>(v), 4);
    // Both clusters get visible content, so a wrongly copied one would show 'M' where the fresh
    // target reads 0.
    std::string marker(512, 'M');
    for (uint32_t cl : {bad, free_one}) {
      f.seekp(static_cast<std::streamoff>(g.cluster_sector(cl) * 512));
      f.write(marker.data(), 512);
    }
  }
  fs::path target = dir / "target.img";
  ASSERT_TRUE(fattest::make_target(target, 0, src.size, 0).ok());
  voltest::HostScope host;
  voltest::ImageDisk from(copy, false), to(target);
  ASSERT_EQ(fat32_equal_copy(from.handle(), 0, to.handle(), 0, src.size / 512), 1);
  for (uint32_t cl : {bad, free_one})
    EXPECT_EQ(fattest::read_bytes(target, g.cluster_sector(cl) * 512, 1)[0], 0) << cl;
  // A target shorter than the volume is refused before writing.
  to.writes = 0;
  // One sector less than the volume's own total is the tightest size that must be refused.
  EXPECT_EQ(fat32_equal_copy(from.handle(), 0, to.handle(), 0, g.total - 1), 0);
  EXPECT_EQ(to.writes, 0u);
  // A stop answer ends the copy with -1.
  voltest::HostScope::stop_at = 1;
  // -1 keeps a requested stop apart from 0, the answer to a refusal or failure.
  EXPECT_EQ(fat32_equal_copy(from.handle(), 0, to.handle(), 0, src.size / 512), -1);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

TEST(ExfatUsedSectors, CountsTheBitmapAgainstFsck) {
  FAT_NEED_SOURCE(fattest::exfat_source(64, 4096), src);
  voltest::HostScope host;
  voltest::ImageDisk disk(src.file, false);
  uint64_t used = 0;
  uint32_t spc = 0;
  ASSERT_EQ(exfat_get_used_sectors(disk.handle(), 0, &used, &spc), 1);
  // 4,096-byte clusters of 512-byte sectors make 8.
  EXPECT_EQ(spc, 8u);
  auto boot = fattest::read_bytes(src.file, 0, 512);
  fatvol::ExfatGeometry g;
  ASSERT_TRUE(fatvol::parse_exfat(boot.data(), &g));
  // Every file's clusters are in use: at least their sum plus the system area.
  uint64_t file_clusters = 0;
  // A folder counts as one cluster and a file is rounded up: 5,000 bytes give 2 clusters, an empty
  // file gives 0.
  for (const auto &[path, bytes] : src.files)
    file_clusters += bytes == "<dir>" ? 1 : (bytes.size() + 4095) / 4096;
  // The result counts the sectors ahead of the cluster heap too, so heap_offset is part of the
  // lower bound.
  EXPECT_GE(used, g.heap_offset + file_clusters * 8);
  // The 64 spare clusters, 256 KiB, leave room for the bitmap, the up-case table and the root; a
  // count of the whole volume would overshoot the bound.
  EXPECT_LT(used, g.heap_offset + (file_clusters + 64) * 8);
  disk.fail_reads.push_back({0, 1});
  // An unreadable boot sector must fail the query even though the same call has just succeeded.
  EXPECT_EQ(exfat_get_used_sectors(disk.handle(), 0, &used, &spc), 0);
}

} // namespace
