// Boot-sector fixes of a copied partition and the rewrite of the boot references inside a
// copied Windows.
#include "duplora/copyengine/boot_fixes.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/bcd_edit.h"
#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/system_hive_edit.h"
#include "libs/volumelib/volume_host.h"
#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/letters.h"

namespace {

constexpr uint32_t kUnit = 512;
constexpr uint64_t kBootIniSize = 1024;

DiskHandle HandleOf(const LogicDRIVE &d) {
  if (d.DiskHandleRef == 0 || d.DiskHandleRef == UINT64_MAX)
    return nullptr;
  return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(d.DiskHandleRef));
}

// Bytes per sector of the record's disk: the open disk's own, else the job's disk table.
uint32_t SectorSizeOf(const LogicDRIVE &d) {
  if (DiskHandle h = HandleOf(d))
    return GetSectorSizeOfHandle(h);
  const int disk = d.DiskByte - 0x80;
  if (disk >= 0 && disk < kMaxLogicDisks && g_RunningJob.DiskTable[disk].BytesPerSector != 0)
    return g_RunningJob.DiskTable[disk].BytesPerSector;
  return kUnit;
}

const LogicDISK *JobDisk(uint8_t diskByte) {
  const int disk = diskByte - 0x80;
  return disk >= 0 && disk < kMaxLogicDisks ? &g_RunningJob.DiskTable[disk] : nullptr;
}

// The MBR disk signature as the disk holds it now, else as the job's disk table kept it.
uint32_t DiskSignatureOf(const LogicDRIVE &d) {
  if (DiskHandle h = HandleOf(d)) {
    std::vector<uint8_t> sector(GetSectorSizeOfHandle(h), 0);
    if (ReadPhysicalDriverSector(h, 0, 1, sector.data(), 0))
      return plat::le32(&sector[440]);
  }
  const LogicDISK *disk = JobDisk(d.DiskByte);
  return disk ? plat::le32(&disk->Sector0[440]) : 0;
}

// The partition's number as the ARC paths of boot.ini count it: the primary partitions in
// table order first, then the logical drives; gaps and extended containers are not counted.
int ArcPartitionNumber(const LogicDRIVE *list, int index) {
  int primaries = 0, logicalsBefore = 0, primariesBefore = 0;
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const LogicDRIVE &d = list[i];
    if (!IsPartitionDrive(d) || IsExtendedDrive(d))
      continue;
    if (d.IsLogical) {
      if (i < index)
        ++logicalsBefore;
    } else {
      ++primaries;
      if (i < index)
        ++primariesBefore;
    }
  }
  return list[index].IsLogical ? primaries + logicalsBefore + 1 : primariesBefore + 1;
}

// Whether boot.ini of the volume names `number` as its ARC partition (or names none at all).
bool BootIniNames(void *handle, uint64_t start, const char *path, int number) {
  uint8_t *data = nullptr;
  const uint64_t size = volume_load_file(handle, start, path, &data);
  if (size == 0)
    return false;
  std::string text(reinterpret_cast<char *>(data), size);
  ntfs_free(data);
  const std::string prefix = "multi(0)disk(0)rdisk(0)partition(";
  if (text.find(prefix) == std::string::npos)
    return true;
  return text.find(prefix + std::to_string(number) + ")") != std::string::npos;
}

} // namespace

int FileSystemOfBootSector(const uint8_t *s) {
  if (std::memcmp(s + 54, "FAT16", 5) == 0)
    return kFsFat16;
  if (std::memcmp(s + 82, "FAT32", 5) == 0)
    return kFsFat32;
  if (std::memcmp(s + 3, "EXFAT", 5) == 0)
    return kFsExfat;
  if (std::memcmp(s + 3, "NTFS", 4) == 0)
    return kFsNtfs;
  if (std::memcmp(s + 3, "ReFS", 4) == 0)
    return kFsRefs;
  return kFsNone;
}

namespace {

// Where the copy's backup boot sector lies, in 512-byte units from the volume's start. NTFS
// keeps it after the volume's last sector (its sector count, u64 at 40), which is the
// partition's last one unless the partition is longer than the volume it holds; FAT32 at the
// sector its boot sector names (u16 at 50). None for other file systems, for a FAT32 without a
// backup, and for a FAT32 sector smaller than the disk's.
std::optional<uint64_t> BackupBootUnit(const uint8_t *boot, int fs, uint32_t f, uint32_t sectorSize,
                                       uint64_t partitionSectors) {
  const uint32_t bps = plat::le16(boot + 11);
  if (fs == kFsNtfs && partitionSectors > 0) {
    const uint64_t units = bps >= kUnit ? bps / kUnit : f;
    const uint64_t volumeEnd = plat::le64(boot + 40) * units;
    const uint64_t last = (partitionSectors - 1) * f;
    return volumeEnd != 0 && volumeEnd < last ? volumeEnd : last;
  }
  if (fs == kFsFat32) {
    const uint32_t backup = plat::le16(boot + 50);
    if (backup != 0 && backup != 0xFFFF && bps >= sectorSize)
      return static_cast<uint64_t>(backup) * (bps / kUnit);
  }
  return std::nullopt;
}

// Reads the backup boot sector at `unit`, lets `patch` change it and writes it back, so the
// backup keeps the fields the copy changed in the primary (file-system checkers compare the
// two). A sector that is not a boot sector of the same file system is left alone. `*readFailed`
// tells a failed read from a failed write; false when either failed.
bool PatchBackupBoot(DiskHandle handle, uint64_t base, uint64_t unit, uint32_t f, int fs,
                     const std::function<void(uint8_t *)> &patch, bool *readFailed) {
  *readFailed = false;
  std::vector<uint8_t> copy(f * kUnit, 0);
  if (!mainhost::LibReadSectors(handle, base, unit, f, copy.data())) {
    *readFailed = true;
    return false;
  }
  if (FileSystemOfBootSector(copy.data()) != fs)
    return true;
  patch(copy.data());
  return mainhost::LibWriteSectors(handle, base, unit, f, copy.data()) != 0;
}

} // namespace

int ChangeBPB(LogicDRIVE *target) {
  DiskHandle handle = target ? HandleOf(*target) : nullptr;
  const uint32_t sectorSize = target ? SectorSizeOf(*target) : kUnit;
  const uint32_t f = sectorSize / kUnit ? sectorSize / kUnit : 1;
  const uint64_t base = target ? target->StartSector * f : 0;
  std::vector<uint8_t> boot(f * kUnit, 0);
  if (handle == nullptr || !mainhost::LibReadSectors(handle, base, 0, f, boot.data())) {
    WriteLog(4, "Error at ChangeBPB: read failed.");
    return 0;
  }
  const int fs = FileSystemOfBootSector(boot.data());
  auto write = [&](uint64_t unit, const uint8_t *data) {
    return mainhost::LibWriteSectors(handle, base, unit, f, data) != 0;
  };
  switch (fs) {
  case kFsFat16:
  case kFsFat32:
  case kFsNtfs: {
    plat::put_le32(&boot[28], static_cast<uint32_t>(target->StartSector));
    bool ok = write(0, boot.data());
    const auto backup = BackupBootUnit(boot.data(), fs, f, sectorSize, target->SectorCount);
    if (ok && fs == kFsNtfs && backup)
      ok = write(*backup, boot.data());
    if (ok && fs == kFsFat32 && backup) {
      // The backup boot sector the boot sector names carries the same field.
      bool readFailed = false;
      ok = PatchBackupBoot(
          handle, base, *backup, f, fs,
          [&](uint8_t *copy) {
            plat::put_le32(copy + 28, static_cast<uint32_t>(target->StartSector));
          },
          &readFailed);
      if (readFailed) {
        WriteLog(4, "Error at ChangeBPB: read failed.");
        return 0;
      }
    }
    if (!ok) {
      WriteLog(4, "Error at ChangeBPB: (3) write failed.");
      return 0;
    }
    return 1;
  }
  case kFsExfat: {
    // The partition offset (u64 at 64, in the volume's own sectors) names where the copy
    // starts; the boot checksum covers it, so the checksum sector is rewritten and the whole
    // main region becomes the backup region, as a format tool writes them.
    const uint32_t bpsShift = boot[108];
    if (bpsShift < 9 || bpsShift > 12 || (1u << bpsShift) < sectorSize) {
      WriteLog(4, "Error at ChangeBPB: exFAT sector size %u is not usable.", 1u << bpsShift);
      return 0;
    }
    const uint32_t fsBytes = 1u << bpsShift;
    const uint64_t fsUnits = fsBytes / kUnit;
    std::vector<uint8_t> region(12 * static_cast<size_t>(fsBytes), 0);
    if (!mainhost::LibReadSectors(handle, base, 0, 12 * fsUnits, region.data())) {
      WriteLog(4, "Error at ChangeBPB: read failed.");
      return 0;
    }
    std::memset(&region[11], 0, 53); // must be zero in an exFAT boot sector
    plat::put_le64(&region[64], target->StartSector * sectorSize / fsBytes);
    const uint32_t sum = fatvol::exfat_boot_checksum_of(region.data(), fsBytes);
    for (uint32_t at = 0; at < fsBytes; at += 4)
      plat::put_le32(&region[11 * static_cast<size_t>(fsBytes) + at], sum);
    if (!mainhost::LibWriteSectors(handle, base, 0, 12 * fsUnits, region.data())) {
      WriteLog(4, "Error at ChangeBPB: (1) write failed.");
      return 0;
    }
    if (!mainhost::LibWriteSectors(handle, base, 12 * fsUnits, 12 * fsUnits, region.data())) {
      WriteLog(4, "Error at ChangeBPB: (2) write failed.");
      return 0;
    }
    return 1;
  }
  case kFsRefs:
    WriteLog(1, "ChangeBPB: ReFSファイルシステムのためBPBの修正をスキップします。");
    return 1;
  default:
    return 1;
  }
}

int ChangeHead(LogicDRIVE *target) {
  DiskHandle handle = target ? HandleOf(*target) : nullptr;
  const uint32_t sectorSize = target ? SectorSizeOf(*target) : kUnit;
  std::vector<uint8_t> boot(sectorSize, 0);
  if (handle == nullptr || !CheckedReadPhysicalSector(handle, target->StartSector, 1, boot.data(),
                                                      static_cast<int>(sectorSize))) {
    WriteLog(4, "Error at ChangeHead: read failed.");
    return 0;
  }
  const int fs = FileSystemOfBootSector(boot.data());
  if (fs == kFsRefs) {
    WriteLog(1, "ChangeHead: ReFSファイルシステムのためBPBの修正をスキップします。");
    return 1;
  }
  if (fs != kFsFat16 && fs != kFsFat32 && fs != kFsNtfs)
    return 1;
  const LogicDISK &source = g_RunningJob.DiskTable[g_RunningJob.SourceDisk % kMaxLogicDisks];
  const auto geometry = [&](uint8_t *sector) {
    plat::put_le16(sector + 24, static_cast<uint16_t>(source.SectorsPerTrack));
    plat::put_le16(sector + 26, static_cast<uint16_t>(source.TracksPerCylinder));
  };
  geometry(boot.data());
  if (!CheckedWritePhysicalSector(handle, target->StartSector, 1, boot.data(),
                                  static_cast<int>(sectorSize))) {
    WriteLog(4, "Error at ChangeHead: write failed.");
    return 0;
  }
  // The backup boot sector (FAT32's at the sector the primary names, NTFS's after the volume)
  // gets the same geometry, or the file-system checkers find the two differing.
  const uint32_t f = sectorSize / kUnit ? sectorSize / kUnit : 1;
  if (const auto backup = BackupBootUnit(boot.data(), fs, f, sectorSize, target->SectorCount)) {
    bool readFailed = false;
    if (!PatchBackupBoot(handle, target->StartSector * f, *backup, f, fs, geometry, &readFailed)) {
      WriteLog(4, readFailed ? "Error at ChangeHead: read failed."
                             : "Error at ChangeHead: write failed.");
      return 0;
    }
  }
  return 1;
}

void SetBootIniSize(char letter) {
  // Only a copy's volume may be prepared: never a volume of the running copy's source disk.
  auto volume = plat::letters::volume_of_letter(letter);
  if (volume && volume->kind == plat::letters::VolumeEntry::Kind::Partition &&
      g_RunningJob.SourceCount > 0 && volume->disk == g_RunningJob.SourceDisk) {
    WriteLog(4, "SetBootIniSize: %c ドライブはコピー元ディスクのため変更しません。", letter);
    return;
  }
  char path[16];
  std::snprintf(path, sizeof path, "%c:\\boot.ini", letter);
  auto host = plat::fs::host_path(path, plat::fs::Access::Write);
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec))
    return;
  const uint64_t size = std::filesystem::file_size(*host, ec);
  if (ec || size >= kBootIniSize)
    return; // a longer file is never cut
  std::filesystem::permissions(*host, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::resize_file(*host, kBootIniSize, ec);
  if (ec)
    WriteLog(4, "SetBootIniSize: %s cannot be extended. (%s)", path, ec.message().c_str());
}

int FixCopiedBootReferences(LogicDRIVE *source, LogicDRIVE *target, int si, int ti) {
  if (source == nullptr || target == nullptr || si < 0 || ti < 0 || si >= kMaxLogicDrives ||
      ti >= kMaxLogicDrives)
    return 0;
  // The volume library reads the copy by its place on the disk: the letter of these paths only
  // names the volume, so a partition without one is examined all the same (its Windows keeps
  // MountedDevices and its stores whether the source showed it under a letter or not).
  const bool named = HasDriveLetter(source[si]) || IsActiveDrive(source[si]);
  const char letter = HasDriveLetter(source[si]) ? static_cast<char>(source[si].DriveLetter) : 'c';
  DiskHandle handle = HandleOf(target[ti]);
  if (handle == nullptr)
    return named ? -1 : 0;
  MainContextScope context;
  const uint32_t sourceBps = SectorSizeOf(source[si]);
  const uint32_t targetBps = SectorSizeOf(target[ti]);
  const uint32_t sourceSignature = DiskSignatureOf(source[si]);
  // A clone keeps the source's signature on the target.
  const uint32_t targetSignature =
      GetSettings()->IsCloneMode() ? sourceSignature : DiskSignatureOf(target[ti]);
  const uint64_t start = HostUnitsOf(target[ti].StartSector, targetBps);
  char bcd[32], hives[2][64], bootIni[16];
  std::snprintf(bcd, sizeof bcd, "%c:\\Boot\\BCD", letter);
  std::snprintf(hives[0], sizeof hives[0], "%c:\\WINDOWS\\system32\\config\\SYSTEM", letter);
  std::snprintf(hives[1], sizeof hives[1], "%c:\\WINNT\\system32\\config\\SYSTEM", letter);
  std::snprintf(bootIni, sizeof bootIni, "C:\\boot.ini");
  const bool hasBcd = volume_file_exists(handle, start, bcd) != 0;
  const bool hasHive[2] = {volume_file_exists(handle, start, hives[0]) != 0,
                           volume_file_exists(handle, start, hives[1]) != 0};
  if (!named && !hasBcd && !hasHive[0] && !hasHive[1])
    return 0;
  int result = 1;
  auto failed = [&](const char *what, const char *path) {
    WriteLog(4, "FixCopiedBootReferences: %s %s を書き換えられませんでした。", what, path);
    result = -1;
  };
  const int count = std::min(static_cast<int>(g_RunningJob.SourceCount), kMaxLogicDrives);
  for (int j = 0; j < count; ++j) {
    if (!IsPartitionDrive(source[j]) || IsExtendedDrive(source[j]))
      continue;
    const int k = FindDriveById(target, kMaxLogicDrives, source[j].Id);
    if (k < 0)
      continue;
    const uint64_t oldOffset = source[j].StartSector * sourceBps;
    const uint64_t newOffset = target[k].StartSector * targetBps;
    if (hasBcd && !bcd_change_device(handle, start, bcd, sourceSignature, oldOffset,
                                     targetSignature, newOffset))
      failed("BCD", bcd);
    for (int h = 0; h < 2; ++h) {
      if (!hasHive[h])
        continue;
      int ok;
      if (g_TargetIsGpt.load() != 0)
        ok = mounteddevices_replace_gpt(handle, start, hives[h], static_cast<uint32_t>(oldOffset),
                                        static_cast<uint32_t>(newOffset), source[j].UniqueGuid,
                                        target[k].UniqueGuid);
      else
        ok = mounteddevices_replace_mbr(handle, start, hives[h], oldOffset, newOffset,
                                        &sourceSignature, &targetSignature);
      if (!ok)
        failed("MountedDevices", hives[h]);
    }
  }
  if (IsActiveDrive(target[ti]) && volume_file_exists(handle, start, bootIni)) {
    const int number = ArcPartitionNumber(target, ti);
    // The renumbering rewrites the file in place: the copy's boot.ini first gets the room a
    // longer number needs (1,024 bytes, as a prepared boot.ini has). The source's own file is
    // never touched for this; only the copy grows.
    if (!volume_file_grow(handle, start, bootIni, kBootIniSize))
      WriteLog(3, "FixCopiedBootReferences: %s を %llu バイトに広げられませんでした。", bootIni,
               static_cast<unsigned long long>(kBootIniSize));
    bootini_set_partition(handle, start, bootIni, number);
    if (!BootIniNames(handle, start, bootIni, number))
      failed("boot.ini", bootIni);
  }
  return result;
}
