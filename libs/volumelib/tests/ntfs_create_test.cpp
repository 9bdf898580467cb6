// New files and folders on fresh mkntfs volumes, checked with ntfsls, ntfscat, ntfsinfo and
// ntfsresize; $MFT growth; refused names and a create whose index write fails.
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_entries.h"
#include "testing/disk_image.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

// An empty volume straight from mkntfs (no FUSE needed).
std::string fresh_volume(uint32_t cluster, const std::string &name, fs::path *image) {
  // An empty string means success, which is how NEED_FRESH reads it. The cluster size in the name
  // keeps the runs for different parameters on separate images.
  return fresh_ntfs(cluster, 32, "create_" + name + "_" + std::to_string(cluster), image);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and the image path
// must stay in the test's scope, so its declaration sits outside the do block.
#define NEED_FRESH(cluster, name, image)                                                           \
  fs::path image;                                                                                  \
  do {                                                                                             \
    std::string why_ = fresh_volume(cluster, name, &image);                                        \
    if (!why_.empty())                                                                             \
      GTEST_SKIP() << why_;                                                                        \
  } while (0)

// Names ntfsls gives for a folder of the image.
std::set<std::string> listed(const fs::path &image, const std::string &dir) {
  return ntfs_names(image, dir);
}

// $MFT's data size as ntfsinfo reports it.
uint64_t mft_data_size(const fs::path &image) {
  auto run = fixture::run_tool({"ntfsinfo", "-f", "-i", "0", image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  std::smatch m;
  // [\s\S] is used because a dot does not match line breaks in this regex grammar. The lazy *?
  // stops at the first data size after the $DATA heading, not at that of a later attribute.
  std::regex dumping("Dumping attribute \\$DATA[\\s\\S]*?Data size:\\s+(\\d+)");
  // Without a match the size is 0, which the file creation test rejects before it compares
  // anything.
  if (!std::regex_search(run.output, m, dumping))
    return 0;
  return std::stoull(m[1]);
}

std::string mft_bitmap(const fs::path &image) {
  std::string bits;
  EXPECT_TRUE(ntfscat(image, {"-a", "BITMAP", "-i", "0"}, &bits));
  return bits;
}

// The padded number keeps names of one stem equally long and in numeric order. A "root" name has
// 57 characters, 114 bytes in UTF-16, so 90 of them need over 10,000 bytes of index for the names
// alone.
std::string long_name(const char *stem, int i) {
  char name[128];
  std::snprintf(name, sizeof name, "%s_with_a_rather_long_name_to_fill_index_blocks_%03d.dat", stem,
                i);
  return name;
}

class NtfsCreate : public ::testing::TestWithParam<uint32_t> {};

// Creates 154 entries in one mount, then checks the closed image twice: with the outside tools,
// and with the engine's own lookups on a fresh mount.
TEST_P(NtfsCreate, FilesAndFoldersAreListedAndTheVolumeStaysConsistent) {
  NEED_FRESH(GetParam(), "files", image);
  const uint64_t mft_before = mft_data_size(image);
  ASSERT_GT(mft_before, 0u);
  std::vector<std::string> in_root, in_folder;
  uint32_t folder_no = 0, first_file_no = 0;
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_ino root{}, folder{}, file{};
    ASSERT_EQ(ntfs_open_inode(&root, m.vol, 5), 0);
    ASSERT_EQ(ntfs_create_dir(&root, &folder, "new folder", 10), 0);
    // Record numbers are copied out because the inodes are cleared before the later checks need
    // them.
    folder_no = folder.record_no;
    EXPECT_GE(folder_no, 24u); // never a record kept for the system
    ASSERT_EQ(ntfs_create_file(&root, &file, "new file.txt", 12), 0);
    first_file_no = file.record_no;
    // A new file has a data attribute even while it is empty, which is why ntfscat can read
    // leaf.txt below.
    EXPECT_NE(ntfs_find_attr(&file, 0x80, nullptr), nullptr);
    // The same struct receives the next create, so what it holds is released first; the live block
    // count at the end would show a leak.
    ntfs_clear_inode(&file);
    // Enough long names to split the root's index block, and to move a new folder's index
    // root out into blocks of its own.
    for (int i = 0; i < 90; ++i) {
      in_root.push_back(long_name("root", i));
      ASSERT_EQ(ntfs_create_file(&root, &file, in_root.back().c_str(),
                                 static_cast<int>(in_root.back().size())),
                0)
          << in_root.back();
      ntfs_clear_inode(&file);
    }
    for (int i = 0; i < 60; ++i) {
      // The "even" names sort before the "odd" ones, so inserts alternate between the middle and
      // the end of the index instead of just appending.
      in_folder.push_back(long_name(i % 2 ? "odd" : "even", i));
      ASSERT_EQ(ntfs_create_file(&folder, &file, in_folder.back().c_str(),
                                 static_cast<int>(in_folder.back().size())),
                0)
          << in_folder.back();
      ntfs_clear_inode(&file);
    }
    ntfs_ino sub{};
    ASSERT_EQ(ntfs_create_dir(&folder, &sub, "sub", 3), 0);
    ASSERT_EQ(ntfs_create_file(&sub, &file, "leaf.txt", 8), 0);
    // The subfolder is an entry of this folder too, so the listing must hold 60 + 1 = 61 names.
    in_folder.push_back("sub");
    ntfs_clear_inode(&file);
    ntfs_clear_inode(&sub);
    ntfs_clear_inode(&folder);
    ntfs_clear_inode(&root);
  }
  std::string output;
  // Runs after the scope above has closed the disk, so the tool sees the finished image.
  EXPECT_TRUE(ntfsresize_accepts(image, &output)) << output;
  EXPECT_GT(mft_data_size(image), mft_before);
  auto root_names = listed(image, "/");
  EXPECT_TRUE(root_names.count("new folder"));
  EXPECT_TRUE(root_names.count("new file.txt"));
  for (const auto &n : in_root)
    EXPECT_TRUE(root_names.count(n)) << n;
  auto folder_names = listed(image, "/new folder");
  // The folder began empty, so an exact count also catches doubled or stray entries, which the
  // name lookups below would miss.
  EXPECT_EQ(folder_names.size(), in_folder.size());
  for (const auto &n : in_folder)
    EXPECT_TRUE(folder_names.count(n)) << n;
  EXPECT_EQ(listed(image, "/new folder/sub"), std::set<std::string>{"leaf.txt"});
  // Starts as "x" so that the empty result must come from ntfscat and not from an untouched
  // string.
  std::string cat = "x";
  EXPECT_TRUE(ntfscat(image, {"/new folder/sub/leaf.txt"}, &cat));
  EXPECT_EQ(cat, "");
  auto info = fixture::run_tool({"ntfsinfo", "-i", std::to_string(folder_no), image.string()});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("new folder"), std::string::npos);
  // Our own lookups on a fresh mount find the same records.
  HostScope host;
  ImageDisk disk(image, false);
  host.use(disk);
  {
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    EXPECT_EQ(record_of(m.vol, "new folder"), folder_no);
    EXPECT_EQ(record_of(m.vol, "new file.txt"), first_file_no);
    EXPECT_GT(record_of(m.vol, "new folder/sub/leaf.txt"), 0);
    for (const auto &n : in_folder)
      EXPECT_GT(record_of(m.vol, "new folder/" + n), 0) << n;
  }
  // This call gets a drive path instead of m.vol, so the mount above is closed first. 'T' with no
  // buffer asks for the size, 0 for a file that was never written.
  EXPECT_EQ(volume_file_io("C:\\new folder\\sub\\leaf.txt", nullptr, 'T'), 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

// Calls ntfs_grow_mft directly, without a create, so the added records can be examined while still
// unused.
TEST_P(NtfsCreate, GrowingMftAddsOneFreeRecord) {
  NEED_FRESH(GetParam(), "grow", image);
  const uint64_t before = mft_data_size(image);
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    int64_t free_before = ntfs_count_free_clusters(m.vol);
    ASSERT_GT(free_before, 0);
    ASSERT_EQ(ntfs_grow_mft(m.vol), 0);
    ASSERT_EQ(ntfs_grow_mft(m.vol), 0);
    ntfs_attr_desc *data = ntfs_find_attr(m.vol->mft_ino, 0x80, nullptr);
    // Two calls add two records: 2048 bytes when a record is 1024 bytes long.
    EXPECT_EQ(static_cast<uint64_t>(data->size), before + 2 * m.vol->mft_record_size);
    EXPECT_LT(ntfs_count_free_clusters(m.vol), free_before);
  }
  std::string output;
  EXPECT_TRUE(ntfsresize_accepts(image, &output)) << output;
  HostScope host;
  ImageDisk disk(image, false);
  host.use(disk);
  Mounted m;
  ASSERT_NE(m.vol, nullptr);
  const uint64_t after = mft_data_size(image);
  EXPECT_EQ(after, before + 2 * m.vol->mft_record_size);
  // The new records are there, unused, and free in $MFT's bitmap.
  std::string bits = mft_bitmap(image);
  // Dividing the old and new sizes by the record size gives the numbers of the added records:
  // growth from 64 to 66 records checks 64 and 65.
  for (uint64_t n = before / m.vol->mft_record_size; n < after / m.vol->mft_record_size; ++n) {
    // Record n is bit n % 8 of byte n / 8. The bitmap may end before that byte, and a missing bit
    // counts as free.
    EXPECT_FALSE(n / 8 < bits.size() && (static_cast<uint8_t>(bits[n / 8]) >> (n % 8)) & 1);
    std::vector<uint8_t> rec(m.vol->mft_record_size);
    // An unused record must still load without an error; bit 0 of the flags at offset 22 marks a
    // record in use.
    EXPECT_EQ(ntfs_load_mft_record(m.vol, static_cast<uint32_t>(n), rec.data()), 0);
    EXPECT_EQ(ntfs_get16(rec.data(), 22) & 1, 0);
  }
}

// The first mount creates Kept.txt and is closed, so the bitmap snapshot already includes that
// record. Whatever the second mount tries must leave the snapshot unchanged.
TEST_P(NtfsCreate, RefusedCreatesLeaveTheVolumeUnchanged) {
  NEED_FRESH(GetParam(), "refused", image);
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_ino root{}, file{};
    ASSERT_EQ(ntfs_open_inode(&root, m.vol, 5), 0);
    ASSERT_EQ(ntfs_create_file(&root, &file, "Kept.txt", 8), 0);
    ntfs_clear_inode(&file);
    ntfs_clear_inode(&root);
  }
  const std::string bits_before = mft_bitmap(image);
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_ino root{}, file{}, kept{};
    ASSERT_EQ(ntfs_open_inode(&root, m.vol, 5), 0);
    struct Case {
      const char *name;
      int length;
      int code;
    } cases[] = {
        {"Kept.txt", 8, NTFS_EEXIST}, {"KEPT.TXT", 8, NTFS_EEXIST}, // names fold case
        {"", 0, NTFS_EINVAL},         {"a\\b", 3, NTFS_EINVAL},
        {"a/b", 3, NTFS_EINVAL},      {"\xFF\xFE", 2, NTFS_EINVAL}, // not UTF-8
    };
    for (const auto &c : cases)
      EXPECT_EQ(ntfs_create_file(&root, &file, c.name, c.length), c.code) << c.name;
    // NTFS names hold at most 255 UTF-16 units, so 256 is the shortest length that must be
    // refused.
    std::string too_long(256, 'n');
    EXPECT_EQ(ntfs_create_file(&root, &file, too_long.c_str(), 256), NTFS_EINVAL);
    // A file is no directory.
    uint32_t kept_no = static_cast<uint32_t>(record_of(m.vol, "Kept.txt"));
    ASSERT_EQ(ntfs_open_inode(&kept, m.vol, kept_no), 0);
    EXPECT_EQ(ntfs_create_file(&kept, &file, "x", 1), NTFS_ENOTDIR);
    ntfs_clear_inode(&kept);
    // The directory's index cannot be written: the record taken for the name is given back.
    ntfs_attr_desc *blocks = ntfs_find_attr(&root, 0xA0, "$I30");
    ASSERT_NE(blocks, nullptr);
    // Guards the use of runs[0] in the next lines.
    ASSERT_GT(blocks->run_count, 0u);
    // Turns a cluster number into a 512-byte sector number: cluster 100 of 4096 bytes starts at
    // sector 800.
    uint64_t first = static_cast<uint64_t>(blocks->runs[0].cluster) * m.vol->cluster_size / 512;
    // Just the index's first run fails, so other writes, such as giving the record back in $MFT's
    // bitmap, can still succeed.
    disk.fail_writes.push_back(
        {first, first + static_cast<uint64_t>(blocks->runs[0].length) * m.vol->cluster_size / 512});
    EXPECT_NE(ntfs_create_file(&root, &file, "never.txt", 9), 0);
    // Lifted before the remaining steps so that they run on a working disk.
    disk.fail_writes.clear();
    EXPECT_EQ(record_of(m.vol, "never.txt"), -1);
    ntfs_clear_inode(&root);
  }
  // Equal bitmaps show that no refused create, including the one whose index write failed, left a
  // record marked as taken.
  EXPECT_EQ(mft_bitmap(image), bits_before);
  std::string output;
  EXPECT_TRUE(ntfsresize_accepts(image, &output)) << output;
  EXPECT_FALSE(listed(image, "/").count("never.txt"));
}

// With 1024-byte records, a cluster holds one record in the first run and four in the second, so
// $MFT growth meets both layouts.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsCreate, ::testing::Values(1024u, 4096u),
                         [](const auto &info) { return std::to_string(info.param); });

} // namespace
} // namespace voltest
