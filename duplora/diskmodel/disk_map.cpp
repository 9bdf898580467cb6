// The disk map and the drive-table rebuild.
#include "duplora/diskmodel/disk_map.h"

#include <cstring>
#include <new>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/process_disk_info.h"

namespace {
// EnumerateDisks tries the numbers 0 to 127, while RebuildDriveTables accepts only those below
// kMaxLogicDisks.
constexpr int kDiskNumbersProbed = 128;
}

// The map owns its disk objects. FindLogicDiskInfo and the two list functions hand out bare
// pointers into it, which dangle once EnumerateDisks clears the map.
CLogicDiskMap &GetLogicDiskMap() {
  static CLogicDiskMap map;
  return map;
}

int EnumerateDisks() {
  CLogicDiskMap &map = GetLogicDiskMap();
  map.Clear();
  for (int n = 0; n < kDiskNumbersProbed; ++n) {
    std::unique_ptr<CLogicDiskInfo> disk(new (std::nothrow) CLogicDiskInfo);
    if (!disk)
      return 0;
    if (disk->Initialize(static_cast<uint8_t>(n))) {
      if (GetSettings()->IsCheckPartitionLogic())
        disk->CheckPartitionLayout();
      map.m_Disks[static_cast<uint8_t>(n)] = std::move(disk);
      continue;
    }
    // Initialize has failed here. States from kDiskUnknownLayout upward keep the disk in the map;
    // with a lower state the object is destroyed at the end of this pass.
    if (disk->m_State >= kDiskUnknownLayout) {
      // Kept so that the wizard can show the disk and its error.
      map.m_Disks[static_cast<uint8_t>(n)] = std::move(disk);
      continue;
    }
    // kDiskNoGeometry is passed over silently, so probing 128 numbers does not log a line for each
    // absent disk.
    if (disk->m_State != kDiskNoGeometry)
      WriteLog(3, "ディスク %u は読み込めないため、画面に表示されません。(エラーコード %lu)",
               static_cast<unsigned>(n), static_cast<unsigned long>(disk->m_State));
  }
  return 1;
}

CLogicDiskInfo *FindLogicDiskInfo(unsigned disk) {
  auto &disks = GetLogicDiskMap().m_Disks;
  // Just the low eight bits select the disk: 0x101 finds disk 1.
  auto it = disks.find(static_cast<uint8_t>(disk & 0xFF));
  return it == disks.end() ? nullptr : it->second.get();
}

int GetUsableDiskList(std::vector<CLogicDiskInfo *> &out) {
  out.clear();
  for (auto &[number, disk] : GetLogicDiskMap().m_Disks)
    if (disk->m_IsRemovable == 0)
      out.push_back(disk.get());
  return 1;
}

int GetAllDiskList(std::vector<CLogicDiskInfo *> &out) {
  out.clear();
  for (auto &[number, disk] : GetLogicDiskMap().m_Disks)
    out.push_back(disk.get());
  return 1;
}

int RebuildDriveTables() {
  std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  int next = 0;
  bool overflow = false;
  for (auto &[number, disk] : GetLogicDiskMap().m_Disks) {
    // The map iterates in ascending number, so every disk below the limit has been exported by now
    // and the tables stay partly filled.
    if (number >= kMaxLogicDisks)
      return 0;
    LogicDISK &record = g_LogicDiskTable[number];
    record.DiskState = static_cast<uint16_t>(disk->m_State & 0xFFFF);
    record.DiskByte = static_cast<uint16_t>(0x80 + number);
    record.Cylinders = static_cast<uint32_t>(disk->m_Cylinders);
    record.TracksPerCylinder = disk->m_TracksPerCylinder;
    record.SectorsPerTrack = disk->m_SectorsPerTrack;
    record.BytesPerSector = disk->m_BytesPerSector;
    record.TotalSectors = disk->m_BytesPerSector ? disk->m_DiskSize / disk->m_BytesPerSector : 0;
    if (disk->m_Sector0)
      std::memcpy(record.Sector0, disk->m_Sector0.get(), sizeof record.Sector0);

    // A temporary layout: copies of the disk's partitions with its free-space records.
    CProcessDiskInfo layout;
    if (!layout.Initialize(disk.get()) || !layout.FillFreeSpace())
      return 0;
    for (const auto &partition : layout.m_Partitions) {
      if (next >= kMaxLogicDrives) {
        // The break leaves this disk's partitions only. Later disks still get their LogicDISK
        // record, but no drive records.
        overflow = true;
        break;
      }
      partition->ExportLogicDrive(&g_LogicDriveTable[next]);
      // Set after the export so that this numbering is the one that stays: index 0 gets Id 1,
      // whichever disk it belongs to.
      g_LogicDriveTable[next].Id = next + 1;
      ++next;
    }
  }
  if (overflow) {
    WriteLog(4, "RebuildDriveTables : more than %d partitions and gaps; the rest is not listed.",
             kMaxLogicDrives);
    return 0;
  }
  return 1;
}
