// The command line as a table (whole arguments, any case), the recovery-environment mode's
// exit codes, and the start-up's refusals with codes of their own, also through the program.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/main_sheet.h"
#include "rescueforge/app/rescueforge_app.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "testing/volumes.h"

namespace {

// Checks the start-up behaviour from three sides. The parser is tested on its own with tables of
// arguments; the application object is run with a shell whose functions are replaced by lambdas;
// and, where RESCUEFORGE_PATH is defined, the real program is started and its exit code read. A
// last test covers the choice of the work folder on a machine with a USB stick. The fixture
// supplies a simulated machine and a program folder, which is process-wide state and is put back
// after each test.
struct KitRow {
  std::vector<std::string> args;
  int code;
};

TEST(RfCommandLine, KitGenerationTable) {
  // A release word refines the generation word, wherever it stands: WINPE100 alone gives 100, with
  // VER_1607 it gives 102, and "/VER_2004" before "/WINPE100" still gives 109. A release that does
  // not belong to the given generation is ignored, which leaves the plain 100.
  const KitRow rows[] = {
      {{}, 0},
      {{"WINPE20"}, 20},
      {{"/winpe30"}, 30},
      {{"-WinPE40"}, 40},
      {{"WINPE50"}, 50},
      {{"WINPE100"}, 100},
      {{"WINPE100", "VER_1607"}, 102},
      {{"/VER_2004", "/WINPE100"}, 109},
      {{"WINPE100", "VER_2412"}, 100}, // a Windows 11 release counts only after WINPE110
      {{"WINPE110", "VER_2412"}, 115},
      {{"WINPE110", "ver_2111"}, 111},
      {{"WINPE110"}, 110},
      {{"WINPE20", "WINPE110"}, 20}, // the first in the search order
      {{"/tmp/WINPE100"}, 0},        // a path is no switch
      {{"WINPE1000"}, 0},            // nor a longer word
      {{"XWINPE50"}, 0},
  };
  for (const auto &row : rows) {
    // The joined arguments only label a failing row.
    std::string text;
    for (const auto &a : row.args)
      text += a + " ";
    EXPECT_EQ(ParseRescueForgeCommandLine(row.args).kitGeneration, row.code) << text;
  }
  const auto line = ParseRescueForgeCommandLine({"/WinRE", "/info", "usetempforce"});
  EXPECT_TRUE(line.winre);
  EXPECT_TRUE(line.info);
  EXPECT_TRUE(line.useTempForce);
  // The word appears here as a part of a path, with either kind of slash, and must not switch the
  // recovery mode on.
  EXPECT_FALSE(ParseRescueForgeCommandLine({"/home/WINRE/x"}).winre);
  EXPECT_FALSE(ParseRescueForgeCommandLine({"C:\\WINRE"}).winre);
}

class RfAppTest : public rftest::RfMachineTest {
protected:
  void SetUp() override {
    // The machine has to be set up first, since the folders made next lie under its directory.
    UseMachine(R"({"time_scale": 0, "volumes": [{"letter": "C", "folder": "sys"}]})");
    std::filesystem::create_directories(dir_ / "sys/Windows/System32");
    CBootMediaSettings::SetProgramFolder(dir_);
  }
  void TearDown() override {
    // The program folder is static and would otherwise still point into this test's directory when
    // the next test runs.
    CBootMediaSettings::SetProgramFolder({});
    RfMachineTest::TearDown();
  }
  // A shell that has a recovery environment and answers the status query with the given number.
  // Loading the settings fails on purpose, which is what makes a plain /WINRE end with 3; the
  // cleanup reports success.
  RescueForgeShell Recovery(int status) {
    RescueForgeShell shell;
    shell.recovery.IsExistWinRE = [] { return true; };
    shell.recovery.GetWinREStatus = [status] { return status; };
    shell.recovery.CleanupWinRE = [] { return 0; };
    shell.recovery.LoadWinRESettings = [] { return false; };
    return shell;
  }
};

struct ModeRow {
  std::vector<std::string> args;
  int status; // what the status query answers
  int exitCode;
};

TEST_F(RfAppTest, RecoveryModeTable) {
  // The status differs from the expected code in the rows without /INFO, so a status passed on by
  // mistake would show. The code 3 has two sources: the status itself in the second row, and the
  // missing settings in the last.
  const ModeRow rows[] = {
      {{"/WINRE", "/INFO"}, 0, 0},
      {{"/WINRE", "/INFO"}, 3, 3},
      {{"/winre", "/info", "/cleanup"}, 6, 6}, // the status query alone runs
      {{"/WINRE", "/CLEANUP"}, 5, 0},
      {{"/WINRE", "/ENABLE"}, 5, kExitEnableDisable},
      {{"/WINRE", "/DISABLE"}, 5, kExitEnableDisable},
      {{"/WINRE"}, 5, 3}, // its settings are missing
  };
  for (const auto &row : rows) {
    CRescueForgeApp app(row.args);
    EXPECT_EQ(app.Run(Recovery(row.status)), row.exitCode) << row.args.back();
  }
  // Nothing is filled in on this shell, so the answer must be 2 even for /INFO, together with a
  // message.
  RescueForgeShell none; // no recovery environment on the boot disk
  CRescueForgeApp app({"/WINRE", "/INFO"});
  EXPECT_EQ(app.Run(none), 2);
  EXPECT_TRUE(Asked("Windows 回復環境が見つからないため"));
}

TEST_F(RfAppTest, RefusalsHaveCodesOfTheirOwn) {
  RescueForgeShell shell = Recovery(1);
  // The lambdas write to this flag by reference; it stays false through both refusals and turns
  // true in the last run.
  bool sheetShown = false;
  shell.runSheet = [&](bool) { sheetShown = true; };
  shell.isAdministrator = [] { return false; };
  CRescueForgeApp notAdmin({});
  EXPECT_EQ(notAdmin.Run(shell), kExitNotAdministrator);
  EXPECT_TRUE(Asked("管理者権限が必要です"));
  EXPECT_FALSE(sheetShown);

  // The administrator check has to pass from here on, or it would hide the refusal tested next.
  shell.isAdministrator = [] { return true; };
  {
    // The test holds the program's mutex itself to play the first instance. The inner block
    // releases it at its end; without that the run below would be refused as well.
    auto held = plat::NamedMutex::try_lock("Global\\RescueForgeCD");
    ASSERT_TRUE(held);
    CRescueForgeApp second({});
    EXPECT_EQ(second.Run(shell), kExitAlreadyRunning);
    EXPECT_TRUE(Asked("既に起動しています"));
    EXPECT_FALSE(sheetShown);
  }
  CRescueForgeApp first({"USETEMPFORCE"});
  bool temp = false;
  // Replaces the earlier function to catch the argument too: USETEMPFORCE on the command line must
  // reach the sheet as true.
  shell.runSheet = [&](bool useTempForce) {
    sheetShown = true;
    temp = useTempForce;
  };
  EXPECT_EQ(first.Run(shell), 0);
  EXPECT_TRUE(sheetShown);
  EXPECT_TRUE(temp);
  // A caller reads the recovery status from the exit code, so the refusals must stay clear of 0 to
  // 6, the values the tables above use.
  for (int code : {kExitNotAdministrator, kExitAlreadyRunning})
    for (int info = 0; info <= 6; ++info)
      EXPECT_NE(code, info);
}

#ifdef RESCUEFORGE_PATH
// The program's own recovery-mode functions on the machine: the recovery image on R:, the mode's
// folder and record on C:.
TEST_F(RfAppTest, ProgramAnswersWithItsExitCodes) {
  namespace fs = std::filesystem;
  // What the disk holds before the program starts: nothing, a recovery image on R:, or that image
  // plus the mode's own folder on C:, with or without its boot.sdi.
  enum class Machine { Bare, Recovery, RecordedOther, RecordedNoSdi };
  struct Row {
    Machine machine;
    std::vector<std::string> args;
    bool holdMutex;
    uint32_t code;
  };
  // The two recorded machines differ by a single file: with boot.sdi the status is 4, without it
  // 0. The rows with the mutex show that the running instance is noticed before the recovery mode
  // is looked at, since the same bare machine gives 2 when the mutex is free.
  const Row rows[] = {
      {Machine::Bare, {"/WINRE", "/INFO"}, false, 2}, // no recovery environment
      {Machine::Bare, {"/WINRE", "/CLEANUP"}, false, 2},
      {Machine::Recovery, {"/WINRE", "/INFO"}, false, 0}, // nothing set up yet
      {Machine::RecordedOther, {"/WINRE", "/INFO"}, false, 4},
      {Machine::RecordedNoSdi, {"/WINRE", "/INFO"}, false, 0},
      {Machine::Recovery, {"/WINRE"}, false, 3}, // no RescueForgeRE.ini beside the program
      {Machine::RecordedOther, {"/WINRE", "/CLEANUP"}, false, 0},
      {Machine::Bare, {"/WINRE", "/INFO"}, true, kExitAlreadyRunning},
      {Machine::Bare, {}, true, kExitAlreadyRunning},
  };
  // Replaces the description written by SetUp and adds R:. The temporary stream is closed at the
  // end of the statement, so the file is complete before the machine is reset.
  std::ofstream(dir_ / "machine.json")
      << R"({"time_scale": 0, "volumes": [{"letter": "C", "folder": "sys"},
                                            {"letter": "R", "folder": "re"}]})";
  plat::reset_machine();
  for (const auto &row : rows) {
    const std::string what = row.args.empty() ? "" : row.args.back();
    // Rows share one directory, so the folders of the row before are removed; otherwise a bare
    // machine would still have a recovery image.
    fs::remove_all(dir_ / "re");
    fs::remove_all(dir_ / "sys/ZelkRecovery");
    if (row.machine != Machine::Bare) {
      fs::create_directories(dir_ / "re/Recovery/WindowsRE");
      std::ofstream(dir_ / "re/Recovery/WindowsRE/Winre.wim") << "wim";
      std::ofstream(dir_ / "re/Recovery/WindowsRE/boot.sdi") << "sdi";
    }
    if (row.machine == Machine::RecordedOther || row.machine == Machine::RecordedNoSdi) {
      fs::create_directories(dir_ / "sys/ZelkRecovery");
      std::ofstream(dir_ / "sys/ZelkRecovery/boot.wim") << "wim";
      if (row.machine == Machine::RecordedOther)
        std::ofstream(dir_ / "sys/ZelkRecovery/boot.sdi") << "sdi";
      std::ofstream(dir_ / "sys/ZelkRecovery/ZelkRecovery.ini")
          << "[Setting]\r\nProducts=Brevane 2\r\n"
             "LoaderGuid={11111111-2222-3333-4444-555555555555}\r\n"
             "DeviceGuid={66666666-7777-8888-9999-000000000000}\r\nPermanent=0\r\n";
    }
    // Declared inside the loop and outside the if, so that the mutex is held while the program
    // runs and is released before the next row.
    std::optional<plat::Result<plat::NamedMutex>> held;
    if (row.holdMutex)
      held.emplace(plat::NamedMutex::try_lock("Global\\RescueForgeCD"));
    plat::ProcessOptions options;
    options.hidden = true;
    // Lets Qt start without a display.
    options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    auto r = plat::run(RESCUEFORGE_PATH, row.args, options, 60000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, row.code) << what << r->output;
    // The exit code 0 alone would not prove the cleanup, so the folder is checked as well.
    if (what == "/CLEANUP" && row.machine == Machine::RecordedOther) {
      EXPECT_FALSE(fs::exists(dir_ / "sys/ZelkRecovery")) << "the mode's folder is left";
    }
  }
}
#endif

} // namespace

namespace {

// A program on a USB medium works on the fixed drive with the most room; one on a fixed drive
// (or on the machine's own file systems) works beside itself unless asked not to.
TEST(RfWorkFolder, ThePlaceOfTheBuildFollowsTheProgramsDrive) {
  const std::filesystem::path dir = fixture::fresh_dir("rf_work_folder");
  fixture::DiskImageSpec spec;
  spec.size_mib = 64;
  spec.partitions = {rftest::Part(40)};
  auto placed = fixture::make_disk_image(dir / "usb.img", spec);
  ASSERT_TRUE(placed) << placed.error().text();
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "no FUSE here: " << why;
  fixture::VolumeContent fat;
  fat.kind = fixture::FsKind::Fat32;
  // The folder must exist on the stick, because one of the cases uses it as the program folder.
  fat.entries = {fixture::folder_entry("Tools")};
  ASSERT_TRUE(fixture::make_volume(dir / "usb.img", 512, placed->front(), fat));
  std::filesystem::create_directories(dir / "c/Tools");
  // C: is a plain folder without a disk behind it, while E: is the first partition of the USB
  // disk, which is marked removable.
  plat::Machine m;
  m.disks.push_back(fixture::machine_disk(dir / "usb.img", "Stick", "U1", plat::BusType::Usb));
  m.disks.back().removable = true;
  m.volumes.push_back({'C', std::nullopt, 0, dir / "c"});
  m.volumes.push_back({'E', 0, 1, {}});
  ASSERT_TRUE(fixture::write_machine_folder(dir, m));
  // Puts the test on the machine just written, so the folder must be complete before this line.
  fixture::OnMachine on(dir);
  // The stick's files are reached through the host path of its root, which is not known before
  // this call.
  auto stick = plat::fs::root_of('E');
  ASSERT_TRUE(stick) << stick.error().text();
  using plat::letters::DriveType;
  const struct {
    std::string programFolder;
    bool useTempForce;
    DriveType drive;
    bool elsewhere;
  } cases[] = {
      {(dir / "c/Tools").string(), false, DriveType::Fixed, false},
      {(dir / "c/Tools").string(), true, DriveType::Fixed, true},
      {(*stick / "Tools").string(), false, DriveType::Removable, true},
      {(dir / "elsewhere").string(), false, DriveType::Fixed, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.programFolder);
    const DriveType drive = DriveTypeOfFolder(c.programFolder);
    EXPECT_EQ(drive, c.drive);
    EXPECT_EQ(WorksOnAnotherDrive(c.useTempForce, drive), c.elsewhere);
  }
  // E: is removable and so no candidate, which leaves C:.
  EXPECT_EQ(MakeWorkFolderOnMostFreeDrive().substr(0, 3), "C:\\");
}

} // namespace
