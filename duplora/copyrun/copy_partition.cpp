// The partition copy procedures of a whole-layout job and of one partition.
#include "duplora/copyrun/copy_partition.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/boot_fixes.h"
#include "duplora/copyengine/diskpart_extend.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/ntfs_equal_copy_exclusion.h"
#include "duplora/copyengine/ntfs_resize_copy.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyengine/target_table.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/style_conversion.h"
#include "duplora/copyrun/usb_boot.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/offline_hive.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/exfat_copy.h"
#include "libs/volumelib/fat_copy.h"
#include "platform/device.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "platform/storage.h"

// Copies the partitions of a planned layout to the target disk, then has the target's partition
// table written and the marked partitions extended. CopyAllPartition pairs target and source
// records by Id and sends a pair of equal sector count to Zelk_CopyPatition, any other pair to
// Zelk_ShortCopyPatition; CopyTaskPartition makes the same choice for a single pair. Both
// procedures pick the copier from the source's boot sector unless a sector copy was asked for.
// They may change the target record on the way, and the table and extension steps work from those
// same records, so the order data, table, extension must stay.
int32_t g_KeepPartitionStyle = 1;
std::atomic<LogicDRIVE *> g_CurrentSourceDrive{nullptr};
std::atomic<LogicDRIVE *> g_CurrentTargetDrive{nullptr};

namespace {

constexpr uint32_t kUnit = 512;

unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Both 0 and all ones count as "no open disk", so callers have only null to test for.
DiskHandle HandleOf(const LogicDRIVE &d) {
  if (d.DiskHandleRef == 0 || d.DiskHandleRef == UINT64_MAX)
    return nullptr;
  return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(d.DiskHandleRef));
}

// Without an open handle the size is taken as 512 bytes, so two records without handles compare as
// equal in the sector size checks.
uint32_t SectorSizeOf(const LogicDRIVE &d) {
  if (DiskHandle h = HandleOf(d))
    return GetSectorSizeOfHandle(h);
  return kUnit;
}

// Factor from disk sectors to 512-byte units: 8 for 4096-byte sectors, 1 for 512. It is never 0,
// so it can be used as a multiplier without a test.
uint32_t UnitsOf(const LogicDRIVE &d) {
  const uint32_t size = SectorSizeOf(d);
  return size >= kUnit ? size / kUnit : 1;
}

// The partition's first sector (at least 512 bytes), read through the sector adapter.
bool ReadBootSector(const LogicDRIVE &d, std::vector<uint8_t> &boot) {
  DiskHandle h = HandleOf(d);
  const uint32_t f = UnitsOf(d);
  boot.assign(static_cast<size_t>(f) * kUnit, 0);
  // Start and length are given in 512-byte units: on a disk with 4096-byte sectors, StartSector
  // 256 is read from unit 2048, 8 units long.
  return h != nullptr && mainhost::LibReadSectors(h, d.StartSector * f, 0, f, boot.data()) != 0;
}

void NoteLine(const char *line) { WriteLog(1, "%s", line); }

// Used sectors of a lettered source volume by its free-space query, in source disk sectors.
bool UsedSectorsByLetter(const LogicDRIVE &source, uint64_t *used) {
  const char letter = static_cast<char>(std::toupper(source.DriveLetter));
  auto space = plat::letters::disk_space(letter);
  const uint32_t bps = SectorSizeOf(source);
  // An available size above the total would wrap the unsigned subtraction into a huge figure. On
  // failure `used` is left alone, so callers keep the recorded count they put there.
  if (!space || bps == 0 || space->total_bytes < space->available_bytes)
    return false;
  *used = (space->total_bytes - space->available_bytes) / bps;
  return true;
}

// Sets the abort flag as well as error code 2: the flag makes CopyAllPartition leave out its
// general error message, the code ends up in the run's result.
void ShowTooSmall() {
  ShowMessageBox(CopyRunString(248).c_str(), kMbIconError);
  g_CopyAbortedByIoError.store(1);
  g_CopyErrorCode.store(2);
}

// Refuses a target that cannot hold the source before anything is written: another logical
// sector size (the file systems name their sector size and their positions in it), or a
// partition whose used data does not fit its target, or a sector copy into a shorter target.
bool CheckTargetBeforeCopy(const LogicDRIVE *src, int srcCount, const LogicDRIVE *tgt,
                           int tgtCount) {
  // The first records stand for the whole disks, because every record in use on one side carries
  // the same handle. The handles must be stored before this check.
  const uint32_t fromSize = SectorSizeOf(src[0]), toSize = SectorSizeOf(tgt[0]);
  if (fromSize != toSize) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "コピー元ディスクとコピー先ディスクのセクターサイズが異なるため、コピーできませ"
                  "ん。(コピー元: %u バイト, コピー先: %u バイト)",
                  fromSize, toSize);
    ShowMessageBox(text, kMbIconError);
    g_CopyAbortedByIoError.store(1);
    return false;
  }
  for (int i = 0; i < tgtCount; ++i) {
    const LogicDRIVE &t = tgt[i];
    if (IsFreeSpaceDrive(t) || IsExtendedDrive(t))
      continue;
    const int k = FindDriveById(src, srcCount, t.Id);
    // Only a target shorter than its source can be too small. Targets without a source partition
    // are not filled and need no room.
    if (k < 0 || !IsPartitionDrive(src[k]) || t.SectorCount >= src[k].SectorCount)
      continue;
    // Must match the skips in the loop of CopyAllPartition: what a style conversion does not copy
    // must not make the copy fail for its size.
    if (!g_KeepPartitionStyle &&
        (IsMsrDrive(src[k]) || (IsEfiSystemDrive(src[k]) && t.SourceStartSector == UINT64_MAX)))
      continue;
    const LogicDRIVE &s = src[k];
    bool fits;
    uint64_t used = s.UsedSectors;
    if (GetPerCopyMethod(s) == kCopyMethodSectors) {
      fits = false; // a sector copy cannot make a volume smaller
      used = s.SectorCount;
    } else {
      // The live free-space figure is preferred because the volume may have filled up since the
      // records were read. It also counts files that are to be left out, so with exclusion on the
      // recorded count stands, as it does when the query fails.
      if (HasDriveLetter(s) && !GetExcludeConfig()->ExclusionEnabled)
        UsedSectorsByLetter(s, &used);
      // An exact fit passes: 600 used sectors go into a target of 600, 601 do not.
      fits = used <= t.SectorCount;
    }
    if (!fits) {
      WriteLog(4,
               "コピー先パーティション%d (%llu, %llu) にコピー元パーティションの使用領域 (%llu "
               "セクター) が入りません。",
               i, U64(t.StartSector), U64(t.SectorCount), U64(used));
      ShowTooSmall();
      return false;
    }
  }
  return true;
}

void AddDiskLines(const char *format, int disk) {
  if (CLogicDiskInfo *info = FindLogicDiskInfo(static_cast<unsigned>(disk))) {
    char line[512];
    std::snprintf(line, sizeof line, format, disk, info->m_Model.c_str());
    AddProgressText(line);
  }
}

} // namespace

void PrepareRawGate(int targetDisk) {
  if (!plat::device::loaded_driver("rawgate")) {
    WriteLog(1, "RawGate ドライバが存在しないため、フィルターの確認と有効化を行いません。");
    return;
  }
  // A wrong filter order is only logged; the driver is told about the target all the same and the
  // copy goes on.
  if (!CheckRawGateFilterOrder())
    WriteLog(4, "RawGate が UpperFilters の PartMgr の直後にありません。");
  (void)NotifyRawGate(targetDisk);
}

// Relies on both partitions having the same length, as the sector copy and the NTFS copy take the
// target's SectorCount as theirs. Zelk_ShortCopyPatition meets this by lowering the target's count
// before it calls here.
int Zelk_CopyPatition(LogicDRIVE *source, LogicDRIVE *target, int method) {
  if (source == nullptr || target == nullptr)
    return 0;
  DiskHandle from = HandleOf(*source), to = HandleOf(*target);
  auto allSectors = [&]() {
    if (CopyAllSectors(from, source->StartSector, to, target->StartSector, target->SectorCount) !=
        1)
      return false;
    WriteLog(1, "全セクターコピーが完了しました。");
    return true;
  };
  if (method == kCopyMethodSectors) {
    WriteLog(1, "全セクターコピーを開始します...");
    if (!allSectors())
      return 0;
    // A sector copy counts as done whatever ChangeBPB answers, while a copy through the file
    // system, at the end of this method, takes over that answer.
    ChangeBPB(target);
    return 1;
  }
  std::vector<uint8_t> boot;
  // The file system is judged from the boot sector on the disk, not from the record's FileSystem
  // field.
  if (!ReadBootSector(*source, boot)) {
    WriteLog(4, "Zelk_CopyPatition: ReadSectors error.");
    return 0;
  }
  int result;
  const char *done;
  switch (FileSystemOfBootSector(boot.data())) {
  case kFsFat32:
    NoteLine("FAT32パーティションのコピーを開始します...");
    result = CopyFat32UsedClusters(from, source->StartSector, to, target->StartSector);
    done = "FAT32パーティションのコピーが完了しました。";
    break;
  case kFsExfat:
    NoteLine("exFATパーティションのコピーを開始します...");
    result = CopyExfatUsedClusters(from, source->StartSector, to, target->StartSector);
    done = "exFATパーティションのコピーが完了しました。";
    break;
  case kFsNtfs:
    if (GetExcludeConfig()->ExclusionEnabled) {
      NoteLine("NTFSパーティションのコピーを除外モードで開始します...");
      result = CopyNTFSWithExclusion(source, target);
    } else {
      NoteLine("NTFSパーティションのコピーを通常モードで開始します...");
      result = CopyNtfsUsedClusters(from, source->StartSector, to, target->StartSector,
                                    target->SectorCount);
    }
    done = "NTFSパーティションのコピーが完了しました。";
    break;
  default:
    WriteLog(3,
             "Zelk_CopyPatition: ファイルシステムが判定できないため全セクターコピーを行います。");
    // Equal lengths make this fallback possible, since a raw copy needs no knowledge of the
    // contents. Zelk_ShortCopyPatition has to refuse an unknown file system instead.
    return allSectors() ? 1 : 0;
  }
  if (result != 1)
    return 0;
  NoteLine(done);
  return ChangeBPB(target);
}

// Takes targets both longer and shorter than the source. A longer one is no error for a sector
// copy: the difference is logged and the copy goes on.
int Zelk_ShortCopyPatition(LogicDRIVE *source, LogicDRIVE *target, int method) {
  if (source == nullptr || target == nullptr)
    return 0;
  DiskHandle from = HandleOf(*source), to = HandleOf(*target);
  if (method == kCopyMethodSectors) {
    if (source->SectorCount != target->SectorCount)
      WriteLog(4,
               "全セクターコピーのセクター数に差異を検出しました。(コピー元: %llu, コピー先: "
               "%llu)",
               U64(source->SectorCount), U64(target->SectorCount));
    // A sector copy keeps the volume's size: it cannot go into a shorter target.
    if (target->SectorCount < source->SectorCount) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      return 0;
    }
    // The source's length is copied, not the target's: from 1000 sectors into 1500, this call
    // writes the first 1000 and never reads past the end of the source partition.
    if (CopyAllSectors(from, source->StartSector, to, target->StartSector, source->SectorCount) !=
        1)
      return 0;
    ChangeBPB(target);
    return 1;
  }
  std::vector<uint8_t> boot;
  if (!ReadBootSector(*source, boot)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  // The FAT32 and exFAT resize copiers get positions and sizes in 512-byte units, while the
  // records count disk sectors. Start, length and used count must all be scaled, or they would
  // disagree on a disk with larger sectors.
  const uint32_t f = UnitsOf(*source);
  const uint64_t sourceStart = source->StartSector * f;
  const uint64_t targetStart = target->StartSector * UnitsOf(*target);
  const uint64_t targetUnits = target->SectorCount * UnitsOf(*target);
  int result;
  const char *done;
  switch (FileSystemOfBootSector(boot.data())) {
  case kFsFat16:
    WriteLog(4, "エラー: リサイズ対象外のファイルシステム(%u)", 1u);
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  case kFsFat32: {
    NoteLine("FAT32パーティションのリサイズコピーを開始します...");
    MainContextScope context;
    result =
        fat32_resize_copy(from, to, sourceStart, targetStart, targetUnits, source->UsedSectors * f);
    done = "FAT32パーティションのリサイズコピーが完了しました。";
    break;
  }
  case kFsExfat: {
    NoteLine("exFATパーティションのリサイズコピーを開始します...");
    MainContextScope context;
    result =
        exfat_resize_copy(from, to, sourceStart, targetStart, targetUnits, source->UsedSectors * f);
    done = "exFATパーティションのリサイズコピーが完了しました。";
    break;
  }
  case kFsNtfs:
    if (target->SectorCount > source->SectorCount &&
        GetSettings()->GetDisableDiskpartExpand() != 1) {
      // Copied at the source's size; DiskPart extends it once the table is written.
      target->SourceSectorCount = target->SectorCount;
      // The wanted size has to be saved in SourceSectorCount before this line overwrites it.
      // Growing from 1000 to 1500 sectors leaves SourceSectorCount 1500 and SectorCount 1000, so
      // the table is built from a record that still has the copied size.
      target->SectorCount = source->SectorCount;
      target->Reserved245 = kPendingDiskpartExtend;
      NoteLine("NTFSパーティションのリサイズコピーを高速化モードで実行します...");
      // The two counts are equal now, which is what the same-size copy needs. It calls ChangeBPB
      // itself, so the common ending below is not needed on this path.
      return Zelk_CopyPatition(source, target, method);
    }
    NoteLine(GetExcludeConfig()->ExclusionEnabled
                 ? "NTFSパーティションのリサイズコピーを除外モードで開始します..."
                 : "NTFSパーティションのリサイズコピーを開始します...");
    // Reached by a shrinking NTFS volume, and by a growing one when extension through DiskPart is
    // switched off in the settings.
    result = ResizeCopyNTFSWithExclusion(source, target);
    done = "NTFSパーティションのリサイズコピーが完了しました。";
    break;
  default:
    WriteLog(4, "エラー: リサイズ対象外のファイルシステム(%u)", 0u);
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  // ChangeBPB runs only after a successful copy, and a failure of either one fails the partition.
  if (result == 1 && ChangeBPB(target)) {
    NoteLine(done);
    SetCopyProgress(100, 100);
    return 1;
  }
  WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
  return 0;
}

// Makes for one pair the checks that CheckTargetBeforeCopy makes for a whole layout, because
// add-copy tasks do not pass through CopyAllPartition.
int CopyTaskPartition(LogicDRIVE *source, LogicDRIVE *target, int method) {
  if (source == nullptr || target == nullptr)
    return 0;
  if (SectorSizeOf(*source) != SectorSizeOf(*target)) {
    WriteLog(4, "CopyTaskPartition: コピー元とコピー先のセクターサイズが異なります。");
    g_CopyAbortedByIoError.store(1);
    return 0;
  }
  if (source->SectorCount == target->SectorCount)
    return Zelk_CopyPatition(source, target, method);
  if (target->SectorCount < source->SectorCount) {
    uint64_t used = source->UsedSectors;
    // Only C to Z are asked for their live usage; a volume with no letter, or with A or B, is
    // judged by its recorded count.
    const char letter = static_cast<char>(source->DriveLetter);
    if (letter >= 'C' && letter <= 'Z')
      UsedSectorsByLetter(*source, &used);
    // A sector copy cannot shrink at all, so any shorter target is refused for it. Otherwise 800
    // used sectors are refused for a target of 600 and accepted for one of 900.
    if (method == kCopyMethodSectors || used > target->SectorCount) {
      ShowTooSmall();
      WriteLog(4, "コピー元パーティションの使用サイズが増大しコピー先パーティションに入りません。"
                  "コピーを続行できません。");
      return 0;
    }
  }
  return Zelk_ShortCopyPatition(source, target, method);
}

// Works in fixed phases: checks that write nothing to the target, the copy loop, the partition
// table, the extension. The caller's arrays are only read; all changes go into local copies.
int CopyAllPartition(LogicDRIVE *source, LogicDRIVE *target) {
  // A copy that is to start from a USB device keeps the running system's page-file list first.
  if (g_IsUsbBootTarget.load() != 0)
    BackupPagingFiles();
  const int sourceCount = std::min(static_cast<int>(g_RunningJob.SourceCount), kMaxLogicDrives);
  if (sourceCount <= 0 || source == nullptr || target == nullptr) {
    ShowMessageBox(CopyRunString(306).c_str(), kMbIconError);
    return 0;
  }
  std::vector<LogicDRIVE> src, tgt;
  try {
    // All 50 records are copied whatever the job's counts say, so both arrays passed in must
    // really be that long.
    src.assign(source, source + kMaxLogicDrives);
    tgt.assign(target, target + kMaxLogicDrives);
  } catch (const std::bad_alloc &) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  if (GetSettings()->IsEwfProtection())
    AddProgressText("EWF方式でパーティションの保護を実行します。\r\n");
  if (GetSettings()->IsCloneMode())
    AddProgressTextById(313);
  PrepareRawGate(g_RunningJob.TargetDisk);
  char line[512];
  // DiskByte is 0x80 plus the disk number, so 0x81 is shown as disk 1.
  std::snprintf(line, sizeof line, CopyRunString(198).c_str(), src[0].DiskByte - 0x80,
                tgt[0].DiskByte - 0x80);
  AddProgressText(line);
  AddDiskLines("コピー元: ディスク %d, %s\r\n", src[0].DiskByte - 0x80);
  AddDiskLines("コピー先: ディスク %d, %s\r\n", tgt[0].DiskByte - 0x80);

  const int targetCount = std::min(static_cast<int>(g_RunningJob.TargetCount), kMaxLogicDrives);
  if (!CheckTargetBeforeCopy(src.data(), sourceCount, tgt.data(), targetCount)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  const bool keep = g_KeepPartitionStyle != 0;
  const bool clone = GetSettings()->IsCloneMode() != 0;
  // The two flags act differently: `stopped` ends the loop and leaves the table unwritten, while
  // `bootSetupFailed` lets the remaining partitions and the table be done and only changes the
  // answer.
  bool stopped = false, bootSetupFailed = false;
  for (int i = 0; i < targetCount && !stopped; ++i) {
    LogicDRIVE &t = tgt[i];
    // Points into the local vector, so every way out of the loop must pass the lines that set both
    // pointers back to null.
    g_CurrentTargetDrive.store(&t);
    // Clears any mark left in the planned record; otherwise a partition copied at full size could
    // be taken for one waiting to be extended.
    t.Reserved245 = 0;
    if (IsFreeSpaceDrive(t)) {
      WriteLog(1, "コピー先パーティション%d (%llu, %llu) のコピーをスキップ(空き領域)", i,
               U64(t.StartSector), U64(t.SectorCount));
      continue;
    }
    if (IsExtendedDrive(t)) {
      WriteLog(1, "コピー先パーティション%d (%llu, %llu) のコピーをスキップ(拡張パーティション)", i,
               U64(t.StartSector), U64(t.SectorCount));
      continue;
    }
    // Paired by Id, not by position: the target may leave out or add partitions, so equal indexes
    // need not mean the same partition.
    const int k = FindDriveById(src.data(), sourceCount, t.Id);
    if (k < 0) {
      WriteLog(1,
               "コピー先パーティション%d (%llu, %llu) のコピーをスキップ(コピー元パーティションな"
               "し)",
               i, U64(t.StartSector), U64(t.SectorCount));
      continue;
    }
    LogicDRIVE &s = src[k];
    g_CurrentSourceDrive.store(&s);
    if (!keep && IsMsrDrive(s)) {
      WriteLog(1,
               "パーティション%d (%llu, %llu) "
               "のコピーをスキップ(変換時のマイクロソフト予約パーティション)",
               i, U64(s.StartSector), U64(s.SectorCount));
      continue;
    }
    // Only an EFI system partition whose target has no source start is left unfilled here; one
    // with a real start is copied like any other partition.
    if (!keep && IsEfiSystemDrive(s) && t.SourceStartSector == UINT64_MAX) {
      WriteLog(1,
               "パーティション%d (%llu, %llu) のコピーをスキップ(変換時のEFIシステムパーティショ"
               "ン)",
               i, U64(s.StartSector), U64(s.SectorCount));
      continue;
    }
    if (!IsPartitionDrive(s)) {
      WriteLog(1, "パーティション%d (%llu, %llu) のコピーをスキップ(有効でないパーティション)", i,
               U64(s.StartSector), U64(s.SectorCount));
      continue;
    }
    SetCopyProgress(0, 100);
    // Starting values only; SetPerCopyInfomation gets both by address. `locked` must then reach
    // either CancelPerCopyInformation or FinishPerCopyInformation, so a new way out of the loop
    // needs one of them.
    int method = kCopyMethodSectors, locked = 0;
    if (!SetPerCopyInfomation(g_SystemDriveLetter.load(), static_cast<int>(g_EwfTempSizeMB), &s,
                              &method, &locked)) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      stopped = true;
      break;
    }
    const int copied = s.SectorCount == t.SectorCount ? Zelk_CopyPatition(&s, &t, method)
                                                      : Zelk_ShortCopyPatition(&s, &t, method);
    if (!copied) {
      // Tested before the abort flag is set below: if the flag is already up the error has been
      // dealt with, and a user's cancel needs no error box.
      if (g_CopyAbortedByIoError.load() == 0 && g_CopyCancelledByUser.load() == 0)
        ShowMessageBox(CopyRunString(199).c_str(), kMbIconError);
      g_CopyAbortedByIoError.store(1);
      CancelPerCopyInformation(&s, locked);
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      stopped = true;
      break;
    }
    SetCopyProgress(100, 100);
    // Done while the source is still prepared, before FinishPerCopyInformation. Only a negative
    // answer is a failure, and it does not stop the copying of the other partitions.
    if (s.FileSystem != kFsRefs && keep && !clone &&
        FixCopiedBootReferences(src.data(), tgt.data(), k, i) < 0)
      bootSetupFailed = true;
    if (!FinishPerCopyInformation(&s, locked)) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      stopped = true;
      break;
    }
    ChangeHead(&t);
    SetCopyProgress(100, 100);
  }
  // The vectors these pointers lead into end with this method, and the progress window reads the
  // pointers.
  g_CurrentSourceDrive.store(nullptr);
  g_CurrentTargetDrive.store(nullptr);
  WriteLog(0, "パーティションデータのコピーを完了");
  // No table is written after a broken copy. The boot set-up flag stays unset, so for a
  // whole-layout job CopyThreadProc goes on to clear the ends of the target.
  if (stopped)
    return 0;
  WriteLog(0, "パーティションテーブルの編成を開始");
  bool tableWritten = false;
  if (keep) {
    // Uses the records as the loop left them: a partition waiting for extension enters the table
    // at its copied size and grows only afterwards.
    tableWritten = CopyMBRTable(src.data(), tgt.data()) != 0;
    if (!tableWritten)
      WriteLog(4, "CopyAllPartition: コピー先のパーティションテーブルを書き込めませんでした。");
  } else {
    tableWritten = BuildTargetPartitionTable(src.data(), tgt.data(), g_TargetIsGpt.load()) != 0;
    if (!tableWritten)
      WriteLog(4, "CopyAllPartition: パーティション形式の変換に失敗しました。");
  }
  // Partitions are extended only inside a table that was written. One that does not grow stays
  // usable at its copied size: reported as such, never as a copy that does not start.
  if (!tableWritten)
    bootSetupFailed = true;
  else if (!ResizePartitionByDiskpart(tgt.data(), targetCount))
    g_CopyExtendFailed.store(1);
  WriteLog(0, "パーティションテーブルの編成を完了");
  // The flag, not the answer 0, tells CopyThreadProc that the data is complete and the target must
  // not be cleared.
  if (bootSetupFailed) {
    g_CopyBootSetupFailed.store(1);
    WriteLog(4, "CopyAllPartition: データはコピーされましたが、ブート設定に失敗しました。");
    return 0;
  }
  return 1;
}
