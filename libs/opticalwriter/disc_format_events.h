// The event sinks of a recorder: write and erase progress turned into the registered callbacks.
#pragma once

#include <atomic>
#include <cstdint>

#include "libs/opticalwriter/opticalwriter.h"
#include "libs/opticalwriter/recorder.h"

namespace opticalwriter {

// Receives a recorder's write progress. The callback slot is the library's; it is read at
// every event, so a callback registered or removed between events takes effect at once.
class CDiscFormatDataEvent {
public:
  explicit CDiscFormatDataEvent(const std::atomic<BurnStatusCallback> *callback)
      : callback_(callback) {}
  // Calls the callback (when one is registered) with the action and a record in which only
  // what the action carries is filled: the three times for writing (4) and finalising (5),
  // the sector and buffer values for writing only; everything else 0. Returns 0.
  int32_t Update(const WriteProgress &progress) const;

private:
  const std::atomic<BurnStatusCallback> *callback_;
};

// Receives a recorder's erase progress.
class CDiscFormatEraseEvent {
public:
  explicit CDiscFormatEraseEvent(const std::atomic<EraseStatusCallback> *callback)
      : callback_(callback) {}
  // Calls the callback (when one is registered) with elapsed and expected total seconds.
  int32_t Update(int32_t elapsed, int32_t expectedTotal) const;

private:
  const std::atomic<EraseStatusCallback> *callback_;
};

} // namespace opticalwriter
