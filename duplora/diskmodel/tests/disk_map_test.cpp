// Tests of the disk reader, the disk map and the drive-table rebuild on a fixture machine,
// checked against what sfdisk reports of the same images.
#include "duplora/diskmodel/disk_map.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/diskmodel/boot_sector_queries.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"

using coretest::MachineScope;
using coretest::TestDisk;
using fixture::DiskImageSpec;
using fixture::PartitionSpec;
using fixture::TableStyle;
using parttest::Boot;

namespace {

// Sizes and starts are in MiB. Without a start, MakeImage chooses the place, and callers read it
// back from the offsets it returns.
PartitionSpec Part(uint64_t mib, const char *type, const char *name = "",
                   std::optional<uint64_t> start = std::nullopt, bool logical = false) {
  PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.name = name;
  p.start_mib = start;
  p.logical = logical;
  return p;
}

TestDisk Disk(uint64_t bytes, uint32_t sectorSize = 512, std::vector<plat::Fault> faults = {}) {
  TestDisk d;
  d.bytes = bytes;
  d.sectorSize = sectorSize;
  d.faults = std::move(faults);
  return d;
}

// Records of one disk from the rebuilt table.
std::vector<LogicDRIVE> Records(int disk) {
  // GetDiskPartitions fills a caller-owned array, so the vector starts at the table's full
  // capacity and is then cut to the returned count. A disk without records gives an empty vector.
  std::vector<LogicDRIVE> out(kMaxLogicDrives);
  out.resize(static_cast<size_t>(GetDiskPartitions(disk, out.data())));
  return out;
}

// The CHS fields as the record computes them on a 255-head, 63-sector geometry.
void ExpectChs(const LogicDRIVE &r) {
  // The end fields describe the last sector that belongs to the partition, hence the minus one.
  // Unary plus hands gtest a temporary value instead of the record's field, and it turns byte
  // fields into int.
  const uint64_t last = r.StartSector + r.SectorCount - 1;
  // Start sector 2048 gives 2048 / 63 = 32, so head 32 and cylinder 0. The remainder is 32, and
  // since sectors in a track count from 1, the sector field is 33.
  EXPECT_EQ(+r.StartHead, (+r.StartSector / 63) % 255);
  EXPECT_EQ(+r.StartCylinder, +r.StartSector / (63 * 255));
  EXPECT_EQ(+r.StartSectorInTrack, +r.StartSector % 63 + 1);
  EXPECT_EQ(+r.EndHead, (last / 63) % 255);
  EXPECT_EQ(+r.EndCylinder, last / (63 * 255));
}

// The order of the disks given to MachineScope fixes their numbers: 0 is GPT, 1 is MBR with
// logical drives, 2 has 4096-byte sectors, 3 stays empty, 4 has a damaged GPT and 5 fails to read.
class DiskMapMachine : public ::testing::Test {
protected:
  void SetUp() override {
    // The fault range includes both ends, so only sector 0 fails. The rest of disk 5 could be
    // read, which shows that losing the first sector alone keeps a disk out of the map.
    plat::Fault fault;
    fault.first_lba = 0;
    fault.last_lba = 0;
    fault.error = 23;
    m_ = std::make_unique<MachineScope>(
        "diskmap_machine",
        std::vector<TestDisk>{Disk(64 << 20), Disk(64 << 20), Disk(64 << 20, 4096), Disk(16 << 20),
                              Disk(64 << 20), Disk(16 << 20, 512, {fault})});
    DiskImageSpec gpt;
    // The second entry gets no boot sector below, so its record is expected with kFsNone while the
    // other three show the stamped file system.
    gpt.partitions = {Part(8, "ef00", "EFI"), Part(4, "0c01", "MSR"), Part(16, "0700", "data"),
                      Part(8, "2700", "WinRE")};
    gpt0_ = parttest::MakeImage(*m_, 0, gpt);
    parttest::StampBoot(*m_, 0, gpt0_[0].offset, Boot::Fat32);
    parttest::StampBoot(*m_, 0, gpt0_[2].offset, Boot::Ntfs);
    parttest::StampBoot(*m_, 0, gpt0_[3].offset, Boot::Ntfs);

    DiskImageSpec mbr;
    mbr.style = TableStyle::Mbr;
    // The container is the second entry and the two logical drives lie inside it, at 10 and 19
    // MiB. The first logical drive is 8 MiB long and ends at 18 MiB, which leaves 1 MiB before the
    // next one for its EBR.
    mbr.partitions = {Part(8, "07"), Part(40, "05"), Part(8, "07", "", 10, true),
                      Part(8, "83", "", 19, true)};
    // Sets the active mark that the record must carry as BootFlag 0x80.
    mbr.partitions[0].active = true;
    auto placed = parttest::MakeImage(*m_, 1, mbr);
    parttest::StampBoot(*m_, 1, placed[0].offset, Boot::Ntfs);
    parttest::StampBoot(*m_, 1, placed[2].offset, Boot::Exfat);

    DiskImageSpec big;
    big.sector_size = 4096;
    big.partitions = {Part(32, "0700", "data4k")};
    auto placed4k = parttest::MakeImage(*m_, 2, big);
    parttest::StampBoot(*m_, 2, placed4k[0].offset, Boot::Ntfs, 4096);

    DiskImageSpec broken = gpt;
    parttest::MakeImage(*m_, 4, broken);
    // Byte 40 of sector 1 lies in the primary GPT header and byte 40 of the last sector in the
    // backup header. Both headers must fail their CRC, otherwise a reader could fall back to the
    // intact one and the disk would not count as damaged.
    for (uint64_t at : {512ull + 40, (64ull << 20) - 512 + 40}) {
      auto b = m_->ImageBytes(4, at, 1);
      b[0] ^= 0xFF;
      m_->PutImageBytes(4, at, b);
    }
    DiskImageSpec faulty = gpt;
    // Disk 5 is only 16 MiB, so the image size and the partition list copied from the GPT layout
    // are both reduced to fit.
    faulty.size_mib = 16;
    faulty.partitions = {Part(4, "0700")};
    parttest::MakeImage(*m_, 5, faulty);
  }

  std::unique_ptr<MachineScope> m_;
  // Placement of the partitions on disk 0, with offsets in bytes; tests divide by 512 to compare
  // them with sector fields.
  std::vector<fixture::PlacedPartition> gpt0_;
};

} // namespace

TEST_F(DiskMapMachine, TablesMatchTheImages) {
  // The order matters: EnumerateDisks builds the disk objects, and RebuildDriveTables then fills
  // the global tables from them.
  ASSERT_EQ(EnumerateDisks(), 1);
  ASSERT_EQ(RebuildDriveTables(), 1);

  // Disks 0-4 are in the map; disk 5 (sector 0 unreadable) is left out with a log line.
  std::vector<CLogicDiskInfo *> all;
  GetAllDiskList(all);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(FindLogicDiskInfo(5), nullptr);
  EXPECT_EQ(m_->CountLog("ディスク 5 は読み込めないため、画面に表示されません。(エラーコード 5)"),
            1);

  // Disk records.
  struct DiskCase {
    // Totals follow from size over sector size: 64 MiB is 131072 sectors of 512 bytes but 16384 of
    // 4096, and 16 MiB is 32768 of 512.
    int disk;
    uint32_t sectorSize;
    uint64_t total;
    uint16_t state;
  } disks[] = {{0, 512, 131072, 0},
               {1, 512, 131072, 0},
               {2, 4096, 16384, 0},
               {3, 512, 32768, 0},
               {4, 512, 131072, 101}};
  for (const auto &c : disks) {
    const LogicDISK &d = g_LogicDiskTable[c.disk];
    EXPECT_EQ(+d.DiskByte, 0x80 + c.disk);
    EXPECT_EQ(+d.BytesPerSector, c.sectorSize) << c.disk;
    EXPECT_EQ(+d.TotalSectors, c.total) << c.disk;
    EXPECT_EQ(+d.DiskState, c.state) << c.disk;
    EXPECT_EQ(+d.TracksPerCylinder, 255u);
    EXPECT_EQ(+d.SectorsPerTrack, 63u);
    // Compares 512 bytes on every listed disk, including disk 2, whose sectors are larger.
    EXPECT_EQ(std::memcmp(+d.Sector0, m_->ImageBytes(c.disk, 0, 512).data(), 512), 0) << c.disk;
  }
  // A zero DiskByte marks an unused slot, so a disk that was left out must not leave a half-filled
  // record behind.
  EXPECT_EQ(+g_LogicDiskTable[5].DiskByte, 0);
  EXPECT_EQ(FindLogicDiskInfo(4)->m_State, uint32_t{kDiskGptDamaged});
  EXPECT_TRUE(FindLogicDiskInfo(4)->m_Partitions.empty());

  // Disk 0, GPT: as sfdisk lists it, then one trailing gap.
  auto ranges0 = parttest::SfdiskRanges(m_->Image(0));
  auto r0 = Records(0);
  ASSERT_EQ(ranges0.size(), 4u);
  ASSERT_EQ(r0.size(), 5u);
  // GPT partitions also carry an MBR-style type byte here, which goes with the content found: 0x0C
  // for FAT32 and 7 for NTFS. The partition without a file system gets 6.
  struct Expect {
    int32_t kind;
    uint8_t type;
    int32_t fs;
  } gptExpect[] = {{kDriveEfi, 0x0C, kFsFat32},
                   {kDriveMsr, 6, kFsNone},
                   {kDriveGptOther, 7, kFsNtfs},
                   {kDriveRecovery, 7, kFsNtfs}};
  const GuidBytes types[] = {kGuidEfiSystem, kGuidMsReserved, kGuidBasicData, kGuidRecovery};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(+r0[i].StartSector, ranges0[i].first);
    EXPECT_EQ(+r0[i].SectorCount, ranges0[i].second);
    EXPECT_EQ(+r0[i].NewSectorCount, ranges0[i].second);
    EXPECT_EQ(+r0[i].Kind, gptExpect[i].kind);
    EXPECT_EQ(+r0[i].PartitionType, gptExpect[i].type);
    EXPECT_EQ(+r0[i].FileSystem, gptExpect[i].fs);
    EXPECT_TRUE(GuidEquals(+r0[i].TypeGuid, types[i]));
    EXPECT_EQ(+r0[i].BootFlag, 0);
    EXPECT_EQ(+r0[i].Id, i + 1);
    ExpectChs(r0[i]);
    // Without a drive letter the whole partition counts as used. With a letter only the sum of
    // used and free is checked, since the split depends on the volume.
    if (r0[i].DriveLetter == 0) {
      EXPECT_EQ(+r0[i].UsedSectors, +r0[i].SectorCount);
    }
    EXPECT_EQ(+r0[i].UsedSectors + +r0[i].FreeSectors, +r0[i].SectorCount);
  }
  // The BPB begins at byte 11 of the boot sector, after the 3-byte jump and the 8-byte OEM name.
  EXPECT_EQ(std::memcmp(+r0[2].Bpb, m_->ImageBytes(0, gpt0_[2].offset + 11, 80).data(), 80), 0);
  // The backup GPT takes the last 33 sectors, one for the header and 32 for the entries. That
  // leaves 131039, and rounding down to a multiple of 1024 makes the gap end at sector 130048.
  const uint64_t usable = 131072 - 33;
  const uint64_t end0 = ranges0[3].first + ranges0[3].second;
  EXPECT_EQ(+r0[4].Kind, kDriveFreeSpace);
  EXPECT_EQ(+r0[4].StartSector, end0);
  EXPECT_EQ(+r0[4].SectorCount, usable - usable % 1024 - end0);
  EXPECT_EQ(+r0[4].FreeSectors, +r0[4].SectorCount);
  EXPECT_EQ(+r0[4].UsedSectors, 0u);

  // Disk 1, MBR: primary, container, two logicals, a logical gap and a primary gap.
  auto ranges1 = parttest::SfdiskRanges(m_->Image(1));
  auto r1 = Records(1);
  ASSERT_EQ(ranges1.size(), 4u);
  ASSERT_EQ(r1.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(+r1[i].StartSector, ranges1[i].first) << i;
    EXPECT_EQ(+r1[i].SectorCount, ranges1[i].second) << i;
    // Disk 0 used ids 1 to 5, four partitions and a gap, so disk 1 goes on at 6.
    EXPECT_EQ(+r1[i].Id, 6 + i) << i;
  }
  EXPECT_EQ(+r1[0].BootFlag, 0x80);
  EXPECT_EQ(+r1[0].Kind, kDriveBootNotWindows); // no Windows on it
  EXPECT_EQ(+r1[0].FileSystem, kFsNtfs);
  EXPECT_EQ(+r1[0].PartitionType, 0x07);
  EXPECT_EQ(+r1[1].PartitionType, 0x05);
  EXPECT_EQ(+r1[1].Kind, kDriveUnknownFs);
  EXPECT_EQ(+r1[2].IsLogical, 1);
  EXPECT_EQ(+r1[2].FileSystem, kFsExfat);
  EXPECT_EQ(+r1[2].Kind, kDriveMbr);
  EXPECT_EQ(+r1[2].EbrSector, ranges1[1].first); // described by the first EBR
  EXPECT_EQ(+r1[3].Kind, kDriveUnknownFs);
  EXPECT_EQ(+r1[3].PartitionType, 0x83);
  // The second logical drive is described by its own EBR, which lies after the start of the first
  // logical drive and before the partition it describes.
  EXPECT_GT(+r1[3].EbrSector, +r1[2].StartSector);
  EXPECT_LT(+r1[3].EbrSector, +r1[3].StartSector);
  const uint64_t containerEnd = ranges1[1].first + ranges1[1].second;
  // A gap on an MBR disk is told by its type 0 and keeps kind kDriveMbr, whereas the GPT gap above
  // has kDriveFreeSpace.
  EXPECT_EQ(+r1[4].Kind, kDriveMbr);
  EXPECT_EQ(+r1[4].PartitionType, 0);
  EXPECT_EQ(+r1[4].IsLogical, 1);
  EXPECT_EQ(+r1[4].StartSector, ranges1[3].first + ranges1[3].second);
  EXPECT_EQ(+r1[4].StartSector + +r1[4].SectorCount, containerEnd);
  EXPECT_EQ(+r1[5].IsLogical, 0);
  EXPECT_EQ(+r1[5].StartSector, containerEnd);
  // On this MBR disk the last gap runs to the very end of the disk, with no sectors held back for
  // a backup table.
  EXPECT_EQ(+r1[5].StartSector + +r1[5].SectorCount, 131072u);

  // Disk 2, 4096-byte sectors.
  auto ranges2 = parttest::SfdiskRanges(m_->Image(2), 4096);
  auto r2 = Records(2);
  ASSERT_EQ(ranges2.size(), 1u);
  ASSERT_GE(r2.size(), 1u);
  EXPECT_EQ(+r2[0].StartSector, ranges2[0].first);
  EXPECT_EQ(+r2[0].SectorCount, ranges2[0].second);
  EXPECT_EQ(+r2[0].FileSystem, kFsNtfs);
  EXPECT_EQ(GetDriveSectorSize(r2[0]), 4096u);

  // Disk 3, empty: one gap from 1 MiB to the end; disk 4, damaged: no partitions.
  auto r3 = Records(3);
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(+r3[0].StartSector, 2048u);
  EXPECT_EQ(+r3[0].SectorCount, 32768u - 2048u);
  EXPECT_EQ(FindLogicDiskInfo(3)->m_PartitionStyle, uint32_t{kStyleUnset});
  // Holds with no records as well: the damaged disk may show gaps, but never a partition.
  for (const auto &r : Records(4))
    EXPECT_EQ(+r.Kind, kDriveFreeSpace);

  // Ids run across disks and the table ends after the last record.
  int count = 0;
  // The table has no separate count, so readers stop at the first record whose DiskByte is 0, or
  // at the capacity when the table is full.
  while (count < kMaxLogicDrives && g_LogicDriveTable[count].DiskByte != 0) {
    EXPECT_EQ(+g_LogicDriveTable[count].Id, count + 1);
    ++count;
  }
  EXPECT_EQ(count,
            static_cast<int>(r0.size() + r1.size() + r2.size() + r3.size() + Records(4).size()));
}

TEST_F(DiskMapMachine, GptRecordsFromGetGptPartitionInfo) {
  ASSERT_EQ(EnumerateDisks(), 1);
  ASSERT_EQ(RebuildDriveTables(), 1);
  std::vector<LogicDRIVE> out(kMaxLogicDrives);
  int count = -1;
  // The third argument is the first slot to write, so the four records land in out[2] to out[5],
  // while count gives the number of records and not the end index.
  ASSERT_EQ(GetGptPartitionInfo(0, out.data(), 2, &count), 1);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(+out[2].Kind, kDriveEfi);
  // This call reports 0x0B for the FAT32 partition, where the rebuilt table has 0x0C.
  EXPECT_EQ(+out[2].PartitionType, 0x0B);
  EXPECT_EQ(+out[3].Kind, kDriveMsr);
  EXPECT_EQ(+out[4].Kind, kDriveGptOther);
  EXPECT_EQ(+out[4].FileSystem, kFsNtfs);
  EXPECT_EQ(+out[5].Kind, kDriveRecovery);
  EXPECT_EQ(+out[4].StartSector, gpt0_[2].offset / 512);
  // Bounded by the caller's room.
  count = -1;
  ASSERT_EQ(GetGptPartitionInfo(0, out.data(), 0, &count, 3), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(IsProtectiveMbrDisk(0), 1);
  EXPECT_EQ(IsProtectiveMbrDisk(1), 0);
  // An arbitrary start value shows that a refused call leaves the caller's count alone.
  count = 7;
  EXPECT_EQ(GetGptPartitionInfo(1, out.data(), 0, &count), 0);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(m_->CountLog("GetGptPartitionInfo : 対象がGPTディスクではありません。"), 1);
  EXPECT_EQ(GetGptPartitionInfo(4, out.data(), 0, &count), 0);
  EXPECT_EQ(m_->CountLog("GetGptPartitionInfo : GPTヘッダーのCRCが不正です。"), 1);
}

TEST_F(DiskMapMachine, LayoutCheckAndSizes) {
  ASSERT_EQ(EnumerateDisks(), 1);
  CLogicDiskInfo *mbr = FindLogicDiskInfo(1);
  ASSERT_NE(mbr, nullptr);
  mbr->CheckPartitionLayout();
  EXPECT_EQ(mbr->m_State, uint32_t{kDiskValid});
  // The primary partition reaching into the container overlaps it.
  const uint64_t primaryLength = mbr->m_Partitions[0]->m_Length;
  // A length equal to the container's start, counted from a partition start above 0, ends past
  // that start by exactly the partition's own offset.
  mbr->m_Partitions[0]->m_Length = mbr->m_Partitions[1]->m_Start;
  mbr->CheckPartitionLayout();
  EXPECT_EQ(mbr->m_State, uint32_t{kDiskOverlap});
  mbr->m_Partitions[0]->m_Length = primaryLength;
  // The state is reset by hand so that the next result cannot be a leftover of the overlap.
  mbr->m_State = 0;
  mbr->m_Partitions[3]->m_Length = 1u << 30;
  mbr->CheckPartitionLayout();
  EXPECT_EQ(mbr->m_State, uint32_t{kDiskBeyondEnd});
  EXPECT_EQ(m_->CountLog("エラー：パーティションがディスク範囲外に出ています。"), 1);

  CLogicDiskInfo *empty = FindLogicDiskInfo(3);
  EXPECT_EQ(empty->GetRequiredEndSector(1), 32u); // MBR-style disk without Windows
  // 32768 - 33 is 32735, and rounding down to a multiple of 1024 gives 31744. With both arguments
  // 0 the full size comes back.
  EXPECT_EQ(empty->GetUsableSectors(1, 1), (32768u - 33u) / 1024 * 1024);
  EXPECT_EQ(empty->GetUsableSectors(0, 0), 32768u);
}

TEST_F(DiskMapMachine, DiskObjectGapsMatchTheRebuiltTable) {
  ASSERT_EQ(EnumerateDisks(), 1);
  ASSERT_EQ(RebuildDriveTables(), 1);
  for (int n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    CLogicDiskInfo *disk = FindLogicDiskInfo(n);
    ASSERT_NE(disk, nullptr);
    const auto records = Records(n);
    // Twice: the second fill replaces the first one's gaps instead of adding to them.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(disk->AddFreeSpaceRecords(), 1);
      ASSERT_EQ(disk->m_Partitions.size(), records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        const CLogicPartitionInfo &p = *disk->m_Partitions[i];
        EXPECT_EQ(p.m_Owner, disk) << i;
        // Record for record what the rebuild exported, the running number aside.
        LogicDRIVE own{};
        // The record starts zeroed because the comparison below covers every byte of it, including
        // any the export does not write.
        p.ExportLogicDrive(&own);
        own.Id = records[i].Id;
        EXPECT_EQ(std::memcmp(&own, &records[i], sizeof own), 0) << i;
      }
    }
  }
  // The tables come out the same from a disk that already holds its gaps.
  const auto before = Records(1);
  // The objects now hold gap records of their own, and exporting those next to newly computed ones
  // would list each gap twice.
  ASSERT_EQ(RebuildDriveTables(), 1);
  const auto after = Records(1);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(LogicDRIVE)), 0);

  // An object outside the map is refused and left as it is.
  CLogicDiskInfo loose;
  // This object reads the same disk 1 but is not the one the map holds, so the call must fail
  // before it changes the partition list.
  ASSERT_EQ(loose.Initialize(1), 1);
  const size_t partitions = loose.m_Partitions.size();
  EXPECT_EQ(loose.AddFreeSpaceRecords(), 0);
  EXPECT_EQ(loose.m_Partitions.size(), partitions);
}

// A table entry that reaches past the disk's end (an image cut short, a table copied from a
// larger disk) cannot be read: the disk is marked faulty, so no copy goes on without the
// partition, and the entries that do fit are still listed.
TEST(DiskMapBeyondEnd, EntriesPastTheDiskEndMarkTheDisk) {
  MachineScope m("diskmap_beyond_end", {Disk(64 << 20), Disk(64 << 20), Disk(64 << 20)});
  DiskImageSpec gpt;
  // The second partition starts at 40 MiB, past the 32 MiB to which the images are cut below. On
  // disk 2 it is moved to 20 MiB and ends at 28, so it still fits.
  gpt.partitions = {Part(8, "0700", "kept"), Part(8, "0700", "gone", 40)};
  auto gptPlaced = parttest::MakeImage(m, 0, gpt);
  parttest::StampBoot(m, 0, gptPlaced[0].offset, Boot::Ntfs);
  DiskImageSpec mbr;
  mbr.style = TableStyle::Mbr;
  mbr.partitions = {Part(8, "07"), Part(8, "07", "", 40)};
  auto mbrPlaced = parttest::MakeImage(m, 1, mbr);
  parttest::StampBoot(m, 1, mbrPlaced[0].offset, Boot::Ntfs);
  DiskImageSpec fits = gpt;
  fits.partitions[1].start_mib = 20;
  parttest::MakeImage(m, 2, fits);
  // The cut comes before EnumerateDisks, so the smaller size is the one that is read. It also
  // removes the backup GPT at the end of the image, yet disk 2 must still come out with state 0.
  for (int disk : {0, 1, 2})
    std::filesystem::resize_file(m.Image(disk), 32 << 20);

  ASSERT_EQ(EnumerateDisks(), 1);
  ASSERT_EQ(RebuildDriveTables(), 1);
  for (int disk : {0, 1}) {
    SCOPED_TRACE(disk);
    ASSERT_NE(FindLogicDiskInfo(disk), nullptr);
    EXPECT_EQ(FindLogicDiskInfo(disk)->m_State, uint32_t{kDiskBeyondEnd});
    EXPECT_EQ(+g_LogicDiskTable[disk].DiskState, kDiskBeyondEnd);
    EXPECT_EQ(FindLogicDiskInfo(disk)->m_Partitions.size(), 1u);
  }
  // One line for each of disks 0 and 1, and none for disk 2.
  EXPECT_EQ(m.CountLog("エラー：パーティションがディスク範囲外に出ています。"), 2);
  EXPECT_EQ(+g_LogicDiskTable[2].DiskState, 0);
  EXPECT_EQ(FindLogicDiskInfo(2)->m_Partitions.size(), 2u);
}
