// Recognising a volume's file system, BitLocker and its checksum from its boot sector.
#include "libs/sectorkit/boot_sector.h"

#include <cstring>

#include "libs/sectorkit/disk_access.h"
#include "platform/guid.h"

namespace sectorkit {

namespace {
// The length test comes first, so a text that would run past the end counts as absent instead of
// being read.
bool at(std::span<const uint8_t> s, size_t offset, const char *text) {
  const size_t n = std::strlen(text);
  return offset + n <= s.size() && std::memcmp(s.data() + offset, text, n) == 0;
}
} // namespace

BootSectorInfo recognise_boot_sector(std::span<const uint8_t> s) {
  BootSectorInfo info;
  // With 512 bytes present the fixed offsets below can be read without further tests.
  if (s.size() < 512)
    return info;
  const uint8_t *p = s.data();
  if (at(s, 54, "FAT1") && (p[58] == '6' || p[58] == '2')) {
    info.fs = p[58] == '6' ? kFsFat16 : kFsFat12;
    info.volume_start = le32(p + 28);
    // A FAT12 or FAT16 volume may keep its sector count in the 16-bit field at 19 and leave the
    // 32-bit one at 32 zero, so the wide field is tried first.
    info.volume_length = le32(p + 32) != 0 ? le32(p + 32) : le16(p + 19);
  } else if (at(s, 82, "FAT3") && p[86] == '2') {
    info.fs = kFsFat32;
    info.volume_start = le32(p + 28);
    info.volume_length = le32(p + 32);
  } else if (at(s, 3, "NTFS")) {
    info.fs = kFsNtfs;
    info.volume_start = le32(p + 28);
    info.volume_length = le64(p + 40);
  } else if (at(s, 3, "EXFA") && p[7] == 'T') {
    info.fs = kFsExfat;
    info.volume_start = le64(p + 64);
    info.volume_length = le64(p + 72);
  } else if (at(s, 3, "ReFS")) {
    info.fs = kFsRefs;
  } else {
    return info;
  }
  info.sizes_known = true;
  return info;
}

bool is_bitlocker_boot_sector(std::span<const uint8_t> s) {
  if (s.size() < 512)
    return false;
  static const uint8_t kFveOem[8] = {0x2D, 0x46, 0x56, 0x45, 0x2D, 0x46, 0x53, 0x2D};
  if (std::memcmp(s.data() + 3, kFveOem, 8) == 0)
    return true;
  if (!at(s, 3, "MSWIN4.1"))
    return false;
  static const plat::Guid kToGo0 = *plat::parse_guid("4967D63B-2E29-4AD8-8399-F6A339E3D000");
  static const plat::Guid kToGo1 = *plat::parse_guid("4967D63B-2E29-4AD8-8399-F6A339E3D001");
  // The later identifier ends at 424 + 16 = 440, inside the 512 bytes checked above.
  for (size_t offset : {size_t{160}, size_t{424}}) {
    const uint8_t *g = s.data() + offset;
    if (std::memcmp(g, kToGo0.bytes.data(), 16) == 0 ||
        std::memcmp(g, kToGo1.bytes.data(), 16) == 0)
      return true;
  }
  return false;
}

int bpb_checksum(std::span<const uint8_t> s) {
  if (s.size() < 22)
    return 0;
  size_t n = le16(s.data() + 20);
  if (n > s.size())
    n = s.size();
  uint16_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == 22 || i == 23)
      continue;
    // Rotates right by one bit, then adds the byte; the cast drops what passes bit 15. A sum of 3
    // and a byte of 0 give 0x8001, as the low bit moves to the top.
    sum = static_cast<uint16_t>(((sum >> 1) | (sum << 15)) + s[i]);
  }
  return sum;
}

} // namespace sectorkit
