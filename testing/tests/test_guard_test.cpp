// The guard of the shared test main: every test program, and every program a test starts,
// runs on a machine folder or on allow-listed loop devices, never on the build machine's disks.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/host_places.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;

TEST(TestGuard, EveryTestProgramAndWhatItStartsRunsUnderIt) {
  const char *guard = std::getenv(plat::host::kGuardEnv);
  ASSERT_NE(guard, nullptr);
  EXPECT_TRUE(fs::is_directory(guard)) << guard;
  EXPECT_EQ(std::getenv(plat::host::kDisksEnv), nullptr) << "an allow-list is never a default";
  const auto child = fixture::run_tool({"/bin/sh", "-c", "printf %s \"$DUPLORA_TEST_GUARD\""});
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.output, guard);
}

// Without a machine folder nothing runs on the host: no disk is listed, and a question asked
// meanwhile writes no prompts log into the host's run folder (or any other of its places).
TEST(TestGuard, ARunWithoutAMachineFolderIsRefused) {
  const fs::path guard = std::getenv(plat::host::kGuardEnv);
  ::unsetenv("DUPLORA_MACHINE");
  plat::reset_machine();
  auto machine = plat::current_machine();
  ASSERT_FALSE(machine.ok());
  EXPECT_EQ(machine.error().code, plat::kAccessDenied);
  EXPECT_EQ(plat::storage::disk_count(), 0);
  EXPECT_FALSE(plat::storage::Disk::open(0).ok());
  plat::message("asked without a machine", "guard", plat::Icon::Info);
  for (const char *place : {"lib", "run", "log", "tmp"})
    EXPECT_FALSE(fs::exists(guard / place)) << place;
  plat::reset_machine();
}

} // namespace
