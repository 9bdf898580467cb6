// NTFS engine: mounting a volume, boot sector checks, system files, MFT records, update
// sequences and name conversion.
#include <cstring>

#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_fixup.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// Record or index block size from a clusters-per-record byte; 0 when the value is refused.
uint32_t record_size_from(int32_t value, uint32_t cluster_size) {
  // Positive values count clusters: 2 with 4096-byte clusters gives 8192 bytes.
  if (value > 0)
    return static_cast<uint32_t>(value) * cluster_size;
  // Negative values are exponents: -10 gives 1 << 10 = 1024 bytes. The range starts at 512 bytes
  // and ends where the shift would leave 32 bits.
  if (value >= -31 && value <= -9)
    return 1u << (-value);
  return 0;
}

bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

struct KnownType {
  const char *name;
  uint32_t type;
};
constexpr KnownType kKnownTypes[] = {
    {"$STANDARD_INFORMATION", kNtfsAttrStandardInformation},
    {"$ATTRIBUTE_LIST", kNtfsAttrAttributeList},
    {"$FILE_NAME", kNtfsAttrFileName},
    {"$VOLUME_VERSION", kNtfsAttrObjectId}, // the NTFS 1.2 name of the type
    {"$OBJECT_ID", kNtfsAttrObjectId},
    {"$SECURITY_DESCRIPTOR", kNtfsAttrSecurityDescriptor},
    {"$VOLUME_NAME", kNtfsAttrVolumeName},
    {"$VOLUME_INFORMATION", kNtfsAttrVolumeInformation},
    {"$DATA", kNtfsAttrData},
    {"$INDEX_ROOT", kNtfsAttrIndexRoot},
    {"$INDEX_ALLOCATION", kNtfsAttrIndexAllocation},
    {"$BITMAP", kNtfsAttrBitmap},
    {"$SYMBOLIC_LINK", kNtfsAttrReparsePoint}, // the NTFS 1.2 name of the type
    {"$REPARSE_POINT", kNtfsAttrReparsePoint},
};

// An $AttrDef entry's name (64 units) equals the ASCII name exactly.
bool attrdef_name_is(const uint8_t *entry, const char *ascii) {
  // Past the end of the ASCII name the wanted unit is 0, so the entry's name has to end there too:
  // "$DATA" does not match an entry named "$DATAX".
  size_t n = strlen(ascii);
  for (size_t i = 0; i < ntfs_attrdef::kNameUnits; ++i) {
    uint16_t unit = ntfs_get16(entry, i * 2);
    uint16_t want = i < n ? static_cast<uint8_t>(ascii[i]) : 0;
    if (unit != want)
      return false;
    if (!want)
      return true;
  }
  // The loop runs out only when every unit matched without a terminator, which is a full match
  // just for a name of exactly 64 characters; a longer one was compared in part only.
  return n == 64;
}

// Checks the table and keeps nothing of it: the buffer is freed whatever the outcome.
int read_attrdef(ntfs_vol *vol, ntfs_ino *ino) {
  ntfs_attr_desc *data = ntfs_find_attr(ino, vol->at_data, nullptr);
  if (!data)
    return NTFS_EINVAL;
  uint64_t size = static_cast<uint64_t>(data->size);
  // The size comes from the disk, so it is capped at 1 MB to bound the allocation; entries beyond
  // that are not checked.
  if (size > 1u << 20)
    size = 1u << 20;
  auto *buf = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!buf)
    return NTFS_ENOMEM;
  ntfs_io_req req = ntfs_make_req(1, buf, size);
  int err = ntfs_attr_transfer(ino, data, 0, &req);
  // Runs over the bytes actually read, so a partial entry at the end is skipped. The loop goes on
  // after a bad entry, which leaves a trace line for each mismatch.
  if (!err)
    for (uint64_t off = 0; off + ntfs_attrdef::kSize <= req.count; off += ntfs_attrdef::kSize)
      if (!ntfs_attrdef_entry_ok(buf + off))
        err = NTFS_EINVAL;
  ntfs_free(buf);
  return err;
}

int read_upcase(ntfs_vol *vol, ntfs_ino *ino) {
  // The whole table: NTFS collates names through every character's upper-case form, so a
  // shorter table would send lookups of non-Latin names down the wrong index branch.
  ntfs_attr_desc *data = ntfs_find_attr(ino, vol->at_data, nullptr);
  if (!data)
    return NTFS_EINVAL;
  uint64_t size = static_cast<uint64_t>(data->size);
  if (size > 65536 * 2)
    size = 65536 * 2;
  // The buffer has room for all 65536 characters even when the file is shorter; upcase_length
  // tells how much of it was filled.
  auto *table = static_cast<uint16_t *>(ntfs_alloc_bytes(65536 * 2));
  if (!table)
    return 0; // no table: names compare without case folding
  ntfs_io_req req = ntfs_make_req(1, table, size);
  int err = ntfs_attr_transfer(ino, data, 0, &req);
  if (err) {
    ntfs_free(table);
    return err;
  }
  // The volume owns the table from here on, and ntfs_unmount frees it. The length counts 16-bit
  // units: 131072 bytes read give 65536.
  vol->upcase = table;
  vol->upcase_length = static_cast<uint32_t>(req.count / 2);
  return 0;
}

} // namespace

bool ntfs_attrdef_entry_ok(const uint8_t *entry) {
  uint32_t type = ntfs_get32(entry, ntfs_attrdef::kType);
  for (const KnownType &known : kKnownTypes) {
    // An entry fails only when its name is in the table and its type differs, so unknown names
    // pass. "$OBJECT_ID" is exempt and passes with any type, while "$VOLUME_VERSION", which shares
    // its code, is held to it.
    if (attrdef_name_is(entry, known.name) && known.type != type &&
        !(known.type == kNtfsAttrObjectId && strcmp(known.name, "$OBJECT_ID") == 0)) {
      ntfs_error("Unexpected type %x for %x\n", type, known.type);
      return false;
    }
  }
  return true;
}

// For an inode the caller has already opened; it stays open and remains the caller's to clear.
int ntfs_check_attrdef(ntfs_ino *ino) { return read_attrdef(ino->vol, ino); }

// Does nothing when a table is already loaded, so repeated calls cost no second read. A result of
// 0 does not promise a table: read_upcase also answers 0 when there is no memory for it, and
// vol->upcase then stays null.
int ntfs_load_upcase(ntfs_vol *vol) {
  if (vol->upcase)
    return 0;
  ntfs_ino ino{};
  int err = ntfs_open_inode(&ino, vol, kNtfsSysUpCase);
  if (err)
    return err;
  err = read_upcase(vol, &ino);
  ntfs_clear_inode(&ino);
  return err;
}

// Fills the volume's geometry from the boot sector. The order matters: record sizes may be given
// in clusters, so the cluster size has to be checked and stored before them.
int ntfs_check_boot_block(ntfs_vol *vol, const uint8_t *boot) {
  vol->at_standard_information = kNtfsAttrStandardInformation;
  vol->at_attribute_list = kNtfsAttrAttributeList;
  vol->at_file_name = kNtfsAttrFileName;
  vol->at_volume_version = kNtfsAttrObjectId;
  vol->at_security_descriptor = kNtfsAttrSecurityDescriptor;
  vol->at_volume_name = kNtfsAttrVolumeName;
  vol->at_volume_information = kNtfsAttrVolumeInformation;
  vol->at_data = kNtfsAttrData;
  vol->at_index_root = kNtfsAttrIndexRoot;
  vol->at_index_allocation = kNtfsAttrIndexAllocation;
  vol->at_bitmap = kNtfsAttrBitmap;
  vol->at_symlink = kNtfsAttrReparsePoint;

  uint32_t sector_size = ntfs_get16(boot, ntfs_boot::kBytesPerSector);
  // A byte of 244, for example, becomes 1 << 12 = 4096 sectors, which with 512-byte sectors makes
  // 2 MB, the largest cluster accepted below.
  uint32_t spc = boot[ntfs_boot::kSectorsPerCluster];
  // Values above 128 give the cluster size as a negative power of two (large clusters).
  if (spc > 128)
    spc = (256 - spc) < 32 ? 1u << (256 - spc) : 0;
  // Both fields are signed bytes: negative values give the size as a power of two.
  int32_t mft_cpr = static_cast<int8_t>(
      boot[ntfs_boot::kClustersPerMftRecord]); // NOLINT(bugprone-signed-char-misuse)
  int32_t idx_cpr = static_cast<int8_t>(
      boot[ntfs_boot::kClustersPerIndexRecord]); // NOLINT(bugprone-signed-char-misuse)
  // Reads the byte together with the three after it, so a larger value means those are not zero.
  // That is only traced; the mount goes on.
  if (ntfs_get32(boot, ntfs_boot::kClustersPerMftRecord) > 256)
    ntfs_debug(4, "Unexpected data #1 in boot block\n");
  if (ntfs_get32(boot, ntfs_boot::kClustersPerIndexRecord) > 256)
    ntfs_debug(4, "Unexpected data #2 in boot block\n");
  // The product is taken in 64 bits because sectors per cluster can reach 1 << 31 here, and a
  // 32-bit product could wrap to a small, acceptable value.
  if (!power_of_two(sector_size) || sector_size < 512 || sector_size > 4096 || !power_of_two(spc) ||
      static_cast<uint64_t>(sector_size) * spc > (2u << 20)) {
    ntfs_error("Unexpected sector or cluster size in boot block.\n");
    return NTFS_EINVAL;
  }
  vol->sector_size = sector_size;
  vol->sectors_per_cluster = spc;
  vol->cluster_size = sector_size * spc;
  vol->mft_clusters_per_record = mft_cpr;
  vol->index_clusters_per_record = idx_cpr;
  vol->mft_record_size = record_size_from(mft_cpr, vol->cluster_size);
  // Record sizes from 512 bytes to 64 KB are accepted. A refused size is set back to 0 so that it
  // does not stay in the volume.
  if (!vol->mft_record_size || vol->mft_record_size > (1u << 16) || vol->mft_record_size < 512) {
    ntfs_error("Unexpected mft clusters per record value in boot block.\n");
    vol->mft_record_size = 0;
    return NTFS_EINVAL;
  }
  vol->index_record_size = record_size_from(idx_cpr, vol->cluster_size);
  if (!vol->index_record_size || vol->index_record_size > (1u << 16) ||
      vol->index_record_size < 512) {
    ntfs_error("Unexpected index clusters per record value in boot block.\n");
    vol->index_record_size = 0;
    return NTFS_EINVAL;
  }
  uint64_t mft_cluster = ntfs_get64(boot, ntfs_boot::kMftCluster);
  // The volume keeps this cluster number in 32 bits, so a larger one is refused before the cast
  // could cut it short.
  if (mft_cluster >= (1ull << 32)) {
    ntfs_error("Would require 64-bit inodes to mount partition.");
    return NTFS_EINVAL;
  }
  vol->mft_cluster = static_cast<uint32_t>(mft_cluster);
  vol->total_sectors = ntfs_get64(boot, ntfs_boot::kTotalSectors);
  // Rounds down: sectors at the end that do not fill a cluster are not counted.
  vol->cluster_count = vol->total_sectors / spc;
  if (!vol->cluster_count || vol->mft_cluster >= vol->cluster_count ||
      vol->total_sectors > (1ull << 48)) {
    ntfs_error("Unexpected volume size in boot block.\n");
    return NTFS_EINVAL;
  }
  // These pointers are reset, not freed, so this has to run before the upcase table and the system
  // inodes are loaded; otherwise they would leak.
  vol->upcase = nullptr;
  vol->upcase_length = 0;
  vol->mft_ino = vol->mirr_ino = vol->bitmap_ino = nullptr;
  return 0;
}

// Answers 1 when the record carries the magic and its update sequence matches, else 0. On success
// the record is changed in place: the sectors' original last bytes are put back.
int ntfs_check_fixups(const ntfs_vol *vol, uint8_t *record, uint32_t magic, uint32_t size) {
  if (size < 48 || ntfs_get32(record, ntfs_rec::kMagic) != magic)
    return 0;
  // The count includes the update sequence number itself, plus one entry for each stride: a
  // 1024-byte record with 512-byte strides has 3.
  uint32_t count = ntfs_get16(record, ntfs_rec::kUsaCount);
  if (count < 2)
    return 0;
  uint32_t strides = count - 1;
  uint32_t stride = vol->sector_size;
  // A volume with larger sectors may still protect its records in 512-byte strides: with 4096-byte
  // sectors, a 4096-byte record with a count of 9 fails the first test, but 512 * 8 fits.
  if (stride * strides != size) {
    if (512 * strides != size)
      return 0;
    stride = 512;
  }
  // The layout is checked first because removing the fixups follows the offsets stored in the
  // record.
  return ntfs_fixup_layout_ok(record, size, stride) && ntfs_fixup_remove(record, stride) ? 1 : 0;
}

// The counterpart of ntfs_check_fixups for writing, with the same choice of stride. It changes the
// record in place, so a caller that goes on using the record passes a copy.
int ntfs_set_fixups(uint8_t *record, uint32_t size, uint32_t stride) {
  uint32_t usa_offset = ntfs_get16(record, ntfs_rec::kUsaOffset);
  uint32_t count = ntfs_get16(record, ntfs_rec::kUsaCount);
  if (count < 2 || usa_offset + 2 * count > size)
    return NTFS_EINVAL;
  if (stride * (count - 1) != size) {
    if (512 * (count - 1) != size)
      return NTFS_EINVAL;
    stride = 512;
  }
  ntfs_fixup_apply(record, stride, NtfsUsnWrap::kSkipReserved);
  return 0;
}

int ntfs_load_mft_record(ntfs_vol *vol, uint32_t record_no, uint8_t *buffer) {
  // Record 0 comes from the copy ntfs_mount_boot read. This lets load_mft open $MFT itself, before
  // there is an inode through which records can be read.
  if (record_no == kNtfsSysMft) {
    memcpy(buffer, vol->mft_record0, vol->mft_record_size);
    return 0;
  }
  if (!vol->mft_ino || !vol->mft_ino->record)
    return 22;
  // Other records are read through $MFT's data attribute, so a fragmented table works too: record
  // 5 of 1024 bytes lies at offset 5120 of that stream, wherever its clusters are.
  ntfs_io_req req = ntfs_make_req(1, buffer, vol->mft_record_size);
  int err = ntfs_read_named_attr(vol->mft_ino, vol->at_data, nullptr,
                                 static_cast<uint64_t>(record_no) * vol->mft_record_size, &req);
  // Negative errors are passed on unchanged; positive ones, short reads and damaged records all
  // become 22.
  if (err < 0)
    return err;
  if (err || req.count != vol->mft_record_size)
    return 22;
  if (!ntfs_check_fixups(vol, buffer, kNtfsFileMagic, vol->mft_record_size)) {
    ntfs_error("MFT record %u is damaged (update sequence)\n", record_no);
    return 22;
  }
  return 0;
}

int ntfs_write_mft_record(ntfs_vol *vol, uint32_t record_no, const uint8_t *record) {
  if (!vol->mft_ino || !vol->mft_ino->record)
    return NTFS_EINVAL;
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(vol->mft_record_size));
  if (!copy)
    return NTFS_ENOMEM;
  // The fixups overwrite the end of each stride and belong on disk only, so they go into a copy
  // and the caller's record stays usable.
  memcpy(copy, record, vol->mft_record_size);
  int err = ntfs_set_fixups(copy, vol->mft_record_size, vol->sector_size);
  if (!err) {
    ntfs_attr_desc *data = ntfs_find_attr(vol->mft_ino, vol->at_data, nullptr);
    uint64_t offset = static_cast<uint64_t>(record_no) * vol->mft_record_size;
    // A record has to lie wholly inside the present $MFT data: this writes existing records and
    // does not grow the table.
    if (!data || offset + vol->mft_record_size > static_cast<uint64_t>(data->size)) {
      err = NTFS_EINVAL;
    } else {
      ntfs_io_req req = ntfs_make_req(0, copy, vol->mft_record_size);
      err = ntfs_attr_transfer(vol->mft_ino, data, offset, &req);
      if (!err && req.count != vol->mft_record_size)
        err = NTFS_EIO;
    }
  }
  // The update sequence number went up on disk: keep record 0's copy in step.
  if (!err && record_no == kNtfsSysMft)
    memcpy(vol->mft_record0, record, vol->mft_record_size);
  ntfs_free(copy);
  return err;
}

// Opens $MFT's record into the first of three system inodes.
static int load_mft(ntfs_vol *vol) {
  ntfs_debug(4, "Going to load MFT\n");
  // The three inodes share one allocation, which ntfs_unmount frees through mft_ino; the other two
  // must not be freed on their own.
  auto *inos = static_cast<ntfs_ino *>(ntfs_alloc_bytes(3 * sizeof(ntfs_ino)));
  if (!inos)
    return NTFS_ENOMEM;
  vol->mft_ino = &inos[0];
  vol->mirr_ino = &inos[1];
  vol->bitmap_ino = &inos[2];
  int err = ntfs_open_inode(vol->mft_ino, vol, kNtfsSysMft);
  // Without a data attribute no further record could be read. On failure the inodes stay attached
  // to the volume for ntfs_unmount to release.
  if (err || !ntfs_find_attr(vol->mft_ino, vol->at_data, nullptr)) {
    ntfs_error("Problem loading MFT\n");
    return err ? err : NTFS_EINVAL;
  }
  return 0;
}

// $MFT goes first, since the records of the files after it are read through it. On an error what
// was loaded stays in the volume, and the caller has to unmount it.
int ntfs_load_system_files(ntfs_vol *vol) {
  int err = load_mft(vol);
  if (err)
    return err;
  ntfs_debug(4, "Going to load MIRR\n");
  if ((err = ntfs_open_inode(vol->mirr_ino, vol, kNtfsSysMftMirr)) != 0) {
    ntfs_error("Problem %d loading MFTMirr\n", err);
    return err;
  }
  ntfs_debug(4, "Going to load BITMAP\n");
  if ((err = ntfs_open_inode(vol->bitmap_ino, vol, kNtfsSysBitmap)) != 0) {
    ntfs_error("Problem loading Bitmap\n");
    return err;
  }
  // One inode serves the files that are needed only during the load, so it is cleared after each
  // use before the next open.
  ntfs_ino other{};
  ntfs_debug(4, "Going to load UPCASE\n");
  if ((err = ntfs_open_inode(&other, vol, kNtfsSysUpCase)) != 0)
    return err;
  err = read_upcase(vol, &other);
  ntfs_clear_inode(&other);
  if (err)
    return err;
  ntfs_debug(4, "Going to load ATTRDEF\n");
  if ((err = ntfs_open_inode(&other, vol, kNtfsSysAttrDef)) != 0)
    return err;
  err = read_attrdef(vol, &other);
  ntfs_clear_inode(&other);
  if (err)
    return err;
  ntfs_debug(4, "Going to load VOLUME\n");
  // Nothing is kept from this file; opening it only shows that its record can be read.
  if ((err = ntfs_open_inode(&other, vol, kNtfsSysVolume)) != 0)
    return err;
  ntfs_clear_inode(&other);
  ntfs_debug(4, "NTFS volume is version %d.%d\n", 0, 0);
  return 0;
}

int ntfs_mount_boot(ntfs_vol *vol, const uint8_t *boot) {
  if (memcmp(boot + 3, "NTFS", 4) != 0)
    return NTFS_EINVAL;
  int err = ntfs_check_boot_block(vol, boot);
  if (err)
    return err;
  // The buffer's size is known only after the boot sector check. On a later failure the buffer
  // stays with the volume, and ntfs_unmount frees it.
  vol->mft_record0 = static_cast<uint8_t *>(ntfs_alloc_bytes(vol->mft_record_size));
  if (!vol->mft_record0)
    return NTFS_ENOMEM;
  ntfs_io_req req = ntfs_make_req(1, vol->mft_record0, vol->mft_record_size);
  if (ntfs_cluster_rw(vol, vol->mft_cluster, 0, &req) || req.count != vol->mft_record_size ||
      !ntfs_check_fixups(vol, vol->mft_record0, kNtfsFileMagic, vol->mft_record_size)) {
    ntfs_error("MFT record 0 is unreadable or damaged\n");
    return NTFS_EIO;
  }
  return 0;
}

// Answers a volume the caller owns and gives back with ntfs_unmount and then ntfs_free, or null. A
// `what` that is neither of the two modes tested below stops after the boot sector and MFT record
// 0.
ntfs_vol *ntfs_mount_handle(void *handle, uint64_t start, uint32_t what, uint32_t drive) {
  auto *vol = static_cast<ntfs_vol *>(ntfs_alloc_bytes(sizeof(ntfs_vol)));
  if (!vol)
    return nullptr;
  VolumeLibContext *ctx = volumelib_context();
  vol->disk_handle = handle;
  vol->partition_start = start;
  vol->drive = drive;
  vol->name_conversion = ctx ? ctx->g_NtfsNameConversion : 1;
  vol->raw_mode = ctx ? ctx->g_NtfsRawMode : 0;
  // A sector size is needed before the boot sector can be read. This one is provisional:
  // ntfs_check_boot_block replaces it with the volume's own.
  uint32_t sector_size = GetSectorSizeOfHandle(handle);
  vol->sector_size =
      sector_size >= 512 && sector_size <= 4096 && power_of_two(sector_size) ? sector_size : 512;
  uint8_t boot[512];
  ntfs_io_req req = ntfs_make_req(1, boot, sizeof boot);
  int err = ntfs_cluster_rw(vol, 0, 0, &req) || req.count != sizeof boot ? NTFS_EIO : 0;
  if (!err)
    err = ntfs_mount_boot(vol, boot);
  if (!err && what == NTFS_MOUNT_SYSTEM) {
    err = ntfs_load_system_files(vol);
  } else if (!err && what == NTFS_MOUNT_MFT_ONLY) {
    err = load_mft(vol);
    // The bitmap is optional in this mode: if it cannot be opened, its inode is cleared and the
    // mount still succeeds.
    if (!err && vol->bitmap_ino && ntfs_open_inode(vol->bitmap_ino, vol, kNtfsSysBitmap) != 0)
      ntfs_clear_inode(vol->bitmap_ino);
  }
  if (err) {
    // Unmounting releases what the volume holds but not the structure itself, hence the separate
    // free.
    ntfs_unmount(vol);
    ntfs_free(vol);
    return nullptr;
  }
  return vol;
}

ntfs_vol *ntfs_mount_by_letter(const char *path) {
  VolumeLibContext *ctx = volumelib_context();
  if (!ctx || !path)
    return nullptr;
  // The letter only becomes the volume's drive number, 'c' and 'C' both giving 3; the disk and the
  // start come from the context.
  int c = static_cast<unsigned char>(path[0]);
  if (c >= 'a' && c <= 'z')
    c -= 32;
  int drive = c - 64;
  if (drive < 0)
    return nullptr;
  return ntfs_mount_handle(ctx->g_LibDiskHandle, ctx->g_LibPartitionStart, NTFS_MOUNT_SYSTEM,
                           static_cast<uint32_t>(drive));
}

void ntfs_unmount(ntfs_vol *vol) {
  if (!vol)
    return;
  // The inodes are cleared before their shared block is freed. The pointers are set to null
  // afterwards, so a second call does not free them again.
  if (vol->mft_ino) {
    ntfs_clear_inode(vol->bitmap_ino);
    ntfs_clear_inode(vol->mirr_ino);
    ntfs_clear_inode(vol->mft_ino);
    ntfs_free(vol->mft_ino);
    vol->mft_ino = vol->mirr_ino = vol->bitmap_ino = nullptr;
  }
  ntfs_free(vol->mft_record0);
  vol->mft_record0 = nullptr;
  ntfs_free(vol->upcase);
  vol->upcase = nullptr;
  vol->upcase_length = 0;
}

// Decodes one character and answers the bytes it took, or 0 for an empty, truncated or malformed
// sequence, in which case `character` is not written.
uint32_t ntfs_utf8_char(const unsigned char *s, uint32_t avail, uint32_t *character) {
  if (!avail)
    return 0;
  uint32_t c = s[0];
  uint32_t extra;
  if (c < 0x80)
    extra = 0;
  else if (c >= 0xC0 && c <= 0xDF)
    extra = 1, c &= 0x1F;
  else if (c >= 0xE0 && c <= 0xEF)
    extra = 2, c &= 0x0F;
  else if (c >= 0xF0 && c <= 0xF7)
    extra = 3, c &= 0x07;
  else
    return 0;
  // A sequence needs extra + 1 bytes, so one cut off by the end of the input is refused before its
  // missing bytes are read.
  if (extra >= avail)
    return 0;
  for (uint32_t k = 1; k <= extra; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF)
      return 0;
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (s[k] & 0x3F);
  }
  *character = c;
  return extra + 1;
}

int utf8_to_utf16(const char *name, int length, char16_t **out, int *out_length) {
  // One unit per input byte is enough, since even a four-byte sequence yields only two units; the
  // extra one is for the terminator.
  auto *result = static_cast<char16_t *>(ntfs_alloc_bytes((static_cast<uint64_t>(length) + 1) * 2));
  if (!result)
    return NTFS_CONV_NOMEM;
  int n = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  for (int i = 0; i < length;) {
    uint32_t c;
    uint32_t used = ntfs_utf8_char(s + i, static_cast<uint32_t>(length - i), &c);
    if (!used) {
      ntfs_free(result);
      return NTFS_CONV_BAD;
    }
    i += static_cast<int>(used);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // NTFS stores such characters as surrogate pairs.
      c -= 0x10000;
      // U+1F600, for example, leaves 0xF600 after the subtraction and is stored as D83D DE00.
      result[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      result[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else if (c < 0x10000) {
      result[n++] = static_cast<char16_t>(c);
    } else {
      // Four-byte sequences can encode values above 0x10FFFF, which have no surrogate pair.
      ntfs_free(result);
      return NTFS_CONV_BAD;
    }
  }
  // The terminator is not counted in out_length. The caller takes over the buffer; on failure
  // neither output is written.
  result[n] = 0;
  *out = result;
  *out_length = n;
  return NTFS_CONV_OK;
}

int ntfs_name_to_utf16(const ntfs_vol *vol, const char *name, int length, char16_t **out,
                       int *out_length) {
  ntfs_debug(1024, "name conversion\n");
  // Bit 0 selects UTF-8 and wins when bit 1 is set too; with neither, no conversion is done and
  // the outputs stay untouched.
  if (vol->name_conversion & 1)
    return utf8_to_utf16(name, length, out, out_length);
  if (!(vol->name_conversion & 2))
    return NTFS_CONV_NONE;
  auto *result = static_cast<char16_t *>(ntfs_alloc_bytes((static_cast<uint64_t>(length) + 1) * 2));
  if (!result)
    return NTFS_CONV_NOMEM;
  // Each byte becomes the unit of the same value, as in Latin-1. The cast keeps 0xE9 at 0x00E9,
  // where a signed char would be extended to 0xFFE9.
  for (int i = 0; i < length; ++i)
    result[i] = static_cast<unsigned char>(name[i]);
  *out = result;
  *out_length = length;
  return NTFS_CONV_OK;
}
