// Start and end of the source protection: the write filter's temporary file, bitmap and enable
// conversation, or the snapshot library.
#include "duplora/copyengine/ewf_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/volguard/volguard.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_probes.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/memory.h"
#include "platform/prompt.h"
#include "setup/kmodplacer/version_resource.h"

namespace {

// kText170 holds %s and needs the string overload of Format. kText173 and kTextExfatLength hold %c
// and need the letter overload. A placeholder that does not match its overload makes snprintf read
// an argument of the wrong type.
constexpr const char *kText168 =
    "デバイスドライバがインストールされていないか、または、正しく起動できません。";
constexpr const char *kText169 = "ファイルシステムの種類を取得できませんでした。";
constexpr const char *kText170 = "一時ファイル [ %s ] を作成できませんでした。";
constexpr const char *kText171 = "メモリ領域の確保に失敗しました。";
constexpr const char *kText172 = "ドライブ情報を取得できませんでした。";
constexpr const char *kText173 = "ボリューム %c は圧縮されています。";
constexpr const char *kText175 = "マスターブートレコードの保護に失敗しました。";
constexpr const char *kText180 =
    "保護を開始するのに必要なメモリ容量が足りません。\nメモリの容量を増やしてください。";
constexpr const char *kText181 = "他のアプリケーションによって既に保護がかけられています。\n"
                                 "他のアプリケーションの処理を完了後に\n"
                                 "改めてコピーを行ってください。";
constexpr const char *kText182 = "デバイスドライバに不明なエラーが発生しました。";
constexpr const char *kText183 = "デバイスドライバの準備ができていません。\n"
                                 "コンピューターを再起動して、操作をやり直してください。";
constexpr const char *kText184 = "一時ファイルの情報を取得できませんでした。";
constexpr const char *kText186 = "デバイスドライバの終了処理においてエラーが発生しました。";
constexpr const char *kText187 = "デバイスドライバのバージョン情報が取得できません。\n"
                                 "デバイスドライバが壊れている可能性があります。";
constexpr const char *kText188 = "デバイスドライバのバージョンが適合していないため、\n"
                                 "操作を続行することができません。";
// The exFAT volume could not be opened to hand over its length.
constexpr const char *kTextExfatLength = "ボリューム %c: を開けませんでした。";

// Start, stop and the preliminary check each ask this for themselves, so the setting must not
// change while a protection is running: the stop would otherwise be sent to the other method.
bool UsesWriteFilter() { return GetSettings()->IsEwfProtection() != 0; }

void Show(const std::string &text) { plat::message(text, kAppTitle, plat::Icon::Error); }

// Text beyond 511 bytes is cut off by snprintf. The format must hold exactly one %s.
std::string Format(const char *format, const std::string &arg) {
  char line[512];
  std::snprintf(line, sizeof line, format, arg.c_str());
  return line;
}

std::string Format(const char *format, char letter) {
  char line[512];
  std::snprintf(line, sizeof line, format, letter);
  return line;
}

std::string Size(uint64_t bytes) {
  std::string text;
  FormatByteSize(text, bytes);
  return text;
}

// The handles on which this file sends control requests are opened here with write access.
// TempFileExtents, which only reads, opens its volume without it.
plat::Result<plat::storage::Volume> OpenVolume(char letter) {
  return plat::storage::Volume::open(letter, {.write = true});
}

// The loader of the write filter; kept in a function so that a program may install it while
// its statics are made.
std::function<void()> &FilterLoader() {
  static std::function<void()> loader;
  return loader;
}
// A static inside a function for the same reason as the loader: InstallSourceProtection may lock
// it before this file's own statics would have been made.
std::mutex &LoaderMutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs at every start and every preliminary check, before the protection method is chosen, so the
// loader must bear being called repeatedly. It runs with the mutex held: a loader that called
// InstallSourceProtection, StartEwfService or CanStartEwfService on the same thread would lock the
// mutex twice.
void LoadFilter() {
  std::lock_guard<std::mutex> lock(LoaderMutex());
  // With no loader installed the function object is empty, and calling it would throw.
  if (FilterLoader())
    FilterLoader()();
}

// The temporary file: created anew, written out to its full size so that every byte has its
// place on the volume, and synced.
bool CreateTempFile(const std::string &path, uint64_t bytes) {
  auto host = plat::fs::host_path(path, plat::fs::Access::Write);
  if (!host)
    return false;
  auto file = plat::File::open(*host, plat::FileAccess::Write);
  if (!file)
    return false;
  (void)file->set_fat_attributes(0x02 | 0x04); // hidden and system, where the volume keeps them
  // Zeros are written in blocks of 1 MiB and the last block is shortened: 1,049,088 bytes become
  // one write of 1,048,576 and one of 512.
  std::vector<uint8_t> zeros(1 << 20, 0);
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = size_t(std::min<uint64_t>(zeros.size(), bytes - done));
    if (!file->write_all(std::span<const uint8_t>(zeros.data(), n)))
      return false;
    done += n;
  }
  // The sync matters to TempFileExtents, which reads the file's places from the structures on the
  // disk and not through the open file.
  return file->sync() && file->close();
}

// The temporary file's extents in 512-byte units of its disk, read from the temporary
// volume's own structures as the file system's retrieval pointers give them (the host's
// extent map where the volume library cannot read them). 0 when a run has no place of its own
// (a compressed or sparse run), -1 when the places cannot be had.
int TempFileExtents(const std::string &path, char tempDrive, std::vector<uint8_t> &entries) {
  // Entries are appended as they are found, so after an answer of 0 or -1 the vector may hold part
  // of the list and must not be used. An answer of 1 with no entries is possible; the caller tests
  // for that.
  auto volume = plat::storage::Volume::open(tempDrive);
  if (!volume)
    return -1;
  // Runs are found relative to the volume, while the request names places on the whole disk, so
  // this start is added to each of them.
  const uint64_t volumeStart = volume->disk_offset() / 512;
  auto add = [&entries](uint64_t first, uint64_t length) {
    // An entry holds at most 2^32 - 1 sectors: a longer run is cut into several.
    for (uint64_t at = first; length > 0;) {
      // The cut is at 0xFFFFF000, a multiple of 4096 sectors, so a piece's end keeps the alignment
      // of the run's start. A run of 0x100000000 sectors becomes one entry of 0xFFFFF000 and one
      // of 0x1000.
      const uint32_t piece = uint32_t(std::min<uint64_t>(length, 0xFFFFF000u));
      // Layout of an entry: 4 bytes of length, then 8 bytes of first sector, both little-endian.
      // StartEwfService counts entries by dividing the vector's size by these 12 bytes.
      uint8_t entry[12];
      plat::put_le32(entry, piece);
      plat::put_le64(entry + 4, at);
      entries.insert(entries.end(), entry, entry + 12);
      at += piece;
      length -= piece;
    }
  };
  // The file-level mount is taken away first, so the volume's structures on the disk are the
  // ones that describe the file.
  (void)plat::fs::unmount(tempDrive);
  const int kind = GetFileSystemKind(tempDrive);
  auto list = std::make_unique<FileExtentList>();
  list->Count = 0;
  if ((kind == kFsKindNtfs || kind == kFsKindFat32) &&
      GetFileExtents(nullptr, kind, path.c_str(), list.get())) {
    // NTFS extents are taken as 512-byte units already, FAT32 extents as sectors of the volume.
    // With 4096-byte sectors the FAT32 unit is 8, so a start of 100 becomes 800.
    const uint64_t unit = kind == kFsKindNtfs ? 1 : volume->sector_size() / 512;
    for (uint32_t i = 0; i < list->Count; ++i) {
      const FileExtentEntry &e = list->Entries[i];
      // This start value marks a run without a place on the disk. One such run rules out the whole
      // file, since the driver is given fixed places to write to.
      if (e.Start == 0xFFFFFFFFu)
        return 0;
      add(volumeStart + uint64_t(e.Start) * unit, uint64_t(e.Length) * unit);
    }
    return 1;
  }
  // Reached for other file systems and also when GetFileExtents fails for NTFS or FAT32. Offsets
  // and lengths come in bytes here, hence the division by 512 below.
  auto host = plat::fs::host_path(path, plat::fs::Access::Read);
  if (!host)
    return -1;
  auto file = plat::File::open(*host, plat::FileAccess::Read);
  if (!file)
    return -1;
  auto runs = file->extents();
  if (!runs)
    return -1;
  for (const auto &run : *runs) {
    if (!run.placed)
      return 0;
    add(volumeStart + run.physical / 512, run.length / 512);
  }
  return 1;
}

// Fits StartEwfService to the signature of the service table. A negative size becomes 0 instead of
// wrapping to a huge unsigned one.
int StartService(char letter, char tempDrive, int tempSizeMB, uint64_t startSector, int mode) {
  return StartEwfService(letter, tempDrive, uint32_t(std::max(tempSizeMB, 0)), startSector,
                         uint8_t(mode));
}

} // namespace

// Gathers the volume's geometry, lays out the temporary file, builds the bitmap and hands all
// three to SetProtectDriver. partitionStart counts the disk's own sectors. Mode 3 keeps the index
// in the temporary file; any other mode keeps it in memory. An answer of 1 does not prove that
// protection is on: a file system other than NTFS, FAT32 and exFAT also ends with 1, before
// anything is sent to the driver. With the snapshot method, partitionStart and mode play no part.
int StartEwfService(char volume, char tempDrive, uint32_t tempSizeMB, uint64_t partitionStart,
                    uint8_t mode) {
  LoadFilter();
  if (!UsesWriteFilter())
    return StartZelkShadowService(volume, tempDrive, tempSizeMB);
  WriteLog(0, mode == 3 ? "StartEwfService: VolGuard方式による保護を開始 (ハードディスクモード)"
                        : "StartEwfService: VolGuard方式による保護を開始 (メモリーモード)");
  uint32_t disk = 0, bytesPerSector = 0;
  // The sector size must be a whole multiple of 512, because the factor k below converts sector
  // values by that division.
  if (!GetVolumeDiskNumber(volume, &disk) || !GetDiskBytesPerSector(disk, &bytesPerSector) ||
      bytesPerSector < 512 || bytesPerSector % 512 != 0)
    return 0;
  // A bitmap left from an earlier run is dropped first, so a start that ends early leaves none
  // behind.
  g_ProtectBitmap.reset();
  g_ProtectBitmapLength = 0;
  if (!CheckDriverFile()) {
    Show(kText168);
    return 0;
  }
  if (!CheckDriverVersion())
    return 0;
  char tempPath[32];
  std::snprintf(tempPath, sizeof tempPath, kEwfTempFileName, tempDrive);

  // The volume's geometry as the request carries it, in 512-byte units.
  const int kind = GetFileSystemKind(volume);
  // One sector of the disk's real size, since the boot sector is read as a whole sector.
  std::vector<uint8_t> boot(bytesPerSector);
  uint64_t fsLength = 0, volumeLength = 0;
  uint32_t dataStart = 0;
  uint8_t clusterByte = 0;
  switch (kind) {
  case kFsKindNtfs:
    if (!ReadVolumeSectors(volume, 0, 1, bytesPerSector, boot.data()))
      return 0;
    // NTFS counts its clusters from the volume's first sector, so dataStart stays 0. FAT32 and
    // exFAT have an area before the first cluster and set it.
    fsLength = plat::le64(boot.data() + 0x28);
    clusterByte = boot[0x0D];
    break;
  case kFsKindFat32:
    if (!ReadVolumeSectors(volume, 0, 1, bytesPerSector, boot.data()))
      return 0;
    fsLength = plat::le32(boot.data() + 0x20);
    dataStart = GetFat32DataStart(boot.data());
    clusterByte = boot[0x0D];
    break;
  case kFsKindExfat: {
    if (!ReadVolumeSectors(volume, 0, 1, bytesPerSector, boot.data()))
      return 0;
    dataStart = plat::le32(boot.data() + 0x58);
    clusterByte = boot[0x6D];
    // The exFAT length goes to the driver in a request of its own, before the enable request.
    // fsLength stays 0 for exFAT, and volumeLength is used for the index size below.
    volumeLength = plat::le64(boot.data() + 0x48);
    if (!SetEwfVolumeLength(volume, &volumeLength)) {
      Show(Format(kTextExfatLength, volume));
      return 0;
    }
    break;
  }
  case kFsKindAccessDenied:
    AppendCopyMessage(kText169);
    return 1;
  default:
    return 1;
  }
  // A cluster size of 0 would divide by zero below. exFAT is exempt because its byte is an
  // exponent, where 0 means one sector per cluster.
  if (kind != kFsKindExfat && clusterByte == 0)
    return 0;
  // An exFAT byte of 3 gives 1 << 3 = 8 sectors, where NTFS and FAT32 store the 8 itself. The mask
  // keeps the shift below 32 whatever the boot sector holds.
  const uint64_t clusterSectors =
      kind == kFsKindExfat ? (uint64_t(1) << (clusterByte & 31)) : clusterByte;

  // Overlay capacity in clusters, counted in 64 bits and held to the request's 32.
  const uint64_t tempSectors = uint64_t(tempSizeMB) * 2048;
  // With 512-byte sectors, 1024 MB gives 2,097,152 sectors; at dataStart 0 and 8 sectors per
  // cluster that is 262,144 clusters. The comparison keeps the unsigned subtraction from wrapping
  // when the size does not exceed dataStart.
  const uint64_t capacity =
      tempSectors > dataStart
          ? std::min<uint64_t>((tempSectors - dataStart) / clusterSectors, 0xFFFFFFFFu)
          : 0;
  uint64_t tempBytes = uint64_t(tempSizeMB) * 1048576;
  uint64_t hardDiskIndex = 0;
  if (mode == 3) {
    const uint64_t length = kind == kFsKindExfat ? volumeLength : fsLength;
    const uint64_t clusters = length > dataStart ? (length - dataStart) / clusterSectors : 0;
    // Four bytes per cluster and four more, rounded up to whole 512-byte units: 1000 clusters need
    // 4004 bytes, which become 4096.
    hardDiskIndex = (clusters * 4 + 4 + 511) / 512 * 512;
    // The limit applies to the rounded size, so 2^30 - 129 clusters is the largest count that
    // passes.
    if (hardDiskIndex >= (uint64_t(1) << 32)) {
      WriteLog(4,
               "StartEwfService: インデックスが4GBを超えているため、ハードディスクモードで開始"
               "できません。(インデックスサイズ：%s)",
               Size(hardDiskIndex).c_str());
      return 0;
    }
    WriteLog(1, "ハードディスクモード：一時ファイルの作成サイズに %s を加算",
             Size(hardDiskIndex).c_str());
    // Only the file grows by the index. The capacity told to the driver was worked out from
    // tempSizeMB alone, so the index does not count as room for clusters.
    tempBytes += hardDiskIndex;
  }
  WriteLog(1, "一時ファイルの作成サイズ: %s", Size(tempBytes).c_str());
  if (!CreateTempFile(tempPath, tempBytes)) {
    Show(Format(kText170, std::string(tempPath)));
    return 0;
  }
  uint64_t tempStart = 0;
  uint8_t tempCluster = 0;
  if (!GetTempVolumeLayout(tempPath, &tempStart, &tempCluster)) {
    Show(kText172);
    return 0;
  }
  // On a disk of larger sectors every sector value travels in 512-byte units.
  const uint64_t k = bytesPerSector / 512;
  std::vector<uint8_t> entries;
  const int placed = TempFileExtents(tempPath, tempDrive, entries);
  if (placed == 0) {
    Show(Format(kText173, tempDrive));
    return 0;
  }
  uint32_t tempDisk = 0;
  // The number of entries travels in a 16-bit field, so a file in more than 65,535 pieces is
  // refused here instead of having its count cut short.
  if (placed < 0 || entries.empty() || entries.size() / 12 > 0xFFFF ||
      !GetVolumeDiskNumber(tempDrive, &tempDisk))
    return 0;
  // Bytes 0-22 describe the source volume, 23-32 the overlay (capacity, entry count, disk number),
  // and the entries follow from 33. Three entries make 23 + 10 + 36 = 69 bytes. The offsets are a
  // contract with the driver and can change only together with it.
  std::vector<uint8_t> request(23 + 10 + entries.size());
  plat::put_le64(request.data(), partitionStart * k);
  plat::put_le64(request.data() + 8, fsLength * k);
  plat::put_le32(request.data() + 16, uint32_t(dataStart * k));
  request[20] = kind == kFsKindExfat ? clusterByte : uint8_t(clusterByte * k);
  request[21] = uint8_t(kind);
  request[22] = mode == 3 ? 3 : 1;
  plat::put_le32(request.data() + 23, uint32_t(capacity));
  plat::put_le16(request.data() + 27, uint16_t(entries.size() / 12));
  plat::put_le32(request.data() + 29, tempDisk);
  std::memcpy(request.data() + 33, entries.data(), entries.size());

  // The bitmap is built only after the temporary file has been written and flushed. Creating the
  // file changes the allocation of its volume, which matters when that is also the volume to be
  // protected.
  plat::sleep_ms(1000);
  FlushVolume(tempDrive);
  FlushVolumeDisk(tempDrive);
  plat::sleep_ms(5000);
  if (!BuildProtectBitmap(volume))
    return 0;
  const uint64_t estimate = EstimateProtectIndexBytes(g_ProtectBitmap.get(), g_ProtectBitmapLength);
  if (mode != 3) {
    const uint64_t available = plat::available_physical_memory();
    // Checked in memory mode only, where the index must fit in free physical memory. An estimate
    // equal to what is free is refused too.
    if (estimate >= available) {
      WriteLog(4,
               "物理メモリーが不足しているためインデックスを作成できません。(必要メモリ：%s "
               "空きメモリ：%s)",
               Size(estimate).c_str(), Size(available).c_str());
      return 0;
    }
    WriteLog(1, "メモリーモードで保護を開始します。(インデックスサイズ：%s)",
             Size(estimate).c_str());
  } else {
    WriteLog(1, "ハードディスクモードで保護を開始します。(インデックスサイズ：%s)",
             Size(hardDiskIndex).c_str());
  }
  // SetProtectDriver takes the length as 32 bits; a longer bitmap would be passed with a truncated
  // length.
  if (g_ProtectBitmapLength > 0xFFFFFFFFu)
    return 0;
  WriteLog(0, "StartEwfService: SetProtectDriver start.");
  if (SetProtectDriver(volume, tempDrive, g_ProtectBitmap.get(), uint32_t(g_ProtectBitmapLength),
                       request.data(), uint32_t(request.size()))) {
    WriteLog(0, "StartEwfService: SetProtectDriver success.");
    return 1;
  }
  WriteLog(0, "StartEwfService: SetProtectDriver failed. (%lu)",
           static_cast<unsigned long>(plat::last_error()));
  return 0;
}

// Asks beforehand whether a start could succeed and changes no protection. For the write filter it
// matters only that the driver answers; the state byte itself is not examined. The inner block
// closes the volume handle before the resources are checked.
int CanStartEwfService(char volume, uint64_t usedBytes) {
  LoadFilter();
  {
    auto handle = OpenVolume(volume);
    if (!handle) {
      WriteLog(4, "%c ドライブを開けないため、保護を開始できません。(%lu)", volume,
               static_cast<unsigned long>(handle.error().code));
      return 0;
    }
    uint8_t state = 0;
    if (UsesWriteFilter()) {
      auto answer =
          handle->control(volguard::IOCTL_GET_EWF_STATE, {}, std::span<uint8_t>(&state, 1));
      if (!answer) {
        WriteLog(4,
                 "VolGuard: %c ドライブでデバイスドライバが応答しないため、保護を開始できません。"
                 "(%lu)",
                 volume, static_cast<unsigned long>(answer.error().code));
        return 0;
      }
    }
  }
  // CheckProtectResources answers nonzero for an obstacle, so its result is turned round here.
  return CheckProtectResources(volume, usedBytes) ? 0 : 1;
}

// Tells the driver the temporary file's disk, then sends the bitmap, then enables. On a failed
// enable it calls StopEwfService, which may free g_ProtectBitmap. StartEwfService passes that very
// buffer, so bitmap must not be touched after such a call.
int SetProtectDriver(char volume, char tempDrive, const uint8_t *bitmap, uint32_t bitmapLength,
                     const uint8_t *request, uint32_t requestLength) {
  auto handle = OpenVolume(volume);
  if (!handle) {
    WriteLog(0, "SetProtectDriver: CreateFile error. (%lu)",
             static_cast<unsigned long>(handle.error().code));
    return 0;
  }
  if (!GetEwfDiskObject(tempDrive)) {
    WriteLog(0, "SetProtectDriver: GetEwfDiskObject error. (%lu)",
             static_cast<unsigned long>(plat::last_error()));
    return 0;
  }
  bool sent = SendBitmapToEWF(*handle, bitmap, bitmapLength);
  // Up to 1000 further tries, 100 ms apart, make at least 100 seconds before giving up. A null or
  // empty bitmap also counts as a failed try, so a caller that passes one waits out the whole
  // loop.
  for (int retry = 0; !sent && retry < 1000; ++retry) {
    plat::sleep_ms(100);
    sent = SendBitmapToEWF(*handle, bitmap, bitmapLength);
  }
  if (!sent) {
    WriteLog(0, "SetProtectDriver: SendBitmapToEWF error. (%lu)",
             static_cast<unsigned long>(plat::last_error()));
    return 0;
  }
  WriteLog(0, "SetProtectDriver: IOCTL_ENABLE_EWF_NEW Start.");
  std::vector<uint8_t> answer(volguard::kEwfEnableAnswer.size(), 0);
  auto enabled = handle->control(volguard::IOCTL_ENABLE_EWF_NEW,
                                 std::span<const uint8_t>(request, requestLength), answer);
  if (enabled) {
    WriteLog(0, "SetProtectDriver: IOCTL_ENABLE_EWF_NEW Success.");
    // A request that succeeds is not enough: the answer must match the expected bytes, or the
    // protection is taken back.
    if (!std::equal(answer.begin(), answer.end(), volguard::kEwfEnableAnswer.begin())) {
      WriteLogString(kText183, 4);
      // Whatever the driver did, it is not left protecting a volume this program gave up.
      handle = plat::Result<plat::storage::Volume>(plat::fail(plat::kInvalidHandle));
      StopEwfService(volume);
      return 0;
    }
    return 1;
  }
  // Both codes are fetched before the handle is given up: the driver's code needs the open volume,
  // and the stop below may overwrite the system error.
  const uint32_t error = enabled.error().code;
  const uint8_t code = GetEwfErrorCode(*handle);
  WriteLog(0, "SetProtectDriver: IOCTL_ENABLE_EWF_NEW failed.(EWF: %u, W32: %lu.)", code,
           static_cast<unsigned long>(error));
  WriteLogString(code == 255 ? kText168
                 : code == 1 ? kText180
                 : code == 2 ? kText181
                             : kText182,
                 4);
  // Replacing the result releases the volume before StopEwfService opens it for itself.
  handle = plat::Result<plat::storage::Volume>(plat::fail(plat::kInvalidHandle));
  StopEwfService(volume);
  // Put back for StartEwfService, which logs the last error after this function returns.
  plat::set_last_error(error);
  return 0;
}

int GetEwfDiskObject(char tempDrive) {
  auto handle = OpenVolume(tempDrive);
  if (!handle) {
    Show(kText184);
    return 0;
  }
  // The request carries no data: the volume it is sent to tells the driver which disk is meant.
  auto sent = handle->control(volguard::IOCTL_SET_EWFFILE_DISK, {}, {});
  if (sent)
    return 1;
  WriteLog(4, "GetEwfDiskObject: failed. (%c, %lu)", tempDrive,
           static_cast<unsigned long>(sent.error().code));
  Show(kText184);
  return 0;
}

int SendBitmapToEWF(const plat::storage::Volume &volume, const uint8_t *bitmap, uint32_t length) {
  if (bitmap == nullptr || length == 0)
    return 0;
  // The bitmap is the request's input. The output buffer is only there for the call, and its
  // content is dropped.
  std::vector<uint8_t> unused(256);
  return volume.control(volguard::IOCTL_GET_BITMAP, std::span<const uint8_t>(bitmap, length),
                        unused)
             ? 1
             : 0;
}

uint8_t GetEwfErrorCode(const plat::storage::Volume &volume) {
  uint8_t code = 0;
  auto asked = volume.control(volguard::IOCTL_GET_EWF_ERROR, {}, std::span<uint8_t>(&code, 1));
  // 255 stands for no code at all: the request failed or returned no byte. SetProtectDriver maps
  // it to the text about a driver that is not running.
  return asked && *asked >= 1 ? code : 255;
}

int SetEwfVolumeLength(char volume, const uint64_t *length) {
  auto handle = OpenVolume(volume);
  if (!handle || length == nullptr)
    return 0;
  uint8_t bytes[8];
  // The answer tells only whether the volume could be opened and a length was given; the request's
  // own result is not passed on.
  plat::put_le64(bytes, *length);
  (void)handle->control(volguard::IOCTL_SET_VOLUME_LENGTH, bytes, {});
  return 1;
}

// Also the way back from a failed enable. For the write filter, 0 does not always mean that the
// flush failed: a full overlay gives 0 after a flush that succeeded.
int StopEwfService(char volume) {
  if (!UsesWriteFilter()) {
    WriteLog(1, "StopEwfService: ZelkShadowの保護を解除します。");
    const int stopped = StopVSSService();
    if (stopped == 0)
      WriteLog(4, "StopEwfService: StopVSSService error. (%lu, %lu)",
               static_cast<unsigned long>(plat::last_error()),
               static_cast<unsigned long>(GetVSSErrorCode()));
    return stopped;
  }
  auto handle = OpenVolume(volume);
  if (!handle)
    return 0;
  // An overlay that ran full made the running system's writes fail while the copy ran, or while
  // the flush served them: what the overlay holds is still written back, but the copy is not let
  // end as a good one.
  bool full = GetEwfErrorCode(*handle) == volguard::kEwfErrorOverlayFull;
  if (!handle->control(volguard::IOCTL_FLUSH_EWF, {}, {})) {
    Show(kText186);
    return 0;
  }
  full = full || GetEwfErrorCode(*handle) == volguard::kEwfErrorOverlayFull;
  // Freed only after the flush has succeeded. When the volume cannot be opened or the flush fails,
  // the bitmap stays until a later stop or the next start.
  g_ProtectBitmap.reset();
  g_ProtectBitmapLength = 0;
  if (full) {
    StopCopyForFullOverlay();
    return 0;
  }
  return 1;
}

// A volume that cannot be opened gives 0 without a message; the message appears only when the
// driver refuses the request.
int ProtectMbr(char volume) {
  auto handle = OpenVolume(volume);
  if (!handle)
    return 0;
  if (!handle->control(volguard::IOCTL_PROTECT_MBR, {}, {})) {
    Show(kText175);
    return 0;
  }
  return 1;
}

namespace {

plat::Result<std::filesystem::path> DriverFilePath() {
  auto windows = plat::letters::windows_folder();
  if (!windows)
    return windows.error();
  return plat::fs::host_path(*windows + "\\System32\\drivers\\volguard.sys");
}

} // namespace

// Answers 0 for a file that exists but cannot be opened, or when the Windows folder cannot be had
// for a reason other than a missing path.
int CheckDriverFile() {
  auto path = DriverFilePath();
  if (!path)
    return path.error().code == plat::kFileNotFound || path.error().code == plat::kPathNotFound;
  auto file = plat::File::open(*path, plat::FileAccess::Read);
  if (file)
    return 1;
  // A missing file is left to the version check, which then refuses.
  return file.error().code == plat::kFileNotFound || file.error().code == plat::kPathNotFound;
}

int CheckDriverVersion() {
  uint32_t major = 0, minor = 0;
  auto path = DriverFilePath();
  if (!path || !ReadDriverVersionTag(path->string(), major, minor)) {
    Show(kText187);
    return 0;
  }
  // Versions up to 1.0 pass, so 0.9 is accepted, while 1.1 and 2.0 are refused.
  if (major > 1 || (major == 1 && minor > 0)) {
    Show(kText188);
    return 0;
  }
  return 1;
}

// Looks in the version resource's comments for a tag of the form C, two digits, a point and one
// digit. Both numbers are 0 whenever the answer is 0.
int ReadDriverVersionTag(const std::string &path, uint32_t &major, uint32_t &minor) {
  major = minor = 0;
  auto resource = ReadVersionResource(std::filesystem::path(path));
  if (!resource)
    return 0;
  auto comments = QueryVersionComments(*resource);
  if (!comments)
    return 0;
  // Only the first capital C is tried, so a comment text with another C before the tag fails the
  // check.
  const size_t at = comments->find(u'C');
  if (at == std::u16string::npos || comments->size() - at < 5)
    return 0;
  const std::u16string_view tag(comments->data() + at, 5);
  auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  if (!digit(tag[1]) || !digit(tag[2]) || tag[3] != u'.' || !digit(tag[4]))
    return 0;
  // "C01.0" gives major 1 and minor 0; "C12.3" gives 12 and 3.
  major = uint32_t((tag[1] - u'0') * 10 + (tag[2] - u'0'));
  minor = uint32_t(tag[4] - u'0');
  return 1;
}

int StartZelkShadowService(char volume, char tempDrive, uint32_t tempSizeMB) {
  (void)tempDrive;
  WriteLog(1, "StartZelkShadowService: ZelkShadow方式による保護を開始します。(%c:, %lu)", volume,
           static_cast<unsigned long>(tempSizeMB));
  WriteLog(1, "StartZelkShadowService: 仮想ドライブを作成 (CreateVSSVolume)");
  // The device path takes six characters and the terminator, seven of the eight bytes.
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%c:", volume);
  // The virtual volume comes first; StartVSSService is given only the size and no volume.
  if (!CreateVSSVolume(path)) {
    WriteLog(4, "StartZelkShadowService: CreateVSSVolume error. (%lu, %lu)",
             static_cast<unsigned long>(plat::last_error()),
             static_cast<unsigned long>(GetVSSErrorCode()));
    return 0;
  }
  WriteLog(1, "StartZelkShadowService: %c ドライブの保護を開始 (StartVSSService)", volume);
  if (!StartVSSService(tempSizeMB)) {
    WriteLog(4, "StartZelkShadowService: StartVSSService error. (%lu, %lu)",
             static_cast<unsigned long>(plat::last_error()),
             static_cast<unsigned long>(GetVSSErrorCode()));
    return 0;
  }
  WriteLog(1, "StartZelkShadowService: %c ドライブが保護されました。", volume);
  return 1;
}

int StopZelkShadowService() {
  WriteLog(1, "StopZelkShadowService: ZelkShadowの保護を解除します。");
  const int stopped = StopVSSService();
  if (stopped == 0)
    WriteLog(4, "StopZelkShadowService: StopVSSService error. (%lu, %lu)",
             static_cast<unsigned long>(plat::last_error()),
             static_cast<unsigned long>(GetVSSErrorCode()));
  return stopped;
}

// Answers 1 even when the stop failed; the failure shows only in the log. StopZelkShadowService
// passes the result on instead.
int StopZelkShadowServiceThread() {
  WriteLog(1, "StopZelkShadowService(Thread): ZelkShadowの保護を解除します。");
  if (StopVSSService() == 0)
    WriteLog(4, "StopZelkShadowService(Thread): StopVSSService error. (%lu, %lu)",
             static_cast<unsigned long>(plat::last_error()),
             static_cast<unsigned long>(GetVSSErrorCode()));
  return 1;
}

void InstallSourceProtection(std::function<void()> loadFilter) {
  {
    // The lock covers only the exchange of the loader and is released before the service is
    // registered.
    std::lock_guard<std::mutex> lock(LoaderMutex());
    FilterLoader() = std::move(loadFilter);
  }
  // Static because only its address is handed over, so the table must outlive this call.
  static const SourceProtectionService service = {&StartService, &StopEwfService, &IsDriveProtected,
                                                  &CanStartEwfService};
  SetSourceProtectionService(&service);
}
