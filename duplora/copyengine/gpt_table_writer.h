// Writing a whole partition table: a protective MBR entry that describes the disk, both GPT
// copies (header and entry array, primary after sector 0 and backup at the disk's end) with
// their CRC-32s, and an empty MBR or GPT layout as a fresh disk gets it.
//
// Sector numbers and sizes are those of the disk behind the handle. Every function answers
// TRUE (1) only when all of its writes succeeded.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/sector_io.h"

// Bytes of a GPT header that are kept and written; the rest of its sector is zero.
inline constexpr uint32_t kGptHeaderKeptBytes = 96;

// The 0xEE entry of a protective MBR for a disk whose last sector is lastLba: start 1, length
// min(lastLba, 0xFFFFFFFF), CHS of its first and last sectors (FE FF FF past cylinder 1023).
void BuildProtectiveMbrEntry(uint8_t entry[16], uint64_t lastLba);

// Writes both GPT copies from `header` (its first 96 bytes, as a primary header: header size,
// entry count and size, first usable LBA, disk GUID taken from it) and the entry array
// `entries` (entry count x entry size bytes). The primary lies at LBA 1 with its array at the
// header's array LBA (2 when that is not a sector between 2 and the first usable LBA); the
// backup header at lastLba with its array just before it; the last usable LBA is set to
// lastLba - array sectors - 1. `header` receives the primary as written. FALSE when the header
// fields are unusable, the array would overlap the usable area, or a write fails.
int WriteGptCopies(DiskHandle disk, uint8_t header[kGptHeaderKeptBytes], const uint8_t *entries,
                   uint64_t lastLba);

// Re-initialises the disk with an empty layout, as the system's create-disk request does:
// MBR: sector 0 with no boot code, the signature (identity bytes 0-3), no entries and 55 AA;
// GPT: a protective MBR, and an empty GPT with the disk GUID (identity bytes 0-15) and
// maxPartitions entries (128 whatever is asked: the only count kept here). Sector 0 is
// written last, so a disk left half-made carries no table that points at the rest.
int CreateEmptyDiskLayout(DiskHandle disk, bool gpt, const uint8_t identity[16],
                          uint32_t maxPartitions);
