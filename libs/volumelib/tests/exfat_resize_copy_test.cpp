// exFAT copies into equal, larger and smaller targets checked by fsck.exfat and a read-only
// exfat-fuse mount, refusals before writing, and the checksum rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fat_copy_checks.h"
#include "fat_test_util.h"
#include "image_host.h"
#include "libs/volumelib/exfat_copy.h"
#include "libs/volumelib/fat_common.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;

// Runs exFAT resize copies between image files and judges them from outside: boot regions by
// parsing, structure by fsck.exfat, contents by comparing file maps. Good sources go through a
// shared helper that also checks the guard bytes around the target. The refusal tests damage a
// private copy of the source, or offer an unsuitable target, and then demand answer 0 with no
// write counted. The last test checks the two checksum functions alone, without an image.
constexpr uint64_t kGuard = 1 << 20;

// Sizes are in MiB and the cluster in bytes; the name becomes both the test's suffix and its
// directory, so it must be unique and made of letters, digits and underscores.
struct Case {
  const char *name;
  uint64_t source_mib;
  uint32_t cluster;
  uint64_t target_mib;
};

class ExfatCopyResize : public ::testing::TestWithParam<Case> {};

TEST_P(ExfatCopyResize, TargetPassesFsckAndHoldsTheSameFiles) {
  const Case c = GetParam();
  FAT_NEED_SOURCE(fattest::exfat_source(c.source_mib, c.cluster), src);
  fs::path dir = fixture::fresh_dir(std::string("exfatcopy_resize_") + c.name);
  fs::path target = dir / "target.img";
  const uint64_t size = c.target_mib << 20;
  // The helper's fatal assertions return only from the helper; this wrapper stops the test too, so
  // nothing below reads a half-made target.
  ASSERT_NO_FATAL_FAILURE(
      fattest::ResizeCopyBetweenGuards(exfat_resize_copy, src, target, size, kGuard));

  // Two boot regions of 12 sectors each, main and backup, read from behind the leading guard.
  auto region = fattest::read_bytes(target, kGuard, 24 * 512);
  fatvol::ExfatGeometry g;
  ASSERT_TRUE(fatvol::parse_exfat(region.data(), &g));
  EXPECT_EQ(g.volume_length, size / 512);
  EXPECT_EQ(g.cluster_bytes(), c.cluster);
  // Both boot regions are equal and sealed with a checksum over sectors 0-10.
  EXPECT_TRUE(std::equal(region.begin(), region.begin() + 12 * 512, region.begin() + 12 * 512));
  // Sector 11 repeats the 32-bit checksum throughout; the word at 508 is its last one, so a sector
  // filled only in part is caught.
  EXPECT_EQ(fatvol::get32(region.data() + 11 * 512 + 508), exfat_boot_checksum(region.data(), 512));

  fs::path volume = dir / "volume.exfat";
  // The tools expect the volume at offset 0, so it is cut out from between the guards first.
  ASSERT_TRUE(fattest::extract(target, kGuard, size, volume).ok());
  std::string fsck;
  EXPECT_TRUE(fattest::fsck_exfat(volume, &fsck)) << fsck;
  auto label = fixture::run_tool({"exfatlabel", volume.string()});
  EXPECT_NE(label.output.find("SRCX"), std::string::npos) << label.output;

  auto copied = fattest::exfat_files(volume);
  // Without a usable mount only the file comparison is skipped; the boot region, fsck and label
  // checks have already run.
  if (!copied.ok() && copied.error().code == plat::kNotSupported)
    GTEST_SKIP() << copied.error().text();
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  fattest::ExpectSameFiles(*copied, src.files);
}

// At 4096 bytes per cluster, 64 MiB is at most 16,384 clusters, whose bitmap takes 2,048 bytes or
// one cluster. 300 MiB is up to 76,800 clusters and 9,600 bytes, so the bitmap needs three. 20 MiB
// has room for at most 5,120, so data in higher clusters has to move down.
INSTANTIATE_TEST_SUITE_P(ExfatCopy, ExfatCopyResize,
                         ::testing::Values(Case{"equal", 64, 4096, 64},
                                           Case{"larger", 64, 4096, 300},
                                           Case{"smaller", 64, 4096, 20},
                                           Case{"smaller_big_clusters", 64, 32768, 24}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ExfatCopyRefuse, TargetTooSmallForTheDataIsNeverWritten) {
  FAT_NEED_SOURCE(fattest::exfat_source(64, 4096), src);
  fs::path dir = fixture::fresh_dir("exfatcopy_refuse");
  fs::path target = dir / "target.img";
  const uint64_t size = 4 << 20;
  ASSERT_TRUE(fattest::make_target(target, kGuard, size, kGuard).ok());
  // The digest backs up the write counter: the one shows the file's bytes unchanged, the other
  // that no write was even tried.
  const std::string before = fattest::md5(target);
  voltest::HostScope host;
  voltest::ImageDisk from(src.file, false), to(target);
  EXPECT_EQ(exfat_resize_copy(from.handle(), to.handle(), 0, kGuard / 512, size / 512, 0), 0);
  EXPECT_EQ(to.writes, 0u);
  EXPECT_EQ(fattest::md5(target), before);
  to.sector_size = 4096;
  // The length passed is now the source's own 64 MiB, so the requested size is no longer a reason
  // to refuse; the differing sector size is.
  EXPECT_EQ(exfat_resize_copy(from.handle(), to.handle(), 0, kGuard / 512, (64 << 20) / 512, 0), 0);
  EXPECT_EQ(to.writes, 0u);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
}

TEST(ExfatCopyRefuse, LoopingRootChainIsRefusedBeforeWriting) {
  FAT_NEED_SOURCE(fattest::exfat_source(64, 4096), src);
  fs::path dir = fixture::fresh_dir("exfatcopy_loop");
  fs::path copy = dir / "damaged.exfat";
  fs::copy_file(src.file, copy, fs::copy_options::overwrite_existing);
  auto boot = fattest::read_bytes(copy, 0, 512);
  fatvol::ExfatGeometry g;
  ASSERT_TRUE(fatvol::parse_exfat(boot.data(), &g));
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t v[4];
    fatvol::put32(v, g.root_cluster);
    // FAT entries are 4 bytes, indexed by cluster number: the entry of cluster 5 is 20 bytes into
    // the FAT. Writing the root's own number there makes its chain point back to itself.
    f.seekp(static_cast<std::streamoff>(g.fat_offset * 512 + uint64_t{g.root_cluster} * 4));
    f.write(reinterpret_cast<char *>(v), 4);
  }
  fs::path target = dir / "target.img";
  ASSERT_TRUE(fattest::make_target(target, 0, 64 << 20, 0).ok());
  voltest::HostScope host;
  voltest::ImageDisk from(copy, false), to(target);
  EXPECT_EQ(exfat_resize_copy(from.handle(), to.handle(), 0, 0, (64 << 20) / 512, 0), 0);
  EXPECT_EQ(to.writes, 0u);
}

// The root's up-case entry claims 512 MiB, four thousand times the largest table: the copy is
// refused before anything is written and without a block of that size.
TEST(ExfatCopyRefuse, UpcaseTableLargerThanAnyIsRefusedWithoutItsBlock) {
  FAT_NEED_SOURCE(fattest::exfat_source(64, 4096), src);
  fs::path dir = fixture::fresh_dir("exfatcopy_upcase");
  fs::path copy = dir / "damaged.exfat";
  fs::copy_file(src.file, copy, fs::copy_options::overwrite_existing);
  auto boot = fattest::read_bytes(copy, 0, 512);
  fatvol::ExfatGeometry g;
  ASSERT_TRUE(fatvol::parse_exfat(boot.data(), &g));
  const uint64_t root = g.cluster_sector(g.root_cluster) * 512;
  auto entries = fattest::read_bytes(copy, root, g.cluster_bytes());
  uint64_t at = 0;
  // Directory entries are 32 bytes long and 0x82 is the type of the up-case table entry; only the
  // root's first cluster is searched.
  while (at + 32 <= entries.size() && entries[at] != 0x82)
    at += 32;
  ASSERT_LT(at + 32, entries.size()) << "no up-case entry in the root";
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    // The length is a 64-bit field at byte 24 of the entry. 512 MiB is 0x20000000 and fits the low
    // half, and the zeroed array clears the high half.
    uint8_t length[8] = {};
    fatvol::put32(length, 512u << 20);
    f.seekp(static_cast<std::streamoff>(root + at + 24));
    f.write(reinterpret_cast<char *>(length), 8);
  }
  fs::path target = dir / "target.img";
  ASSERT_TRUE(fattest::make_target(target, 0, 64 << 20, 0).ok());
  voltest::HostScope host;
  voltest::ImageDisk from(copy, false), to(target);
  EXPECT_EQ(exfat_resize_copy(from.handle(), to.handle(), 0, 0, (64 << 20) / 512, 0), 0);
  EXPECT_EQ(to.writes, 0u);
  // A block sized from the claimed length would break this bound by itself.
  EXPECT_LT(voltest::HostScope::allocated_bytes, 16u << 20);
  EXPECT_EQ(voltest::HostScope::live_blocks, 0);
  bool named = false;
  // The trace must name the table, which shows the refusal came from this damage and not from some
  // other check.
  for (const auto &t : voltest::HostScope::traces)
    named |= t.find("up-case table") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST(ExfatCopyUnits, ChecksumsMatchTheirDefinitions) {
  // Entry-set checksum: bytes 2-3 of the first entry do not count.
  uint8_t set[96];
  for (int i = 0; i < 96; ++i)
    set[i] = static_cast<uint8_t>(i * 37 + 1);
  uint16_t sum = exfat_entry_checksum(set, 3);
  set[2] ^= 0xFF;
  set[3] ^= 0x0F;
  EXPECT_EQ(exfat_entry_checksum(set, 3), sum);
  // Byte 40 is in the second entry, so this also shows that the sum runs past the first one.
  set[40] ^= 1;
  EXPECT_NE(exfat_entry_checksum(set, 3), sum);
  // Worked by hand: byte 0 = 1 and byte 4 = 2, the rest zero, gives 0x0048.
  uint8_t two[32] = {1, 0, 0, 0, 2};
  // Each step rotates the 16-bit sum right by one and adds a byte. Byte 0 gives 0x0001, byte 1
  // gives 0x8000, bytes 2 and 3 are skipped, byte 4 gives 0x4000 + 2 = 0x4002. The 27 zero bytes
  // left rotate it by 27, the same as 11, to 0x0048.
  EXPECT_EQ(exfat_entry_checksum(two, 1), 0x0048);
  // Boot checksum leaves out the volume flags and percent in use only.
  std::vector<uint8_t> region(11 * 512, 0x11);
  uint32_t boot = exfat_boot_checksum(region.data(), 512);
  region[106] = region[107] = region[112] = 0x99;
  EXPECT_EQ(exfat_boot_checksum(region.data(), 512), boot);
  // Byte 113 directly follows the percent-in-use byte and must count again.
  region[113] = 0;
  EXPECT_NE(exfat_boot_checksum(region.data(), 512), boot);
}

} // namespace
