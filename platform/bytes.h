// Little-endian loads and stores of on-disk fields (MBR, GPT, NTFS, FAT, hives, ISO 9660).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

inline uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t le64(const uint8_t *p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// A field of `n` bytes (0 to 8): NTFS run-list numbers, BPB fields of mixed widths, registry
// values shorter than their type.
inline uint64_t le_n(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i)
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

inline void put_le16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le_n(uint8_t *p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le32(uint8_t *p, uint32_t v) { put_le_n(p, v, 4); }
inline void put_le64(uint8_t *p, uint64_t v) { put_le_n(p, v, 8); }

} // namespace plat
