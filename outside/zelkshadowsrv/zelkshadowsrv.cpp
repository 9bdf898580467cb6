// Stand-in of the snapshot service library: one frozen volume, reads of its disk served from it.
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/error.h"
#include "platform/machine.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

struct Snapshot {
  bool prepared = false;
  bool running = false;
  char letter = 0;
  int disk = -1;
  uint64_t offset = 0; // the volume's first byte on its disk
  uint64_t length = 0;
  uint32_t size_mb = 0;
  std::filesystem::path area;
  std::fstream frozen;
};

std::mutex g_Mutex;
Snapshot g_Snapshot;
std::atomic<uint32_t> g_LastError{0};

int Fail(uint32_t code) {
  g_LastError.store(code);
  return 0;
}

int Succeed() {
  g_LastError.store(0);
  return 1;
}

void DropArea(Snapshot &snap) {
  if (snap.frozen.is_open())
    snap.frozen.close();
  if (!snap.area.empty()) {
    std::error_code ignored;
    std::filesystem::remove(snap.area, ignored);
    snap.area.clear();
  }
  snap.running = false;
}

// Copies the volume's bytes as they stand now into the area file.
uint32_t Freeze(Snapshot &snap) {
  auto volume = plat::storage::Volume::open_partition(snap.disk, snap.offset);
  if (!volume)
    return volume.error().code;
  auto machine = plat::current_machine();
  if (!machine)
    return machine.error().code;
  std::error_code ec;
  std::filesystem::create_directories((*machine)->run_dir(), ec);
  snap.area = (*machine)->run_dir() / ("zelkshadow-" + std::to_string(::getpid()) + ".snap");
  snap.frozen.open(snap.area, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  if (!snap.frozen)
    return plat::kOpenFailed;
  std::vector<uint8_t> chunk(kMiB);
  for (uint64_t done = 0; done < snap.length;) {
    uint64_t n = std::min<uint64_t>(chunk.size(), snap.length - done);
    plat::Status read = volume->read(done, std::span<uint8_t>(chunk.data(), n));
    if (!read.ok())
      return read.error().code;
    snap.frozen.write(reinterpret_cast<const char *>(chunk.data()),
                      static_cast<std::streamsize>(n));
    if (!snap.frozen)
      return plat::kWriteFault;
    done += n;
  }
  snap.frozen.flush();
  return snap.frozen ? 0u : static_cast<uint32_t>(plat::kWriteFault);
}

} // namespace

extern "C" {

int CreateVSSVolume(const char *volumePath) {
  if (volumePath == nullptr)
    return Fail(plat::kInvalidParameter);
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (g_Snapshot.running)
    return Fail(plat::kBusy);
  auto volume = plat::storage::Volume::open_path(volumePath);
  if (!volume)
    return Fail(volume.error().code);
  g_Snapshot.prepared = true;
  g_Snapshot.letter = volume->letter();
  g_Snapshot.disk = volume->disk_number();
  g_Snapshot.offset = volume->disk_offset();
  g_Snapshot.length = volume->size();
  return Succeed();
}

int StartVSSService(uint32_t sizeMB) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!g_Snapshot.prepared)
    return Fail(plat::kInvalidFunction);
  if (g_Snapshot.running)
    return Fail(plat::kBusy);
  if (g_Snapshot.length > static_cast<uint64_t>(sizeMB) * kMiB)
    return Fail(plat::kDiskFull);
  g_Snapshot.size_mb = sizeMB;
  if (uint32_t error = Freeze(g_Snapshot)) {
    DropArea(g_Snapshot);
    return Fail(error);
  }
  g_Snapshot.running = true;
  return Succeed();
}

int StopVSSService(void) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  DropArea(g_Snapshot);
  g_Snapshot.prepared = false;
  return Succeed();
}

int CheckVSSIsRunning(char driveLetter) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  return g_Snapshot.running &&
                 std::toupper(static_cast<unsigned char>(driveLetter)) == g_Snapshot.letter
             ? 1
             : 0;
}

int CheckDiskVSSEnable(void *disk) {
  if (disk == nullptr)
    return 0;
  std::lock_guard<std::mutex> lock(g_Mutex);
  return g_Snapshot.running && static_cast<plat::storage::Disk *>(disk)->number() == g_Snapshot.disk
             ? 1
             : 0;
}

int ReadVSSDiskSector(void *disk, uint64_t byteOffset, uint64_t byteCount, void *buffer,
                      uint32_t bufferSize, uint32_t *bytesRead) {
  if (bytesRead != nullptr)
    *bytesRead = 0;
  if (disk == nullptr)
    return Fail(plat::kInvalidHandle);
  if (buffer == nullptr || byteCount > bufferSize || byteOffset + byteCount < byteOffset)
    return Fail(plat::kInvalidParameter);
  auto *handle = static_cast<plat::storage::Disk *>(disk);
  auto *out = static_cast<uint8_t *>(buffer);
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!g_Snapshot.running || handle->number() != g_Snapshot.disk)
    return Fail(plat::kInvalidFunction);
  const uint64_t end = byteOffset + byteCount;
  const uint64_t vol_begin = g_Snapshot.offset, vol_end = g_Snapshot.offset + g_Snapshot.length;
  // Up to three pieces: before the volume, inside it (frozen), after it.
  for (uint64_t at = byteOffset; at < end;) {
    uint64_t piece_end = end;
    bool inside = at >= vol_begin && at < vol_end;
    if (inside)
      piece_end = std::min(end, vol_end);
    else if (at < vol_begin)
      piece_end = std::min(end, vol_begin);
    std::span<uint8_t> piece(out + (at - byteOffset), piece_end - at);
    if (inside) {
      g_Snapshot.frozen.clear();
      g_Snapshot.frozen.seekg(static_cast<std::streamoff>(at - vol_begin));
      g_Snapshot.frozen.read(reinterpret_cast<char *>(piece.data()),
                             static_cast<std::streamsize>(piece.size()));
      if (!g_Snapshot.frozen)
        return Fail(plat::kReadFault);
    } else {
      plat::Status read = handle->read(at, piece);
      if (!read.ok())
        return Fail(read.error().code);
    }
    at = piece_end;
  }
  if (bytesRead != nullptr)
    *bytesRead = static_cast<uint32_t>(byteCount);
  return Succeed();
}

int GetVSSTempUse(uint32_t *used, uint32_t *total) {
  if (used == nullptr || total == nullptr)
    return Fail(plat::kInvalidParameter);
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!g_Snapshot.running)
    return Fail(plat::kInvalidFunction);
  *used = static_cast<uint32_t>((g_Snapshot.length + kMiB - 1) / kMiB);
  *total = g_Snapshot.size_mb;
  return Succeed();
}

uint32_t GetVSSErrorCode(void) { return g_LastError.load(); }

} // extern "C"
