// What the host-mode tests share: two loop disks admitted to host mode, programs run on the
// host, the host's log, the checks of a copy by the independent tools, a target disk with a
// partition the host mounted, and questions answered "go on".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/error.h"
#include "platform/storage.h"
#include "testing/loop_disk.h"
#include "testing/on_host.h"

// Skips, naming what is missing, where this host cannot attach loop devices or mount them;
// fails on anything else.
#define NEED_LOOP(result)                                                                          \
  do {                                                                                             \
    if (!(result).ok()) {                                                                          \
      if ((result).error().code == plat::kNotSupported)                                            \
        GTEST_SKIP() << "host-mode tests need loop devices and mounts: "                           \
                     << (result).error().text();                                                   \
      FAIL() << (result).error().text();                                                           \
    }                                                                                              \
  } while (0)

namespace hostrig {

// Two disks of the host: a copy of a source image and a blank target of `targetMib` (0: the
// source's own size, to the byte), attached
// as loop devices, admitted to host mode (this process and the programs it starts), and their
// numbers as the programs give them.
struct HostPair {
  std::filesystem::path dir;
  std::unique_ptr<fixture::LoopDisk> source, target;
  std::unique_ptr<fixture::OnHost> on;
  int sourceNumber = -1, targetNumber = -1;
  std::string why;
  bool skip = false;

  HostPair(const std::string &name, const e2e::SourceDisk &image, uint64_t targetMib);
  // Ends host mode before the devices go.
  ~HostPair();

  std::filesystem::path SourceImage() const { return dir / "source.img"; }
  std::filesystem::path TargetImage() const { return dir / "target.img"; }
};

// Runs a program of this build on the host (offscreen): its exit code and its output.
uint32_t RunOnHost(const std::string &program, const std::vector<std::string> &args,
                   std::string *output,
                   const std::vector<std::pair<std::string, std::string>> &env = {});

// Every log line the programs wrote in the host's log folder.
std::string HostLog();
// The names in a volume, every folder down, as the file system's own tools list them: ntfsls
// for NTFS, mdir for FAT. What a program left on a volume shows here.
std::set<std::string> VolumeNames(const std::string &device, e2e::Content kind);
// The partitions of a disk of the host, in table order.
std::vector<plat::storage::PartitionEntry> Partitions(int number);
// The copy on the target is sound by the independent tools: its table (sgdisk -v or
// sfdisk --verify), each file system (fsck.fat -n, ntfsresize -i and ntfsfix -n), and each
// volume holds exactly the names the source's does: nothing the program left behind.
void ExpectSoundCopy(HostPair &p, const e2e::SourceDisk &source);

// The target of a pair given one ext4 partition, made in full (so the mounted volume has
// nothing left to write by itself), and mounted by the host at "<dir>/media stick".
class MountedTarget {
public:
  static plat::Result<std::unique_ptr<MountedTarget>> make(HostPair &p, bool readOnly);
  const std::filesystem::path &point() const { return point_; }
  // The target image's SHA-256, read while the volume is still mounted: its cache written
  // back first (the kernel's unmount of a read-write volume writes it).
  std::string Sha256() const;

private:
  MountedTarget() = default;
  HostPair *p_ = nullptr;
  std::filesystem::path point_;
  std::unique_ptr<fixture::KernelMount> mount_;
};

// Answers every question of this process with its first button (OK, Yes: go on) and keeps
// the texts asked, so a writer without a refusal of its own would go as far as writing.
class GoAhead {
public:
  GoAhead();
  ~GoAhead();
  GoAhead(const GoAhead &) = delete;
  GoAhead &operator=(const GoAhead &) = delete;

  // Everything asked since the last call, one text a line.
  std::string Take();

private:
  std::vector<std::string> asked_;
};

} // namespace hostrig
