// NTFS engine: file records, sorted attribute lists, run lists and data transfer (plain,
// sparse and LZNT1-compressed).
#include <cstring>

#include "libs/volumelib/lznt1.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

constexpr uint32_t kMaxRecordsPerFile = 65536;
constexpr uint64_t kMaxAttrListSize = 16u << 20;
// Size of the stack buffer through which a non-resident attribute list is read. An entry has to
// fit in it whole.
constexpr uint32_t kListWindow = 1024;
// Clusters in a compression unit; with 4096-byte clusters a unit is 65536 bytes.
constexpr uint32_t kUnitClusters = 16;

// Lengths are in characters, hence the doubling for memcmp. Two empty names are equal without a
// look at their pointers, which may be null.
bool names_equal(const char16_t *a, uint32_t alen, const char16_t *b, uint32_t blen) {
  return alen == blen && (alen == 0 || memcmp(a, b, alen * 2) == 0);
}

// Signed little-endian integer of `size` bytes (1 to 8).
int64_t get_signed(const uint8_t *p, uint32_t size) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < size; ++i)
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  // Copies the sign bit of the top byte upwards: the bytes 9C FF give 0xFF9C and then -100. Eight
  // bytes need no extension, and a shift by 64 would be undefined.
  if (size < 8 && (p[size - 1] & 0x80))
    v |= ~0ull << (8 * size);
  return static_cast<int64_t>(v);
}

// Finds the run holding `vcn`; its index and first VCN. False when no run holds it.
bool find_run(const ntfs_attr_desc *attr, int64_t vcn, uint32_t *index, int64_t *run_vcn) {
  // Counts VCNs from zero at the first run and ignores lowest_vcn. That holds for transfers
  // because ntfs_attr_transfer refuses attributes that start later. A run of length zero is never
  // a match.
  int64_t v = 0;
  for (uint32_t i = 0; i < attr->run_count; ++i) {
    if (vcn >= v && vcn < v + attr->runs[i].length) {
      *index = i;
      *run_vcn = v;
      return true;
    }
    v += attr->runs[i].length;
  }
  return false;
}

// Walks the attribute-list entries of `data`; answers the bytes left unprocessed at the
// end, or a negative error. `prev` carries the last record number across windows.
int64_t process_list_entries(ntfs_ino *ino, const uint8_t *data, uint32_t size, int64_t *prev) {
  uint32_t pos = 0;
  uint8_t *record = nullptr;
  int64_t result = 0;
  while (size - pos > 8) {
    uint32_t len = ntfs_get16(data, pos + ntfs_alist::kLength);
    if (len == 0 || (len & 7) || len < ntfs_alist::kSize) {
      ntfs_error("Damaged attribute list entry in file %u\n", ino->record_no);
      result = NTFS_EINVAL;
      break;
    }
    // The entry is cut off by the end of the window. It is left unprocessed, and the caller moves
    // it to the front and reads on.
    if (len > size - pos)
      break;
    uint32_t rec = ntfs_get32(data, pos + ntfs_alist::kReference);
    // Neighbouring entries often name the same record, and one load brings in all its attributes.
    // The file's own record is skipped because load_attributes has added it before.
    if (static_cast<int64_t>(rec) != *prev) {
      *prev = rec;
      if (rec != ino->record_no) {
        if (ino->record_count >= kMaxRecordsPerFile) {
          ntfs_error("Too many records in file %u\n", ino->record_no);
          result = NTFS_EINVAL;
          break;
        }
        if (!record &&
            !(record = static_cast<uint8_t *>(ntfs_alloc_bytes(ino->vol->mft_record_size)))) {
          result = NTFS_ENOMEM;
          break;
        }
        int err = ntfs_load_mft_record(ino->vol, rec, record);
        if (err) {
          // A positive error is turned into a negative one, since the return below takes only
          // negative results as failures.
          result = err > 0 ? NTFS_EINVAL : err;
          break;
        }
        // An extension record names its base record; anything else is not part of this
        // file (a damaged or looping list).
        uint64_t base = ntfs_get64(record, ntfs_rec::kBaseRecord) & kNtfsRefRecordMask;
        if (!(ntfs_get16(record, ntfs_rec::kFlags) & ntfs_rec::kInUse) || base != ino->record_no) {
          ntfs_error("Attribute list of file %u names foreign record %u\n", ino->record_no, rec);
          result = NTFS_EINVAL;
          break;
        }
        int add = ntfs_add_record_attrs(ino, record, rec);
        if (add) {
          result = add;
          break;
        }
      }
    }
    pos += len;
  }
  ntfs_free(record);
  return result < 0 ? result : static_cast<int64_t>(size - pos);
}

} // namespace

// Used when reading: copies from the engine into the request's buffer. This and ntfs_io_get move
// the cursor but leave `count` alone, so the callers keep count of the bytes.
void ntfs_io_put(ntfs_io_req *req, const void *src, uint64_t n) {
  memcpy(req->cursor, src, n);
  req->cursor += n;
}

void ntfs_io_get(void *dst, ntfs_io_req *req, uint64_t n) {
  memcpy(dst, req->cursor, n);
  req->cursor += n;
}

// `count` is the size asked for on the way in and the bytes moved on the way out. A request is
// therefore built again before it is reused, as ntfs_set_bitmap_range does between its read and
// its write.
ntfs_io_req ntfs_make_req(int do_read, void *buffer, uint64_t count) {
  ntfs_io_req req{};
  req.do_read = do_read;
  req.put = ntfs_io_put;
  req.get = ntfs_io_get;
  req.cursor = static_cast<uint8_t *>(buffer);
  req.count = count;
  return req;
}

static int open_inode(ntfs_ino *ino, ntfs_vol *vol, uint32_t record_no, bool base_only) {
  // Wipes the inode without freeing anything, so it must be new or already cleared by
  // ntfs_clear_inode.
  memset(ino, 0, sizeof *ino);
  ino->vol = vol;
  ino->record_no = record_no;
  ino->record = static_cast<uint8_t *>(ntfs_alloc_bytes(vol->mft_record_size));
  if (!ino->record)
    return NTFS_ENOMEM;
  int err = ntfs_load_mft_record(vol, record_no, ino->record);
  if (err) {
    ntfs_free(ino->record);
    ino->record = nullptr;
    return err;
  }
  ino->sequence = ntfs_get16(ino->record, ntfs_rec::kSequence);
  ino->base_only = base_only ? 1 : 0;
  // The results of loading attributes are not passed on: opening fails only when the record cannot
  // be allocated or loaded. Callers learn that an attribute is absent from ntfs_find_attr.
  if (base_only)
    ntfs_add_record_attrs(ino, ino->record, record_no);
  else
    load_attributes(ino);
  return 0;
}

int ntfs_open_inode(ntfs_ino *ino, ntfs_vol *vol, uint32_t record_no) {
  return open_inode(ino, vol, record_no, false);
}

int ntfs_open_inode_base(ntfs_ino *ino, ntfs_vol *vol, uint32_t record_no) {
  return open_inode(ino, vol, record_no, true);
}

// The inode owns its record, the record list and each attribute's name, value and runs. A null
// `record` marks a closed inode, so a second call does nothing, and ntfs_find_attr uses the same
// mark to refuse it.
void ntfs_clear_inode(ntfs_ino *ino) {
  if (!ino)
    return;
  if (!ino->record) {
    if (ino->attrs || ino->records)
      ntfs_debug(256, "ntfs_clear_inode: double free\n");
    return;
  }
  ntfs_free(ino->record);
  ino->record = nullptr;
  ntfs_free(ino->records);
  ino->records = nullptr;
  ino->record_count = 0;
  for (uint32_t i = 0; i < ino->attr_count; ++i) {
    ntfs_free(ino->attrs[i].name);
    ntfs_free(ino->attrs[i].value);
    ntfs_free(ino->attrs[i].runs);
  }
  ntfs_free(ino->attrs);
  ino->attrs = nullptr;
  ino->attr_count = 0;
}

// Adds the base record first, because the attribute list that names the other records is found
// there. In raw mode the list is not followed.
int load_attributes(ntfs_ino *ino) {
  ntfs_vol *vol = ino->vol;
  int err = ntfs_add_record_attrs(ino, ino->record, ino->record_no);
  if (err || vol->raw_mode)
    return err;
  ntfs_attr_desc *list = ntfs_find_attr(ino, vol->at_attribute_list, nullptr);
  if (!list)
    return 0;
  // No record number equals -1, so the first list entry is not taken for a repeated one.
  int64_t prev = -1;
  if (list->resident) {
    // An empty list names no further records (and holds no value to copy).
    if (list->size <= 0)
      return 0;
    // Inserting attributes moves the array: work on a copy of the value.
    auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(static_cast<uint64_t>(list->size)));
    if (!copy)
      return NTFS_ENOMEM;
    memcpy(copy, list->value, static_cast<size_t>(list->size));
    int64_t left = process_list_entries(ino, copy, static_cast<uint32_t>(list->size), &prev);
    ntfs_free(copy);
    return left < 0 ? static_cast<int>(left) : 0;
  }
  uint64_t total = static_cast<uint64_t>(list->size);
  if (total > kMaxAttrListSize) {
    ntfs_error("Attribute list of file %u too large\n", ino->record_no);
    return NTFS_EINVAL;
  }
  uint8_t window[kListWindow];
  uint32_t kept = 0;
  uint64_t offset = 0;
  while (offset < total) {
    // Looked up again in each round: the entries processed before may have inserted attributes and
    // moved the array, which leaves the old pointer stale.
    list = ntfs_find_attr(ino, vol->at_attribute_list, nullptr);
    if (!list)
      return NTFS_EINVAL;
    uint64_t want = total - offset;
    // Reads only what fits behind the bytes kept from the last round. If 24 bytes of a cut entry
    // were kept, at most 1000 more are read.
    if (want > kListWindow - kept)
      want = kListWindow - kept;
    ntfs_io_req req = ntfs_make_req(1, window + kept, want);
    err = ntfs_attr_transfer(ino, list, offset, &req);
    if (err || req.count == 0) {
      ntfs_error("error in load_attributes\n");
      return err ? err : NTFS_EIO;
    }
    offset += req.count;
    uint32_t filled = kept + static_cast<uint32_t>(req.count);
    int64_t left = process_list_entries(ino, window, filled, &prev);
    if (left < 0)
      return static_cast<int>(left);
    // A full window in which no entry could be processed leaves no space to read more, so the loop
    // could not advance.
    if (left == filled && filled == kListWindow) {
      ntfs_error("error in load_attributes\n");
      return NTFS_EINVAL;
    }
    memmove(window, window + (filled - left), static_cast<size_t>(left));
    kept = static_cast<uint32_t>(left);
  }
  return 0;
}

// Parses one file record into the inode's attribute array. The record number is noted before the
// attributes are read, and a number already noted returns at once, so repeated list entries do not
// add attributes twice.
int ntfs_add_record_attrs(ntfs_ino *ino, const uint8_t *record, uint32_t record_no) {
  for (uint32_t i = 0; i < ino->record_count; ++i)
    if (ino->records[i] == record_no)
      return 0;
  if (ino->record_count % 8 == 0) {
    auto *grown = static_cast<uint32_t *>(
        ntfs_realloc_bytes(ino->records, ino->record_count * 4ull, (ino->record_count + 8) * 4ull));
    if (!grown)
      return NTFS_ENOMEM;
    ino->records = grown;
  }
  ino->records[ino->record_count++] = record_no;
  uint32_t size = ino->vol->mft_record_size;
  // The size in use comes from the disk, so it is capped at the real record size before it serves
  // as the bound for the offsets below.
  uint32_t limit = ntfs_get32(record, ntfs_rec::kBytesInUse);
  if (limit > size)
    limit = size;
  uint32_t off = ntfs_get16(record, ntfs_rec::kAttrsOffset);
  while (true) {
    if (off + 4 > limit || off < 24) {
      ntfs_error("MFT record %u: attributes run past the record\n", record_no);
      return NTFS_EINVAL;
    }
    if (ntfs_get32(record, off) == kNtfsAttrEnd)
      return 0;
    // The length field is read only when a whole header fits; otherwise 0 is used, which the next
    // test refuses. That test also makes `off` advance by at least a header, so the loop ends.
    uint32_t len = off + ntfs_attr_hdr::kHeaderSize <= limit
                       ? ntfs_get32(record, off + ntfs_attr_hdr::kLength)
                       : 0;
    if (len < ntfs_attr_hdr::kHeaderSize || (len & 7) || len > limit - off) {
      ntfs_error("MFT record %u: bad attribute length at %u\n", record_no, off);
      return NTFS_EINVAL;
    }
    int err = ntfs_attr_from_record(ino, record + off, len);
    if (err)
      return err;
    off += len;
  }
}

// Finds where an attribute is or belongs in the array, which is sorted by type and then by the
// code units of the name. Names are compared over the shorter length, and an equal result does not
// stop the walk. The index is valid for insertion when *exists is 0; the function itself always
// returns 0.
int ntfs_attr_slot(ntfs_ino *ino, uint32_t type, const char16_t *name, uint32_t namelen,
                   uint32_t *index, int *exists, int exact) {
  *exists = 0;
  uint32_t i = 0;
  for (; i < ino->attr_count; ++i) {
    const ntfs_attr_desc &a = ino->attrs[i];
    if (a.type > type)
      break;
    if (a.type < type)
      continue;
    if (exact && names_equal(a.name, a.namelen, name, namelen)) {
      *index = i;
      *exists = 1;
      return 0;
    }
    uint32_t shorter = a.namelen < namelen ? a.namelen : namelen;
    int cmp = 0;
    for (uint32_t k = 0; k < shorter && !cmp; ++k)
      cmp = a.name[k] < name[k] ? -1 : a.name[k] > name[k] ? 1 : 0;
    if (cmp > 0)
      break;
  }
  *index = i;
  return 0;
}

// Opens a zeroed slot and shifts the later ones up. Since the array can move, attribute pointers
// taken before the call must be fetched again. The caller fills in the type, on which the sort
// order depends.
ntfs_attr_desc *ntfs_insert_attr_slot(ntfs_ino *ino, uint32_t index) {
  if (index > ino->attr_count)
    return nullptr;
  if (ino->attr_count % 8 == 0) {
    auto *grown = static_cast<ntfs_attr_desc *>(
        ntfs_realloc_bytes(ino->attrs, ino->attr_count * sizeof(ntfs_attr_desc),
                           (ino->attr_count + 8) * sizeof(ntfs_attr_desc)));
    if (!grown)
      return nullptr;
    ino->attrs = grown;
  }
  memmove(&ino->attrs[index + 1], &ino->attrs[index],
          (ino->attr_count - index) * sizeof(ntfs_attr_desc));
  memset(&ino->attrs[index], 0, sizeof(ntfs_attr_desc));
  ++ino->attr_count;
  return &ino->attrs[index];
}

// Turns one on-disk attribute into an array entry, or adds its runs to an entry that an earlier
// record began. `avail` is the attribute's own length, so name, value and run list are held inside
// it and cannot reach into the next attribute.
int ntfs_attr_from_record(ntfs_ino *ino, const uint8_t *attr, uint32_t avail) {
  uint32_t type = ntfs_get32(attr, ntfs_attr_hdr::kType);
  uint32_t namelen = attr[ntfs_attr_hdr::kNameLength];
  uint32_t name_offset = ntfs_get16(attr, ntfs_attr_hdr::kNameOffset);
  bool non_resident = attr[ntfs_attr_hdr::kNonResident] != 0;
  uint32_t flags = ntfs_get16(attr, ntfs_attr_hdr::kFlags);
  if ((namelen && name_offset + namelen * 2 > avail) ||
      (non_resident && (avail < (flags ? ntfs_attr_hdr::kCompressedNonResidentSize
                                       : ntfs_attr_hdr::kNonResidentSize) ||
                        ntfs_get16(attr, ntfs_attr_hdr::kRunsOffset) >= avail)) ||
      (!non_resident &&
       (avail < ntfs_attr_hdr::kResidentSize ||
        ntfs_get16(attr, ntfs_attr_hdr::kValueOffset) +
                static_cast<uint64_t>(ntfs_get32(attr, ntfs_attr_hdr::kValueLength)) >
            avail))) {
    ntfs_error("MFT record of file %u: attribute 0x%x overruns its length\n", ino->record_no, type);
    return NTFS_EINVAL;
  }
  char16_t *name = nullptr;
  if (namelen) {
    name = static_cast<char16_t *>(ntfs_alloc_bytes(namelen * 2));
    if (!name)
      return NTFS_ENOMEM;
    memcpy(name, attr + name_offset, namelen * 2);
  }
  uint32_t index;
  int exists;
  ntfs_attr_slot(ino, type, name, namelen, &index, &exists, 1);
  // The same type and name again means a further extent, and its runs go to the entry already
  // held. That works only if both are non-resident. File names are the exception, as a file may
  // have several of them.
  if (exists && type != ino->vol->at_file_name) {
    ntfs_free(name);
    ntfs_attr_desc *a = &ino->attrs[index];
    if (!non_resident || a->resident) {
      ntfs_error("File %u: attribute 0x%x appears twice\n", ino->record_no, type);
      return NTFS_EINVAL;
    }
    return ntfs_runlist_decode(ino, a, attr, avail);
  }
  if (exists)
    ++index; // one more file name: after the ones held
  ntfs_attr_desc *a = ntfs_insert_attr_slot(ino, index);
  if (!a) {
    ntfs_free(name);
    return NTFS_ENOMEM;
  }
  a->type = type;
  a->name = name;
  a->namelen = namelen;
  a->resident = !non_resident;
  a->flags = flags;
  a->instance = ntfs_get16(attr, ntfs_attr_hdr::kInstance);
  if (non_resident) {
    // The sizes are stored before the runs are decoded, because ntfs_runlist_decode may need
    // `allocated` to find the last VCN.
    a->allocated = static_cast<int64_t>(ntfs_get64(attr, ntfs_attr_hdr::kAllocatedSize));
    a->size = static_cast<int64_t>(ntfs_get64(attr, ntfs_attr_hdr::kDataSize));
    a->initialized = static_cast<int64_t>(ntfs_get64(attr, ntfs_attr_hdr::kInitializedSize));
    a->cunit = ntfs_get16(attr, ntfs_attr_hdr::kCompressionUnit);
    if (flags)
      a->compsize = ntfs_get64(attr, ntfs_attr_hdr::kCompressedSize);
    // A disk value of 2^63 or more turns negative here. The entry stays in the array but is marked
    // as damaged, so ntfs_attr_transfer refuses to use it.
    if (a->size < 0 || a->allocated < 0 || a->initialized < 0 || a->initialized > a->size) {
      ntfs_error("File %u: attribute 0x%x has bad sizes\n", ino->record_no, type);
      a->damaged = 1;
      return NTFS_EINVAL;
    }
    return ntfs_runlist_decode(ino, a, attr, avail);
  }
  uint32_t length = ntfs_get32(attr, ntfs_attr_hdr::kValueLength);
  a->size = a->allocated = a->initialized = length;
  a->indexed = attr[ntfs_attr_hdr::kIndexed];
  if (length) {
    a->value = static_cast<uint8_t *>(ntfs_alloc_bytes(length));
    if (!a->value)
      return NTFS_ENOMEM;
    memcpy(a->value, attr + ntfs_get16(attr, ntfs_attr_hdr::kValueOffset), length);
  }
  return 0;
}

// Answers 0 for a run, 1 for the end of the list and -1 for damaged data. The bytes 11 0A 64 give
// length 10, cluster 100 and 3 bytes used; 01 06 is a hole of 6 clusters. The cluster is a
// difference to the previous run, which the caller has to add up.
int ntfs_decode_run(const uint8_t *p, uint32_t avail, uint32_t *used, int64_t *length,
                    int64_t *cluster, int *hole) {
  if (avail < 1)
    return -1;
  uint8_t header = p[0];
  if (header == 0) {
    *used = 1;
    return 1;
  }
  uint32_t lsize = header & 0x0F, csize = header >> 4;
  if (lsize < 1 || lsize > 8 || csize > 8) {
    ntfs_error("Can't decode run type field %x\n", header);
    return -1;
  }
  // The sizes from the header byte can reach 17 bytes in all, so they are checked before the
  // numbers are read.
  if (1 + lsize + csize > avail)
    return -1;
  *length = get_signed(p + 1, lsize);
  if (*length < 0) {
    ntfs_error("Negative run length decoded\n");
    return -1;
  }
  *hole = csize == 0;
  *cluster = csize ? get_signed(p + 1 + lsize, csize) : 0;
  *used = 1 + lsize + csize;
  return 0;
}

// Inserts a run as given, without joining it to its neighbours. A count that is a multiple of 8 is
// taken as a full array; after a shrink this costs at most an extra reallocation. References to
// older runs are stale afterwards.
int ntfs_add_run(ntfs_attr_desc *attr, uint32_t index, int64_t cluster, int64_t length) {
  if (index > attr->run_count)
    return NTFS_EINVAL;
  if (attr->run_count % 8 == 0) {
    auto *grown = static_cast<ntfs_run_entry *>(
        ntfs_realloc_bytes(attr->runs, attr->run_count * sizeof(ntfs_run_entry),
                           (attr->run_count + 8) * sizeof(ntfs_run_entry)));
    if (!grown)
      return NTFS_ENOMEM;
    attr->runs = grown;
  }
  memmove(&attr->runs[index + 1], &attr->runs[index],
          (attr->run_count - index) * sizeof(ntfs_run_entry));
  attr->runs[index] = {cluster, length};
  ++attr->run_count;
  return 0;
}

int ntfs_runlist_decode(ntfs_ino *ino, ntfs_attr_desc *attr, const uint8_t *header,
                        uint32_t length) {
  ntfs_vol *vol = ino->vol;
  // The VCN at which the next extent has to start: an attribute from VCN 0 that holds runs of 4
  // and 6 clusters expects a lowest VCN of 10. Records added in the wrong order or with one left
  // out fail this test.
  int64_t held = attr->lowest_vcn;
  for (uint32_t i = 0; i < attr->run_count; ++i)
    held += attr->runs[i].length;
  int64_t lowest = static_cast<int64_t>(ntfs_get64(header, ntfs_attr_hdr::kLowestVcn));
  if (lowest != held && !vol->raw_mode) {
    // A record read on its own may hold a later extent of an attribute: its runs are kept
    // as they stand, starting at that extent's first VCN.
    bool own_extents = ino->base_only ||
                       (ntfs_get64(ino->record, ntfs_rec::kBaseRecord) & kNtfsRefRecordMask) != 0;
    if (own_extents && attr->run_count == 0 && lowest > 0 && lowest < (1ll << 48)) {
      attr->lowest_vcn = lowest;
    } else {
      ntfs_error("Problem with runlist in extended record\n");
      attr->damaged = 1;
      return -1;
    }
  }
  int64_t highest = static_cast<int64_t>(ntfs_get64(header, ntfs_attr_hdr::kHighestVcn));
  // A highest VCN of 0 can mean one cluster or a field left empty, so it is worked out from the
  // allocation: 40960 bytes in 4096-byte clusters give 9.
  if (highest == 0)
    highest = attr->allocated > 0 ? (attr->allocated - 1) / vol->cluster_size : 0;
  uint32_t pos = ntfs_get16(header, ntfs_attr_hdr::kRunsOffset);
  // Deltas start again from cluster 0 in each extent, not from the last run of the extent before.
  int64_t running = 0;
  int64_t vcn = lowest;
  while (vcn <= highest) {
    uint32_t used;
    int64_t len, delta;
    int hole;
    int r = ntfs_decode_run(header + pos, length - pos, &used, &len, &delta, &hole);
    if (r == 1)
      break;
    // The limit of 2^48 clusters for one run keeps the sums of VCNs and clusters below from
    // overflowing.
    if (r < 0 || len > (1ll << 48)) {
      attr->damaged = 1;
      return -1;
    }
    pos += used;
    if (hole) {
      // A hole is kept as cluster -1 and leaves `running` as it is, so the next delta still counts
      // from the last run with clusters.
      if (ntfs_add_run(attr, attr->run_count, -1, len)) {
        attr->damaged = 1;
        return NTFS_ENOMEM;
      }
    } else {
      running += delta;
      // Runs outside the volume are refused here, so a broken list is not used for a transfer. The
      // test covers the run's end as well as its start.
      if (running < 0 || static_cast<uint64_t>(running + len) > vol->cluster_count) {
        ntfs_error("File %u: run list points past the volume\n", ino->record_no);
        attr->damaged = 1;
        return -1;
      }
      if (ntfs_add_run(attr, attr->run_count, running, len)) {
        attr->damaged = 1;
        return NTFS_ENOMEM;
      }
    }
    vcn += len;
    // At least one byte must follow each run, since the list ends with a zero byte.
    if (pos >= length) {
      attr->damaged = 1;
      return -1;
    }
  }
  return 0;
}

// A null name finds the unnamed attribute, not the first of the type. Name characters are compared
// as single bytes widened to 16 bits. The pointer is good until an attribute is inserted.
ntfs_attr_desc *ntfs_find_attr(ntfs_ino *ino, uint32_t type, const char *name) {
  if (!ino || !ino->record) {
    ntfs_debug(256, "ntfs_find_attr: NO INODE!\n");
    return nullptr;
  }
  size_t namelen = name ? strlen(name) : 0;
  for (uint32_t i = 0; i < ino->attr_count; ++i) {
    ntfs_attr_desc *a = &ino->attrs[i];
    if (a->type > type)
      break;
    if (a->type != type)
      continue;
    if (!name) {
      if (!a->namelen)
        return a;
      continue;
    }
    if (a->namelen != namelen)
      continue;
    size_t k = 0;
    while (k < namelen && a->name[k] == static_cast<unsigned char>(name[k]))
      ++k;
    if (k == namelen)
      return a;
  }
  return nullptr;
}

int ntfs_read_named_attr(ntfs_ino *ino, uint32_t type, const char *name, uint64_t offset,
                         ntfs_io_req *req) {
  ntfs_attr_desc *a = ntfs_find_attr(ino, type, name);
  if (!a)
    return NTFS_EINVAL;
  // The direction is set here and in ntfs_write_named_attr, so whatever the caller put in
  // `do_read` does not matter.
  req->do_read = 1;
  return ntfs_attr_transfer(ino, a, offset, req);
}

int ntfs_write_named_attr(ntfs_ino *ino, uint32_t type, const char *name, uint64_t offset,
                          ntfs_io_req *req) {
  ntfs_attr_desc *a = ntfs_find_attr(ino, type, name);
  if (!a)
    return NTFS_EINVAL;
  req->do_read = 0;
  return ntfs_attr_transfer(ino, a, offset, req);
}

// Feeds zeros through the request in blocks of up to 512 bytes: 1300 bytes go out as 512, 512 and
// 276.
int ntfs_put_zeros(ntfs_io_req *req, uint64_t count) {
  static const uint8_t zeros[512] = {};
  while (count) {
    uint64_t n = count < sizeof zeros ? count : sizeof zeros;
    req->put(req, zeros, n);
    count -= n;
  }
  return 0;
}

// Plain (uncompressed) transfer of `count` bytes at `offset`, run by run. Holes read as
// zeros; writes into holes are refused, since a hole has no clusters to write.
static int transfer_runs(ntfs_ino *ino, ntfs_attr_desc *attr, uint64_t offset, ntfs_io_req *req,
                         uint64_t count, uint64_t *done) {
  ntfs_vol *vol = ino->vol;
  uint64_t cs = vol->cluster_size;
  *done = 0;
  while (*done < count) {
    uint64_t pos = offset + *done;
    uint32_t r;
    int64_t run_vcn;
    if (!find_run(attr, static_cast<int64_t>(pos / cs), &r, &run_vcn))
      return NTFS_EOPNOTSUPP;
    const ntfs_run_entry &run = attr->runs[r];
    uint64_t run_end = static_cast<uint64_t>(run_vcn + run.length) * cs;
    // Stops at the end of the run or of the request, whichever comes first. With 4096-byte
    // clusters, position 20580 is VCN 5 at offset 100; if the run starts at VCN 4 on cluster 200
    // and has 6 clusters, up to 20380 bytes are moved from cluster 201 on.
    uint64_t piece = run_end - pos < count - *done ? run_end - pos : count - *done;
    if (run.cluster < 0) {
      if (!req->do_read)
        return NTFS_EOPNOTSUPP;
      ntfs_put_zeros(req, piece);
    } else {
      // ntfs_cluster_rw overwrites `count`, so it gets a copy limited to this piece. The cursor is
      // carried back by hand, also after a failure, where the bytes that did move are still
      // counted.
      ntfs_io_req sub = *req;
      sub.count = piece;
      int64_t cluster = run.cluster + (static_cast<int64_t>(pos / cs) - run_vcn);
      if (ntfs_cluster_rw(vol, cluster, pos % cs, &sub)) {
        ntfs_error("Read/write error\n");
        req->cursor = sub.cursor;
        *done += sub.count;
        return NTFS_EIO;
      }
      req->cursor = sub.cursor;
    }
    *done += piece;
  }
  return 0;
}

// Moves data between a request and an attribute, whether resident, in clusters or compressed. On
// return `count` holds the bytes moved, also after an error. Reads are clipped to the attribute's
// size, and one that starts at or past the end succeeds with 0 bytes; writes can enlarge the
// attribute.
int ntfs_attr_transfer(ntfs_ino *ino, ntfs_attr_desc *attr, uint64_t offset, ntfs_io_req *req) {
  if (req->count == 0)
    return 0;
  if (attr->damaged || attr->lowest_vcn) {
    req->count = 0;
    return NTFS_EIO;
  }
  uint64_t count = req->count;
  if (req->do_read) {
    if (offset >= static_cast<uint64_t>(attr->size)) {
      req->count = 0;
      return 0;
    }
    if (offset + count > static_cast<uint64_t>(attr->size))
      count = static_cast<uint64_t>(attr->size) - offset;
  } else {
    if ((attr->flags & 0x4001) && !attr->resident && !ino->vol->raw_mode) {
      req->count = 0;
      return NTFS_EOPNOTSUPP; // compressed or encrypted data is never written in place
    }
    // Must come before `resident` is tested for the copy below, because growing can move the value
    // out of the record into clusters.
    if (offset + count > static_cast<uint64_t>(attr->allocated) ||
        (attr->resident && offset + count > static_cast<uint64_t>(attr->size))) {
      int err = ntfs_set_attr_size(ino, attr, static_cast<int64_t>(offset + count));
      if (err) {
        req->count = 0;
        return err;
      }
    }
    // A write inside the allocation can still pass the old sizes, so both follow it. They change
    // in memory only; ntfs_store_attr_header puts them into the record.
    if (offset + count > static_cast<uint64_t>(attr->initialized)) {
      attr->initialized = static_cast<int64_t>(offset + count);
      if (attr->size < attr->initialized)
        attr->size = attr->initialized;
    }
  }
  if (attr->resident) {
    if (req->do_read)
      req->put(req, attr->value + offset, count);
    else
      req->get(attr->value + offset, req, count);
    req->count = count;
    return 0;
  }
  // Bytes past `initialized` are not read from the clusters, whose content there has no meaning,
  // but given as zeros. With 5000 bytes initialized, a size of 8000 and 1000 bytes read at 4500,
  // 500 come from the disk and 500 are zeros.
  uint64_t plain = count, zeros = 0;
  if (req->do_read) {
    uint64_t init = static_cast<uint64_t>(attr->initialized);
    if (offset >= init)
      plain = 0, zeros = count;
    else if (offset + count > init)
      plain = init - offset, zeros = count - plain;
  }
  uint64_t done = 0;
  int err = 0;
  if (plain) {
    // In raw mode compressed and encrypted data is moved as stored, through the plain path.
    if ((attr->flags & 0x0001) && !ino->vol->raw_mode) {
      ntfs_io_req sub = *req;
      sub.count = plain;
      err = ntfs_read_lznt1(ino, attr, offset, &sub);
      req->cursor = sub.cursor;
      done = sub.count;
      // ntfs_read_lznt1 ends without an error when no run holds the position, so a short count is
      // turned into a failure here.
      if (!err && done != plain)
        err = NTFS_EIO;
    } else if (attr->flags & 0x4000 && !ino->vol->raw_mode) {
      err = NTFS_EOPNOTSUPP; // encrypted
    } else {
      err = transfer_runs(ino, attr, offset, req, plain, &done);
    }
  }
  if (!err && zeros) {
    ntfs_put_zeros(req, zeros);
    done += zeros;
  }
  req->count = done;
  return err;
}

// Moves bytes that are contiguous on the volume, starting at any byte offset. `count` is set to 0
// first and then raised after each finished part, so it is right after a failure too. The caller
// must keep the transfer inside one run, as no run list is looked at.
int ntfs_cluster_rw(ntfs_vol *vol, int64_t cluster, uint64_t offset, ntfs_io_req *req) {
  uint64_t n = req->count;
  req->count = 0;
  if (cluster < 0)
    return -1;
  uint64_t S = vol->sector_size;
  uint64_t pos = static_cast<uint64_t>(cluster) * vol->cluster_size + offset;
  // The bound applies only when the volume's sector count is known; a count of 0 skips it.
  if (vol->total_sectors && pos + n > vol->total_sectors * S) {
    ntfs_error("Transfer past the end of the volume\n");
    return -1;
  }
  uint8_t *bounce = nullptr;
  auto host_io = [&](uint64_t byte, uint64_t bytes, void *buffer, bool read) {
    // The host functions count in units of 512 bytes whatever the volume's sector size is. One
    // call moves at most 2^20 units, 512 MiB, so larger transfers are split.
    uint64_t sector = byte / 512;
    uint64_t units = bytes / 512;
    while (units) {
      uint32_t step = units > (1u << 20) ? (1u << 20) : static_cast<uint32_t>(units);
      int r = read ? LibReadSectors(vol->disk_handle, vol->partition_start, sector, step, buffer)
                   : LibWriteSectors(vol->disk_handle, vol->partition_start, sector, step, buffer);
      if (r != 1)
        return false;
      sector += step;
      units -= step;
      buffer = static_cast<uint8_t *>(buffer) + step * 512ull;
    }
    return true;
  };
  // A part of a sector goes through a one-sector bounce buffer (read, patch, write).
  auto partial = [&](uint64_t within, uint64_t bytes) {
    // Allocated at the first need and shared by the head and tail parts.
    if (!bounce && !(bounce = static_cast<uint8_t *>(ntfs_alloc_bytes(S))))
      return false;
    uint64_t sector_byte = pos - within;
    // The whole sector is read even for a write, since the bytes around the patched part have to
    // go back unchanged.
    if (!host_io(sector_byte, S, bounce, true))
      return false;
    if (req->do_read) {
      req->put(req, bounce + within, bytes);
    } else {
      req->get(bounce + within, req, bytes);
      if (!host_io(sector_byte, S, bounce, false))
        return false;
    }
    return true;
  };
  bool ok = true;
  // The transfer has up to three parts: the rest of a first sector, whole sectors and the start of
  // a last one. With 512-byte sectors, 2000 bytes at position 1000 split into 24, 1536 and 440.
  uint64_t head = pos % S;
  if (head && n) {
    uint64_t bytes = S - head < n ? S - head : n;
    ok = partial(head, bytes);
    if (ok)
      pos += bytes, n -= bytes, req->count += bytes;
  }
  if (ok && n >= S) {
    uint64_t bytes = n / S * S;
    // Whole sectors move directly to or from the buffer at the cursor, bypassing `put` and `get`,
    // so the cursor has to be advanced here.
    ok = host_io(pos, bytes, req->cursor, req->do_read);
    if (ok)
      req->cursor += bytes, pos += bytes, n -= bytes, req->count += bytes;
  }
  if (ok && n) {
    ok = partial(0, n);
    if (ok)
      req->count += n;
  }
  ntfs_free(bounce);
  return ok ? 0 : -1;
}

// Reads compressed data unit by unit, since a unit can be unpacked only from its start. The runs
// show how a unit is stored: starting in a hole it is all zeros, followed by a hole it is
// compressed, and with all 16 clusters present it is plain.
int ntfs_read_lznt1(ntfs_ino *ino, ntfs_attr_desc *attr, uint64_t offset, ntfs_io_req *req) {
  ntfs_vol *vol = ino->vol;
  uint64_t cs = vol->cluster_size;
  uint64_t unit_bytes = kUnitClusters * cs;
  uint64_t wanted = req->count;
  uint64_t done = 0;
  req->count = 0;
  auto *stored = static_cast<uint8_t *>(ntfs_alloc_bytes(unit_bytes + 4));
  auto *plain = static_cast<uint8_t *>(ntfs_alloc_bytes(unit_bytes));
  int err = 0;
  if (!stored || !plain)
    err = NTFS_ENOMEM;
  while (!err && done < wanted) {
    uint64_t pos = offset + done;
    // Rounds down to the unit's first cluster: a position in VCN 21 needs the unit that starts at
    // VCN 16.
    int64_t unit_vcn = static_cast<int64_t>(pos / cs) & ~int64_t{kUnitClusters - 1};
    uint64_t unit_start = static_cast<uint64_t>(unit_vcn) * cs;
    uint32_t r;
    int64_t run_vcn;
    if (!find_run(attr, unit_vcn, &r, &run_vcn))
      break;
    const ntfs_run_entry *run = &attr->runs[r];
    uint64_t end = offset + wanted;
    if (run->cluster < 0) {
      int64_t hole_end = run_vcn + run->length;
      if (hole_end % kUnitClusters)
        ntfs_debug(256, "Unexpected sparse chunk size.");
      uint64_t stop = static_cast<uint64_t>(hole_end) * cs;
      if (stop > end)
        stop = end;
      ntfs_put_zeros(req, stop - pos);
      done += stop - pos;
      continue;
    }
    uint32_t got = 0;
    int64_t vcn = unit_vcn;
    bool hole_follows = false;
    // Collects the unit's clusters, which may lie in several runs, until it is complete, a hole
    // begins or the runs end.
    while (got < kUnitClusters) {
      if (!find_run(attr, vcn, &r, &run_vcn))
        break;
      run = &attr->runs[r];
      if (run->cluster < 0) {
        hole_follows = true;
        break;
      }
      int64_t take = run_vcn + run->length - vcn;
      if (take > static_cast<int64_t>(kUnitClusters - got))
        take = kUnitClusters - got;
      ntfs_io_req sub = ntfs_make_req(1, stored + got * cs, static_cast<uint64_t>(take) * cs);
      if (ntfs_cluster_rw(vol, run->cluster + (vcn - run_vcn), 0, &sub)) {
        ntfs_error("Read/write error\n");
        err = NTFS_EIO;
        break;
      }
      got += static_cast<uint32_t>(take);
      vcn += take;
    }
    if (err)
      break;
    const uint8_t *unit = stored;
    // Five clusters followed by a hole mean that 20480 stored bytes unpack to 65536, with
    // 4096-byte clusters. If the runs end without a hole, the clusters are plain data and the rest
    // of the unit is filled with zeros.
    if (got < kUnitClusters && hole_follows) {
      memset(stored + got * cs, 0, 4);
      // lznt1_decompress leaves the gap after a short chunk untouched, so the target must be zero
      // before; otherwise bytes of the previous unit would show through.
      memset(plain, 0, unit_bytes);
      if (lznt1_decompress(plain, unit_bytes, stored, got * cs) < 0) {
        ntfs_error("File %u: damaged compressed data\n", ino->record_no);
        err = NTFS_EIO;
        break;
      }
      unit = plain;
    } else if (got < kUnitClusters) {
      memset(stored + got * cs, 0, unit_bytes - got * cs);
    }
    // Hands out only the part of the unit that was asked for, as the request can start and end
    // inside one.
    uint64_t stop = unit_start + unit_bytes < end ? unit_start + unit_bytes : end;
    req->put(req, unit + (pos - unit_start), stop - pos);
    done += stop - pos;
  }
  ntfs_free(stored);
  ntfs_free(plain);
  req->count = done;
  return err;
}

// Updates an attribute in the record that holds it, without a new layout: the value of a resident
// one, the three sizes of a non-resident one. The run list in the record is left as it was, so
// added or released clusters are not recorded here.
int ntfs_store_attr_header(ntfs_ino *ino, ntfs_attr_desc *attr) {
  ntfs_vol *vol = ino->vol;
  uint8_t *other = nullptr;
  int err = NTFS_EINVAL;
  // NTFS_EINVAL doubles as the mark for not found yet: the search goes on while it stands and
  // returns it if no record holds the attribute.
  for (uint32_t i = 0; i < ino->record_count && err == NTFS_EINVAL; ++i) {
    // The file's own record is changed in the inode's copy, which thus stays in step with the
    // disk; the others are loaded into a spare buffer.
    uint8_t *record = ino->record;
    if (ino->records[i] != ino->record_no) {
      if (!other && !(other = static_cast<uint8_t *>(ntfs_alloc_bytes(vol->mft_record_size))))
        return NTFS_ENOMEM;
      int load = ntfs_load_mft_record(vol, ino->records[i], other);
      if (load) {
        err = load > 0 ? NTFS_EIO : load;
        break;
      }
      record = other;
    }
    uint32_t limit = ntfs_get32(record, ntfs_rec::kBytesInUse);
    uint32_t off = ntfs_get16(record, ntfs_rec::kAttrsOffset);
    while (off + ntfs_attr_hdr::kHeaderSize <= limit && ntfs_get32(record, off) != kNtfsAttrEnd) {
      uint32_t len = ntfs_get32(record, off + ntfs_attr_hdr::kLength);
      if (len < ntfs_attr_hdr::kHeaderSize || off + len > limit)
        break;
      uint8_t *a = record + off;
      bool same = ntfs_get32(a, ntfs_attr_hdr::kType) == attr->type &&
                  a[ntfs_attr_hdr::kNameLength] == attr->namelen &&
                  (!attr->namelen || memcmp(a + ntfs_get16(a, ntfs_attr_hdr::kNameOffset),
                                            attr->name, attr->namelen * 2) == 0);
      if (same && !a[ntfs_attr_hdr::kNonResident] && attr->resident) {
        if (ntfs_get32(a, ntfs_attr_hdr::kValueLength) != static_cast<uint64_t>(attr->size)) {
          err = NTFS_EOPNOTSUPP; // a value of another length needs a new layout
          break;
        }
        if (attr->size)
          memcpy(a + ntfs_get16(a, ntfs_attr_hdr::kValueOffset), attr->value,
                 static_cast<size_t>(attr->size));
        err = ntfs_write_mft_record(vol, ino->records[i], record);
        break;
      }
      // An attribute can have several extents of the same type and name. The sizes belong to the
      // one that starts at VCN 0, so later extents are passed over.
      if (same && a[ntfs_attr_hdr::kNonResident] && !attr->resident &&
          ntfs_get64(a, ntfs_attr_hdr::kLowestVcn) == 0) {
        ntfs_put64(a, ntfs_attr_hdr::kAllocatedSize, static_cast<uint64_t>(attr->allocated));
        ntfs_put64(a, ntfs_attr_hdr::kDataSize, static_cast<uint64_t>(attr->size));
        ntfs_put64(a, ntfs_attr_hdr::kInitializedSize, static_cast<uint64_t>(attr->initialized));
        err = ntfs_write_mft_record(vol, ino->records[i], record);
        break;
      }
      off += len;
    }
  }
  ntfs_free(other);
  return err;
}
