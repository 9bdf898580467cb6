// Marking a volume as needing a check, in the flag its file system keeps on disk.
#include "libs/sectorkit/volume_dirty.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "libs/sectorkit/boot_sector.h"
#include "libs/sectorkit/disk_access.h"

namespace sectorkit {

namespace {

using plat::storage::Volume;

constexpr uint16_t kNtfsVolumeIsDirty = 0x0001;
constexpr uint8_t kExfatVolumeDirty = 0x02;
constexpr uint8_t kFatStateDirty = 0x01;
constexpr uint32_t kVolumeInformation = 0x70;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;
constexpr size_t kUsaStride = 512; // NTFS protects every 512 bytes, whatever the sector size

// A byte range of the volume, read in whole sectors so it can be written back.
struct Range {
  uint64_t first_byte = 0; // sector-aligned start inside the volume
  size_t skip = 0;         // where the range starts inside `bytes`
  std::vector<uint8_t> bytes;
  uint8_t *data() { return bytes.data() + skip; }
};

std::optional<Range> read_range(const Volume &volume, uint64_t offset, size_t length) {
  const uint32_t ss = volume.sector_size();
  Range r;
  r.first_byte = offset - offset % ss;
  r.skip = static_cast<size_t>(offset - r.first_byte);
  const uint64_t end = offset + length;
  r.bytes.resize(static_cast<size_t>((end + ss - 1) / ss * ss - r.first_byte));
  if (!volume.read(r.first_byte, r.bytes))
    return std::nullopt;
  return r;
}

bool write_range(Volume &volume, const Range &r) {
  return static_cast<bool>(volume.write(r.first_byte, r.bytes));
}

// Where $Volume's record and its mirror copy lie, from the NTFS boot sector.
struct NtfsRecord3 {
  uint64_t mft_offset = 0; // bytes from the volume start
  uint64_t mirr_offset = 0;
  size_t record_size = 0;
};

std::optional<NtfsRecord3> locate_record3(const uint8_t *boot) {
  const uint32_t bps = le16(boot + 11);
  const uint8_t spc_code = boot[13];
  if (bps < 256 || bps > 4096 || (bps & (bps - 1)) != 0 || spc_code == 0)
    return std::nullopt;
  // Sectors per cluster above 0x80 are a negative power of two.
  if (spc_code > 0x80 && 256 - spc_code > 16)
    return std::nullopt;
  const uint64_t spc = spc_code <= 0x80 ? spc_code : (uint64_t{1} << (256 - spc_code));
  const uint64_t cluster = spc * bps;
  const int8_t cpr = static_cast<int8_t>(boot[64]);
  uint64_t record = 0;
  if (cpr > 0)
    record = static_cast<uint64_t>(cpr) * cluster;
  else if (cpr < 0 && cpr >= -16)
    record = uint64_t{1} << -cpr;
  if (record < kUsaStride || record > 65536 || record % kUsaStride != 0)
    return std::nullopt;
  const uint64_t mft_lcn = le64(boot + 48);
  const uint64_t mirr_lcn = le64(boot + 56);
  const uint64_t limit = uint64_t{1} << 50; // far beyond any volume; keeps the products exact
  if (mft_lcn >= limit / cluster || mirr_lcn >= limit / cluster)
    return std::nullopt;
  NtfsRecord3 r;
  r.record_size = static_cast<size_t>(record);
  r.mft_offset = mft_lcn * cluster + 3 * record;
  r.mirr_offset = mirr_lcn * cluster + 3 * record;
  return r;
}

// Undoes the update sequence of a file record in place; false when it is not intact.
bool unprotect(std::span<uint8_t> rec) {
  if (rec.size() < 48 || rec[0] != 'F' || rec[1] != 'I' || rec[2] != 'L' || rec[3] != 'E')
    return false;
  const size_t usa = le16(rec.data() + 4);
  const size_t count = le16(rec.data() + 6);
  if (count != rec.size() / kUsaStride + 1 || usa % 2 != 0 || usa + 2 * count > rec.size())
    return false;
  const uint16_t usn = le16(rec.data() + usa);
  for (size_t i = 1; i < count; ++i) {
    uint8_t *tail = rec.data() + i * kUsaStride - 2;
    if (le16(tail) != usn)
      return false;
    tail[0] = rec[usa + 2 * i];
    tail[1] = rec[usa + 2 * i + 1];
  }
  return true;
}

// Applies the update sequence again after a change, with the same sequence number.
void protect(std::span<uint8_t> rec) {
  const size_t usa = le16(rec.data() + 4);
  const size_t count = le16(rec.data() + 6);
  for (size_t i = 1; i < count; ++i) {
    uint8_t *tail = rec.data() + i * kUsaStride - 2;
    rec[usa + 2 * i] = tail[0];
    rec[usa + 2 * i + 1] = tail[1];
    tail[0] = rec[usa];
    tail[1] = rec[usa + 1];
  }
}

// Offset of the u16 flags of $VOLUME_INFORMATION inside an unprotected record.
std::optional<size_t> volume_flags_offset(std::span<const uint8_t> rec) {
  size_t pos = le16(rec.data() + 20);
  const size_t used = std::min<size_t>(le32(rec.data() + 24), rec.size());
  while (pos + 8 <= used) {
    const uint32_t type = le32(rec.data() + pos);
    if (type == kAttributeEnd)
      break;
    const uint32_t length = le32(rec.data() + pos + 4);
    if (length < 24 || length % 8 != 0 || length > used - pos)
      return std::nullopt;
    if (type == kVolumeInformation) {
      if (rec[pos + 8] != 0) // always resident
        return std::nullopt;
      const uint32_t value_length = le32(rec.data() + pos + 16);
      const uint16_t value_offset = le16(rec.data() + pos + 20);
      if (value_length < 12 || value_offset > length || value_length > length - value_offset)
        return std::nullopt;
      return pos + value_offset + 10;
    }
    pos += length;
  }
  return std::nullopt;
}

bool mark_ntfs(Volume &volume, const uint8_t *boot) {
  auto where = locate_record3(boot);
  if (!where)
    return false;
  auto mft = read_range(volume, where->mft_offset, where->record_size);
  if (!mft)
    return false;
  std::span<uint8_t> rec(mft->data(), where->record_size);
  if (!unprotect(rec))
    return false;
  auto flags_at = volume_flags_offset(rec);
  if (!flags_at)
    return false;
  const uint16_t flags = le16(rec.data() + *flags_at) | kNtfsVolumeIsDirty;
  rec[*flags_at] = static_cast<uint8_t>(flags);
  rec[*flags_at + 1] = static_cast<uint8_t>(flags >> 8);
  protect(rec);
  // The mirror keeps a byte-for-byte copy of the first records.
  auto mirr = read_range(volume, where->mirr_offset, where->record_size);
  if (!mirr)
    return false;
  std::copy(rec.begin(), rec.end(), mirr->data());
  return write_range(volume, *mft) && write_range(volume, *mirr);
}

} // namespace

bool mark_volume_dirty(Volume &volume) {
  auto boot = read_range(volume, 0, 512);
  if (!boot)
    return false;
  uint8_t *b = boot->data();
  switch (recognise_boot_sector(std::span<const uint8_t>(b, 512)).fs) {
  case kFsFat12:
  case kFsFat16:
    b[37] |= kFatStateDirty;
    return write_range(volume, *boot);
  case kFsFat32:
    b[65] |= kFatStateDirty;
    return write_range(volume, *boot);
  case kFsExfat:
    b[106] |= kExfatVolumeDirty;
    return write_range(volume, *boot);
  case kFsNtfs:
    return mark_ntfs(volume, b);
  default:
    return false;
  }
}

} // namespace sectorkit
