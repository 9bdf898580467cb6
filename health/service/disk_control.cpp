// S.M.A.R.T., descriptor and geometry requests answered from plat::storage.
#include "health/service/disk_control.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "health/service/smart_ioctl.h"
#include "platform/bytes.h"

namespace {

using plat::BusType;
using plat::fail;

// Buses not listed count as passing, so a BusType added later is let through until it gets a case
// here. For those, ReadPage still depends on the drive actually delivering a page.
bool PassesAtaCommands(BusType bus) {
  switch (bus) {
  case BusType::Usb:
  case BusType::Ieee1394:
  case BusType::Nvme:
  case BusType::Sd:
  case BusType::Mmc:
  case BusType::Virtual:
  case BusType::FileBackedVirtual:
  case BusType::Spaces:
    return false;
  default:
    return true;
  }
}

enum class SmartPage { Attributes, Thresholds, Identify };

// Tests the bus first, so a USB drive is refused even if plat::storage could supply its page. On
// success the vector holds exactly kSmartPageSize bytes.
plat::Result<std::vector<uint8_t>> ReadPage(const plat::storage::Disk &disk, SmartPage page) {
  if (!PassesAtaCommands(disk.identity().bus))
    return fail(plat::kInvalidFunction);
  auto data = page == SmartPage::Attributes   ? disk.smart_data()
              : page == SmartPage::Thresholds ? disk.smart_thresholds()
                                              : disk.ata_identify();
  // A failed read and a page of the wrong size both answer kInvalidFunction; the drive's own error
  // is not passed on.
  if (!data || data->size() != kSmartPageSize)
    return fail(plat::kInvalidFunction);
  return data;
}

// Whether the drive takes S.M.A.R.T. commands at all (what enabling answers).
bool HasSmart(const plat::storage::Disk &disk) {
  // Finds out by reading the attribute page and dropping it, so each call costs a drive read.
  return PassesAtaCommands(disk.identity().bus) && disk.smart_data().ok();
}

// Which page an ATA register set asks for; nullopt for anything else.
std::optional<SmartPage> PageOfRegisters(std::span<const uint8_t> regs) {
  // Indexes without a bounds check: the caller must have made sure that regs holds kRegistersSize
  // bytes, as SmartRequest does first.
  const uint8_t command = regs[sendcmd_in::kCommand];
  // Identify is matched before the cylinder registers are looked at, because only the S.M.A.R.T.
  // command carries a signature there.
  if (command == kAtaIdentify)
    return SmartPage::Identify;
  if (command != kAtaSmart || regs[sendcmd_in::kCylinderLow] != kSmartCylinderLow ||
      regs[sendcmd_in::kCylinderHigh] != kSmartCylinderHigh)
    return std::nullopt;
  if (regs[sendcmd_in::kFeatures] == kSmartReadData)
    return SmartPage::Attributes;
  if (regs[sendcmd_in::kFeatures] == kSmartReadThresholds)
    return SmartPage::Thresholds;
  return std::nullopt;
}

// Needs the same register length as PageOfRegisters. All four registers must match, so a
// S.M.A.R.T. command with another feature is not taken for an enable.
bool IsEnable(std::span<const uint8_t> regs) {
  return regs[sendcmd_in::kCommand] == kAtaSmart && regs[sendcmd_in::kFeatures] == kSmartEnable &&
         regs[sendcmd_in::kCylinderLow] == kSmartCylinderLow &&
         regs[sendcmd_in::kCylinderHigh] == kSmartCylinderHigh;
}

// Writes SENDCMDOUTPARAMS with `data` at `out`; answers its size.
uint32_t PutSendCmdOut(std::span<uint8_t> out, std::span<const uint8_t> data) {
  // The caller must have checked that out holds kData plus data.size() bytes. Zeroing the head
  // also leaves the driver status at zero, which means no error. Empty data gives a bare head, the
  // answer to an enable.
  std::fill(out.begin(), out.begin() + sendcmd_out::kData, 0);
  plat::put_le32(out.data() + sendcmd_out::kBufferSize, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + sendcmd_out::kData);
  return sendcmd_out::kData + static_cast<uint32_t>(data.size());
}

// Checks run in a fixed order: input length, command, drive, then output size. A request wrong in
// several ways therefore answers the first of these errors. The result is the number of bytes
// written to out.
plat::Result<uint32_t> SmartRequest(const plat::storage::Disk &disk, uint32_t code,
                                    std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() < sendcmd_in::kRegistersSize)
    return fail(plat::kInvalidParameter);
  if (code == kSmartSendDriveCommand) {
    if (!IsEnable(in) || !HasSmart(disk))
      return fail(plat::kInvalidFunction);
    if (out.size() < sendcmd_out::kData)
      return fail(plat::kInsufficientBuffer);
    return PutSendCmdOut(out, {});
  }
  auto page = PageOfRegisters(in);
  if (!page)
    return fail(plat::kInvalidFunction);
  auto data = ReadPage(disk, *page);
  if (!data)
    return data.error();
  if (out.size() < sendcmd_out::kReadSize)
    return fail(plat::kInsufficientBuffer);
  return PutSendCmdOut(out, *data);
}

// Same pages as SmartRequest, but chosen by the control code in the request's head instead of by
// ATA registers.
plat::Result<uint32_t> MiniportRequest(const plat::storage::Disk &disk, std::span<const uint8_t> in,
                                       std::span<uint8_t> out) {
  if (in.size() < srb_io::kSize ||
      std::memcmp(in.data() + srb_io::kSignature, srb_io::kSignatureText, 8) != 0)
    return fail(plat::kInvalidParameter);
  const uint32_t control = plat::le32(in.data() + srb_io::kControlCode);
  // Stays empty for the enable request, so needed then covers only the two heads.
  std::vector<uint8_t> data;
  if (control == kMiniportEnableSmart) {
    if (!HasSmart(disk))
      return fail(plat::kInvalidFunction);
  } else {
    std::optional<SmartPage> page;
    if (control == kMiniportIdentify)
      page = SmartPage::Identify;
    else if (control == kMiniportReadSmartAttribs)
      page = SmartPage::Attributes;
    else if (control == kMiniportReadSmartThresholds)
      page = SmartPage::Thresholds;
    if (!page)
      return fail(plat::kInvalidFunction);
    auto read = ReadPage(disk, *page);
    if (!read)
      return read.error();
    data = std::move(*read);
  }
  // Two heads and the page: an identify needs srb_io::kSize + sendcmd_out::kData + kSmartPageSize
  // bytes. Nothing is written to out until this fits.
  const uint32_t needed = srb_io::kSize + sendcmd_out::kData + static_cast<uint32_t>(data.size());
  if (out.size() < needed)
    return fail(plat::kInsufficientBuffer);
  // The answer repeats the request's head with its return code and length filled in.
  std::vector<uint8_t> head(in.begin(), in.begin() + srb_io::kSize);
  plat::put_le32(head.data() + srb_io::kReturnCode, 0);
  // The length field counts only what follows the request's head, so kSize is taken off again.
  plat::put_le32(head.data() + srb_io::kLength, needed - srb_io::kSize);
  std::copy(head.begin(), head.end(), out.begin());
  PutSendCmdOut(out.subspan(srb_io::kSize), data);
  return needed;
}

// Builds the whole descriptor in a local vector, then copies as much as the caller's buffer takes.
plat::Result<uint32_t> DeviceDescriptor(const plat::storage::Disk &disk,
                                        std::span<const uint8_t> in, std::span<uint8_t> out) {
  namespace q = storage_query;
  // Eight bytes cover the two 32-bit fields read next.
  if (in.size() < 8)
    return fail(plat::kInvalidParameter);
  const uint32_t property = plat::le32(in.data() + q::kPropertyId);
  const uint32_t query = plat::le32(in.data() + q::kQueryType);
  if (property != q::kStorageDeviceProperty)
    return fail(plat::kNotSupported);
  // An exists query is answered by success alone, with zero bytes, before the output buffer is
  // looked at.
  if (query == q::kPropertyExistsQuery)
    return 0u;
  if (query != q::kPropertyStandardQuery)
    return fail(plat::kInvalidParameter);

  const plat::storage::Identity id = disk.identity();
  // Starts as the zeroed fixed part and grows with each text, so the size before an append is that
  // text's offset. A vendor "ATA" lands at kDescriptorSize and takes 4 bytes with its NUL, so the
  // model starts at kDescriptorSize + 4.
  std::vector<uint8_t> d(q::kDescriptorSize, 0);
  // Each text NUL-terminated after the fixed part; an absent text has offset 0.
  auto add_text = [&d](uint32_t field, const std::string &text) {
    if (text.empty())
      return;
    // The offset must be stored before the insert moves the end. d.data() is fetched anew each
    // time, as growing can reallocate the vector.
    plat::put_le32(d.data() + field, static_cast<uint32_t>(d.size()));
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
  };
  add_text(q::kVendorIdOffset, id.vendor);
  add_text(q::kProductIdOffset, id.model);
  add_text(q::kProductRevisionOffset, id.firmware_revision);
  add_text(q::kSerialNumberOffset, id.serial);
  plat::put_le32(d.data() + q::kVersion, q::kDescriptorSize);
  // Set after the last text so that it holds the full length. Being in the first 8 bytes, it
  // reaches even a caller with the shortest accepted buffer, who can then ask again with enough
  // room.
  plat::put_le32(d.data() + q::kSize, static_cast<uint32_t>(d.size()));
  d[q::kRemovableMedia] = id.removable ? 1 : 0;
  plat::put_le32(d.data() + q::kBusType, static_cast<uint32_t>(id.bus));
  // A buffer shorter than the descriptor receives its head, as the driver answers.
  if (out.size() < 8)
    return fail(plat::kInsufficientBuffer);
  const size_t n = std::min(out.size(), d.size());
  std::copy_n(d.begin(), n, out.begin());
  return static_cast<uint32_t>(n);
}

// Both forms share the leading geometry fields; ex appends the disk's size in bytes. Unlike the
// descriptor, a short buffer gets nothing.
plat::Result<uint32_t> Geometry(const plat::storage::Disk &disk, bool ex, std::span<uint8_t> out) {
  namespace g = disk_geometry;
  const uint32_t size = ex ? g::kExSize : g::kSize;
  if (out.size() < size)
    return fail(plat::kInsufficientBuffer);
  auto geometry = disk.geometry();
  if (!geometry)
    return geometry.error();
  // Clears only the bytes being answered; the rest of a larger buffer stays as it was.
  std::fill_n(out.begin(), size, 0);
  plat::put_le64(out.data() + g::kCylinders, geometry->cylinders);
  plat::put_le32(out.data() + g::kMediaType, geometry->media_type);
  plat::put_le32(out.data() + g::kTracksPerCylinder, geometry->tracks_per_cylinder);
  plat::put_le32(out.data() + g::kSectorsPerTrack, geometry->sectors_per_track);
  plat::put_le32(out.data() + g::kBytesPerSector, geometry->bytes_per_sector);
  if (ex)
    plat::put_le64(out.data() + g::kDiskSize, disk.size());
  return size;
}

} // namespace

// A success carries the count of output bytes that are valid, which can be 0; a failure carries
// the error code. The geometry requests ignore input.
plat::Result<uint32_t> DiskDeviceControl(const plat::storage::Disk &disk, uint32_t code,
                                         std::span<const uint8_t> input,
                                         std::span<uint8_t> output) {
  switch (code) {
  case kSmartRcvDriveData:
  case kSmartSendDriveCommand:
    return SmartRequest(disk, code, input, output);
  case kIoctlScsiMiniport:
    return MiniportRequest(disk, input, output);
  case kIoctlStorageQueryProperty:
    return DeviceDescriptor(disk, input, output);
  case kIoctlDiskGetDriveGeometry:
    return Geometry(disk, false, output);
  case kIoctlDiskGetDriveGeometryEx:
    return Geometry(disk, true, output);
  default:
    return fail(plat::kInvalidFunction);
  }
}
