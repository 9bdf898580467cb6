// Step texts and stage positions of a build.
#include "rescueforge/app/build_report.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"

namespace {

// Passes a build's texts and stage positions to one listener, and holds the cancel flag. The mutex
// guards the listener and the last position and stays held during listener calls, so a listener
// that posts or unregisters from inside a call would deadlock. Removing it waits for a running
// call to end.
std::mutex g_sinkLock;
BuildReportSink *g_sink = nullptr;
int g_lastStage = INT_MIN;

} // namespace

void SetBuildReportSink(BuildReportSink *sink) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_sink = sink;
}

void PostStepText(const std::string &text) {
  PELogText(1, ">> " + text);
  std::lock_guard<std::mutex> guard(g_sinkLock);
  if (g_sink)
    g_sink->StepText(text, true);
}

void PostStagePosition(int stage, int position) {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  if (!g_sink || position == g_lastStage)
    return;
  g_lastStage = position;
  g_sink->StagePosition(stage, position);
}

void ResetStagePosition() {
  std::lock_guard<std::mutex> guard(g_sinkLock);
  g_lastStage = INT_MIN;
}

std::atomic<bool> &BuildCancelRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

std::string FormatText(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring uses up `copy`, leaving `args` intact for the second pass. An error or an empty
  // result returns an empty string.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}
