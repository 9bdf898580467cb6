// The copy run: one job carried out on a worker thread while a run host (the progress window,
// or the headless host of tests and unattended copies) shows its lines and percentage, decides
// when the worker starts, and reports the outcome once the worker has been joined.
//
// Road of a run: StartCopyRun copies the job into g_RunningJob, resets the run state and hands
// a CopyRunControl to the host's RunModal. The host calls StartWorker when it is ready; the
// worker (CopyThreadProc) opens both disks, runs RunCopy, zero-fills the target's ends after a
// failed copy, closes the disks and calls the host's OnWorkerFinished as its last act. The host
// then calls JoinWorker, which joins the thread and only then gives the outcome, and does its
// end handling. StartCopyRun joins a worker the host left running before it answers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/sector_io.h"

// How a run ended.
enum class CopyOutcome {
  NotRun,             // the host ended before the worker was started
  Completed,          // every step done, no I/O error passed over
  Failed,             // a step failed (or a disk did not open); the target's ends were cleared
  Cancelled,          // the user cancelled; the target's ends were cleared
  BootSetupFailed,    // the data was copied, the partition table or boot set-up failed
  CopiedWithIoErrors, // the copy went on past read or write errors the user chose to ignore
  NotExtended,        // copied and set up, but a partition stayed at its copied size
};

// A partition of the source that the copy leaves out.
struct DroppedPartition {
  int id = 0;
  char letter = 0;
  uint64_t start = 0;
  uint64_t length = 0;
};

struct CopyRunResult {
  CopyOutcome outcome = CopyOutcome::NotRun;
  int result = 0;            // 1 only for Completed (what the window's result field holds)
  int disksOpened = 0;       // 1 when both disks opened
  uint32_t errorCode = 0;    // g_CopyErrorCode at the end
  uint32_t readErrors = 0;   // checked reads that failed during the run
  uint32_t writeErrors = 0;  // checked writes that failed during the run
  int targetEndsCleared = 0; // 1 when the first and last 63 sectors were zero-filled
  std::vector<DroppedPartition> dropped;
};

// The texts a run's end is reported with; the window and the headless host both use them.
struct CopyOutcomeTexts {
  const char *resultLine;  // level 1 (the boot set-up and I/O error outcomes: level 4)
  const char *reasonLine;  // the stop report's log line; null when there is none
  const char *messageText; // the box the window shows at the end; null for none
};
CopyOutcomeTexts GetCopyOutcomeTexts(CopyOutcome outcome);

// Logs the end of a run as the window's end handling does: the result line, the stop reason and
// the count of failed transfers.
void LogCopyOutcome(const CopyRunResult &result);

class CopyRunHost;

// The host's hold on one run: starts the worker once, joins it, gives its outcome.
class CopyRunControl {
public:
  explicit CopyRunControl(CopyRunHost &host) : host_(host) {}
  ~CopyRunControl();
  CopyRunControl(const CopyRunControl &) = delete;
  CopyRunControl &operator=(const CopyRunControl &) = delete;

  // Starts the worker thread; later calls do nothing. False when it was already started or the
  // thread could not be made (then the run ends as NotRun).
  bool StartWorker();
  bool WorkerStarted() const;
  // Waits for the worker and joins it; answers the run's outcome (NotRun when never started).
  // May be called more than once.
  CopyRunResult JoinWorker();

private:
  CopyRunHost &host_;
  mutable std::mutex mutex_;
  std::mutex joinMutex_; // one joiner at a time
  std::thread worker_;
  bool started_ = false;
  CopyRunResult result_;
};

// What a run reports to. Lines and the percentage arrive through CopyProgressSink (on the
// worker); the host must not touch the disks.
class CopyRunHost : public CopyProgressSink {
public:
  // On the caller of StartCopyRun: starts the worker when the host is ready, waits until the
  // run ended, calls run.JoinWorker() and does its end handling, then returns.
  virtual void RunModal(CopyRunControl &run) = 0;
  // On the worker, as its last act (the window posts itself its close message here).
  virtual void OnWorkerFinished() {}
};

// The host of tests and unattended copies: starts the worker at once, waits for it, logs the
// outcome. Keeps the lines, the last percentage and the outcome for its caller.
class HeadlessCopyRunHost : public CopyRunHost {
public:
  void RunModal(CopyRunControl &run) override;
  void SetCopyPercent(int percent) override;
  void AppendMessage(const std::string &line) override;

  const CopyRunResult &result() const { return result_; }
  std::vector<std::string> messages() const;
  int percent() const;
  // Every percentage reported, in order (repeats dropped).
  std::vector<int> percents() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<int> percents_;
  CopyRunResult result_;
};

// Runs one copy to its end on `host` (null: a headless host). Always 1; the outcome is the
// host's (HeadlessCopyRunHost::result, or the window's end handling). After a stop signal
// (plat::stop_signals) the run is cancelled: a worker not started yet opens no disk.
int StartCopyRun(const CopyJobRecord *job, CopyRunHost *host = nullptr);

// Whether a StartCopyRun call has not returned yet: its host still has the run's end to handle.
bool CopyRunInProgress();

// The worker: opens the job's source and target disks, stores the handles in the job's
// records, reports (level 4 and a progress line) each partition the planning of an unattended
// copy left out, runs RunCopy, clears the target's ends after a failed copy (not after an add-copy
// run, not when only the boot set-up failed), closes the disks and fills `result`. 1 after a
// normal end, 0 when a disk did not open.
unsigned CopyThreadProc(CopyRunResult &result);

// Chooses and runs the copy of g_RunningJob: the add-copy task list, the whole-disk sector
// copy or the partition-by-partition copy. 1 success, 0 failure.
int RunCopy();

// Zero-fills the first and the last 63 sectors of the target disk (its total from the job's
// disk table) and has the system re-read it. Write failures are not reported.
void ClearDiskEnds(DiskHandle disk);

// Sets byte 11 of the running system's "<Windows>\bootstat.dat" to 1; nothing when the file
// cannot be opened.
void ResetBootStatus();

// The procedures the run chooses among. Tests install doubles. A null copy procedure fails the
// run with a level-4 line; without copyTaskCount the run has no add-copy task list (the
// product's: g_CopyTaskCount and DoCopyPartitionTasl), with a count but no doCopyPartitionTasks
// a run with tasks fails.
struct CopyRunProcedures {
  int (*copyAllPartition)(LogicDRIVE *source, LogicDRIVE *target) = nullptr;
  int (*deadCopyAllWithWriter)(LogicDRIVE *source, LogicDRIVE *target) = nullptr;
  int (*copyTaskCount)() = nullptr; // entries of the add-copy task list
  int (*doCopyPartitionTasks)(int count) = nullptr;
};
// Installs procedures for the runs that follow; null restores the product's own.
void SetCopyRunProcedures(const CopyRunProcedures *procedures);
