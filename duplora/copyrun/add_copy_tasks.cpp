// The add copy's task list: recording a dragged partition, and the run of the tasks.
#include "duplora/copyrun/add_copy_tasks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/boot_fixes.h"
#include "duplora/copyengine/diskpart_extend.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/task_delete_disk.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "platform/clock.h"

namespace {

// Room the file system of a partition squeezed into a gap keeps beside its data: 200 MiB.
constexpr uint64_t kSqueezeRoomBytes = 0xC800000;
// Bytes per piece of ZeroSectors.
constexpr uint32_t kZeroPieceBytes = 32768;

const char *const kDeleteLetterText = "[ %c: ] ドライブを削除しています...\r\n"; // 280
const char *const kDeletedLetterText = "[ %c: ] ドライブを削除しました。\r\n";   // 281
// These range texts replace the letter texts when the task has no drive letter. Both numbers must
// be passed as unsigned long long to match %llu.
const char *const kDeleteRangeText =                                             // 278
    "パーティション (オフセット %llu, セクター数 %llu) を削除しています...\r\n";
const char *const kDeletedRangeText = // 279
    "パーティション (オフセット %llu, セクター数 %llu) を削除しました。\r\n";
const char *const kAddRunText = "コピー先ディスクに追加する形でコピーを行います。\r\n"; // 274

// Either sign is enough, the drive test or the EFI type GUID. The recording of a drag and the run
// both use this test, so they agree on which records count as EFI.
bool IsEfiRecord(const LogicDRIVE &d) {
  return IsEfiSystemDrive(d) || GuidEquals(d.TypeGuid, kGuidEfiSystem);
}

// Never answers 0, since Insert_GPT divides byte amounts by the result; an unknown size counts as
// 512.
uint32_t SectorSize(const LogicDRIVE &d) {
  const uint32_t size = GetDriveSectorSize(d);
  return size != 0 ? size : 512;
}

// The format attribute makes the compiler check the arguments against the format, as it does for
// printf.
std::string Printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *format, ...) {
  // Longer results are cut to 1023 bytes plus the terminator, and a cut can fall inside a
  // multibyte character.
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The 128-byte entry of the source's GPT whose first sector is `start`; false when none.
bool ReadSourceGptEntry(DiskHandle disk, uint64_t start, uint8_t *out) {
  uint8_t header[96] = {};
  // 128 entries of 128 bytes each make the 16384 bytes.
  std::unique_ptr<uint8_t[]> entries(new (std::nothrow) uint8_t[16384]());
  if (!entries || ReadGptHeader(disk, header, entries.get()) == 0)
    return false;
  for (int i = 0; i < 128; ++i) {
    const uint8_t *e = entries.get() + i * 128;
    // The entry's first sector is stored at byte 32. It is copied out because the byte buffer
    // promises no alignment for a 64-bit read.
    uint64_t first = 0;
    std::memcpy(&first, e + 32, 8);
    // An entry is in use when its 16-byte type GUID is not all zero. Without this test a start of
    // 0 would match an empty entry.
    bool used = false;
    for (int b = 0; b < 16 && !used; ++b)
      used = e[b] != 0;
    if (used && first == start) {
      std::memcpy(out, e, 128);
      return true;
    }
  }
  return false;
}

// One run of the list: the disks, the count and where it stopped.
class TaskRun {
public:
  // Run fills in the two disk handles before it dispatches a task, so the task methods rely on
  // them being non-null. Each task method answers 1 for success, and Run hands any other answer to
  // Stop.
  explicit TaskRun(int count) : m_Count(count) {}

  int Run();

private:
  int CreateReserved(CopyTaskEntry &entry);
  int DeletePartition(const CopyTaskEntry &entry);
  int ClearReserved(const CopyTaskEntry &entry);
  int EraseTarget();
  int CopyPartition(CopyTaskEntry &entry);
  int Stop(const CopyTaskEntry &entry, int number);

  int m_Count;
  // Taken from the job's drive records by Run; this class does not close them.
  DiskHandle m_Source = nullptr;
  DiskHandle m_Target = nullptr;
  // Set by the first copy task, so the refresh and the wait before copying happen once per run.
  bool m_CopiedBefore = false;
};

// Works through g_CopyTaskList in order and ends at the first task that fails. Tasks already done
// are not undone, so a stopped run can leave the target partly changed.
int TaskRun::Run() {
  CopyJobRecord &job = g_RunningJob;
  // The recorded count is clamped to the size of the drive array before anything is indexed with
  // it.
  const int sourceCount = std::min(int{job.SourceCount}, kMaxLogicDrives);
  if (sourceCount <= 0) {
    ShowMessageBox(kAddSourceEmptyText, kMbIconError);
    return 0;
  }
  if (IsWindowsVersionOrLater(6, 0, 0))
    PrepareRawGate(job.TargetDisk);
  m_Source = ListedDiskHandle(job.Source);
  m_Target = ListedDiskHandle(job.Target);
  if (m_Source == nullptr || m_Target == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  AddProgressText(kAddRunText);
  if (GetSettings()->IsEwfProtection())
    AddProgressText("パーティションの保護にEWF方式を使用します。\r\n");
  if (GetCopyOptions()->IsEfiBootUpdate())
    AddProgressText("EFI システムパーティションのブート設定を更新します。\r\n");
  AddProgressText(Printf(CopyRunString(198).c_str(), static_cast<int>(job.SourceDisk),
                         static_cast<int>(job.TargetDisk)));

  // Only the loop is clamped to the list's capacity; m_Count keeps the requested number for the
  // stop message.
  const int count = std::min(m_Count, kMaxCopyTasks);
  for (int i = 0; i < count; ++i) {
    CopyTaskEntry &entry = g_CopyTaskList[i];
    const int number = i + 1;
    SetCopyProgress(0, 100);
    // Stays 0 for an unknown operation code, so such an entry stops the run like a failed task.
    int ok = 0;
    switch (entry.Operation) {
    case kTaskCreateReserved:
      ok = CreateReserved(entry);
      break;
    case kTaskDelete:
      ok = DeletePartition(entry);
      break;
    case kTaskFormatReserved:
      ok = ClearReserved(entry);
      break;
    case kTaskCopy:
      ok = CopyPartition(entry);
      break;
    case kTaskEraseDisk:
      ok = EraseTarget();
      break;
    default:
      WriteLog(4, "DoCopyPartitionTasl: unknown operation code. (%lu)",
               static_cast<unsigned long>(entry.Operation));
      AddProgressText("不明な操作コードです。\r\n");
      break;
    }
    if (ok != 1)
      return Stop(entry, number);
  }
  UpdateDiskProperties(m_Target);
  return 1;
}

int TaskRun::CreateReserved(CopyTaskEntry &entry) {
  AddProgressText(CopyRunString(189));
  AddProgressText("マイクロソフト予約パーティションを作成しています...\r\n");
  WriteLog(0, "マイクロソフト予約パーティションの作成(Offset = %llu, Size = %llu)\r\n",
           static_cast<unsigned long long>(entry.Start),
           static_cast<unsigned long long>(entry.Length));
  // A reserved partition has no source or target drive record, so both are passed as null;
  // CopyPartition passes both.
  if (InsertPartitionToTable(m_Target, &entry, nullptr, nullptr, 0, 1) == 0) {
    AddProgressText("パーティションの作成に失敗しました。\r\n");
    return 0;
  }
  AddProgressText("パーティションの作成が完了しました。\r\n");
  return 1;
}

// For a delete task the SourceStart and SourceLength fields name the partition on the target that
// is to go, not a range on the source disk. A failed removal adds no line of its own; Stop reports
// it.
int TaskRun::DeletePartition(const CopyTaskEntry &entry) {
  AddProgressText(CopyRunString(189));
  const char letter = entry.DriveLetter;
  const auto start = static_cast<unsigned long long>(entry.SourceStart);
  const auto length = static_cast<unsigned long long>(entry.SourceLength);
  // The line names the partition's length as its sector count.
  AddProgressText(letter != 0 ? Printf(kDeleteLetterText, letter)
                              : Printf(kDeleteRangeText, start, length));
  LoadDiskPartitionTable(m_Target);
  if (RemovePartitionFromTable(m_Target, entry.SourceStart, entry.SourceLength) == 0)
    return 0;
  SetCopyProgress(100, 100);
  AddProgressText(letter != 0 ? Printf(kDeletedLetterText, letter)
                              : Printf(kDeletedRangeText, start, length));
  return 1;
}

// FormatReservedPartition looks the partition up in the target's table, so the task that creates
// it has to come earlier in the list.
int TaskRun::ClearReserved(const CopyTaskEntry &entry) {
  AddProgressText(CopyRunString(189));
  AddProgressText("マイクロソフト予約パーティションをフォーマットしています...\r\n");
  WriteLog(0, "マイクロソフト予約パーティションのフォーマット(Offset = %llu, Size = %llu)\r\n",
           static_cast<unsigned long long>(entry.Start),
           static_cast<unsigned long long>(entry.Length));
  if (FormatReservedPartition(&entry, m_Target) == 0) {
    AddProgressText("パーティションのフォーマットに失敗しました。\r\n");
    return 0;
  }
  AddProgressText("パーティションのフォーマットが完了しました。\r\n");
  return 1;
}

int TaskRun::EraseTarget() {
  AddProgressText(CopyRunString(189));
  AddProgressText(Printf("コピー先ディスク [ディスク %d] を消去しています...\r\n",
                         static_cast<int>(g_RunningJob.TargetDisk)));
  CTaskDeleteDisk task;
  // Operation runs only if Initialize succeeded. The target's style is passed as exactly 0 or 1.
  const int ok = task.Initialize(g_RunningJob.TargetDisk, g_TargetIsGpt.load() != 0 ? 1 : 0) != 0 &&
                 task.Operation() == 1;
  AddProgressText(ok ? "コピー先ディスクの消去に成功しました。\r\n"
                     : "コピー先ディスクの消去に失敗しました。\r\n");
  // Done after a failure too, because an erase that stopped midway may already have changed the
  // disk.
  UpdateDiskProperties(m_Target);
  return ok ? 1 : 0;
}

// Finds the source and target records, protects the source, copies the data, and only then writes
// the table entry. Failures up to the table entry fail the task; a failed extension or boot update
// only sets a flag, and the task still answers 1.
int TaskRun::CopyPartition(CopyTaskEntry &entry) {
  CopyJobRecord &job = g_RunningJob;
  if (!m_CopiedBefore) {
    m_CopiedBefore = true;
    UpdateDiskProperties(m_Target);
    plat::sleep_ms(3000);
  }
  const int sourceCount = std::min(int{job.SourceCount}, kMaxLogicDrives);
  // The source is found by its first sector and then checked by its id. Both must lead to the same
  // record, otherwise the task no longer fits the job's drive list and nothing is copied.
  int j = -1;
  for (int i = 0; i < sourceCount; ++i) {
    if (job.Source[i].StartSector == entry.SourceStart) {
      j = i;
      break;
    }
  }
  if (j < 0 || FindDriveById(job.Source, sourceCount, entry.SourceId) != j) {
    AddProgressText("コピー元パーティションの情報が参照できません。コピーを中止します。\r\n");
    return 0;
  }
  const int targetCount = std::min(int{job.TargetCount}, kMaxLogicDrives);
  // The target record is found by the source's id, which Insert_GPT stored in the task.
  const int k = FindDriveById(job.Target, targetCount, entry.SourceId);
  if (k < 0) {
    AddProgressText("コピー先パーティションの情報が参照できません。コピーを中止します。\r\n");
    return 0;
  }
  LogicDRIVE &source = job.Source[j];

  // The new entry takes the source's own GPT entry (type, attributes, name); without it the
  // type byte decides.
  if (entry.HasSavedGptEntry == 1 &&
      !ReadSourceGptEntry(m_Source, entry.SourceStart, entry.SavedGptEntry)) {
    WriteLog(4, "DoCopyPartitionTasl: コピー元のGPTエントリーが読めません。(%llu)",
             static_cast<unsigned long long>(entry.SourceStart));
    entry.HasSavedGptEntry = 0;
  }

  // Built from the task, not from the target record, so the place and size are those fixed when
  // the partition was dragged.
  LogicDRIVE target{};
  // Disk numbers are kept with an offset of 0x80: disk 1 becomes 0x81.
  target.DiskByte = static_cast<uint8_t>(0x80 + job.TargetDisk);
  target.DiskHandleRef = job.Target[0].DiskHandleRef;
  target.StartSector = entry.Start;
  target.SectorCount = entry.Length;
  target.Id = entry.SourceId;

  int method = 0;
  // Filled by SetPerCopyInfomation. Once that call has succeeded, every way out must hand this
  // value to CancelPerCopyInformation or FinishPerCopyInformation to end the preparation.
  int locked = 0;
  if (SetPerCopyInfomation(g_SystemDriveLetter.load(), static_cast<int>(g_EwfTempSizeMB), &source,
                           &method, &locked) == 0)
    return 0;
  if (CopyTaskPartition(&source, &target, method) == 0) {
    // The general error box is shown only when neither an I/O abort nor a cancel is already
    // recorded. The abort flag is set after this test; set earlier, it would suppress the box.
    if (g_CopyAbortedByIoError.load() == 0 && IsCopyCancelled() == 0)
      ShowMessageBox(CopyRunString(199).c_str(), kMbIconError);
    g_CopyAbortedByIoError.store(1);
    CancelPerCopyInformation(&source, locked);
    return 0;
  }
  ChangeHead(&target);
  // Copied at the source's size for DiskPart to extend: the table entry takes the copied size.
  if (target.Reserved245 == kPendingDiskpartExtend)
    entry.Length = target.SectorCount;

  // Without its table entry the copied partition does not exist on the target: the task fails.
  if (InsertPartitionToTable(m_Target, &entry, &source, &job.Target[k], 0, 1) == 0) {
    WriteLog(4, "FALSE: %s %s %d", "InsertCopyFunc", __PRETTY_FUNCTION__, __LINE__);
    AddProgressText("パーティションの作成に失敗しました。\r\n");
    CancelPerCopyInformation(&source, locked);
    return 0;
  }
  UpdateDiskProperties(m_Target);
  // The data is on the target; a partition DiskPart could not grow stays usable at its copied
  // size, but the run is not reported as complete.
  if (ResizePartitionByDiskpart(&target, 1) == 0)
    g_CopyExtendFailed.store(1);

  // Only a negative answer from the reference fix counts as a failure here. The copied data is
  // kept either way.
  if (GetCopyOptions()->IsEfiBootUpdate()) {
    if (FixCopiedBootReferences(job.Source, job.Target, j, k) < 0)
      g_CopyBootSetupFailed.store(1);
    if (IsEfiRecord(job.Target[k])) {
      AddProgressText("EFI パーティションのブート設定を更新しています...\r\n");
      if (RepairTargetGPTDiskBCD(job.Source, job.Target) == 0)
        g_CopyBootSetupFailed.store(1);
      AddProgressText("EFI パーティションのブート設定を更新しました。\r\n");
    }
  }
  SetCopyProgress(100, 100);
  if (FinishPerCopyInformation(&source, locked) == 1)
    SetCopyProgress(100, 100);
  return 1;
}

// Names the operation code, the task's 1-based number and the requested count, for example task 3
// of 5. Its constant 0 lets Run return it directly as the failed result.
int TaskRun::Stop(const CopyTaskEntry &entry, int number) {
  const std::string text =
      Printf(kTaskStopText, static_cast<unsigned>(entry.Operation), number, m_Count);
  AddProgressText(text);
  ShowMessageBox(text.c_str(), kMbIconError);
  UpdateDiskProperties(m_Target);
  return 0;
}

} // namespace

// Plans a copy without running it: the dragged partition is placed in the layout's gap at index,
// and a copy task is appended for DoCopyPartitionTasl. The checks come before the changes, so a
// refused drag leaves the task list as it was.
int Insert_GPT(LogicDRIVE *layout, int &count, LogicDRIVE &dragged, int index) {
  if (layout == nullptr || index < 0 || index >= count || count > kMaxLogicDrives)
    return 0;
  // All adjustments go to this copy; the caller's dragged record keeps its start and size.
  LogicDRIVE record = dragged;
  record.IsLogical = 0;

  if (g_CopyTaskCount >= kMaxCopyTasks || count >= kMaxLogicDrives) {
    ShowMessageBox(kAddTaskListFullText, kMbIconWarning);
    return 0;
  }
  // Only copy tasks are compared, because a delete task uses the same fields for a range on the
  // target.
  for (int i = 0; i < g_CopyTaskCount; ++i) {
    const CopyTaskEntry &e = g_CopyTaskList[i];
    if (e.Operation == kTaskCopy && e.SourceStart == record.SourceStartSector &&
        e.SourceLength == record.SourceSectorCount) {
      ShowMessageBox(kAddSameSourceTwiceText, kMbIconWarning);
      return 0;
    }
  }

  bool layoutHasEfi = false;
  bool draggedEfi = false;
  for (int i = 0; i < count; ++i) {
    if (!IsEfiRecord(layout[i]))
      continue;
    // Any EFI partition in the layout blocks a second one. One that also carries a source range
    // was itself brought in by a copy, and then the system drive warning is not needed.
    layoutHasEfi = true;
    if (layout[i].SourceStartSector != 0 && layout[i].SourceSectorCount != 0)
      draggedEfi = true;
  }
  if (IsEfiRecord(record) && layoutHasEfi) {
    ShowMessageBox(kAddSecondEfiText, kMbIconError);
    return 0;
  }
  // Decided before the layout changes but shown only once the task is recorded, so a refused drag
  // gives no warning.
  const bool warnSystemDrive = HasWindowsInstallation(record) != 0 && !draggedEfi;

  // The room the gap gives from where the partition is to start (its start may have been moved
  // up to an aligned sector inside the gap).
  const LogicDRIVE &gap = layout[index];
  // The first sector after the gap. It must be computed now, because gap refers to layout[index],
  // which is overwritten below.
  const uint64_t gapEnd = gap.StartSector + gap.SectorCount;
  if (record.StartSector < gap.StartSector || record.StartSector >= gapEnd)
    record.StartSector = gap.StartSector;
  // With a gap of 8192 sectors at 2048, the end is 10240; a start moved up to 4096 leaves 6144
  // sectors.
  const uint64_t room = gapEnd - record.StartSector;
  if (record.SectorCount >= room) {
    if (IsResizableDrive(record) == 0) {
      ShowMessageBox(kAddGapTooSmallText, kMbIconError);
      return 0;
    }
    const uint32_t sectorSize = SectorSize(record);
    // The 200 MiB are 409600 sectors of 512 bytes, or 51200 of 4096 bytes.
    uint64_t needed = record.UsedSectors + kSqueezeRoomBytes / sectorSize;
    // The running Windows drive also needs space for the temporary file. The cast comes first
    // because 4096 MB times 1048576 is already 2^32 and would not fit in 32 bits.
    if (IsRunningWindowsDrive(record))
      needed += static_cast<uint64_t>(g_EwfTempSizeMB) * 1048576 / sectorSize;
    // The room must be strictly larger than the need. This also keeps the free sector subtraction
    // below from wrapping.
    if (needed >= room) {
      ShowMessageBox(kAddGapBelowUsedText, kMbIconWarning);
      WriteLog(4, "差し込みエラー：空き容量が不足しています。(必要：%llu, 対象：%llu)",
               static_cast<unsigned long long>(needed), static_cast<unsigned long long>(room));
      return 0;
    }
    // The squeezed partition takes everything up to the gap's end and replaces the gap record, so
    // the record count does not change here.
    record.SectorCount = room;
    record.NewSectorCount = room;
    record.FreeSectors = room - record.UsedSectors;
    layout[index] = record;
  } else if (InsertDriveAt(layout, count, record, index) == 0) {
    WriteLog(4, "FALSE: %s %s %d", "InsertCopyFunc", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }

  const int gpt = g_TargetIsGpt.load() != 0 ? 1 : 0;
  // The free records no longer match after the insertion. They are rebuilt in place, and count may
  // change with them.
  RebuildFreeSpaceEntries(layout, &count, GetDiskSectorCount(g_TargetDiskNumber, gpt),
                          gpt != 0 && g_AlignFirstPartition == 0 ? 1 : 0);

  // Written one past the last task; the entry joins the list only when the count is raised below.
  CopyTaskEntry &entry = g_CopyTaskList[g_CopyTaskCount];
  std::memset(&entry, 0, sizeof entry);
  entry.Operation = kTaskCopy;
  // Start and Length are the place on the target, SourceStart and SourceLength the range on the
  // source. After a squeeze, Length can be smaller than SourceLength.
  entry.Start = record.StartSector;
  entry.Length = record.SectorCount;
  entry.SourceStart = record.SourceStartSector;
  entry.SourceLength = record.SourceSectorCount;
  entry.TypeCode = record.PartitionType;
  entry.SourceId = record.Id;
  entry.DriveLetter = static_cast<char>(record.DriveLetter);
  // Only a request: CopyPartition reads the source's entry when the task runs, and clears the flag
  // if that fails.
  entry.HasSavedGptEntry = g_SourceIsGpt != 0 ? 1 : 0;
  ++g_CopyTaskCount;

  if (warnSystemDrive)
    ShowMessageBox(g_SourceIsGpt != 0 ? kAddGptSystemDriveText : kAddMbrSystemDriveText,
                   kMbIconWarning);
  return 1;
}

// Adds the GPT-only rule in front of Insert_GPT, which itself checks layout and index.
int InsertPartition(LogicDRIVE *layout, int *count, LogicDRIVE *source, int index) {
  if (count == nullptr || source == nullptr)
    return 0;
  if (g_TargetIsGpt.load() == 0) {
    ShowMessageBox(kAddGptOnlyText, 0);
    return 0;
  }
  return Insert_GPT(layout, *count, *source, index);
}

// Zeroes the whole range, but only for the reserved type and only when the target's table has a
// partition starting there. This keeps a stale task from wiping sectors that belong to no listed
// partition.
int FormatReservedPartition(const CopyTaskEntry *entry, DiskHandle disk) {
  if (entry == nullptr || disk == nullptr || entry->TypeCode != kTaskReservedType)
    return 0;
  if (FindPartitionEntryByStart(disk, entry->Start) == nullptr)
    return 0;
  return ZeroSectors(disk, entry->Start, entry->Length);
}

// Writes zeros in pieces of up to 32768 bytes. A count of 0 succeeds without a write; a failed
// write ends the call and leaves the earlier pieces zeroed.
int ZeroSectors(DiskHandle disk, uint64_t start, uint64_t count) {
  const uint32_t sectorSize = GetSectorSizeOfHandle(disk);
  // These limits keep both perPiece and units at 1 or more. With perPiece at 0 the loop would
  // never advance.
  if (sectorSize == 0 || sectorSize > kZeroPieceBytes || sectorSize % 512 != 0)
    return 0;
  // 64 sectors of 512 bytes, or 8 of 4096 bytes.
  const uint32_t perPiece = kZeroPieceBytes / sectorSize;
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[kZeroPieceBytes]());
  if (!zeros)
    return 0;
  // The volume library's transfers count 512-byte units.
  const uint32_t units = sectorSize / 512;
  for (uint64_t done = 0; done < count;) {
    // The last piece is shorter: 100 sectors of 512 bytes go out as 64 and then 36. The minimum is
    // taken in 64 bits, so narrowing it loses nothing.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(perPiece, count - done));
    // Start, offset and length are all converted: on a 4096-byte disk, sector 10 is unit 80 and a
    // full piece of 8 sectors is 64 units.
    if (mainhost::LibWriteSectors(disk, start * units, done * units, n * units, zeros.get()) == 0)
      return 0;
    done += n;
  }
  return 1;
}

// An empty list counts as success and touches no disk. Otherwise the answer is 1 only when all
// tasks succeeded. The list and its count are not cleared here.
int DoCopyPartitionTasl(int count) {
  if (count <= 0)
    return 1;
  TaskRun run(count);
  return run.Run();
}
