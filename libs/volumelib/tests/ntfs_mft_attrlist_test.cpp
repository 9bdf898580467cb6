// The NTFS engine on a volume whose $MFT keeps its data runs in extension records behind an
// attribute list: mount, lookups, reads, used-cluster bitmap and copy against the NTFS tools,
// and the refused $MFT growth.
#include <algorithm>
#include <fstream>

#include "libs/volumelib/volume_entries.h"
#include "mft_attrlist_fixture.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

bool bit(const std::string &bytes, uint64_t i) {
  return i / 8 < bytes.size() && (static_cast<uint8_t>(bytes[i / 8]) >> (i % 8)) & 1;
}

// Puts the saved words of a FILE record's update sequence back at the ends of its 512-byte
// sectors; false when the record has none.
bool undo_fixups(char *record, uint32_t size) {
  auto word = [&](uint32_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(record[at]) |
                                 static_cast<uint8_t>(record[at + 1]) << 8);
  };
  const uint32_t usa = word(4), count = word(6);
  if (std::string(record, 4) != "FILE" || count != size / 512 + 1 || usa + 2 * count > size)
    return false;
  for (uint32_t i = 1; i < count; ++i) {
    if (word(i * 512 - 2) != word(usa))
      return false;
    record[i * 512 - 2] = record[usa + 2 * i];
    record[i * 512 - 1] = record[usa + 2 * i + 1];
  }
  return true;
}

// Index of the $MFT extent that describes `record`.
size_t extent_of(const MftAttrListVolume &vol, uint64_t record) {
  const uint64_t vcn = record * vol.record_size / vol.cluster_size;
  size_t i = 0;
  while (i + 1 < vol.extents.size() && vol.extents[i + 1].first_vcn <= vcn)
    ++i;
  return i;
}

TEST(NtfsMftAttrList, MountReadsEveryExtentOfMftData) {
  NEED_MFT_ATTRLIST(vol);
  std::string mft;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "0"}, &mft));
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  {
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_ino *ino = m.vol->mft_ino;
    EXPECT_NE(ntfs_find_attr(ino, 0x20, nullptr), nullptr);
    // Every record that holds an extent was read in.
    for (const auto &e : vol->extents) {
      bool seen = false;
      for (uint32_t i = 0; i < ino->record_count; ++i)
        seen |= ino->records[i] == e.record;
      EXPECT_TRUE(seen) << "record " << e.record;
    }
    ntfs_attr_desc *data = ntfs_find_attr(ino, 0x80, nullptr);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(static_cast<uint64_t>(data->size), mft.size());
    std::string got(mft.size(), '\0');
    ntfs_io_req req = ntfs_make_req(1, got.data(), got.size());
    ASSERT_EQ(ntfs_attr_transfer(ino, data, 0, &req), 0);
    EXPECT_EQ(req.count, got.size());
    // ntfscat gives the records with their update sequences undone.
    size_t undone = 0;
    for (size_t at = 0; at + vol->record_size <= got.size(); at += vol->record_size)
      undone += undo_fixups(got.data() + at, vol->record_size);
    EXPECT_GT(undone, 1000u);
    EXPECT_TRUE(got == mft);
    // The last record of $MFT lies in the last extent and loads with its fixups undone.
    const uint32_t last = static_cast<uint32_t>(mft.size() / vol->record_size - 1);
    EXPECT_EQ(extent_of(*vol, last), vol->extents.size() - 1);
    std::vector<uint8_t> rec(vol->record_size);
    EXPECT_EQ(ntfs_load_mft_record(m.vol, last, rec.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.data()), 4), "FILE");
  }
  EXPECT_EQ(disk.writes, 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsMftAttrList, LookupsOfLateRecordsFindWhatNtfslsLists) {
  NEED_MFT_ATTRLIST(vol);
  const auto listed = ntfsls_records(vol->image, "/fill");
  ASSERT_FALSE(listed.empty());
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  {
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_ino dir{};
    ASSERT_EQ(ntfs_walk_path(m.vol, "fill", &dir), 0);
    std::vector<size_t> per_extent(vol->extents.size(), 0);
    for (const auto &[name, record] : listed) {
      if (record < vol->first_late_record)
        continue;
      ++per_extent[extent_of(*vol, record)];
      EXPECT_EQ(ntfs_dir_lookup(&dir, name.c_str()), static_cast<int64_t>(record)) << name;
    }
    ntfs_clear_inode(&dir);
    // Every extension record describes records that files use.
    for (size_t i = 1; i < per_extent.size(); ++i)
      EXPECT_GT(per_extent[i], 0u) << "extent " << i;
    // Whole paths reach the late records too, each opened through the extents.
    size_t late_files = 0;
    for (const auto &[rel, bytes] : vol->files) {
      const uint64_t want = listed.at(rel.substr(5));
      EXPECT_EQ(record_of(m.vol, rel), static_cast<int64_t>(want)) << rel;
      late_files += want >= vol->first_late_record;
    }
    EXPECT_GE(late_files, 12u);
    EXPECT_EQ(record_of(m.vol, "fill/g99999"), -1);
  }
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsMftAttrList, WholeFileReadsEqualNtfscat) {
  NEED_MFT_ATTRLIST(vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  for (const auto &[rel, expect] : vol->files) {
    SCOPED_TRACE(rel);
    const std::string path = win_path(rel);
    const uint64_t size = volume_file_io(path.c_str(), nullptr, 'T');
    ASSERT_EQ(size, expect.size());
    std::string got(size, '\0');
    ASSERT_EQ(volume_file_io(path.c_str(), got.data(), 'R'), size);
    std::string cat;
    ASSERT_TRUE(ntfscat(vol->image, {"/" + rel}, &cat));
    EXPECT_TRUE(got == cat);
    EXPECT_TRUE(got == expect);
  }
  EXPECT_EQ(disk.writes, 0u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsMftAttrList, UsedClusterBitmapEqualsDollarBitmap) {
  NEED_MFT_ATTRLIST(vol);
  std::string expect;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "6"}, &expect));
  HostScope host;
  ImageDisk disk(vol->image, false);
  const uint64_t sectors = vol->size / 512;
  uint64_t length = 0, spc = 0, used = 0;
  uint8_t *bits = ntfs_get_volume_bitmap(disk.handle(), 0, sectors, &length, &spc, &used);
  ASSERT_NE(bits, nullptr);
  ASSERT_EQ(spc, vol->cluster_size / 512);
  const std::string got(reinterpret_cast<char *>(bits), length);
  ntfs_free(bits);
  // The boot sector counts one sector less than the partition; the cluster of the partition's
  // last sector (the backup boot sector) is used besides what $Bitmap marks.
  const uint64_t clusters = (sectors - 1) / spc;
  uint64_t count = 0, mismatches = 0;
  for (uint64_t i = 0; i < length * 8; ++i) {
    const bool want = i < clusters ? bit(expect, i) : i == clusters;
    mismatches += bit(got, i) != want;
    count += want;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(used, count * spc);
  // The volume is fragmented: used and free clusters alternate many times.
  uint64_t changes = 0;
  for (uint64_t i = 1; i < clusters; ++i)
    changes += bit(got, i) != bit(got, i - 1);
  EXPECT_GT(changes, 200u);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsMftAttrList, UsedClusterCopyIsAcceptedByTheTools) {
  NEED_MFT_ATTRLIST(vol);
  const auto target = fixture::fresh_dir("volumelib_mft_attrlist_copy") / "target.img";
  std::ofstream(target).close();
  std::filesystem::resize_file(target, vol->size);
  HostScope host;
  ImageDisk src(vol->image, false), dst(target);
  const uint64_t sectors = vol->size / 512;
  uint64_t length = 0, spc = 0, used = 0;
  uint8_t *bits = ntfs_get_volume_bitmap(src.handle(), 0, sectors, &length, &spc, &used);
  ASSERT_NE(bits, nullptr);
  const std::string map(reinterpret_cast<char *>(bits), length);
  ntfs_free(bits);
  uint64_t copied = 0;
  for (uint64_t c = 0; c < length * 8;) {
    if (!bit(map, c)) {
      ++c;
      continue;
    }
    uint64_t end = c;
    while (end < length * 8 && bit(map, end))
      ++end;
    const uint64_t first = c * spc;
    const uint64_t count = std::min(end * spc, sectors) - first;
    ASSERT_EQ(copy_sectors(src.handle(), first, dst.handle(), first, count), 1);
    copied += count;
    c = end;
  }
  EXPECT_EQ(copied, used);
  std::string out;
  EXPECT_TRUE(ntfsresize_accepts(target, &out)) << out;
  // The copy's $MFT is whole: the same data, and every file reads back through its records.
  std::string mft_src, mft_dst;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "0"}, &mft_src));
  ASSERT_TRUE(ntfscat(target, {"-i", "0"}, &mft_dst));
  EXPECT_TRUE(mft_src == mft_dst);
  for (const auto &[rel, expect] : vol->files) {
    std::string cat;
    ASSERT_TRUE(ntfscat(target, {"/" + rel}, &cat)) << rel;
    EXPECT_TRUE(cat == expect) << rel;
  }
  EXPECT_EQ(ntfsls_records(target, "/fill"), ntfsls_records(vol->image, "/fill"));
  std::string a(512, '\0'), b(512, '\0');
  ASSERT_EQ(pread(src.fd, a.data(), 512, static_cast<off_t>(vol->size - 512)), 512);
  ASSERT_EQ(pread(dst.fd, b.data(), 512, static_cast<off_t>(vol->size - 512)), 512);
  EXPECT_EQ(a.substr(3, 4), "NTFS");
  EXPECT_EQ(a, b);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsMftAttrList, GrowingMftIsRefusedAndChangesNothing) {
  NEED_MFT_ATTRLIST(vol);
  const auto dir = fixture::fresh_dir("volumelib_mft_attrlist_grow");
  const auto image = dir / "grow.img";
  fixture::run_tool({"cp", "--sparse=always", vol->image.string(), image.string()});
  const std::string before = read_file(image);
  ASSERT_EQ(before.size(), vol->size);
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    {
      Mounted m;
      ASSERT_NE(m.vol, nullptr);
      ntfs_attr_desc *data = ntfs_find_attr(m.vol->mft_ino, 0x80, nullptr);
      ASSERT_NE(data, nullptr);
      const int64_t size = data->size, allocated = data->allocated;
      const int64_t free_clusters = ntfs_count_free_clusters(m.vol);
      EXPECT_EQ(ntfs_grow_mft(m.vol), NTFS_EOPNOTSUPP);
      EXPECT_EQ(ntfs_grow_mft(m.vol), NTFS_EOPNOTSUPP);
      data = ntfs_find_attr(m.vol->mft_ino, 0x80, nullptr);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->size, size);
      EXPECT_EQ(data->allocated, allocated);
      EXPECT_EQ(ntfs_count_free_clusters(m.vol), free_clusters);
    }
    EXPECT_EQ(disk.writes, 0u);
    EXPECT_EQ(HostScope::live_blocks, 0);
  }
  EXPECT_TRUE(read_file(image) == before);
}

} // namespace
} // namespace voltest
