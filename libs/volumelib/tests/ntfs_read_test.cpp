// Reading NTFS fixture volumes: lookups against ntfsls, whole-file reads against ntfscat,
// the used-cluster bitmap against $Bitmap, for cluster sizes from 512 bytes to 64 KiB.
#include <sstream>

#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_file_io.h"
#include "testing/disk_image.h"
#include "vol_test_util.h"

namespace voltest {

int64_t record_of(ntfs_vol *vol, const std::string &rel) {
  ntfs_ino ino{};
  std::string p = win_path(rel).substr(3);
  if (ntfs_walk_path(vol, p.c_str(), &ino))
    return -1;
  int64_t n = ino.record_no;
  ntfs_clear_inode(&ino);
  return n;
}

namespace {

class NtfsRead : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NtfsRead, WholeFileReadsEqualNtfscat) {
  NEED_NTFS(GetParam(), vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  for (const auto &[rel, expect] : vol->files) {
    SCOPED_TRACE(rel);
    std::string path = win_path(rel);
    uint64_t size = volume_file_io(path.c_str(), nullptr, 'T');
    ASSERT_EQ(size, expect.size());
    std::string got(size, '\0');
    ASSERT_EQ(volume_file_io(path.c_str(), got.data(), 'R'), size);
    EXPECT_TRUE(got == expect);
    std::string cat;
    ASSERT_TRUE(ntfscat(vol->image, {"/" + rel}, &cat));
    EXPECT_TRUE(got == cat);
  }
  EXPECT_EQ(disk.writes, 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_P(NtfsRead, LookupsFindWhatNtfslsLists) {
  NEED_NTFS(GetParam(), vol);
  auto run = fixture::run_tool({"ntfsls", "-i", "-p", "/bigdir", vol->image.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  Mounted m;
  ASSERT_NE(m.vol, nullptr);
  ntfs_ino dir{};
  std::string bigdir = "bigdir";
  ASSERT_EQ(ntfs_walk_path(m.vol, bigdir.c_str(), &dir), 0);
  std::istringstream lines(run.output);
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    int64_t inode;
    std::string name;
    if (!(fields >> inode >> name) || name == ".")
      continue;
    EXPECT_EQ(ntfs_dir_lookup(&dir, name.c_str()), inode) << name;
    ++checked;
  }
  EXPECT_EQ(checked, vol->big_dir_names.size());
  EXPECT_EQ(ntfs_dir_lookup(&dir, "a_long_entry_name_to_fill_the_index_blocks_99999.txt"), -1);
  EXPECT_EQ(ntfs_dir_lookup(&dir, "a_long_entry_name"), -1);
  // A large folder keeps its names in blocks of $INDEX_ALLOCATION.
  EXPECT_NE(ntfs_find_attr(&dir, 0xA0, "$I30"), nullptr);
  ntfs_clear_inode(&dir);
}

TEST_P(NtfsRead, PathFormsAndMissingElements) {
  NEED_NTFS(GetParam(), vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  const uint64_t config = vol->files.at("data/config").size();
  struct Case {
    const char *path;
    uint64_t size;
  } cases[] = {
      {"C:\\data\\config", config}, {"c:\\DATA\\CONFIG", config}, {"\\C:\\data\\config", config},
      {"C:\\data\\missing", 0},     {"C:\\nodir\\config", 0},     {"C:\\data", 0},
      {"1:\\data\\config", 0}, // not a drive letter: tried on FAT32 only
  };
  for (const auto &c : cases)
    EXPECT_EQ(volume_file_io(c.path, nullptr, 'T'), c.size) << c.path;
  ntfs_path_file *file;
  ntfs_vol *v;
  EXPECT_EQ(ntfs_open_path("C:\\nodir\\config", &file, &v), 2);
  ntfs_close_path(file, v);
  EXPECT_EQ(ntfs_open_path("C:\\data\\missing", &file, &v), 5);
  ntfs_close_path(file, v);
  EXPECT_EQ(ntfs_open_path("C:\\data", &file, &v), 21);
  ntfs_close_path(file, v);
  // Without a name conversion every lookup fails.
  host.context().g_NtfsNameConversion = 0;
  EXPECT_EQ(volume_file_io("C:\\data\\config", nullptr, 'T'), 0u);
  host.context().g_NtfsNameConversion = 2; // Latin-1: ASCII names still match
  EXPECT_EQ(volume_file_io("C:\\data\\config", nullptr, 'T'), config);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

// Bit i of a byte string.
bool bit(const std::string &bytes, uint64_t i) {
  return i / 8 < bytes.size() && (static_cast<uint8_t>(bytes[i / 8]) >> (i % 8)) & 1;
}

TEST_P(NtfsRead, BitmapEqualsDollarBitmap) {
  NEED_NTFS(GetParam(), vol);
  std::string expect;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "6"}, &expect));
  HostScope host;
  ImageDisk disk(vol->image, false);
  const uint64_t sectors = vol->size / 512;
  uint64_t length = 0, spc = 0, used = 0;
  uint8_t *bits = ntfs_get_volume_bitmap(disk.handle(), 0, sectors, &length, &spc, &used);
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(spc, vol->cluster_size / 512);
  EXPECT_EQ(length, expect.size() + vol->cluster_size);
  const uint64_t clusters = (sectors - 1) / spc; // the boot sector's total is one short
  const uint64_t backup = (sectors - 1) / spc;   // cluster of the backup boot sector
  std::string got(reinterpret_cast<char *>(bits), length);
  uint64_t count = 0, mismatches = 0;
  for (uint64_t i = 0; i < length * 8; ++i) {
    bool want = i < clusters ? bit(expect, i) : i == backup;
    mismatches += bit(got, i) != want;
    count += want;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(used, count * spc);
  ntfs_free(bits);
  // A partition shorter than the volume: nothing from its cluster count on is used.
  uint64_t short_len = sectors / 2;
  bits = ntfs_get_volume_bitmap(disk.handle(), 0, short_len, &length, &spc, &used);
  ASSERT_NE(bits, nullptr);
  got.assign(reinterpret_cast<char *>(bits), length);
  for (uint64_t i = short_len / spc; i < length * 8; ++i)
    ASSERT_FALSE(bit(got, i)) << i;
  ntfs_free(bits);
  // More clusters than the bitmap buffer can describe: refused.
  const uint64_t too_long = (8 * (expect.size() + vol->cluster_size) + 1) * spc;
  EXPECT_EQ(ntfs_get_volume_bitmap(disk.handle(), 0, too_long, &length, &spc, &used), nullptr);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST_P(NtfsRead, FileExtentsMatchTheRunList) {
  NEED_NTFS(GetParam(), vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  std::vector<uint32_t> record(1 + 2 * 2000, 0);
  ASSERT_EQ(ntfs_get_file_extents(disk.handle(), 0, "C:\\sparse.bin", record.data(), 2000), 0);
  ASSERT_GT(record[0], 2u);
  const std::string &expect = vol->files.at("sparse.bin");
  uint64_t at = 0;
  for (uint32_t i = 0; i < record[0]; ++i) {
    uint64_t len = record[1 + 2 * i] * 512ull, sector = record[2 + 2 * i];
    std::string bytes(len, '\0');
    if (sector == kNtfsExtentHole) {
      EXPECT_EQ(expect.substr(at, len), bytes) << "hole " << i;
    } else {
      ASSERT_EQ(pread(disk.fd, bytes.data(), len, static_cast<off_t>(sector * 512)),
                static_cast<ssize_t>(len));
      EXPECT_TRUE(expect.compare(at, len, bytes) == 0) << "extent " << i;
    }
    at += len;
  }
  EXPECT_GE(at, expect.size());
  // A record too small for the extents fails instead of overrunning.
  std::vector<uint32_t> small(1 + 2 * 4, 0);
  EXPECT_EQ(ntfs_get_file_extents(disk.handle(), 0, "C:\\sparse.bin", small.data(), 4), 5);
  EXPECT_EQ(small[0], 4u);
  EXPECT_EQ(ntfs_get_file_extents(disk.handle(), 0, "C:\\nodir\\x", record.data(), 2000), 2);
  EXPECT_EQ(ntfs_get_file_extents(disk.handle(), 0, "C:\\data", record.data(), 2000), 21);
}

// Name of an index entry as UTF-8 (ASCII fixture names).
std::string entry_name(const uint8_t *entry) {
  std::string name;
  for (uint32_t i = 0; i < entry[80]; ++i)
    name += static_cast<char>(entry[82 + 2 * i]);
  return name;
}

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(NtfsRead, WalkByPositionVisitsEveryNameInOrder) {
  NEED_NTFS(GetParam(), vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  {
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    uint8_t result[1008];
    ntfs_index_walk walk{};
    walk.result = result;
    walk.result_size = sizeof result;
    // A small folder: its names sit in the index root (one code and the stop code), or,
    // as ntfs-3g leaves it, in one block under the root's end entry (code 0, the name's code,
    // the stop code).
    ntfs_ino data{};
    ASSERT_EQ(ntfs_walk_path(m.vol, "data", &data), 0);
    walk.dir = &data;
    const bool one_block = ntfs_find_attr(&data, 0xA0, "$I30") != nullptr;
    auto at = [&](uint64_t i) {
      return one_block ? (i << 5) | (uint64_t{14} << 8) : (i << 1) | (uint64_t{14} << 4);
    };
    const std::vector<std::string> expect = {"config", "frag_a.bin", "frag_b.bin", "large.bin",
                                             "link_to_small.txt"};
    walk.position = 0;
    ASSERT_EQ(ntfs_index_walk_position(&walk), 1);
    EXPECT_EQ(entry_name(result), expect[0]);
    EXPECT_EQ(walk.position, at(1));
    for (uint32_t i = 0; i < expect.size(); ++i) {
      walk.position = at(i);
      ASSERT_EQ(ntfs_index_walk_position(&walk), 1) << i;
      EXPECT_EQ(entry_name(result), expect[i]);
      EXPECT_EQ(walk.position, i + 1 < expect.size() ? at(i + 1) : 14) << i;
    }
    EXPECT_EQ(ntfs_index_walk_position(&walk), 0); // 14: the end
    walk.position = 0x0F;                          // low bits 1111: no such code
    EXPECT_LT(ntfs_index_walk_position(&walk), 0);
    walk.position = at(6); // past the last name
    EXPECT_LT(ntfs_index_walk_position(&walk), 0);
    ntfs_clear_inode(&data);

    // A folder of several index levels: from the start to the end, every name once, sorted.
    ntfs_ino big{};
    ASSERT_EQ(ntfs_walk_path(m.vol, "bigdir", &big), 0);
    walk.dir = &big;
    walk.position = 0;
    std::vector<std::string> seen;
    std::vector<uint64_t> positions;
    bool deeper = false;
    while (seen.size() <= vol->big_dir_names.size()) {
      uint64_t at = walk.position;
      int r = ntfs_index_walk_position(&walk);
      ASSERT_GE(r, 0);
      if (r == 0)
        break;
      positions.push_back(at);
      seen.push_back(entry_name(result));
      // A path of two codes or more does not end in the stop code within 8 bits.
      deeper |= at != 0 && (at >> 8) != 0 && ((at >> 4) & 0xF) != 14;
    }
    EXPECT_EQ(walk.position, 14u);
    ASSERT_EQ(seen.size(), vol->big_dir_names.size());
    EXPECT_TRUE(deeper);
    for (size_t i = 1; i < seen.size(); ++i)
      EXPECT_LT(upper(seen[i - 1]), upper(seen[i])) << i;
    // A position handed back earlier names the same entry again.
    walk.position = positions[positions.size() / 2];
    ASSERT_EQ(ntfs_index_walk_position(&walk), 1);
    EXPECT_EQ(entry_name(result), seen[positions.size() / 2]);
    EXPECT_EQ(walk.position, positions[positions.size() / 2 + 1]);
    ntfs_clear_inode(&big);
  }
  EXPECT_EQ(HostScope::live_blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsRead,
                         ::testing::Values(512u, 1024u, 2048u, 4096u, 65536u),
                         [](const auto &info) { return "c" + std::to_string(info.param); });

} // namespace
} // namespace voltest
