// Tests of the viewer's start-up steps: the command line, folders, the data folder's ini files,
// and the broker service check that starts the service when it can.
#include "health/viewer/viewer_start.h"

#include <fstream>

#include <gtest/gtest.h>

#include "health/viewer/tests/viewer_fixture.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

// Checks the viewer's start-up helpers by calling them directly. Parsing runs on plain argument
// lists and the folder steps run in a fresh test folder. The service check runs against a test
// machine whose broker is installed but not yet running, and takes it through stopped, running and
// uninstalled in that order, each step relying on the state the one before left.
TEST(ViewerStartTest, CommandLineWords) {
  struct Case {
    std::vector<std::string> args;
    bool disable, mediastart;
    std::string log_path;
  } cases[] = {
      {{"disable"}, true, false, ""},
      {{"/DISABLEx"}, true, false, ""},
      {{"/MEDIASTART"}, false, true, ""},
      {{"LOGPATH:\"/Data/Mixed Case\"", "/mediastart"}, false, true, "/Data/Mixed Case"},
      {{"logpath:\"/Data/Open"}, false, false, ""}, // no closing quote
      {{"LOGPATH:/Data"}, false, false, ""},        // no opening quote
      {{"LOGPATH:\"/a", "b\""}, false, false, "/a b"},
      {{}, false, false, ""},
  };
  for (const auto &c : cases) {
    ViewerCommandLine line = ParseViewerCommandLine(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.disable, c.disable) << shown;
    EXPECT_EQ(line.mediastart, c.mediastart) << shown;
    // The path is compared with its case intact, although the words around it match in any case.
    // The split pair of arguments gives "/a b", so a quoted path may span arguments and gets one
    // space at the join.
    EXPECT_EQ(line.log_path, fs::path(c.log_path)) << shown;
  }
}

TEST(ViewerStartTest, FoldersAndTheDataFolderFiles) {
  fs::path dir = fixture::fresh_dir("viewer_start_folders");
  EXPECT_EQ(CreateFolderTree(dir / "a" / "b" / "c"), 1);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_EQ(CreateFolderTree(dir / "a"), 1) << "an existing folder";
  EXPECT_EQ(CreateFolderTree("relative"), 0) << "no parent";
  std::ofstream(dir / "file") << "x";
  EXPECT_EQ(CreateFolderTree(dir / "file" / "sub"), 0);
  EXPECT_TRUE(PathFound(dir / "file"));
  EXPECT_FALSE(PathFound(dir / "nothing"));

  fs::path program = dir / "program";
  fs::create_directories(program);
  for (const char *name : {"AttributeID.ini", "DiskParameters.ini", "HealthView.ini"}) {
    std::ofstream(program / name) << "[Common]\n";
    // Read-only sources make the later permission check meaningful: a plain copy that kept these
    // permissions could not be written by its owner.
    fs::permissions(program / name, fs::perms::owner_read);
  }
  fs::path logs = dir / "logs";
  fs::create_directories(logs / "HealthView");
  // This content differs from the program's copy, which holds just "[Common]", so an overwrite
  // would show up in the second line read below.
  std::ofstream(logs / "HealthView" / "HealthView.ini") << "[AppSetting]\nUpdateTime=1\n";
  fs::path data = PrepareDataFolder(logs, program);
  ASSERT_EQ(data, logs / "HealthView");
  std::ifstream kept(data / "HealthView.ini");
  std::string first;
  std::getline(kept, first);
  // The first read takes the section header, and this second one replaces it with the key line
  // that is compared.
  std::getline(kept, first);
  EXPECT_EQ(first, "UpdateTime=1") << "an existing copy is never overwritten";
  for (const char *name : {"AttributeID.ini", "DiskParameters.ini"}) {
    ASSERT_TRUE(fs::exists(data / name)) << name;
    EXPECT_NE(fs::status(data / name).permissions() & fs::perms::owner_write, fs::perms::none);
  }
  // A regular file stands where the parent folder would have to be, so no folder can be made under
  // it.
  EXPECT_EQ(PrepareDataFolder(dir / "file", program), fs::path()) << "cannot be made";
  EXPECT_EQ(PrepareDataFolder({}, program), fs::path());
}

TEST(ViewerStartTest, ServiceCheckStartsAStoppedService) {
  fixture::ViewerMachine machine({}, false);
  ASSERT_EQ(machine.State(), plat::services::kStopped);
  // Without administrator rights a stopped service stays stopped.
  plat::registry::set_admin_override(false);
  // The refusal comes from the rights alone: the same call succeeds below once the override is
  // lifted, with nothing else changed.
  EXPECT_FALSE(EnsureBrokerServiceRunning());
  plat::registry::set_admin_override(std::nullopt);
  EXPECT_TRUE(EnsureBrokerServiceRunning());
  EXPECT_EQ(machine.State(), plat::services::kRunning);
  EXPECT_TRUE(EnsureBrokerServiceRunning()) << "running already";

  // The service is stopped before it is uninstalled, and Stop polls the reported state, so the
  // uninstall does not normally meet a running broker.
  machine.Stop();
  auto r = plat::run("ZelkDiskMonitor", {"-u"}, {}, 30'000);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(EnsureBrokerServiceRunning()) << "not installed";
}
