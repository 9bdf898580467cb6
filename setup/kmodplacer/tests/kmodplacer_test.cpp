// Tests of the KmodPlacer program run on test machines: installation into fresh and older
// systems, command lines, result bits, shared-use removal, and the old-version clean-up.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "setup/kmodplacer/delivered_drivers.h"
#include "setup/kmodplacer/kmodplacer_app.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "setup/kmodplacer/version_resource.h"

namespace fs = std::filesystem;
namespace svc = plat::services;
using fixture::KmodMachine;
using plat::registry::Key;
using plat::registry::Root;
using List = std::vector<std::string>;

namespace {

// Modification time given to the delivered files. Tests add seconds to it to make an installed
// file look newer than the delivered one.
constexpr int64_t kDelivered = 1'700'000'000;
// The progress and completion texts are expected on standard output, while the two error texts and
// the command-line text are expected as prompts. The comparisons use the whole text, so a change
// of wording must be made here too.
const char *const kInstalling = "デバイスドライバをインストールしています...";
const char *const kInstalled = "デバイスドライバのインストールが完了しました。";
const char *const kInstallError = "デバイスドライバのインストール中にエラーが発生しました。";
const char *const kRemoved = "デバイスドライバのアンインストールが完了しました。";
const char *const kRemoveError = "デバイスドライバのアンインストール中にエラーが発生しました。";
const char *const kBadCommandLine = "コマンドオプションが間違っています。";

// Asks only for the rights to connect and to query. A failure at any step gives nullopt, which the
// tests read as "no such service".
std::optional<svc::Config> ServiceConfig(std::string_view name) {
  auto manager = svc::Manager::open(svc::kManagerConnect);
  if (!manager)
    return std::nullopt;
  auto service = manager->open_service(name, svc::kServiceQueryConfig);
  if (!service)
    return std::nullopt;
  auto config = service->query_config();
  return config ? std::optional<svc::Config>(*config) : std::nullopt;
}

// Keeps only the texts, oldest first, so one comparison checks the number of boxes, their wording
// and their order.
std::vector<std::string> PromptTexts(const KmodMachine &m) {
  std::vector<std::string> texts;
  for (const auto &line : m.prompts())
    texts.push_back(line["text"].get<std::string>());
  return texts;
}

// A fresh system: disk class list "PartMgr", volume class list one other filter, the main
// product's key, the driver files delivered.
void PrepareFreshSystem(KmodMachine &m) {
  m.deliver_all(kDelivered);
  m.set_list(DeviceClass::Disk, List{"PartMgr"});
  m.set_list(DeviceClass::Volume, List{"fvevol"});
  // The run writes its result value into this product key and does not create the key, so tests
  // that expect a value must make it first.
  m.make_product_key("Duplora");
}

TEST(KmodPlacerInstall, FreshSystemGetsEveryDriverAndTheServiceOnce) {
  KmodMachine m("fresh");
  PrepareFreshSystem(m);
  // Lower-case parameters run the installation as the upper-case ones do.
  const auto run = m.run({"true", "2k"});
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.output, std::string(kInstalling) + "\n" + kInstalled + "\n");
  EXPECT_TRUE(m.prompts().empty());
  // Success is recorded as a written 0, not as a missing value.
  EXPECT_EQ(fixture::kmod_result_value(), 0u);

  // Starting from PartMgr, volguard goes to the front, rawgate directly behind PartMgr, and
  // ShadowBlk is placed after volguard is in the list, so it ends up ahead of it.
  const List disk{"ShadowBlk", "volguard", "PartMgr", "rawgate"};
  const List volume{"ZelkShadowVol", "fvevol"};
  EXPECT_EQ(m.list(DeviceClass::Disk), disk);
  EXPECT_EQ(m.list(DeviceClass::Volume), volume);
  for (const FilterDriver *d : {&kVolGuard, &kRawGate, &kShadowBlk, &kZelkShadowVol}) {
    auto config = ServiceConfig(d->service);
    ASSERT_TRUE(config) << d->service;
    EXPECT_EQ(config->type, svc::kKernelDriver);
    EXPECT_EQ(config->start_type, svc::kBootStart);
    EXPECT_EQ(config->error_control, svc::kErrorNormal);
    EXPECT_EQ(config->image_path, "system32\\drivers\\" + std::string(d->file));
    EXPECT_EQ(config->load_order_group, "System Bus Extender");
    EXPECT_EQ(config->display_name, d->displayName);
    // The delivered files are not empty, so equal bytes also prove that the installed file exists.
    EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / d->file),
              KmodMachine::read_file(m.program_dir() / d->file));
    // The copy keeps the delivered file's time, so a second run sees two files of the same age.
    EXPECT_EQ(fs::last_write_time(m.drivers_dir() / d->file),
              fs::last_write_time(m.program_dir() / d->file));
  }
  auto health = ServiceConfig(kHealthViewServiceName);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->type, svc::kWin32OwnProcess | svc::kInteractiveProcess);
  EXPECT_EQ(health->start_type, svc::kAutoStart);
  // The path contains blanks, so the stored command must carry its own quotes.
  EXPECT_EQ(health->image_path, "\"C:\\Program Files\\Common Files\\Pellucor Share\\HealthView\\"
                                "HealthViewService.exe\"");
  EXPECT_EQ(health->account, "LocalSystem");

  // A second run refreshes: nothing newer, nothing added twice.
  const auto again = m.run({"TRUE", "2K"});
  EXPECT_EQ(again.exit_code, 0u);
  // Equal lists after the second run show that entries already present are recognised and not
  // inserted again.
  EXPECT_EQ(m.list(DeviceClass::Disk), disk);
  EXPECT_EQ(m.list(DeviceClass::Volume), volume);
  EXPECT_TRUE(m.prompts().empty());
}

// The driver files the build delivers beside the program itself: the installation finds them
// there and places each one, VolGuard's with the tags the installer and the main program read.
TEST(KmodPlacerInstall, TheBuildsDriverFilesBesideTheProgramArePlaced) {
  // Must be read before the machine is built, because the constructor points DUPLORA_BIN_DIR at
  // its own empty installer folder.
  const fs::path programs = plat::bin_dir();
  KmodMachine m("build_files");
  m.set_list(DeviceClass::Disk, List{"PartMgr"});
  m.set_list(DeviceClass::Volume, List{"fvevol"});
  m.make_product_key("Duplora");
  // The build's own program folder is the installer's (the machine puts it back at its end).
  setenv("DUPLORA_BIN_DIR", programs.c_str(), 1);
  const auto run = m.run({"TRUE", "2K"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(run.output, std::string(kInstalling) + "\n" + kInstalled + "\n");
  EXPECT_TRUE(m.prompts().empty());
  for (const FilterDriver *d : DeliveredDrivers()) {
    SCOPED_TRACE(std::string(d->file));
    const auto delivered = KmodMachine::read_file(programs / d->file);
    // The delivered file must match what the code generates for this driver, and the next check
    // compares the installed copy with it.
    EXPECT_EQ(delivered, DeliveredDriverFile(*d));
    EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / d->file), delivered);
    auto resource = ReadVersionResource(m.drivers_dir() / d->file);
    ASSERT_TRUE(resource);
    // The path names the string table by language 0411 and code page 04b0, the pair the other
    // driver files here use.
    auto description = QueryVersionString(*resource, "\\StringFileInfo\\041104b0\\FileDescription");
    ASSERT_TRUE(description);
    EXPECT_EQ(plat::text::utf16_to_utf8(*description), d->displayName);
  }
  uint32_t major = 0, minor = 0;
  // The tag comes from the part "B02.0" of the Comments text checked below, which gives major 2
  // and minor 0.
  ASSERT_TRUE(ReadDriverVersionTag(m.drivers_dir() / "volguard.sys", major, minor));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 0u);
  auto comments = QueryVersionComments(*ReadVersionResource(m.drivers_dir() / "volguard.sys"));
  ASSERT_TRUE(comments);
  EXPECT_EQ(plat::text::utf16_to_utf8(*comments), "B02.0W06.0C01.0U01.0");
  // A second run finds the same files and leaves them.
  EXPECT_EQ(m.run({"TRUE", "2K"}).exit_code, 0u);
  EXPECT_TRUE(m.prompts().empty());
}

TEST(KmodPlacerInstall, MachDrvStaysFirstAndAnExistingHealthServiceStaysUnchanged) {
  KmodMachine m("machdrv");
  m.deliver_all(kDelivered);
  // With MachDrv in first place, volguard and then ShadowBlk each go directly behind it, so the
  // later one stands nearer to MachDrv. The rawgate entry still follows PartMgr.
  m.set_list(DeviceClass::Disk, List{"MachDrv", "PartMgr"});
  m.set_list(DeviceClass::Volume, List{"fvevol"});
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  ASSERT_TRUE(manager.ok());
  // This service differs from the installer's in type, start type and path, so an overwrite of the
  // start type or the path would show in the checks below.
  svc::Config own;
  own.type = svc::kWin32OwnProcess;
  own.start_type = svc::kDemandStart;
  own.image_path = "\"D:\\Elsewhere\\ZelkDiskMonitor.exe\"";
  ASSERT_TRUE(manager->create_service(kHealthViewServiceName, own).ok());

  // An existing service of that name counts as success: no bit is set and no box is shown.
  EXPECT_EQ(m.run({"TRUE", "2K"}).exit_code, 0u);
  EXPECT_EQ(m.list(DeviceClass::Disk),
            (List{"MachDrv", "ShadowBlk", "volguard", "PartMgr", "rawgate"}));
  auto health = ServiceConfig(kHealthViewServiceName);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->image_path, own.image_path);
  EXPECT_EQ(health->start_type, svc::kDemandStart);
  EXPECT_TRUE(m.prompts().empty());
}

TEST(KmodPlacerInstall, AnOlderVolGuardMovesFromTheVolumeClassToTheFirstDiskEntry) {
  KmodMachine m("move");
  m.deliver_all(kDelivered);
  // The installed file is 100 seconds newer than the delivered one but has the lower tag, B01.0
  // against B02.0. It is replaced all the same, so the tag decides here and not the time.
  m.install_file("volguard.sys", fixture::driver_file("B01.0"), kDelivered + 100);
  m.set_list(DeviceClass::Disk, List{"MachDrv", "PartMgr"});
  // The entry is spelled VolGuard, so the move has to find it without regard to case.
  m.set_list(DeviceClass::Volume, List{"VolGuard", "fvevol"});

  EXPECT_EQ(m.run({"TRUE", "2K"}).exit_code, 0u);
  // VolGuard has left this list, and ZelkShadowVol has gone in ahead of the filter that was there.
  EXPECT_EQ(m.list(DeviceClass::Volume), (List{"ZelkShadowVol", "fvevol"}));
  // No MachDrv rule for the move; ShadowBlk then finds volguard first.
  EXPECT_EQ(m.list(DeviceClass::Disk),
            (List{"ShadowBlk", "volguard", "MachDrv", "PartMgr", "rawgate"}));
  EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / "volguard.sys"),
            KmodMachine::read_file(m.program_dir() / "volguard.sys"));
}

TEST(KmodPlacerInstall, FailedStepsSetTheirBitsInTheExitCodeAndTheRegistry) {
  // Nothing delivered: every driver installation fails; the service still registers.
  KmodMachine m("failures");
  m.set_list(DeviceClass::Disk, List{"PartMgr"});
  m.make_product_key("Duplora");
  const auto run = m.run({"TRUE", "2K"});
  // Each driver has its own failure bit and the mask joins them with OR. The health service adds
  // none because its registration succeeds.
  const uint32_t expected = kFailVolGuardInstall | kFailRawGateInstall | kFailShadowBlkInstall |
                            kFailZelkShadowVolInstall;
  EXPECT_EQ(run.exit_code, expected);
  EXPECT_EQ(fixture::kmod_result_value(), expected);
  // Four failures lead to one box, not to one for each driver.
  EXPECT_EQ(PromptTexts(m), List{kInstallError});
  // A failed installation must leave the list as it was, since Windows may be unable to start a
  // disk whose listed filter has no driver.
  EXPECT_EQ(m.list(DeviceClass::Disk), List{"PartMgr"});
  EXPECT_TRUE(ServiceConfig(kHealthViewServiceName));

  // Registered drivers whose refresh fails: VolGuard's tag cannot be read without its file.
  KmodMachine r("refresh_failures");
  // With volguard and rawgate already listed, the run takes the refresh path for them, while the
  // two snapshot drivers are installed anew.
  r.set_list(DeviceClass::Disk, List{"volguard", "PartMgr", "rawgate"});
  // An empty list is written as a value, which is not the same as a class without UpperFilters.
  r.set_list(DeviceClass::Volume, List{});
  // Only the driver folder gets a volguard.sys. The delivered one is missing, so there is no tag
  // to compare with.
  r.install_file("volguard.sys", fixture::driver_file("B02.0"), kDelivered);
  r.deliver("ShadowBlk.sys", fixture::driver_file(""), kDelivered);
  r.deliver("ZelkShadowVol.sys", fixture::driver_file(""), kDelivered);
  // Without the maker's product key the mask is only the exit code.
  const auto refreshed = r.run({"TRUE", "2K"});
  // RawGate.sys is not delivered either, but its refresh sets no bit; the mask holds VolGuard's
  // alone.
  EXPECT_EQ(refreshed.exit_code, kFailVolGuardRefresh);
  EXPECT_FALSE(fixture::kmod_result_value());
  // The run must not create the product key just to have a place for its result.
  EXPECT_FALSE(Key::open(Root::LocalMachine, kProductKey).ok());
}

TEST(KmodPlacerCommandLine, OnlyTrueOrFalseThen2KRuns) {
  struct Case {
    // `written` is the expected result value, with nullopt for none, and `box` tells whether the
    // command-line message must appear.
    List args;
    uint32_t exit;
    std::optional<uint32_t> written;
    bool box;
  };
  const Case cases[] = {
      {{"TRUE", "2K", "X"}, kFailCommandLine, std::nullopt, true},
      {{}, kFailCommandLine, std::nullopt, true},
      {{"TRUE"}, kFailCommandLine, std::nullopt, true},
      {{"/TRUE", "2K"}, kFailCommandLine, std::nullopt, true},
      {{"YES", "2K"}, kFailCommandLine, std::nullopt, true},
      {{"TRUE", "XP"}, 0, 0u, false},
      {{"false", "-2K"}, 0, std::nullopt, false},
  };
  for (const Case &c : cases) {
    // The arguments become part of the machine's name, so each case gets its own folder and a
    // failure message shows which case it was.
    std::string name;
    for (const auto &a : c.args)
      name += a + "_";
    KmodMachine m("cmd_" + name);
    m.deliver_all(kDelivered);
    m.set_list(DeviceClass::Disk, List{"PartMgr"});
    m.make_product_key("Duplora");
    const auto run = m.run(c.args);
    EXPECT_EQ(run.exit_code, c.exit) << name;
    // Even the progress text is missing, so the run ended before installation or removal began.
    EXPECT_EQ(run.output, "") << name;
    EXPECT_EQ(fixture::kmod_result_value(), c.written) << name;
    EXPECT_EQ(PromptTexts(m), c.box ? List{kBadCommandLine} : List{}) << name;
    // Nothing installed and nothing removed.
    EXPECT_EQ(m.list(DeviceClass::Disk), List{"PartMgr"}) << name;
    EXPECT_FALSE(ServiceConfig(kHealthViewServiceName)) << name;
  }
}

TEST(KmodPlacerCommandLine, SwitchesArriveAsBlankAndRest) {
  CGetCmdLine cmd;
  cmd.ParseCommandLine({"TRUE", "/2K", "-x"});
  std::string param;
  // Switches count as parameters like plain words, so the positions stay those of the command
  // line.
  ASSERT_EQ(cmd.GetParamCount(), 3);
  EXPECT_TRUE(cmd.GetParam(1, param));
  EXPECT_EQ(param, " 2K");
  EXPECT_TRUE(cmd.GetParam(2, param));
  EXPECT_EQ(param, " x");
  // Positions start at 0, so with three parameters 3 is just past the end. Both this and -1 are
  // refused by the return value.
  EXPECT_FALSE(cmd.GetParam(3, param));
  EXPECT_FALSE(cmd.GetParam(-1, param));
}

TEST(KmodPlacerApp, AStatusWindowThatCannotBeCreatedEndsTheRunWithBit2) {
  KmodMachine m("no_window");
  m.make_product_key("Duplora");
  // The app gets its window from the function passed to the constructor, so a window whose Create
  // fails can be put in without touching the app.
  struct Broken : CKmodPlacerDlg {
    bool Create() override { return false; }
  };
  // The app runs inside the test process here, so its questions are read from this process's
  // record. Clearing it first keeps questions of earlier tests out of the count.
  plat::clear_recorded();
  CKmodPlacerApp app({"TRUE", "2K"}, [] { return std::make_unique<Broken>(); });
  // The test makes the two calls itself, in the order of a real run: InitInstance reports that
  // there is nothing to run, then ExitInstance hands over the failure mask.
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.ExitInstance(), kFailStatusWindow);
  EXPECT_EQ(fixture::kmod_result_value(), kFailStatusWindow);
  auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question.text, "ダイアログボックスの生成に失敗しました。");
  EXPECT_EQ(asked[0].question.caption, "KmodPlacer");
  EXPECT_EQ(asked[0].question.icon, plat::Icon::Warning);
  // The failed window stops the run before a driver is registered.
  EXPECT_FALSE(ServiceConfig("volguard"));
}

// Installs everything, then sets the products' use switches for the removal.
void InstallEverything(KmodMachine &m) {
  PrepareFreshSystem(m);
  ASSERT_EQ(m.run({"TRUE", "2K"}).exit_code, 0u);
  // The default access is not enough for the set_dword below, so ReadWrite is asked for
  // explicitly.
  auto product = Key::open(Root::LocalMachine, kProductKey, plat::registry::Access::ReadWrite);
  ASSERT_TRUE(product.ok());
  // A removal run leaves the installation's value alone.
  ASSERT_TRUE(product->set_dword(kResultValue, 12345).ok());
  // This is the Windows autostart key. The entry stands for the viewer's start command, and
  // HasViewerStart later tells whether the removal took it away.
  auto run = Key::create(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run->set_string("HealthView", "C:\\HealthView.exe").ok());
}

bool HasViewerStart() {
  // False when the key or the value is missing, so it can be called after a removal without
  // further checks.
  auto run = Key::open(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  return run && run->get_string("HealthView").ok();
}

TEST(KmodPlacerRemove, SharedComponentsStayWhileTwoProductsUseThem) {
  KmodMachine m("remove_shared");
  InstallEverything(m);
  // The main product uses all four components, so what stays after the run is decided by the other
  // product's switches.
  for (const char *name : {"UseVolGuard", "UseRawGate", "UseHealthView", "UseZelkShadow"})
    m.set_switch("Duplora", name, 1);
  // Also creates the key of the second product, which the open call below needs.
  m.set_switch("Other", "UseVolGuard", 1);
  auto other =
      Key::open(Root::LocalMachine, "Software\\Pellucor\\Other", plat::registry::Access::ReadWrite);
  ASSERT_TRUE(other.ok());
  // Stored as text and not as a REG_DWORD, to show that the type of a switch matters as well as
  // its value.
  ASSERT_TRUE(other->set_string("UseHealthView", "1").ok());

  const auto run = m.run({"FALSE", "2K"});
  EXPECT_EQ(run.exit_code, 0u);
  // Looks for the completion text anywhere in the output, so other lines may stand around it.
  EXPECT_NE(run.output.find(kRemoved), std::string::npos);
  EXPECT_TRUE(m.prompts().empty());
  EXPECT_EQ(fixture::kmod_result_value(), 12345u);
  // VolGuard has two users; RawGate one; the text "1" counts for nobody; the snapshot drivers
  // are the main product's alone.
  EXPECT_EQ(m.list(DeviceClass::Disk), (List{"volguard", "PartMgr"}));
  EXPECT_EQ(m.list(DeviceClass::Volume), List{"fvevol"});
  // A component with two users keeps its list entry, its service and its file together.
  EXPECT_TRUE(ServiceConfig("volguard"));
  EXPECT_TRUE(fs::exists(m.drivers_dir() / "volguard.sys"));
  // For the removed drivers both the service and the file must be gone, not just the list entry.
  for (const FilterDriver *d : {&kRawGate, &kShadowBlk, &kZelkShadowVol}) {
    EXPECT_FALSE(ServiceConfig(d->service)) << d->service;
    EXPECT_FALSE(fs::exists(m.drivers_dir() / d->file)) << d->file;
  }
  // With one real user left, the health service goes, and the viewer's autostart entry goes with
  // it.
  EXPECT_FALSE(ServiceConfig(kHealthViewServiceName));
  EXPECT_FALSE(HasViewerStart());
}

TEST(KmodPlacerRemove, AnotherProductKeepsTheSnapshotDriversAndTheLastEntryDeletesTheList) {
  KmodMachine m("remove_snapshot");
  InstallEverything(m);
  // Only UseZelkShadow is set, so volguard and rawgate have no second user and leave the disk list
  // in this run.
  m.set_switch("Duplora", "UseZelkShadow", 0);
  m.set_switch("Other", "UseZelkShadow", 1);
  EXPECT_EQ(m.run({"FALSE", "2K"}).exit_code, 0u);
  // The one switch keeps both snapshot drivers, ShadowBlk in the disk class and ZelkShadowVol in
  // the volume class.
  EXPECT_EQ(m.list(DeviceClass::Disk), (List{"ShadowBlk", "PartMgr"}));
  EXPECT_EQ(m.list(DeviceClass::Volume), (List{"ZelkShadowVol", "fvevol"}));

  // With the other product gone too, ZelkShadowVol as the only entry takes the value with it.
  m.set_switch("Other", "UseZelkShadow", 0);
  // Dropping fvevol leaves ZelkShadowVol as the sole entry, so its removal empties the list.
  m.set_list(DeviceClass::Volume, List{"ZelkShadowVol"});
  EXPECT_EQ(m.run({"FALSE", "2K"}).exit_code, 0u);
  // The second run finds volguard and rawgate already removed and still ends with 0.
  EXPECT_EQ(m.list(DeviceClass::Disk), List{"PartMgr"});
  EXPECT_FALSE(m.list(DeviceClass::Volume));
  // list() gives nullopt for a missing key as well, so the key is opened here to show that it
  // remains and that only the value is gone.
  auto volume = Key::open(Root::LocalMachine, kVolumeClassKey);
  ASSERT_TRUE(volume.ok());
  EXPECT_FALSE(volume->query_value(kUpperFiltersValue).ok());
}

TEST(KmodPlacerRemove, WithoutTheMakersKeyNothingGoesAndFailuresOnlyShowABox) {
  KmodMachine m("remove_nothing");
  InstallEverything(m);
  // Takes the product keys and their switches with it, so the run has no record of who uses what
  // and must leave everything in place.
  ASSERT_TRUE(plat::registry::delete_tree(Root::LocalMachine, "Software\\Pellucor").ok());
  EXPECT_EQ(m.run({"FALSE", "2K"}).exit_code, 0u);
  EXPECT_EQ(m.list(DeviceClass::Disk), (List{"ShadowBlk", "volguard", "PartMgr", "rawgate"}));
  EXPECT_TRUE(ServiceConfig(kHealthViewServiceName));
  EXPECT_TRUE(HasViewerStart());

  // A system without the drivers: every removal fails, the exit code stays 0.
  KmodMachine e("remove_failing");
  e.set_list(DeviceClass::Disk, List{"PartMgr"});
  e.make_product_key("Duplora");
  const auto run = e.run({"FALSE", "2K"});
  // A removal reports trouble through the box alone, unlike an installation, whose failures show
  // up in the exit code.
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(PromptTexts(e), List{kRemoveError});
  // The product key exists here, so the missing value shows that a removal run does not write one.
  EXPECT_FALSE(fixture::kmod_result_value());
}

TEST(KmodPlacerRemove, StartsTheOldVersionCleanupWithBothFolders) {
  KmodMachine m("cleanup");
  // The script writes its two arguments into this file, which serves both as the sign that it ran
  // and as the record of what it was given.
  const fs::path marker = m.dir() / "cleanup.txt";
  const fs::path script = m.program_dir() / "Duplora5Del.bat";
  // The text goes to a .tmp file first and is then renamed. The waiting loop therefore cannot see
  // the marker before its content is complete.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > '" << marker.string()
                        << ".tmp' && mv '" << marker.string() << ".tmp' '" << marker.string()
                        << "'\n";
  // A newly written file is not executable, and the script could not be started without this
  // permission.
  fs::permissions(script, fs::perms::owner_all);
  m.make_product_key("Duplora");
  EXPECT_EQ(m.run({"FALSE", "2K"}).exit_code, 0u);
  // The batch file is not waited for.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait ends after at most 200 * 50 ms, or 10 seconds. If the marker never appears the text
  // stays empty and the comparison fails, so the test cannot hang.
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The '|' separates the two arguments. The second path contains blanks, so a match also proves
  // that it arrived as one argument.
  EXPECT_EQ(text, m.program_dir().string() + "|C:\\Program Files\\Common Files\\Pellucor Share");
}

} // namespace
