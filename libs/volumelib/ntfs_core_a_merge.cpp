// Merging a following NTFS volume into a preceding one, renumbering records and indexes,
// and removing trees and files from a copy's bitmaps, over the engine's second face.
#include "libs/volumelib/ntfs_core_a_merge.h"

#include <cstring>
#include <initializer_list>

#include "libs/volumelib/ntfs_core_a_index.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// drop_tree starts at depth 0 and refuses a depth above this, so 65 nested directory levels are
// followed. Directory entries that lead back to a directory above them also end here with a
// failure instead of recursing without end.
constexpr int kMaxDepth = 64;

// Adds r to the 48-bit record number and keeps the sequence number in the top 16 bits; the second
// mask stops a carry from reaching the sequence. With r = 0x100, 0x0003000000000020 becomes
// 0x0003000000000120. A zero reference gets no special treatment and would become r, so a caller
// for which zero means "none" must test first.
uint64_t add_ref(uint64_t reference, int64_t r) {
  return (reference & ~kNtfsRefRecordMask) |
         ((reference + static_cast<uint64_t>(r)) & kNtfsRefRecordMask);
}

// Bits count from the low end of each byte: bit 10 is byte 1, mask 0x04. There is no bounds check
// here, so callers compare bit / 8 with the bitmap's size first.
bool bit_is_set(const uint8_t *bits, uint64_t bit) { return bits[bit / 8] & (1u << (bit % 8)); }

void clear_bit_in(uint8_t *bits, uint64_t bytes, uint64_t bit) {
  if (bit / 8 < bytes)
    ntfs_bit_clear(bits, bit);
}

// Clears the located clusters of an attribute that lie inside the bitmap.
void release_runs(const ntfs_attr_desc *a, uint8_t *bitmap, uint64_t bytes) {
  // Resident attributes own no clusters. A null bitmap lets a caller renumber or drop attributes
  // without keeping account of clusters.
  if (a->resident || !bitmap)
    return;
  uint64_t bits = bytes * 8;
  for (uint32_t k = 0; k < a->run_count; ++k) {
    const ntfs_run_entry &r = a->runs[k];
    // A negative cluster marks a hole, which has nothing to release. The bitmap is indexed by the
    // cluster numbers as they stand in the runs, so this must happen before shift_lcns changes
    // them.
    if (r.cluster < 0 || static_cast<uint64_t>(r.cluster) >= bits)
      continue;
    uint64_t n = static_cast<uint64_t>(r.length);
    // A run that leaves the bitmap is cut at its end. With 100 bytes, or 800 bits, a run of 20
    // clusters at 790 clears 10 bits.
    if (static_cast<uint64_t>(r.cluster) + n > bits)
      n = bits - static_cast<uint64_t>(r.cluster);
    ntfs_fill_bit_range(bitmap, static_cast<uint64_t>(r.cluster), n, 0);
  }
}

void release_all(ntfs_ino *ino, uint8_t *bitmap, uint64_t bytes) {
  for (uint32_t i = 0; i < ino->attr_count; ++i)
    release_runs(&ino->attrs[i], bitmap, bytes);
}

// Moves the located runs by c in memory and leaves holes negative. After this the inode no longer
// describes where its data lies on its own volume, so transfers through its non-resident
// attributes must come before the call. It must run once per inode, as a second call would shift
// again.
void shift_lcns(ntfs_ino *ino, int64_t c) {
  for (uint32_t i = 0; i < ino->attr_count; ++i) {
    ntfs_attr_desc &a = ino->attrs[i];
    for (uint32_t k = 0; !a.resident && k < a.run_count; ++k)
      if (a.runs[k].cluster >= 0)
        a.runs[k].cluster += c;
  }
}

// The security descriptor can go because ntfs_fix_std_info puts a security id in
// $STANDARD_INFORMATION in its place. rewrite_attr_list and drop_attrs both ask this function with
// the same `directory` value, so that the attribute list and the attributes themselves lose the
// same types.
bool dropped_type(uint32_t type, bool directory) {
  return type == kNtfsAttrObjectId || type == kNtfsAttrSecurityDescriptor ||
         (directory && type == kNtfsAttrReparsePoint);
}

// Drops the attributes of the dropped types, their clusters cleared in the bitmap.
void drop_attrs(ntfs_ino_a *ino, bool directory, uint8_t *bitmap, uint64_t bytes) {
  ntfs_ino *i = &ino->ino;
  // There is no step in the loop head: after a removal the next attribute has moved into slot k
  // and must be tested there.
  for (uint32_t k = 0; k < i->attr_count;) {
    ntfs_attr_desc &a = i->attrs[k];
    if (!dropped_type(a.type, directory) || a.type == kNtfsAttrAttributeList) {
      ++k;
      continue;
    }
    // The clusters must be released while the run array still exists. The three owned buffers are
    // then freed and the later descriptors moved down by one, so a descriptor pointer obtained
    // before this call may afterwards name another attribute.
    release_runs(&a, bitmap, bytes);
    ntfs_free(a.name);
    ntfs_free(a.value);
    ntfs_free(a.runs);
    memmove(&a, &a + 1, (i->attr_count - k - 1) * sizeof(ntfs_attr_desc));
    --i->attr_count;
  }
}

// Renumbers the attribute list and drops the entries of dropped types. Its data is
// rewritten in place (a non-resident list keeps its clusters). False on failure.
bool rewrite_attr_list(ntfs_ino_a *ino, int64_t r, bool directory) {
  ntfs_ino *i = &ino->ino;
  ntfs_attr_desc *list = ntfs_find_attr(i, kNtfsAttrAttributeList, nullptr);
  if (!list)
    return true;
  // An empty list, or one above 16 MiB (1 << 24 bytes), is taken as damage, which also bounds the
  // allocation below.
  if (list->size <= 0 || list->size > (1 << 24))
    return false;
  auto size = static_cast<uint64_t>(list->size);
  auto *bytes = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!bytes)
    return false;
  ntfs_io_req req = ntfs_make_req(1, bytes, size);
  // The list is read through its present runs, which is why renumber_record and ntfs_graft_root do
  // this before shift_lcns. A short transfer counts as a failure.
  bool ok = !ntfs_attr_transfer(i, list, 0, &req) && req.count == size;
  uint64_t kept = 0;
  for (uint64_t pos = 0; ok && pos + ntfs_alist::kSize <= size;) {
    uint32_t len = ntfs_get16(bytes, pos + ntfs_alist::kLength);
    // The length must cover the fixed part of an entry and stay within the list. A length of 0
    // would otherwise keep the loop on the same entry, and a large one would make the move below
    // read past the buffer.
    if (len < ntfs_alist::kSize || len > size - pos) {
      ok = false;
      break;
    }
    if (!dropped_type(ntfs_get32(bytes, pos), directory)) {
      // Entries are packed downwards in the same buffer. `kept` is at most `pos`, so an unread
      // entry is not overwritten: of three 32-byte entries with the second dropped, the third
      // moves from 64 to 32 and `kept` ends at 64. The reference is renumbered after the move, at
      // its new place.
      memmove(bytes + kept, bytes + pos, len);
      ntfs_put64(bytes, kept + ntfs_alist::kReference,
                 add_ref(ntfs_get64(bytes, kept + ntfs_alist::kReference), r));
      kept += len;
    }
    pos += len;
  }
  if (ok) {
    if (list->resident) {
      // The packed list is at most as long as the old one, so it fits the existing value buffer.
      memcpy(list->value, bytes, kept);
      list->size = list->allocated = list->initialized = static_cast<int64_t>(kept);
    } else {
      // A non-resident list goes to the volume at once, ahead of the record that describes it, and
      // a second pass would add r again. The shorter size stays in memory until the caller writes
      // the record; `allocated` is left alone because the clusters are kept.
      req = ntfs_make_req(0, bytes, kept);
      ok = kept == 0 || (!ntfs_attr_transfer(i, list, 0, &req) && req.count == kept);
      list->size = list->initialized = static_cast<int64_t>(kept);
    }
  }
  ntfs_free(bytes);
  return ok;
}

// Renumbers one node's entries (and, when `drop_system`, takes out those of records 0-15,
// which must have no sub-node). Answers whether the node changed.
bool renumber_entries(uint8_t *node, uint32_t first, uint32_t *end, int64_t r, bool drop_system,
                      bool *bad) {
  bool changed = false;
  for (uint32_t off = first;;) {
    // The check is repeated for each entry against the current end, which moves down as entries
    // are taken out.
    if (!ntfs_index_entry_ok(node, off, *end)) {
      *bad = true;
      return changed;
    }
    uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
    // The end entry carries no file reference or name, so it is left as it is. Sub-node VCNs need
    // no change either: they count within the index allocation and do not depend on where its
    // clusters lie.
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      return changed;
    uint64_t rec = ntfs_get64(node, off) & kNtfsRefRecordMask;
    if (drop_system && rec < kNtfsFirstUserRecord) {
      // An entry with a sub-node separates the names below it from those after it. Cutting it out
      // would lose the whole sub-tree, so this is reported as bad instead.
      if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kSubNode) {
        *bad = true;
        return changed;
      }
      // Closes the gap and zeroes the freed tail. With end 400 and an entry of 104 bytes at 64,
      // bytes 168 to 399 move to 64, bytes 296 to 399 are cleared and the end becomes 296. `off`
      // stays, since the next entry now begins there.
      memmove(node + off, node + off + len, *end - off - len);
      memset(node + *end - len, 0, len);
      *end -= len;
      changed = true;
      continue;
    }
    ntfs_put64(node, off, add_ref(ntfs_get64(node, off), r));
    // The key is a $FILE_NAME value: its parent, and no reparse point in the copy.
    const uint32_t key = off + ntfs_ientry::kKey;
    // The parent in the key moves by the same r as the file itself. Children of the source's root,
    // record 5, thus come to name record 5 + r, which is where ntfs_graft_root leaves that root.
    ntfs_put64(node, key + ntfs_fname::kParent,
               add_ref(ntfs_get64(node, key + ntfs_fname::kParent), r));
    ntfs_put32(node, key + ntfs_fname::kFileAttributes,
               ntfs_get32(node, key + ntfs_fname::kFileAttributes) & ~kNtfsFileAttrReparsePoint);
    ntfs_put32(node, key + ntfs_fname::kReparse, 0);
    changed = true;
    off += len;
  }
}

// The job handed through the walk's `user` pointer. Callers set either `root` or `blocks`, because
// the two are saved differently: blocks go back to the volume during the walk, while the root
// stays in the inode until its record is written. Running one half twice would add r twice.
struct RenumberNodes {
  int64_t r;
  bool drop_system;
  bool root;   // visit the index root
  bool blocks; // visit the blocks
  bool bad;
};

int renumber_node(uint8_t *node, uint32_t first, uint32_t end, int64_t vcn, void *user) {
  auto *job = static_cast<RenumberNodes *>(user);
  bool is_root = vcn < 0;
  if ((is_root && !job->root) || (!is_root && !job->blocks))
    return 0;
  uint32_t new_end = end;
  bool changed = renumber_entries(node, first, &new_end, job->r, job->drop_system, &job->bad);
  // A negative answer ends the walk before this node is written back. Blocks visited earlier may
  // already be on the volume with their new numbers.
  if (job->bad)
    return -5;
  if (new_end != end) {
    // The node shrank: its index length follows.
    if (is_root) {
      // Index lengths count from the node header, not from the start of the node: a new end of 296
      // with the header at byte 16 gives 280. The root's allocated size follows as well, since the
      // root has no spare room to keep; a block has a fixed size and changes its used length
      // alone.
      const auto length = static_cast<uint32_t>(new_end - ntfs_iroot::kNodeHeader);
      ntfs_put32(node, ntfs_iroot::kIndexLength, length);
      ntfs_put32(node, ntfs_iroot::kAllocatedSize, length);
    } else {
      ntfs_put32(node, ntfs_indx::kIndexLength,
                 static_cast<uint32_t>(new_end - ntfs_indx::kNodeHeader));
    }
  }
  // 1 asks the walk to write the block back. A changed root answers 0, and the caller must store
  // it with the directory's record.
  return changed && !is_root ? 1 : 0;
}

// Makes the directory's "$I30" root value as long as its entries say (after a shrink).
bool fit_root(ntfs_ino_a *ino) {
  // Reads back the index length that renumber_node has just stored and cuts the attribute to it,
  // so it belongs after a root walk with drop_system. It can shorten the value but not lengthen
  // it: a length beyond the present size is refused as damage.
  ntfs_attr_desc *root = ntfs_find_attr(&ino->ino, kNtfsAttrIndexRoot, "$I30");
  if (!root || !root->resident || root->size < static_cast<int64_t>(ntfs_iroot::kSize))
    return false;
  uint64_t used =
      ntfs_iroot::kNodeHeader + uint64_t{ntfs_get32(root->value, ntfs_iroot::kIndexLength)};
  if (used > static_cast<uint64_t>(root->size))
    return false;
  root->size = root->allocated = root->initialized = static_cast<int64_t>(used);
  return true;
}

// Renumbers the record of `ino` (read from its own record): references, LCNs, dropped
// attributes; for directories also the index root in memory.
bool renumber_record(ntfs_ino_a *ino, int64_t c, int64_t r, bool directory, uint8_t *bitmap,
                     uint64_t bytes) {
  // The order matters. The attribute list is read through its old clusters, and dropped attributes
  // are released under their old cluster numbers, so both come before shift_lcns. The result is in
  // memory apart from a non-resident attribute list; the caller writes the record.
  ntfs_ino *i = &ino->ino;
  if (!rewrite_attr_list(ino, r, directory))
    return false;
  drop_attrs(ino, directory, bitmap, bytes);
  // A record can hold several names, such as hard links or a DOS name beside the long one, and
  // each carries its own parent reference.
  for (uint32_t k = 0; k < i->attr_count; ++k) {
    ntfs_attr_desc &a = i->attrs[k];
    if (a.type == kNtfsAttrFileName && a.resident &&
        a.size >= static_cast<int64_t>(ntfs_fname::kName))
      ntfs_put64(a.value, ntfs_fname::kParent,
                 add_ref(ntfs_get64(a.value, ntfs_fname::kParent), r));
  }
  // The index root may be absent, for instance in an extension record of a directory, and then
  // there is no node in memory to renumber.
  if (directory && ntfs_find_attr(i, kNtfsAttrIndexRoot, "$I30")) {
    RenumberNodes job{r, false, true, false, false};
    if (ntfs_a_index_nodes(ino, "$I30", renumber_node, &job, 0) < 0 || job.bad)
      return false;
  }
  shift_lcns(i, c);
  // The record's own number is there only in records whose update sequence follows it.
  if (ntfs_get16(i->record, ntfs_rec::kUsaOffset) >= ntfs_rec::kHeaderSize31)
    ntfs_put32(i->record, ntfs_rec::kRecordNumber, static_cast<uint32_t>(i->record_no + r));
  // A base reference of zero marks a base record and has to stay zero. Without the test add_ref
  // would turn it into r and make the record look like an extension of record r.
  uint64_t base = ntfs_get64(i->record, ntfs_rec::kBaseRecord);
  if (base & kNtfsRefRecordMask)
    ntfs_put64(i->record, ntfs_rec::kBaseRecord, add_ref(base, r));
  return true;
}

// The raw header flags of record `n` of the volume, or -1.
int record_flags(ntfs_vol_a *vol, uint32_t n) {
  // -1 cannot be mistaken for a flags value, as those are 16 bits wide and come back as 0 to
  // 65535. It stands for both a failed allocation and a failed read.
  auto *rec = static_cast<uint8_t *>(ntfs_alloc_bytes(static_cast<uint64_t>(vol->mft_record_size)));
  if (!rec)
    return -1;
  int flags = ntfs_read_mft_record(vol, n, rec) == 0 ? ntfs_get16(rec, ntfs_rec::kFlags) : -1;
  ntfs_free(rec);
  return flags;
}

// Wipes a record by its number without reading it first.
bool wipe_raw(ntfs_vol_a *vol, uint32_t n) {
  // Nothing fills the buffer here, so this relies on ntfs_alloc_bytes returning zeroed memory. The
  // zeros take away the record's signature too. The $MFT bitmap is not touched; callers that keep
  // a copy of it clear the bit themselves.
  auto *zeros =
      static_cast<uint8_t *>(ntfs_alloc_bytes(static_cast<uint64_t>(vol->mft_record_size)));
  if (!zeros)
    return false;
  bool ok = ntfs_write_mft_record(vol, n, zeros) == 0;
  ntfs_free(zeros);
  return ok;
}

// The inode record for the scope.
struct Inode {
  // Starts zeroed because the destructor releases it on every path, including those where reading
  // the inode failed. Copying is deleted since two owners would release the same buffers twice.
  ntfs_ino_a ino{};
  Inode() = default;
  ~Inode() { ntfs_release_inode(&ino); }
  Inode(const Inode &) = delete;
  Inode &operator=(const Inode &) = delete;
};

// A block from the host for the scope.
struct Block {
  // Null when the allocation failed, so `data` must be tested before use. Code that takes a Block
  // as a source of zeros relies on the host's allocation being cleared.
  uint8_t *data;
  explicit Block(uint64_t bytes) : data(static_cast<uint8_t *>(ntfs_alloc_bytes(bytes))) {}
  ~Block() { ntfs_free(data); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
};

// Counts entries of records 16 and up, so the names of the system files in a root directory do not
// count. It changes nothing and answers 0, which lets the walk go on without writing.
int count_user_entries(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  for (uint32_t off = first; ntfs_index_entry_ok(node, off, end);
       off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    if ((ntfs_get64(node, off) & kNtfsRefRecordMask) >= kNtfsFirstUserRecord)
      ++*static_cast<uint64_t *>(user);
  }
  return 0;
}

// Unlike count_user_entries this counts system records as well: the folder that receives the graft
// must hold no entry of either kind.
int count_all_entries(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  for (uint32_t off = first; ntfs_index_entry_ok(node, off, end);
       off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    ++*static_cast<uint64_t *>(user);
  }
  return 0;
}

// System entries of the root that could not be taken out of their node (they hold a
// sub-node) make the graft impossible.
int system_entry_with_subnode(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  for (uint32_t off = first; ntfs_index_entry_ok(node, off, end);
       off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    // renumber_entries would find the same entry bad, but by then the volume would have been
    // written to. This looks for it during the checks that come first.
    if ((ntfs_get64(node, off) & kNtfsRefRecordMask) < kNtfsFirstUserRecord &&
        (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kSubNode))
      *static_cast<bool *>(user) = true;
  }
  return 0;
}

// Reads a whole unnamed attribute of record 0 of the volume (the $MFT bitmap).
uint8_t *read_mft_bitmap(ntfs_vol_a *vol, uint64_t *size) {
  ntfs_attr_desc *bm = ntfs_lookup_attr(vol->mft_ino, kNtfsAttrBitmap, nullptr);
  // The cap is 64 MiB (1 << 26 bytes), enough bits for 536,870,912 records. `*size` is set once
  // this test has passed; the returned buffer belongs to the caller and is released with
  // ntfs_free.
  if (!bm || bm->size <= 0 || bm->size > (1 << 26))
    return nullptr;
  *size = static_cast<uint64_t>(bm->size);
  auto *bits = static_cast<uint8_t *>(ntfs_alloc_bytes(*size));
  if (!bits)
    return nullptr;
  ntfs_io_req req = ntfs_make_req(1, bits, *size);
  if (ntfs_attr_transfer(&vol->mft_ino->ino, bm, 0, &req) || req.count != *size) {
    ntfs_free(bits);
    return nullptr;
  }
  return bits;
}

bool write_mft_bitmap(ntfs_vol_a *vol, const uint8_t *bits, uint64_t size) {
  ntfs_attr_desc *bm = ntfs_lookup_attr(vol->mft_ino, kNtfsAttrBitmap, nullptr);
  // The bitmap must still have the size it was read with, so a copy taken before the $MFT grew is
  // refused. A resident bitmap is refused too, since its bytes would need record 0 to be written.
  if (!bm || static_cast<uint64_t>(bm->size) != size || bm->resident)
    return false;
  ntfs_io_req req = ntfs_make_req(0, const_cast<uint8_t *>(bits), size);
  return !ntfs_attr_transfer(&vol->mft_ino->ino, bm, 0, &req) && req.count == size;
}

// Opens record 0 of the volume again into its $MFT inode (after it was rewritten).
bool reload_mft(ntfs_vol_a *vol) {
  // The same ntfs_ino_a is filled again, so vol->mft_ino stays valid, but attribute descriptors
  // taken from it earlier do not. The engine's own pointer has to be set again to match.
  ntfs_ino_a *mft = vol->mft_ino;
  ntfs_release_inode(mft);
  if (ntfs_read_inode(mft, vol, kNtfsSysMft))
    return false;
  vol->engine->mft_ino = &mft->ino;
  return true;
}

} // namespace

// Failures also answer 0, so 1 means that the whole index was walked and held no user entry.
int ntfs_root_is_empty(ntfs_vol_a *vol) {
  Inode root;
  if (!vol || ntfs_read_inode(&root.ino, vol, kNtfsSysRoot))
    return 0;
  uint64_t count = 0;
  if (ntfs_a_index_nodes(&root.ino, "$I30", count_user_entries, &count, 0) < 0)
    return 0;
  return count == 0 ? 1 : 0;
}

int ntfs_clear_logfile(ntfs_vol_a *vol) {
  Inode log;
  if (!vol || ntfs_read_inode(&log.ino, vol, kNtfsSysLogFile))
    return 0;
  ntfs_attr_desc *data = ntfs_lookup_attr(&log.ino, kNtfsAttrData, nullptr);
  if (!data || data->resident)
    return 0;
  Block piece(65536);
  if (!piece.data)
    return 0;
  // A $LogFile filled with 0xFF is what NTFS takes as an empty journal, with nothing to replay at
  // the next mount.
  memset(piece.data, 0xFF, 65536);
  auto size = static_cast<uint64_t>(data->size);
  // Writes in pieces of 64 KiB with a shorter last one: 150,000 bytes go out as 65,536, 65,536 and
  // 18,928. A failure part way leaves the earlier pieces cleared and answers 0.
  for (uint64_t at = 0; at < size;) {
    uint64_t n = size - at < 65536 ? size - at : 65536;
    ntfs_io_req req = ntfs_make_req(0, piece.data, n);
    if (ntfs_attr_transfer(&log.ino.ino, data, at, &req) || req.count != n)
      return 0;
    at += n;
  }
  return 1;
}

// Appends the source's $MFT data and bitmap runs to the target's, moved by `cluster_shift`. The
// new description is built in a separately read inode, while target->mft_ino keeps the old one for
// the writes that prepare the join. Afterwards both volumes reach the same source records, number
// n through the source and n + *record_shift through the target; ntfs_merge_volume_records builds
// on that.
int ntfs_merge_mft_runs(ntfs_vol_a *target, ntfs_vol_a *source, int64_t cluster_shift,
                        int64_t *record_shift) {
  if (!target || !source || !target->mft_ino || !source->mft_ino || !record_shift ||
      cluster_shift < 0)
    return 0;
  Inode mft;
  // An $MFT spread over several records is refused, as only record 0 is laid out again here.
  if (ntfs_read_inode(&mft.ino, target, kNtfsSysMft) || mft.ino.ino.record_count != 1)
    return 0;
  ntfs_ino *t = &mft.ino.ino;
  ntfs_ino *s = &source->mft_ino->ino;
  ntfs_attr_desc *tdata = ntfs_find_attr(t, kNtfsAttrData, nullptr);
  ntfs_attr_desc *tbits = ntfs_find_attr(t, kNtfsAttrBitmap, nullptr);
  ntfs_attr_desc *sdata = ntfs_find_attr(s, kNtfsAttrData, nullptr);
  ntfs_attr_desc *sbits = ntfs_find_attr(s, kNtfsAttrBitmap, nullptr);
  if (!tdata || !tbits || !sdata || !sbits || tdata->resident || tbits->resident ||
      sdata->resident || sbits->resident || tdata->flags || sdata->flags ||
      target->mft_record_size != source->mft_record_size)
    return 0;
  auto rs = static_cast<int64_t>(target->mft_record_size);
  // The source's first record lands right behind the target's allocation, so that allocation must
  // end on a record boundary.
  if (tdata->allocated % rs || tdata->allocated < tdata->size)
    return 0;
  // With 1024-byte records, a target size of 262,144, an allocation of 327,680 and 100 source
  // records: old_records is 256, shift is 320 and records is 420. The bitmap then takes 53 bytes,
  // rounded up to a multiple of 8, which is 56.
  int64_t old_records = tdata->size / rs;
  int64_t shift = tdata->allocated / rs;
  int64_t records = shift + sdata->size / rs;
  auto bitmap_size = static_cast<int64_t>(((static_cast<uint64_t>(records) + 7) / 8 + 7) & ~7ull);
  // Record numbers are passed on as 32-bit signed values, hence the limit. The bitmap has to fit
  // into the two bitmaps' existing clusters, since nothing is allocated here.
  if (records > 0x7FFFFFFF || bitmap_size > tbits->allocated + sbits->allocated)
    return 0;
  // The new runs, in memory first: nothing is written unless the record holds them.
  for (uint32_t i = 0; i < sdata->run_count; ++i) {
    const ntfs_run_entry &r = sdata->runs[i];
    if (r.cluster < 0 || ntfs_add_run(tdata, tdata->run_count, r.cluster + cluster_shift, r.length))
      return 0;
  }
  for (uint32_t i = 0; i < sbits->run_count; ++i) {
    const ntfs_run_entry &r = sbits->runs[i];
    if (r.cluster < 0 || ntfs_add_run(tbits, tbits->run_count, r.cluster + cluster_shift, r.length))
      return 0;
  }
  int64_t gap_from = old_records;
  // The source's data starts after the target's allocation, not after its size, so the sizes are
  // counted from `allocated`. The unused records in between become part of $MFT and are formatted
  // below.
  tdata->size = tdata->allocated + sdata->size;
  tdata->initialized = tdata->allocated + sdata->initialized;
  tdata->allocated += sdata->allocated;
  tbits->allocated += sbits->allocated;
  int64_t old_bits_size = tbits->size;
  // The bitmap can grow but not shrink; a target bitmap that already covers the new records keeps
  // its size.
  if (bitmap_size > tbits->size) {
    tbits->size = bitmap_size;
    tbits->initialized = bitmap_size;
  }
  ntfs_record_store store{};
  int err = ntfs_layout_record(t, &store, 1);
  ntfs_record_store_free(&store);
  if (err)
    return 0;
  // What follows writes only past the target's data (invisible until record 0 says
  // otherwise) and then record 0; the open $MFT is read again whatever the outcome.
  auto write = [&] {
    // The bitmap bytes the target takes from its own allocation start out clear; those in
    // the source's clusters are rewritten by the records step.
    ntfs_attr_desc *old_bits = ntfs_find_attr(&target->mft_ino->ino, kNtfsAttrBitmap, nullptr);
    // Clears from the old size up to the new size or the end of the target's own clusters,
    // whichever comes first. With an old size of 32, an allocation of 4096 and a new size of 56,
    // bytes 32 to 55 are written.
    int64_t own = old_bits ? old_bits->allocated : 0;
    int64_t zero_to = bitmap_size < own ? bitmap_size : own;
    if (zero_to > old_bits_size) {
      Block zeros(static_cast<uint64_t>(zero_to - old_bits_size));
      if (!zeros.data)
        return false;
      ntfs_io_req req =
          ntfs_make_req(0, zeros.data, static_cast<uint64_t>(zero_to - old_bits_size));
      old_bits->initialized = old_bits->size = zero_to;
      if (ntfs_attr_transfer(&target->mft_ino->ino, old_bits, static_cast<uint64_t>(old_bits_size),
                             &req))
        return false;
    }
    // Records between the old data size and the allocation become empty records.
    if (gap_from < shift) {
      Block rec(static_cast<uint64_t>(rs));
      if (!rec.data)
        return false;
      ntfs_attr_desc *old_data = ntfs_find_attr(&target->mft_ino->ino, kNtfsAttrData, nullptr);
      // Raises the open $MFT's sizes in memory so that the records up to its allocation lie within
      // its data while they are written.
      old_data->size = old_data->initialized = old_data->allocated;
      for (int64_t n = gap_from; n < shift; ++n) {
        // The buffer is formatted again for each record because ntfs_apply_fixups puts the update
        // sequence into its sectors. In the example above this writes records 256 to 319.
        ntfs_format_record(rec.data, static_cast<uint32_t>(rs), target->engine->sector_size, 0, 0);
        ntfs_put16(rec.data, ntfs_rec::kHeaderSize, 0);
        if (ntfs_apply_fixups(rec.data, static_cast<uint32_t>(rs), target->engine->sector_size) ||
            ntfs_write_mft_record(target, n, rec.data))
          return false;
      }
    }
    return ntfs_update_inode_at_mft(&mft.ino) == 0;
  };
  bool written = write();
  // The reload also undoes the sizes raised in memory when a write failed. `*record_shift` is set
  // on success alone.
  if (!reload_mft(target) || !written)
    return 0;
  *record_shift = shift;
  return 1;
}

int ntfs_update_mftmirr(ntfs_vol_a *vol) {
  if (!vol || !vol->mft_ino || ntfs_a_open_mirror(vol))
    return 0;
  ntfs_attr_desc *mirror = ntfs_lookup_attr(vol->mirror_ino, kNtfsAttrData, nullptr);
  auto rs = static_cast<uint64_t>(vol->mft_record_size);
  if (!mirror || mirror->size < static_cast<int64_t>(rs))
    return 0;
  // $MFTMirr holds the first four records, or a whole cluster of them when more fit.
  uint64_t most = 4 * rs > static_cast<uint64_t>(vol->cluster_size)
                      ? 4 * rs
                      : static_cast<uint64_t>(vol->cluster_size);
  // With 1024-byte records, 4096-byte clusters allow 4096 bytes (4 records) and 16 KiB clusters
  // allow 16,384 (16 records). A longer mirror would make the copy below overwrite clusters with
  // records that do not belong in a mirror.
  if (static_cast<uint64_t>(mirror->size) > most) {
    ntfs_error("$MFTMirr is %llu bytes, more than the %llu it mirrors: the volume is damaged\n",
               static_cast<unsigned long long>(mirror->size),
               static_cast<unsigned long long>(most));
    return 0;
  }
  // Whole records are copied from $MFT as it is now, so this has to run after the last change to
  // the first records, such as the new record 0 from ntfs_merge_mft_runs.
  auto count = static_cast<int32_t>(static_cast<uint64_t>(mirror->size) / rs);
  Block records(static_cast<uint64_t>(count) * rs);
  if (!records.data || ntfs_read_mft_records(vol, 0, records.data, count))
    return 0;
  ntfs_io_req req = ntfs_make_req(0, records.data, static_cast<uint64_t>(count) * rs);
  return !ntfs_attr_transfer(&vol->mirror_ino->ino, mirror, 0, &req) && req.count == count * rs ? 1
                                                                                                : 0;
}

// --- renumbering ---

int ntfs_renumber_root_entries(ntfs_ino_a *ino, int64_t r) {
  // Changes the root value in memory; the caller writes the record. The other half of the index is
  // done by ntfs_renumber_block_entries.
  RenumberNodes job{r, false, true, false, false};
  return ntfs_a_index_nodes(ino, "$I30", renumber_node, &job, 0) >= 0 && !job.bad ? 1 : 0;
}

// A directory small enough to live in its root has no blocks, and that is a success. Otherwise the
// changed blocks are written in place during the walk, so a repeated call would shift their
// references again.
int ntfs_renumber_block_entries(ntfs_ino_a *ino, int64_t r) {
  if (!ntfs_lookup_attr(ino, kNtfsAttrIndexAllocation, "$I30"))
    return 1;
  RenumberNodes job{r, false, false, true, false};
  return ntfs_a_index_nodes(ino, "$I30", renumber_node, &job, 0) >= 0 && !job.bad ? 1 : 0;
}

int ntfs_renumber_file(ntfs_ino_a *ino, int64_t c, int64_t r, uint8_t *bitmap, uint64_t bytes) {
  return ino && ino->ino.record && renumber_record(ino, c, r, false, bitmap, bytes) ? 1 : 0;
}

int ntfs_renumber_directory(ntfs_ino_a *ino, int64_t c, int64_t r, uint8_t *bitmap,
                            uint64_t bytes) {
  if (!ino || !ino->ino.record)
    return 0;
  // The blocks are done with the base record alone. If extension records triggered the walk too, r
  // would be added to the same entries more than once.
  bool base = (ntfs_get64(ino->ino.record, ntfs_rec::kBaseRecord) & kNtfsRefRecordMask) == 0;
  if (base && ntfs_lookup_attr(ino, kNtfsAttrIndexRoot, "$I30")) {
    // The blocks are rewritten through the directory's allocation where it lies now, which
    // may be described by other records: read the directory whole for them.
    auto *vol = static_cast<ntfs_vol_a *>(ino->ino.vol->owner);
    Inode whole;
    if (!vol || ntfs_read_inode(&whole.ino, vol, static_cast<int32_t>(ino->ino.record_no)) ||
        !ntfs_renumber_block_entries(&whole.ino, r))
      return 0;
  }
  return renumber_record(ino, c, r, true, bitmap, bytes) ? 1 : 0;
}

// Owner, quota charge and USN refer to tables and a journal of the volume the record came from, so
// they are zeroed. The value must already have the full length, as ntfs_fix_std_info makes sure
// before it calls this.
void ntfs_reset_std_info_ids(uint8_t *value, uint32_t security_id) {
  ntfs_put32(value, ntfs_sinfo::kOwnerId, 0);
  ntfs_put32(value, ntfs_sinfo::kSecurityId, security_id);
  ntfs_put64(value, ntfs_sinfo::kQuotaCharged, 0);
  ntfs_put64(value, ntfs_sinfo::kUsn, 0);
}

int ntfs_fix_std_info(ntfs_ino_a *ino, uint32_t security_id) {
  ntfs_attr_desc *si = ntfs_lookup_attr(ino, kNtfsAttrStandardInformation, nullptr);
  if (!si || !si->resident || si->size < static_cast<int64_t>(ntfs_sinfo::kSizeNt30))
    return 0;
  // The older, shorter form ends before the ids, so it is enlarged first. The attribute owns its
  // value, hence the old buffer is freed after the copy, and the three sizes move together.
  if (si->size < static_cast<int64_t>(ntfs_sinfo::kSize)) {
    auto *grown = static_cast<uint8_t *>(ntfs_alloc_bytes(ntfs_sinfo::kSize));
    if (!grown)
      return 0;
    memcpy(grown, si->value, static_cast<size_t>(si->size));
    ntfs_free(si->value);
    si->value = grown;
    si->size = si->allocated = si->initialized = ntfs_sinfo::kSize;
  }
  ntfs_put32(si->value, ntfs_sinfo::kFileAttributes,
             ntfs_get32(si->value, ntfs_sinfo::kFileAttributes) & ~kNtfsFileAttrReparsePoint);
  ntfs_reset_std_info_ids(si->value, security_id);
  return 1;
}

namespace {

struct Repoint {
  uint64_t old_record;
  uint64_t reference;
  bool found;
};

// Goes on after a match, because one record can have two entries in a directory, a long name and a
// DOS name. The whole reference is replaced, sequence number included; the names stay, so the
// order of the entries is unaffected.
int repoint_node(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  auto *job = static_cast<Repoint *>(user);
  bool changed = false;
  for (uint32_t off = first; ntfs_index_entry_ok(node, off, end);
       off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    if ((ntfs_get64(node, off) & kNtfsRefRecordMask) == job->old_record) {
      ntfs_put64(node, off, job->reference);
      job->found = changed = true;
    }
  }
  return changed ? 1 : 0;
}

} // namespace

int ntfs_repoint_root_entry(ntfs_ino_a *dir, uint64_t old_record, uint64_t new_reference) {
  ntfs_attr_desc *root = ntfs_lookup_attr(dir, kNtfsAttrIndexRoot, "$I30");
  if (!root || !root->resident)
    return 0;
  // The root value is changed in memory: keep a copy to tell whether it changed.
  Block before(static_cast<uint64_t>(root->size));
  if (!before.data)
    return 0;
  memcpy(before.data, root->value, static_cast<size_t>(root->size));
  Repoint job{old_record, new_reference, false};
  if (ntfs_a_index_nodes(dir, "$I30", repoint_node, &job, 0) < 0 || !job.found)
    return 0;
  root = ntfs_lookup_attr(dir, kNtfsAttrIndexRoot, "$I30");
  // An entry found in a block was already written by the walk, and then the root is unchanged and
  // the record needs no write. Comparing at the root's size works because a replaced reference
  // does not change an entry's length.
  if (memcmp(before.data, root->value, static_cast<size_t>(root->size)) != 0 &&
      ntfs_update_inode_mft(dir))
    return 0;
  return 1;
}

// Gives a security id that the volume's $Secure already knows, for use where a folder has none of
// its own. 0 means that none could be read.
uint32_t ntfs_sdh_first_security_id(ntfs_vol_a *vol) {
  Inode secure;
  if (!vol || ntfs_read_inode(&secure.ino, vol, kNtfsSysSecure))
    return 0;
  struct First {
    uint32_t id = 0;
    bool blocks = false;
  } first;
  first.blocks = ntfs_lookup_attr(&secure.ino, kNtfsAttrIndexAllocation, "$SDH") != nullptr;
  auto visit = [](uint8_t *node, uint32_t from, uint32_t end, int64_t vcn, void *user) {
    auto *f = static_cast<First *>(user);
    if (f->blocks && vcn < 0)
      return 0; // with blocks, the first entries are in the first block
    constexpr uint32_t kSecurityId = ntfs_ientry::kKey + ntfs_sdh::kSecurityId;
    // The id is read when it lies inside both the node and the entry and the entry is not the end
    // marker. The -1 below just stops the walk early; its result is ignored and `id` tells whether
    // something was found.
    if (from + kSecurityId + 4 <= end && !(node[from + ntfs_ientry::kFlags] & ntfs_ientry::kLast) &&
        ntfs_get16(node, from + ntfs_ientry::kLength) >= kSecurityId + 4) {
      f->id = ntfs_get32(node, from + kSecurityId);
      return -1;
    }
    // An empty block sends the walk on to the next one. Without blocks the root was the sole place
    // to look, so the walk stops.
    return f->blocks ? 0 : -1;
  };
  ntfs_a_index_nodes(&secure.ino, "$SDH", visit, &first, 1);
  return first.id;
}

// Changes the cluster of the first run of the directory's index allocation and nothing else: its
// length and the later runs stay. The caller must see to it that the index data is at `lcn`.
int ntfs_set_dir_alloc_lcn(ntfs_ino_a *ino, int64_t lcn) {
  auto *vol = ino ? static_cast<ntfs_vol_a *>(ino->ino.vol->owner) : nullptr;
  if (!vol || lcn <= 0)
    return 0;
  // The record that holds the allocation's first extent: by the attribute list, or the
  // inode's own.
  uint32_t holder = ino->ino.record_no;
  ntfs_attr_desc *list = ntfs_lookup_attr(ino, kNtfsAttrAttributeList, nullptr);
  if (list) {
    if (list->size <= 0 || list->size > (1 << 24))
      return 0;
    Block bytes(static_cast<uint64_t>(list->size));
    if (!bytes.data)
      return 0;
    ntfs_io_req req = ntfs_make_req(1, bytes.data, static_cast<uint64_t>(list->size));
    if (ntfs_attr_transfer(&ino->ino, list, 0, &req) ||
        req.count != static_cast<uint64_t>(list->size))
      return 0;
    for (uint64_t pos = 0; pos + ntfs_alist::kSize <= req.count;) {
      uint32_t len = ntfs_get16(bytes.data, pos + ntfs_alist::kLength);
      if (len < ntfs_alist::kSize || len > req.count - pos)
        return 0;
      const uint8_t *e = bytes.data + pos;
      // The first extent is the entry whose lowest VCN is 0. The name is compared as 4 UTF-16
      // units, 8 bytes, after a check that they lie within the entry.
      if (ntfs_get32(e, ntfs_alist::kType) == kNtfsAttrIndexAllocation &&
          ntfs_get64(e, ntfs_alist::kLowestVcn) == 0 && e[ntfs_alist::kNameLength] == 4 &&
          static_cast<uint32_t>(e[ntfs_alist::kNameOffset]) + 8 <= len &&
          memcmp(e + e[ntfs_alist::kNameOffset], u"$I30", 8) == 0) {
        holder = static_cast<uint32_t>(ntfs_get64(e, ntfs_alist::kReference) & 0xFFFFFFFF);
        break;
      }
      pos += len;
    }
  }
  Inode rec;
  // Reads the holding record by itself, without the rest of the file, so that the update below
  // rewrites this one record.
  if (ntfs_read_inode_base(&rec.ino, vol, static_cast<int32_t>(holder)))
    return 0;
  ntfs_attr_desc *alloc = ntfs_lookup_attr(&rec.ino, kNtfsAttrIndexAllocation, "$I30");
  if (!alloc || alloc->resident || alloc->run_count == 0 || alloc->runs[0].cluster < 0)
    return 0;
  alloc->runs[0].cluster = lcn;
  return ntfs_update_inode_mft(&rec.ino) == 0 ? 1 : 0;
}

// --- removal from a copy's bitmaps ---

int ntfs_drop_file(ntfs_ino_a *ino, uint8_t *cluster_bitmap, uint64_t bytes, uint8_t *mft_bitmap,
                   uint64_t mft_bytes) {
  if (!ino || !ino->ino.record)
    return 0;
  auto *vol = static_cast<ntfs_vol_a *>(ino->ino.vol->owner);
  ntfs_ino *i = &ino->ino;
  // Wipes the extension records and clears their bits but leaves the base record, which the caller
  // still has to deal with; drop_tree wipes it last.
  for (uint32_t k = 0; k < i->record_count; ++k) {
    uint32_t n = i->records[k];
    if (n == i->record_no)
      continue;
    if (!vol || !wipe_raw(vol, n))
      return 0;
    clear_bit_in(mft_bitmap, mft_bytes, n);
  }
  // Works from the run lists in memory, so it does not matter that the extension records they came
  // from are already wiped.
  release_all(i, cluster_bitmap, bytes);
  return 1;
}

namespace {

struct Children {
  uint64_t *records = nullptr;
  uint64_t count = 0;
  ~Children() { ntfs_free(records); }
  Children() = default;
  Children(const Children &) = delete;
  Children &operator=(const Children &) = delete;
};

int collect_children(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  auto *kids = static_cast<Children *>(user);
  for (uint32_t off = first; ntfs_index_entry_ok(node, off, end);
       off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    // Grows by 64 numbers when the count is a multiple of 64: 0 to 512 bytes at the first entry,
    // 512 to 1024 at the 65th. After a failure the old array is still held and the destructor
    // frees it.
    if (kids->count % 64 == 0) {
      auto *grown = static_cast<uint64_t *>(
          ntfs_realloc_bytes(kids->records, kids->count * 8, (kids->count + 64) * 8));
      if (!grown)
        return NTFS_A_NOMEM;
      kids->records = grown;
    }
    kids->records[kids->count++] = ntfs_get64(node, off) & kNtfsRefRecordMask;
  }
  return 0;
}

// Removes the children before the directory, whose own record is wiped at the end. The clusters of
// `dir` must already have been released with ntfs_drop_file, as is done for each child before the
// recursion.
int drop_tree(ntfs_ino_a *dir, uint8_t *mft_bitmap, uint64_t mft_bytes, uint8_t *cluster_bitmap,
              uint64_t bytes, int depth) {
  auto *vol = static_cast<ntfs_vol_a *>(dir->ino.vol->owner);
  if (!vol || depth > kMaxDepth)
    return 0;
  Children kids;
  // The record numbers are gathered before anything is wiped, so the index is not being walked
  // while the tree below it changes. Damaged blocks are passed over.
  if (ntfs_a_index_nodes(dir, "$I30", collect_children, &kids, 1) < 0)
    return 0;
  for (uint64_t k = 0; k < kids.count; ++k) {
    uint64_t n = kids.records[k];
    // A system record or the directory itself is never dropped through an entry.
    if (n < kNtfsFirstUserRecord || n == dir->ino.record_no || n > 0x7FFFFFFF)
      continue;
    Inode child;
    // A child with two names is listed twice, and the second time its record is already blank and
    // cannot be read. Clearing its bit again does no harm.
    if (ntfs_read_inode(&child.ino, vol, static_cast<int32_t>(n))) {
      clear_bit_in(mft_bitmap, mft_bytes, n);
      continue;
    }
    if (!ntfs_drop_file(&child.ino, cluster_bitmap, bytes, mft_bitmap, mft_bytes))
      return 0;
    // The record is still in memory after ntfs_drop_file, which leaves the base record alone, so
    // its flags can decide whether to descend.
    if ((ntfs_get16(child.ino.ino.record, ntfs_rec::kFlags) &
         (ntfs_rec::kInUse | ntfs_rec::kDirectory)) == (ntfs_rec::kInUse | ntfs_rec::kDirectory)) {
      if (!drop_tree(&child.ino, mft_bitmap, mft_bytes, cluster_bitmap, bytes, depth + 1))
        return 0;
    } else {
      if (!wipe_raw(vol, static_cast<uint32_t>(n)))
        return 0;
      clear_bit_in(mft_bitmap, mft_bytes, n);
    }
  }
  if (!wipe_raw(vol, dir->ino.record_no))
    return 0;
  clear_bit_in(mft_bitmap, mft_bytes, dir->ino.record_no);
  return 1;
}

} // namespace

int ntfs_drop_subtree(ntfs_ino_a *dir, uint8_t *mft_bitmap, uint64_t mft_bytes,
                      uint8_t *cluster_bitmap, uint64_t bytes) {
  // The clusters of `dir` itself are not released here; ntfs_drop_extend shows the order, with
  // ntfs_drop_file first.
  if (!dir || !dir->ino.record)
    return 0;
  return drop_tree(dir, mft_bitmap, mft_bytes, cluster_bitmap, bytes, 0);
}

int ntfs_drop_extend(ntfs_vol_a *vol, uint8_t *mft_bitmap, uint64_t mft_bytes,
                     uint8_t *cluster_bitmap, uint64_t bytes) {
  Inode extend;
  if (!vol || ntfs_read_inode(&extend.ino, vol, kNtfsSysExtend))
    return 0;
  if (!ntfs_drop_file(&extend.ino, cluster_bitmap, bytes, mft_bitmap, mft_bytes))
    return 0;
  return ntfs_drop_subtree(&extend.ino, mft_bitmap, mft_bytes, cluster_bitmap, bytes);
}

int ntfs_wipe_free_records(ntfs_vol_a *vol, int64_t first, int64_t count) {
  if (!vol || !vol->mft_ino || first < 0 || count < 0)
    return 0;
  uint64_t size;
  uint8_t *bits = read_mft_bitmap(vol, &size);
  if (!bits)
    return 0;
  ntfs_attr_desc *data = ntfs_lookup_attr(vol->mft_ino, kNtfsAttrData, nullptr);
  int64_t records = data ? data->size / vol->mft_record_size : 0;
  int ok = 1;
  // The range is cut at the end of $MFT's data. A record whose number lies past the end of the
  // bitmap counts as free and is wiped.
  for (int64_t n = first; ok && n < first + count && n < records; ++n) {
    if (static_cast<uint64_t>(n) / 8 < size && bit_is_set(bits, static_cast<uint64_t>(n)))
      continue;
    if (n < kNtfsFirstUserRecord)
      continue; // the system records stay whatever their bits say
    ok = wipe_raw(vol, static_cast<uint32_t>(n)) ? 1 : 0;
  }
  ntfs_free(bits);
  return ok;
}

// --- the graft and the records step ---

int ntfs_graft_root(ntfs_ino_a *folder, ntfs_ino_a *source_root, int64_t r, int64_t c,
                    uint8_t *bitmap, uint64_t bytes) {
  if (!folder || !source_root || !folder->ino.record || !source_root->ino.record)
    return 0;
  auto *target = static_cast<ntfs_vol_a *>(folder->ino.vol->owner);
  if (!target)
    return 0;
  ntfs_ino_a *root = source_root;
  // Taken before the folder's record is wiped at the end. When it has none, the first id in the
  // target's $Secure is used.
  uint32_t security_id = ntfs_security_id(folder);
  if (!security_id)
    security_id = ntfs_sdh_first_security_id(target);
  // The index first, where its blocks lie now: user entries renumbered, system ones out.
  {
    auto *source = static_cast<ntfs_vol_a *>(root->ino.vol->owner);
    Inode whole;
    if (!source || ntfs_read_inode(&whole.ino, source, kNtfsSysRoot))
      return 0;
    // Blocks are renumbered through an inode that holds the complete directory, before any run is
    // shifted. `source_root` itself stays the plain record that is changed and written below.
    RenumberNodes blocks{r, true, false, true, false};
    if (ntfs_lookup_attr(&whole.ino, kNtfsAttrIndexAllocation, "$I30") &&
        (ntfs_a_index_nodes(&whole.ino, "$I30", renumber_node, &blocks, 0) < 0 || blocks.bad))
      return 0;
  }
  RenumberNodes top{r, true, true, false, false};
  // fit_root must follow the walk: with system entries gone, the root's value is longer than its
  // index length says.
  if (ntfs_a_index_nodes(root, "$I30", renumber_node, &top, 0) < 0 || top.bad || !fit_root(root))
    return 0;
  // The record: the folder's name and security, no object id or descriptor of its own.
  ntfs_attr_desc *si = ntfs_lookup_attr(root, kNtfsAttrStandardInformation, nullptr);
  // Clears the attributes the source's root had as a volume root, so that the folder does not
  // inherit them.
  if (si && si->resident && si->size >= static_cast<int64_t>(ntfs_sinfo::kFileAttributes + 4))
    ntfs_put32(si->value, ntfs_sinfo::kFileAttributes, 0);
  if (!ntfs_fix_std_info(root, security_id) || !rewrite_attr_list(root, r, false))
    return 0;
  drop_attrs(root, false, bitmap, bytes);
  ntfs_attr_desc *own_name = ntfs_lookup_attr(root, kNtfsAttrFileName, nullptr);
  if (!own_name)
    return 0;
  // The id is saved before the names go, so that the folder's name can take over the instance
  // number of the name it replaces.
  uint32_t name_id = own_name->instance;
  while (ntfs_remove_attr(root, kNtfsAttrFileName, nullptr)) {
  }
  if (!ntfs_take_file_name(root, folder, name_id))
    return 0;
  shift_lcns(&root->ino, c);
  ntfs_ino *ri = &root->ino;
  if (ntfs_get16(ri->record, ntfs_rec::kUsaOffset) >= ntfs_rec::kHeaderSize31)
    ntfs_put32(ri->record, ntfs_rec::kRecordNumber, static_cast<uint32_t>(kNtfsSysRoot + r));
  if (ntfs_update_inode_mft(root))
    return 0;
  // The folder's entry in the target's root now names the grafted record.
  Inode target_root;
  if (ntfs_read_inode(&target_root.ino, target, kNtfsSysRoot))
    return 0;
  // With r = 320 and sequence 5 this is 0x0005000000000145, record 325. The entry is changed after
  // the grafted record was written, so it does not name a record that is still to come.
  uint64_t reference = static_cast<uint64_t>(5 + r) | (static_cast<uint64_t>(ri->sequence) << 48);
  if (!ntfs_repoint_root_entry(&target_root.ino, folder->ino.record_no, reference))
    return 0;
  // The folder's old record goes, with whatever clusters it held.
  for (uint32_t i = 0; i < folder->ino.attr_count; ++i) {
    const ntfs_attr_desc &a = folder->ino.attrs[i];
    for (uint32_t k = 0; !a.resident && k < a.run_count; ++k)
      if (a.runs[k].cluster >= 0 &&
          ntfs_deallocate_clusters(target, a.runs[k].cluster, a.runs[k].length))
        return 0;
  }
  return ntfs_wipe_own_record(folder) == 0 ? 1 : 0;
}

int ntfs_merge_volume_records(ntfs_vol_a *target, ntfs_vol_a *source, int64_t cluster_shift,
                              int64_t record_shift, uint8_t *cluster_bitmap, uint64_t bitmap_bytes,
                              const char16_t *folder_name, uint32_t folder_name_length) {
  // A shift below 16 would put the source's records onto the target's system records.
  if (!target || !source || !target->mft_ino || !source->mft_ino || !cluster_bitmap ||
      record_shift < kNtfsFirstUserRecord || cluster_shift < 0)
    return 0;
  auto rs = static_cast<int64_t>(source->mft_record_size);
  ntfs_attr_desc *sdata = ntfs_lookup_attr(source->mft_ino, kNtfsAttrData, nullptr);
  ntfs_attr_desc *tdata = ntfs_lookup_attr(target->mft_ino, kNtfsAttrData, nullptr);
  if (!sdata || !tdata)
    return 0;
  int64_t count = sdata->size / rs;
  // The target's $MFT must already hold the source's records behind the shift.
  if (tdata->size < (record_shift + count) * rs || record_shift + count > 0x7FFFFFFF)
    return 0;
  ntfs_ino_a *folder = ntfs_find_root_dir(target, folder_name, folder_name_length);
  if (!folder)
    return 0;
  // ntfs_find_root_dir hands over an allocated inode, so its contents are released first and the
  // structure itself afterwards.
  struct FolderScope {
    ntfs_ino_a *f;
    ~FolderScope() {
      ntfs_release_inode(f);
      ntfs_free(f);
    }
  } folder_scope{folder};
  uint64_t entries = 0;
  // The folder's record is given up for the source's root, so entries in its index would be lost.
  // It must be empty.
  if (ntfs_a_index_nodes(folder, "$I30", count_all_entries, &entries, 0) < 0 || entries)
    return 0;
  uint64_t tsize, ssize;
  uint8_t *tbits = read_mft_bitmap(target, &tsize);
  uint8_t *sbits = read_mft_bitmap(source, &ssize);
  struct BitsScope {
    uint8_t *a, *b;
    ~BitsScope() {
      ntfs_free(a);
      ntfs_free(b);
    }
  } bits_scope{tbits, sbits};
  if (!tbits || !sbits || tsize * 8 < static_cast<uint64_t>(record_shift + count))
    return 0;
  // Everything is checked before the first write: the source's root can be grafted and
  // every record in use can be read.
  {
    Inode root;
    bool blocked = false;
    if (ntfs_read_inode(&root.ino, source, kNtfsSysRoot) ||
        ntfs_a_index_nodes(&root.ino, "$I30", system_entry_with_subnode, &blocked, 0) < 0 ||
        blocked)
      return 0;
    // Reads each record marked in use once, and stops the merge while both volumes are still
    // unchanged if one of them cannot be opened.
    for (int64_t n = kNtfsFirstUserRecord; n < count; ++n) {
      if (static_cast<uint64_t>(n) / 8 >= ssize || !bit_is_set(sbits, static_cast<uint64_t>(n)))
        continue;
      Inode probe;
      if (ntfs_read_inode_base(&probe.ino, source, static_cast<int32_t>(n)))
        return 0;
    }
  }
  // The source's own allocation must never run while its records move: its $Bitmap is
  // not the bitmap that will count.
  ntfs_ino *source_bitmap = source->engine->bitmap_ino;
  source->engine->bitmap_ino = nullptr;
  struct BitmapScope {
    ntfs_vol *v;
    ntfs_ino *b;
    ~BitmapScope() { v->bitmap_ino = b; }
  } bitmap_scope{source->engine, source_bitmap};
  // The copy starts with no source record in use; the bits are set one by one as records are
  // finished. With 56 bytes and a shift of 320, bits 320 to 447 are cleared.
  ntfs_fill_bit_range(tbits, static_cast<uint64_t>(record_shift),
                      tsize * 8 - static_cast<uint64_t>(record_shift), 0);
  // The record number and security id are kept now because ntfs_graft_root wipes the folder's
  // record.
  uint64_t folder_record = folder->ino.record_no;
  uint32_t folder_security = ntfs_security_id(folder);
  if (!folder_security)
    folder_security = ntfs_sdh_first_security_id(target);
  // No longer a volume: its boot sector and its record 0 go.
  {
    Block zeros(static_cast<uint64_t>(source->cluster_size));
    ntfs_io_req req = ntfs_make_req(0, zeros.data, static_cast<uint64_t>(source->cluster_size));
    // Later reads and writes of source records still work after this, since they go through the
    // $MFT inode that is open in memory.
    if (!zeros.data || ntfs_cluster_io(source, 0, 0, &req) || !wipe_raw(source, 0))
      return 0;
  }
  // Comes before the loop, which blanks the system records and with them the $Extend index needed
  // to find its children. The dropped records lose their bits in `sbits`, so the loop treats them
  // as free.
  if (!ntfs_drop_extend(source, sbits, ssize, cluster_bitmap, bitmap_bytes))
    return 0;
  {
    Inode root;
    if (ntfs_read_inode_base(&root.ino, source, kNtfsSysRoot) ||
        !ntfs_graft_root(folder, &root.ino, record_shift, cluster_shift, cluster_bitmap,
                         bitmap_bytes))
      return 0;
  }
  // `tbits` was read before the graft, so without this the final write would mark the folder's
  // wiped record as in use. The grafted root gets its bit here because the loop skips record 5.
  clear_bit_in(tbits, tsize, folder_record);
  ntfs_bit_set(tbits, static_cast<uint64_t>(record_shift + kNtfsSysRoot));
  uint64_t done = 0;
  for (int64_t n = 0; n < count; ++n) {
    auto un = static_cast<uint64_t>(n);
    // This step covers 60 to 95 percent: at 50 of 100 records it gives 60 + 1750 / 100 = 77.
    uint64_t percent = 60 + 35 * ++done / static_cast<uint64_t>(count);
    LibReportProgress(percent, 100);
    if (n == kNtfsSysRoot)
      continue;
    bool in_use = un / 8 < ssize && bit_is_set(sbits, un);
    if (n < kNtfsFirstUserRecord) {
      // The source's system files: their clusters go, their records are blanked ($MFT's
      // data now belongs to the target).
      // $BadClus's clusters stay marked: they are no place for anyone's data.
      Inode sys;
      // A record that cannot be read here, such as $Extend after ntfs_drop_extend, has no runs to
      // release and is simply blanked.
      if (n != kNtfsSysMft && n != kNtfsSysBadClus &&
          ntfs_read_inode_base(&sys.ino, source, static_cast<int32_t>(n)) == 0)
        release_all(&sys.ino.ino, cluster_bitmap, bitmap_bytes);
      if (n != kNtfsSysMft && !wipe_raw(source, static_cast<uint32_t>(n)))
        return 0;
      continue;
    }
    if (!in_use) {
      // Free records are blanked too, since they are now part of the target's $MFT.
      if (!wipe_raw(source, static_cast<uint32_t>(n)))
        return 0;
      continue;
    }
    Inode rec;
    if (ntfs_read_inode_base(&rec.ino, source, static_cast<int32_t>(n)))
      return 0;
    ntfs_ino *ri = &rec.ino.ino;
    uint64_t base = ntfs_get64(ri->record, ntfs_rec::kBaseRecord) & kNtfsRefRecordMask;
    // Extension records of the root are let through: the root lives on as the grafted folder, so
    // they are renumbered like those of a user file.
    if (base && base < kNtfsFirstUserRecord && base != kNtfsSysRoot) {
      // An extension record of a system file: its runs went with that file.
      if (base != kNtfsSysMft)
        release_all(ri, cluster_bitmap, bitmap_bytes);
      if (!wipe_raw(source, static_cast<uint32_t>(n)))
        return 0;
      continue;
    }
    // For an extension record the type comes from its base record, so that the same attribute
    // types are dropped in all records of one file.
    int flags = base ? record_flags(source, static_cast<uint32_t>(base))
                     : ntfs_get16(ri->record, ntfs_rec::kFlags);
    bool directory = flags >= 0 && (flags & ntfs_rec::kDirectory);
    int ok = directory ? ntfs_renumber_directory(&rec.ino, cluster_shift, record_shift,
                                                 cluster_bitmap, bitmap_bytes)
                       : ntfs_renumber_file(&rec.ino, cluster_shift, record_shift, cluster_bitmap,
                                            bitmap_bytes);
    if (!ok)
      return 0;
    // An extension record left without attributes is given up. rewrite_attr_list drops the same
    // types from the list, so the base record no longer refers to it.
    if (base && ri->attr_count == 0) {
      if (!wipe_raw(source, static_cast<uint32_t>(n)))
        return 0;
      continue;
    }
    // $STANDARD_INFORMATION belongs to the base record, so extension records skip this step.
    if (!base && !ntfs_fix_std_info(&rec.ino, folder_security))
      return 0;
    if (ntfs_update_inode_mft(&rec.ino))
      return 0;
    ntfs_bit_set(tbits, static_cast<uint64_t>(record_shift + n));
  }
  // Written once, after the records themselves. An earlier return leaves the target's bitmap as it
  // was apart from what the graft did.
  return write_mft_bitmap(target, tbits, tsize) ? 1 : 0;
}

// --- the reparse-point index ---

namespace {

struct ReparseRenumber {
  int64_t r;
  bool root;
  bool bad;
};

int renumber_reparse_node(uint8_t *node, uint32_t first, uint32_t end, int64_t vcn, void *user) {
  auto *job = static_cast<ReparseRenumber *>(user);
  // The root and the blocks are handled by separate walks, as with RenumberNodes, and a node of
  // the other kind is passed over unchanged.
  if ((vcn < 0) != job->root)
    return 0;
  bool changed = false;
  for (uint32_t off = first;; off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    // A view-index entry: header, then its key (reparse tag, file reference).
    if (off + ntfs_ientry::kKey > end) {
      job->bad = true;
      break;
    }
    uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
    uint32_t key = ntfs_get16(node, off + ntfs_ientry::kKeyLength);
    // Entries are multiples of 8 and at least a header long, so the loop moves forward and stays
    // inside the node.
    if (len < ntfs_ientry::kKey || (len & 7) || len > end - off) {
      job->bad = true;
      break;
    }
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    if (key < ntfs_rkey::kSize || ntfs_ientry::kKey + key > len) {
      job->bad = true;
      break;
    }
    const uint32_t reference = off + ntfs_ientry::kKey + ntfs_rkey::kReference;
    // The reference is part of the sort key, but the same r is added throughout, so the entries
    // keep their order and stay where they are.
    ntfs_put64(node, reference, add_ref(ntfs_get64(node, reference), job->r));
    changed = true;
  }
  return changed && vcn >= 0 ? 1 : 0;
}

int count_view_entries(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  for (uint32_t off = first; off + ntfs_ientry::kKey <= end;) {
    uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
    if (len < ntfs_ientry::kKey || len > end - off ||
        (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast))
      break;
    ++*static_cast<uint64_t *>(user);
    off += len;
  }
  return 0;
}

// The result outlives the $Extend inode opened here and belongs to the caller, who gives it back
// through close_reparse. Null covers both an unreadable $Extend and a missing child.
ntfs_ino_a *open_reparse(ntfs_vol_a *vol) {
  Inode extend;
  if (ntfs_read_inode(&extend.ino, vol, kNtfsSysExtend))
    return nullptr;
  return ntfs_find_child(&extend.ino, u"$Reparse", 8, 0);
}

void close_reparse(ntfs_ino_a *ino) {
  if (ino) {
    ntfs_release_inode(ino);
    ntfs_free(ino);
  }
}

} // namespace

int ntfs_reparse_has_entries(ntfs_ino_a *reparse) {
  if (ntfs_lookup_attr(reparse, kNtfsAttrIndexAllocation, "$R"))
    return 1;
  ntfs_attr_desc *root = ntfs_lookup_attr(reparse, kNtfsAttrIndexRoot, "$R");
  // 48 bytes is an empty index root: 16 of root header, 16 of node header and 16 for the end
  // entry. An index with an allocation counts as having entries even if its blocks are empty.
  return root && root->size > 48 ? 1 : 0;
}

int ntfs_renumber_reparse_root(ntfs_ino_a *reparse, int64_t r) {
  ReparseRenumber job{r, true, false};
  return ntfs_a_index_nodes(reparse, "$R", renumber_reparse_node, &job, 0) >= 0 && !job.bad ? 1 : 0;
}

int ntfs_renumber_reparse_blocks(ntfs_ino_a *reparse, int64_t r) {
  if (!ntfs_lookup_attr(reparse, kNtfsAttrIndexAllocation, "$R"))
    return 1;
  ReparseRenumber job{r, false, false};
  return ntfs_a_index_nodes(reparse, "$R", renumber_reparse_node, &job, 0) >= 0 && !job.bad ? 1 : 0;
}

// Moves the source's "$R" index into the target's $Reparse record; the index blocks stay in their
// clusters. It finds the source's record through $Extend, so it must run before
// ntfs_merge_volume_records removes that directory.
int ntfs_move_reparse_index(ntfs_vol_a *target, ntfs_vol_a *source, int64_t r, int64_t c) {
  if (!target || !source || r < 0 || c < 0)
    return 0;
  ntfs_ino_a *from = open_reparse(source);
  if (!from)
    return 0;
  struct Close {
    ntfs_ino_a *a, *b = nullptr;
    ~Close() {
      close_reparse(a);
      close_reparse(b);
    }
  } scope{from};
  if (!ntfs_reparse_has_entries(from))
    return 1;
  ntfs_ino_a *to = scope.b = open_reparse(target);
  // Each side must fit in one record, since the attributes are moved between two records without
  // an attribute list.
  if (!to || from->ino.record_count > 1 || to->ino.record_count > 1)
    return 0;
  // The target's index must hold nothing: it is replaced whole.
  uint64_t entries = 0;
  if (ntfs_a_index_nodes(to, "$R", count_view_entries, &entries, 0) < 0 || entries)
    return 0;
  // The blocks are rewritten where the source's runs still find them, so both renumberings come
  // before shift_lcns.
  if (!ntfs_renumber_reparse_blocks(from, r) || !ntfs_renumber_reparse_root(from, r))
    return 0;
  shift_lcns(&from->ino, c);
  // The target's empty allocation and bitmap give their clusters back.
  for (uint32_t type : {kNtfsAttrIndexAllocation, kNtfsAttrBitmap}) {
    ntfs_attr_desc *old = ntfs_lookup_attr(to, static_cast<int32_t>(type), "$R");
    for (uint32_t k = 0; old && !old->resident && k < old->run_count; ++k)
      if (old->runs[k].cluster >= 0 &&
          ntfs_deallocate_clusters(target, old->runs[k].cluster, old->runs[k].length))
        return 0;
  }
  for (uint32_t type : {kNtfsAttrIndexRoot, kNtfsAttrIndexAllocation, kNtfsAttrBitmap}) {
    ntfs_attr_desc *a = ntfs_lookup_attr(from, static_cast<int32_t>(type), "$R");
    if (a) {
      // Ownership passes to the target: the copy takes the name, value and runs, and the source's
      // descriptor is emptied so that releasing `from` does not free them.
      ntfs_attr_desc moved = *a;
      a->name = nullptr;
      a->value = nullptr;
      a->runs = nullptr;
      a->run_count = 0;
      if (!ntfs_put_attr(to, &moved))
        return 0;
    } else if (type != kNtfsAttrIndexRoot) {
      // The source has no such attribute, so the target's old one must go as well; its clusters
      // were given back above.
      ntfs_remove_attr(to, static_cast<int32_t>(type), "$R");
    }
  }
  ntfs_ino *t = &to->ino;
  // The moved attributes bring ids from another record that could clash with those here. Numbering
  // them from 0 makes them unique, and the next free id becomes the count.
  for (uint32_t i = 0; i < t->attr_count; ++i)
    t->attrs[i].instance = i;
  ntfs_put16(t->record, ntfs_rec::kNextInstance, static_cast<uint16_t>(t->attr_count));
  if (ntfs_update_inode_mft(to))
    return 0;
  // Wiped once the target's record is safely written. When ntfs_drop_extend later meets this child
  // it cannot read it, so the clusters of the moved index are not released in the bitmap.
  return ntfs_wipe_own_record(from) == 0 ? 1 : 0;
}
