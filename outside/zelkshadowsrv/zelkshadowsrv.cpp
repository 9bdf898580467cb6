// Stand-in of the snapshot service library: one volume kept at its start through ShadowBlk's
// requests, reads of its disk served from that view.
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "drivers/shadowblk/shadowblk.h"
#include "libs/filekit/filekit.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/kernel_io.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kSector = shadowblk::kSectorBytes;
constexpr uint32_t kServiceNotActive = 1062;
// The unit in which the filter saves old content: 4 KiB, the usual cluster, whatever the file
// system; every unit of the volume counts as in use, so the view is the whole volume as it was.
constexpr uint32_t kUnitSectors = 8;
// Sectors one view request reads: the filter's copy buffer.
constexpr uint32_t kReadChunk = 2048;
constexpr const char *kAreaName = "zelkshadowsrv.tmp";

struct Snapshot {
  bool prepared = false;
  bool running = false;
  char letter = 0;
  int disk = -1;
  uint64_t offset = 0; // the volume's first byte on its disk
  uint64_t length = 0;
  uint32_t size_mb = 0;
  std::string area; // the difference area's Windows path while it exists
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

// A control request to the filter above the disk; the answer's byte count or the error. The
// requests that change the filter's state want a handle opened for writing too; nothing is
// written through it.
plat::Result<uint32_t> Control(int disk, uint32_t code, std::span<const uint8_t> input,
                               std::span<uint8_t> output = {}) {
  const bool changes = code == shadowblk::IOCTL_START_VSS_SRV ||
                       code == shadowblk::IOCTL_STOP_VSS_SRV ||
                       code == shadowblk::IOCTL_SET_VSS_VOLUME;
  auto handle = plat::storage::Disk::open(disk, {.write = changes});
  if (!handle)
    return handle.error();
  return handle->control(code, input, output);
}

void DeleteArea(Snapshot &snap) {
  if (snap.area.empty())
    return;
  if (auto host = plat::fs::host_path(snap.area, plat::fs::Access::Write)) {
    std::error_code ignored;
    std::filesystem::remove(*host, ignored);
  }
  // No file-level mount of the volume stays behind: writes through it would pass below the
  // filter.
  (void)plat::fs::unmount(snap.letter);
  snap.area.clear();
}

// The area file: created anew and written out to its full size, so that every byte has its
// own place on the volume.
uint32_t CreateArea(Snapshot &snap, uint64_t bytes) {
  snap.area = std::string(1, snap.letter) + ":\\" + kAreaName;
  auto host = plat::fs::host_path(snap.area, plat::fs::Access::Write);
  if (!host)
    return host.error().code;
  auto file = plat::File::open(*host, plat::FileAccess::Write);
  if (!file)
    return file.error().code;
  std::vector<uint8_t> zeros(kMiB, 0);
  for (uint64_t done = 0; done < bytes; done += zeros.size())
    if (auto st = file->write_all(zeros); !st)
      return st.error().code;
  if (auto st = file->sync(); !st)
    return st.error().code;
  if (auto st = file->close(); !st)
    return st.error().code;
  // The volume's structures on the disk describe the file only once the mount is gone.
  if (auto st = plat::fs::unmount(snap.letter); !st)
    return st.error().code;
  return 0;
}

struct Runs {
  std::vector<SectorExtent> list;
  static void Add(void *user, const SectorExtent *e) {
    static_cast<Runs *>(user)->list.push_back(*e);
  }
};

// The start request: the area's runs in 512-byte sectors of the disk, read from the volume's
// own structures. kDiskFull when the runs do not cover the whole file (a hole or a run without
// a place of its own), as the filter would then save old content where it does not belong.
uint32_t AreaExtents(const Snapshot &snap, uint64_t bytes, std::vector<uint8_t> &request) {
  auto disk = plat::storage::Disk::open(snap.disk);
  if (!disk)
    return disk.error().code;
  auto geometry = disk->geometry();
  if (!geometry)
    return geometry.error().code;
  const uint64_t k = std::max<uint32_t>(geometry->bytes_per_sector, kSector) / kSector;
  Runs runs;
  FK_EXTENT_SINK sink{&runs, &Runs::Add};
  uint64_t first = 0;
  GetFileSectorPos(snap.area.c_str(), &sink, &first, nullptr, nullptr);
  if (first == 0 || runs.list.empty())
    return plat::kFileNotFound;
  std::vector<shadowblk::TempExtent> extents;
  uint64_t covered = 0;
  const uint64_t vol_first = snap.offset / kSector, vol_end = (snap.offset + snap.length) / kSector;
  for (const SectorExtent &e : runs.list) {
    for (uint64_t at = e.first * k, left = e.count * k; left > 0;) {
      const uint32_t piece = uint32_t(std::min<uint64_t>(left, 0xFFFFF000u));
      if (at < vol_first || at + piece > vol_end)
        return plat::kInvalidData;
      extents.push_back({piece, at});
      covered += piece;
      at += piece;
      left -= piece;
    }
  }
  if (covered * kSector < bytes || extents.size() > 0xFFFF)
    return plat::kDiskFull;
  shadowblk::TempExtentListHead head{uint32_t(std::min<uint64_t>(covered, 0xFFFFFFFFu)),
                                     uint16_t(extents.size()), uint32_t(snap.disk)};
  request.resize(sizeof head + extents.size() * sizeof(shadowblk::TempExtent));
  std::memcpy(request.data(), &head, sizeof head);
  std::memcpy(request.data() + sizeof head, extents.data(),
              extents.size() * sizeof(shadowblk::TempExtent));
  return 0;
}

// The volume's record: its whole length in units of kUnitSectors, the sectors that do not fill
// a unit kept as the area before them, every unit in use. Any kind but FAT32's (2) takes the
// bitmap as it stands.
std::vector<uint8_t> VolumeRecord(const Snapshot &snap) {
  const uint64_t sectors = snap.length / kSector;
  const uint32_t before = uint32_t(sectors % kUnitSectors);
  const uint64_t units = sectors / kUnitSectors;
  shadowblk::VssVolumeRecord record{snap.offset / kSector, sectors, before, kUnitSectors, 7, 1};
  std::vector<uint8_t> out(sizeof record + (units + 7) / 8, 0xFF);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

uint32_t Start(Snapshot &snap, uint64_t bytes) {
  if (plat::kernel::find_device(shadowblk::kControlDeviceName) == nullptr)
    return kServiceNotActive;
  if (uint32_t error = CreateArea(snap, bytes))
    return error;
  std::vector<uint8_t> extents;
  if (uint32_t error = AreaExtents(snap, bytes, extents))
    return error;
  if (auto set = Control(snap.disk, shadowblk::IOCTL_SET_VSS_VOLUME, VolumeRecord(snap)); !set)
    return set.error().code;
  if (auto started = Control(snap.disk, shadowblk::IOCTL_START_VSS_SRV, extents); !started) {
    (void)Control(snap.disk, shadowblk::IOCTL_STOP_VSS_SRV, {});
    return started.error().code;
  }
  return 0;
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
  if (sizeMB == 0)
    return Fail(plat::kInvalidParameter);
  g_Snapshot.size_mb = sizeMB;
  if (uint32_t error = Start(g_Snapshot, uint64_t(sizeMB) * kMiB)) {
    DeleteArea(g_Snapshot);
    return Fail(error);
  }
  g_Snapshot.running = true;
  return Succeed();
}

int StopVSSService(void) {
  std::lock_guard<std::mutex> lock(g_Mutex);
  uint32_t error = 0;
  if (g_Snapshot.running) {
    if (auto stopped = Control(g_Snapshot.disk, shadowblk::IOCTL_STOP_VSS_SRV, {}); !stopped)
      error = stopped.error().code;
  }
  // The area goes only once the filter no longer writes into it.
  if (error == 0) {
    DeleteArea(g_Snapshot);
    g_Snapshot = Snapshot{};
    return Succeed();
  }
  return Fail(error);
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
  const int number = static_cast<plat::storage::Disk *>(disk)->number();
  auto *out = static_cast<uint8_t *>(buffer);
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!g_Snapshot.running || number != g_Snapshot.disk)
    return Fail(plat::kInvalidFunction);
  auto handle = plat::storage::Disk::open(number);
  if (!handle)
    return Fail(handle.error().code);
  // The view is read in whole 512-byte sectors; a range off those bounds is cut out of them.
  const uint64_t end = byteOffset + byteCount;
  std::vector<uint8_t> sectors;
  for (uint64_t at = byteOffset; at < end;) {
    const uint64_t first = at / kSector;
    const uint64_t last = std::min<uint64_t>((end + kSector - 1) / kSector, first + kReadChunk);
    uint8_t request[sizeof(shadowblk::VssReadRequest)] = {};
    plat::put_le64(request, first);
    plat::put_le32(request + 8, uint32_t(last - first));
    sectors.resize((last - first) * kSector);
    auto read = handle->control(shadowblk::IOCTL_READ_VSS_SECTORS, request, sectors);
    if (!read)
      return Fail(read.error().code);
    if (*read != sectors.size())
      return Fail(plat::kReadFault);
    const uint64_t piece_end = std::min(end, last * kSector);
    std::memcpy(out + (at - byteOffset), sectors.data() + (at - first * kSector), piece_end - at);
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
  uint8_t answer[8] = {};
  auto got = Control(g_Snapshot.disk, shadowblk::IOCTL_GET_VSS_TEMP_USE, {}, answer);
  if (!got)
    return Fail(got.error().code);
  // The filter counts sectors; the caller reckons in MiB, a started MiB counting as used.
  const uint64_t used_sectors = plat::le32(answer), capacity = plat::le32(answer + 4);
  *used = uint32_t((used_sectors * kSector + kMiB - 1) / kMiB);
  *total = uint32_t(capacity * kSector / kMiB);
  return Succeed();
}

uint32_t GetVSSErrorCode(void) { return g_LastError.load(); }

} // extern "C"
