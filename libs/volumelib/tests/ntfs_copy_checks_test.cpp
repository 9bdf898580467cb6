// Partition copies checked as Windows would find them: NTFS hidden sectors in both boot
// sectors, disks of 512- and 4096-byte sectors (FAT32 too), a source whose $Bitmap lost a
// file's cluster, and the union of $Bitmap with the records' runs that the copies trust.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/ntfs_resize.h"
#include "libs/volumelib/volume_entries.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolumeBytes = 16ull << 20;
// Where the source volume says it starts (2048 host sectors), and where the copies go.
constexpr uint64_t kSourceHidden512 = 2048;
constexpr uint64_t kTargetStart = 4096;

const char *const kFiles[] = {"big.bin", "mid.bin", "small.txt"};

std::string sha256_of(const std::vector<std::string> &pipe_from) {
  std::vector<std::string> argv = {"bash", "-c", "set -o pipefail; \"$@\" | sha256sum", "sh"};
  argv.insert(argv.end(), pipe_from.begin(), pipe_from.end());
  auto run = fixture::run_tool(argv);
  return run.status == 0 ? run.output.substr(0, 64) : "failed: " + run.output;
}

std::string file_sha256(const fs::path &file) { return sha256_of({"cat", file.string()}); }
std::string ntfscat_sha256(const fs::path &image, const std::string &name) {
  return sha256_of({"ntfscat", image.string(), "/" + name});
}

uint64_t le(const std::string &bytes, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// A volume of 16 MiB with root files only (ntfscp fills it where FUSE is missing), and a
// copy of it whose $Bitmap lost the bit of big.bin's fourth cluster.
struct Source {
  fs::path clean, damaged;
  uint32_t sector = 0;
  uint64_t spc = 0;          // host sectors per cluster
  uint64_t lost_cluster = 0; // the cluster whose bit was cleared
  std::string why_not;
  bool skip = false;
};

const Source &source(uint32_t sector) {
  static std::map<uint32_t, Source> cache;
  if (auto it = cache.find(sector); it != cache.end())
    return it->second;
  Source &s = cache[sector];
  s.sector = sector;
  for (const char *tool : {"mkntfs", "ntfscat", "ntfsresize", "ntfsfix", "sha256sum", "bash"})
    if (!fixture::have_tool(tool)) {
      s.why_not = std::string(tool) + " is not installed";
      s.skip = true;
      return s;
    }
  fs::path dir = fixture::fresh_dir("volumelib_copy_checks_" + std::to_string(sector));
  s.clean = dir / "clean.img";
  s.damaged = dir / "damaged.img";
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Ntfs;
  content.label = "CHECKS";
  content.entries = {fixture::sized_file("big.bin", 300000, 11),
                     fixture::sized_file("mid.bin", 40000, 12),
                     fixture::file_entry("small.txt", "resident text\n")};
  auto made = fixture::make_volume_file(s.clean, kVolumeBytes, sector,
                                        kSourceHidden512 * 512 / sector, content);
  if (!made.ok()) {
    s.why_not = made.error().text();
    s.skip = made.error().code == plat::kNotSupported;
    return s;
  }
  wait_closed(s.clean);
  fixture::run_tool({"cp", "--sparse=always", s.clean.string(), s.damaged.string()});
  HostScope host;
  ImageDisk disk(s.damaged);
  disk.sector_size = sector;
  uint32_t extents[1 + 2 * 16] = {};
  uint64_t size = 0;
  uint32_t spc = 0;
  if (ntfs_get_file_extents(disk.handle(), 0, "C:\\big.bin", extents, 16) != 0 || !extents[0] ||
      !ntfs_used_sectors(disk.handle(), 0, &size, &spc) || !spc) {
    s.why_not = "big.bin has no extents";
    return s;
  }
  s.spc = spc;
  s.lost_cluster = extents[2] / spc + 3;
  uint8_t *bits = ntfs_load_volume_bitmap(disk.handle(), 0, &size);
  if (!bits) {
    s.why_not = "$Bitmap unreadable";
    return s;
  }
  bits[s.lost_cluster / 8] &= static_cast<uint8_t>(~(1u << (s.lost_cluster % 8)));
  int put = ntfs_put_volume_bitmap(disk.handle(), 0, bits, size);
  ntfs_free(bits);
  if (!put)
    s.why_not = "$Bitmap not written";
  return s;
}

#define NEED_SOURCE(sector, var)                                                                   \
  const Source &var = source(sector);                                                              \
  DUPLORA_NEED(var.why_not.empty(), var.why_not, var.skip)

bool traced(const std::string &words) {
  return std::any_of(HostScope::traces.begin(), HostScope::traces.end(),
                     [&](const std::string &t) { return t.find(words) != std::string::npos; });
}

struct CopyCase {
  const char *name;
  uint32_t source_sector, target_sector;
  uint64_t extra_mib; // 0: equal size
  int expect;
};

class NtfsPartitionCopy : public ::testing::TestWithParam<CopyCase> {};

// Through the dispatcher, from the damaged source: a finished copy passes ntfsfix -n (which
// compares the backup boot sector with the first), ntfsresize -i -f (cluster accounting)
// and holds every file as the source does; a disk of another sector size is refused before
// anything is written. The source stays as it was.
TEST_P(NtfsPartitionCopy, TargetPassesWindowsChecks) {
  const CopyCase &c = GetParam();
  NEED_SOURCE(c.source_sector, src);
  std::string before = file_sha256(src.damaged);
  uint64_t source_sectors = kVolumeBytes / 512;
  uint64_t target_sectors = source_sectors + c.extra_mib * 2048;
  fs::path dir = fixture::fresh_dir(std::string("volumelib_copy_checks_") + c.name);
  fs::path disk_image = dir / "target.img";
  fs::path volume = dir / "volume.img";
  {
    std::ofstream(disk_image).flush();
    fs::resize_file(disk_image, (kTargetStart + target_sectors + 2048) * 512);
  }
  {
    HostScope host;
    ImageDisk from(src.damaged, false), to(disk_image);
    from.sector_size = c.source_sector;
    to.sector_size = c.target_sector;
    EXPECT_EQ(ntfs_resize_dispatch(from.handle(), to.handle(), 0, kTargetStart, source_sectors,
                                   target_sectors),
              c.expect)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(from.writes, 0u);
    EXPECT_EQ(HostScope::live_blocks, 0);
    if (c.expect != 1) {
      EXPECT_EQ(to.writes, 0u);
      return;
    }
    if (!c.extra_mib) {
      // The equal copy learned from the records what $Bitmap lacked, and says so.
      EXPECT_TRUE(traced("$Bitmap lacks 1 clusters"))
          << ::testing::PrintToString(HostScope::traces);
      EXPECT_TRUE(traced("needs a disk check"));
    }
  }
  EXPECT_EQ(file_sha256(src.damaged), before);
  ASSERT_TRUE(
      fixture::extract_partition(disk_image, {1, kTargetStart * 512, target_sectors * 512}, volume)
          .ok());
  auto fix = fixture::run_tool({"ntfsfix", "-n", volume.string()});
  EXPECT_EQ(fix.status, 0) << fix.output;
  EXPECT_TRUE(volume_consistent(volume));
  for (const char *name : kFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ntfscat_sha256(volume, name), ntfscat_sha256(src.clean, name));
  }
  // Hidden sectors count the volume's sectors, in the first boot sector and in its backup,
  // the partition's last sector, which equals the first.
  uint32_t sector = c.target_sector;
  std::string boot = file_bytes(volume, 0, sector);
  std::string backup = file_bytes(volume, target_sectors * 512 - sector, sector);
  EXPECT_EQ(le(boot, 11, 2), sector);
  EXPECT_EQ(le(boot, 28, 4), kTargetStart * 512 / sector);
  EXPECT_EQ(le(boot, 0x28, 8), target_sectors * 512 / sector - 1);
  EXPECT_TRUE(backup == boot);
}

INSTANTIATE_TEST_SUITE_P(Disks, NtfsPartitionCopy,
                         ::testing::Values(CopyCase{"equal_512", 512, 512, 0, 1},
                                           CopyCase{"packed_512", 512, 512, 4, 1},
                                           CopyCase{"equal_512_to_4096", 512, 4096, 0, 0},
                                           CopyCase{"packed_512_to_4096", 512, 4096, 4, 0},
                                           CopyCase{"equal_4096", 4096, 4096, 0, 1},
                                           CopyCase{"packed_4096", 4096, 4096, 4, 1}),
                         [](const ::testing::TestParamInfo<CopyCase> &info) {
                           return std::string(info.param.name);
                         });

// The equal copy by itself takes the backup boot sector, which lies outside every cluster:
// here in a partition whose length is no whole number of clusters, so that the sector
// shares no cluster that $Bitmap could mark.
TEST(NtfsEqualCopy, TakesBackupBootSector) {
  if (!fixture::have_tool("mkntfs") || !fixture::have_tool("ntfsfix"))
    GTEST_SKIP() << "mkntfs or ntfsfix is not installed";
  fs::path dir = fixture::fresh_dir("volumelib_equal_backup");
  fs::path source = dir / "source.img", target = dir / "target.img";
  const uint64_t sectors = kVolumeBytes / 512 + 3;
  fixture::VolumeContent empty;
  empty.kind = fixture::FsKind::Ntfs;
  empty.cluster_size = 4096;
  auto made = fixture::make_volume_file(source, sectors * 512, 512, 0, empty);
  ASSERT_TRUE(made.ok()) << made.error().text();
  {
    std::ofstream(target).flush();
    fs::resize_file(target, sectors * 512);
  }
  {
    HostScope host;
    ImageDisk from(source, false), to(target);
    ASSERT_EQ(ntfs_equal_copy(from.handle(), 0, to.handle(), 0, sectors), 1);
    EXPECT_EQ(from.writes, 0u);
  }
  std::string backup = file_bytes(source, (sectors - 1) * 512, 512);
  EXPECT_EQ(backup.substr(3, 4), "NTFS");
  EXPECT_TRUE(file_bytes(target, (sectors - 1) * 512, 512) == backup);
  auto fix = fixture::run_tool({"ntfsfix", "-n", target.string()});
  EXPECT_EQ(fix.status, 0) << fix.output;
}

// A FAT32 volume of 4096-byte sectors through the dispatcher: hidden sectors in those
// sectors, in the boot sector and in its backup (volume sector 6), and fsck.fat agrees.
TEST(PartitionDispatch, Fat32HiddenSectorsCountVolumeSectors) {
  if (!fixture::have_tool("mkfs.fat") || !fixture::have_tool("fsck.fat"))
    GTEST_SKIP() << "mkfs.fat or fsck.fat is not installed";
  fs::path dir = fixture::fresh_dir("volumelib_dispatch_fat32_4096");
  fs::path source = dir / "source.img", disk_image = dir / "target.img", cut = dir / "cut.img";
  const uint64_t bytes = 260ull << 20, sectors = bytes / 512;
  fixture::VolumeContent empty;
  empty.kind = fixture::FsKind::Fat32;
  auto made = fixture::make_volume_file(source, bytes, 4096, 256, empty);
  ASSERT_TRUE(made.ok()) << made.error().text();
  {
    std::ofstream(disk_image).flush();
    fs::resize_file(disk_image, (kTargetStart + sectors) * 512);
  }
  {
    HostScope host;
    ImageDisk from(source, false), to(disk_image);
    from.sector_size = to.sector_size = 4096;
    ASSERT_EQ(ntfs_resize_dispatch(from.handle(), to.handle(), 0, kTargetStart, sectors, sectors),
              1);
    // A start inside a volume sector cannot be written as hidden sectors.
    EXPECT_EQ(
        ntfs_resize_dispatch(from.handle(), to.handle(), 0, kTargetStart + 1, sectors, sectors), 0);
    EXPECT_EQ(from.writes, 0u);
  }
  ASSERT_TRUE(fixture::extract_partition(disk_image, {1, kTargetStart * 512, bytes}, cut).ok());
  std::string boot = file_bytes(cut, 0, 4096), backup = file_bytes(cut, 6 * 4096, 4096);
  EXPECT_EQ(le(boot, 28, 4), kTargetStart / 8);
  EXPECT_EQ(le(backup, 28, 4), kTargetStart / 8);
  auto fsck = fixture::run_tool({"fsck.fat", "-n", cut.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

// Raw (still protected) bytes of an MFT record through $MFT's data.
std::vector<uint8_t> raw_record(ntfs_vol *vol, uint32_t n) {
  std::vector<uint8_t> r(vol->mft_record_size);
  ntfs_io_req req = ntfs_make_req(1, r.data(), r.size());
  EXPECT_EQ(ntfs_read_named_attr(vol->mft_ino, 0x80, nullptr,
                                 static_cast<uint64_t>(n) * vol->mft_record_size, &req),
            0);
  return r;
}

// The union answers $Bitmap plus what the records use: exactly $Bitmap on a sound volume,
// the lost bit back (and counted) on the damaged one, and $Bitmap's word for a record that
// cannot be read, with a trace line for each disagreement.
TEST(NtfsUnionBitmap, BitmapUnitedWithRecordRuns) {
  NEED_SOURCE(512, src);
  fs::path broken = fixture::fresh_dir("volumelib_union_broken") / "broken.img";
  fixture::run_tool({"cp", "--sparse=always", src.clean.string(), broken.string()});
  {
    // mid.bin's record loses its update sequence: its runs cannot be trusted any more.
    HostScope host;
    ImageDisk disk(broken);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    int64_t n = record_of(m.vol, "mid.bin");
    ASSERT_GT(n, 0);
    auto r = raw_record(m.vol, static_cast<uint32_t>(n));
    r[510] ^= 0xFF;
    ntfs_io_req req = ntfs_make_req(0, r.data(), r.size());
    ASSERT_EQ(ntfs_write_named_attr(m.vol->mft_ino, 0x80, nullptr,
                                    static_cast<uint64_t>(n) * m.vol->mft_record_size, &req),
              0);
  }
  // The damage is real: ntfsresize finds the cluster missing from $Bitmap.
  EXPECT_FALSE(volume_consistent(src.damaged));
  struct Case {
    const char *name;
    fs::path image;
    uint64_t missing;
    const char *trace; // expected words, or null for no trace line
  };
  for (const Case &c : {Case{"clean", src.clean, 0, nullptr},
                        Case{"damaged", src.damaged, 1, "$Bitmap lacks 1 clusters"},
                        Case{"broken record", broken, 0, "1 MFT records in use are damaged"}}) {
    SCOPED_TRACE(c.name);
    HostScope host;
    ImageDisk disk(c.image, false);
    uint64_t bytes = 0, clusters = 0, spc = 0, missing = 99, plain_bytes = 0;
    uint8_t *bits = ntfs_get_union_bitmap(disk.handle(), 0, &bytes, &clusters, &spc, &missing);
    uint8_t *plain = ntfs_load_volume_bitmap(disk.handle(), 0, &plain_bytes);
    ASSERT_NE(bits, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(bytes, plain_bytes);
    EXPECT_EQ(spc, src.spc);
    EXPECT_EQ(clusters, (kVolumeBytes / 512 - 1) / spc);
    if (c.missing)
      plain[src.lost_cluster / 8] |= static_cast<uint8_t>(1u << (src.lost_cluster % 8));
    EXPECT_EQ(memcmp(bits, plain, bytes), 0);
    EXPECT_EQ(disk.writes, 0u);
    if (c.trace)
      EXPECT_TRUE(traced(c.trace)) << ::testing::PrintToString(HostScope::traces);
    else
      EXPECT_FALSE(traced("disk check")) << ::testing::PrintToString(HostScope::traces);
    ntfs_free(bits);
    ntfs_free(plain);
    EXPECT_EQ(HostScope::live_blocks, 0);
  }
}

} // namespace
} // namespace voltest
