// The seven-pass legacy builder of the drive tables on a test machine: an MBR disk with a FAT32
// volume, an unformatted NTFS-typed partition and an extended partition with two logical drives
// (one FAT-typed without a boot signature), a GPT disk, a disk of 150 MiB that is left out, an
// unpartitioned disk and a disk formatted whole; letters from MountedDevices; the note; pass 1
// alone; a GPT that cannot be read; a FAT larger than its partition; the 50-record bound of the
// table helpers.
#include "duplora/diskmodel/legacy_drive_table.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kSignature = 0x0BAD0C0D;

// A packed field by value (gtest binds its arguments to references).
template <class T> T V(T field) { return field; }

fixture::PartitionSpec Part(uint64_t mib, const char *type, bool active = false,
                            std::optional<uint64_t> logicalStartMib = std::nullopt) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.active = active;
  p.logical = logicalStartMib.has_value();
  p.start_mib = logicalStartMib;
  return p;
}

class LegacyDriveTable : public ::testing::Test {
protected:
  void TearDown() override {
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    g_NoCheckDetail = 0;
    machine_.reset();
  }

  // Disks 0 to 4 as the file's head says. False with why_ when a tool is missing.
  bool Build() {
    for (const char *tool : {"sfdisk", "sgdisk", "mkfs.fat"})
      if (!fixture::have_tool(tool)) {
        why_ = std::string(tool) + " is not installed";
        skip_ = true;
        return false;
      }
    std::vector<coretest::TestDisk> disks;
    for (uint64_t mib : {256, 200, 150, 190, 200}) {
      disks.emplace_back();
      disks.back().bytes = mib * kMiB;
    }
    machine_.emplace(std::string("LegacyDriveTable_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     disks, 0.0);
    fixture::DiskImageSpec mbr;
    mbr.style = fixture::TableStyle::Mbr;
    mbr.size_mib = 256;
    mbr.mbr_signature = kSignature;
    mbr.partitions = {Part(40, "0c", true), Part(32, "07"), Part(96, "05"),
                      Part(16, "06", false, 74), Part(16, "07", false, 91)};
    auto placed = fixture::make_disk_image(machine_->Image(0), mbr);
    if (!placed) {
      why_ = placed.error().text();
      return false;
    }
    placed_ = *placed;
    fixture::VolumeContent fat;
    fat.kind = fixture::FsKind::Fat32;
    fat.entries = {fixture::file_entry("data.bin", std::string(300000, 'x'))};
    if (auto st = fixture::make_volume(machine_->Image(0), 512, placed_[0], fat); !st) {
      why_ = st.error().text();
      return false;
    }
    fixture::DiskImageSpec gpt;
    gpt.size_mib = 200;
    gpt.partitions = {Part(32, "0700")};
    fixture::DiskImageSpec small;
    small.style = fixture::TableStyle::Mbr;
    small.size_mib = 150;
    small.partitions = {Part(32, "07")};
    if (!fixture::make_disk_image(machine_->Image(1), gpt) ||
        !fixture::make_disk_image(machine_->Image(2), small))
      return false;
    // Disk 4: one FAT32 volume from sector 0, no partition table.
    if (auto st = fixture::make_volume(machine_->Image(4), 512,
                                       fixture::PlacedPartition{1, 0, 200 * kMiB}, fat);
        !st) {
      why_ = st.error().text();
      return false;
    }
    plat::reset_machine();
    return true;
  }

  // The records of a disk byte, in table order.
  static std::vector<LogicDRIVE> Records(uint8_t diskByte) {
    std::vector<LogicDRIVE> out;
    for (const LogicDRIVE &r : g_LogicDriveTable)
      if (r.DiskByte == diskByte)
        out.push_back(r);
    return out;
  }

  std::optional<coretest::MachineScope> machine_;
  std::vector<fixture::PlacedPartition> placed_;
  std::string why_;
  bool skip_ = false;
};

#define NEED(ok) DUPLORA_NEED(ok, why_, skip_)

TEST_F(LegacyDriveTable, SevenPassesOnMbrGptBlankAndWholeDiskVolumes) {
  NEED(Build());
  // The FAT32 volume's letter as the running system records it.
  char fatLetter = 0;
  if (auto volumes = plat::letters::volumes())
    for (const auto &v : *volumes)
      if (v.disk == 0 && v.partition.offset == placed_[0].offset)
        fatLetter = v.letter;
  ASSERT_NE(fatLetter, 0);
  std::vector<uint8_t> record(12);
  plat::put_le32(record.data(), kSignature);
  plat::put_le64(record.data() + 4, placed_[0].offset);
  auto key =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, "SYSTEM\\MountedDevices");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_value(std::string("\\DosDevices\\") + fatLetter + ":",
                             plat::registry::kRegBinary, record)
                  .ok());

  std::vector<std::string> notes;
  int takenDown = 0;
  ASSERT_EQ(BuildDriveTablesLegacy([&](const std::string &text) -> std::function<void()> {
              notes.push_back(text);
              return [&] { ++takenDown; };
            }),
            1);
  EXPECT_EQ(notes, std::vector<std::string>{kLegacyReadingText});
  EXPECT_EQ(takenDown, 1);
  EXPECT_EQ(g_LegacySectorBuffer, nullptr) << "released at the end";

  // Disks: 150 MiB is left out; the others are entered with their geometry and sector 0.
  EXPECT_EQ(V(g_LogicDiskTable[0].DiskByte), 0x80);
  EXPECT_EQ(V(g_LogicDiskTable[1].DiskByte), 0x81);
  EXPECT_EQ(V(g_LogicDiskTable[2].DiskByte), 0);
  EXPECT_EQ(V(g_LogicDiskTable[3].DiskByte), 0x83);
  EXPECT_EQ(V(g_LogicDiskTable[4].DiskByte), 0x84);
  EXPECT_EQ(V(g_LogicDiskTable[0].TotalSectors), 256 * kMiB / 512);
  EXPECT_EQ(V(g_LogicDiskTable[0].TracksPerCylinder), 255u);
  EXPECT_EQ(plat::le32(g_LogicDiskTable[0].Sector0 + 440), kSignature);
  EXPECT_EQ(g_LegacyDiskCount, 4);
  EXPECT_TRUE(Records(0x82).empty());

  // Ids are table positions from 0.
  for (int i = 0; i < kMaxLogicDrives; ++i)
    ASSERT_EQ(V(g_LogicDriveTable[i].Id), i);

  const uint64_t gapOffset = IsWindowsVersionOrLater(6, 0, 0) ? 2048 : 63;
  const auto d0 = Records(0x80);
  ASSERT_GE(d0.size(), 6u);
  // The FAT32 volume: its letter from MountedDevices, its used sectors from its FAT, boot-only.
  EXPECT_EQ(V(d0[0].StartSector), placed_[0].offset / 512);
  EXPECT_EQ(V(d0[0].PartitionType), 0x0C);
  EXPECT_EQ(V(d0[0].FileSystem), kFsFat32);
  EXPECT_EQ(V(d0[0].DriveLetter), static_cast<uint8_t>(fatLetter));
  EXPECT_EQ(V(d0[0].Kind), kDriveBootNotWindows);
  EXPECT_GT(V(d0[0].UsedSectors), 300000u / 512);
  EXPECT_LT(V(d0[0].UsedSectors), 40 * kMiB / 512 / 4);
  EXPECT_EQ(V(d0[0].FreeSectors), V(d0[0].SectorCount) - V(d0[0].UsedSectors));
  EXPECT_EQ(d0[0].Bpb[0], 0x00) << "bytes per sector 512, low byte";
  EXPECT_EQ(d0[0].Bpb[1], 0x02);
  // The unformatted NTFS-typed partition: a type whose boot sector names nothing.
  EXPECT_EQ(V(d0[1].PartitionType), 0x07);
  EXPECT_EQ(V(d0[1].FileSystem), kDriveUnknownFs);
  EXPECT_EQ(V(d0[1].DriveLetter), 0) << "placeholders are cleared by the letters pass";
  // The container and its two logical drives.
  EXPECT_EQ(V(d0[2].PartitionType), 0x05);
  EXPECT_EQ(V(d0[3].PartitionType), 0x06);
  EXPECT_EQ(V(d0[3].StartSector), placed_[3].offset / 512);
  EXPECT_EQ(V(d0[3].SectorCount), placed_[3].length / 512);
  EXPECT_EQ(V(d0[3].IsLogical), 1);
  EXPECT_EQ(V(d0[3].Kind), kDriveUnknownFs) << "FAT-typed without a boot signature";
  EXPECT_NE(V(d0[3].EbrSector), 0u);
  EXPECT_EQ(V(d0[4].PartitionType), 0x07);
  EXPECT_EQ(V(d0[4].StartSector), placed_[4].offset / 512);
  EXPECT_EQ(V(d0[4].IsLogical), 1);
  EXPECT_EQ(V(d0[2].UsedSectors), V(d0[3].SectorCount) + V(d0[4].SectorCount));
  // Trailing gaps: the container's tail (a logical gap) and the rest of the disk.
  const uint64_t containerEnd = V(d0[2].StartSector) + V(d0[2].SectorCount);
  ASSERT_EQ(d0.size(), 7u);
  EXPECT_EQ(V(d0[5].PartitionType), 0);
  EXPECT_EQ(V(d0[5].StartSector), V(d0[4].StartSector) + V(d0[4].SectorCount));
  EXPECT_EQ(V(d0[5].StartSector) + V(d0[5].SectorCount), containerEnd);
  EXPECT_EQ(V(d0[5].IsLogical), 1);
  EXPECT_EQ(V(d0[6].StartSector), containerEnd);
  EXPECT_EQ(V(d0[6].StartSector) + V(d0[6].SectorCount), 256 * kMiB / 512);
  EXPECT_EQ(V(d0[6].Kind), 0);
  EXPECT_EQ(V(d0[6].FreeSectors), V(d0[6].SectorCount));

  // The GPT disk: its partition with its GUID, then a gap of kind 0.
  const auto d1 = Records(0x81);
  ASSERT_EQ(d1.size(), 2u);
  EXPECT_EQ(V(d1[0].StartSector), 2048u);
  EXPECT_NE(d1[0].UniqueGuid[0] | d1[0].UniqueGuid[15], 0);
  EXPECT_EQ(V(d1[1].PartitionType), 0);
  EXPECT_EQ(V(d1[1].Kind), 0);

  // The unpartitioned disk: one record over the disk from the gap offset.
  const auto d3 = Records(0x83);
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(V(d3[0].StartSector), gapOffset);
  EXPECT_EQ(V(d3[0].SectorCount), 190 * kMiB / 512 - gapOffset);
  EXPECT_EQ(V(d3[0].FileSystem), kFsNtfs);

  // The disk formatted whole: one record from sector 0.
  const auto d4 = Records(0x84);
  ASSERT_EQ(d4.size(), 1u);
  EXPECT_EQ(V(d4[0].StartSector), 0u);
  EXPECT_EQ(V(d4[0].SectorCount), 200 * kMiB / 512);
  EXPECT_EQ(V(d4[0].Kind), 13);
  EXPECT_EQ(V(d4[0].PartitionType), 0x0C);
  EXPECT_EQ(V(d4[0].FileSystem), kFsFat32);
  EXPECT_GT(V(d4[0].UsedSectors), 0u);
}

TEST_F(LegacyDriveTable, WithoutDetailOnlyTheDisksAreEntered) {
  NEED(Build());
  g_NoCheckDetail = 1;
  ASSERT_EQ(BuildDriveTablesLegacy(), 1);
  EXPECT_EQ(V(g_LogicDiskTable[0].DiskByte), 0x80);
  EXPECT_EQ(V(g_LogicDiskTable[4].DiskByte), 0x84);
  EXPECT_EQ(CountDriveRecords(), 0);
}

TEST_F(LegacyDriveTable, AnUnreadableGptIsReportedOncePerDisk) {
  NEED(Build());
  // Both GPT headers of disk 1 wiped; the protective MBR stays.
  std::vector<uint8_t> zero(512, 0);
  machine_->PutImageBytes(1, 512, zero);
  machine_->PutImageBytes(1, 200 * kMiB - 512, zero);
  std::vector<std::string> boxes;
  plat::set_handler([&](const plat::Question &q) -> std::optional<plat::Answer> {
    boxes.push_back(q.text);
    return std::nullopt;
  });
  ASSERT_EQ(BuildDriveTablesLegacy(), 1);
  plat::set_handler({});
  EXPECT_EQ(boxes, std::vector<std::string>{"ディスク1 のGPTの情報が取得できませんでした。"});
  EXPECT_EQ(V(g_LogicDiskTable[1].DiskByte), 0x81);
  // Without partitions the disk gets the blank record.
  const auto d1 = Records(0x81);
  ASSERT_EQ(d1.size(), 1u);
  EXPECT_EQ(V(d1[0].FileSystem), kFsNtfs);
}

// A damaged BPB that claims a FAT far larger than its partition: the FAT is not read (nor a
// buffer of its claimed size allocated) and the volume stays unmeasured.
TEST_F(LegacyDriveTable, AFatLargerThanItsPartitionIsNotRead) {
  NEED(Build());
  std::vector<uint8_t> sectorsPerFat(4);
  plat::put_le32(sectorsPerFat.data(), 0x7FFFFFF0);
  machine_->PutImageBytes(0, placed_[0].offset + 36, sectorsPerFat);
  ASSERT_EQ(BuildDriveTablesLegacy(), 1);
  const auto d0 = Records(0x80);
  ASSERT_FALSE(d0.empty());
  EXPECT_EQ(V(d0[0].PartitionType), 0x0C);
  EXPECT_EQ(V(d0[0].UsedSectors), 0u);
}

TEST_F(LegacyDriveTable, TableHelpersStayWithinFiftyRecords) {
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    g_LogicDriveTable[i].DiskByte = 0x80;
    g_LogicDriveTable[i].StartSector = static_cast<uint64_t>(i) * 100;
  }
  g_LogicDriveTable[3].UniqueGuid[0] = 9;
  EXPECT_EQ(CountDriveRecords(), 50);
  EXPECT_EQ(InsertBlankDriveRecord(3), 0) << "a full table takes no record";
  EXPECT_EQ(V(g_LogicDriveTable[49].StartSector), 4900u);
  EXPECT_EQ(RemoveDriveRecord(0), 1);
  EXPECT_EQ(CountDriveRecords(), 49);
  EXPECT_EQ(V(g_LogicDriveTable[0].StartSector), 100u);
  EXPECT_EQ(InsertBlankDriveRecord(2), 1);
  // The record at the index is kept in both places, the first without its GUID.
  EXPECT_EQ(V(g_LogicDriveTable[2].StartSector), 300u);
  EXPECT_EQ(V(g_LogicDriveTable[3].StartSector), 300u);
  EXPECT_EQ(g_LogicDriveTable[2].UniqueGuid[0], 0);
  EXPECT_EQ(g_LogicDriveTable[3].UniqueGuid[0], 9);
  EXPECT_EQ(CountDriveRecords(), 50);
  EXPECT_EQ(InsertBlankDriveRecord(51), 0);
  EXPECT_EQ(InsertBlankDriveRecord(-1), 0);
  g_LogicDriveTable[10].DiskByte = 0;
  EXPECT_EQ(CountDriveRecords(), 10);
  EXPECT_EQ(CountUsedDriveRecords(), 10);
  g_LogicDriveTable[10].PartitionType = 7;
  EXPECT_EQ(CountUsedDriveRecords(), 50);
  g_LogicDiskTable[5].DiskByte = 0x85;
  EXPECT_EQ(FindDiskRecordIndex(0x85), 5);
  EXPECT_EQ(FindDiskRecordIndex(0x86), -1);
}

} // namespace
