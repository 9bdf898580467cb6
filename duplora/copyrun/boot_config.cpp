// The copy's BCD stores: identities moved to the target for a same-style GPT copy and for a
// partition-style conversion, the default entry, and the firmware boot option of the copy.
#include "duplora/copyrun/boot_config.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/target_table.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/copyrun/firmware_entries.h"
#include "duplora/copyrun/mounted_devices.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/bcd_edit.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/system_hive_edit.h"
#include "libs/volumelib/volume_host.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/fs.h"

// Moves the disk and partition identities in the copied boot stores from source to target, so
// their entries name the partitions of the copy. A same-style GPT copy is edited in place on the
// target's EFI system partition by RepairGptStores. BuildTargetBcd instead loads the source's
// store into memory, has one of the RepairConvertedBcd functions rewrite it for the target's
// style, and writes it to a new file. Both ways pair source and target records by Id through
// FindDriveById, and both fix the default entry only after the identities, when g_MultipleWindows
// is set. Failures raise g_CopyBootSetupFailed besides the return value.
int32_t g_MultipleWindows = 0;

namespace {

using Identity = std::array<uint8_t, 16>;

// Boot mode of a rewritten store: BIOS for an MBR target, UEFI for a GPT one.
constexpr int kBcdModeGpt = 1;

// Reads exactly 16 bytes. An all-zero identity means "none" here: it marks a partition without a
// GUID and ends several of the list scans below.
bool IsZero(const uint8_t *bytes) {
  return std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
}

// Either sign is enough, so a record that carries the type GUID counts even when IsEfiSystemDrive
// does not recognise it.
bool IsEsp(const LogicDRIVE &r) {
  return IsEfiSystemDrive(r) || GuidEquals(r.TypeGuid, kGuidEfiSystem);
}
bool IsRecovery(const LogicDRIVE &r) {
  return IsRecoveryDrive(r) || GuidEquals(r.TypeGuid, kGuidRecovery);
}

Identity GuidIdentity(const uint8_t *guid) {
  Identity id{};
  std::memcpy(id.data(), guid, 16);
  return id;
}
// An MBR partition's identity: its byte offset, then zeros.
Identity OffsetIdentity(uint64_t offset) {
  // Little-endian: sector 2048 at 512 bytes per sector is offset 1048576 (0x100000), stored as 00
  // 00 10 00 followed by twelve zero bytes.
  Identity id{};
  plat::put_le64(id.data(), offset);
  return id;
}
// An MBR disk's identity: its signature, then zeros.
Identity SignatureIdentity(uint32_t signature) {
  // Little-endian in the first four bytes: 0x12345678 becomes 78 56 34 12, then twelve zeros.
  Identity id{};
  plat::put_le32(id.data(), signature);
  return id;
}

// The MBR signature the disk holds now, else the one the disk table kept.
uint32_t DiskSignature(DiskHandle disk, uint8_t diskByte) {
  if (disk != nullptr) {
    // At least 512 bytes whatever sector size is reported, because the signature is read from
    // offset 440.
    std::vector<uint8_t> sector(std::max<uint32_t>(GetSectorSizeOfHandle(disk), 512), 0);
    if (ReadPhysicalDriverSector(disk, 0, 1, sector.data(), 0))
      return plat::le32(sector.data() + 440);
  }
  // Disk bytes count from 0x80, so 0x81 selects slot 1. The range check keeps any other value from
  // indexing outside the table.
  if (diskByte >= 0x80 && diskByte < 0x80 + kMaxLogicDisks)
    return plat::le32(g_LogicDiskTable[diskByte - 0x80].Sector0 + 440);
  // 0 stands for a signature that neither the disk nor the table could supply.
  return 0;
}

// Falls back to 512 without a handle, so offsets can still be computed.
uint32_t SectorSize(DiskHandle disk) { return disk ? GetSectorSizeOfHandle(disk) : 512; }

// A target record's identity in the store: its unique GUID on a GPT target, its byte offset on
// an MBR one.
Identity TargetIdentity(const LogicDRIVE &r, DiskHandle disk) {
  // The form must match what the rewrite put into the store, as FixBcdDefaultEntry compares the
  // two byte for byte.
  return g_TargetIsGpt.load() != 0 ? GuidIdentity(r.UniqueGuid)
                                   : OffsetIdentity(r.StartSector * SectorSize(disk));
}

std::string GuidText(const uint8_t *bytes) {
  plat::Guid g;
  std::memcpy(g.bytes.data(), bytes, 16);
  std::string text;
  GuidToString(text, g);
  return text;
}

// Whether the store file holds either identity anywhere (a missing store holds none).
bool StoreHolds(DiskHandle disk, uint64_t start, const char *path, const uint8_t *a,
                const uint8_t *b) {
  // Searches the raw file image for the 16-byte patterns without parsing the hive. A zero identity
  // is skipped, since a run of zeros would match almost anywhere. The loaded image belongs to this
  // function and is freed here.
  uint8_t *image = nullptr;
  const uint64_t size = volume_load_file(disk, start, path, &image);
  if (image == nullptr)
    return false;
  bool holds = false;
  for (const uint8_t *id : {a, b})
    holds = holds || (!IsZero(id) && mem_find(image, image + size, id, 16) != image + size);
  ntfs_free(image);
  return holds;
}

int SourceScanLimit() {
  // A count that is not positive means the whole table is scanned; a larger one is capped at the
  // table's size.
  return g_SourceWorkCount > 0 ? std::min(g_SourceWorkCount, kMaxLogicDrives) : kMaxLogicDrives;
}

// Only raises the flag and logs; the callers still have to return their own failure.
void MarkBootSetupFailed(const char *what) {
  g_CopyBootSetupFailed.store(1);
  WriteLog(4, "%s: ブート構成データを更新できませんでした。", what);
}

// How the same-style rewrite ended.
struct GptRepair {
  bool nothingToDo = false; // no Windows with a copy, or no EFI system partition
  bool storesOk = true;     // every store that needed a change was rewritten
  int entry = 1;            // the firmware boot option's answer
  bool espLeftOut = false;  // the source's Windows is copied, its EFI system partition is not
};

// Works in a fixed order: find the copied Windows, find the copied EFI system partition, replace
// identities in both stores, fix the default entry, then create the firmware entry. Each step
// relies on the one before, and an early return leaves the later fields of the result at their
// defaults.
GptRepair RepairGptStores(LogicDRIVE *source, LogicDRIVE *targetList) {
  GptRepair r;
  DiskHandle src = ListedDiskHandle(source), dst = ListedDiskHandle(targetList);
  // Counts as a failed store, not as nothing to do, so the callers raise the failure flag.
  if (src == nullptr || dst == nullptr) {
    r.storesOk = false;
    return r;
  }
  const Identity oldDisk = GetDiskIdentity(src), newDisk = GetDiskIdentity(dst);

  const int windows = FindWindowsPartition(source, 0);
  // Without a copied Windows there is nothing to start from the target, so the stores stay as they
  // are and no failure is flagged.
  if (windows < 0 || FindDriveById(targetList, kMaxLogicDrives, source[windows].Id) < 0) {
    r.nothingToDo = true;
    return r;
  }
  // The copy starts from the first of the source's EFI system partitions that has a copy.
  bool sourceHasEsp = false;
  int esp = -1;
  // The scan goes on past an EFI system partition that has no copy. With two of them at indexes 0
  // and 3 and only the latter copied, the first leaves esp at -1 and the second sets it.
  for (int i = 0; i < kMaxLogicDrives && esp < 0; ++i) {
    if (source[i].StartSector == 0 && IsZero(source[i].UniqueGuid))
      break;
    if (IsEsp(source[i])) {
      sourceHasEsp = true;
      esp = FindDriveById(targetList, kMaxLogicDrives, source[i].Id);
    }
  }
  if (esp < 0) {
    // A source whose Windows starts from an EFI system partition that is not copied leaves a
    // copy that cannot start; a source without one has nothing the copy lacks.
    r.nothingToDo = true;
    r.espLeftOut = sourceHasEsp;
    return r;
  }
  const LogicDRIVE &t = targetList[esp];
  const uint64_t start = HostUnitsOf(t.StartSector, SectorSize(dst));

  {
    MainContextScope context;
    // A store entry names disk and partition together, so each store gets one replacement pass for
    // every source partition with a GUID.
    for (const char *path : {kEspMicrosoftStorePath, kEspNecStorePath}) {
      for (int i = 0; i < kMaxLogicDrives; ++i) {
        const LogicDRIVE &s = source[i];
        if (s.StartSector == 0 && IsZero(s.UniqueGuid))
          break;
        if (IsZero(s.UniqueGuid))
          continue;
        // Looked up by Id, since a partition's position and GUID may differ on the target.
        const int k = FindDriveById(targetList, kMaxLogicDrives, s.Id);
        // A partition that was not copied has no identity on the target.
        const Identity newPart = k >= 0 ? GuidIdentity(targetList[k].UniqueGuid) : Identity{};
        // Must be taken before the replacement, which removes the bytes it looks for. It tells a
        // store with nothing to change from one that could not be changed: a zero count is a
        // failure only when an old identity was present, so a missing store passes.
        const bool needed = StoreHolds(dst, start, path, oldDisk.data(), s.UniqueGuid);
        const uint32_t count = hive_replace_guid_pairs(
            dst, start, path, oldDisk.data(), s.UniqueGuid, newDisk.data(), newPart.data());
        if (count != 0) {
          WriteLog(0, "RepairTargetGPTDiskBCD: BCDファイルを更新(カウント：%lu)",
                   static_cast<unsigned long>(count));
          WriteLog(0, "オフセット: %llu, ファイルパス: %s",
                   static_cast<unsigned long long>(t.StartSector), path);
          WriteLog(0, "旧ディスクGUID: %s, 旧パーティションGUID: %s",
                   GuidText(oldDisk.data()).c_str(), GuidText(s.UniqueGuid).c_str());
          WriteLog(0, "新ディスクGUID: %s, 新パーティションGUID: %s",
                   GuidText(newDisk.data()).c_str(), GuidText(newPart.data()).c_str());
        } else if (needed) {
          WriteLog(4, "RepairTargetGPTDiskBCD: %s を更新できません。", path);
          r.storesOk = false;
        }
      }
    }
  }
  // Runs after the replacement because the default entry's device is compared with the target's
  // new GUIDs; an old GUID would look like a partition absent from the target.
  if (g_MultipleWindows != 0)
    for (const char *path : {kEspMicrosoftStorePath, kEspNecStorePath})
      if (!FixEspBcdDefaultEntry(source, targetList, path, esp))
        r.storesOk = false;
  // No firmware entry is made for stores that were not fully rewritten.
  if (!r.storesOk)
    return r;

  plat::Guid partition;
  std::memcpy(partition.bytes.data(), t.UniqueGuid, 16);
  // The first argument counts from 1, so list index 0 is passed as 1.
  r.entry = CreateUefiBootEntry(esp + 1, t.StartSector, t.SectorCount, &partition,
                                kCopyBootEntryDescription, 0);
  return r;
}

// Writes the whole store into a new file at the Windows path; false when it cannot be created
// or written.
bool WriteStoreFile(const std::string &path, const uint8_t *data, uint64_t size) {
  // With size 0 this only tests that the file can be created, which BuildTargetBcd uses before it
  // rewrites anything.
  auto file = plat::fs::host_path(path, plat::fs::Access::Write);
  if (!file)
    return false;
  auto out = plat::File::open(*file, plat::FileAccess::Write, 0644);
  if (!out)
    return false;
  // Written through: the file's data is on the volume before the step answers.
  const bool ok = out->write_all(std::span(data, static_cast<size_t>(size))) && out->sync();
  // close() stands first so that it also runs after a failed write; its own failure makes the
  // answer false too.
  return out->close() && ok;
}

} // namespace

// For a copy whose plan lacks a partition needed for starting. The user sees the general message
// in the progress window; caller and lacking go to the log only.
void ReportBootSetUpNotPlanned(const char *caller, const char *lacking) {
  AddProgressMessage(
      "エラー: コピー元の Windows に必要なブート構成がコピー先に計画されていないため、"
      "コピー先から起動できません。\r\n");
  WriteLog(4, "%s: コピー元の Windows のブート構成 (%s) が計画にありません。", caller, lacking);
  g_CopyBootSetupFailed.store(1);
}

// Answers 1 in clone mode, otherwise the firmware entry's result. Nothing to do and a failed store
// both give 0, so a caller cannot tell them apart from the answer alone; the failure flag is
// raised only for a failed store or a left-out EFI system partition.
int RepairTargetGPTDiskBCD(LogicDRIVE *source, LogicDRIVE *targetList) {
  if (GetSettings()->IsCloneMode()) {
    WriteLog(1,
             "RepairTargetGPTDiskBCD: クローンモード有効によりブート設定の更新をスキップします。");
    return 1;
  }
  if (source == nullptr || targetList == nullptr)
    return 0;
  const GptRepair r = RepairGptStores(source, targetList);
  if (!r.storesOk)
    MarkBootSetupFailed("RepairTargetGPTDiskBCD");
  if (r.espLeftOut)
    ReportBootSetUpNotPlanned("RepairTargetGPTDiskBCD", "EFI システムパーティション");
  if (r.nothingToDo || !r.storesOk)
    return 0;
  return r.entry;
}

// Same work as RepairTargetGPTDiskBCD with a milder answer: nothing to do gives 1, and so does a
// firmware entry that could not be created, which is only logged.
int RewriteTargetGptBcd(LogicDRIVE *source, LogicDRIVE *targetList) {
  if (GetSettings()->IsCloneMode())
    return RepairTargetGPTDiskBCD(source, targetList);
  if (source == nullptr || targetList == nullptr)
    return 0;
  const GptRepair r = RepairGptStores(source, targetList);
  if (!r.storesOk) {
    MarkBootSetupFailed("RepairTargetGPTDiskBCD");
    return 0;
  }
  // Has to be tested before the end, because espLeftOut comes together with nothingToDo and would
  // otherwise be answered with 1.
  if (r.espLeftOut) {
    ReportBootSetUpNotPlanned("RepairTargetGPTDiskBCD", "EFI システムパーティション");
    return 0;
  }
  if (!r.nothingToDo && !r.entry)
    WriteLog(4, "RepairTargetGPTDiskBCD: ファームウェアのブートエントリを作成できませんでした。");
  return 1;
}

void InstallTargetGptBcdRewrite() { SetTargetGptBcdRewrite(RewriteTargetGptBcd); }

// Answers 1 only when the store was loaded, every identity repaired and the new file written. Each
// failure on the way raises the flag.
int BuildTargetBcd(LogicDRIVE *source, LogicDRIVE *targetList, const std::string &sourceStorePath,
                   const std::string &targetFilePath) {
  if (source == nullptr || targetList == nullptr) {
    MarkBootSetupFailed("BuildTargetBcd");
    return 0;
  }
  const bool sourceGpt = g_SourceIsGpt != 0;
  const LogicDRIVE *boot = nullptr;
  // The store lies on the first EFI system partition of a GPT source, or on the first active
  // partition of an MBR one. A start sector of 0 ends the list.
  for (int i = 0; i < SourceScanLimit() && source[i].StartSector != 0; ++i)
    if (sourceGpt ? IsEsp(source[i]) : IsActiveDrive(source[i])) {
      boot = &source[i];
      break;
    }
  DiskHandle src = ListedDiskHandle(source);
  if (boot == nullptr || boot->StartSector == 0 || src == nullptr) {
    WriteLog(4, "BuildTargetBcd: コピー元のブートパーティションが見つかりません。");
    MarkBootSetupFailed("BuildTargetBcd");
    return 0;
  }
  uint8_t *store = nullptr;
  uint64_t size = 0;
  {
    MainContextScope context;
    // The source's store is only read.
    size = volume_load_file(src, HostUnitsOf(boot->StartSector, SectorSize(src)),
                            sourceStorePath.c_str(), &store);
  }
  // The repair functions take a 32-bit length, so a larger store is refused here rather than cut
  // short by the cast below.
  if (store == nullptr || size == 0 || size > UINT32_MAX) {
    if (store)
      ntfs_free(store);
    WriteLog(4, "BuildTargetBcd: %s を読み込めません。", sourceStorePath.c_str());
    MarkBootSetupFailed("BuildTargetBcd");
    return 0;
  }
  // The target file must be creatable before anything is rewritten.
  if (!WriteStoreFile(targetFilePath, store, 0)) {
    ErrorMessageBox("%s", "内部エラー: コピー先BCDファイルのオープンに失敗しました。");
    ntfs_free(store);
    MarkBootSetupFailed("BuildTargetBcd");
    return 0;
  }
  // May be negative when no Windows is found; the repair functions then answer 0.
  const int windows = FindWindowsPartition(source, 0);
  const uint32_t length = static_cast<uint32_t>(size);
  // A failed repair does not stop the run: the store is still written with whatever was changed,
  // and the failure is reported at the end.
  int answer = g_TargetIsGpt.load() != 0
                   ? RepairConvertedBcdForGpt(store, length, source, targetList, windows)
                   : RepairConvertedBcdForMbr(store, length, source, targetList, windows);
  // Works on the same memory image, after the identities are in place, so that the default is
  // compared with target identities.
  if (g_MultipleWindows != 0)
    FixBcdDefaultEntry(source, targetList, store, length);
  if (!WriteStoreFile(targetFilePath, store, size)) {
    WriteLog(4, "BuildTargetBcd: %s を書き込めません。", targetFilePath.c_str());
    answer = 0;
  }
  ntfs_free(store);
  if (!answer)
    MarkBootSetupFailed("BuildTargetBcd");
  return answer ? 1 : 0;
}

// GPT source to MBR target: each source partition's GUID pair is replaced by the target disk's
// signature and a byte offset. The EFI system partition maps to the active partition, a recovery
// partition to its copy or else the active one, and others to their copy. The store is edited in
// place.
int RepairConvertedBcdForMbr(uint8_t *store, uint32_t size, LogicDRIVE *source,
                             LogicDRIVE *targetList, int windowsIndex) {
  if (store == nullptr || source == nullptr || targetList == nullptr || windowsIndex < 0 ||
      windowsIndex >= kMaxLogicDrives)
    return 0;
  DiskHandle src = ListedDiskHandle(source), dst = ListedDiskHandle(targetList);
  const Identity oldDisk = GetDiskIdentity(src);
  const Identity newDisk = SignatureIdentity(DiskSignature(dst, targetList[0].DiskByte));
  const uint32_t bps = SectorSize(dst);

  const int windows = FindDriveById(targetList, kMaxLogicDrives, source[windowsIndex].Id);
  int active = -1;
  for (int i = 0; i < kMaxLogicDrives && targetList[i].StartSector != 0; ++i)
    if (IsActiveDrive(targetList[i])) {
      active = i;
      break;
    }
  // Both are required: the active partition takes over the EFI system partition's role, and a
  // Windows record with partition type 0 counts as missing.
  if (windows < 0 || targetList[windows].PartitionType == 0 || active < 0) {
    WriteLog(4, "RepairConvertedBcdForMbr: コピー先のWindowsまたはアクティブパーティションが"
                "見つかりません。");
    return 0;
  }
  const uint64_t bootOffset = targetList[active].StartSector * bps;
  int answer = 1;
  // The source is GPT here, so the first record without a unique GUID ends the list.
  for (int i = 0; i < kMaxLogicDrives && !IsZero(source[i].UniqueGuid); ++i) {
    const LogicDRIVE &s = source[i];
    const int k = FindDriveById(targetList, kMaxLogicDrives, s.Id);
    const bool recovery = IsRecovery(s);
    // target and offset must name the same partition: offset goes into the store, target selects
    // the record whose mounted-device entries are cleared.
    int target = k;
    uint64_t offset = 0;
    // Goes to the active partition even when the EFI system partition has a copy of its own.
    if (IsEsp(s)) {
      target = active;
      offset = bootOffset;
    } else if (recovery) {
      // A recovery copy starting at sector 1026048 with 512-byte sectors gives offset 525336576.
      // Without a copy, its entries fall back to the active partition.
      offset = k >= 0 ? targetList[k].StartSector * bps : bootOffset;
      if (k < 0)
        target = active;
    } else if (k >= 0) {
      offset = targetList[k].StartSector * bps;
    } else {
      // Neither copied nor needed for starting, so its entries are left untouched.
      continue;
    }
    const Identity part = OffsetIdentity(offset);
    // A failure is remembered but the loop goes on, so the remaining partitions are still
    // repaired.
    if (!bcd_repair_boot_entries(store, size, oldDisk.data(), s.UniqueGuid, newDisk.data(),
                                 part.data(), kBcdModeBios, recovery ? 1 : 0))
      answer = 0;
    if (!COptionSettings::SkipSystemFixups() && !ClearCopyMountedDevices(targetList, target))
      answer = 0;
  }
  return answer;
}

// MBR source to GPT target: the source's signature and byte offsets are replaced by the target's
// disk and partition GUIDs. Ordinary partitions map to their own copies, while the entries of a
// separate active partition are split between the recovery and EFI system partitions.
int RepairConvertedBcdForGpt(uint8_t *store, uint32_t size, LogicDRIVE *source,
                             LogicDRIVE *targetList, int windowsIndex) {
  if (store == nullptr || source == nullptr || targetList == nullptr || windowsIndex < 0 ||
      windowsIndex >= kMaxLogicDrives)
    return 0;
  DiskHandle src = ListedDiskHandle(source), dst = ListedDiskHandle(targetList);
  const Identity newDisk = GetDiskIdentity(dst);
  const Identity oldDisk = SignatureIdentity(DiskSignature(src, source[0].DiskByte));
  const uint32_t sourceBps = SectorSize(src);

  int esp = -1;
  Identity espGuid{}, recoveryGuid{};
  // Takes the first EFI system and the first recovery partition of the target. An identity stays
  // all zeros when the target has no such partition.
  for (int i = 0; i < kMaxLogicDrives && !IsZero(targetList[i].TypeGuid); ++i) {
    if (esp < 0 && IsEsp(targetList[i])) {
      esp = i;
      espGuid = GuidIdentity(targetList[i].UniqueGuid);
    } else if (IsZero(recoveryGuid.data()) && IsRecovery(targetList[i])) {
      recoveryGuid = GuidIdentity(targetList[i].UniqueGuid);
    }
  }
  int answer = 1;
  for (int i = 0; i < kMaxLogicDrives && source[i].StartSector != 0; ++i) {
    const LogicDRIVE &s = source[i];
    const Identity oldPart = OffsetIdentity(s.StartSector * sourceBps);
    // When Windows itself lies on the active partition, that partition has a copy to point at, so
    // it is treated like any other and not split up.
    if (!IsActiveDrive(s) || i == windowsIndex) {
      const int k = FindDriveById(targetList, kMaxLogicDrives, s.Id);
      if (k < 0)
        continue;
      // A target record without a GUID gets no rewrite, but its mounted-device entries are still
      // cleared below.
      if (!IsZero(targetList[k].UniqueGuid) &&
          !bcd_repair_boot_entries(store, size, oldDisk.data(), oldPart.data(), newDisk.data(),
                                   targetList[k].UniqueGuid, kBcdModeGpt, 0))
        answer = 0;
      if (!COptionSettings::SkipSystemFixups() && !ClearCopyMountedDevices(targetList, k))
        answer = 0;
      continue;
    }
    // The former boot partition: its recovery images go to the recovery partition, the rest
    // to the EFI system partition. The recovery move runs first, as the other takes every
    // device left on that partition.
    if (!bcd_repair_boot_entries(store, size, oldDisk.data(), oldPart.data(), newDisk.data(),
                                 recoveryGuid.data(), kBcdModeGpt, 1) ||
        !bcd_repair_boot_entries(store, size, oldDisk.data(), oldPart.data(), newDisk.data(),
                                 espGuid.data(), kBcdModeGpt, 0))
      answer = 0;
  }
  // A missing firmware entry is logged and leaves the answer unchanged, as the store itself has
  // been rewritten by then.
  if (esp >= 0) {
    plat::Guid partition;
    std::memcpy(partition.bytes.data(), espGuid.data(), 16);
    if (!CreateUefiBootEntry(esp + 1, targetList[esp].StartSector, targetList[esp].SectorCount,
                             &partition, kCopyBootEntryDescription, 0))
      WriteLog(4,
               "RepairConvertedBcdForGpt: ファームウェアのブートエントリを作成できませんでした。");
  }
  return answer;
}

// Edits the store in place and only when needed: a default device that matches some target
// partition is kept, otherwise the default moves to the copy of the source's Windows. It expects
// target identities in the store, so it must follow the identity rewrite.
void FixBcdDefaultEntry(LogicDRIVE *source, LogicDRIVE *targetList, uint8_t *store, uint32_t size) {
  if (source == nullptr || targetList == nullptr || store == nullptr)
    return;
  Identity current{};
  bcd_get_default_device(store, size, current.data());
  // No default device could be read, so there is nothing to judge or move.
  if (IsZero(current.data()))
    return;
  DiskHandle dst = ListedDiskHandle(targetList);
  for (int i = 0; i < kMaxLogicDrives && targetList[i].StartSector != 0; ++i)
    if (TargetIdentity(targetList[i], dst) == current)
      return;
  const int windows = FindWindowsPartition(source, 0);
  if (windows < 0)
    return;
  const int k = FindDriveById(targetList, kMaxLogicDrives, source[windows].Id);
  // Windows was not copied, so no target partition could serve as the default.
  if (k < 0)
    return;
  const Identity wanted = TargetIdentity(targetList[k], dst);
  bcd_set_default_by_device(store, size, wanted.data());
}

// Applies FixBcdDefaultEntry to a store file on the target's EFI system partition. Answers 0 only
// when a changed store could not be written back; bad arguments, a store that does not load and an
// unchanged one all give 1.
int FixEspBcdDefaultEntry(LogicDRIVE *source, LogicDRIVE *targetList, const char *storePath,
                          int targetEspIndex) {
  if (source == nullptr || targetList == nullptr || storePath == nullptr || targetEspIndex < 0 ||
      targetEspIndex >= kMaxLogicDrives)
    return 1;
  DiskHandle dst = ListedDiskHandle(targetList);
  if (dst == nullptr)
    return 1;
  MainContextScope context;
  uint32_t size = 0;
  uint8_t *image = hive_file_load_for_edit(
      dst, HostUnitsOf(targetList[targetEspIndex].StartSector, SectorSize(dst)), storePath, &size);
  if (image == nullptr)
    return 1;
  // FixBcdDefaultEntry returns nothing, so a snapshot taken beforehand shows whether it changed
  // the image; an unchanged store is not written.
  const std::vector<uint8_t> before(image, image + size);
  FixBcdDefaultEntry(source, targetList, image, size);
  if (std::equal(before.begin(), before.end(), image)) {
    ntfs_free(image);
    return 1;
  }
  if (!hive_file_write_back(storePath, image, size)) {
    WriteLog(4, "FixEspBcdDefaultEntry: %s を書き込めません。", storePath);
    return 0;
  }
  return 1;
}
