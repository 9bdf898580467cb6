// Tests of the wizard pages' logic: automatic mode, volume scan, machine facts, repair run.
#include "tools/bootmender/wizard_logic.h"

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "testing/gtest_helpers.h"
#include "tools/bootmender/engine/driver_database.h"
#include "tools/bootmender/engine/hardware_list.h"
#include "tools/bootmender/engine/machine_survey.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(WizardLogicTest, AutoModeSwitch) {
  for (const char *line :
       {"BootMender /AUTOMODE", "x /automode", "/AUTOMODE", "x -AutoMode y", "x AUTOMODE"})
    EXPECT_TRUE(HasAutoModeSwitch(line)) << line;
  for (const char *line :
       {"BootMender", "x /AutoModeNow", "x /AUTO MODE", "", "/mnt/AUTOMODE/x", "x/AUTOMODE"})
    EXPECT_FALSE(HasAutoModeSwitch(line)) << line;
}

TEST(WizardLogicTest, SmallFacts) {
  EXPECT_EQ(CpuVendorFromProcessorName("Intel(R) Core(TM) i7"), 2);
  EXPECT_EQ(CpuVendorFromProcessorName("AMD Ryzen 7 5800X"), 1);
  EXPECT_EQ(CpuVendorFromProcessorName("amd athlon"), 1);
  EXPECT_EQ(CpuVendorFromProcessorName("VIA Nano"), -1);

  EXPECT_TRUE(IsListedVolume("NTFS", 3));
  EXPECT_TRUE(IsListedVolume("FAT32", 2));
  EXPECT_FALSE(IsListedVolume("exFAT", 3));
  EXPECT_FALSE(IsListedVolume("ReFS", 3));
  EXPECT_FALSE(IsListedVolume("NTFS", 5)); // CD-ROM
  EXPECT_FALSE(IsListedVolume("NTFS", 4)); // network

  std::vector<uint8_t> sector(512, 0);
  EXPECT_FALSE(IsGptProtectiveMbr(sector));
  sector[450] = 0xEE;
  EXPECT_TRUE(IsGptProtectiveMbr(sector));
  sector[450] = 0x07;
  sector[466] = 0xEE; // only the first entry counts
  EXPECT_FALSE(IsGptProtectiveMbr(sector));

  EXPECT_EQ(DiskSizeText(500107862016ull), "465 GB"); // a "500 GB" disk
  EXPECT_EQ(DiskSizeText(0), "0 GB");
  // 4096-byte sectors: the bytes count, not a sector count taken as 512-byte sectors.
  EXPECT_EQ(DiskSizeText(4000787030016ull), "3726 GB");

  VolumeScan scan;
  EXPECT_EQ(PreselectDisk(scan), -1);
  scan.disks = {3, 1};
  EXPECT_EQ(PreselectDisk(scan), 3);
  scan.systemDisk = 1;
  EXPECT_EQ(PreselectDisk(scan), 1);
}

class WizardMachineTest : public ::testing::Test {
protected:
  void SetUp() override {
    bmtest::MachineOptions options;
    options.hardwareJson = R"({"processors": ["AMD Ryzen 5"], "devices": [
      {"id": "PCI\\VEN_1022&DEV_7901\\3&1", "controller": "ide",
       "hardware_ids": ["PCI\\VEN_1022&DEV_7901&REV_51"]},
      {"id": "PCI\\VEN_10EC&DEV_8168\\4&2", "description": "Ethernet Controller",
       "hardware_ids": ["PCI\\VEN_10EC&DEV_8168"]},
      {"id": "IDE\\DiskSSD\\5&0", "parent": "PCI\\VEN_1022&DEV_7901\\3&1",
       "hardware_ids": ["IDE\\DiskSSD"]},
      {"id": "USB\\ROOT_HUB30\\6&0", "hardware_ids": ["USB\\ROOT_HUB30"]}]})";
    DUPLORA_ASSERT_FIXTURE(machine_.SetUp(options));
    g_nCpuVendor = 0;
    g_strBootController.clear();
    plat::clear_recorded();
  }
  void TearDown() override { plat::set_handler({}); }
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    for (const auto &r : plat::recorded())
      out.push_back(r.question.text);
    return out;
  }
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(WizardMachineTest, VolumeScanListsWindowsInstallations) {
  VolumeScan scan = ScanVolumes();
  ASSERT_EQ(scan.volumes.size(), 2u);
  EXPECT_EQ(scan.volumes[0].letter, 'C');
  EXPECT_EQ(scan.volumes[1].letter, 'X');
  EXPECT_EQ(scan.disks, std::vector<int>{0});
  EXPECT_EQ(scan.systemDisk, 0);
  EXPECT_EQ(WindowsVolumesOnDisk(scan, 0), std::vector<char>{'X'}); // C: has no hive
  EXPECT_EQ(PreselectDisk(scan), 0);
  int generation = 0;
  EXPECT_EQ(InstallationName('X', generation), "Windows 10 Pro(64ビット)");
  EXPECT_EQ(generation, 7);
  EXPECT_EQ(InstallationName('C', generation), "");
  EXPECT_EQ(generation, -1);
}

TEST_F(WizardMachineTest, VolumeScanSkipsALetterThatDoesNotAnswer) {
  // D: names a folder that is not there: its free space cannot be read. It is left out, and
  // X: after it is still listed.
  nlohmann::json j;
  std::ifstream(machine_.dir() / "machine.json") >> j;
  j["volumes"].push_back({{"letter", "D"}, {"folder", "gone"}});
  std::ofstream(machine_.dir() / "machine.json") << j.dump(2);
  plat::reset_machine();
  ASSERT_FALSE(plat::letters::disk_space('D').ok());
  VolumeScan scan = ScanVolumes();
  std::vector<char> letters;
  for (const auto &v : scan.volumes)
    letters.push_back(v.letter);
  EXPECT_EQ(letters, (std::vector<char>{'C', 'X'}));
  EXPECT_EQ(WindowsVolumesOnDisk(scan, 0), std::vector<char>{'X'});
}

TEST_F(WizardMachineTest, MachineFactsFromTheSurvey) {
  // The disk is disk 0 of the machine; the device list names no disk device, so the survey
  // finds the interface but no controller, which still counts as a survey.
  EXPECT_TRUE(GatherMachineFacts(0));
  EXPECT_EQ(g_nCpuVendor, 1);
  EXPECT_EQ(g_strBootController, "");
  std::vector<std::string> ids(g_HardwareIds.begin(), g_HardwareIds.begin() + g_nHardwareIdCount);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"PCI\\VEN_1022&DEV_7901&REV_51", "PCI\\VEN_10EC&DEV_8168",
                                     "IDE\\DiskSSD", "USB\\ROOT_HUB30", "PCI\\VEN_10EC&DEV_8168"}));
  std::string cpu, controller = "x";
  EXPECT_TRUE(RunHardwareSurvey("\\\\.\\PHYSICALDRIVE9", cpu, controller));
  EXPECT_EQ(cpu, "AMD Ryzen 5");
}

TEST_F(WizardMachineTest, RefusedQuestionKeepsThePage) {
  plat::set_handler([](const plat::Question &) { return plat::Answer::No; });
  auto hive = bmtest::ExportHive(machine_.SystemHive());
  EXPECT_EQ(RunRepairFromDriverPage({'X', 6, false, false}, {}), RepairOutcome::StayOnPage);
  EXPECT_EQ(Asked(), std::vector<std::string>{kTextNoInfGiven});
  EXPECT_EQ(bmtest::ExportHive(machine_.SystemHive()), hive);
}

TEST_F(WizardMachineTest, RepairRunOfTheDriverPage) {
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1\\1", "ClassGUID", "{x}");
  machine_.RunningText("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1\\1", "ClassGUID",
                       "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}");
  // Automatic mode asks nothing; a driver that cannot be added is named in the run's report
  // and the run goes on.
  RepairRunReport report = RunRepairSteps({'X', 6, false, true}, {"/media/drv/a.inf"});
  EXPECT_EQ(report.outcome, RepairOutcome::NextPage);
  EXPECT_TRUE(report.message.empty());
  ASSERT_EQ(report.drivers.size(), 1u);
  EXPECT_FALSE(report.drivers[0].added);
  EXPECT_EQ(report.drivers[0].text.rfind("a.inf のインストールでエラーが発生しました。", 0), 0u);
  EXPECT_EQ(report.drivers[0].infPath, "/media/drv/a.inf");
  EXPECT_TRUE(Asked().empty());
  EXPECT_EQ(bmtest::ExportHive(machine_.SystemHive()).count("CONTROLSET001\\ENUM\\USB\\VID_1\\1"),
            1u);

  // Generation 7 skips both the USB copy and the recovery environment, GPT or not.
  plat::clear_recorded();
  fs::remove_all(machine_.dir() / "target/windows/system32/config");
  EXPECT_EQ(RunRepairFromDriverPage({'X', 7, true, true}, {}), RepairOutcome::NextPage);
  EXPECT_TRUE(Asked().empty());
  // A GPT disk of an older generation without a recovery environment: box 122, then on.
  EXPECT_EQ(RunRepairFromDriverPage({'X', 6, true, true}, {}), RepairOutcome::NextPage);
  EXPECT_EQ(Asked(), std::vector<std::string>{kTextNoRecoveryEnvironment});
}

TEST_F(WizardMachineTest, RecoveryEnvironmentStartedAndAwaited) {
  fs::create_directories(machine_.Program() / "recovery");
  const fs::path recEnv = machine_.Program() / "recovery/RecEnv.exe";
  const fs::path seen = machine_.dir() / "recenv.args";
  std::ofstream(recEnv) << "#!/bin/sh\necho \"$@\" > '" << seen.string() << "'\n";
  fs::permissions(recEnv, fs::perms::owner_all);
  EXPECT_EQ(FindRecoveryEnvironment(), recEnv.string());
  // Outside automatic mode the run waits for it (after the question, answered by default).
  EXPECT_EQ(RunRepairFromDriverPage({'X', 5, true, false}, {}), RepairOutcome::NextPage);
  EXPECT_EQ(Asked(), std::vector<std::string>{kTextNoInfGiven});
  std::ifstream in(seen);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "-notshell /uilanguage:ja-JP /targetlanguage:ja-JP "
                  "/Targetinputlocale:0411:{03B5835F-F03C-411B-9CE2-AA23E1171E36}"
                  "{A76C93D9-5523-4E90-AAFA-4DB112F9AC76} /Targetuserlocale:ja-JP "
                  "/LayeredDriver:6 /HideOOBELangPage:TRUE");
}

TEST_F(WizardMachineTest, DeliveredDatabaseIsCopiedNeverConsumed) {
  const fs::path delivered = machine_.Program() / kDeliveredDatabaseName;
  const fs::path working = machine_.Program() / kWorkingDatabaseName;
  auto read = [](const fs::path &p) {
    std::ifstream in(p);
    std::string text;
    in >> text;
    return text;
  };
  std::ofstream(working) << "old";
  std::ofstream(delivered) << "new";
  // Two runs and a restart in between (the page's opening removes the working copy): the
  // delivered database is there every time and each run works on a fresh copy of it.
  for (int run = 0; run < 2; ++run) {
    PromoteDeliveredDatabase();
    EXPECT_EQ(read(delivered), "new");
    EXPECT_EQ(read(working), "new");
    RemoveWorkingDatabase();
    EXPECT_FALSE(fs::exists(working));
    EXPECT_TRUE(fs::exists(delivered));
  }
  fs::remove(delivered);
  std::ofstream(working) << "kept";
  PromoteDeliveredDatabase(); // nothing delivered: the working copy stays
  EXPECT_EQ(read(working), "kept");
}

} // namespace
