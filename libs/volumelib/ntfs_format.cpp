// Quick NTFS format from a prepared boot region and MFT image.
#include "libs/volumelib/ntfs_format.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/ntfs_fixup.h"
#include "libs/volumelib/ntfs_layout.h"

using namespace fatvol;

namespace {

constexpr uint64_t kCluster = 4096;
constexpr uint32_t kRecord = 1024;
constexpr uint32_t kMftOffset = 8192; // the MFT starts at cluster 2
constexpr uint32_t kMftRecords = 32;  // the template's 8 MFT clusters
constexpr uint64_t kMftBitmapCluster = 111;
constexpr uint64_t kMirrorCluster = 112;
constexpr uint64_t kLogCluster = 113;

uint8_t *record_at(uint8_t *image, uint32_t number) {
  return image + kMftOffset + uint64_t{number} * kRecord;
}

bool is_file_record(const uint8_t *rec) { return memcmp(rec, "FILE", 4) == 0; }

// The update sequence of a 1 KiB record with 512-byte strides: the last two bytes of each
// stride hold the sequence number while the record is on disk, the real bytes sit in the
// array. Patches need the real bytes in place.
bool undo_fixups(uint8_t *rec) {
  return get16(rec + ntfs_rec::kUsaCount) == kRecord / kNtfsFixupStride + 1 &&
         get16(rec + ntfs_rec::kUsaOffset) >= ntfs_rec::kHeaderSize &&
         ntfs_fixup_layout_ok(rec, kRecord, kNtfsFixupStride) &&
         ntfs_fixup_remove(rec, kNtfsFixupStride);
}

// Every write of a record raises its sequence number, and a fresh volume's records are no
// exception; the number never becomes 0 or one of the two highest values.
void redo_fixups(uint8_t *rec) {
  ntfs_fixup_apply(rec, kNtfsFixupStride, NtfsUsnWrap::kSkipReserved);
}

// Bytes a run-list field needs for a positive value (the fields are signed).
uint32_t field_bytes(uint64_t value) {
  uint32_t n = 1;
  while (n < 8 && value >= (uint64_t{1} << (8 * n - 1)))
    ++n;
  return n;
}

// A run list of one run (`lcn` < 0: sparse) with its terminator; answers its length.
uint32_t encode_run(uint64_t clusters, int64_t lcn, uint8_t *out) {
  uint32_t nl = field_bytes(clusters);
  uint32_t nc = lcn < 0 ? 0 : field_bytes(static_cast<uint64_t>(lcn));
  out[0] = static_cast<uint8_t>((nc << 4) | nl);
  for (uint32_t i = 0; i < nl; ++i)
    out[1 + i] = static_cast<uint8_t>(clusters >> (8 * i));
  for (uint32_t i = 0; i < nc; ++i)
    out[1 + nl + i] = static_cast<uint8_t>(static_cast<uint64_t>(lcn) >> (8 * i));
  out[1 + nl + nc] = 0;
  return 2 + nl + nc;
}

// One non-resident attribute the format places: its record, its offset in the record and
// its type, as a fresh format lays them out.
struct Placement {
  uint32_t record;
  uint32_t offset;
  uint32_t type;
  int64_t lcn; // < 0: sparse
  uint64_t clusters;
  uint64_t data_size; // UINT64_MAX: keep the template's, bounded by the allocation
};

// Points the attribute at its clusters: run list, last VCN and sizes. False when the record
// does not hold the expected attribute there or its run-list room is too small.
bool place(uint8_t *image, const Placement &p) {
  uint8_t *rec = record_at(image, p.record);
  uint32_t used = get32(rec + ntfs_rec::kBytesInUse);
  if (p.offset + 72 > used || used > kRecord)
    return false;
  uint8_t *attr = rec + p.offset;
  uint32_t length = get32(attr + ntfs_attr_hdr::kLength);
  uint32_t runs = get16(attr + ntfs_attr_hdr::kRunsOffset);
  if (get32(attr) != p.type || attr[ntfs_attr_hdr::kNonResident] != 1 || length > used - p.offset ||
      runs < ntfs_attr_hdr::kNonResidentSize || runs >= length)
    return false;
  uint8_t encoded[20];
  uint32_t n = encode_run(p.clusters, p.lcn, encoded);
  if (n > length - runs)
    return false;
  memset(attr + runs, 0, length - runs);
  memcpy(attr + runs, encoded, n);
  const uint64_t alloc = p.clusters * kCluster;
  put64(attr + ntfs_attr_hdr::kLowestVcn, 0);
  put64(attr + ntfs_attr_hdr::kHighestVcn, p.clusters - 1);
  put64(attr + ntfs_attr_hdr::kAllocatedSize, alloc);
  uint64_t data = p.data_size == UINT64_MAX ? get64(attr + ntfs_attr_hdr::kDataSize) : p.data_size;
  if (data > alloc)
    data = alloc;
  uint64_t init = p.data_size == UINT64_MAX ? get64(attr + ntfs_attr_hdr::kInitializedSize) : data;
  put64(attr + ntfs_attr_hdr::kDataSize, data);
  put64(attr + ntfs_attr_hdr::kInitializedSize, init > data ? data : init);
  return true;
}

// Finds the non-resident $DATA attribute named `name` (ASCII) in a record; its offset or 0.
uint32_t find_named_data(const uint8_t *rec, const char *name) {
  uint32_t used = get32(rec + ntfs_rec::kBytesInUse);
  uint32_t at = get16(rec + ntfs_rec::kAttrsOffset);
  size_t name_length = strlen(name);
  while (at + 16 <= used && used <= kRecord) {
    uint32_t type = get32(rec + at), length = get32(rec + at + ntfs_attr_hdr::kLength);
    if (type == kNtfsAttrEnd || length < ntfs_attr_hdr::kHeaderSize || length > used - at)
      return 0;
    uint32_t name_at = get16(rec + at + ntfs_attr_hdr::kNameOffset);
    if (type == kNtfsAttrData && rec[at + ntfs_attr_hdr::kNonResident] == 1 &&
        rec[at + ntfs_attr_hdr::kNameLength] == name_length &&
        name_at + 2 * name_length <= length) {
      bool same = true;
      for (size_t i = 0; i < name_length; ++i)
        same = same && get16(rec + at + name_at + 2 * i) == static_cast<uint8_t>(name[i]);
      if (same)
        return at;
    }
    at += length;
  }
  return 0;
}

// Sets the value of the resident $VOLUME_NAME attribute at offset 360 of record 3 to the
// label, moving the attributes behind it.
bool set_volume_name(uint8_t *image, const char16_t *label, uint32_t chars) {
  uint8_t *rec = record_at(image, kNtfsSysVolume);
  constexpr uint32_t kAt = 360;
  // The value follows the resident header, the attribute having no name.
  constexpr auto kValue = static_cast<uint32_t>(ntfs_attr_hdr::kResidentSize);
  uint32_t used = get32(rec + ntfs_rec::kBytesInUse);
  if (used > kRecord || kAt + kValue > used)
    return false;
  uint8_t *attr = rec + kAt;
  uint32_t old_length = get32(attr + ntfs_attr_hdr::kLength);
  if (get32(attr) != kNtfsAttrVolumeName || attr[ntfs_attr_hdr::kNonResident] != 0 ||
      get16(attr + ntfs_attr_hdr::kValueOffset) != kValue || old_length < kValue ||
      old_length > used - kAt)
    return false;
  uint32_t new_length = (kValue + 2 * chars + 7) & ~7u;
  if (used - old_length + new_length > get32(rec + ntfs_rec::kBytesAllocated) ||
      used - old_length + new_length > kRecord)
    return false;
  memmove(attr + new_length, attr + old_length, used - kAt - old_length);
  put32(rec + ntfs_rec::kBytesInUse, used - old_length + new_length);
  put32(attr + ntfs_attr_hdr::kLength, new_length);
  put32(attr + ntfs_attr_hdr::kValueLength, 2 * chars);
  memset(attr + kValue, 0, new_length - kValue);
  for (uint32_t i = 0; i < chars; ++i)
    put16(attr + kValue + 2 * i, static_cast<uint16_t>(label[i]));
  return true;
}

bool write_piece(const VolumeSide &side, uint64_t sector, uint64_t count, const void *data,
                 uint64_t *done, uint64_t total) {
  if (!side.write(sector, count, data))
    return false;
  *done += count;
  LibReportProgress(*done, total);
  return true;
}

} // namespace

extern "C" {

uint64_t ntfs_format_log_size(uint64_t sectors) {
  const uint64_t bytes = sectors * 512;
  if (bytes <= 0x1FFFFF)
    return 256 * 1024;
  if (bytes <= 4000255)
    return 512 * 1024;
  if (bytes <= 200ull << 20)
    return 2 << 20;
  if (bytes < 12ull << 30) {
    uint64_t size = (bytes / 100) & ~uint64_t{0xFFF};
    return size < 256 * 1024 ? 0 : size;
  }
  return 64 << 20;
}

int ntfs_format_from_template(void *handle, uint64_t start, uint64_t sectors, uint32_t,
                              const char16_t *label, const uint8_t *image) {
  uint32_t chars = 0;
  if (label)
    while (chars < 12 && label[chars])
      ++chars;
  if (chars > 11)
    chars = 0;
  if (!handle || handle == reinterpret_cast<void *>(-1) || sectors == 0 || !image)
    return 0;
  // The template must be the layout this format patches: 512-byte sectors, 4 KiB clusters,
  // 1 KiB records (clusters-per-record byte -10).
  if (memcmp(image + ntfs_boot::kOemId, "NTFS    ", 8) != 0 ||
      get16(image + ntfs_boot::kBytesPerSector) != 512 ||
      image[ntfs_boot::kSectorsPerCluster] != 8 || image[ntfs_boot::kClustersPerMftRecord] != 0xF6)
    return 0;

  const uint64_t clusters = sectors / 8;
  const uint64_t log = ntfs_format_log_size(sectors);
  const uint64_t log_clusters = log / kCluster;
  const uint64_t bitmap_bytes = ((clusters + 7) / 8 + 7) & ~uint64_t{7};
  const uint64_t bitmap_clusters = (bitmap_bytes + kCluster - 1) / kCluster;
  const uint64_t bitmap_lcn = kLogCluster + log_clusters;
  const uint64_t end = bitmap_lcn + bitmap_clusters; // first cluster past the system files
  if (log_clusters == 0 || end > clusters)
    return 0;

  constexpr uint64_t kImageBytes = uint64_t{kNtfsTemplateSectors} * 512;
  HostBuffer work(kImageBytes);
  HostBuffer cluster(kCluster);
  if (!work || !cluster)
    return 0;
  uint8_t *img = work.data();
  memcpy(img, image, kImageBytes);

  // Records in use become the MFT bitmap; every record of the template must be sound.
  uint8_t *mft_bitmap = cluster.data();
  for (uint32_t r = 0; r < kMftRecords; ++r) {
    uint8_t *rec = record_at(img, r);
    if (!is_file_record(rec)) {
      if (r <= kNtfsSysUpCase)
        return 0;
      continue;
    }
    if (!undo_fixups(rec))
      return 0;
    if (get16(rec + ntfs_rec::kFlags) & ntfs_rec::kInUse)
      mft_bitmap[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
  }

  put32(img + ntfs_boot::kHiddenSectors, static_cast<uint32_t>(start));
  put64(img + ntfs_boot::kTotalSectors, sectors);
  put64(img + ntfs_boot::kMftCluster, 2);
  put64(img + ntfs_boot::kMftMirrCluster, kMirrorCluster);
  const Placement placements[] = {
      {kNtfsSysMft, 256, kNtfsAttrData, 2, 8, kMftRecords * kRecord},
      {kNtfsSysMft, 328, kNtfsAttrBitmap, kMftBitmapCluster, 1, UINT64_MAX},
      {kNtfsSysMftMirr, 264, kNtfsAttrData, kMirrorCluster, 1, kNtfsMirroredRecords * kRecord},
      {kNtfsSysLogFile, 264, kNtfsAttrData, kLogCluster, log_clusters, log},
      {kNtfsSysAttrDef, 368, kNtfsAttrData, 13, 1, UINT64_MAX},
      {kNtfsSysRoot, 224, kNtfsAttrSecurityDescriptor, 10, 2, UINT64_MAX},
      {kNtfsSysRoot, 384, kNtfsAttrIndexAllocation, 12, 1, UINT64_MAX}, // the root index block
      {kNtfsSysBitmap, 256, kNtfsAttrData, static_cast<int64_t>(bitmap_lcn), bitmap_clusters,
       bitmap_bytes},
      {kNtfsSysSecure, 256, kNtfsAttrData, 14, 65, UINT64_MAX}, // $Secure:$SDS
      {kNtfsSysUpCase, 256, kNtfsAttrData, 79, 32, UINT64_MAX},
  };
  for (const Placement &p : placements)
    if (!place(img, p))
      return 0;
  // $BadClus:$Bad is a sparse stream as long as the volume.
  if (uint32_t bad = find_named_data(record_at(img, kNtfsSysBadClus), "$Bad")) {
    if (!place(img,
               Placement{kNtfsSysBadClus, bad, kNtfsAttrData, -1, clusters, clusters * kCluster}))
      return 0;
  }
  if (!set_volume_name(img, label, chars))
    return 0;
  for (uint32_t r = 0; r < kMftRecords; ++r)
    if (is_file_record(record_at(img, r)))
      redo_fixups(record_at(img, r));

  VolumeSide side{handle, start, sectors};
  const uint64_t bitmap_alloc = bitmap_clusters * kCluster;
  const uint64_t total =
      (log + bitmap_alloc + (bitmap_alloc < (4u << 20) ? bitmap_alloc : (4u << 20)) + 0x471000) /
      512;
  uint64_t done = 0;
  if (!write_piece(side, 0, kNtfsTemplateSectors, img, &done, total) ||
      !write_piece(side, kMftBitmapCluster * 8, 8, mft_bitmap, &done, total) ||
      !write_piece(side, kMirrorCluster * 8, 8, img + kMftOffset, &done, total))
    return 0;

  constexpr uint64_t kPiece = 1 << 20;
  HostBuffer zeros(kPiece);
  if (!zeros)
    return 0;
  for (uint64_t at = 0; at < log; at += kPiece) {
    uint64_t n = log - at < kPiece ? log - at : kPiece;
    if (!write_piece(side, kLogCluster * 8 + at / 512, n / 512, zeros.data(), &done, total))
      return 0;
  }

  // The volume bitmap: the system files' clusters, and the bits past the volume's last
  // cluster, are in use.
  uint8_t *bits = cluster.data();
  for (uint64_t c = 0; c < bitmap_clusters; ++c) {
    memset(bits, 0, kCluster);
    const uint64_t first_bit = c * kCluster * 8;
    for (uint64_t b = 0; b < kCluster * 8; ++b) {
      uint64_t lcn = first_bit + b;
      if (lcn < end || lcn >= clusters)
        bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
    if (!write_piece(side, (bitmap_lcn + c) * 8, 8, bits, &done, total))
      return 0;
  }
  return 1;
}

} // extern "C"
