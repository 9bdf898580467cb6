// Test host of the volume library over plain image files: 512-byte sector transfers with
// injectable failures, and a context that installs itself for the test's scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/volumelib/volume_host.h"

namespace voltest {

// An image file opened as a disk. The library sees a pointer to it as its handle.
struct ImageDisk {
  int fd = -1;
  uint32_t sector_size = 512; // what GetSectorSizeOfHandle answers
  // Host sectors (512 bytes, absolute) whose reads or writes fail.
  std::vector<std::pair<uint64_t, uint64_t>> fail_reads, fail_writes;
  uint64_t reads = 0, writes = 0;
  uint64_t bytes_written = 0;

  explicit ImageDisk(const std::filesystem::path &path, bool writable = true);
  ~ImageDisk();
  ImageDisk(const ImageDisk &) = delete;
  ImageDisk &operator=(const ImageDisk &) = delete;
  void *handle() { return this; }
};

// Installs a context with the image host for the lifetime of the object.
class HostScope {
public:
  HostScope();
  ~HostScope();
  VolumeLibContext &context() { return context_; }
  // Sets the current volume.
  void use(ImageDisk &disk, uint64_t start = 0) {
    context_.g_LibDiskHandle = disk.handle();
    context_.g_LibPartitionStart = start;
  }
  // Progress calls seen; answer 0 from call number `stop_at` (1-based) on.
  static std::vector<std::pair<uint64_t, uint64_t>> progress;
  static int stop_at;
  static std::vector<std::string> traces;
  static int live_blocks;
  // Bytes the host allocated for the library since the scope began.
  static uint64_t allocated_bytes;

private:
  VolumeLibContext context_;
  VolumeLibContext *previous_;
};

const VolumeLibHost &image_host();

} // namespace voltest
