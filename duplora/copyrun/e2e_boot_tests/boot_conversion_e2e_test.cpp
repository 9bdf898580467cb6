// End-to-end partition-style conversions through the copy run: an MBR Windows disk (System
// Reserved + Windows, BIOS machine) onto an empty GPT disk, and a GPT Windows disk (ESP, MSR,
// Windows, recovery, UEFI machine) onto an MBR disk; each copy checked by independent tools
// (sgdisk, sfdisk, fsck.fat, ntfsresize, mtools, ntfscat, hivexregedit), its boot files compared
// with the source's by hash, and the source's checksum compared before and after. Fault rows: a
// failed format, a full ESP, and a copy past 2 TiB that MBR cannot describe. The copies and
// their sources are then started in a PC emulator (qemu, SeaBIOS or OVMF), headless and within
// seconds: a BIOS start must reach the active partition's boot record through our boot program
// (its text read from video memory), a UEFI start the ESP's loader (a GRUB program that writes a
// marker on the serial console).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/mbr_boot_code.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/style_conversion.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "libs/volumelib/tests/fat_test_util.h"
#include "libs/volumelib/tests/hive_test_util.h"
#include "platform/bytes.h"
#include "testing/hive_writer.h"

#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"

namespace {

using namespace e2e;
using namespace boote2e;

const SourceDisk &MbrWindows() {
  static SourceDisk s = MakeMbrWindows("mbr_windows", 64, 0);
  return s;
}
const SourceDisk &MbrWindowsBigBoot() {
  static SourceDisk s = MakeMbrWindows("mbr_bigboot", 100, 40 * kMiB);
  return s;
}
const SourceDisk &GptWindows() {
  static SourceDisk s = MakeGptWindows("gpt_windows");
  return s;
}
const SourceDisk &BootableMbrWindows() {
  static SourceDisk s = MakeMbrWindows("mbr_bootable", 64, 0, true);
  return s;
}
const SourceDisk &BootableGptWindows() {
  static SourceDisk s = MakeGptWindows("gpt_bootable", true);
  return s;
}

class BootConversion : public ::testing::Test {
protected:
  void TearDown() override {
    SetStringTableLoader(nullptr);
    g_KeepPartitionStyle = 1;
    g_WindowsFound = 0;
    g_WindowsPartitionIndex = -1;
  }
};

// ---- MBR to GPT -------------------------------------------------------------------------------

TEST_F(BootConversion, MbrWindowsToAnEmptyGptDisk) {
  const SourceDisk &source = MbrWindows();
  E2E_NEED(source);
  CopyMachine m("boot_mbr_to_gpt", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  ExpectSourceUntouched(m);

  const fs::path target = m.TargetImage();
  parttest::ExpectSgdiskClean(target);
  // The ESP is an EFI system partition again, with the planned place.
  const std::string esp = SgdiskInfo(target, 1);
  EXPECT_NE(esp.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::string::npos) << esp;
  EXPECT_NE(esp.find("First sector: 2048 "), std::string::npos) << esp;
  EXPECT_NE(SgdiskInfo(target, 2).find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos);
  const std::string windows = SgdiskInfo(target, 4);
  EXPECT_NE(windows.find("First sector: " + std::to_string(uint64_t{layout[3].StartSector}) + " "),
            std::string::npos)
      << windows;

  // The new ESP: a clean FAT32 volume holding the source Windows' boot files and a BCD store.
  const uint64_t espOffset = layout[0].StartSector * 512, espLength = layout[0].SectorCount * 512;
  const fs::path espVolume = m.dir() / "esp.vol";
  ASSERT_TRUE(fixture::extract_partition(target, {1, espOffset, espLength}, espVolume).ok());
  std::string output;
  EXPECT_TRUE(fattest::fsck_fat(espVolume, &output)) << output;
  auto files = fattest::fat_files(target, espOffset);
  const std::string bootmgfw = SourceBootFile(source, "Windows/Boot/EFI/bootmgfw.efi");
  ASSERT_FALSE(bootmgfw.empty());
  EXPECT_EQ(Hash(files["EFI/Boot/bootx64.efi"]), Hash(bootmgfw));
  EXPECT_EQ(files.count("EFI/Boot/bootmgfw.efi"), 0u); // moved to the fallback name
  EXPECT_EQ(Hash(files["EFI/Microsoft/Boot/bootmgfw.efi"]), Hash(bootmgfw));
  EXPECT_EQ(Hash(files["EFI/Microsoft/Boot/en-US/bootmgfw.efi.mui"]),
            Hash(SourceBootFile(source, "Windows/Boot/EFI/en-US/bootmgfw.efi.mui")));
  EXPECT_EQ(Hash(files["EFI/Microsoft/Boot/Fonts/wgl4_boot.ttf"]),
            Hash(SourceBootFile(source, "Windows/Boot/Fonts/wgl4_boot.ttf")));
  ExpectHive(m.dir(), files["EFI/Microsoft/Boot/BCD"], "EFI/Microsoft/Boot/BCD");

  // The copied partitions are whole.
  for (int i : {2, 3})
    EXPECT_EQ(CheckVolume(target, layout[i].StartSector * 512, layout[i].SectorCount * 512,
                          Content::Ntfs),
              "");
}

// ---- GPT to MBR -------------------------------------------------------------------------------

TEST_F(BootConversion, GptWindowsToAnMbrDisk) {
  const SourceDisk &source = GptWindows();
  E2E_NEED(source);
  CopyMachine m("boot_gpt_to_mbr", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, false, [](const auto &s) { return ToMbrPlan(s); })) << m.why;
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  ASSERT_EQ(layout.size(), 3u);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
  ExpectSourceUntouched(m);

  const fs::path target = m.TargetImage();
  parttest::ExpectSfdiskClean(target);
  const auto s0 = ReadBytes(target, 0, 512);
  ASSERT_EQ(s0.size(), 512u);
  // Our boot program, one active entry (the former ESP, typed NTFS), the planned places.
  EXPECT_TRUE(std::equal(kMbrBootCode, kMbrBootCode + kMbrBootCodeBytes, s0.begin()));
  const uint8_t expectedTypes[4] = {0x07, 0x07, 0x27, 0x00};
  for (int k = 0; k < 4; ++k) {
    const uint8_t *e = s0.data() + 446 + 16 * k;
    SCOPED_TRACE(k);
    EXPECT_EQ(e[0], k == 0 ? 0x80 : 0x00);
    EXPECT_EQ(e[4], expectedTypes[k]);
    if (k < 3) {
      EXPECT_EQ(plat::le32(e + 8), uint64_t{layout[k].StartSector});
      EXPECT_EQ(plat::le32(e + 12), uint64_t{layout[k].SectorCount});
    }
  }
  EXPECT_NE(plat::le32(s0.data() + 440), 0u);

  // The boot partition: NTFS "システムで予約済み" with the boot manager, its folder and a store.
  const uint64_t bootOffset = layout[0].StartSector * 512, bootLength = layout[0].SectorCount * 512;
  EXPECT_EQ(CheckVolume(target, bootOffset, bootLength, Content::Ntfs), "");
  const fs::path bootVolume = m.dir() / "boot.vol";
  ASSERT_TRUE(fixture::extract_partition(target, {1, bootOffset, bootLength}, bootVolume).ok());
  auto label = fixture::run_tool({"ntfslabel", "-f", bootVolume.string()});
  EXPECT_NE(label.output.find(kSystemReservedLabel), std::string::npos) << label.output;
  for (const char *path : {"Windows/Boot/PCAT/bootmgr", "Windows/Boot/PCAT/en-US/bootmgr.exe.mui",
                           "Windows/Boot/Fonts/wgl4_boot.ttf"}) {
    SCOPED_TRACE(path);
    std::string on = path;
    on = on == "Windows/Boot/PCAT/bootmgr"          ? "bootmgr"
         : on == "Windows/Boot/Fonts/wgl4_boot.ttf" ? "Boot/Fonts/wgl4_boot.ttf"
                                                    : "Boot/en-US/bootmgr.exe.mui";
    auto copied = NtfsFile(target, bootOffset, bootLength, on);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(Hash(*copied), Hash(SourceBootFile(source, path)));
  }
  auto store = NtfsFile(target, bootOffset, bootLength, "Boot/BCD");
  ASSERT_TRUE(store.has_value());
  ExpectHive(m.dir(), *store, "Boot/BCD");
  EXPECT_EQ(
      CheckVolume(target, layout[1].StartSector * 512, layout[1].SectorCount * 512, Content::Ntfs),
      "");
}

// ---- Faults -----------------------------------------------------------------------------------

// The ESP cannot be formatted (its sectors refuse writes): the run fails and says why, the
// copied Windows stays.
TEST_F(BootConversion, AFailedEspFormatFailsTheRunAndKeepsTheData) {
  const SourceDisk &source = MbrWindows();
  E2E_NEED(source);
  const uint64_t espSector = kSectorsPerMiB + 64;
  CopyMachine m("boot_format_fails", source,
                Plan(256, {{plat::Fault::Op::Write, espSector, espSector + 7, 31}}));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
  const std::vector<LogicDRIVE> layout(g_TargetLayout, g_TargetLayout + g_TargetLayoutCount);
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
  EXPECT_EQ(result.result, 0);
  EXPECT_GE(m.CountLog("EFIシステムパーティションのフォーマットに失敗しました"), 1) << m.LogText();
  EXPECT_EQ(m.CountLog("コピーに成功しました。"), 0);
  ExpectSourceUntouched(m);
  EXPECT_EQ(CheckVolume(m.TargetImage(), layout[3].StartSector * 512, layout[3].SectorCount * 512,
                        Content::Ntfs),
            "");
}

// The boot files do not fit the planned ESP: the run fails and says why.
TEST_F(BootConversion, AFullEspFailsTheRun) {
  const SourceDisk &source = MbrWindowsBigBoot();
  E2E_NEED(source);
  CopyMachine m("boot_full_esp", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 36); })) << m.why;
  const CopyRunResult result = m.Run();
  EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
  EXPECT_GE(m.CountLog("ブートに必要なファイルのコピーに失敗しました"), 1) << m.LogText();
  EXPECT_GE(m.CountLog("CopyDirFiles: failed copy from"), 1);
  ExpectSourceUntouched(m);
  parttest::ExpectSgdiskClean(m.TargetImage());
}

// Past 2 TiB (a sparse 3 TiB target): the conversion to GPT describes the whole disk; a
// conversion to MBR whose plan puts a partition past 2^32 sectors is refused, sector 0 keeps no
// entry that would cut it, and the run fails and says why.
TEST_F(BootConversion, PastTwoTiBGptIsTakenAndMbrRefused) {
  const uint64_t targetMib = 3ull << 20; // 3 TiB
  {
    const SourceDisk &source = MbrWindows();
    E2E_NEED(source);
    CopyMachine m("boot_3tib_gpt", source, Plan(targetMib));
    E2E_NEED(m);
    ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
    const CopyRunResult result = m.Run();
    EXPECT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();
    parttest::ExpectSgdiskClean(m.TargetImage());
    const uint64_t last = (targetMib * kMiB) / 512 - 1;
    const auto backup = ReadBytes(m.TargetImage(), last * 512, 512);
    ASSERT_EQ(backup.size(), 512u);
    EXPECT_EQ(std::string(backup.begin(), backup.begin() + 8), "EFI PART");
    const auto s0 = ReadBytes(m.TargetImage(), 0, 512);
    EXPECT_EQ(s0[446 + 4], 0xEE);
    EXPECT_EQ(plat::le32(s0.data() + 446 + 12), 0xFFFFFFFFu);
    ExpectSourceUntouched(m);
  }
  {
    const SourceDisk &source = GptWindows();
    E2E_NEED(source);
    CopyMachine m("boot_3tib_mbr", source, Plan(targetMib));
    E2E_NEED(m);
    const uint64_t past = (uint64_t{1} << 32) + kSectorsPerMiB;
    ASSERT_TRUE(PlanConversion(m, false, [&](const auto &s) { return ToMbrPlan(s, past); }))
        << m.why;
    const CopyRunResult result = m.Run();
    EXPECT_EQ(result.outcome, CopyOutcome::BootSetupFailed) << m.LogText();
    EXPECT_GE(m.CountLog("MBR の範囲"), 1) << m.LogText();
    const auto s0 = ReadBytes(m.TargetImage(), 0, 512);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(s0[446 + 16 * k + 4], 0) << k;
    ExpectSourceUntouched(m);
  }
}

// Our boot program in a small disk: it starts the active partition's boot record (mkntfs's,
// whose text then shows), and says why it cannot for a damaged table, an unreadable or an empty
// boot record.
TEST(BootEmulator, OurMbrProgramStartsTheActiveBootRecordOrSaysWhy) {
  std::string why;
  if (!HaveEmulator(false, &why))
    GTEST_SKIP() << why;
  const fs::path work = fixture::fresh_dir("boot_emulator_mbr");
  const fs::path volume = work / "ntfs.img";
  std::ofstream(volume, std::ios::binary).close();
  fs::resize_file(volume, 4 * kMiB);
  ASSERT_EQ(fixture::run_tool({"mkntfs", "-Q", "-F", "-q", "-s", "512", "-p", "2048", "-H", "255",
                               "-S", "63", volume.string()})
                .status,
            0);
  struct Case {
    const char *name;
    uint32_t secondStart; // a second entry, or 0
    bool secondActive;
    uint32_t firstStart;
    bool emptyBootRecord;
    const char *expected;
  };
  const Case cases[] = {
      {"starts", 0, false, 2048, false, kNtfsBootRecordText},
      {"two active", 12288, true, 2048, false, "Invalid partition table"},
      {"unreadable", 0, false, 3000000, false, "Error loading operating system"},
      {"empty boot record", 0, false, 2048, true, "Missing operating system"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = work / "disk.img";
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, 16 * kMiB);
    if (!c.emptyBootRecord) {
      ASSERT_TRUE(fixture::copy_into(volume, image, 2048 * 512, 4 * kMiB).ok());
    }
    std::vector<uint8_t> sector(512, 0);
    std::copy(kMbrBootCode, kMbrBootCode + kMbrBootCodeBytes, sector.begin());
    auto entry = [&](int slot, bool active, uint32_t start) {
      uint8_t *e = sector.data() + 446 + 16 * slot;
      e[0] = active ? 0x80 : 0;
      e[4] = 0x07;
      plat::put_le32(e + 8, start);
      plat::put_le32(e + 12, 8192);
    };
    entry(0, true, c.firstStart);
    if (c.secondStart != 0)
      entry(1, c.secondActive, c.secondStart);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char *>(sector.data()), 512);
    out.close();
    const std::string screen = BiosScreen(image, work);
    EXPECT_NE(screen.find(c.expected), std::string::npos) << screen;
  }
}

// A BIOS source (our boot program, System Reserved, Windows) starts its boot record; its copy
// converted to GPT starts the copied Windows boot manager from the new ESP under UEFI.
TEST_F(BootConversion, TheMbrSourceAndItsGptCopyStart) {
  std::string why;
  if (!HaveEmulator(true, &why))
    GTEST_SKIP() << why;
  const SourceDisk &source = BootableMbrWindows();
  E2E_NEED(source);
  EXPECT_NE(
      BiosScreen(source.image, fixture::fresh_dir("boot_source_bios")).find(kNtfsBootRecordText),
      std::string::npos);
  CopyMachine m("boot_start_mbr_to_gpt", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, true, [](const auto &s) { return ToGptPlan(s, 100); })) << m.why;
  ASSERT_EQ(m.Run().outcome, CopyOutcome::Completed) << m.LogText();
  const std::string serial = UefiSerial(m.TargetImage(), m.dir());
  EXPECT_NE(serial.find("DUPLORA-BOOTMGR (hd0"), std::string::npos) << serial;
  ExpectSourceUntouched(m);
}

// A UEFI source starts its ESP's loader; its copy converted to MBR starts, through our boot
// program, the boot record of its new NTFS boot partition under BIOS.
TEST_F(BootConversion, TheGptSourceAndItsMbrCopyStart) {
  std::string why;
  if (!HaveEmulator(true, &why))
    GTEST_SKIP() << why;
  const SourceDisk &source = BootableGptWindows();
  E2E_NEED(source);
  const std::string sourceSerial = UefiSerial(source.image, fixture::fresh_dir("boot_source_uefi"));
  EXPECT_NE(sourceSerial.find("DUPLORA-SOURCE-ESP (hd0"), std::string::npos) << sourceSerial;
  CopyMachine m("boot_start_gpt_to_mbr", source, Plan(256));
  E2E_NEED(m);
  ASSERT_TRUE(PlanConversion(m, false, [](const auto &s) { return ToMbrPlan(s); })) << m.why;
  ASSERT_EQ(m.Run().outcome, CopyOutcome::Completed) << m.LogText();
  const std::string screen = BiosScreen(m.TargetImage(), m.dir());
  EXPECT_NE(screen.find(kNtfsBootRecordText), std::string::npos) << screen;
  EXPECT_EQ(screen.find("operating system"), std::string::npos) << screen;
  ExpectSourceUntouched(m);
}

} // namespace
