// Writing through the engine's second face: record layout and writers, update sequences,
// raw MFT records, attribute growth and conversion, clusters and attribute moves.
#include "libs/volumelib/ntfs_core_a_write.h"

#include <cstring>

#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// One instance per thread: what an operation stores through ntfs_resize_globals, such as
// g_TargetMftCluster, is seen only by calls made on the same thread.
thread_local ntfs_resize_state t_resize{};

int layout_face(ntfs_ino_a *ino, ntfs_record_store_a *store, int full) {
  return ntfs_code_to_a(ntfs_layout_record(&ino->ino, store, full));
}

// A resident attribute set aside before it was made non-resident, to be put back when the
// record still does not fit.
struct Converted {
  // The name is borrowed from the descriptor and is not freed with this entry, so the descriptor
  // must keep it alive until free_saved. The value is an owned copy, which restore can hand over
  // to the descriptor.
  uint32_t type;
  char16_t *name;
  uint32_t namelen;
  uint8_t *value;
  int64_t size;
};

// The result points into ino->attrs, so inserting or removing a descriptor can leave it pointing
// at another attribute. Look it up again after such a change.
ntfs_attr_desc *find_exact(ntfs_ino *ino, uint32_t type, const char16_t *name, uint32_t namelen) {
  uint32_t index;
  int exists;
  ntfs_attr_slot(ino, type, name, namelen, &index, &exists, 1);
  return exists ? &ino->attrs[index] : nullptr;
}

// Makes the resident data and security descriptors non-resident, keeping their values so
// that `restore` can undo it.
int convert_big(ntfs_ino *ino, Converted **out, uint32_t *count) {
  ntfs_vol *vol = ino->vol;
  *out = nullptr;
  *count = 0;
  // Counting first gives an array with one entry per attribute to convert. The filling loop has to
  // use the same test as this one, or it would run past the array.
  uint32_t wanted = 0;
  for (uint32_t i = 0; i < ino->attr_count; ++i)
    if ((ino->attrs[i].type == vol->at_security_descriptor || ino->attrs[i].type == vol->at_data) &&
        ino->attrs[i].resident)
      ++wanted;
  if (!wanted)
    return 0;
  auto *saved = static_cast<Converted *>(ntfs_alloc_bytes(wanted * sizeof(Converted)));
  if (!saved)
    return NTFS_ENOMEM;
  *out = saved;
  for (uint32_t i = 0; i < ino->attr_count; ++i) {
    ntfs_attr_desc *a = &ino->attrs[i];
    if ((a->type != vol->at_security_descriptor && a->type != vol->at_data) || !a->resident)
      continue;
    Converted &c = saved[*count];
    c.type = a->type;
    c.namelen = a->namelen;
    c.size = a->size;
    c.name = a->name;
    // The extra byte keeps the request above zero for an empty attribute, so a null result means a
    // lack of memory and not a size of 0.
    c.value = static_cast<uint8_t *>(ntfs_alloc_bytes(static_cast<uint64_t>(a->size) + 1));
    if (!c.value)
      return NTFS_ENOMEM;
    if (a->size)
      memcpy(c.value, a->value, static_cast<size_t>(a->size));
    // The entry counts before the conversion is tried, so if the conversion fails halfway, restore
    // still looks at this attribute. One that is still resident is left alone there.
    ++*count;
    int err = ntfs_attr_to_nonresident(ino, a);
    if (err)
      return err;
  }
  return 0;
}

// Gives the clusters of the converted attributes back and makes them resident again.
void restore(ntfs_ino *ino, Converted *saved, uint32_t count) {
  // Each attribute is looked up by type and name instead of through a kept pointer, because the
  // descriptor array may have changed since the conversion. Only entries that did become
  // non-resident are undone.
  for (uint32_t i = 0; i < count; ++i) {
    Converted &c = saved[i];
    ntfs_attr_desc *a = find_exact(ino, c.type, c.name, c.namelen);
    if (a && !a->resident) {
      ntfs_set_attr_size(ino, a, 0); // releases every cluster and makes it resident
      a->resident = 1;
      ntfs_free(a->value);
      a->value = c.value;
      // The descriptor owns the buffer from here on. Clearing the pointer stops free_saved from
      // freeing it a second time.
      c.value = nullptr;
      a->size = a->allocated = a->initialized = c.size;
    }
  }
}

// Takes the null array that convert_big leaves when nothing had to be converted or its first
// allocation failed. After a successful layout it drops the saved values, as the data then lives
// in clusters.
void free_saved(Converted *saved, uint32_t count) {
  for (uint32_t i = 0; i < count && saved; ++i)
    ntfs_free(saved[i].value);
  ntfs_free(saved);
}

// Lays the inode out, retrying after the two ways of making room.
int layout_with_retries(ntfs_ino_a *ino, ntfs_record_store_a *store, int full) {
  // Only NTFS_E2BIG, a record that does not fit, leads to another attempt; success and other
  // errors return at once. The $I30 index root is split first, and only then are data and security
  // descriptors pushed out to clusters.
  int err = ntfs_layout_record(&ino->ino, store, full);
  if (err != NTFS_E2BIG)
    return ntfs_code_to_a(err);
  if (ntfs_find_attr(&ino->ino, ino->ino.vol->at_index_root, "$I30")) {
    int split = ntfs_split_index_root(&ino->ino);
    // NTFS_E2BIG from the split is not final: the layout is tried again and, if it still does not
    // fit, the conversion below gets its turn.
    if (split && split != NTFS_E2BIG)
      return ntfs_code_to_a(split);
    err = ntfs_layout_record(&ino->ino, store, full);
    if (err != NTFS_E2BIG)
      return ntfs_code_to_a(err);
  }
  Converted *saved;
  uint32_t count;
  err = convert_big(&ino->ino, &saved, &count);
  if (!err)
    err = ntfs_layout_record(&ino->ino, store, full);
  // Undoes the conversion only. An index root that was split above stays split, so the inode's
  // descriptors can differ from those the caller passed in even when this fails.
  if (err)
    restore(&ino->ino, saved, count);
  free_saved(saved, count);
  // A record that is still too big after both ways of making room is reported as unsupported,
  // which tells callers that another try with the same attributes will not help.
  return err == NTFS_E2BIG ? NTFS_A_UNSUPPORTED : ntfs_code_to_a(err);
}

// Null until the volume's $MFT inode is open. Callers treat that as "cannot write through $MFT"
// and return before touching the disk.
ntfs_attr_desc *mft_data(ntfs_vol_a *vol) {
  return vol->mft_ino ? ntfs_find_attr(&vol->mft_ino->ino, kNtfsAttrData, nullptr) : nullptr;
}

// Writes a laid-out record through $MFT's data (and $MFTMirr for the records it holds).
int write_through_mft(ntfs_vol_a *vol, uint32_t record_no, const uint8_t *record) {
  // The mirror is opened before the write, so a mirror that cannot be read stops the update while
  // $MFT still holds the old record.
  if (record_no < kNtfsMirroredRecords) {
    int err = ntfs_a_open_mirror(vol);
    if (err)
      return err;
  }
  return ntfs_code_to_a(ntfs_write_system_record(vol->engine, record_no, record));
}

// Writes a laid-out record straight to the sectors of an MFT that starts at `cluster`.
int write_at_cluster(ntfs_vol_a *vol, int64_t cluster, uint32_t record_no, const uint8_t *record) {
  // Treats the MFT as one unbroken stretch from `cluster`: record 5 of 1024 bytes lands 5120 bytes
  // past its start. The caller has to make sure that the record lies inside that stretch.
  ntfs_vol *v = vol->engine;
  uint32_t size = v->mft_record_size;
  // The update sequence replaces the last two bytes of each sector, so it is applied to a copy.
  // The caller's record, and the cached record 0 below, stay in the plain form that the rest of
  // the code parses.
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!copy)
    return NTFS_A_NOMEM;
  memcpy(copy, record, size);
  int err = ntfs_set_fixups(copy, size, v->sector_size) ? NTFS_A_IO : 0;
  if (!err) {
    ntfs_io_req req = ntfs_make_req(0, copy, size);
    if (ntfs_cluster_rw(v, cluster, static_cast<uint64_t>(record_no) * size, &req) ||
        req.count != size)
      err = NTFS_A_IO;
  }
  // The cached record 0 follows the write only when it went to the MFT the volume is using now. A
  // record 0 written to a target MFT elsewhere must not replace it.
  if (!err && record_no == kNtfsSysMft && cluster == v->mft_cluster)
    memcpy(v->mft_record0, record, size);
  ntfs_free(copy);
  return err;
}

enum class Dest { Mft, AtMft, Target };

// Lays the inode out into one or more records and writes them in store order to the chosen place.
// The first failed write ends the loop, and records written before it stay on disk, so a failure
// can leave a file with several records partly updated.
int update(ntfs_ino_a *ino, int full, Dest dest) {
  if (!ino || !ino->ino.record || !ino->ino.vol)
    return NTFS_A_IO;
  ntfs_vol *v = ino->ino.vol;
  auto *vol = static_cast<ntfs_vol_a *>(v->owner);
  if (!vol)
    return NTFS_A_IO;
  // Checked before the layout, because making room can split the index or move data into clusters,
  // which would be wasted work if nothing could be written.
  if (dest == Dest::Mft && !mft_data(vol))
    return 1;
  ntfs_record_store_a store{};
  int err = layout_with_retries(ino, &store, full);
  for (uint32_t i = 0; !err && i < store.count; ++i) {
    const ntfs_record_store::entry &e = store.entries[i];
    switch (dest) {
    case Dest::Mft:
      err = write_through_mft(vol, e.record_no, e.record);
      break;
    case Dest::AtMft: {
      ntfs_attr_desc *data = mft_data(vol);
      // One past the record's last byte, compared with the bytes in the first run. With 1024-byte
      // records, 4096-byte clusters and a first run of 16 clusters (65536 bytes), record 63 ends
      // at 65536 and passes, while record 64 ends at 66560 and is refused.
      uint64_t end = (static_cast<uint64_t>(e.record_no) + 1) * v->mft_record_size;
      // Only the first run of $MFT starts at its boot-sector cluster.
      if (data && (data->run_count == 0 || data->runs[0].cluster != v->mft_cluster ||
                   end > static_cast<uint64_t>(data->runs[0].length) * v->cluster_size)) {
        err = NTFS_A_UNSUPPORTED;
        break;
      }
      err = write_at_cluster(vol, v->mft_cluster, e.record_no, e.record);
      break;
    }
    case Dest::Target:
      // g_TargetMftCluster must have been set on this thread before the call, since the write goes
      // to whatever cluster it holds.
      err = write_at_cluster(vol, t_resize.g_TargetMftCluster, e.record_no, e.record);
      break;
    }
  }
  // Entry 0 is the inode's own record. Copying it back after all writes succeeded keeps the held
  // record equal to the disk; after a failure the held record keeps its former bytes.
  if (!err && store.count)
    memcpy(ino->ino.record, store.entries[0].record, v->mft_record_size);
  ntfs_record_store_free(&store);
  return err;
}

} // namespace

ntfs_resize_state *ntfs_resize_globals() { return &t_resize; }

// Opens $MFTMirr once per volume, and later calls return at once. Both pointers are set only after
// a successful read, so a failed call leaves nothing behind and can be repeated. They refer to the
// same inode, so dropping one means dropping the other.
int ntfs_a_open_mirror(ntfs_vol_a *vol) {
  if (vol->mirror_ino)
    return 0;
  auto *mirror = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!mirror)
    return NTFS_A_NOMEM;
  int err = ntfs_read_inode(mirror, vol, kNtfsSysMftMirr);
  if (err) {
    ntfs_release_inode(mirror);
    ntfs_free(mirror);
    return err;
  }
  vol->mirror_ino = mirror;
  vol->engine->mirr_ino = &mirror->ino;
  return 0;
}

int ntfs_layout_attr(const ntfs_attr_desc_a *attr, uint8_t *at, uint32_t room, uint32_t *length,
                     uint64_t lowest_vcn) {
  // The starting cluster number is set on a shallow copy, which leaves the caller's descriptor
  // unchanged. The copy shares its name, value and runs with the original and must not be freed.
  ntfs_attr_desc copy = *attr;
  copy.lowest_vcn = static_cast<int64_t>(lowest_vcn);
  int err = ntfs_layout_attr_record(&copy, at, room, length, 1);
  if (!err)
    ntfs_put32(at, ntfs_attr_hdr::kLength, *length);
  return ntfs_code_to_a(err);
}

int ntfs_layout_attr_plain(const ntfs_attr_desc_a *attr, uint8_t *at, uint32_t room,
                           uint32_t *length) {
  ntfs_attr_desc copy = *attr;
  copy.lowest_vcn = 0;
  int err = ntfs_layout_attr_record(&copy, at, room, length, 0);
  if (!err)
    ntfs_put32(at, ntfs_attr_hdr::kLength, *length);
  return ntfs_code_to_a(err);
}

int ntfs_layout_inode(ntfs_ino_a *ino, ntfs_record_store_a *store) {
  return layout_face(ino, store, 1);
}

int ntfs_layout_inode_plain(ntfs_ino_a *ino, ntfs_record_store_a *store) {
  return layout_face(ino, store, 0);
}

// Appends at *position, with `room` handed on as the space from there and not from the start of
// the record. *position moves only on success, and a failure of any kind is returned as "too big".
int ntfs_encode_runlist(const ntfs_attr_desc_a *attr, uint8_t *record, uint32_t *position,
                        uint32_t room) {
  uint32_t used;
  int err = ntfs_runlist_encode(attr, record + *position, room, &used);
  if (err)
    return NTFS_A_TOOBIG;
  *position += used;
  return 0;
}

// The highest number is inclusive: runs of 3 and 5 clusters from 10 on give 10 and 17. Every run
// in the descriptor is counted, whatever lowest_vcn is. Without runs and from 0, the highest wraps
// to all ones, the NTFS form of -1 for an empty attribute.
void ntfs_attr_vcn_range(const ntfs_attr_desc_a *attr, uint8_t *header, uint64_t lowest_vcn) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < attr->run_count; ++i)
    total += static_cast<uint64_t>(attr->runs[i].length);
  ntfs_put64(header, ntfs_attr_hdr::kLowestVcn, lowest_vcn);
  ntfs_put64(header, ntfs_attr_hdr::kHighestVcn, lowest_vcn + total - 1);
}

void ntfs_attr_vcn_range_plain(const ntfs_attr_desc_a *attr, uint8_t *header) {
  ntfs_attr_vcn_range(attr, header, 0);
}

int ntfs_store_grow(ntfs_vol_a *vol, ntfs_record_store_a *store, int32_t count) {
  if (count < 0)
    return NTFS_A_NOMEM;
  return ntfs_record_store_grow(store, static_cast<uint32_t>(count),
                                static_cast<uint32_t>(vol->mft_record_size))
             ? NTFS_A_NOMEM
             : 0;
}

void ntfs_store_free(ntfs_record_store_a *store) { ntfs_record_store_free(store); }

// Walks the attributes in the raw record instead of the descriptors, because the record holds the
// header of this particular extent. The result is 0 both when nothing matches and when the extent
// starts at 0, so it cannot tell whether the attribute exists.
uint64_t ntfs_record_lowest_vcn(ntfs_ino_a *ino, int32_t type, const char16_t *name,
                                int32_t name_length) {
  const uint8_t *rec = ino->ino.record;
  if (!rec || name_length < 0)
    return 0;
  uint32_t size = ino->ino.vol->mft_record_size;
  // The walk ends at the smaller of the used bytes and the record size, so a damaged used-bytes
  // field cannot lead it outside the buffer.
  uint32_t limit =
      ntfs_get32(rec, ntfs_rec::kBytesInUse) < size ? ntfs_get32(rec, ntfs_rec::kBytesInUse) : size;
  for (uint32_t off = ntfs_get16(rec, ntfs_rec::kAttrsOffset);
       off >= 24 && off + ntfs_attr_hdr::kHeaderSize <= limit;) {
    uint32_t t = ntfs_get32(rec, off), len = ntfs_get32(rec, off + ntfs_attr_hdr::kLength);
    // A length below the header size would stall the walk and one beyond the limit would leave the
    // record; either ends the search with 0.
    if (t == kNtfsAttrEnd || len < ntfs_attr_hdr::kHeaderSize || len > limit - off)
      break;
    const uint8_t *a = rec + off;
    uint32_t name_off = ntfs_get16(a, ntfs_attr_hdr::kNameOffset);
    if (t == static_cast<uint32_t>(type) && a[ntfs_attr_hdr::kNonResident] &&
        len >= ntfs_attr_hdr::kNonResidentSize && a[ntfs_attr_hdr::kNameLength] == name_length &&
        name_off + 2u * a[ntfs_attr_hdr::kNameLength] <= len &&
        (name_length == 0 || memcmp(a + name_off, name, 2u * a[ntfs_attr_hdr::kNameLength]) == 0))
      return ntfs_get64(a, ntfs_attr_hdr::kLowestVcn);
    off += len;
  }
  return 0;
}

int ntfs_update_inode(ntfs_ino_a *ino) { return update(ino, 0, Dest::Mft); }
int ntfs_update_inode_mft(ntfs_ino_a *ino) { return update(ino, 1, Dest::Mft); }
int ntfs_update_inode_at_mft(ntfs_ino_a *ino) { return update(ino, 1, Dest::AtMft); }
int ntfs_update_inode_to_target(ntfs_ino_a *ino) { return update(ino, 0, Dest::Target); }

// Writes the held record bytes as they are, without laying the inode out. Changes made only to the
// attribute descriptors do not reach the disk this way; the ntfs_update_inode calls are for those.
int ntfs_write_base_record(ntfs_ino_a *ino) {
  auto *vol = ino && ino->ino.record ? static_cast<ntfs_vol_a *>(ino->ino.vol->owner) : nullptr;
  if (!vol)
    return NTFS_A_IO;
  if (!mft_data(vol))
    return 1;
  return write_through_mft(vol, ino->ino.record_no, ino->ino.record);
}

int ntfs_apply_fixups(uint8_t *record, uint32_t size, uint32_t stride) {
  return ntfs_set_fixups(record, size, stride) ? NTFS_A_NOATTR : 0;
}

// Non-zero means a good record, the reverse of ntfs_check_record_code, which returns 0 for one. An
// inode without an index record size gives 0.
int ntfs_check_index_record(ntfs_ino_a *ino, uint8_t *record) {
  uint32_t size = ino->ino.index_record_size;
  return size ? ntfs_check_fixups(ino->ino.vol, record, kNtfsIndexMagic, size) : 0;
}

int ntfs_check_record_code(ntfs_vol_a *vol, uint8_t *record) {
  return ntfs_check_file_record(vol, record) ? 0 : NTFS_A_BADRECORD;
}

namespace {

// Moves `count` whole records at `first` through $MFT's data, as they lie on disk.
int raw_records(ntfs_vol_a *vol, int64_t first, uint8_t *buffer, int32_t count, bool read) {
  ntfs_attr_desc *data = mft_data(vol);
  if (!data || first < 0 || count <= 0)
    return NTFS_A_BADRECORD;
  uint64_t rs = static_cast<uint64_t>(vol->mft_record_size);
  uint64_t bytes = rs * static_cast<uint64_t>(count);
  uint64_t offset = static_cast<uint64_t>(first) * rs;
  // A write never reaches past $MFT's data: that would grow it behind its bitmap's back.
  if (!read && offset + bytes > static_cast<uint64_t>(data->size))
    return NTFS_A_BADRECORD;
  ntfs_io_req req = ntfs_make_req(read ? 1 : 0, buffer, bytes);
  int err = ntfs_attr_transfer(&vol->mft_ino->ino, data, offset, &req);
  if (err)
    return ntfs_code_to_a(err);
  // A read has no bounds check beforehand, so a range that runs past the data shows up here as a
  // short transfer.
  if (req.count != bytes)
    return NTFS_A_BADRECORD;
  if (!read && first == 0) {
    // Record 0 changed on disk: the volume's copy follows it.
    ntfs_vol *v = vol->engine;
    auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(rs));
    if (!copy)
      return NTFS_A_NOMEM;
    memcpy(copy, buffer, rs);
    // The check also undoes the update sequence, which is why it works on a copy. A buffer that
    // fails it, such as a wiped record, leaves the cached record 0 as it was.
    if (ntfs_check_fixups(v, copy, kNtfsFileMagic, static_cast<uint32_t>(rs)))
      memcpy(v->mft_record0, copy, rs);
    ntfs_free(copy);
  }
  return 0;
}

} // namespace

int ntfs_read_mft_records(ntfs_vol_a *vol, int64_t first, uint8_t *buffer, int32_t count) {
  return raw_records(vol, first, buffer, count, true);
}

int ntfs_write_mft_record(ntfs_vol_a *vol, int64_t record_no, const uint8_t *buffer) {
  return raw_records(vol, record_no, const_cast<uint8_t *>(buffer), 1, false);
}

int ntfs_write_mft_records(ntfs_vol_a *vol, int64_t first, const uint8_t *buffer, int32_t count) {
  return raw_records(vol, first, const_cast<uint8_t *>(buffer), count, false);
}

void ntfs_init_file_record(uint8_t *record, uint32_t size, uint32_t sector_size,
                           uint16_t sequence) {
  ntfs_format_record(record, size, sector_size, sequence, 1);
}

// Clears only the record buffer and keeps the inode's sequence number, since NTFS file references
// carry that number and would no longer match a changed one. The attribute descriptors and the
// disk are not touched.
void ntfs_reset_inode_record(ntfs_ino_a *ino) {
  ntfs_vol *v = ino->ino.vol;
  ntfs_format_record(ino->ino.record, v->mft_record_size, v->sector_size, ino->ino.sequence, 1);
}

namespace {

int wipe(ntfs_vol_a *vol, uint32_t record_no) {
  // Nothing is filled in here, so the wipe depends on ntfs_alloc_bytes returning zeroed memory.
  auto *zeros = static_cast<uint8_t *>(ntfs_alloc_bytes(vol->mft_record_size));
  if (!zeros)
    return 1;
  int err = raw_records(vol, record_no, zeros, 1, false);
  ntfs_free(zeros);
  return err ? 1 : 0;
}

} // namespace

int ntfs_wipe_mft_record(ntfs_vol_a *vol, int32_t record_no) {
  if (!vol || record_no < 0)
    return 1;
  // The record is read first only to refuse one that cannot be read as an inode. The probe is
  // released on both paths, because a failed read may already have allocated parts of it.
  ntfs_ino_a probe{};
  if (ntfs_read_inode_base(&probe, vol, record_no)) {
    ntfs_release_inode(&probe);
    return 1;
  }
  ntfs_release_inode(&probe);
  return wipe(vol, static_cast<uint32_t>(record_no));
}

int ntfs_wipe_own_record(ntfs_ino_a *ino) {
  auto *vol = ino && ino->ino.vol ? static_cast<ntfs_vol_a *>(ino->ino.vol->owner) : nullptr;
  return vol ? wipe(vol, ino->ino.record_no) : 1;
}

int ntfs_resize_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t size) {
  // The engine's sizes are signed, so a value of 2^63 or more would arrive there as a negative
  // size.
  if (size > static_cast<uint64_t>(INT64_MAX))
    return NTFS_A_UNSUPPORTED;
  return ntfs_code_to_a(ntfs_set_attr_size(&ino->ino, attr, static_cast<int64_t>(size)));
}

// *size goes in as the requested allocation and comes back as the value the engine settled on. It
// is left alone on failure.
int ntfs_extend_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t *size, int32_t flags) {
  if (*size > static_cast<uint64_t>(INT64_MAX))
    return NTFS_A_UNSUPPORTED;
  auto allocated = static_cast<int64_t>(*size);
  int err = ntfs_grow_attr_alloc(&ino->ino, attr, &allocated, flags);
  if (!err)
    *size = static_cast<uint64_t>(allocated);
  return ntfs_code_to_a(err);
}

int ntfs_make_nonresident(ntfs_ino_a *ino, ntfs_attr_desc_a *attr) {
  if (!attr->resident)
    return 0;
  return ntfs_code_to_a(ntfs_attr_to_nonresident(&ino->ino, attr));
}

int ntfs_make_resident(ntfs_ino_a *ino, ntfs_attr_desc_a *attr) {
  return ntfs_attr_to_resident(&ino->ino, attr) ? NTFS_A_UNSUPPORTED : 0;
}

int ntfs_make_big_attrs_nonresident(ntfs_ino_a *ino) {
  return ntfs_code_to_a(ntfs_make_attrs_nonresident(&ino->ino));
}

int ntfs_allocate_clusters(ntfs_vol_a *vol, int64_t *first, int64_t *count, int32_t flags) {
  return ntfs_code_to_a(ntfs_claim_clusters(vol->engine, first, count, flags));
}

int ntfs_search_free_clusters(ntfs_ino_a *bitmap, int64_t *first, int64_t *count, int32_t flags) {
  return ntfs_code_to_a(ntfs_find_free_run(&bitmap->ino, first, count, flags));
}

int ntfs_deallocate_clusters(ntfs_vol_a *vol, int64_t first, int64_t count) {
  return ntfs_code_to_a(ntfs_release_clusters(vol->engine, first, count));
}

int ntfs_bitmap_set_range(ntfs_ino_a *bitmap, int64_t first, int64_t count, int32_t set) {
  return ntfs_set_bitmap_range(&bitmap->ino, first, count, set) ? NTFS_A_IO : 0;
}

void ntfs_bit_clear(uint8_t *bytes, uint64_t bit) { ntfs_clear_bit(bytes, bit); }

// Bit 0 is the lowest bit of byte 0, as in NTFS bitmaps: bit 10 sets 0x04 in byte 1. The length is
// not known here, so the caller keeps `bit` inside the buffer.
void ntfs_bit_set(uint8_t *bytes, uint64_t bit) {
  bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// A missing attribute gives 0 just like a non-resident one, so callers that need the difference
// have to look the attribute up themselves.
uint32_t ntfs_attr_is_resident(ntfs_ino_a *ino, int32_t type, const char *name) {
  ntfs_attr_desc *a = ntfs_lookup_attr(ino, type, name);
  return a ? a->resident : 0;
}

// Drops the descriptor and its memory only: the clusters in its runs stay marked as used, and the
// record on disk keeps the attribute until the inode is written.
int ntfs_remove_attr(ntfs_ino_a *ino, int32_t type, const char *name) {
  ntfs_attr_desc *a = ntfs_lookup_attr(ino, type, name);
  if (!a)
    return 0;
  ntfs_free(a->name);
  ntfs_free(a->value);
  ntfs_free(a->runs);
  auto index = static_cast<uint32_t>(a - ino->ino.attrs);
  // Closes the gap: removing index 2 of 5 moves two descriptors down. Pointers to later
  // descriptors then refer to the wrong attribute.
  memmove(a, a + 1, (ino->ino.attr_count - index - 1) * sizeof(ntfs_attr_desc));
  --ino->ino.attr_count;
  return 1;
}

// Moves `attr` into the inode, replacing an attribute of the same type and name. `attr` must not
// be the inode's own descriptor, whose buffers would be freed before the copy. On a result of 0
// nothing has moved and the caller still owns the buffers.
int ntfs_put_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr) {
  ntfs_ino *i = &ino->ino;
  uint32_t index;
  int exists;
  ntfs_attr_slot(i, attr->type, attr->name, attr->namelen, &index, &exists, 1);
  ntfs_attr_desc *slot;
  if (exists) {
    slot = &i->attrs[index];
    ntfs_free(slot->name);
    ntfs_free(slot->value);
    ntfs_free(slot->runs);
  } else if (!(slot = ntfs_insert_attr_slot(i, index))) {
    return 0;
  }
  *slot = *attr;
  // The slot now owns the buffers, so the source is emptied and can be released without freeing
  // them again.
  attr->name = nullptr;
  attr->value = nullptr;
  attr->runs = nullptr;
  attr->namelen = 0;
  attr->run_count = 0;
  attr->size = attr->allocated = attr->initialized = 0;
  return 1;
}

// Moves the first file name found in `other`, without copying its buffers. The two inodes must be
// different, because `fn` is used again after the insertion, which would shift it within a shared
// array. If no slot can be had, `other` keeps its name.
int ntfs_take_file_name(ntfs_ino_a *ino, ntfs_ino_a *other, uint32_t attribute_id) {
  ntfs_attr_desc *fn = ntfs_lookup_attr(other, kNtfsAttrFileName, nullptr);
  if (!fn)
    return 0;
  uint32_t index;
  int exists;
  ntfs_attr_slot(&ino->ino, fn->type, fn->name, fn->namelen, &index, &exists, 1);
  if (exists)
    ++index; // one more file name: after the ones held
  ntfs_attr_desc moved = *fn;
  ntfs_attr_desc *slot = ntfs_insert_attr_slot(&ino->ino, index);
  if (!slot)
    return 0;
  *slot = moved;
  // Attribute ids are unique within a record, and the id from the other record may already be
  // taken here, so the caller supplies a new one.
  slot->instance = attribute_id;
  auto at = static_cast<uint32_t>(fn - other->ino.attrs);
  // The descriptor is taken out without freeing its name or value, which now belong to the slot in
  // `ino`.
  memmove(fn, fn + 1, (other->ino.attr_count - at - 1) * sizeof(ntfs_attr_desc));
  --other->ino.attr_count;
  return 1;
}
