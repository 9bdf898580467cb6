// The checks of a copy started without the wizard, and the command-line copy's layout build.
#include "duplora/copyrun/command_line_copy_checks.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_checks.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/disk_identity.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace {

constexpr uint32_t kNoSignature = 0xFFFFFFFF;
// A GPT disk keeps its backup entries (32 sectors) and header in its last 33 sectors.
constexpr uint64_t kBackupGptSectors = 33;

std::string Format(const char *format, int number) {
  char text[1024];
  std::snprintf(text, sizeof text, format, number);
  return text;
}

// The first 512 bytes of the disk's sector 0; nullopt when the disk does not open or the read
// fails. A disk of larger sectors is read one whole sector.
std::optional<std::array<uint8_t, 512>> ReadSector0(int disk) {
  auto opened = plat::storage::Disk::open(disk);
  if (!opened)
    return std::nullopt;
  const uint32_t size = std::max<uint32_t>(512, opened->sector_size());
  std::vector<uint8_t> sector(size);
  if (!opened->read(0, sector))
    return std::nullopt;
  std::array<uint8_t, 512> out{};
  std::memcpy(out.data(), sector.data(), out.size());
  return out;
}

bool ValidDisk(int disk) { return disk >= 0 && disk < kMaxLogicDisks; }

// Gives the target the source's heads and sectors per track in the disk table, with the
// cylinders that the target's sectors make of them.
void GiveTargetSourceGeometry(int source, int target) {
  if (!ValidDisk(source) || !ValidDisk(target))
    return;
  const LogicDISK &from = g_LogicDiskTable[source];
  LogicDISK &to = g_LogicDiskTable[target];
  const uint64_t perCylinder =
      static_cast<uint64_t>(from.TracksPerCylinder) * static_cast<uint64_t>(from.SectorsPerTrack);
  to.TracksPerCylinder = from.TracksPerCylinder;
  to.SectorsPerTrack = from.SectorsPerTrack;
  to.Cylinders = perCylinder == 0 ? 0 : static_cast<uint32_t>(to.TotalSectors / perCylinder);
}

bool IsZeroGuid(const uint8_t *guid) {
  return std::all_of(guid, guid + 16, [](uint8_t b) { return b == 0; });
}

// The last sector (exclusive) of the planned target layout's partitions; 0 when it has none,
// UINT64_MAX when a record's end does not fit 64 bits (no disk holds it).
uint64_t PlannedLayoutEnd() {
  uint64_t end = 0;
  const int count = std::clamp<int32_t>(g_TargetLayoutCount, 0, kMaxLogicDrives);
  for (int i = 0; i < count; ++i) {
    const LogicDRIVE &record = g_TargetLayout[i];
    if (IsFreeSpaceDrive(record) || record.SectorCount == 0)
      continue;
    uint64_t recordEnd = 0;
    if (__builtin_add_overflow(record.StartSector, record.SectorCount, &recordEnd))
      return UINT64_MAX;
    end = std::max(end, recordEnd);
  }
  return end;
}

// Whether some partition of the disk's current table carries a unique GUID of the planned
// layout. nullopt when the disk's table holds no partition at all (nothing was recorded there
// to compare: a blank or erased target).
std::optional<bool> TargetCarriesPlannedGuids(int target) {
  auto layout = plat::storage::read_layout(target);
  if (!layout || layout->partitions.empty())
    return std::nullopt;
  const int count = std::clamp<int32_t>(g_TargetLayoutCount, 0, kMaxLogicDrives);
  for (const plat::storage::PartitionEntry &entry : layout->partitions) {
    for (int i = 0; i < count; ++i) {
      const uint8_t *planned = g_TargetLayout[i].UniqueGuid;
      if (!IsZeroGuid(planned) && std::memcmp(planned, entry.unique_guid.bytes.data(), 16) == 0)
        return true;
    }
  }
  return false;
}

// The question of a target that is not the recorded one: 1 when the user lets the copy erase
// it. Unattended, the question answers No: a disk that may not be the planned target is never
// erased without a person saying so.
int AskTargetIdChanged(int target) {
  const std::string text = Format(kTargetIdChangedQuestion, target);
  WriteLogString(text, 1);
  const plat::Answer answer =
      plat::ask(text, kAppTitle, plat::Buttons::YesNo, plat::Icon::Info, plat::Answer::No);
  if (answer != plat::Answer::Yes) {
    WriteLog(1, "コピー先ディスクのIDが設定時と異なり、ユーザーによりコピーが中止されました。");
    return 0;
  }
  WriteLog(1, "コピー先ディスクのIDが設定時と異なり、ユーザーによりコピーの継続が選択されました。");
  return 1;
}

int RefuseSourceId(int source) {
  LogMessageBox(Format(kSourceIdChangedText, source), kMbIconError);
  WriteLog(4, "コピー元ディスクのIDが設定時と異なるためコピーを中止しました。");
  return 0;
}

// The identity of the disks against the settings file. 1 to go on.
int CheckRecordedIdentity(int source, int target, const std::array<uint8_t, 512> &sourceSector,
                          const std::array<uint8_t, 512> &targetSector) {
  const uint32_t sourceSignature = plat::le32(sourceSector.data() + 440);
  const uint32_t targetSignature = plat::le32(targetSector.data() + 440);
  if (g_SettingsSourceSignature != kNoSignature && g_SettingsSourceSignature != sourceSignature)
    return RefuseSourceId(source);
  // A GPT disk carries 0 as its MBR signature, so the signature says nothing about it: the
  // source must still be a GPT disk when the plan was made from one.
  if (g_SettingsFileMode != 0 && g_SourceIsGpt != 0 && IsProtectiveMbrDisk(source) == 0)
    return RefuseSourceId(source);
  if (g_SettingsTargetSignature != 0 && g_SettingsTargetSignature != kNoSignature &&
      g_SettingsTargetSignature != targetSignature && !AskTargetIdChanged(target))
    return 0;
  if (g_SettingsFileMode != 0 && g_TargetIsGpt.load() != 0) {
    // The file records no disk size: the planned partitions must lie inside the target, clear
    // of its backup table.
    const uint64_t total = ValidDisk(target) ? g_LogicDiskTable[target].TotalSectors : 0;
    const uint64_t end = PlannedLayoutEnd();
    if (total <= kBackupGptSectors || end > total - kBackupGptSectors) {
      LogMessageBox(Format(kTargetSizeChangedText, target), kMbIconError);
      WriteLog(4, "コピー先ディスクの容量が設定時と異なるためコピーを中止しました。(%llu / %llu)",
               static_cast<unsigned long long>(end), static_cast<unsigned long long>(total));
      return 0;
    }
    // A target that holds partitions, none of them one of the planned layout's, is another
    // disk than the one the settings were made for (or one they never copied to).
    const std::optional<bool> ours = TargetCarriesPlannedGuids(target);
    if (ours.has_value() && !*ours && !AskTargetIdChanged(target))
      return 0;
  }
  return 1;
}

// The source disk's records among the first 50 of the drive table.
int GatherSourceRecords(int source) {
  std::memset(g_SourceWorkList, 0, sizeof g_SourceWorkList);
  g_SourceWorkCount = 0;
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const LogicDRIVE &record = g_LogicDriveTable[i];
    if (record.DiskByte != 0x80 + source)
      continue;
    if (g_SourceIsGpt != 0 || record.StartSector < (uint64_t{1} << 32))
      g_SourceWorkList[g_SourceWorkCount++] = record;
  }
  return g_SourceWorkCount;
}

} // namespace

int GetDiskErrorState(int diskNumber) {
  return ValidDisk(diskNumber) ? g_LogicDiskTable[diskNumber].DiskState : 0;
}

uint8_t GetSystemDiskNumber() {
  const char letter = GetSystemDriveLetter();
  if (letter == 0)
    return 0;
  for (const LogicDRIVE &record : g_LogicDriveTable)
    if (record.DriveLetter == static_cast<uint8_t>(letter))
      return record.DiskByte;
  return 0;
}

int RefreshVirtualDiskService() {
  for (int disk = 0; disk < kMaxLogicDisks; ++disk) {
    auto opened = plat::storage::Disk::open(disk);
    if (!opened)
      break;
    (void)opened->reread_layout();
  }
  return 1;
}

int CheckDiskIdBeforeCopy() {
  const int source = g_SourceDiskNumber;
  const int target = g_TargetDiskNumber;
  const auto sourceSector = ReadSector0(source);
  if (!sourceSector) {
    LogMessageBox(Format(kDiskOpenFailedText, source), 0);
    return 0;
  }
  const auto targetSector = ReadSector0(target);
  if (!targetSector) {
    LogMessageBox(Format(kDiskOpenFailedText, target), 0);
    return 0;
  }
  if (g_IgnoreDiskIds == 0 && !CheckRecordedIdentity(source, target, *sourceSector, *targetSector))
    return 0;
  if (GetDiskErrorState(source) != 0) {
    LogMessageBox(kSourceLayoutErrorText, 0);
    return 0;
  }
  if (GetSystemDiskNumber() == 0x80 + target) {
    LogMessageBox(Format(kTargetIsSystemDiskText, target), 0);
    return 0;
  }
  if (!COptionSettings::SkipSystemFixups() && !CheckTempFileFreeSpace(0)) {
    LogMessageBox(kTempFileNoRoomText, 0);
    return 0;
  }
  if (!ValidDisk(source) || !ValidDisk(target) || !InitializeOveredCopy(source, target))
    return 0;
  CompareDiskGeometry(source, target);
  if (IsWindowsVersionOrLater(6, 0, 0)) {
    RefreshVirtualDiskService();
    plat::sleep_ms(1000);
  }
  if (g_GeometryDiffers == 1)
    GiveTargetSourceGeometry(source, target);
  return 1;
}

int CheckCommandLineCopy(uint8_t sourceDisk, uint8_t targetDisk) {
  if (g_SourceDiskNumber == -1) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクが適切に指定されていません。");
    return 0;
  }
  if (g_TargetDiskNumber == -1) {
    RefusalMessage(true, "(コマンドライン) コピー先ディスクが適切に指定されていません。");
    return 0;
  }
  if (!ValidDisk(sourceDisk) || !ValidDisk(targetDisk) ||
      g_LogicDiskTable[sourceDisk].DiskByte == 0) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクのオープンに失敗しました。");
    return 0;
  }
  if (g_LogicDiskTable[targetDisk].DiskByte == 0) {
    // A target the disk model does not know cannot be sized, erased or written.
    RefusalMessage(true, "(コマンドライン) コピー先ディスクが適切に指定されていません。");
    return 0;
  }
  if (GetDiskErrorState(sourceDisk) != 0) {
    RefusalMessage(true,
                   "(コマンドライン) コピー元ディスクにエラーがあるためコピーを実行できません。");
    return 0;
  }
  if (GetSystemDiskNumber() == 0x80 + targetDisk) {
    RefusalMessage(true, "(コマンドライン) 起動ディスクはコピー先に指定できません。");
    return 0;
  }
  const int gpt = IsProtectiveMbrDisk(sourceDisk) ? 1 : 0;
  g_SourceIsGpt = gpt;
  g_TargetIsGpt = gpt;
  g_KeepPartitionStyle = 1;
  CompareDiskGeometry(sourceDisk, targetDisk);
  if (g_LogicDiskTable[sourceDisk].BytesPerSector != 512) {
    RefusalMessage(
        true, "(コマンドライン) セクターサイズが512バイト以外のディスクはコピー元に選択できませ"
              "ん。");
    return 0;
  }
  if (g_LogicDiskTable[targetDisk].BytesPerSector != 512) {
    RefusalMessage(
        true, "(コマンドライン) セクタサイズが512バイト以外のディスクはコピー先に選択できません"
              "。");
    return 0;
  }
  const auto sector = ReadSector0(sourceDisk);
  if (!sector) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクの読み取りに失敗しました。");
    return 0;
  }
  if (gpt == 0 && plat::le32(sector->data() + 440) == 0) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクはディスクGUIDが設定されていません。");
    return 0;
  }
  if ((*sector)[510] != 0x55 || (*sector)[511] != 0xAA) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクは初期化されていません。");
    return 0;
  }
  auto opened = plat::storage::Disk::open(sourceDisk);
  if (!opened) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクのオープンに失敗しました。");
    return 0;
  }
  auto layout = opened->layout();
  if (!layout) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクの情報の取得に失敗しました。");
    return 0;
  }
  if (layout->partitions.empty()) {
    RefusalMessage(true, "(コマンドライン) コピー元ディスクに有効なパーティションがありません。");
    return 0;
  }
  g_MultipleWindows = HasMultipleWindowsInstalls(g_PendingJob.Source) ? 1 : 0;
  if (g_DeadCopy == 1 &&
      g_LogicDiskTable[targetDisk].TotalSectors < g_LogicDiskTable[sourceDisk].TotalSectors) {
    RefusalMessage(true,
                   "(コマンドライン) コピー先ディスクにデッドコピーに必要な容量がありません。");
    return 0;
  }
  if (!CheckTempFileFreeSpace(0)) {
    SayOnTerminal(kTempFileNoRoomText); // the check logged its own line
    return 0;
  }
  g_WindowsPartitionIndex = FindWindowsPartition(g_PendingJob.Source, 0);
  g_WindowsFound = g_WindowsPartitionIndex >= 0 ? 1 : 0;
  if (!CheckDiskSizeCommandLine(sourceDisk, targetDisk))
    return 0;
  return BuildCommandLineLayout();
}

int CheckDiskSizeCommandLine(uint8_t sourceDisk, uint8_t targetDisk) {
  if (!ValidDisk(sourceDisk) || !ValidDisk(targetDisk))
    return 0;
  g_SourceIsGpt = IsProtectiveMbrDisk(sourceDisk) ? 1 : 0;
  std::memset(g_SourceWorkList, 0, sizeof g_SourceWorkList);
  g_SourceWorkCount = 0;
  if (g_DeadCopy == 1) {
    if (g_LogicDiskTable[targetDisk].TotalSectors < g_LogicDiskTable[sourceDisk].TotalSectors) {
      RefusalMessage(true, "(コマンドライン) コピー先ディスクに十分な容量がありません。");
      return 0;
    }
    // The whole-disk copy keeps every partition where it is: the layout builder lays the
    // source's records out unchanged, so it needs them as much as any other copy.
    GatherSourceRecords(sourceDisk);
    return 1;
  }
  const uint64_t targetSize = GetDiskSectorCount(targetDisk, g_TargetIsGpt.load());
  GatherSourceRecords(sourceDisk);
  uint64_t sourceEnd = 0;
  if (g_LogicDriveTable[0].DiskByte == 0x80 + sourceDisk)
    sourceEnd = g_LogicDriveTable[0].StartSector + g_LogicDriveTable[0].SectorCount - 1;
  for (int i = 0; i < g_SourceWorkCount; ++i) {
    const LogicDRIVE &record = g_SourceWorkList[i];
    if (record.PartitionType != 0 && record.SectorCount != 0)
      sourceEnd = std::max(sourceEnd, record.StartSector + record.SectorCount - 1);
  }
  if (targetSize < sourceEnd) {
    g_ResizeToTarget = 1;
    g_ShrinkNeeded = 1;
  } else if (g_ResizeToTarget.load() == 0) {
    return 1;
  }
  int count = g_SourceWorkCount;
  const uint64_t size = GetSizeAfterAlignment(g_SourceWorkList, count, targetSize);
  if (size != targetSize)
    WriteLog(0, "CheckDiskSizeCommandLine: アライメント補正 (%llu -> %llu)",
             static_cast<unsigned long long>(targetSize), static_cast<unsigned long long>(size));
  if (CalculateReducedLayout(g_SourceWorkList, g_SourceWorkCount, size) ||
      ReducePartitionSize(g_SourceWorkList, g_SourceWorkCount, size)) {
    int reduced = g_SourceWorkCount;
    AdjustPartitionList(g_ReducedLayout, reduced, 1, targetSize);
    return 1;
  }
  WriteLog(4, "(コマンドラインモード) コピー先ディスクに十分な容量がありません。");
  return 0;
}

int BuildCommandLineLayout() {
  const int source = g_SourceDiskNumber;
  const int target = g_TargetDiskNumber;
  if (!ValidDisk(source) || !ValidDisk(target))
    return 1;
  g_SourceIsGpt = IsProtectiveMbrDisk(source) ? 1 : 0;
  if (g_GeometryDiffers == 1)
    GiveTargetSourceGeometry(source, target);
  if (g_ShrinkNeeded == 1)
    g_ResizeToTarget = 1;
  else if (g_DeadCopy == 1 ||
           g_LogicDiskTable[target].TotalSectors == g_LogicDiskTable[source].TotalSectors)
    g_ResizeToTarget = 0;

  LogicDRIVE list[kMaxLogicDrives] = {};
  const int count = GetDiskPartitions(source, list);
  ClearBootOnlyLetters(list, count);
  g_WindowsPartitionIndex = FindWindowsPartition(list, 0);
  g_WindowsFound = g_WindowsPartitionIndex >= 0 ? 1 : 0;

  LogicDRIVE layout[kMaxLogicDrives] = {};
  const bool resize = g_ResizeToTarget.load() != 0;
  int length = FitPartitionsToDisk(source, target, count,
                                   resize ? g_ReducedLayout : g_SourceWorkList, layout);
  if (length <= 0) {
    // Nothing of the source fits: an empty layout would erase the target and copy nothing.
    RefusalMessage(true, "(コマンドラインモード) コピー先ディスクに十分な容量がありません。");
    return 0;
  }
  const int targetGpt = g_TargetIsGpt.load() != 0 ? 1 : 0;
  RebuildFreeSpaceEntries(layout, &length, GetDiskSectorCount(target, targetGpt),
                          targetGpt != 0 && g_AlignFirstPartition == 0 ? 1 : 0);
  if (g_MoveRecoveryFirst != 0) {
    const int windows = FindWindowsPartition(layout, 0);
    if (HasRecoveryPartitionAfter(layout, &length, windows))
      MoveRecoveryPartitionsToFront(layout, &length, windows);
    else
      g_MoveRecoveryFirst = 0;
  }
  if (targetGpt != 0) {
    for (int i = 0; i < length; ++i) {
      if (IsZeroGuid(layout[i].TypeGuid))
        continue;
      plat::Guid guid;
      GenerateGuid(&guid);
      std::memcpy(layout[i].UniqueGuid, guid.bytes.data(), 16);
    }
  } else if (!AdjustLogicalTableSectors(layout, &length)) {
    // A logical drive without room for its table sector: writing the layout would overwrite
    // the data before it.
    RefusalMessage(true, "(コマンドライン) 論理ドライブのパーティションテーブルを配置できません。");
    return 0;
  }
  g_WindowsPartitionIndex = FindWindowsPartition(list, 0);
  g_TargetLayoutCount = length;
  std::memcpy(g_TargetLayout, layout, sizeof layout);
  return 1;
}

namespace {

// The expected signature: the settings file's when it recorded one, else the registry value
// of the scheduled copy (0 when the value is missing or not a 4-byte DWORD).
uint32_t ExpectedSignature(uint32_t fromSettings, const plat::registry::Key &key,
                           const char *valueName) {
  if (fromSettings != kNoSignature)
    return fromSettings;
  auto value = key.get_dword(valueName);
  return value ? *value : 0;
}

// Writes the signature into bytes 440..443 of the disk's sector 0, the rest of the sector
// kept as it is on the disk.
bool StampSignature(int disk, uint32_t signature) {
  auto opened = plat::storage::Disk::open(disk, {.write = true, .write_through = true});
  if (!opened)
    return false;
  std::vector<uint8_t> sector(std::max<uint32_t>(512, opened->sector_size()));
  if (!opened->read(0, sector))
    return false;
  plat::put_le32(sector.data() + 440, signature);
  return opened->write(0, sector).ok();
}

} // namespace

int CheckScheduledDiskIds(int sourceDisk, int targetDisk) {
  // One disk cannot be both, whether under one number or two: the target's stamp would land on
  // the source. A disk whose identity cannot be taken is not stamped either.
  if (auto same = plat::storage::same_device(sourceDisk, targetDisk); !same.ok() || *same)
    return 0;
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, kDuploraKey);
  if (!key)
    return 0;
  const auto sourceSector = ReadSector0(sourceDisk);
  if (!sourceSector)
    return 0;
  const uint32_t expectedSource =
      ExpectedSignature(g_SettingsSourceSignature, *key, kScheduleSourceValue);
  if (plat::le32(sourceSector->data() + 440) != expectedSource)
    return 0;
  const auto targetSector = ReadSector0(targetDisk);
  if (!targetSector)
    return 0;
  const uint32_t expectedTarget =
      ExpectedSignature(g_SettingsTargetSignature, *key, kScheduleTargetValue);
  const uint32_t current = plat::le32(targetSector->data() + 440);
  if (current == expectedTarget)
    return 1;
  if (current != 0)
    return 0;
  // A target without a signature yet (a new disk) takes the one the schedule expects, so
  // the next run finds it.
  return StampSignature(targetDisk, expectedTarget) ? 1 : 0;
}
