// The file-disk bus requests and the "BootDvd.par" extent list of an image
// file.
#include "setup/kmodplacer/file_disk.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "setup/kmodplacer/image_drive_helpers.h"

namespace {

// Encodes two kinds of little-endian data: fixed-size plug and unplug requests, which go straight
// to the bus device, and the "BootDvd.par" image of an extent list. WriteBootDvdParameters drives
// the second path: ImageFileExtents turns the file's byte runs into disk sectors,
// BootDvdParameters packs them, and the bytes are then written out. Errors are returned unchanged
// from the step that met them, so a later step runs only on complete data.
constexpr size_t kParHeaderSize = 10;
constexpr size_t kParEntrySize = 12;

// Opens the device anew for each request and passes an empty answer buffer, so callers learn only
// whether the request succeeded.
plat::Status SendToBus(uint32_t code, std::span<const uint8_t> request) {
  auto bus = plat::device::NamedDevice::open(kFileDiskBusDevice);
  if (!bus)
    return bus.error();
  auto answer = bus->control(code, request, {});
  if (!answer)
    return answer.error();
  return {};
}

} // namespace

std::array<uint8_t, kFileDiskPlugRequestSize> FileDiskPlugRequest(uint32_t serialNo) {
  std::array<uint8_t, kFileDiskPlugRequestSize> request{};
  plat::put_le32(request.data(), kFileDiskPlugRequestSize);
  plat::put_le32(request.data() + 4, serialNo);
  // The two terminators stay as the zero fill leaves them.
  static_assert(8 + 2 * (kFileDiskHardwareId.size() + 2) <= kFileDiskPlugRequestSize);
  // The 20 units of the id fill bytes 8 to 47 and the two terminators bytes 48 to 51, which leaves
  // four zero bytes before the end at 56. A longer id must still pass the assertion above.
  for (size_t i = 0; i < kFileDiskHardwareId.size(); ++i)
    plat::put_le16(request.data() + 8 + 2 * i, static_cast<uint16_t>(kFileDiskHardwareId[i]));
  return request;
}

std::array<uint8_t, kFileDiskUnplugRequestSize> FileDiskUnplugRequest(uint32_t serialNo) {
  std::array<uint8_t, kFileDiskUnplugRequestSize> request{};
  plat::put_le32(request.data(), kFileDiskUnplugRequestSize);
  plat::put_le32(request.data() + 4, serialNo);
  return request;
}

plat::Status PlugFileDisk(uint32_t serialNo) {
  const auto request = FileDiskPlugRequest(serialNo);
  return SendToBus(kFileDiskPlugCode, request);
}

// The serial number is all that identifies the device in the request, so it has to be the one used
// for plugging.
plat::Status UnplugFileDisk(uint32_t serialNo) {
  const auto request = FileDiskUnplugRequest(serialNo);
  return SendToBus(kFileDiskUnplugCode, request);
}

plat::Result<std::vector<uint8_t>> BootDvdParameters(uint32_t diskNumber,
                                                     const std::vector<BootDvdExtent> &extents) {
  // Checked before anything is built because the count is stored as a u16 and the cast below would
  // silently drop higher bits. At the limit the total is 10 + 12 * 65535 = 786430 bytes, so the
  // u32 length cannot overflow.
  if (extents.size() > std::numeric_limits<uint16_t>::max())
    return plat::fail(plat::kInvalidParameter,
                      std::to_string(extents.size()) + " pieces do not fit in BootDvd.par");
  std::vector<uint8_t> out(kParHeaderSize + kParEntrySize * extents.size());
  plat::put_le32(out.data(), static_cast<uint32_t>(out.size()));
  plat::put_le16(out.data() + 4, static_cast<uint16_t>(extents.size()));
  plat::put_le32(out.data() + 6, diskNumber);
  uint8_t *entry = out.data() + kParHeaderSize;
  // Entries follow the 10-byte header without padding, at offsets 10, 22, 34 and so on. They are
  // therefore not aligned and are written field by field instead of copied as structs.
  for (const BootDvdExtent &e : extents) {
    plat::put_le32(entry, e.sectorCount);
    plat::put_le64(entry + 4, e.startSector);
    entry += kParEntrySize;
  }
  return out;
}

plat::Result<std::vector<BootDvdExtent>> ImageFileExtents(std::string_view imagePath,
                                                          uint32_t *diskNumber) {
  // The size test comes first so that the two index reads stay in range. UNC and relative paths
  // are refused here because everything below starts from a drive letter.
  if (imagePath.size() < 3 || imagePath[1] != ':' || imagePath[2] != '\\')
    return plat::fail(plat::kInvalidParameter, std::string(imagePath) + ": no drive path");
  const char letter = imagePath[0];
  // Plain FAT gives kind 1 and is refused along with unknown file systems.
  const int kind = GetFileSystemKind(letter);
  if (kind != 2 && kind != 5)
    return plat::fail(plat::kNotSupported,
                      std::string(imagePath) + ": the volume is neither FAT32 nor NTFS");
  auto volume = plat::letters::disk_extents(letter);
  if (!volume)
    return volume.error();
  // One disk number and one volume offset have to hold for the whole file, which is true only when
  // the volume is a single piece of a single disk.
  if (volume->size() != 1)
    return plat::fail(plat::kNotSupported, std::string(imagePath) + ": a volume of many pieces");
  const plat::storage::Extent where = volume->front();
  auto disk = plat::storage::Disk::open(where.disk);
  if (!disk)
    return disk.error();
  const uint64_t sector = disk->sector_size();
  auto host = plat::fs::host_path(imagePath);
  if (!host)
    return host.error();
  auto file = plat::File::open(*host, plat::FileAccess::Read);
  if (!file)
    return file.error();
  auto runs = file->extents();
  if (!runs)
    return runs.error();
  std::vector<BootDvdExtent> out;
  uint64_t logical = 0;
  for (const plat::FileExtent &run : *runs) {
    // The driver reads the image through these extents alone: a hole or a piece
    // without a place of its own on the disk would read as whatever the disk
    // holds there.
    if (run.logical != logical || !run.placed || run.physical % sector != 0)
      return plat::fail(plat::kInvalidData,
                        std::string(imagePath) + ": a piece of the file has no place on the disk");
    // Run positions count bytes from the start of the volume, so the volume's own offset is added
    // before dividing. With a volume at 1048576, a run at 8192 and 512-byte sectors, the start is
    // 1056768 / 512 = 2064.
    uint64_t start = (where.offset + run.physical) / sector;
    // Rounds up so that a partly filled last sector is included: 5000 bytes take 10 sectors of
    // 512.
    uint64_t count = (run.length + sector - 1) / sector;
    // An entry holds its count in 32 bits, so 4294967300 sectors become one piece of 4294967295
    // and one of 5, with the second starting where the first ends.
    while (count > 0) {
      const uint64_t piece = std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max());
      out.push_back({static_cast<uint32_t>(piece), start});
      start += piece;
      count -= piece;
    }
    // The next run must begin exactly at this byte; the test at the top of the loop uses it to
    // detect holes and runs out of order.
    logical = run.logical + run.length;
  }
  auto status = file->status();
  if (!status)
    return status.error();
  // The loop cannot see a hole behind the last run, so the covered length is compared with the
  // file size. Runs may reach past the size, and an empty file without runs passes with an empty
  // list.
  if (logical < status->size)
    return plat::fail(plat::kInvalidData,
                      std::string(imagePath) + ": the end of the file has no place on the disk");
  // Set only on success; callers that do not need the disk number may pass null.
  if (diskNumber)
    *diskNumber = static_cast<uint32_t>(where.disk);
  return out;
}

plat::Status WriteBootDvdParameters(std::string_view imagePath,
                                    const std::filesystem::path &parFile) {
  uint32_t diskNumber = 0;
  auto extents = ImageFileExtents(imagePath, &diskNumber);
  if (!extents)
    return extents.error();
  auto bytes = BootDvdParameters(diskNumber, *extents);
  if (!bytes)
    return bytes.error();
  // Opened only once the bytes are ready, so an image that cannot be described leaves an existing
  // file untouched.
  auto file = plat::File::open(parFile, plat::FileAccess::Write);
  if (!file)
    return file.error();
  if (auto st = file->write_all(*bytes); !st)
    return st;
  // Returns the result of closing, so an error that shows up only then still reaches the caller.
  return file->close();
}
