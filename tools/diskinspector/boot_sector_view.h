// The boot sector view's model: the 28 label and value texts of a partition's boot sector and
// which value fields are shown.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

inline constexpr int kBootSectorRows = 28;

struct BootSectorPage {
  std::array<std::string, kBootSectorRows> labels;
  std::array<std::string, kBootSectorRows> values;
  // Value fields of rows the file system does not use are hidden; all are shown while the
  // page is empty.
  std::array<bool, kBootSectorRows> valueShown;
  int rows = 0; // rows filled
  BootSectorPage() { valueShown.fill(true); }
};

// The page of a sector (its first 512 bytes) for a BootSectorFsCode; empty for code 0 or any
// code the view does not know. Character fields become their bytes as code points 0 to 255.
BootSectorPage BootSectorPageFor(int fsCode, std::span<const uint8_t> sector);

// Reads one sector of `bytesPerSector` at the start sector of the disk and asks its file
// system again; a failed read or an unrecognised sector gives the empty page. Reads only.
BootSectorPage ShowBootSector(int diskNumber, uint64_t startSector, uint32_t bytesPerSector);
