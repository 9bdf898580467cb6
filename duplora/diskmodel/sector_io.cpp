// Checked sector I/O on physical disks: retries, bounce buffer, the once-per-run question,
// one-shot transfers and geometry.
#include "duplora/diskmodel/sector_io.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/ewf_control.h"
#include "duplora/diskmodel/protect_queries.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/prompt.h"
#include "platform/storage.h"

// Moves sectors between memory and physical disks and reports disk geometry. The Checked functions
// call the retrying transfers, which turn sectors into a byte range and end in RawDiskTransfer or,
// for reads of a protected source, in the write filter or the snapshot library. A transfer that
// still fails goes to AskOnceAfterIoError, and its answer lives in run-wide flags shared by reads
// and writes. The one-shot functions open their own disk and go straight to RawDiskTransfer,
// without retries, protection view or question. Handles returned by the open functions belong to
// the caller until passed to the matching close function.
const char *const kReadErrorQuestion =
    "セクタの読み込みに失敗しました。\nこれ以降、エラーを無視して強制的にコピーを続行しますか？\n\n"
    "「はい」を選択するとコピーを続行しますが、エラーが発生した部分のデータはコピーされません。";
// Differs from the read question only in its first sentence. Whichever of the two appears first
// settles the matter for both directions, because both answers end in the same flags.
const char *const kWriteErrorQuestion =
    "書き込みエラーが発生しました。\nこれ以降、エラーを無視して強制的にコピーを続行しますか？\n\n"
    "「はい」を選択するとコピーを続行しますが、エラーが発生した部分のデータはコピーされません。";

namespace {

// Tries follow each other without a pause. A try that switches buffers can hold two transfers, so
// this does not bound the number of device calls.
constexpr int kTries = 6;
constexpr uint64_t kMaxTransferBytes = 0xFFFFFFFFull; // one call moves less than 4 GiB
constexpr unsigned long kErrorAccessDenied = plat::kAccessDenied;

// Guards g_TransferHook, and stays locked while the hook runs. A hook must therefore not call
// SetSectorTransferHook or RawDiskTransfer itself: the mutex is not recursive.
std::mutex g_HookMutex;
SectorTransferHook g_TransferHook;

// Serialises the question, so threads failing at once ask the user only once.
std::mutex g_QuestionMutex;

// The log formats use %lu and %llu, whose argument width must match exactly. uint32_t and uint64_t
// need not be those types on every platform, hence these two casts.
unsigned long ErrorCode(uint32_t code) { return static_cast<unsigned long>(code); }
unsigned long long U64(uint64_t value) { return static_cast<unsigned long long>(value); }

// The result is never 0, because GetSectorSizeOfHandle falls back to 512, also for a null handle.
// Passing 0 costs a geometry request on each call.
uint32_t SectorSizeOrDisk(DiskHandle handle, uint32_t size) {
  return size != 0 ? size : GetSectorSizeOfHandle(handle);
}

// Byte count of a transfer; false when it does not fit one call.
bool TransferBytes(uint64_t count, uint32_t size, uint64_t *bytes) {
  // Dividing the limit instead of multiplying the count keeps a huge count from wrapping round and
  // passing. With 512-byte sectors the limit is 4294967295 / 512 = 8388607 sectors; 8388608 is
  // refused. The test for 0 guards the division.
  if (size != 0 && count > kMaxTransferBytes / size)
    return false;
  *bytes = count * size;
  return true;
}

// The buffer comes from malloc, so it has to go back through free; the default deleter would use
// delete.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using Bounce = std::unique_ptr<uint8_t, FreeDeleter>;

// Answers an empty pointer when memory runs out instead of throwing, so each caller tests it
// before copying.
Bounce AllocateBounce(uint64_t bytes) {
  // malloc(0) may return null, which callers would take for an allocation failure; asking for one
  // byte avoids that.
  return Bounce(static_cast<uint8_t *>(std::malloc(bytes == 0 ? 1 : bytes)));
}

} // namespace

// An empty function removes the hook, since RawDiskTransfer tests it before calling. The lock
// makes a swap wait until a hook call in progress has returned.
void SetSectorTransferHook(SectorTransferHook hook) {
  std::lock_guard<std::mutex> lock(g_HookMutex);
  g_TransferHook = std::move(hook);
}

uint32_t RawDiskTransfer(DiskHandle handle, bool write, uint64_t offset, void *buffer,
                         uint64_t bytes) {
  // A null handle is answered before the hook is consulted, so a hook never sees such a call.
  if (handle == nullptr)
    return plat::kInvalidHandle;
  {
    std::lock_guard<std::mutex> lock(g_HookMutex);
    // The hook comes before the zero-length test and so sees empty transfers too. An answer of 0
    // lets the real transfer go ahead, after the lock is released, so slow disk calls do not hold
    // up other threads.
    if (g_TransferHook)
      if (uint32_t code = g_TransferHook(write, buffer, offset, bytes))
        return code;
  }
  if (bytes == 0)
    return 0;
  plat::Status status =
      write ? handle->write(offset,
                            std::span<const uint8_t>(static_cast<const uint8_t *>(buffer), bytes))
            : handle->read(offset, std::span<uint8_t>(static_cast<uint8_t *>(buffer), bytes));
  return status.ok() ? 0 : status.error().code;
}

namespace {

// The frozen view of a protected disk through the write filter. The filter counts in the disk's
// own sectors, so the byte range is given to it in those, whatever unit the caller used (the
// volume library always reads in 512-byte units, also on a 4096-byte disk).
uint32_t ReadThroughWriteFilter(DiskHandle handle, uint64_t offset, void *buffer, uint64_t bytes) {
  const uint32_t disk_sector = handle->sector_size();
  // The range must start and end on the disk's own sector borders. On a 4096-byte disk, offset
  // 4096 with 8192 bytes becomes sector 1, count 2, while offset 512 is refused. The last test
  // keeps the count within the request's 32-bit field.
  if (disk_sector == 0 || offset % disk_sector != 0 || bytes % disk_sector != 0 ||
      bytes / disk_sector > UINT32_MAX)
    return plat::kInvalidParameter;
  // The request is packed by hand, little-endian: the first sector in bytes 0 to 7 and the sector
  // count in bytes 8 to 11.
  uint8_t request[12];
  plat::put_le64(request, offset / disk_sector);
  plat::put_le32(request + 8, static_cast<uint32_t>(bytes / disk_sector));
  auto answer = handle->control(IOCTL_READ_EWF, request,
                                std::span<uint8_t>(static_cast<uint8_t *>(buffer), bytes));
  // Once the overlay has run full the running system's writes fail: the copy stops rather than
  // finish as if the source had stayed whole.
  if (StopCopyOnFullOverlay(handle))
    return plat::kDiskFull;
  // The overlay test above runs first on purpose: a full overlay fails the read even when the
  // filter answered with data.
  if (!answer.ok())
    return answer.error().code;
  // A short answer is a failed read, never a buffer partly filled.
  return *answer == bytes ? 0u : static_cast<uint32_t>(plat::kReadFault);
}

// Takes the length both as a 64-bit byte count and as a 32-bit buffer size. The cast loses nothing
// because TransferBytes has already held the length below 4 GiB.
uint32_t ReadThroughSnapshot(DiskHandle handle, uint64_t offset, void *buffer, uint64_t bytes) {
  uint32_t read = 0;
  if (ReadVSSDiskSector(handle, offset, bytes, buffer, static_cast<uint32_t>(bytes), &read) &&
      read == bytes)
    return 0;
  // The library keeps its failures as Windows numbers, and its thread's last error lives in its
  // own copy of the platform layer: its code stands for both numbers of the line.
  uint32_t error = GetVSSErrorCode();
  WriteLog(4, "ReadPhysicalDriverSector: ReadVSSDiskSector error. (%lu, %lu)", ErrorCode(error),
           ErrorCode(error));
  // The library may have no error code to give, for example after a short read. Passing on 0 would
  // make the retry loop take the failure for success.
  return error != 0 ? error : static_cast<uint32_t>(plat::kReadFault);
}

// One try of a read: a plain read, or in the Windows build on a disk under source protection a
// read of the protection's frozen view.
uint32_t ReadAttempt(DiskHandle handle, uint64_t offset, void *buffer, uint64_t bytes) {
  // Protection is looked up again on every try. A null handle skips the lookup and falls through
  // to RawDiskTransfer, which answers kInvalidHandle.
  if (g_IsWindowsPE == 0 && handle != nullptr && CheckDiskProtectEnable(handle)) {
    if (GetSettings()->IsEwfProtection())
      return ReadThroughWriteFilter(handle, offset, buffer, bytes);
    return ReadThroughSnapshot(handle, offset, buffer, bytes);
  }
  return RawDiskTransfer(handle, false, offset, buffer, bytes);
}

} // namespace

namespace {

DiskHandle OpenDrive(unsigned disk, bool writeThrough) {
  // Checked while the number is still unsigned; a very large value could turn negative in the cast
  // to int below.
  if (disk > static_cast<unsigned>(plat::storage::kMaxDiskNumber))
    return nullptr;
  plat::storage::OpenOptions options;
  options.write = true;
  options.write_through = writeThrough;
  auto opened = plat::storage::Disk::open(static_cast<int>(disk), options);
  if (!opened)
    return nullptr;
  // The open disk moves into a heap object owned by the caller. If that allocation fails the
  // answer is null, the same as for a disk that did not open.
  return new (std::nothrow) plat::storage::Disk(std::move(opened).value());
}

} // namespace

DiskHandle OpenPhysicalDrive(unsigned disk) { return OpenDrive(disk, g_IsWindowsPE != 0); }

DiskHandle OpenPhysicalDriveCached(unsigned disk) { return OpenDrive(disk, false); }

// Also takes handles from OpenPhysicalDriveCached and OpenDiskDevice, which are created with new
// in the same way.
void ClosePhysicalDrive(DiskHandle handle) { delete handle; }

// Each try goes through ReadAttempt, so retries honour source protection too. Once a bounce buffer
// exists it serves all later tries, which makes at most seven reads: one refused, then one into
// the bounce buffer in each of six tries.
int ReadPhysicalDriverSector(DiskHandle handle, uint64_t sector, uint64_t count, void *buffer,
                             uint32_t sectorSize) {
  uint32_t size = SectorSizeOrDisk(handle, sectorSize);
  uint64_t bytes = 0;
  if (!TransferBytes(count, size, &bytes)) {
    WriteLog(4, "ReadPhysicalDriverSector : Sec(%llu), Len(%llu) read failed (%lu). retry over.",
             U64(sector), U64(count), ErrorCode(plat::kInvalidParameter));
    return 0;
  }
  // The offset uses the resolved size, not the parameter, which may be 0. Sector 2048 at 512 bytes
  // starts at byte 1048576.
  const uint64_t offset = sector * size;
  Bounce bounce;
  uint32_t error = 0;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    void *target = bounce ? static_cast<void *>(bounce.get()) : buffer;
    error = ReadAttempt(handle, offset, target, bytes);
    // Testing for an existing bounce buffer lets the switch happen only once. A later
    // kInvalidParameter is an ordinary failed try and is logged as such.
    if (error == plat::kInvalidParameter && !bounce) {
      // The system refused the caller's buffer; repeat at once into one of our own.
      WriteLog(3, "ReadPhysicalDriverSector : Heap mode.");
      bounce = AllocateBounce(bytes);
      if (!bounce) {
        WriteLog(4, "ReadPhysicalDriverSector : Heap allocate error.");
        WriteLog(4,
                 "ReadPhysicalDriverSector : Sec(%llu), Len(%llu) read failed (%lu). retry over.",
                 U64(sector), U64(count), ErrorCode(error));
        return 0;
      }
      error = ReadAttempt(handle, offset, bounce.get(), bytes);
    }
    if (error == 0) {
      // The data reaches the caller only after a complete read, so failed tries into the bounce
      // buffer leave the caller's memory alone.
      if (bounce)
        std::memcpy(buffer, bounce.get(), bytes);
      return 1;
    }
    WriteLog(4, "ReadPhysicalDriverSector : Sec(%llu), Len(%llu) read failed. (%lu) retry <%d>.",
             U64(sector), U64(count), ErrorCode(error), attempt);
  }
  WriteLog(4, "ReadPhysicalDriverSector : Sec(%llu), Len(%llu) read failed (%lu). retry over.",
           U64(sector), U64(count), ErrorCode(error));
  return 0;
}

// Unlike the read, every try starts again with the caller's buffer and turns to the bounce buffer
// only when that is refused. If all are refused, six tries make twelve transfers. Writes go
// straight to RawDiskTransfer, with no protection check.
int WritePhysicalDriverSector(DiskHandle handle, uint64_t sector, uint64_t count,
                              const void *buffer, uint32_t sectorSize) {
  uint32_t size = SectorSizeOrDisk(handle, sectorSize);
  uint64_t bytes = 0;
  if (!TransferBytes(count, size, &bytes)) {
    WriteLog(4, "WritePhysicalDriverSector : Sec(%llu), Len(%llu) write failed (%lu). retry over.",
             U64(sector), U64(count), ErrorCode(plat::kInvalidParameter));
    return 0;
  }
  const uint64_t offset = sector * size;
  Bounce bounce;
  uint32_t error = 0;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    // The cast only satisfies the signature shared with reads; for a write RawDiskTransfer views
    // the buffer as const bytes.
    error = RawDiskTransfer(handle, true, offset, const_cast<void *>(buffer), bytes);
    if (error == 0)
      return 1;
    if (error == plat::kInvalidParameter) {
      if (!bounce) {
        WriteLog(3, "WritePhysicalDriverSector : Heap mode.");
        bounce = AllocateBounce(bytes);
        if (!bounce) {
          WriteLog(4, "WritePhysicalDriverSector : Heap allocate Error.");
          WriteLog(4,
                   "WritePhysicalDriverSector : Sec(%llu), Len(%llu) write failed (%lu). retry "
                   "over.",
                   U64(sector), U64(count), ErrorCode(error));
          return 0;
        }
      }
      // Filled before each use; the bounce buffer itself is allocated once and kept for later
      // tries.
      std::memcpy(bounce.get(), buffer, bytes);
      error = RawDiskTransfer(handle, true, offset, bounce.get(), bytes);
      if (error == 0)
        return 1;
      continue; // the try counts, without a further line
    }
    // Access denied changes only the wording of the log line; it is retried like any other error.
    if (error == kErrorAccessDenied)
      WriteLog(4,
               "WritePhysicalDriverSector : Sec(%llu), Len(%llu) write access denied. (%lu) in "
               "retry <%d>.",
               U64(sector), U64(count), ErrorCode(error), attempt);
    else
      WriteLog(4,
               "WritePhysicalDriverSector : Sec(%llu), Len(%llu) write failed. (%lu) in retry "
               "<%d>.",
               U64(sector), U64(count), ErrorCode(error), attempt);
  }
  WriteLog(4, "WritePhysicalDriverSector : Sec(%llu), Len(%llu) write failed (%lu). retry over.",
           U64(sector), U64(count), ErrorCode(error));
  return 0;
}

// Units are 512 bytes whatever the disk's sector size: unit 8 with count 8 covers bytes 4096 to
// 8191.
void PrefetchUnits(DiskHandle handle, uint64_t unit, uint64_t count) {
  if (handle == nullptr || count == 0)
    return;
  // Only a hint to read the disk's own sectors early: under protection the filter's reads of
  // unchanged sectors are the disk's, and nothing the hint does changes what a read answers.
  (void)handle->prefetch(unit * 512, count * 512);
}

// Returns int and takes no arguments so that it fits the function pointer AskOnceAfterIoError
// expects, as does the write question.
int AskIgnoreReadErrors() {
  return plat::ask(kReadErrorQuestion, kAppTitle, plat::Buttons::YesNo, plat::Icon::Question) ==
                 plat::Answer::Yes
             ? 1
             : 0;
}

int AskIgnoreWriteErrors() {
  return plat::ask(kWriteErrorQuestion, kAppTitle, plat::Buttons::YesNo, plat::Icon::Question) ==
                 plat::Answer::Yes
             ? 1
             : 0;
}

namespace {

// The ask-once policy after a failed transfer: nothing is asked once the copy is stopped or the
// user chose to ignore errors; otherwise Yes ignores every later error and No stops the copy
// (with `stopCode` as the run's error code, 0 leaving it as it is).
void AskOnceAfterIoError(int (*ask)(), const char *ignoredLine, const char *stoppedLine,
                         int stopCode) {
  // Held while the dialog is open. A second failing thread waits here, then finds the first answer
  // in the flags and returns without asking.
  std::lock_guard<std::mutex> lock(g_QuestionMutex);
  if (g_CopyAbortedByIoError.load() != 0 || g_IgnoreIoErrors.load() == 1)
    return;
  if (ask()) {
    g_IgnoreIoErrors.store(1);
    WriteLog(1, "%s", ignoredLine);
  } else {
    WriteLog(4, "%s", stoppedLine);
    g_CopyAbortedByIoError.store(1);
    g_IgnoreIoErrors.store(0);
    // Only a caller that passes a code replaces the run's error code: a read passes 4, a write 0.
    if (stopCode != 0)
      g_CopyErrorCode.store(stopCode);
  }
}

} // namespace

// Answers 0 even when the user chose to go on. The caller has to look at the flags to tell a range
// to skip from a stopped copy.
int CheckedReadPhysicalSector(DiskHandle handle, uint64_t sector, uint64_t count, void *buffer,
                              int sectorSize) {
  if (ReadPhysicalDriverSector(handle, sector, count, buffer, static_cast<uint32_t>(sectorSize)))
    return 1;
  // A copy loop that skips the range passes the buffer on: it must hold zeros, not the data
  // of an earlier read.
  uint64_t bytes = 0;
  // The size is worked out again as the read did it, so the zeros cover exactly the range the read
  // was meant to fill.
  uint32_t size = SectorSizeOrDisk(handle, static_cast<uint32_t>(sectorSize));
  if (buffer != nullptr && TransferBytes(count, size, &bytes))
    std::memset(buffer, 0, bytes);
  WriteLog(4, "CheckedReadPhysicalSector : Handle = %p, Ofs. = %llu, Len = %llu.",
           static_cast<void *>(handle), U64(sector), U64(count));
  // Counts failed calls rather than sectors, and goes on counting after the user has chosen to
  // ignore errors.
  g_CopyReadErrorCount.fetch_add(1);
  AskOnceAfterIoError(
      AskIgnoreReadErrors, "CheckedReadPhysicalSector: 「読み取りエラーの無視」が選択されました。",
      "CheckedReadPhysicalSector: 「読み取りエラーによるコピー中止」が選択されました。", 4);
  return 0;
}

// Shares the question with reads: once a read error was answered with Yes, a failed write is only
// logged and counted.
int CheckedWritePhysicalSector(DiskHandle handle, uint64_t sector, uint64_t count,
                               const void *buffer, int sectorSize) {
  if (WritePhysicalDriverSector(handle, sector, count, buffer, static_cast<uint32_t>(sectorSize)))
    return 1;
  WriteLog(4, "CheckedWritePhysicalSector : Handle = %p, Ofs. = %llu, Len = %llu.",
           static_cast<void *>(handle), U64(sector), U64(count));
  g_CopyWriteErrorCount.fetch_add(1);
  AskOnceAfterIoError(
      AskIgnoreWriteErrors,
      "CheckedWritePhysicalSector: 「書き込みエラーの無視」が選択されました。",
      "CheckedWritePhysicalSector: 「書き込みエラーによるコピー中止」が選択されました。", 0);
  return 0;
}

// The outputs are written only on success; after a 0 they keep what the caller put there.
int GetDiskGeometry(DiskHandle handle, uint64_t *cylinders, uint32_t *tracksPerCylinder,
                    uint32_t *sectorsPerTrack, uint32_t *bytesPerSector, int *removable) {
  if (handle == nullptr)
    return 0;
  // The extended request first, then the classic one; the platform answers both alike.
  auto geometry = handle->geometry();
  if (!geometry) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "GetDiskGeometry: IOCTL_DISK_GET_DRIVE_GEOMETRY_EX failed. (%lu)",
                  ErrorCode(geometry.error().code));
    plat::message(text, kAppTitle, plat::Icon::None);
    // The same platform call is simply repeated; only the message texts name two different
    // requests. A success here continues as if the first had worked.
    geometry = handle->geometry();
    if (!geometry) {
      std::snprintf(text, sizeof text,
                    "GetDiskGeometry: IOCTL_DISK_GET_DRIVE_GEOMETRY failed. (%lu)",
                    ErrorCode(geometry.error().code));
      plat::message(text, kAppTitle, plat::Icon::None);
      return 0;
    }
  }
  if (cylinders)
    *cylinders = geometry->cylinders;
  if (tracksPerCylinder)
    *tracksPerCylinder = geometry->tracks_per_cylinder;
  if (sectorsPerTrack)
    *sectorsPerTrack = geometry->sectors_per_track;
  if (bytesPerSector)
    *bytesPerSector = geometry->bytes_per_sector;
  if (removable)
    *removable = geometry->media_type == 11 ? 1 : 0;
  return 1;
}

// A reported size of 0 counts as a failure too, so callers can multiply and divide by the result.
// For an open disk that fails, the message boxes of GetDiskGeometry still appear.
uint32_t GetSectorSizeOfHandle(DiskHandle handle) {
  uint32_t size = 0;
  if (!GetDiskGeometry(handle, nullptr, nullptr, nullptr, &size, nullptr) || size == 0)
    return 512;
  return size;
}

// Unlike the texts in ReadSectors, these also log the switch to the bounce buffer.
const OneShotTexts kDiskObjectReadTexts{"ReadSectors : Change to heap memory mode.",
                                        "ReadSectors : Heap allocate failed. (Error code = %lu)",
                                        "ReadSectors : Heap read failed. (Error code = %lu)",
                                        "ReadSectors : Read failed. (Error code = %lu)"};
const OneShotTexts kDiskObjectWriteTexts{"WriteSectors : Change to heap memory mode.",
                                         "WriteSectors : Heap allocate failed. (Error code = %lu)",
                                         "WriteSectors : Heap write failed. (Error code = %lu)",
                                         "WriteSectors : Write failed. (Error code = %lu)"};

// Only kInvalidParameter earns a second transfer; any other error ends the call after the first. A
// missing text silences a log line but does not alter the result.
int TransferSectorsOnce(int disk, bool write, uint64_t sector, uint64_t count, void *buffer,
                        uint32_t sectorSize, const OneShotTexts &texts) {
  plat::storage::OpenOptions options;
  options.write = true;
  auto opened = plat::storage::Disk::open(disk, options);
  if (!opened) {
    if (texts.failed)
      WriteLog(4, texts.failed, ErrorCode(opened.error().code));
    return 0;
  }
  // Refers to the disk held by `opened`, so the disk lives until the function returns and needs no
  // explicit close on any path.
  plat::storage::Disk &handle = opened.value();
  uint64_t bytes = 0;
  if (!TransferBytes(count, sectorSize, &bytes)) {
    if (texts.failed)
      WriteLog(4, texts.failed, ErrorCode(plat::kInvalidParameter));
    return 0;
  }
  const uint64_t offset = sector * sectorSize;
  // Bypasses ReadAttempt, so even under source protection a read here takes the disk's current
  // contents, not the frozen view.
  uint32_t error = RawDiskTransfer(&handle, write, offset, buffer, bytes);
  int result = error == 0 ? 1 : 0;
  if (error == plat::kInvalidParameter) {
    if (texts.heapSwitch)
      WriteLog(3, "%s", texts.heapSwitch);
    Bounce bounce = AllocateBounce(bytes);
    if (!bounce) {
      // Logs the lack of memory, not the kInvalidParameter that led here.
      if (texts.allocFailed)
        WriteLog(4, texts.allocFailed, ErrorCode(plat::kNotEnoughMemory));
      result = 0;
    } else {
      // A write fills the bounce buffer before the transfer; a read empties it into the caller's
      // buffer afterwards, and only on success.
      if (write)
        std::memcpy(bounce.get(), buffer, bytes);
      error = RawDiskTransfer(&handle, write, offset, bounce.get(), bytes);
      if (error == 0) {
        if (!write)
          std::memcpy(buffer, bounce.get(), bytes);
        result = 1;
      } else {
        if (texts.heapFailed)
          WriteLog(4, texts.heapFailed, ErrorCode(error));
        result = 0;
      }
    }
  } else if (error != 0 && texts.failed) {
    WriteLog(4, texts.failed, ErrorCode(error));
  }
  if (write)
    (void)handle.flush();
  return result;
}

// The disk byte counts from 0x80: 0x80 is disk 0 and 0x81 is disk 1.
int ReadSectors(uint8_t diskByte, uint64_t sector, uint32_t count, void *buffer,
                uint16_t sectorSize) {
  static const OneShotTexts texts{nullptr, "ReadSectors : Heap allocate failed. (%lu)",
                                  "ReadSectors : Heap read failed. (%lu)",
                                  "ReadSectors: Read failed. (%lu)"};
  return TransferSectorsOnce(diskByte - 0x80, false, sector, count, buffer, sectorSize, texts);
}

int WriteSectors(uint8_t diskByte, uint64_t sector, uint32_t count, const void *buffer,
                 uint16_t sectorSize) {
  static const OneShotTexts texts{nullptr,
                                  "WriteSectors : Heap allocate failed. (Error code = %lu)",
                                  "WriteSectors : Heap write failed. (Error code = %lu)",
                                  "WriteSectors : Write failed. (Error code = %lu)"};
  // Dropping const is harmless to the data: with `write` true, TransferSectorsOnce only copies out
  // of the buffer.
  return TransferSectorsOnce(diskByte - 0x80, true, sector, count, const_cast<void *>(buffer),
                             sectorSize, texts);
}

namespace {

// Opens the disk just for this query and, unlike GetDiskGeometry, neither shows a message nor asks
// twice.
int GeometryByByte(uint8_t diskByte, bool extended, uint32_t *heads, uint32_t *sectorsPerTrack,
                   uint64_t *cylinders, uint32_t *bytesPerSector, uint64_t *totalSectors) {
  auto opened = plat::storage::Disk::open(diskByte - 0x80);
  if (!opened)
    return 0;
  auto geometry = opened->geometry();
  if (!geometry)
    return 0;
  if (heads)
    *heads = geometry->tracks_per_cylinder;
  if (sectorsPerTrack)
    *sectorsPerTrack = geometry->sectors_per_track;
  if (cylinders)
    *cylinders = geometry->cylinders;
  if (bytesPerSector)
    *bytesPerSector = geometry->bytes_per_sector;
  if (totalSectors) {
    // The two totals can differ, because the classic product counts whole cylinders only. With
    // 121601 cylinders, 255 heads and 63 sectors it gives 1953520065, while a disk of
    // 1000204886016 bytes holds 1953525168 sectors of 512. A sector size of 0 gives a total of 0
    // instead of a division by zero.
    if (extended)
      *totalSectors = geometry->bytes_per_sector ? opened->size() / geometry->bytes_per_sector : 0;
    else
      *totalSectors =
          geometry->cylinders * geometry->tracks_per_cylinder * geometry->sectors_per_track;
  }
  return 1;
}

} // namespace

int GetDiskGeometryByByte(uint8_t diskByte, uint32_t *heads, uint32_t *sectorsPerTrack,
                          uint64_t *cylinders, uint32_t *bytesPerSector, uint64_t *totalSectors) {
  return GeometryByByte(diskByte, false, heads, sectorsPerTrack, cylinders, bytesPerSector,
                        totalSectors);
}

// Only totalSectors can differ from GetDiskGeometryByByte; the other outputs are filled alike.
int GetDiskGeometryByByteEx(uint8_t diskByte, uint32_t *heads, uint32_t *sectorsPerTrack,
                            uint64_t *cylinders, uint32_t *bytesPerSector, uint64_t *totalSectors) {
  return GeometryByByte(diskByte, true, heads, sectorsPerTrack, cylinders, bytesPerSector,
                        totalSectors);
}

VirtualDiskHandle OpenVirtualDiskDevice(uint8_t diskByte) {
  auto device = plat::device::NamedDevice::open("\\\\?\\ZelkDiskW");
  if (!device)
    return nullptr;
  // The driver is sent the disk number as a single byte, so disk byte 0x81 goes out as 1.
  const uint8_t disk = static_cast<uint8_t>(diskByte - 0x80);
  auto answer = device->control(0xEA602800, std::span<const uint8_t>(&disk, 1), {});
  if (!answer)
    return nullptr;
  // The caller receives the very device the disk was selected in. On the earlier exits the local
  // object closes it.
  return new (std::nothrow) plat::device::NamedDevice(std::move(device).value());
}

void CloseVirtualDiskDevice(VirtualDiskHandle handle) { delete handle; }
