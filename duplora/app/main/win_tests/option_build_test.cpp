// The options object of the Windows build loads as the Windows build: its build switch is read
// at run time, never folded into the loader from the default of the delivered build.
#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/registry.h"

namespace {

TEST(WindowsBuildOptions, LoadReadsTheWindowsBuildsValues) {
  coretest::MachineScope machine("win_option_build");
  ASSERT_EQ(g_IsWindowsPE, 0);
  EXPECT_EQ(COptionSettings::IsWindowsPE(), 0);
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine, kDuploraKey);
  ASSERT_TRUE(key.ok());
  // A value that only the Windows build reads.
  ASSERT_TRUE(key.value().set_dword("Ewftempsize", 2048).ok());
  COptionSettings settings;
  settings.Load();
  uint32_t size = 0;
  EXPECT_EQ(settings.GetEwfTempSize(&size), 1);
  EXPECT_EQ(size, 2048u);
}

} // namespace
