// How a build reports: step texts and stage positions reach the progress window (when one
// listens) and the log; the build's cooperative cancel request.
#pragma once

#include <atomic>
#include <string>

// The stage messages of the progress window, with their message numbers.
inline constexpr int WM_STAGE_DOWNLOAD = 2025;
inline constexpr int WM_STAGE_INSTALL = 2026;
inline constexpr int WM_STAGE_CUSTOMIZE = 2027;
inline constexpr int WM_STAGE_MEDIA = 2028;
inline constexpr int WM_STAGE_UNINSTALL = 2029;

// Where a build's reports go. Called on the build worker's thread; an implementation passes
// them on to its own thread (the window's) without waiting for it.
class BuildReportSink {
public:
  virtual ~BuildReportSink() = default;
  virtual void StepText(const std::string &text, bool lineBreak) = 0;
  virtual void StagePosition(int stage, int position) = 0;
};

// Sets (or, with null, removes) the listener. The caller keeps it alive until it is removed.
void SetBuildReportSink(BuildReportSink *sink);

// Logs ">> " and the text at level 1 and hands the whole text to the listener, if any; the text
// is never cut and never used as a format.
void PostStepText(const std::string &text);
// Hands a stage position to the listener when it differs from the last value posted for any
// stage (one value remembered for all five).
void PostStagePosition(int stage, int position);
// Forgets the remembered stage value (a new build begins).
void ResetStagePosition();

// The build's cancel request: set by the progress window, read by the worker's long steps,
// which stop at their next safe point.
std::atomic<bool> &BuildCancelRequested();
