// The virtual clock of the device-stack model.
//
// System time counts 100-nanosecond units since 1601-01-01 UTC, as a driver reads it. It starts
// at the real time of its first use and moves only when told: a driver's timed waits advance it
// instead of sleeping, so a test of a timeout or a periodic task runs at once and sees exact
// times. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat::kernel {

// 100-ns units per second, and from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksTo1970 = 116'444'736'000'000'000;

class VirtualClock {
public:
  // The current system time.
  int64_t now() const;
  // Sets the time (tests).
  void set(int64_t ticks);
  // Moves the time on by ticks (negative values are ignored: time never runs back).
  void advance(int64_t ticks);
  // A driver's delay: advances the clock by the interval instead of sleeping. A negative
  // interval is relative, as Windows writes it; a positive one is an absolute time, reached
  // at once (nothing when it has passed).
  void delay(int64_t interval);

private:
  void start_once() const;
  mutable std::atomic<int64_t> ticks_{0};
};

// The process's clock, which drivers use.
VirtualClock &clock();

} // namespace plat::kernel
