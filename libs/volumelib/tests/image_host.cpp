// Test host of the volume library over plain image files.
#include "image_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace voltest {

// These are static because the host callbacks are plain functions with no scope object to reach,
// so nested scopes share them.
std::vector<std::pair<uint64_t, uint64_t>> HostScope::progress;
int HostScope::stop_at = 0;
std::vector<std::string> HostScope::traces;
int HostScope::live_blocks = 0;
uint64_t HostScope::allocated_bytes = 0;

ImageDisk::ImageDisk(const std::filesystem::path &path, bool writable) {
  fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
}

ImageDisk::~ImageDisk() {
  if (fd >= 0)
    ::close(fd);
}

namespace {

// Ranges are half-open: with {10, 12}, a transfer of 3 sectors from 8 hits, while 2 sectors from 8
// end just before it.
bool hits(const std::vector<std::pair<uint64_t, uint64_t>> &ranges, uint64_t first,
          uint64_t count) {
  for (const auto &[a, b] : ranges)
    if (first < b && a < first + count)
      return true;
  return false;
}

int read_sectors(void *handle, uint64_t start, uint64_t sector, uint32_t count, void *buffer) {
  auto *disk = static_cast<ImageDisk *>(handle);
  ++disk->reads;
  if (hits(disk->fail_reads, start + sector, count))
    return 0;
  // Widened before multiplying, since 8388608 sectors make 4294967296 bytes, one more than 32 bits
  // hold. The unit stays 512 whatever sector_size reports.
  size_t bytes = static_cast<size_t>(count) * 512;
  ssize_t got = ::pread(disk->fd, buffer, bytes, static_cast<off_t>((start + sector) * 512));
  // A short read, such as one running past the end of the image, counts as failure.
  return got == static_cast<ssize_t>(bytes) ? 1 : 0;
}

int write_sectors(void *handle, uint64_t start, uint64_t sector, uint32_t count,
                  const void *buffer) {
  auto *disk = static_cast<ImageDisk *>(handle);
  ++disk->writes;
  if (hits(disk->fail_writes, start + sector, count))
    return 0;
  size_t bytes = static_cast<size_t>(count) * 512;
  ssize_t put = ::pwrite(disk->fd, buffer, bytes, static_cast<off_t>((start + sector) * 512));
  disk->bytes_written += bytes;
  return put == static_cast<ssize_t>(bytes) ? 1 : 0;
}

// Zero-filled, with 4096 spare zero bytes; a size prefix keeps the live-block count.
void *host_malloc(int size) {
  if (size < 0)
    return nullptr;
  void *p = std::calloc(1, static_cast<size_t>(size) + 4096);
  if (p) {
    // Counted only on success, to pair with the decrement for non-null pointers in host_free.
    ++HostScope::live_blocks;
    HostScope::allocated_bytes += static_cast<uint64_t>(size);
  }
  return p;
}

void host_free(void *p) {
  if (p) {
    --HostScope::live_blocks;
    std::free(p);
  }
}

int report(uint64_t done, uint64_t total) {
  // Recorded before the test, so a call counts itself: with stop_at 3, calls 1 and 2 answer 1 and
  // the third answers 0. Zero never stops.
  HostScope::progress.emplace_back(done, total);
  return HostScope::stop_at && static_cast<int>(HostScope::progress.size()) >= HostScope::stop_at
             ? 0
             : 1;
}

void trace(const char *text) { HostScope::traces.emplace_back(text); }
uint64_t now() { return 0; }
uint32_t sector_size(void *handle) { return static_cast<ImageDisk *>(handle)->sector_size; }

// Positional, so the order must follow the fields of VolumeLibHost.
const VolumeLibHost kHost = {read_sectors, write_sectors, host_malloc, host_free,
                             report,       trace,         now,         sector_size};

} // namespace

const VolumeLibHost &image_host() { return kHost; }

// Clears the shared records except live_blocks, which carries over between scopes.
HostScope::HostScope() {
  context_.host = &kHost;
  progress.clear();
  allocated_bytes = 0;
  stop_at = 0;
  traces.clear();
  previous_ = volumelib_install(&context_);
}

// Nested scopes must end in reverse order, or a stale context is reinstalled.
HostScope::~HostScope() { volumelib_install(previous_); }

} // namespace voltest
