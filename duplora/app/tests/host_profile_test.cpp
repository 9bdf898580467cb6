// Tests of the host profile: on the host the temporary files' room is the host's own file
// system, and a Windows on one of its disks is never taken for the running system.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_checks.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/host_places.h"
#include "testing/on_host.h"

namespace {

TEST(HostProfile, TemporaryFileRoomIsTheHostsFileSystem) {
  coretest::MachineScope machine("host_profile_room");
  fixture::OnHost host;
  EXPECT_EQ(GetSystemDriveLetter(), 0);
  auto free = plat::host::free_bytes();
  ASSERT_TRUE(free.ok()) << free.error().text();
  const uint64_t freeMiB = *free >> 20;
  const uint32_t saved = g_EwfTempSizeMB;
  g_EwfTempSizeMB = 0;
  // The check asks for the extra bytes plus 200 MiB of margin.
  EXPECT_EQ(CheckTempFileFreeSpace((freeMiB + 1) << 20), 0);
  EXPECT_EQ(machine.CountLog("一時ファイルに必要な空き容量がシステムドライブにありません。"), 1);
  EXPECT_EQ(machine.CountLog("システムドライブを検出できません"), 0);
  if (freeMiB > 300) {
    EXPECT_EQ(CheckTempFileFreeSpace((freeMiB - 300) << 20), 1);
  }
  g_EwfTempSizeMB = saved;
}

} // namespace
