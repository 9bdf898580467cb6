// Checked sector I/O on physical disks: opening a disk for a copy, transfers with retries and a
// bounce buffer, the once-per-run question about I/O errors, one-shot transfers that open and
// close the disk themselves, and the disk geometry.
//
// Sectors are 64-bit and counted in the unit the caller names (a sector size of 0 means the
// disk's own); byte offset = sector x size. One transfer moves less than 4 GiB. Every failure
// is logged (WriteLog) and answered with FALSE (0); nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plat::storage {
class Disk;
}
namespace plat::device {
class NamedDevice;
}

// An open physical disk, as the copy run holds it; null is no disk.
using DiskHandle = plat::storage::Disk *;

// Texts of the I/O error questions (string table 200 and 201).
extern const char *const kReadErrorQuestion;
extern const char *const kWriteErrorQuestion;

// Opens disk `disk` for reading and writing (write-through in the Windows PE build). Null when
// the disk does not exist or cannot be opened, and for numbers above 255 (never another disk).
DiskHandle OpenPhysicalDrive(unsigned disk);
// Opens disk `disk` as OpenPhysicalDrive does, but never write-through: writes may wait in the
// system's cache until the handle is flushed. The copy run opens its target so and flushes it,
// a failed flush failing the copy, before it reports the copy done.
DiskHandle OpenPhysicalDriveCached(unsigned disk);
// Closes a handle of OpenPhysicalDrive; null is ignored.
void ClosePhysicalDrive(DiskHandle handle);

// Transfers count sectors of `sectorSize` bytes (0: the disk's own) at `sector`. Up to six
// tries; a buffer the system refuses (87) switches to a bounce buffer without counting a try.
int ReadPhysicalDriverSector(DiskHandle handle, uint64_t sector, uint64_t count, void *buffer,
                             uint32_t sectorSize);
int WritePhysicalDriverSector(DiskHandle handle, uint64_t sector, uint64_t count,
                              const void *buffer, uint32_t sectorSize);

// The transfers the copy paths use: on failure the range is logged and, unless the run already
// stopped (g_CopyAbortedByIoError) or the user chose to go on (g_IgnoreIoErrors 1), the user is
// asked once per run whether to go on past I/O errors. Yes sets g_IgnoreIoErrors; No sets
// g_CopyAbortedByIoError (and, for reads, g_CopyErrorCode 4). Answers FALSE after every
// failure; a failed read leaves zeros in the caller's buffer, never older contents.
int CheckedReadPhysicalSector(DiskHandle handle, uint64_t sector, uint64_t count, void *buffer,
                              int sectorSize);
int CheckedWritePhysicalSector(DiskHandle handle, uint64_t sector, uint64_t count,
                               const void *buffer, int sectorSize);

// Asks the system to read `count` 512-byte units at unit `unit` of the disk into its cache ahead
// of a copy's reads, also under source protection, whose view reads the unchanged sectors from
// the disk itself. A hint: nothing is answered, logged or changed.
void PrefetchUnits(DiskHandle handle, uint64_t unit, uint64_t count);

// The questions themselves, Yes answering TRUE.
int AskIgnoreReadErrors();
int AskIgnoreWriteErrors();

// Geometry of the disk behind the handle; every out-pointer may be null. A failed request is
// reported in a message box, asked again and, failing again, reported once more: FALSE.
int GetDiskGeometry(DiskHandle handle, uint64_t *cylinders, uint32_t *tracksPerCylinder,
                    uint32_t *sectorsPerTrack, uint32_t *bytesPerSector, int *removable);
// Bytes per sector of the disk, 512 when the geometry cannot be had.
uint32_t GetSectorSizeOfHandle(DiskHandle handle);

// Log lines of a one-shot transfer family; a null text logs nothing for that case. Each text
// takes the Windows error code as its one "%lu".
struct OneShotTexts {
  const char *heapSwitch;  // level 3, no argument
  const char *allocFailed; // level 4
  const char *heapFailed;  // level 4: the repeat through the bounce buffer failed
  const char *failed;      // level 4: the transfer failed otherwise
};
// The texts of a disk object's one-shot transfers (the disk reader and partition records).
extern const OneShotTexts kDiskObjectReadTexts;
extern const OneShotTexts kDiskObjectWriteTexts;

// Opens disk `disk`, transfers count sectors of `sectorSize` bytes at `sector`, and closes it.
// On 87 repeats once through a bounce buffer. Writes are flushed before the close. No retries,
// no question.
int TransferSectorsOnce(int disk, bool write, uint64_t sector, uint64_t count, void *buffer,
                        uint32_t sectorSize, const OneShotTexts &texts);

// One-shot transfers by disk byte (0x80 + disk number).
int ReadSectors(uint8_t diskByte, uint64_t sector, uint32_t count, void *buffer,
                uint16_t sectorSize);
int WriteSectors(uint8_t diskByte, uint64_t sector, uint32_t count, const void *buffer,
                 uint16_t sectorSize);

// Geometry by disk byte: total = cylinders x heads x sectors per track (the classic request),
// or disk bytes / bytes per sector (the extended one). Outputs may be null.
int GetDiskGeometryByByte(uint8_t diskByte, uint32_t *heads, uint32_t *sectorsPerTrack,
                          uint64_t *cylinders, uint32_t *bytesPerSector, uint64_t *totalSectors);
int GetDiskGeometryByByteEx(uint8_t diskByte, uint32_t *heads, uint32_t *sectorsPerTrack,
                            uint64_t *cylinders, uint32_t *bytesPerSector, uint64_t *totalSectors);

// One whole transfer of `bytes` at a byte offset, no retry: 0 or the Windows error code. Every
// disk access of this layer passes here.
uint32_t RawDiskTransfer(DiskHandle handle, bool write, uint64_t offset, void *buffer,
                         uint64_t bytes);

// The virtual disk driver's device with disk `diskByte` - 0x80 selected in it; null when the
// device does not open or refuses the disk. Closed with CloseVirtualDiskDevice.
using VirtualDiskHandle = plat::device::NamedDevice *;
VirtualDiskHandle OpenVirtualDiskDevice(uint8_t diskByte);
void CloseVirtualDiskDevice(VirtualDiskHandle handle);

// For tests: called before every raw transfer with its direction, buffer, offset and size; a
// nonzero answer fails that attempt with that Windows error code and nothing is transferred.
using SectorTransferHook =
    std::function<uint32_t(bool write, const void *buffer, uint64_t offset, uint64_t bytes)>;
void SetSectorTransferHook(SectorTransferHook hook);
