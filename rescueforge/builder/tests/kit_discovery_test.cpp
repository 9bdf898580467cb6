// Tests of the installed-kit finder and the kit tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine.h"
#include "platform/registry.h"
#include "rescueforge/builder/kit_discovery.h"
#include "testing/disk_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;
using plat::registry::Key;
using plat::registry::Root;

// Checks how an installed kit is found from registry values and files, and how kit tables turn a
// number into a version line or folder name. The fixture makes C: a folder and overrides the
// administrator check so that registry keys can be written. Tests lay out files with make_kit,
// point at them with set_root and sometimes add an uninstall entry with register_adk.
// FindInstalledAdk then returns 1, gives the root and sets g_FoundKitGeneration, or returns 0 and
// leaves both alone.
constexpr const char *kRoots = "SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots";
constexpr const char *kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A machine whose C: is a folder, with administrator rights for registry changes.
class KitDiscovery : public ::testing::Test {
protected:
  void SetUp() override {
    // Kept as an optional so that TearDown can tell a variable that was unset from one that was
    // empty.
    if (const char *old = std::getenv("DUPLORA_MACHINE"))
      old_machine_ = old;
    dir_ = fixture::fresh_dir(std::string("kit_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "c");
    std::ofstream(dir_ / "machine.json") << R"({"volumes": [{"letter": "C", "folder": "c"}]})";
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    plat::registry::set_admin_override(true);
    // The global outlives a test, so it is set each time, to a number that no successful search
    // here gives.
    g_FoundKitGeneration = 7;
  }
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    if (old_machine_)
      setenv("DUPLORA_MACHINE", old_machine_->c_str(), 1);
    else
      unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  // The kit's files under C:\Kits\<name>: the deployment tools, and Windows PE when asked.
  void make_kit(const std::string &name, bool with_pe) {
    const stdfs::path adk = dir_ / "c/Kits" / name / "Assessment and Deployment Kit";
    stdfs::create_directories(adk / "Deployment Tools");
    std::ofstream(adk / "Deployment Tools/DandISetEnv.bat") << "@echo off\r\n";
    // Without this part the kit has its deployment tools only, the case in which registration
    // decides whether it counts.
    if (with_pe) {
      stdfs::create_directories(adk / "Windows Preinstallation Environment");
      std::ofstream(adk / "Windows Preinstallation Environment/copype.cmd") << "@echo off\r\n";
    }
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void set_root(const char *value, const std::string &root) {
    auto key = Key::create(Root::LocalMachine, kRoots);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string(value, root));
  }
  // The key name is fixed, so a second call replaces the name and version of the first entry
  // instead of adding another.
  void register_adk(const std::string &display_name, const std::string &version) {
    auto key = Key::create(Root::LocalMachine, std::string(kUninstall) + "\\{adk}");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string("DisplayName", display_name));
    ASSERT_TRUE(key->set_string("DisplayVersion", version));
  }
  stdfs::path dir_;
  std::optional<std::string> old_machine_;
};

TEST_F(KitDiscovery, NoKeyOrNoKitFindsNothingAndKeepsTheGeneration) {
  std::string root = "unchanged";
  // No registry key exists yet. The second search below has a key, but its folder does not exist.
  EXPECT_EQ(FindInstalledAdk(root), 0);
  set_root("KitsRoot10", "C:\\Kits\\10\\");
  EXPECT_EQ(FindInstalledAdk(root), 0);
  EXPECT_EQ(root, "unchanged");
  EXPECT_EQ(g_FoundKitGeneration, 7);
}

TEST_F(KitDiscovery, GenerationFollowsTheValueAndTheRegisteredName) {
  make_kit("10", true);
  make_kit("8.1", true);
  set_root("KitsRoot10", "C:\\Kits\\10\\");
  set_root("KitsRoot81", "C:\\Kits\\8.1\\");
  std::string root;
  ASSERT_EQ(FindInstalledAdk(root), 1);
  // The registry value ends in a backslash; the root handed back does not. With both kits
  // complete, KitsRoot10 wins over KitsRoot81.
  EXPECT_EQ(root, "C:\\Kits\\10");
  EXPECT_EQ(g_FoundKitGeneration, 100);
  register_adk("Windows アセスメント & デプロイメント キット - Windows 10", "10.1.19041.1");
  ASSERT_EQ(FindInstalledAdk(root), 1);
  EXPECT_EQ(g_FoundKitGeneration, 100);
  // This name lacks the "- Windows 10" ending and starts with a small w; it is still recognised
  // and moves the generation from 100 to 110.
  register_adk("windows アセスメント & デプロイメント キット", "10.1.26100.2454");
  ASSERT_EQ(FindInstalledAdk(root), 1);
  EXPECT_EQ(g_FoundKitGeneration, 110);
  std::string version;
  int plain = -1;
  ASSERT_EQ(GetInstalledAdkVersion(version, &plain), 1);
  EXPECT_EQ(version, "10.1.26100.2454");
  EXPECT_EQ(plain, 1);
}

TEST_F(KitDiscovery, AKitWithoutWindowsPeCountsOnlyWhenRegistered) {
  make_kit("10", false);
  make_kit("8.1", true);
  set_root("KitsRoot10", "C:\\Kits\\10");
  set_root("KitsRoot81", "C:\\Kits\\8.1");
  std::string root;
  ASSERT_EQ(FindInstalledAdk(root), 1);
  // The value for kit 10 is set, but without Windows PE or an uninstall entry the search passes it
  // over and takes 8.1.
  EXPECT_EQ(root, "C:\\Kits\\8.1");
  EXPECT_EQ(g_FoundKitGeneration, 50);
  register_adk("Windows アセスメント & デプロイメント キット - Windows 10", "10.1.22621.1");
  ASSERT_EQ(FindInstalledAdk(root), 1);
  // The files are the same as before; the uninstall entry alone makes kit 10 count, and it then
  // goes ahead of 8.1.
  EXPECT_EQ(root, "C:\\Kits\\10");
  EXPECT_EQ(g_FoundKitGeneration, 100);
}

TEST_F(KitDiscovery, OldKitRootAndOverlongValue) {
  make_kit("7", true);
  // 303 characters, more than the 260 of MAX_PATH. The search goes on to the older KitsRoot value
  // instead of stopping here.
  set_root("KitsRoot10", "C:\\" + std::string(300, 'x'));
  set_root("KitsRoot", "C:\\Kits\\7");
  std::string root;
  ASSERT_EQ(FindInstalledAdk(root), 1);
  EXPECT_EQ(root, "C:\\Kits\\7");
  EXPECT_EQ(g_FoundKitGeneration, 30);
}

TEST_F(KitDiscovery, Win81UpdatesExpandedNeedsAllThreeCabinets) {
  // Ends in a slash because the cabinet names are appended to it directly.
  const std::string folder = (dir_ / "updates").string() + "/";
  stdfs::create_directories(dir_ / "updates");
  for (size_t i = 0; i < kWin81Updates.size(); ++i) {
    // Asked before each cabinet is added, so every incomplete set, from none to all but one, has
    // to give 0.
    EXPECT_EQ(AreWin81UpdatesExpanded(folder), 0);
    std::ofstream(folder + kWin81Updates[i].cabinetFile) << "cab";
  }
  EXPECT_EQ(AreWin81UpdatesExpanded(folder), 1);
}

TEST(KitTables, VersionLines) {
  struct Row {
    int generation;
    const char *w10, *w11, *line;
  };
  // For generation 100, version 10.1.18362.1 is quoted in the line, while 10.1.19041.1 and an
  // empty version both give the "version 2004" wording. Generation 110 takes its version from w11,
  // and 10.1.26100.2454 also gets a date. Generation 113 has a line without any version passed in;
  // 104, 20 and 0 give an empty one.
  const Row rows[] = {
      {30, "", "", "バージョン: Windows AIK for Windows 7"},
      {100, "10.1.18362.1", "", "バージョン: Windows ADK for Windows 10 (10.1.18362.1)"},
      {100, "10.1.19041.1", "", "バージョン: Windows ADK for Windows 10 version 2004"},
      {100, "", "", "バージョン: Windows ADK for Windows 10 version 2004"},
      {110, "", "10.1.22621.1", "バージョン: Windows ADK 10.1.22621.1"},
      {110, "", "10.1.26100.2454", "バージョン: Windows ADK 10.1.26100.2454 (2024年12月)"},
      {113, "", "", "バージョン: Windows ADK 10.1.25398.1 (2023年9月)"},
      {104, "", "", ""},
      {20, "", "", ""},
      {0, "", "", ""},
  };
  for (const auto &row : rows)
    EXPECT_EQ(KitVersionLine(row.generation, row.w10, row.w11), row.line) << row.generation;
}

TEST(KitTables, BundleFolders) {
  // The braces are part of the folder name, so the names are compared whole.
  EXPECT_EQ(InstallerBundleFolderName(40), "{fc46d1b2-9557-4c1f-baac-04af4d2db7e4}");
  EXPECT_EQ(InstallerBundleFolderName(105), "{39ebb79f-797c-418f-b329-97cfdf92b7ab}");
  EXPECT_EQ(InstallerBundleFolderName(101), "{82daddb6-d4e0-42cb-988d-1e7f5739e155}");
  EXPECT_EQ(InstallerBundleFolderName(115), "{75ed7648-6cdf-4e09-b2fe-41e985652c96}");
}

} // namespace
