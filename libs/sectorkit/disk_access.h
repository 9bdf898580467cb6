// Helpers shared by the SectorKit exports: disk opening, handles, sector transfers, geometry.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace sectorkit {

using plat::le16;
using plat::le32;
using plat::le64;
using plat::put_le32;

// What OpenHardDisk hands out: a disk the caller owns until CloseHardDisk.
struct DiskHandle {
  static constexpr uint32_t kMagic = 0x48444B53; // "SKDH", to refuse stray pointers early
  uint32_t magic = kMagic;
  plat::storage::Disk disk;
};

// The handle's disk, or nullptr for a null, invalid or foreign handle.
DiskHandle *handle_from(SK_HANDLE handle);

// Opens a disk for reading and writing, sharing it with other openers, no write-through.
// Numbers outside 0-255 are refused.
std::optional<plat::storage::Disk> open_disk(int disk);

// Bytes of count sectors, refused (nullopt) when it reaches 4 GiB: a single transfer is a
// 32-bit length and must not be cut short silently.
std::optional<uint32_t> transfer_bytes(uint64_t count, uint32_t bytes_per_sector);

// count sectors at lba; the caller's buffer is written only when the whole read succeeds.
bool read_sectors(const plat::storage::Disk &disk, uint64_t lba, uint64_t count, void *buffer,
                  uint32_t bytes_per_sector);
bool write_sectors(plat::storage::Disk &disk, uint64_t lba, uint64_t count, const void *buffer,
                   uint32_t bytes_per_sector);

// Geometry of an open disk as GetDiskGeometry reports it; outputs may be null.
bool disk_geometry(const plat::storage::Disk &disk, int *cylinders, int *tracks_per_cylinder,
                   int *sectors_per_track, uint32_t *bytes_per_sector, uint64_t *total_sectors,
                   int probe_end);

// One whole sector at lba, read with the disk's own sector size.
std::optional<std::vector<uint8_t>> read_one_sector(int disk, uint64_t lba);
// Writes one whole sector (its size is the disk's sector size) at lba.
bool write_one_sector(int disk, uint64_t lba, std::span<const uint8_t> sector);

// Runs an export's body; anything thrown (an allocation failure) gives the failure value,
// since nothing may leave a C export.
template <class T, class F> T guarded(T on_failure, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_failure;
  }
}

// Table sector layout: disk signature at 440, entries at 446 + 16 * i, 0x55AA at 510.
constexpr size_t kSignatureOffset = 440;
constexpr size_t kEntriesOffset = 446;
constexpr size_t kBootSignatureOffset = 510;

inline bool has_boot_signature(std::span<const uint8_t> sector) {
  return sector.size() >= 512 && sector[kBootSignatureOffset] == 0x55 &&
         sector[kBootSignatureOffset + 1] == 0xAA;
}
inline uint8_t entry_type(std::span<const uint8_t> sector, int index) {
  return sector[kEntriesOffset + 16 * static_cast<size_t>(index) + 4];
}
inline uint32_t entry_start(std::span<const uint8_t> sector, int index) {
  return le32(sector.data() + kEntriesOffset + 16 * static_cast<size_t>(index) + 8);
}
inline uint32_t entry_length(std::span<const uint8_t> sector, int index) {
  return le32(sector.data() + kEntriesOffset + 16 * static_cast<size_t>(index) + 12);
}

} // namespace sectorkit
