// Tests of the copy-settings file: exact byte layout, round trip of the plan and the excluded
// paths, the source-layout fingerprint, id re-mapping, and refusal of old, foreign or damaged
// files.
#include "duplora/copyrun/settings_file.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/prompt.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// Builds two disk images, a source with two MBR partitions and an empty target, and a plan in the
// globals that a save writes and a read restores. The tests then compare globals, file bytes,
// boxes and log.
class SettingsFile : public ::testing::Test {
protected:
  void SetUp() override {
    disks_.emplace(32 * kMiB, 48 * kMiB);
    fixture::DiskImageSpec src;
    src.style = fixture::TableStyle::Mbr;
    src.mbr_signature = 0x1234ABCD;
    src.partitions.resize(2);
    src.partitions[0].size_mib = 8;
    src.partitions[0].type = "07";
    src.partitions[0].active = true;
    src.partitions[1].size_mib = 12;
    src.partitions[1].type = "0c";
    ASSERT_TRUE(disks_->Layout(0, src));
    fixture::DiskImageSpec dst;
    dst.style = fixture::TableStyle::Mbr;
    dst.mbr_signature = 0x0BADC0DE;
    ASSERT_TRUE(disks_->Layout(1, dst));
    // Load fills disks_->source, from which the plan below is made; the disks are closed again
    // before the settings file is written or read.
    disks_->Load();
    disks_->Close();
    ASSERT_GE(disks_->sourceCount, 2);
    n_ = static_cast<size_t>(disks_->sourceCount);

    g_SourceDiskNumber = 0;
    g_TargetDiskNumber = 1;
    g_ResizeToTarget = 1;
    g_ShutdownAfterCopy = 0;
    g_IgnoreDiskIds = 0;
    g_TargetLayoutCount = disks_->sourceCount;
    std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
    for (int i = 0; i < disks_->sourceCount; ++i) {
      g_TargetLayout[i] = disks_->source[i];
      // The plan describes the target, so the records copied from the source lose their handle and
      // move to disk 0x81. The new length differs from the old by 100 times the index, so the two
      // fields can be told apart from record 1 on.
      g_TargetLayout[i].DiskHandleRef = 0;
      g_TargetLayout[i].DiskByte = 0x81;
      g_TargetLayout[i].NewSectorCount = g_TargetLayout[i].SectorCount + 100 * i;
    }
    // Each reserve byte holds its own index, such as 5 at index 5, so a block written at a wrong
    // offset shows up.
    for (int i = 0; i < 200; ++i)
      g_LayoutReserve[i] = static_cast<uint8_t>(i);
    g_KeepPartitionStyle = 1;
    g_SourceIsGpt = 0;
    g_TargetIsGpt = 0;
    g_WindowsFound = 1;
    g_MultipleWindows = 0;
    CExcludeConfig *config = GetExcludeConfig();
    config->ClearExcludePathList();
    config->ExclusionEnabled = 1;
    // Percent signs must come back as typed, not be taken as a format or a variable, and the
    // Japanese names check that characters beyond ASCII survive.
    config->AppendExcludePathList({"C:\\Users\\100%\\%TEMP%", "D:\\データ\\大きい"});
    plat::clear_recorded();
    file_ = (disks_->scope->dir() / "plan.qvf").string();
  }
  void TearDown() override {
    GetExcludeConfig()->ClearExcludePathList();
    GetExcludeConfig()->ExclusionEnabled = 0;
    g_ResizeToTarget = 0;
  }

  std::vector<uint8_t> Bytes() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void Rewrite(const std::vector<uint8_t> &bytes) const {
    std::ofstream(file_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  }
  // Forgets the plan so that a read has to restore it.
  void ForgetPlan() {
    // The values are set apart from what SetUp prepared, for example 1 for g_TargetIsGpt where the
    // saved plan holds 0, so a restored value can only come from the file.
    g_TargetLayoutCount = 0;
    std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
    std::memset(g_LayoutReserve, 0, sizeof g_LayoutReserve);
    g_KeepPartitionStyle = 0;
    g_WindowsFound = 0;
    g_TargetIsGpt = 1;
    GetExcludeConfig()->ClearExcludePathList();
    GetExcludeConfig()->ExclusionEnabled = 0;
  }
  std::string Log() const {
    std::string all;
    for (const auto &e : fs::directory_iterator(disks_->scope->dir() / "log")) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  std::vector<std::string> ErrorBoxes() const {
    std::vector<std::string> out;
    for (const auto &r : plat::recorded())
      if (r.question.icon == plat::Icon::Error)
        out.push_back(r.question.text);
    return out;
  }

  std::optional<targettest::TwoDisks> disks_;
  std::string file_;
  size_t n_ = 0;
};

constexpr size_t kHead = sizeof(SettingsFileHeader);
// The file is header, layout record, checks, then excluded paths. The first two have a fixed size;
// the place of the paths depends on the number of checks.
constexpr size_t kChecks = kHead + sizeof(CopyLayoutRecord);

TEST_F(SettingsFile, WritesTheExactLayoutAndReadsThePlanBack) {
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  const std::vector<uint8_t> b = Bytes();
  // For two source records this is 4 + 48 bytes of checks and 4 + 1040 bytes of paths, since each
  // path takes a slot of 520 bytes whatever its length.
  ASSERT_EQ(b.size(), kChecks + 4 + n_ * 24 + 4 + 2 * 520);
  EXPECT_EQ(plat::le32(&b[0]), 0x08000000u);
  EXPECT_EQ(plat::le32(&b[4]), 0u);
  EXPECT_EQ(plat::le32(&b[8]), 1u);
  EXPECT_EQ(plat::le32(&b[12]), 0x1234ABCDu);
  EXPECT_EQ(plat::le32(&b[16]), 0x0BADC0DEu);
  EXPECT_EQ(b[21], 1);
  EXPECT_EQ(b[22], 0);
  EXPECT_EQ(b[24], Is64BitSystem() ? 2 : 1);
  EXPECT_EQ(plat::le32(&b[kHead]), n_);
  // 12658 is 12458 + 200: the style value follows directly on the reserve block.
  EXPECT_EQ(plat::le32(&b[kHead + 12658]), 1u); // keep the style
  EXPECT_EQ(b[kHead + 12458 + 5], 5);           // the reserve block
  EXPECT_EQ(plat::le32(&b[kChecks]), n_);
  // A check record holds start at 0, length at 8, file system at 16 and id at 20. The 4 skips the
  // count, and a further 24 the first record.
  EXPECT_EQ(plat::le64(&b[kChecks + 4]), uint64_t{disks_->source[0].StartSector});
  EXPECT_EQ(plat::le64(&b[kChecks + 4 + 24 + 8]), uint64_t{disks_->source[1].SectorCount});
  EXPECT_EQ(static_cast<int32_t>(plat::le32(&b[kChecks + 4 + 24 + 20])),
            int32_t{disks_->source[1].Id});
  const size_t paths = kChecks + 4 + n_ * 24;
  EXPECT_EQ(plat::le32(&b[paths]), 2u);
  EXPECT_EQ(b[paths + 4], 'C');
  EXPECT_EQ(b[paths + 4 + 519], 0);

  const LogicDRIVE saved1 = g_TargetLayout[1];
  ForgetPlan();
  ASSERT_EQ(InputConfigFileVer8(file_), 1);
  EXPECT_EQ(g_TargetLayoutCount, static_cast<int32_t>(n_));
  EXPECT_EQ(std::memcmp(&g_TargetLayout[1], &saved1, sizeof saved1), 0);
  EXPECT_EQ(g_LayoutReserve[199], 199);
  EXPECT_EQ(g_KeepPartitionStyle, 1);
  EXPECT_EQ(g_WindowsFound, 1);
  EXPECT_EQ(g_TargetIsGpt.load(), 0);
  EXPECT_EQ(GetExcludeConfig()->ExclusionEnabled, 1);
  std::vector<std::string> list;
  GetExcludeConfig()->GetExcludePathList(list);
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\Users\\100%\\%TEMP%", "D:\\データ\\大きい"}));
  EXPECT_TRUE(ErrorBoxes().empty());
}

TEST_F(SettingsFile, ChangedSourcePartitionIsRefused) {
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  std::vector<uint8_t> b = Bytes();
  // The second partition was formatted anew since saving: another file system, same count.
  plat::put_le32(&b[kChecks + 4 + 24 + 16], plat::le32(&b[kChecks + 4 + 24 + 16]) + 1);
  // Changing the stored value has the same effect as changing the disk, because the read compares
  // the two.
  Rewrite(b);
  EXPECT_EQ(InputConfigFileVer8(file_), 0);
  EXPECT_EQ(ErrorBoxes(), std::vector<std::string>{kSourceLayoutChangedText});
}

TEST_F(SettingsFile, RenumberedSourceIdsAreMappedAndLogged) {
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  const int oldId = disks_->source[1].Id;
  // The disk model numbered the source's records differently this time.
  for (LogicDRIVE &d : g_LogicDriveTable)
    if (d.DiskByte == 0x80 && d.StartSector == disks_->source[1].StartSector)
      d.Id = oldId + 20;
  // Start, length and file system still match, so a different id alone does not refuse the file.
  // The plan's record takes the new id, and record 0, whose id did not change, keeps its own.
  ASSERT_EQ(InputConfigFileVer8(file_), 1);
  EXPECT_EQ(int32_t{g_TargetLayout[1].Id}, oldId + 20);
  EXPECT_EQ(int32_t{g_TargetLayout[0].Id}, int32_t{disks_->source[0].Id});
  EXPECT_NE(Log().find("InputConfigFileVer8: 識別子の再設定： Dest = " + std::to_string(oldId) +
                       ", Source = " + std::to_string(oldId + 20) + "."),
            std::string::npos);
}

TEST_F(SettingsFile, OldForeignAndDamagedFilesAreRefusedWithoutChangingThePlan) {
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  const std::vector<uint8_t> good = Bytes();
  const size_t mAt = kChecks + 4 + n_ * 24;
  // Counts are tried on both sides of the range: 51 is one over the 50 records the table holds,
  // and values with the top bit set come out negative when read as signed. A file one byte short
  // is refused as well.
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *box; // nullptr: no box
  } cases[] = {
      {"old", [](auto &b) { plat::put_le32(&b[0], 0x07FFFFFF); }, kSettingsFileOldText},
      {"bitness", [](auto &b) { b[24] = Is64BitSystem() ? 1 : 2; }, nullptr},
      {"layout_count", [](auto &b) { plat::put_le32(&b[kHead], 51); }, kSettingsDamagedText},
      {"negative_layout", [](auto &b) { plat::put_le32(&b[kHead], 0xFFFFFFFF); },
       kSettingsDamagedText},
      {"checks_51", [](auto &b) { plat::put_le32(&b[kChecks], 51); }, kSettingsDamagedText},
      {"checks_negative", [](auto &b) { plat::put_le32(&b[kChecks], 0x80000000); },
       kSettingsDamagedText},
      {"paths_negative", [&](auto &b) { plat::put_le32(&b[mAt], 0xFFFFFFFF); },
       kSettingsDamagedText},
      {"paths_huge", [&](auto &b) { plat::put_le32(&b[mAt], 0x7FFFFFFF); }, kSettingsDamagedText},
      {"path_unterminated",
       [&](auto &b) {
         // Fills the second path's slot with 260 two-byte x characters, so no terminator is left
         // in it.
         for (size_t i = 0; i < 520; i += 2)
           b[mAt + 4 + 520 + i] = 'x', b[mAt + 4 + 520 + i + 1] = 0;
       },
       kSettingsDamagedText},
      {"truncated", [](auto &b) { b.resize(b.size() - 1); }, kSettingsDamagedText},
      {"short_head", [](auto &b) { b.resize(20); }, kSettingsDamagedText},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    c.damage(b);
    Rewrite(b);
    // The plan is emptied first, so a count of 0 after the refused read shows that no layout was
    // taken from the file, even when the damage lies behind it.
    ForgetPlan();
    plat::clear_recorded();
    EXPECT_EQ(InputConfigFileVer8(file_), 0);
    EXPECT_EQ(ErrorBoxes(), c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
    EXPECT_EQ(g_TargetLayoutCount, 0);
    EXPECT_EQ(GetExcludeConfig()->ExclusionEnabled, 0);
  }
  // The bitness case shows no box, so its reason is looked for in the log.
  EXPECT_NE(Log().find(kSettingsTargetOsText), std::string::npos);
  EXPECT_NE(Log().find(kSettingsOldVersionLogText), std::string::npos);
}

// A planned layout that cannot be written as it stands is refused as the wizard's own would be,
// before any of the plan is taken: partitions that overlap, that lie outside the target, whose
// end wraps past 64 bits or that break the extended partition's bounds.
TEST_F(SettingsFile, FaultyLayoutsAreRefusedWithoutChangingThePlan) {
  // The layout may hold free space between partitions, so the cases edit the first two real
  // partitions by index.
  std::vector<int> parts;
  for (int i = 0; i < g_TargetLayoutCount; ++i)
    if (!IsFreeSpaceDrive(g_TargetLayout[i]))
      parts.push_back(i);
  ASSERT_GE(parts.size(), 2u);
  const LogicDRIVE first = g_TargetLayout[parts[0]];
  const int count = g_TargetLayoutCount;
  std::vector<LogicDRIVE> saved(g_TargetLayout, g_TargetLayout + kMaxLogicDrives);
  const auto restore = [&] {
    std::copy(saved.begin(), saved.end(), g_TargetLayout);
    g_TargetLayoutCount = count;
    // ForgetPlan leaves 1 here; without the reset the next save would record a GPT target, and the
    // MBR cases would no longer test MBR rules.
    g_TargetIsGpt = 0;
  };
  const uint64_t total = g_LogicDiskTable[1].TotalSectors;
  char outside[1024];
  std::snprintf(outside, sizeof outside, kTargetSizeChangedText, 1);
  struct Case {
    const char *name;
    std::function<void(LogicDRIVE &, LogicDRIVE &)> edit;
    const char *box;
  } cases[] = {
      {"overlap", [&](LogicDRIVE &, LogicDRIVE &b) { b.StartSector = first.StartSector + 8; },
       kSettingsDamagedText},
      {"same_start", [&](LogicDRIVE &, LogicDRIVE &b) { b.StartSector = first.StartSector; },
       kSettingsDamagedText},
      {"past_the_end", [&](LogicDRIVE &, LogicDRIVE &b) { b.StartSector = total - 8; }, outside},
      {"wholly_outside", [&](LogicDRIVE &, LogicDRIVE &b) { b.StartSector = total + 2048; },
       outside},
      {"sector_0", [&](LogicDRIVE &a, LogicDRIVE &) { a.StartSector = 0; }, outside},
      {"wraps",
       [&](LogicDRIVE &, LogicDRIVE &b) {
         // The end computes to 2^64 - 101 + 2048, which wraps to 1947, a low number that looks as
         // if it lay inside the disk; comparing the end alone would let this pass.
         b.StartSector = UINT64_MAX - 100;
         b.SectorCount = 2048;
       },
       kSettingsDamagedText},
      {"mbr_length", [&](LogicDRIVE &, LogicDRIVE &b) { b.SectorCount = uint64_t{1} << 33; },
       kSettingsDamagedText},
      {"logical_alone", [&](LogicDRIVE &, LogicDRIVE &b) { b.IsLogical = 1; },
       kSettingsDamagedText},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.edit(g_TargetLayout[parts[0]], g_TargetLayout[parts[1]]);
    // Saving does not judge the layout: the faulty plan is written without error and the refusal
    // comes from the read.
    ASSERT_EQ(OutputConfigFileVer8(file_), 1);
    ForgetPlan();
    plat::clear_recorded();
    EXPECT_EQ(InputConfigFileVer8(file_), 0);
    EXPECT_EQ(ErrorBoxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(g_TargetLayoutCount, 0);
    EXPECT_EQ(GetExcludeConfig()->ExclusionEnabled, 0);
    EXPECT_NE(Log().find("設定ファイルのパーティション構成が不正です。"), std::string::npos);
  }
  // The unchanged plan still reads.
  restore();
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  ForgetPlan();
  EXPECT_EQ(InputConfigFileVer8(file_), 1);
}

TEST_F(SettingsFile, UnreadableTargetWritesNoFile) {
  // No disk has this number, so the save fails and leaves no file behind. The read after it
  // returns 0 with no box of its own.
  g_TargetDiskNumber = 5;
  EXPECT_EQ(OutputConfigFileVer8(file_), 0);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(InputConfigFileVer8(file_), 0); // missing: no second report
  EXPECT_TRUE(ErrorBoxes().empty());
}

// A run killed while it writes the file (here by the system, at the file size limit, half way
// through the new plan) leaves the plan saved before it whole; the next save works.
TEST_F(SettingsFile, AWriteKilledHalfWayKeepsTheSavedPlan) {
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  const std::vector<uint8_t> saved = Bytes();
  const size_t limit = saved.size() / 2;
  // The new plan differs from the saved one in this value, so it tells afterwards which of the two
  // was read.
  g_KeepPartitionStyle = 0;
  const auto writeWithLimit = [&] {
    // EXPECT_EXIT runs this in a child process, so the limit does not touch the test itself. A
    // write past it raises SIGXFSZ, whose default action ends the process.
    rlimit small{};
    small.rlim_cur = small.rlim_max = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
    OutputConfigFileVer8(file_);
    // Reached only if the limit did not stop the write; the normal exit then fails the signal
    // check.
    std::_Exit(0);
  };
  EXPECT_EXIT(writeWithLimit(), ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(Bytes(), saved) << "the saved plan was cut";
  // The killed run reached the file: what it wrote lies beside it, never under its name.
  size_t halves = 0;
  // The unfinished copy has a name made from the file's own, and its size equals the limit, which
  // shows that the write was cut there and not before it began.
  for (const auto &e : fs::directory_iterator(fs::path(file_).parent_path()))
    if (e.path().filename().string().starts_with(".plan.qvf.") && e.file_size() == limit)
      ++halves;
  EXPECT_EQ(halves, 1u);
  ForgetPlan();
  ASSERT_EQ(InputConfigFileVer8(file_), 1);
  EXPECT_EQ(g_KeepPartitionStyle, 1);

  g_KeepPartitionStyle = 0;
  ASSERT_EQ(OutputConfigFileVer8(file_), 1);
  // Turned back to 1 so that the 0 found after the read must come from the new file.
  g_KeepPartitionStyle = 1;
  ASSERT_EQ(InputConfigFileVer8(file_), 1);
  EXPECT_EQ(g_KeepPartitionStyle, 0);
}

} // namespace
