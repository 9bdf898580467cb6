// FAT32 volumes grown and shrunk where they lie, checked by fsck.fat and mtools; volumes the
// data does not fit, that would stop being FAT32 or whose chains are damaged are left alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "fat_copy_checks.h"
#include "fat_test_util.h"
#include "image_host.h"
#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/fat_resize_in_place.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;
using fattest::FileMap;
using fattest::SourceVolume;

// Runs the in-place FAT32 resize on scratch images and judges the result with outside tools.
// prepare() turns the cached source into a test image and records the expected tree in a FileMap;
// it returns an error text that is empty on success, which the tests assert first. The resize then
// runs on an ImageDisk inside a HostScope, which counts memory blocks and can request a stop. It
// answers 1 when done, 0 when refused and -1 when stopped. The last test checks the chain writer
// against mtype instead of resizing.
constexpr uint64_t kGuard = 1 << 20;

fixture::ToolOptions mtools() {
  fixture::ToolOptions opt;
  opt.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  return opt;
}

// Overwrites bytes inside an existing file without truncating it. It returns void because the
// ASSERT macros can only be used in such functions.
void put_at(const fs::path &file, uint64_t offset, const void *data, size_t n) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
}

// A copy of the 64 MiB source in a file of `room` bytes followed by a guard, with a folder
// and files put near the volume's end (the FSInfo hint sends mtools there), so a shrink must
// move them.
std::string prepare(const SourceVolume &src, const fs::path &file, uint64_t room, FileMap *files,
                    uint64_t big_file = 0) {
  fs::copy_file(src.file, file, fs::copy_options::overwrite_existing);
  // The extension leaves zeros between the end of the source and `room`, so a volume that grows
  // has space to grow into before it reaches the guard.
  fs::resize_file(file, room + kGuard);
  std::string guard(kGuard, '\x5A');
  int fd = ::open(file.c_str(), O_WRONLY);
  bool ok =
      ::pwrite(fd, guard.data(), kGuard, static_cast<off_t>(room)) == static_cast<ssize_t>(kGuard);
  ::close(fd);
  if (!ok)
    return "cannot write the guard";
  *files = src.files;
  auto boot = fattest::read_bytes(file, 0, 512);
  fatvol::Fat32Geometry g;
  if (!fatvol::parse_fat32(boot.data(), &g))
    return "the source is not FAT32";
  // The next-free-cluster hint is the 32-bit field at byte 492 of the FSInfo sector, here sector
  // 1. Starting 3000 clusters before the end leaves 1,536,000 bytes with 512-byte clusters, enough
  // for the 605,000 bytes of files and the two folders made below.
  uint8_t hint[4];
  fatvol::put32(hint, g.cluster_count - 3000);
  put_at(file, 512 + 492, hint, 4);
  auto opt = mtools();
  std::string img = file.string();
  std::string far = fixture::pattern_bytes(600 * 1000, 77);
  std::string near_end = fixture::pattern_bytes(5000, 78);
  fs::path staged = file.string() + ".stage";
  // The stream is a temporary, so it is flushed and closed when the statement ends and mcopy finds
  // the complete file.
  auto stage = [&](const std::string &bytes) {
    std::ofstream(staged, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  if (fixture::run_tool({"mmd", "-i", img, "::/High", "::/High/Inner"}, opt).status != 0)
    return "mmd failed";
  stage(far);
  if (fixture::run_tool({"mcopy", "-i", img, staged.string(), "::/High/far.bin"}, opt).status != 0)
    return "mcopy failed";
  stage(near_end);
  if (fixture::run_tool({"mcopy", "-i", img, staged.string(), "::/High/Inner/end.txt"}, opt)
          .status != 0)
    return "mcopy failed";
  (*files)["High"] = "<dir>";
  (*files)["High/Inner"] = "<dir>";
  (*files)["High/far.bin"] = far;
  (*files)["High/Inner/end.txt"] = near_end;
  // The hint goes back to cluster 2, the first one, because the big file needs the free space in
  // the whole volume and not just the tail that the earlier hint pointed to.
  if (big_file) {
    fatvol::put32(hint, 2);
    put_at(file, 512 + 492, hint, 4);
    stage(fixture::pattern_bytes(big_file, 79));
    if (fixture::run_tool({"mcopy", "-i", img, staged.string(), "::/big.bin"}, opt).status != 0)
      return "mcopy of the big file failed";
  }
  fs::remove(staged);
  return {};
}

// The size is compared first: a file cut short yields fewer bytes, and all_of on an empty range
// would be true.
bool guard_intact(const fs::path &file, uint64_t room) {
  auto tail = fattest::read_bytes(file, room, kGuard);
  return tail.size() == kGuard &&
         std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0x5A; });
}

// The name becomes both the scratch folder and the gtest parameter name, so it must be unique and
// made of letters, digits and underscores.
struct Case {
  const char *name;
  uint64_t new_mib;
};

class FatInPlace : public ::testing::TestWithParam<Case> {};

TEST_P(FatInPlace, ResizedVolumePassesFsckWithTheSameFiles) {
  const Case c = GetParam();
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir(std::string("fatinplace_") + c.name);
  fs::path file = dir / "volume.fat";
  // The guard sits after the larger of the old and new volume. When growing to 100 MiB it starts
  // at 100 MiB; when shrinking to 40 MiB it stays at 64 MiB, since the resize may still use the
  // old area.
  const uint64_t size = c.new_mib << 20, room = std::max<uint64_t>(size, 64 << 20);
  FileMap files;
  std::string why = prepare(src, file, room, &files);
  ASSERT_TRUE(why.empty()) << why;
  auto old_boot = fattest::read_bytes(file, 0, 512);
  fatvol::Fat32Geometry old_g;
  ASSERT_TRUE(fatvol::parse_fat32(old_boot.data(), &old_g));

  int result;
  {
    voltest::HostScope host;
    voltest::ImageDisk disk(file);
    result = fat32_resize_in_place(disk.handle(), 0, size / 512);
    EXPECT_EQ(voltest::HostScope::live_blocks, 0);
  }
  ASSERT_EQ(result, 1);
  EXPECT_TRUE(guard_intact(file, room)) << "written past the volume";
  auto boot = fattest::read_bytes(file, 0, 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(boot.data(), &g));
  EXPECT_EQ(g.total, size / 512);
  EXPECT_EQ(g.cluster_sectors, old_g.cluster_sectors);
  // FAT32 needs at least 65,525 clusters; with fewer, the volume would count as FAT16.
  EXPECT_GE(g.cluster_count, 65525u);
  EXPECT_EQ(fattest::read_bytes(file, 6 * 512, 512), boot) << "backup boot sector";

  // The new volume is cut out at exactly its new size, so the tools cannot reach data that a
  // shrink left behind its end.
  fs::path volume = dir / "resized.fat";
  ASSERT_TRUE(fattest::extract(file, 0, size, volume).ok());
  fattest::ExpectFatFsckClean(volume);
  fattest::ExpectSameFiles(fattest::fat_files(volume, 0), files);
}

// With one-sector clusters, 33 MiB gives 67,584 sectors, which still leaves over 65,525 clusters
// after the reserved sectors and two FATs. 32 MiB has 65,536 sectors and would drop below the
// limit once those are taken off.
INSTANTIATE_TEST_SUITE_P(FatInPlaceSizes, FatInPlace,
                         ::testing::Values(Case{"grow", 100}, Case{"grow_much", 300},
                                           // the files near the end have to move
                                           Case{"shrink", 40}, Case{"shrink_to_min", 33}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FatInPlaceRefuse, VolumeIsLeftAloneWhenTheResizeCannotBeDone) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatinplace_refuse");
  fs::path full = dir / "full.fat";
  FileMap files;
  // 33 MB more: the data no longer fits a 34 MiB volume.
  std::string why = prepare(src, full, 64 << 20, &files, 33 * 1000 * 1000);
  ASSERT_TRUE(why.empty()) << why;

  fs::path looping = dir / "looping.fat";
  fs::copy_file(src.file, looping);
  auto boot = fattest::read_bytes(looping, 0, 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(boot.data(), &g));
  uint8_t self[4];
  fatvol::put32(self, g.root_cluster);
  // A FAT entry takes 4 bytes, so the entry of cluster n lies n * 4 bytes into the first FAT.
  // Storing the root's own number there makes its chain endless.
  put_at(looping, g.reserved * 512 + uint64_t{g.root_cluster} * 4, self, 4);

  // A boot sector that gives the volume 128 GiB and a FAT of 134 million entries on a 64 MiB
  // image: refused before the FAT's block (512 MiB) is allocated.
  fs::path oversized = dir / "oversized.fat";
  fs::copy_file(src.file, oversized);
  // Offset 36 holds the sectors per FAT and offset 32 the total sectors. 2^20 FAT sectors of 128
  // entries give the 134 million entries, and 2^28 sectors of 512 bytes give the 128 GiB.
  uint8_t fat_size[4], total[4];
  fatvol::put32(fat_size, 1u << 20);
  fatvol::put32(total, 1u << 28);
  put_at(oversized, 36, fat_size, 4);
  put_at(oversized, 32, total, 4);

  struct Refusal {
    const char *what;
    fs::path file;
    uint64_t sectors;
  };
  const Refusal refusals[] = {
      {"boot sector larger than the disk", oversized, (40ull << 20) / 512},
      {"data does not fit", full, (34ull << 20) / 512},
      {"too few clusters for FAT32", src.file, (20ull << 20) / 512},
      {"looping root chain", looping, (40ull << 20) / 512},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    const std::string before = fattest::md5(r.file);
    voltest::HostScope host;
    // The cached source is shared with other tests, so it is the one image opened without write
    // access.
    voltest::ImageDisk disk(r.file, r.file != src.file);
    EXPECT_EQ(fat32_resize_in_place(disk.handle(), 0, r.sectors), 0);
    EXPECT_EQ(disk.writes, 0u);
    EXPECT_EQ(fattest::md5(r.file), before);
    EXPECT_EQ(voltest::HostScope::live_blocks, 0);
    // The bound lies far below the 512 MiB FAT block of the oversized case, so it fails if the
    // size is checked only after allocating.
    EXPECT_LT(voltest::HostScope::allocated_bytes, 64u << 20);
  }
}

// A stop while clusters are copied to free space answers -1 and leaves a volume that still
// passes fsck with every file.
TEST(FatInPlaceStop, StopDuringTheMoveLeavesTheVolumeIntact) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatinplace_stop");
  fs::path file = dir / "volume.fat";
  FileMap files;
  std::string why = prepare(src, file, 64 << 20, &files);
  ASSERT_TRUE(why.empty()) << why;
  {
    voltest::HostScope host;
    // Requests the stop at the third progress report, while clusters are still being copied and
    // before the volume takes its new size.
    voltest::HostScope::stop_at = 3;
    voltest::ImageDisk disk(file);
    EXPECT_EQ(fat32_resize_in_place(disk.handle(), 0, (40ull << 20) / 512), -1);
  }
  // The full 64 MiB is extracted, not 40, because a stopped resize must leave the old volume size
  // in force.
  fs::path volume = dir / "stopped.fat";
  ASSERT_TRUE(fattest::extract(file, 0, 64 << 20, volume).ok());
  std::string fsck;
  EXPECT_TRUE(fattest::fsck_fat(volume, &fsck)) << fsck;
  EXPECT_EQ(fattest::fat_files(volume, 0), files);
}

TEST(FatInPlaceChain, WriteChainDataFollowsTheFat) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  fs::path dir = fixture::fresh_dir("fatinplace_chain");
  fs::path file = dir / "volume.fat";
  fs::copy_file(src.file, file);
  // fragmented.bin lies in several pieces: overwrite it along its chain and read it back.
  auto list = fixture::run_tool({"mshowfat", "-i", file.string(), "::/fragmented.bin"}, mtools());
  size_t lt = list.output.find('<');
  ASSERT_NE(lt, std::string::npos) << list.output;
  // mshowfat prints the pieces as "<a-b>", and stoul stops at the first character that is not a
  // digit, so this yields the file's first cluster.
  uint32_t first = static_cast<uint32_t>(std::stoul(list.output.substr(lt + 1)));
  auto boot = fattest::read_bytes(file, 0, 512);
  fatvol::Fat32Geometry g;
  ASSERT_TRUE(fatvol::parse_fat32(boot.data(), &g));
  // Rounded down to whole clusters: with 512-byte clusters 300,000 becomes 585 * 512 = 299,520.
  // The file's last, partly filled cluster stays as it was, so the read-back is compared over this
  // length only.
  const uint64_t bytes = (300 * 1000 / g.cluster_bytes()) * g.cluster_bytes();
  std::string data = fixture::pattern_bytes(bytes, 91);
  voltest::HostScope host;
  voltest::ImageDisk disk(file);
  ASSERT_EQ(fat32_write_chain_data(disk.handle(), 0, first,
                                   reinterpret_cast<const uint8_t *>(data.data()), bytes),
            1);
  auto back = fixture::run_tool({"mtype", "-i", file.string(), "::/fragmented.bin"}, mtools());
  EXPECT_TRUE(back.output.substr(0, bytes) == data);
  // More data than the chain holds is refused after what fits was written.
  std::string more(400 * 1000 / g.cluster_bytes() * g.cluster_bytes(), 'x');
  // 400,000 rounds down to 781 clusters of 512 bytes, while the chain of the 300,000-byte file has
  // 586.
  EXPECT_EQ(fat32_write_chain_data(disk.handle(), 0, first,
                                   reinterpret_cast<const uint8_t *>(more.data()), more.size()),
            0);
  // Data clusters are numbered from 2, so a chain cannot start at 1.
  EXPECT_EQ(fat32_write_chain_data(disk.handle(), 0, 1,
                                   reinterpret_cast<const uint8_t *>(data.data()), 512),
            0);
}

} // namespace
