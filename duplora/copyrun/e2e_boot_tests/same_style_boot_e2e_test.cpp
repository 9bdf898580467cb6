// End to end through the copy run: a GPT Windows disk copied onto a GPT disk with new identities.
// The BCD stores on the copied ESP (both the Microsoft and the NEC one) must name the copy's disk
// GUID and partition GUIDs in every device element and the source's in none (read back with
// hivexregedit --export), the firmware's variables must hold a load option for the copy's ESP,
// the copy's table must pass sgdisk -v, and the source must be unchanged. A copy whose plan
// leaves the ESP out cannot start: the run must not end as a success and must say why.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/e2e_boot_tests/boot_e2e_kit.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/copyrun/tests/boot_fixture.h"
#include "duplora/diskmodel/copy_progress.h"
#include "platform/firmware.h"
#include "platform/storage.h"

namespace {

using namespace e2e;
using boottest::Bytes;

constexpr char kDiskGuid[] = "0D15C0DE-D15C-4000-8000-000000000000"; // the fixtures' default
constexpr char kEspGuid[] = "B0071E55-0000-4000-8000-000000000001";
constexpr char kWindowsGuid[] = "B0071E55-0000-4000-8000-000000000003";
constexpr char kRecoveryGuid[] = "B0071E55-0000-4000-8000-000000000004";
const plat::Guid kGlobal = *plat::parse_guid("8BE4DF61-93CA-11d2-AA0D-00E098032B8C");

Bytes Id(const std::string &text) {
  const plat::Guid g = *plat::parse_guid(text);
  return Bytes(g.bytes.begin(), g.bytes.end());
}
Bytes Id(const plat::Guid &g) { return Bytes(g.bytes.begin(), g.bytes.end()); }

PartPlan Part(uint64_t startMib, uint64_t mib, const char *type, Content content, char letter,
              const char *label, const char *guid, std::vector<fixture::TreeEntry> entries = {}) {
  PartPlan p;
  p.spec.start_mib = startMib;
  p.spec.size_mib = mib;
  p.spec.type = type;
  p.spec.unique_guid = guid;
  p.content = content;
  p.letter = letter;
  p.label = label;
  p.entries = std::move(entries);
  return p;
}

// ESP with both stores, MSR, Windows as C: (with its SYSTEM hive), letterless recovery.
const SourceDisk &WindowsGpt() {
  static SourceDisk s = [] {
    SourceDisk d;
    d.name = "same_style_gpt";
    d.style = fixture::TableStyle::Gpt;
    d.sizeMib = 160;
    const Bytes store = hivetest::make_hive(
        "bcd_same_style", "HKEY_LOCAL_MACHINE\\BCD00000000",
        boottest::StoreReg({Id(kDiskGuid), Id(kEspGuid), Id(kWindowsGuid), Id(kRecoveryGuid)}),
        &d.why, &d.skip);
    auto windows = fixture::windows_like_tree(fixture::fresh_dir("same_style_tree"));
    if (!windows && d.why.empty())
      d.why = windows.error().text();
    if (!d.why.empty())
      return d;
    const std::string bcd(store.begin(), store.end());
    d.parts = {
        Part(1, 40, "ef00", Content::Fat32, 0, "SYSTEM", kEspGuid,
             {fixture::file_entry("EFI\\Microsoft\\Boot\\BCD", bcd),
              fixture::file_entry("EFI\\NEC\\Boot\\BCD", bcd),
              fixture::sized_file("EFI\\Microsoft\\Boot\\bootmgfw.efi", 600 * 1024, 11)}),
        Part(41, 16, "0c01", Content::Pattern, 0, "MSR", "B0071E55-0000-4000-8000-000000000002"),
        Part(57, 64, "0700", Content::Ntfs, 'C', "WINDOWS", kWindowsGuid, *windows),
        Part(121, 24, "2700", Content::Ntfs, 0, "RECOVERY", kRecoveryGuid,
             {fixture::sized_file("Recovery\\WindowsRE\\Winre.wim", 1 << 20, 21)})};
    BuildSourceDisk(d);
    return d;
  }();
  return s;
}

class SameStyleBoot : public ::testing::Test {
protected:
  void TearDown() override {
    SetStringTableLoader(nullptr);
    GetSettings()->SetFirmwareEnv = 0;
    g_TargetIsGpt = 0;
  }
};

TEST_F(SameStyleBoot, TheCopysStoresAndFirmwareOptionNameItsNewIdentities) {
  const SourceDisk &source = WindowsGpt();
  E2E_NEED(source);
  for (const char *tool : {"sgdisk", "mcopy", "hivexregedit"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  MachinePlan plan;
  plan.targetMib = 200;
  CopyMachine m("same_style_boot", source, plan);
  E2E_NEED(m);
  GetSettings()->SetFirmwareEnv = 1;
  ASSERT_TRUE(
      plat::firmware::set_variable("BootOrder", kGlobal, std::vector<uint8_t>{0, 0, 1, 0}).ok());
  ASSERT_TRUE(m.Plan()) << m.why;
  const CopyRunResult result = m.Run();
  ASSERT_EQ(result.outcome, CopyOutcome::Completed) << m.LogText();

  auto layout = plat::storage::read_layout(1);
  ASSERT_TRUE(layout.ok());
  ASSERT_GE(layout->partitions.size(), 4u);
  const auto &esp = layout->partitions[0];
  const Bytes disk = Id(layout->disk_guid);
  const std::vector<Bytes> copy = {Id(esp.unique_guid), Id(layout->partitions[2].unique_guid),
                                   Id(layout->partitions[3].unique_guid)};
  const std::vector<Bytes> sourceIds = {Id(kDiskGuid), Id(kEspGuid), Id(kWindowsGuid),
                                        Id(kRecoveryGuid)};
  ASSERT_NE(disk, Id(kDiskGuid)) << "the copy has a disk identity of its own";
  const fixture::PlacedPartition placed{1, esp.offset, esp.length};
  for (const char *path : {"EFI/Microsoft/Boot/BCD", "EFI/NEC/Boot/BCD"}) {
    SCOPED_TRACE(path);
    auto store = boottest::VolumeFile(m.TargetImage(), placed, path, true);
    ASSERT_TRUE(store.has_value());
    const auto devices = boottest::ExpectDevices(*store, disk, copy, sourceIds);
    EXPECT_EQ(boottest::DeviceOf(devices, boottest::kLoader, "11000001").part, copy[1]);
    EXPECT_EQ(boottest::DeviceOf(devices, boottest::kRamdiskOptions, "31000003").part, copy[2]);
    EXPECT_EQ(boottest::DeviceOf(devices, hivetest::kBootMgr, "11000001").part, copy[0]);
  }

  // The load option of the copy's ESP, under the first number BootOrder does not list.
  auto data = plat::firmware::get_variable("Boot0008", kGlobal);
  ASSERT_TRUE(data.ok()) << m.LogText();
  auto option = boottest::ParseLoadOption(*data);
  ASSERT_TRUE(option.has_value());
  ASSERT_EQ(option->nodes.size(), 3u);
  const auto &hd = option->nodes[0];
  EXPECT_EQ(hd.type, 4);
  EXPECT_EQ(hd.subtype, 1);
  ASSERT_EQ(hd.body.size(), 38u);
  EXPECT_EQ(plat::le32(hd.body.data()), 1u);
  EXPECT_EQ(plat::le64(hd.body.data() + 4), esp.offset / 512);
  EXPECT_EQ(plat::le64(hd.body.data() + 12), esp.length / 512);
  EXPECT_TRUE(std::equal(hd.body.begin() + 20, hd.body.begin() + 36, copy[0].begin()));

  auto verify = fixture::run_tool({"sgdisk", "-v", m.TargetImage().string()});
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  EXPECT_EQ(Sha256File(m.SourceImage()), source.sha);
}

// The user takes partitions off the copy's layout (a bootable GPT Windows disk). Without the ESP
// the copied Windows cannot start, so the run ends as a failed boot set-up with the message
// saying so (the data copied all the same); without the recovery partition the copy still
// starts (in the emulator, up to the ESP's loader) and the run completes.
TEST_F(SameStyleBoot, ACopyWithoutTheEspFailsTheRunAndSaysWhy) {
  static const SourceDisk source = boote2e::MakeGptWindows("same_style_left_out", true);
  E2E_NEED(source);
  for (const char *tool : {"sgdisk", "mcopy", "hivexregedit"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  std::string noEmulator;
  const bool emulator = boote2e::HaveEmulator(true, &noEmulator);
  constexpr const char *kNotPlanned = "ブート構成がコピー先に計画されていないため";
  constexpr const char *kStarted = "DUPLORA-SOURCE-ESP (hd0";
  struct Case {
    const char *what;
    int leftOut; // position in the source's partition list
    CopyOutcome outcome;
  };
  for (const Case &c : {Case{"ESP left out", 0, CopyOutcome::BootSetupFailed},
                        Case{"recovery left out", 3, CopyOutcome::Completed}}) {
    SCOPED_TRACE(c.what);
    const bool completes = c.outcome == CopyOutcome::Completed;
    CopyMachine m(c.leftOut == 0 ? "same_style_no_esp" : "same_style_no_recovery", source,
                  boote2e::Plan(256));
    E2E_NEED(m);
    PlanEdit edit;
    edit.leaveOut = {c.leftOut};
    ASSERT_TRUE(m.Plan(edit)) << m.why;
    HeadlessCopyRunHost host;
    const CopyRunResult result = m.Run(&host);
    EXPECT_EQ(result.outcome, c.outcome) << m.LogText();
    EXPECT_EQ(result.result == 1, completes);
    const auto messages = host.messages();
    const bool told = std::any_of(messages.begin(), messages.end(), [&](const std::string &line) {
      return line.find(kNotPlanned) != std::string::npos;
    });
    EXPECT_EQ(told, !completes);
    EXPECT_EQ(m.CountLog("(EFI システムパーティション) が計画にありません") >= 1, !completes)
        << m.LogText();

    // The copied partitions are there and the table is sound either way; a kept ESP passes its
    // file system's check.
    auto layout = plat::storage::read_layout(1);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->partitions.size(), source.parts.size() - 1);
    auto verify = fixture::run_tool({"sgdisk", "-v", m.TargetImage().string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
    if (completes) {
      const auto &esp = layout->partitions[0];
      EXPECT_EQ(CheckVolume(m.TargetImage(), esp.offset, esp.length, Content::Fat32), "");
    }
    EXPECT_EQ(Sha256File(m.SourceImage()), source.sha);
    if (emulator && completes) {
      const std::string serial = boote2e::UefiSerial(m.TargetImage(), m.dir());
      EXPECT_NE(serial.find(kStarted), std::string::npos) << serial;
    }
  }
  if (!emulator)
    GTEST_SKIP() << "copies checked, not started: " << noEmulator;
}

} // namespace
