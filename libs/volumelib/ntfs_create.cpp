// NTFS engine: new file records (files and folders entered into their directory), growing
// $MFT by one record, inherited security descriptors and a few record-wide helpers.
#include <cstring>

#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// Records below this number belong to the system files and to $MFT's own extension
// records; new files never take them, whatever the bitmap says.
constexpr uint32_t kFirstNewFileRecord = 24;
// $MFT's bitmap is searched in its first bytes only.
constexpr uint32_t kMftBitmapWindow = 2048;
// This is both the limit and the size of the stack buffer in add_security; a parent's descriptor
// above it is not copied, and the new record is made without one.
constexpr uint32_t kMaxInheritedDescriptor = 512;

// Fills an empty record header: update sequence at 42, attributes behind it, end marker.
void fresh_header(const ntfs_vol *vol, uint8_t *rec, uint16_t sequence, uint16_t flags) {
  // With `flags` 0 the header describes an unused record, its link count 0 as well; ntfs_grow_mft
  // relies on that.
  ntfs_format_record(rec, vol->mft_record_size, vol->sector_size, sequence, flags);
}

ntfs_attr_desc *unnamed(ntfs_ino *ino, uint32_t type) { return ntfs_find_attr(ino, type, nullptr); }

// Converts and checks a new name: 1 to 255 UTF-16 units, no path separator.
int convert_name(const ntfs_vol *vol, const char *name, int length, char16_t **wide,
                 int *wide_length) {
  // On success the caller owns *wide and must free it; on an error nothing is left to free.
  if (!name || length <= 0)
    return NTFS_EINVAL;
  // The check runs on the bytes as passed in, before conversion, so a zero byte inside `length` is
  // refused instead of cutting the name short.
  for (int i = 0; i < length; ++i)
    if (name[i] == '\\' || name[i] == '/' || name[i] == 0)
      return NTFS_EINVAL;
  int conv = ntfs_name_to_utf16(vol, name, length, wide, wide_length);
  if (conv)
    return conv == NTFS_CONV_NOMEM ? NTFS_ENOMEM : NTFS_EINVAL;
  // The limit counts converted units, not input bytes. The length field of $FILE_NAME is one byte,
  // and the buffer `fn` in make_record has room for 255 units, so a longer name would overrun it.
  if (*wide_length < 1 || *wide_length > 255) {
    ntfs_free(*wide);
    return NTFS_EINVAL;
  }
  return 0;
}

// Decides what follows the attributes common to the new records: Bare adds nothing, File an empty
// unnamed $DATA, Directory an empty index root. Directory also sets the directory bits in the
// record header and in the file name.
enum class Kind { Bare, File, Directory };

// Builds, writes and enters into `dir` a new record. On failure nothing of it stays: its
// bit is cleared and a record already written is marked unused again.
int make_record(ntfs_ino *dir, ntfs_ino *file, const char *name, int length, uint32_t flags,
                Kind kind) {
  ntfs_vol *vol = dir->vol;
  // The old contents of `file` are overwritten, not released, so the caller must not pass an inode
  // that is still open.
  memset(file, 0, sizeof *file);
  if (!vol->mft_ino || !vol->mft_ino->record || !vol->bitmap_ino || !vol->bitmap_ino->record)
    return NTFS_EINVAL;
  // The presence of an $I30 index root is what makes `dir` a directory here, not the flag in its
  // record header.
  if (!ntfs_find_attr(dir, vol->at_index_root, "$I30"))
    return NTFS_ENOTDIR;
  char16_t *wide;
  int wide_length;
  int err = convert_name(vol, name, length, &wide, &wide_length);
  if (err)
    return err;
  {
    // An existing name is refused before anything is allocated.
    uint8_t result[1008];
    ntfs_index_walk walk{};
    walk.dir = dir;
    walk.result = result;
    walk.result_size = sizeof result;
    walk.name = wide;
    walk.namelen = static_cast<uint32_t>(wide_length);
    if (ntfs_index_find(&walk)) {
      ntfs_free(wide);
      return NTFS_EEXIST;
    }
  }
  uint32_t record_no = 0;
  // $MFT grows only when the search reports no free record; the second search is needed to learn
  // the number of the one just added. Other errors are passed on without growing anything.
  err = ntfs_find_free_mft_record(vol, &record_no);
  if (err == NTFS_ENOSPC && (err = ntfs_grow_mft(vol)) == 0)
    err = ntfs_find_free_mft_record(vol, &record_no);
  if (err) {
    ntfs_error("ntfs_get_empty_inode: no free inodes\n");
    ntfs_free(wide);
    return err;
  }
  // The bit is claimed before the record is built. Once this has succeeded, a failure must run
  // through the cleanup near the end, which clears the bit again, so do not add an early return
  // below.
  if ((err = ntfs_set_mft_bit(vol, record_no, true)) != 0) {
    ntfs_free(wide);
    return err;
  }
  // The sequence number goes on from what the record held before.
  uint8_t old[2] = {};
  // Just the two sequence bytes are read, directly from $MFT's data at the record's offset. After
  // a failed read the number computed below is meaningless, but the steps that would store it are
  // skipped while `err` is set.
  ntfs_io_req req = ntfs_make_req(1, old, 2);
  err = ntfs_read_named_attr(
      vol->mft_ino, vol->at_data, nullptr,
      static_cast<uint64_t>(record_no) * vol->mft_record_size + ntfs_rec::kSequence, &req);
  if (!err && req.count != 2)
    err = NTFS_EIO;
  // Raising the number makes references to the record's former owner stale. 0xFFFF wraps to 0,
  // which is replaced by 1 because NTFS treats a sequence of 0 in a reference as "not checked".
  uint16_t sequence = static_cast<uint16_t>(plat::le16(old) + 1);
  if (sequence == 0)
    sequence = 1;
  file->vol = vol;
  file->record_no = record_no;
  file->sequence = sequence;
  file->record = static_cast<uint8_t *>(ntfs_alloc_bytes(vol->mft_record_size));
  if (!err && !file->record)
    err = NTFS_ENOMEM;
  // `fn` and its length live outside the blocks below because the same bytes serve twice: as the
  // $FILE_NAME value in the record and as the key of the directory entry. A name of 5 units takes
  // kName + 10 bytes.
  uint32_t fn_length = ntfs_fname::kName + 2u * static_cast<uint32_t>(wide_length);
  uint8_t fn[ntfs_fname::kName + 2 * 255] = {};
  if (!err) {
    fresh_header(vol, file->record, sequence,
                 static_cast<uint16_t>(kind == Kind::Directory
                                           ? ntfs_rec::kInUse | ntfs_rec::kDirectory
                                           : ntfs_rec::kInUse));
    // Attributes are added in ascending type order, as NTFS keeps them in a record: standard
    // information, file name, security descriptor, then data or index root.
    uint8_t si[ntfs_sinfo::kSizeNt30] = {};
    uint64_t now = ntfs_now();
    for (int k = 0; k < 4; ++k)
      ntfs_put64(si, ntfs_sinfo::kCreationTime + 8 * k, now);
    err =
        ntfs_add_resident_attr(file, vol->at_standard_information, nullptr, si, sizeof si, nullptr);
  }
  if (!err) {
    // A file reference holds the record number in its low 48 bits and the sequence in the top 16:
    // record 5 with sequence 5 gives 0x0005000000000005.
    ntfs_put64(fn, ntfs_fname::kParent,
               dir->record_no | (static_cast<uint64_t>(dir->sequence) << 48));
    uint64_t now = ntfs_now();
    for (int k = 1; k <= 4; ++k)
      ntfs_put64(fn, ntfs_fname::kCreationTime + 8 * (k - 1), now);
    // The caller's `flags` end up here, in the file name's attribute field, and not in the record
    // header.
    ntfs_put32(fn, ntfs_fname::kFileAttributes,
               kind == Kind::Directory ? (flags | kNtfsFileAttrDirectory) : flags);
    fn[ntfs_fname::kNameLength] = static_cast<uint8_t>(wide_length);
    // Name space 0 is POSIX, so the name stands alone, without a paired short DOS name; this fits
    // the link count of 1 in the header.
    fn[ntfs_fname::kNameSpace] = 0;
    memcpy(fn + ntfs_fname::kName, wide, 2u * static_cast<uint32_t>(wide_length));
    err = ntfs_add_resident_attr(file, vol->at_file_name, nullptr, fn, fn_length, nullptr);
  }
  // The name has been copied into `fn` by now, or an error has made it useless, so this one
  // release serves both paths.
  ntfs_free(wide);
  if (!err) {
    err = add_security(dir, file);
    // A descriptor too large to copy into the record is left to the volume's defaults.
    if (err == NTFS_EOPNOTSUPP)
      err = 0;
  }
  // A null value of length 0 gives an empty resident stream.
  if (!err && kind == Kind::File)
    err = ntfs_add_resident_attr(file, vol->at_data, nullptr, nullptr, 0, nullptr);
  if (!err && kind == Kind::Directory)
    err = ntfs_add_index_root(file, vol->at_file_name);
  bool written = false;
  // The record reaches the disk before the directory entry that refers to it. In the other order a
  // failed write would leave an entry pointing at whatever the record held before.
  if (!err) {
    err = ntfs_store_record(file);
    written = err == 0;
  }
  if (!err) {
    err = ntfs_add_dir_entry(dir, file, fn, fn_length);
    if (err) {
      // The directory in memory may hold half of the change: take it from the disk again.
      uint32_t dir_no = dir->record_no;
      ntfs_clear_inode(dir);
      ntfs_open_inode(dir, vol, dir_no);
    }
  }
  if (err) {
    // Before a successful store the disk still holds the record's former contents, so there is
    // nothing to undo there. After it, file->record holds the laid-out bytes, and zero flags drop
    // the in-use bit.
    if (written) {
      ntfs_put16(file->record, ntfs_rec::kFlags, 0);
      ntfs_write_mft_record(vol, record_no, file->record);
    }
    ntfs_set_mft_bit(vol, record_no, false);
    // The record buffer may be missing if its allocation failed; then wiping the structure is
    // enough.
    if (file->record)
      ntfs_clear_inode(file);
    else
      memset(file, 0, sizeof *file);
    return err;
  }
  // Open it again as any other record.
  ntfs_clear_inode(file);
  return ntfs_open_inode(file, vol, record_no);
}

} // namespace

// Writes a record of the first ones both into $MFT and into $MFTMirr, with the same
// update sequence, so that the two stay equal.
int ntfs_write_system_record(ntfs_vol *vol, uint32_t record_no, const uint8_t *record) {
  uint32_t size = vol->mft_record_size;
  ntfs_attr_desc *mirror =
      vol->mirr_ino && vol->mirr_ino->record ? unnamed(vol->mirr_ino, vol->at_data) : nullptr;
  uint64_t offset = static_cast<uint64_t>(record_no) * size;
  // The record must lie wholly inside the mirror's data. With 1024-byte records and a 4096-byte
  // mirror, record 3 ends at 4096 and is mirrored, while record 4 ends at 5120 and takes the
  // ordinary write. A record that belongs in the mirror but has no place there is refused, so the
  // two sides cannot drift apart.
  bool mirrored = mirror && offset + size <= static_cast<uint64_t>(mirror->size);
  if (!mirrored)
    return record_no < kNtfsMirroredRecords ? NTFS_EINVAL
                                            : ntfs_write_mft_record(vol, record_no, record);
  // Fixups overwrite the last word of each stride, so they are applied to a copy; the caller's
  // bytes stay usable, and both passes write identical data.
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!copy)
    return NTFS_ENOMEM;
  memcpy(copy, record, size);
  int err = ntfs_set_fixups(copy, size, vol->sector_size);
  ntfs_attr_desc *data = unnamed(vol->mft_ino, vol->at_data);
  if (!err && !data)
    err = NTFS_EINVAL;
  // $MFT is written first, then the mirror; an error or a short transfer in the first pass leaves
  // the mirror untouched.
  for (int pass = 0; !err && pass < 2; ++pass) {
    ntfs_io_req req = ntfs_make_req(0, copy, size);
    err = pass == 0 ? ntfs_attr_transfer(vol->mft_ino, data, offset, &req)
                    : ntfs_attr_transfer(vol->mirr_ino, mirror, offset, &req);
    if (!err && req.count != size)
      err = NTFS_EIO;
  }
  // The volume's copy of record 0 takes the plain bytes, before fixups, and only after both writes
  // succeeded.
  if (!err && record_no == kNtfsSysMft)
    memcpy(vol->mft_record0, record, size);
  ntfs_free(copy);
  return err;
}

// Lays the record of `ino` out and writes it; the open record takes the laid-out bytes.
int ntfs_store_record(ntfs_ino *ino) {
  ntfs_record_store store{};
  int err = layout_inode(ino, &store);
  // Records below kNtfsFirstUserRecord take the mirroring writer, which itself falls back to the
  // ordinary one for those outside the mirror.
  if (!err)
    err = ino->record_no < kNtfsFirstUserRecord
              ? ntfs_write_system_record(ino->vol, ino->record_no, store.entries[0].record)
              : ntfs_write_mft_record(ino->vol, ino->record_no, store.entries[0].record);
  // Copied only after a successful write, so a failed one does not change the open record's
  // buffer. It must also come before the store that owns the bytes is freed.
  if (!err)
    memcpy(ino->record, store.entries[0].record, ino->vol->mft_record_size);
  ntfs_record_store_free(&store);
  return err;
}

// Reads, changes and writes back the byte of $MFT's bitmap that holds `record_no`.
int ntfs_set_mft_bit(ntfs_vol *vol, uint32_t record_no, bool value) {
  ntfs_attr_desc *bits = unnamed(vol->mft_ino, vol->at_bitmap);
  if (!bits)
    return NTFS_EINVAL;
  // Record 27 is bit 3 of byte 3, mask 0x08. The whole byte is read first because its other seven
  // bits belong to neighbouring records and must survive.
  uint8_t byte = 0;
  ntfs_io_req req = ntfs_make_req(1, &byte, 1);
  int err = ntfs_attr_transfer(vol->mft_ino, bits, record_no / 8, &req);
  if (err || req.count != 1)
    return NTFS_EIO;
  if (value)
    byte |= static_cast<uint8_t>(1 << (record_no % 8));
  else
    byte &= static_cast<uint8_t>(~(1 << (record_no % 8)));
  req = ntfs_make_req(0, &byte, 1);
  err = ntfs_attr_transfer(vol->mft_ino, bits, record_no / 8, &req);
  if (err || req.count != 1)
    return NTFS_EIO;
  // A resident bitmap lives in record 0.
  return bits->resident ? ntfs_store_record(vol->mft_ino) : 0;
}

// A clear bit of $MFT's bitmap below the record count, from the first user record on.
int ntfs_find_free_mft_record(ntfs_vol *vol, uint32_t *record_no) {
  ntfs_attr_desc *data = unnamed(vol->mft_ino, vol->at_data);
  ntfs_attr_desc *bits = unnamed(vol->mft_ino, vol->at_bitmap);
  if (!data || !bits)
    return NTFS_EINVAL;
  // The bitmap may have more bits than $MFT has records, since it grows by whole bytes. The
  // surplus bits look free but have no record behind them, so the search stops at this count too.
  uint64_t records = static_cast<uint64_t>(data->size) / vol->mft_record_size;
  uint64_t bytes = static_cast<uint64_t>(bits->size);
  if (bytes > kMftBitmapWindow)
    bytes = kMftBitmapWindow;
  uint8_t window[kMftBitmapWindow];
  ntfs_io_req req = ntfs_make_req(1, window, bytes);
  if (ntfs_attr_transfer(vol->mft_ino, bits, 0, &req) || req.count != bytes)
    return NTFS_EIO;
  // A full window of 2048 bytes covers records 0 to 16383.
  for (uint64_t n = kFirstNewFileRecord; n < records && n < bytes * 8; ++n) {
    // A full byte is skipped at once: from n = 24, `n |= 7` gives 31 and the loop's increment
    // moves on to 32, the first bit of the next byte.
    if (window[n / 8] == 0xFF) {
      n |= 7;
      continue;
    }
    if (!(window[n / 8] & (1 << (n % 8)))) {
      *record_no = static_cast<uint32_t>(n);
      return 0;
    }
  }
  // make_record takes this code as the signal to grow $MFT, so it must stay distinct from the I/O
  // error above.
  return NTFS_ENOSPC;
}

void ntfs_format_record(uint8_t *rec, uint32_t size, uint32_t sector_size, uint16_t sequence,
                        uint16_t flags) {
  memset(rec, 0, size);
  // A sector larger than the record cannot serve as the stride: a 1024-byte record on 4096-byte
  // sectors uses 512.
  uint32_t stride = sector_size <= size ? sector_size : 512;
  // The array holds the sequence number itself plus one saved word per stride: 1024 / 512 + 1 = 3.
  auto count = static_cast<uint16_t>(size / stride + 1);
  // The end of the array, rounded up to 8, where the first attribute goes. For count 3 this is (4
  // + 51) & ~7 = 48, matching 42 + 6; for count 9 it is 67 & ~7 = 64, from 42 + 18 = 60.
  uint32_t first = (2u * (count - 1) + 51) & ~7u;
  ntfs_put32(rec, ntfs_rec::kMagic, kNtfsFileMagic);
  ntfs_put16(rec, ntfs_rec::kUsaOffset, ntfs_rec::kHeaderSize);
  ntfs_put16(rec, ntfs_rec::kUsaCount, count);
  ntfs_put16(rec, ntfs_rec::kSequence, sequence);
  ntfs_put16(rec, ntfs_rec::kLinkCount, flags ? 1 : 0);
  ntfs_put16(rec, ntfs_rec::kAttrsOffset, static_cast<uint16_t>(first));
  ntfs_put16(rec, ntfs_rec::kFlags, flags);
  // The end marker takes 4 bytes, and 4 more keep the used size a multiple of 8.
  ntfs_put32(rec, ntfs_rec::kBytesInUse, first + 8);
  ntfs_put32(rec, ntfs_rec::kBytesAllocated, size);
  ntfs_put16(rec, ntfs_rec::kHeaderSize, 1); // the update sequence number
  ntfs_put32(rec, first, kNtfsAttrEnd);
}

int64_t ntfs_count_free_clusters(ntfs_vol *vol) { return ntfs_count_free_in(vol->bitmap_ino); }

// The result is a cluster count or a negative error code; callers must test the sign before using
// it.
int64_t ntfs_count_free_in(ntfs_ino *bitmap) {
  // Clear bits in a 4-bit value: index 5 (binary 0101) gives 2. Two lookups handle one bitmap
  // byte.
  static const uint8_t kClearBits[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};
  ntfs_attr_desc *data = bitmap && bitmap->record ? unnamed(bitmap, bitmap->vol->at_data) : nullptr;
  if (!data)
    return NTFS_EINVAL;
  ntfs_vol *vol = bitmap->vol;
  uint8_t chunk[4096];
  int64_t free_clusters = 0;
  uint64_t clusters = vol->cluster_count;
  for (uint64_t byte = 0; byte * 8 < clusters;) {
    // Rounds up to whole bytes: 100 clusters need 13. One pass reads at most 4096 bytes, which is
    // 32768 clusters.
    uint64_t want = (clusters - byte * 8 + 7) / 8;
    if (want > sizeof chunk)
      want = sizeof chunk;
    ntfs_io_req req = ntfs_make_req(1, chunk, want);
    if (ntfs_attr_transfer(bitmap, data, byte, &req) || req.count != want)
      return NTFS_EIO;
    for (uint64_t i = 0; i < want; ++i) {
      uint64_t first = (byte + i) * 8;
      if (first + 8 <= clusters) {
        free_clusters += kClearBits[chunk[i] & 15] + kClearBits[chunk[i] >> 4];
      } else {
        // The last byte may reach past the volume. With 100 clusters, byte 12 covers 96 to 103, so
        // just its bits 0 to 3 count, whatever the rest hold.
        for (uint64_t b = 0; first + b < clusters; ++b)
          free_clusters += !(chunk[i] & (1 << b));
      }
    }
    byte += want;
  }
  return free_clusters;
}

int ntfs_grow_mft(ntfs_vol *vol) {
  ntfs_ino *mft = vol->mft_ino;
  if (!mft || !mft->record)
    return NTFS_EINVAL;
  // Record 0 is written again below; spread over several records it cannot be.
  if (mft->record_count > 1)
    return NTFS_EOPNOTSUPP;
  // Growth needs plain clusters behind $MFT's data; resident data or data with attribute flags is
  // refused.
  ntfs_attr_desc *data = unnamed(mft, vol->at_data);
  if (!data || data->resident || data->flags)
    return NTFS_EINVAL;
  int64_t rs = vol->mft_record_size;
  int64_t need = data->size + rs;
  // Room left from an earlier, larger allocation is used up first; most of the work below is then
  // skipped.
  if (data->allocated < need) {
    int64_t free_clusters = ntfs_count_free_clusters(vol);
    if (free_clusters < 0)
      return static_cast<int>(free_clusters);
    // Allocating a thousandth of the free space ahead keeps $MFT from gaining a fragment per
    // record. 1,000,000 free clusters of 4096 bytes give 4,096,000 bytes; below 1000 free clusters
    // the division yields 0 and `need` wins.
    int64_t share = free_clusters / 1000 * vol->cluster_size;
    int64_t want = share > need ? share : need;
    // `want` is the total allocation, not the increase, rounded up to whole records.
    want = (want + rs - 1) / rs * rs;
    int64_t allocated = want;
    int err = ntfs_grow_attr_alloc(mft, data, &allocated, 2);
    if (err == NTFS_ENOSPC) {
      // Not that much in one run: one record more is enough.
      allocated = need;
      err = ntfs_grow_attr_alloc(mft, data, &allocated, 2);
    }
    if (err)
      return err;
    // Looked up again after the allocation instead of relying on the pointer taken before it.
    data = unnamed(mft, vol->at_data);
  }
  uint64_t records = static_cast<uint64_t>(need / rs);
  ntfs_attr_desc *bits = unnamed(mft, vol->at_bitmap);
  if (!bits)
    return NTFS_EINVAL;
  // One zero byte at the end adds eight free bits, enough since $MFT grows by one record per call.
  // A 32-byte bitmap covers 256 records, so it is extended when the 257th is added.
  if (static_cast<uint64_t>(bits->size) * 8 < records) {
    uint8_t zero = 0;
    ntfs_io_req req = ntfs_make_req(0, &zero, 1);
    int err = ntfs_attr_transfer(mft, bits, static_cast<uint64_t>(bits->size), &req);
    if (err || req.count != 1)
      return err ? err : NTFS_EIO;
  }
  auto *rec = static_cast<uint8_t *>(ntfs_alloc_bytes(static_cast<uint64_t>(rs)));
  if (!rec)
    return NTFS_ENOMEM;
  // Flags 0 mark the record unused, and sequence 0 means make_record will give its first file
  // sequence 1.
  fresh_header(vol, rec, 0, 0);
  // The update sequence number sits right behind the header; it is put back to 0 before the fixups
  // are set.
  ntfs_put16(rec, ntfs_rec::kHeaderSize, 0);
  // The record goes out through a plain attribute transfer, so its fixups have to be in place
  // beforehand.
  int err = ntfs_set_fixups(rec, static_cast<uint32_t>(rs), vol->sector_size);
  if (!err) {
    data = unnamed(mft, vol->at_data);
    ntfs_io_req req = ntfs_make_req(0, rec, static_cast<uint64_t>(rs));
    // Writing at the current data size appends the record and extends the stream.
    err = ntfs_attr_transfer(mft, data, static_cast<uint64_t>(data->size), &req);
    if (!err && req.count != static_cast<uint64_t>(rs))
      err = NTFS_EIO;
  }
  ntfs_free(rec);
  // Record 0, which carries the new size and runs of $MFT, is stored last, so a failed append is
  // never published by it.
  if (!err)
    err = ntfs_store_record(mft);
  return err;
}

int add_security(ntfs_ino *dir, ntfs_ino *file) {
  ntfs_vol *vol = dir->vol;
  ntfs_attr_desc *sd = unnamed(dir, vol->at_security_descriptor);
  if (!sd)
    return 0; // nothing to inherit: the volume's defaults apply
  // make_record treats this code as success without a descriptor; other errors make the creation
  // fail.
  if (sd->size > static_cast<int64_t>(kMaxInheritedDescriptor))
    return NTFS_EOPNOTSUPP;
  uint8_t buffer[kMaxInheritedDescriptor];
  uint64_t size = static_cast<uint64_t>(sd->size);
  ntfs_io_req req = ntfs_make_req(1, buffer, size);
  int err = ntfs_attr_transfer(dir, sd, 0, &req);
  // A short read counts as a failure, since a truncated descriptor must not be copied into the new
  // record.
  if (err || req.count != size) {
    ntfs_error("wrong size in add_security");
    return err ? err : NTFS_EIO;
  }
  return ntfs_add_resident_attr(file, vol->at_security_descriptor, nullptr, buffer,
                                static_cast<uint32_t>(size), nullptr);
}

// The record gets no $DATA and no index root; adding content is up to the caller. `flags` become
// the file attributes in its name.
int ntfs_get_empty_inode(ntfs_ino *dir, ntfs_ino *file, const char *name, int length,
                         uint32_t flags) {
  return make_record(dir, file, name, length, flags, Kind::Bare);
}

int ntfs_create_file(ntfs_ino *dir, ntfs_ino *file, const char *name, int length) {
  return make_record(dir, file, name, length, 0, Kind::File);
}

int ntfs_create_dir(ntfs_ino *dir, ntfs_ino *file, const char *name, int length) {
  return make_record(dir, file, name, length, 0, Kind::Directory);
}

int ntfs_add_index_root(ntfs_ino *ino, uint32_t indexed_type) {
  ntfs_vol *vol = ino->vol;
  uint8_t root[ntfs_iroot::kSize + ntfs_ientry::kKey] = {};
  uint32_t irs = vol->index_record_size;
  // The size of an index block is counted in clusters if a cluster fits into it, otherwise in
  // 512-byte units: 4096-byte blocks give 1 on 4096-byte clusters and 8 on 65536-byte clusters.
  uint32_t unit = vol->cluster_size <= irs ? vol->cluster_size : 512;
  // The root header, then the closing entry alone.
  uint8_t *last = root + ntfs_iroot::kSize;
  ntfs_put32(root, ntfs_iroot::kIndexedType, indexed_type);
  ntfs_put32(root, ntfs_iroot::kCollationRule, 1);
  ntfs_put32(root, ntfs_iroot::kIndexRecordSize, irs);
  root[ntfs_iroot::kClustersPerIndex] = static_cast<uint8_t>(irs / unit);
  // Offsets and lengths in the node header count from the node header, not from the start of the
  // root, hence the subtraction. Used and allocated size are equal because the root has no spare
  // room.
  ntfs_put32(root, ntfs_iroot::kEntriesOffset, ntfs_iroot::kSize - ntfs_iroot::kNodeHeader);
  ntfs_put32(root, ntfs_iroot::kIndexLength, sizeof root - ntfs_iroot::kNodeHeader);
  ntfs_put32(root, ntfs_iroot::kAllocatedSize, sizeof root - ntfs_iroot::kNodeHeader);
  // The closing entry has no key, so its length ends where a key would begin; its flag is what
  // stops a walk through the entries.
  ntfs_put16(last, ntfs_ientry::kLength, ntfs_ientry::kKey);
  last[ntfs_ientry::kFlags] = ntfs_ientry::kLast;
  char16_t wide[12];
  int n = ntfs_index_name(indexed_type, wide);
  char name[12];
  // The bound includes n, so the terminating zero is copied too. Narrowing each unit to a char
  // keeps the name intact only while it is ASCII.
  for (int i = 0; i <= n; ++i)
    name[i] = static_cast<char>(wide[i]);
  return ntfs_add_resident_attr(ino, vol->at_index_root, name, root, sizeof root, nullptr);
}

int ntfs_make_attrs_nonresident(ntfs_ino *ino) {
  ntfs_vol *vol = ino->vol;
  // Names are not compared, so named $DATA streams are converted as well as the unnamed one. The
  // first failure ends the loop, and attributes converted before it stay non-resident.
  for (uint32_t i = 0; i < ino->attr_count; ++i) {
    ntfs_attr_desc *a = &ino->attrs[i];
    if ((a->type == vol->at_security_descriptor || a->type == vol->at_data) && a->resident) {
      int err = ntfs_attr_to_nonresident(ino, a);
      if (err)
        return err;
    }
  }
  return 0;
}

// Bits count from the low end of each byte: bit 10 is mask 0x04 of byte 1, turning 0xFF into 0xFB.
// The range is not checked, so the caller must keep `bit` inside the buffer.
void ntfs_clear_bit(uint8_t *bytes, uint64_t bit) {
  bytes[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
}
