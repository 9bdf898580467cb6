// Disk handles, sector I/O, geometry, disk count and MBR signature set-up.
#include "libs/sectorkit/disk_access.h"

#include <limits>
#include <new>

#include "libs/sectorkit/end_probe.h"
#include "platform/guid.h"

namespace sectorkit {

// The gate the handle functions pass through: null, the invalid value and a structure without the
// magic word all come out as nullptr, so callers need one test. The magic is read through the
// pointer, so the pointer must refer to readable memory.
DiskHandle *handle_from(SK_HANDLE handle) {
  if (handle == nullptr || handle == SK_INVALID_HANDLE_VALUE)
    return nullptr;
  auto *h = static_cast<DiskHandle *>(handle);
  return h->magic == DiskHandle::kMagic ? h : nullptr;
}

// Disk numbers run from 0 to kMaxDiskNumber inclusive. The caller owns the returned disk, and
// readers and writers share this one open mode.
std::optional<plat::storage::Disk> open_disk(int disk) {
  if (disk < 0 || disk > plat::storage::kMaxDiskNumber)
    return std::nullopt;
  auto opened = plat::storage::Disk::open(disk, {.write = true, .write_through = false});
  if (!opened)
    return std::nullopt;
  return std::move(opened).value();
}

// Keeps a transfer within 32 bits. At 512 bytes per sector the limit is 4294967295 / 512 = 8388607
// sectors; one more would make 2^32 bytes, which the cast would turn into 0. A sector size of 0
// skips the division and gives 0 bytes.
std::optional<uint32_t> transfer_bytes(uint64_t count, uint32_t bytes_per_sector) {
  if (bytes_per_sector != 0 && count > std::numeric_limits<uint32_t>::max() / bytes_per_sector)
    return std::nullopt;
  return static_cast<uint32_t>(count * bytes_per_sector);
}

bool read_sectors(const plat::storage::Disk &disk, uint64_t lba, uint64_t count, void *buffer,
                  uint32_t bytes_per_sector) {
  auto bytes = transfer_bytes(count, bytes_per_sector);
  if (!bytes || (buffer == nullptr && *bytes != 0))
    return false;
  // Without this the product could wrap and the read would land at a low, wrong offset.
  if (bytes_per_sector != 0 && lba > std::numeric_limits<uint64_t>::max() / bytes_per_sector)
    return false;
  // Staged, so a failed read leaves the caller's buffer as it was.
  std::vector<uint8_t> staging(*bytes);
  if (!disk.read(lba * bytes_per_sector, staging))
    return false;
  if (*bytes != 0)
    std::memcpy(buffer, staging.data(), *bytes);
  return true;
}

bool write_sectors(plat::storage::Disk &disk, uint64_t lba, uint64_t count, const void *buffer,
                   uint32_t bytes_per_sector) {
  auto bytes = transfer_bytes(count, bytes_per_sector);
  if (!bytes || (buffer == nullptr && *bytes != 0))
    return false;
  if (bytes_per_sector != 0 && lba > std::numeric_limits<uint64_t>::max() / bytes_per_sector)
    return false;
  // A view of the caller's buffer, not a copy, so it must hold all of the bytes.
  std::span<const uint8_t> data(static_cast<const uint8_t *>(buffer), *bytes);
  return static_cast<bool>(disk.write(lba * bytes_per_sector, data));
}

bool disk_geometry(const plat::storage::Disk &disk, int *cylinders, int *tracks_per_cylinder,
                   int *sectors_per_track, uint32_t *bytes_per_sector, uint64_t *total_sectors,
                   int probe_end) {
  auto g = disk.geometry();
  // A sector size of 0 would divide by zero further down, so it counts as no geometry. Outputs are
  // untouched in that case.
  if (!g || g->bytes_per_sector == 0)
    return false;
  if (cylinders)
    *cylinders = static_cast<int>(static_cast<uint32_t>(g->cylinders));
  if (tracks_per_cylinder)
    *tracks_per_cylinder = static_cast<int>(g->tracks_per_cylinder);
  if (sectors_per_track)
    *sectors_per_track = static_cast<int>(g->sectors_per_track);
  if (bytes_per_sector)
    *bytes_per_sector = g->bytes_per_sector;
  // Ends before the probing, so callers that want no total pay for no extra reads.
  if (!total_sectors)
    return true;
  if (disk.size() != 0) {
    // The extended answer: the size is known, so the count needs no probing.
    *total_sectors = disk.size() / g->bytes_per_sector;
    return true;
  }
  // Only the cylinder geometry is known: whole cylinders, then optionally probe the sectors
  // past them, since the last cylinder is rarely complete.
  const uint64_t whole = static_cast<uint64_t>(static_cast<uint32_t>(g->cylinders)) *
                         g->tracks_per_cylinder * g->sectors_per_track;
  *total_sectors = whole;
  // Take 1000 cylinders of 255 tracks with 63 sectors: whole is 16065000 and per_cylinder 16065.
  // The probe is given those numbers; with probe_end other than 1 the total stays at 16065000.
  if (probe_end == 1) {
    const uint64_t per_cylinder =
        static_cast<uint64_t>(g->tracks_per_cylinder) * g->sectors_per_track;
    const uint32_t bps = g->bytes_per_sector;
    // One scratch sector serves the probe reads; its content is ignored and only whether the read
    // works counts.
    std::vector<uint8_t> one(bps);
    *total_sectors = probe_readable_end(whole, per_cylinder, [&](uint64_t lba) {
      return read_sectors(disk, lba, 1, one.data(), bps);
    });
  }
  return true;
}

std::optional<std::vector<uint8_t>> read_one_sector(int disk, uint64_t lba) {
  uint32_t bps = 0;
  // Asks for the sector size alone, since the buffer must match the disk.
  if (!GetDiskGeometry(disk, nullptr, nullptr, nullptr, &bps, nullptr, 0) || bps == 0)
    return std::nullopt;
  std::vector<uint8_t> sector(bps);
  if (!ReadSector(disk, lba, 1, sector.data(), bps))
    return std::nullopt;
  return sector;
}

bool write_one_sector(int disk, uint64_t lba, std::span<const uint8_t> sector) {
  // The length of the span goes through as the sector size with a count of 1, so it must be
  // exactly one sector of the disk: its size also sets the byte offset, lba * size.
  return WriteSector(disk, lba, 1, sector.data(), static_cast<uint32_t>(sector.size())) != 0;
}

} // namespace sectorkit

using namespace sectorkit;

extern "C" {

SK_HANDLE OpenHardDisk(int disk) {
  return guarded<SK_HANDLE>(SK_INVALID_HANDLE_VALUE, [&]() -> SK_HANDLE {
    auto opened = open_disk(disk);
    if (!opened)
      return SK_INVALID_HANDLE_VALUE;
    // A failed allocation becomes the invalid value instead of an exception. On success the caller
    // owns the object until CloseHardDisk deletes it.
    auto *h = new (std::nothrow) DiskHandle{DiskHandle::kMagic, std::move(*opened)};
    return h ? static_cast<SK_HANDLE>(h) : SK_INVALID_HANDLE_VALUE;
  });
}

SK_BOOL CloseHardDisk(SK_HANDLE handle) {
  DiskHandle *h = handle_from(handle);
  if (!h)
    return 0;
  h->magic = 0; // a second close of the same pointer is refused while the memory lasts
  delete h;
  return 1;
}

SK_BOOL ReadSector(int disk, uint64_t lba, uint64_t count, void *buffer, uint32_t bytesPerSector) {
  return guarded<SK_BOOL>(0, [&] {
    // An oversized request is refused before the disk is opened; read_sectors repeats the test for
    // callers that come by handle.
    if (!transfer_bytes(count, bytesPerSector))
      return 0;
    auto d = open_disk(disk);
    return d && read_sectors(*d, lba, count, buffer, bytesPerSector) ? 1 : 0;
  });
}

SK_BOOL ReadSectorByHandle(SK_HANDLE handle, uint64_t lba, uint64_t count, void *buffer,
                           uint32_t bytesPerSector) {
  return guarded<SK_BOOL>(0, [&] {
    DiskHandle *h = handle_from(handle);
    return h && read_sectors(h->disk, lba, count, buffer, bytesPerSector) ? 1 : 0;
  });
}

SK_BOOL WriteSector(int disk, uint64_t lba, int count, const void *buffer,
                    uint32_t bytesPerSector) {
  return guarded<SK_BOOL>(0, [&] {
    // The sign is tested before the cast, which would turn -1 into a huge unsigned count.
    if (count < 0 || !transfer_bytes(static_cast<uint64_t>(count), bytesPerSector))
      return 0;
    auto d = open_disk(disk);
    return d && write_sectors(*d, lba, static_cast<uint64_t>(count), buffer, bytesPerSector) ? 1
                                                                                             : 0;
  });
}

SK_BOOL WriteSectorByHandle(SK_HANDLE handle, uint64_t lba, int count, const void *buffer,
                            uint32_t bytesPerSector) {
  return guarded<SK_BOOL>(0, [&] {
    DiskHandle *h = handle_from(handle);
    if (!h || count < 0)
      return 0;
    return write_sectors(h->disk, lba, static_cast<uint64_t>(count), buffer, bytesPerSector) ? 1
                                                                                             : 0;
  });
}

SK_BOOL GetDiskGeometry(int disk, int *cylinders, int *tracksPerCylinder, int *sectorsPerTrack,
                        uint32_t *bytesPerSector, uint64_t *totalSectors, int probeEnd) {
  return guarded<SK_BOOL>(0, [&] {
    auto d = open_disk(disk);
    return d && disk_geometry(*d, cylinders, tracksPerCylinder, sectorsPerTrack, bytesPerSector,
                              totalSectors, probeEnd)
               ? 1
               : 0;
  });
}

SK_BOOL GetDiskGeometryByHandle(SK_HANDLE handle, int *cylinders, int *tracksPerCylinder,
                                int *sectorsPerTrack, uint32_t *bytesPerSector,
                                uint64_t *totalSectors, int probeEnd) {
  return guarded<SK_BOOL>(0, [&] {
    DiskHandle *h = handle_from(handle);
    return h && disk_geometry(h->disk, cylinders, tracksPerCylinder, sectorsPerTrack,
                              bytesPerSector, totalSectors, probeEnd)
               ? 1
               : 0;
  });
}

SK_BOOL GetDiskSectorInfo(int disk, uint32_t *bytesPerSector, uint64_t *totalSectors) {
  if (!bytesPerSector || !totalSectors)
    return 0;
  return GetDiskGeometry(disk, nullptr, nullptr, nullptr, bytesPerSector, totalSectors, 1);
}

SK_BOOL GetDiskSectorInfoByHandle(SK_HANDLE handle, uint32_t *bytesPerSector,
                                  uint64_t *totalSectors) {
  if (!bytesPerSector || !totalSectors)
    return 0;
  return GetDiskGeometryByHandle(handle, nullptr, nullptr, nullptr, bytesPerSector, totalSectors,
                                 1);
}

int GetMaxDiskNo(int count) {
  return guarded<int>(-1, [&] {
    int highest = -1;
    // The + 1 is there because numbers start at 0. A count of 0 or less leaves the loop unentered
    // and gives -1.
    const int limit =
        count < plat::storage::kMaxDiskNumber + 1 ? count : plat::storage::kMaxDiskNumber + 1;
    for (int n = 0; n < limit; ++n) {
      // Gaps do not end the search: with disks 0 and 2 present the answer is 2.
      if (open_disk(n))
        highest = n;
    }
    return highest;
  });
}

SK_BOOL InitializeHardDisk(int disk, int force) {
  return guarded<SK_BOOL>(0, [&] {
    auto sector = read_one_sector(disk, 0);
    if (!sector || sector->size() < 512)
      return 0;
    uint32_t signature = 0;
    if (!GetDiskGUID(disk, &signature, nullptr))
      return 0;
    // A disk with both a signature and the boot mark is left as it is and reported as done; a
    // nonzero force goes on and gives it a new signature.
    if (force == 0 && signature != 0 && has_boot_signature(*sector))
      return 1;
    // A disk signature of 0 means "none" to Windows, so draw again in the unlikely case.
    uint32_t fresh = 0;
    for (int attempt = 0; attempt < 8 && fresh == 0; ++attempt) {
      auto guid = plat::new_guid();
      if (!guid)
        return 0;
      fresh = le32(guid->bytes.data()); // Data1
    }
    if (fresh == 0)
      return 0;
    // Changes the signature and the two mark bytes in the sector read earlier, so its other
    // contents, such as boot code, go back unchanged.
    put_le32(sector->data() + kSignatureOffset, fresh);
    (*sector)[kBootSignatureOffset] = 0x55;
    (*sector)[kBootSignatureOffset + 1] = 0xAA;
    return write_one_sector(disk, 0, *sector) ? 1 : 0;
  });
}

} // extern "C"
