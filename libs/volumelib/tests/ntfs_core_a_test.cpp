// The engine's second face: opening by handle, used-cluster count, whole-attribute
// transfers, attribute lists and its own result codes.
#include <cstring>

#include "libs/volumelib/ntfs_core_a.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_entries.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

// Opens an image by handle and checks the engine's answers against two outside sources: the
// $Bitmap dump that ntfscat makes of record 6, and the bytes kept in vol->files for sparse.bin.
TEST(NtfsCoreA, OpenCountAndWholeAttributeReads) {
  NEED_NTFS(4096, vol);
  std::string bitmap;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "6"}, &bitmap));
  HostScope host;
  ImageDisk disk(vol->image, false);
  ntfs_vol_a *a = ntfs_open_volume(disk.handle(), 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->cluster_size, 4096);
  EXPECT_EQ(a->mft_record_size, 1024);
  EXPECT_EQ(a->upcase, nullptr);
  // The last sector holds the backup boot sector and belongs to no cluster, hence the minus one;
  // eight 512-byte sectors make a 4096-byte cluster. With 32768 sectors this gives 32767 / 8 =
  // 4095, so bitmap bits past the last cluster stay out of the expected count.
  uint64_t clusters = (vol->size / 512 - 1) / 8;
  int64_t expect = 0;
  for (uint64_t i = 0; i < clusters; ++i)
    expect += (static_cast<uint8_t>(bitmap[i / 8]) >> (i % 8)) & 1;
  EXPECT_EQ(ntfs_count_used_clusters(a), expect);
  EXPECT_EQ(ntfs_attr_io(a, 6, 0x80, nullptr, 'T'), bitmap.size());
  std::string got(bitmap.size(), '\0');
  EXPECT_EQ(ntfs_attr_io(a, 6, 0x80, got.data(), 'R'), bitmap.size());
  EXPECT_EQ(got, bitmap);
  EXPECT_EQ(ntfs_attr_io(a, 6, 0x90, nullptr, 'T'), 0u); // no such attribute
  // A file with an attribute list: runs of every extension record, in VCN order.
  ntfs_vol *engine = a->engine;
  ntfs_ino_a ino{};
  int64_t rec;
  {
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    rec = record_of(m.vol, "sparse.bin");
  }
  ASSERT_GT(rec, 0);
  // This switch is global state, so it goes back to 0 right after the read; ext_count keeps its
  // value and is checked afterwards.
  ntfs_a_globals()->ext_list_on = 1;
  ASSERT_EQ(ntfs_read_inode(&ino, a, static_cast<int32_t>(rec)), 0);
  ntfs_a_globals()->ext_list_on = 0;
  EXPECT_GE(ntfs_a_globals()->ext_count, 2);
  EXPECT_GT(ino.ino.record_count, 1u);
  // ntfs_attr_read_next takes no attribute or offset argument: it works from current and position,
  // which must be set before the loop.
  ino.current = ntfs_lookup_attr(&ino, 0x80, nullptr);
  ASSERT_NE(ino.current, nullptr);
  ino.position = 0;
  const std::string &want = vol->files.at("sparse.bin");
  std::string data(want.size(), '\0');
  uint64_t done = 0;
  while (done < data.size()) {
    uint64_t n = ntfs_attr_read_next(&ino, data.data() + done, 65536);
    // A zero return ends the loop, so a read that stops early fails the size check below instead
    // of spinning.
    if (!n)
      break;
    done += n;
  }
  EXPECT_EQ(done, want.size());
  EXPECT_TRUE(data == want);
  // Past the end: nothing.
  EXPECT_EQ(ntfs_attr_read_next(&ino, data.data(), 10), 0u);
  ntfs_io_req_a req = ntfs_make_req(1, data.data(), 1);
  EXPECT_EQ(ntfs_read_attr(&ino, 0x90, nullptr, 0, &req), NTFS_A_NOATTR);
  ntfs_release_inode(&ino);
  ntfs_release_inode(&ino); // a second release does nothing
  EXPECT_EQ(ntfs_read_mft_record(a, 1ull << 40, nullptr), NTFS_A_BADRECORD);
  (void)engine;
  ntfs_close_volume(a);
  ntfs_free(a);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsCoreA, NotNtfsAndBitRanges) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "core_a_not_ntfs");
  HostScope host;
  ImageDisk disk(image);
  // Offset 3 of the boot sector is where the "NTFS" name stands; the write goes to a copy because
  // other tests use the shared image.
  ASSERT_EQ(pwrite(disk.fd, "XXXX", 4, 3), 4);
  EXPECT_EQ(ntfs_open_volume(disk.handle(), 0, 0), nullptr);
  uint64_t l, s, u;
  EXPECT_EQ(ntfs_get_volume_bitmap(disk.handle(), 0, vol->size / 512, &l, &s, &u), nullptr);
  uint8_t bytes[8] = {};
  // Start 3 and count 30 cover bits 3 to 32: byte 0 keeps its low three bits clear (0xF8) and byte
  // 4 gets just bit 0.
  ntfs_fill_bit_range(bytes, 3, 30, 1);
  EXPECT_EQ(bytes[0], 0xF8);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(bytes[4], 0x01);
  EXPECT_EQ(bytes[5], 0x00);
  // Clears bits 4 to 23, so bit 3 survives as 0x08 and byte 3 is untouched.
  ntfs_fill_bit_range(bytes, 4, 20, 0);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(ntfs_uni_ascii_cmp(u"$I30", "$I30", 4), 0);
  EXPECT_EQ(ntfs_uni_cmp(u"ab", u"ac", 2), -1);
  EXPECT_EQ(ntfs_code_to_a(NTFS_EOPNOTSUPP), NTFS_A_UNSUPPORTED);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

} // namespace
} // namespace voltest
