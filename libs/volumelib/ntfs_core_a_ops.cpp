// Volume-level operations over the engine's second face: used sectors, bitmaps, file
// exclusion, bit and run helpers, record rebuilds, cluster shifts and bitmap merges.
#include "libs/volumelib/ntfs_core_a_ops.h"

#include <cstring>

#include "libs/volumelib/ntfs_core_a_index.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// Works on NTFS volumes below the file-system level: it loads and stores bitmaps, finds free
// clusters, excludes files from an image and relocates the clusters a record lists. Some entries
// open the volume themselves from a handle and a start, while others take one already open. The
// record rebuilds walk the attributes, copy clusters through a callback and encode the changed
// runs into a second buffer, so the data has moved before the caller holds a record to write.
// Those rebuilds share the resize state's bitmap and progress counters and the context's copy
// buffer, and they refuse to run without the bitmap.
constexpr uint32_t kMaxPieces = 500;
constexpr uint64_t kStepSectors = 4096;           // host sectors per transfer step
constexpr uint64_t kTransferBytes = 4096 * 512;   // the work buffer holds at least this
constexpr uint64_t kShiftBytes = 2 * 1024 * 1024; // a shift transfer, plus one cluster

bool bit_is_set(const uint8_t *bits, uint64_t bit) { return bits[bit / 8] & (1u << (bit % 8)); }

// The volume opened by the face for the scope.
struct OpenVolume {
  // Null when the volume could not be opened. A volume can also open without its $MFT inode, so
  // most entries test usable(); ntfs_exclude_file tests the two cases apart to give them different
  // codes.
  ntfs_vol_a *vol;
  OpenVolume(void *handle, uint64_t start) : vol(ntfs_open_volume(handle, start, 0)) {}
  ~OpenVolume() {
    if (vol) {
      ntfs_close_volume(vol);
      ntfs_free(vol);
    }
  }
  OpenVolume(const OpenVolume &) = delete;
  OpenVolume &operator=(const OpenVolume &) = delete;
  bool usable() const { return vol && vol->mft_ino; }
};

// A whole attribute of a record, of `n` bytes (its size, already checked against the volume),
// read into a new block of that size plus `spare` zero bytes.
uint8_t *read_whole(ntfs_vol_a *vol, int32_t record_no, int32_t type, uint64_t n, uint64_t spare,
                    uint64_t *size) {
  uint64_t moved;
  // An absent or empty attribute and one above 2 GB are refused alike, before anything is
  // allocated.
  if (n == 0 || n > (1ull << 31))
    return nullptr;
  auto *bytes = static_cast<uint8_t *>(ntfs_alloc_bytes(n + spare));
  if (!bytes)
    return nullptr;
  memset(bytes, 0, n + spare);
  ntfs_attr_io_checked(vol, record_no, type, bytes, 'R', &moved);
  // A short read counts as failure, since a bitmap with a zeroed tail would show used clusters or
  // records as free. On success the caller owns the block and releases it with ntfs_free; the size
  // reported leaves out the spare bytes.
  if (moved != n) {
    ntfs_free(bytes);
    return nullptr;
  }
  *size = n;
  return bytes;
}

// The copy work buffer of the context, allocated for the scope when it is not there.
struct WorkBuffer {
  VolumeLibContext *ctx;
  uint8_t *data = nullptr;
  bool owned = false;
  WorkBuffer() : ctx(volumelib_context()) {
    if (!ctx)
      return;
    // Only the scope that allocated the buffer frees it. A scope opened while the buffer exists
    // borrows it, so calling ntfs_keep_copy_buffer first lets a long series of record rebuilds
    // share one allocation.
    if (!ctx->g_CopySectorsBuffer) {
      ctx->g_CopySectorsBuffer = static_cast<uint8_t *>(ntfs_alloc_bytes(2 * kTransferBytes));
      owned = ctx->g_CopySectorsBuffer != nullptr;
    }
    data = ctx->g_CopySectorsBuffer;
  }
  ~WorkBuffer() {
    if (owned) {
      ntfs_free(ctx->g_CopySectorsBuffer);
      ctx->g_CopySectorsBuffer = nullptr;
    }
  }
  WorkBuffer(const WorkBuffer &) = delete;
  WorkBuffer &operator=(const WorkBuffer &) = delete;
};

// Copies `clusters` clusters from `from` to `to` (host sectors per cluster `spc`) in steps
// of at most 4096 host sectors; with `empty_log` the clusters get the 0xFF bytes of an empty
// log instead of the data. After each step `step` is told how many clusters went.
template <typename Step>
bool move_clusters(const WorkBuffer &buffer, void *src, uint64_t src_start, void *dst,
                   uint64_t dst_start, int64_t from, int64_t to, int64_t clusters, uint64_t spc,
                   bool empty_log, Step &&step) {
  // A cluster of more than 4096 sectors would make the step below zero clusters long and the loop
  // endless, so it is refused. With 8 sectors per cluster a step is 512 clusters, or 2 MB.
  if (!buffer.data || spc == 0 || spc > kStepSectors)
    return false;
  uint64_t per_step = kStepSectors / spc;
  for (int64_t done = 0; done < clusters;) {
    uint64_t n = static_cast<uint64_t>(clusters - done);
    if (n > per_step)
      n = per_step;
    auto sectors = static_cast<uint32_t>(n * spc);
    if (empty_log) {
      memset(buffer.data, 0xFF, sectors * 512ull);
    } else if (LibReadSectors(src, src_start, static_cast<uint64_t>(from + done) * spc, sectors,
                              buffer.data) != 1) {
      return false;
    }
    if (LibWriteSectors(dst, dst_start, static_cast<uint64_t>(to + done) * spc, sectors,
                        buffer.data) != 1)
      return false;
    done += static_cast<int64_t>(n);
    // The step callback runs after its clusters are written, so a false answer stops the copy with
    // this step already on the target.
    if (!step(n))
      return false;
  }
  return true;
}

// Runs of one attribute record, in host memory.
struct RunArray {
  ntfs_run_entry *runs = nullptr;
  uint32_t count = 0;
  ~RunArray() { ntfs_free(runs); }
  RunArray() = default;
  RunArray(const RunArray &) = delete;
  RunArray &operator=(const RunArray &) = delete;
  bool push(int64_t lcn, int64_t length) {
    // The array grows by 16 entries whenever the count reaches a multiple of 16, the initial empty
    // array included. The old pointer is replaced only after a successful allocation, so a failed
    // push leaves the earlier runs valid and owned.
    if (count % 16 == 0) {
      auto *grown = static_cast<ntfs_run_entry *>(ntfs_realloc_bytes(
          runs, count * sizeof(ntfs_run_entry), (count + 16ull) * sizeof(ntfs_run_entry)));
      if (!grown)
        return false;
      runs = grown;
    }
    runs[count++] = {lcn, length};
    return true;
  }
  int64_t total() const {
    int64_t t = 0;
    for (uint32_t i = 0; i < count; ++i)
      t += runs[i].length;
    return t;
  }
};

// Decodes the mapping pairs of a non-resident attribute record of `len` bytes. False for a
// damaged list.
bool decode_runs(const uint8_t *attr, uint32_t len, RunArray *out) {
  uint32_t pos = ntfs_get16(attr, ntfs_attr_hdr::kRunsOffset);
  if (pos < ntfs_attr_hdr::kNonResidentSize || pos >= len)
    return false;
  // Each located run stores its start as a signed distance from the previous located run, so the
  // sum is carried through the loop. Deltas of +100 and then -40 give clusters 100 and 60; a hole
  // has no start and leaves the sum alone.
  int64_t lcn = 0;
  while (true) {
    uint32_t used;
    int64_t length, delta;
    int hole;
    int r = ntfs_decode_run(attr + pos, len - pos, &used, &length, &delta, &hole);
    if (r == 1)
      return true;
    // Bounding lengths and cluster numbers at 2^48 keeps the later sums of start and length far
    // from overflowing 64 bits.
    if (r < 0 || length <= 0 || length > (1ll << 48))
      return false;
    pos += used;
    if (!hole) {
      lcn += delta;
      if (lcn < 0 || lcn > (1ll << 48))
        return false;
    }
    // A hole is kept as a run at cluster -1, so its length still counts towards the positions of
    // the runs after it.
    if (!out->push(hole ? -1 : lcn, length))
      return false;
  }
}

// Writes a run list at `dst` (`room` bytes) with the given pair encoder, closed by a zero
// byte. Bytes used, or 0 when it does not fit.
template <typename Encode>
uint32_t encode_runs(const RunArray &runs, uint8_t *dst, uint32_t room, Encode &&encode) {
  uint32_t pos = 0;
  int64_t prev = 0;
  // The longest pair is 17 bytes: one size byte, eight of length and eight of delta.
  uint8_t pair[17];
  for (uint32_t i = 0; i < runs.count; ++i) {
    const ntfs_run_entry &r = runs.runs[i];
    bool hole = r.cluster < 0;
    uint32_t n = encode(r.length, hole ? 0 : r.cluster - prev, pair, hole);
    // The extra byte in the test reserves room for the terminating zero, so a list that fits
    // exactly without its terminator is reported as not fitting.
    if (pos + n + 1 > room)
      return 0;
    memcpy(dst + pos, pair, n);
    pos += n;
    if (!hole)
      prev = r.cluster;
  }
  dst[pos++] = 0;
  return pos;
}

// What a rebuild does with one non-resident attribute's runs: 0 keep as they are, 1 the
// runs were replaced, -1 fail.
struct AttrInfo {
  uint32_t type;
  uint32_t name_length;
  bool unnamed_data;
};

// Rebuilds `out` from `source`: resident attributes and attributes left alone are copied;
// the runs of the others are handed to `fix` and encoded again with `encode`.
template <typename Fix, typename Encode>
int rebuild_record(const uint8_t *source, uint8_t *out, Fix &&fix, Encode &&encode) {
  // Returns 0 with `out` complete, or -1 for a malformed record, a refused fix or a result that
  // outgrows the record. `out` must hold the record's full allocated size. A fix may already have
  // copied clusters when a later attribute fails, so -1 does not mean the disk is untouched.
  uint32_t size = ntfs_get32(source, ntfs_rec::kBytesAllocated);
  if (size < 512 || size > 65536 || (size & (size - 1)) ||
      ntfs_get32(source, ntfs_rec::kMagic) != kNtfsFileMagic)
    return -1;
  uint32_t first = ntfs_get16(source, ntfs_rec::kAttrsOffset);
  uint32_t limit = ntfs_get32(source, ntfs_rec::kBytesInUse);
  if (first < ntfs_rec::kHeaderSize || first + 8 > size || limit > size || limit < first + 8)
    return -1;
  memset(out, 0, size);
  memcpy(out, source, first);
  uint32_t pos = first;
  for (uint32_t off = first;;) {
    if (off + 8 > limit)
      return -1;
    if (ntfs_get32(source, off) == kNtfsAttrEnd)
      break;
    uint32_t len = ntfs_get32(source, off + ntfs_attr_hdr::kLength);
    // The length must be a multiple of 8 and stay inside the bytes in use. It is also at least a
    // resident header long, so the walk always advances.
    if (len < ntfs_attr_hdr::kResidentSize || (len & 7) || len > limit - off)
      return -1;
    const uint8_t *a = source + off;
    RunArray runs;
    int action = 0;
    if (a[ntfs_attr_hdr::kNonResident]) {
      if (len < ntfs_attr_hdr::kNonResidentSize || !decode_runs(a, len, &runs))
        return -1;
      AttrInfo info{ntfs_get32(a, ntfs_attr_hdr::kType), a[ntfs_attr_hdr::kNameLength],
                    ntfs_get32(a, ntfs_attr_hdr::kType) == kNtfsAttrData &&
                        a[ntfs_attr_hdr::kNameLength] == 0};
      // An attribute whose run list is empty is copied as it stands, without asking the fix.
      action = runs.count ? fix(info, &runs) : 0;
      if (action < 0)
        return -1;
    }
    if (action == 0) {
      if (pos + len + 8 > size)
        return -1;
      memcpy(out + pos, a, len);
      pos += len;
    } else {
      uint32_t head = ntfs_get16(a, ntfs_attr_hdr::kRunsOffset);
      if (pos + head + 8 > size)
        return -1;
      // Everything before the run list is copied unchanged, including the name, the VCN range and
      // the sizes. A fix may therefore relocate or split runs but must keep their total length, or
      // the header would no longer match the list.
      memcpy(out + pos, a, head);
      uint32_t used = encode_runs(runs, out + pos + head, size - 8 - pos - head, encode);
      if (!used)
        return -1;
      // Attribute lengths are rounded up to 8 bytes: a list of 9 bytes after a 72-byte head gives
      // 81, stored as 88. The padding is zero because `out` was cleared first.
      uint32_t new_len = (head + used + 7) & ~7u;
      if (pos + new_len + 8 > size)
        return -1;
      ntfs_put32(out + pos, ntfs_attr_hdr::kLength, new_len);
      pos += new_len;
    }
    off += len;
  }
  // Each size test above left 8 bytes spare for this end marker and the zero word after it, which
  // are counted in the bytes in use.
  ntfs_put32(out, pos, kNtfsAttrEnd);
  ntfs_put32(out, pos + ntfs_attr_hdr::kLength, 0);
  ntfs_put32(out, ntfs_rec::kBytesInUse, pos + 8);
  return 0;
}

// Adapter for rebuild_record that uses the shared run encoder; ntfs_remap_record passes it.
uint32_t pair_signed(int64_t length, int64_t delta, uint8_t *out, int hole) {
  return ntfs_encode_run_pair(length, delta, out, hole);
}

// Adapter for rebuild_record that uses this file's own width rules, described at
// ntfs_encode_run_pair_min; ntfs_copy_remap_record passes it.
uint32_t pair_min(int64_t length, int64_t delta, uint8_t *out, int hole) {
  return ntfs_encode_run_pair_min(length, delta, out, hole);
}

// Clears `count` clear-checked bits of the resize bitmap and reports whether a run is free.
bool range_free(const ntfs_resize_state *st, int64_t first, int64_t count, int64_t limit) {
  // The bitmap is only read here, and the caller marks the range once the data is there. Cluster 0
  // is never accepted, which also turns away the -1 that ntfs_first_free_run answers when it finds
  // nothing.
  if (first <= 0 || count <= 0 || first + count > limit ||
      static_cast<uint64_t>(first + count) > st->resize_bitmap_bytes * 8)
    return false;
  for (int64_t c = first; c < first + count; ++c)
    if (bit_is_set(st->g_ResizeBitmap, static_cast<uint64_t>(c)))
      return false;
  return true;
}

// Directory entries that name the file: its $FILE_NAME attributes, a short (DOS) name
// that only shadows a long one not counted.
int16_t names_of(ntfs_ino *file) {
  // Answers at least 1, so a record without a countable name is released on its first exclusion. A
  // file with one long name and its DOS alias counts 1; a file with two hard links counts 2.
  int16_t n = 0;
  for (uint32_t i = 0; i < file->attr_count; ++i) {
    const ntfs_attr_desc &a = file->attrs[i];
    if (a.type == kNtfsAttrFileName && a.resident &&
        a.size >= static_cast<int64_t>(ntfs_fname::kName) &&
        a.value[ntfs_fname::kNameSpace] != ntfs_fname::kDosNameSpace)
      ++n;
  }
  return n ? n : 1;
}

} // namespace

// --- link table ---

int64_t ntfs_link_table_add(ntfs_link_table_a *table, uint64_t record) {
  // Answers the index of the record's pair, or -1 when memory runs out. An index stays valid as
  // the table grows, but a pointer into `pairs` may not, because growing can move the array.
  for (uint64_t i = 0; i < table->count; ++i)
    if (table->pairs[i].record == record) {
      // The count stops at INT16_MAX instead of wrapping to a negative number, which would make a
      // file seem to have names left.
      if (table->pairs[i].seen < INT16_MAX)
        ++table->pairs[i].seen;
      return static_cast<int64_t>(i);
    }
  if (table->count % 8 == 0) {
    auto *grown = static_cast<ntfs_link_pair_a *>(
        ntfs_realloc_bytes(table->pairs, table->count * sizeof(ntfs_link_pair_a),
                           (table->count + 8) * sizeof(ntfs_link_pair_a)));
    if (!grown)
      return -1;
    table->pairs = grown;
  }
  table->pairs[table->count] = {record, 1};
  return static_cast<int64_t>(table->count++);
}

// Leaves an empty table that can be filled again.
void ntfs_link_table_free(ntfs_link_table_a *table) {
  ntfs_free(table->pairs);
  table->pairs = nullptr;
  table->count = 0;
}

// --- volume-level entries ---

int ntfs_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                      uint32_t *sectors_per_cluster) {
  OpenVolume v(handle, start);
  if (!v.usable() || !used_sectors || !sectors_per_cluster)
    return 0;
  int64_t used = ntfs_count_used_clusters(v.vol);
  if (used < 0)
    return 0;
  // Sectors are counted as 512 bytes whatever the disk uses: a 4096-byte cluster gives 8, so 1000
  // used clusters are reported as 8000 sectors.
  uint32_t spc = static_cast<uint32_t>(v.vol->cluster_size) / 512;
  *used_sectors = static_cast<uint64_t>(used) * spc;
  *sectors_per_cluster = spc;
  return 1;
}

uint8_t *ntfs_load_volume_bitmap(void *handle, uint64_t start, uint64_t *size) {
  OpenVolume v(handle, start);
  if (!v.usable() || !size)
    return nullptr;
  // One cluster of zero bytes follows the bitmap in the block, beyond what `size` reports. The
  // caller frees the block with ntfs_free.
  return read_whole(v.vol, kNtfsSysBitmap, kNtfsAttrData, ntfs_volume_bitmap_bytes(v.vol),
                    static_cast<uint64_t>(v.vol->cluster_size), size);
}

int ntfs_put_volume_bitmap(void *handle, uint64_t start, const uint8_t *bytes, uint64_t length) {
  OpenVolume v(handle, start);
  if (!v.usable() || !bytes)
    return 0;
  uint64_t moved;
  // This first call moves no data and only asks for the attribute's size. A shorter buffer is
  // refused, because the write takes the whole attribute's length from it; a longer one is
  // accepted.
  uint64_t size = ntfs_attr_io_checked(v.vol, kNtfsSysBitmap, kNtfsAttrData, nullptr, 'T', &moved);
  if (size == 0 || length < size)
    return 0;
  ntfs_attr_io_checked(v.vol, kNtfsSysBitmap, kNtfsAttrData, const_cast<uint8_t *>(bytes), 'W',
                       &moved);
  return moved == size ? 1 : 0;
}

uint8_t *ntfs_load_mft_bitmap(void *handle, uint64_t start, uint64_t *length,
                              uint32_t *sectors_per_cluster, uint64_t *mft_size) {
  OpenVolume v(handle, start);
  if (!v.usable() || !length || !sectors_per_cluster || !mft_size)
    return nullptr;
  // The lookup comes before the bitmap is read, so a missing data attribute leaves nothing to
  // free. The outputs are filled only when the bitmap was read in full.
  ntfs_attr_desc *data = ntfs_lookup_attr(v.vol->mft_ino, kNtfsAttrData, nullptr);
  if (!data)
    return nullptr;
  uint8_t *bits =
      read_whole(v.vol, kNtfsSysMft, kNtfsAttrBitmap, ntfs_mft_bitmap_bytes(v.vol), 0, length);
  if (bits) {
    *sectors_per_cluster = static_cast<uint32_t>(v.vol->cluster_size) / 512;
    *mft_size = static_cast<uint64_t>(data->size);
  }
  return bits;
}

int64_t ntfs_find_free_run_outside(void *handle, uint64_t start, int64_t first_cluster,
                                   const uint8_t *candidate, uint64_t bit_count,
                                   uint64_t run_length) {
  // Finds a run that is free in the candidate bitmap and not used by the volume found at `start`.
  // The two number clusters differently: the volume's cluster i is the candidate's bit
  // first_cluster + i.
  if (!candidate || bit_count == 0)
    return -1;
  uint64_t size;
  uint8_t *theirs = ntfs_load_volume_bitmap(handle, start, &size);
  if (!theirs)
    return -1;
  uint64_t bytes = (bit_count + 7) / 8;
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(bytes));
  int64_t result = -1;
  if (copy) {
    // The volume's used clusters are marked in a copy, so the caller's bitmap stays as it was.
    memcpy(copy, candidate, bytes);
    for (uint64_t i = 0; i < size * 8; ++i) {
      int64_t bit = first_cluster + static_cast<int64_t>(i);
      // Clusters falling before the candidate's bit 0 or past its end are ignored. With
      // first_cluster 1000, the volume's used cluster 5 marks bit 1005.
      if (bit >= 0 && static_cast<uint64_t>(bit) < bit_count && bit_is_set(theirs, i))
        ntfs_bit_set(copy, static_cast<uint64_t>(bit));
    }
    result = ntfs_first_free_run(copy, bit_count, run_length);
    ntfs_free(copy);
  }
  ntfs_free(theirs);
  return result;
}

int ntfs_exclude_file(void *handle, uint64_t start, uint8_t *cluster_bitmap, uint64_t cluster_bytes,
                      uint8_t *mft_bitmap, uint64_t mft_bytes, const char *path,
                      ntfs_link_table_a *links) {
  // Takes one path out of the caller's two bitmaps; nothing is written to the volume. Answers 0
  // when the path was counted, 19 when the volume does not open, 2 when a folder on the way is
  // missing, 11 when the file has no unnamed data, and 1 for other failures. The link table must
  // be kept across the calls for one volume, as it carries the names already excluded.
  if (!path || !cluster_bitmap || !mft_bitmap || !links)
    return 1;
  OpenVolume v(handle, start);
  if (!v.vol)
    return 19;
  if (!v.vol->mft_ino)
    return 1;
  v.vol->name_conversion_kind = 1;
  v.vol->name_space = 2;
  char copy[261];
  size_t n = strlen(path);
  if (n > 260)
    return 1;
  memcpy(copy, path, n + 1);
  // Skips the drive prefix, three characters in "C:\dir\a.txt" or four when another backslash
  // leads. The walk then begins at "dir".
  size_t skip = copy[0] == '\\' ? 4 : 3;
  if (n < skip)
    return 1;
  auto *ino = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!ino)
    return 1;
  int result = 0;
  if (ntfs_read_inode(ino, v.vol, kNtfsSysRoot)) {
    result = 1;
  } else {
    char *element = copy + skip;
    while (element && *element) {
      char *next = strchr(element, '\\');
      if (next)
        *next++ = 0;
      // The child's number is looked up before the directory is released, because the same inode
      // block is then reused to read the child.
      int64_t rec = ntfs_lookup_name(ino, element);
      ntfs_release_inode(ino);
      bool more = next && *next;
      if (rec < 0 || rec > 0x7FFFFFFF || ntfs_read_inode(ino, v.vol, static_cast<int32_t>(rec))) {
        // A failure counts as a missing folder only when another element follows, so a trailing
        // backslash still makes the last element the file itself.
        result = more ? 2 : 1;
        break;
      }
      element = next;
    }
  }
  if (!result) {
    ntfs_ino *file = &ino->ino;
    // Each call adds one to the record's count, and clusters are released only when the count
    // reaches the number of names. For a file with two hard links, the first call answers 0 and
    // clears nothing; the second clears the clusters and record bits, since no remaining name
    // needs them.
    int64_t index = ntfs_link_table_add(links, file->record_no);
    if (index < 0)
      result = 1;
    else if (!ntfs_find_attr(file, kNtfsAttrData, nullptr))
      result = 11;
    else if (links->pairs[index].seen >= names_of(file)) {
      // Every name of the file is out: so are its clusters and records.
      for (uint32_t i = 0; i < file->attr_count; ++i) {
        const ntfs_attr_desc &a = file->attrs[i];
        for (uint32_t k = 0; !a.resident && k < a.run_count; ++k) {
          const ntfs_run_entry &r = a.runs[k];
          // Holes own no clusters, and runs starting past the bitmap have no bits in it. A run
          // that crosses the end is clipped below.
          if (r.cluster < 0 || static_cast<uint64_t>(r.cluster) >= cluster_bytes * 8)
            continue;
          uint64_t count = static_cast<uint64_t>(r.length);
          if (static_cast<uint64_t>(r.cluster) + count > cluster_bytes * 8)
            count = cluster_bytes * 8 - static_cast<uint64_t>(r.cluster);
          ntfs_fill_bit_range(cluster_bitmap, static_cast<uint64_t>(r.cluster), count, 0);
        }
      }
      for (uint32_t i = 0; i < file->record_count; ++i)
        if (file->records[i] / 8 < mft_bytes)
          ntfs_bit_clear(mft_bitmap, file->records[i]);
    }
  }
  ntfs_release_inode(ino);
  ntfs_free(ino);
  return result;
}

// --- bits and runs ---

uint64_t ntfs_bitmap_find_run(const uint8_t *bits, uint64_t bit_count, uint64_t wanted,
                              uint64_t *start) {
  // With `wanted` above zero, answers the first free run of at least that length, reported as
  // `wanted`, or else the longest one. With `wanted` zero it always looks for the longest. Bit 0
  // is not excluded, unlike in ntfs_first_free_run, so callers must reject it themselves.
  uint64_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
  // The loop goes one step past the last bit so that a free run reaching the end of the bitmap is
  // also compared. Among equal runs the first wins, and `start` is left alone when nothing is
  // free.
  for (uint64_t b = 0; b <= bit_count; ++b) {
    if (b < bit_count && !bit_is_set(bits, b)) {
      if (run_len++ == 0)
        run_start = b;
      if (wanted && run_len >= wanted) {
        *start = run_start;
        return wanted;
      }
      continue;
    }
    if (run_len > best_len)
      best_start = run_start, best_len = run_len;
    run_len = 0;
  }
  if (best_len)
    *start = best_start;
  return best_len;
}

int64_t ntfs_first_free_run(const uint8_t *bits, uint64_t bit_count, uint64_t wanted) {
  if (wanted == 0)
    return -1;
  uint64_t run_len = 0, run_start = 0;
  // The scan begins at bit 1 because cluster 0 holds the boot sector. Positive answers are
  // therefore real places, and -1 means that no run is long enough or that none was asked for.
  for (uint64_t b = 1; b < bit_count; ++b) {
    if (bit_is_set(bits, b)) {
      run_len = 0;
      continue;
    }
    if (run_len++ == 0)
      run_start = b;
    if (run_len == wanted)
      return static_cast<int64_t>(run_start);
  }
  return -1;
}

uint32_t ntfs_value_bytes(uint64_t value) {
  // Counts the bytes of an unsigned value without room for a sign: 0 and 200 take one byte, 256
  // takes two. Stopping at 8 avoids shifting by the full width of the type.
  uint32_t n = 1;
  while (n < 8 && (value >> (8 * n)))
    ++n;
  return n;
}

uint32_t ntfs_pair_field_bytes(uint64_t value) {
  if (value == UINT64_MAX)
    return 0;
  // One bit is kept for the sign, since a run field is read back as signed: 127 takes one byte,
  // but 128 takes two. Values with the top bit set, negative numbers after a cast, fall through to
  // 8, apart from the all-ones value answered above.
  for (uint32_t n = 1; n < 8; ++n)
    if (value < (uint64_t{1} << (8 * n - 1)))
      return n;
  return 8;
}

uint32_t ntfs_encode_run_pair_min(int64_t length, int64_t delta, uint8_t *out, int sparse) {
  uint32_t lsize = ntfs_pair_field_bytes(static_cast<uint64_t>(length));
  if (lsize == 0)
    lsize = 8;
  // A sparse run has no start field at all. A delta of -1 is a single 0xFF byte, and other
  // negative deltas take the full 8 bytes.
  uint32_t csize = sparse        ? 0
                   : delta == -1 ? 1
                                 : ntfs_pair_field_bytes(static_cast<uint64_t>(delta));
  // The low half of the first byte is the size of the length and the high half the size of the
  // delta. Length 300 with delta 100 becomes the bytes 12 2C 01 64 in hexadecimal, and the answer
  // is 4.
  out[0] = static_cast<uint8_t>((csize << 4) | lsize);
  for (uint32_t k = 0; k < lsize; ++k)
    out[1 + k] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * k));
  for (uint32_t k = 0; k < csize; ++k)
    out[1 + lsize + k] = static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * k));
  return 1 + lsize + csize;
}

uint32_t ntfs_encode_run_pair(int64_t length, int64_t delta, uint8_t *out, int length_only) {
  // The encoder is told that 17 bytes are available, so `out` must be at least that large.
  return ntfs_encode_run(out, 17, length, delta, length_only);
}

int ntfs_progress_add(uint64_t clusters) {
  ntfs_resize_state *st = ntfs_resize_globals();
  // The counter is shared by the whole operation, so callers pass only the clusters newly done. An
  // answer of 0 is taken as a request to stop by ntfs_copy_remap_record and ignored by
  // ntfs_remap_record.
  st->g_ResizeProgressDone += clusters;
  return LibReportProgress(st->g_ResizeProgressDone, st->g_ResizeProgressTotal) ? 1 : 0;
}

void ntfs_fill_new_bitmap(uint64_t first, uint64_t count, int value) {
  ntfs_resize_state *st = ntfs_resize_globals();
  // A clear that begins at cluster 0 is ignored entirely, so the boot cluster can't become free.
  if ((!value && first == 0) || !st->g_ResizeBitmap)
    return;
  uint64_t bits = st->resize_bitmap_bytes * 8;
  if (first >= bits)
    return;
  // Clipping by subtraction can't overflow: in a bitmap of 1000 bits, 20 bits from 990 become 10.
  if (count > bits - first)
    count = bits - first;
  ntfs_fill_bit_range(st->g_ResizeBitmap, first, count, value);
}

// --- record rebuilds ---

int ntfs_remap_record(uint32_t record_no, uint32_t cluster_size, const uint8_t *source,
                      uint8_t *out, int64_t *cursor, void *handle, uint64_t volume_start_bytes,
                      int64_t limit, int keep_cursor) {
  // Moves the clusters that lie at or past `limit` below it, within one volume, and builds the
  // record that describes the new places. The resize bitmap must cover `limit` and already mark
  // everything in use, since destinations are picked from its clear bits. With `keep_cursor` the
  // caller chooses the destination through `cursor`; otherwise free space is searched.
  ntfs_resize_state *st = ntfs_resize_globals();
  if (!source || !out || !cursor || cluster_size < 512 || cluster_size % 512 || limit <= 0 ||
      !st->g_ResizeBitmap || static_cast<uint64_t>(limit) > st->resize_bitmap_bytes * 8 ||
      volume_start_bytes % 512)
    return -1;
  uint64_t spc = cluster_size / 512;
  uint64_t start = volume_start_bytes / 512;
  WorkBuffer buffer;
  auto progress = [](uint64_t n) {
    ntfs_progress_add(n); // the answer is the caller's to consult
    return true;
  };
  auto fix = [&](const AttrInfo &info, RunArray *runs) -> int {
    // The boot file must stay at the volume's start, and the bad-cluster file describes places on
    // the disk, so neither is relocated.
    if (record_no == kNtfsSysBoot || record_no == kNtfsSysBadClus)
      return 0;
    bool log = record_no == kNtfsSysLogFile;
    // $MFT and $Bitmap are moved completely into one contiguous run, even when they lie below the
    // limit already.
    bool whole = info.unnamed_data && (record_no == kNtfsSysMft || record_no == kNtfsSysBitmap);
    // Pieces that must move: every located run of $LogFile; else what lies at or past the
    // limit.
    RunArray result; // the new run list
    int64_t moving = 0;
    for (uint32_t i = 0; i < runs->count; ++i) {
      const ntfs_run_entry &r = runs->runs[i];
      if (r.cluster < 0)
        continue;
      if (log || whole || r.cluster + r.length > limit) {
        // A run that straddles the limit is split. With limit 1000 and a run of 200 clusters at
        // 900, clusters 900 to 999 stay and 100 clusters have to move.
        int64_t from = log || whole || r.cluster >= limit ? r.cluster : limit;
        moving += r.cluster + r.length - from;
      }
    }
    if (!moving)
      return 0;
    if (whole) {
      for (uint32_t i = 0; i < runs->count; ++i)
        if (runs->runs[i].cluster < 0)
          return -1; // $MFT and $Bitmap have no holes
      int64_t place = keep_cursor
                          ? *cursor
                          : ntfs_first_free_run(st->g_ResizeBitmap, static_cast<uint64_t>(limit),
                                                static_cast<uint64_t>(moving));
      if (!range_free(st, place, moving, limit))
        return -1;
      int64_t vcn = 0;
      for (uint32_t i = 0; i < runs->count; ++i) {
        const ntfs_run_entry &r = runs->runs[i];
        // `vcn` counts the clusters already placed, so the fragments land one after another in
        // file order.
        if (!move_clusters(buffer, handle, start, handle, start, r.cluster, place + vcn, r.length,
                           spc, false, progress))
          return -1;
        vcn += r.length;
      }
      // The old clusters are freed only after every fragment is copied, and they were marked used
      // when `place` was chosen, so the new run can't overlap data still to be read.
      for (uint32_t i = 0; i < runs->count; ++i)
        ntfs_fill_new_bitmap(static_cast<uint64_t>(runs->runs[i].cluster),
                             static_cast<uint64_t>(runs->runs[i].length), 0);
      ntfs_fill_new_bitmap(static_cast<uint64_t>(place), static_cast<uint64_t>(moving), 1);
      if (keep_cursor)
        *cursor = place + moving;
      runs->count = 0;
      if (!runs->push(place, moving))
        return -1;
      if (record_no == kNtfsSysMft)
        st->g_TargetMftCluster = place;
      else
        st->g_TargetBitmapCluster = place;
      return 1;
    }
    // Where the moving clusters go: one free run if there is one, else pieces.
    int64_t single = -1;
    if (keep_cursor) {
      if (!range_free(st, *cursor, moving, limit))
        return -1;
      single = *cursor;
    } else {
      single = ntfs_first_free_run(st->g_ResizeBitmap, static_cast<uint64_t>(limit),
                                   static_cast<uint64_t>(moving));
    }
    // Counts the free pieces used for this attribute when no single run was large enough. Passing
    // the maximum fails the rebuild, because a very long run list would not fit the record anyway.
    uint32_t pieces = 0;
    for (uint32_t i = 0; i < runs->count; ++i) {
      const ntfs_run_entry &r = runs->runs[i];
      bool moves = r.cluster >= 0 && (log || r.cluster + r.length > limit);
      if (!moves) {
        if (!result.push(r.cluster, r.length))
          return -1;
        continue;
      }
      int64_t from = log || r.cluster >= limit ? r.cluster : limit;
      if (from > r.cluster && !result.push(r.cluster, from - r.cluster))
        return -1;
      int64_t left = r.cluster + r.length - from;
      while (left > 0) {
        int64_t place, n;
        if (single > 0) {
          place = single;
          n = left;
          single += left;
        } else {
          uint64_t at = 0;
          // Answers a run covering everything left, or else the longest free one, so each pass
          // takes as much as it can. With 100 clusters left and a longest gap of 60, 60 go there
          // and the remaining 40 are searched for again.
          n = static_cast<int64_t>(ntfs_bitmap_find_run(
              st->g_ResizeBitmap, static_cast<uint64_t>(limit), static_cast<uint64_t>(left), &at));
          place = static_cast<int64_t>(at);
          if (n <= 0 || place == 0 || ++pieces > kMaxPieces)
            return -1;
        }
        if (place <= 0 || !move_clusters(buffer, handle, start, handle, start, from, place, n, spc,
                                         log, progress))
          return -1;
        // The piece is marked at once, so the next search can't hand out the same clusters.
        ntfs_fill_new_bitmap(static_cast<uint64_t>(place), static_cast<uint64_t>(n), 1);
        if (!result.push(place, n))
          return -1;
        from += n;
        left -= n;
      }
      int64_t old_from = log || r.cluster >= limit ? r.cluster : limit;
      ntfs_fill_new_bitmap(static_cast<uint64_t>(old_from),
                           static_cast<uint64_t>(r.cluster + r.length - old_from), 0);
    }
    // Leaves the cursor just past the clusters placed, ready for the next attribute or record.
    if (keep_cursor)
      *cursor = single;
    if (info.unnamed_data && record_no == kNtfsSysMftMirr && result.count)
      st->g_TargetMirrorCluster = result.runs[0].cluster;
    // Neighbouring pieces that continue each other become one run.
    runs->count = 0;
    for (uint32_t i = 0; i < result.count; ++i) {
      ntfs_run_entry r = result.runs[i];
      if (runs->count && r.cluster >= 0) {
        ntfs_run_entry &last = runs->runs[runs->count - 1];
        // Holes are never joined, since -1 is not a position. Runs of 100 at 900 and 50 at 1000
        // become one run of 150 at 900.
        if (last.cluster >= 0 && last.cluster + last.length == r.cluster) {
          last.length += r.length;
          continue;
        }
      }
      if (!runs->push(r.cluster, r.length))
        return -1;
    }
    return 1;
  };
  return rebuild_record(source, out, fix, pair_signed);
}

int ntfs_keep_copy_buffer() {
  // The buffer made here is owned by no scope and remains in the context until something else
  // releases it.
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx)
    return 0;
  if (!ctx->g_CopySectorsBuffer)
    ctx->g_CopySectorsBuffer = static_cast<uint8_t *>(ntfs_alloc_bytes(2 * kTransferBytes));
  return ctx->g_CopySectorsBuffer != nullptr ? 1 : 0;
}

int ntfs_copy_remap_record(uint32_t record_no, uint32_t cluster_size, const uint8_t *source,
                           uint8_t *out, int64_t *cursor, void *source_handle, void *target_handle,
                           int in_place, uint32_t sector_size) {
  // Copies a record's clusters from the source partition to the target and describes them at their
  // new places. In place, each run keeps its cluster number; otherwise runs are laid out one after
  // another from `cursor`. Each copied run is marked in the resize bitmap. A failure or a stop
  // answers -1 with the cursor past the runs already copied.
  ntfs_resize_state *st = ntfs_resize_globals();
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !source || !out || !cursor || cluster_size < 512 || cluster_size % 512 ||
      !st->g_ResizeBitmap || sector_size == 0)
    return -1;
  uint64_t spc = cluster_size / 512;
  uint64_t bits = st->resize_bitmap_bytes * 8;
  WorkBuffer buffer;
  bool stopped = false;
  auto fix = [&](const AttrInfo &info, RunArray *runs) -> int {
    bool keep = info.unnamed_data && (record_no == kNtfsSysMftMirr || record_no == kNtfsSysBitmap ||
                                      record_no == kNtfsSysBoot);
    if (info.unnamed_data && record_no == kNtfsSysBadClus)
      return 0;
    if (record_no == kNtfsSysBadClus && info.type == kNtfsAttrData) {
      // $BadClus:$Bad lists no clusters on the target.
      for (uint32_t i = 0; i < runs->count; ++i)
        runs->runs[i].cluster = -1;
      return 1;
    }
    // These runs are only encoded again; their clusters are neither copied nor marked here, so the
    // caller has to provide for them.
    if (keep)
      return 1;
    for (uint32_t i = 0; i < runs->count; ++i) {
      ntfs_run_entry &r = runs->runs[i];
      if (r.cluster < 0)
        continue;
      // With the cursor at 500, runs of 10 clusters, a hole of 5 and 20 clusters become 10 at 500,
      // the hole, and 20 at 510, leaving the cursor at 530. Holes take no space on the target.
      int64_t place = in_place ? r.cluster : *cursor;
      if (place <= 0 || static_cast<uint64_t>(place + r.length) > bits)
        return -1;
      auto step = [&](uint64_t n) {
        if (in_place) {
          // In place, progress is reported cluster by cluster, but a stop is still noticed only
          // after the whole step is written.
          for (uint64_t k = 0; k < n; ++k)
            if (!ntfs_progress_add(1))
              return !(stopped = true);
          return true;
        }
        return ntfs_progress_add(n) ? true : !(stopped = true);
      };
      if (!move_clusters(buffer, source_handle, ctx->g_LibSourcePartitionStart, target_handle,
                         ctx->g_LibPartitionStart, r.cluster, place, r.length, spc,
                         record_no == kNtfsSysLogFile, step))
        return -1;
      ntfs_fill_new_bitmap(static_cast<uint64_t>(place), static_cast<uint64_t>(r.length), 1);
      r.cluster = place;
      if (!in_place)
        *cursor = place + r.length;
    }
    return 1;
  };
  int err = rebuild_record(source, out, fix, pair_min);
  return err || stopped ? -1 : 0;
}

int ntfs_shift_used_clusters(ntfs_vol_a *vol, uint64_t start, uint64_t sector_count, uint64_t shift,
                             const uint8_t *bitmap, uint64_t bitmap_bytes) {
  // Moves the used clusters towards the disk's start by `shift` sectors and skips free ones. The
  // shift may not exceed `start`, or the destination would lie before the disk's first sector.
  if (!vol || !bitmap || shift > start || vol->cluster_size < 512)
    return 0;
  uint64_t spc = static_cast<uint64_t>(vol->cluster_size) / 512;
  uint64_t clusters = sector_count / spc;
  if (clusters > bitmap_bytes * 8)
    clusters = bitmap_bytes * 8;
  // The added cluster keeps the run length above zero even for clusters larger than 2 MB. With
  // 4096-byte clusters a transfer is at most 513 clusters.
  uint64_t max_run = kShiftBytes / static_cast<uint64_t>(vol->cluster_size) + 1;
  auto *buffer = static_cast<uint8_t *>(ntfs_alloc_bytes(max_run * vol->cluster_size));
  if (!buffer)
    return 0;
  int result = 1;
  int last = -1;
  for (uint64_t c = 0; c < clusters && result;) {
    if (!bit_is_set(bitmap, c)) {
      ++c;
      continue;
    }
    uint64_t n = 1;
    while (c + n < clusters && n < max_run && bit_is_set(bitmap, c + n))
      ++n;
    auto sectors = static_cast<uint32_t>(n * spc);
    // Ascending order: a run lands below itself and never on data not yet read.
    if (LibReadSectors(vol->disk_handle, start, c * spc, sectors, buffer) != 1 ||
        LibWriteSectors(vol->disk_handle, start - shift, c * spc, sectors, buffer) != 1)
      result = 0;
    c += n;
    // The shift reports the range from 10 to 60 percent, and only when the whole number changes:
    // halfway through the clusters it shows 35.
    int percent = static_cast<int>(10 + 50 * c / clusters);
    if (percent != last) {
      // Once begun the shift runs to its end: a volume moved in part is of no use.
      LibReportProgress(static_cast<uint64_t>(percent), 100);
      last = percent;
    }
  }
  ntfs_free(buffer);
  return result;
}

int ntfs_merge_cluster_bitmap(ntfs_vol_a *target, uint64_t offset, const uint8_t *bitmap,
                              uint64_t cluster_count, uint64_t byte_count) {
  if (!target || !target->mft_ino || !bitmap)
    return 0;
  uint64_t size;
  uint8_t *bits =
      read_whole(target, kNtfsSysBitmap, kNtfsAttrData, ntfs_volume_bitmap_bytes(target), 0, &size);
  if (!bits)
    return 0;
  uint64_t target_bits = size * 8;
  uint64_t n = byte_count * 8;
  if (cluster_count < n)
    n = cluster_count;
  // The overlap is clipped to the target's bitmap. An offset past its end merges nothing, yet the
  // bitmap is written back and the call still succeeds.
  if (offset >= target_bits)
    n = 0;
  else if (target_bits - offset < n)
    n = target_bits - offset;
  // Bits are only added, so clusters the target already uses stay used. Source cluster 5 with
  // offset 1000 sets bit 1005.
  for (uint64_t i = 0; i < n; ++i)
    if (bit_is_set(bitmap, i))
      ntfs_bit_set(bits, offset + i);
  uint64_t moved;
  ntfs_attr_io_checked(target, kNtfsSysBitmap, kNtfsAttrData, bits, 'W', &moved);
  ntfs_free(bits);
  return moved == size ? 1 : 0;
}

uint64_t ntfs_copy_file_data(ntfs_vol_a *vol, int32_t record_no, void *handle,
                             int64_t start_cluster) {
  // Writes the file's unnamed data contiguously from `start_cluster` on the context's target
  // partition and answers its length in bytes. The caller must have reserved enough clusters, as
  // no bitmap is consulted. An empty file answers 0, the same as a failure.
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !vol || start_cluster < 0)
    return 0;
  auto *ino = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  auto *piece = static_cast<uint8_t *>(ntfs_alloc_bytes(4096));
  uint64_t done = 0;
  bool ok = ino && piece && ntfs_read_inode(ino, vol, record_no) == 0;
  if (ok && (ino->current = ntfs_lookup_attr(ino, kNtfsAttrData, nullptr)) != nullptr) {
    ino->position = 0;
    uint64_t at = static_cast<uint64_t>(start_cluster) * static_cast<uint64_t>(vol->cluster_size);
    while (ok) {
      // The piece is cleared before each read so that the tail of the last sector is written as
      // zeros. A file of 5000 bytes goes out as 4096 bytes and then 904, which fill two sectors.
      memset(piece, 0, 4096);
      uint64_t got = ntfs_attr_read_next(ino, piece, 4096);
      if (!got)
        break;
      auto sectors = static_cast<uint32_t>((got + 511) / 512);
      ok =
          LibWriteSectors(handle, ctx->g_LibPartitionStart, (at + done) / 512, sectors, piece) == 1;
      done += got;
      if (got < 4096)
        break;
    }
    // A read that ends early also leaves the loop, so the total is compared with the attribute's
    // size to tell a complete copy from a truncated one.
    ok = ok && done == static_cast<uint64_t>(ino->current->size);
  } else {
    ok = false;
  }
  if (ino)
    ntfs_release_inode(ino);
  ntfs_free(ino);
  ntfs_free(piece);
  return ok ? done : 0;
}
