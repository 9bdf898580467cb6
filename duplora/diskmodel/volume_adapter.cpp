// The main program's side of the volume library's host table.
#include "duplora/diskmodel/volume_adapter.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/write_io.h"
#include "platform/prompt.h"
#include "platform/storage.h"

namespace {

// Connects the volume library to the program's disks through two function tables. Transfers of the
// main table go through the active queued writer or, when there is none, straight to the disk; the
// probe table reads without asking and refuses writes. Addresses count 512-byte units, so a
// transfer that cuts through a larger sector is widened to whole sectors in a staging buffer. A
// context selects the table in use, and a probe scope puts the previous context back when it ends.
// Separate byte-level transfers, a message pump hook and a geometry lookup complete the set.
constexpr int kHostSectorBytes = 512;
constexpr uint32_t kByteStep = 0x400000; // 4 MiB per read or write
// Extra zeroed bytes that ntfs_malloc puts behind the requested size; a request for 0 bytes still
// yields a 4096-byte block.
constexpr size_t kAllocationTail = 4096;

DiskHandle AsDisk(void *handle) { return static_cast<DiskHandle>(handle); }

// The library reads its copy of the ignore choice; keep it in step after each transfer,
// since a failed transfer may just have asked the user.
void SyncIgnoreChoice() {
  if (VolumeLibContext *context = volumelib_context())
    context->g_IgnoreIoErrors = g_IgnoreIoErrors.load();
}

// Filled by position, so the entries must stay in the field order of VolumeLibHost; kProbeHost
// depends on the same order.
const VolumeLibHost kMainHost = {
    &mainhost::LibReadSectors, &mainhost::LibWriteSectors,       &mainhost::ntfs_malloc,
    &mainhost::ntfs_free,      &mainhost::LibReportProgress,     &mainhost::LibRegTrace,
    &mainhost::ntfs_now,       &mainhost::GetSectorSizeOfHandle,
};

thread_local VolumeLibContext t_MainContext;

// The disk's sector size when the units [unit, unit + count) do not cover whole sectors of it;
// 0 when they do (or the disk's sectors are 512 bytes).
uint32_t PartialSectorSize(DiskHandle handle, uint64_t unit, uint64_t count) {
  // With 4096-byte sectors per is 8: units 8..23 are whole sectors and give 0, while unit 9 with
  // count 1 gives 4096. A null handle also gives 0, which leaves its handling to the plain checked
  // transfer.
  if (handle == nullptr)
    return 0;
  const uint32_t size = handle->sector_size();
  if (size <= kHostSectorBytes || size % kHostSectorBytes != 0)
    return 0;
  const uint32_t per = size / kHostSectorBytes;
  return unit % per != 0 || count % per != 0 ? size : 0;
}

} // namespace

int CheckedReadUnits(DiskHandle handle, uint64_t unit, uint32_t count, void *buffer) {
  const uint32_t size = PartialSectorSize(handle, unit, count);
  if (size == 0 || count == 0)
    return CheckedReadPhysicalSector(handle, unit, count, buffer, kHostSectorBytes);
  const uint32_t per = size / kHostSectorBytes;
  // Rounds the start down and the end up. With per = 8, unit 6 and count 4 give first = 0 and
  // sectors = 17 / 8 - 0 = 2, as units 6..9 touch two sectors.
  const uint64_t first = unit / per, sectors = (unit + count + per - 1) / per - first;
  std::unique_ptr<uint8_t, decltype(&std::free)> staging(
      static_cast<uint8_t *>(std::calloc(sectors, size)), &std::free);
  if (!staging ||
      !CheckedReadPhysicalSector(handle, first, sectors, staging.get(), static_cast<int>(size))) {
    // On this staged path a failure hands back zeros, not stale buffer contents, together with the
    // result 0.
    std::memset(buffer, 0, static_cast<size_t>(count) * kHostSectorBytes);
    return 0;
  }
  std::memcpy(buffer, staging.get() + (unit % per) * kHostSectorBytes,
              static_cast<size_t>(count) * kHostSectorBytes);
  return 1;
}

int CheckedWriteUnits(DiskHandle handle, uint64_t unit, uint32_t count, const void *data) {
  const uint32_t size = PartialSectorSize(handle, unit, count);
  if (size == 0 || count == 0)
    return CheckedWritePhysicalSector(handle, unit, count, data, kHostSectorBytes);
  const uint32_t per = size / kHostSectorBytes;
  const uint64_t first = unit / per, sectors = (unit + count + per - 1) / per - first;
  std::unique_ptr<uint8_t, decltype(&std::free)> staging(
      static_cast<uint8_t *>(std::calloc(sectors, size)), &std::free);
  // The sectors' other units keep what the disk holds.
  if (!staging ||
      !CheckedReadPhysicalSector(handle, first, sectors, staging.get(), static_cast<int>(size)))
    return 0;
  std::memcpy(staging.get() + (unit % per) * kHostSectorBytes, data,
              static_cast<size_t>(count) * kHostSectorBytes);
  return CheckedWritePhysicalSector(handle, first, sectors, staging.get(), static_cast<int>(size));
}

namespace mainhost {

int LibReadSectors(void *handle, uint64_t volumeStart, uint64_t sector, uint32_t count,
                   void *buffer) {
  int result;
  // The pointer is loaded once, so the test and the call use the same writer. ReadData gets volume
  // start and sector separately, because the writer tells its own volume from others by the start;
  // the direct path needs only their sum.
  if (CWriteIO *writer = g_ActiveWriteIO.load())
    result = writer->ReadData(AsDisk(handle), volumeStart, sector, count, buffer);
  else
    result = CheckedReadUnits(AsDisk(handle), volumeStart + sector, count, buffer);
  SyncIgnoreChoice();
  return result;
}

int LibWriteSectors(void *handle, uint64_t volumeStart, uint64_t sector, uint32_t count,
                    const void *buffer) {
  int result;
  if (CWriteIO *writer = g_ActiveWriteIO.load())
    result = writer->QueueWrite(AsDisk(handle), volumeStart, sector, count, buffer);
  else
    result = CheckedWriteUnits(AsDisk(handle), volumeStart + sector, count, buffer);
  SyncIgnoreChoice();
  return result;
}

void *ntfs_malloc(int size) {
  // Must come before the cast: -1 as size_t plus the 4096 tail would wrap round to a plausible
  // 4095-byte request.
  if (size < 0) {
    plat::message("ntfs_malloc error < 0", kAppTitle, plat::Icon::None);
    return nullptr;
  }
  void *block = std::calloc(1, static_cast<size_t>(size) + kAllocationTail);
  if (block == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "new byte Error = %d", size);
    plat::message(text, kAppTitle, plat::Icon::None);
  }
  return block;
}

void ntfs_free(void *block) { std::free(block); }

int LibReportProgress(uint64_t done, uint64_t total) { return SetCopyProgress(done, total); }

void LibRegTrace(const char *text) { WriteLog(1, "RegN: %s", text ? text : ""); }

uint64_t ntfs_now() { return 0; }

// The leading :: selects the global function; without it the call could resolve to this wrapper
// and recurse.
uint32_t GetSectorSizeOfHandle(void *handle) { return ::GetSectorSizeOfHandle(AsDisk(handle)); }

} // namespace mainhost

namespace {

// A probe's read: the covering sectors of the units read as they are, with no retry, no log line
// and no question, so that looking at a volume never changes the run's answer to I/O errors.
// While the copy's writer runs, reads go through it, so they see what it still holds back.
int ProbeReadSectors(void *handle, uint64_t volumeStart, uint64_t sector, uint32_t count,
                     void *buffer) {
  if (g_ActiveWriteIO.load() != nullptr)
    return mainhost::LibReadSectors(handle, volumeStart, sector, count, buffer);
  DiskHandle disk = AsDisk(handle);
  if (disk == nullptr || count == 0)
    return 0;
  const uint64_t unit = volumeStart + sector;
  // The lower bound keeps a reported sector size of 0 from reaching the divisions below.
  const uint32_t size = std::max<uint32_t>(disk->sector_size(), kHostSectorBytes);
  const uint64_t per = size % kHostSectorBytes == 0 ? size / kHostSectorBytes : 1;
  const uint64_t first = unit / per, sectors = (unit + count + per - 1) / per - first;
  // ReadDiskBytes takes a 32-bit byte count, so the product must fit: with 4096-byte sectors at
  // most 1048575 of them pass.
  if (sectors > UINT32_MAX / size)
    return 0;
  std::vector<uint8_t> staging(static_cast<size_t>(sectors) * size);
  if (!ReadDiskBytes(disk, first * size, static_cast<uint32_t>(staging.size()), staging.data()))
    return 0;
  std::memcpy(buffer, staging.data() + (unit % per) * kHostSectorBytes,
              static_cast<size_t>(count) * kHostSectorBytes);
  return 1;
}

// A probe never writes.
int ProbeWriteSectors(void *, uint64_t, uint64_t, uint32_t, const void *) { return 0; }

const VolumeLibHost kProbeHost = {
    &ProbeReadSectors,
    &ProbeWriteSectors,
    &mainhost::ntfs_malloc,
    &mainhost::ntfs_free,
    &mainhost::LibReportProgress,
    &mainhost::LibRegTrace,
    &mainhost::ntfs_now,
    &mainhost::GetSectorSizeOfHandle,
};

// One probe context serves all scopes of a thread, so constructing a scope clears whatever an
// earlier one left in it.
thread_local VolumeLibContext t_ProbeContext;

} // namespace

const VolumeLibHost &MainVolumeLibHost() { return kMainHost; }

ProbeContextScope::ProbeContextScope() {
  t_ProbeContext = VolumeLibContext{};
  t_ProbeContext.host = &kProbeHost;
  // The context returned here is what the destructor installs again, so nested scopes must end in
  // reverse order.
  previous_ = volumelib_install(&t_ProbeContext);
}

ProbeContextScope::~ProbeContextScope() { volumelib_install(previous_); }

VolumeLibContext &InstallMainVolumeLibContext() {
  // Only the host and the ignore choice are refreshed on each call; the other fields keep their
  // values, unlike the probe context, which starts empty. The context is thread-local, so the
  // returned reference must not outlive the calling thread.
  t_MainContext.host = &kMainHost;
  t_MainContext.g_IgnoreIoErrors = g_IgnoreIoErrors.load();
  if (volumelib_context() != &t_MainContext)
    volumelib_install(&t_MainContext);
  return t_MainContext;
}

// Collects everything in scratch first, so the caller's buffer stays untouched unless every step
// succeeds. Offset and length go to the transfer without rounding to sectors.
int ReadDiskBytes(DiskHandle handle, uint64_t offset, uint32_t bytes, void *buffer) {
  std::unique_ptr<uint8_t, decltype(&std::free)> scratch(
      static_cast<uint8_t *>(std::malloc(bytes == 0 ? 1 : bytes)), &std::free);
  if (!scratch)
    return 0;
  for (uint32_t done = 0; done < bytes;) {
    // 10 MiB, for example, goes out as steps of 4, 4 and 2 MiB.
    uint32_t step = std::min(bytes - done, kByteStep);
    if (RawDiskTransfer(handle, false, offset + done, scratch.get() + done, step) != 0)
      return 0;
    done += step;
  }
  std::memcpy(buffer, scratch.get(), bytes);
  return 1;
}

// Bypasses the active writer's queue. Steps are written in order, so a result of 0 can leave the
// earlier ones already on disk.
int WriteDiskBytes(DiskHandle handle, uint64_t offset, uint32_t bytes, const void *source) {
  std::unique_ptr<uint8_t, decltype(&std::free)> scratch(
      static_cast<uint8_t *>(std::calloc(1, bytes == 0 ? 1 : bytes)), &std::free);
  if (!scratch)
    return 0;
  std::memcpy(scratch.get(), source, bytes);
  for (uint32_t done = 0; done < bytes;) {
    uint32_t step = std::min(bytes - done, kByteStep);
    if (RawDiskTransfer(handle, true, offset + done, scratch.get() + done, step) != 0)
      return 0;
    done += step;
  }
  return 1;
}

int g_PumpedValue = 0;
namespace {
std::atomic<MessagePump> g_message_pump{nullptr};
}
void SetMessagePump(MessagePump pump) { g_message_pump.store(pump); }

int PumpMessages(int *value) {
  if (value && *value != g_PumpedValue)
    g_PumpedValue = *value;
  // Loading once keeps the null test and the call on the same pointer, even if SetMessagePump
  // clears it in between.
  if (MessagePump pump = g_message_pump.load())
    pump();
  return 0;
}

// Disk bytes count from 0x80, so 0x81 reads table entry 1. A byte outside the table yields zeros
// in all four values and still returns 1, so callers must look at the values. Null output pointers
// are skipped.
int GetDiskGeometryFromTable(void *, uint32_t *heads, uint32_t *sectorsPerTrack,
                             uint32_t *cylinders, uint32_t *bytesPerSector, uint8_t diskByte) {
  LogicDISK empty{};
  const LogicDISK &disk = diskByte >= 0x80 && diskByte < 0x80 + kMaxLogicDisks
                              ? g_LogicDiskTable[diskByte - 0x80]
                              : empty;
  if (heads)
    *heads = disk.TracksPerCylinder;
  if (sectorsPerTrack)
    *sectorsPerTrack = disk.SectorsPerTrack;
  if (cylinders)
    *cylinders = disk.Cylinders;
  if (bytesPerSector)
    *bytesPerSector = disk.BytesPerSector;
  return 1;
}
