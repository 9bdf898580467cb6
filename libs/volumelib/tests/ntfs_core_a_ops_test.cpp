// The second face's volume-level operations: bit and run helpers, used sectors, whole
// bitmaps, runs free in two volumes, file exclusion with hard links, record relocation for a
// shrink and for a copy, cluster shifts and data copies; checked with ntfsresize and ntfscat.
#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_core_a_index.h"
#include "libs/volumelib/ntfs_core_a_merge.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

// Bits count from the lowest of each byte, the order NTFS bitmaps use: bit 10 is bit 2 of byte 1.
// Nothing checks i, so the caller keeps it below eight times the size.
bool bit(const std::string &bits, uint64_t i) {
  return (static_cast<uint8_t>(bits[i / 8]) >> (i % 8)) & 1;
}
bool bit(const uint8_t *bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Works on buffers in memory with hand-computed results, so a failure here points at a helper and
// not at a disk image or an outside tool.
TEST(NtfsCoreAOps, BitAndRunHelpers) {
  EXPECT_EQ(ntfs_value_bytes(0), 1u);
  EXPECT_EQ(ntfs_value_bytes(0x1234), 2u);
  EXPECT_EQ(ntfs_value_bytes(0x100000000ull), 5u);
  struct Width {
    uint64_t value;
    uint32_t bytes;
  };
  // Widths are for signed values: 127 fits one byte, but 128 needs a second one to keep its top
  // bit clear, or it would read back as negative. UINT64_MAX, which is -1, gives 0 for a field
  // left out, and -2 takes the full eight bytes.
  for (const Width &w :
       {Width{UINT64_MAX, 0}, Width{0, 1}, Width{127, 1}, Width{128, 2}, Width{0x7FFF, 2},
        Width{0x8000, 3}, Width{0x7FFFFFFF, 4}, Width{0x7FFFFFFFFFull, 5},
        Width{0x7FFFFFFFFFFFull, 6}, Width{0x7FFFFFFFFFFFFFull, 7}, Width{0x80000000000000ull, 8},
        Width{static_cast<uint64_t>(-2), 8}})
    EXPECT_EQ(ntfs_pair_field_bytes(w.value), w.bytes) << std::hex << w.value;
  // The longest pair is one header byte, eight bytes of length and eight of offset: 17.
  uint8_t out[17];
  // A sparse run has no offset field; a real delta of -1 takes one byte.
  EXPECT_EQ(ntfs_encode_run_pair_min(16, 0, out, 1), 2u);
  // The header's low half is the size of the length field and its high half the size of the offset
  // field, so 0x01 means one byte of length and no offset.
  EXPECT_EQ(out[0], 0x01);
  ASSERT_EQ(ntfs_encode_run_pair_min(16, -1, out, 0), 3u);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[2], 0xFF);
  // 300 is 0x012C and takes two bytes; with the header and the eight bytes of the offset that
  // makes 11.
  EXPECT_EQ(ntfs_encode_run_pair_min(300, -10, out, 0), 11u); // 8 bytes for a negative delta
  ASSERT_EQ(ntfs_encode_run_pair(300, 0x345, out, 0), 5u);
  // Header 0x22 announces two bytes for each field, then 300 and 0x345 follow with the low byte
  // first.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5),
            (std::vector<uint8_t>{0x22, 0x2C, 0x01, 0x45, 0x03}));
  // With the last argument at 1 the offset 0x345 is dropped: one header byte and two bytes of
  // length remain.
  EXPECT_EQ(ntfs_encode_run_pair(300, 0x345, out, 1), 3u);
  // Decoding the minimal pairs gives the runs back.
  uint8_t list[40];
  // Each pair holds the distance from the previous run's start, not a cluster number: 100, then -1
  // to reach 99, a hole, then -50 to reach 49.
  uint32_t n = ntfs_encode_run_pair_min(5, 100, list, 0);
  n += ntfs_encode_run_pair_min(3, -1, list + n, 0);
  n += ntfs_encode_run_pair_min(7, 0, list + n, 1);
  n += ntfs_encode_run_pair_min(2, -50, list + n, 0);
  // A zero header byte ends a run list. It counts as part of the buffer, hence n + 1 - pos as the
  // bytes left when decoding.
  list[n] = 0;
  int64_t lcn = 0, expect_lcn[] = {100, 99, -1, 49}, expect_len[] = {5, 3, 7, 2};
  for (uint32_t pos = 0, k = 0; k < 4; ++k) {
    uint32_t used;
    int64_t length, delta;
    int hole;
    ASSERT_EQ(ntfs_decode_run(list + pos, n + 1 - pos, &used, &length, &delta, &hole), 0);
    // A hole has no offset, so the position stays at 99 across it and the next delta of -50 gives
    // 49. Adding the delta of a hole could spoil the runs after it.
    if (!hole)
      lcn += delta;
    EXPECT_EQ(hole ? -1 : lcn, expect_lcn[k]);
    EXPECT_EQ(length, expect_len[k]);
    pos += used;
  }
  // Byte 0 leaves bits 1-7 clear, byte 1 leaves 8-15 and the low half of byte 2 leaves 16-19: one
  // gap of 19, so a request for 19 fits and one for 20 does not.
  uint8_t bits[4] = {0x01, 0x00, 0xF0, 0xFF}; // clear: 1-19
  EXPECT_EQ(ntfs_first_free_run(bits, 32, 4), 1);
  EXPECT_EQ(ntfs_first_free_run(bits, 32, 19), 1);
  EXPECT_EQ(ntfs_first_free_run(bits, 32, 20), -1);
  uint8_t only_zero[1] = {0xFE};
  EXPECT_EQ(ntfs_first_free_run(only_zero, 8, 1), -1); // cluster 0 is never free
  uint64_t start = 0;
  // Unlike ntfs_first_free_run, this one returns a length and puts the position in start. When
  // nothing is long enough it returns the longest gap, so a caller must compare the result with
  // what it asked for.
  EXPECT_EQ(ntfs_bitmap_find_run(bits, 32, 3, &start), 3u);
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(ntfs_bitmap_find_run(bits, 32, 20, &start), 19u); // the longest: 1-19
  EXPECT_EQ(start, 1u);
  uint8_t full[2] = {0xFF, 0xFF};
  EXPECT_EQ(ntfs_bitmap_find_run(full, 16, 1, &start), 0u);
  // The resize bitmap: a clear from bit 0 does nothing; fills stay inside it.
  uint8_t resize[2] = {0xFF, 0x00};
  // This state is global to the process. The test lends it a local array and has to take it back
  // before returning.
  ntfs_resize_state *st = ntfs_resize_globals();
  st->g_ResizeBitmap = resize;
  st->resize_bitmap_bytes = 2;
  ntfs_fill_new_bitmap(0, 10, 0);
  EXPECT_EQ(resize[0], 0xFF);
  // Clears bits 2, 3 and 4, a mask of 0x1C, so 0xFF becomes 0xE3.
  ntfs_fill_new_bitmap(2, 3, 0);
  EXPECT_EQ(resize[0], 0xE3);
  // Asks for bits 12 to 111 of a 16-bit map. The fill stops at bit 15, which leaves the high half
  // of byte 1 set.
  ntfs_fill_new_bitmap(12, 100, 1);
  EXPECT_EQ(resize[1], 0xF0);
  st->g_ResizeBitmap = nullptr;
  st->resize_bitmap_bytes = 0;
}

TEST(NtfsCoreAOps, UsedSectorsAndWholeBitmapsMatchTheVolume) {
  NEED_NTFS(4096, vol);
  // The test writes to the volume, so it works on a copy and leaves the shared image as it was.
  auto image = copy_image(*vol, "corea_bitmaps");
  std::string bitmap, mft_bits;
  // Record 6 is $Bitmap, one bit for each cluster; record 0 is $MFT, whose BITMAP attribute has
  // one bit for each file record. Both are read through ntfscat as an independent reference.
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &bitmap));
  ASSERT_TRUE(ntfscat(image, {"-a", "BITMAP", "-i", "0"}, &mft_bits));
  // The last sector holds the backup boot sector and lies outside the clusters; the rest is
  // divided by 8 sectors of 512 bytes. Counting stops there because $Bitmap may have padding bits
  // past the last cluster.
  uint64_t clusters = (vol->size / 512 - 1) / 8;
  uint64_t used = 0;
  for (uint64_t c = 0; c < clusters; ++c)
    used += bit(bitmap, c);
  HostScope host;
  ImageDisk disk(image);
  uint64_t sectors = 0;
  uint32_t spc = 0;
  ASSERT_EQ(ntfs_used_sectors(disk.handle(), 0, &sectors, &spc), 1);
  EXPECT_EQ(spc, 8u);
  EXPECT_EQ(sectors, used * 8);
  uint64_t size = 0;
  uint8_t *bits = ntfs_load_volume_bitmap(disk.handle(), 0, &size);
  ASSERT_NE(bits, nullptr);
  EXPECT_TRUE(std::string(reinterpret_cast<char *>(bits), size) == bitmap);
  uint64_t mft_length, mft_size;
  uint8_t *records = ntfs_load_mft_bitmap(disk.handle(), 0, &mft_length, &spc, &mft_size);
  ASSERT_NE(records, nullptr);
  EXPECT_TRUE(std::string(reinterpret_cast<char *>(records), mft_length) == mft_bits);
  EXPECT_GT(mft_size, 2000u * 1024);
  ntfs_free(records);
  // Written back changed and then as it was: ntfscat sees each.
  bits[size - 1] ^= 0x80;
  ASSERT_EQ(ntfs_put_volume_bitmap(disk.handle(), 0, bits, size), 1);
  std::string changed;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &changed));
  EXPECT_FALSE(changed == bitmap);
  bits[size - 1] ^= 0x80;
  EXPECT_EQ(ntfs_put_volume_bitmap(disk.handle(), 0, bits, size - 1), 0); // too short
  // The original bytes must be back on the disk before the consistency check below, which would
  // otherwise see a bitmap that does not match the files.
  ASSERT_EQ(ntfs_put_volume_bitmap(disk.handle(), 0, bits, size), 1);
  ntfs_free(bits);
  EXPECT_TRUE(volume_consistent(image));
  // A run free here and in a second volume whose cluster 0 lies at bit 100 of ours.
  std::vector<uint8_t> candidate(clusters / 8 + 200, 0);
  // Positions are bits of candidate, and this volume's cluster 0 sits at bit 100 of it. Bits 1 to
  // 50 lie before the volume, so its own bitmap has no say and the first run of 50 starts at 1.
  int64_t at =
      ntfs_find_free_run_outside(disk.handle(), 0, 100, candidate.data(), candidate.size() * 8, 50);
  EXPECT_EQ(at, 1);
  at = ntfs_find_free_run_outside(disk.handle(), 0, 100, candidate.data(), candidate.size() * 8,
                                  150);
  // The gap from bit 1 to bit 99 is too short for 150, and bit 100 is cluster 0, in use by the
  // boot sector. The run must therefore start beyond it, and b - 100 turns each position back into
  // a cluster.
  ASSERT_GT(at, 100);
  for (int64_t b = at; b < at + 150; ++b)
    EXPECT_FALSE(bit(bitmap, static_cast<uint64_t>(b - 100))) << b;
  // Not a volume: nothing.
  fs::path blank = image.parent_path() / "blank.img";
  std::ofstream(blank).close();
  fs::resize_file(blank, 1 << 20);
  ImageDisk nothing(blank);
  EXPECT_EQ(ntfs_used_sectors(nothing.handle(), 0, &sectors, &spc), 0);
  EXPECT_EQ(ntfs_load_volume_bitmap(nothing.handle(), 0, &size), nullptr);
}

// Excluding works on bitmaps in memory: a file's bits are cleared when the last of its names has
// been passed in, with the link table keeping count between calls.
TEST(NtfsCoreAOps, AFileLeavesTheCopyOnceEveryNameIsExcluded) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "corea_exclude");
  HostScope host;
  ImageDisk disk(image);
  uint32_t large_no;
  std::vector<ntfs_run_entry> runs;
  {
    // The inner block ends the life of the volume and its inodes before the calls below read the
    // bitmaps through the disk handle.
    FaceVolume face(disk);
    face.vol->name_conversion_kind = 1;
    FaceInode root, data, large;
    ASSERT_EQ(ntfs_read_inode(&root.ino, face.vol, 5), 0);
    int64_t d = ntfs_lookup_name(&root.ino, "data");
    ASSERT_GT(d, 0);
    ASSERT_EQ(ntfs_read_inode(&data.ino, face.vol, static_cast<int32_t>(d)), 0);
    int64_t l = ntfs_lookup_name(&data.ino, "large.bin");
    ASSERT_GT(l, 0);
    ASSERT_EQ(ntfs_read_inode(&large.ino, face.vol, static_cast<int32_t>(l)), 0);
    large_no = large.ino.ino.record_no;
    ntfs_attr_desc_a *a = ntfs_lookup_attr(&large.ino, 0x80, nullptr);
    // The runs are copied out because the descriptor belongs to the inode, which is gone after
    // this block.
    runs.assign(a->runs, a->runs + a->run_count);
    // A second name in the root: a hard link.
    ASSERT_EQ(ntfs_add_file_name(&large.ino, &root.ino, "link.bin", 8, 0), 0);
  }
  uint64_t cbytes, mbytes, mft_size;
  uint32_t spc;
  uint8_t *clusters = ntfs_load_volume_bitmap(disk.handle(), 0, &cbytes);
  uint8_t *records = ntfs_load_mft_bitmap(disk.handle(), 0, &mbytes, &spc, &mft_size);
  ASSERT_NE(clusters, nullptr);
  ASSERT_NE(records, nullptr);
  // Snapshots from before the first exclusion, to show that the first name changes neither bitmap.
  std::vector<uint8_t> c0(clusters, clusters + cbytes), r0(records, records + mbytes);
  // The same table must go to both calls. With a fresh one for the second call the first name
  // would be forgotten.
  ntfs_link_table_a links;
  EXPECT_EQ(ntfs_exclude_file(disk.handle(), 0, clusters, cbytes, records, mbytes,
                              "C:\\data\\large.bin", &links),
            0);
  EXPECT_EQ(std::vector<uint8_t>(clusters, clusters + cbytes), c0); // one name of two
  EXPECT_EQ(std::vector<uint8_t>(records, records + mbytes), r0);
  // The path has a backslash before the drive here, a form that is accepted as well. This is the
  // second of two names, so now the bits are cleared.
  EXPECT_EQ(ntfs_exclude_file(disk.handle(), 0, clusters, cbytes, records, mbytes, "\\C:\\link.bin",
                              &links),
            0);
  for (const ntfs_run_entry &r : runs)
    for (int64_t c = r.cluster; c < r.cluster + r.length; ++c)
      EXPECT_FALSE(bit(clusters, static_cast<uint64_t>(c))) << c;
  EXPECT_FALSE(bit(records, large_no));
  ASSERT_EQ(links.count, 1u);
  EXPECT_EQ(links.pairs[0].seen, 2);
  struct Refused {
    const char *path;
    int code;
  };
  // Codes tell the cases apart: 2 for a missing directory, 1 for a missing file or a bare drive,
  // 11 for a path that names a directory. A disk without a volume gives 19 further down.
  for (const Refused &r : {Refused{"C:\\nodir\\x.bin", 2}, Refused{"C:\\data\\none.bin", 1},
                           Refused{"C:\\data", 11}, Refused{"C:", 1}})
    EXPECT_EQ(
        ntfs_exclude_file(disk.handle(), 0, clusters, cbytes, records, mbytes, r.path, &links),
        r.code)
        << r.path;
  fs::path blank = image.parent_path() / "blank.img";
  std::ofstream(blank).close();
  fs::resize_file(blank, 1 << 20);
  ImageDisk nothing(blank);
  EXPECT_EQ(ntfs_exclude_file(nothing.handle(), 0, clusters, cbytes, records, mbytes,
                              "C:\\data\\large.bin", &links),
            19);
  // The table and both bitmaps have to be released before the count of live blocks can be zero.
  ntfs_link_table_free(&links);
  ntfs_free(clusters);
  ntfs_free(records);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

// The raw record of `n` with its update sequence undone.
std::vector<uint8_t> raw_record(ntfs_vol_a *vol, int64_t n) {
  std::vector<uint8_t> rec(static_cast<size_t>(vol->mft_record_size));
  // These are EXPECT checks because ASSERT returns without a value and so cannot be used in a
  // function that returns one. After a failure the caller still gets the buffer.
  EXPECT_EQ(ntfs_read_mft_records(vol, n, rec.data(), 1), 0);
  EXPECT_EQ(ntfs_check_record_code(vol, rec.data()), 0);
  return rec;
}

// Takes the record by value because the fixups alter the bytes at the sector ends; the caller's
// copy stays plain. A failed ASSERT leaves this helper, not the test that called it.
void write_record(ntfs_vol_a *vol, int64_t n, std::vector<uint8_t> rec) {
  ASSERT_EQ(ntfs_apply_fixups(rec.data(), static_cast<uint32_t>(rec.size()), 512), 0);
  ASSERT_EQ(ntfs_write_mft_record(vol, n, rec.data()), 0);
}

TEST(NtfsCoreAOps, ShrinkRelocationMovesRunsBelowTheLimit) {
  NEED_NTFS(4096, vol);
  auto image = copy_image(*vol, "corea_remap");
  HostScope host;
  ImageDisk disk(image);
  int64_t large = record_on(host, disk, "data/large.bin");
  int64_t limit = 0;
  {
    FaceVolume face(disk);
    ASSERT_NE(face.vol, nullptr);
    uint64_t size;
    uint8_t *bits = ntfs_load_volume_bitmap(disk.handle(), 0, &size);
    ASSERT_NE(bits, nullptr);
    ntfs_resize_state *st = ntfs_resize_globals();
    // This is the volume's real bitmap, not a made-up one. The relocation picks free clusters from
    // it and records its moves there, so it can be written back afterwards.
    st->g_ResizeBitmap = bits;
    st->resize_bitmap_bytes = size;
    std::vector<uint8_t> source = raw_record(face.vol, large);
    FaceInode file;
    ASSERT_EQ(ntfs_read_inode(&file.ino, face.vol, static_cast<int32_t>(large)), 0);
    ntfs_attr_desc_a *data = ntfs_lookup_attr(&file.ino, 0x80, nullptr);
    limit = data->runs[0].cluster + 10; // the first run straddles the limit
    std::vector<uint8_t> out(source.size());
    // One cursor serves both relocations and is carried from the first to the second.
    int64_t cursor = 0;
    ASSERT_EQ(ntfs_remap_record(static_cast<uint32_t>(large), 4096, source.data(), out.data(),
                                &cursor, disk.handle(), 0, limit, 0),
              0);
    // The relocation moves the clusters but only hands back the new record in out. Until it is
    // written here, the record on disk still names the old clusters.
    write_record(face.vol, large, out);
    // $LogFile moves whole and becomes empty.
    std::vector<uint8_t> log = raw_record(face.vol, 2);
    ASSERT_EQ(
        ntfs_remap_record(2, 4096, log.data(), out.data(), &cursor, disk.handle(), 0, limit, 0), 0);
    write_record(face.vol, 2, out);
    // Written after both relocations, so that one write covers the moves of the file and of the
    // log.
    ASSERT_EQ(ntfs_put_volume_bitmap(disk.handle(), 0, bits, size), 1);
    ASSERT_EQ(ntfs_update_mftmirr(face.vol), 1); // record 2 is one that the mirror holds
    st->g_ResizeBitmap = nullptr;
    st->resize_bitmap_bytes = 0;
    ntfs_free(bits);
  }
  EXPECT_TRUE(volume_consistent(image));
  std::string got;
  ASSERT_TRUE(ntfscat(image, {"/data/large.bin"}, &got));
  EXPECT_TRUE(got == vol->files.at("data/large.bin"));
  ASSERT_TRUE(ntfscat(image, {"-i", "2"}, &got));
  // A log filled with 0xFF bytes is how NTFS marks an empty $LogFile.
  EXPECT_TRUE(got == std::string(got.size(), '\xFF'));
  FaceVolume face(disk);
  for (int64_t n : {large, int64_t{2}}) {
    FaceInode f;
    ASSERT_EQ(ntfs_read_inode(&f.ino, face.vol, static_cast<int32_t>(n)), 0);
    ntfs_attr_desc_a *data = ntfs_lookup_attr(&f.ino, 0x80, nullptr);
    // The limit is the first cluster that will no longer exist, so a run may end exactly at it.
    for (uint32_t k = 0; k < data->run_count; ++k)
      EXPECT_LE(data->runs[k].cluster + data->runs[k].length, limit) << n << " run " << k;
  }
}

TEST(NtfsCoreAOps, RelocationRefusesWhatCannotBeDone) {
  fs::path dir = fixture::fresh_dir("volumelib_corea_remap_refused");
  fs::path image = dir / "scratch.img";
  std::ofstream(image).close();
  // 64 MiB is 16384 clusters of 4096 bytes, which matches the 2048-byte bitmaps below and holds
  // the run at cluster 12000. No file system is needed, since the records are built in memory.
  fs::resize_file(image, 64ull << 20);
  HostScope host;
  ImageDisk disk(image);
  // A record with one run of `length` clusters past the limit of 8000.
  auto record = [](int64_t length) {
    std::vector<uint8_t> rec(1024);
    ntfs_init_file_record(rec.data(), 1024, 512, 1);
    uint32_t at = ntfs_get16(rec.data(), 20);
    uint8_t *a = rec.data() + at;
    // Builds a non-resident $DATA attribute by hand: type 0x80, flag byte 8 set, last cluster
    // index at 24, run list offset at 32, then the allocated, real and initialised sizes at 40, 48
    // and 56.
    ntfs_put32(a, 0, 0x80);
    a[8] = 1;
    ntfs_put64(a, 24, static_cast<uint64_t>(length - 1));
    ntfs_put16(a, 32, 64);
    ntfs_put64(a, 40, static_cast<uint64_t>(length) * 4096);
    ntfs_put64(a, 48, static_cast<uint64_t>(length) * 4096);
    ntfs_put64(a, 56, static_cast<uint64_t>(length) * 4096);
    uint32_t n = ntfs_encode_run_pair(length, 12000, a + 64, 0);
    a[64 + n] = 0;
    // Attribute lengths are multiples of 8. For 10 clusters the pair takes 4 bytes, so 64 + 4 + 1
    // = 69 is rounded up to 72.
    uint32_t len = (64 + n + 1 + 7) & ~7u;
    ntfs_put32(a, 4, len);
    ntfs_put32(rec.data(), at + len, kNtfsAttrEnd);
    // The used size counts the end marker too, padded to 8 bytes.
    ntfs_put32(rec.data(), 24, at + len + 8);
    return rec;
  };
  struct Case {
    const char *why;
    int64_t length;
    uint32_t free_every; // every n-th cluster below the limit is free (0: none)
  };
  // With every second cluster free there is room enough, 3950 clusters, but each piece is one
  // cluster long. 400 pieces at three bytes a pair need 1200 bytes, more than the record of 1024
  // can hold.
  for (const Case &c :
       {Case{"no room", 10, 0}, Case{"record too long", 400, 2}, Case{"too many pieces", 600, 2}}) {
    std::vector<uint8_t> bits(2048, 0xFF);
    // The test of free_every also guards the loop: a step of 0 would never reach 8000.
    for (uint32_t k = 100; c.free_every && k < 8000; k += c.free_every)
      bits[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
    ntfs_resize_state *st = ntfs_resize_globals();
    st->g_ResizeBitmap = bits.data();
    st->resize_bitmap_bytes = bits.size();
    std::vector<uint8_t> source = record(c.length), out(1024);
    int64_t cursor = 0;
    EXPECT_EQ(
        ntfs_remap_record(30, 4096, source.data(), out.data(), &cursor, disk.handle(), 0, 8000, 0),
        -1)
        << c.why;
    // The bitmap is local to this pass of the loop, so the global pointer must be cleared before
    // it goes away.
    st->g_ResizeBitmap = nullptr;
    st->resize_bitmap_bytes = 0;
  }
  // A damaged record is refused before anything moves.
  std::vector<uint8_t> bits(2048, 0);
  ntfs_resize_globals()->g_ResizeBitmap = bits.data();
  ntfs_resize_globals()->resize_bitmap_bytes = bits.size();
  std::vector<uint8_t> bad = record(10), out(1024);
  // Offset 4 of an attribute is its length; 4000 reaches far beyond the 1024 bytes. The bitmap is
  // all free, so lack of room cannot be the reason for the refusal.
  ntfs_put32(bad.data(), ntfs_get16(bad.data(), 20) + 4, 4000); // an attribute past the record
  int64_t cursor = 0;
  uint64_t writes = disk.writes;
  EXPECT_EQ(ntfs_remap_record(30, 4096, bad.data(), out.data(), &cursor, disk.handle(), 0, 8000, 0),
            -1);
  // An unchanged write count shows that the refusal came before any cluster was copied.
  EXPECT_EQ(disk.writes, writes);
  ntfs_resize_globals()->g_ResizeBitmap = nullptr;
  ntfs_resize_globals()->resize_bitmap_bytes = 0;
  EXPECT_EQ(HostScope::live_blocks, 0);
}

TEST(NtfsCoreAOps, CopyRelocationPacksRunsAtTheCursor) {
  NEED_NTFS(4096, vol);
  fs::path dir = fixture::fresh_dir("volumelib_corea_copy_remap");
  fs::path target = dir / "target.img";
  std::ofstream(target).close();
  fs::resize_file(target, vol->size);
  HostScope host;
  ImageDisk source_disk(vol->image, false), target_disk(target);
  int64_t large = record_on(host, source_disk, "data/frag_a.bin");
  // Both images hold their volume from sector 0, so cluster numbers turn into byte offsets without
  // a shift on either side.
  host.context().g_LibSourcePartitionStart = 0;
  host.context().g_LibPartitionStart = 0;
  FaceVolume face(source_disk);
  ASSERT_NE(face.vol, nullptr);
  std::vector<uint8_t> bits(4096, 0);
  ntfs_resize_state *st = ntfs_resize_globals();
  st->g_ResizeBitmap = bits.data();
  st->resize_bitmap_bytes = bits.size();
  st->g_ResizeProgressDone = 0;
  st->g_ResizeProgressTotal = 1000;
  std::vector<uint8_t> source = raw_record(face.vol, large), out(source.size());
  // Packing starts at cluster 5000, and the call leaves the cursor just behind the last cluster it
  // placed.
  int64_t cursor = 5000;
  ASSERT_EQ(ntfs_copy_remap_record(static_cast<uint32_t>(large), 4096, source.data(), out.data(),
                                   &cursor, source_disk.handle(), target_disk.handle(), 0, 512),
            0);
  const std::string &bytes = vol->files.at("data/frag_a.bin");
  // Rounds up, since a partly filled last cluster is copied too: 4097 bytes take 2 clusters.
  uint64_t clusters = (bytes.size() + 4095) / 4096;
  EXPECT_EQ(cursor, static_cast<int64_t>(5000 + clusters));
  EXPECT_TRUE(file_bytes(target, 5000ull * 4096, bytes.size()) == bytes);
  // Looks ten clusters to each side as well, to catch a fill that starts too early or runs too
  // far.
  for (uint64_t c = 4990; c < 5000 + clusters + 10; ++c)
    EXPECT_EQ(bit(bits.data(), c), c >= 5000 && c < 5000 + clusters) << c;
  EXPECT_EQ(st->g_ResizeProgressDone, clusters);
  // The rebuilt record's runs follow each other from the cursor: a fragmented file packed.
  uint32_t at =
      ntfs_find_attr_in_record(out.data(), static_cast<uint32_t>(out.size()), 0x80, nullptr);
  ASSERT_GT(at, 0u);
  const uint8_t *attr = out.data() + at;
  uint32_t pos = ntfs_get16(attr, 32), length = ntfs_get32(attr, 4);
  int64_t lcn = 0, vcn = 0;
  while (attr[pos]) {
    uint32_t used;
    int64_t run_length, delta;
    int hole;
    ASSERT_EQ(ntfs_decode_run(attr + pos, length - pos, &used, &run_length, &delta, &hole), 0);
    ASSERT_FALSE(hole);
    lcn += delta;
    // The first delta counts from 0 and so gives 5000 itself. From then on each run must begin
    // where the one before ended, which is what makes the file contiguous.
    EXPECT_EQ(lcn, 5000 + vcn);
    vcn += run_length;
    pos += used;
  }
  EXPECT_EQ(vcn, static_cast<int64_t>(clusters));
  // A stop answered by the host ends the copy.
  HostScope::stop_at = 1;
  cursor = 6000;
  EXPECT_EQ(ntfs_copy_remap_record(static_cast<uint32_t>(large), 4096, source.data(), out.data(),
                                   &cursor, source_disk.handle(), target_disk.handle(), 0, 512),
            -1);
  // Cleared before bits is destroyed, as the global state outlives this test.
  st->g_ResizeBitmap = nullptr;
  st->resize_bitmap_bytes = 0;
}

TEST(NtfsCoreAOps, AShiftedVolumeStaysAVolume) {
  NEED_NTFS(4096, vol);
  fs::path dir = fixture::fresh_dir("volumelib_corea_shift");
  fs::path image = dir / "shifted.img", moved = dir / "moved.img";
  std::ofstream(image).close();
  fs::resize_file(image, vol->size + 3 * 512);
  // The volume starts three sectors into the image, which leaves exactly the gap that the shift is
  // to close.
  ASSERT_TRUE(fixture::copy_into(vol->image, image, 3 * 512, vol->size).ok());
  {
    HostScope host;
    ImageDisk disk(image);
    FaceVolume face(disk, 3);
    ASSERT_NE(face.vol, nullptr);
    uint64_t size;
    uint8_t *bits = ntfs_load_volume_bitmap(disk.handle(), 3, &size);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(ntfs_shift_used_clusters(face.vol, 3, vol->size / 512, 3, bits, size), 1);
    ASSERT_FALSE(HostScope::progress.empty());
    // The shift reports its progress on a scale that starts at 10 or more and ends at 60, not at
    // 100.
    EXPECT_GE(HostScope::progress.front().first, 10u);
    EXPECT_EQ(HostScope::progress.back().first, 60u);
    // A shift of 4 is refused: the volume began at sector 3, so a fourth sector would lie before
    // the start of the disk.
    EXPECT_EQ(ntfs_shift_used_clusters(face.vol, 3, vol->size / 512, 4, bits, size), 0);
    ntfs_free(bits);
  }
  std::ofstream(moved).close();
  fs::resize_file(moved, vol->size);
  // After the shift the volume begins at byte 0. Taking just its size drops the three sectors left
  // over at the end, so the tools get an image that is the volume and nothing else.
  put_bytes(moved, 0, file_bytes(image, 0, vol->size));
  EXPECT_TRUE(volume_consistent(moved));
  for (const char *path : {"data/large.bin", "sparse.bin", "data/frag_b.bin"}) {
    std::string got;
    ASSERT_TRUE(ntfscat(moved, {std::string("/") + path}, &got)) << path;
    EXPECT_TRUE(got == vol->files.at(path)) << path;
  }
}

TEST(NtfsCoreAOps, FileDataAndBitmapsGoToTheTarget) {
  NEED_FRESH_NTFS(4096, 16, "copy_data", image);
  fs::path target = image.parent_path() / "target.img";
  std::ofstream(target).close();
  fs::resize_file(target, 1 << 20);
  HostScope host;
  ImageDisk disk(image), out(target);
  // Target offsets are the partition start in sectors plus the cluster: 16 * 512 + 10 * 4096 =
  // 49152, where the copied bytes are looked for below.
  host.context().g_LibPartitionStart = 16;
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  // $Boot's data: the first 8192 bytes of the volume.
  EXPECT_EQ(ntfs_copy_file_data(face.vol, 7, out.handle(), 10), 8192u);
  EXPECT_TRUE(file_bytes(target, 16 * 512 + 10 * 4096, 8192) == file_bytes(image, 0, 8192));
  EXPECT_EQ(ntfs_copy_file_data(face.vol, 5, out.handle(), 10), 0u); // no unnamed data
  // Merging a bitmap sets the bits at the offset, never past the clusters given.
  std::string before;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &before));
  uint8_t extra[2] = {0xFF, 0xFF};
  // The array has 16 set bits but 12 is the count given, so clusters 3000 to 3011 are marked and
  // the last four bits are left out.
  ASSERT_EQ(ntfs_merge_cluster_bitmap(face.vol, 3000, extra, 12, 2), 1);
  std::string after;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &after));
  // Merging is an OR: bits that were set before stay set, and the clusters around the range keep
  // their old state.
  for (uint64_t c = 2990; c < 3020; ++c)
    EXPECT_EQ(bit(after, c), bit(before, c) || (c >= 3000 && c < 3012)) << c;
}

} // namespace
} // namespace voltest
