// The copy run's shared state (stop flags, error code, ignore-I/O-errors choice, the plan's
// target-style and fit choices) and the copy percentage with its abort check, reported to
// whatever progress window is open.
//
// The flags are read and written by the user-interface thread, the copy worker and the writer
// threads at once, so each is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "duplora/diskmodel/copy_job_record.h"

// 1 once the user chose to go on past I/O errors (set from the job when a run starts).
extern std::atomic<uint8_t> g_IgnoreIoErrors;
// Nonzero once the copy is to stop after an error.
extern std::atomic<uint32_t> g_CopyAbortedByIoError;
// Nonzero once the user cancelled the copy.
extern std::atomic<uint32_t> g_CopyCancelledByUser;
// Result code of the run: 1 temporary file full, 2 a copy step failed, 4 the user stopped
// after a read error, 5 the per-partition preparation failed.
extern std::atomic<uint32_t> g_CopyErrorCode;

// 1 once every partition's data was copied but a boot set-up step of the copy (partition table,
// boot files, boot configuration, drive-letter records) failed: the run then fails without
// wiping what was copied, and reports that the copy does not start as it is.
// Reset with the other flags when a run's window is installed.
extern std::atomic<uint32_t> g_CopyBootSetupFailed;
// 1 when a partition that was to grow after the copy (DiskPart extension) stayed at its copied
// size: the copy starts and works, but the run is not reported as complete. Reset as above.
extern std::atomic<uint32_t> g_CopyExtendFailed;

// The job of the running copy: copied whole when the run starts (before its worker starts) and
// kept until the next run. During the run each record's DiskHandleRef holds the open handle of
// its disk. The worker and the copy procedures read it.
extern CopyJobRecord g_RunningJob;
// Drive letter of the system folder (the drive of the protection's temporary file); set by the
// run on its worker.
extern std::atomic<char> g_SystemDriveLetter;
// Checked sector reads and writes that failed during the run. Reset when a run starts. A copy
// that went on past such failures (errors ignored) is never reported as complete.
extern std::atomic<uint32_t> g_CopyReadErrorCount;
extern std::atomic<uint32_t> g_CopyWriteErrorCount;

// The target layout is GPT. Set by the settings-file reader, the command-line parser and the
// wizard.
extern std::atomic<int32_t> g_TargetIsGpt;
// Fit the copied partitions to the target's size ("/RESIZE", the settings file or the wizard).
extern std::atomic<int32_t> g_ResizeToTarget;

// What the copy run reports to: the progress window implements it and installs itself while it
// is open.
class CopyProgressSink {
public:
  virtual ~CopyProgressSink() = default;
  // The copy percentage, 0..100.
  virtual void SetCopyPercent(int percent) = 0;
  // Lets the window handle its pending input (a click on Cancel) before the flags are read.
  virtual void DispatchPendingMessages() {}
  // One text line of the run for the window's message box (lines carry their own "\r\n").
  // Logging the line is not the sink's job: AppendCopyMessage does it.
  virtual void AppendMessage(const std::string &line) { (void)line; }
  // The source protection of the copy started on that drive letter (0: none): the window
  // watches its temporary area from then on.
  virtual void SetProtectedDrive(char letter) { (void)letter; }
  // The protection of the stored letter may have ended: the window asks for its state again.
  virtual void UpdateProtectionState() {}
};

// Installs (or with null removes) the open progress window. Installing resets the abort flag,
// the error code and the boot set-up flag, as opening a run's window does.
void SetCopyProgressSink(CopyProgressSink *sink);
CopyProgressSink *GetCopyProgressSink();

// Tell the open window, if any, which drive the copy protects and when that may have changed.
void SetCopyProtectedDrive(char letter);
void UpdateCopyProtectionState();

// Logs the line at level 1 with the prefix ">> " and hands it to the open window, if any.
void AppendCopyMessage(const std::string &line);

// The abort check: dispatches the window's pending input, then 1 when the copy is to stop
// (aborted or cancelled), else 0.
int CheckCopyAbort();
// 0 when no window is open, else CheckCopyAbort.
int IsCopyCancelled();
// Shows done x 100 / total percent (0 for a total of 0) and answers 0 when the copy is to stop,
// else 1. Answers 1 without showing anything when no window is open. The percentage stops at 99:
// what was copied may still wait in the system's cache, and 100 % is only shown once the run
// has flushed its target (ReportCopyDurable).
int SetCopyProgress(uint64_t done, uint64_t total);
// Shows 100 %: the run's target was flushed after its last write.
void ReportCopyDurable();

// A line for the progress window (and the log): AppendCopyMessage. Always 1.
int AddProgressText(const std::string &line);
int AddProgressTextById(unsigned id);
int AddProgressMessage(const char *line);

// The copy run's texts by string-table id: the application's table when it has the text, else
// the run's own text of that id (empty for an id the run does not use).
std::string CopyRunString(unsigned id);
