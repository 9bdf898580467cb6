// Tests of running kit tools with the kit's environment, on a machine whose C: holds a kit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine.h"
#include "rescueforge/builder/kit_command.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/pe_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// Runs kit tools through RunKitCommand on a made-up machine whose C: is a folder under dir_, and
// checks the kit's environment table by comparing strings. SetUp builds a kit in c/Kits/10, writes
// machine.json, points DUPLORA_MACHINE at its folder and then calls reset_machine. TearDown puts
// the variable back, or unsets it if it was not set before, and resets again, so later tests see
// the machine they started with.
class KitCommand : public ::testing::Test {
protected:
  void SetUp() override {
    // Copied into a string at once, since the setenv below may invalidate the pointer getenv gave.
    if (const char *old = std::getenv("DUPLORA_MACHINE"))
      old_machine_ = old;
    dir_ = fixture::fresh_dir("kit_command");
    DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(dir_ / "c/Kits/10"));
    std::ofstream(dir_ / "machine.json") << R"({"volumes": [{"letter": "C", "folder": "c"}]})";
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
  }
  void TearDown() override {
    if (old_machine_)
      setenv("DUPLORA_MACHINE", old_machine_->c_str(), 1);
    else
      unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  stdfs::path dir_;
  std::optional<std::string> old_machine_;
};

TEST(KitEnvironment, WritesOutTheKitPaths) {
  // The root ends in a backslash here, yet the expected paths have single ones, so joining must
  // not double it.
  const auto env = KitEnvironment("C:\\Kits\\10\\", "amd64");
  // An assertion, because the lines below index the list and a short one would be read out of
  // range.
  ASSERT_EQ(env.size(), 9u);
  EXPECT_EQ(env[0].first, "DandIRoot");
  EXPECT_EQ(env[0].second, "C:\\Kits\\10\\Assessment and Deployment Kit\\Deployment Tools");
  EXPECT_EQ(env[1].second,
            "C:\\Kits\\10\\Assessment and Deployment Kit\\Windows Preinstallation Environment");
  EXPECT_EQ(env[2].first, "DISMRoot");
  EXPECT_EQ(env[2].second, env[0].second + "\\amd64\\DISM");
  EXPECT_EQ(env[5].first, "OSCDImgRoot");
  EXPECT_EQ(env[5].second, env[0].second + "\\amd64\\Oscdimg");
  EXPECT_EQ(env[8].second, env[0].second + "\\WSIM");
}

TEST_F(KitCommand, CopypeOfTheKitMakesTheWorkFolderAndFailuresGiveTheirCode) {
  const std::string kit = "C:\\Kits\\10";
  const std::string copype =
      kit + "\\Assessment and Deployment Kit\\Windows Preinstallation Environment\\copype.cmd";
  // Starts at a value no step expects, so a code that was never written shows up.
  uint32_t code = 99;
  std::string output;
  ASSERT_EQ(RunKitCommand(kit, "amd64", copype, {"amd64", "C:\\Temp\\WinPETemp1"}, &code, &output),
            1);
  ASSERT_EQ(code, 0u) << output;
  // C:\Temp\WinPETemp1 seen from the host: the drive's folder c followed by the rest of the path.
  const stdfs::path work = dir_ / "c/Temp/WinPETemp1";
  EXPECT_EQ(fixture::sha256_file(work / "media/sources/boot.wim"),
            fixture::sha256_file(dir_ / "c/Kits/10/Assessment and Deployment Kit/Windows "
                                        "Preinstallation Environment/amd64/en-us/winpe.wim"));
  // The same folder again: the tool refuses and its code comes back.
  ASSERT_EQ(RunKitCommand(kit, "amd64", copype, {"amd64", "C:\\Temp\\WinPETemp1"}, &code, &output),
            1);
  // The call still returned 1 because the tool ran; its refusal shows only in the code.
  EXPECT_EQ(code, 1u);
  EXPECT_NE(output.find("Destination directory exists"), std::string::npos) << output;
  // A kit tool with no stand-in cannot start.
  EXPECT_EQ(RunKitCommand(kit, "amd64", "C:\\Kits\\10\\nosuchtool.exe", {}, &code), 0);
}

} // namespace
