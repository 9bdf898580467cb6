// Tests of the host profile: on the host the temporary files' room is the host's own file
// system, and a Windows on one of its disks is never taken for the running system.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_checks.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/host_places.h"
#include "platform/letters.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/on_host.h"
#include "testing/volumes.h"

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

// A loop device the test attached with partition scanning, detached at the end.
class AttachedLoop {
public:
  explicit AttachedLoop(const std::filesystem::path &image) {
    auto run = fixture::run_tool({"losetup", "-P", "--find", "--show", image.string()});
    if (run.status == 0 && run.output.rfind("/dev/loop", 0) == 0)
      device = run.output.substr(0, run.output.find_first_of("\r\n"));
  }
  ~AttachedLoop() {
    if (!device.empty())
      (void)fixture::run_tool({"losetup", "-d", device});
  }
  std::string device;
};

// A Windows on a disk of the host is that disk's content: it is neither the system drive nor
// the log's place, so the copy's source is not taken for the running system (nor mounted to
// find out).
TEST(HostProfile, AWindowsOnAHostDiskIsNoSystemDrive) {
  if (!fixture::loop_available())
    GTEST_SKIP() << "no loop device";
  coretest::MachineScope machine("host_profile_windows");
  const std::filesystem::path image = machine.dir() / "windows.img";
  fixture::DiskImageSpec spec;
  spec.size_mib = 64;
  spec.partitions.resize(1);
  spec.partitions[0].size_mib = 0;
  auto placed = fixture::make_disk_image(image, spec);
  ASSERT_TRUE(placed.ok()) << placed.error().text();
  fixture::VolumeContent content;
  content.label = "OS";
  content.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows\\System32")};
  ASSERT_TRUE(fixture::make_volume(image, 512, (*placed)[0], content).ok());
  const std::string before = fixture::sha256_file(image);
  AttachedLoop loop(image);
  ASSERT_FALSE(loop.device.empty()) << "losetup -P";
  {
    fixture::OnHost host(loop.device);
    auto volumes = plat::letters::volumes();
    ASSERT_TRUE(volumes.ok()) << volumes.error().text();
    bool lettered = false;
    for (const auto &v : *volumes)
      lettered = lettered ||
                 (v.disk == 0 && v.letter != 0 && v.file_system == plat::storage::FileSystem::Ntfs);
    ASSERT_TRUE(lettered) << "the Windows volume of the host's disk has a letter";
    auto drive = plat::letters::system_drive();
    EXPECT_FALSE(drive.ok()) << *drive;
    EXPECT_EQ(GetSystemDriveLetter(), 0);
    InitLog(1);
    EXPECT_EQ(g_LogFolder, (plat::host::log_dir() / "Duplora").string());
    g_LogFolder = (machine.dir() / "log").string();
  }
  EXPECT_EQ(fixture::sha256_file(image), before);
}

} // namespace
