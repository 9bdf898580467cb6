// Disk model tables written by hand for the layout page's model tests: a source disk 0 and a
// target disk 1 with chosen sizes and sector sizes, and partition records in g_LogicDriveTable,
// on a test machine whose C: is the running Windows.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/app/layoutpage/layout_model.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"

namespace layouttest {

constexpr uint64_t kMiB = 1ull << 20;

struct Part {
  uint64_t startMib = 0;
  uint64_t mib = 0;
  uint8_t type = 0x07; // MBR type; 0 with a GUID on GPT
  char letter = 0;
  int fs = kFsNtfs;
  int kind = kDriveMbr;
  uint64_t usedMib = 0;
  bool active = false;
  bool logical = false;
  GuidBytes typeGuid{};
};

inline Part Ntfs(uint64_t at, uint64_t mib, char letter, uint64_t used) {
  Part p;
  p.startMib = at;
  p.mib = mib;
  p.letter = letter;
  p.usedMib = used;
  return p;
}
inline Part Gpt(const GuidBytes &type, int kind, uint64_t at, uint64_t mib) {
  Part p;
  p.startMib = at;
  p.mib = mib;
  p.type = 0;
  p.fs = kFsNone;
  p.kind = kind;
  p.typeGuid = type;
  return p;
}

class LayoutTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<coretest::MachineScope>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    g_SearchWindows64 = 1;
    g_KeepPartitionStyle = 1;
    g_AlignFirstPartition = 0;
    g_MoveRecoveryFirst = 0;
    g_ResizeToTarget = 0;
    g_ResizeForced = 0;
    g_WindowsPartitionIndex = -1;
    g_CreateEfiSystemPartition = 0;
    g_CopyTaskCount = 0;
    GetExcludeConfig()->ExclusionEnabled = 0;
    GetExcludeConfig()->ClearExcludePathList();
  }
  void TearDown() override {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    machine_.reset();
  }

  // Disk n of `bytes` bytes with `sectorSize`-byte sectors in the given style.
  void Disk(int n, uint64_t bytes, uint32_t sectorSize, bool gpt) {
    LogicDISK &d = g_LogicDiskTable[n];
    d.DiskByte = static_cast<uint16_t>(0x80 + n);
    d.BytesPerSector = sectorSize;
    d.TotalSectors = bytes / sectorSize;
    d.TracksPerCylinder = 255;
    d.SectorsPerTrack = 63;
    d.Cylinders = static_cast<uint32_t>(d.TotalSectors / (255 * 63));
    gpt_[n] = gpt;
  }
  // Appends the records of disk n (in order) to the drive table, with gaps rebuilt as the disk
  // model lists them.
  void Parts(int n, const std::vector<Part> &parts) {
    const uint32_t b = g_LogicDiskTable[n].BytesPerSector;
    const uint64_t perMib = kMiB / b;
    int at = 0;
    while (at < kMaxLogicDrives && g_LogicDriveTable[at].DiskByte != 0)
      ++at;
    LogicDRIVE list[kMaxLogicDrives] = {};
    int count = 0;
    for (const Part &p : parts) {
      LogicDRIVE &r = list[count++];
      r.Kind = p.kind;
      r.DiskByte = static_cast<uint8_t>(0x80 + n);
      r.DriveLetter = static_cast<uint8_t>(p.letter);
      r.PartitionType = p.type;
      r.FileSystem = p.fs;
      r.StartSector = p.startMib * perMib;
      r.SectorCount = p.mib * perMib;
      r.NewSectorCount = r.SectorCount;
      r.UsedSectors = p.usedMib * perMib;
      r.FreeSectors = r.SectorCount - r.UsedSectors;
      r.BootFlag = p.active ? 0x80 : 0;
      r.IsLogical = p.logical ? 1 : 0;
      if (gpt_[n]) {
        std::copy(p.typeGuid.begin(), p.typeGuid.end(), r.TypeGuid);
        if (p.type != 0 && std::all_of(r.TypeGuid, r.TypeGuid + 16, [](uint8_t x) { return !x; }))
          std::copy(kGuidBasicData.begin(), kGuidBasicData.end(), r.TypeGuid);
        plat::Guid g;
        GenerateGuid(&g);
        std::memcpy(r.UniqueGuid, g.bytes.data(), 16);
      }
    }
    RebuildFreeSpaceEntries(list, &count, GetDiskSectorCount(n, gpt_[n] ? 1 : 0), gpt_[n]);
    for (int i = 0; i < count && at < kMaxLogicDrives; ++i, ++at) {
      g_LogicDriveTable[at] = list[i];
      g_LogicDriveTable[at].Id = at + 1;
    }
  }
  // A model for disks 0 -> 1 in the copy mode.
  void Plan(int copyMode, bool sourceGpt, bool targetGpt) {
    model_.copyMode = copyMode;
    model_.customSet = 0;
    model_.sourceDisk = 0;
    model_.targetDisk = 1;
    model_.tasks = g_CopyTaskList;
    model_.taskCount = &g_CopyTaskCount;
    g_SourceIsGpt = sourceGpt ? 1 : 0;
    g_TargetIsGpt = targetGpt ? 1 : 0;
    g_KeepPartitionStyle = (copyMode == kModeAdd || sourceGpt == targetGpt) ? 1 : 0;
    g_ReplaceTargetLayout = copyMode == kModeAdd ? 0 : 1;
  }
  // The working record of a letter in the test's model (or in `model`); -1 none.
  int IndexOfLetter(char letter, const CTargetLayoutModel *model = nullptr) const {
    const CTargetLayoutModel &m = model ? *model : model_;
    for (int i = 0; i < m.workingCount; ++i)
      if (m.working[i].DriveLetter == static_cast<uint8_t>(letter))
        return i;
    return -1;
  }

  CTargetLayoutModel model_;
  bool gpt_[kMaxLogicDisks] = {};
  std::unique_ptr<coretest::MachineScope> machine_;
};

} // namespace layouttest
