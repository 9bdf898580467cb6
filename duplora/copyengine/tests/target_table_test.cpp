// Tests of the same-style target table: both GPT copies and the protective MBR checked by
// sgdisk, sector 0, the boot gap and the EBR chain of an MBR copy checked by sfdisk, at 512 and
// 4096-byte sectors; failures answered as failures.
#include "duplora/copyengine/target_table.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "platform/bytes.h"

namespace {

using targettest::TwoDisks;
constexpr uint64_t kMiB = 1 << 20;

fixture::PartitionSpec Gpt(uint64_t mib, const char *type, const char *name,
                           uint64_t attributes = 0) {
  fixture::PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.name = name;
  p.gpt_attributes = attributes;
  return p;
}

// A startMib of 0 leaves start_mib at its default instead of asking for a start at 0. The logical
// drives in the MBR layout use this, while the slot partitions give explicit places.
fixture::PartitionSpec Mbr(uint64_t startMib, uint64_t mib, const char *type, bool logical = false,
                           bool active = false) {
  fixture::PartitionSpec p;
  if (startMib != 0)
    p.start_mib = startMib;
  p.size_mib = mib;
  p.type = type;
  p.logical = logical;
  p.active = active;
  return p;
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, each run of
// 256 bytes holds every value once, which keeps a copied sector distinct from a blank one.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A tool that could not be run gives an empty string, so the callers' searches for expected text
// then fail instead of passing unnoticed.
std::string ToolText(TwoDisks &d, std::vector<std::string> argv, int disk) {
  auto run = targettest::RunOnImage(std::move(argv), d.Image(disk), d.SectorSize());
  return run ? run->output : std::string();
}

// The two GUIDs differ, so finding one of them in a listing tells which disk's identity the
// written table carries.
constexpr const char *kSourceDiskGuid = "11111111-2222-3333-4444-555555555555";
constexpr const char *kTargetDiskGuid = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

class GptTable : public ::testing::TestWithParam<uint32_t> {
protected:
  // A Windows-like GPT source (ESP, reserved, data read-only, recovery) and an empty GPT
  // target twice its size; the target list grows the data partition by 8 MiB and moves the
  // recovery partition behind it.
  void Build(TwoDisks &d) {
    fixture::DiskImageSpec src;
    src.style = fixture::TableStyle::Gpt;
    src.disk_guid = kSourceDiskGuid;
    src.partitions = {
        Gpt(4, "ef00", "EFI system partition"), Gpt(2, "0c01", "Microsoft reserved partition"),
        Gpt(16, "0700", "Daten", 1ull << 60), Gpt(4, "2700", "Recovery", 0x8000000000000001ull)};
    ASSERT_TRUE(d.Layout(0, src));
    fixture::DiskImageSpec dst;
    dst.style = fixture::TableStyle::Gpt;
    dst.disk_guid = kTargetDiskGuid;
    ASSERT_TRUE(d.Layout(1, dst));
    // The pattern ends at byte 439, so the disk signature at 440 and the partition entries from
    // 446 on stay as the layout wrote them.
    d.scope->PutImageBytes(0, 0, Pattern(440, 3));
    // The signature is stored little-endian: these bytes read back as 0x12345678.
    d.scope->PutImageBytes(1, 440, {0x78, 0x56, 0x34, 0x12});
    d.Load();
    // StartSector and SectorCount are in the disk's own sectors, so 8 MiB is 16384 sectors at 512
    // bytes and 2048 at 4096.
    const uint64_t grow = 8 * kMiB / d.SectorSize();
    data_ = recovery_ = -1;
    for (int i = 0; i < d.sourceCount; ++i) {
      // The first GUID field is stored little-endian, so its low byte comes first: EBD0A0A2 begins
      // with 0xA2 and DE94BBA4 with 0xA4.
      if (d.target[i].TypeGuid[0] == 0xA2) // basic data
        data_ = i;
      if (d.target[i].TypeGuid[0] == 0xA4) // recovery
        recovery_ = i;
    }
    // The -1 set before the search marks a partition that was not found and must not reach the
    // indexing below. ASSERT macros need a function returning void, which is why Build hands its
    // results over in members.
    ASSERT_GE(data_, 0);
    ASSERT_GE(recovery_, 0);
    // Both changes use the same amount: the data partition grows from 16 to 24 MiB, and the
    // recovery partition moves by those 8 MiB with its size unchanged, so the two do not overlap.
    d.target[data_].SectorCount += grow;
    d.target[recovery_].StartSector += grow;
  }
  int data_ = -1, recovery_ = -1;
};

TEST_P(GptTable, WritesBothCopiesAndAProtectiveMbrOfTheTarget) {
  TwoDisks d(64 * kMiB, 128 * kMiB, GetParam());
  Build(d);
  ASSERT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 1);
  d.Close();
  targettest::ExpectSgdiskClean(d.Image(1), d.SectorSize());

  // The protective entry describes the target, the boot code is the source's, the disk
  // signature the target's.
  const std::vector<uint8_t> s0 = d.Sector(1, 0);
  // The protective entry starts at sector 1, so its length is one less than the disk's sector
  // count: 262143 for 128 MiB at 512 bytes, 32767 at 4096. The field has 32 bits, hence the cap in
  // the check below.
  const uint64_t last = d.Sectors(1) - 1;
  EXPECT_EQ(s0[446 + 4], 0xEE);
  EXPECT_EQ(plat::le32(s0.data() + 446 + 8), 1u);
  EXPECT_EQ(plat::le32(s0.data() + 446 + 12), std::min<uint64_t>(last, 0xFFFFFFFF));
  EXPECT_EQ(std::vector<uint8_t>(s0.begin(), s0.begin() + 440), Pattern(440, 3));
  EXPECT_EQ(plat::le32(s0.data() + 440), 0x12345678u);
  EXPECT_EQ(s0[510], 0x55);
  EXPECT_EQ(s0[511], 0xAA);

  // Places from the target list, names and attributes from the source's entries.
  const std::string listing = ToolText(d, {"sgdisk", "-p"}, 1);
  EXPECT_NE(listing.find(kTargetDiskGuid), std::string::npos) << listing;
  const uint64_t dataStart = d.target[data_].StartSector;
  // sgdisk prints the last sector of a partition, not the one after it, hence the - 1.
  const uint64_t dataEnd = dataStart + d.target[data_].SectorCount - 1;
  EXPECT_EQ(targettest::SgdiskRange(listing, 3), std::make_pair(dataStart, dataEnd)) << listing;
  const std::string dataInfo = ToolText(d, {"sgdisk", "-i", "3"}, 1);
  EXPECT_NE(dataInfo.find("Partition name: 'Daten'"), std::string::npos) << dataInfo;
  // sgdisk prints the attributes in hexadecimal; bit 60, given to this partition in Build, is the
  // leading 1.
  EXPECT_NE(dataInfo.find("Attribute flags: 1000000000000000"), std::string::npos) << dataInfo;
  const std::string recoveryInfo = ToolText(d, {"sgdisk", "-i", "4"}, 1);
  EXPECT_NE(recoveryInfo.find("First sector: " + std::to_string(d.target[recovery_].StartSector)),
            std::string::npos)
      << recoveryInfo;
  EXPECT_NE(recoveryInfo.find("Attribute flags: 8000000000000001"), std::string::npos)
      << recoveryInfo;
}

TEST_P(GptTable, CloneModeTakesTheSourceIdentity) {
  TwoDisks d(64 * kMiB, 128 * kMiB, GetParam());
  Build(d);
  GetSettings()->EnableClone = 1;
  ASSERT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 1);
  d.Close();
  targettest::ExpectSgdiskClean(d.Image(1), d.SectorSize());
  // Build gave the target a different GUID, so the source's can appear here only if the copy
  // replaced it.
  EXPECT_NE(ToolText(d, {"sgdisk", "-p"}, 1).find(kSourceDiskGuid), std::string::npos);
  EXPECT_EQ(plat::le32(d.Sector(1, 0).data() + 440), plat::le32(d.Sector(0, 0).data() + 440));
}

TEST_P(GptTable, AFailedWriteIsReportedAsFailure) {
  // The primary header's sector refuses writes.
  TwoDisks d(64 * kMiB, 128 * kMiB, GetParam(), {{plat::Fault::Op::Write, 1, 1, 23}});
  Build(d);
  EXPECT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 0);
}

TEST_P(GptTable, APartitionBeyondTheUsableAreaWritesNothing) {
  TwoDisks d(64 * kMiB, 128 * kMiB, GetParam());
  Build(d);
  // Sector 1 holds the primary GPT header, so comparing it before and after shows whether the
  // refused call touched the target's table.
  const std::vector<uint8_t> before = d.Sector(1, 1);
  // The recovery partition keeps its 4 MiB, which is 8192 sectors at 512 bytes and 1024 at 4096,
  // so from 8 sectors before the end it runs past the disk at either size.
  d.target[recovery_].StartSector = d.Sectors(1) - 8;
  EXPECT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 0);
  EXPECT_EQ(d.Sector(1, 1), before);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GptTable, ::testing::Values(512u, 4096u));

class MbrTable : public ::testing::TestWithParam<uint32_t> {
protected:
  // Sector 0's slots hold, in start order, slot 2, 0, 1 and the extended container in slot 3
  // with two logical drives.
  void Build(TwoDisks &d) {
    fixture::DiskImageSpec src;
    src.style = fixture::TableStyle::Mbr;
    src.mbr_signature = 0xCAFEF00D;
    src.partitions = {Mbr(20, 8, "07"),  Mbr(40, 8, "0c"),      Mbr(1, 8, "07", false, true),
                      Mbr(60, 30, "05"), Mbr(0, 8, "07", true), Mbr(0, 8, "07", true)};
    ASSERT_TRUE(d.Layout(0, src));
    fixture::DiskImageSpec dst;
    dst.style = fixture::TableStyle::Mbr;
    dst.mbr_signature = 0x0BADC0DE;
    ASSERT_TRUE(d.Layout(1, dst));
    d.scope->PutImageBytes(0, 0, Pattern(440, 9));
    // Starting at sector 1 leaves the table in sector 0 intact. At 512 bytes the fill ends just
    // before the partition at 1 MiB; at 4096 that partition starts at sector 256, so the fill runs
    // on into its contents.
    d.scope->PutImageBytes(0, d.SectorSize(), Pattern(2047 * d.SectorSize(), 5));
    d.Load();
  }
};

TEST_P(MbrTable, KeepsTheSourceSlotsTheBootGapAndTheLogicalChain) {
  TwoDisks d(96 * kMiB, 128 * kMiB, GetParam());
  Build(d);
  ASSERT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 1);
  d.Close();
  targettest::ExpectSfdiskClean(d.Image(1), d.SectorSize());
  // Slot by slot and logical by logical, the target lists what the source lists.
  EXPECT_EQ(parttest::SfdiskRanges(d.Image(1), d.SectorSize()),
            parttest::SfdiskRanges(d.Image(0), d.SectorSize()));
  const std::vector<uint8_t> s0 = d.Sector(1, 0);
  EXPECT_EQ(std::vector<uint8_t>(s0.begin(), s0.begin() + 440), Pattern(440, 9));
  EXPECT_EQ(plat::le32(s0.data() + 440), 0x0BADC0DEu);
  // The first partition starts at 1 MiB: sectors 1 .. 2047 come from the source.
  const uint64_t first = d.target[0].StartSector;
  // At 512 bytes the first partition starts at sector 2048 and 2047 sectors are compared; at 4096
  // it starts at 256 and 255 are compared.
  const uint64_t copied = std::min<uint64_t>(first, 2048) - 1;
  EXPECT_EQ(d.scope->ImageBytes(1, d.SectorSize(), copied * d.SectorSize()),
            d.scope->ImageBytes(0, d.SectorSize(), copied * d.SectorSize()));
  // Byte 478 is the boot flag of the third entry. This partition is first by start sector, so a
  // table filled in start order would have put it in slot 0.
  EXPECT_EQ(s0[446 + 2 * 16], 0x80) << "the active partition keeps slot 2";
}

TEST_P(MbrTable, CloneModeKeepsTheSourceSignature) {
  TwoDisks d(96 * kMiB, 128 * kMiB, GetParam());
  Build(d);
  GetSettings()->EnableClone = 1;
  ASSERT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 1);
  EXPECT_EQ(plat::le32(d.Sector(1, 0).data() + 440), 0xCAFEF00Du);
}

TEST_P(MbrTable, AFailedSectorZeroWriteIsReportedAsFailure) {
  TwoDisks d(96 * kMiB, 128 * kMiB, GetParam(), {{plat::Fault::Op::Write, 0, 0, 23}});
  Build(d);
  EXPECT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 0);
}

TEST_P(MbrTable, AnEbrOutsideTheContainerIsNotWritten) {
  TwoDisks d(96 * kMiB, 128 * kMiB, GetParam());
  Build(d);
  for (auto &r : d.target)
    if (r.IsLogical && r.PartitionType != 0) {
      // Sector 0 lies before the container, which starts at 60 MiB. Changing one logical drive is
      // enough to make the whole call fail.
      r.EbrSector = 0;
      break;
    }
  EXPECT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MbrTable, ::testing::Values(512u, 4096u));

TEST(MbrTableRecords, NoPrimaryRecordLeavesTheSourceEntries) {
  TwoDisks d(96 * kMiB, 128 * kMiB);
  fixture::DiskImageSpec src;
  src.style = fixture::TableStyle::Mbr;
  src.partitions = {Mbr(1, 8, "07"), Mbr(20, 8, "0c")};
  ASSERT_TRUE(d.Layout(0, src));
  d.Load();
  // Type 0 marks a record as empty, so the target list offers no primary partition to build
  // entries from.
  for (auto &r : d.target)
    r.PartitionType = 0;
  d.target[0].StartSector = 2048;
  ASSERT_EQ(CopyMbrSector(d.source.data(), d.target.data()), 1);
  const auto s = d.Sector(0, 0), t = d.Sector(1, 0);
  // Bytes 446 to 509 are the four 16-byte entries. Disk 1 was given no layout, so what matches
  // here was brought by the copy.
  EXPECT_TRUE(std::equal(s.begin() + 446, s.begin() + 510, t.begin() + 446));
}

TEST(MbrTableRecords, TheGapBeforeTheFirstPartitionIsCopiedUpTo2047Sectors) {
  struct Case {
    uint64_t first;
    uint64_t copied;
  };
  // The gap runs from sector 1 to the one before the partition, with a cap of 2047: a start at 63
  // gives 62 sectors, 8192 still gives 2047, and 1 leaves no gap at all.
  for (const Case c : {Case{63, 62}, Case{2048, 2047}, Case{8192, 2047}, Case{1, 0}}) {
    SCOPED_TRACE(c.first);
    TwoDisks d(8 * kMiB, 8 * kMiB);
    // The source is filled well past the cap, so a sector copied too many would show up as
    // non-zero on the target.
    d.scope->PutImageBytes(0, 512, Pattern(4096 * 512, 1));
    d.Load();
    LogicDRIVE r{};
    r.DiskByte = 0x81;
    r.StartSector = c.first;
    r.SectorCount = 100;
    r.PartitionType = 0x07;
    d.target[0] = r;
    // Assigning r replaced the whole record, including its handle, so the handle has to be set
    // again afterwards.
    d.target[0].DiskHandleRef = reinterpret_cast<uintptr_t>(d.targetHandle);
    d.source[0].DiskHandleRef = reinterpret_cast<uintptr_t>(d.sourceHandle);
    d.source[0].DiskByte = 0x80;
    ASSERT_EQ(CopyMbrSector(d.source.data(), d.target.data()), 1);
    EXPECT_EQ(d.scope->ImageBytes(1, 512, c.copied * 512), Pattern(c.copied * 512, 1));
    // The sector right after the copied range must still be blank; for a start at 63 that is
    // sector 63, the partition's own first sector.
    EXPECT_EQ(d.scope->ImageBytes(1, 512 * (c.copied + 1), 512), std::vector<uint8_t>(512, 0));
  }
}

TEST(MbrTableRecords, TheSameDiskOnBothSidesIsRefused) {
  TwoDisks d(8 * kMiB, 8 * kMiB);
  d.Load();
  const auto before = d.Sector(0, 0);
  // With the lists equal, both sides name the same disk and handle; the call must refuse before it
  // writes to sector 0.
  d.target = d.source;
  EXPECT_EQ(CopyMBRTable(d.source.data(), d.target.data()), 0);
  EXPECT_EQ(d.Sector(0, 0), before);
  EXPECT_EQ(d.scope->CountLog("CopyMBRTable error : 同一のディスク番号が指定されました。"), 1);
}

TEST(MbrEntries, PrimaryEntryBytes) {
  struct Case {
    uint64_t start, length;
    uint32_t heads;
    uint8_t chs[3];
  };
  // 255 heads x 63 sectors: sector 63 is head 1, sector 1; 2048 is head 32, sector 33; a start
  // past cylinder 1023 reads 1023 / H-1 / 63.
  const Case cases[] = {{63, 1000, 255, {1, 1, 0}},
                        {2048, 4096, 255, {32, 33, 0}},
                        {16450560, 2048, 255, {254, 0xFF, 0xFF}},
                        {16450560 + 2048, 0x1'0000'0010ull, 240, {239, 0xFF, 0xFF}}};
  std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  g_LogicDiskTable[0].SectorsPerTrack = 63;
  // The table says 255 heads while the last case passes 240 and expects head 239, so the argument
  // decides the head count, not the table.
  g_LogicDiskTable[0].TracksPerCylinder = 255;
  for (const Case &c : cases) {
    LogicDRIVE r{};
    r.DiskByte = 0x80;
    r.BootFlag = 0x80;
    r.PartitionType = 0x07;
    r.StartSector = c.start;
    r.SectorCount = c.length;
    uint8_t e[16];
    BuildMbrEntry(r, e, c.heads);
    // The end address is expected at its maximum, heads - 1 / 63 / 1023, whatever the length, even
    // for the 1000 sectors of the first case.
    const uint8_t expected[8] = {
        0x80, c.chs[0], c.chs[1], c.chs[2], 0x07, static_cast<uint8_t>(c.heads - 1), 0xFF, 0xFF};
    EXPECT_TRUE(std::equal(expected, expected + 8, e)) << c.start;
    EXPECT_EQ(plat::le32(e + 8), static_cast<uint32_t>(c.start));
    // The length field keeps the low 32 bits: 0x100000010 is expected as 0x10.
    EXPECT_EQ(plat::le32(e + 12), static_cast<uint32_t>(c.length));
  }
  // The geometry table is global, so it is cleared again to keep these values from later tests.
  std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
}

TEST(MbrEntries, EbrEntriesLinkToTheNextLogicalDrive) {
  std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  g_LogicDiskTable[0].SectorsPerTrack = 63;
  g_LogicDiskTable[0].TracksPerCylinder = 255;
  LogicDRIVE a{}, b{}, none{};
  a.DiskByte = b.DiskByte = 0x80;
  a.IsLogical = b.IsLogical = 1;
  a.PartitionType = b.PartitionType = 0x07;
  a.EbrSector = 100000;
  a.StartSector = 102048;
  a.SectorCount = 50000;
  b.EbrSector = 160000;
  b.StartSector = 162048;
  b.SectorCount = 30000;
  uint8_t e[32];
  BuildEbrEntries(a, b, 100000, e, 255);
  // The first entry counts from the drive's own EBR: 102048 - 100000 = 2048.
  EXPECT_EQ(plat::le32(e + 8), 2048u);
  EXPECT_EQ(plat::le32(e + 12), 50000u);
  EXPECT_EQ(e[16 + 4], 0x05);
  // The link counts from the start of the extended container, 100000 here: 160000 - 100000 =
  // 60000. Its length reaches from the next EBR to the end of that drive, 32048 sectors, so it
  // includes the gap before the data.
  EXPECT_EQ(plat::le32(e + 16 + 8), 60000u);
  EXPECT_EQ(plat::le32(e + 16 + 12), 162048u + 30000u - 160000u);
  // An all-zero next record marks the end of the chain, and the link entry must then be blank.
  BuildEbrEntries(b, none, 100000, e, 255);
  EXPECT_TRUE(std::all_of(e + 16, e + 32, [](uint8_t x) { return x == 0; }));
  std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
}

} // namespace
