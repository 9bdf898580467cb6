// In-place growth of an NTFS volume, alone and over a following volume that is then merged
// in as a folder, checked by ntfsresize, ntfsls and ntfscat.
#include <fstream>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_resize.h"
#include "libs/volumelib/volume_utils.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFirst = 12ull << 20;
constexpr uint64_t kSecond = 8ull << 20;

// Every file of the fixture reads back through ntfscat as it was written.
void expect_files(const fs::path &image, const NtfsVolume &vol) {
  for (const auto &[rel, bytes] : vol.files) {
    SCOPED_TRACE(rel);
    std::string cat;
    ASSERT_TRUE(ntfscat(image, {"/" + rel}, &cat));
    EXPECT_TRUE(cat == bytes);
  }
}

int g_started = 0;
void on_start(void *block) {
  ++g_started;
  EXPECT_EQ(static_cast<uint8_t *>(block)[0], 0);
}

// Whether a trace line of the last call names `check` as the refusal's reason.
bool traced(const char *check) {
  for (const std::string &line : HostScope::traces)
    if (line.find(check) != std::string::npos)
      return true;
  return false;
}

void need_tools() {
  for (const char *tool : {"ntfsresize", "ntfsls", "ntfscat"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
}

fixture::VolumeContent content(const char *label, std::vector<fixture::TreeEntry> entries) {
  fixture::VolumeContent c;
  c.label = label;
  c.cluster_size = 4096;
  c.entries = std::move(entries);
  return c;
}

TEST(NtfsResizeInPlace, GrowAloneKeepsEveryFile) {
  need_tools();
  fs::path dir = fixture::fresh_dir("volumelib_grow_alone");
  fs::path image = dir / "vol.img";
  DUPLORA_ASSERT_FIXTURE(
      fixture::make_volume_file(image, kFirst, 512, 0,
                                content("GROW", {fixture::sized_file("a.bin", 300000, 1),
                                                 fixture::file_entry("dir/b.txt", "small\n")})));
  auto before = ntfs_tree(image, "");
  fs::resize_file(image, kFirst + kSecond);
  {
    HostScope host;
    ImageDisk disk(image);
    g_started = 0;
    ASSERT_EQ(ntfs_grow_in_place(disk.handle(), 0, (kFirst + kSecond) / 512, on_start, 0), 1)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(g_started, 1);
    ASSERT_FALSE(HostScope::progress.empty());
    EXPECT_EQ(HostScope::progress.back(), std::make_pair(uint64_t{100}, uint64_t{100}));
    EXPECT_EQ(HostScope::live_blocks, 0);
    // A smaller size is no growth: refused.
    EXPECT_EQ(ntfs_grow_in_place(disk.handle(), 0, kFirst / 512, nullptr, 0), 0);
  }
  EXPECT_TRUE(volume_consistent(image));
  // Total sectors: all but the last sector, which holds the backup boot sector.
  std::string boot = file_bytes(image, 0, 512);
  uint64_t total = 0;
  for (int i = 7; i >= 0; --i)
    total = (total << 8) | static_cast<uint8_t>(boot[0x28 + i]);
  EXPECT_EQ(total, (kFirst + kSecond) / 512 - 1);
  EXPECT_EQ(file_bytes(image, kFirst + kSecond - 512, 512), boot);
  EXPECT_EQ(ntfs_tree(image, ""), before);
}

TEST(NtfsResizeInPlace, GrowOverTheNextVolumeThenMergeIt) {
  need_tools();
  fs::path dir = fixture::fresh_dir("volumelib_grow_merge");
  fs::path first = dir / "first.img", second = dir / "second.img", pair = dir / "pair.img";
  DUPLORA_ASSERT_FIXTURE(
      fixture::make_volume_file(first, kFirst, 512, 0,
                                content("FIRST", {fixture::folder_entry("merged"),
                                                  fixture::file_entry("a.txt", "first\n")})));
  DUPLORA_ASSERT_FIXTURE(
      fixture::make_volume_file(second, kSecond, 512, kFirst / 512,
                                content("SECOND", {fixture::file_entry("one.txt", "second\n"),
                                                   fixture::sized_file("docs/two.bin", 200000, 2),
                                                   fixture::sized_file("big.bin", 1 << 20, 3)})));
  auto second_tree = ntfs_tree(second, "");
  std::ofstream(pair).close();
  fs::resize_file(pair, kFirst + kSecond);
  ASSERT_TRUE(fixture::copy_into(first, pair, 0, kFirst).ok());
  ASSERT_TRUE(fixture::copy_into(second, pair, kFirst, kSecond).ok());
  {
    HostScope host;
    ImageDisk disk(pair);
    ASSERT_EQ(ntfs_grow_in_place(disk.handle(), 0, (kFirst + kSecond) / 512, nullptr, kFirst / 512),
              1);
    // The second volume is untouched by the growth apart from its last sector.
    EXPECT_TRUE(file_bytes(pair, kFirst, kSecond - 512) == file_bytes(second, 0, kSecond - 512));
    ASSERT_EQ(ntfs_merge_volumes(disk.handle(), kFirst / 512, kSecond / 512, 0, 0, u"merged"), 1)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(HostScope::progress.back(), std::make_pair(uint64_t{100}, uint64_t{100}));
    EXPECT_EQ(HostScope::live_blocks, 0);
  }
  EXPECT_TRUE(volume_consistent(pair));
  auto merged = ntfs_tree(pair, "/merged");
  for (const auto &[path, bytes] : second_tree) {
    auto it = merged.find(path);
    ASSERT_NE(it, merged.end()) << path;
    EXPECT_TRUE(it->second == bytes) << path;
  }
  std::string a;
  ASSERT_TRUE(ntfscat(pair, {"/a.txt"}, &a));
  EXPECT_EQ(a, "first\n");
}

// Shrinking moves $MFT, $LogFile and the data past the new end below it; a size the data
// cannot fit is refused with the volume untouched.
TEST(NtfsResizeInPlace, ShrinkKeepsEveryFileAndRefusesTooSmall) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "shrink_in_place");
  uint64_t sectors = vol->size / 512;
  std::string untouched = file_bytes(image, 0, vol->size);
  {
    HostScope host;
    ImageDisk disk(image);
    EXPECT_EQ(ntfs_shrink_in_place(disk.handle(), 0, 4096, nullptr), 0);
    EXPECT_TRUE(traced("Failed: used clusters and the new $Bitmap do not fit the new size."))
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(ntfs_shrink_in_place(disk.handle(), 0, sectors + 8, nullptr), 0);
    EXPECT_TRUE(traced("Failed: new size not smaller than the volume."))
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(disk.writes, 0u);
  }
  EXPECT_TRUE(file_bytes(image, 0, vol->size) == untouched);
  // mkntfs puts $MFTMirr in the middle of the volume: it has to move.
  uint64_t new_sectors = sectors * 3 / 8;
  std::string mirror_before = file_bytes(image, 0x38, 8);
  {
    HostScope host;
    ImageDisk disk(image);
    g_started = 0;
    ASSERT_EQ(ntfs_shrink_in_place(disk.handle(), 0, new_sectors, on_start), 1)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(g_started, 1);
    EXPECT_EQ(HostScope::live_blocks, 0);
  }
  EXPECT_NE(file_bytes(image, 0x38, 8), mirror_before);
  fs::resize_file(image, new_sectors * 512);
  EXPECT_TRUE(volume_consistent(image));
  expect_files(image, *vol);
}

// $MFT's first run and the root's index blocks move to the first free place; the tools
// still read every file.
TEST(NtfsResizeInPlace, MftAndRootIndexMove) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "move_mft");
  std::string mft_before = file_bytes(image, 0x30, 8);
  {
    HostScope host;
    ImageDisk disk(image);
    ASSERT_EQ(ntfs_move_mft(disk.handle(), 0, 0), 1) << ::testing::PrintToString(HostScope::traces);
    ASSERT_EQ(ntfs_move_root_index(disk.handle(), 0, 0), 1)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(HostScope::live_blocks, 0);
  }
  EXPECT_NE(file_bytes(image, 0x30, 8), mft_before);
  EXPECT_TRUE(volume_consistent(image));
  expect_files(image, *vol);
}

TEST(NtfsResizeInPlace, RefusesWhatIsNeitherNtfsNorFat32) {
  fs::path dir = fixture::fresh_dir("volumelib_grow_refuse");
  fs::path image = dir / "zero.img";
  std::ofstream(image).close();
  fs::resize_file(image, 1 << 20);
  HostScope host;
  ImageDisk disk(image);
  EXPECT_EQ(ntfs_grow_in_place(disk.handle(), 0, 4096, nullptr, 0), 0);
  EXPECT_TRUE(traced("Failed: volume neither NTFS nor FAT32."))
      << ::testing::PrintToString(HostScope::traces);
  EXPECT_EQ(ntfs_grow_in_place(nullptr, 0, 4096, nullptr, 0), 0);
  EXPECT_EQ(ntfs_merge_volumes(disk.handle(), 1024, 1024, 0, 0, u"x"), 0);
  EXPECT_EQ(disk.writes, 0u);
}

} // namespace
} // namespace voltest
