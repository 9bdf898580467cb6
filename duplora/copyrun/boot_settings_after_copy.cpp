// Finishing a boot-time copy: the copy's BCD stores and SYSTEM hives moved from the source's
// disk signature to the target's, then the boot signature written back.
#include "duplora/copyrun/boot_settings_after_copy.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/bcd_edit.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/system_hive_edit.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace {

constexpr size_t kSectorBuffer = 4096;
constexpr size_t kSignatureAt = 440;
constexpr size_t kBootSignatureAt = 510;
constexpr uint64_t kUnit = 512;

// The starts (in 512-byte units) of the source disk's partitions, from its own table: the
// volumes are then told apart by what they hold, so Windows and its boot partition are found
// with or without a drive letter (the boot partition usually has none). The copy was made
// sector by sector, so each volume lies at the same place on the target. Nothing when the
// table cannot be read.
std::optional<std::vector<uint64_t>> SourcePartitionStarts(DiskHandle source) {
  auto layout = source->layout();
  if (!layout)
    return std::nullopt;
  std::vector<uint64_t> starts;
  for (const plat::storage::PartitionEntry &p : layout->partitions)
    if (!p.extended && p.length != 0)
      starts.push_back(p.offset / kUnit);
  return starts;
}

// The letter of a volume-library path only names the volume; the volume is the one at `start`.
constexpr const char *kStorePath = "C:\\Boot\\BCD";
constexpr const char *kHivePaths[] = {"C:\\Windows\\system32\\config\\SYSTEM",
                                      "C:\\WINNT\\system32\\config\\SYSTEM"};

// Rewrites the store and hives of the copy of the volume at `at` for every source volume's
// offset. False as soon as a file that exists cannot be rewritten.
bool RewriteVolume(DiskHandle target, uint64_t at, const std::vector<uint64_t> &volumes,
                   uint32_t oldSignature, uint32_t newSignature) {
  MainContextScope context;
  if (volume_file_exists(target, at, kStorePath)) {
    for (uint64_t k : volumes)
      if (!bcd_change_device(target, at, kStorePath, oldSignature, k * kUnit, newSignature,
                             k * kUnit))
        return false;
  }
  for (const char *hive : kHivePaths) {
    if (!volume_file_exists(target, at, hive))
      continue;
    for (uint64_t k : volumes)
      if (!mounteddevices_replace_mbr(target, at, hive, k * kUnit, k * kUnit, &oldSignature,
                                      &newSignature))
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
  const auto volumes = SourcePartitionStarts(source);
  if (!volumes)
    return finish(0);
  for (uint64_t at : *volumes)
    if (!RewriteVolume(target, at, *volumes, oldSignature, newSignature))
      return finish(0);

  sector[kBootSignatureAt] = 0x55;
  sector[kBootSignatureAt + 1] = 0xAA;
  if (!WritePhysicalDriverSector(target, 0, 1, sector.data(), sectorSize))
    return finish(0);
  return finish(1);
}
