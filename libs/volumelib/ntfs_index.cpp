// NTFS engine: directory lookup through the $I30 index (root and blocks), entry insertion
// with block and root splits, index block allocation, and directory listing.
#include <cstring>

#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

constexpr int kMaxDepth = 32;
constexpr uint32_t kLookupResult = 1008;

// The entry at `off` fits the node: header, length, key (name) when not the last entry.
bool ntfs_index_entry_ok(const uint8_t *node, uint32_t off, uint32_t end) {
  if (off + ntfs_ientry::kKey > end)
    return false;
  uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
  if (len < ntfs_ientry::kKey || (len & 7) || len > end - off)
    return false;
  uint8_t flags = node[off + ntfs_ientry::kFlags];
  if ((flags & ntfs_ientry::kSubNode) && len < ntfs_ientry::kKey + ntfs_ientry::kSubNodeVcnSize)
    return false;
  if (!(flags & ntfs_ientry::kLast)) {
    if (len < ntfs_ientry::kFileName ||
        ntfs_get16(node, off + ntfs_ientry::kKeyLength) < ntfs_fname::kName)
      return false;
    if (ntfs_ientry::kFileName + 2u * node[off + ntfs_ientry::kFileNameLength] > len)
      return false;
  }
  return true;
}

// Bytes per index VCN: clusters, or 512-byte units when an index block is smaller than a
// cluster (large-cluster volumes).
uint64_t ntfs_index_vcn_bytes(const ntfs_ino *dir) {
  return dir->vol->cluster_size <= dir->index_record_size ? dir->vol->cluster_size : 512;
}

static uint16_t fold(const ntfs_vol *vol, uint16_t c) {
  return c < vol->upcase_length ? vol->upcase[c] : c;
}

int ntfs_index_root_value(ntfs_ino *dir, uint8_t **value, uint32_t *size) {
  ntfs_attr_desc *root = ntfs_find_attr(dir, dir->vol->at_index_root, "$I30");
  if (!root || !root->resident || root->size < 48 ||
      root->size > static_cast<int64_t>(dir->vol->mft_record_size))
    return NTFS_ENOTDIR;
  *value = root->value;
  *size = static_cast<uint32_t>(root->size);
  return 0;
}

// The node of the root: entries from 32 up to 16 + index length.
bool ntfs_index_root_bounds(const uint8_t *value, uint32_t size, uint32_t *first, uint32_t *end) {
  *first = ntfs_iroot::kNodeHeader + ntfs_get32(value, ntfs_iroot::kEntriesOffset);
  uint64_t e = ntfs_iroot::kNodeHeader + uint64_t{ntfs_get32(value, ntfs_iroot::kIndexLength)};
  *end = static_cast<uint32_t>(e > size ? size : e);
  return *first >= ntfs_iroot::kSize && *first < *end;
}

bool ntfs_index_block_bounds(const uint8_t *block, uint32_t size, uint32_t *first, uint32_t *end) {
  *first = ntfs_indx::kNodeHeader + ntfs_get32(block, ntfs_indx::kEntriesOffset);
  uint64_t e = ntfs_indx::kNodeHeader + uint64_t{ntfs_get32(block, ntfs_indx::kIndexLength)};
  *end = static_cast<uint32_t>(e > size ? size : e);
  return *first >= 40 && *first < *end;
}

// Reads and checks one index block of the directory into a new buffer.
int ntfs_index_load_block(ntfs_ino *dir, int64_t vcn, uint8_t **out) {
  return ntfs_index_load_named(dir, "$I30", vcn, out);
}

int ntfs_index_load_named(ntfs_ino *dir, const char *name, int64_t vcn, uint8_t **out) {
  ntfs_vol *vol = dir->vol;
  uint32_t size = dir->index_record_size;
  if (vcn < 0 || size < 512 || size > 65536)
    return NTFS_EINVAL;
  auto *block = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!block)
    return NTFS_ENOMEM;
  ntfs_io_req req = ntfs_make_req(1, block, size);
  int err = ntfs_read_named_attr(dir, vol->at_index_allocation, name,
                                 static_cast<uint64_t>(vcn) * ntfs_index_vcn_bytes(dir), &req);
  if (err || req.count != size) {
    ntfs_debug(64, "read failed\n");
    ntfs_free(block);
    return NTFS_EIO;
  }
  if (!ntfs_check_fixups(vol, block, kNtfsIndexMagic, size) ||
      static_cast<int64_t>(ntfs_get64(block, ntfs_indx::kVcn)) != vcn) {
    ntfs_error("%x is not an index record\n", static_cast<unsigned>(vcn));
    ntfs_free(block);
    return NTFS_EINVAL;
  }
  *out = block;
  return 0;
}

int ntfs_index_store_block(ntfs_ino *dir, int64_t vcn, uint8_t *block) {
  return ntfs_index_store_named(dir, "$I30", vcn, block);
}

int ntfs_index_store_named(ntfs_ino *dir, const char *name, int64_t vcn, uint8_t *block) {
  ntfs_vol *vol = dir->vol;
  uint32_t size = dir->index_record_size;
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!copy)
    return NTFS_ENOMEM;
  memcpy(copy, block, size);
  int err = ntfs_set_fixups(copy, size, vol->sector_size);
  if (!err) {
    ntfs_io_req req = ntfs_make_req(0, copy, size);
    err = ntfs_write_named_attr(dir, vol->at_index_allocation, name,
                                static_cast<uint64_t>(vcn) * ntfs_index_vcn_bytes(dir), &req);
    if (!err && req.count != size)
      err = NTFS_EIO;
  }
  ntfs_free(copy);
  return err;
}

// Writes a directory's base record after its index root changed size or content.
static int store_dir_record(ntfs_ino *dir) {
  ntfs_record_store store{};
  int err = layout_inode(dir, &store);
  if (!err)
    err = ntfs_write_mft_record(dir->vol, dir->record_no, store.entries[0].record);
  if (!err)
    memcpy(dir->record, store.entries[0].record, dir->vol->mft_record_size);
  ntfs_record_store_free(&store);
  return err;
}

int ntfs_write_index_node(ntfs_index_walk *walk, uint8_t *node, uint32_t used) {
  ntfs_ino *dir = walk->dir;
  ntfs_vol *vol = dir->vol;
  if (walk->block == -1) {
    const auto length = static_cast<uint32_t>(used - ntfs_iroot::kNodeHeader);
    ntfs_put32(node, ntfs_iroot::kIndexLength, length);
    ntfs_put32(node, ntfs_iroot::kAllocatedSize, length);
    ntfs_attr_desc *root = ntfs_find_attr(dir, vol->at_index_root, "$I30");
    if (!root)
      return NTFS_ENOTDIR;
    int err = ntfs_set_attr_size(dir, root, used);
    if (err)
      return err;
    root = ntfs_find_attr(dir, vol->at_index_root, "$I30");
    memcpy(root->value, node, used);
    return store_dir_record(dir);
  }
  ntfs_put32(node, ntfs_indx::kIndexLength, static_cast<uint32_t>(used - ntfs_indx::kNodeHeader));
  return ntfs_index_store_block(dir, walk->block, node);
}

static int push_root_down(ntfs_index_walk *walk, const uint8_t *value, uint32_t first,
                          uint32_t end);

// Inserts the pending entry at `at` of the node (root value or block).
int ntfs_index_insert_entry(ntfs_index_walk *walk, uint8_t *node, uint32_t at) {
  ntfs_vol *vol = walk->dir->vol;
  bool root = walk->block == -1;
  uint32_t used = static_cast<uint32_t>(
      root ? ntfs_get32(node, ntfs_iroot::kIndexLength) + ntfs_iroot::kNodeHeader
           : ntfs_get32(node, ntfs_indx::kIndexLength) + ntfs_indx::kNodeHeader);
  uint32_t room = root ? vol->mft_record_size : walk->dir->index_record_size;
  uint8_t *work = node;
  if (used + walk->pending_size > room) {
    work = static_cast<uint8_t *>(ntfs_alloc_bytes(room + walk->pending_size));
    if (!work)
      return NTFS_ENOMEM;
    memcpy(work, node, used);
  }
  memmove(work + at + walk->pending_size, work + at, used - at);
  memcpy(work + at, walk->pending, walk->pending_size);
  used += walk->pending_size;
  ntfs_free(walk->pending);
  walk->pending = nullptr;
  walk->pending_size = 0;
  int err;
  if (root) {
    // A root that no longer fits its record hands all its entries down to a new block; a
    // pushed-up entry that came from a split below must never be dropped here.
    err = work == node ? ntfs_write_index_node(walk, node, used) : NTFS_E2BIG;
    if (err == NTFS_E2BIG)
      err = push_root_down(walk, work,
                           static_cast<uint32_t>(ntfs_iroot::kNodeHeader +
                                                 ntfs_get32(work, ntfs_iroot::kEntriesOffset)),
                           used);
  } else {
    err = work == node ? ntfs_write_index_node(walk, node, used)
                       : ntfs_split_index_block(walk, work, used);
  }
  if (work != node)
    ntfs_free(work);
  return err;
}

static int push_root_down(ntfs_index_walk *walk, const uint8_t *value, uint32_t first,
                          uint32_t end) {
  ntfs_ino *dir = walk->dir;
  int32_t saved = walk->block;
  walk->block = -1;
  int err = ntfs_alloc_index_block(walk);
  uint8_t *block = nullptr;
  if (!err)
    err = ntfs_index_load_block(dir, walk->new_block, &block);
  if (!err) {
    uint32_t block_first = static_cast<uint32_t>(ntfs_indx::kNodeHeader +
                                                 ntfs_get32(block, ntfs_indx::kEntriesOffset));
    uint32_t entries = end - first;
    if (end <= first || block_first + entries > dir->index_record_size) {
      err = NTFS_E2BIG;
    } else {
      memcpy(block + block_first, value + first, entries);
      block[ntfs_indx::kFlags] = value[ntfs_iroot::kFlags];
      walk->block = walk->new_block;
      err = ntfs_write_index_node(walk, block, block_first + entries);
    }
  }
  ntfs_free(block);
  if (!err) {
    // The root keeps one closing entry that points at the new block.
    uint8_t fresh[ntfs_iroot::kSize + ntfs_ientry::kKey + ntfs_ientry::kSubNodeVcnSize];
    uint8_t *last = fresh + ntfs_iroot::kSize;
    memcpy(fresh, value, ntfs_iroot::kSize);
    ntfs_put32(fresh, ntfs_iroot::kEntriesOffset, ntfs_iroot::kSize - ntfs_iroot::kNodeHeader);
    fresh[ntfs_iroot::kFlags] = ntfs_iroot::kLargeIndex;
    memset(last, 0, ntfs_ientry::kKey + ntfs_ientry::kSubNodeVcnSize);
    ntfs_put16(last, ntfs_ientry::kLength, ntfs_ientry::kKey + ntfs_ientry::kSubNodeVcnSize);
    last[ntfs_ientry::kFlags] = ntfs_ientry::kSubNode | ntfs_ientry::kLast;
    ntfs_put64(last, ntfs_ientry::kKey, static_cast<uint64_t>(walk->new_block));
    walk->block = -1;
    err = ntfs_write_index_node(walk, fresh, sizeof fresh);
  }
  walk->block = saved;
  return err;
}

int ntfs_split_index_block(ntfs_index_walk *walk, uint8_t *node, uint32_t used) {
  ntfs_ino *dir = walk->dir;
  if (walk->block == -1) {
    ntfs_error("Trying to split root");
    return NTFS_EOPNOTSUPP;
  }
  int32_t old_block = walk->block;
  int err = ntfs_alloc_index_block(walk);
  if (err)
    return err;
  uint32_t first =
      static_cast<uint32_t>(ntfs_indx::kNodeHeader + ntfs_get32(node, ntfs_indx::kEntriesOffset));
  uint32_t half = used / 2;
  uint32_t mid = first, p = first;
  while (p < used) {
    uint32_t len = ntfs_get16(node, p + ntfs_ientry::kLength);
    if (len < ntfs_ientry::kKey)
      return NTFS_EINVAL;
    if (p >= half)
      break;
    mid = p;
    p += len;
  }
  uint32_t upper = p;
  if (mid == upper || upper >= used)
    return NTFS_EINVAL;
  uint8_t *fresh;
  if ((err = ntfs_index_load_block(dir, walk->new_block, &fresh)) != 0)
    return err;
  uint32_t fresh_first =
      static_cast<uint32_t>(ntfs_indx::kNodeHeader + ntfs_get32(fresh, ntfs_indx::kEntriesOffset));
  if (fresh_first + (used - upper) > dir->index_record_size) {
    ntfs_free(fresh);
    return NTFS_E2BIG;
  }
  memcpy(fresh + fresh_first, node + upper, used - upper);
  fresh[ntfs_indx::kFlags] = node[ntfs_indx::kFlags];
  int32_t saved = walk->block;
  walk->block = walk->new_block;
  err = ntfs_write_index_node(walk, fresh, fresh_first + (used - upper));
  walk->block = saved;
  ntfs_free(fresh);
  if (err)
    return err;
  // The middle entry goes up, pointing at the old block that keeps the lower half.
  uint32_t mid_len = ntfs_get16(node, mid + ntfs_ientry::kLength);
  bool had_sub = node[mid + ntfs_ientry::kFlags] & ntfs_ientry::kSubNode;
  uint32_t up_len = had_sub ? mid_len : mid_len + ntfs_ientry::kSubNodeVcnSize;
  auto *up = static_cast<uint8_t *>(ntfs_alloc_bytes(up_len));
  if (!up)
    return NTFS_ENOMEM;
  memcpy(up, node + mid, had_sub ? mid_len : mid_len);
  ntfs_put16(up, ntfs_ientry::kLength, static_cast<uint16_t>(up_len));
  up[ntfs_ientry::kFlags] |= ntfs_ientry::kSubNode;
  ntfs_put64(up, up_len - ntfs_ientry::kSubNodeVcnSize, static_cast<uint64_t>(old_block));
  if (walk->pending) {
    ntfs_debug(64, "Entry not reset");
    ntfs_free(walk->pending);
  }
  int64_t mid_sub =
      had_sub ? static_cast<int64_t>(ntfs_get64(node, mid + mid_len - ntfs_ientry::kSubNodeVcnSize))
              : 0;
  walk->pending = up;
  walk->pending_size = up_len;
  walk->position |= 1;
  // The middle entry becomes the old block's end entry.
  memset(node + mid, 0, 8);
  if (had_sub) {
    ntfs_put16(node, mid + ntfs_ientry::kLength, ntfs_ientry::kKey + ntfs_ientry::kSubNodeVcnSize);
    ntfs_put16(node, mid + ntfs_ientry::kKeyLength, 0);
    node[mid + ntfs_ientry::kFlags] = ntfs_ientry::kSubNode | ntfs_ientry::kLast;
    ntfs_put64(node, mid + ntfs_ientry::kKey, static_cast<uint64_t>(mid_sub));
    return ntfs_write_index_node(
        walk, node, static_cast<uint32_t>(mid + ntfs_ientry::kKey + ntfs_ientry::kSubNodeVcnSize));
  }
  ntfs_put16(node, mid + ntfs_ientry::kLength, ntfs_ientry::kKey);
  ntfs_put16(node, mid + ntfs_ientry::kKeyLength, 0);
  node[mid + ntfs_ientry::kFlags] = ntfs_ientry::kLast;
  return ntfs_write_index_node(walk, node, static_cast<uint32_t>(mid + ntfs_ientry::kKey));
}

int ntfs_index_read_block(ntfs_index_walk *walk, int64_t vcn) {
  if (++walk->depth > kMaxDepth) {
    ntfs_error("Directory %u: index too deep or looping\n", walk->dir->record_no);
    --walk->depth;
    return walk->type == 2 ? NTFS_EINVAL : 0;
  }
  uint8_t *block;
  int err = ntfs_index_load_block(walk->dir, vcn, &block);
  if (err) {
    --walk->depth;
    return walk->type == 2 ? err : 0;
  }
  uint32_t first, end;
  int result;
  if (!ntfs_index_block_bounds(block, walk->dir->index_record_size, &first, &end)) {
    ntfs_error("%x is not an index record\n", static_cast<unsigned>(vcn));
    result = walk->type == 2 ? NTFS_EINVAL : 0;
  } else {
    int32_t saved = walk->block;
    walk->block = static_cast<int32_t>(vcn);
    result = ntfs_index_walk_node(walk, block, first, end);
    walk->block = saved;
  }
  ntfs_free(block);
  --walk->depth;
  return result;
}

int ntfs_descend(ntfs_index_walk *walk, uint8_t *node, uint32_t off) {
  uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
  if (!(node[off + ntfs_ientry::kFlags] & ntfs_ientry::kSubNode)) {
    ntfs_debug(64, "illegal ntfs_descend call\n");
    return 0;
  }
  int64_t vcn =
      static_cast<int64_t>(ntfs_get64(node, off + len - ntfs_ientry::kSubNodeVcnSize) & 0xFFFFFFFF);
  int result = ntfs_index_read_block(walk, vcn);
  if (walk->type == 2 && result == 0 && (walk->position & 1)) {
    ntfs_put64(node, off + len - ntfs_ientry::kSubNodeVcnSize,
               static_cast<uint64_t>(walk->new_block));
    walk->position &= ~1ull;
    return ntfs_index_insert_entry(walk, node, off);
  }
  return result;
}

int ntfs_index_walk_node(ntfs_index_walk *walk, uint8_t *node, uint32_t first, uint32_t end) {
  uint32_t off = first;
  while (true) {
    if (!ntfs_index_entry_ok(node, off, end)) {
      ntfs_error("Directory %u: damaged index entry\n", walk->dir->record_no);
      return walk->type == 2 ? NTFS_EINVAL : 0;
    }
    uint8_t flags = node[off + ntfs_ientry::kFlags];
    int cmp = (flags & ntfs_ientry::kLast) ? -1 : ntfs_compare_index_name(walk, node + off);
    if (cmp == 0) {
      if (walk->type == 2)
        return NTFS_EEXIST;
      uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
      if (len > walk->result_size)
        return 0;
      memcpy(walk->result, node + off, len);
      return 1;
    }
    if (cmp < 0) {
      if (flags & ntfs_ientry::kSubNode)
        return ntfs_descend(walk, node, off);
      if (walk->type == 2)
        return ntfs_index_insert_entry(walk, node, off);
      return 0;
    }
    uint32_t len = ntfs_get16(node, off + ntfs_ientry::kLength);
    if (len == 0) {
      ntfs_debug(64, "infinite loop\n");
      return 0;
    }
    off += len;
  }
}

int ntfs_index_walk_root(ntfs_index_walk *walk) {
  ntfs_ino *dir = walk->dir;
  uint8_t *value;
  uint32_t size;
  if (ntfs_index_root_value(dir, &value, &size)) {
    ntfs_debug(64, "Not a directory\n");
    return walk->type == 2 ? NTFS_ENOTDIR : 0;
  }
  walk->block = -1;
  dir->index_record_size = ntfs_get32(value, ntfs_iroot::kIndexRecordSize);
  dir->index_clusters = value[ntfs_iroot::kClustersPerIndex];
  if (dir->index_record_size < 512 || dir->index_record_size > 65536 ||
      dir->index_record_size % dir->vol->sector_size != 0) {
    ntfs_error("Directory %u: bad index record size\n", dir->record_no);
    return walk->type == 2 ? NTFS_EINVAL : 0;
  }
  uint32_t first, end;
  if (!ntfs_index_root_bounds(value, size, &first, &end)) {
    ntfs_error("Directory %u: damaged index root\n", dir->record_no);
    return walk->type == 2 ? NTFS_EINVAL : 0;
  }
  // Insertion may rewrite the root in place: work on a copy of one record.
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(dir->vol->mft_record_size));
  if (!copy)
    return walk->type == 2 ? NTFS_ENOMEM : 0;
  memcpy(copy, value, size);
  int result = ntfs_index_walk_node(walk, copy, first, end);
  ntfs_free(copy);
  return result;
}

int ntfs_compare_index_name(const ntfs_index_walk *walk, const uint8_t *entry) {
  const ntfs_vol *vol = walk->dir->vol;
  uint32_t elen = entry[ntfs_ientry::kFileNameLength];
  const uint8_t *ename = entry + ntfs_ientry::kFileName;
  uint32_t shorter = elen < walk->namelen ? elen : walk->namelen;
  for (uint32_t i = 0; i < shorter; ++i) {
    uint16_t a = fold(vol, ntfs_get16(ename, i * 2));
    uint16_t b = fold(vol, walk->name[i]);
    if (a != b)
      return a < b ? 1 : -1;
  }
  if (elen == walk->namelen)
    return 0;
  return elen < walk->namelen ? 1 : -1;
}

int ntfs_index_find(ntfs_index_walk *walk) {
  walk->type = 1;
  walk->depth = 0;
  return ntfs_index_walk_root(walk) == 1 ? 1 : 0;
}

int64_t ntfs_dir_lookup(ntfs_ino *dir, const char *name) {
  char16_t *wide;
  int wide_len;
  if (ntfs_name_to_utf16(dir->vol, name, static_cast<int>(strlen(name)), &wide, &wide_len))
    return -1;
  uint8_t result[kLookupResult];
  ntfs_index_walk walk{};
  walk.dir = dir;
  walk.result = result;
  walk.result_size = sizeof result;
  walk.name = wide;
  walk.namelen = static_cast<uint32_t>(wide_len);
  int found = ntfs_index_find(&walk);
  ntfs_free(wide);
  if (!found)
    return -1;
  return ntfs_get32(result, ntfs_ientry::kReference);
}

int ntfs_add_dir_entry(ntfs_ino *dir, ntfs_ino *file, const uint8_t *file_name, uint32_t len) {
  if (len < ntfs_fname::kName || ntfs_fname::kName + 2u * file_name[ntfs_fname::kNameLength] > len)
    return NTFS_EINVAL;
  // The directory's record is rewritten when its index grows; one spread over several
  // records cannot be laid out again, so it is not changed at all.
  if (dir->record_count > 1)
    return NTFS_EOPNOTSUPP;
  {
    // A root whose entries could not all move into one block together with a pushed-up
    // entry is split before anything below it changes.
    uint8_t *value;
    uint32_t size, first, end;
    if (!ntfs_index_root_value(dir, &value, &size) &&
        ntfs_index_root_bounds(value, size, &first, &end) &&
        (end - first) + 2 * kLookupResult > ntfs_get32(value, ntfs_iroot::kIndexRecordSize)) {
      int err = ntfs_split_index_root(dir);
      if (err && err != NTFS_E2BIG)
        return err;
    }
  }
  uint32_t entry_len = (len + ntfs_ientry::kKey + 7) & ~7u;
  auto *entry = static_cast<uint8_t *>(ntfs_alloc_bytes(entry_len));
  if (!entry)
    return NTFS_ENOMEM;
  ntfs_put64(entry, ntfs_ientry::kReference,
             file->record_no | (static_cast<uint64_t>(file->sequence) << 48));
  ntfs_put16(entry, ntfs_ientry::kLength, static_cast<uint16_t>(entry_len));
  ntfs_put16(entry, ntfs_ientry::kKeyLength, static_cast<uint16_t>(len));
  memcpy(entry + ntfs_ientry::kKey, file_name, len);
  auto *name =
      static_cast<char16_t *>(ntfs_alloc_bytes(2u * file_name[ntfs_fname::kNameLength] + 2));
  if (!name) {
    ntfs_free(entry);
    return NTFS_ENOMEM;
  }
  memcpy(name, file_name + ntfs_fname::kName, 2u * file_name[ntfs_fname::kNameLength]);
  ntfs_index_walk walk{};
  walk.type = 2;
  walk.dir = dir;
  walk.name = name;
  walk.namelen = file_name[ntfs_fname::kNameLength];
  walk.pending = entry;
  walk.pending_size = entry_len;
  walk.new_block = -1;
  int err = ntfs_index_walk_root(&walk);
  // A split that reached the root leaves the pushed-up entry pending.
  if (err == 0 && (walk.position & 1))
    err = NTFS_E2BIG;
  // A new block changed the directory's allocation and block bitmap: both live in its record.
  if (err == 0 && walk.new_block != -1)
    err = store_dir_record(dir);
  ntfs_free(walk.pending);
  ntfs_free(name);
  return err;
}

int ntfs_split_index_root(ntfs_ino *dir) {
  uint8_t *value;
  uint32_t size;
  if (ntfs_index_root_value(dir, &value, &size))
    return NTFS_E2BIG;
  uint32_t first, end;
  if (!ntfs_index_root_bounds(value, size, &first, &end))
    return NTFS_E2BIG;
  uint32_t count = 0;
  for (uint32_t off = first; ntfs_index_entry_ok(value, off, end);
       off += ntfs_get16(value, off + ntfs_ientry::kLength)) {
    ++count;
    if (value[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
  }
  if ((value[first + ntfs_ientry::kFlags] & ntfs_ientry::kLast) || count <= 2)
    return NTFS_E2BIG;
  dir->index_record_size = ntfs_get32(value, ntfs_iroot::kIndexRecordSize);
  dir->index_clusters = value[ntfs_iroot::kClustersPerIndex];
  // The root value moves when attributes are added: work on a copy.
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!copy)
    return NTFS_ENOMEM;
  memcpy(copy, value, size);
  ntfs_index_walk walk{};
  walk.dir = dir;
  walk.block = -1;
  walk.new_block = -1;
  int err = push_root_down(&walk, copy, first, end);
  ntfs_free(copy);
  return err;
}

int ntfs_alloc_index_block(ntfs_index_walk *walk) {
  ntfs_ino *dir = walk->dir;
  ntfs_vol *vol = dir->vol;
  ntfs_attr_desc *alloc = ntfs_find_attr(dir, vol->at_index_allocation, "$I30");
  ntfs_attr_desc *bitmap = ntfs_find_attr(dir, vol->at_bitmap, "$I30");
  int err;
  if (!alloc) {
    if ((err = ntfs_add_resident_attr(dir, vol->at_index_allocation, "$I30", nullptr, 0, &alloc)) !=
        0)
      return err;
    uint8_t zeros[8] = {};
    if ((err = ntfs_add_resident_attr(dir, vol->at_bitmap, "$I30", zeros, 8, &bitmap)) != 0)
      return err;
  } else if (!bitmap) {
    ntfs_error("Directory w/o bitmap\n");
    return NTFS_EINVAL;
  }
  // One bit per index block: no more blocks than the volume has room for.
  uint64_t bsize = static_cast<uint64_t>(bitmap->size);
  uint64_t blocks = vol->cluster_count * vol->cluster_size / vol->index_record_size;
  if (bitmap->size < 0 || bsize > (blocks + 7) / 8 + vol->cluster_size) {
    ntfs_error("Directory index bitmap of %llu bytes, more than the volume's index blocks need: "
               "the volume is damaged\n",
               static_cast<unsigned long long>(bsize));
    return NTFS_EINVAL;
  }
  auto *bits = static_cast<uint8_t *>(ntfs_alloc_bytes(bsize));
  if (!bits)
    return NTFS_ENOMEM;
  ntfs_io_req req = ntfs_make_req(1, bits, bsize);
  err = ntfs_attr_transfer(dir, bitmap, 0, &req);
  if (!err && req.count != bsize)
    err = NTFS_EIO;
  int64_t bit = -1;
  for (uint64_t i = 0; !err && i < bsize && bit < 0; ++i)
    if (bits[i] != 0xFF)
      for (int b = 0; b < 8; ++b)
        if (!(bits[i] & (1 << b))) {
          bit = static_cast<int64_t>(i * 8 + b);
          break;
        }
  if (!err && bit < 0)
    err = NTFS_EOPNOTSUPP;
  if (!err) {
    uint32_t per = dir->index_clusters ? dir->index_clusters : 1;
    walk->new_block = static_cast<int32_t>(bit * per);
    bits[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    req = ntfs_make_req(0, bits, bsize);
    bitmap = ntfs_find_attr(dir, vol->at_bitmap, "$I30");
    err = ntfs_attr_transfer(dir, bitmap, 0, &req);
    if (!err && req.count != bsize)
      err = NTFS_EIO;
  }
  ntfs_free(bits);
  if (err)
    return err;
  alloc = ntfs_find_attr(dir, vol->at_index_allocation, "$I30");
  uint64_t at = static_cast<uint64_t>(walk->new_block) * ntfs_index_vcn_bytes(dir);
  // A block inside the allocation is written fresh as well: a freed block may hold stale
  // or no index record at all.
  uint32_t size = dir->index_record_size;
  auto *block = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!block)
    return NTFS_ENOMEM;
  const auto node = static_cast<uint32_t>(ntfs_indx::kNodeHeader);
  ntfs_put32(block, ntfs_rec::kMagic, kNtfsIndexMagic);
  ntfs_put16(block, ntfs_rec::kUsaOffset, ntfs_indx::kUsaOffset);
  ntfs_put16(block, ntfs_rec::kUsaCount, static_cast<uint16_t>(size / vol->sector_size + 1));
  ntfs_put64(block, ntfs_indx::kVcn, static_cast<uint64_t>(walk->new_block));
  // Entries start behind the update sequence array, 8-aligned, relative to the node header;
  // the only one is the closing entry.
  uint32_t first = ((ntfs_indx::kUsaOffset + 2 * (size / vol->sector_size + 1) + 7) & ~7u) - node;
  ntfs_put32(block, ntfs_indx::kEntriesOffset, first);
  ntfs_put32(block, ntfs_indx::kIndexLength, first + ntfs_ientry::kKey);
  ntfs_put32(block, ntfs_indx::kAllocatedSize, size - node);
  ntfs_put16(block, node + first + ntfs_ientry::kLength, ntfs_ientry::kKey);
  block[node + first + ntfs_ientry::kFlags] = ntfs_ientry::kLast;
  err = ntfs_set_fixups(block, size, vol->sector_size);
  if (!err) {
    req = ntfs_make_req(0, block, size);
    err = ntfs_attr_transfer(dir, alloc, at, &req);
    if (!err && req.count != size)
      err = NTFS_EIO;
  }
  ntfs_free(block);
  return err;
}

int ntfs_list_dir_unsorted(ntfs_ino *dir, int64_t *block, uint32_t *index,
                           ntfs_list_callback callback, void *user) {
  return ntfs_list_dir_codes(dir, block, index, callback, user, NTFS_ENOTDIR, NTFS_ENOTDIR);
}

int ntfs_list_dir_codes(ntfs_ino *dir, int64_t *block, uint32_t *index, ntfs_list_callback callback,
                        void *user, int read_error, int check_error) {
  if (!dir->vol) {
    ntfs_debug(64, "Inode %d has no volume\n", static_cast<int>(dir->record_no));
    return NTFS_EINVAL;
  }
  ntfs_vol *vol = dir->vol;
  uint8_t *value;
  uint32_t size;
  if (ntfs_index_root_value(dir, &value, &size))
    return NTFS_ENOTDIR;
  dir->index_record_size = ntfs_get32(value, ntfs_iroot::kIndexRecordSize);
  dir->index_clusters = value[ntfs_iroot::kClustersPerIndex];
  if (dir->index_record_size < 512 || dir->index_record_size > 65536)
    return NTFS_EINVAL;
  uint32_t per = dir->index_clusters;
  if (!per)
    per = 1;
  ntfs_debug(64, "unsorted 1\n");
  while (*block >= 0) {
    uint8_t *node = nullptr, *owned = nullptr;
    uint32_t first, end;
    if (*block == 0) {
      ntfs_debug(64, "unsorted 2\n");
      node = value;
      if (!ntfs_index_root_bounds(value, size, &first, &end))
        return NTFS_EINVAL;
    } else {
      ntfs_debug(64, "unsorted 3\n");
      int err = ntfs_index_load_block(dir, *block - per, &owned);
      if (err)
        return err == NTFS_ENOMEM ? err : err == NTFS_EIO ? read_error : check_error;
      node = owned;
      if (!ntfs_index_block_bounds(owned, dir->index_record_size, &first, &end)) {
        ntfs_free(owned);
        return check_error;
      }
    }
    uint32_t n = 0;
    for (uint32_t off = first;; off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
      if (!ntfs_index_entry_ok(node, off, end)) {
        ntfs_free(owned);
        return NTFS_EINVAL;
      }
      if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
        break;
      if (n++ < *index)
        continue;
      ++*index;
      int r = callback(node + off, user);
      if (r) {
        ntfs_free(owned);
        return r;
      }
    }
    ntfs_free(owned);
    // The next block in use, by the directory's block bitmap.
    ntfs_attr_desc *alloc = ntfs_find_attr(dir, vol->at_index_allocation, "$I30");
    ntfs_attr_desc *bitmap = ntfs_find_attr(dir, vol->at_bitmap, "$I30");
    int64_t next = -1;
    if (alloc && bitmap) {
      for (int64_t b = *block + per; static_cast<uint64_t>(b - per) * ntfs_index_vcn_bytes(dir) <
                                     static_cast<uint64_t>(alloc->size);
           b += per) {
        uint64_t bitno = static_cast<uint64_t>(b - per) / per;
        uint8_t byte = 0;
        ntfs_io_req req = ntfs_make_req(1, &byte, 1);
        if (ntfs_attr_transfer(dir, bitmap, bitno / 8, &req) || req.count != 1)
          break;
        if (byte & (1 << (bitno % 8))) {
          next = b;
          break;
        }
      }
    }
    *block = next;
    *index = 0;
  }
  return 0;
}

// ---- walk by position ----
//
// A position word names one entry as the path of entry indices from the root down: the
// root's index in the lowest bits, then the index in that entry's sub-node, and so on, each
// in a variable-width code, and the stop code after the last. Codes by their low bits:
// x0 -> 4 bits, index 0-6 in bits 1-3 (0b1110, index 7 in this form, is the stop code);
// 01 -> 6 bits, index 7-22; 011 -> 8 bits, index 23-54; 0111 -> 10 bits, index 55-118;
// 1111 is not a code. A word that is only the stop code (14) is the end of the directory;
// the word 0 is its start.

namespace {

constexpr uint64_t kPositionEnd = 14;
constexpr uint32_t kMaxPathLevels = 15; // 4 bits per level and the stop code fill 64 bits

} // namespace

// One code from the low bits of `*word`. 0 an index, 1 the stop code, -1 not a code.
int ntfs_position_decode(uint64_t *word, uint32_t *bits_used, uint32_t *index) {
  uint64_t p = *word;
  uint32_t width;
  if (!(p & 1)) {
    width = 4;
    uint32_t v = static_cast<uint32_t>((p >> 1) & 7);
    *word = p >> width;
    *bits_used += width;
    if (v == 7)
      return 1;
    *index = v;
    return 0;
  }
  if (!(p & 2)) {
    width = 6;
    *index = static_cast<uint32_t>((p >> 2) & 15) + 7;
  } else if (!(p & 4)) {
    width = 8;
    *index = static_cast<uint32_t>((p >> 3) & 31) + 23;
  } else if (!(p & 8)) {
    width = 10;
    *index = static_cast<uint32_t>((p >> 4) & 63) + 55;
  } else {
    ntfs_debug(64, "Unknown encoding\n");
    return -1;
  }
  *word = p >> width;
  *bits_used += width;
  return 0;
}

// The code of one index and its width; -1 for an index above 118.
int ntfs_position_encode(uint32_t index, uint64_t *code, uint32_t *width) {
  if (index <= 6)
    *code = uint64_t{index} << 1, *width = 4;
  else if (index <= 22)
    *code = (uint64_t{index - 7} << 2) | 1, *width = 6;
  else if (index <= 54)
    *code = (uint64_t{index - 23} << 3) | 3, *width = 8;
  else if (index <= 118)
    *code = (uint64_t{index - 55} << 4) | 7, *width = 10;
  else {
    ntfs_debug(64, "Too many entries\n");
    return -1;
  }
  return 0;
}

namespace {

// Node of one level of a position walk: the root value or a block read for the walk.
struct PathLevel {
  uint8_t *node;
  uint8_t *owned; // the block buffer, null for the root
  uint32_t first, end;
  uint32_t index;  // entry index in the node
  uint32_t offset; // byte offset of that entry
};

struct PathWalk {
  ntfs_ino *dir;
  PathLevel levels[kMaxPathLevels + 1];
  uint32_t depth = 0; // levels in use

  ~PathWalk() {
    for (uint32_t i = 0; i < depth; ++i)
      ntfs_free(levels[i].owned);
  }
  PathLevel &top() { return levels[depth - 1]; }

  // Points the top level at entry `index`; false when the node has no such entry or is
  // damaged.
  bool seek(uint32_t index) {
    PathLevel &l = top();
    uint32_t off = l.first;
    for (uint32_t i = 0;; ++i) {
      if (!ntfs_index_entry_ok(l.node, off, l.end))
        return false;
      if (i == index) {
        l.index = index;
        l.offset = off;
        return true;
      }
      if (l.node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
        return false;
      off += ntfs_get16(l.node, off + ntfs_ientry::kLength);
    }
  }

  uint8_t *entry() { return top().node + top().offset; }

  // Goes down into the sub-node of the top entry, to its first entry.
  int descend() {
    if (depth > kMaxPathLevels)
      return NTFS_EINVAL;
    uint8_t *e = entry();
    uint32_t len = ntfs_get16(e, ntfs_ientry::kLength);
    int64_t vcn =
        static_cast<int64_t>(ntfs_get64(e, len - ntfs_ientry::kSubNodeVcnSize) & 0xFFFFFFFF);
    PathLevel &l = levels[depth];
    l = PathLevel{};
    if (ntfs_index_load_block(dir, vcn, &l.owned))
      return NTFS_EIO;
    l.node = l.owned;
    ++depth;
    if (!ntfs_index_block_bounds(l.node, dir->index_record_size, &l.first, &l.end) || !seek(0))
      return NTFS_EINVAL;
    return 0;
  }

  // From the top entry, follows first entries of sub-nodes down to an entry without one.
  int settle_down() {
    while (entry()[ntfs_ientry::kFlags] & ntfs_ientry::kSubNode) {
      int err = descend();
      if (err)
        return err;
    }
    return 0;
  }

  // Makes the top an entry that can be delivered: an end entry hands over to its parent's
  // entry, whose sub-node it closes. 0 done, 1 the directory is exhausted.
  int settle_up() {
    while (entry()[ntfs_ientry::kFlags] & ntfs_ientry::kLast) {
      ntfs_free(top().owned);
      top().owned = nullptr;
      if (--depth == 0)
        return 1;
    }
    return 0;
  }

  // Encodes the path held; -22 when it does not fit a 64-bit word.
  int encode(uint64_t *word) {
    uint64_t result = 0;
    uint32_t shift = 0;
    for (uint32_t i = 0; i < depth; ++i) {
      uint64_t code;
      uint32_t width;
      if (ntfs_position_encode(levels[i].index, &code, &width) || shift + width + 4 > 64)
        return NTFS_EINVAL;
      result |= code << shift;
      shift += width;
    }
    *word = result | (kPositionEnd << shift);
    return 0;
  }
};

} // namespace

int ntfs_index_walk_position(ntfs_index_walk *walk) {
  walk->type = 0;
  if (walk->position == kPositionEnd)
    return 0;
  ntfs_ino *dir = walk->dir;
  uint8_t *value;
  uint32_t size;
  if (ntfs_index_root_value(dir, &value, &size)) {
    ntfs_debug(64, "Not a directory\n");
    return NTFS_ENOTDIR;
  }
  dir->index_record_size = ntfs_get32(value, ntfs_iroot::kIndexRecordSize);
  dir->index_clusters = value[ntfs_iroot::kClustersPerIndex];
  uint32_t first, end;
  if (!ntfs_index_root_bounds(value, size, &first, &end))
    return NTFS_EINVAL;
  return ntfs_index_walk_position_from(walk, value, first, end);
}

int ntfs_index_walk_position_from(ntfs_index_walk *walk, uint8_t *node, uint32_t first,
                                  uint32_t end) {
  walk->type = 0;
  if (walk->position == kPositionEnd)
    return 0;
  ntfs_ino *dir = walk->dir;
  if (dir->index_record_size < 512 || dir->index_record_size > 65536 ||
      dir->index_record_size % dir->vol->sector_size != 0)
    return NTFS_EINVAL;
  PathWalk path;
  path.dir = dir;
  PathLevel &top = path.levels[0];
  top = PathLevel{};
  top.node = node;
  top.first = first;
  top.end = end;
  path.depth = 1;
  int err;
  if (walk->position == 0) {
    // The start: the first entry in name order, below the first entries of every level.
    if (!path.seek(0))
      return NTFS_EINVAL;
    if ((err = path.settle_down()) != 0)
      return err;
  } else {
    uint64_t word = walk->position;
    uint32_t bits = 0, index = 0;
    for (uint32_t level = 0;; ++level) {
      int code = ntfs_position_decode(&word, &bits, &index);
      if (code < 0 || bits > 64 || level > kMaxPathLevels)
        return NTFS_EINVAL;
      if (code == 1) {
        if (level == 0)
          return 0; // only the stop code: the end
        break;
      }
      if (level > 0) {
        if (!(path.entry()[ntfs_ientry::kFlags] & ntfs_ientry::kSubNode))
          return NTFS_EINVAL; // the path goes below an entry without a sub-node
        if ((err = path.descend()) != 0)
          return err;
      }
      if (!path.seek(index))
        return NTFS_EINVAL;
    }
  }
  if (path.settle_up()) {
    walk->position = kPositionEnd;
    return 0;
  }
  const uint8_t *found = path.entry();
  uint32_t len = ntfs_get16(found, ntfs_ientry::kLength);
  if (len > walk->result_size || len > kLookupResult)
    return NTFS_EINVAL;
  // The next entry: the following one of this node, entering its sub-nodes first.
  uint8_t copy[kLookupResult];
  memcpy(copy, found, len);
  uint64_t next = kPositionEnd;
  if (!path.seek(path.top().index + 1))
    return NTFS_EINVAL;
  if ((err = path.settle_down()) != 0)
    return err;
  if (!path.settle_up() && (err = path.encode(&next)) != 0)
    return err;
  memcpy(walk->result, copy, len);
  walk->position = next;
  return 1;
}
