// S.M.A.R.T. and drive queries sent through the broker.
#include "health/viewer/smart_queries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "health/service/smart_ioctl.h"
#include "health/viewer/broker_client.h"
#include "platform/bytes.h"
#include "platform/machine.h"

namespace {

constexpr uint32_t kPropertyOutSize = 10'000;
constexpr uint32_t kBusUsb = 7;
constexpr uint32_t kBus1394 = 4;

// An open broker handle of a drive, closed on every path.
class RemoteDrive {
public:
  // Disk 3 opens "\\.\PhysicalDrive3". A failed open isn't reported here, so each user of the
  // class must test ok() before calling Control.
  explicit RemoteDrive(uint8_t disk) {
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\PhysicalDrive%d", disk);
    handle_ = RemoteCreateFile(path);
  }
  ~RemoteDrive() {
    if (ok())
      RemoteCloseHandle(handle_);
  }
  // A copy would own the same broker handle, and the second destructor would close it again.
  RemoteDrive(const RemoteDrive &) = delete;
  RemoteDrive &operator=(const RemoteDrive &) = delete;
  bool ok() const { return handle_ != kRemoteInvalidHandle; }
  // Callers that don't need the byte count leave `returned` out; the count then goes into a dummy,
  // so the broker call is always given a valid pointer.
  int Control(uint32_t code, const void *in, uint32_t in_size, void *out, uint32_t out_size,
              uint32_t *returned = nullptr) const {
    uint32_t dummy = 0;
    return RemoteDeviceIoControl(handle_, code, in, in_size, out, out_size,
                                 returned ? returned : &dummy);
  }

private:
  uint64_t handle_ = kRemoteInvalidHandle;
};

// Guards the ten-element arrays of SmartPageSet as well as the drive name. The type is unsigned,
// so an upper limit is enough.
bool ValidDisk(uint8_t disk) { return disk < kMaxHealthDrives; }

// The bus type of the drive's device descriptor; nullopt when the query fails.
std::optional<uint32_t> QueryBusType(const RemoteDrive &drive) {
  // The query stays all zero on purpose: in the Windows storage API, 0 is both the device property
  // and the standard query type.
  std::vector<uint8_t> query(storage_query::kQuerySize, 0);
  std::vector<uint8_t> out(kPropertyOutSize, 0);
  if (!drive.Control(kIoctlStorageQueryProperty, query.data(), storage_query::kQuerySize,
                     out.data(), kPropertyOutSize))
    return std::nullopt;
  return plat::le32(out.data() + storage_query::kBusType);
}

// The 33-byte ATA request of one column.
std::vector<uint8_t> AtaRequest(uint32_t buffer_size, uint8_t features, uint8_t count,
                                uint8_t number, uint8_t command, bool smart_cylinders) {
  std::vector<uint8_t> in(sendcmd_in::kSize, 0);
  plat::put_le32(in.data() + sendcmd_in::kBufferSize, buffer_size);
  in[sendcmd_in::kFeatures] = features;
  in[sendcmd_in::kSectorCount] = count;
  in[sendcmd_in::kSectorNumber] = number;
  // S.M.A.R.T. commands need their signature in the cylinder registers. IDENTIFY doesn't use it,
  // so ReadIdentify passes false.
  if (smart_cylinders) {
    in[sendcmd_in::kCylinderLow] = kSmartCylinderLow;
    in[sendcmd_in::kCylinderHigh] = kSmartCylinderHigh;
  }
  in[sendcmd_in::kCommand] = command;
  return in;
}

// An ATA read: the page is copied only when exactly 528 bytes came back.
int AtaRead(uint8_t disk, const std::vector<uint8_t> &request, SmartPage &page) {
  // The disk number isn't checked here; ReadSmartData and ReadIdentify do that before they call.
  RemoteDrive drive(disk);
  if (!drive.ok())
    return 0;
  std::vector<uint8_t> out(sendcmd_out::kReadSize, 0);
  uint32_t returned = 0;
  int result = drive.Control(kSmartRcvDriveData, request.data(), sendcmd_in::kSize, out.data(),
                             sendcmd_out::kReadSize, &returned);
  // The 528 bytes are the 512-byte page and 16 more. A shorter answer would leave zeros in the
  // page that look like data, so it counts as a failure and `page` stays untouched.
  if (result == 0 || returned != sendcmd_out::kReadSize)
    return 0;
  std::copy_n(out.begin() + sendcmd_out::kData, page.size(), page.begin());
  return 1;
}

// The 573-byte miniport buffer of one column.
std::vector<uint8_t> MiniportBuffer(uint32_t control, bool enable) {
  std::vector<uint8_t> b(573, 0);
  plat::put_le32(b.data() + srb_io::kHeaderLength, srb_io::kSize);
  // The signature field is exactly eight bytes with no terminating null, hence memcpy.
  std::memcpy(b.data() + srb_io::kSignature, srb_io::kSignatureText, 8);
  plat::put_le32(b.data() + srb_io::kTimeout, 10'000);
  plat::put_le32(b.data() + srb_io::kControlCode, control);
  plat::put_le32(b.data() + srb_io::kLength, enable ? 32 : 545);
  uint8_t *cmd = b.data() + srb_io::kSize;
  plat::put_le32(cmd + sendcmd_in::kBufferSize, enable ? 0 : kSmartPageSize);
  // Attribute, threshold and IDENTIFY reads get identical request bytes; the control code alone
  // tells them apart. Only enabling sets a feature.
  cmd[sendcmd_in::kFeatures] = enable ? kSmartEnable : 0;
  cmd[sendcmd_in::kSectorCount] = 1;
  cmd[sendcmd_in::kSectorNumber] = 1;
  cmd[sendcmd_in::kCylinderLow] = kSmartCylinderLow;
  cmd[sendcmd_in::kCylinderHigh] = kSmartCylinderHigh;
  cmd[sendcmd_in::kCommand] = kAtaSmart;
  return b;
}

int MiniportRequest(uint8_t disk, uint32_t control, SmartPage *page) {
  if (!ValidDisk(disk))
    return 0;
  RemoteDrive drive(disk);
  if (!drive.ok())
    return 0;
  // A null page is how EnableSmartMiniport asks for enabling; the readers pass the page to fill.
  const bool enable = page == nullptr;
  std::vector<uint8_t> b = MiniportBuffer(control, enable);
  const uint32_t in_size = enable ? 45 : 60, out_size = enable ? 45 : 557;
  // One buffer serves as input and output, so the answer overwrites the request. It is built anew
  // for each call.
  int result = drive.Control(kIoctlScsiMiniport, b.data(), in_size, b.data(), out_size);
  // Success here is exactly 1, while AtaRead accepts any nonzero result. On failure the page keeps
  // its old content.
  if (page && result == 1)
    std::copy_n(b.begin() + srb_io::kReadData, page->size(), page->begin());
  return result == 1 ? 1 : 0;
}

int Geometry(uint8_t disk, DriveGeometry &geometry, bool ex) {
  namespace g = disk_geometry;
  if (!ValidDisk(disk))
    return 0;
  RemoteDrive drive(disk);
  if (!drive.ok())
    return 0;
  // The extended answer needs room for the disk size that follows the plain geometry.
  const uint32_t size = ex ? 40 : g::kSize;
  std::vector<uint8_t> out(size, 0);
  if (!drive.Control(ex ? kIoctlDiskGetDriveGeometryEx : kIoctlDiskGetDriveGeometry, nullptr, 0,
                     out.data(), size))
    return 0;
  if (plat::le32(out.data() + g::kMediaType) == g::kRemovableMedia)
    return 0;
  // A failed bus query lets the drive pass.
  if (auto bus = QueryBusType(drive); bus && (*bus == kBusUsb || *bus == kBus1394))
    return 0;
  const uint32_t bytes_per_sector = plat::le32(out.data() + g::kBytesPerSector);
  // The result is collected in a local and assigned at the very end, so a failure leaves the
  // caller's geometry unchanged.
  DriveGeometry r;
  r.tracks_per_cylinder = plat::le32(out.data() + g::kTracksPerCylinder);
  r.sectors_per_track = plat::le32(out.data() + g::kSectorsPerTrack);
  r.cylinders = static_cast<uint32_t>(plat::le64(out.data() + g::kCylinders));
  r.bytes_per_sector = bytes_per_sector;
  if (ex) {
    // The sector size is the divisor below; a drive that reports 0 is refused.
    if (bytes_per_sector == 0)
      return 0;
    const int64_t disk_size = static_cast<int64_t>(plat::le64(out.data() + g::kDiskSize));
    // For example, 500,107,862,016 bytes at 512 per sector give 976,773,168 sectors. The cast
    // keeps the low 32 bits, so counts from 2^32 up wrap.
    r.total_sectors = static_cast<uint32_t>(disk_size / bytes_per_sector);
  } else {
    // 60,801 cylinders of 255 tracks and 63 sectors give 976,768,065, slightly less than the
    // extended query can report for the same disk. The product is 32-bit and wraps too.
    r.total_sectors = r.cylinders * r.tracks_per_cylinder * r.sectors_per_track;
  }
  geometry = r;
  return 1;
}

// The first line of a firmware table file, without its line end; nullopt when unreadable.
std::optional<std::string> ReadDmiText(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string line;
  // An empty file yields an empty text, not nullopt: it was readable, and GetComputerMakerModel
  // treats the two cases differently.
  std::getline(in, line);
  return line;
}

// At most 259 bytes, never ending inside a UTF-8 sequence.
std::string CutText(std::string text) {
  constexpr size_t kMax = 259;
  if (text.size() <= kMax)
    return text;
  size_t n = kMax;
  // text[n] is the first byte to be dropped. If it is a continuation byte, the cut would split a
  // character, so n moves back to that character's lead byte. A three-byte character at 258 to 260
  // gives n = 258 and is dropped whole.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  text.resize(n);
  return text;
}

} // namespace

// Only kQueryAta changes the route in EnableSmart, ReadSmartData and ReadIdentify. The other three
// kinds all go through the same miniport requests.
int32_t DriveQueryKindOfBus(uint32_t bus) {
  switch (bus) {
  case 1:  // SCSI
  case 9:  // iSCSI
  case 10: // SAS
    return kQueryScsiMiniport;
  case 3:  // ATA
  case 11: // SATA
    return kQueryAta;
  case 8: // RAID
    return kQueryRaidMiniport;
  default:
    return kQueryMiniport;
  }
}

// Run this before the other SmartPageSet queries: they choose their route by the stored kind, and
// an unprobed record still says kQueryMiniport. If the bus query fails, the drive still counts as
// present and keeps the kind it had.
int ProbeDiskBus(SmartPageSet &pages, uint8_t disk) {
  if (!ValidDisk(disk))
    return 0;
  RemoteDrive drive(disk);
  if (!drive.ok())
    return 0;
  DriveQueryRecord &record = pages.records[disk];
  record.present = 1;
  record.disk_number = disk;
  if (auto bus = QueryBusType(drive))
    record.kind = DriveQueryKindOfBus(*bus);
  return 1;
}

int EnableSmart(SmartPageSet &pages, uint8_t disk) {
  if (!ValidDisk(disk))
    return 0;
  if (pages.records[disk].kind != kQueryAta)
    return EnableSmartMiniport(disk);
  RemoteDrive drive(disk);
  if (!drive.ok())
    return 0;
  // Enabling returns no page, so the requested buffer size is 0.
  auto request = AtaRequest(0, kSmartEnable, 1, 1, kAtaSmart, true);
  std::vector<uint8_t> out(17, 0);
  return drive.Control(kSmartSendDriveCommand, request.data(), sendcmd_in::kSize, out.data(), 17);
}

// `pages` is consulted for the drive's kind only. The result goes to `page`, so the caller decides
// which array it ends up in.
int ReadSmartData(SmartPageSet &pages, uint8_t disk, SmartPage &page, int which) {
  if (!ValidDisk(disk))
    return 0;
  if (pages.records[disk].kind != kQueryAta)
    return ReadSmartDataMiniport(disk, page, which);
  const uint8_t features = which == 1 ? kSmartReadThresholds : kSmartReadData;
  return AtaRead(disk, AtaRequest(kSmartPageSize, features, 0, 0, kAtaSmart, true), page);
}

int ReadIdentify(SmartPageSet &pages, uint8_t disk, SmartPage &page) {
  if (!ValidDisk(disk))
    return 0;
  if (pages.records[disk].kind != kQueryAta)
    return ReadIdentifyMiniport(disk, page);
  return AtaRead(disk, AtaRequest(kSmartPageSize, 0, 0, 0, kAtaIdentify, false), page);
}

int EnableSmartMiniport(uint8_t disk) {
  return MiniportRequest(disk, kMiniportEnableSmart, nullptr);
}

int ReadSmartDataMiniport(uint8_t disk, SmartPage &page, int which) {
  return MiniportRequest(
      disk, which == 1 ? kMiniportReadSmartThresholds : kMiniportReadSmartAttribs, &page);
}

int ReadIdentifyMiniport(uint8_t disk, SmartPage &page) {
  return MiniportRequest(disk, kMiniportIdentify, &page);
}

int QueryDiskGeometryEx(uint8_t disk, DriveGeometry &geometry) {
  return Geometry(disk, geometry, true);
}

int QueryDiskGeometry(uint8_t disk, DriveGeometry &geometry) {
  return Geometry(disk, geometry, false);
}

int GetComputerMakerModel(std::string &maker, std::string &model,
                          const std::filesystem::path &dmi_folder) {
  std::filesystem::path folder = dmi_folder;
  if (folder.empty()) {
    // Without a folder, the host's tables may be used only when the current machine is the host
    // itself; otherwise they would describe another computer.
    auto machine = plat::current_machine();
    if (!machine || !(*machine)->is_host)
      return 0;
    folder = "/sys/class/dmi/id";
  }
  auto vendor = ReadDmiText(folder / "sys_vendor");
  auto product = ReadDmiText(folder / "product_name");
  // One readable file is enough for success.
  if (!vendor && !product)
    return 0;
  // Each text is replaced only by a non-empty one, so the function can return 1 and still leave
  // maker or model as the caller set it.
  if (vendor && !vendor->empty())
    maker = CutText(*vendor);
  if (product && !product->empty())
    model = CutText(*product);
  return 1;
}
