// Volume fixtures read back by ntfsls/ntfscat, fsck.fat/mtools and fsck.exfat/exfat-fuse.
#include "testing/volumes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/gtest_helpers.h"

namespace {
namespace fs = std::filesystem;
using fixture::FsKind;
using fixture::PlacedPartition;
using fixture::TreeEntry;

// Builds NTFS, FAT32 and exFAT volumes with the fixture builder and has separate tools read them
// back. The parameterised tests run at 512 and 4096 byte sectors and share one path: make a GPT
// image with one partition, build the volume in it, check boot sector fields in place, then
// extract the partition for the file system's own tools. Other tests build a bare volume file
// without a disk around it, and the last one exercises copy_into alone. Environment variables and
// the working folder belong to the whole process, so tests that change them undo it before they
// end.
std::vector<uint8_t> read_bytes(const fs::path &path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(length);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(length));
  return out;
}

// Reads n bytes, at most 8, as a little-endian number, starting from the highest byte. The bytes
// 00 02 give 0x02 first, then 0x02 << 8 | 0x00 = 512.
uint64_t le(const std::vector<uint8_t> &b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = v << 8 | b[at + i];
  return v;
}

// Returns the whole file unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A GPT image with one basic-data partition of `mib` MiB at 1 MiB.
PlacedPartition one_partition_image(const fs::path &image, uint32_t sector_size, uint64_t mib) {
  fixture::DiskImageSpec spec;
  // The 2 MiB on top leave 1 MiB before the partition and 1 MiB after it, where the backup GPT
  // goes; 64 MiB therefore makes a 66 MiB image.
  spec.size_mib = mib + 2;
  spec.sector_size = sector_size;
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = "0700";
  spec.partitions = {p};
  auto placed = fixture::make_disk_image(image, spec);
  EXPECT_TRUE(placed.ok()) << (placed.ok() ? "" : placed.error().text());
  // A failure is returned as a zero-length partition, since ASSERT cannot be used here; callers
  // must check the length before using it.
  return placed.ok() ? placed->front() : PlacedPartition{0, 0, 0};
}

// Sets an environment variable for the length of a scope, so that programs started meanwhile
// inherit it. The destructor removes the variable and does not bring back an earlier value. Only
// the pointer to the name is kept, so the name must outlive the object, as a string literal does.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

private:
  const char *name_;
};

class NtfsVolume : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsVolume, HoldsTheWindowsTreeAsNtfsToolsSeeIt) {
  const uint32_t ss = GetParam();
  fs::path dir = fixture::fresh_dir("ntfs_tree_" + std::to_string(ss));
  fs::path image = dir / "disk.img";
  PlacedPartition part = one_partition_image(image, ss, 64);
  ASSERT_GT(part.length, 0u);
  auto tree = fixture::windows_like_tree(dir);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  fixture::VolumeContent content;
  content.kind = FsKind::Ntfs;
  content.label = "Windows";
  content.serial = 0x0123456789ABCDEFull;
  content.entries = *tree;
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(image, ss, part, content));

  // The boot sector as a disk driver would see it at the partition's offset.
  auto boot = read_bytes(image, part.offset, 512);
  EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ");
  EXPECT_EQ(le(boot, 0x0B, 2), ss);
  // At an offset of 1 MiB this is 2048 for 512-byte sectors and 256 for 4096-byte ones.
  EXPECT_EQ(le(boot, 0x1C, 4), part.offset / ss); // hidden sectors
  EXPECT_EQ(le(boot, 0x48, 8), 0x0123456789ABCDEFull);
  // NTFS keeps a copy of its boot sector in the partition's last sector, so the offset goes back
  // by one whole sector while only the first 512 bytes are compared.
  auto backup = read_bytes(image, part.offset + part.length - ss, 512);
  EXPECT_EQ(backup, boot);
  // Still sparse: far less allocated than the 66 MiB image.
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, whatever the sector size of the image.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 40ull << 20);

  fs::path volume = dir / "extracted.ntfs";
  // The NTFS tools expect the volume to start at byte 0 of the file, so the partition is cut out
  // of the image first.
  ASSERT_TRUE(fixture::extract_partition(image, part, volume).ok());
  auto info = fixture::run_tool({"ntfsinfo", "-m", volume.string()});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Volume Name: Windows"), std::string::npos) << info.output;

  auto listing = fixture::run_tool({"ntfsls", "-R", volume.string()});
  ASSERT_EQ(listing.status, 0) << listing.output;
  for (const char *name : {"bootmgr", "pagefile.sys", "System32", "config", "SYSTEM", "Temp",
                           "empty.log", "leaf.txt", "L8", "A rather long file name"})
    EXPECT_NE(listing.output.find(name), std::string::npos) << name << "\n" << listing.output;

  // Every file holds its bytes, the hives included.
  for (const TreeEntry &e : *tree) {
    if (e.folder)
      continue;
    SCOPED_TRACE(e.path);
    auto cat = fixture::run_tool({"ntfscat", volume.string(), fixture::slash_path(e.path)});
    EXPECT_EQ(cat.status, 0);
    // EXPECT_TRUE on the comparison keeps a mismatch from printing whole files, which EXPECT_EQ
    // would do; the size is printed instead.
    EXPECT_TRUE(cat.output == fixture::entry_bytes(e))
        << "ntfscat gave " << cat.output.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, NtfsVolume, ::testing::Values(512u, 4096u));

TEST(NtfsVolume, WithoutFuseRootFilesStillWorkAndFoldersSkip) {
  ScopedEnv no_fuse("DUPLORA_FIXTURE_NO_FUSE", "1");
  // Makes sure the variable took effect; otherwise the refusal expected below would depend on the
  // machine running the test.
  ASSERT_FALSE(fixture::fuse_available());
  fs::path dir = fixture::fresh_dir("ntfs_no_fuse");
  fs::path volume = dir / "root-only.ntfs";
  fixture::VolumeContent content;
  content.label = "DATA";
  content.entries = {fixture::file_entry("hello.txt", "hello\n"),
                     fixture::sized_file("big.bin", 200000, 9)};
  auto made = fixture::make_volume_file(volume, 16 << 20, 512, 2048, content);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto cat = fixture::run_tool({"ntfscat", volume.string(), "big.bin"});
  EXPECT_TRUE(cat.output == fixture::pattern_bytes(200000, 9));
  EXPECT_EQ(fixture::run_tool({"ntfscat", volume.string(), "hello.txt"}).output, "hello\n");

  // The file is empty, but its path needs a folder, and that alone must turn the build into a
  // kNotSupported error.
  content.entries.push_back(fixture::file_entry("Windows\\win.ini", ""));
  auto refused = fixture::make_volume_file(dir / "folders.ntfs", 16 << 20, 512, 2048, content);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kNotSupported);
  EXPECT_NE(refused.error().text().find("needs FUSE"), std::string::npos);
}

// A volume named by a relative path (a fixture folder given relative to the working folder):
// its FUSE mount shows up in the mount table under the absolute path. The builder once looked
// for the relative one, never saw its mount and then waited for the mount's daemon forever.
TEST(NtfsVolume, RelativeFolderWithSubfolders) {
  if (!fixture::fuse_available())
    GTEST_SKIP() << "needs FUSE";
  ScopedEnv no_cache("DUPLORA_FIXTURE_NO_CACHE", "1"); // built here, not taken from the cache
  fs::path dir = fixture::fresh_dir("ntfs_relative");
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  fixture::VolumeContent content;
  content.label = "DATA";
  content.entries = {fixture::file_entry("Windows\\win.ini", "[fonts]\n")};
  auto made = fixture::make_volume_file("relative.ntfs", 16 << 20, 512, 2048, content);
  // The working folder is put back before the result is asserted: a failing ASSERT leaves the test
  // at once and later tests would then run in the wrong folder.
  fs::current_path(before);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto cat = fixture::run_tool({"ntfscat", (dir / "relative.ntfs").string(), "Windows/win.ini"});
  EXPECT_EQ(cat.status, 0) << cat.output;
  EXPECT_EQ(cat.output, "[fonts]\n");
  EXPECT_FALSE(fs::exists(dir / "relative.ntfs.mnt")) << "mount point left behind";
}

class Fat32Volume : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Fat32Volume, PassesFsckAndListsItsFiles) {
  const uint32_t ss = GetParam();
  fs::path dir = fixture::fresh_dir("fat32_" + std::to_string(ss));
  fs::path image = dir / "disk.img";
  // FAT32 needs 65525 clusters: 40 MiB at 512-byte sectors, 300 MiB at 4096 (sparse).
  PlacedPartition part = one_partition_image(image, ss, ss == 512 ? 40 : 300);
  ASSERT_GT(part.length, 0u);
  fixture::VolumeContent content;
  content.kind = FsKind::Fat32;
  content.label = "ESP";
  content.serial = 0xA1B2C3D4;
  auto esp = fixture::esp_tree(dir);
  ASSERT_TRUE(esp.ok()) << esp.error().text();
  content.entries = *esp;
  content.entries.push_back(fixture::file_entry("A long name beyond eight dot three.txt", "x"));
  content.entries.push_back(fixture::folder_entry("Empty"));
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(image, ss, part, content));

  auto boot = read_bytes(image, part.offset, 512);
  EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
  EXPECT_EQ(le(boot, 0x0B, 2), ss);
  EXPECT_EQ(le(boot, 0x1C, 4), part.offset / ss);
  EXPECT_EQ(le(boot, 0x43, 4), 0xA1B2C3D4u);

  fs::path volume = dir / "extracted.fat";
  ASSERT_TRUE(fixture::extract_partition(image, part, volume).ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", volume.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // The exit status alone need not reflect a warning, so the text is searched as well.
  EXPECT_EQ(fsck.output.find("Warning"), std::string::npos) << fsck.output;

  // mtools reads the volume in place inside the image, at the partition's offset.
  fixture::ToolOptions mt;
  mt.env = {{"MTOOLS_SKIP_CHECK", "1"}};
  // mtools takes a byte offset after "@@", here 1048576 for a partition at 1 MiB.
  const std::string at = image.string() + "@@" + std::to_string(part.offset);
  auto listing = fixture::run_tool({"mdir", "-/", "-i", at, "::"}, mt);
  ASSERT_EQ(listing.status, 0) << listing.output;
  // Names that fit 8.3 are listed in that form; the long one with its long name.
  for (const char *name :
       {"bootmgfw efi", "bootx64  efi", "A long name beyond eight dot three.txt", "Empty"})
    EXPECT_NE(listing.output.find(name), std::string::npos) << name << "\n" << listing.output;
  for (const TreeEntry &e : content.entries) {
    if (e.folder)
      continue;
    SCOPED_TRACE(e.path);
    auto type = fixture::run_tool({"mtype", "-i", at, "::/" + fixture::slash_path(e.path)}, mt);
    EXPECT_EQ(type.status, 0);
    EXPECT_TRUE(type.output == fixture::entry_bytes(e)) << type.output.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, Fat32Volume, ::testing::Values(512u, 4096u));

TEST(Fat32Volume, RefusesAPartitionTooSmallForFat32) {
  fs::path dir = fixture::fresh_dir("fat32_small");
  fixture::VolumeContent content;
  content.kind = FsKind::Fat32;
  // 16 MiB holds 32768 sectors of 512 bytes, so even one sector per cluster stays below 65525
  // clusters.
  auto made = fixture::make_volume_file(dir / "small.fat", 16 << 20, 512, 2048, content);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, plat::kInvalidParameter);
}

class ExfatVolume : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ExfatVolume, PassesFsckAndHoldsItsFiles) {
  const uint32_t ss = GetParam();
  fs::path dir = fixture::fresh_dir("exfat_" + std::to_string(ss));
  fs::path image = dir / "disk.img";
  PlacedPartition part = one_partition_image(image, ss, 64);
  ASSERT_GT(part.length, 0u);
  fixture::VolumeContent content;
  content.kind = FsKind::Exfat;
  content.label = "STICK";
  content.serial = 0x5A5AC3C3;
  content.entries = {fixture::sized_file("Photos\\2020\\img0001.jpg", 700 * 1024, 21),
                     fixture::file_entry("notes.txt", "exFAT\n"), fixture::folder_entry("Empty")};
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(image, ss, part, content));

  auto boot = read_bytes(image, part.offset, 512);
  EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "EXFAT   ");
  // exFAT stores the sector size as a power of two: 9 for 512 and 12 for 4096.
  EXPECT_EQ(1u << boot[108], ss);
  EXPECT_EQ(le(boot, 64, 8), part.offset / ss);
  EXPECT_EQ(le(boot, 100, 4), 0x5A5AC3C3u);

  fs::path volume = dir / "extracted.exfat";
  ASSERT_TRUE(fixture::extract_partition(image, part, volume).ok());
  // fsck.exfat checks both boot regions' checksums, so the patched serial must be sealed.
  auto fsck = fixture::run_tool({"fsck.exfat", "-n", volume.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // The four directories are the root, Photos, Photos/2020 and Empty.
  EXPECT_NE(fsck.output.find("directories 4, files 2"), std::string::npos) << fsck.output;
  auto label = fixture::run_tool({"exfatlabel", volume.string()});
  EXPECT_NE(label.output.find("STICK"), std::string::npos) << label.output;

  // The files' bytes, read back through a read-only mount.
  auto loop = fixture::run_tool(
      {"losetup", "-r", "--sector-size", std::to_string(ss), "--show", "-f", volume.string()});
  ASSERT_EQ(loop.status, 0) << loop.output;
  std::string device = loop.output.substr(0, loop.output.find('\n'));
  fs::path mnt = dir / "check.mnt";
  fs::create_directories(mnt);
  auto mounted = fixture::run_tool({"mount.exfat-fuse", "-o", "ro", device, mnt.string()});
  // A failed mount is recorded without leaving the test, and the checks inside use EXPECT for the
  // same reason: the loop device must still be detached at the end. Unmounting comes first because
  // the mount holds the device.
  if (mounted.status == 0) {
    for (const TreeEntry &e : content.entries) {
      if (e.folder)
        EXPECT_TRUE(fs::is_directory(mnt / fixture::slash_path(e.path)));
      else
        EXPECT_TRUE(slurp(mnt / fixture::slash_path(e.path)) == fixture::entry_bytes(e)) << e.path;
    }
    EXPECT_EQ(fixture::run_tool({"fusermount", "-u", mnt.string()}).status, 0);
  } else {
    ADD_FAILURE() << mounted.output;
  }
  fixture::run_tool({"losetup", "-d", device});
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, ExfatVolume, ::testing::Values(512u, 4096u));

TEST(CopyInto, KeepsHolesAndClearsWhatWasThere) {
  fs::path dir = fixture::fresh_dir("copy_into");
  fs::path image = dir / "image";
  fs::path chunk = dir / "chunk";
  // The image's middle MiB holds old bytes; the chunk has data only in its second block.
  {
    // The temporary stream is closed at the end of this statement, so the zeros are in the file
    // before it is opened again. Opening with in and out together then keeps the contents instead
    // of truncating them.
    std::ofstream(image, std::ios::binary) << std::string(3 << 20, '\0');
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1 << 20);
    f << fixture::pattern_bytes(1 << 20, 1);
  }
  ASSERT_EQ(::truncate(image.c_str(), 3 << 20), 0);
  {
    std::ofstream f(chunk, std::ios::binary);
    // Seeking past the start leaves the first 4096 bytes as a hole, and the truncate below extends
    // the file to 1 MiB with another hole after the data.
    f.seekp(4096);
    f << "data";
  }
  ASSERT_EQ(::truncate(chunk.c_str(), 1 << 20), 0);
  ASSERT_TRUE(fixture::copy_into(chunk, image, 1 << 20, 1 << 20).ok());
  auto middle = read_bytes(image, 1 << 20, 1 << 20);
  // Everything but the four data bytes must read as zero: a copy that merely skipped the chunk's
  // holes would leave the old pattern showing through.
  std::vector<uint8_t> expected(1 << 20, 0);
  std::memcpy(expected.data() + 4096, "data", 4);
  EXPECT_TRUE(middle == expected);
  // The start of the third MiB must still be zero, which shows that the copy stopped at the end of
  // its range.
  auto after = read_bytes(image, 2 << 20, 16);
  EXPECT_EQ(after, std::vector<uint8_t>(16, 0));

  // The chunk is 1 MiB and the room given only half of that; in the next call the offset of 5 MiB
  // lies beyond the 3 MiB image.
  EXPECT_FALSE(fixture::copy_into(chunk, image, 2 << 20, 1 << 19).ok()); // does not fit
  EXPECT_FALSE(fixture::copy_into(chunk, image, 5 << 20, 1 << 20).ok()); // past the end
}

} // namespace
