// What the disk views' tests share: records and disk sizes set straight into the program's
// tables for the model tests, and fixture machines whose disks the disk model reads.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "duplora/app/diskviews/disk_bars.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/copyrun/copy_progress.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/logic_records.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace dvtest {

// A record of disk `disk` as the drive table holds it.
inline LogicDRIVE Rec(int disk, uint64_t start, uint64_t length, char letter, uint8_t type,
                      int32_t fs = -1) {
  LogicDRIVE d{};
  d.DiskByte = static_cast<uint8_t>(0x80 + disk);
  d.StartSector = start;
  d.SectorCount = length;
  d.NewSectorCount = length;
  d.DriveLetter = static_cast<uint8_t>(letter);
  d.PartitionType = type;
  if (fs < 0)
    fs = type == 7 ? kFsNtfs : (type == 0x0B || type == 0x0C) ? kFsFat32 : kFsNone;
  d.FileSystem = fs;
  d.Kind = type == 0 ? kDriveFreeSpace : kDriveMbr;
  return d;
}

// Model tests on the tables: every test starts from empty tables, an MBR target style and a
// machine without disks (so volume labels are looked up on no real drive).
class TablesTest : public uitest::UiTest {
protected:
  void SetUp() override {
    machine_ = std::make_unique<coretest::MachineScope>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    g_TargetIsGpt = 0;
    g_LayoutOverflow = 0;
    ForgetBarVolumeLabels();
  }
  void TearDown() override {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    g_TargetIsGpt = 0;
    g_LayoutOverflow = 0;
    machine_.reset();
  }
  // Disk `disk` of `total` sectors; `targetGpt` sets the planned target style.
  static void SetDisk(int disk, uint64_t total, uint32_t bytesPerSector = 512,
                      bool targetGpt = false) {
    LogicDISK &d = g_LogicDiskTable[disk];
    d.DiskByte = static_cast<uint16_t>(0x80 + disk);
    d.TotalSectors = total;
    d.BytesPerSector = bytesPerSector;
    d.TracksPerCylinder = 255;
    d.SectorsPerTrack = 63;
    g_TargetIsGpt = targetGpt ? 1 : 0;
  }

  std::unique_ptr<coretest::MachineScope> machine_;
};

} // namespace dvtest
