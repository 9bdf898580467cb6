// Tests of the target layout: gap filling, style conversion, system partitions, re-layout and
// the GPT writer, whose result sgdisk checks.
#include "duplora/diskmodel/process_disk_info.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/storage.h"

namespace {

// In-memory disks of the disk map; a disk number that also names a machine disk reaches its
// image through the disk object's transfers.
class ProcessDiskInfoTest : public ::testing::Test {
protected:
  // The disks sit in a global map, so whatever one test adds would still be found by the next.
  // Clearing here also runs before machine_ is destroyed, while the test machine is still in
  // place.
  void TearDown() override { GetLogicDiskMap().Clear(); }
  // This machine is given no disks of its own, so the disk numbers the tests register exist only
  // in memory unless a test builds another machine.
  coretest::MachineScope machine_{"process_disk_info", {}, 0};

  // Registers a disk under number n, replacing one already there. The map owns the object; the
  // returned pointer ends with the next AddDisk for the same number or with Clear(). The size is
  // given in sectors and stored in bytes.
  static CLogicDiskInfo *AddDisk(uint8_t n, uint32_t b, uint64_t sectors, uint32_t style) {
    auto d = std::make_unique<CLogicDiskInfo>();
    d->m_DiskNumber = n;
    d->m_BytesPerSector = b;
    d->m_DiskSize = sectors * b;
    d->m_PartitionStyle = style;
    d->m_TracksPerCylinder = 255;
    d->m_SectorsPerTrack = 63;
    CLogicDiskInfo *raw = d.get();
    GetLogicDiskMap().m_Disks[n] = std::move(d);
    return raw;
  }
  // Appends a partition record to d, with start and length in sectors of that disk. Records are
  // kept in call order, not sorted, so callers add them by ascending start. The disk's vector owns
  // the record.
  static CLogicPartitionInfo *AddPart(CLogicDiskInfo *d, uint64_t start, uint64_t length,
                                      uint8_t mbrType = 7, bool logical = false,
                                      uint8_t windows = 0) {
    auto p = std::make_unique<CLogicPartitionInfo>();
    // The record is first set up as free space and then turned into a used partition by the fields
    // below; the content set next is what marks it as used.
    p->InitializeFreeSpace(d, start, length, logical);
    p->m_Content = mbrType == 0x0F ? kContentOther : kContentNtfs;
    p->m_MbrType = d->m_PartitionStyle == kStyleGpt ? 0 : mbrType;
    p->m_WindowsState = windows;
    p->m_FreeBytes = 0;
    if (d->m_PartitionStyle == kStyleGpt) {
      std::memcpy(p->m_TypeGuid, kGuidBasicData.data(), 16);
      // Taken before the push, so the first partition gets 1, the second 2, and unique GUIDs
      // differ within a disk.
      p->m_UniqueGuid[0] = static_cast<uint8_t>(d->m_Partitions.size() + 1);
      p->m_FirstLba = start;
      // The last LBA is inclusive: start 34 with length 32734 gives 32767.
      p->m_LastLba = start + length - 1;
    }
    d->m_Partitions.push_back(std::move(p));
    return d->m_Partitions.back().get();
  }
  // (start, length, gap, logical) of every record.
  struct Rec {
    uint64_t start, length;
    bool gap, logical;
    friend bool operator==(const Rec &, const Rec &) = default;
  };
  // Keeps the order of m_Partitions, so comparing against an expected list also checks where each
  // gap was inserted.
  static std::vector<Rec> Layout(const CProcessDiskInfo &l) {
    std::vector<Rec> out;
    for (const auto &p : l.m_Partitions)
      out.push_back({p->m_Start, p->m_Length, p->IsGap(), p->m_IsLogical != 0});
    return out;
  }
};

// 4 KiB is 8 sectors of 512 bytes, so 2049 goes up to 2056 while 2048 stays. With 4096-byte
// sectors every sector is already aligned, and a sector size of 0 returns the value unchanged.
TEST_F(ProcessDiskInfoTest, RoundUpTo4K) {
  EXPECT_EQ(RoundUpTo4K(2049, 512), 2056u);
  EXPECT_EQ(RoundUpTo4K(2048, 512), 2048u);
  EXPECT_EQ(RoundUpTo4K(2049, 4096), 2049u);
  EXPECT_EQ(RoundUpTo4K(3, 1024), 4u);
  EXPECT_EQ(RoundUpTo4K(3, 0), 3u);
}

TEST_F(ProcessDiskInfoTest, FillFreeSpaceCases) {
  {
    CLogicDiskInfo *d = AddDisk(0, 512, 1000000, kStyleMbr);
    AddPart(d, 2048, 500000);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    ASSERT_EQ(l.FillFreeSpace(), 1);
    // The 2048 sectors in front of the first partition get no record; only the space from 2048 +
    // 500000 = 502048 to the end of the disk does.
    EXPECT_EQ(Layout(l), (std::vector<Rec>{{2048, 500000, false, false},
                                           {502048, 1000000 - 502048, true, false}}));
    // Filling again replaces the gaps instead of adding more.
    ASSERT_EQ(l.FillFreeSpace(), 1);
    EXPECT_EQ(l.m_Partitions.size(), 2u);
  }
  // Holes of exactly 8 MiB get no record, one sector more does.
  for (uint64_t hole : {16384ull, 16385ull}) {
    CLogicDiskInfo *d = AddDisk(1, 512, 200000, kStyleMbr);
    AddPart(d, 2048, 10000);
    AddPart(d, 12048 + hole, 10000);
    // The third partition runs to the last sector, 200000, so there is no gap at the tail and the
    // hole between the first two is the only thing that can add a record. 16384 sectors of 512
    // bytes are exactly 8 MiB.
    AddPart(d, 22048 + hole, 200000 - 22048 - hole);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    ASSERT_EQ(l.FillFreeSpace(), 1);
    EXPECT_EQ(l.m_Partitions.size(), hole == 16384 ? 3u : 4u) << hole;
  }
  {
    // Container with logical drives: logical gaps inside it, a primary gap after it.
    CLogicDiskInfo *d = AddDisk(2, 512, 2000000, kStyleMbr);
    AddPart(d, 2048, 100000);
    // The container covers sectors 200000 to 699999 and is itself a primary record. In the
    // expected list it comes before its contents, so it and the first logical gap share the start
    // 200000.
    AddPart(d, 200000, 500000, 0x0F);
    AddPart(d, 300000, 100000, 7, true);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    ASSERT_EQ(l.FillFreeSpace(), 1);
    EXPECT_EQ(Layout(l), (std::vector<Rec>{{2048, 100000, false, false},
                                           {102048, 200000 - 102048, true, false},
                                           {200000, 500000, false, false},
                                           {200000, 100000, true, true},
                                           {300000, 100000, false, true},
                                           {400000, 300000, true, true},
                                           {700000, 1300000, true, false}}));
  }
  {
    // Empty GPT disk: one gap from 1 MiB to the usable end (backup table and 512 KiB rounding).
    CLogicDiskInfo *d = AddDisk(3, 512, 1000215216, kStyleGpt);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    ASSERT_EQ(l.FillFreeSpace(), 1);
    // 512 KiB is 1024 sectors; 1000215216 rounded down to a multiple of 1024 is 1000214528. Taking
    // off the 33 sectors of the backup table first ends in the same block.
    EXPECT_EQ(Layout(l), (std::vector<Rec>{{2048, 1000214528 - 2048, true, false}}));
  }
  CProcessDiskInfo none;
  // A layout that was never initialized has nothing to fill, and disk 9 is not in the map; both
  // answer 0.
  EXPECT_EQ(none.FillFreeSpace(), 0);
  EXPECT_EQ(none.InitializeFromDisk(9), 0);
}

TEST_F(ProcessDiskInfoTest, SystemPartitionsForAGptTarget) {
  {
    CLogicDiskInfo *d = AddDisk(0, 520, 1000000, kStyleMbr);
    AddPart(d, 2048, 500000);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    // Drops earlier boxes so that the count below belongs to this call alone.
    plat::clear_recorded();
    EXPECT_EQ(l.AddSystemPartitionsIfNeeded(), 0);
    auto shown = plat::recorded();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].question.text,
              "セクターサイズが標準でないためGPTディスクに変換できません。");
  }
  {
    CLogicDiskInfo *d = AddDisk(1, 512, 1000000, kStyleMbr);
    AddPart(d, 2048, 500000);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    // No partition is marked as holding Windows, so just the reserved partition is added and no
    // EFI partition. It takes sectors 34 to 32767, ending right at the 16 MiB mark.
    EXPECT_EQ(l.AddSystemPartitionsIfNeeded(), 1);
    ASSERT_EQ(l.m_Partitions.size(), 2u);
    EXPECT_TRUE(GuidEquals(l.m_Partitions[0]->m_TypeGuid, kGuidMsReserved));
    EXPECT_EQ(l.m_Partitions[0]->m_Start, 34u);
    EXPECT_EQ(l.m_Partitions[0]->m_Length, 32734u);
  }
  {
    CLogicDiskInfo *d = AddDisk(2, 4096, 1000000, kStyleMbr);
    // The Windows state of 2 is what makes the EFI partition necessary here, in contrast to the
    // case above.
    AddPart(d, 256, 500000, 7, false, 2);
    AddPart(d, 600000, 1000);
    CProcessDiskInfo l;
    ASSERT_EQ(l.Initialize(d), 1);
    EXPECT_EQ(l.AddSystemPartitionsIfNeeded(), 1);
    ASSERT_EQ(l.m_Partitions.size(), 4u);
    EXPECT_TRUE(GuidEquals(l.m_Partitions[0]->m_TypeGuid, kGuidEfiSystem));
    EXPECT_EQ(Layout(l)[0], (Rec{256, 25600, false, false}));
    EXPECT_EQ(Layout(l)[1], (Rec{256 + 25600, 4096, false, false}));
    // The Windows partition gives up the room itself: 25600 sectors (100 MiB) for EFI plus 4096
    // (16 MiB) for the reserved partition make 29696. Its start moves up and its length shrinks by
    // that much, so its end stays at 500256 and the partition at 600000 is not disturbed.
    EXPECT_EQ(Layout(l)[2], (Rec{256 + 29696, 500000 - 29696, false, false}));
    // A GPT source asks for nothing when the target is GPT too.
    l.m_Source->m_PartitionStyle = kStyleGpt;
    l.m_IsGpt = 1;
    EXPECT_EQ(l.AddSystemPartitionsIfNeeded(), 0);
  }
}

TEST_F(ProcessDiskInfoTest, RecoveryFirstAndRelayout) {
  CLogicDiskInfo *d = AddDisk(0, 512, 4000000, kStyleGpt);
  auto *msr = AddPart(d, 34, 32734);
  // AddPart gives each GPT partition the basic data type, so special types are written over it
  // afterwards.
  std::memcpy(msr->m_TypeGuid, kGuidMsReserved.data(), 16);
  AddPart(d, 40000, 1000000, 7, false, 2);
  auto *rec = AddPart(d, 1100000, 100000);
  std::memcpy(rec->m_TypeGuid, kGuidRecovery.data(), 16);
  CProcessDiskInfo l;
  ASSERT_EQ(l.Initialize(d), 1);
  // Lengths are kept and the old holes are closed. The recovery partition ends at 102048, already
  // a multiple of 8 sectors; the reserved one ends at 134782, so the Windows partition is rounded
  // up to 134784.
  ASSERT_EQ(l.MoveRecoveryFirst(), 1);
  ASSERT_EQ(l.m_Partitions.size(), 3u);
  EXPECT_TRUE(GuidEquals(l.m_Partitions[0]->m_TypeGuid, kGuidRecovery));
  // No reserved partition first now: the first record goes to 1 MiB, the others follow at 4 KiB.
  EXPECT_EQ(Layout(l), (std::vector<Rec>{{2048, 100000, false, false},
                                         {102048, 32734, false, false},
                                         {134784, 1000000, false, false}}));
  // The GPT fields must move together with m_Start; left alone, they would still describe the old
  // place at 40000.
  EXPECT_EQ(l.m_Partitions[2]->m_FirstLba, 134784u);
  EXPECT_EQ(l.m_Partitions[2]->m_LastLba, 134784u + 1000000 - 1);

  CProcessDiskInfo again;
  ASSERT_EQ(again.Initialize(d), 1);
  ASSERT_EQ(again.RelayoutPartitions(), 1);
  // With the reserved partition still first, the re-layout puts it at sector 35 instead of 1 MiB.
  // It then ends at 32769, and the next start rounds up to 32776. Starting from d again works
  // because the first layout changed its own records, not the source's.
  EXPECT_EQ(again.m_Partitions[0]->m_Start, 35u);
  EXPECT_EQ(again.m_Partitions[1]->m_Start, 32776u);
  CProcessDiskInfo empty;
  EXPECT_EQ(empty.RelayoutPartitions(), 0);
}

TEST_F(ProcessDiskInfoTest, GptToMbrMakesAContainerForTheLogicalDrives) {
  CLogicDiskInfo *src = AddDisk(0, 512, 4000000, kStyleGpt);
  auto *esp = AddPart(src, 2048, 204800);
  std::memcpy(esp->m_TypeGuid, kGuidEfiSystem.data(), 16);
  // Five data partitions are more than the four entries an MBR holds, which forces the container.
  for (int i = 0; i < 5; ++i)
    AddPart(src, 300000 + 200000 * static_cast<uint64_t>(i), 100000);
  AddDisk(1, 512, 4000000, kStyleMbr);
  CProcessDiskInfo l;
  ASSERT_EQ(l.InitializeForConversion(0, 1, 1), 1);
  EXPECT_EQ(l.m_IsGpt, 0u);
  std::vector<const CProcessPartitionInfo *> parts;
  // Gaps are left out so that an index counts partitions only and the entry after the container is
  // its first logical drive.
  for (const auto &p : l.m_Partitions)
    if (!p->IsGap())
      parts.push_back(p.get());
  ASSERT_EQ(parts.size(), 6u); // EFI dropped; 3 primaries, container, 2 logicals
  int containers = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i]->m_DiskNumber, 1);
    EXPECT_EQ(parts[i]->m_Style, kStyleMbr);
    if (parts[i]->IsExtendedContainer()) {
      ++containers;
      // It spans from the first logical drive's EBR to the end of the last.
      EXPECT_EQ(parts[i]->m_Start, parts[i + 1]->m_EbrSector);
      EXPECT_EQ(parts[i]->m_Start + parts[i]->m_Length,
                parts.back()->m_Start + parts.back()->m_Length);
    }
  }
  EXPECT_EQ(containers, 1);
  EXPECT_EQ(parts[4]->m_IsLogical, 1);
  // A logical drive's data begins 2048 sectors, 1 MiB, after its own EBR sector.
  EXPECT_EQ(parts[4]->m_Start, parts[4]->m_EbrSector + 2048u);
}

// MBR source with Windows converted to GPT, written to a real image and checked by sgdisk.
TEST_F(ProcessDiskInfoTest, ConvertedLayoutWrittenAsGptPassesSgdisk) {
  for (uint32_t b : {512u, 4096u}) {
    const uint64_t bytes = 600ull << 20;
    coretest::TestDisk disk;
    disk.bytes = bytes;
    disk.sectorSize = b;
    coretest::MachineScope machine("process_gpt_" + std::to_string(b), {disk, disk});
    // Sectors per MiB: 2048 for 512-byte sectors, 256 for 4096-byte ones. It lets both rounds
    // describe the same layout.
    const uint64_t mib = 1048576 / b;
    CLogicDiskInfo *src = AddDisk(0, b, bytes / b, kStyleMbr);
    AddPart(src, mib, 200 * mib, 7, false, 2);
    AddPart(src, 201 * mib, 100 * mib);
    // The target has no partition style yet; the conversion itself must settle on GPT.
    AddDisk(1, b, bytes / b, kStyleUnset);
    CProcessDiskInfo l;
    ASSERT_EQ(l.InitializeForConversion(0, 1, 0), 1);
    ASSERT_EQ(l.m_IsGpt, 1u);
    ASSERT_EQ(l.WriteGptLayout(), 1);
    parttest::ExpectSgdiskClean(machine.Image(1));

    // Read back through the platform layer, so the checks see what is on the image and not what
    // the layout object believes.
    auto layout = plat::storage::read_layout(1);
    ASSERT_TRUE(layout.ok());
    ASSERT_EQ(layout->style, plat::storage::PartitionStyle::Gpt);
    ASSERT_EQ(layout->partitions.size(), 4u);
    EXPECT_EQ(layout->partitions[0].offset, 1u << 20); // EFI at 1 MiB
    EXPECT_EQ(layout->partitions[0].length, 100u << 20);
    EXPECT_EQ(layout->partitions[1].offset, 101u << 20); // MSR at 101 MiB
    for (const auto &p : layout->partitions)
      EXPECT_EQ(p.offset % 4096, 0u);
    // The backup table's sectors at the disk's end stay outside every partition.
    const auto &last = layout->partitions.back();
    EXPECT_LE(last.offset + last.length, bytes - (16384 + b));

    // A partition reaching into the backup table's sectors is refused before anything is
    // written.
    l.m_Partitions.back()->m_Length = bytes / b - l.m_Partitions.back()->m_Start;
    if (l.m_Partitions.back()->IsGap())
      l.m_Partitions.back()->m_Content = kContentNtfs;
    auto before = machine.ImageBytes(1, 0, 4 * b);
    EXPECT_EQ(l.WriteGptLayout(), 0);
    EXPECT_EQ(machine.ImageBytes(1, 0, 4 * b), before);
    // The next round reuses numbers 0 and 1 with another sector size and another machine, so this
    // round's disks are dropped first.
    GetLogicDiskMap().Clear();
  }
}

} // namespace
