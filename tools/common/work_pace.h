// The time left of a long job of the tools (a clone, a read check, a sector search), worked out
// from the amount the job has done so far and the time that took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class WorkPace {
public:
  // The amount done at `nowMs` (any steady clock in milliseconds). The first report, and any
  // that falls below the last one (the job started its next disk or partition again from
  // zero), starts a new step: its rate is measured from there.
  void Report(uint64_t done, uint64_t nowMs);
  // Milliseconds left until `total` at the step's rate so far, as of the last report; none
  // while the step has done nothing measurable yet.
  std::optional<uint64_t> LeftMs(uint64_t total) const;

private:
  bool started_ = false;
  uint64_t baseDone_ = 0, baseMs_ = 0;
  uint64_t lastDone_ = 0, lastMs_ = 0;
};

// The steady clock in milliseconds, for WorkPace's reports.
uint64_t SteadyNowMs();

// "hh : mm : ss" of a time in milliseconds, rounded up to a whole second (so only a job at its
// end shows "00 : 00 : 00").
std::string HoursMinutesSeconds(uint64_t ms);
