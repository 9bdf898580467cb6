// The copy's boot set-up with and without drive letters on the source's volumes: same-style GPT
// and MBR copies, MBR to GPT and GPT to MBR conversions, and the command line's move of the
// recovery partition to the front, each run once on a machine that shows the source's Windows
// as C: and once on one that shows no letter at all. The Windows partition, boot partition and
// ESP must be found by their content in both. Every copy is checked with the independent tools
// (sgdisk -v or sfdisk --verify, fsck.fat -n, ntfsfix -n, hivexregedit --export of the copy's
// BCD store and SYSTEM hive) and started in a PC emulator (SeaBIOS for MBR, OVMF for GPT) up to
// its boot manager; the source must be unchanged.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "drivers/volguard/volguard.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/style_conversion.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/copyrun/tests/boot_fixture.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "libs/volumelib/tests/fat_test_util.h"
#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/guid.h"
#include "platform/kernel_disk.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "testing/filter_rig.h"

namespace {

using namespace e2e;
using namespace boote2e;

enum class Road { SameStyleGpt, SameStyleMbr, MbrToGpt, GptToMbr, MoveRecovery };

struct Row {
  const char *name;
  Road road;
  bool letters; // the machine shows the source's Windows as C:
};

const Row kRows[] = {
    {"same-style GPT, lettered", Road::SameStyleGpt, true},
    {"same-style GPT, no letters", Road::SameStyleGpt, false},
    {"same-style MBR, lettered", Road::SameStyleMbr, true},
    {"same-style MBR, no letters", Road::SameStyleMbr, false},
    {"MBR to GPT, lettered", Road::MbrToGpt, true},
    {"MBR to GPT, no letters", Road::MbrToGpt, false},
    {"GPT to MBR, lettered", Road::GptToMbr, true},
    {"GPT to MBR, no letters", Road::GptToMbr, false},
    {"/MVREC, lettered", Road::MoveRecovery, true},
    {"/MVREC, no letters", Road::MoveRecovery, false},
};

// Both builds run every row. The Windows build copies a lettered source volume under source
// protection, as a running Windows would (ListWriteFilter).
std::vector<Row> RowsOfThisBuild() { return {std::begin(kRows), std::end(kRows)}; }

// The running system of the Windows build's lettered rows: a disk of its own whose NTFS volume
// S: holds Windows with the write filter's driver file, and takes the overlay's temporary file.
const SourceDisk &WindowsSystemDisk() {
  static const SourceDisk disk = [] {
    SourceDisk s;
    s.name = "letters_running_system";
    s.style = fixture::TableStyle::Gpt;
    s.sizeMib = 160;
    PartPlan p;
    p.spec.size_mib = 0;
    p.spec.type = "0700";
    p.content = Content::Ntfs;
    p.letter = 'S';
    p.label = "RUNNING";
    const auto driver = fixture::driver_file("VolGuard B01.0 C01.0");
    p.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows\\System32"),
                 fixture::folder_entry("Windows\\System32\\drivers"),
                 fixture::file_entry("Windows\\System32\\drivers\\volguard.sys",
                                     std::string(driver.begin(), driver.end()))};
    s.parts = {p};
    BuildSourceDisk(s);
    return s;
  }();
  return disk;
}

// A machine of this build: Windows PE for the boot media's build, Windows for the other. The
// Windows build copies a lettered source volume under source protection, so its running system
// then lies on a disk of its own.
MachinePlan BuildPlan(bool letters) {
  MachinePlan plan = Plan(256);
  plan.pe = g_IsWindowsPE != 0;
  if (!plan.pe && letters)
    plan.systemDisk = &WindowsSystemDisk();
  return plan;
}

// The Windows build protects a lettered volume it copies: the write filter is listed as Windows
// lists a boot-start disk filter, and its overlay gets a small temporary file.
void ListWriteFilter() {
  const auto listed = fixture::list_disk_filter(volguard::kServiceName);
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  GetSettings()->EwfProtection = 1;
  g_EwfTempSizeMB = 64;
}

bool SourceIsGpt(Road road) {
  return road == Road::SameStyleGpt || road == Road::GptToMbr || road == Road::MoveRecovery;
}
bool TargetIsGpt(Road road) {
  return road == Road::SameStyleGpt || road == Road::MbrToGpt || road == Road::MoveRecovery;
}

const SourceDisk &BootableMbr() {
  static SourceDisk s = MakeMbrWindows("letters_mbr", 64, 0, true);
  return s;
}
const SourceDisk &BootableGpt() {
  static SourceDisk s = MakeGptWindows("letters_gpt", true);
  return s;
}

// The source disk as the machine's volume list names it: with its letters, or with none (the
// same image).
SourceDisk Shown(const SourceDisk &source, bool letters) {
  SourceDisk shown = source;
  if (!letters)
    for (PartPlan &p : shown.parts)
      p.letter = 0;
  return shown;
}

// The wizard's search for the source's Windows, on the disk model's records of disk 0.
int WindowsOfSource() {
  LogicDRIVE list[kMaxLogicDrives] = {};
  if (!EnumerateDisks() || !RebuildDriveTables() || GetDiskPartitions(0, list) <= 0)
    return -1;
  return FindWindowsPartition(list, 0);
}

// The command line's plan: its checks of the source's size, then its layout with "/MVREC".
bool PlanMoveRecovery(CopyMachine &m) {
  if (!EnumerateDisks() || !RebuildDriveTables()) {
    m.why = "the disk model could not be read";
    return false;
  }
  g_SourceDiskNumber = 0;
  g_TargetDiskNumber = 1;
  g_TargetIsGpt = 1;
  g_KeepPartitionStyle = 1;
  g_ResizeToTarget = 0;
  g_DeadCopy = 0;
  g_IgnoreIoErrors = 0;
  g_DroppedPartitionCount = 0;
  g_MoveRecoveryFirst = 1;
  if (!CheckDiskSizeCommandLine(0, 1) || !BuildCommandLineLayout()) {
    m.why = "the command line's layout could not be made";
    return false;
  }
  CompareDiskGeometry(0, 1);
  SetEraseSourceDisk(0);
  EraseTargetDisk(1, 0);
  return true;
}

// hivexregedit's export of a hive, binary values joined onto one line each, in lower case.
std::string Export(const fs::path &dir, const std::string &bytes, const std::string &what) {
  const fs::path file = dir / "export.hive";
  std::ofstream(file, std::ios::binary) << bytes;
  auto run = fixture::run_tool({"hivexregedit", "--export", file.string(), "\\"});
  EXPECT_EQ(run.status, 0) << what << ": " << run.output.substr(0, 400);
  std::string text;
  for (size_t i = 0; i < run.output.size(); ++i) {
    if (run.output[i] == '\\' && i + 1 < run.output.size() &&
        (run.output[i + 1] == '\n' || run.output[i + 1] == '\r')) {
      // A continued value: the break and the next line's indent go.
      ++i;
      while (i + 1 < run.output.size() &&
             std::isspace(static_cast<unsigned char>(run.output[i + 1])))
        ++i;
      continue;
    }
    text += static_cast<char>(std::tolower(static_cast<unsigned char>(run.output[i])));
  }
  return text;
}

hivetest::Bytes GuidOf(const plat::Guid &g) {
  return hivetest::Bytes(g.bytes.begin(), g.bytes.end());
}
hivetest::Bytes GuidOf(const std::string &text) { return GuidOf(*plat::parse_guid(text)); }

std::string FsckNtfs(const fs::path &image, uint64_t offset, uint64_t length) {
  const fs::path volume = image.string() + ".ntfs.vol";
  if (!fixture::extract_partition(image, {0, offset, length}, volume).ok())
    return "the volume could not be extracted";
  auto run = fixture::run_tool({"ntfsfix", "-n", volume.string()});
  fs::remove(volume);
  return run.status == 0 ? "" : run.output;
}

class BootLetters : public ::testing::TestWithParam<Row> {
protected:
  void TearDown() override {
    SetStringTableLoader(nullptr);
    g_KeepPartitionStyle = 1;
    g_TargetIsGpt = 0;
    g_WindowsFound = 0;
    g_WindowsPartitionIndex = -1;
    g_MoveRecoveryFirst = 0;
    plat::kernel::unload_filter(volguard::kServiceName);
    GetSettings()->EwfProtection = savedProtection_;
    g_EwfTempSizeMB = savedTempMib_;
  }

private:
  const uint32_t savedProtection_ = GetSettings()->EwfProtection;
  const uint32_t savedTempMib_ = g_EwfTempSizeMB;
};

TEST_P(BootLetters, TheCopyStartsAndNamesItself) {
  const Row &row = GetParam();
  for (const char *tool : {"sgdisk", "sfdisk", "mcopy", "hivexregedit", "ntfsfix", "ntfscat"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  std::string why;
  if (!HaveEmulator(TargetIsGpt(row.road), &why))
    GTEST_SKIP() << why;
  const SourceDisk &built = SourceIsGpt(row.road) ? BootableGpt() : BootableMbr();
  E2E_NEED(built);
  const SourceDisk source = Shown(built, row.letters);
  std::string name = std::string("letters_") + row.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  std::string noMount;
  if (g_IsWindowsPE == 0 && row.letters && !plat::fs::mounting_available(&noMount))
    GTEST_SKIP() << "the source protection's temporary file needs a file-level mount: " << noMount;
  CopyMachine m(name, source, BuildPlan(row.letters));
  E2E_NEED(m);
  if (!row.letters) {
    ASSERT_TRUE(boottest::RemoveDiskLetters(0));
  } else if (g_IsWindowsPE == 0) {
    ASSERT_NO_FATAL_FAILURE(ListWriteFilter());
  }

  // The Windows partition is found by its content, with a letter or without one.
  const int windowsAt = WindowsOfSource();
  ASSERT_GE(windowsAt, 0) << "the source's Windows was not found";
  switch (row.road) {
  case Road::SameStyleGpt:
  case Road::SameStyleMbr:
    ASSERT_TRUE(m.Plan()) << m.why;
    g_WindowsPartitionIndex = FindWindowsPartition(g_SourceWorkList, 0);
    g_WindowsFound = g_WindowsPartitionIndex >= 0 ? 1 : 0;
    break;
  case Road::MbrToGpt:
    ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
    break;
  case Road::GptToMbr:
    ASSERT_TRUE(PlanConversion(m, false, [](const auto &s) { return ToMbrPlan(s); })) << m.why;
    break;
  case Road::MoveRecovery:
    ASSERT_TRUE(PlanMoveRecovery(m)) << m.why << m.LogText();
    ASSERT_EQ(g_MoveRecoveryFirst, 1) << "/MVREC was dropped";
    break;
  }
  EXPECT_EQ(g_WindowsFound, 1);
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  const CopyRunResult result = m.Run();
  ASSERT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_GE(m.CountLog("コピーに成功しました。"), 1) << m.LogText();
  if (g_IsWindowsPE == 0 && row.letters) {
    EXPECT_GE(m.CountLog("VolGuard方式による保護を開始"), 1)
        << "the lettered Windows volume was not copied under protection\n"
        << m.LogText();
  }
  ExpectSourceUntouched(m);

  const fs::path target = m.TargetImage();
  // The copy's partitions as its table shows them.
  auto table = plat::storage::read_layout(1);
  ASSERT_TRUE(table.ok());
  const auto &parts = table->partitions;
  auto find = [&](const char *label) -> int {
    for (size_t i = 0; i < built.parts.size(); ++i)
      if (built.parts[i].label == label)
        for (size_t k = 0; k < parts.size(); ++k)
          if (parts[k].length == built.placed[i].length)
            return static_cast<int>(k);
    return -1;
  };
  const int windows = find("WINDOWS");
  ASSERT_GE(windows, 0);
  const uint64_t windowsOffset = parts[windows].offset, windowsLength = parts[windows].length;
  EXPECT_EQ(FsckNtfs(target, windowsOffset, windowsLength), "");
  auto system = NtfsFile(target, windowsOffset, windowsLength, "Windows/System32/config/SYSTEM");
  ASSERT_TRUE(system.has_value());
  const std::string hive = Export(m.dir(), *system, "SYSTEM");
  const bool conversion = row.road == Road::MbrToGpt || row.road == Road::GptToMbr;

  if (TargetIsGpt(row.road)) {
    parttest::ExpectSgdiskClean(target);
    const auto espAt = std::find_if(parts.begin(), parts.end(), [](const auto &p) {
      return std::equal(p.type_guid.bytes.begin(), p.type_guid.bytes.end(), kGuidEfiSystem.begin());
    });
    ASSERT_NE(espAt, parts.end()) << "the copy has no EFI system partition";
    const auto &esp = *espAt;
    const fs::path espVolume = m.dir() / "esp.vol";
    ASSERT_TRUE(fixture::extract_partition(target, {1, esp.offset, esp.length}, espVolume).ok());
    std::string output;
    EXPECT_TRUE(fattest::fsck_fat(espVolume, &output)) << output;
    auto files = fattest::fat_files(target, esp.offset);
    ASSERT_EQ(files.count("EFI/Microsoft/Boot/BCD"), 1u);
    const std::string bcd = Export(m.dir(), files["EFI/Microsoft/Boot/BCD"], "BCD");
    EXPECT_EQ(parts[windows].attributes & (kGptAttrHidden | kGptAttrNoDriveLetter), 0u)
        << "the copy's Windows partition would get no drive letter";
    const hivetest::Bytes copyWindows = GuidOf(parts[windows].unique_guid);
    EXPECT_NE(bcd.find(RegHex(copyWindows)), std::string::npos)
        << "the copy's BCD does not name the copy's Windows partition";
    if (!conversion) {
      EXPECT_EQ(bcd.find(RegHex(GuidOf(kGptWindowsGuid))), std::string::npos)
          << "the copy's BCD still names the source's Windows partition";
      EXPECT_NE(bcd.find(RegHex(GuidOf(table->disk_guid))), std::string::npos);
      EXPECT_EQ(bcd.find(RegHex(GuidOf(kGptDiskGuid))), std::string::npos);
      GuidBytes copyGuid{};
      std::copy(copyWindows.begin(), copyWindows.end(), copyGuid.begin());
      EXPECT_NE(hive.find(RegHex(GptMountedValue(copyGuid))), std::string::npos)
          << "MountedDevices does not name the copy's Windows partition";
    }
    if (row.road == Road::MoveRecovery) {
      const int recovery = find("RECOVERY");
      ASSERT_GE(recovery, 0);
      EXPECT_LT(parts[recovery].offset, windowsOffset) << "the recovery partition did not move";
    }
    const std::string serial = UefiSerial(target, m.dir());
    EXPECT_NE(serial.find(row.road == Road::MbrToGpt ? "DUPLORA-BOOTMGR (hd0"
                                                     : "DUPLORA-SOURCE-ESP (hd0"),
              std::string::npos)
        << serial;
  } else {
    parttest::ExpectSfdiskClean(target);
    const auto s0 = ReadBytes(target, 0, 512);
    ASSERT_EQ(s0.size(), 512u);
    const uint32_t signature = plat::le32(s0.data() + 440);
    EXPECT_NE(signature, kMbrSignature) << "the copy keeps the source's disk signature";
    ASSERT_FALSE(parts.empty());
    const auto &boot = parts[0];
    EXPECT_EQ(FsckNtfs(target, boot.offset, boot.length), "");
    auto store = NtfsFile(target, boot.offset, boot.length, "Boot/BCD");
    ASSERT_TRUE(store.has_value());
    const std::string bcd = Export(m.dir(), *store, "BCD");
    EXPECT_NE(bcd.find(RegHex(MbrIdentity(windowsOffset))), std::string::npos)
        << "the copy's BCD does not name the copy's Windows partition";
    hivetest::Bytes disk = MbrIdentity(signature);
    EXPECT_NE(bcd.find(RegHex(disk)), std::string::npos)
        << "the copy's BCD does not name the copy's disk";
    EXPECT_EQ(bcd.find(RegHex(MbrIdentity(kMbrSignature))), std::string::npos)
        << "the copy's BCD still names the source's disk";
    if (!conversion) {
      EXPECT_NE(hive.find(RegHex(MbrValue(signature, windowsOffset))), std::string::npos)
          << "MountedDevices does not name the copy's Windows partition";
    }
    const std::string screen = BiosScreen(target, m.dir());
    EXPECT_NE(screen.find(kNtfsBootRecordText), std::string::npos) << screen;
  }
  // No MountedDevices value of the copy names the source's Windows partition.
  const hivetest::Bytes sourceValue = SourceIsGpt(row.road)
                                          ? GptMountedValue(GuidFromText(kGptWindowsGuid))
                                          : MbrValue(kMbrSignature, 25 * kMiB);
  EXPECT_EQ(hive.find(RegHex(sourceValue)), std::string::npos)
      << "MountedDevices still names the source";
}

// A conversion whose plan leaves the source's Windows without its boot set-up (a plan made
// without the Windows found, as an old settings file holds it: no Windows index, no ESP) cannot
// give a copy that starts: the run fails and says so, the copied data stays.
TEST_F(BootLetters, APlanWithoutTheBootSetUpFailsTheRun) {
  for (const char *tool : {"sgdisk", "sfdisk", "ntfsfix"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  for (const bool toGpt : {true, false}) {
    SCOPED_TRACE(toGpt ? "MBR to GPT" : "GPT to MBR");
    const SourceDisk &built = toGpt ? BootableMbr() : BootableGpt();
    E2E_NEED(built);
    const SourceDisk source = Shown(built, false);
    CopyMachine m(toGpt ? "letters_unplanned_gpt" : "letters_unplanned_mbr", source,
                  BuildPlan(false));
    E2E_NEED(m);
    ASSERT_TRUE(boottest::RemoveDiskLetters(0));
    ASSERT_TRUE(PlanConversion(m, toGpt, [&](const auto &s) {
      ConversionPlan plan = toGpt ? ToGptPlan(s, 100) : ToMbrPlan(s);
      if (toGpt) // no ESP and no MSR in front of the copied partitions
        plan.layout.erase(plan.layout.begin(), plan.layout.begin() + 2);
      plan.windowsIndex = -1;
      return plan;
    })) << m.why;
    const CopyRunResult result = m.Run();
    EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
    EXPECT_EQ(result.result, 0);
    EXPECT_GE(m.CountLog("ブート構成がコピー先に計画されていないため"), 1) << m.LogText();
    EXPECT_EQ(m.CountLog("コピーに成功しました。"), 0);
    ExpectSourceUntouched(m);
    auto table = plat::storage::read_layout(1);
    ASSERT_TRUE(table.ok());
    bool windows = false;
    for (const auto &p : table->partitions)
      if (p.length == 64 * kMiB) {
        windows = true;
        EXPECT_EQ(FsckNtfs(m.TargetImage(), p.offset, p.length), "");
      }
    EXPECT_TRUE(windows) << "the Windows partition was not copied";
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, BootLetters, ::testing::ValuesIn(RowsOfThisBuild()),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           std::string n;
                           for (const char *c = info.param.name; *c; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

} // namespace
