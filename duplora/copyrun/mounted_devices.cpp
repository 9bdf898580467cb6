// Mounted-device records: the copied Windows' records cleared, and the running system's records
// searched for the drive letter of a target partition.
#include "duplora/copyrun/mounted_devices.h"

#include <cstring>
#include <map>
#include <string>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/system_hive_edit.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace {

constexpr const char *kMountedDevicesKey = "SYSTEM\\MountedDevices";
// The copy's SYSTEM hive, as a volume-library path and below a drive letter.
constexpr const char *kCopySystemHive = "C:\\Windows\\System32\\config\\SYSTEM";
// The fixed key under HKLM where one copied hive is loaded at a time.
constexpr const char *kCopyHiveMount = "1111";
constexpr size_t kDriveLetterNameLength = 14; // "\DosDevices\X:"
// "\DosDevices\" has 12 characters, so the letter sits at index 12 and the colon at 13.
constexpr size_t kLetterAt = 12;
// A GPT partition's record is these 8 bytes and its 16-byte unique GUID, 24 in all; an MBR record
// has 12. The list functions below tell the two apart by size.
constexpr uint8_t kGptPrefix[8] = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
// Each attempt sleeps for a second, so WaitForPartitionLetter gives up after ten seconds at the
// earliest.
constexpr int kLetterAttempts = 10;

bool IsDriveLetterName(const std::string &name) {
  if (name.size() != kDriveLetterNameLength || name.compare(0, 12, "\\DosDevices\\") != 0 ||
      name[13] != ':')
    return false;
  const char c = name[kLetterAt];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The drive-letter records as the mount manager keeps them: what the running registry holds,
// and for every partition that has a letter now, its current record (that one wins for its
// letter). By letter, upper case.
std::map<char, std::vector<uint8_t>> DriveLetterRecords() {
  // The map keeps one record per letter and is walked in letter order, so the lists built from it
  // are sorted. If the key cannot be read, the partitions with a current letter still fill it.
  std::map<char, std::vector<uint8_t>> records;
  if (auto key =
          plat::registry::Key::open(plat::registry::Root::LocalMachine, kMountedDevicesKey)) {
    if (auto values = key->values()) {
      for (const auto &v : *values)
        if (IsDriveLetterName(v.name))
          records[static_cast<char>(std::toupper(static_cast<unsigned char>(v.name[kLetterAt])))] =
              v.data;
    }
  }
  if (auto volumes = plat::letters::volumes()) {
    for (const auto &v : *volumes) {
      if (v.kind != plat::letters::VolumeEntry::Kind::Partition || v.letter == 0)
        continue;
      std::vector<uint8_t> data;
      if (v.style == plat::storage::PartitionStyle::Gpt) {
        data.assign(kGptPrefix, kGptPrefix + 8);
        data.insert(data.end(), v.partition.unique_guid.bytes.begin(),
                    v.partition.unique_guid.bytes.end());
      } else if (v.style == plat::storage::PartitionStyle::Mbr) {
        // Disk signature in bytes 0-3 and the partition's byte offset in 4-11, both little-endian.
        // A partition at sector 2048 of a 512-byte disk has offset 1,048,576.
        data.resize(12);
        plat::put_le32(data.data(), v.mbr_signature);
        plat::put_le64(data.data() + 4, v.partition.offset);
      } else {
        continue;
      }
      // Plain assignment, so the current record replaces what the registry pass stored under this
      // letter.
      records[v.letter] = std::move(data);
    }
  }
  return records;
}

// The host start unit of a record for the volume library.
uint64_t LibraryStart(DiskHandle disk, const LogicDRIVE &record) {
  return HostUnitsOf(record.StartSector, GetSectorSizeOfHandle(disk));
}

// Deletes every value of HKLM\1111\MountedDevices: the value at the current position is
// deleted, and the position moves on only past a value that would not go.
bool DeleteLoadedMountedDevices() {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       std::string(kCopyHiveMount) + "\\MountedDevices",
                                       plat::registry::Access::ReadWrite);
  if (!key)
    return false;
  bool all = true;
  // Deleting a value moves the later ones down, so raising the index after a success would skip
  // one. With A, B and C where B cannot be deleted: A goes at 0, B fails at 0, C goes at 1, and
  // the next read at 1 ends the loop with the answer false.
  for (uint32_t index = 0;;) {
    auto value = key->enum_value(index);
    if (!value)
      break;
    if (!key->delete_value(value->name)) {
      all = false;
      ++index;
    }
  }
  return all;
}

} // namespace

int ClearCopyMountedDevices(LogicDRIVE *targetList, int index) {
  // Arguments that name no partition count as nothing to do and give 1; 0 is kept for a copied
  // Windows whose records could not be cleared.
  if (targetList == nullptr || index < 0 || index >= kMaxLogicDrives)
    return 1;
  DiskHandle disk = ListedDiskHandle(targetList);
  if (disk == nullptr || targetList[index].StartSector == 0)
    return 1;
  const uint64_t start = LibraryStart(disk, targetList[index]);
  {
    // The scope covers the volume-library calls alone and ends before the wait for a drive letter
    // further down.
    MainContextScope context;
    // Only a partition that holds a Windows has records to clear.
    if (!volume_file_exists(disk, start, kCopySystemHive))
      return 1;
    // Outside Windows PE the hive is edited on the partition through the volume library, which
    // needs no drive letter. In Windows PE the function goes on to load the hive into the running
    // registry.
    if (g_IsWindowsPE == 0) {
      const int cleared = mounteddevices_clear(disk, start, kCopySystemHive);
      plat::sleep_ms(1000);
      if (!cleared)
        WriteLog(4, "ClearCopyMountedDevices: MountedDevices を削除できません。(%llu)",
                 static_cast<unsigned long long>(targetList[index].StartSector));
      return cleared ? 1 : 0;
    }
  }
  const char letter = WaitForPartitionLetter(targetList, index, g_TargetIsGpt.load());
  if (letter == 0) {
    WriteLog(4, "ClearCopyMountedDevices: ドライブレターが割り当てられません。(%llu)",
             static_cast<unsigned long long>(targetList[index].StartSector));
    return 0;
  }
  std::string path = kCopySystemHive;
  // Only the first character is exchanged: with letter E the path becomes
  // "E:\Windows\System32\config\SYSTEM".
  path[0] = letter;
  auto file = plat::fs::host_path(path, plat::fs::Access::Write);
  if (!file) {
    WriteLog(4, "ClearCopyMountedDevices: %s を開けません。(%lu)", path.c_str(),
             static_cast<unsigned long>(file.error().code));
    return 0;
  }
  if (auto loaded =
          plat::registry::load_hive(plat::registry::Root::LocalMachine, kCopyHiveMount, *file);
      !loaded) {
    WriteLog(4, "ClearCopyMountedDevices: %s をロードできません。(%lu)", path.c_str(),
             static_cast<unsigned long>(loaded.error().code));
    return 0;
  }
  // The key opened in there is local to the function and gone on return. That has to precede the
  // unload, since Windows does not unload a hive while one of its keys is open.
  const bool deleted = DeleteLoadedMountedDevices();
  // Unload and unmount run even when the deletion failed, so the fixed key is freed for the next
  // hive; the results are judged only afterwards.
  auto unloaded = plat::registry::unload_hive(plat::registry::Root::LocalMachine, kCopyHiveMount);
  // The written hive reaches the disk when the suite's mount of the volume goes.
  (void)plat::fs::unmount(letter);
  if (!deleted || !unloaded) {
    WriteLog(4, "ClearCopyMountedDevices: %s の MountedDevices を削除できません。", path.c_str());
    return 0;
  }
  WriteLog(1, "ClearCopyMountedDevices: %s の MountedDevices を削除しました。", path.c_str());
  return 1;
}

char FindTargetBootLetter(LogicDRIVE *list) {
  if (list == nullptr)
    return 0;
  // The partition that starts the system is the EFI system partition on a GPT target and the
  // active partition on an MBR one. The first such record decides: if it has no letter, the answer
  // is 0 and no later record is tried.
  const bool gpt = g_TargetIsGpt.load() != 0;
  for (int i = 0; i < kMaxLogicDrives && list[i].StartSector != 0; ++i) {
    const LogicDRIVE &r = list[i];
    if (gpt ? !IsEfiSystemDrive(r) : !IsActiveDrive(r))
      continue;
    if (gpt) {
      plat::Guid g;
      std::memcpy(g.bytes.data(), r.UniqueGuid, 16);
      return FindLetterByPartitionGuid(g);
    }
    return FindLetterByMbrOffset(ListedDiskHandle(list), r.StartSector);
  }
  return 0;
}

char WaitForPartitionLetter(LogicDRIVE *list, int index, int gpt) {
  if (list == nullptr || index < 0 || index >= kMaxLogicDrives)
    return 0;
  DiskHandle disk = ListedDiskHandle(list);
  plat::Guid g;
  std::memcpy(g.bytes.data(), list[index].UniqueGuid, 16);
  // A fresh partition may get its letter only some time after it appears, so the lookup is
  // repeated, each time after a properties update and a pause. The records are read anew in each
  // round.
  for (int attempt = 0; attempt < kLetterAttempts; ++attempt) {
    UpdateDiskProperties(disk);
    plat::sleep_ms(1000);
    const char letter =
        gpt ? FindLetterByPartitionGuid(g) : FindLetterByMbrOffset(disk, list[index].StartSector);
    UpdateDiskProperties(disk);
    if (letter != 0)
      return letter;
  }
  return 0;
}

char FindLetterByPartitionGuid(const plat::Guid &partition) {
  // The array has the size at which ListGptMountedLetters stops, so the list always fits.
  GptMountedLetter letters[kMaxMountedLetters];
  const int n = ListGptMountedLetters(letters);
  for (int i = 0; i < n; ++i)
    if (std::memcmp(letters[i].PartitionGuid, partition.bytes.data(), 16) == 0)
      return letters[i].Letter;
  return 0;
}

char FindLetterByMbrOffset(DiskHandle disk, uint64_t start) {
  if (disk == nullptr)
    return 0;
  // The disk's signature comes from here. The offset alone would not do, as first partitions on
  // different disks often start at the same place.
  auto layout = disk->layout();
  if (!layout || layout->style != plat::storage::PartitionStyle::Mbr)
    return 0;
  bool anyPartition = false;
  for (const auto &p : layout->partitions)
    anyPartition = anyPartition || p.number != 0;
  // A table without a numbered partition has nothing a letter could belong to.
  if (!anyPartition)
    return 0;
  // Mount records count bytes, not sectors: start 2048 at 512 bytes and start 256 at 4096 bytes
  // both give 1,048,576.
  const uint64_t offset = start * disk->sector_size();
  MbrMountedLetter letters[kMaxMountedLetters];
  const int n = ListMbrMountedLetters(letters);
  for (int i = 0; i < n; ++i)
    if (letters[i].Signature == layout->mbr_signature && letters[i].Offset == offset)
      return letters[i].Letter;
  return 0;
}

// out must have room for kMaxMountedLetters elements. Elements from the returned count on are left
// as they were.
int ListGptMountedLetters(GptMountedLetter *out) {
  if (out == nullptr)
    return 0;
  int n = 0;
  for (const auto &[letter, data] : DriveLetterRecords()) {
    if (n >= kMaxMountedLetters)
      break;
    // Drops the 12-byte MBR records and keeps the 8-byte prefix and 16-byte GUID read below inside
    // the data.
    if (data.size() < 24)
      continue;
    out[n].Letter = letter;
    std::memcpy(out[n].Prefix, data.data(), 8);
    std::memcpy(out[n].PartitionGuid, data.data() + 8, 16);
    ++n;
  }
  return n;
}

int ListMbrMountedLetters(MbrMountedLetter *out) {
  if (out == nullptr)
    return 0;
  int n = 0;
  for (const auto &[letter, data] : DriveLetterRecords()) {
    if (n >= kMaxMountedLetters)
      break;
    // Exactly 12 bytes, so the 24-byte GPT records are passed over.
    if (data.size() != 12)
      continue;
    out[n].Letter = letter;
    out[n].Signature = plat::le32(data.data());
    out[n].Offset = plat::le64(data.data() + 4);
    ++n;
  }
  return n;
}

char FindEfiLabelledDrive() {
  for (char letter : plat::letters::logical_drive_letters()) {
    auto info = plat::letters::volume_information(letter);
    // The label must equal "EFI" exactly, case included. Drives whose information cannot be read
    // are skipped, and the first match in the order of the letter list is returned.
    if (info && info->label == "EFI")
      return letter;
  }
  return 0;
}

int ForgetTargetMountedDevices(const LogicDRIVE *targetList) {
  if (g_IsWindowsPE != 0)
    return 0;
  DiskHandle disk = ListedDiskHandle(targetList);
  if (disk == nullptr)
    return 0;
  // The layout is read at the time of the call, so the partitions passed on are those the disk has
  // now, not those in targetList.
  auto layout = disk->layout();
  if (!layout)
    return 0;
  return ForgetMountedDevicesOfDisk(*layout, "");
}
