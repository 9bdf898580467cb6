// The NTFS packing clone on the core's mount: target layout, record relocation with the clone's
// run encoding, the mirror and the new cluster bitmap.
#include "libs/volumelib/ntfs_clone.h"

#include <cstring>

#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/ntfs_resize.h"
#include "libs/volumelib/ntfs_resize_scope.h"
#include "libs/volumelib/volume_host.h"

using ntfs_resize_scope::Block;

namespace {

// The records whose runs are already placed ($MFT and its extension records); the record walk
// leaves them out. One clone runs at a time.
struct CloneDoneRecords {
  uint32_t *records = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};
CloneDoneRecords g_CloneDoneRecords;

bool done_has(uint32_t record_no) {
  for (uint32_t i = 0; i < g_CloneDoneRecords.count; ++i)
    if (g_CloneDoneRecords.records[i] == record_no)
      return true;
  return false;
}

bool done_add(uint32_t record_no) {
  CloneDoneRecords &d = g_CloneDoneRecords;
  if (d.count == d.capacity) {
    auto *grown = static_cast<uint32_t *>(
        ntfs_realloc_bytes(d.records, d.capacity * 4ull, (d.capacity + 16) * 4ull));
    if (!grown)
      return false;
    d.records = grown;
    d.capacity += 16;
  }
  d.records[d.count++] = record_no;
  return true;
}

void done_clear() {
  ntfs_free(g_CloneDoneRecords.records);
  g_CloneDoneRecords = {};
}

// A mounted volume unmounted and freed with the scope.
struct Mounted {
  ntfs_vol *vol = nullptr;
  Mounted() = default;
  Mounted(const Mounted &) = delete;
  Mounted &operator=(const Mounted &) = delete;
  ~Mounted() {
    if (vol) {
      ntfs_unmount(vol);
      ntfs_free(vol);
    }
  }
};

// A record opened from its own attributes only, cleared with the scope.
struct Opened {
  ntfs_ino ino{};
  bool open = false;
  Opened() = default;
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  ~Opened() {
    if (open)
      ntfs_clear_inode(&ino);
  }
  bool load(ntfs_vol *vol, uint32_t record_no) {
    open = ntfs_open_inode_base(&ino, vol, record_no) == 0;
    return open;
  }
};

// The raw-mode flag set for the clone and given back afterwards: left set, it would make later
// reads of compressed files in this process return their stored clusters.
struct RawMode {
  VolumeLibContext *ctx;
  uint32_t saved;
  explicit RawMode(VolumeLibContext *c) : ctx(c), saved(c->g_NtfsRawMode) {
    ctx->g_NtfsRawMode = 1;
  }
  RawMode(const RawMode &) = delete;
  RawMode &operator=(const RawMode &) = delete;
  ~RawMode() { ctx->g_NtfsRawMode = saved; }
};

int refused(const char *why) {
  ntfs_error("ntfs_clone_packed refused: %s\n", why);
  return 0;
}

// Bytes of the fewest signed little-endian bytes that hold `v` (1 to 8).
uint32_t signed_bytes(int64_t v) {
  uint32_t n = 1;
  while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1))))
    ++n;
  return n;
}

// The clone's field widths. Values past 32 bits take as many bytes as they need: four bytes
// would cut them.
uint32_t length_bytes(int64_t length) {
  if (length < 0x80)
    return 1;
  if (length < 0x8000)
    return 2;
  if (length < 0x800000)
    return 3;
  if (length < 0x80000000LL)
    return 4;
  return signed_bytes(length);
}

uint32_t delta_bytes(int64_t delta) {
  if (delta >= 0 && delta <= 126)
    return 1;
  if (delta >= 127 && delta <= 0x7FFE)
    return 2;
  if (delta >= 0x7FFF && delta <= 0x7FFFFE)
    return 3;
  if (delta >= INT32_MIN && delta <= INT32_MAX)
    return 4;
  return signed_bytes(delta);
}

void put_le(uint8_t *p, int64_t v, uint32_t bytes) {
  for (uint32_t k = 0; k < bytes; ++k)
    p[k] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k));
}

// Walks the attribute records of a record buffer. False when they run past the bytes in use.
template <typename Visit> bool walk_attrs(uint8_t *rec, uint32_t size, Visit visit) {
  uint32_t used = ntfs_get32(rec, ntfs_rec::kBytesInUse);
  if (used > size)
    return false;
  uint32_t off = ntfs_get16(rec, ntfs_rec::kAttrsOffset);
  while (true) {
    if (off < ntfs_rec::kHeaderSize || off + 4 > used)
      return false;
    if (ntfs_get32(rec, off) == kNtfsAttrEnd)
      return true;
    if (off + ntfs_attr_hdr::kHeaderSize > used)
      return false;
    uint32_t len = ntfs_get32(rec, off + ntfs_attr_hdr::kLength);
    if (len < ntfs_attr_hdr::kHeaderSize || (len & 7) || len > used - off)
      return false;
    if (!visit(off))
      return false;
    // The visit may have grown the attribute.
    off += ntfs_get32(rec, off + ntfs_attr_hdr::kLength);
    used = ntfs_get32(rec, ntfs_rec::kBytesInUse);
  }
}

// The attribute (by type and UTF-16 name) of an open record, or null.
ntfs_attr_desc *attr_by_name(ntfs_ino *ino, uint32_t type, const char16_t *name, uint32_t namelen) {
  uint32_t index = 0;
  int exists = 0;
  ntfs_attr_slot(ino, type, name, namelen, &index, &exists, 1);
  return exists ? &ino->attrs[index] : nullptr;
}

int64_t run_total(const ntfs_attr_desc *a) {
  int64_t total = 0;
  for (uint32_t i = 0; i < a->run_count; ++i)
    total += a->runs[i].length;
  return total;
}

// Where an attribute's clusters go.
enum class Place {
  kPacked,    // behind everything placed so far
  kMftData,   // the MFT block: its VCN v at the target's MFT cluster + v (copied beforehand)
  kMftBitmap, // the MFT's own bitmap behind the new $Bitmap
  kBadHole,   // $BadClus's "$Bad": one hole over the target's clusters
  kRefuse,    // an attribute the clone cannot place
};

// One clone: the two volumes, the target layout and the running cluster. A dry pass runs every
// step on the source alone and writes nothing; it finds what would not fit before anything is
// written.
struct Clone {
  ntfs_vol *src = nullptr;
  ntfs_vol *dst = nullptr; // the target, or the source in the dry pass
  bool dry = true;
  void *target = nullptr;
  uint64_t target_start = 0;
  uint64_t cluster_size = 0;
  uint64_t record_size = 0;
  uint64_t units = 0;          // host sectors per volume sector
  uint64_t volume_sectors = 0; // of the target; its backup boot sector follows them
  uint64_t clusters = 0;       // c
  uint64_t boot_clusters = 0;  // u
  uint64_t mirror_room = 0;    // t
  uint64_t mirror_clusters = 0;
  uint64_t bitmap_bytes = 0;
  uint64_t bitmap_clusters = 0; // v
  int64_t bitmap_cluster = 0;   // A
  uint64_t mft_bitmap_clusters = 0;
  uint64_t mft_bitmap_runs = 0; // clusters its runs hold
  int64_t mft_cluster = 0;      // where the MFT starts
  uint64_t mft_clusters = 0;    // its allocated size in clusters
  uint64_t mft_runs = 0;        // clusters its runs hold
  int64_t mft_bitmap_cursor = 0;
  int64_t running = 0; // the next packed cluster
  int64_t packed_start = 0;
  uint64_t record_count = 0;
};

// Copies the clusters of every located run of `from` (on the source) to the same run of `to`
// (on the target) in pieces of at most 50 MiB. 1 or 0.
int ntfs_clone_copy_data(Clone &c, const ntfs_run_entry *from, const ntfs_run_entry *to,
                         uint32_t count) {
  constexpr uint64_t kPiece = 0x3200000;
  uint64_t largest = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (from[i].cluster >= 0 && static_cast<uint64_t>(from[i].length) * c.cluster_size > largest)
      largest = static_cast<uint64_t>(from[i].length) * c.cluster_size;
  if (!largest)
    return 1;
  Block buffer(largest < kPiece ? largest : kPiece);
  if (!buffer.p)
    return refused("no memory for the copy buffer");
  for (uint32_t i = 0; i < count; ++i) {
    if (from[i].cluster < 0)
      continue;
    uint64_t bytes = static_cast<uint64_t>(from[i].length) * c.cluster_size;
    for (uint64_t done = 0; done < bytes;) {
      uint64_t n = bytes - done < kPiece ? bytes - done : kPiece;
      ntfs_io_req rd = ntfs_make_req(1, buffer.p, n);
      if (ntfs_cluster_rw(c.src, from[i].cluster, done, &rd) || rd.count != n)
        return refused("source clusters not read");
      ntfs_io_req wr = ntfs_make_req(0, buffer.p, n);
      if (ntfs_cluster_rw(c.dst, to[i].cluster, done, &wr) || wr.count != n)
        return refused("target clusters not written");
      done += n;
    }
  }
  return 1;
}

// Writes zeros over `count` clusters of the target from `first`. 1 or 0.
int zero_clusters(Clone &c, int64_t first, uint64_t count) {
  if (!count)
    return 1;
  constexpr uint64_t kPiece = 1u << 20;
  uint64_t bytes = count * c.cluster_size;
  Block zeros(bytes < kPiece ? bytes : kPiece);
  if (!zeros.p)
    return refused("no memory for zeros");
  for (uint64_t done = 0; done < bytes;) {
    uint64_t n = bytes - done < kPiece ? bytes - done : kPiece;
    ntfs_io_req wr = ntfs_make_req(0, zeros.p, n);
    if (ntfs_cluster_rw(c.dst, first, done, &wr) || wr.count != n)
      return refused("target clusters not zeroed");
    done += n;
  }
  return 1;
}

// Sets the non-resident size fields of the attribute record at `h` for runs of `total` clusters.
void put_sizes(uint8_t *h, int64_t total, uint64_t allocated, uint64_t size, uint64_t initialized) {
  ntfs_put64(h, ntfs_attr_hdr::kLowestVcn, 0);
  ntfs_put64(h, ntfs_attr_hdr::kHighestVcn, static_cast<uint64_t>(total - 1));
  ntfs_put64(h, ntfs_attr_hdr::kAllocatedSize, allocated);
  ntfs_put64(h, ntfs_attr_hdr::kDataSize, size);
  ntfs_put64(h, ntfs_attr_hdr::kInitializedSize, initialized);
}

Place place_of(uint32_t record_no, const uint8_t *rec, uint32_t size, uint32_t off,
               bool mft_extension) {
  const uint8_t *h = rec + off;
  uint32_t type = ntfs_get32(h, ntfs_attr_hdr::kType);
  bool unnamed = h[ntfs_attr_hdr::kNameLength] == 0;
  if (record_no == kNtfsSysMft) {
    if (type == kNtfsAttrData && unnamed)
      return Place::kMftData;
    if (type == kNtfsAttrBitmap && unnamed)
      return Place::kMftBitmap;
    // A long attribute list goes first behind the MFT, like any other file's data.
    return type == kNtfsAttrAttributeList ? Place::kPacked : Place::kRefuse;
  }
  if (mft_extension)
    return type == kNtfsAttrData && unnamed ? Place::kMftData : Place::kRefuse;
  if (record_no == kNtfsSysBadClus && type == kNtfsAttrData &&
      ntfs_find_attr_in_record(rec, size, kNtfsAttrData, "$Bad") == off)
    return Place::kBadHole;
  return Place::kPacked;
}

// Gives every non-resident attribute record of `dst` (the target's copy of the source record
// `src`) new runs by its place, copies its clusters and writes the record. 1 or 0; a record that
// cannot be placed whole fails the clone, since a run list left behind would point at clusters
// the new bitmap calls free.
int relocate_record(Clone &c, ntfs_ino *src, ntfs_ino *dst, bool mft_extension) {
  uint32_t record_no = src->record_no;
  if (src->attr_count != dst->attr_count) {
    ntfs_error("ntfs_clone_packed: record %u differs between source and target\n", record_no);
    return 0;
  }
  uint8_t *rec = dst->record;
  auto size = static_cast<uint32_t>(c.record_size);
  bool changed = false;
  int result = 1;
  bool ok = walk_attrs(rec, size, [&](uint32_t off) {
    uint8_t *h = rec + off;
    if (!h[ntfs_attr_hdr::kNonResident])
      return true;
    uint32_t type = ntfs_get32(h, ntfs_attr_hdr::kType);
    uint32_t namelen = h[ntfs_attr_hdr::kNameLength];
    uint32_t name_off = ntfs_get16(h, ntfs_attr_hdr::kNameOffset);
    if (namelen && name_off + namelen * 2 > ntfs_get32(h, ntfs_attr_hdr::kLength))
      return false;
    char16_t name[256];
    memcpy(name, h + name_off, namelen * 2);
    ntfs_attr_desc *from = attr_by_name(src, type, name, namelen);
    ntfs_attr_desc *to = attr_by_name(dst, type, name, namelen);
    if (!from || !to || from->resident || to->resident || from->damaged || to->damaged)
      return false;
    Place place = place_of(record_no, rec, size, off, mft_extension);
    if (place == Place::kRefuse) {
      ntfs_error("ntfs_clone_packed: record %u holds attribute 0x%x that cannot move\n", record_no,
                 type);
      return false;
    }
    uint32_t count = place == Place::kBadHole ? 1 : from->run_count;
    Block runs((count ? count : 1) * sizeof(ntfs_run_entry));
    if (!runs.p)
      return false;
    auto *fresh = reinterpret_cast<ntfs_run_entry *>(runs.p);
    if (place == Place::kBadHole) {
      if (ntfs_get64(h, ntfs_attr_hdr::kLowestVcn) != 0)
        return false;
      fresh[0] = {-1, static_cast<int64_t>(c.clusters)};
      uint64_t bytes = c.clusters * c.cluster_size;
      put_sizes(h, static_cast<int64_t>(c.clusters), bytes, bytes, bytes);
      // A sparse header counts the clusters its runs hold: none.
      if (ntfs_get16(h, ntfs_attr_hdr::kFlags) &&
          ntfs_get16(h, ntfs_attr_hdr::kRunsOffset) >= ntfs_attr_hdr::kCompressedNonResidentSize)
        ntfs_put64(h, ntfs_attr_hdr::kCompressedSize, 0);
    } else if (place == Place::kMftData) {
      auto vcn = static_cast<int64_t>(ntfs_get64(h, ntfs_attr_hdr::kLowestVcn));
      for (uint32_t i = 0; i < count; ++i) {
        if (from->runs[i].cluster < 0)
          return false; // the MFT has no holes
        fresh[i] = {c.mft_cluster + vcn, from->runs[i].length};
        vcn += from->runs[i].length;
      }
    } else {
      int64_t &cursor = place == Place::kMftBitmap ? c.mft_bitmap_cursor : c.running;
      if (cursor < c.mft_cluster && place == Place::kPacked)
        return false;
      for (uint32_t i = 0; i < count; ++i) {
        if (from->runs[i].cluster < 0) {
          fresh[i] = {-1, from->runs[i].length};
        } else {
          fresh[i] = {cursor, from->runs[i].length};
          cursor += from->runs[i].length;
        }
      }
      if (!c.dry && !ntfs_clone_copy_data(c, from->runs, fresh, count)) {
        result = 0;
        return false;
      }
    }
    if (ntfs_clone_update_runlist(rec, size, off, fresh, count) != 0) {
      ntfs_error("ntfs_clone_packed: the new run list of record %u does not fit\n", record_no);
      return false;
    }
    changed = true;
    return true;
  });
  if (!ok) {
    if (result)
      ntfs_error("ntfs_clone_packed: record %u cannot be relocated\n", record_no);
    return 0;
  }
  if (changed && !c.dry && ntfs_write_mft_record(c.dst, record_no, rec) != 0)
    return refused("relocated record not written");
  return 1;
}

// Whether the stored record claims to be a file record in use ("FILE", in-use flag), whatever
// its update sequence says. A record that is not (never written, or marked bad) holds no runs
// anyone follows.
bool claims_use(ntfs_vol *vol, uint32_t record_no) {
  uint8_t head[ntfs_rec::kHeaderSize];
  ntfs_io_req req = ntfs_make_req(1, head, sizeof head);
  if (ntfs_read_named_attr(vol->mft_ino, kNtfsAttrData, nullptr,
                           static_cast<uint64_t>(record_no) * vol->mft_record_size, &req) ||
      req.count != sizeof head)
    return true; // unreadable: it may well be a file
  return ntfs_get32(head, ntfs_rec::kMagic) == kNtfsFileMagic &&
         (ntfs_get16(head, ntfs_rec::kFlags) & ntfs_rec::kInUse);
}

// Opens record `record_no` on both sides and relocates it. 1 or 0.
int relocate(Clone &c, uint32_t record_no, bool mft_extension) {
  Opened from, to;
  if (!from.load(c.src, record_no) && !claims_use(c.src, record_no))
    return 1;
  if (!from.open || !to.load(c.dst, record_no)) {
    ntfs_error("ntfs_clone_packed: in-use record %u cannot be read\n", record_no);
    return 0;
  }
  return relocate_record(c, &from.ino, &to.ino, mft_extension);
}

// $MFT: its data moves as one block to the MFT cluster (copied in the real pass), its own bitmap
// behind the new $Bitmap, and the extension records that hold further extents of its data follow
// the same block. 1 or 0.
int place_mft(Clone &c) {
  if (!c.dry) {
    ntfs_attr_desc *from = ntfs_find_attr(c.src->mft_ino, kNtfsAttrData, nullptr);
    ntfs_attr_desc *to = ntfs_find_attr(c.dst->mft_ino, kNtfsAttrData, nullptr);
    if (!from || !to || from->run_count != to->run_count ||
        !ntfs_clone_copy_data(c, from->runs, to->runs, from->run_count))
      return refused("MFT not copied");
    if (!zero_clusters(c, c.bitmap_cluster + static_cast<int64_t>(c.bitmap_clusters),
                       c.mft_bitmap_clusters))
      return 0;
  }
  c.mft_bitmap_cursor = c.bitmap_cluster + static_cast<int64_t>(c.bitmap_clusters);
  if (!done_add(kNtfsSysMft))
    return refused("no memory");
  if (!relocate(c, kNtfsSysMft, false))
    return 0;
  // The extension records named by $MFT's attribute list.
  Opened base;
  if (!base.load(c.src, kNtfsSysMft))
    return refused("$MFT record not read");
  ntfs_attr_desc *list = ntfs_find_attr(&base.ino, kNtfsAttrAttributeList, nullptr);
  if (!list || list->size <= 0)
    return 1;
  auto left = static_cast<uint64_t>(list->size);
  Block value(left);
  ntfs_io_req req = ntfs_make_req(1, value.p, left);
  if (!value.p || ntfs_attr_transfer(&base.ino, list, 0, &req) || req.count != left)
    return refused("attribute list of $MFT not read");
  const uint8_t *p = value.p;
  while (left > 8) {
    uint32_t len = ntfs_get16(p, ntfs_alist::kLength);
    if (len == 0 || len > left)
      break;
    if (len < ntfs_alist::kSize)
      return refused("damaged attribute list of $MFT");
    uint32_t record_no = ntfs_get32(p, ntfs_alist::kReference);
    if (ntfs_get32(p, ntfs_alist::kType) == kNtfsAttrData && !done_has(record_no)) {
      if (!done_add(record_no))
        return refused("no memory");
      if (!relocate(c, record_no, true))
        return 0;
    }
    p += len;
    left -= len;
  }
  return 1;
}

// The offset of an open record's unnamed non-resident data attribute record; 0 when there is
// none or it is resident.
uint32_t data_offset(Clone &c, ntfs_ino *ino) {
  uint32_t off = ntfs_find_attr_in_record(ino->record, static_cast<uint32_t>(c.record_size),
                                          kNtfsAttrData, nullptr);
  return off && ino->record[off + ntfs_attr_hdr::kNonResident] ? off : 0;
}

// Opens a system record on the target side with its unnamed non-resident data: the attribute
// and the offset of its attribute record. False when any is missing.
bool open_data(Clone &c, Opened &rec, uint32_t record_no, ntfs_attr_desc **data, uint32_t *off) {
  if (!rec.load(c.dst, record_no))
    return false;
  *data = ntfs_find_attr(&rec.ino, kNtfsAttrData, nullptr);
  *off = data_offset(c, &rec.ino);
  return *data && !(*data)->resident && *off;
}

// Record 6: the volume bitmap becomes one run at A of v clusters. 1 or 0.
int place_volume_bitmap(Clone &c) {
  Opened rec;
  ntfs_attr_desc *data = nullptr;
  uint32_t off = 0;
  if (!open_data(c, rec, kNtfsSysBitmap, &data, &off) || data->flags)
    return refused("$Bitmap has no plain non-resident data");
  ntfs_run_entry run{c.bitmap_cluster, static_cast<int64_t>(c.bitmap_clusters)};
  ntfs_attr_desc laid = *data;
  laid.runs = &run;
  laid.run_count = 1;
  laid.allocated = static_cast<int64_t>(c.bitmap_clusters * c.cluster_size);
  laid.size = laid.initialized = static_cast<int64_t>(c.bitmap_bytes);
  uint8_t *h = rec.ino.record + off;
  if (ntfs_clone_layout_nonresident(&laid, h, ntfs_get32(h, ntfs_attr_hdr::kLength)) != 0)
    return refused("the new $Bitmap header does not fit its record");
  if (!c.dry && ntfs_write_mft_record(c.dst, kNtfsSysBitmap, rec.ino.record) != 0)
    return refused("$Bitmap record not written");
  return 1;
}

// The record walk: every other in-use record's runs packed behind the MFT. 1 or 0.
int ntfs_clone_records(Clone &c) {
  ntfs_attr_desc *bits = ntfs_find_attr(c.src->mft_ino, kNtfsAttrBitmap, nullptr);
  if (!bits || bits->size <= 0)
    return refused("$MFT bitmap empty");
  auto bytes = static_cast<uint64_t>(bits->size);
  Block map(bytes);
  if (!map.p)
    return refused("no memory for the MFT bitmap");
  ntfs_io_req req = ntfs_make_req(1, map.p, bytes);
  if (ntfs_attr_transfer(c.src->mft_ino, bits, 0, &req) || req.count != bytes)
    return refused("$MFT bitmap not read");
  for (uint32_t i = 0; i < g_CloneDoneRecords.count; ++i)
    if (g_CloneDoneRecords.records[i] / 8 < bytes)
      ntfs_clear_bit(map.p, g_CloneDoneRecords.records[i]);
  uint64_t count = c.record_count < bytes * 8 ? c.record_count : bytes * 8;
  for (uint64_t n = ntfs_next_set_bit(map.p, 0, count); n; n = ntfs_next_set_bit(map.p, n, count)) {
    if (n == kNtfsSysMftMirr || n == kNtfsSysBitmap || n == kNtfsSysBoot)
      continue;
    if (!c.dry && !LibReportProgress(n * 100 / c.record_count, 100))
      return refused("stopped");
    if (!relocate(c, static_cast<uint32_t>(n), false))
      return 0;
  }
  if (!c.dry)
    LibReportProgress(100, 100);
  return 1;
}

// Record 1: the mirror becomes one run at u and takes the start of the target's MFT. 1 or 0.
int place_mirror(Clone &c) {
  Opened rec;
  ntfs_attr_desc *data = nullptr;
  uint32_t off = 0;
  if (!open_data(c, rec, kNtfsSysMftMirr, &data, &off))
    return refused("$MFTMirr has no non-resident data");
  ntfs_run_entry run{static_cast<int64_t>(c.boot_clusters), run_total(data)};
  if (ntfs_clone_update_runlist(rec.ino.record, static_cast<uint32_t>(c.record_size), off, &run,
                                1) != 0)
    return refused("the new $MFTMirr run list does not fit its record");
  if (c.dry)
    return 1;
  if (ntfs_write_mft_record(c.dst, kNtfsSysMftMirr, rec.ino.record) != 0)
    return refused("$MFTMirr record not written");
  auto bytes = static_cast<uint64_t>(data->size);
  Block copy(bytes);
  ntfs_io_req rd = ntfs_make_req(1, copy.p, bytes);
  ntfs_io_req wr = ntfs_make_req(0, copy.p, bytes);
  if (!copy.p || ntfs_read_named_attr(c.dst->mft_ino, kNtfsAttrData, nullptr, 0, &rd) ||
      rd.count != bytes || ntfs_cluster_rw(c.dst, run.cluster, 0, &wr) || wr.count != bytes) {
    // A mirror that disagrees with the MFT is a damaged copy: the clone fails.
    ntfs_error("mftmirr_process error: io error!\n");
    return 0;
  }
  return 1;
}

void set_bits(uint8_t *map, uint64_t first, uint64_t count) {
  for (uint64_t i = first; i < first + count; ++i)
    map[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

// The target's cluster bitmap: the clusters every placed run holds and those past the volume's
// end. Gaps the layout leaves (a mirror or MFT shorter than its room) stay clear. 1 or 0.
int write_cluster_bitmap(Clone &c) {
  Block map(c.bitmap_bytes);
  if (!map.p)
    return refused("no memory for the cluster bitmap");
  set_bits(map.p, 0, c.boot_clusters);
  set_bits(map.p, c.boot_clusters, c.mirror_clusters);
  set_bits(map.p, static_cast<uint64_t>(c.bitmap_cluster), c.bitmap_clusters);
  set_bits(map.p, static_cast<uint64_t>(c.bitmap_cluster) + c.bitmap_clusters, c.mft_bitmap_runs);
  set_bits(map.p, static_cast<uint64_t>(c.mft_cluster), c.mft_runs);
  set_bits(map.p, static_cast<uint64_t>(c.packed_start),
           static_cast<uint64_t>(c.running - c.packed_start));
  set_bits(map.p, c.clusters, c.bitmap_bytes * 8 - c.clusters);
  Opened rec;
  if (!rec.load(c.dst, kNtfsSysBitmap))
    return refused("$Bitmap record not read");
  ntfs_io_req wr = ntfs_make_req(0, map.p, c.bitmap_bytes);
  if (ntfs_write_named_attr(&rec.ino, kNtfsAttrData, nullptr, 0, &wr) || wr.count != c.bitmap_bytes)
    return refused("cluster bitmap not written");
  return 1;
}

// Steps on the records, run twice: dry (the source alone, nothing written) and for real.
int place_records(Clone &c) {
  done_clear();
  c.packed_start = c.running = c.mft_cluster + static_cast<int64_t>(c.mft_clusters);
  return place_mft(c) && place_volume_bitmap(c) && ntfs_clone_records(c) && place_mirror(c);
}

// The target layout from the source's system records and the target's length. 1 or 0.
int plan_layout(Clone &c, uint64_t target_length) {
  ntfs_vol *src = c.src;
  c.cluster_size = src->cluster_size;
  c.record_size = src->mft_record_size;
  c.units = src->sector_size / 512;
  uint64_t spc = src->sectors_per_cluster;
  if (!c.units || c.units * 512 != src->sector_size || target_length / c.units < 2)
    return refused("target too small");
  c.volume_sectors = target_length / c.units - 1;
  c.clusters = c.volume_sectors / spc;
  Opened boot;
  if (!boot.load(src, kNtfsSysBoot)) {
    LibRegTrace("load bootmft error!\n");
    return 0;
  }
  Opened mft0;
  ntfs_attr_desc *mft_bitmap =
      mft0.load(src, kNtfsSysMft) ? ntfs_find_attr(&mft0.ino, kNtfsAttrBitmap, nullptr) : nullptr;
  if (!mft_bitmap) {
    LibRegTrace("error to load mft_bitmap attribure!\n");
    return 0;
  }
  // $Boot's data is the boot area the boot block opens: one run from cluster 0.
  ntfs_attr_desc *boot_data = ntfs_find_attr(&boot.ino, kNtfsAttrData, nullptr);
  if (!boot_data || boot_data->resident || boot_data->run_count != 1 ||
      boot_data->runs[0].cluster != 0)
    return refused("$Boot is not one run from cluster 0");
  c.boot_clusters = static_cast<uint64_t>(boot_data->runs[0].length);
  if (static_cast<uint64_t>(boot_data->allocated) > c.boot_clusters * c.cluster_size)
    return refused("$Boot larger than its run");
  Opened mirror;
  ntfs_attr_desc *mirror_data = mirror.load(src, kNtfsSysMftMirr)
                                    ? ntfs_find_attr(&mirror.ino, kNtfsAttrData, nullptr)
                                    : nullptr;
  if (!mirror_data || mirror_data->resident)
    return refused("$MFTMirr has no non-resident data");
  c.mirror_clusters = static_cast<uint64_t>(run_total(mirror_data));
  if (static_cast<uint64_t>(mirror_data->size) > c.mirror_clusters * c.cluster_size)
    return refused("$MFTMirr larger than its runs");
  // Room for four records, or for the mirror when the source's is larger: it must not reach
  // the new $Bitmap.
  c.mirror_room = (4 * c.record_size + c.cluster_size - 1) / c.cluster_size;
  if (c.mirror_room < c.mirror_clusters)
    c.mirror_room = c.mirror_clusters;
  c.bitmap_bytes = ntfs_resize_bitmap_bytes(c.clusters);
  c.bitmap_clusters = (c.bitmap_bytes + c.cluster_size - 1) / c.cluster_size;
  c.bitmap_cluster = static_cast<int64_t>(c.boot_clusters + c.mirror_room);
  if (!mft_bitmap->resident) {
    c.mft_bitmap_clusters =
        (static_cast<uint64_t>(mft_bitmap->allocated) + c.cluster_size - 1) / c.cluster_size;
    c.mft_bitmap_runs = static_cast<uint64_t>(run_total(mft_bitmap));
    if (c.mft_bitmap_runs > c.mft_bitmap_clusters)
      c.mft_bitmap_clusters = c.mft_bitmap_runs;
  }
  c.mft_cluster =
      c.bitmap_cluster + static_cast<int64_t>(c.bitmap_clusters + c.mft_bitmap_clusters);
  ntfs_attr_desc *mft_data = ntfs_find_attr(src->mft_ino, kNtfsAttrData, nullptr);
  if (!mft_data || mft_data->resident || mft_data->damaged)
    return refused("$MFT data not loaded");
  c.mft_runs = static_cast<uint64_t>(run_total(mft_data));
  c.mft_clusters =
      (static_cast<uint64_t>(mft_data->allocated) + c.cluster_size - 1) / c.cluster_size;
  // Every extent of $MFT's data must be known, or records past the first extent are lost.
  if (c.mft_runs != c.mft_clusters)
    return refused("$MFT data runs do not cover its allocation");
  c.record_count = static_cast<uint64_t>(mft_data->size) / c.record_size;
  if (c.record_count <= kNtfsSysBoot)
    return refused("$MFT holds no records");
  if (c.mft_cluster + static_cast<int64_t>(c.mft_clusters) > static_cast<int64_t>(c.clusters))
    return refused("target too small for the system files");
  return 1;
}

// Loads $MFT's whole run list (every extent of its attribute list) so that each record can be
// read; the rest of the clone works on records' own attributes only. 0 or an error.
int load_full_mft(ntfs_vol *vol) {
  uint32_t raw = vol->raw_mode;
  vol->raw_mode = 0;
  ntfs_clear_inode(vol->mft_ino);
  int err = ntfs_open_inode(vol->mft_ino, vol, kNtfsSysMft);
  vol->raw_mode = raw;
  return err;
}

// The target volume record: the source's geometry with the new boot block, record 0's copy and
// a $MFT whose data runs are the packed MFT block. Null on failure.
ntfs_vol *open_target(Clone &c, const uint8_t *boot) {
  auto *vol = static_cast<ntfs_vol *>(ntfs_alloc_bytes(sizeof(ntfs_vol)));
  if (!vol)
    return nullptr;
  vol->name_conversion = c.src->name_conversion;
  vol->raw_mode = c.src->raw_mode;
  vol->disk_handle = c.target;
  vol->partition_start = c.target_start;
  vol->sector_size = c.src->sector_size;
  auto fail = [&]() -> ntfs_vol * {
    ntfs_unmount(vol);
    ntfs_free(vol);
    return nullptr;
  };
  if (ntfs_check_boot_block(vol, boot) != 0)
    return fail();
  // The target's records hold the source's runs until they are relocated; on a smaller target
  // those may lie past its end, and their decoding must not drop the attributes behind them.
  // Transfers stay bounded by the target's sectors.
  if (vol->cluster_count < c.src->cluster_count)
    vol->cluster_count = c.src->cluster_count;
  vol->mft_record0 = static_cast<uint8_t *>(ntfs_alloc_bytes(c.record_size));
  auto *inos = static_cast<ntfs_ino *>(ntfs_alloc_bytes(3 * sizeof(ntfs_ino)));
  if (!vol->mft_record0 || !inos) {
    ntfs_free(inos);
    return fail();
  }
  memcpy(vol->mft_record0, c.src->mft_record0, c.record_size);
  vol->mft_ino = &inos[0];
  vol->mirr_ino = &inos[1];
  vol->bitmap_ino = &inos[2];
  if (ntfs_open_inode_base(vol->mft_ino, vol, kNtfsSysMft) != 0)
    return fail();
  ntfs_attr_desc *from = ntfs_find_attr(c.src->mft_ino, kNtfsAttrData, nullptr);
  ntfs_attr_desc *to = ntfs_find_attr(vol->mft_ino, kNtfsAttrData, nullptr);
  if (!from || !to || to->resident)
    return fail();
  auto *runs = static_cast<ntfs_run_entry *>(
      ntfs_alloc_bytes((from->run_count ? from->run_count : 1) * sizeof(ntfs_run_entry)));
  if (!runs)
    return fail();
  int64_t vcn = 0;
  for (uint32_t i = 0; i < from->run_count; ++i) {
    runs[i] = {c.mft_cluster + vcn, from->runs[i].length};
    vcn += from->runs[i].length;
  }
  ntfs_free(to->runs);
  to->runs = runs;
  to->run_count = from->run_count;
  to->lowest_vcn = 0;
  to->damaged = 0;
  return vol;
}

// The boot block with the target's size, MFT and mirror, at cluster 0 and as the backup boot
// sector after the volume's last sector. 1 or 0.
int write_boot(Clone &c, uint8_t *area) {
  ntfs_io_req rd = ntfs_make_req(1, area, c.boot_clusters * c.cluster_size);
  if (ntfs_cluster_rw(c.src, 0, 0, &rd) || rd.count != c.boot_clusters * c.cluster_size)
    return refused("$Boot not read");
  ntfs_put64(area, ntfs_boot::kTotalSectors, c.volume_sectors);
  ntfs_put64(area, ntfs_boot::kMftCluster, static_cast<uint64_t>(c.mft_cluster));
  ntfs_put64(area, ntfs_boot::kMftMirrCluster, c.boot_clusters);
  ntfs_debug(4, "Writing boot block... ");
  auto host = static_cast<uint32_t>(c.boot_clusters * c.cluster_size / 512);
  if (LibWriteSectors(c.target, c.target_start, 0, host, area) != 1 ||
      LibWriteSectors(c.target, c.target_start, c.volume_sectors * c.units,
                      static_cast<uint32_t>(c.units), area) != 1)
    return refused("boot block not written");
  ntfs_debug(4, "done.\n");
  return 1;
}

} // namespace

uint64_t ntfs_next_set_bit(const uint8_t *bitmap, uint64_t after, uint64_t count) {
  if (!bitmap)
    return 0;
  for (uint64_t i = after + 1; i < count && i > after; ++i)
    if ((bitmap[i / 8] >> (i % 8)) & 1)
      return i;
  return 0;
}

uint32_t ntfs_clone_encode_runs(const ntfs_run_entry *runs, uint32_t count, uint8_t *dst,
                                uint32_t room, uint32_t *extra_units) {
  uint64_t need = 1;
  int64_t prev = 0;
  for (uint32_t i = 0; i < count; ++i) {
    need += 1 + length_bytes(runs[i].length);
    if (runs[i].cluster >= 0) {
      need += delta_bytes(runs[i].cluster - prev);
      prev = runs[i].cluster;
    }
  }
  *extra_units = need > room ? static_cast<uint32_t>((need - room + 7) / 8) : 0;
  if (need > room || !dst)
    return static_cast<uint32_t>(need);
  uint32_t pos = 0;
  prev = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t lsize = length_bytes(runs[i].length);
    uint32_t dsize = runs[i].cluster >= 0 ? delta_bytes(runs[i].cluster - prev) : 0;
    dst[pos] = static_cast<uint8_t>(dsize << 4 | lsize);
    put_le(dst + pos + 1, runs[i].length, lsize);
    if (dsize) {
      put_le(dst + pos + 1 + lsize, runs[i].cluster - prev, dsize);
      prev = runs[i].cluster;
    }
    pos += 1 + lsize + dsize;
  }
  dst[pos++] = 0;
  return pos;
}

int ntfs_clone_update_runlist(uint8_t *record, uint32_t size, uint32_t offset,
                              const ntfs_run_entry *runs, uint32_t count) {
  uint32_t used = ntfs_get32(record, ntfs_rec::kBytesInUse);
  uint32_t limit = ntfs_get32(record, ntfs_rec::kBytesAllocated);
  if (limit > size)
    limit = size;
  if (used > limit || offset + ntfs_attr_hdr::kNonResidentSize > used)
    return NTFS_E2BIG;
  uint8_t *h = record + offset;
  uint32_t length = ntfs_get32(h, ntfs_attr_hdr::kLength);
  uint32_t runs_at = ntfs_get16(h, ntfs_attr_hdr::kRunsOffset);
  if (runs_at >= length || length > used - offset)
    return NTFS_E2BIG;
  uint32_t room = length - runs_at, extra = 0;
  ntfs_clone_encode_runs(runs, count, nullptr, room, &extra);
  if (extra) {
    uint32_t grow = extra * 8;
    if (used + grow > limit)
      return NTFS_E2BIG;
    memmove(h + length + grow, h + length, used - (offset + length));
    memset(h + length, 0, grow);
    length += grow;
    room += grow;
    ntfs_put32(h, ntfs_attr_hdr::kLength, length);
    ntfs_put32(record, ntfs_rec::kBytesInUse, used + grow);
  }
  memset(h + runs_at, 0, room);
  ntfs_clone_encode_runs(runs, count, h + runs_at, room, &extra);
  return 0;
}

int ntfs_clone_layout_nonresident(const ntfs_attr_desc *attr, uint8_t *header, uint32_t room) {
  if (room < 10 || attr->resident)
    return NTFS_E2BIG;
  auto head = static_cast<uint32_t>(attr->flags ? ntfs_attr_hdr::kCompressedNonResidentSize
                                                : ntfs_attr_hdr::kNonResidentSize);
  uint32_t runs_at = (head + attr->namelen * 2 + 7) & ~7u;
  uint32_t extra = 0;
  if (runs_at >= room || ntfs_clone_encode_runs(attr->runs, attr->run_count, nullptr,
                                                room - runs_at, &extra) > room - runs_at)
    return NTFS_E2BIG;
  memset(header, 0, room);
  ntfs_put32(header, ntfs_attr_hdr::kType, attr->type);
  ntfs_put32(header, ntfs_attr_hdr::kLength, room);
  header[ntfs_attr_hdr::kNonResident] = 1;
  header[ntfs_attr_hdr::kNameLength] = static_cast<uint8_t>(attr->namelen);
  ntfs_put16(header, ntfs_attr_hdr::kNameOffset, static_cast<uint16_t>(attr->namelen ? head : 0));
  ntfs_put16(header, ntfs_attr_hdr::kFlags, static_cast<uint16_t>(attr->flags));
  ntfs_put16(header, ntfs_attr_hdr::kInstance, static_cast<uint16_t>(attr->instance));
  int64_t total = 0;
  for (uint32_t i = 0; i < attr->run_count; ++i)
    total += attr->runs[i].length;
  put_sizes(header, total, static_cast<uint64_t>(attr->allocated),
            static_cast<uint64_t>(attr->size), static_cast<uint64_t>(attr->initialized));
  ntfs_put16(header, ntfs_attr_hdr::kRunsOffset, static_cast<uint16_t>(runs_at));
  ntfs_put16(header, ntfs_attr_hdr::kCompressionUnit, static_cast<uint16_t>(attr->cunit));
  if (attr->flags)
    ntfs_put64(header, ntfs_attr_hdr::kCompressedSize, attr->compsize);
  if (attr->namelen)
    memcpy(header + head, attr->name, attr->namelen * 2);
  ntfs_clone_encode_runs(attr->runs, attr->run_count, header + runs_at, room - runs_at, &extra);
  return 0;
}

ntfs_vol *ntfs_clone_open_volume(void *handle, uint64_t start, uint32_t value, int quiet,
                                 int skip) {
  ntfs_vol *vol =
      ntfs_mount_handle(handle, start, skip ? NTFS_MOUNT_NO_FILES : NTFS_MOUNT_SYSTEM, value);
  if (vol && !quiet)
    ntfs_debug(4, "MFT record at block 0x%X, offset 0x%X\n", vol->mft_cluster,
               static_cast<unsigned>(static_cast<uint64_t>(vol->mft_cluster) * vol->cluster_size));
  return vol;
}

int ntfs_clone_packed(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_length) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx)
    return 0;
  RawMode raw(ctx);
  Mounted src;
  src.vol = ntfs_clone_open_volume(source, source_start, 0, 1, 0);
  if (!src.vol) {
    LibRegTrace("open s_volume error!\n");
    return 0;
  }
  src.vol->name_conversion = 1;
  if (load_full_mft(src.vol) != 0)
    return refused("$MFT not loaded");
  // The clone never writes its source: an overlapping target on the same disk is refused.
  uint64_t units = src.vol->sector_size / 512;
  uint64_t source_end = source_start + (src.vol->total_sectors + 1) * units;
  if (source == target && target_start < source_end && source_start < target_start + target_length)
    return refused("target overlaps the source");
  if (GetSectorSizeOfHandle(source) != GetSectorSizeOfHandle(target))
    return refused("source and target disks have different sector sizes");
  Clone c;
  c.src = src.vol;
  c.target = target;
  c.target_start = target_start;
  if (!plan_layout(c, target_length))
    return 0;

  // Dry pass over the source alone: every run list must fit its record and the packed data the
  // target, before the first write.
  c.dst = src.vol;
  c.dry = true;
  int planned = place_records(c);
  done_clear();
  if (!planned)
    return 0;
  if (c.running > static_cast<int64_t>(c.clusters))
    return refused("target too small for the packed data");

  Block area(c.boot_clusters * c.cluster_size);
  if (!area.p)
    return refused("no memory for $Boot");
  if (!write_boot(c, area.p))
    return 0;
  Mounted dst;
  dst.vol = open_target(c, area.p);
  if (!dst.vol)
    return refused("target volume record not made");
  c.dst = dst.vol;
  c.dry = false;
  int done = place_records(c) && write_cluster_bitmap(c);
  done_clear();
  return done ? 1 : 0;
}
