// Tests of the DiskPart extension of grown partitions through the build's diskpart stand-in on
// a test machine: by letter and by number, GPT attributes kept, the grown NTFS volume checked
// by ntfsresize, and DiskPart's failures (not enough space, a volume it cannot extend)
// reported as failures with the size warning.
#include "duplora/copyengine/diskpart_extend.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/diskmodel/copy_progress.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;
using targettest::TwoDisks;
constexpr uint64_t kMiB = 1 << 20;

// The tests fill this by position, as kind, attributes, size, so the field order matters; an empty
// {} gives a 16 MiB NTFS volume without attributes.
struct Volume {
  fixture::FsKind kind = fixture::FsKind::Ntfs;
  uint64_t attributes = 0;
  uint64_t sizeMib = 16; // FAT32 needs 33 MiB or more
};

class DiskpartExtend : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body. mkfs.fat is asked
    // for even though only the failure cases make FAT32 volumes.
    for (const char *tool : {"mkntfs", "ntfsresize", "mkfs.fat"})
      if (!fixture::have_tool(tool))
        GTEST_SKIP() << tool << " is not installed";
    if (!fixture::loop_available())
      GTEST_SKIP() << "no loop devices";
    // Saved before Make redirects DUPLORA_BIN_DIR, because Make links to the diskpart in this
    // folder.
    realBin_ = plat::bin_dir();
  }
  void TearDown() override {
    // The environment variable and g_TargetIsGpt belong to the whole process, so a later test
    // would inherit what Make set.
    setenv("DUPLORA_BIN_DIR", realBin_.c_str(), 1);
    g_TargetIsGpt = 0;
  }

  // Disk 1: a GPT disk with a volume at 1 MiB and free space behind it; the record plans it
  // `growMib` MiB (plus `extraSectors`) larger.
  void Make(TwoDisks &d, const Volume &v, uint64_t growMib, uint64_t extraSectors = 0) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    fixture::PartitionSpec p;
    p.size_mib = v.sizeMib;
    p.type = "0700";
    p.gpt_attributes = v.attributes;
    spec.partitions = {p};
    ASSERT_TRUE(d.Layout(1, spec));
    fixture::VolumeContent content;
    content.kind = v.kind;
    content.entries = {fixture::file_entry("keep.txt", "kept through the extension")};
    DUPLORA_ASSERT_FIXTURE(fixture::make_volume(d.Image(1), 512, d.placed[1][0], content));
    plat::reset_machine();
    // Each test disk pair gets its own program folder with nothing but a link to diskpart, which
    // lets a test look there for a script left behind. The link starts from realBin_ because on a
    // second Make in one test the variable already names the previous folder.
    const fs::path program = d.scope->dir() / "program";
    fs::create_directories(program);
    fs::create_symlink(realBin_ / "diskpart", program / "diskpart");
    setenv("DUPLORA_BIN_DIR", program.c_str(), 1);
    g_TargetIsGpt = 1;

    // Starts from an empty record, since the failure cases call Make repeatedly on the same
    // fixture object.
    record_ = LogicDRIVE{};
    record_.DiskByte = 0x81;
    record_.StartSector = d.placed[1][0].offset / 512;
    record_.SectorCount = d.placed[1][0].length / 512;
    // SectorCount stays at the size on disk while SourceSectorCount carries the planned one.
    // Growing 16 MiB by 8 MiB gives 32768 + 16384 = 49152 sectors of 512 bytes.
    record_.SourceSectorCount = record_.SectorCount + growMib * kMiB / 512 + extraSectors;
    record_.Reserved245 = kPendingDiskpartExtend;
    record_.PartitionType = 0x07;
  }

  // Reads the table afresh on each call, so it shows what DiskPart left on the disk and not what
  // the record plans. An unreadable or empty layout gives 0.
  uint64_t PartitionLength() {
    auto layout = plat::storage::read_layout(1);
    EXPECT_TRUE(layout.ok());
    return layout.ok() && !layout->partitions.empty() ? layout->partitions[0].length : 0;
  }
  // An unreadable layout also gives 0 here, without a test failure, so compare the result with a
  // nonzero value as the callers do.
  uint64_t Attributes() {
    auto layout = plat::storage::read_layout(1);
    return layout.ok() && !layout->partitions.empty() ? layout->partitions[0].attributes : 0;
  }

  // ntfsresize's idea of the volume's size in bytes, read from the partition as it stands.
  uint64_t NtfsVolumeBytes(TwoDisks &d) {
    // The placed partition still has its length from before the extension; without the current
    // length the extracted file would cut off the grown part.
    fixture::PlacedPartition part = d.placed[1][0];
    part.length = PartitionLength();
    const fs::path file = d.scope->dir() / "volume.img";
    EXPECT_TRUE(fixture::extract_partition(d.Image(1), part, file).ok());
    auto run = fixture::run_tool({"ntfsresize", "-i", "-f", file.string()});
    const auto at = run.output.find("Current volume size: ");
    EXPECT_NE(at, std::string::npos) << run.output;
    // The searched label is 21 characters long, so the number starts at + 21, and stoull stops at
    // the first character that is not a digit.
    return at == std::string::npos ? 0 : std::stoull(run.output.substr(at + 21));
  }

  fs::path realBin_;
  LogicDRIVE record_{};
};

TEST_F(DiskpartExtend, AMountedVolumeGrowsByLetter) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  Make(d, {}, 8);
  auto v = plat::letters::volume_at(1, d.placed[1][0].offset);
  ASSERT_TRUE(v.ok() && v->letter != 0);
  ASSERT_EQ(ResizePartitionByDiskpart(&record_, 1), 1);
  EXPECT_EQ(PartitionLength(), 24 * kMiB);
  const uint64_t bytes = NtfsVolumeBytes(d);
  // NTFS keeps its size slightly below the partition's, hence a range. More than 23 MiB proves
  // that the file system grew along with the partition, as it began within 16 MiB.
  EXPECT_GT(bytes, 23 * kMiB);
  EXPECT_LE(bytes, 24 * kMiB);
  EXPECT_EQ(d.scope->CountLog(std::string(">> ディスク1 ") + v->letter +
                              ":ドライブ をリサイズしています...リサイズ成功"),
            1);
  EXPECT_TRUE(plat::recorded().empty());
  EXPECT_FALSE(fs::exists(d.scope->dir() / "program" / kDiskpartScriptName));
}

TEST_F(DiskpartExtend, ReadOnlyAttributesAreKept) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  Make(d, {fixture::FsKind::Ntfs, 1ull << 60}, 4);
  ASSERT_EQ(ResizePartitionByDiskpart(&record_, 1), 1);
  EXPECT_EQ(PartitionLength(), 20 * kMiB);
  EXPECT_EQ(Attributes(), 1ull << 60);
}

TEST_F(DiskpartExtend, ALetterlessPartitionGrowsByNumber) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  const uint64_t noLetter = 1ull << 63;
  Make(d, {fixture::FsKind::Ntfs, noLetter}, 8);
  // Bit 63 keeps the volume from getting a letter; checked first, because with a letter the test
  // would not reach the way by number.
  ASSERT_EQ(plat::letters::volume_at(1, d.placed[1][0].offset)->letter, 0);
  ASSERT_EQ(ResizePartitionByDiskpart(&record_, 1), 1);
  EXPECT_EQ(PartitionLength(), 24 * kMiB);
  EXPECT_EQ(Attributes(), noLetter);
  EXPECT_GT(NtfsVolumeBytes(d), 23 * kMiB);
  EXPECT_EQ(d.scope->CountLog(">> ディスク1 パーティション1 をリサイズしています...リサイズ成功"),
            1);
}

TEST_F(DiskpartExtend, LessThanOneMiBAsksForNothing) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  // 100 sectors are 51200 bytes, well under 1 MiB: the call answers 1, shows no box and leaves the
  // partition at 16 MiB.
  Make(d, {}, 0, 100);
  ASSERT_EQ(ResizePartitionByDiskpart(&record_, 1), 1);
  EXPECT_EQ(PartitionLength(), 16 * kMiB);
  EXPECT_TRUE(plat::recorded().empty());
}

TEST_F(DiskpartExtend, FailuresOfDiskpartAreFailures) {
  struct Case {
    const char *what;
    Volume volume;
    uint64_t growMib;
    const char *line;
  };
  // The first case needs 16 + 64 = 80 MiB on a 64 MiB disk. The FAT32 cases need only 40 + 8 = 48
  // MiB, so there the file system and not the space is the cause.
  const Case cases[] = {
      {"not enough space", {}, 64, "リサイズ失敗(十分なディスク領域がありません)"},
      {"no NTFS, by letter",
       {fixture::FsKind::Fat32, 0, 40},
       8,
       "をリサイズしています...リサイズ失敗"},
      {"no NTFS, by number",
       {fixture::FsKind::Fat32, 1ull << 63, 40},
       8,
       "パーティション1 をリサイズしています...リサイズ失敗"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case expects exactly one box, so those of the case before must go.
    plat::clear_recorded();
    TwoDisks d(8 * kMiB, 64 * kMiB);
    Make(d, c.volume, c.growMib);
    EXPECT_EQ(ResizePartitionByDiskpart(&record_, 1), 0);
    EXPECT_EQ(PartitionLength(), c.volume.sizeMib * kMiB);
    EXPECT_EQ(d.scope->CountLog(c.line), 1);
    ASSERT_EQ(plat::recorded().size(), 1u);
    EXPECT_NE(
        plat::recorded()[0].question.text.find("ディスク1、パーティション1 のコピー後の拡大に失敗"),
        std::string::npos);
  }
}

TEST_F(DiskpartExtend, OnlyRecordsMarkedForExtensionAreTouched) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  Make(d, {}, 8);
  // Takes back the mark set by Make: an unmarked record counts as success with nothing done, while
  // a null record answers 0.
  record_.Reserved245 = 0;
  EXPECT_EQ(ResizePartitionByDiskpart(&record_, 1), 1);
  EXPECT_EQ(PartitionLength(), 16 * kMiB);
  EXPECT_EQ(ResizePartitionByDiskpart(nullptr, 1), 0);
}

TEST_F(DiskpartExtend, GptAttributesByStartAndByLetter) {
  TwoDisks d(8 * kMiB, 64 * kMiB);
  Make(d, {fixture::FsKind::Ntfs, 1ull << 60}, 0);
  DiskHandle h = OpenPhysicalDrive(1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetGptAttributesByStart(h, record_.StartSector), 1ull << 60);
  // The start must match exactly; one sector further finds nothing. UINT64_MAX means not found, as
  // 0 is a valid attribute value.
  EXPECT_EQ(GetGptAttributesByStart(h, record_.StartSector + 1), UINT64_MAX);
  auto v = plat::letters::volume_at(1, d.placed[1][0].offset);
  ASSERT_TRUE(v.ok() && v->letter != 0);
  EXPECT_EQ(GetGptAttributesByLetter(h, v->letter), 1ull << 60);
  EXPECT_EQ(GetGptAttributesByLetter(h, 'Q'), UINT64_MAX);
  ClosePhysicalDrive(h);
  EXPECT_EQ(GetGptAttributesByStart(nullptr, 2048), UINT64_MAX);
}

} // namespace
