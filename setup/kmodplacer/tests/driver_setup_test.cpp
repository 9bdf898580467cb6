// Tests of the driver installer's working object on a test machine: file placement and the
// restart fallback, refresh decisions, installations into class lists, use-switch counting.
#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/filter_list.h"
#include "setup/kmodplacer/system_folders.h"
#include "setup/kmodplacer/tests/kmod_machine.h"

namespace fs = std::filesystem;
namespace svc = plat::services;
using fixture::KmodMachine;
using plat::registry::Key;
using plat::registry::Root;

namespace {

// Runs the driver installer's working object and its helpers against a simulated machine and
// checks the files, registry values and services they leave. Tests put files with chosen times and
// Comments texts into the program and drivers folders, call CDriverSetup, and read the outcome
// back. A call's bool tells success and FailedStep() names the step that stopped it, so it is read
// before the next call on the same object. Modification times are fixed constants, kOld lying
// before kNew, so that no result depends on the clock.
constexpr int64_t kOld = 1'600'000'000;
constexpr int64_t kNew = 1'700'000'000;

// Reads the pending file replacements as a flat list in which source and target alternate. A
// missing key or value gives an empty list, the state before anything was scheduled.
std::vector<std::string> PendingRenames() {
  auto key = Key::open(Root::LocalMachine, kSessionManagerKey);
  if (!key)
    return {};
  auto value = key->query_value(kPendingRenamesValue);
  if (!value)
    return {};
  // Split on every NUL, so the empty target of a deletion shows.
  std::vector<std::string> entries;
  std::u16string entry;
  for (char16_t unit : FilterListFromBytes(value->data)) {
    // Each NUL closes one entry, empty ones included, so the NUL that ends the whole list shows up
    // as one more empty entry at the back.
    if (unit == u'\0') {
      entries.push_back(plat::text::utf16_to_utf8(entry));
      entry.clear();
    } else {
      entry.push_back(unit);
    }
  }
  return entries;
}

TEST(DriverPaths, InstalledFileUnderTheWindowsFolder) {
  EXPECT_EQ(InstalledDriverPath("C:\\Windows", "volguard.sys"),
            "C:\\Windows\\system32\\drivers\\volguard.sys");
  // A bare drive root gets no second backslash.
  EXPECT_EQ(InstalledDriverPath("D:\\", "RawGate.sys"), "D:\\system32\\drivers\\RawGate.sys");
  EXPECT_EQ(DriverImagePath("ShadowBlk.sys"), "system32\\drivers\\ShadowBlk.sys");
}

TEST(PlaceDriverFile, CopiesWithTheSourceTimeOrFallsBackToARestartReplacement) {
  KmodMachine m("place");
  const auto bytes = fixture::driver_file("B02.0");
  m.deliver("volguard.sys", bytes, kOld);
  const std::string source = DriverSourcePath("volguard.sys");
  const std::string installed = InstalledDriverPath("volguard.sys");
  EXPECT_EQ(installed, "C:\\Windows\\system32\\drivers\\volguard.sys");

  ASSERT_EQ(PlaceDriverFile(source, installed), PlaceResult::Placed);
  EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / "volguard.sys"), bytes);
  // The copy keeps the source's time, so the same source is not newer the next time.
  EXPECT_EQ(FileModifiedSeconds(installed), kOld);
  EXPECT_FALSE(IsNewerFile(source, installed));
  EXPECT_TRUE(PendingRenames().empty());

  // An installed file that cannot be replaced now (here: a folder in its place), with a
  // deletion already pending: the copy goes beside the source and moves at the restart.
  auto session = Key::create(Root::LocalMachine, kSessionManagerKey);
  ASSERT_TRUE(session.ok());
  // The 17 units are 14 characters of path and three NULs: the end of the source, the empty target
  // that means deletion, and the end of the list. The length is given because the text would
  // otherwise stop at its first NUL.
  ASSERT_TRUE(session
                  ->set_value(kPendingRenamesValue, plat::registry::kRegMultiSz,
                              FilterListBytes(std::u16string(u"\\??\\C:\\old.tmp\0\0\0", 17)))
                  .ok());
  fs::remove(m.drivers_dir() / "ShadowBlk.sys");
  fs::create_directory(m.drivers_dir() / "ShadowBlk.sys");
  m.deliver("ShadowBlk.sys", bytes, kNew);
  ASSERT_EQ(
      PlaceDriverFile(DriverSourcePath("ShadowBlk.sys"), InstalledDriverPath("ShadowBlk.sys")),
      PlaceResult::Placed);
  EXPECT_EQ(KmodMachine::read_file(m.program_dir() / "ShadowBlk.sys.bak"), bytes);
  // The new pair is added behind the pending deletion, which must survive. The first empty entry
  // is that deletion's target, the last one only the end of the list; the "!" before the target
  // permits replacing an existing file.
  EXPECT_EQ(PendingRenames(),
            (std::vector<std::string>{"\\??\\C:\\old.tmp", "",
                                      "\\??\\" + (m.program_dir() / "ShadowBlk.sys.bak").string(),
                                      "!\\??\\C:\\Windows\\system32\\drivers\\ShadowBlk.sys", ""}));

  // No source: not even the backup copy can be made.
  EXPECT_EQ(PlaceDriverFile(DriverSourcePath("RawGate.sys"), InstalledDriverPath("RawGate.sys")),
            PlaceResult::BackupFailed);
  // Without the right to change the machine's registry the restart replacement fails.
  plat::registry::set_admin_override(false);
  // The folder still occupies the target path, so this call again needs the replacement at restart
  // and reaches the registry write that is now refused.
  const PlaceResult refused =
      PlaceDriverFile(DriverSourcePath("ShadowBlk.sys"), InstalledDriverPath("ShadowBlk.sys"));
  // The override is lifted before the result is checked, so that the following code does not run
  // without the right.
  plat::registry::set_admin_override(std::nullopt);
  EXPECT_EQ(refused, PlaceResult::RestartReplaceFailed);
}

TEST(RefreshVolGuard, DecidesByTagBThenByTime) {
  // One row of the decision table: what both files look like, and what the call must answer and
  // leave behind. The code is 1 when the source's tag cannot be had and 2 when the installed
  // file's cannot.
  struct Case {
    const char *what;
    std::optional<std::string> source; // Comments; "-" for no file
    int64_t sourceTime;
    std::optional<std::string> installed;
    int64_t installedTime;
    bool result;
    int32_t code;
    bool replaced;
  };
  // The B tag decides first and the time only breaks a tie: B03.0 replaces B02.9 although its file
  // is older, while B01.9 does not replace B02.0 although it is younger. What follows the tag,
  // such as W05.0, does not count. A Comments text without a tag reads as 0.0, but a malformed one
  // such as "xB02" is an error.
  const Case cases[] = {
      {"older tag, younger file", "B01.9", kNew, "B02.0", kOld, true, 0, false},
      {"same tag, same time", "B02.0", kOld, "B02.0W05.0", kOld, true, 0, false},
      {"same tag, later time", "B02.0W07.0", kNew, "B02.0", kOld, true, 0, true},
      {"higher major, older file", "B03.0", kOld, "B02.9", kNew, true, 0, true},
      {"higher minor, older file", "B02.1", kOld, "B02.0", kNew, true, 0, true},
      {"lower minor", "B02.0", kNew, "B02.1", kOld, true, 0, false},
      {"no tags: 0.0 both, later time", std::nullopt, kNew, "no B here", kOld, true, 0, true},
      {"source tag unreadable", "xB02", kNew, "B02.0", kOld, false, 1, false},
      {"source missing", "-", kNew, "B02.0", kOld, false, 1, false},
      {"installed missing", "B02.0", kNew, "-", kOld, false, 2, false},
  };
  for (const Case &c : cases) {
    // Each case gets a machine of its own, so a file placed by one is not the starting state of
    // the next.
    KmodMachine m(std::string("refresh_") + c.what);
    const auto sourceBytes = fixture::driver_file(c.source);
    // An empty optional is unequal to "-", so the case without Comments does deliver a file; only
    // "-" leaves it out.
    if (c.source != "-")
      m.deliver("volguard.sys", sourceBytes, c.sourceTime);
    if (c.installed != "-")
      m.install_file("volguard.sys", fixture::driver_file(c.installed), c.installedTime);
    CDriverSetup setup;
    EXPECT_EQ(setup.RefreshVolGuard(), c.result) << c.what;
    EXPECT_EQ(setup.FailedStep(), c.code) << c.what;
    if (c.installed != "-") {
      // Replacement is judged by content. In each row the two files have different Comments, so
      // equal bytes can only come from a copy.
      EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / "volguard.sys") == sourceBytes, c.replaced)
          << c.what;
    }
  }
}

TEST(RefreshByTime, PlacesOnlyANewerSource) {
  KmodMachine m("refresh_time");
  const auto installed = fixture::driver_file("old");
  m.install_file("RawGate.sys", installed, kNew);
  CDriverSetup setup;
  // No delivered file: never newer, nothing to do.
  EXPECT_TRUE(setup.RefreshRawGate());
  EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / "RawGate.sys"), installed);
  m.deliver("RawGate.sys", fixture::driver_file("older"), kOld);
  EXPECT_TRUE(setup.RefreshRawGate());
  EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / "RawGate.sys"), installed);
  const auto newer = fixture::driver_file("newer");
  // One second is enough to count as newer; the earlier source with kOld left the installed file
  // alone.
  m.deliver("RawGate.sys", newer, kNew + 1);
  EXPECT_TRUE(setup.RefreshRawGate());
  EXPECT_EQ(KmodMachine::read_file(m.drivers_dir() / "RawGate.sys"), newer);
}

TEST(InstallFilter, FailedStepsAndTheListsLeftAlone) {
  KmodMachine m("install_codes");
  m.deliver_all(kOld);
  CDriverSetup setup;
  // No disk class key: VolGuard stops at 8, RawGate at 7; their services are registered.
  EXPECT_FALSE(setup.InstallVolGuard());
  EXPECT_EQ(setup.FailedStep(), 8);
  EXPECT_FALSE(setup.InstallRawGate());
  EXPECT_EQ(setup.FailedStep(), 7);
  // The failed installation does not take back its registration: the service is looked up to show
  // that it outlives a stop at the later class list step.
  auto manager = svc::Manager::open(svc::kManagerConnect);
  ASSERT_TRUE(manager.ok());
  EXPECT_TRUE(manager->open_service("volguard", svc::kServiceQueryConfig).ok());

  // A list longer than 512 bytes cannot be read: not written either.
  std::vector<std::string> longList;
  // The 40 names, Filter0 to Filter39, have 10 x 7 + 30 x 8 = 310 characters. With 40 ending NULs
  // and the final one that makes 351 units or 702 bytes, well above the limit.
  for (int i = 0; i < 40; ++i)
    longList.push_back("Filter" + std::to_string(i));
  m.set_list(DeviceClass::Disk, longList);
  EXPECT_FALSE(setup.InstallShadowBlk());
  EXPECT_EQ(setup.FailedStep(), 9);
  EXPECT_FALSE(setup.InstallRawGate());
  // The class key exists now, so RawGate gets one step further than before and stops at 8, reading
  // the list, instead of 7.
  EXPECT_EQ(setup.FailedStep(), 8);
  EXPECT_EQ(m.list(DeviceClass::Disk), longList);
  // The queries have no error answer of their own: a list that cannot be read counts as one
  // without the entry, and the position comes back as 0.
  EXPECT_FALSE(setup.IsShadowBlkInDiskClass());
  EXPECT_EQ(setup.FindPartMgrEntry(), 0u);

  // Nothing delivered and nothing installed: a failed placement, nothing registered.
  fs::remove(m.program_dir() / "ZelkShadowVol.sys");
  EXPECT_FALSE(setup.InstallZelkShadowVol());
  EXPECT_EQ(setup.FailedStep(), 1);
  // Placement comes before registration, so a driver without a file leaves no service pointing at
  // nothing.
  EXPECT_FALSE(manager->open_service("ZelkShadowVol", svc::kServiceQueryConfig).ok());

  // The volume filter accepts a missing list and writes a well-formed one.
  m.deliver("ZelkShadowVol.sys", fixture::driver_file(std::nullopt), kOld);
  m.set_list(DeviceClass::Volume, std::nullopt);
  EXPECT_TRUE(setup.InstallZelkShadowVol());
  auto key = Key::open(Root::LocalMachine, kVolumeClassKey);
  ASSERT_TRUE(key.ok());
  auto raw = key->query_value(kUpperFiltersValue);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->type, plat::registry::kRegMultiSz);
  // The raw units are compared because a list reader would hide a missing terminator: 13
  // characters, the NUL of the entry and the NUL of the list make 15.
  EXPECT_EQ(FilterListFromBytes(raw->data), std::u16string(u"ZelkShadowVol\0\0", 15));
}

TEST(InstallFilter, AnExistingServiceIsReconfiguredAndControlCharactersSplitTheList) {
  KmodMachine m("install_existing");
  m.deliver_all(kOld);
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  ASSERT_TRUE(manager.ok());
  // The service starts out with a different start type and image and without group or display
  // name, so the values checked below can only come from the installation.
  svc::Config stale;
  stale.type = svc::kKernelDriver;
  stale.start_type = svc::kDemandStart;
  stale.image_path = "system32\\drivers\\old.sys";
  ASSERT_TRUE(manager->create_service("ShadowBlk", stale).ok());
  auto key = Key::create(Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(key.ok());
  // The 16 units are PartMgr (7), the two control characters, Other (5) and two NULs. The list is
  // written raw because a list of separate strings could not express the line break as a
  // separator.
  ASSERT_TRUE(WriteUpperFilters(*key, std::u16string(u"PartMgr\r\nOther\0\0", 16)).ok());

  CDriverSetup setup;
  ASSERT_TRUE(setup.InstallShadowBlk());
  auto config = manager->open_service("ShadowBlk", svc::kServiceQueryConfig)->query_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->start_type, svc::kBootStart);
  EXPECT_EQ(config->error_control, svc::kErrorNormal);
  EXPECT_EQ(config->image_path, "system32\\drivers\\ShadowBlk.sys");
  EXPECT_EQ(config->load_order_group, "System Bus Extender");
  EXPECT_EQ(config->display_name, "ShadowBlk");
  // "\r\n" became two separators, so readers see the list end behind PartMgr.
  EXPECT_EQ(m.list(DeviceClass::Disk), (std::vector<std::string>{"ShadowBlk", "PartMgr"}));
}

TEST(UseSwitches, CountProductKeysWithValueOne) {
  KmodMachine m("switches");
  // The maker's key missing: everything counts as used.
  EXPECT_TRUE(IsStillInUse("UseVolGuard"));
  EXPECT_TRUE(IsUsedByOtherProduct("UseZelkShadow", "Duplora"));

  // Only Duplora has switches at first. The checks below depend on this order, as each later step
  // adds one kind of entry to the count.
  m.set_switch("Duplora", "UseVolGuard", 1);
  m.set_switch("Duplora", "UseZelkShadow", 1);
  m.make_product_key("Empty");
  // A single product with the value 1 does not make a driver "still in use"; it takes the second
  // one, added below, to turn the answer to true. The key without any switch adds nothing.
  EXPECT_FALSE(IsStillInUse("UseVolGuard"));
  EXPECT_FALSE(IsUsedByOtherProduct("UseZelkShadow", "Duplora"));
  // The product to leave out is matched without regard to case. Leaving out a different name, as
  // in the next check, keeps Duplora in the count.
  EXPECT_FALSE(IsUsedByOtherProduct("UseZelkShadow", "DUPLORA"));
  EXPECT_TRUE(IsUsedByOtherProduct("UseZelkShadow", "Other"));

  m.set_switch("Other", "UseVolGuard", 1);
  // Only the value 1 counts, so a switch of 2 leaves the other product out.
  m.set_switch("Other", "UseZelkShadow", 2);
  EXPECT_TRUE(IsStillInUse("UseVolGuard"));
  EXPECT_FALSE(IsUsedByOtherProduct("UseZelkShadow", "Duplora"));

  // Stored as text "1" or as eight bytes, a switch never counts.
  auto other =
      Key::open(Root::LocalMachine, "Software\\Pellucor\\Other", plat::registry::Access::ReadWrite);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->set_string("UseHealthView", "1").ok());
  ASSERT_TRUE(other->set_qword("UseZelkShadow", 1).ok());
  // Duplora's real switch brings the count to one. Had the text "1" counted too, there would be
  // two users and the next check would fail.
  m.set_switch("Duplora", "UseHealthView", 1);
  EXPECT_FALSE(IsStillInUse("UseHealthView"));
  EXPECT_FALSE(IsUsedByOtherProduct("UseZelkShadow", "Duplora"));
}

TEST(SystemFolders, ProgramFilesFromTheRegistryOrTheSystemDrive) {
  KmodMachine m("folders");
  // No registry value is set yet, so both levels of the fallback are used: the system drive gives
  // the program files folder, which gives the common one. The values set below then take over one
  // level at a time.
  EXPECT_EQ(CommonProgramFilesFolder().value_or(""), "C:\\Program Files\\Common Files");
  EXPECT_EQ(ExpandEnvironmentText("%ProgramFiles%\\Common Files\\Pellucor Share"),
            "C:\\Program Files\\Common Files\\Pellucor Share");
  auto key = Key::create(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_string("ProgramFilesDir", "D:\\Apps").ok());
  EXPECT_EQ(CommonProgramFilesFolder().value_or(""), "D:\\Apps\\Common Files");
  ASSERT_TRUE(key->set_string("CommonFilesDir", "E:\\Shared").ok());
  EXPECT_EQ(CommonProgramFilesFolder().value_or(""), "E:\\Shared");
  // Names that are not set stay as written.
  EXPECT_EQ(ExpandEnvironmentText("%NoSuchVariable_kmod%\\x%"), "%NoSuchVariable_kmod%\\x%");
  setenv("KMOD_TEST_VAR", "val", 1);
  // The known name becomes "val" and scanning goes on behind its closing sign. "%%" has no name,
  // so its first sign is copied and the second tried as an opening; nothing closes it, and "%c" is
  // copied as it stands.
  EXPECT_EQ(ExpandEnvironmentText("a%KMOD_TEST_VAR%b%%c"), "avalb%%c");
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  unsetenv("KMOD_TEST_VAR");
}

} // namespace
