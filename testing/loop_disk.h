// Disk images attached as loop devices for the host-mode tests, kernel mounts of their
// partitions, and the disk numbers the programs give them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace fixture {

// An image attached as a loop device with partition scanning (losetup -P); the kernel's
// partition devices are added through the partition ioctls (partx) where its own scan did not
// make them (a kernel without a parser for the table). Detached when it goes, on any path.
class LoopDisk {
public:
  // kNotSupported, with the missing tool or the refusal in the text, when this host cannot.
  static plat::Result<std::unique_ptr<LoopDisk>> attach(const std::filesystem::path &image);
  ~LoopDisk();
  LoopDisk(const LoopDisk &) = delete;
  LoopDisk &operator=(const LoopDisk &) = delete;

  const std::string &device() const { return device_; } // "/dev/loop7"
  std::string partition(int number) const;              // "/dev/loop7p1"
  const std::filesystem::path &image() const { return image_; }
  // Writes back what the device holds in its cache, so the image file shows it.
  void flush() const;

private:
  LoopDisk() = default;
  std::string device_;
  std::filesystem::path image_;
};

// A kernel mount of a device at a folder, taken away when it goes.
class KernelMount {
public:
  // kNotSupported with the tool's words when the mount fails.
  static plat::Result<std::unique_ptr<KernelMount>>
  make(const std::string &device, const std::filesystem::path &point, bool read_only);
  ~KernelMount();
  KernelMount(const KernelMount &) = delete;
  KernelMount &operator=(const KernelMount &) = delete;

  const std::filesystem::path &point() const { return point_; }

private:
  KernelMount() = default;
  std::filesystem::path point_;
};

// The allow-list text of the devices ("/dev/loop7,/dev/loop8").
std::string allow_list(const std::vector<const LoopDisk *> &disks);

// The disk number each device has for the programs, as `duplora-fixture show --host` lists them
// on a host that admits `allowed`. Devices it does not list are missing from the map; the
// program's words are in *output.
std::map<std::string, int> host_disk_numbers(const std::string &allowed, std::string *output);

} // namespace fixture
