// Tests of the machine clock: scaled sleeps and countdowns, FILETIME and calendar conversions.
#include "platform/clock.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a machine of its own, described by one line of JSON. A test calls use_machine()
// before its first clock call; TearDown() then drops that machine, so no time scale or skipped
// time is carried into the next test.
class ClockTest : public ::testing::Test {
protected:
  void use_machine(const std::string &json_text) {
    fs::path dir = fixture::fresh_dir(
        std::string("clock_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The stream is a temporary, so the file is closed and complete before the machine is reset
    // and read again.
    std::ofstream(dir / "machine.json") << json_text;
    ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
    plat::reset_machine();
  }
  void TearDown() override {
    ::unsetenv("DUPLORA_MACHINE");
    // Comes after the variable is gone, so the next load cannot find the test's folder.
    plat::reset_machine();
  }
};

// A time zone of its own for a test, restored afterwards.
class TimeZone {
public:
  // Copies the old value before setenv(), which may invalidate the pointer from getenv(). tzset()
  // makes the C library take up the new zone.
  explicit TimeZone(const char *tz) {
    if (const char *old = std::getenv("TZ"))
      saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  // Empty when TZ was not set at all, which is not the same as TZ set to an empty string; the
  // destructor restores either state.
  std::optional<std::string> saved_;
};

// Measures with the steady clock of the system, which the machine's skipped time does not move.
double real_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// time_scale 0: a 30-second countdown runs through at once, ticking 30 .. 0, and the machine's
// clock moves on by the 30 seconds it stood for.
TEST_F(ClockTest, CountdownIsInstantWithScaleZero) {
  use_machine(R"({"time_scale": 0})");
  // Stops the test here if the scale was not taken up, before a countdown that would then wait in
  // real time.
  ASSERT_EQ(plat::time_scale(), 0.0);
  const uint64_t ticks_before = plat::tick_count_ms();
  const uint64_t ft_before = plat::filetime_now();
  const auto real_start = std::chrono::steady_clock::now();

  plat::Countdown countdown(30);
  std::vector<uint32_t> seen;
  auto end = countdown.run([&](uint32_t left) { seen.push_back(left); });

  EXPECT_EQ(end, plat::Countdown::End::Elapsed);
  // Both ends tick, 30 and 0, which makes 31 calls. The assertion also guards the indexing below.
  ASSERT_EQ(seen.size(), 31u);
  for (uint32_t i = 0; i <= 30; ++i)
    EXPECT_EQ(seen[i], 30 - i);
  EXPECT_LT(real_seconds_since(real_start), 10.0) << "the countdown waited in real time";
  EXPECT_GE(plat::tick_count_ms() - ticks_before, 30'000u);
  // FILETIME counts units of 100 ns, 10,000 to a millisecond: 30,000 ms are 300,000,000 units.
  EXPECT_GE(plat::filetime_now() - ft_before, 30'000u * 10'000u);
}

TEST_F(ClockTest, SleepAdvancesTheMachineClockWithScaleZero) {
  use_machine(R"({"time_scale": 0})");
  const uint64_t before = plat::tick_count_ms();
  const plat::SystemTime local_before = plat::now_local();
  const auto real_start = std::chrono::steady_clock::now();
  plat::sleep_ms(2 * 3600 * 1000);
  EXPECT_LT(real_seconds_since(real_start), 10.0);
  EXPECT_GE(plat::tick_count_ms() - before, 2u * 3600 * 1000);
  // Two hours later by the machine's calendar too.
  auto a = plat::filetime_from_system_time(local_before, true);
  auto b = plat::filetime_from_system_time(plat::now_local(), true);
  ASSERT_TRUE(a && b);
  // Two hours are 72,000,000,000 units, more than 32 bits hold, hence the ull.
  EXPECT_GE(*b - *a, 2ull * 3600 * 10'000'000);
}

// The real clock stays with the world: two hours skipped by the machine leave it where the
// system's clock is.
TEST_F(ClockTest, RealTimeLeavesOutTheSkippedTime) {
  use_machine(R"({"time_scale": 0})");
  plat::sleep_ms(2 * 3600 * 1000);
  const auto system =
      plat::filetime_from_unix(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  const auto real = plat::filetime_from_system_time(plat::real_now_local(), true);
  const auto machine = plat::filetime_from_system_time(plat::now_local(), true);
  ASSERT_TRUE(real && machine);
  // The values are unsigned, so the smaller is taken from the larger to keep the difference from
  // wrapping. Ten minutes of slack cover whole seconds and a slow run.
  EXPECT_LT(*real > system ? *real - system : system - *real, 600ull * 10'000'000)
      << "the real clock is not the system's";
  // The same slack is taken off the two hours: the machine must lead by at least 6,600 seconds.
  EXPECT_GE(*machine - *real, 2ull * 3600 * 10'000'000 - 600ull * 10'000'000);
}

TEST_F(ClockTest, SmallScaleShortensWaitsAndKeepsTheTicks) {
  use_machine(R"({"time_scale": 0.001})");
  const uint64_t before = plat::tick_count_ms();
  const auto real_start = std::chrono::steady_clock::now();
  plat::Countdown countdown(5);
  int ticks = 0;
  EXPECT_EQ(countdown.run([&](uint32_t) { ++ticks; }), plat::Countdown::End::Elapsed);
  // Ticks for 5, 4, 3, 2, 1 and 0: the scale shortens the wait between ticks, not their number.
  // About 5 ms pass in real time while the machine counts the full 5,000.
  EXPECT_EQ(ticks, 6);
  EXPECT_LT(real_seconds_since(real_start), 4.0);
  EXPECT_GE(plat::tick_count_ms() - before, 5'000u);
}

TEST_F(ClockTest, CountdownCancelledFromItsTick) {
  use_machine(R"({"time_scale": 0})");
  plat::Countdown countdown(30);
  std::vector<uint32_t> seen;
  auto end = countdown.run([&](uint32_t left) {
    seen.push_back(left);
    if (left == 25)
      countdown.cancel();
  });
  EXPECT_EQ(end, plat::Countdown::End::Cancelled);
  // Cancelling inside the tick for 25 keeps that value but lets no 24 follow.
  EXPECT_EQ(seen, (std::vector<uint32_t>{30, 29, 28, 27, 26, 25}));
  EXPECT_TRUE(countdown.cancelled());
  // A cancelled countdown stays cancelled.
  seen.clear();
  // The second run must return before its first tick, so cancel() is not undone by calling run()
  // again.
  EXPECT_EQ(countdown.run([&](uint32_t left) { seen.push_back(left); }),
            plat::Countdown::End::Cancelled);
  EXPECT_TRUE(seen.empty());
}

// In real time, cancel() from another thread ends the wait inside a second.
TEST_F(ClockTest, CountdownCancelledFromAnotherThread) {
  use_machine(R"({"time_scale": 1})");
  plat::Countdown countdown(600);
  // Holds the canceller back until the first tick has come, so that seen cannot be empty when the
  // countdown ends.
  std::atomic<bool> ticked{false};
  std::thread canceller([&] {
    while (!ticked.load())
      std::this_thread::yield();
    countdown.cancel();
  });
  std::vector<uint32_t> seen;
  auto end = countdown.run([&](uint32_t left) {
    seen.push_back(left);
    ticked.store(true);
  });
  // The thread uses locals of this test by reference, so it must end before they go out of scope.
  canceller.join();
  EXPECT_EQ(end, plat::Countdown::End::Cancelled);
  ASSERT_FALSE(seen.empty());
  // A countdown that ran to its end would have ticked 601 times.
  EXPECT_LT(seen.size(), 600u);
}

// A scale that is text and not a number falls back to real time.
TEST_F(ClockTest, ScaleIsOneWithoutAUsableMachine) {
  use_machine(R"({"time_scale": "fast"})");
  EXPECT_EQ(plat::time_scale(), 1.0);
}

TEST(ClockFiletime, KnownInstants) {
  struct Case {
    int64_t unix_seconds;
    uint32_t nanoseconds;
    uint64_t filetime;
  } cases[] = {
      // 1970-01-01
      {0, 0, 116444736000000000ull},
      // 1601-01-01, FILETIME's start
      {-11644473600, 0, 0},
      // 2000-01-01
      {946684800, 0, 125911584000000000ull},
      // below 100 ns is dropped
      {1, 123456789, 116444736011234567ull},
      // half a second before 1970
      {-1, 500000000, 116444735995000000ull},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(plat::filetime_from_unix(c.unix_seconds, c.nanoseconds), c.filetime)
        << c.unix_seconds;
    plat::UnixTime back = plat::filetime_to_unix(c.filetime);
    EXPECT_EQ(back.seconds, c.unix_seconds);
    // The way back gives whole 100 ns steps: 123,456,789 comes back as 123,456,700.
    EXPECT_EQ(back.nanoseconds, c.nanoseconds / 100 * 100);
  }
  // Instants outside FILETIME's range are clamped, not wrapped: one second before 1601 gives 0,
  // and a far future one the largest value.
  EXPECT_EQ(plat::filetime_from_unix(-11644473601), 0u);
  EXPECT_EQ(plat::filetime_from_unix(INT64_MAX), UINT64_MAX);
}

// Calendar fields agree with GNU date for instants across four centuries.
TEST(ClockFiletime, CalendarAgreesWithDate) {
  if (!fixture::have_tool("date"))
    GTEST_SKIP() << "date is not installed";
  // The fixed seed gives the same instants in each run, so a failure can be repeated.
  std::mt19937_64 rng(20240501);
  std::uniform_int_distribution<int64_t> dist(-11644473600, 7258118400); // 1601 .. 2200
  // The fixed instants sit on leap-year edges: 2000 has a 29 February, while 2100 has none, so the
  // second after 4107542399 is already 1 March.
  std::vector<int64_t> instants = {0, 951782400 /* 2000-02-29 */, 4107542399 /* 2100-02-28 */,
                                   -11644473600};
  for (int i = 0; i < 20; ++i)
    instants.push_back(dist(rng));
  for (bool local : {false, true}) {
    // POSIX counts the sign westward, so "JST-9" is nine hours ahead of UTC. It is set for the UTC
    // pass too, where a conversion that ignored the local flag would be nine hours off. With no
    // daylight saving, each local time names one instant and the way back is unambiguous.
    TimeZone tz("JST-9");
    for (int64_t s : instants) {
      // The quarter second must appear as 250 in the milliseconds field; being whole milliseconds,
      // it survives the way back unchanged.
      uint64_t ft = plat::filetime_from_unix(s, 250'000'000);
      auto st = plat::system_time_from_filetime(ft, local);
      ASSERT_TRUE(st.has_value()) << s;
      fixture::ToolOptions opt;
      opt.env = {{"TZ", local ? "JST-9" : "UTC0"}, {"LC_ALL", "C"}};
      auto r =
          fixture::run_tool({"date", "-d", "@" + std::to_string(s), "+%Y %m %d %H %M %S %w"}, opt);
      ASSERT_EQ(r.status, 0) << r.output;
      std::istringstream in(r.output);
      int y, mo, d, h, mi, se, wd;
      in >> y >> mo >> d >> h >> mi >> se >> wd;
      // date prints the weekday last, while SystemTime holds it third, between month and day. Both
      // count from Sunday as 0.
      EXPECT_EQ(*st, (plat::SystemTime{uint16_t(y), uint16_t(mo), uint16_t(wd), uint16_t(d),
                                       uint16_t(h), uint16_t(mi), uint16_t(se), 250}))
          << s << (local ? " local" : " utc");
      // And back to the same FILETIME.
      EXPECT_EQ(plat::filetime_from_system_time(*st, local).value_or(1), ft) << s;
    }
  }
}

TEST(ClockFiletime, InvalidCalendarTimesRefused) {
  // The last millisecond of a real leap day. That day was a Thursday, yet the weekday is given as
  // 0: the field is not checked.
  plat::SystemTime ok{2024, 2, 0, 29, 23, 59, 59, 999};
  EXPECT_TRUE(plat::filetime_from_system_time(ok).has_value());
  // Each case breaks one rule, so a failure names the missing check. 1900 is divisible by 4 but is
  // no leap year, and the last case lies one millisecond before FILETIME's start.
  struct Case {
    const char *why;
    plat::SystemTime t;
  } cases[] = {
      {"29 February of a common year", {2023, 2, 0, 29, 0, 0, 0, 0}},
      {"29 February 1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
      {"month 0", {2024, 0, 0, 1, 0, 0, 0, 0}},
      {"month 13", {2024, 13, 0, 1, 0, 0, 0, 0}},
      {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0}},
      {"31 April", {2024, 4, 0, 31, 0, 0, 0, 0}},
      {"hour 24", {2024, 1, 0, 1, 24, 0, 0, 0}},
      {"minute 60", {2024, 1, 0, 1, 0, 60, 0, 0}},
      {"second 60", {2024, 1, 0, 1, 0, 0, 60, 0}},
      {"1000 ms", {2024, 1, 0, 1, 0, 0, 0, 1000}},
      {"year 1600", {1600, 12, 0, 31, 23, 59, 59, 999}},
  };
  for (const auto &c : cases)
    EXPECT_FALSE(plat::filetime_from_system_time(c.t).has_value()) << c.why;
}

TEST(ClockFiletime, IsoTime) {
  // Neither the weekday 3 nor the 999 ms shows in the text, and the milliseconds do not round the
  // second up to 08.
  EXPECT_EQ(plat::iso_time({2024, 5, 3, 1, 13, 45, 7, 999}), "2024-05-01T13:45:07");
  EXPECT_EQ(plat::iso_time({1601, 1, 1, 1, 0, 0, 0, 0}), "1601-01-01T00:00:00");
}
