// Finishing a boot-time copy: the copy's BCD stores and SYSTEM hives moved from the source's
// disk signature to the target's, then the boot signature written back.
#include "duplora/copyrun/boot_settings_after_copy.h"

#include <cstring>
#include <string>
#include <vector>

#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "duplora/diskmodel/volume_probes.h"
#include "duplora/volumelib/bcd_edit.h"
#include "duplora/volumelib/hive_engine.h"
#include "duplora/volumelib/system_hive_edit.h"
#include "platform/bytes.h"
#include "platform/letters.h"

namespace {

constexpr size_t kSectorBuffer = 4096;
constexpr size_t kSignatureAt = 440;
constexpr size_t kBootSignatureAt = 510;
constexpr uint64_t kUnit = 512;

// A fixed volume of the source disk with its start in 512-byte units.
struct SourceVolume {
  char letter;
  uint64_t start;
};

std::vector<SourceVolume> SourceDiskVolumes(uint8_t sourceDisk) {
  std::vector<SourceVolume> volumes;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (plat::letters::drive_type(letter) != plat::letters::DriveType::Fixed)
      continue;
    uint32_t disk = 0;
    uint64_t start = 0;
    if (GetVolumeDiskNumber(letter, &disk) && disk == sourceDisk &&
        GetVolumeStartSector(letter, &start))
      volumes.push_back({letter, start});
  }
  return volumes;
}

std::string OnLetter(char letter, const char *rest) { return std::string(1, letter) + rest; }

// Rewrites the store and hives of the copy of volume `at` for every source volume's offset.
// False as soon as a file that exists cannot be rewritten.
bool RewriteVolume(DiskHandle target, const SourceVolume &at,
                   const std::vector<SourceVolume> &volumes, uint32_t oldSignature,
                   uint32_t newSignature) {
  MainContextScope context;
  const std::string bcd = OnLetter(at.letter, ":\\Boot\\BCD");
  if (volume_file_exists(target, at.start, bcd.c_str())) {
    for (const SourceVolume &k : volumes)
      if (!bcd_change_device(target, at.start, bcd.c_str(), oldSignature, k.start * kUnit,
                             newSignature, k.start * kUnit))
        return false;
  }
  for (const char *rest :
       {":\\Windows\\system32\\config\\SYSTEM", ":\\WINNT\\system32\\config\\SYSTEM"}) {
    const std::string hive = OnLetter(at.letter, rest);
    if (!volume_file_exists(target, at.start, hive.c_str()))
      continue;
    for (const SourceVolume &k : volumes)
      if (!mounteddevices_replace_mbr(target, at.start, hive.c_str(), k.start * kUnit,
                                      k.start * kUnit, &oldSignature, &newSignature))
        return false;
  }
  return true;
}

} // namespace

int FixBootSettingsAfterBootCopy(const uint32_t *sourceSignature, const uint8_t *targetSignature,
                                 uint8_t sourceDisk, uint8_t targetDisk) {
  if (sourceSignature == nullptr || targetSignature == nullptr)
    return 0;
  DiskHandle source = OpenPhysicalDrive(sourceDisk);
  if (source == nullptr)
    return 0;
  DiskHandle target = OpenPhysicalDrive(targetDisk);
  if (target == nullptr) {
    ClosePhysicalDrive(source);
    return 0;
  }
  const auto finish = [&](int answer) {
    ClosePhysicalDrive(target);
    ClosePhysicalDrive(source);
    return answer;
  };

  LogicDRIVE record{};
  record.DiskByte = static_cast<uint8_t>(0x80 + targetDisk);
  uint32_t sectorSize = GetDriveSectorSize(record);
  if (sectorSize == 0)
    sectorSize = GetSectorSizeOfHandle(target);
  if (sectorSize < kUnit || sectorSize > kSectorBuffer)
    return finish(0);
  std::vector<uint8_t> sector(kSectorBuffer, 0);
  if (!ReadPhysicalDriverSector(target, 0, 1, sector.data(), sectorSize))
    return finish(0);
  if (std::memcmp(sector.data() + kSignatureAt, targetSignature, 4) != 0)
    return finish(0);
  if (sector[kBootSignatureAt] == 0x55 && sector[kBootSignatureAt + 1] == 0xAA)
    return finish(0);

  const uint32_t oldSignature = *sourceSignature;
  const uint32_t newSignature = plat::le32(targetSignature);
  const auto volumes = SourceDiskVolumes(sourceDisk);
  for (const SourceVolume &at : volumes)
    if (!RewriteVolume(target, at, volumes, oldSignature, newSignature))
      return finish(0);

  sector[kBootSignatureAt] = 0x55;
  sector[kBootSignatureAt + 1] = 0xAA;
  if (!WritePhysicalDriverSector(target, 0, 1, sector.data(), sectorSize))
    return finish(0);
  return finish(1);
}
