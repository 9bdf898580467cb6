// A source and a target disk on a test machine (time scale 0) for the tests of the target's
// table, erase and layout steps: images laid out by fdisk, the disk model's tables filled from
// them, record lists carrying open disk handles, and the table checks of sgdisk and sfdisk at
// 512 and 4096-byte sectors (a 4096-byte image is checked through a loop device of that sector
// size, since the tools take a plain file's sectors as 512 bytes).
#pragma once

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace targettest {

inline std::string TestName() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char &c : name)
    if (c == '/')
      c = '_';
  return name;
}

// A tool's output for an image, through a loop device of the image's sector size when that
// is not 512. nullopt when no loop device can be had.
inline std::optional<fixture::ToolRun>
RunOnImage(std::vector<std::string> argv, const std::filesystem::path &image, uint32_t sectorSize) {
  if (sectorSize == 512) {
    argv.push_back(image.string());
    return fixture::run_tool(argv);
  }
  auto attach = fixture::run_tool(
      {"losetup", "-r", "-b", std::to_string(sectorSize), "-f", "--show", image.string()});
  if (attach.status != 0)
    return std::nullopt;
  std::string device = attach.output.substr(0, attach.output.find('\n'));
  argv.push_back(device);
  auto run = fixture::run_tool(argv);
  fixture::run_tool({"losetup", "-d", device});
  return run;
}

inline void ExpectSgdiskClean(const std::filesystem::path &image, uint32_t sectorSize) {
  auto run = RunOnImage({"sgdisk", "-v"}, image, sectorSize);
  if (!run) {
    ADD_FAILURE() << "no loop device for a " << sectorSize << "-byte image";
    return;
  }
  EXPECT_NE(run->output.find("No problems found"), std::string::npos) << run->output;
  EXPECT_EQ(run->output.find("Problem:"), std::string::npos) << run->output;
}

inline void ExpectSfdiskClean(const std::filesystem::path &image, uint32_t sectorSize) {
  auto run = RunOnImage({"sfdisk", "--verify"}, image, sectorSize);
  if (!run) {
    ADD_FAILURE() << "no loop device for a " << sectorSize << "-byte image";
    return;
  }
  EXPECT_EQ(run->status, 0) << run->output;
  for (const char *bad : {"overlap", "Overlap", "exceeds", "out of", "crosses", "corrupt"})
    EXPECT_EQ(run->output.find(bad), std::string::npos) << bad << "\n" << run->output;
}

// The (first, last) sectors of partition `number` as `sgdisk -p` lists them.
inline std::pair<uint64_t, uint64_t> SgdiskRange(const std::string &listing, unsigned number) {
  for (const auto &entry : parttest::SgdiskEntries(listing))
    if (entry.number == number)
      return {entry.first, entry.last};
  return {0, 0};
}

// Disk 0 the source, disk 1 the target.
class TwoDisks {
public:
  TwoDisks(uint64_t sourceBytes, uint64_t targetBytes, uint32_t sectorSize = 512,
           std::vector<plat::Fault> targetFaults = {}) {
    coretest::TestDisk source, target;
    source.bytes = sourceBytes;
    source.sectorSize = sectorSize;
    target.bytes = targetBytes;
    target.sectorSize = sectorSize;
    target.faults = std::move(targetFaults);
    scope.emplace(TestName(), std::vector<coretest::TestDisk>{source, target}, 0.0);
    sectorSize_ = sectorSize;
  }
  ~TwoDisks() {
    Close();
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    GetLogicDiskMap().Clear();
    GetSettings()->EnableClone = 0;
  }

  // Lays disk `disk` out (the spec's sector size is set to the machine's).
  bool Layout(int disk, fixture::DiskImageSpec spec) {
    spec.sector_size = sectorSize_;
    spec.size_mib = std::filesystem::file_size(scope->Image(disk)) >> 20;
    auto made = fixture::make_disk_image(scope->Image(disk), spec);
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return false;
    }
    placed[disk] = *made;
    plat::reset_machine();
    return true;
  }

  // Lays disk `disk` out GPT with one 40 MiB basic-data partition holding a FAT32 volume whose
  // one file "a.txt" holds `text`, and answers that volume as the machine lists it, with the
  // letter Windows gives it by itself. kNotSupported where a tool or a loop device is missing
  // (DUPLORA_ASSERT_FIXTURE skips the test then).
  plat::Result<plat::letters::VolumeEntry> LayoutFat32Volume(int disk, const std::string &text) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 40;
    spec.partitions[0].type = "0700";
    if (!Layout(disk, spec))
      return plat::Error{plat::kGenFailure, "the layout of disk " + std::to_string(disk)};
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Fat32;
    content.entries = {fixture::file_entry("a.txt", text)};
    if (auto made = fixture::make_volume(Image(disk), sectorSize_, placed[disk][0], content); !made)
      return made.error();
    // The letter table follows the file system now on the partition.
    plat::reset_machine();
    auto volume = plat::letters::volume_at(disk, placed[disk][0].offset);
    if (volume && volume->letter == 0)
      return plat::Error{plat::kGenFailure,
                         "the FAT32 volume of disk " + std::to_string(disk) + " got no letter"};
    return volume;
  }

  // Rewrites machine.json after `edit` changed the machine as it stands.
  void EditMachine(const std::function<void(plat::Machine &)> &edit) {
    auto current = plat::current_machine();
    ASSERT_TRUE(current.ok());
    plat::Machine m = **current;
    edit(m);
    auto written = fixture::write_machine_folder(scope->dir(), m);
    ASSERT_TRUE(written.ok()) << written.error().text();
    plat::reset_machine();
  }

  // Fills the disk model's tables and the two lists (disk 0 source, disk 1 target as a copy of
  // the source's records unless given), each record carrying its disk's open handle.
  void Load(const std::vector<LogicDRIVE> *target = nullptr) {
    Close();
    GetLogicDiskMap().Clear();
    ASSERT_TRUE(EnumerateDisks());
    ASSERT_TRUE(RebuildDriveTables());
    sourceHandle = OpenPhysicalDrive(0);
    targetHandle = OpenPhysicalDrive(1);
    ASSERT_NE(sourceHandle, nullptr);
    ASSERT_NE(targetHandle, nullptr);
    source.assign(kMaxLogicDrives, LogicDRIVE{});
    this->target.assign(kMaxLogicDrives, LogicDRIVE{});
    sourceCount = GetDiskPartitions(0, source.data());
    if (target != nullptr) {
      this->target = *target;
      this->target.resize(kMaxLogicDrives);
    } else {
      for (int i = 0; i < sourceCount; ++i) {
        this->target[i] = source[i];
        this->target[i].DiskByte = 0x81;
      }
    }
    for (int i = 0; i < kMaxLogicDrives; ++i) {
      if (source[i].DiskByte != 0)
        source[i].DiskHandleRef = reinterpret_cast<uintptr_t>(sourceHandle);
      if (this->target[i].DiskByte != 0)
        this->target[i].DiskHandleRef = reinterpret_cast<uintptr_t>(targetHandle);
    }
  }

  void Close() {
    ClosePhysicalDrive(sourceHandle);
    ClosePhysicalDrive(targetHandle);
    sourceHandle = targetHandle = nullptr;
  }

  std::vector<uint8_t> Sector(int disk, uint64_t sector) const {
    return scope->ImageBytes(disk, sector * sectorSize_, sectorSize_);
  }
  uint64_t Sectors(int disk) const {
    return std::filesystem::file_size(scope->Image(disk)) / sectorSize_;
  }
  uint32_t SectorSize() const { return sectorSize_; }
  std::filesystem::path Image(int disk) const { return scope->Image(disk); }

  std::optional<coretest::MachineScope> scope;
  DiskHandle sourceHandle = nullptr;
  DiskHandle targetHandle = nullptr;
  std::vector<LogicDRIVE> source, target;
  int sourceCount = 0;
  std::vector<fixture::PlacedPartition> placed[2];

private:
  uint32_t sectorSize_ = 512;
};

} // namespace targettest
