// What the disk views' tests share: records and disk sizes set straight into the program's
// tables for the model tests, and fixture machines whose disks the disk model reads.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "duplora/app/diskviews/disk_bars.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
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

// What a partition's first sector shows.
enum class Content { None, Ntfs, Fat32, Exfat, Refs, BitLocker };

// One disk of a fixture machine: a partitioned image (or a blank one), its identity and the
// file systems stamped into its partitions (by index into image.partitions).
struct FixtureDisk {
  fixture::DiskImageSpec image;
  bool blank = false;
  plat::BusType bus = plat::BusType::Sata;
  bool removable = false;
  bool ssd = false;
  std::string model = "Test Disk";
  std::vector<std::pair<int, Content>> contents;
};

inline fixture::PartitionSpec Part(uint64_t mib, const char *type, uint64_t attributes = 0) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.gpt_attributes = attributes;
  return p;
}

// A GPT disk of `mib` MiB with one NTFS basic data partition.
inline FixtureDisk GptDataDisk(uint64_t mib = 64, uint32_t sectorSize = 512) {
  FixtureDisk d;
  d.image.size_mib = mib;
  d.image.sector_size = sectorSize;
  d.image.partitions = {Part(8, "ef00"), Part(16, "0c01"), Part(24, "0700")};
  d.contents = {{0, Content::Fat32}, {2, Content::Ntfs}};
  return d;
}

// An MBR disk with one NTFS primary.
inline FixtureDisk MbrDataDisk(uint64_t mib = 64, uint32_t signature = 0x1234ABCD) {
  FixtureDisk d;
  d.image.style = fixture::TableStyle::Mbr;
  d.image.size_mib = mib;
  d.image.mbr_signature = signature;
  d.image.partitions = {Part(32, "07")};
  d.contents = {{0, Content::Ntfs}};
  return d;
}

// A machine folder whose disks the disk model reads; the model is built by Build().
class MachineTest : public uitest::UiTest {
protected:
  void TearDown() override {
    GetLogicDiskMap().Clear();
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    g_TargetIsGpt = 0;
    g_SourceIsGpt = 0;
    machine_.reset();
  }

  void Build(const std::vector<FixtureDisk> &disks,
             const std::vector<plat::VolumeSpec> &volumes = {}, bool rebuildModel = true) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    GetLogicDiskMap().Clear();
    machine_.reset();
    machine_ = std::make_unique<coretest::MachineScope>(name);
    plat::Machine machine;
    machine.time_scale = 0;
    for (size_t i = 0; i < disks.size(); ++i) {
      const FixtureDisk &d = disks[i];
      const auto image = machine_->Image(static_cast<int>(i));
      std::vector<fixture::PlacedPartition> placed;
      if (d.blank) {
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, d.image.size_mib << 20);
      } else {
        auto made = fixture::make_disk_image(image, d.image);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
        if (made.ok())
          placed = made.value();
      }
      auto spec = fixture::machine_disk(image, d.model, "SN-" + std::to_string(i), d.bus,
                                        d.image.sector_size);
      spec.removable = d.removable;
      spec.ssd = d.ssd;
      machine.disks.push_back(spec);
      for (const auto &[index, content] : d.contents)
        if (index < static_cast<int>(placed.size()))
          Stamp(static_cast<int>(i), placed[static_cast<size_t>(index)].offset, content,
                d.image.sector_size);
    }
    plat::VolumeSpec c;
    c.letter = 'C';
    c.folder = machine_->dir() / "sysroot";
    machine.volumes.push_back(c);
    for (const auto &v : volumes)
      machine.volumes.push_back(v);
    auto written = fixture::write_machine_folder(machine_->dir(), machine);
    ASSERT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text());
    plat::reset_machine();
    if (rebuildModel) {
      ASSERT_EQ(EnumerateDisks(), 1);
      RebuildDriveTables();
    }
  }

  void Stamp(int disk, uint64_t offset, Content content, uint32_t sectorSize) {
    using parttest::Boot;
    switch (content) {
    case Content::Ntfs:
      parttest::StampBoot(*machine_, disk, offset, Boot::Ntfs, sectorSize);
      break;
    case Content::Fat32:
      parttest::StampBoot(*machine_, disk, offset, Boot::Fat32, sectorSize);
      break;
    case Content::Exfat:
      parttest::StampBoot(*machine_, disk, offset, Boot::Exfat, sectorSize);
      break;
    case Content::Refs:
    case Content::BitLocker: {
      std::vector<uint8_t> s(sectorSize, 0);
      const char *id = content == Content::Refs ? "\0\0\0ReFS\0\0\0\0" : "\xEB\x58\x90-FVE-FS-";
      std::memcpy(s.data(), id, 11);
      s[510] = 0x55;
      s[511] = 0xAA;
      machine_->PutImageBytes(disk, offset, s);
      break;
    }
    case Content::None:
      break;
    }
  }

  std::unique_ptr<coretest::MachineScope> machine_;
};

} // namespace dvtest
