// The rest of the installer's virtual drive facility, which no command of the program invokes:
// plugging and removing a device of the maker's file-disk bus driver (an outside component),
// and the settings file "BootDvd.par" that lists where an image file lies on its disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/error.h"

// The bus driver's device. Windows finds it through the driver's device-interface class; here
// the driver owns a named device of this name.
inline constexpr std::string_view kFileDiskBusDevice = "\\\\.\\ZelkBus";
// The hardware id of a plugged file disk, and the bus driver's two requests.
inline constexpr std::u16string_view kFileDiskHardwareId = u"ZELKBUS\\ZELKFILEDISK";
inline constexpr uint32_t kFileDiskPlugCode = 0x2A0400;
inline constexpr uint32_t kFileDiskUnplugCode = 0x2A0404;
inline constexpr size_t kFileDiskPlugRequestSize = 56;
inline constexpr size_t kFileDiskUnplugRequestSize = 16;

// The plug request: 0 u32 request size (56), 4 u32 serial number of the device, 8 the hardware
// id as a UTF-16LE multi-string (the id, its terminator and the list's), zero-filled to the end.
std::array<uint8_t, kFileDiskPlugRequestSize> FileDiskPlugRequest(uint32_t serialNo);
// The removal request: 0 u32 request size (16), 4 u32 serial number, 8 two reserved u32 (0).
std::array<uint8_t, kFileDiskUnplugRequestSize> FileDiskUnplugRequest(uint32_t serialNo);

// Sends the request to the bus driver's device. kFileNotFound when the driver is not there;
// otherwise the driver's answer.
plat::Status PlugFileDisk(uint32_t serialNo);
plat::Status UnplugFileDisk(uint32_t serialNo);

// One piece of an image file on its disk, in disk sectors.
struct BootDvdExtent {
  uint32_t sectorCount = 0;
  uint64_t startSector = 0;
};

// "BootDvd.par": 0 u32 the file's total length in bytes, 4 u16 the number of entries, 6 u32
// the disk number of the image's volume, then per entry 0 u32 sector count and 4 u64 start
// sector (12 bytes). kInvalidParameter when more than 65535 entries would be needed.
plat::Result<std::vector<uint8_t>> BootDvdParameters(uint32_t diskNumber,
                                                     const std::vector<BootDvdExtent> &extents);

// Where the image file ("D:\images\boot.iso") lies on its disk: its runs in file order as disk
// sectors of the volume's disk; a run longer than a u32 count of sectors is split. Errors:
// kInvalidParameter (no drive path), kNotSupported (its volume is neither FAT32 nor NTFS, or
// the file system does not tell where the file lies), kInvalidFunction (its volume lies on no
// disk), kFileNotFound, and kInvalidData for a file with holes or unplaced data, which no disk
// extents can describe.
plat::Result<std::vector<BootDvdExtent>> ImageFileExtents(std::string_view imagePath,
                                                          uint32_t *diskNumber);

// Writes "BootDvd.par" for the image file to `parFile` (replaced when it exists).
plat::Status WriteBootDvdParameters(std::string_view imagePath,
                                    const std::filesystem::path &parFile);
