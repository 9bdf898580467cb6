// A mount as the host's own system makes one, not the suite: a loop device over a byte range of
// an image and a kernel mount of it at a folder outside any machine's mnt/, so the writers'
// check of mounted volumes meets a mount it did not make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/error.h"

namespace fixture {

class HostMount {
public:
  // Formats bytes [offset, offset + length) of the image as ext4 (the host's own kind of
  // volume, which this kernel mounts without FUSE), then mounts it read-only at `point` through
  // a read-only loop device, so the mount itself writes nothing. kNotSupported when this host
  // cannot (no loop device, no mkfs.ext4, mounts not allowed); the reason is in the text.
  // `writable` mounts it read-write instead, as a host user's volume in use.
  static plat::Result<std::unique_ptr<HostMount>> make(const std::filesystem::path &image,
                                                       uint64_t offset, uint64_t length,
                                                       const std::filesystem::path &point,
                                                       bool writable = false);
  ~HostMount(); // unmounts and detaches
  HostMount(const HostMount &) = delete;
  HostMount &operator=(const HostMount &) = delete;

  const std::filesystem::path &point() const { return point_; }
  const std::string &device() const { return device_; }

private:
  HostMount() = default;
  std::filesystem::path point_;
  std::string device_;
  bool mounted_ = false;
};

} // namespace fixture
