// The machine's clock: sleeps and countdowns scaled by time_scale, tick counts, local time,
// FILETIME conversions.
//
// A machine with "time_scale" s runs every sleep and countdown s times as long in real time:
// 0 makes them instant, 0.01 a hundred times faster. The time skipped that way is added to the
// machine's clock, so code that sleeps and then looks at the clock (tick_count_ms, now_local,
// filetime_now) sees the full time pass and its timeouts and schedules progress. The skipped
// time is one process-wide sum: a sleep on one thread advances the clock of every thread.
// A scale above 1 slows waits down and skips nothing. Without a usable machine the scale is 1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace plat {

// The current machine's time_scale (1 when there is no usable machine).
double time_scale();

// Sleeps `ms` milliseconds of machine time.
void sleep_ms(uint32_t ms);

// Milliseconds since an arbitrary start, never going backwards (GetTickCount64), including
// the time skipped by scaled sleeps.
uint64_t tick_count_ms();

// A calendar time with the fields of Windows' SYSTEMTIME.
struct SystemTime {
  uint16_t year = 1601;
  uint16_t month = 1;       // 1..12
  uint16_t day_of_week = 0; // 0 Sunday .. 6 Saturday
  uint16_t day = 1;         // 1..31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
  friend bool operator==(const SystemTime &, const SystemTime &) = default;
};

// The machine's time now, in the local time zone (GetLocalTime) and in UTC (GetSystemTime).
SystemTime now_local();
SystemTime now_utc();

// The real wall-clock time in the local time zone, without the time skipped by scaled sleeps:
// for stamps that must agree with the world outside the machine, such as a log's own lines.
SystemTime real_now_local();

// "2024-05-01T13:45:07" of a time, for log lines.
std::string iso_time(const SystemTime &t);

// FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC, as NTFS and the registry
// store their timestamps.
inline constexpr uint64_t kFiletimeOfUnixEpoch = 116444736000000000ull;

// The machine's time now as a FILETIME.
uint64_t filetime_now();

// A time since 1970-01-01 UTC.
struct UnixTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0; // 0..999'999'999, counting forward from `seconds`
  friend bool operator==(const UnixTime &, const UnixTime &) = default;
};

// FILETIME of a Unix time; times before 1601 give 0, times past the 64-bit range the
// largest FILETIME. Nanoseconds below 100 are dropped.
uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds = 0);
UnixTime filetime_to_unix(uint64_t filetime);

// Calendar form of a FILETIME, in UTC or in the local time zone (FileTimeToSystemTime,
// with FileTimeToLocalFileTime first for local). nullopt when the year does not fit.
std::optional<SystemTime> system_time_from_filetime(uint64_t filetime, bool local = false);
// FILETIME of a calendar time (SystemTimeToFileTime); nullopt for a field out of range or a
// time before 1601. day_of_week is ignored.
std::optional<uint64_t> filetime_from_system_time(const SystemTime &t, bool local = false);

// A countdown of whole seconds of machine time, cancellable from any thread.
//
// run() calls on_tick with the seconds left: `seconds` at once, then one less after every
// second, down to 0, and then answers Elapsed. cancel() ends it early, between or during
// seconds, and run() answers Cancelled without another tick. With time_scale 0 a countdown
// runs through without waiting.
class Countdown {
public:
  enum class End { Elapsed, Cancelled };

  explicit Countdown(uint32_t seconds) : seconds_(seconds) {}
  Countdown(const Countdown &) = delete;
  Countdown &operator=(const Countdown &) = delete;

  End run(const std::function<void(uint32_t seconds_left)> &on_tick);
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

private:
  uint32_t seconds_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

} // namespace plat
