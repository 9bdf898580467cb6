// Stand-in of the snapshot service library: one volume kept at its start through ShadowBlk's
// requests, reads of its disk served from that view.
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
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
#include "platform/process.h"
#include "platform/storage.h"
#include "platform/system_disks.h"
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

// A lettered volume's place: its letter, its disk and its bytes on that disk.
struct Place {
  char letter = 0;
  int disk = -1;
  uint64_t offset = 0; // the volume's first byte on its disk
  uint64_t length = 0;
};

struct Snapshot {
  bool prepared = false;
  bool running = false;
  Place volume;     // the protected volume
  Place area_place; // the volume that holds the difference area while it exists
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
  // No file-level mount stays behind: writes through one would pass below the filter.
  (void)plat::fs::unmount(snap.area_place.letter);
  snap.area.clear();
  snap.area_place = Place{};
}

// The volume of a letter; nothing for a letter without one of its own (a plain folder).
std::optional<Place> PlaceOf(char letter) {
  auto volume = plat::storage::Volume::open(letter);
  if (!volume)
    return std::nullopt;
  return Place{volume->letter(), volume->disk_number(), volume->disk_offset(), volume->size()};
}

// Where the area may go, in the order tried: the lettered volumes of the other fixed disks, so
// that neither the protected volume nor a copy of its disk holds the area; the protected
// volume itself only when no other place takes it.
std::vector<Place> AreaPlaces(const Snapshot &snap) {
  std::vector<Place> places;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    if (letter == snap.volume.letter)
      continue;
    const auto place = PlaceOf(letter);
    if (!place || place->disk == snap.volume.disk)
      continue;
    // A removable medium may leave while the filter writes into it.
    auto disk = plat::storage::Disk::open(place->disk);
    if (!disk || disk->spec().removable)
      continue;
    places.push_back(*place);
  }
  places.push_back(snap.volume);
  return places;
}

// Gives the area file on the place's volume its clusters without writing them, for a file
// system whose mount takes no space ahead (ntfs-3g): NTFS's own tool does it on the unmounted
// volume, leaving the file's initialized size at 0, so the file reads as zeros through the file
// system while the clusters keep what they held until the filter writes them. Only when the
// suite holds the volume locked (no mount of the suite's, no other handle) and no mount of the
// host stands on it; false for any other file system or when the tool is missing or fails.
bool AllocateUnmounted(const Place &place, uint64_t bytes) {
  auto volume = plat::storage::Volume::open(place.letter, {.write = true});
  if (!volume || !volume->lock())
    return false;
  auto mounts = plat::system_disks::mounted_volumes();
  if (!mounts)
    return false;
  for (const auto &m : *mounts)
    if (m.extent.disk == place.disk && m.extent.offset < place.offset + place.length &&
        place.offset < m.extent.offset + m.extent.length)
      return false;
  auto device = plat::fs::RangeDevice::attach(place.disk, place.offset, place.length);
  if (!device)
    return false;
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  options.merge_stderr = true;
  auto run =
      plat::run("ntfsfallocate",
                {"-q", "-l", std::to_string(bytes), device->path(), std::string("/") + kAreaName},
                options, 600000);
  return run && run->exit_code == 0;
}

// The area file on the place's volume, created anew with every byte given a place of its own
// on the volume, taken without writing: by the mounted file system where it allows it, else on
// the unmounted volume (AllocateUnmounted). Only a volume where neither works has the file
// written out in full.
uint32_t CreateArea(Snapshot &snap, const Place &place, uint64_t bytes) {
  snap.area_place = place;
  snap.area = std::string(1, place.letter) + ":\\" + kAreaName;
  auto host = plat::fs::host_path(snap.area, plat::fs::Access::Write);
  if (!host)
    return host.error().code;
  auto file = plat::File::open(*host, plat::FileAccess::Write);
  if (!file)
    return file.error().code;
  auto taken = file->allocate(bytes);
  if (!taken && taken.error().code != plat::kNotSupported)
    return taken.error().code;
  if (!taken) {
    if (auto st = file->close(); !st)
      return st.error().code;
    if (auto st = plat::fs::unmount(place.letter); !st)
      return st.error().code;
    if (AllocateUnmounted(place, bytes))
      return 0;
    host = plat::fs::host_path(snap.area, plat::fs::Access::Write);
    if (!host)
      return host.error().code;
    file = plat::File::open(*host, plat::FileAccess::Write);
    if (!file)
      return file.error().code;
    std::vector<uint8_t> zeros(kMiB, 0);
    for (uint64_t done = 0; done < bytes; done += zeros.size())
      if (auto st = file->write_all(zeros); !st)
        return st.error().code;
  }
  if (auto st = file->sync(); !st)
    return st.error().code;
  if (auto st = file->close(); !st)
    return st.error().code;
  // The volume's structures on the disk describe the file only once the mount is gone.
  if (auto st = plat::fs::unmount(place.letter); !st)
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
  const Place &place = snap.area_place;
  auto disk = plat::storage::Disk::open(place.disk);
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
  const uint64_t vol_first = place.offset / kSector,
                 vol_end = (place.offset + place.length) / kSector;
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
                                     uint16_t(extents.size()), uint32_t(place.disk)};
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
  const uint64_t sectors = snap.volume.length / kSector;
  const uint32_t before = uint32_t(sectors % kUnitSectors);
  const uint64_t units = sectors / kUnitSectors;
  shadowblk::VssVolumeRecord record{
      snap.volume.offset / kSector, sectors, before, kUnitSectors, 7, 1};
  std::vector<uint8_t> out(sizeof record + (units + 7) / 8, 0xFF);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// The area on the first place that takes it, its runs in `extents`.
uint32_t PlaceArea(Snapshot &snap, uint64_t bytes, std::vector<uint8_t> &extents) {
  uint32_t error = plat::kDiskFull;
  for (const Place &place : AreaPlaces(snap)) {
    error = CreateArea(snap, place, bytes);
    if (error == 0)
      error = AreaExtents(snap, bytes, extents);
    if (error == 0)
      return 0;
    DeleteArea(snap);
  }
  return error;
}

uint32_t Start(Snapshot &snap, uint64_t bytes) {
  if (plat::kernel::find_device(shadowblk::kControlDeviceName) == nullptr)
    return kServiceNotActive;
  std::vector<uint8_t> extents;
  if (uint32_t error = PlaceArea(snap, bytes, extents))
    return error;
  // No file-level mount of the protected volume stays: writes through it would pass below the
  // filter.
  if (auto st = plat::fs::unmount(snap.volume.letter); !st)
    return st.error().code;
  if (auto set = Control(snap.volume.disk, shadowblk::IOCTL_SET_VSS_VOLUME, VolumeRecord(snap));
      !set)
    return set.error().code;
  // The start goes to the disk that holds the area: the filter writes the area there.
  if (auto started = Control(snap.area_place.disk, shadowblk::IOCTL_START_VSS_SRV, extents);
      !started) {
    (void)Control(snap.volume.disk, shadowblk::IOCTL_STOP_VSS_SRV, {});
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
  g_Snapshot.volume = {volume->letter(), volume->disk_number(), volume->disk_offset(),
                       volume->size()};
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
    if (auto stopped = Control(g_Snapshot.volume.disk, shadowblk::IOCTL_STOP_VSS_SRV, {}); !stopped)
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
                 std::toupper(static_cast<unsigned char>(driveLetter)) == g_Snapshot.volume.letter
             ? 1
             : 0;
}

int CheckDiskVSSEnable(void *disk) {
  if (disk == nullptr)
    return 0;
  std::lock_guard<std::mutex> lock(g_Mutex);
  return g_Snapshot.running &&
                 static_cast<plat::storage::Disk *>(disk)->number() == g_Snapshot.volume.disk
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
  // The caller's own open disk carries the requests: the filter sits on its stack.
  auto &handle = *static_cast<plat::storage::Disk *>(disk);
  auto *out = static_cast<uint8_t *>(buffer);
  std::lock_guard<std::mutex> lock(g_Mutex);
  if (!g_Snapshot.running || handle.number() != g_Snapshot.volume.disk)
    return Fail(plat::kInvalidFunction);
  // The view is read in whole 512-byte sectors straight into the caller's buffer; only a
  // sector that the range cuts at either end goes through a sector of its own.
  auto read = [&](uint64_t first, uint32_t count, uint8_t *into) -> uint32_t {
    uint8_t request[sizeof(shadowblk::VssReadRequest)] = {};
    plat::put_le64(request, first);
    plat::put_le32(request + 8, count);
    const size_t bytes = size_t(count) * kSector;
    auto got =
        handle.control(shadowblk::IOCTL_READ_VSS_SECTORS, request, std::span<uint8_t>(into, bytes));
    if (!got)
      return got.error().code;
    return *got == bytes ? 0u : uint32_t(plat::kReadFault);
  };
  const uint64_t end = byteOffset + byteCount;
  uint8_t edge[kSector];
  for (uint64_t at = byteOffset; at < end;) {
    const uint64_t first = at / kSector;
    if (at % kSector != 0 || end - at < kSector) {
      if (uint32_t error = read(first, 1, edge))
        return Fail(error);
      const uint64_t piece_end = std::min(end, (first + 1) * kSector);
      std::memcpy(out + (at - byteOffset), edge + (at - first * kSector), piece_end - at);
      at = piece_end;
      continue;
    }
    const uint32_t count = uint32_t(std::min<uint64_t>((end - at) / kSector, kReadChunk));
    if (uint32_t error = read(first, count, out + (at - byteOffset)))
      return Fail(error);
    at += uint64_t(count) * kSector;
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
  auto got = Control(g_Snapshot.volume.disk, shadowblk::IOCTL_GET_VSS_TEMP_USE, {}, answer);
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
