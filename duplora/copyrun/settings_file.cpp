// Writing and reading the copy-settings file.
#include "duplora/copyrun/settings_file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/prompt.h"
#include "platform/regular_file.h"
#include "platform/text.h"

uint8_t g_LayoutReserve[200] = {};

namespace {

uint8_t SystemBitness() { return Is64BitSystem() ? 2 : 1; }

// The MBR disk signature of disk `disk` (bytes 440..443 of sector 0).
bool ReadDiskSignature(int32_t disk, uint32_t &signature) {
  if (disk < 0 || disk >= kMaxLogicDisks)
    return false;
  std::vector<uint8_t> sector(4096, 0);
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + disk);
  if (!ReadSectors(diskByte, 0, 1, sector.data(), 512))
    return false;
  signature = plat::le32(sector.data() + 440);
  return true;
}

template <typename T> bool ReadRecord(std::ifstream &in, T &record) {
  in.read(reinterpret_cast<char *>(&record), sizeof record);
  return in.gcount() == static_cast<std::streamsize>(sizeof record);
}

int RefuseDamaged() {
  LogMessageBoxText(kSettingsDamagedText, kMbIconError);
  return 0;
}

// Whether the file's planned layout can be written to the target disk as it now is. A GPT
// target keeps its first 34 sectors and its last 33 (the tables and their backup); an MBR
// target its sector 0. Refusals are logged and shown: a layout outside the disk with the
// target-size text, any other fault as a damaged file.
bool LayoutFitsTarget(const CopyLayoutRecord &layout, int32_t target) {
  const bool gpt = layout.TargetIsGpt != 0;
  const uint64_t total =
      target >= 0 && target < kMaxLogicDisks ? g_LogicDiskTable[target].TotalSectors : 0;
  const uint64_t reserved = gpt ? 33 : 0;
  const uint64_t end = total > reserved ? total - reserved : 0;
  const LayoutFaultReport report =
      FindLayoutPlacementFault(layout.Layout, layout.Count, gpt ? 34 : 1, end, !gpt);
  if (report.fault == LayoutFault::None)
    return true;
  WriteLog(4, "InputConfigFileVer8: 設定ファイルのパーティション構成が不正です。(%d: %s)",
           report.index, LayoutFaultText(report.fault));
  if (report.fault == LayoutFault::OutsideDisk) {
    char text[1024];
    std::snprintf(text, sizeof text, kTargetSizeChangedText, target);
    LogMessageBox(text, kMbIconError);
    return false;
  }
  RefuseDamaged();
  return false;
}

} // namespace

CopyLayoutRecord *InitCopyLayoutRecord(CopyLayoutRecord *record) {
  for (LogicDRIVE &drive : record->Layout) {
    std::memset(&drive, 0, sizeof drive);
    drive.DiskHandleRef = UINT64_MAX;
    drive.DiskByte = 0xFF;
  }
  return record;
}

int OutputConfigFileVer8(const std::string &path) {
  SettingsFileHeader header{};
  header.Version = kSettingsFileVersion;
  header.SourceDisk = g_SourceDiskNumber;
  header.TargetDisk = g_TargetDiskNumber;
  header.Resize = static_cast<uint8_t>(g_ResizeToTarget.load());
  header.Shutdown = static_cast<uint8_t>(g_ShutdownAfterCopy);
  header.Bitness = SystemBitness();
  header.IgnoreDiskIds = static_cast<uint8_t>(g_IgnoreDiskIds);
  if (!ReadDiskSignature(g_SourceDiskNumber, header.SourceSignature) ||
      !ReadDiskSignature(g_TargetDiskNumber, header.TargetSignature))
    return 0;

  CopyLayoutRecord layout{};
  InitCopyLayoutRecord(&layout);
  layout.Count = g_TargetLayoutCount;
  std::memcpy(layout.Layout, g_TargetLayout, sizeof layout.Layout);
  std::memcpy(layout.ReserveBlock, g_LayoutReserve, sizeof layout.ReserveBlock);
  std::memcpy(&layout.ReserveValue, g_LayoutReserve + 192, sizeof layout.ReserveValue);
  layout.KeepPartitionStyle = g_KeepPartitionStyle;
  layout.SearchWindows64 = g_SearchWindows64;
  layout.SourceIsGpt = g_SourceIsGpt;
  layout.TargetIsGpt = g_TargetIsGpt.load();
  layout.WindowsFound = g_WindowsFound;
  layout.MultipleWindows = g_MultipleWindows;

  std::string data(reinterpret_cast<const char *>(&header), sizeof header);
  data.append(reinterpret_cast<const char *>(&layout), sizeof layout);

  LogicDRIVE partitions[kMaxLogicDrives];
  const int32_t n = GetDiskPartitions(g_SourceDiskNumber, partitions);
  data.append(reinterpret_cast<const char *>(&n), sizeof n);
  for (int i = 0; i < n; ++i) {
    PartitionCheckEntry entry{partitions[i].StartSector, partitions[i].SectorCount,
                              partitions[i].FileSystem, partitions[i].Id};
    data.append(reinterpret_cast<const char *>(&entry), sizeof entry);
  }

  std::vector<std::string> paths;
  CExcludeConfig *config = GetExcludeConfig();
  if (config->ExclusionEnabled)
    config->GetExcludePathList(paths);
  const int32_t m = static_cast<int32_t>(paths.size());
  data.append(reinterpret_cast<const char *>(&m), sizeof m);
  for (const std::string &p : paths) {
    // The path's text as it stands; one longer than the field holds is cut so that the field
    // always keeps its terminating zero.
    std::u16string text = plat::text::utf8_to_utf16(p);
    if (text.size() > kSettingsPathUnits - 1)
      text.resize(kSettingsPathUnits - 1);
    uint8_t field[kSettingsPathUnits * 2] = {};
    for (size_t i = 0; i < text.size(); ++i) {
      field[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
      field[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    data.append(reinterpret_cast<const char *>(field), sizeof field);
  }

  const auto host = ResolveProgramPath(path, plat::fs::Access::Write);
  if (!host)
    return 0;
  // A run stopped while it writes (a kill, a power loss) must not leave half a plan, nor take
  // the last whole one away: the file is replaced whole or not at all.
  return plat::replace_regular_file(*host, data) ? 1 : 0;
}

int InputConfigFileVer8(const std::string &path) {
  const auto host = ResolveProgramPath(path);
  if (!host)
    return 0;
  std::ifstream in(*host, std::ios::binary);
  if (!in)
    return 0;
  SettingsFileHeader header{};
  if (!ReadRecord(in, header))
    return RefuseDamaged();
  if (header.Bitness != SystemBitness()) {
    WriteLogText(kSettingsTargetOsText, 4);
    return 0;
  }
  CopyLayoutRecord layout{};
  const bool layoutRead = ReadRecord(in, layout);
  if (header.Version < kSettingsFileVersion) {
    plat::message(kSettingsFileOldText, kAppTitle, plat::Icon::Error);
    WriteLogText(kSettingsOldVersionLogText, 4);
    return 0;
  }
  if (!layoutRead || layout.Count < 0 || layout.Count > kMaxLogicDrives)
    return RefuseDamaged();

  int32_t n = 0;
  if (!ReadRecord(in, n) || n < 0 || n > kMaxLogicDrives)
    return RefuseDamaged();
  std::vector<PartitionCheckEntry> checks(static_cast<size_t>(n));
  for (PartitionCheckEntry &entry : checks)
    if (!ReadRecord(in, entry))
      return RefuseDamaged();
  int32_t m = 0;
  if (!ReadRecord(in, m) || m < 0 || m > kMaxSettingsExcludePaths)
    return RefuseDamaged();
  std::vector<std::string> paths;
  for (int32_t i = 0; i < m; ++i) {
    uint8_t field[kSettingsPathUnits * 2];
    if (!ReadRecord(in, field))
      return RefuseDamaged();
    std::u16string text;
    size_t unit = 0;
    for (; unit < kSettingsPathUnits; ++unit) {
      const char16_t c = static_cast<char16_t>(field[2 * unit] | field[2 * unit + 1] << 8);
      if (c == 0)
        break;
      text.push_back(c);
    }
    if (unit == kSettingsPathUnits)
      return RefuseDamaged();
    paths.push_back(plat::text::utf16_to_utf8(text));
  }
  in.close();

  // The planned layout is checked as the wizard's own before anything of it is taken: a file
  // whose partitions overlap, wrap past 64 bits or lie outside the target would otherwise be
  // written as it stands.
  if (!LayoutFitsTarget(layout, g_TargetDiskNumber))
    return 0;

  // Everything read is sound: only now the program-wide plan changes.
  if (m > 0) {
    CExcludeConfig *config = GetExcludeConfig();
    config->ExclusionEnabled = 1;
    for (const std::string &p : paths)
      config->AddExcludePath(p);
  }
  g_TargetLayoutCount = layout.Count;
  std::memcpy(g_TargetLayout, layout.Layout, sizeof(LogicDRIVE) * layout.Count);
  std::memcpy(g_LayoutReserve, layout.ReserveBlock, sizeof layout.ReserveBlock);
  std::memcpy(g_LayoutReserve + 192, &layout.ReserveValue, sizeof layout.ReserveValue);
  g_KeepPartitionStyle = layout.KeepPartitionStyle;
  g_SearchWindows64 = layout.SearchWindows64;
  g_SourceIsGpt = layout.SourceIsGpt;
  g_TargetIsGpt = layout.TargetIsGpt;
  g_WindowsFound = layout.WindowsFound;
  g_MultipleWindows = layout.MultipleWindows;

  LogicDRIVE current[kMaxLogicDrives];
  const int count = GetDiskPartitions(g_SourceDiskNumber, current);
  bool changed = count != n;
  for (int i = 0; !changed && i < n; ++i)
    changed = current[i].StartSector != checks[i].StartSector ||
              current[i].SectorCount != checks[i].SectorCount ||
              current[i].FileSystem != checks[i].FileSystem;
  if (changed) {
    LogMessageBoxText(kSourceLayoutChangedText, kMbIconError);
    return 0;
  }

  for (int i = 0; i < n; ++i) {
    const int at = FindDriveById(layout.Layout, layout.Count, checks[i].Id);
    if (at >= 0 && current[i].Id != checks[i].Id) {
      WriteLog(1, "InputConfigFileVer8: 識別子の再設定： Dest = %d, Source = %d.", checks[i].Id,
               current[i].Id);
      g_TargetLayout[at].Id = current[i].Id;
    }
  }
  return 1;
}
