// Damaged records (bad update sequence, run list past the volume, a looping attribute
// list), cluster allocation, attribute growth, record layout and index insertion.
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_entries.h"
#include "testing/disk_image.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

// Most tests here copy the generated NTFS image, change the copy through a writable disk and mount
// in an inner block, then open it again under a new host and check what the public calls answer.
// The damage tests go beneath the library's file calls: they take an MFT record, undo its update
// sequence, patch bytes, protect it again and write it back. The allocation and index tests
// compare the library's work with what ntfscat and ntfsls read from the same image. The layout and
// helper tests only read the shared image, so they need no copy.
constexpr uint32_t kCluster = 4096;

// Raw (still protected) bytes of an MFT record through $MFT's data.
std::vector<uint8_t> raw_record(ntfs_vol *vol, uint32_t n) {
  std::vector<uint8_t> r(vol->mft_record_size);
  // The first argument of ntfs_make_req picks the direction: 1 fills the buffer from the volume, 0
  // (in put_raw_record) sends it out.
  ntfs_io_req req = ntfs_make_req(1, r.data(), r.size());
  // Record n starts n records into the unnamed data of $MFT, so with 1024-byte records record 6 is
  // read from byte 6144. Going through the attribute follows $MFT's own run list.
  EXPECT_EQ(ntfs_read_named_attr(vol->mft_ino, 0x80, nullptr,
                                 static_cast<uint64_t>(n) * vol->mft_record_size, &req),
            0);
  return r;
}

// Writes the bytes exactly as given, so the caller must have protected them first unless a torn
// record is wanted. A failed ASSERT leaves only this helper, not the test that called it.
void put_raw_record(ntfs_vol *vol, uint32_t n, std::vector<uint8_t> &r) {
  ntfs_io_req req = ntfs_make_req(0, r.data(), r.size());
  ASSERT_EQ(ntfs_write_named_attr(vol->mft_ino, 0x80, nullptr,
                                  static_cast<uint64_t>(n) * vol->mft_record_size, &req),
            0);
}

// Offset of the first attribute of `type` in an unprotected record.
uint32_t find_attr_offset(const std::vector<uint8_t> &r, uint32_t type) {
  // Header offset 20 says where the first attribute starts. The bound keeps both the type and the
  // length that follows it inside the buffer.
  for (uint32_t off = ntfs_get16(r.data(), 20); off + 8 < r.size();) {
    uint32_t t = ntfs_get32(r.data(), off);
    if (t == type)
      return off;
    if (t == kNtfsAttrEnd)
      break;
    // Each attribute holds its own length at byte 4, which is the step to the next one. The walk
    // relies on that length being nonzero, so call it on a well-formed record.
    off += ntfs_get32(r.data(), off + 4);
  }
  // Zero can mean "not found" because the record header sits at offset 0 and no attribute can
  // start there.
  return 0;
}

// Edits the record of `rel` with its update sequence undone, then protects it again.
template <class Edit>
void edit_record(const std::filesystem::path &image, const std::string &rel, Edit edit) {
  HostScope host;
  ImageDisk disk(image);
  host.use(disk);
  Mounted m;
  ASSERT_NE(m.vol, nullptr);
  int64_t n = record_of(m.vol, rel);
  ASSERT_GT(n, 0);
  auto r = raw_record(m.vol, static_cast<uint32_t>(n));
  // Puts the real bytes back at the end of each stride, in place; without this, the edit would see
  // sequence numbers where data belongs.
  ASSERT_EQ(ntfs_check_fixups(m.vol, r.data(), kNtfsFileMagic, m.vol->mft_record_size), 1);
  // An ASSERT that fails inside the edit returns only from the callable; the record is still
  // protected and written back afterwards.
  edit(m.vol, r, static_cast<uint32_t>(n));
  // Must follow the edit. Otherwise the record would be refused for its update sequence, and the
  // test would never reach the damage it is about.
  ASSERT_EQ(ntfs_set_fixups(r.data(), m.vol->mft_record_size, m.vol->sector_size), 0);
  put_raw_record(m.vol, static_cast<uint32_t>(n), r);
}

// Damage to one MFT record must fail that file alone: its size query answers 0 while a neighbour
// in the same folder still answers its full size.
TEST(NtfsDamage, BadUpdateSequenceFailsTheFile) {
  NEED_NTFS(kCluster, vol);
  auto image = copy_image(*vol, "damage_fixup");
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    int64_t n = record_of(m.vol, "data/large.bin");
    ASSERT_GT(n, 0);
    auto r = raw_record(m.vol, static_cast<uint32_t>(n));
    // Bytes 1022 and 1023 end the second 512-byte stride. The record is still protected here and
    // goes back without ntfs_set_fixups, so the mismatch reaches the disk.
    r[1022] ^= 0xFF; // the second stride no longer ends in the sequence number
    put_raw_record(m.vol, static_cast<uint32_t>(n), r);
  }
  HostScope host;
  ImageDisk disk(image, false);
  host.use(disk);
  // With 'T' and no buffer the call answers the file's size, and 0 stands for failure.
  EXPECT_EQ(volume_file_io("C:\\data\\large.bin", nullptr, 'T'), 0u);
  EXPECT_EQ(volume_file_io("C:\\data\\config", nullptr, 'T'), vol->files.at("data/config").size());
  bool logged = false;
  for (const auto &t : HostScope::traces)
    logged |= t.find("update sequence") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(NtfsDamage, RunListPastTheVolumeFailsReads) {
  NEED_NTFS(kCluster, vol);
  auto image = copy_image(*vol, "damage_runs");
  edit_record(image, "data/large.bin", [](ntfs_vol *, std::vector<uint8_t> &r, uint32_t) {
    uint32_t off = find_attr_offset(r, 0x80);
    ASSERT_NE(off, 0u);
    // Byte 8 of an attribute is its non-resident flag; only a non-resident attribute has a run
    // list to patch.
    ASSERT_EQ(r[off + 8], 1);
    // The run list offset at byte 32 counts from the start of the attribute, not of the record.
    uint32_t runs = off + ntfs_get16(r.data(), off + 32);
    // First run: widen its location to 4 bytes pointing far past the volume.
    uint8_t header = r[runs];
    // The low half of a run's header byte counts its length bytes, the high half its location
    // bytes. The 74 clusters of large.bin need one length byte, so the new run with its end mark
    // takes 1 + 1 + 4 + 1 = 7 bytes.
    uint32_t lsize = header & 15;
    ASSERT_LE(1 + lsize + 4, 8u);
    std::vector<uint8_t> run = {static_cast<uint8_t>(0x40 | lsize)};
    // The length is kept, so the run still covers as many clusters as before and only its place is
    // wrong.
    for (uint32_t k = 0; k < lsize; ++k)
      run.push_back(r[runs + 1 + k]);
    // Little-endian 0x40000000, cluster 1073741824: at 4096 bytes each that is 4 TiB into a 64 MiB
    // volume.
    for (uint8_t b : {0x00, 0x00, 0x00, 0x40})
      run.push_back(b);
    // A zero header ends the list, so leftover bytes of the old runs are not read as further runs.
    run.push_back(0);
    memcpy(&r[runs], run.data(), run.size());
  });
  HostScope host;
  ImageDisk disk(image, false);
  host.use(disk);
  std::string buf(vol->files.at("data/large.bin").size(), '\0');
  EXPECT_EQ(volume_file_io("C:\\data\\large.bin", buf.data(), 'R'), 0u);
  // Shows that the call got as far as reading the disk and was not turned away before it.
  EXPECT_EQ(disk.reads > 0, true);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

// Points the extension entries in sparse.bin's attribute list at the record of data/large.bin. The
// read has to fail and name the foreign record, rather than hand out the other file's bytes.
TEST(NtfsDamage, LoopingAttributeListIsAnError) {
  NEED_NTFS(kCluster, vol);
  auto image = copy_image(*vol, "damage_list");
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    int64_t other = record_of(m.vol, "data/large.bin");
    ntfs_ino ino{};
    ASSERT_EQ(ntfs_walk_path(m.vol, "sparse.bin", &ino), 0);
    ntfs_attr_desc *list = ntfs_find_attr(&ino, 0x20, nullptr);
    ASSERT_NE(list, nullptr);
    // With a single record the list would name no extension, and there would be nothing to
    // redirect.
    ASSERT_GT(ino.record_count, 1u);
    // Reads the whole list through ntfs_attr_transfer, which serves it whether it is resident or
    // not, so the patching below needs only one form.
    std::vector<uint8_t> value(static_cast<size_t>(list->size));
    ntfs_io_req req = ntfs_make_req(1, value.data(), value.size());
    ASSERT_EQ(ntfs_attr_transfer(&ino, list, 0, &req), 0);
    // Every entry that names an extension record now names the record of another file,
    // whose attributes would otherwise be taken in as this file's.
    int changed = 0;
    // An entry has 26 fixed bytes: its length is at byte 4 and the reference to the holding record
    // at byte 16. A zero length ends the walk, as it would never advance.
    for (size_t e = 0; e + 26 <= value.size();) {
      uint32_t len = ntfs_get16(value.data(), e + 4);
      if (!len)
        break;
      // Entries for attributes kept in the base record stay as they are, so the file still opens
      // up to the point where an extension is wanted.
      if (ntfs_get32(value.data(), e + 16) != ino.record_no) {
        // Replaces only the low four bytes of the eight-byte reference; the sequence number in its
        // top two bytes stays.
        ntfs_put32(value.data(), e + 16, static_cast<uint32_t>(other));
        ++changed;
      }
      e += len;
    }
    ASSERT_GT(changed, 0);
    // A resident list lives inside the record, so the value is changed in memory and the record is
    // stored. A non-resident one has clusters of its own and is written through a transfer.
    if (list->resident) {
      memcpy(list->value, value.data(), value.size());
      ASSERT_EQ(ntfs_store_attr_header(&ino, list), 0);
    } else {
      req = ntfs_make_req(0, value.data(), value.size());
      ASSERT_EQ(ntfs_attr_transfer(&ino, list, 0, &req), 0);
    }
    ntfs_clear_inode(&ino);
  }
  HostScope host;
  ImageDisk disk(image, false);
  host.use(disk);
  std::string buf(vol->files.at("sparse.bin").size(), '\0');
  EXPECT_EQ(volume_file_io("C:\\sparse.bin", buf.data(), 'R'), 0u);
  bool logged = false;
  for (const auto &t : HostScope::traces)
    logged |= t.find("foreign record") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

// A size on the disk that says more than the volume can hold is refused before it sizes a
// block or a walk: each reader that would trust it answers nothing, names the size in a trace
// line and allocates nowhere near it.
TEST(NtfsDamage, SizesPastTheVolumeAreRefusedBeforeTheyAreAllocated) {
  NEED_NTFS(kCluster, vol);
  // 256 MiB, four times the 64 MiB fixture volume with 4 KiB clusters.
  constexpr uint64_t kLie = 256ull << 20;
  // A marker for the case that patches the boot sector; it is never used as a record number.
  constexpr uint32_t kBootSector = UINT32_MAX;
  // The lambdas hide the differing output parameters of the loaders, so each case can list its
  // readers under one signature.
  auto union_bitmap = [](void *handle) {
    uint64_t bytes = 0, clusters = 0, spc = 0, missing = 0;
    return ntfs_get_union_bitmap(handle, 0, &bytes, &clusters, &spc, &missing);
  };
  auto volume_bitmap = [](void *handle) {
    uint64_t size = 0;
    return ntfs_load_volume_bitmap(handle, 0, &size);
  };
  auto mft_bitmap = [](void *handle) {
    uint64_t length = 0, mft_size = 0;
    uint32_t spc = 0;
    return ntfs_load_mft_bitmap(handle, 0, &length, &spc, &mft_size);
  };
  struct Case {
    const char *name;
    uint32_t record; // whose non-resident attribute `type` claims kLie bytes
    uint32_t type;
    const char *trace;
    std::vector<std::function<uint8_t *(void *)>> readers;
  };
  const Case cases[] = {
      {"bitmap", kNtfsSysBitmap, 0x80, "$Bitmap is", {union_bitmap, volume_bitmap}},
      {"mft", kNtfsSysMft, 0x80, "$MFT is", {union_bitmap}},
      {"mft_bitmap", kNtfsSysMft, 0xB0, "$MFT's bitmap is", {mft_bitmap}},
      // The boot sector gives the volume four times the disk.
      {"boot", kBootSector, 0, "last sector", {union_bitmap, volume_bitmap}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto image = copy_image(*vol, std::string("lying_") + c.name);
    if (c.record == kBootSector) {
      // Opened for both reading and writing, which keeps the existing contents; output alone would
      // truncate the image.
      std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
      uint8_t total[8];
      // The 64 MiB image has 131072 sectors, so the boot sector now claims 524288.
      ntfs_put64(total, 0, std::filesystem::file_size(image) / 512 * 4);
      f.seekp(ntfs_boot::kTotalSectors);
      f.write(reinterpret_cast<const char *>(total), sizeof total);
      ASSERT_TRUE(f.good());
    } else {
      HostScope host;
      ImageDisk disk(image);
      host.use(disk);
      Mounted m;
      ASSERT_NE(m.vol, nullptr);
      auto r = raw_record(m.vol, c.record);
      ASSERT_EQ(ntfs_check_fixups(m.vol, r.data(), kNtfsFileMagic, m.vol->mft_record_size), 1);
      uint32_t off = find_attr_offset(r, c.type);
      ASSERT_NE(off, 0u);
      ASSERT_EQ(r[off + 8], 1);              // non-resident
      // All three sizes are raised together so that they still agree with each other. The run list
      // is untouched, which leaves the size as the only lie.
      for (uint32_t field : {40u, 48u, 56u}) // allocated, data and initialized sizes
        ntfs_put64(r.data(), off + field, kLie);
      ASSERT_EQ(ntfs_set_fixups(r.data(), m.vol->mft_record_size, m.vol->sector_size), 0);
      put_raw_record(m.vol, c.record, r);
    }
    HostScope host;
    ImageDisk disk(image, false);
    host.use(disk);
    for (const auto &read : c.readers) {
      uint8_t *got = read(disk.handle());
      EXPECT_EQ(got, nullptr);
      // Frees a block that a failing reader did hand out, so the live count below is not blamed
      // for it.
      ntfs_free(got);
    }
    // The limit is 16 MiB for everything allocated under this host, far below the claimed 256 MiB.
    EXPECT_LT(HostScope::allocated_bytes, kLie / 16);
    EXPECT_EQ(HostScope::live_blocks, 0);
    EXPECT_EQ(disk.writes, 0u);
    bool named = false;
    for (const auto &t : HostScope::traces)
      named |= t.find(c.trace) != std::string::npos;
    EXPECT_TRUE(named) << "no trace line with \"" << c.trace << "\"";
  }
}

TEST(NtfsAlloc, ClaimReleaseShrinkAndGrow) {
  NEED_NTFS(kCluster, vol);
  auto image = copy_image(*vol, "alloc");
  std::string before;
  // MFT record 6 is $Bitmap. Reading it with ntfscat gives a view of the allocation that does not
  // depend on the library under test.
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &before));
  HostScope host;
  ImageDisk disk(image);
  host.use(disk);
  Mounted m;
  ASSERT_NE(m.vol, nullptr);
  uint64_t first_free = 0;
  // The bitmap holds one bit per cluster, lowest bit first: cluster 10 is bit 2 of byte 1.
  while ((static_cast<uint8_t>(before[first_free / 8]) >> (first_free % 8)) & 1)
    ++first_free;
  // The volume has 16384 clusters, so a starting point of 100000 lies past its end and the search
  // must come round to the first free cluster.
  int64_t loc = 100000, count = 1;
  ASSERT_EQ(ntfs_claim_clusters(m.vol, &loc, &count, 0), 0);
  EXPECT_EQ(loc, static_cast<int64_t>(first_free));
  EXPECT_EQ(count, 1);
  std::string after;
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &after));
  EXPECT_TRUE((static_cast<uint8_t>(after[first_free / 8]) >> (first_free % 8)) & 1);
  // More than the volume holds in one run, with the full count demanded: nothing set.
  int64_t big = static_cast<int64_t>(m.vol->cluster_count), at = 0;
  EXPECT_EQ(ntfs_claim_clusters(m.vol, &at, &big, 2), NTFS_ENOSPC);
  EXPECT_EQ(at, -1);
  // After this release the bitmap must match the first snapshot byte for byte, which also proves
  // that the refused claim above left no bit set.
  ASSERT_EQ(ntfs_release_clusters(m.vol, loc, 1), 0);
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &after));
  EXPECT_EQ(after, before);

  // Shrinking large.bin (74 clusters) to one byte keeps one cluster and frees the rest.
  ntfs_ino ino{};
  ASSERT_EQ(ntfs_walk_path(m.vol, "data\\large.bin", &ino), 0);
  ntfs_attr_desc *data = ntfs_find_attr(&ino, 0x80, nullptr);
  ASSERT_NE(data, nullptr);
  // Copied by value, because shrinking rewrites the run list and the old start is needed to check
  // the bitmap.
  ntfs_run_entry first = data->runs[0];
  ASSERT_EQ(ntfs_set_attr_size(&ino, data, 1), 0);
  EXPECT_EQ(data->run_count, 1u);
  EXPECT_EQ(data->runs[0].length, 1);
  EXPECT_EQ(data->allocated, kCluster);
  ASSERT_TRUE(ntfscat(image, {"-i", "6"}, &after));
  EXPECT_TRUE(static_cast<uint8_t>(after[first.cluster / 8]) >> (first.cluster % 8) & 1);
  // The cluster right after the one that is kept; it belonged to the cut-off tail and must now be
  // free.
  int64_t freed = first.cluster + 1;
  EXPECT_FALSE(static_cast<uint8_t>(after[freed / 8]) >> (freed % 8) & 1);
  ntfs_clear_inode(&ino);

  // Growing resident data past the record makes it non-resident, old bytes kept.
  ASSERT_EQ(ntfs_walk_path(m.vol, "small.txt", &ino), 0);
  data = ntfs_find_attr(&ino, 0x80, nullptr);
  ASSERT_TRUE(data && data->resident);
  // Saved before the resize, since the value stops being resident and its place in the record is
  // given up.
  std::string old(reinterpret_cast<char *>(data->value), static_cast<size_t>(data->size));
  ASSERT_EQ(ntfs_set_attr_size(&ino, data, 2000), 0);
  EXPECT_FALSE(data->resident);
  ASSERT_EQ(data->run_count, 1u);
  // Filled with 'x' so that bytes the transfer failed to set would show up in the comparison.
  std::string back(2000, 'x');
  ntfs_io_req req = ntfs_make_req(1, back.data(), back.size());
  ASSERT_EQ(ntfs_attr_transfer(&ino, data, 0, &req), 0);
  EXPECT_EQ(back.substr(0, old.size()), old);
  std::string raw(old.size(), '\0');
  // Reads the image file directly at cluster times 4096, which proves the old bytes reached the
  // disk and not just the library's memory.
  ASSERT_EQ(
      pread(disk.fd, raw.data(), raw.size(), static_cast<off_t>(data->runs[0].cluster * kCluster)),
      static_cast<ssize_t>(raw.size()));
  EXPECT_EQ(raw, old);
  ntfs_clear_inode(&ino);
}

// Round trip: layout_inode builds a record from the parsed attributes, and parsing that record
// again must give the same list in the same order.
TEST(NtfsLayout, LaidOutRecordParsesToTheSameAttributes) {
  NEED_NTFS(kCluster, vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  Mounted m;
  ASSERT_NE(m.vol, nullptr);
  // Three shapes of record: resident data, a long list of scattered runs, and a folder's index.
  for (const char *rel : {"small.txt", "data\\frag_a.bin", "data"}) {
    SCOPED_TRACE(rel);
    ntfs_ino ino{};
    ASSERT_EQ(ntfs_walk_path(m.vol, rel, &ino), 0);
    ntfs_record_store store{};
    ASSERT_EQ(layout_inode(&ino, &store), 0);
    ntfs_ino again{};
    again.vol = m.vol;
    again.record_no = ino.record_no;
    // Borrowed from the store, which still owns the block.
    again.record = store.entries[0].record;
    ASSERT_EQ(ntfs_add_record_attrs(&again, again.record, again.record_no), 0);
    ASSERT_EQ(again.attr_count, ino.attr_count);
    for (uint32_t i = 0; i < ino.attr_count; ++i) {
      const auto &a = ino.attrs[i], &b = again.attrs[i];
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.size, b.size);
      EXPECT_EQ(a.resident, b.resident);
      EXPECT_EQ(a.run_count, b.run_count);
      if (a.resident && a.size) {
        EXPECT_EQ(memcmp(a.value, b.value, static_cast<size_t>(a.size)), 0);
      }
      // Bounded by both counts, because the EXPECT on run_count does not stop the test when they
      // differ.
      for (uint32_t k = 0; k < a.run_count && k < b.run_count; ++k)
        EXPECT_EQ(a.runs[k].cluster, b.runs[k].cluster);
    }
    // Swaps the borrowed record for a small block of its own; otherwise ntfs_clear_inode and
    // ntfs_record_store_free would both free the store's block.
    again.record = static_cast<uint8_t *>(ntfs_malloc(16)); // cleared below with the rest
    ntfs_clear_inode(&again);
    ntfs_record_store_free(&store);
    ntfs_clear_inode(&ino);
  }
  ntfs_ino multi{};
  ASSERT_EQ(ntfs_walk_path(m.vol, "sparse.bin", &multi), 0);
  ASSERT_GT(multi.record_count, 1u);
  ntfs_record_store store{};
  // Layout handles inodes held in one record only. sparse.bin spreads over several and must be
  // turned down, and the store is released all the same.
  EXPECT_EQ(layout_inode(&multi, &store), NTFS_EOPNOTSUPP);
  ntfs_record_store_free(&store);
  ntfs_clear_inode(&multi);
}

TEST(NtfsIndex, InsertedNamesAreFoundAndListed) {
  NEED_NTFS(kCluster, vol);
  auto image = copy_image(*vol, "index_insert");
  {
    HostScope host;
    ImageDisk disk(image);
    host.use(disk);
    Mounted m;
    ASSERT_NE(m.vol, nullptr);
    ntfs_ino file{};
    ASSERT_EQ(ntfs_walk_path(m.vol, "data\\config", &file), 0);
    ntfs_attr_desc *fn = ntfs_find_attr(&file, 0x30, nullptr);
    ASSERT_NE(fn, nullptr);
    // "data" has only a few names, while "bigdir" has 2000 and an index spread over blocks, so the
    // insertion runs on a small and a large tree.
    for (const char *dir_path : {"data", "bigdir"}) {
      ntfs_ino dir{};
      ASSERT_EQ(ntfs_walk_path(m.vol, dir_path, &dir), 0);
      // The same file under a new name (the key's name replaced).
      const std::u16string name = u"zz_inserted_name.txt";
      // A file name key is 66 fixed bytes followed by UTF-16 text: these 20 characters make 66 +
      // 40 = 106 bytes.
      std::vector<uint8_t> key(66 + name.size() * 2);
      memcpy(key.data(), fn->value, 66);
      // The parent reference packs the record number in the low 48 bits and the sequence in the
      // top 16: record 64 with sequence 1 gives 0x0001000000000040.
      ntfs_put64(key.data(), 0, dir.record_no | (uint64_t{dir.sequence} << 48));
      // Counted in characters, not bytes, hence 20 and not 40.
      key[64] = static_cast<uint8_t>(name.size());
      key[65] = 1;
      memcpy(key.data() + 66, name.data(), name.size() * 2);
      ASSERT_EQ(ntfs_add_dir_entry(&dir, &file, key.data(), static_cast<uint32_t>(key.size())), 0)
          << dir_path;
      // Inserting the same key a second time must be refused, not listed twice.
      EXPECT_EQ(ntfs_add_dir_entry(&dir, &file, key.data(), static_cast<uint32_t>(key.size())),
                NTFS_EEXIST);
      // Looked up in capitals: names compare without regard to case.
      EXPECT_EQ(ntfs_dir_lookup(&dir, "ZZ_INSERTED_NAME.TXT"), file.record_no);
      ntfs_clear_inode(&dir);
    }
    ntfs_clear_inode(&file);
  }
  for (const char *dir_path : {"/data", "/bigdir"}) {
    // ntfsls runs after the inner block has dropped its mount and disk, so it sees only what
    // reached the image.
    auto run = fixture::run_tool({"ntfsls", "-p", dir_path, image.string()});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("zz_inserted_name.txt"), std::string::npos) << dir_path;
  }
  HostScope host;
  ImageDisk disk(image, false);
  host.use(disk);
  EXPECT_EQ(volume_file_io("C:\\bigdir\\zz_inserted_name.txt", nullptr, 'T'),
            vol->files.at("data/config").size());
  EXPECT_EQ(volume_file_io("C:\\data\\zz_inserted_name.txt", nullptr, 'T'),
            vol->files.at("data/config").size());
}

} // namespace
} // namespace voltest

namespace voltest {
namespace {

TEST(NtfsHelpers, VolumeQueriesAndConversions) {
  NEED_NTFS(kCluster, vol);
  HostScope host;
  ImageDisk disk(vol->image, false);
  host.use(disk);
  Mounted m;
  ASSERT_NE(m.vol, nullptr);
  EXPECT_EQ(ntfs_get_volume_version(m.vol), 0x0301); // mkntfs makes NTFS 3.1
  ntfs_ino ino{};
  ASSERT_EQ(ntfs_walk_path(m.vol, "data\\large.bin", &ino), 0);
  int64_t size = 0;
  // The answer is 0 for non-resident, 1 for resident and NTFS_EINVAL when the attribute does not
  // exist, as with a "$I30" bitmap on a plain file. The size output may be null.
  EXPECT_EQ(ntfs_attr_is_resident(&ino, 0x80, nullptr, &size), 0);
  EXPECT_EQ(size, 300000);
  EXPECT_EQ(ntfs_attr_is_resident(&ino, 0x10, nullptr, nullptr), 1);
  EXPECT_EQ(ntfs_attr_is_resident(&ino, 0xB0, "$I30", nullptr), NTFS_EINVAL);
  ntfs_attr_desc *data = ntfs_find_attr(&ino, 0x80, nullptr);
  EXPECT_EQ(ntfs_vcn_to_lcn(&ino, 0), data->runs[0].cluster);
  // The file has 74 clusters, so this one lies far past its last run and maps to -1.
  EXPECT_EQ(ntfs_vcn_to_lcn(&ino, 1000000), -1);
  EXPECT_NE(ntfs_find_attr_in_record(ino.record, m.vol->mft_record_size, 0x80, nullptr), 0u);
  // The name takes part in the match: the unnamed data attribute is not an answer for "x".
  EXPECT_EQ(ntfs_find_attr_in_record(ino.record, m.vol->mft_record_size, 0x80, "x"), 0u);
  ntfs_clear_inode(&ino);
  EXPECT_EQ(ntfs_nt_to_unix(ntfs_unix_to_nt(1700000000)), 1700000000);
  // NT time counts 100 ns steps from 1601: the 11644473600 seconds up to 1970 times 10000000.
  EXPECT_EQ(ntfs_unix_to_nt(0), 116444736000000000ull);
  char16_t name[12];
  EXPECT_EQ(ntfs_index_name(0x30, name), 4);
  EXPECT_EQ(std::u16string(name), u"$I30");
  char *text;
  ASSERT_EQ(ntfs_utf16_to_utf8(u"\u00DC\u20ACa", 3, &text), 0);
  // The literal is split because a hex escape takes in every hex digit after it, and the letter a
  // would become part of \xAC.
  EXPECT_STREQ(text, "\xC3\x9C\xE2\x82\xAC"
                     "a");
  ntfs_free(text);
  // U+20AC is above U+00FF and has no Latin-1 byte, so the conversion reports an error instead of
  // dropping or replacing the character.
  EXPECT_EQ(ntfs_utf16_to_latin1(u"\u20AC", 1, &text), 42);
}

} // namespace
} // namespace voltest
