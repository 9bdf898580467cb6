// The layout page's Finish on test machines: the layout planned by the page's model, checked and
// handed to the copy job, run to its end by the copy run; the copy checked by independent tools
// (sfdisk --verify or sgdisk -v, the file systems' own checks, every file read back by ntfscat,
// mtools or exfat-fuse) and the source untouched.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/app/layoutpage/layout_check.h"
#include "duplora/app/layoutpage/layout_model.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/copy_run.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/style_conversion.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "platform/fs.h"

namespace {

using namespace e2e;

// The page's road from its activation to the copy run, as the wizard walks it.
struct PageRun {
  CTargetLayoutModel model;
  std::vector<LayoutMsg> shown;
  CopyRunResult result;
  int started = 0;
};

void WalkPage(PageRun &run, int copyMode, bool gpt,
              const std::function<void(CTargetLayoutModel &)> &edit, int targetGpt = -1,
              const std::function<int(LayoutMsg)> &answer = nullptr) {
  ASSERT_TRUE(EnumerateDisks() && RebuildDriveTables());
  g_SourceDiskNumber = 0;
  g_TargetDiskNumber = 1;
  g_SourceIsGpt = gpt ? 1 : 0;
  g_TargetIsGpt = targetGpt < 0 ? (gpt ? 1 : 0) : targetGpt;
  g_KeepPartitionStyle = g_TargetIsGpt == g_SourceIsGpt ? 1 : 0;
  g_ReplaceTargetLayout = 1;
  g_AlignFirstPartition = 0;
  g_MoveRecoveryFirst = 0;
  g_CommandLineMode = 0;
  g_SettingsFileMode = 0;
  g_DeadCopy = 0;
  g_SearchWindows64 = 1;
  g_CopyTaskCount = 0;
  run.model.copyMode = copyMode;
  run.model.customSet = 3;
  run.model.sourceDisk = 0;
  run.model.targetDisk = 1;
  ASSERT_EQ(run.model.Rebuild(false), LayoutMsg::None);
  if (edit)
    edit(run.model);
  const LayoutShow show = [&](LayoutMsg id, const std::string &) {
    run.shown.push_back(id);
    return answer ? answer(id) : kIdYes;
  };
  ASSERT_EQ(CheckLayoutBeforeCopy(run.model, show), 1);
  // The source list the copy run reads, as the job start gathers it.
  std::memcpy(g_SourceWorkList, run.model.source, sizeof g_SourceWorkList);
  g_SourceWorkCount = run.model.sourceCount;
  HeadlessCopyRunHost host;
  CopyStartHooks hooks;
  hooks.host = &host;
  run.started = StartCopyFromWizard(run.model, show, hooks);
  plat::fs::unmount_all();
  run.result = host.result();
}

// Every source partition that the final layout copies is on the target, at its planned place,
// clean and with the same files; those it leaves out are absent.
void ExpectCopied(const CopyMachine &m, const PageRun &run, std::vector<std::string> left = {}) {
  EXPECT_EQ(run.started, 1);
  EXPECT_EQ(run.result.outcome, CopyOutcome::Completed) << m.LogText();
  EXPECT_EQ(Sha256File(m.SourceImage()), m.source().sha) << "the source disk was written";
  const fs::path target = m.TargetImage();
  if (g_TargetIsGpt)
    parttest::ExpectSgdiskClean(target);
  else
    parttest::ExpectSfdiskClean(target);
  const auto ranges = parttest::SfdiskRanges(target);
  const SourceDisk &source = m.source();
  for (size_t p = 0; p < source.parts.size(); ++p) {
    const PartPlan &part = source.parts[p];
    if (part.spec.type == "05")
      continue;
    SCOPED_TRACE(part.label);
    const LogicDRIVE *from = nullptr;
    for (int i = 0; i < run.model.sourceCount; ++i)
      if (run.model.source[i].StartSector * 512 == source.placed[p].offset)
        from = &run.model.source[i];
    ASSERT_NE(from, nullptr);
    const LogicDRIVE *to = nullptr;
    for (int i = 0; i < g_TargetLayoutCount; ++i)
      if (g_TargetLayout[i].Id == from->Id && g_TargetLayout[i].SectorCount != 0 &&
          g_TargetLayout[i].SourceStartSector != kCreatedByProgram) // made anew, not copied
        to = &g_TargetLayout[i];
    const bool excluded = std::find(left.begin(), left.end(), part.label) != left.end();
    if (excluded) {
      EXPECT_EQ(to, nullptr) << "an excluded partition is in the final layout";
      continue;
    }
    ASSERT_NE(to, nullptr) << "a partition the layout keeps is not in the final layout";
    const uint64_t start = to->StartSector, length = to->SectorCount;
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), std::make_pair(start, length)), ranges.end())
        << "no table entry at " << start << " of " << length;
    const uint64_t offset = start * 512, bytes = length * 512;
    if (part.content == Content::Raw || part.content == Content::Pattern) {
      EXPECT_TRUE(ReadBytes(target, offset, source.placed[p].length) ==
                  ReadBytes(source.image, source.placed[p].offset, source.placed[p].length));
      continue;
    }
    EXPECT_EQ(CheckVolume(target, offset, bytes, part.content), "");
    std::string why;
    auto copied = VolumeFiles(target, offset, bytes, part, &why);
    auto original =
        VolumeFiles(source.image, source.placed[p].offset, source.placed[p].length, part, &why);
    if (!copied || !original) {
      if (why.find("FUSE") != std::string::npos || why.find("loop") != std::string::npos)
        continue; // exFAT files need a mount this machine cannot make; fsck checked the volume
      ADD_FAILURE() << why;
      continue;
    }
    for (const auto &[path, hash] : *original) {
      std::string lower = path;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower == "boot/bcd" || lower == "efi/microsoft/boot/bcd" ||
          lower == "windows/system32/config/system")
        continue; // rewritten by the copy's boot set-up on purpose
      auto it = copied->find(path);
      ASSERT_NE(it, copied->end()) << path << " is missing in the copy";
      EXPECT_EQ(Sha256(it->second), Sha256(hash)) << path;
    }
  }
}

// A copy-settings file whose place is a volume of the copy's source (C:, the source's Windows)
// is refused before it is written: the box names the path, nothing is erased, neither disk
// changes.
TEST(CopyStartE2E, SettingsFileOnTheSourceIsRefused) {
  MachinePlan plan;
  plan.targetMib = 256;
  CopyMachine m("layout_settings_on_source", GptSource(), plan);
  E2E_NEED(m);
  COptionSettings *options = GetSettings();
  const uint32_t savedSave = options->SaveSettingsFile;
  const std::string savedPath = options->SettingsFilePath;
  options->SaveSettingsFile = 1;
  options->SettingsFilePath = "C:\\plan.qvf";
  const std::string source = Sha256File(m.SourceImage()), target = Sha256File(m.TargetImage());
  PageRun run;
  WalkPage(run, kCopyModeSameSize, true, nullptr);
  options->SaveSettingsFile = savedSave;
  options->SettingsFilePath = savedPath;
  if (HasFatalFailure())
    return;
  EXPECT_EQ(run.started, 0);
  EXPECT_NE(std::find(run.shown.begin(), run.shown.end(), LayoutMsg::SettingsFileOnCopyDisk),
            run.shown.end());
  EXPECT_EQ(std::find(run.shown.begin(), run.shown.end(), LayoutMsg::AskSettingsWritten),
            run.shown.end());
  EXPECT_NE(m.LogText().find("C:\\plan.qvf"), std::string::npos) << m.LogText();
  EXPECT_EQ(Sha256File(m.SourceImage()), source) << "the source was written";
  EXPECT_EQ(Sha256File(m.TargetImage()), target) << "the target was written";
}

// A settings file that cannot be written is said so in the question, asked before any other
// question or write: "No" ends the wizard with both disks as they were; "Yes" copies.
TEST(CopyStartE2E, SettingsFileNotWrittenIsAskedFirst) {
  MachinePlan plan;
  plan.targetMib = 256;
  CopyMachine m("layout_settings_not_written", GptSource(), plan);
  E2E_NEED(m);
  COptionSettings *options = GetSettings();
  const uint32_t savedSave = options->SaveSettingsFile;
  const uint32_t savedClone = options->EnableClone;
  const std::string savedPath = options->SettingsFilePath;
  options->SaveSettingsFile = 1;
  options->EnableClone = 1;                            // its question would come next
  options->SettingsFilePath = "Q:\\nowhere\\plan.qvf"; // no such volume
  const std::string source = Sha256File(m.SourceImage()), target = Sha256File(m.TargetImage());
  PageRun run;
  WalkPage(run, kCopyModeSameSize, true, nullptr, -1,
           [](LayoutMsg id) { return id == LayoutMsg::AskSettingsNotWritten ? kIdNo : kIdYes; });
  options->SaveSettingsFile = savedSave;
  options->EnableClone = savedClone;
  options->SettingsFilePath = savedPath;
  if (HasFatalFailure())
    return;
  EXPECT_EQ(run.started, 1); // the wizard ends without a copy
  ASSERT_FALSE(run.shown.empty());
  EXPECT_EQ(run.shown.back(), LayoutMsg::AskSettingsNotWritten);
  EXPECT_EQ(std::count(run.shown.begin(), run.shown.end(), LayoutMsg::AskSettingsWritten), 0);
  EXPECT_EQ(std::count(run.shown.begin(), run.shown.end(), LayoutMsg::AskCloneMode), 0);
  EXPECT_EQ(run.result.outcome, CopyOutcome::NotRun);
  EXPECT_NE(m.LogText().find("コピー設定ファイルを書き込めません。"), std::string::npos);
  EXPECT_EQ(Sha256File(m.SourceImage()), source) << "the source was written";
  EXPECT_EQ(Sha256File(m.TargetImage()), target) << "the target was written";
}

// The MBR Windows disk (boot partition, Windows, an extended partition with FAT32 and exFAT
// logical drives) copied in the resize mode to a larger disk: the logical drives get their table
// sectors, the boot set-up runs. (Its volumes are too small for the resize's 200 MiB margins, so
// the plan keeps their sizes.)
TEST(CopyStartE2E, ResizeModeToALargerMbrDisk) {
  MachinePlan plan;
  plan.targetMib = 256;
  CopyMachine m("layout_resize_mbr", MbrSource(), plan);
  E2E_NEED(m);
  PageRun run;
  WalkPage(run, kCopyModeResize, false, nullptr);
  if (HasFatalFailure())
    return;
  ExpectCopied(m, run);
  // The page placed each logical drive's table sector before the drive, inside the container.
  int logicals = 0;
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    const LogicDRIVE &r = g_TargetLayout[i];
    if (!r.IsLogical || r.PartitionType == 0)
      continue;
    ++logicals;
    EXPECT_LT(+r.EbrSector, +r.StartSector);
    EXPECT_GT(+r.EbrSector, 0u);
  }
  EXPECT_EQ(logicals, 2);
}

// The small MBR disk in the custom mode with its letterless partition excluded on the page: the
// FAT16 volume is copied, the excluded partition is not.
TEST(CopyStartE2E, CustomModeWithAnExcludedPartition) {
  MachinePlan plan;
  plan.targetMib = 64;
  CopyMachine m("layout_custom_exclude", SmallSource(), plan);
  E2E_NEED(m);
  PageRun run;
  WalkPage(run, kCopyModeCustom, false, [](CTargetLayoutModel &model) {
    int raw = -1;
    for (int i = 0; i < model.workingCount; ++i)
      if (model.working[i].PartitionType == 0x83)
        raw = i;
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(model.PressTarget(raw));
    ASSERT_EQ(model.ExcludeSelectedPartition(), LayoutMsg::None);
  });
  if (HasFatalFailure())
    return;
  ExpectCopied(m, run, {"RAW"});
}

// The MBR Windows disk converted to GPT on the page (same-size mode): an EFI system partition
// and a reserved partition come first, the trailing free space pays for them, every source
// partition follows at its size, the table passes sgdisk -v and the volumes their checks.
TEST(CopyStartE2E, SameSizeModeConvertedToGpt) {
  MachinePlan plan;
  plan.targetMib = 512;
  CopyMachine m("layout_convert_gpt", MbrSource(), plan);
  E2E_NEED(m);
  // The boot files the running Windows PE lends the converted copy.
  for (const char *file :
       {"Windows/Boot/EFI/bootmgfw.efi", "Windows/Boot/EFI/en-US/bootmgfw.efi.mui",
        "Windows/Boot/PCAT/bootmgr", "Windows/Boot/Fonts/wgl4_boot.ttf"}) {
    const fs::path path = m.dir() / "pe" / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(70000, 'b') << file;
  }
  // The ESP gets a label other than "EFI": the FUSE FAT mount of this machine shows a volume
  // label as a file of that name, which would stand where the copy makes its EFI folder.
  SetStringTableLoader(
      [](unsigned id) { return std::string(id == kEspLabelStringId ? "ESPCOPY" : ""); });
  PageRun run;
  WalkPage(run, kCopyModeSameSize, false, nullptr, 1);
  SetStringTableLoader(nullptr);
  g_KeepPartitionStyle = 1;
  if (HasFatalFailure())
    return;
  ASSERT_EQ(run.model.conversionError, LayoutMsg::None);
  ExpectCopied(m, run);
  // The partitions the conversion made are on the disk where the page planned them.
  const auto ranges = parttest::SfdiskRanges(m.TargetImage());
  int made = 0;
  for (int i = 0; i < g_TargetLayoutCount; ++i) {
    const LogicDRIVE &r = g_TargetLayout[i];
    if (r.SourceStartSector != kCreatedByProgram)
      continue;
    ++made;
    EXPECT_NE(std::find(ranges.begin(), ranges.end(),
                        std::make_pair(uint64_t{r.StartSector}, uint64_t{r.SectorCount})),
              ranges.end())
        << "no table entry for the made partition at " << r.StartSector;
  }
  EXPECT_EQ(made, 2); // the EFI system partition and the reserved one
}

// The GPT Windows disk converted to MBR on the page: the EFI system partition's place becomes the
// active boot partition the copy formats, the reserved partition is left out, Windows and the
// recovery partition follow; sfdisk --verify and the file systems' checks are clean.
TEST(CopyStartE2E, SameSizeModeConvertedToMbr) {
  MachinePlan plan;
  plan.targetMib = 1024;
  CopyMachine m("layout_convert_mbr", GptSource(), plan);
  E2E_NEED(m);
  for (const char *file :
       {"Windows/Boot/EFI/bootmgfw.efi", "Windows/Boot/PCAT/bootmgr",
        "Windows/Boot/PCAT/en-US/bootmgr.exe.mui", "Windows/Boot/Fonts/wgl4_boot.ttf"}) {
    const fs::path path = m.dir() / "pe" / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(70000, 'b') << file;
  }
  PageRun run;
  WalkPage(run, kCopyModeSameSize, true, nullptr, 0);
  g_KeepPartitionStyle = 1;
  if (HasFatalFailure())
    return;
  ASSERT_EQ(run.model.conversionError, LayoutMsg::None);
  // The EFI system partition's place holds the new boot partition and the reserved partition is
  // left out: neither is copied.
  std::vector<std::string> left;
  for (const PartPlan &part : m.source().parts)
    if (part.spec.type == "ef00" || part.spec.type == "0c01")
      left.push_back(part.label);
  ExpectCopied(m, run, left);
  bool active = false;
  for (int i = 0; i < g_TargetLayoutCount; ++i)
    active = active || g_TargetLayout[i].BootFlag == 0x80;
  EXPECT_TRUE(active);
}

} // namespace
