// The update window of the configuration record and the update state decided at load.
#include "drivers/volguard/update_window.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "drivers/volguard/tests/volguard_rig.h"
#include "platform/kernel_clock.h"

namespace {

using namespace volguard;

using Record = std::array<uint8_t, 512>;

Record Window(int hour, int minute, uint8_t days, uint8_t length) {
  Record r{};
  r[129] = uint8_t(hour);
  r[130] = uint8_t(minute);
  r[131] = days;
  r[132] = length;
  return r;
}

// A date of December 2026: the 14th is a Monday.
LocalTime Dec(int day, int hour, int minute, int second = 0) {
  LocalTime t;
  t.year = 2026;
  t.month = 12;
  t.day = day;
  t.day_of_week = (day - 14 + 1 + 70) % 7;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

TEST(UpdateWindow, WindowsAndTheirDays) {
  struct Case {
    const char *name;
    Record record;
    LocalTime now;
    int expected;
  };
  const Case cases[] = {
      {"inside a daily window", Window(3, 0, 0, 2), Dec(15, 3, 29), 1},
      {"at its end", Window(3, 0, 0, 2), Dec(15, 3, 30), 0},
      {"before its start", Window(3, 0, 0, 2), Dec(15, 2, 59), 0},
      {"past midnight, today's part", Window(23, 30, 0, 5), Dec(15, 23, 45), 1},
      {"past midnight, the next day's part", Window(23, 30, 0, 5), Dec(16, 0, 15), 1},
      {"past midnight, after the rest", Window(23, 30, 0, 5), Dec(16, 0, 30), 0},
      {"the minute 23:59 is outside", Window(23, 30, 0, 5), Dec(15, 23, 59), 0},
      {"weekdays on a Saturday", Window(3, 0, 1, 9), Dec(19, 4, 0), 0},
      {"weekdays on a Friday", Window(3, 0, 1, 9), Dec(18, 4, 0), 1},
      {"Wednesday on a Wednesday", Window(3, 0, 5, 0), Dec(16, 3, 5), 1},
      {"Wednesday on a Tuesday", Window(3, 0, 5, 0), Dec(15, 3, 5), 0},
      {"a length code of 10 is no window", Window(3, 0, 0, 10), Dec(15, 3, 5), 0},
      {"days code 9 never fits", Window(3, 0, 9, 9), Dec(15, 3, 5), 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CheckWinUpdatePeriod(c.record, c.now, std::nullopt, false), c.expected) << c.name;
}

TEST(UpdateWindow, DueSinceTheLastUpdateAndMissedWindows) {
  const Record daily = Window(3, 0, 0, 2);
  // In the window: due once a full day has passed since the last update's window start.
  EXPECT_EQ(CheckWinUpdatePeriod(daily, Dec(15, 3, 10), Dec(14, 3, 20), false), 2);
  EXPECT_EQ(CheckWinUpdatePeriod(daily, Dec(15, 3, 10), Dec(15, 3, 5), false), 1);
  // Outside it, a missed window counts only when asked.
  EXPECT_EQ(CheckWinUpdatePeriod(daily, Dec(15, 9, 0), std::nullopt, false), 0);
  EXPECT_EQ(CheckWinUpdatePeriod(daily, Dec(15, 9, 0), std::nullopt, true), 2);
  EXPECT_EQ(CheckWinUpdatePeriod(daily, Dec(15, 2, 0), std::nullopt, true), 0);
  const Record weekdays = Window(3, 0, 1, 2);
  EXPECT_EQ(CheckWinUpdatePeriod(weekdays, Dec(19, 9, 0), std::nullopt, true), 2); // Saturday
  // Last update on Friday after the window: the next start is Monday.
  EXPECT_EQ(CheckWinUpdatePeriod(weekdays, Dec(20, 9, 0), Dec(18, 5, 0), true), 0);
  EXPECT_EQ(CheckWinUpdatePeriod(weekdays, Dec(21, 3, 0, 30), Dec(18, 5, 0, 30), true), 2);
}

TEST(UpdateWindow, NextWindowStart) {
  struct Case {
    uint8_t days;
    LocalTime from;
    int day;
  };
  const Case cases[] = {
      {0, Dec(15, 2, 0), 15}, {0, Dec(15, 4, 0), 16}, {1, Dec(18, 4, 0), 21},
      {1, Dec(19, 1, 0), 21}, {1, Dec(20, 1, 0), 21}, {5, Dec(14, 1, 0), 16},
      {5, Dec(16, 4, 0), 23}, {5, Dec(17, 1, 0), 23}, {5, Dec(16, 2, 0), 16},
  };
  for (const Case &c : cases) {
    LocalTime next = NextWindowStart(Window(3, 0, c.days, 0), c.from);
    EXPECT_EQ(next.day, c.day) << int(c.days) << " from the " << c.from.day;
    EXPECT_EQ(next.hour, 3);
    EXPECT_EQ(next.minute, 0);
  }
  // Across a month's end.
  LocalTime next = NextWindowStart(Window(3, 0, 0, 0), Dec(31, 5, 0));
  EXPECT_EQ(next.year, 2027);
  EXPECT_EQ(next.month, 1);
  EXPECT_EQ(next.day, 1);
}

TEST(UpdateWindow, StateAndHoldAtLoad) {
  struct Case {
    const char *name;
    uint8_t trigger, hold, schedule, progress;
    uint32_t override_value;
    int period;
    uint8_t state, held;
  };
  const Case cases[] = {
      {"no period, progress 2", 0, 5, 1, 2, 0, 0, 2, 0},
      {"no period, progress 1", 0, 5, 1, 1, 0, 0, 1, 0},
      {"override", 1, 0, 1, 0, 1, 2, 0, 0},
      {"running", 1, 0, 1, 0, 0, 1, 1, 1},
      {"finished", 0, 4, 1, 3, 0, 1, 3, 4},
      {"finished but due again", 0, 4, 1, 3, 0, 2, 1, 4},
      {"cancelled keeps the hold code", 1, 4, 1, 2, 0, 1, 2, 4},
      {"trigger 3, hold code 3 and due", 3, 3, 0, 0, 0, 2, 0, 1},
      {"trigger 3, hold code 3, not due", 3, 3, 0, 0, 0, 1, 0, 3},
      {"not examined", 0, 7, 0, 1, 0, 2, 1, 0},
  };
  for (const Case &c : cases) {
    Record r{};
    r[107] = c.trigger;
    r[108] = c.hold;
    r[109] = c.schedule;
    r[110] = c.progress;
    std::memcpy(&r[203], &c.override_value, 4);
    const UpdateDecision d = DecideUpdateState(r, c.period);
    EXPECT_EQ(d.state, c.state) << c.name;
    EXPECT_EQ(d.hold, c.held) << c.name;
  }
}

TEST(UpdateWindow, SystemTimesAreChecked) {
  auto bytes = [](std::array<uint16_t, 8> fields) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), fields.data(), 16);
    return b;
  };
  auto good = ParseSystemTime(bytes({2026, 12, 0, 18, 5, 6, 7, 8}));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->day_of_week, 5); // derived from the date, not the stored 0
  EXPECT_FALSE(ParseSystemTime(bytes({2026, 2, 0, 30, 0, 0, 0, 0})));
  EXPECT_FALSE(ParseSystemTime(bytes({2026, 13, 0, 1, 0, 0, 0, 0})));
  EXPECT_FALSE(ParseSystemTime(bytes({2026, 1, 0, 1, 24, 0, 0, 0})));
}

// The driver decides at load: a record whose daily window holds the current local time, with
// the update running, keeps boot-time protection off through the state and hold it answers.
TEST(UpdateWindow, DecidedAtLoad) {
  vgtest::Rig rig("vg_update_window");
  // A window cut at midnight leaves out 23:59 itself.
  if (ToLocalTime(plat::kernel::clock().now()).hour == 23 &&
      ToLocalTime(plat::kernel::clock().now()).minute == 59)
    plat::kernel::clock().advance(120 * plat::kernel::kTicksPerSecond);
  const LocalTime now = ToLocalTime(plat::kernel::clock().now());
  std::vector<uint8_t> config(512);
  config[0] = 2; // boot-code mode: the record is applied at load
  config[107] = 1;
  config[109] = 1;
  config[129] = uint8_t(now.hour);
  config[130] = uint8_t(now.minute);
  config[132] = 9; // five hours
  auto params =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, vgtest::kParameters);
  ASSERT_TRUE(params && params->set_value("ProtectorConfig", 3, config).ok());
  ASSERT_EQ(rig.load(), plat::kernel::kStatusSuccess);
  EXPECT_EQ(rig.query(IOCTL_GET_WINUPDATE_STATE), 1);
  EXPECT_EQ(rig.query(IOCTL_GET_UPDATE_HOLD), 1);
  ASSERT_TRUE(rig.unload());

  config[203] = 1; // the override ignores the window
  ASSERT_TRUE(params->set_value("ProtectorConfig", 3, config).ok());
  ASSERT_EQ(rig.load(), plat::kernel::kStatusSuccess);
  EXPECT_EQ(rig.query(IOCTL_GET_WINUPDATE_STATE), 0);
  EXPECT_EQ(rig.query(IOCTL_GET_UPDATE_HOLD), 0);
}

} // namespace
