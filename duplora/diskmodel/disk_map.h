// The disk map (one CLogicDiskInfo per readable physical disk, by disk number) and the rebuild
// of g_LogicDiskTable and g_LogicDriveTable from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "duplora/diskmodel/physical_disk_reader.h"

class CLogicDiskMap {
public:
  // Deletes every disk object.
  void Clear() { m_Disks.clear(); }
  std::map<uint8_t, std::unique_ptr<CLogicDiskInfo>> m_Disks;
};

// The program-wide map, created on first use.
CLogicDiskMap &GetLogicDiskMap();

// Rebuilds the map from disks 0..127. Disks that fail to read are left out (logged unless
// absent); a disk with a damaged GPT or a layout error stays with its state code. With the
// CheckPartitionLogic option each disk's layout is checked. FALSE only when a disk object
// cannot be allocated.
int EnumerateDisks();

// The map's disk of number `disk & 0xFF`, or null.
CLogicDiskInfo *FindLogicDiskInfo(unsigned disk);
// The disks without removable media (or all disks), in ascending number. TRUE.
int GetUsableDiskList(std::vector<CLogicDiskInfo *> &out);
int GetAllDiskList(std::vector<CLogicDiskInfo *> &out);

// Zeroes and refills both tables from the map: one LogicDISK per disk, one LogicDRIVE per
// partition and free-space gap, Id numbered from 1 across disks. FALSE for a disk number of 64
// or more, and when the drive table's 50 records do not hold every record (the rest is left
// out and logged).
int RebuildDriveTables();
