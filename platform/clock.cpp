// Scaled sleeps and countdowns, the machine's clock, FILETIME and calendar conversions.
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <thread>

#include "platform/machine.h"

namespace plat {

namespace {

using namespace std::chrono;

// Machine time skipped by scaled waits, in nanoseconds, shared by all threads.
std::atomic<int64_t> g_skipped_ns{0};

// Waits `ms` of machine time. With `cv` the wait ends early once `stop` answers true (the
// caller holds `lock`, which guards what `stop` reads). Answers false when it ended early.
template <class Stop>
bool machine_wait(uint32_t ms, std::unique_lock<std::mutex> *lock, std::condition_variable *cv,
                  Stop stop) {
  const double scale = time_scale();
  const int64_t want_ns = static_cast<int64_t>(ms) * 1'000'000;
  const int64_t real_ns = static_cast<int64_t>(static_cast<double>(want_ns) * scale);
  const auto start = steady_clock::now();
  bool completed = true;
  if (real_ns > 0) {
    const auto deadline = start + nanoseconds(real_ns);
    // wait_until releases the lock while it blocks and returns what stop answers at the end, so a
    // stop that turns true right at the deadline still counts as ended early.
    if (cv)
      completed = !cv->wait_until(*lock, deadline, stop);
    else
      std::this_thread::sleep_until(deadline);
  } else if (cv) {
    // There is no real time to wait, but a stop requested beforehand must still be reported.
    completed = !stop();
  }
  if (scale < 1.0) {
    // The part of the wait that was skipped: all of it when the wait ran out, else the share
    // of the real time actually waited.
    int64_t skipped = want_ns - real_ns;
    if (!completed) {
      int64_t waited = duration_cast<nanoseconds>(steady_clock::now() - start).count();
      // Real time is scaled back to machine time: 2 ms waited at scale 0.01 stand for 200 ms, of
      // which 198 ms were skipped. Scale 0 is kept out of the division.
      skipped = scale > 0 ? static_cast<int64_t>(static_cast<double>(waited) / scale) - waited : 0;
      // A late wake-up can make the measured time longer than real_ns; the cap keeps one wait from
      // adding more than its whole skipped part.
      if (skipped > want_ns - real_ns)
        skipped = want_ns - real_ns;
    }
    if (skipped > 0)
      g_skipped_ns.fetch_add(skipped);
  }
  return completed;
}

int64_t skipped_ns() { return g_skipped_ns.load(); }

// The machine's wall-clock time as seconds and nanoseconds since 1970.
UnixTime machine_unix_now() {
  int64_t ns =
      duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() + skipped_ns();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1 ns
  // gives s 0 and rem -1, corrected here to s -1 and rem 999,999,999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<uint32_t>(rem)};
}

std::optional<SystemTime> to_system_time(int64_t seconds, uint32_t nanoseconds, bool local) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)))
    return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < 1601 || year > 30827)
    return std::nullopt;
  SystemTime st;
  st.year = static_cast<uint16_t>(year);
  st.month = static_cast<uint16_t>(tm.tm_mon + 1);
  st.day_of_week = static_cast<uint16_t>(tm.tm_wday);
  st.day = static_cast<uint16_t>(tm.tm_mday);
  st.hour = static_cast<uint16_t>(tm.tm_hour);
  st.minute = static_cast<uint16_t>(tm.tm_min);
  st.second = static_cast<uint16_t>(tm.tm_sec);
  st.milliseconds = static_cast<uint16_t>(nanoseconds / 1'000'000);
  return st;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table unchecked; filetime_from_system_time tests the
  // month first for this reason.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

} // namespace

double time_scale() {
  auto machine = current_machine();
  if (!machine)
    return 1.0;
  double s = (*machine)->time_scale;
  // A negative scale counts as 1, and so does a NaN, for which the comparison is false.
  return s >= 0 ? s : 1.0;
}

void sleep_ms(uint32_t ms) {
  machine_wait(ms, nullptr, nullptr, [] { return false; });
}

uint64_t tick_count_ms() {
  // The steady clock never steps back and machine_wait adds positive amounts only, so the sum
  // never decreases.
  int64_t ns =
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() + skipped_ns();
  return static_cast<uint64_t>(ns / 1'000'000);
}

SystemTime now_local() {
  UnixTime now = machine_unix_now();
  return to_system_time(now.seconds, now.nanoseconds, true).value_or(SystemTime{});
}

SystemTime real_now_local() {
  const int64_t ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t s = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  return to_system_time(rem < 0 ? s - 1 : s,
                        static_cast<uint32_t>(rem < 0 ? rem + 1'000'000'000 : rem), true)
      .value_or(SystemTime{});
}

SystemTime now_utc() {
  UnixTime now = machine_unix_now();
  return to_system_time(now.seconds, now.nanoseconds, false).value_or(SystemTime{});
}

std::string iso_time(const SystemTime &t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(t.year),
                unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                unsigned(t.second));
  return buf;
}

uint64_t filetime_now() {
  UnixTime now = machine_unix_now();
  return filetime_from_unix(now.seconds, now.nanoseconds);
}

uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kEpochSeconds = static_cast<int64_t>(kFiletimeOfUnixEpoch / 10'000'000);
  constexpr int64_t kMaxSeconds =
      static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 10'000'000) - kEpochSeconds;
  if (nanoseconds > 999'999'999)
    nanoseconds = 999'999'999;
  if (seconds < -kEpochSeconds)
    return 0;
  // The last second fits only in part: at most 9,551,615 of its 100 ns steps stay within 64 bits.
  // It therefore saturates as a whole, which keeps the sum below from wrapping.
  if (seconds >= kMaxSeconds)
    return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds + kEpochSeconds) * 10'000'000 + nanoseconds / 100;
}

UnixTime filetime_to_unix(uint64_t filetime) {
  // Splitting off whole seconds first leaves a remainder that counts forward, even before 1970:
  // 116444735999999999 becomes -1 s and 999,999,900 ns.
  uint64_t whole = filetime / 10'000'000;
  uint32_t ns = static_cast<uint32_t>(filetime % 10'000'000) * 100;
  int64_t seconds =
      static_cast<int64_t>(whole) - static_cast<int64_t>(kFiletimeOfUnixEpoch / 10'000'000);
  return {seconds, ns};
}

std::optional<SystemTime> system_time_from_filetime(uint64_t filetime, bool local) {
  UnixTime u = filetime_to_unix(filetime);
  return to_system_time(u.seconds, u.nanoseconds, local);
}

std::optional<uint64_t> filetime_from_system_time(const SystemTime &t, bool local) {
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > days_in_month(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.milliseconds > 999)
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative value lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  time_t seconds = local ? mktime(&tm) : timegm(&tm);
  // -1 is the error value but also the true result for 1969-12-31 23:59:59 UTC, which a local zone
  // may date in 1970, so both years accept it.
  if (seconds == static_cast<time_t>(-1) && !(t.year == 1969 || t.year == 1970))
    return std::nullopt;
  uint64_t ft = filetime_from_unix(seconds, uint32_t(t.milliseconds) * 1'000'000);
  // filetime_from_unix answers 0 for times before 1601, which a local time early in 1601 can reach
  // once converted to UTC. Only the first day of 1601 in UTC may keep a 0.
  if (ft == 0 && !(t.year == 1601 && t.month == 1 && t.day == 1 && !local))
    return std::nullopt;
  return ft;
}

Countdown::End Countdown::run(const std::function<void(uint32_t)> &on_tick) {
  // The loop has no condition because left is unsigned: the return at 0 comes before another
  // decrement could wrap it. A countdown of 2 ticks 2, 1, 0 and waits twice.
  for (uint32_t left = seconds_;; --left) {
    if (cancelled_.load())
      return End::Cancelled;
    if (on_tick)
      on_tick(left);
    // Asked again because on_tick may itself cancel or take long; a cancel during the tick for 0
    // thus still answers Cancelled.
    if (cancelled_.load())
      return End::Cancelled;
    if (left == 0)
      return End::Elapsed;
    // The lock is held for the wait only, so on_tick runs without it and can call cancel() without
    // deadlock.
    std::unique_lock lock(mutex_);
    if (!machine_wait(1000, &lock, &cv_, [this] { return cancelled_.load(); }))
      return End::Cancelled;
  }
}

void Countdown::cancel() {
  {
    // Setting the flag under the mutex keeps it from falling between the waiter's check of the
    // flag and its going to sleep, where the notification would be lost. Nothing resets the flag,
    // so a later run() is cancelled at once.
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
  }
  cv_.notify_all();
}

} // namespace plat
