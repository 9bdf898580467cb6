// The copy run's shared state and the copy percentage with its abort check.
#include "duplora/copyrun/copy_progress.h"

#include "duplora/app/log.h"

// Holds the job record, flags and counters that the copy worker shares with its callers, and
// passes messages and percentages to the installed sink. StartCopyRun installs the sink before the
// worker starts and removes it after the worker has ended. A copier learns that it must stop from
// the answer of SetCopyProgress or CheckCopyAbort.
std::atomic<uint8_t> g_IgnoreIoErrors{0};
std::atomic<uint32_t> g_CopyAbortedByIoError{0};
std::atomic<uint32_t> g_CopyCancelledByUser{0};
std::atomic<uint32_t> g_CopyErrorCode{0};
std::atomic<uint32_t> g_CopyBootSetupFailed{0};
CopyJobRecord g_RunningJob{};
std::atomic<char> g_SystemDriveLetter{0};
std::atomic<uint32_t> g_CopyReadErrorCount{0};
std::atomic<uint32_t> g_CopyWriteErrorCount{0};
std::atomic<int32_t> g_TargetIsGpt{0};
std::atomic<int32_t> g_ResizeToTarget{0};

namespace {
std::atomic<CopyProgressSink *> g_ProgressSink{nullptr};
} // namespace

void SetCopyProgressSink(CopyProgressSink *sink) {
  // Removing the sink keeps the flags, so they can still be read after the run. The cancel flag is
  // not reset here; StartCopyRun sets it.
  if (sink != nullptr) {
    g_CopyAbortedByIoError.store(0);
    g_CopyErrorCode.store(0);
    g_CopyBootSetupFailed.store(0);
  }
  g_ProgressSink.store(sink);
}

CopyProgressSink *GetCopyProgressSink() { return g_ProgressSink.load(); }

void AppendCopyMessage(const std::string &line) {
  WriteLog(1, ">> %s", line.c_str());
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->AppendMessage(line);
}

int CheckCopyAbort() {
  if (CopyProgressSink *sink = g_ProgressSink.load())
    sink->DispatchPendingMessages();
  return g_CopyAbortedByIoError.load() != 0 || g_CopyCancelledByUser.load() != 0 ? 1 : 0;
}

int IsCopyCancelled() { return g_ProgressSink.load() == nullptr ? 0 : CheckCopyAbort(); }

int SetCopyProgress(uint64_t done, uint64_t total) {
  CopyProgressSink *sink = g_ProgressSink.load();
  if (sink == nullptr)
    return 1;
  // done x 100 can pass 64 bits on large disks counted in bytes.
  int percent = 0;
  // 3 of 8 gives 37, rounded down; a total of 0 gives 0.
  if (total != 0)
    percent =
        done >= total ? 100 : static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
  sink->SetCopyPercent(percent);
  return CheckCopyAbort() ? 0 : 1;
}
