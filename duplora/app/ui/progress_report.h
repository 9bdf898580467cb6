// What the copy progress window reports besides its controls: the time left of the drive being
// copied, worked out from the same percentage the bar shows, and, where no screen shows the
// window, its lines, its bar's text and the run's result told on stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

// The time left of one copy step (a drive; its percentage starts again for the next one). The
// estimate is made each time the percentage rises, from the rate since the step's first
// percentage, and then counts down with the clock until the next rise: it never grows while the
// percentage stands still. Thread-safe: the worker reports, the window's timer reads.
class CCopyPace {
public:
  // The run's worker starts at `nowMs` (machine milliseconds): the first step starts then.
  void Start(uint64_t nowMs);
  // The copy percentage at `nowMs`. A fall below the last one starts a new step.
  void Report(int percent, uint64_t nowMs);
  // Milliseconds left at `nowMs`; none before the step has made any progress, or once it is
  // at 100 %.
  std::optional<uint64_t> LeftMs(uint64_t nowMs) const;

private:
  mutable std::mutex mutex_;
  uint64_t baseMs_ = 0; // the step's first percentage and its time
  int basePercent_ = 0;
  int percent_ = 0;
  uint64_t estimateAtMs_ = 0; // when the last estimate was made
  std::optional<uint64_t> estimateMs_;
};

// Tells on `out` what a window nobody can see shows, one line each, after the program's name:
// the message box's lines as they come, the copy bar's text when it changed and at least a
// second after the last one told (so a long run writes a line a second at most), and the result.
class CProgressEcho {
public:
  CProgressEcho(std::FILE *out, std::string program);
  // A line of the message box; its line end is dropped, empty lines are not told.
  void Line(const std::string &line);
  // The copy bar's text at `nowMs` (machine milliseconds). `force` tells it whenever it differs
  // from the last one told (the run's last state before its result).
  void Progress(const std::string &barText, uint64_t nowMs, bool force = false);
  // The run's result.
  void Result(const std::string &text);

private:
  void tell(const std::string &text);

  std::FILE *out_;
  std::string program_;
  std::string lastBar_;
  std::optional<uint64_t> lastBarMs_;
};
