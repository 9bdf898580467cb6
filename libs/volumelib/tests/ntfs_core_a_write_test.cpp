// The second face's writing side: run lists and update sequences, every record of a filled
// volume laid out and written again in both forms, attribute growth, the record writers'
// retries, raw records and attribute moves; checked with ntfsresize, ntfscat and ntfsinfo.
#include <cstring>
#include <vector>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_core_a_index.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "testing/disk_image.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> encode(std::vector<ntfs_run_entry> runs) {
  ntfs_attr_desc_a attr{};
  attr.runs = runs.data();
  attr.run_count = static_cast<uint32_t>(runs.size());
  std::vector<uint8_t> out(64, 0xEE);
  uint32_t position = 0;
  EXPECT_EQ(ntfs_encode_runlist(&attr, out.data(), &position, 64), 0);
  out.resize(position);
  return out;
}

TEST(NtfsCoreAWrite, RunListsEncodeInTheFewestSignedBytes) {
  // 300 clusters at 0x12345 after a run at 0x12000: header 0x22, length 2C 01, delta 45 03.
  EXPECT_EQ(encode({{0x12000, 4}, {0x12345, 300}}),
            (std::vector<uint8_t>{0x31, 0x04, 0x00, 0x20, 0x01, 0x22, 0x2C, 0x01, 0x45, 0x03, 0}));
  // A hole has no location field; the delta after it counts from the last located run.
  EXPECT_EQ(encode({{1000, 8}, {-1, 16}, {990, 4}}),
            (std::vector<uint8_t>{0x21, 0x08, 0xE8, 0x03, 0x01, 0x10, 0x11, 0x04, 0xF6, 0}));
  // A length of 128 needs two bytes (one would read back negative).
  EXPECT_EQ(encode({{5, 128}}), (std::vector<uint8_t>{0x12, 0x80, 0x00, 0x05, 0}));
  // No room for the pairs: -8, position unchanged.
  ntfs_run_entry run{0x123456789, 0x7FFFFFFF};
  ntfs_attr_desc_a attr{};
  attr.runs = &run;
  attr.run_count = 1;
  uint8_t small[8];
  uint32_t position = 0;
  EXPECT_EQ(ntfs_encode_runlist(&attr, small, &position, sizeof small), NTFS_A_TOOBIG);
  EXPECT_EQ(position, 0u);
  uint8_t header[32] = {};
  ntfs_run_entry two[] = {{10, 3}, {20, 5}};
  attr.runs = two;
  attr.run_count = 2;
  ntfs_attr_vcn_range(&attr, header, 100);
  EXPECT_EQ(ntfs_get64(header, 16), 100u);
  EXPECT_EQ(ntfs_get64(header, 24), 107u);
  ntfs_attr_vcn_range_plain(&attr, header);
  EXPECT_EQ(ntfs_get64(header, 16), 0u);
  EXPECT_EQ(ntfs_get64(header, 24), 7u);
}

TEST(NtfsCoreAWrite, UpdateSequenceWrapsAndFallsBackToHalfKilobyteStrides) {
  struct Case {
    uint32_t size, count, stride;
    uint16_t usn, expect_usn;
    uint32_t expect_stride;
  };
  const Case cases[] = {
      {1024, 3, 512, 0xFFFE, 1, 512}, // never 0 or 0xFFFF
      {1024, 3, 512, 0xFFFF, 1, 512}, {1024, 3, 512, 0, 1, 512},
      {4096, 9, 4096, 7, 8, 512},  // 4096-byte sectors, 9 entries: 512-byte strides
      {4096, 2, 4096, 7, 8, 4096}, // one stride of the sector size
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> rec(c.size);
    for (uint32_t i = 0; i < c.size; ++i)
      rec[i] = static_cast<uint8_t>(i * 7);
    ntfs_put32(rec.data(), 0, kNtfsFileMagic);
    ntfs_put16(rec.data(), 4, 48);
    ntfs_put16(rec.data(), 6, static_cast<uint16_t>(c.count));
    ntfs_put16(rec.data(), 48, c.usn);
    std::vector<uint8_t> before = rec;
    ASSERT_EQ(ntfs_apply_fixups(rec.data(), c.size, c.stride), 0) << c.size << "/" << c.count;
    EXPECT_EQ(ntfs_get16(rec.data(), 48), c.expect_usn);
    for (uint32_t k = 0; k + 1 < c.count; ++k) {
      uint32_t end = (k + 1) * c.expect_stride - 2;
      EXPECT_EQ(ntfs_get16(rec.data(), end), c.expect_usn) << k;
      EXPECT_EQ(ntfs_get16(rec.data(), 48 + 2 * (k + 1)), ntfs_get16(before.data(), end)) << k;
    }
  }
  // An array that would run past the record is refused.
  std::vector<uint8_t> rec(1024);
  ntfs_put16(rec.data(), 4, 1020);
  ntfs_put16(rec.data(), 6, 3);
  EXPECT_NE(ntfs_apply_fixups(rec.data(), 1024, 512), 0);
}

// Every record in use of a filled volume (files with attribute lists, sparse, compressed,
// hard-linked, a folder of thousands of names) is read from its own record, laid out again
// and written back; the volume must stay consistent and every file read the same.
class NtfsCoreALayout : public ::testing::TestWithParam<bool> {};

TEST_P(NtfsCoreALayout, EveryRecordRewrittenKeepsTheVolume) {
  const bool full = GetParam();
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, full ? "corea_layout_full" : "corea_layout_plain");
  uint32_t rewritten = 0, extensions = 0;
  HostScope host;
  {
    ImageDisk disk(image);
    FaceVolume face(disk);
    ASSERT_NE(face.vol, nullptr);
    ntfs_attr_desc_a *data = ntfs_lookup_attr(face.vol->mft_ino, 0x80, nullptr);
    ASSERT_NE(data, nullptr);
    int64_t records = data->size / face.vol->mft_record_size;
    std::vector<uint8_t> raw(face.vol->mft_record_size);
    for (int64_t n = 16; n < records; ++n) {
      FaceInode ino;
      if (ntfs_read_inode_base(&ino.ino, face.vol, static_cast<int32_t>(n)) != 0 ||
          !(ntfs_get16(ino.ino.ino.record, 22) & 1))
        continue;
      if (ntfs_get64(ino.ino.ino.record, 32))
        ++extensions;
      // The plain form starts every extent at VCN 0: only records without later extents.
      if (!full && ntfs_get64(ino.ino.ino.record, 32))
        continue;
      int err = full ? ntfs_update_inode_mft(&ino.ino) : ntfs_update_inode(&ino.ino);
      ASSERT_EQ(err, 0) << "record " << n;
      ++rewritten;
    }
  }
  EXPECT_EQ(HostScope::live_blocks, 0);
  EXPECT_GT(rewritten, 2000u);
  if (full) {
    EXPECT_GT(extensions, 0u); // the sparse file's extension records went through as well
  }
  EXPECT_TRUE(volume_consistent(image));
  for (const auto &[path, bytes] : vol->files) {
    std::string got;
    ASSERT_TRUE(ntfscat(image, {"/" + path}, &got)) << path;
    EXPECT_TRUE(got == bytes) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, NtfsCoreALayout, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Full" : "Plain"; });

TEST(NtfsCoreAWrite, AnInodeOfSeveralRecordsIsNeitherLaidOutNorWritten) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "corea_multi");
  HostScope host;
  ImageDisk disk(image);
  int64_t rec = record_on(host, disk, "sparse.bin");
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  FaceInode ino;
  ASSERT_EQ(ntfs_read_inode(&ino.ino, face.vol, static_cast<int32_t>(rec)), 0);
  ASSERT_GT(ino.ino.ino.record_count, 1u);
  ntfs_record_store_a store{};
  EXPECT_EQ(ntfs_layout_inode(&ino.ino, &store), NTFS_A_UNSUPPORTED);
  EXPECT_EQ(ntfs_layout_inode_plain(&ino.ino, &store), NTFS_A_UNSUPPORTED);
  ntfs_store_free(&store);
  uint64_t writes = disk.writes;
  EXPECT_EQ(ntfs_update_inode_mft(&ino.ino), NTFS_A_UNSUPPORTED);
  EXPECT_EQ(disk.writes, writes);
}

TEST(NtfsCoreAWrite, GrowingAResidentValuePastTheRecordMovesItIntoClusters) {
  NEED_FRESH_NTFS(4096, 16, "grow", image);
  std::string small = pattern(600, 11), grown = pattern(2000, 12);
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode file;
    ASSERT_EQ(ntfs_make_file(&v.root.ino, &file.ino, "grow.bin", 8), 0);
    ntfs_io_req_a req = ntfs_make_req(0, small.data(), small.size());
    ASSERT_EQ(ntfs_write_attr(&file.ino, 0x80, nullptr, 0, &req), 0);
    ASSERT_EQ(ntfs_update_inode_mft(&file.ino), 0);
    EXPECT_EQ(ntfs_attr_is_resident(&file.ino, 0x80, nullptr), 1u);
    req = ntfs_make_req(0, grown.data(), grown.size());
    ASSERT_EQ(ntfs_write_attr(&file.ino, 0x80, nullptr, 0, &req), 0);
    EXPECT_EQ(ntfs_attr_is_resident(&file.ino, 0x80, nullptr), 0u);
    ASSERT_EQ(ntfs_update_inode_mft(&file.ino), 0);
  }
  std::string got;
  ASSERT_TRUE(ntfscat(image, {"/grow.bin"}, &got));
  EXPECT_TRUE(got == grown);
  EXPECT_TRUE(volume_consistent(image));
}

TEST(NtfsCoreAWrite, ARecordThatCannotBeMadeToFitGivesItsClustersBack) {
  NEED_FRESH_NTFS(4096, 16, "nofit", image);
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode file;
    ASSERT_EQ(ntfs_make_file(&v.root.ino, &file.ino, "full.bin", 8), 0);
    std::string value = pattern(700, 13);
    ntfs_io_req_a req = ntfs_make_req(0, value.data(), value.size());
    ASSERT_EQ(ntfs_write_attr(&file.ino, 0x80, nullptr, 0, &req), 0);
    int64_t free_before = ntfs_count_free_clusters(v.face.vol->bitmap_ino);
    // Names are never moved out of a record: enough of them leave no way to fit.
    FaceInode donor;
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(
          ntfs_read_inode(&donor.ino, v.face.vol, static_cast<int32_t>(file.ino.ino.record_no)), 0);
      ASSERT_EQ(ntfs_take_file_name(&file.ino, &donor.ino, 100 + i), 1);
      ntfs_attr_desc_a *fn = &file.ino.ino.attrs[1];
      ASSERT_EQ(fn->type, 0x30u);
      ntfs_release_inode(&donor.ino);
    }
    // Grow each taken name's value so that they fill more than a record.
    for (uint32_t i = 0; i < file.ino.ino.attr_count; ++i) {
      ntfs_attr_desc_a &a = file.ino.ino.attrs[i];
      if (a.type != 0x30)
        continue;
      auto *big = static_cast<uint8_t *>(ntfs_alloc_bytes(200));
      memcpy(big, a.value, static_cast<size_t>(a.size));
      ntfs_free(a.value);
      a.value = big;
      a.size = a.allocated = a.initialized = 200;
    }
    EXPECT_EQ(ntfs_update_inode_mft(&file.ino), NTFS_A_UNSUPPORTED);
    // The data was made non-resident on the way and is resident again, its cluster free.
    EXPECT_EQ(ntfs_attr_is_resident(&file.ino, 0x80, nullptr), 1u);
    EXPECT_EQ(ntfs_count_free_clusters(v.face.vol->bitmap_ino), free_before);
    ntfs_attr_desc_a *back = ntfs_lookup_attr(&file.ino, 0x80, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(back->value), 700) == value);
  }
  EXPECT_TRUE(volume_consistent(image));
}

TEST(NtfsCoreAWrite, RawRecordsWipesAndFreshRecords) {
  NEED_FRESH_NTFS(4096, 16, "raw", image);
  HostScope host;
  ImageDisk disk(image);
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  uint32_t rs = static_cast<uint32_t>(face.vol->mft_record_size);
  // Raw reads give the records as stored: a copy checks and undoes its update sequence.
  std::vector<uint8_t> four(4 * rs);
  ASSERT_EQ(ntfs_read_mft_records(face.vol, 0, four.data(), 4), 0);
  std::vector<uint8_t> rec3(four.begin() + 3 * rs, four.end());
  EXPECT_EQ(ntfs_check_record_code(face.vol, rec3.data()), 0);
  std::vector<uint8_t> bad = rec3;
  bad[rs - 2] ^= 0xFF;
  EXPECT_EQ(ntfs_check_record_code(face.vol, bad.data()), NTFS_A_BADRECORD);
  // Past $MFT's data: refused, nothing written.
  ntfs_attr_desc_a *data = ntfs_lookup_attr(face.vol->mft_ino, 0x80, nullptr);
  int64_t records = data->size / rs;
  uint64_t writes = disk.writes;
  EXPECT_EQ(ntfs_write_mft_records(face.vol, records - 1, four.data(), 2), NTFS_A_BADRECORD);
  EXPECT_EQ(disk.writes, writes);
  // A fresh record written raw into a free slot reads back as an empty record in use.
  FaceInode root, made;
  ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
  ASSERT_EQ(ntfs_make_file(&root.ino, &made.ino, "x", 1), 0);
  int32_t n = static_cast<int32_t>(made.ino.ino.record_no);
  std::vector<uint8_t> fresh(rs);
  ntfs_init_file_record(fresh.data(), rs, 512, 9);
  ASSERT_EQ(ntfs_apply_fixups(fresh.data(), rs, 512), 0);
  ASSERT_EQ(ntfs_write_mft_record(face.vol, n, fresh.data()), 0);
  FaceInode back;
  ASSERT_EQ(ntfs_read_inode(&back.ino, face.vol, n), 0);
  EXPECT_EQ(back.ino.ino.sequence, 9);
  EXPECT_EQ(back.ino.ino.attr_count, 0u);
  EXPECT_EQ(ntfs_get16(back.ino.ino.record, 22), 1);
  // Wiping: zeros on disk, the record no longer readable.
  EXPECT_EQ(ntfs_wipe_mft_record(face.vol, n), 0);
  FaceInode gone;
  EXPECT_EQ(ntfs_read_inode(&gone.ino, face.vol, n), NTFS_A_BADRECORD);
  EXPECT_EQ(ntfs_wipe_mft_record(face.vol, n), 1); // nothing readable to wipe
  ntfs_reset_inode_record(&made.ino);
  EXPECT_EQ(ntfs_get16(made.ino.ino.record, 16), made.ino.ino.sequence);
  EXPECT_EQ(ntfs_get32(made.ino.ino.record, ntfs_get16(made.ino.ino.record, 20)), kNtfsAttrEnd);
}

TEST(NtfsCoreAWrite, AttributesMoveBetweenInodesInSortedPlaces) {
  NEED_NTFS(4096, vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  FaceInode a, b;
  ASSERT_EQ(ntfs_read_inode(&a.ino, face.vol, 5), 0);
  ASSERT_EQ(ntfs_read_inode(&b.ino, face.vol, 5), 0);
  uint32_t count = a.ino.ino.attr_count;
  // A second file name goes behind the first, with the id given.
  ASSERT_EQ(ntfs_take_file_name(&a.ino, &b.ino, 77), 1);
  EXPECT_EQ(a.ino.ino.attr_count, count + 1);
  EXPECT_EQ(b.ino.ino.attr_count, count - 1);
  EXPECT_EQ(ntfs_lookup_attr(&b.ino, 0x30, nullptr), nullptr);
  EXPECT_EQ(ntfs_take_file_name(&a.ino, &b.ino, 1), 0); // none left to take
  ntfs_attr_desc_a *first = ntfs_lookup_attr(&a.ino, 0x30, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[1].type, 0x30u);
  EXPECT_EQ(first[1].instance, 77u);
  // Putting replaces the attribute of the same type and name; the source gives it up.
  ntfs_attr_desc_a *root_b = ntfs_lookup_attr(&b.ino, 0x90, "$I30");
  ASSERT_NE(root_b, nullptr);
  ntfs_attr_desc_a moved = *root_b;
  ASSERT_EQ(ntfs_put_attr(&a.ino, &moved), 1);
  EXPECT_EQ(moved.value, nullptr);
  root_b->value = nullptr; // now owned by `a`
  root_b->name = nullptr;
  root_b->size = 0;
  EXPECT_EQ(a.ino.ino.attr_count, count + 1);
  EXPECT_EQ(ntfs_remove_attr(&a.ino, 0x90, "$I30"), 1);
  EXPECT_EQ(ntfs_remove_attr(&a.ino, 0x90, "$I30"), 0);
  EXPECT_EQ(ntfs_lookup_attr(&a.ino, 0x90, "$I30"), nullptr);
  EXPECT_EQ(a.ino.ino.attr_count, count);
}

TEST(NtfsCoreAWrite, ClustersAreClaimedAndGivenBackInTheVolumeBitmap) {
  NEED_FRESH_NTFS(4096, 16, "alloc", image);
  std::string before;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &before));
  int64_t first = 1000, count = 40;
  {
    HostScope host;
    ImageDisk disk(image);
    FaceVolume face(disk);
    ASSERT_NE(face.vol, nullptr);
    ASSERT_EQ(ntfs_allocate_clusters(face.vol, &first, &count, 2), 0);
    EXPECT_EQ(count, 40);
    // More than the volume has in one run: -2, nothing claimed.
    int64_t where = 0, n = 1 << 20;
    EXPECT_EQ(ntfs_search_free_clusters(face.vol->bitmap_ino, &where, &n, 2), NTFS_A_NOSPACE);
    EXPECT_EQ(where, -1);
    EXPECT_EQ(n, 0);
  }
  std::string during;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &during));
  for (int64_t c = 0; c < static_cast<int64_t>(before.size()) * 8; ++c) {
    int was = (static_cast<uint8_t>(before[c / 8]) >> (c % 8)) & 1;
    int now = (static_cast<uint8_t>(during[c / 8]) >> (c % 8)) & 1;
    EXPECT_EQ(now, c >= first && c < first + count ? 1 : was) << c;
    if (c >= first && c < first + count) {
      EXPECT_EQ(was, 0) << c; // only free clusters were claimed
    }
  }
  {
    HostScope host;
    ImageDisk disk(image);
    FaceVolume face(disk);
    ASSERT_EQ(ntfs_deallocate_clusters(face.vol, first, count), 0);
    ASSERT_EQ(ntfs_bitmap_set_range(face.vol->bitmap_ino, 2000, 3, 1), 0);
    ASSERT_EQ(ntfs_bitmap_set_range(face.vol->bitmap_ino, 2000, 3, 0), 0);
  }
  std::string after;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &after));
  EXPECT_TRUE(after == before);
  EXPECT_TRUE(volume_consistent(image));
  uint8_t bytes[4] = {};
  ntfs_bit_set(bytes, 9);
  EXPECT_EQ(bytes[1], 0x02);
  ntfs_bit_clear(bytes, 9);
  EXPECT_EQ(bytes[1], 0x00);
}

TEST(NtfsCoreAWrite, AttributesShrinkGrowAndChangeForm) {
  NEED_FRESH_NTFS(4096, 16, "shrink", image);
  std::string bytes = pattern(10 * 4096, 31);
  {
    OpenRoot v(image);
    ASSERT_TRUE(v.ok());
    FaceInode file;
    ASSERT_EQ(ntfs_make_file(&v.root.ino, &file.ino, "ten.bin", 7), 0);
    int64_t free_start = ntfs_count_free_clusters(v.face.vol->bitmap_ino);
    ntfs_io_req_a req = ntfs_make_req(0, bytes.data(), bytes.size());
    ASSERT_EQ(ntfs_write_attr(&file.ino, 0x80, nullptr, 0, &req), 0);
    EXPECT_EQ(ntfs_count_free_clusters(v.face.vol->bitmap_ino), free_start - 10);
    ntfs_attr_desc_a *data = ntfs_lookup_attr(&file.ino, 0x80, nullptr);
    EXPECT_EQ(ntfs_make_resident(&file.ino, data), NTFS_A_UNSUPPORTED); // it holds data
    // Down to one byte: one cluster kept, nine given back.
    ASSERT_EQ(ntfs_resize_attr(&file.ino, data, 1), 0);
    EXPECT_EQ(data->allocated, 4096);
    EXPECT_EQ(ntfs_count_free_clusters(v.face.vol->bitmap_ino), free_start - 1);
    // Grown again by allocation only: the size stays.
    uint64_t want = 3 * 4096;
    ASSERT_EQ(ntfs_extend_attr(&file.ino, data, &want, 0), 0);
    EXPECT_EQ(want, 3u * 4096);
    EXPECT_EQ(data->size, 1);
    EXPECT_EQ(ntfs_count_free_clusters(v.face.vol->bitmap_ino), free_start - 3);
    ASSERT_EQ(ntfs_update_inode_mft(&file.ino), 0);
    // The record's own lowest VCN of its data: 0 for a base record.
    EXPECT_EQ(ntfs_record_lowest_vcn(&file.ino, 0x80, nullptr, 0), 0u);
    // A new attribute made non-resident takes clusters at once.
    ntfs_attr_desc_a *named;
    std::string stream = pattern(300, 32);
    ASSERT_EQ(ntfs_create_resident_attr(&file.ino, 0x80, "s", stream.data(), 300, &named), 0);
    ASSERT_EQ(ntfs_make_nonresident(&file.ino, named), 0);
    EXPECT_EQ(ntfs_attr_is_resident(&file.ino, 0x80, "s"), 0u);
    EXPECT_EQ(ntfs_count_free_clusters(v.face.vol->bitmap_ino), free_start - 4);
    ASSERT_EQ(ntfs_update_inode(&file.ino), 0);
  }
  EXPECT_TRUE(volume_consistent(image));
  std::string got;
  ASSERT_TRUE(ntfscat(image, {"/ten.bin"}, &got));
  EXPECT_TRUE(got == bytes.substr(0, 1));
  ASSERT_TRUE(ntfscat(image, {"-a", "DATA", "-n", "s", "/ten.bin"}, &got));
  EXPECT_TRUE(got == pattern(300, 32));
}

TEST(NtfsCoreAWrite, RecordsGoToTheTargetMftOrStraightToTheMftStart) {
  NEED_FRESH_NTFS(4096, 16, "target", image);
  OpenRoot v(image);
  ASSERT_TRUE(v.ok());
  // At the MFT start: the record lies in $MFT's first run, so it lands where it was.
  ASSERT_EQ(ntfs_update_inode_at_mft(&v.root.ino), 0);
  ntfs_resize_state *st = ntfs_resize_globals();
  int64_t saved = st->g_TargetMftCluster;
  st->g_TargetMftCluster = 3000;
  ASSERT_EQ(ntfs_update_inode_to_target(&v.root.ino), 0);
  st->g_TargetMftCluster = saved;
  std::string at = file_bytes(image, 3000ull * 4096 + 5 * 1024, 1024);
  std::vector<uint8_t> copy(at.begin(), at.end());
  ASSERT_EQ(ntfs_check_record_code(v.face.vol, copy.data()), 0);
  EXPECT_EQ(ntfs_get32(copy.data(), 0), kNtfsFileMagic);
  EXPECT_TRUE(volume_consistent(image));
}

TEST(NtfsCoreAWrite, IndexBlocksAreCheckedByTheirOwnSize) {
  NEED_NTFS(4096, vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  FaceVolume face(disk);
  FaceInode root;
  ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
  ntfs_attr_desc_a *alloc = ntfs_lookup_attr(&root.ino, 0xA0, "$I30");
  ASSERT_NE(alloc, nullptr);
  std::string raw =
      file_bytes(vol->image, static_cast<uint64_t>(alloc->runs[0].cluster) * 4096, 4096);
  std::vector<uint8_t> block(raw.begin(), raw.end());
  EXPECT_EQ(ntfs_check_index_record(&root.ino, block.data()), 0); // no geometry read yet
  root.ino.ino.index_record_size = 4096;
  std::vector<uint8_t> damaged = block;
  damaged[1022] ^= 1;
  EXPECT_EQ(ntfs_check_index_record(&root.ino, damaged.data()), 0);
  EXPECT_EQ(ntfs_check_index_record(&root.ino, block.data()), 1);
}

} // namespace
} // namespace voltest
