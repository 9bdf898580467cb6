// NTFS engine: cluster allocation in $Bitmap, attribute growth and shrinking, resident and
// non-resident conversion, run-list encoding and the on-disk layout of a file record.
#include <cstring>

#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// Bytes of bitmap looked at in one scan, 16384 clusters. A free run is measured inside one window
// and is not joined with the next, so one search answers at most that many clusters.
constexpr uint32_t kWindow = 2048;

// Fewest bytes that hold v as a signed little-endian number.
uint32_t signed_bytes(int64_t v) {
  // The sign bit has to fit too: 127 takes one byte, 128 takes two. The loop ends at 8 without
  // testing that size, where the 63-bit shift would overflow.
  uint32_t n = 1;
  while (n < 8) {
    int64_t lo = -(int64_t{1} << (8 * n - 1)), hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi)
      break;
    ++n;
  }
  return n;
}

// Sets *got to the bytes really read, which is less than `want` at the end of the bitmap because
// ntfs_attr_transfer clips reads to the attribute's size. Without a data attribute *got is left
// unset, so callers must test the error first.
int read_bitmap(ntfs_ino *bitmap, uint64_t byte, uint8_t *buf, uint32_t want, uint32_t *got) {
  ntfs_attr_desc *data = ntfs_find_attr(bitmap, bitmap->vol->at_data, nullptr);
  if (!data)
    return NTFS_EINVAL;
  ntfs_io_req req = ntfs_make_req(1, buf, want);
  int err = ntfs_attr_transfer(bitmap, data, byte, &req);
  *got = static_cast<uint32_t>(req.count);
  return err;
}

} // namespace

// Both pointers carry a request in and an answer out: the preferred cluster and the count wanted,
// then the run taken. Flag 1 accepts a run only if it starts at the preferred cluster, flag 2 only
// if it has the full count. The run is already marked as used when this returns 0; on failure the
// caller finds -1 and 0.
int ntfs_find_free_run(ntfs_ino *bitmap, int64_t *location, int64_t *count, int flags) {
  int64_t wanted = *count;
  *count = 0;
  int64_t want_loc = *location;
  *location = -1;
  if (!bitmap || !bitmap->record || wanted <= 0)
    return NTFS_EINVAL;
  ntfs_vol *vol = bitmap->vol;
  uint8_t window[kWindow];
  uint64_t byte = want_loc > 0 ? static_cast<uint64_t>(want_loc) / 8 : 0;
  // Starts half a window before the preferred cluster, so free space on both sides of it is seen.
  // Cluster 80000 is bit 0 of byte 10000, and the window then covers bytes 8976 to 11023.
  uint64_t start = byte > 1024 ? byte - 1024 : 0;
  uint64_t limit_bits = vol->cluster_count;
  int64_t res_pos = -1, res_cnt = 0;
  // Answers the bytes scanned when a free run was found, 0 when the window has none and -1 when
  // nothing could be read. The position comes back as a cluster number of the volume, not as a bit
  // of the window.
  auto scan = [&](uint64_t at, int64_t *pos, int64_t *cnt) {
    uint32_t got;
    memset(window, 0xFF, sizeof window);
    if (read_bitmap(bitmap, at, window, kWindow, &got) || got == 0)
      return -1;
    // Bits past the volume's last cluster never count as free.
    for (uint64_t bit = 0; bit < got * 8ull; ++bit)
      if (at * 8 + bit >= limit_bits)
        window[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    *cnt = wanted;
    *pos = 0;
    int r = ntfs_scan_free_bits(window, pos, cnt, got);
    if (r == 0)
      *pos += static_cast<int64_t>(at * 8);
    return r == 0 ? static_cast<int>(got) : 0;
  };
  int64_t pos, cnt;
  // The window near the preferred cluster counts only if it satisfies the whole request. Otherwise
  // the bitmap is searched from its start, stopping at the first full match and keeping the
  // longest shorter run in case there is none.
  if (scan(start, &pos, &cnt) > 0 && cnt == wanted) {
    res_pos = pos;
    res_cnt = cnt;
  } else {
    for (uint64_t at = 0; at * 8 < limit_bits; at += kWindow) {
      int r = scan(at, &pos, &cnt);
      // A failed or empty read ends the search but not the call: the best run found so far is
      // still used.
      if (r < 0)
        break;
      if (r == 0)
        continue;
      if (cnt == wanted) {
        res_pos = pos;
        res_cnt = cnt;
        break;
      }
      if (cnt > res_cnt) {
        res_pos = pos;
        res_cnt = cnt;
      }
    }
  }
  if (res_pos < 0 || ((flags & 1) && res_pos != want_loc) || ((flags & 2) && res_cnt < wanted))
    return NTFS_ENOSPC;
  // The bits are written before the answer is handed out, so a failed bitmap write leaves the
  // caller with no clusters.
  int err = ntfs_set_bitmap_range(bitmap, res_pos, res_cnt, 1);
  if (err)
    return err;
  *location = res_pos;
  *count = res_cnt;
  return 0;
}

// A clear bit is a free cluster. Finds the longest free run of the window, but stops at the first
// one longer than wanted and cuts the count to the request. With 4 wanted and free runs of 3, 4
// and 6 in that order, the answer is the start of the run of 6 with a count of 4.
int ntfs_scan_free_bits(const uint8_t *window, int64_t *position, int64_t *count,
                        uint32_t window_length) {
  int64_t wanted = *count;
  int64_t bits = static_cast<int64_t>(window_length) * 8;
  auto clear = [&](int64_t b) { return !(window[b / 8] & (1 << (b % 8))); };
  if (wanted == 1) {
    for (int64_t b = 0; b < bits;) {
      // A byte other than 0xFF has a clear bit, so the search ends inside it. That keeps b on a
      // byte boundary whenever it jumps ahead by 8.
      if (window[b / 8] == 0xFF) {
        b += 8;
        continue;
      }
      if (clear(b)) {
        *position = b;
        *count = 1;
        return 0;
      }
      ++b;
    }
    return NTFS_ENOSPC;
  }
  int64_t best_pos = -1, best_len = 0, run_pos = -1, run_len = 0;
  for (int64_t b = 0; b < bits; ++b) {
    if (clear(b)) {
      if (run_pos < 0)
        run_pos = b, run_len = 0;
      ++run_len;
      continue;
    }
    if (run_pos >= 0) {
      if (best_pos < 0 || run_len > best_len) {
        if (run_len > wanted) {
          *position = run_pos;
          *count = wanted;
          return 0;
        }
        best_pos = run_pos, best_len = run_len;
      }
      run_pos = -1;
    }
  }
  // A run that reaches the end of the window has no used bit after it to close it in the loop, so
  // it is compared here.
  if (run_pos >= 0 && (best_pos < 0 || run_len > best_len))
    best_pos = run_pos, best_len = run_len;
  if (best_pos < 0)
    return NTFS_ENOSPC;
  *position = best_pos;
  *count = best_len < wanted ? best_len : wanted;
  return 0;
}

// Reads the bytes that cover the range, changes the bits and writes the bytes back, because the
// first and last byte can also hold bits of neighbouring clusters. A count of zero succeeds
// without touching the bitmap; a negative count is refused.
int ntfs_set_bitmap_range(ntfs_ino *bitmap, int64_t first, int64_t count, int value) {
  if (first < 0 || count <= 0)
    return count == 0 ? 0 : NTFS_EINVAL;
  ntfs_attr_desc *data = ntfs_find_attr(bitmap, bitmap->vol->at_data, nullptr);
  if (!data)
    return NTFS_EINVAL;
  // Counts the bytes touched, including the unused bits before the first cluster. For first 13 and
  // count 6 this is (6 + 5 + 7) / 8 = 2, the bytes 1 and 2 that hold bits 13 to 18.
  uint64_t bytes = static_cast<uint64_t>(count + first % 8 + 7) / 8;
  auto *buf = static_cast<uint8_t *>(ntfs_alloc_bytes(bytes));
  if (!buf)
    return NTFS_ENOMEM;
  ntfs_io_req req = ntfs_make_req(1, buf, bytes);
  int err = ntfs_attr_transfer(bitmap, data, static_cast<uint64_t>(first) / 8, &req);
  // A short read means the range runs past the bitmap. Going on would set bits in bytes that were
  // not read, and the write back would make the bitmap attribute itself longer.
  if (!err && req.count != bytes)
    err = NTFS_EIO;
  if (!err) {
    for (int64_t i = 0; i < count; ++i) {
      int64_t bit = first % 8 + i;
      if (value)
        buf[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
      else
        buf[bit / 8] &= static_cast<uint8_t>(~(1 << (bit % 8)));
    }
    req = ntfs_make_req(0, buf, bytes);
    err = ntfs_attr_transfer(bitmap, data, static_cast<uint64_t>(first) / 8, &req);
    if (!err && req.count != bytes)
      err = NTFS_EIO;
  }
  ntfs_free(buf);
  return err;
}

int ntfs_claim_clusters(ntfs_vol *vol, int64_t *location, int64_t *count, int flags) {
  return ntfs_find_free_run(vol->bitmap_ino, location, count, flags);
}

int ntfs_release_clusters(ntfs_vol *vol, int64_t first, int64_t count) {
  // ntfs_set_bitmap_range reads the bitmap inode's fields without a test, so a missing or closed
  // one is stopped here. The claiming side needs no such line because ntfs_find_free_run makes the
  // test itself.
  if (!vol->bitmap_ino || !vol->bitmap_ino->record)
    return NTFS_EINVAL;
  return ntfs_set_bitmap_range(vol->bitmap_ino, first, count, 0);
}

// Takes the wanted allocation in bytes and hands back the real one, rounded up to clusters. Works
// only on attributes without flags that start at VCN 0, in files held by a single record. A
// resident attribute is first converted, which comes back into this function with `resident`
// already cleared.
int ntfs_grow_attr_alloc(ntfs_ino *ino, ntfs_attr_desc *attr, int64_t *allocated, int flags) {
  ntfs_vol *vol = ino->vol;
  if (attr->flags || attr->lowest_vcn || ino->record_count > 1)
    return NTFS_EOPNOTSUPP;
  if (attr->resident) {
    int err = ntfs_attr_to_nonresident(ino, attr);
    if (err)
      return err;
  }
  if (attr->allocated >= *allocated) {
    *allocated = attr->allocated;
    return 0;
  }
  int64_t cs = vol->cluster_size;
  // Rounds the missing part up: with 4096-byte clusters, 4096 bytes held and 10000 wanted, this
  // asks for 2 clusters and the allocation becomes 12288.
  int64_t clusters = (*allocated - attr->allocated + cs - 1) / cs;
  if (clusters == 0)
    return 0;
  int64_t hint = 0;
  // Asks for the cluster right after the last run, so that the growth can lengthen that run rather
  // than add one. After a hole there is no such cluster and the hint stays 0.
  if (attr->run_count) {
    const ntfs_run_entry &last = attr->runs[attr->run_count - 1];
    if (last.cluster >= 0)
      hint = last.cluster + last.length;
  }
  int64_t location = hint, count = clusters;
  // Flag 2 makes this all or nothing, so a shorter run is not taken.
  int err = ntfs_claim_clusters(vol, &location, &count, flags | 2);
  if (err)
    return err;
  attr->allocated += count * cs;
  *allocated = attr->allocated;
  if (attr->run_count) {
    ntfs_run_entry &last = attr->runs[attr->run_count - 1];
    // A run at cluster 100 of length 4 followed by new clusters at 104 becomes one longer run,
    // which keeps the encoded run list short.
    if (last.cluster >= 0 && last.cluster + last.length == location) {
      last.length += count;
      return 0;
    }
  }
  return ntfs_add_run(attr, attr->run_count, location, count);
}

// Changes the attribute in memory and the bitmap on the volume; the file record is not written
// here. A resident value stays resident up to the size of a record, larger ones move to clusters,
// and a non-resident attribute cut to zero becomes resident again.
int ntfs_set_attr_size(ntfs_ino *ino, ntfs_attr_desc *attr, int64_t size) {
  ntfs_vol *vol = ino->vol;
  if (size == attr->size && (attr->resident || size <= attr->allocated))
    return 0;
  if (attr->flags || attr->lowest_vcn)
    return NTFS_EOPNOTSUPP;
  if (size < 0)
    return NTFS_EINVAL;
  if (attr->resident) {
    // The limit covers the value alone. Whether it also fits beside headers and other attributes
    // shows later, when ntfs_layout_record answers NTFS_E2BIG.
    if (size <= static_cast<int64_t>(vol->mft_record_size)) {
      uint8_t *value = nullptr;
      if (size) {
        value = static_cast<uint8_t *>(ntfs_alloc_bytes(static_cast<uint64_t>(size)));
        if (!value)
          return NTFS_ENOMEM;
        if (attr->value)
          memcpy(value, attr->value, static_cast<size_t>(size < attr->size ? size : attr->size));
      }
      ntfs_free(attr->value);
      attr->value = value;
      attr->size = attr->allocated = attr->initialized = size;
      return 0;
    }
    int err = ntfs_attr_to_nonresident(ino, attr);
    if (err)
      return err;
  }
  int64_t cs = vol->cluster_size;
  if (size < attr->allocated) {
    int64_t keep = (size + cs - 1) / cs;
    int64_t vcn = 0;
    uint32_t i = 0;
    for (; i < attr->run_count; ++i) {
      ntfs_run_entry &run = attr->runs[i];
      // Finds the run that holds the last cluster to keep. With runs of 4 and 6 clusters and 7 to
      // keep, the second is cut to 3 and its last 3 clusters are released. Holes are shortened
      // without a release, as they own no clusters.
      if (vcn + run.length >= keep) {
        int64_t kept = keep - vcn;
        if (run.cluster >= 0 && run.length > kept)
          ntfs_release_clusters(vol, run.cluster + kept, run.length - kept);
        run.length = kept;
        break;
      }
      vcn += run.length;
    }
    uint32_t cut = i < attr->run_count ? i + 1 : attr->run_count;
    for (uint32_t k = cut; k < attr->run_count; ++k)
      if (attr->runs[k].cluster >= 0)
        ntfs_release_clusters(vol, attr->runs[k].cluster, attr->runs[k].length);
    attr->run_count = cut;
    // Keeping zero clusters leaves a first run of length 0, which is dropped here.
    while (attr->run_count && attr->runs[attr->run_count - 1].length == 0)
      --attr->run_count;
    attr->allocated = keep * cs;
  } else {
    int64_t want = size;
    int err = ntfs_grow_attr_alloc(ino, attr, &want, 2);
    if (err)
      return err;
  }
  attr->size = size;
  // Keeps `initialized` at or below `size`. Growing does not raise it, so ntfs_attr_transfer reads
  // the added bytes as zeros.
  if (attr->initialized > size)
    attr->initialized = size;
  if (size == 0)
    return ntfs_attr_to_resident(ino, attr);
  return 0;
}

int ntfs_attr_to_nonresident(ntfs_ino *ino, ntfs_attr_desc *attr) {
  uint8_t *value = attr->value;
  int64_t size = attr->size;
  attr->value = nullptr;
  ntfs_free(attr->runs);
  attr->runs = nullptr;
  attr->run_count = 0;
  // Must be cleared before ntfs_grow_attr_alloc is called, which would otherwise call this
  // function again without end. The old value is held only by the local pointer from here on and
  // is freed at the end.
  attr->resident = 0;
  attr->allocated = attr->initialized = 0;
  attr->size = 0;
  int64_t want = size;
  int err = ntfs_grow_attr_alloc(ino, attr, &want, 2);
  if (!err && size) {
    // The clusters are already allocated, so this write finds enough room and does not go back
    // into ntfs_set_attr_size.
    ntfs_io_req req = ntfs_make_req(0, value, static_cast<uint64_t>(size));
    err = ntfs_attr_transfer(ino, attr, 0, &req);
  }
  attr->size = attr->initialized = size;
  ntfs_free(value);
  return err;
}

// Handles empty attributes only; no data is brought back from clusters. The caller must have
// released the clusters before, since the run list is simply freed.
int ntfs_attr_to_resident(ntfs_ino *, ntfs_attr_desc *attr) {
  if (attr->size != 0)
    return NTFS_EOPNOTSUPP;
  ntfs_free(attr->runs);
  attr->runs = nullptr;
  attr->run_count = 0;
  attr->resident = 1;
  attr->allocated = attr->initialized = 0;
  return 0;
}

int ntfs_add_resident_attr(ntfs_ino *ino, uint32_t type, const char *name, const void *value,
                           uint32_t length, ntfs_attr_desc **out) {
  ntfs_vol *vol = ino->vol;
  if (length > vol->mft_record_size)
    return NTFS_EOPNOTSUPP;
  if (ino->record_count > 1)
    return NTFS_EOPNOTSUPP;
  uint32_t namelen = name ? static_cast<uint32_t>(strlen(name)) : 0;
  char16_t *wide = nullptr;
  if (namelen) {
    wide = static_cast<char16_t *>(ntfs_alloc_bytes(namelen * 2ull));
    if (!wide)
      return NTFS_ENOMEM;
    for (uint32_t i = 0; i < namelen; ++i)
      wide[i] = static_cast<unsigned char>(name[i]);
  }
  uint32_t index;
  int exists;
  // The slot keeps the array sorted by type and name, the order in which ntfs_layout_record later
  // writes the attributes.
  ntfs_attr_slot(ino, type, wide, namelen, &index, &exists, 1);
  if (exists) {
    ntfs_free(wide);
    return NTFS_EEXIST;
  }
  uint8_t *copy = nullptr;
  if (length) {
    copy = static_cast<uint8_t *>(ntfs_alloc_bytes(length));
    if (!copy) {
      ntfs_free(wide);
      return NTFS_ENOMEM;
    }
    memcpy(copy, value, length);
  }
  // No capacity is stored: a count that is a multiple of 8 means the array is full.
  // ntfs_insert_attr_slot follows the same rule, so the two must change together. Growing can move
  // the array and leave older attribute pointers stale.
  if (ino->attr_count % 8 == 0) {
    auto *grown = static_cast<ntfs_attr_desc *>(
        ntfs_realloc_bytes(ino->attrs, ino->attr_count * sizeof(ntfs_attr_desc),
                           (ino->attr_count + 8) * sizeof(ntfs_attr_desc)));
    if (!grown) {
      ntfs_free(wide);
      ntfs_free(copy);
      return NTFS_ENOMEM;
    }
    ino->attrs = grown;
  }
  memmove(&ino->attrs[index + 1], &ino->attrs[index],
          (ino->attr_count - index) * sizeof(ntfs_attr_desc));
  ++ino->attr_count;
  ntfs_attr_desc *a = &ino->attrs[index];
  // After the move this slot still holds a copy of its neighbour's pointers. They are cleared, not
  // freed, because the moved entry owns them.
  memset(a, 0, sizeof *a);
  // The number comes from the counter in the record header, which is raised in memory;
  // ntfs_layout_record copies that header into the new record.
  uint16_t instance = ntfs_get16(ino->record, ntfs_rec::kNextInstance);
  ntfs_put16(ino->record, ntfs_rec::kNextInstance, static_cast<uint16_t>(instance + 1));
  a->type = type;
  a->name = wide;
  a->namelen = namelen;
  a->instance = instance;
  a->resident = 1;
  a->size = a->allocated = a->initialized = length;
  a->indexed = type == vol->at_file_name;
  a->value = copy;
  if (out)
    *out = a;
  return 0;
}

// Writes a header byte with the size of the length in its low half and of the delta in its high
// half, then both numbers. Length 200 and delta -5 give 12 C8 00 FB in hex: 200 needs a second
// byte to stay positive. A hole has no delta bytes. Returns 0, with nothing written, when the room
// is too small.
uint32_t ntfs_encode_run(uint8_t *dst, uint32_t room, int64_t length, int64_t delta, int hole) {
  uint32_t lsize = signed_bytes(length);
  uint32_t csize = hole ? 0 : signed_bytes(delta);
  if (1 + lsize + csize > room)
    return 0;
  dst[0] = static_cast<uint8_t>((csize << 4) | lsize);
  for (uint32_t k = 0; k < lsize; ++k)
    dst[1 + k] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * k));
  for (uint32_t k = 0; k < csize; ++k)
    dst[1 + lsize + k] = static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * k));
  return 1 + lsize + csize;
}

int ntfs_runlist_encode(const ntfs_attr_desc *attr, uint8_t *dst, uint32_t room, uint32_t *used) {
  uint32_t pos = 0;
  int64_t prev = 0;
  for (uint32_t i = 0; i < attr->run_count; ++i) {
    const ntfs_run_entry &run = attr->runs[i];
    // Room for the longest pair (header and two 8-byte fields) before each run.
    if (room - pos < 9 + 8)
      return NTFS_E2BIG;
    bool hole = run.cluster < 0;
    // Deltas count from the last run that has clusters, so holes leave `prev` alone: runs at 100,
    // a hole and 90 are stored as 100, no delta and -10.
    pos += ntfs_encode_run(dst + pos, room - pos, run.length, hole ? 0 : run.cluster - prev, hole);
    if (!hole)
      prev = run.cluster;
  }
  // The list needs one more byte for the zero that ends it.
  if (pos >= room)
    return NTFS_E2BIG;
  dst[pos++] = 0;
  *used = pos;
  return 0;
}

void ntfs_record_store_free(ntfs_record_store *store) {
  for (uint32_t i = 0; i < store->count; ++i)
    ntfs_free(store->entries[i].record);
  ntfs_free(store->entries);
  store->entries = nullptr;
  store->count = store->capacity = 0;
}

int ntfs_record_store_grow(ntfs_record_store *store, uint32_t count, uint32_t record_size) {
  if (store->capacity < count) {
    auto *grown = static_cast<ntfs_record_store::entry *>(
        ntfs_realloc_bytes(store->entries, store->capacity * sizeof(*store->entries),
                           (count + 4ull) * sizeof(*store->entries)));
    if (!grown)
      return NTFS_ENOMEM;
    store->entries = grown;
    store->capacity = count + 4;
  }
  // The count rises with each record allocated, so after a failure ntfs_record_store_free still
  // releases exactly what is held. Records from an earlier call are kept and used again.
  while (store->count < count) {
    auto *record = static_cast<uint8_t *>(ntfs_alloc_bytes(record_size));
    if (!record)
      return NTFS_ENOMEM;
    store->entries[store->count++] = {0, record};
  }
  return 0;
}

// Writes header, name and then the value or run list, and answers the length rounded up to 8. The
// length field itself is left to the caller, as are the padding bytes: only the header is zeroed
// here, so the buffer must come in cleared.
int ntfs_layout_attr_record(const ntfs_attr_desc *a, uint8_t *h, uint32_t room, uint32_t *length,
                            int full) {
  if (room < 10)
    return NTFS_E2BIG;
  // The compressed size belongs to the first extent of a compressed or sparse attribute;
  // the plain form writes it for every attribute that has flags.
  bool compsize = full ? (a->flags & 0x8001) && a->lowest_vcn == 0 : a->flags != 0;
  uint32_t header =
      static_cast<uint32_t>(a->resident ? ntfs_attr_hdr::kResidentSize
                                        : (compsize ? ntfs_attr_hdr::kCompressedNonResidentSize
                                                    : ntfs_attr_hdr::kNonResidentSize));
  uint32_t name_bytes = a->namelen * 2;
  if (header + name_bytes > room)
    return NTFS_E2BIG;
  memset(h, 0, header);
  ntfs_put32(h, ntfs_attr_hdr::kType, a->type);
  h[ntfs_attr_hdr::kNonResident] = a->resident ? 0 : 1;
  h[ntfs_attr_hdr::kNameLength] = static_cast<uint8_t>(a->namelen);
  ntfs_put16(h, ntfs_attr_hdr::kNameOffset, static_cast<uint16_t>(a->namelen ? header : 0));
  ntfs_put16(h, ntfs_attr_hdr::kFlags, static_cast<uint16_t>(a->flags));
  ntfs_put16(h, ntfs_attr_hdr::kInstance, static_cast<uint16_t>(a->instance));
  if (a->namelen)
    memcpy(h + header, a->name, name_bytes);
  if (a->resident) {
    uint32_t value_off = a->namelen ? (header + name_bytes + 7) & ~7u
                                    : static_cast<uint32_t>(ntfs_attr_hdr::kResidentSize);
    if (static_cast<uint64_t>(value_off) + static_cast<uint64_t>(a->size) > room)
      return NTFS_E2BIG;
    ntfs_put32(h, ntfs_attr_hdr::kValueLength, static_cast<uint32_t>(a->size));
    ntfs_put16(h, ntfs_attr_hdr::kValueOffset, static_cast<uint16_t>(value_off));
    h[ntfs_attr_hdr::kIndexed] = static_cast<uint8_t>(a->indexed);
    if (a->size)
      memcpy(h + value_off, a->value, static_cast<size_t>(a->size));
    *length = (value_off + static_cast<uint32_t>(a->size) + 7) & ~7u;
    return 0;
  }
  int64_t total = 0;
  for (uint32_t k = 0; k < a->run_count; ++k)
    total += a->runs[k].length;
  ntfs_put64(h, ntfs_attr_hdr::kLowestVcn, static_cast<uint64_t>(a->lowest_vcn));
  // The last VCN is inclusive: runs of 4 and 6 clusters from VCN 0 give 9. Without runs it becomes
  // -1, which makes ntfs_runlist_decode read no runs.
  ntfs_put64(h, ntfs_attr_hdr::kHighestVcn, static_cast<uint64_t>(a->lowest_vcn + total - 1));
  ntfs_put16(h, ntfs_attr_hdr::kCompressionUnit, static_cast<uint16_t>(a->cunit));
  ntfs_put64(h, ntfs_attr_hdr::kAllocatedSize, static_cast<uint64_t>(a->allocated));
  ntfs_put64(h, ntfs_attr_hdr::kDataSize, static_cast<uint64_t>(a->size));
  ntfs_put64(h, ntfs_attr_hdr::kInitializedSize, static_cast<uint64_t>(a->initialized));
  if (compsize)
    ntfs_put64(h, ntfs_attr_hdr::kCompressedSize, a->compsize);
  uint32_t runs_off = (header + name_bytes + 7) & ~7u;
  if (runs_off >= room)
    return NTFS_E2BIG;
  ntfs_put16(h, ntfs_attr_hdr::kRunsOffset, static_cast<uint16_t>(runs_off));
  uint32_t used;
  int err = ntfs_runlist_encode(a, h + runs_off, room - runs_off, &used);
  if (err)
    return err;
  *length = (runs_off + used + 7) & ~7u;
  return 0;
}

// Builds the record anew in the store from the attributes in memory and leaves ino->record as it
// is. Everything before the first attribute is copied from the old record and the rest starts as
// zeros.
int ntfs_layout_record(ntfs_ino *ino, ntfs_record_store *store, int full) {
  ntfs_vol *vol = ino->vol;
  if (ino->record_count > 1) {
    ntfs_debug(256, "layout_inode: attribute lists not supported\n");
    return NTFS_EOPNOTSUPP;
  }
  uint32_t size = vol->mft_record_size;
  int err = ntfs_record_store_grow(store, 1, size);
  if (err)
    return err;
  uint8_t *rec = store->entries[0].record;
  store->entries[0].record_no = ino->record_no;
  uint32_t off = ntfs_get16(ino->record, ntfs_rec::kAttrsOffset);
  if (off < ntfs_rec::kHeaderSize || off >= size)
    return NTFS_EINVAL;
  memset(rec, 0, size);
  memcpy(rec, ino->record, off);
  for (uint32_t i = 0; i < ino->attr_count; ++i) {
    uint32_t length;
    if ((err = ntfs_layout_attr_record(&ino->attrs[i], rec + off, size - off, &length, full)) != 0)
      return err;
    ntfs_put32(rec + off, ntfs_attr_hdr::kLength, length);
    off += length;
  }
  // The plain form also keeps the last 8 bytes of the record free.
  if (full ? off + 8 > size : off + 8 >= size)
    return NTFS_E2BIG;
  ntfs_put32(rec, off, kNtfsAttrEnd);
  ntfs_put32(rec, off + ntfs_attr_hdr::kLength, 0);
  ntfs_put32(rec, ntfs_rec::kBytesInUse, off + 8);
  return 0;
}

int layout_inode(ntfs_ino *ino, ntfs_record_store *store) {
  return ntfs_layout_record(ino, store, 0);
}

int ntfs_relayout_inode(ntfs_ino *ino) {
  ntfs_record_store store{};
  int err = layout_inode(ino, &store);
  if (err == NTFS_E2BIG && ntfs_split_index_root(ino) == 0)
    layout_inode(ino, &store);
  ntfs_record_store_free(&store);
  return 1;
}
