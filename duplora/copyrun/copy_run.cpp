// The copy run: worker thread, copy choice, clean-up of a failed target, outcome and hosts.
#include "duplora/copyrun/copy_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/used_cluster_copy.h"
#include "duplora/copyrun/add_copy_tasks.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/letters.h"
#include "platform/source_guard.h"
#include "platform/stop_signals.h"
#include "platform/storage.h"

namespace {

// Runs one copy job on a worker thread and turns its end into an outcome. StartCopyRun puts the
// job into g_RunningJob, resets the shared flags, installs the host as progress sink and lets the
// host's RunModal drive a CopyRunControl. The worker, CopyThreadProc, guards the source, opens
// both disks and calls RunCopy, which picks a procedure from the replaceable table; it then
// flushes the target, clears its ends after some failures and derives the outcome. Job record and
// flags are process-wide, so one run must end before the next starts.
CopyRunProcedures ProductProcedures() {
  CopyRunProcedures procedures;
  procedures.copyAllPartition = CopyAllPartition;
  procedures.deadCopyAllWithWriter = DeadCopyAllWithWriter;
  procedures.copyTaskCount = [] { return static_cast<int>(g_CopyTaskCount); };
  procedures.doCopyPartitionTasks = DoCopyPartitionTasl;
  return procedures;
}

// StartCopyRun calls that have not returned yet.
std::atomic<int> g_CopyRunsInProgress{0};

std::mutex g_ProceduresMutex;
CopyRunProcedures g_Procedures = ProductProcedures();

// Hands out a copy, so the mutex is not held while a procedure runs and a later
// SetCopyRunProcedures cannot change the table under its user.
CopyRunProcedures CurrentProcedures() {
  std::lock_guard<std::mutex> lock(g_ProceduresMutex);
  return g_Procedures;
}

// A table without a counter means no add-copy tasks, which leads RunCopy to the whole-layout copy.
int CopyTaskCount(const CopyRunProcedures &procedures) {
  return procedures.copyTaskCount != nullptr ? procedures.copyTaskCount() : 0;
}

uint64_t HandleField(DiskHandle handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// Stores the handle in the first `count` records (at most 50).
void StoreHandle(LogicDRIVE *records, int32_t count, DiskHandle handle) {
  for (int32_t i = 0; i < count && i < kMaxLogicDrives; ++i)
    records[i].DiskHandleRef = HandleField(handle);
}

// Accepts null so that a half-failed opening can close both handles alike. The flush answer is not
// needed here: for a successful copy the worker has already checked the target's flush.
void CloseDisk(DiskHandle handle) {
  if (handle == nullptr)
    return;
  (void)handle->flush();
  ClosePhysicalDrive(handle);
}

const char *const kHeadsDifferText = "ヘッド数が異なるためコピーできません。";

// One line for a partition the copy leaves out.
std::string DroppedLine(const DroppedPartition &p) {
  char line[256];
  std::snprintf(line, sizeof line,
                "コピー先に入らないためコピーしないパーティション: ID %d, %c%s (%llu, %llu)", p.id,
                p.letter != 0 ? p.letter : '-', p.letter != 0 ? ":" : "",
                static_cast<unsigned long long>(p.start),
                static_cast<unsigned long long>(p.length));
  return line;
}

// The source partitions that the planning of an unattended copy left out of the job's target.
std::vector<DroppedPartition> DroppedOfJob(const CopyJobRecord &job) {
  std::vector<DroppedPartition> dropped;
  const int count = std::min(g_DroppedPartitionCount, kMaxLogicDrives);
  for (int i = 0; i < count; ++i) {
    const LogicDRIVE &record = g_DroppedPartitions[i];
    // The list may hold records of another disk than this job's source. For source disk 1 only
    // records with DiskByte 0x81 are taken.
    if (record.DiskByte != 0x80 + job.SourceDisk)
      continue;
    dropped.push_back(
        {record.Id, static_cast<char>(record.DriveLetter), record.StartSector, record.SectorCount});
  }
  return dropped;
}

} // namespace

// Null puts the product's own procedures back. Both cases replace the whole table, so an entry
// left empty in a given table is not filled from the old one.
void SetCopyRunProcedures(const CopyRunProcedures *procedures) {
  std::lock_guard<std::mutex> lock(g_ProceduresMutex);
  g_Procedures = procedures != nullptr ? *procedures : ProductProcedures();
}

// ---- Outcome --------------------------------------------------------------------------------

CopyOutcomeTexts GetCopyOutcomeTexts(CopyOutcome outcome) {
  static const char *const kNotCompleted = "コピーを完了できませんでした。";
  switch (outcome) {
  case CopyOutcome::Completed:
    // The only outcome without a reason and a message: whoever uses these texts has to test both
    // for null, as LogCopyOutcome does with the reason.
    return {"コピーに成功しました。", nullptr, nullptr};
  case CopyOutcome::Cancelled:
    return {kNotCompleted, "ユーザーの要求によりコピーを中止しました。", "コピーを中止しました。"};
  case CopyOutcome::BootSetupFailed:
    return {kNotCompleted,
            "データのコピーは完了しましたが、パーティションテーブルまたは起動の設定に失敗しました"
            "。",
            "データのコピーは完了しましたが、パーティションテーブルまたは起動の設定に失敗しました"
            "。\nコピー先ディスクはこのままでは起動できません。"};
  case CopyOutcome::CopiedWithIoErrors:
    return {kNotCompleted, "読み取りまたは書き込みのエラーを無視してコピーを続行しました。",
            "コピーは終了しましたが、読み取りまたは書き込みのできなかったセクターがあります。\nそ"
            "の部分のデータは正しくコピーされていません。"};
  case CopyOutcome::NotExtended:
    return {kNotCompleted, "データのコピーは完了しましたが、パーティションの拡大に失敗しました。",
            "データのコピーは完了しましたが、パーティションの拡大に失敗しました。\nパーティショ"
            "ンはコピー時のサイズのまま使用できます。\nWindows の「ディスクの管理」から拡大を実行し"
            "てください。"};
  case CopyOutcome::NotRun:
    return {kNotCompleted, "コピーを開始できませんでした。", "コピーを開始できませんでした。"};
  case CopyOutcome::Failed:
    break;
  }
  return {kNotCompleted, "コピーの途中でエラーが発生しました。",
          "コピーの途中でエラーが発生しました。"};
}

// A cancel is the user's wish and is logged at level 1, other reasons at level 4. The error counts
// are added whatever the outcome, so a cancelled copy still shows them.
void LogCopyOutcome(const CopyRunResult &result) {
  const CopyOutcomeTexts texts = GetCopyOutcomeTexts(result.outcome);
  WriteLog(1, "%s", texts.resultLine);
  if (texts.reasonLine != nullptr)
    WriteLog(result.outcome == CopyOutcome::Cancelled ? 1 : 4, "%s", texts.reasonLine);
  if (result.readErrors + result.writeErrors != 0)
    WriteLog(4, "コピー中のエラー: 読み取り %u 回, 書き込み %u 回", result.readErrors,
             result.writeErrors);
}

// ---- Worker ---------------------------------------------------------------------------------

void ResetBootStatus() {
  auto windows = plat::letters::windows_folder();
  if (!windows)
    return;
  auto path = ResolveProgramPath(*windows + "\\bootstat.dat", plat::fs::Access::Write);
  if (!path)
    return;
  std::FILE *file = std::fopen(path->c_str(), "r+b");
  if (file == nullptr)
    return;
  // The file was opened with "r+b", which neither creates nor truncates it, so this single byte is
  // all that changes. Every failure on the way just returns, and the copy goes on without this
  // step.
  if (std::fseek(file, 11, SEEK_SET) == 0)
    std::fputc(1, file);
  std::fclose(file);
}

// Overwrites 63 sectors at each end of the disk. The MBR and the primary GPT lie at the start and
// the GPT's backup at the end, so clearing only the start would leave a table that could be
// restored.
void ClearDiskEnds(DiskHandle disk) {
  const uint32_t sectorSize = GetSectorSizeOfHandle(disk);
  constexpr uint64_t kSectors = 63;
  uint8_t *zeros = new (std::nothrow) uint8_t[kSectors * sectorSize]();
  if (zeros == nullptr)
    return;
  WritePhysicalDriverSector(disk, 0, kSectors, zeros, sectorSize);
  const uint8_t target = g_RunningJob.TargetDisk;
  const uint64_t total = target < kMaxLogicDisks ? g_RunningJob.DiskTable[target].TotalSectors : 0;
  // With fewer than 126 sectors the two ranges would overlap. An unknown total is 0 and is stopped
  // here too, before the subtraction could wrap to a position far past the disk.
  if (total >= 2 * kSectors)
    WritePhysicalDriverSector(disk, total - kSectors, kSectors, zeros, sectorSize);
  delete[] zeros;
  UpdateDiskProperties(disk);
}

// Chooses the procedure in a fixed order: add-copy tasks first, then the whole-disk or
// whole-layout copy by the disks' geometry. Any answer of a procedure other than 1 becomes 0.
int RunCopy() {
  ResetBootStatus();
  // This and the drive letter below must be set before any procedure starts, as CopyAllPartition
  // hands both to SetPerCopyInfomation for each partition it copies.
  g_EwfTempSizeMB = static_cast<uint32_t>(g_RunningJob.TempFileSizeMB);
  g_SystemDriveLetter.store(GetSystemDriveLetter());

  const CopyRunProcedures procedures = CurrentProcedures();
  // Any waiting task takes the whole run; the job's own source and target arrays are then not
  // handed to a procedure.
  if (const int tasks = CopyTaskCount(procedures); tasks != 0) {
    if (procedures.doCopyPartitionTasks == nullptr) {
      WriteLog(4, "FAILED: %s %d", "RunCopy", __LINE__);
      return 0;
    }
    return procedures.doCopyPartitionTasks(tasks) == 1 ? 1 : 0;
  }

  CopyJobRecord &job = g_RunningJob;
  LogicDRIVE *source = job.Source;
  LogicDRIVE *target = job.Target;
  auto copyAll = [&]() {
    if (procedures.copyAllPartition == nullptr) {
      WriteLog(4, "FAILED: %s %d", "RunCopy", __LINE__);
      return 0;
    }
    return procedures.copyAllPartition(source, target) == 1 ? 1 : 0;
  };

  // The disk numbers are checked before they index the table; one out of range counts as different
  // heads. 255 against 255 is the same, 255 against 240 is not.
  const bool sameHeads = job.SourceDisk < kMaxLogicDisks && job.TargetDisk < kMaxLogicDisks &&
                         job.DiskTable[job.SourceDisk].TracksPerCylinder ==
                             job.DiskTable[job.TargetDisk].TracksPerCylinder;
  if (job.GeometryDiffers != 0 || sameHeads) {
    // The whole-disk writer needs both Windows PE and g_DeadCopy 1; in every other case the
    // partitions are copied one by one.
    if (g_IsWindowsPE == 0 || g_DeadCopy != 1)
      return copyAll();
    if (procedures.deadCopyAllWithWriter == nullptr) {
      WriteLog(4, "FAILED: %s %d", "RunCopy", __LINE__);
      return 0;
    }
    return procedures.deadCopyAllWithWriter(source, target) == 1 ? 1 : 0;
  }
  if (job.Resize != 0) {
    // Reached only when the heads differ and the job's geometry flag is not set. Then a resizing
    // job is refused, while one that keeps its sizes is still copied.
    ErrorMessageBox("%s", kHeadsDifferText);
    return 0;
  }
  return copyAll();
}

// Answers 0 when the run ended before any copying and 1 once RunCopy has been called, even if the
// copy failed. Success has to be read from `result`, which each early return fills in for itself.
unsigned CopyThreadProc(CopyRunResult &result) {
  result = CopyRunResult{};
  CopyJobRecord &job = g_RunningJob;

  // A stop signal that came before the worker started: nothing is opened, nothing written.
  if (plat::stop_signals::stop_requested()) {
    g_CopyCancelledByUser.store(1);
    WriteLog(4, "CopyThreadProc: %s により開始前に中止しました。",
             plat::stop_signals::name_of(plat::stop_signals::stop_signal()));
    result.outcome = CopyOutcome::Cancelled;
    result.errorCode = g_CopyErrorCode.load();
    return 0;
  }

  // A copy onto its own source would write the source: refused before either disk opens.
  if (job.SourceDisk == job.TargetDisk) {
    WriteLog(4, "CopyThreadProc: コピー元とコピー先が同じディスク %d です。", job.SourceDisk);
    result.outcome = CopyOutcome::Failed;
    result.errorCode = g_CopyErrorCode.load();
    return 0;
  }

  // The source is read-only to every layer from here on, whoever prepared the run; a write the
  // guard refuses fails the run below, whether or not the step that tried it noticed.
  plat::storage::set_guard_log([](const std::string &line) { WriteLog(4, "%s", line.c_str()); });
  if (!plat::storage::guard_source(job.SourceDisk)) {
    WriteLog(4, "CopyThreadProc: コピー元ディスク %d を書き込みから保護できません。",
             job.SourceDisk);
    result.outcome = CopyOutcome::Failed;
    result.errorCode = g_CopyErrorCode.load();
    return 0;
  }
  // The counter runs on over the life of the process, so the difference is what belongs to this
  // run: 5 before and 7 after means 2 refused writes.
  const uint64_t refusedBefore = plat::storage::refused_guarded_writes();

  DiskHandle source = OpenPhysicalDrive(job.SourceDisk);
  // Write-through would make every write of the copy wait for the disk; the target's cache is
  // flushed once at the end instead, before the copy counts as done.
  DiskHandle target = OpenPhysicalDriveCached(job.TargetDisk);
  if (source == nullptr || target == nullptr) {
    WriteLog(4, "CopyThreadProc: ディスク %d をオープンできません。",
             source == nullptr ? job.SourceDisk : job.TargetDisk);
    // Either handle may be null here. The target's ends are not cleared, as nothing has been
    // written yet.
    CloseDisk(source);
    CloseDisk(target);
    result.outcome = CopyOutcome::Failed;
    result.errorCode = g_CopyErrorCode.load();
    return 0;
  }
  result.disksOpened = 1;
  result.dropped = DroppedOfJob(job);
  for (const DroppedPartition &p : result.dropped) {
    WriteLog(4, "%s", DroppedLine(p).c_str());
    AppendCopyMessage(DroppedLine(p) + "\r\n");
  }
  // Must come before RunCopy: the copy procedures find their disks only through DiskHandleRef in
  // the records.
  StoreHandle(job.Source, job.SourceCount, source);
  StoreHandle(job.Target, job.TargetCount, target);

  WriteLog(1, "コピーを開始します...");
  int copied = RunCopy();
  WriteLog(1, "コピーを終了しました。");
  // Data still in the target's cache does not count as copied, so a failed flush turns a good copy
  // into a failed one, which can also lead to the clearing below.
  if (copied == 1 && !target->flush()) {
    WriteLog(4, "CopyThreadProc: コピー先ディスク %d のフラッシュに失敗しました。", job.TargetDisk);
    copied = 0;
  }

  // A copy whose data is all on the target but whose table or boot set-up failed is kept: the
  // user may still repair its boot; any other failed copy loses its table so that no
  // half-written target is taken for a good one.
  const uint64_t refused = plat::storage::refused_guarded_writes() - refusedBefore;
  if (refused != 0) {
    WriteLog(4, "CopyThreadProc: コピー元ディスク %d への書き込みが %llu 回拒否されました。",
             job.SourceDisk, static_cast<unsigned long long>(refused));
    copied = 0;
  }
  // Only now is every byte of the copy on the target's medium.
  if (copied == 1)
    ReportCopyDurable();
  const bool bootSetupFailed = g_CopyBootSetupFailed.load() != 0;
  // A job of add-copy tasks is left out because its target already holds other partitions, and
  // clearing the ends would take their table away as well.
  if (copied != 1 && CopyTaskCount(CurrentProcedures()) == 0 && !bootSetupFailed) {
    ClearDiskEnds(target);
    result.targetEndsCleared = 1;
  }

  CloseDisk(source);
  CloseDisk(target);
  // The handles are closed now; the records in g_RunningJob outlive this method and must not keep
  // them.
  StoreHandle(job.Source, job.SourceCount, nullptr);
  StoreHandle(job.Target, job.TargetCount, nullptr);

  result.errorCode = g_CopyErrorCode.load();
  result.readErrors = g_CopyReadErrorCount.load();
  result.writeErrors = g_CopyWriteErrorCount.load();
  // The first match wins, so the order is a ranking. A cancelled copy also has `copied` 0 and
  // would be reported as Failed if that were tested first; a run with 3 ignored read errors and a
  // failed extension is reported as CopiedWithIoErrors.
  if (bootSetupFailed)
    result.outcome = CopyOutcome::BootSetupFailed;
  else if (g_CopyCancelledByUser.load() != 0)
    result.outcome = CopyOutcome::Cancelled;
  else if (copied != 1 || refused != 0 || g_CopyAbortedByIoError.load() != 0)
    result.outcome = CopyOutcome::Failed;
  else if (result.readErrors + result.writeErrors != 0)
    result.outcome = CopyOutcome::CopiedWithIoErrors;
  else if (g_CopyExtendFailed.load() != 0)
    result.outcome = CopyOutcome::NotExtended;
  else
    result.outcome = CopyOutcome::Completed;
  // Stricter than `copied`: a copy with ignored errors or a partition that did not grow gives 0
  // here, although its target was kept.
  result.result = result.outcome == CopyOutcome::Completed ? 1 : 0;
  return 1;
}

// ---- Run control and hosts ------------------------------------------------------------------

CopyRunControl::~CopyRunControl() { JoinWorker(); }

// Starts at most one worker per control; a second call answers false. If the thread cannot be
// made, started_ stays false and the call may be repeated.
bool CopyRunControl::StartWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_)
    return false;
  try {
    worker_ = std::thread([this] {
      CopyRunResult result;
      CopyThreadProc(result);
      {
        // Locked because JoinWorker and WorkerStarted use the same mutex from other threads. The
        // worker fills a local result first, so the lock is not held during the copy.
        std::lock_guard<std::mutex> done(mutex_);
        result_ = result;
      }
      // Called after the lock is released, so the host may ask WorkerStarted from here. It must
      // not call JoinWorker, as this is still the worker's own thread and would be joining itself.
      host_.OnWorkerFinished();
    });
  } catch (const std::system_error &) {
    return false;
  }
  started_ = true;
  return true;
}

bool CopyRunControl::WorkerStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

// May be called repeatedly and from several threads: joinMutex_ lets one caller join, and later
// ones find nothing to join and read the stored result. If no worker was started, the answer is
// the initial result_.
CopyRunResult CopyRunControl::JoinWorker() {
  std::lock_guard<std::mutex> joining(joinMutex_);
  // mutex_ must not be held while waiting here: the worker needs it to store its result, and both
  // threads would wait for ever.
  if (worker_.joinable())
    worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

void HeadlessCopyRunHost::RunModal(CopyRunControl &run) {
  // The answer is not tested: if the thread could not start, JoinWorker returns at once with the
  // initial result, and that is what gets logged.
  run.StartWorker();
  result_ = run.JoinWorker();
  LogCopyOutcome(result_);
}

void HeadlessCopyRunHost::SetCopyPercent(int percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only changes are kept: 10, 10, 11 is stored as 10, 11. The worker writes this list while other
  // threads may read it, hence the lock.
  if (percents_.empty() || percents_.back() != percent)
    percents_.push_back(percent);
}

void HeadlessCopyRunHost::AppendMessage(const std::string &line) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(line);
}

std::vector<std::string> HeadlessCopyRunHost::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

int HeadlessCopyRunHost::percent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return percents_.empty() ? 0 : percents_.back();
}

std::vector<int> HeadlessCopyRunHost::percents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return percents_;
}

// Returns only after the worker has ended. The answer is 1 even for a null job or a failed copy,
// so callers learn the outcome from the host.
int StartCopyRun(const CopyJobRecord *job, CopyRunHost *host) {
  if (job == nullptr)
    return 1;
  HeadlessCopyRunHost headless;
  CopyRunHost &runHost = host != nullptr ? *host : headless;

  g_CopyRunsInProgress.fetch_add(1);
  // The run works on its own copy, so the handles stored in the records during the run do not
  // reach the caller's job.
  std::memcpy(&g_RunningJob, job, sizeof g_RunningJob);
  g_IgnoreIoErrors.store(job->IgnoreIoErrors);
  // A stop signal cancels this run too, whenever it came.
  g_CopyCancelledByUser.store(plat::stop_signals::stop_requested() ? 1 : 0);
  g_CopyReadErrorCount.store(0);
  g_CopyWriteErrorCount.store(0);
  // Installing the host resets the abort flag, the error code and the boot set-up flag.
  SetCopyProgressSink(&runHost);
  {
    // Lives in a block of its own so that its destructor joins the worker before the sink is
    // removed, even if the host returned early. A worker outliving the block would report to a
    // host that may be gone.
    CopyRunControl control(runHost);
    runHost.RunModal(control);
    control.JoinWorker();
  }
  SetCopyProgressSink(nullptr);
  g_CopyRunsInProgress.fetch_sub(1);
  return 1;
}

bool CopyRunInProgress() { return g_CopyRunsInProgress.load() != 0; }
