// The time left of a long job from its rate so far.
#include "tools/common/work_pace.h"

#include <chrono>
#include <cstdio>

// Keeps two points of the current step, its first report and its latest, and takes the rate
// between them. Report moves the first point when the amount drops, and LeftMs only reads them.
void WorkPace::Report(uint64_t done, uint64_t nowMs) {
  if (!started_ || done < lastDone_) {
    started_ = true;
    baseDone_ = done;
    baseMs_ = nowMs;
  }
  lastDone_ = done;
  lastMs_ = nowMs;
}

std::optional<uint64_t> WorkPace::LeftMs(uint64_t total) const {
  // Equal amounts would give a rate of zero, and equal times a division by zero.
  if (!started_ || lastDone_ <= baseDone_ || lastMs_ <= baseMs_)
    return std::nullopt;
  // Has to come before the unsigned subtraction below, which would wrap.
  if (lastDone_ >= total)
    return 0;
  // In floating point: sectors times milliseconds outgrow 64 bits on large disks.
  const double rate =
      static_cast<double>(lastDone_ - baseDone_) / static_cast<double>(lastMs_ - baseMs_);
  // From 100 at 0 ms to 300 at 1000 ms the rate is 0.2, so a total of 1300 leaves 5000 ms.
  return static_cast<uint64_t>(static_cast<double>(total - lastDone_) / rate);
}

uint64_t SteadyNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string HoursMinutesSeconds(uint64_t ms) {
  const uint64_t seconds = (ms + 999) / 1000;
  char text[48];
  // Hours are not cut at 24: 100 hours print as "100 : 00 : 00".
  std::snprintf(text, sizeof text, "%02llu : %02llu : %02llu",
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}
