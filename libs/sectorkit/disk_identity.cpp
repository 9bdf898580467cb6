// Disk identity: ATA IDENTIFY and NVMe identify data, bus type and name, SSD and NVMe features.
//
// The identify data is what the platform holds for the disk: on a real host what the drive
// answered through the kernel's pass-through, on a test machine the blobs of machine.json.
#include <cstring>
#include <vector>

#include "libs/sectorkit/disk_access.h"

using namespace sectorkit;

namespace {

constexpr size_t kAtaIdentifyBytes = 512;
constexpr size_t kNvmeIdentifyBytes = 4096;

// IDENTIFY DEVICE as the drive sends it (words little-endian); nullopt when the disk has none.
std::optional<std::vector<uint8_t>> ata_identify(int disk) {
  auto d = open_disk(disk);
  if (!d)
    return std::nullopt;
  auto data = d->ata_identify();
  if (!data || data->size() != kAtaIdentifyBytes)
    return std::nullopt;
  return std::move(data).value();
}

// The form the pass-through routes deliver: both bytes of every word exchanged, so the text
// fields (serial 10-19, firmware 23-26, model 27-46) read in order.
std::vector<uint8_t> exchanged(std::vector<uint8_t> data) {
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    std::swap(data[i], data[i + 1]);
  return data;
}

uint16_t word(std::span<const uint8_t> data, size_t index) { return le16(data.data() + 2 * index); }
// A word of exchanged data, read back in the drive's order.
uint16_t exchanged_word(std::span<const uint8_t> data, size_t index) {
  return static_cast<uint16_t>(data[2 * index] << 8 | data[2 * index + 1]);
}

// Major version: the highest of bits 14..1 set in word 80; 0 for "not reported" values.
int ata_major_version(uint16_t w) {
  if (w == 0x0000 || w == 0xFFFF)
    return 0;
  for (int n = 14; n >= 1; --n)
    if (w & (1u << n))
      return n;
  return 0;
}

// NVMe Identify Controller data; nullopt when the disk has none or it names no vendor.
std::optional<std::vector<uint8_t>> nvme_identify(int disk) {
  auto d = open_disk(disk);
  if (!d)
    return std::nullopt;
  auto data = d->nvme_identify();
  if (!data || data->size() != kNvmeIdentifyBytes || le16(data->data()) == 0)
    return std::nullopt;
  return std::move(data).value();
}

const char *bus_type_name(int bus) {
  switch (bus) {
  case 1:
    return "SCSI";
  case 2:
    return "ATAPI";
  case 3:
    return "ATA";
  case 4:
    return "IEEE-1394";
  case 5:
    return "SSA";
  case 6:
    return "Fibre Channel";
  case 7:
    return "USB";
  case 8:
    return "RAID";
  case 9:
    return "iSCSI";
  case 10:
    return "Serial Attached SCSI(SAS)";
  case 11:
    return "Serial ATA";
  case 12:
    return "Secure Digital";
  case 13:
    return "Multimedia card";
  case 14:
  case 15:
    return "Virtual Disk";
  case 17:
    return "NVMe";
  case 19:
    return "UFS";
  default:
    return "Unknown";
  }
}

} // namespace

extern "C" {

SK_BOOL GetDiskIdentityAtaScsi(int disk, void *identify) {
  return guarded<SK_BOOL>(0, [&] {
    if (!identify)
      return 0;
    auto data = ata_identify(disk);
    if (!data)
      return 0;
    const std::vector<uint8_t> out = exchanged(std::move(*data));
    std::memcpy(identify, out.data(), kAtaIdentifyBytes);
    return 1;
  });
}

int GetATAVersionFromDiskNumber(int disk) {
  return guarded<int>(0, [&] {
    auto data = ata_identify(disk);
    return data ? ata_major_version(word(*data, 80)) : 0;
  });
}

SK_BOOL GetDiskIdentityNVMExpress(int disk, void *identify) {
  return guarded<SK_BOOL>(0, [&] {
    if (!identify)
      return 0;
    auto data = nvme_identify(disk);
    if (!data)
      return 0;
    std::memcpy(identify, data->data(), kNvmeIdentifyBytes);
    return 1;
  });
}

SK_BOOL IsNvMeDisk(int disk, void *identify) {
  return guarded<SK_BOOL>(0, [&] {
    uint8_t local[kNvmeIdentifyBytes];
    if (!GetDiskIdentityNVMExpress(disk, local))
      return 0;
    if (identify)
      std::memcpy(identify, local, sizeof local);
    return 1;
  });
}

SK_BOOL GetNvMeFeature(int disk, int *flags) {
  return guarded<SK_BOOL>(0, [&] {
    if (!flags)
      return 0;
    uint8_t id[kNvmeIdentifyBytes];
    if (!IsNvMeDisk(disk, id))
      return 0;
    const uint8_t oacs = id[256];
    const uint8_t sanicap = id[328];
    const uint16_t oncs = le16(id + 520);
    const uint8_t fna = id[524];
    int f = 0;
    if (oncs & 0x0004) // Dataset Management
      f |= 1;
    if (oacs & 0x02) // Format NVM
      f |= 4;
    if (sanicap & 0x02) // block erase sanitize
      f |= 8;
    if (fna & 0x04) // cryptographic erase as part of a format
      f |= 16;
    *flags = f;
    return 1;
  });
}

SK_BOOL IsEnableNvMeTrim(int disk) {
  return guarded<SK_BOOL>(0, [&] {
    uint8_t id[kNvmeIdentifyBytes];
    if (!IsNvMeDisk(disk, id))
      return 0;
    return (le16(id + 520) & 0x0004) ? 1 : 0;
  });
}

SK_BOOL IsSSDDisk(int disk, void *identify) {
  return guarded<SK_BOOL>(0, [&] {
    uint8_t id[kAtaIdentifyBytes];
    if (!GetDiskIdentityAtaScsi(disk, id))
      return 0;
    if (identify)
      std::memcpy(identify, id, sizeof id);
    // Word 217 (nominal media rotation rate) is defined from ATA-8 on.
    if (ata_major_version(exchanged_word(id, 80)) <= 6)
      return 0;
    const uint16_t rotation = word(id, 217); // either byte order is accepted
    return rotation == 0x0001 || rotation == 0x0100 ? 1 : 0;
  });
}

SK_BOOL IsEnableSSDTrim(int disk, uint16_t *word69) {
  return guarded<SK_BOOL>(0, [&] {
    if (word69)
      *word69 = 0;
    uint8_t id[kAtaIdentifyBytes];
    if (!IsSSDDisk(disk, id))
      return 0;
    const uint16_t dsm = word(id, 169);
    if (!(dsm & 0x0001) && !(dsm & 0x0100)) // TRIM bit in either byte order
      return 0;
    if (word69)
      *word69 = word(id, 69);
    return 1;
  });
}

SK_BOOL IsEnableSSDSecureErase(void) { return 0; }

int GetBusTypeFromDiskNumber(int disk, char *busName) {
  return guarded<int>(0, [&] {
    auto d = open_disk(disk);
    if (!d)
      return 0;
    int bus = static_cast<int>(d->identity().bus);
    if (bus == static_cast<int>(plat::BusType::Ata)) {
      // A Serial ATA drive behind an ATA-class driver says so in IDENTIFY word 76.
      auto data = d->ata_identify();
      if (data && data->size() == kAtaIdentifyBytes) {
        const uint16_t w76 = word(*data, 76);
        if (w76 != 0x0000 && w76 != 0x00FF && w76 != 0xFFFF)
          bus = static_cast<int>(plat::BusType::Sata);
      }
    }
    if (busName)
      std::strcpy(busName, bus_type_name(bus));
    return bus;
  });
}

int GetBusTypeFromDriveDriveLetter(char letter, char *busName) {
  return GetBusTypeFromDiskNumber(GetDiskNumberFromDriveLetter(letter), busName);
}

SK_BOOL IsUsbDevice(int disk) {
  return GetBusTypeFromDiskNumber(disk, nullptr) == static_cast<int>(plat::BusType::Usb) ? 1 : 0;
}

} // extern "C"
