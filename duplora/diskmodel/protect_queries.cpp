// Source protection queries through the write filter's requests or the snapshot library.
#include "duplora/diskmodel/protect_queries.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_checks.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/ewf_control.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_probes.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/bytes.h"
#include "platform/memory.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace {

// The setting is read again on every call, so each query below follows the method chosen at that
// moment.
bool UsesWriteFilter() { return GetSettings()->IsEwfProtection() != 0; }

// Asks for write access as well as read. The result may hold a failure, so callers test it before
// sending a request.
plat::Result<plat::storage::Volume> OpenVolume(char volume) {
  plat::storage::OpenOptions options;
  options.write = true;
  return plat::storage::Volume::open(volume, options);
}

} // namespace

int IsEwfVolumeProtected(char volume) {
  auto opened = OpenVolume(volume);
  if (!opened)
    return 0;
  uint8_t state = 0;
  auto answer = opened->control(IOCTL_GET_EWF_STATE, {}, std::span<uint8_t>(&state, 1));
  // The answer holds the number of bytes returned. Requiring at least one keeps a request that
  // succeeds without data from counting as protected.
  return answer.ok() && *answer >= 1 && state != 0 ? 1 : 0;
}

// Unlike the volume query it opens nothing: it uses the caller's handle, and a null handle counts
// as unprotected.
int IsEwfDiskProtected(DiskHandle disk) {
  if (disk == nullptr)
    return 0;
  uint8_t state = 0;
  auto answer = disk->control(IOCTL_GET_EWF_STATE, {}, std::span<uint8_t>(&state, 1));
  return answer.ok() && *answer >= 1 && state != 0 ? 1 : 0;
}

int IsEwfOverlayFull(DiskHandle disk) {
  if (disk == nullptr)
    return 0;
  uint8_t error = 0;
  auto answer = disk->control(IOCTL_GET_EWF_ERROR, {}, std::span<uint8_t>(&error, 1));
  // Only the overlay-full code counts. Other error codes, a failed request or an empty reply give
  // 0, so they do not stop a copy through StopCopyOnFullOverlay.
  return answer.ok() && *answer >= 1 && error == volguard::kEwfErrorOverlayFull ? 1 : 0;
}

void StopCopyForFullOverlay() {
  uint32_t running = 0;
  // The exchange from 0 to 1 succeeds for one caller only. Later or concurrent calls find the flag
  // set and leave the error code, log and progress text alone.
  if (g_CopyAbortedByIoError.compare_exchange_strong(running, 1)) {
    g_CopyErrorCode.store(1);
    const std::string line = CopyRunString(161);
    WriteLog(4, "%s", line.c_str());
    AddProgressText(line);
  }
}

int StopCopyOnFullOverlay(DiskHandle disk) {
  if (!IsEwfOverlayFull(disk))
    return 0;
  StopCopyForFullOverlay();
  return 1;
}

// Both branches reduce their answer to 1 or 0, whichever method is in use.
int IsDriveProtected(char volume) {
  if (UsesWriteFilter())
    return IsEwfVolumeProtected(volume);
  return CheckVSSIsRunning(volume) != 0 ? 1 : 0;
}

int CheckDiskProtectEnable(DiskHandle disk) {
  if (UsesWriteFilter())
    return IsEwfDiskProtected(disk);
  return CheckDiskVSSEnable(disk) != 0 ? 1 : 0;
}

uint32_t GetZelkShadowTempUsage() {
  uint32_t used = 0, total = 0;
  if (!GetVSSTempUse(&used, &total) || total == 0)
    return 0;
  // Widened before multiplying, because used * 100 no longer fits 32 bits once used passes
  // 42,949,672. The division drops fractions: 2 of 3 gives 66.
  return static_cast<uint32_t>(static_cast<uint64_t>(used) * 100 / total);
}

uint32_t GetProtectTempUsage(char volume) {
  if (!UsesWriteFilter())
    return GetZelkShadowTempUsage();
  auto opened = OpenVolume(volume);
  if (!opened)
    return 0;
  uint8_t usage[8] = {};
  auto answer = opened->control(IOCTL_GET_EWF_USAGE, {}, usage);
  // Exactly eight bytes are required, since both counters are decoded from the buffer; a shorter
  // reply would leave part of it zero.
  if (!answer.ok() || *answer != sizeof(usage))
    return 0;
  // Two little-endian 32-bit values: the used amount first, then the total.
  uint32_t used = plat::le32(usage), total = plat::le32(usage + 4);
  if (total == 0)
    return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(used) * 100 / total);
}

uint64_t EstimateProtectIndexBytes(const uint8_t *bitmap, uint64_t length) {
  if (bitmap == nullptr || length == 0)
    return 0;
  // The + 1 keeps the block size above zero for short bitmaps, so the loop always advances. A
  // length of 60,000 gives blocks of 3 bytes, 20,000 in all.
  const uint64_t block = length / 30000 + 1;
  uint64_t estimate = 0;
  for (uint64_t begin = 0; begin < length; begin += block) {
    const uint64_t end = std::min(begin + block, length);
    for (uint64_t i = begin; i < end; ++i) {
      if (bitmap[i] != 0) {
        // One nonzero byte charges the whole block, and a shorter last block is charged at full
        // size, so the estimate leans high. With 3-byte blocks, each block in use adds 96 bytes.
        estimate += 32 * block;
        break;
      }
    }
  }
  return estimate;
}

std::string ProtectMemoryMessage(bool writeFilter, char volume, uint64_t needed,
                                 uint64_t available) {
  std::string neededText, availableText;
  FormatByteSize(neededText, needed);
  FormatByteSize(availableText, available);
  // The two methods' texts differ by one blank after "Windows".
  const char *windows = writeFilter ? "Windows\n" : "Windows \n";
  std::string text(1, volume);
  text += " ドライブの保護に必要な物理メモリーが\n不足しているため、コピーを開始できません。\n"
          "(使用容量が1GBごとに1MBのメモリーが必要です)\n\n必要メモリー：";
  text += neededText + "\n空きメモリー：" + availableText +
          "\n\n使用容量が非常に大きいパーティションは、" + windows +
          "PE 起動用ディスクから起動してコピーを行ってください。";
  return text;
}

// Works out the index size from the used clusters and compares it with free physical memory. The
// snapshot method needs it to fit there; the write filter can fall back to its temporary file.
int CheckProtectResources(char volume, uint64_t partitionBytes) {
  std::unique_ptr<uint8_t[]> bitmap;
  uint64_t length = 0;
  if (!BuildUsedClusterBitmap(volume, &bitmap, &length))
    return 0; // nothing to protect, or nothing to check
  const uint64_t needed = EstimateProtectIndexBytes(bitmap.get(), length);
  // Released before free memory is measured, so the bitmap's own buffer need not count against the
  // index.
  bitmap.reset();
  const uint64_t available = plat::available_physical_memory();
  std::string neededText, availableText, totalText;
  FormatByteSize(neededText, needed);
  FormatByteSize(availableText, available);
  FormatByteSize(totalText, partitionBytes);
  // Shows the message for the given method and returns 1, the refusing answer; each caller writes
  // its own log line first.
  auto refuse = [&](bool writeFilter) {
    plat::message(ProtectMemoryMessage(writeFilter, volume, needed, available), kAppTitle,
                  plat::Icon::Error);
    return 1;
  };

  if (!UsesWriteFilter()) {
    // The comparison is strict: an index exactly as large as the free memory is refused here.
    if (needed < available) {
      WriteLog(1, "ZELKSHADOW方式：インデックスに物理メモリー %s を使用します。",
               neededText.c_str());
      return 0;
    }
    WriteLog(4,
             "ZELKSHADOW: %c ドライブは物理メモリーが不足しているため保護を開始できません。"
             "(必要メモリー：%s, 空きメモリー：%s)",
             volume, neededText.c_str(), availableText.c_str());
    return refuse(false);
  }
  if (needed < available) {
    WriteLog(1, "VolGuard方式：インデックスに物理メモリー %s を使用します。", neededText.c_str());
    return 0;
  }
  // Without the memory, the index goes into the temporary file, whose index may not reach
  // 4 GiB (a partition of 4 TiB or more).
  if (partitionBytes / 1024 >= (4ull << 30)) {
    WriteLog(
        4,
        "VolGuard: %c ドライブは物理メモリーが不足、またはインデックスが制限値(4GB)を超えているため"
        "保護を開始できません。(必要メモリー：%s, 空きメモリー：%s, 全体サイズ %s)",
        volume, neededText.c_str(), availableText.c_str(), totalText.c_str());
    return refuse(true);
  }
  // The file is sized from the whole partition, not the used clusters: one byte per 1024, so a 1
  // TiB partition asks for 1 GiB.
  if (CheckTempFileFreeSpace(partitionBytes / 1024)) {
    WriteLog(1, "VolGuard方式：インデックスに物理メモリー %s を使用します。", neededText.c_str());
    return 0;
  }
  WriteLog(4,
           "VolGuard: %c ドライブに一時ファイルの空き容量がないため保護を開始できません。"
           "(必要メモリー：%s, 空きメモリー：%s, 全体サイズ %s)",
           volume, neededText.c_str(), availableText.c_str(), totalText.c_str());
  return refuse(true);
}
