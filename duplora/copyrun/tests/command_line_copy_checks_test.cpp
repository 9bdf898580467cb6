// Tests of the checks of a copy started without the wizard: the command-line refusals, the size
// check of a whole-disk copy, the layout built for a larger target, the identity check of a
// settings-file copy (MBR signatures; for GPT plans the style, the layout's fit and the target's
// partition GUIDs), the system disk and a disk's error state.
#include "duplora/copyrun/command_line_copy_checks.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/target_fixture.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "platform/bytes.h"
#include "platform/prompt.h"
#include "platform/registry.h"

namespace {

using targettest::TwoDisks;

fixture::DiskImageSpec GptSpec() {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Gpt;
  spec.partitions.resize(2);
  spec.partitions[0].size_mib = 4;
  spec.partitions[0].type = "ef00";
  spec.partitions[1].size_mib = 8;
  spec.partitions[1].type = "0700";
  return spec;
}

fixture::DiskImageSpec MbrSpec(uint32_t signature = 0x1234ABCD) {
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.mbr_signature = signature;
  spec.partitions.resize(1);
  spec.partitions[0].size_mib = 8;
  spec.partitions[0].type = "0c";
  return spec;
}

// Appends a drive-table record standing for the running system's drive: letter of the system
// folder, on disk `disk`, with `freeMiB` free.
void AddSystemDrive(int disk, uint64_t freeMiB) {
  for (LogicDRIVE &record : g_LogicDriveTable) {
    if (record.DiskByte != 0 && record.DriveLetter != 'C')
      continue;
    record = LogicDRIVE{};
    record.DiskByte = static_cast<uint8_t>(0x80 + disk);
    record.DriveLetter = 'C';
    record.PartitionType = 7;
    record.FreeSectors = freeMiB * 2048;
    return;
  }
}

std::string LogText(const TwoDisks &disks) {
  std::string all;
  for (const std::string &line : disks.scope->LogLines())
    all += line + "\n";
  return all;
}

class CommandLineChecks : public ::testing::Test {
protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    g_SourceDiskNumber = 0;
    g_TargetDiskNumber = 1;
    g_CommandLineMode = 1;
    g_SettingsFileMode = 0;
    g_DeadCopy = 0;
    g_ResizeToTarget = 0;
    g_ShrinkNeeded = 0;
    g_IgnoreDiskIds = 1;
    g_MoveRecoveryFirst = 0;
    g_AlignFirstPartition = 0;
    g_SettingsSourceSignature = 0xFFFFFFFF;
    g_SettingsTargetSignature = 0xFFFFFFFF;
    g_EwfTempSizeMB = 4096;
    g_TargetLayoutCount = 0;
    g_SourceIsGpt = 0;
    g_TargetIsGpt = 0;
    std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
    std::memset(&g_PendingJob, 0, sizeof g_PendingJob);
  }
};

// Every refusal of CheckCommandLineCopy logs its own line, says it on stderr (a copy started
// from a command line would otherwise end with nothing said but its exit code) and leaves the
// plan alone.
TEST_F(CommandLineChecks, RefusalsLogTheirLine) {
  struct Case {
    const char *name;
    const char *line;
    std::function<void(TwoDisks &)> setUp;
    uint32_t sectorSize = 512;
    const char *shownText = nullptr; // the said text where it is not the logged line
  };
  const std::vector<Case> cases = {
      {"no source", "コピー元ディスクが適切に指定されていません",
       [](TwoDisks &) { g_SourceDiskNumber = -1; }},
      {"no target", "コピー先ディスクが適切に指定されていません",
       [](TwoDisks &) { g_TargetDiskNumber = -1; }},
      {"source error", "コピー元ディスクにエラーがある",
       [](TwoDisks &) { g_LogicDiskTable[0].DiskState = 101; }},
      {"target is the system disk", "起動ディスクはコピー先に指定できません",
       [](TwoDisks &) { AddSystemDrive(1, 100000); }},
      {"uninitialised source", "コピー元ディスクは初期化されていません",
       [](TwoDisks &d) {
         std::fstream image(d.Image(0), std::ios::in | std::ios::out | std::ios::binary);
         image.seekp(510);
         image.write("\0\0", 2);
       }},
      {"dead copy onto a smaller disk", "デッドコピーに必要な容量がありません",
       [](TwoDisks &) {
         g_DeadCopy = 1;
         g_LogicDiskTable[1].TotalSectors = g_LogicDiskTable[0].TotalSectors - 1;
       }},
      {"no room for the temporary file", "一時ファイルに必要な空き容量",
       [](TwoDisks &) { AddSystemDrive(2, 4096); }, 512, "一時ファイルのために必要な"},
      {"4096-byte source", "セクターサイズが512バイト以外のディスクはコピー元", [](TwoDisks &) {},
       4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    TwoDisks disks(32 << 20, 64 << 20, c.sectorSize);
    ASSERT_TRUE(disks.Layout(0, GptSpec()));
    disks.Load();
    disks.Close();
    AddSystemDrive(2, 100000);
    c.setUp(disks);
    plat::clear_recorded();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CheckCommandLineCopy(0, 1), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_GE(disks.scope->CountLog(c.line), 1) << LogText(disks);
    // Said on the terminal, where the person who started the copy sees it; never in a box,
    // which would hold a copy nobody watches.
    EXPECT_NE(said.find(c.shownText ? c.shownText : c.line), std::string::npos)
        << "the refusal was only logged: " << said;
    EXPECT_TRUE(plat::recorded().empty()) << "a box held the command-line copy";
    EXPECT_EQ(g_TargetLayoutCount, 0);
  }
}

// A MBR source without a disk signature is refused; with one it passes.
TEST_F(CommandLineChecks, MbrSourceNeedsASignature) {
  for (uint32_t signature : {0u, 0x1234ABCDu}) {
    Reset();
    TwoDisks disks(32 << 20, 64 << 20);
    ASSERT_TRUE(disks.Layout(0, MbrSpec(signature)));
    disks.Load();
    disks.Close();
    AddSystemDrive(2, 100000);
    EXPECT_EQ(CheckCommandLineCopy(0, 1), signature != 0 ? 1 : 0) << signature;
    EXPECT_EQ(disks.scope->CountLog("ディスクGUIDが設定されていません"), signature != 0 ? 0 : 1);
  }
}

// A GPT source onto a larger target with "/RESIZE": the layout fits the target, grows, keeps
// the source's order and gets new unique GUIDs.
TEST_F(CommandLineChecks, GptLayoutForALargerTarget) {
  TwoDisks disks(32 << 20, 96 << 20);
  ASSERT_TRUE(disks.Layout(0, GptSpec()));
  disks.Load();
  disks.Close();
  AddSystemDrive(2, 100000);
  g_ResizeToTarget = 1;
  ASSERT_EQ(CheckCommandLineCopy(0, 1), 1) << LogText(disks);
  EXPECT_EQ(g_SourceIsGpt, 1);
  EXPECT_EQ(g_TargetIsGpt.load(), 1);
  EXPECT_EQ(g_KeepPartitionStyle, 1);
  ASSERT_GE(g_TargetLayoutCount, 2);
  uint64_t end = 0;
  int partitions = 0;
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    const LogicDRIVE &t = g_TargetLayout[i];
    if (IsFreeSpaceDrive(t))
      continue;
    ++partitions;
    const int s = FindDriveById(disks.source.data(), disks.sourceCount, t.Id);
    ASSERT_GE(s, 0);
    EXPECT_NE(std::memcmp(t.UniqueGuid, disks.source[s].UniqueGuid, 16), 0);
    EXPECT_GE(uint64_t{t.StartSector}, end);
    end = t.StartSector + t.SectorCount;
  }
  EXPECT_EQ(partitions, 2);
  EXPECT_LE(end, GetDiskSectorCount(1, 1));
  // Without "/RESIZE" the same copy keeps the partitions' sizes.
  Reset();
  AddSystemDrive(2, 100000);
  ASSERT_EQ(CheckCommandLineCopy(0, 1), 1);
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    const LogicDRIVE &t = g_TargetLayout[i];
    const int s = FindDriveById(disks.source.data(), disks.sourceCount, t.Id);
    if (!IsFreeSpaceDrive(t) && s >= 0) {
      EXPECT_EQ(uint64_t{t.SectorCount}, uint64_t{disks.source[s].SectorCount});
    }
  }
}

// A layout in which nothing of the source fits is refused before anything is erased, and the
// person who started the copy is told on stderr, not only in the log.
TEST_F(CommandLineChecks, NothingFitsIsSaid) {
  TwoDisks disks(32 << 20, 2 << 20);
  ASSERT_TRUE(disks.Layout(0, GptSpec()));
  disks.Load();
  disks.Close();
  plat::clear_recorded();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(BuildCommandLineLayout(), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const char *line = "コピー先ディスクに十分な容量がありません。";
  EXPECT_GE(disks.scope->CountLog(line), 1) << LogText(disks);
  EXPECT_NE(said.find(line), std::string::npos) << "only logged: " << said;
  EXPECT_TRUE(plat::recorded().empty()) << "a box held the command-line copy";
  EXPECT_EQ(g_TargetLayoutCount, 0);
}

// A whole-disk sector copy onto a target of the source's size passes; one sector less fails.
TEST_F(CommandLineChecks, DeadCopySizes) {
  TwoDisks disks(32 << 20, 32 << 20);
  ASSERT_TRUE(disks.Layout(0, GptSpec()));
  disks.Load();
  disks.Close();
  g_DeadCopy = 1;
  EXPECT_EQ(CheckDiskSizeCommandLine(0, 1), 1);
  g_LogicDiskTable[1].TotalSectors -= 1;
  EXPECT_EQ(CheckDiskSizeCommandLine(0, 1), 0);
  EXPECT_EQ(disks.scope->CountLog("(コマンドライン) コピー先ディスクに十分な容量がありません。"),
            1);
}

// A whole-disk sector copy onto a larger target: every partition of the source is laid out on
// the target where it lies on the source, at its own size.
TEST_F(CommandLineChecks, DeadCopyOntoALargerTargetKeepsTheSourceLayout) {
  TwoDisks disks(32 << 20, 64 << 20);
  ASSERT_TRUE(disks.Layout(0, GptSpec()));
  disks.Load();
  disks.Close();
  AddSystemDrive(2, 100000);
  g_DeadCopy = 1;
  ASSERT_EQ(CheckCommandLineCopy(0, 1), 1) << LogText(disks);
  EXPECT_EQ(g_ResizeToTarget.load(), 0);
  int partitions = 0;
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    const LogicDRIVE &t = g_TargetLayout[i];
    if (IsFreeSpaceDrive(t))
      continue;
    ++partitions;
    const int s = FindDriveById(disks.source.data(), disks.sourceCount, t.Id);
    ASSERT_GE(s, 0);
    EXPECT_EQ(uint64_t{t.StartSector}, uint64_t{disks.source[s].StartSector});
    EXPECT_EQ(uint64_t{t.SectorCount}, uint64_t{disks.source[s].SectorCount});
  }
  EXPECT_EQ(partitions, 2);
}

TEST_F(CommandLineChecks, SystemDiskAndErrorState) {
  TwoDisks disks(32 << 20, 32 << 20);
  ASSERT_TRUE(disks.Layout(0, GptSpec()));
  disks.Load();
  disks.Close();
  // The machine's system folder is a plain folder: no partition holds it.
  EXPECT_EQ(GetSystemDiskNumber(), 0);
  AddSystemDrive(1, 10);
  EXPECT_EQ(GetSystemDiskNumber(), 0x81);
  EXPECT_EQ(GetDiskErrorState(0), 0);
  g_LogicDiskTable[0].DiskState = 103;
  EXPECT_EQ(GetDiskErrorState(0), 103);
  EXPECT_EQ(GetDiskErrorState(64), 0);
  EXPECT_EQ(GetDiskErrorState(-1), 0);
}

// The identity check of a settings-file copy.
class IdentityCheck : public CommandLineChecks {
protected:
  void Prepare(TwoDisks &disks, const fixture::DiskImageSpec &source) {
    ASSERT_TRUE(disks.Layout(0, source));
    disks.Load();
    disks.Close();
    AddSystemDrive(2, 100000);
    g_SettingsFileMode = 1;
    g_IgnoreDiskIds = 0;
    g_SourceIsGpt = source.style == fixture::TableStyle::Gpt;
    g_TargetIsGpt = g_SourceIsGpt;
    // The plan: the source's partitions at their places with fresh GUIDs.
    for (int i = 0; i < disks.sourceCount; ++i) {
      g_TargetLayout[i] = disks.source[i];
      g_TargetLayout[i].DiskHandleRef = 0;
      g_TargetLayout[i].UniqueGuid[0] ^= 0x5A;
    }
    g_TargetLayoutCount = disks.sourceCount;
  }
  // A GPT table on the target whose one partition has `guid` as its unique GUID.
  void TargetTable(TwoDisks &disks, const std::string &guid) {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Gpt;
    spec.partitions.resize(1);
    spec.partitions[0].size_mib = 4;
    spec.partitions[0].unique_guid = guid;
    ASSERT_TRUE(disks.Layout(1, spec));
  }
  void Answer(TwoDisks &disks, const char *answer) {
    std::ofstream(disks.scope->dir() / "answers.json")
        << R"([{"match": "コピー先ディスクのID", "answer": ")" << answer << R"("}])";
  }
};

TEST_F(IdentityCheck, MbrSignatures) {
  TwoDisks disks(32 << 20, 64 << 20);
  Prepare(disks, MbrSpec(0x1234ABCD));
  g_SettingsSourceSignature = 0x1234ABCD;
  g_SettingsTargetSignature = 0;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 1) << LogText(disks);
  // Another source disk: refused with string 205 and its line.
  g_SettingsSourceSignature = 0x99999999;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("コピー元ディスクのIDが設定時と異なるためコピーを中止しました。"),
            1);
  // "/COPY" never compares.
  g_IgnoreDiskIds = 1;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 1);
  // Another target: the question, unattended No.
  g_IgnoreDiskIds = 0;
  g_SettingsSourceSignature = 0x1234ABCD;
  g_SettingsTargetSignature = 0x77777777;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("ユーザーによりコピーが中止されました"), 1);
  Answer(disks, "yes");
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 1);
  EXPECT_EQ(disks.scope->CountLog("ユーザーによりコピーの継続が選択されました"), 1);
}

TEST_F(IdentityCheck, GptPlans) {
  TwoDisks disks(32 << 20, 64 << 20);
  Prepare(disks, GptSpec());
  g_SettingsSourceSignature = 0;
  g_SettingsTargetSignature = 0;
  // A blank target: nothing recorded there to compare.
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 1) << LogText(disks);

  // A target holding the plan's partition (an earlier copy of the same settings): no question.
  char guid[37];
  const uint8_t *g = g_TargetLayout[1].UniqueGuid;
  std::snprintf(guid, sizeof guid,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  TargetTable(disks, guid);
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 1) << LogText(disks);
  EXPECT_TRUE(plat::recorded().empty());

  // A target holding other partitions: the question, unattended No.
  TargetTable(disks, "0F0E0D0C-0B0A-0908-0706-050403020100");
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("ユーザーによりコピーが中止されました"), 1);

  // A layout that no longer fits the target.
  fixture::DiskImageSpec blank;
  blank.style = fixture::TableStyle::None;
  ASSERT_TRUE(disks.Layout(1, blank));
  g_TargetLayout[1].SectorCount = g_LogicDiskTable[1].TotalSectors;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("コピー先ディスクの容量が設定時と異なるため"), 1);
  g_TargetLayout[1].SectorCount = disks.source[1].SectorCount;

  // A source that is no longer a GPT disk.
  ASSERT_TRUE(disks.Layout(0, MbrSpec(0)));
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("コピー元ディスクのIDが設定時と異なるため"), 1);
}

// An unreadable disk, a source with a layout error and a target that is the system disk.
TEST_F(IdentityCheck, OtherRefusals) {
  TwoDisks disks(32 << 20, 64 << 20);
  Prepare(disks, GptSpec());
  g_IgnoreDiskIds = 1;
  g_TargetDiskNumber = 5;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("ディスク 5 がオープンできないため"), 1);
  g_TargetDiskNumber = 1;
  g_LogicDiskTable[0].DiskState = 102;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("パーティションにエラーが存在する"), 1);
  g_LogicDiskTable[0].DiskState = 0;
  for (LogicDRIVE &record : g_LogicDriveTable)
    if (record.DriveLetter == 'C')
      record.DiskByte = 0x81;
  EXPECT_EQ(CheckDiskIdBeforeCopy(), 0);
  EXPECT_EQ(disks.scope->CountLog("起動中の Windows を含んでいる"), 1);
}

} // namespace

// The scheduled copy's identity check: expected signatures from the settings file or the
// registry; a blank target is stamped, and only after the source matched.
TEST(ScheduledDiskIds, SignaturesAndStamp) {
  constexpr uint32_t kSource = 0x1234ABCD, kTarget = 0x0BADF00D, kNone = 0xFFFFFFFF;
  struct Case {
    const char *name;
    uint32_t targetOnDisk;                      // target's signature before the check (0: blank)
    std::optional<uint32_t> srcValue, dstValue; // registry values (nullopt: missing)
    uint32_t settingsSource, settingsTarget;    // settings file (kNone: no file)
    int sourceDisk;
    bool targetWriteFails;
    int expected;
    uint32_t targetAfter; // target's signature after the check
  };
  const std::vector<Case> cases = {
      {"both recorded in the registry", kTarget, kSource, kTarget, kNone, kNone, 0, false, 1,
       kTarget},
      {"blank target is stamped", 0, kSource, kTarget, kNone, kNone, 0, false, 1, kTarget},
      {"other source: blank target left alone", 0, 0x55555555, kTarget, kNone, kNone, 0, false, 0,
       0},
      {"missing source value", 0, {}, kTarget, kNone, kNone, 0, false, 0, 0},
      {"other target", 0x77777777, kSource, kTarget, kNone, kNone, 0, false, 0, 0x77777777},
      {"settings file wins", 0, 0x55555555, 0x66666666, kSource, kTarget, 0, false, 1, kTarget},
      {"stamp write fails", 0, kSource, kTarget, kNone, kNone, 0, true, 0, 0},
      {"one disk for both", 0, kSource, kSource, {}, {}, 1, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<plat::Fault> faults;
    if (c.targetWriteFails)
      faults.push_back({plat::Fault::Op::Write, 0, 0, 31});
    TwoDisks disks(32 << 20, 64 << 20, 512, faults);
    ASSERT_TRUE(disks.Layout(0, MbrSpec(kSource)));
    ASSERT_TRUE(disks.Layout(1, MbrSpec(c.targetOnDisk)));
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
    ASSERT_TRUE(key);
    if (c.srcValue) {
      ASSERT_TRUE(key->set_dword(kScheduleSourceValue, *c.srcValue).ok());
    }
    if (c.dstValue) {
      ASSERT_TRUE(key->set_dword(kScheduleTargetValue, *c.dstValue).ok());
    }
    g_SettingsSourceSignature = c.settingsSource;
    g_SettingsTargetSignature = c.settingsTarget;
    const std::vector<uint8_t> sourceBefore = disks.scope->ImageBytes(0, 0, 1 << 20);
    const std::vector<uint8_t> targetBefore = disks.scope->ImageBytes(1, 0, 512);
    // "one disk for both" asks for the source as target too.
    const int target = c.sourceDisk == 1 ? 0 : 1;
    EXPECT_EQ(CheckScheduledDiskIds(0, target), c.expected);
    const std::vector<uint8_t> targetAfter = disks.scope->ImageBytes(1, 0, 512);
    EXPECT_EQ(plat::le32(targetAfter.data() + 440), c.targetAfter);
    // Only the four signature bytes may change, and never on the source.
    for (size_t i = 0; i < 512; ++i) {
      if (i < 440 || i >= 444) {
        EXPECT_EQ(targetAfter[i], targetBefore[i]) << "byte " << i;
      }
    }
    EXPECT_EQ(disks.scope->ImageBytes(0, 0, 1 << 20), sourceBefore);
    g_SettingsSourceSignature = 0xFFFFFFFF;
    g_SettingsTargetSignature = 0xFFFFFFFF;
  }
}

// Without the product's key nothing is read or written.
// The target is the source's own image under a second name: nothing is stamped, even though
// the numbers differ and the "target" has no signature of the expected one.
TEST(ScheduledDiskIds, OneDeviceUnderTwoNumbersIsNotStamped) {
  TwoDisks disks(32 << 20, 32 << 20);
  ASSERT_TRUE(disks.Layout(0, MbrSpec(0)));
  std::filesystem::remove(disks.scope->Image(1));
  std::filesystem::create_hard_link(disks.scope->Image(0), disks.scope->Image(1));
  plat::reset_machine();
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_dword(kScheduleSourceValue, 0).ok());
  ASSERT_TRUE(key->set_dword(kScheduleTargetValue, 0x0BADF00D).ok());
  const std::vector<uint8_t> before = disks.scope->ImageBytes(0, 0, 1 << 20);
  ASSERT_EQ(plat::le32(before.data() + 440), 0u); // a blank target would be stamped
  EXPECT_EQ(CheckScheduledDiskIds(0, 1), 0);
  EXPECT_EQ(disks.scope->ImageBytes(0, 0, 1 << 20), before);
}

TEST(ScheduledDiskIds, NoKey) {
  TwoDisks disks(32 << 20, 64 << 20);
  ASSERT_TRUE(disks.Layout(0, MbrSpec(0)));
  ASSERT_TRUE(disks.Layout(1, MbrSpec(0)));
  g_SettingsTargetSignature = 0x0BADF00D;
  EXPECT_EQ(CheckScheduledDiskIds(0, 1), 0);
  EXPECT_EQ(plat::le32(disks.scope->ImageBytes(1, 0, 512).data() + 440), 0u);
  g_SettingsTargetSignature = 0xFFFFFFFF;
}
