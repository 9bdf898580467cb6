// The job start: the record's build from the drive tables and the copy plan, and the run.
#include "duplora/copyrun/copy_job.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyengine/target_table.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/boot_files.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_run.h"
#include "duplora/copyrun/mounted_devices.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/copyrun/style_conversion.h"
#include "duplora/copyrun/target_erase.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/prompt.h"
#include "platform/stop_signals.h"

namespace {

inline constexpr uint8_t kJobVersion = 3;

// The planned layout's count, kept within the table (a settings file could name more).
int32_t TargetLayoutCount() { return std::clamp<int32_t>(g_TargetLayoutCount, 0, kMaxLogicDrives); }

// Gathers the source disk's records and the target's letters from g_LogicDriveTable and fills
// the record's head and source array. Answers the source count.
int FillJobHead(uint8_t sourceDisk, uint8_t targetDisk, CopyJobRecord *job) {
  g_JobSourceDisk = sourceDisk;
  g_JobTargetDisk = targetDisk;
  int sourceCount = 0;
  int letterCount = 0;
  char letters[kMaxLogicDrives] = {};
  const LogicDRIVE *sourceRecords[kMaxLogicDrives] = {};
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const LogicDRIVE &record = g_LogicDriveTable[i];
    if (record.DiskByte == 0)
      break;
    if (record.DiskByte == 0x80 + sourceDisk)
      sourceRecords[sourceCount++] = &record;
    if (record.DiskByte == 0x80 + targetDisk && record.DriveLetter != 0)
      letters[letterCount++] = static_cast<char>(record.DriveLetter);
  }

  std::memset(job, 0, sizeof *job);
  job->Version = kJobVersion;
  job->SourceDisk = sourceDisk;
  job->SourceCount = sourceCount;
  job->TargetDisk = targetDisk;
  job->TargetCount = std::max<int32_t>(sourceCount, TargetLayoutCount());
  g_JobTargetCount = job->TargetCount;
  job->TargetLetterCount = letterCount;
  std::memcpy(job->TargetLetters, letters, sizeof letters);
  job->GuidClear = static_cast<uint8_t>(g_GuidClear);
  std::memcpy(job->DiskTable, g_LogicDiskTable, sizeof job->DiskTable);
  job->GeometryDiffers = static_cast<uint8_t>(g_GeometryDiffers);
  job->Resize = static_cast<uint8_t>(g_ResizeToTarget.load());
  job->TempFileSizeMB = static_cast<int32_t>(g_EwfTempSizeMB);
  for (int i = 0; i < sourceCount; ++i)
    job->Source[i] = *sourceRecords[i];
  return sourceCount;
}

// The target array from the planned layout (whose records take the target's disk byte) and the
// ignore-I/O-errors byte.
void FillJobTargets(uint8_t targetDisk, CopyJobRecord *job) {
  const int32_t count = TargetLayoutCount();
  const int32_t sourceCount = job->SourceCount;
  job->TargetCount = std::max<int32_t>(sourceCount, count);
  g_JobTargetCount = job->TargetCount;
  for (int32_t i = 0; i < count; ++i) {
    g_TargetLayout[i].DiskByte = static_cast<uint8_t>(0x80 + targetDisk);
    job->Target[i] = g_TargetLayout[i];
  }
  job->IgnoreIoErrors = g_IgnoreIoErrors.load();
}

// The source volumes the run protects, in the run's order of the target records (each once).
std::vector<const LogicDRIVE *> ProtectedSources(const CopyJobRecord &job) {
  // Packed fields are read into values first: a reference to them would be misaligned.
  const int32_t sources = job.SourceCount, targets = job.TargetCount;
  const int sourceCount = std::clamp<int>(sources, 0, kMaxLogicDrives);
  const int targetCount = std::clamp<int>(targets, 0, kMaxLogicDrives);
  std::vector<const LogicDRIVE *> out;
  for (int i = 0; i < targetCount; ++i) {
    const LogicDRIVE &t = job.Target[i];
    if (IsFreeSpaceDrive(t) || IsExtendedDrive(t))
      continue;
    const int k = FindDriveById(job.Source, sourceCount, t.Id);
    if (k >= 0 && NeedsSourceProtection(job.Source[k]) &&
        std::find(out.begin(), out.end(), &job.Source[k]) == out.end())
      out.push_back(&job.Source[k]);
  }
  return out;
}

int RefuseUnprotectedCopy(const LogicDRIVE &source, uint8_t targetDisk) {
  WriteLog(4,
           "コピー元 %c ドライブの保護を開始できないため、コピー先ディスク %d に書き込まずにコピ"
           "ーを中止します。",
           static_cast<char>(source.DriveLetter), targetDisk);
  return 0;
}

} // namespace

int StartJobProtectionAhead(uint8_t sourceDisk, uint8_t targetDisk) {
  auto job = std::make_unique<CopyJobRecord>();
  BuildCopyJob(sourceDisk, targetDisk, job.get());
  const std::vector<const LogicDRIVE *> sources = ProtectedSources(*job);
  if (sources.empty())
    return 1;
  // The protection methods hold one volume at a time (the write filter one volume of a disk, the
  // snapshot service one volume per process), so only the first volume's protection can start
  // now; each later one starts in the run after the erase, and must be known to be able to.
  for (const LogicDRIVE *source : sources)
    if (!CheckProtectionAhead(*source))
      return RefuseUnprotectedCopy(*source, targetDisk);
  if (!StartProtectionAhead(g_SystemDriveLetter.load(), static_cast<int>(g_EwfTempSizeMB),
                            *sources[0]))
    return RefuseUnprotectedCopy(*sources[0], targetDisk);
  return 1;
}

int BuildCopyJob(uint8_t sourceDisk, uint8_t targetDisk, CopyJobRecord *job) {
  const int count = FillJobHead(sourceDisk, targetDisk, job);
  FillJobTargets(targetDisk, job);
  return count;
}

int StartCopyJob(uint8_t sourceDisk, uint8_t targetDisk, CopyRunHost *host) {
  // A reduced plan of an earlier check is never carried into this job.
  std::memset(g_ReducedLayout, 0, sizeof g_ReducedLayout);
  g_ReducedLayoutCount = 0;
  FillJobHead(sourceDisk, targetDisk, &g_PendingJob);

  if (g_CommandLineMode != 0) {
    // "/COPY" and "SCHEDULE" copies are checked and their layout built here; a settings-file
    // copy was checked when its file was read and brings its layout.
    if (g_SettingsFileMode == 0 && !CheckCommandLineCopy(sourceDisk, targetDisk))
      return 1;
    // The erase names its disk by g_TargetDiskNumber: never another disk than the copy's.
    if (g_TargetDiskNumber != targetDisk) {
      RefusalMessage(true,
                     "(コマンドライン) 消去するディスク %d がコピー先ディスク %d と異なります。",
                     g_TargetDiskNumber, targetDisk);
      return 1;
    }
    if (plat::stop_signals::stop_requested())
      return 1; // the program is ending on a stop signal: the target is left as it is
    // The source is guarded and the target asked for before the erase, the first write.
    if (!GuardCopyDisks(sourceDisk, targetDisk))
      return 1;
    // A live source's protection starts before the erase: one that cannot start leaves the
    // target as it was.
    if (!StartJobProtectionAhead(sourceDisk, targetDisk))
      return 1;
    // The target is erased without a question; a refused or failed erase stops the copy, which
    // would otherwise write over what the erase would not touch.
    SetEraseSourceDisk(sourceDisk);
    if (!EraseTargetDisk(g_TargetDiskNumber, 1)) {
      RefusalMessage(
          true, "(コマンドライン) コピー先ディスク %d を消去できないため、コピーを中止します。",
          g_TargetDiskNumber);
      ReleaseProtectionAhead();
      return 1;
    }
    // The copy's target gets its disk signature only now that every check passed.
    if (!EnsureDiskSignature(targetDisk)) {
      RefusalMessage(true, "(コマンドライン) コピー先ディスク %d にディスク署名を書き込めません。",
                     targetDisk);
      ReleaseProtectionAhead();
      return 1;
    }
    std::memcpy(g_PendingJob.DiskTable[targetDisk].Sector0, g_LogicDiskTable[targetDisk].Sector0,
                sizeof g_PendingJob.DiskTable[targetDisk].Sector0);
  } else if (!GuardCopyDisks(sourceDisk, targetDisk)) {
    ReleaseProtectionAhead();
    return 1;
  }

  FillJobTargets(targetDisk, &g_PendingJob);
  CopyJobRecord *run = new (std::nothrow) CopyJobRecord(g_PendingJob);
  if (run == nullptr) {
    WriteLog(4, "FAILED: %s %d", "StartCopyJob", __LINE__);
    ReleaseProtectionAhead();
    return 1;
  }
  // A same-style GPT copy rewrites the copy's BCD stores after its table is written.
  InstallTargetGptBcdRewrite();
  StartCopyRun(run, host);
  delete run;
  // A run that stopped before the volume protected ahead leaves that protection to end here.
  ReleaseProtectionAhead();
  return 1;
}

int CompareDiskGeometry(int sourceDisk, int targetDisk) {
  g_GeometryDiffers = 0;
  if (g_DeadCopy == 1) {
    g_GeometryDiffers = 1;
    return 1;
  }
  if (sourceDisk < 0 || sourceDisk >= kMaxLogicDisks || targetDisk < 0 ||
      targetDisk >= kMaxLogicDisks)
    return 1;
  const LogicDISK &source = g_LogicDiskTable[sourceDisk];
  const LogicDISK &target = g_LogicDiskTable[targetDisk];
  if (source.SectorsPerTrack != target.SectorsPerTrack ||
      source.TracksPerCylinder != target.TracksPerCylinder)
    g_GeometryDiffers = 1;
  return 1;
}

int EnsureJobTargetSignature(CopyJobRecord *job) {
  if (job == nullptr || job->TargetDisk >= kMaxLogicDisks)
    return 1;
  uint8_t *signature = job->DiskTable[job->TargetDisk].Sector0 + 440;
  if (signature[0] == 0 && signature[1] == 0 && signature[2] == 0 && signature[3] == 0) {
    plat::Guid guid;
    GenerateGuid(&guid);
    // Data1 is stored least significant byte first.
    std::memcpy(signature, guid.bytes.data(), 4);
  }
  return 1;
}

namespace {

// Opens the disks of the pending job's first source and target records into their handle
// fields. False (nothing left open) when either does not open.
bool OpenPendingJobDisks(DiskHandle *source, DiskHandle *target) {
  LogicDRIVE &from = g_PendingJob.Source[0];
  LogicDRIVE &to = g_PendingJob.Target[0];
  *source = from.DiskByte >= 0x80 ? OpenPhysicalDrive(from.DiskByte - 0x80u) : nullptr;
  *target = to.DiskByte >= 0x80 ? OpenPhysicalDrive(to.DiskByte - 0x80u) : nullptr;
  if (*source == nullptr || *target == nullptr) {
    ClosePhysicalDrive(*source);
    ClosePhysicalDrive(*target);
    return false;
  }
  from.DiskHandleRef = reinterpret_cast<uintptr_t>(*source);
  to.DiskHandleRef = reinterpret_cast<uintptr_t>(*target);
  return true;
}

void ClosePendingJobDisks(DiskHandle source, DiskHandle target) {
  ClosePhysicalDrive(source);
  ClosePhysicalDrive(target);
  g_PendingJob.Source[0].DiskHandleRef = 0;
  g_PendingJob.Target[0].DiskHandleRef = 0;
}

// The frame of a pending job's finishing steps: nothing to do without a Windows partition;
// otherwise both disks are opened, `steps` run on the job's records (and the target's handle),
// and the disks are closed again whatever the steps answered.
template <typename Steps> int FinishPendingJob(Steps steps) {
  if (g_WindowsPartitionIndex == -1)
    return 1;
  DiskHandle source = nullptr, target = nullptr;
  if (!OpenPendingJobDisks(&source, &target))
    return 0;
  const bool ok = steps(g_PendingJob.Source, g_PendingJob.Target, target);
  ClosePendingJobDisks(source, target);
  return ok ? 1 : 0;
}

} // namespace

int FinishJobTargetGpt() {
  return FinishPendingJob([](LogicDRIVE *from, LogicDRIVE *to, DiskHandle target) {
    int ok = WriteEspOnlyGptTable(to, 1);
    if (!ok) {
      WriteLog(4, "%s", "パーティションを作成失敗");
      plat::message("パーティションを作成失敗", "エラー情報!", plat::Icon::Error);
    }
    ok = ok && FormatTargetEsp(from, to);
    ok = ok && CopyDestSysFile(from, to);
    // The ESP's own type comes back whatever happened after its entry was written.
    ok = RestoreEspPartitionType(to) && ok;
    UpdateDiskProperties(target);
    return ok != 0;
  });
}

int FinishJobTargetMbr() {
  return FinishPendingJob([](LogicDRIVE *from, LogicDRIVE *to, DiskHandle) {
    int ok = WriteActiveMbrEntry(from, to);
    ok = ok && FormatSystemReservedPartition(to);
    ok = ok && CopyDestSysFile(from, to);
    ForgetTargetMountedDevices(to);
    return ok != 0;
  });
}
