// RescueForge's USB writer killed in the middle of its copy onto a USB memory (SIGKILL to the
// writer, and to every process of the run at once as a power loss does): the system's disk stays
// as it was, the run never tells of a finished medium, and the next start writes the memory
// whole (sfdisk, fsck.fat and the media files by hash) with nothing left mounted.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/registry.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/tests/rf_media.h"
#include "rescueforge/app/usb_disk.h"
#include "rescueforge/app/usb_media_writer.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/machine_folder.h"
#include "testing/stopped_run.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;
constexpr const char *kFinished = "USB medium written";

// The writer's job as the maker's window hands it over for the memory on disk 0; the media
// folder is "media" in the machine's folder. 0 when the medium was written.
int PlayUsbWriter(int, char **) {
  const fs::path dir = std::getenv("DUPLORA_MACHINE");
  plat::registry::set_admin_override(true);
  GetPEMakerLog().Open(dir / "log", "rf.txt");
  THREAD_PARAM job;
  job.diskNumber = 0;
  job.mediaFolder = (dir / "media").string();
  job.volumeLabel = "P10X64";
  auto id = ReadUsbDiskIdentity(0);
  if (!id)
    return 2;
  job.identity = *id;
  const int written = WriteUsbMedia(&job);
  GetPEMakerLog().Flush();
  if (written != 1 || job.result != 1)
    return 1;
  std::ofstream(dir / "outcome.txt", std::ios::app) << kFinished << "\n";
  return 0;
}

TEST(UsbWriterChild, DISABLED_Write) {
  if (!fixture::in_test_child())
    GTEST_SKIP() << "played by UsbWriterKilled in a child process";
  fixture::play_program("RescueForge", PlayUsbWriter);
}

// The size of the boot image being copied onto the memory's mounted volume; 0 before.
uintmax_t CopiedSoFar(const fs::path &mnt) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(mnt, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename() == "boot.wim") {
      const uintmax_t size = fs::file_size(it->path(), ec);
      return ec ? 0 : size;
    }
  return 0;
}

std::string Text(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Case {
  const char *name;
  bool powerLoss;
};

class UsbWriterKilled : public ::testing::TestWithParam<Case> {};

TEST_P(UsbWriterKilled, MidCopyKeepsTheSystemDiskTellsNothingAndTheNextStartWrites) {
  const Case c = GetParam();
  std::string why;
  if (!plat::fs::mounting_available(&why) || !fixture::have_tool("mkfs.fat") ||
      !fixture::have_tool("sfdisk") || !fixture::have_tool("mcopy"))
    GTEST_SKIP() << "mounts, mkfs.fat, sfdisk and mtools are needed: " << why;
  // Disk 0: a 96 MiB USB memory; disk 1: the system's GPT disk; C: a folder.
  const fs::path dir = fixture::fresh_dir(std::string("rf_usb_kill_") + c.name);
  std::ofstream(dir / "machine.json") << R"({"time_scale": 0, "windows_version": "10.0.19045",
     "disks": [{"image": "usb.img", "model": "USB Flash", "serial": "SN-1", "bus": "usb",
                "removable": true},
               {"image": "sys.img", "model": "System", "bus": "sata"}],
     "system_disk": 1, "volumes": [{"letter": "C", "folder": "sys"}]})";
  fixture::DiskImageSpec sys;
  sys.size_mib = 8;
  fixture::PartitionSpec part;
  part.size_mib = 4;
  part.type = "0700";
  sys.partitions = {part};
  ASSERT_TRUE(fixture::make_disk_image(dir / "sys.img", sys));
  fs::create_directories(dir / "sys/Windows/System32");
  { std::ofstream img(dir / "usb.img", std::ios::binary); }
  fs::resize_file(dir / "usb.img", 96 * kMiB);
  // A boot image large enough that its copy is seen under way.
  ASSERT_TRUE(rftest::MakeMediaFolder(dir / "media", 48 * kMiB));
  const std::string system = fixture::sha256_file(dir / "sys.img");
  const std::vector<fs::path> images = {dir / "usb.img", dir / "sys.img"};

  auto run = fixture::start_test_child("UsbWriterChild.DISABLED_Write", dir);
  ASSERT_TRUE(run.ok()) << run.error().text();
  ASSERT_TRUE(fixture::wait_for_point(*run, [&] { return CopiedSoFar(dir / "mnt") > 0; }))
      << "the copy was not seen under way: " << run->output();
  if (c.powerLoss)
    for (int pid : fixture::descendants(run->pid()))
      ::kill(pid, SIGKILL);
  auto code = fixture::stop_child(*run, SIGKILL);
  ASSERT_TRUE(code.ok()) << code.error().text();
  EXPECT_EQ(*code, 128u + SIGKILL) << run->output();
  EXPECT_EQ(fixture::sha256_file(dir / "sys.img"), system) << "the system's disk changed";
  EXPECT_EQ(Text(dir / "outcome.txt"), "") << "a killed run told of a finished medium";

  // The next start takes away what the killed one left mounted and writes the memory whole.
  auto again = fixture::start_test_child("UsbWriterChild.DISABLED_Write", dir);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto second = again->wait(300000);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u) << again->output() << Text(dir / "log" / "rf.txt");
  EXPECT_EQ(Text(dir / "outcome.txt"), std::string(kFinished) + "\n");
  EXPECT_EQ(fixture::sha256_file(dir / "sys.img"), system);
  EXPECT_EQ(fixture::left_behind(dir, images), "");
  const auto verify = fixture::run_tool({"sfdisk", "--verify", (dir / "usb.img").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  const fs::path volume = dir / "part1.img";
  const auto cut =
      fixture::run_tool({"dd", "if=" + (dir / "usb.img").string(), "of=" + volume.string(), "bs=1M",
                         "skip=1", "count=95", "conv=sparse"});
  ASSERT_EQ(cut.status, 0) << cut.output;
  const auto fsck =
      fixture::run_tool({fixture::find_tool("fsck.fat").string(), "-n", volume.string()});
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const fs::path copied = dir / "boot.wim";
  const auto out = fixture::run_tool(
      {"mcopy", "-n", "-i", volume.string(), "::/sources/boot.wim", copied.string()});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(rftest::FileSha256(copied), rftest::FileSha256(dir / "media/sources/boot.wim"));
}

INSTANTIATE_TEST_SUITE_P(Runs, UsbWriterKilled,
                         ::testing::Values(Case{"writer_sigkill", false}, Case{"power_loss", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
