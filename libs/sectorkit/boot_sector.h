// Recognising a volume's file system, BitLocker and its checksum from its boot sector.
#pragma once

#include <cstdint>
#include <span>

namespace sectorkit {

// BootSectorFsCode values.
enum BootSectorFs : int {
  kFsUnknown = 0,
  kFsNtfs = 1,
  kFsFat32 = 2,
  kFsFat16 = 3,
  kFsFat12 = 4,
  kFsExfat = 5,
  kFsRefs = 6,
};

struct BootSectorInfo {
  int fs = kFsUnknown;
  uint64_t volume_start = 0;  // as the boot sector records it (hidden sectors / offset)
  uint64_t volume_length = 0; // sectors as the boot sector records them
  bool sizes_known = false;   // false for unknown file systems (sizes not reported)
};

// The file system named by a boot sector (at least 512 bytes), tested in the order FAT16,
// FAT12, FAT32, NTFS, exFAT, ReFS.
BootSectorInfo recognise_boot_sector(std::span<const uint8_t> sector);

// True for the BitLocker OEM identifier "-FVE-FS-", or "MSWIN4.1" with a BitLocker To Go
// identifier at byte 160 or 424.
bool is_bitlocker_boot_sector(std::span<const uint8_t> sector);

// The rotating 16-bit sum over the first N bytes (N the u16 at byte 20, at most the sector),
// skipping bytes 22 and 23.
int bpb_checksum(std::span<const uint8_t> sector);

} // namespace sectorkit
