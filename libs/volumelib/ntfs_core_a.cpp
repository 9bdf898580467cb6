// The NTFS engine's second face: volumes opened by handle and start sector, inodes with a
// current attribute, whole-attribute transfers and the used-cluster count.
#include "libs/volumelib/ntfs_core_a.h"

#include <cstring>

#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// Presents the NTFS engine to callers that open a volume, read a record into an inode, choose its
// current attribute and then move data piece by piece. Calls convert their arguments, let the
// engine do the work and turn its results into this face's codes. Opening mounts the boot sector
// and record 0, copies the geometry, and can then load $MFT and $Bitmap into inodes that face and
// engine share by pointer, which is why closing follows a strict order. A state kept per thread
// holds the trace switch and the list of records carrying $DATA extents. The size queries near the
// end compare what the volume claims with its own geometry before answering.
thread_local ntfs_a_state t_state{};

// Depends on the calling thread's switch; the "loading MFT Failed" messages bypass it and go to
// LibRegTrace directly.
void trace(const char *text) {
  if (t_state.trace)
    LibRegTrace(text);
}

// Copies the engine's volume values into the face's record.
void publish(ntfs_vol_a *a) {
  ntfs_vol *v = a->engine;
  a->partition_start = v->partition_start;
  a->disk_handle = v->disk_handle;
  // The attribute type codes come from the constants, not from the engine's own at_ fields.
  a->at_standard_information = kNtfsAttrStandardInformation;
  a->at_attribute_list = kNtfsAttrAttributeList;
  a->at_file_name = kNtfsAttrFileName;
  a->at_volume_version = kNtfsAttrObjectId;
  a->at_security_descriptor = kNtfsAttrSecurityDescriptor;
  a->at_volume_name = kNtfsAttrVolumeName;
  a->at_volume_information = kNtfsAttrVolumeInformation;
  a->at_data = kNtfsAttrData;
  a->at_index_root = kNtfsAttrIndexRoot;
  a->at_index_allocation = kNtfsAttrIndexAllocation;
  a->at_bitmap = kNtfsAttrBitmap;
  a->at_symlink = kNtfsAttrReparsePoint;
  a->sector_size = static_cast<int32_t>(v->sector_size);
  a->sectors_per_cluster = static_cast<int32_t>(v->sectors_per_cluster);
  a->cluster_size = static_cast<int32_t>(v->cluster_size);
  a->mft_record_size = static_cast<int32_t>(v->mft_record_size);
  a->mft_clusters_per_record = v->mft_clusters_per_record;
  a->index_record_size = static_cast<int32_t>(v->index_record_size);
  a->index_clusters_per_record = v->index_clusters_per_record;
  a->mft_cluster = static_cast<int32_t>(v->mft_cluster);
  // A shared pointer, not a copy: ntfs_close_volume only clears it once the engine is unmounted.
  a->mft_record0 = v->mft_record0;
  a->upcase = nullptr;
  a->upcase_length = 0;
}

// Records the extension records holding $DATA extents, as named by the attribute list.
void record_extensions(ntfs_ino_a *ino) {
  ntfs_attr_desc *list = ntfs_find_attr(&ino->ino, kNtfsAttrAttributeList, nullptr);
  // Bounds the buffer taken below: a list of exactly 16 MiB is still read, one byte more is not.
  if (!list || list->size <= 0 || list->size > (16 << 20))
    return;
  uint64_t size = static_cast<uint64_t>(list->size);
  auto *buf = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!buf)
    return;
  ntfs_io_req req = ntfs_make_req(1, buf, size);
  if (!ntfs_attr_transfer(&ino->ino, list, 0, &req)) {
    // No 32-bit record number equals -1, so the first entry is never taken for a repeat.
    int64_t prev = -1;
    // req.count now holds the bytes that arrived. The unsigned difference cannot wrap, because an
    // entry is accepted only if it fits in what is left.
    for (uint64_t pos = 0; req.count - pos > 8;) {
      uint32_t len = ntfs_get16(buf, pos + ntfs_alist::kLength);
      // Refusing short lengths also guarantees that the walk advances; a length of 0 would
      // otherwise repeat the same entry forever.
      if (len < 26 || len > req.count - pos)
        break;
      uint32_t rec = ntfs_get32(buf, pos + ntfs_alist::kReference);
      if (static_cast<int64_t>(rec) != prev && ntfs_get32(buf, pos) == kNtfsAttrData &&
          t_state.ext_count < 1002)
        t_state.ext_records[t_state.ext_count++] = static_cast<int32_t>(rec);
      prev = rec;
      pos += len;
    }
  }
  ntfs_free(buf);
}

// Opens the record in a temporary inode and moves the whole attribute in steps of `piece` bytes:
// 'R' to the buffer, 'W' from it. Another mode moves nothing and just answers the size. The result
// is the attribute's size even when the transfer stopped early; *moved tells how far the position
// got. 0 can mean an unreadable record, a missing attribute or an empty one. The buffer must cover
// the full size.
uint64_t attr_io(ntfs_vol_a *vol, int32_t record_no, int32_t type, const char *name, void *buffer,
                 int32_t mode, uint64_t piece, uint64_t *moved) {
  *moved = 0;
  auto *ino = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!ino)
    return 0;
  if (ntfs_read_inode(ino, vol, record_no)) {
    ntfs_free(ino);
    return 0;
  }
  ntfs_attr_desc *attr = ntfs_lookup_attr(ino, type, name);
  uint64_t size = 0;
  if (attr) {
    size = static_cast<uint64_t>(attr->size);
    ino->current = attr;
    ino->position = 0;
    auto *at = static_cast<uint8_t *>(buffer);
    if (mode == 'R') {
      while (ino->position < size) {
        uint64_t got = ntfs_attr_read_next(ino, at + ino->position, piece);
        if (!got)
          break;
      }
      *moved = ino->position;
    } else if (mode == 'W') {
      while (ino->position < size) {
        // The last piece is cut to what remains: 10000 bytes in pieces of 4096 go out as 4096,
        // 4096 and 1808.
        uint64_t n = size - ino->position < piece ? size - ino->position : piece;
        uint64_t before = ino->position;
        // The result is not examined; a failed write clears `current`, and the test below ends the
        // loop on that.
        ntfs_attr_write_next(ino, at + before, n);
        if (ino->current == nullptr)
          break;
      }
      *moved = ino->position;
    }
  }
  // `attr` belongs to this inode, so the size had to be copied out before this point.
  ntfs_release_inode(ino);
  ntfs_free(ino);
  return size;
}

} // namespace

// Each thread gets its own object, so settings must be made on the thread that later does the
// reading.
ntfs_a_state *ntfs_a_globals() { return &t_state; }

// Positive 22, the engine's answer for a bad record, and NTFS_EINVAL (-22), its answer for a
// missing attribute, become different codes. Values not listed, 0 among them, pass through
// unchanged.
int ntfs_code_to_a(int code) {
  switch (code) {
  case NTFS_ENOMEM:
    return NTFS_A_NOMEM;
  case 22:
    return NTFS_A_BADRECORD;
  case NTFS_EOPNOTSUPP:
    return NTFS_A_UNSUPPORTED;
  case NTFS_ENOSPC:
    return NTFS_A_NOSPACE;
  case NTFS_E2BIG:
    return NTFS_A_TOOBIG;
  case NTFS_EIO:
    return NTFS_A_IO;
  case NTFS_EEXIST:
    return NTFS_A_EXISTS;
  case NTFS_EINVAL:
    return NTFS_A_NOATTR;
  default:
    return code;
  }
}

// The engine is mounted without its system files because this face loads its own. A failed load of
// them does not fail the open: a volume whose $MFT could not be read still comes back, with
// mft_ino null.
ntfs_vol_a *ntfs_open_volume(void *handle, uint64_t start, int32_t skip_special) {
  ntfs_vol *engine = ntfs_mount_handle(handle, start, NTFS_MOUNT_NO_FILES, 0);
  if (!engine)
    return nullptr;
  auto *vol = static_cast<ntfs_vol_a *>(ntfs_alloc_bytes(sizeof(ntfs_vol_a)));
  if (!vol) {
    ntfs_unmount(engine);
    ntfs_free(engine);
    return nullptr;
  }
  vol->engine = engine;
  engine->owner = vol;
  publish(vol);
  if (skip_special)
    return vol;
  trace("ntfs_load_special_files start\n");
  ntfs_load_special_files(vol);
  return vol;
}

// Releases the face's inodes while the engine volume they refer to still exists, then the engine.
// The `vol` record itself is not freed and remains the caller's. The pointers are cleared on the
// way, so a second close finds nothing to release.
int ntfs_close_volume(ntfs_vol_a *vol) {
  if (!vol)
    return 0;
  if (vol->mft_ino) {
    ntfs_release_inode(vol->mft_ino);
    ntfs_free(vol->mft_ino);
  }
  if (vol->bitmap_ino) {
    ntfs_release_inode(vol->bitmap_ino);
    ntfs_free(vol->bitmap_ino);
  }
  if (vol->mirror_ino) {
    ntfs_release_inode(vol->mirror_ino);
    ntfs_free(vol->mirror_ino);
  }
  vol->mft_ino = vol->bitmap_ino = vol->mirror_ino = nullptr;
  if (vol->engine) {
    // The engine's system inodes are the face's; do not free them twice.
    vol->engine->mft_ino = vol->engine->mirr_ino = vol->engine->bitmap_ino = nullptr;
    ntfs_unmount(vol->engine);
    ntfs_free(vol->engine);
    vol->engine = nullptr;
  }
  vol->mft_record0 = nullptr;
  return 0;
}

// The fields are published again even when the check fails, so the face keeps showing what the
// engine holds. Every failure becomes -1.
int ntfs_parse_boot_sector(ntfs_vol_a *vol, const uint8_t *boot) {
  int err = ntfs_check_boot_block(vol->engine, boot);
  publish(vol);
  return err ? -1 : 0;
}

// Loads $MFT first, and fails without it; $Bitmap follows. $MFTMirr is not opened here.
int ntfs_load_special_files(ntfs_vol_a *vol) {
  auto *mft = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!mft) {
    LibRegTrace("Error : loading MFT Failed.\n");
    return NTFS_A_NOMEM;
  }
  trace("Going to load MFT\n");
  vol->mft_ino = mft;
  // The engine borrows the inode embedded in the face's one, and does so before the read fills it.
  // The failure path therefore has to withdraw both pointers.
  vol->engine->mft_ino = &mft->ino;
  int err = ntfs_read_inode(mft, vol, kNtfsSysMft);
  // A record that reads well but has no unnamed $DATA is refused too, with NTFS_A_BADRECORD, since
  // the other records live in that data.
  if (err || !ntfs_find_attr(&mft->ino, kNtfsAttrData, nullptr)) {
    LibRegTrace("Error : loading MFT Failed.\n");
    // Cleared before the inode is freed, so that neither side keeps a dangling pointer and a later
    // close does not release it again.
    vol->engine->mft_ino = nullptr;
    vol->mft_ino = nullptr;
    ntfs_release_inode(mft);
    ntfs_free(mft);
    return err ? err : NTFS_A_BADRECORD;
  }
  // $Bitmap is loaded as well so that allocation through this face works.
  auto *bitmap = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!bitmap)
    return NTFS_A_NOMEM;
  vol->bitmap_ino = bitmap;
  // An unreadable $Bitmap is not an error: the call still answers 0 and the engine is simply not
  // given the inode. The face keeps it so that close can free it.
  if (ntfs_read_inode(bitmap, vol, kNtfsSysBitmap) == 0)
    vol->engine->bitmap_ino = &bitmap->ino;
  return 0;
}

int ntfs_cluster_io(ntfs_vol_a *vol, int64_t cluster, uint64_t offset, ntfs_io_req_a *req) {
  return ntfs_cluster_rw(vol->engine, cluster, offset, req) ? -1 : 0;
}

int ntfs_read_mft_record(ntfs_vol_a *vol, uint64_t record_no, uint8_t *buffer) {
  // Checked before the cast, which would turn 0x100000005 into record 5.
  if (record_no > 0xFFFFFFFFull)
    return NTFS_A_BADRECORD;
  int err = ntfs_load_mft_record(vol->engine, static_cast<uint32_t>(record_no), buffer);
  return err == 22 ? NTFS_A_BADRECORD : ntfs_code_to_a(err);
}

// Answers 1 for a good record and 0 for a bad one, the reverse of the 0-for-success calls around
// it. The caller's buffer is changed, as the fixups are undone in place.
int ntfs_check_file_record(ntfs_vol_a *vol, uint8_t *record) {
  return ntfs_check_fixups(vol->engine, record, kNtfsFileMagic, vol->engine->mft_record_size);
}

// Shared body of the two public reads. With `base` set, only the record's own attributes are
// loaded and the thread's extension list is left as it was.
static int read_inode(ntfs_ino_a *ino, ntfs_vol_a *vol, int32_t record_no, bool base) {
  if (!vol || record_no < 0)
    return -1;
  trace("ntfs_read_mft_record start\n");
  if (t_state.ext_list_on && !base) {
    // Slot 0 is a fixed 0 and found records start at slot 1, so the limit of 1002 leaves room for
    // 1001 of them.
    t_state.ext_records[0] = 0;
    t_state.ext_count = 1;
  }
  trace("Going to load ntfs_load_attributes\n");
  int err = base ? ntfs_open_inode_base(&ino->ino, vol->engine, static_cast<uint32_t>(record_no))
                 : ntfs_open_inode(&ino->ino, vol->engine, static_cast<uint32_t>(record_no));
  // No attribute is selected after a read; the caller must set `current` before using the
  // piecewise calls.
  ino->current = nullptr;
  ino->position = 0;
  if (err)
    return err == 22 ? NTFS_A_BADRECORD : ntfs_code_to_a(err);
  if (t_state.ext_list_on && !base)
    record_extensions(ino);
  return 0;
}

int ntfs_read_inode(ntfs_ino_a *ino, ntfs_vol_a *vol, int32_t record_no) {
  return read_inode(ino, vol, record_no, false);
}

int ntfs_read_inode_base(ntfs_ino_a *ino, ntfs_vol_a *vol, int32_t record_no) {
  return read_inode(ino, vol, record_no, true);
}

// An inode without a record is skipped. The structure itself stays allocated, so callers free it
// afterwards.
void ntfs_release_inode(ntfs_ino_a *ino) {
  if (!ino || !ino->ino.record)
    return;
  ntfs_clear_inode(&ino->ino);
  ino->current = nullptr;
}

// Restarts the extension list as a full read does, but collects it whatever the load answers.
int ntfs_load_attributes(ntfs_ino_a *ino) {
  if (t_state.ext_list_on) {
    t_state.ext_records[0] = 0;
    t_state.ext_count = 1;
  }
  int err = ntfs_code_to_a(load_attributes(&ino->ino));
  if (t_state.ext_list_on)
    record_extensions(ino);
  return err;
}

int ntfs_insert_mft_attributes(ntfs_ino_a *ino, const uint8_t *record, int32_t record_no) {
  return ntfs_code_to_a(ntfs_add_record_attrs(&ino->ino, record, static_cast<uint32_t>(record_no)));
}

// Inserting can shift or reallocate the sorted attribute array, so descriptor pointers obtained
// earlier, `current` included, should be looked up again.
int ntfs_insert_attribute(ntfs_ino_a *ino, const uint8_t *header, uint32_t length) {
  return ntfs_code_to_a(ntfs_attr_from_record(&ino->ino, header, length));
}

// Answers 0 in every case; the outcome is in *index and *found.
int ntfs_new_attr_slot(ntfs_ino_a *ino, int32_t type, const char16_t *name, int32_t namelen,
                       int32_t *index, int32_t *found, int32_t look_for_existing) {
  uint32_t i;
  int exists;
  ntfs_attr_slot(&ino->ino, static_cast<uint32_t>(type), name, static_cast<uint32_t>(namelen), &i,
                 &exists, look_for_existing);
  *index = static_cast<int32_t>(i);
  *found = exists;
  return 0;
}

int ntfs_decode_runlist(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, const uint8_t *header,
                        uint32_t length) {
  return ntfs_runlist_decode(&ino->ino, attr, header, length) ? -1 : 0;
}

// Decodes one run and moves the cursor past it. *lcn is a running sum that the caller keeps
// between calls: from 0, deltas of 100 and -20 give 100 and then 80. -1 stands for the end of the
// list as well as for damage, and leaves the cursor and *lcn unchanged.
int ntfs_decode_run_pair(const uint8_t **cursor, uint32_t avail, int64_t *length, int64_t *lcn,
                         int32_t *sparse) {
  uint32_t used;
  int64_t delta;
  int hole;
  // The high half of the header byte is the delta's byte count; 9 or more would not fit a 64-bit
  // cluster number.
  if ((*cursor)[0] >= 0x90 || avail == 0)
    return -1;
  int r = ntfs_decode_run(*cursor, avail, &used, length, &delta, &hole);
  if (r != 0)
    return -1;
  *cursor += used;
  *sparse = hole;
  // A hole carries no delta, so the next located run still counts from the last located one.
  if (!hole)
    *lcn += delta;
  return 0;
}

int ntfs_insert_run(ntfs_attr_desc_a *attr, int32_t index, int64_t lcn, int64_t length) {
  return ntfs_code_to_a(ntfs_add_run(attr, static_cast<uint32_t>(index), lcn, length));
}

// Loads each record the entries name and merges its attributes into the inode. On return *count
// holds the bytes not processed, so on an error the failing entry starts at the old count minus
// the new one.
int ntfs_process_attr_list(ntfs_ino_a *ino, const uint8_t *entries, uint32_t *count) {
  // The engine walks attribute lists while loading; a direct call walks the given bytes.
  uint32_t pos = 0;
  int64_t prev = -1;
  auto *record = static_cast<uint8_t *>(ntfs_alloc_bytes(ino->ino.vol->mft_record_size));
  if (!record)
    return NTFS_A_NOMEM;
  int err = 0;
  while (*count - pos > 8) {
    uint32_t len = ntfs_get16(entries, pos + ntfs_alist::kLength);
    if (len == 0 || len > *count - pos)
      break;
    uint32_t rec = ntfs_get32(entries, pos + ntfs_alist::kReference);
    // Neighbouring entries for the same record load it once: 5, 5, 7 causes two loads.
    if (static_cast<int64_t>(rec) != prev) {
      if (t_state.ext_list_on && ntfs_get32(entries, pos) == kNtfsAttrData &&
          t_state.ext_count < 1002)
        t_state.ext_records[t_state.ext_count++] = static_cast<int32_t>(rec);
      err = ntfs_load_mft_record(ino->ino.vol, rec, record);
      // An extension record must name this inode's record as its base, or attributes of another
      // file would be merged in. The mask drops the sequence number from the reference; the base
      // record itself is exempt.
      if (!err &&
          (ntfs_get64(record, ntfs_rec::kBaseRecord) & kNtfsRefRecordMask) != ino->ino.record_no &&
          rec != ino->ino.record_no)
        err = 22;
      if (!err)
        err = ntfs_add_record_attrs(&ino->ino, record, rec);
      // Leaves before `pos` advances, so the failing entry counts as unprocessed.
      if (err)
        break;
      prev = rec;
    }
    pos += len;
  }
  ntfs_free(record);
  *count -= pos;
  return err == 22 ? NTFS_A_BADRECORD : ntfs_code_to_a(err);
}

// The pointer leads into the inode's own array and ends with it. A null name asks for the unnamed
// attribute.
ntfs_attr_desc_a *ntfs_lookup_attr(ntfs_ino_a *ino, int32_t type, const char *name) {
  if (!ino || !ino->ino.record)
    return nullptr;
  return ntfs_find_attr(&ino->ino, static_cast<uint32_t>(type), name);
}

// Sets the request's direction itself, so whatever the caller left in do_read does not matter;
// ntfs_write_attr does the same for writing.
int ntfs_read_attr(ntfs_ino_a *ino, int32_t type, const char *name, uint64_t offset,
                   ntfs_io_req_a *req) {
  req->do_read = 1;
  ntfs_attr_desc *a = ntfs_lookup_attr(ino, type, name);
  return a ? ntfs_readwrite_attr(ino, a, offset, req) : NTFS_A_NOATTR;
}

int ntfs_write_attr(ntfs_ino_a *ino, int32_t type, const char *name, uint64_t offset,
                    ntfs_io_req_a *req) {
  req->do_read = 0;
  ntfs_attr_desc *a = ntfs_lookup_attr(ino, type, name);
  return a ? ntfs_readwrite_attr(ino, a, offset, req) : NTFS_A_NOATTR;
}

int ntfs_readwrite_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t offset,
                        ntfs_io_req_a *req) {
  return ntfs_code_to_a(ntfs_attr_transfer(&ino->ino, attr, offset, req));
}

// Goes straight to the LZNT1 reader, whereas ntfs_readwrite_attr leaves the choice of path to the
// engine.
int ntfs_read_compressed(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t offset,
                         ntfs_io_req_a *req) {
  return ntfs_code_to_a(ntfs_read_lznt1(&ino->ino, attr, offset, req));
}

int ntfs_read_zero(ntfs_io_req_a *req, uint64_t count) { return ntfs_put_zeros(req, count); }

// Advances by the bytes that arrived, which may be fewer than asked for. 0 means no current
// attribute, a failed read or nothing left; a failure leaves the position where it was.
uint64_t ntfs_attr_read_next(ntfs_ino_a *ino, void *buffer, uint64_t count) {
  if (!ino->current)
    return 0;
  ntfs_io_req req = ntfs_make_req(1, buffer, count);
  if (ntfs_attr_transfer(&ino->ino, ino->current, ino->position, &req))
    return 0;
  ino->position += req.count;
  return req.count;
}

// The position moves by the bytes asked for, even when the write fails. After a failure `current`
// is null, and the caller must select an attribute again before going on.
uint64_t ntfs_attr_write_next(ntfs_ino_a *ino, const void *buffer, uint64_t count) {
  if (!ino->current)
    return 0;
  // The request has one cursor type for both directions; when writing to the volume the buffer is
  // only read.
  ntfs_io_req req = ntfs_make_req(0, const_cast<void *>(buffer), count);
  int err = ntfs_attr_transfer(&ino->ino, ino->current, ino->position, &req);
  ino->position += count;
  if (err) {
    ino->current = nullptr; // stops the piecewise loop of the caller
    return 0;
  }
  return req.count;
}

// Works in three steps: single bits up to a byte boundary, whole bytes, then the remaining bits.
// For first 5 and count 20, bits 5 to 7 are set singly, bits 8 to 23 as two bytes, and bit 24
// singly. Bit 0 is the lowest bit of a byte.
void ntfs_fill_bit_range(uint8_t *bytes, uint64_t first, uint64_t count, int value) {
  while (count && (first % 8)) {
    if (value)
      bytes[first / 8] |= static_cast<uint8_t>(1 << (first % 8));
    else
      bytes[first / 8] &= static_cast<uint8_t>(~(1 << (first % 8)));
    ++first;
    --count;
  }
  // Here `first` is on a byte boundary or nothing is left. Exactly 8 bits go through the loop
  // below, with the same result.
  if (count > 8) {
    uint64_t whole = count / 8;
    memset(bytes + first / 8, value ? 0xFF : 0, whole);
    first += whole * 8;
    count -= whole * 8;
  }
  while (count) {
    if (value)
      bytes[first / 8] |= static_cast<uint8_t>(1 << (first % 8));
    else
      bytes[first / 8] &= static_cast<uint8_t>(~(1 << (first % 8)));
    ++first;
    --count;
  }
}

// Answers the attribute's size, not the bytes moved, so a short transfer does not show;
// ntfs_attr_io_checked reports that as well.
uint64_t ntfs_attr_io(ntfs_vol_a *vol, int32_t record_no, int32_t type, void *buffer,
                      int32_t mode) {
  uint64_t moved;
  return attr_io(vol, record_no, type, nullptr, buffer, mode, 4096, &moved);
}

// Moves one cluster per piece, so `vol` must be a valid volume with its geometry published.
uint64_t ntfs_named_attr_io(ntfs_vol_a *vol, int32_t record_no, int32_t type, const char *name,
                            void *buffer, int32_t mode) {
  uint64_t moved;
  return attr_io(vol, record_no, type, name, buffer, mode, static_cast<uint64_t>(vol->cluster_size),
                 &moved);
}

// Internal: whole-attribute read that also tells how many bytes arrived.
uint64_t ntfs_attr_io_checked(ntfs_vol_a *vol, int32_t record_no, int32_t type, void *buffer,
                              int32_t mode, uint64_t *moved) {
  return attr_io(vol, record_no, type, nullptr, buffer, mode, 4096, moved);
}

// Tests the size in the boot sector by reading the last sector it implies. The zero checks come
// first because no sectors at all would make the subtraction below wrap.
bool ntfs_volume_on_disk(ntfs_vol_a *vol) {
  const ntfs_vol *v = vol ? vol->engine : nullptr;
  if (!v || !v->total_sectors || !v->sector_size)
    return false;
  // Converts to 512-byte host sectors: 1000 sectors of 4096 bytes end at host sector 7999, counted
  // from the partition start.
  uint64_t last = (v->total_sectors * v->sector_size) / 512 - 1;
  uint8_t sector[512];
  if (LibReadSectors(v->disk_handle, v->partition_start, last, 1, sector) != 1) {
    ntfs_error("The volume's last sector (%llu) is not on the disk: the boot sector's size is "
               "damaged\n",
               static_cast<unsigned long long>(last));
    return false;
  }
  return true;
}

uint64_t ntfs_volume_bitmap_bytes(ntfs_vol_a *vol) {
  uint64_t moved = 0;
  // Mode 'T' is neither 'R' nor 'W', so only the size is fetched and the null buffer is never
  // touched.
  uint64_t size = ntfs_attr_io_checked(vol, kNtfsSysBitmap, kNtfsAttrData, nullptr, 'T', &moved);
  if (!size)
    return 0;
  const ntfs_vol *v = vol->engine;
  uint64_t allowed = ntfs_bitmap_bytes_allowed(v->cluster_count, v->cluster_size);
  if (size > allowed) {
    ntfs_error("$Bitmap is %llu bytes, more than the volume's %llu clusters need (%llu): the "
               "volume is damaged\n",
               static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(v->cluster_count),
               static_cast<unsigned long long>(allowed));
    return 0;
  }
  // The disk is probed last, once the size itself has passed.
  return ntfs_volume_on_disk(vol) ? size : 0;
}

// Uses the $MFT inode loaded at open and answers 0 when there is none.
uint64_t ntfs_mft_data_bytes(ntfs_vol_a *vol) {
  ntfs_attr_desc_a *mft =
      vol && vol->mft_ino ? ntfs_lookup_attr(vol->mft_ino, kNtfsAttrData, nullptr) : nullptr;
  if (!mft || mft->size <= 0)
    return 0;
  const ntfs_vol *v = vol->engine;
  auto size = static_cast<uint64_t>(mft->size);
  // Dividing avoids an overflow that multiplying the cluster count could cause. With 1000 clusters
  // of 4096 bytes, 4095999 bytes pass and 4096000 are refused.
  if (size / v->cluster_size >= v->cluster_count) {
    ntfs_error("$MFT is %llu bytes, larger than the volume: the volume is damaged\n",
               static_cast<unsigned long long>(size));
    return 0;
  }
  return ntfs_volume_on_disk(vol) ? size : 0;
}

// Builds on ntfs_mft_data_bytes, so $MFT's size and the volume's last sector have been checked
// before the bitmap is measured against the record count.
uint64_t ntfs_mft_bitmap_bytes(ntfs_vol_a *vol) {
  uint64_t mft = ntfs_mft_data_bytes(vol);
  if (!mft)
    return 0;
  uint64_t moved = 0;
  uint64_t size = ntfs_attr_io_checked(vol, kNtfsSysMft, kNtfsAttrBitmap, nullptr, 'T', &moved);
  const ntfs_vol *v = vol->engine;
  uint64_t allowed = ntfs_bitmap_bytes_allowed(mft / v->mft_record_size, v->cluster_size);
  if (size > allowed) {
    ntfs_error("$MFT's bitmap is %llu bytes, more than its %llu records need (%llu): the volume "
               "is damaged\n",
               static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(mft / v->mft_record_size),
               static_cast<unsigned long long>(allowed));
    return 0;
  }
  return size;
}

// Counts the set bits of $Bitmap that stand for real clusters, in blocks of 8192 bytes, or 65536
// clusters at a time. -1 when memory, the record, its $DATA, the boot sector or part of the bitmap
// cannot be had.
int64_t ntfs_count_used_clusters(ntfs_vol_a *vol) {
  auto *block = static_cast<uint8_t *>(ntfs_alloc_bytes(8192));
  auto *ino = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!block || !ino) {
    ntfs_free(block);
    ntfs_free(ino);
    return -1;
  }
  int64_t count = -1;
  if (ntfs_read_inode(ino, vol, kNtfsSysBitmap) == 0) {
    ino->current = ntfs_lookup_attr(ino, kNtfsAttrData, nullptr);
    ino->position = 0;
    ntfs_io_req req = ntfs_make_req(1, block, 512);
    if (ino->current && ntfs_cluster_io(vol, 0, 0, &req) == 0) {
      // The limit comes from the boot sector just read at cluster 0, not from the engine's
      // cluster_count.
      uint64_t clusters = ntfs_get64(block, ntfs_boot::kTotalSectors) /
                          static_cast<uint64_t>(vol->sectors_per_cluster);
      uint64_t size = static_cast<uint64_t>(ino->current->size);
      count = 0;
      uint64_t base = 0;
      bool past = false;
      while (ino->position < size && !past) {
        uint64_t got = ntfs_attr_read_next(ino, block, 8192);
        if (!got) {
          count = -1; // a bitmap that cannot be read whole gives no count
          break;
        }
        for (uint64_t k = 0; k < got * 8 && !past; ++k) {
          if (!(block[k / 8] & (1 << (k % 8))))
            continue;
          // The bitmap can be longer than the volume: with 1000 clusters in 1024 bits, a set bit
          // from 1000 on is padding. The first such bit ends both loops, as the later ones lie
          // even further out.
          if (base + k >= clusters)
            past = true; // clusters 0 to N-1 make up the volume
          else
            ++count;
        }
        base += got * 8;
      }
    }
    ntfs_release_inode(ino);
  }
  ntfs_free(ino);
  ntfs_free(block);
  return count;
}

void *ntfs_calloc(uint64_t bytes) {
  void *p = ntfs_alloc_bytes(bytes);
  if (p)
    memset(p, 0, bytes);
  return p;
}
void ntfs_zero(void *buffer, uint64_t bytes) { memset(buffer, 0, bytes); }
void ntfs_memcpy(void *dst, const void *src, uint64_t bytes) { memcpy(dst, src, bytes); }
// Unlike ntfs_memcpy, this one allows the two ranges to overlap.
void ntfs_memmove(void *dst, const void *src, uint64_t bytes) { memmove(dst, src, bytes); }

// Compares exactly `count` units without stopping at a terminator, so both strings must be that
// long. The unsigned cast makes bytes from 0x80 up compare as 128 to 255 rather than as negative
// values.
int ntfs_uni_ascii_cmp(const char16_t *name, const char *ascii, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t a = name[i], b = static_cast<unsigned char>(ascii[i]);
    if (a != b)
      return a < b ? -1 : 1;
  }
  return 0;
}

// Orders by raw UTF-16 unit, case-sensitively and without the volume's upper-case table, so it
// does not give the order of a directory index.
int ntfs_uni_cmp(const char16_t *a, const char16_t *b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  return 0;
}
