// Tests of the converted partition table: GPT to MBR (entries, the former ESP as active NTFS
// entry, the EBR chain of logical drives) checked by sfdisk, MBR to GPT checked by sgdisk, the
// ESP's format and type, our boot program in sector 0, the NTFS format of a lettered volume, and
// the refusals that keep a table from losing a partition.
#include "duplora/copyrun/style_conversion.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/mbr_boot_code.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "testing/volumes.h"

namespace {

using targettest::TwoDisks;
constexpr uint64_t kMiB = 1 << 20;

LogicDRIVE Rec(uint64_t start, uint64_t count, uint8_t type, int32_t kind = kDriveMbr) {
  LogicDRIVE r{};
  r.DiskByte = 0x81;
  r.StartSector = start;
  r.SectorCount = count;
  r.PartitionType = type;
  r.Kind = kind;
  return r;
}

LogicDRIVE GptRec(uint64_t start, uint64_t count, const GuidBytes &type, uint8_t seed,
                  uint8_t mbrType = 0x07, int32_t kind = kDriveGptOther) {
  LogicDRIVE r = Rec(start, count, mbrType, kind);
  std::copy(type.begin(), type.end(), r.TypeGuid);
  for (int i = 0; i < 16; ++i)
    r.UniqueGuid[i] = static_cast<uint8_t>(seed + i);
  return r;
}

fixture::DiskImageSpec Empty(fixture::TableStyle style) {
  fixture::DiskImageSpec spec;
  spec.style = style;
  spec.mbr_signature = 0x0BADC0DE;
  return spec;
}

std::string Tool(TwoDisks &d, std::vector<std::string> argv) {
  auto run = targettest::RunOnImage(std::move(argv), d.Image(1), 512);
  return run ? run->output : std::string();
}

// The target's partition entries as (type byte, boot flag, start, count).
struct Entry {
  uint8_t type, flag;
  uint32_t start, count;
  bool operator==(const Entry &) const = default;
};
std::vector<Entry> Entries(const std::vector<uint8_t> &sector) {
  std::vector<Entry> out;
  for (int k = 0; k < 4; ++k) {
    const uint8_t *e = sector.data() + 446 + 16 * k;
    out.push_back({e[4], e[0], plat::le32(e + 8), plat::le32(e + 12)});
  }
  return out;
}

class Conversion : public ::testing::Test {
protected:
  void SetUp() override {
    g_WindowsFound = 0;
    g_SearchWindows64 = 1;
  }
  void TearDown() override {
    g_WindowsFound = 0;
    g_TargetIsGpt = 0;
  }
};

// A GPT source (ESP, reserved, Windows-like data, recovery) onto an empty MBR disk, without a
// Windows to set up: the former ESP becomes the active NTFS-typed entry in slot 0, the reserved
// partition is left out, and sfdisk takes the table.
TEST_F(Conversion, GptToMbrPutsTheFormerEspFirstAndActive) {
  TwoDisks d(64 * kMiB, 64 * kMiB);
  fixture::DiskImageSpec src = Empty(fixture::TableStyle::Gpt);
  ASSERT_TRUE(d.Layout(0, src));
  ASSERT_TRUE(d.Layout(1, Empty(fixture::TableStyle::Mbr)));
  std::vector<LogicDRIVE> target = {GptRec(2048, 16384, kGuidEfiSystem, 0x10, 0x0B, kDriveEfi),
                                    GptRec(18432, 8192, kGuidMsReserved, 0x20, 0x00, kDriveMsr),
                                    GptRec(26624, 32768, kGuidBasicData, 0x30),
                                    GptRec(59392, 16384, kGuidRecovery, 0x40, 0x27)};
  d.Load(&target);
  g_TargetIsGpt = 0;
  ASSERT_EQ(BuildTargetPartitionTable(d.source.data(), d.target.data(), 0), 1);
  d.Close();
  targettest::ExpectSfdiskClean(d.Image(1), 512);
  const std::vector<uint8_t> s0 = d.Sector(1, 0);
  const std::vector<Entry> expected = {
      {0x07, 0x80, 2048, 16384}, {0x07, 0, 26624, 32768}, {0x27, 0, 59392, 16384}, {0, 0, 0, 0}};
  EXPECT_EQ(Entries(s0), expected);
  EXPECT_EQ(plat::le32(s0.data() + 440), 0x0BADC0DEu); // the target's signature stays
}

// Logical drives of the planned MBR layout get their EBRs, linked from the container's start.
TEST_F(Conversion, LogicalDrivesGetALinkedEbrChain) {
  TwoDisks d(64 * kMiB, 64 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Gpt)));
  ASSERT_TRUE(d.Layout(1, Empty(fixture::TableStyle::Mbr)));
  LogicDRIVE first = Rec(61440, 16384, 0x07), second = Rec(79872, 16384, 0x0C);
  first.IsLogical = second.IsLogical = 1;
  second.EbrSector = 77824;
  std::vector<LogicDRIVE> target = {GptRec(2048, 16384, kGuidEfiSystem, 0x10, 0x0B, kDriveEfi),
                                    GptRec(18432, 8192, kGuidMsReserved, 0x20, 0, kDriveMsr),
                                    Rec(26624, 32768, 0x07),
                                    Rec(59392, 36864, 0x0F),
                                    first,
                                    second};
  d.Load(&target);
  ASSERT_EQ(BuildTargetPartitionTable(d.source.data(), d.target.data(), 0), 1);
  d.Close();
  targettest::ExpectSfdiskClean(d.Image(1), 512);
  const auto ranges = parttest::SfdiskRanges(d.Image(1));
  for (auto want : {std::make_pair<uint64_t, uint64_t>(61440, 16384),
                    std::make_pair<uint64_t, uint64_t>(79872, 16384)})
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), want), ranges.end()) << want.first;
  // The second EBR lies where the plan put it; its link from the first is relative to the
  // container and spans that EBR and the drive behind it.
  const std::vector<uint8_t> ebr1 = d.Sector(1, 59392);
  EXPECT_EQ(ebr1[446 + 16 + 4], 0x05);
  EXPECT_EQ(plat::le32(ebr1.data() + 446 + 16 + 8), 77824u - 59392u);
  EXPECT_EQ(plat::le32(ebr1.data() + 446 + 16 + 12), 79872u + 16384u - 77824u);
  EXPECT_EQ(d.Sector(1, 77824)[446 + 4], 0x0C);
}

// Tables MBR cannot hold are refused before anything is written.
TEST_F(Conversion, MbrTablesThatWouldLoseAPartitionAreRefused) {
  struct Case {
    const char *name;
    std::vector<LogicDRIVE> list;
  };
  const uint64_t past2TiB = (uint64_t{1} << 32) - 8192;
  const std::vector<Case> cases = {
      {"five primaries",
       {Rec(2048, 2048, 7), Rec(4096, 2048, 7), Rec(6144, 2048, 7), Rec(8192, 2048, 7),
        Rec(10240, 2048, 7)}},
      {"beyond 2^32 sectors", {Rec(2048, 2048, 7), Rec(past2TiB, 16384, 7)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TwoDisks d(64 * kMiB, 64 * kMiB);
    ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Gpt)));
    ASSERT_TRUE(d.Layout(1, Empty(fixture::TableStyle::Mbr)));
    const std::vector<uint8_t> before = d.Sector(1, 0);
    d.Load(&c.list);
    EXPECT_EQ(BuildTargetPartitionTable(d.source.data(), d.target.data(), 0), 0);
    EXPECT_EQ(d.Sector(1, 0), before);
  }
}

// An MBR source without Windows onto an empty GPT disk: the GPT alone, letterless volumes
// without a letter attribute, checked by sgdisk.
TEST_F(Conversion, MbrToGptWithoutWindowsWritesTheGptAlone) {
  TwoDisks d(64 * kMiB, 64 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Mbr)));
  fixture::DiskImageSpec dst = Empty(fixture::TableStyle::Gpt);
  dst.disk_guid = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
  ASSERT_TRUE(d.Layout(1, dst));
  LogicDRIVE lettered = GptRec(34816, 32768, kGuidBasicData, 0x50);
  lettered.DriveLetter = 'D';
  std::vector<LogicDRIVE> target = {GptRec(34, 32734, kGuidMsReserved, 0x30, 0, kDriveMsr),
                                    GptRec(32768, 2048, kGuidBasicData, 0x40, 0x07), lettered};
  target[1].BootFlag = 0x80;
  d.Load(&target);
  g_TargetIsGpt = 1;
  ASSERT_EQ(BuildTargetPartitionTable(d.source.data(), d.target.data(), 1), 1);
  d.Close();
  targettest::ExpectSgdiskClean(d.Image(1), 512);
  const std::string listing = Tool(d, {"sgdisk", "-p"});
  EXPECT_NE(listing.find("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), std::string::npos) << listing;
  const std::pair<uint64_t, uint64_t> third(34816, 67583);
  EXPECT_EQ(targettest::SgdiskRange(listing, 3), third);
  EXPECT_NE(Tool(d, {"sgdisk", "-i", "1"}).find("Attribute flags: 8000000000000000"),
            std::string::npos);
  EXPECT_NE(Tool(d, {"sgdisk", "-i", "2"}).find("Attribute flags: 8000000000000000"),
            std::string::npos);
  EXPECT_NE(Tool(d, {"sgdisk", "-i", "3"}).find("Attribute flags: 0000000000000000"),
            std::string::npos);
  EXPECT_EQ(d.Sector(1, 0)[446 + 4], 0xEE);
}

TEST(GptAttributes, FollowTheRecordsTypeAndLetter) {
  struct Case {
    GuidBytes type;
    uint8_t mbrType;
    char letter;
    uint64_t expected;
  };
  const Case cases[] = {
      {kGuidBasicData, 0x17, 0, 0xC000000000000000ull},
      {kGuidBasicData, 0x0C, 0, 0},
      {kGuidBasicData, 0x07, 0, 0x8000000000000000ull},
      {kGuidBasicData, 0x27, 0, 0x8000000000000000ull},
      {kGuidBasicData, 0x17, 'E', 0},
      {kGuidRecovery, 0x07, 0, 0x8000000000000001ull},
      {kGuidFromTypeDE, 0x00, 0, 0x8000000000000001ull},
      {kGuidMsReserved, 0x00, 0, 0x8000000000000000ull},
      {kGuidEfiSystem, 0x0B, 0, 0},
  };
  for (const Case &c : cases) {
    LogicDRIVE r = GptRec(2048, 2048, c.type, 1, c.mbrType);
    r.DriveLetter = static_cast<uint8_t>(c.letter);
    EXPECT_EQ(GetGptPartitionAttributes(r), c.expected) << std::hex << int(c.mbrType);
  }
}

// The ESP of a conversion to GPT: written as basic data (so it takes a letter), formatted FAT32
// "EFI" (fsck.fat), then given its own type back.
TEST_F(Conversion, TheEspIsFormattedAndGetsItsTypeBack) {
  TwoDisks d(64 * kMiB, 128 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Mbr)));
  ASSERT_TRUE(d.Layout(1, Empty(fixture::TableStyle::Gpt)));
  std::vector<LogicDRIVE> target = {GptRec(2048, 81920, kGuidEfiSystem, 0x60, 0x0B, kDriveEfi),
                                    GptRec(83968, 32768, kGuidBasicData, 0x70)};
  d.Load(&target);
  const GuidBytes esp = WriteConvertedGptTable(d.target.data(), 1);
  EXPECT_TRUE(std::equal(esp.begin(), esp.end(), target[0].UniqueGuid));
  EXPECT_NE(Tool(d, {"sgdisk", "-i", "1"}).find("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
            std::string::npos);
  ASSERT_EQ(FormatTargetEsp(d.source.data(), d.target.data()), 1);
  ASSERT_EQ(RestoreEspPartitionType(d.target.data()), 1);
  d.Close();
  targettest::ExpectSgdiskClean(d.Image(1), 512);
  EXPECT_NE(Tool(d, {"sgdisk", "-i", "1"}).find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
            std::string::npos);
  const std::filesystem::path volume = d.Image(1).string() + ".esp";
  ASSERT_TRUE(fixture::extract_partition(d.Image(1), {1, 2048 * 512, 81920 * 512}, volume).ok());
  auto fsck = fixture::run_tool({"fsck.fat", "-n", volume.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const std::vector<uint8_t> boot = d.Sector(1, 2048);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(boot.data()) + 71, 11), "EFI        ");
}

// A table whose GPT cannot be read (the target still MBR) writes nothing and answers zero.
TEST_F(Conversion, NoGptOnTheTargetIsAFailure) {
  TwoDisks d(64 * kMiB, 64 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Mbr)));
  ASSERT_TRUE(d.Layout(1, Empty(fixture::TableStyle::Mbr)));
  std::vector<LogicDRIVE> target = {GptRec(2048, 16384, kGuidEfiSystem, 1, 0x0B, kDriveEfi)};
  d.Load(&target);
  const std::vector<uint8_t> before = d.Sector(1, 0);
  const GuidBytes esp = WriteConvertedGptTable(d.target.data(), 1);
  EXPECT_TRUE(std::all_of(esp.begin(), esp.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(BuildTargetPartitionTable(d.source.data(), d.target.data(), 1), 0);
  EXPECT_EQ(d.Sector(1, 0), before);
}

// Our boot program in bytes 0-439, the one active entry marked, the rest of sector 0 kept.
TEST(MbrBootCode, IsWrittenWithExactlyOneActiveEntry) {
  TwoDisks d(32 * kMiB, 32 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Mbr)));
  fixture::DiskImageSpec dst = Empty(fixture::TableStyle::Mbr);
  fixture::PartitionSpec a, b;
  a.size_mib = b.size_mib = 8;
  a.type = b.type = "07";
  a.active = true; // the old flag, which must go
  dst.partitions = {a, b};
  ASSERT_TRUE(d.Layout(1, dst));
  std::vector<LogicDRIVE> target = {Rec(2048, 16384, 7), Rec(18432, 16384, 7)};
  target[1].BootFlag = 0x80;
  d.Load(&target);
  const std::vector<uint8_t> before = d.Sector(1, 0);
  ASSERT_EQ(WriteMbrBootCode(d.target.data()), 1);
  const std::vector<uint8_t> after = d.Sector(1, 0);
  EXPECT_TRUE(std::equal(kMbrBootCode, kMbrBootCode + kMbrBootCodeBytes, after.begin()));
  EXPECT_EQ(after[446], 0x00);
  EXPECT_EQ(after[462], 0x80);
  EXPECT_TRUE(std::equal(before.begin() + 440, before.begin() + 446, after.begin() + 440));
  EXPECT_TRUE(std::equal(before.begin() + 447, before.begin() + 462, after.begin() + 447));

  // Without an active record nothing is written.
  target[1].BootFlag = 0;
  d.Load(&target);
  EXPECT_EQ(WriteMbrBootCode(d.target.data()), 0);
  EXPECT_EQ(d.Sector(1, 0), after);
}

// The NTFS format of a lettered volume answers what mkntfs did: a volume with the label that
// ntfsresize takes, and a failure for a partition too small to hold NTFS.
TEST(FormatVolume, AnswersTheFormatsResult) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << why;
  if (!fixture::have_tool("mkntfs") || !fixture::have_tool("ntfslabel"))
    GTEST_SKIP() << "mkntfs and ntfslabel are needed";
  TwoDisks d(32 * kMiB, 32 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Mbr)));
  fixture::DiskImageSpec dst = Empty(fixture::TableStyle::Mbr);
  fixture::PartitionSpec big, tiny;
  big.size_mib = 16;
  big.type = tiny.type = "07";
  tiny.size_mib = 1;
  dst.partitions = {big, tiny};
  ASSERT_TRUE(d.Layout(1, dst));
  ASSERT_TRUE(plat::letters::assign_letter(1, d.placed[1][0].offset, 'S').ok());
  ASSERT_TRUE(plat::letters::assign_letter(1, d.placed[1][1].offset, 'T').ok());

  EXPECT_EQ(FormatVolumeByFmifs("S:\\", kSystemReservedLabel, "NTFS"), 1);
  const std::filesystem::path volume = d.Image(1).string() + ".ntfs";
  ASSERT_TRUE(fixture::extract_partition(d.Image(1), d.placed[1][0], volume).ok());
  EXPECT_EQ(fixture::run_tool({"ntfsresize", "-i", "-f", volume.string()}).status, 0);
  auto label = fixture::run_tool({"ntfslabel", "-f", volume.string()});
  EXPECT_NE(label.output.find(kSystemReservedLabel), std::string::npos) << label.output;
  EXPECT_EQ(plat::le32(d.Sector(1, 2048).data() + 28), 2048u); // hidden sectors

  EXPECT_EQ(FormatVolumeByFmifs("T:\\", kSystemReservedLabel, "NTFS"), 0);
  EXPECT_EQ(FormatVolumeByFmifs("S:\\", "X", "ReFS"), 0);
  EXPECT_EQ(FormatVolumeByFmifs("Q:\\", "X", "NTFS"), 0); // no volume has the letter
}

} // namespace

namespace {

// The set-up of a pending job's target without the copy run: nothing without a Windows; the
// ESP-only GPT, its format and its type come back even when the boot files cannot be had.
TEST(FinishJobTarget, WritesTheEspAndAnswersTheStepsResults) {
  g_WindowsPartitionIndex = -1;
  EXPECT_EQ(FinishJobTargetGpt(), 1);
  EXPECT_EQ(FinishJobTargetMbr(), 1);

  TwoDisks d(64 * kMiB, 128 * kMiB);
  ASSERT_TRUE(d.Layout(0, Empty(fixture::TableStyle::Mbr)));
  ASSERT_TRUE(d.Layout(1, Empty(fixture::TableStyle::Gpt)));
  d.Load();
  std::memset(&g_PendingJob, 0, sizeof g_PendingJob);
  g_PendingJob.Source[0] = Rec(2048, 16384, 0x07);
  g_PendingJob.Source[0].DiskByte = 0x80;
  g_PendingJob.Source[0].BootFlag = 0x80;
  g_PendingJob.Target[0] = GptRec(2048, 81920, kGuidEfiSystem, 0x60, 0x0B, kDriveEfi);
  d.Close();
  g_WindowsPartitionIndex = 0;
  g_TargetIsGpt = 1;
  EXPECT_EQ(FinishJobTargetGpt(), 0); // the machine has no Windows to take boot files from
  g_WindowsPartitionIndex = -1;
  g_TargetIsGpt = 0;
  targettest::ExpectSgdiskClean(d.Image(1), 512);
  EXPECT_NE(Tool(d, {"sgdisk", "-i", "1"}).find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
            std::string::npos);
  const std::vector<uint8_t> boot = d.Sector(1, 2048);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(boot.data()) + 82, 8), "FAT32   ");
  EXPECT_EQ(uint64_t{g_PendingJob.Target[0].DiskHandleRef}, 0u); // the disks were closed

  // A job whose disks do not open does nothing.
  g_PendingJob.Target[0].DiskByte = 0x85;
  g_WindowsPartitionIndex = 0;
  EXPECT_EQ(FinishJobTargetMbr(), 0);
  g_WindowsPartitionIndex = -1;
}

} // namespace
