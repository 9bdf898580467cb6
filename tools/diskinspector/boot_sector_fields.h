// The decoded fields of a partition's boot sector for NTFS, FAT32, FAT16/FAT12, exFAT and
// ReFS, as the drive report and the boot sector view both show them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One field: its row number (from 1), its label without the number, and its value text.
// A character field (`chars`) holds the sector's bytes as they are, up to the first zero byte,
// each byte a code point from 0 to 255; every other value is ASCII.
struct BootField {
  int number = 0;
  const char *label = "";
  std::string value;
  bool chars = false;
};

// The fields of the first 512 bytes of `sector` for a BootSectorFsCode: 1 NTFS (23 rows),
// 2 FAT32 (28), 3 FAT16 and 4 FAT12 (21), 5 exFAT (19), 6 ReFS (7); none for any other code
// or a sector shorter than 512 bytes. Numbers are little-endian, "%ld" fields print the value
// as a signed 32-bit number, "%X" fields have no leading zeros.
std::vector<BootField> BootSectorFields(int fsCode, std::span<const uint8_t> sector);
