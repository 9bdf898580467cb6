// The update sequence of a multi-sector NTFS structure (FILE or INDX record): each block of
// `stride` bytes ends with the sequence number, whose original words the array at the offset
// in bytes 4-5 keeps (word count in bytes 6-7, the number itself first). The platform's volume
// reader, the volume library and the copy engine's record classes share these loops; each
// decides its stride, its checks of the header and its own log lines.
#pragma once

#include <cstdint>

#include "platform/bytes.h"
#include "platform/ntfs_layout.h"

// The stride NTFS itself protects FILE records in, whatever the disk's sector size.
inline constexpr uint32_t kNtfsFixupStride = 512;

// Whether the array of a `size`-byte structure lies inside it, has at least two words, starts
// on an even offset past the header, and no block end of the `stride`-byte blocks (which the
// fixups overwrite) falls inside the array or past `size`.
inline bool ntfs_fixup_layout_ok(const uint8_t *record, uint32_t size, uint32_t stride) {
  if (record == nullptr || size < 8 || stride < 4 || (stride & 1))
    return false;
  const uint32_t offset = plat::le16(record + ntfs_rec::kUsaOffset);
  const uint32_t count = plat::le16(record + ntfs_rec::kUsaCount);
  if (count < 2 || offset < 8 || (offset & 1) ||
      static_cast<uint64_t>(offset) + 2ull * count > size ||
      static_cast<uint64_t>(count - 1) * stride > size)
    return false;
  for (uint32_t block = 0; block + 1 < count; ++block) {
    const uint32_t end = (block + 1) * stride - 2;
    if (end + 2 > offset && end < offset + 2 * count)
      return false; // a block end inside the array would overwrite the array itself
  }
  return true;
}

// Checks every block end against the sequence number and restores the saved words, block by
// block. False at the first block whose end differs (the byte just past that end in
// *failed_at, the word found in *found, either may be null); the blocks before it are already
// restored. The layout must have passed ntfs_fixup_layout_ok.
inline bool ntfs_fixup_remove(uint8_t *record, uint32_t stride, uint32_t *failed_at = nullptr,
                              uint16_t *found = nullptr) {
  const uint32_t offset = plat::le16(record + ntfs_rec::kUsaOffset);
  const uint32_t count = plat::le16(record + ntfs_rec::kUsaCount);
  const uint16_t usn = plat::le16(record + offset);
  for (uint32_t block = 0; block + 1 < count; ++block) {
    const uint32_t end = (block + 1) * stride - 2;
    const uint16_t last = plat::le16(record + end);
    if (last != usn) {
      if (failed_at != nullptr)
        *failed_at = end + 2;
      if (found != nullptr)
        *found = last;
      return false;
    }
    plat::put_le16(record + end, plat::le16(record + offset + 2 * (block + 1)));
  }
  return true;
}

// How the sequence number steps before a write: through all 16 bits (0xFFFF wraps to 0), or
// from 0xFFFD back to 1, so that it never becomes 0, 0xFFFE or 0xFFFF.
enum class NtfsUsnWrap { kAll16Bits, kSkipReserved };

// Raises the sequence number and stamps it over every block end, saving the words it replaces.
// The array must lie inside the record and its blocks inside `stride` * (count - 1) bytes.
inline void ntfs_fixup_apply(uint8_t *record, uint32_t stride, NtfsUsnWrap wrap) {
  const uint32_t offset = plat::le16(record + ntfs_rec::kUsaOffset);
  const uint32_t count = plat::le16(record + ntfs_rec::kUsaCount);
  uint32_t next = plat::le16(record + offset) + 1u;
  if (wrap == NtfsUsnWrap::kSkipReserved && next >= 0xFFFE)
    next = 1;
  const auto usn = static_cast<uint16_t>(next);
  plat::put_le16(record + offset, usn);
  for (uint32_t block = 0; block + 1 < count; ++block) {
    const uint32_t end = (block + 1) * stride - 2;
    plat::put_le16(record + offset + 2 * (block + 1), plat::le16(record + end));
    plat::put_le16(record + end, usn);
  }
}
