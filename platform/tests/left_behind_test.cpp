// Tests of what a killed process leaves mounted: a later start takes away exactly the mounts the
// suite recorded for a process that has ended (and their loop devices with them), never a mount
// of a process still running nor one the suite did not make.
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/mount_records.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace {

// A row of /proc/self/mountinfo at `where`: its source, or "" when nothing is mounted there.
std::string mounted_from(const fs::path &where) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;)
      w.push_back(x);
    auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() > 4 && w[4] == where.string() && std::distance(dash, w.end()) >= 3)
      found = *(dash + 2);
  }
  return found;
}

// Whether a loop device is attached to the file `backing`.
bool loop_backs(const std::string &device, const fs::path &backing) {
  std::ifstream in("/sys/block/" + device.substr(5) + "/loop/backing_file");
  std::string line;
  std::getline(in, line);
  return !line.empty() && line == fs::canonical(backing).string();
}

const char *kMachineVariable = "LEFT_BEHIND_MACHINE";

} // namespace

// Run by the test below as a process of its own: mounts C: and is killed, as SIGKILL leaves it.
TEST(LeftBehind, DISABLED_MountAndGetKilled) {
  const char *machine = std::getenv(kMachineVariable);
  ASSERT_NE(machine, nullptr);
  fixture::OnMachine on(machine);
  auto root = plat::fs::root_of('C');
  ASSERT_TRUE(root.ok()) << root.error().text();
  ::kill(::getpid(), SIGKILL);
}

TEST(LeftBehind, AStartTakesAwayOnlyWhatAKilledProcessMounted) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "volume mounts need FUSE and loop devices: " << why;
  const fs::path dir = fixture::fresh_dir("left_behind");
  fixture::DiskImageSpec spec;
  spec.size_mib = 36;
  spec.partitions.resize(2);
  spec.partitions[0].size_mib = 16;
  spec.partitions[1].size_mib = 16;
  auto placed = fixture::make_disk_image(dir / "d0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  for (size_t i = 0; i < 2; ++i) {
    fixture::VolumeContent c;
    c.kind = fixture::FsKind::Ntfs;
    c.label = i == 0 ? "KILLED" : "LIVE";
    ASSERT_TRUE(fixture::make_volume(dir / "d0.img", 512, (*placed)[i], c).ok());
  }
  std::ofstream(dir / "machine.json") << R"({"system_disk": 0, "disks": [{"image": "d0.img"}],
      "volumes": [{"letter": "C", "disk": 0, "partition": 1},
                  {"letter": "D", "disk": 0, "partition": 2}]})";
  fixture::OnMachine on(dir);
  const fs::path mnt = fs::weakly_canonical(dir / "mnt");

  // A process of the suite mounts C: and is killed.
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{kMachineVariable, dir.string()}};
  auto killed = plat::run(
      fs::read_symlink("/proc/self/exe").string(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=LeftBehind.DISABLED_MountAndGetKilled"},
      options, 120000);
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  ASSERT_EQ(killed->exit_code, 128u + SIGKILL) << killed->output;
  const std::string left = mounted_from(mnt / "C");
  ASSERT_NE(left, "") << "the killed process's mount should still be there";
  ASSERT_TRUE(left.starts_with("/dev/loop")) << left;
  ASSERT_TRUE(loop_backs(left, dir / "d0.img"));

  // This process's own mount, and a mount under mnt/ that the suite did not make.
  ASSERT_TRUE(plat::fs::root_of('D').ok());
  const std::string live = mounted_from(mnt / "D");
  ASSERT_NE(live, "");
  fs::create_directories(mnt / "X");
  ASSERT_EQ(::mount("left_behind", (mnt / "X").c_str(), "tmpfs", 0, "size=1m"), 0);

  EXPECT_EQ(plat::fs::release_left_behind(), 1);
  EXPECT_EQ(mounted_from(mnt / "C"), "");
  EXPECT_FALSE(loop_backs(left, dir / "d0.img")) << left << " is still attached";
  EXPECT_EQ(mounted_from(mnt / "D"), live);
  EXPECT_EQ(mounted_from(mnt / "X"), "left_behind");
  // Nothing is left to do: no record of an ended process remains.
  EXPECT_EQ(plat::fs::release_left_behind(), 0);
  const auto records = plat::mount_records::left_behind();
  EXPECT_TRUE(records.empty());

  ::umount2((mnt / "X").c_str(), 0);
  EXPECT_EQ(plat::fs::unmount_all(), 1);
  EXPECT_EQ(mounted_from(mnt / "D"), "");
}
