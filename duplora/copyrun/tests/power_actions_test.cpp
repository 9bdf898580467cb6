// Tests of the shutdown, restart and power-off requests: a test machine records them.
#include "duplora/copyrun/power_actions.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "outside/zelkdiskw/zelkdiskw.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"

namespace {

class PowerActionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<coretest::MachineScope>("power_actions",
                                                        std::vector<coretest::TestDisk>{}, 0.0);
  }
  void TearDown() override {
    outside::zelkdiskw::unload();
    machine_.reset();
  }
  std::vector<std::string> PowerLog() const {
    std::vector<std::string> lines;
    std::ifstream in(machine_->dir() / "power.log");
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  std::unique_ptr<coretest::MachineScope> machine_;
};

// The Windows PE build asks the environment's utility with its verb; the request is recorded,
// never carried out, and the call returns at once.
TEST_F(PowerActionsTest, WindowsPeBuildUsesTheEnvironmentUtility) {
  ASSERT_NE(g_IsWindowsPE, 0);
  ShutdownSystem(1);
  ShutdownSystem(0);
  const auto lines = PowerLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("shutdown ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("C:\\Windows\\System32\\wpeutil.exe Shutdown"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("restart ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("\\wpeutil.exe Reboot"), std::string::npos) << lines[1];
  EXPECT_TRUE(plat::recorded().empty());
}

// The Windows-build branch alone shuts down by a forced exit (the tests run with the rights).
TEST_F(PowerActionsTest, ForceShutdownIsAForcedExit) {
  if (!plat::is_administrator())
    GTEST_SKIP() << "needs administrator rights";
  ForceShutdown();
  const auto lines = PowerLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("shutdown ", 0), 0u);
  EXPECT_NE(lines[0].find("EWX_SHUTDOWN | EWX_FORCE"), std::string::npos) << lines[0];
}

// Power-off goes through the virtual disk driver; without it the user is told (string 151).
TEST_F(PowerActionsTest, PowerOffNeedsTheVirtualDiskDriver) {
  outside::zelkdiskw::unload();
  PowerOffMachine();
  EXPECT_TRUE(PowerLog().empty());
  auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question.text, kPowerOffFailedText);
  EXPECT_EQ(asked[0].question.buttons, plat::Buttons::Ok);

  plat::clear_recorded();
  ASSERT_TRUE(plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                          "SYSTEM\\CurrentControlSet\\Services\\ZelkDiskW")
                  .ok());
  ASSERT_TRUE(outside::zelkdiskw::load_if_installed());
  PowerOffMachine();
  const auto lines = PowerLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("shutdown ", 0), 0u);
  EXPECT_TRUE(plat::recorded().empty());
}

} // namespace
