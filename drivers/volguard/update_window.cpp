/*
 * Evaluates the update window held in a 512-byte configuration record against a local time and
 * derives the update state and hold from the result. Calendar steps go through a day count since
 * 1970 plus milliseconds of the day, so FromDays settles month ends, leap years and the weekday in
 * one place. CheckWinUpdatePeriod yields the period code 0, 1 or 2, which the caller hands to
 * DecideUpdateState. Nothing is kept between calls.
 */
#include "drivers/volguard/update_window.h"

#include <ctime>

#include "platform/bytes.h"
#include "platform/kernel_clock.h"

namespace volguard {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// ms_of_day must stay below one day, since an excess would show up as hour 24 or more instead of
// moving the date. days may be negative.
LocalTime FromDays(int64_t days, int64_t ms_of_day) {
  LocalTime t;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = int(doy - (153 * mp + 2) / 5 + 1);
  t.month = int(mp < 10 ? mp + 3 : mp - 9);
  t.year = int(yoe + era * 400 + (t.month <= 2));
  t.day_of_week = int(((days % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
  t.hour = int(ms_of_day / 3'600'000);
  t.minute = int(ms_of_day / 60'000 % 60);
  t.second = int(ms_of_day / 1000 % 60);
  t.millisecond = int(ms_of_day % 1000);
  return t;
}

int64_t Days(const LocalTime &t) { return DaysFromCivil(t.year, t.month, t.day); }
int64_t MsOfDay(const LocalTime &t) {
  return ((int64_t(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}
int64_t Ms(const LocalTime &t) { return Days(t) * kMsPerDay + MsOfDay(t); }

// t's date at the window start hour:minute, with the given seconds and milliseconds.
LocalTime AtStart(const LocalTime &t, int hour, int minute, int second, int millisecond) {
  return FromDays(Days(t), ((int64_t(hour) * 60 + minute) * 60 + second) * 1000 + millisecond);
}

// Minutes of the window's length; -1: no window.
int LengthMinutes(uint8_t code) {
  // Code 2 gives 30 minutes, code 5 one hour and code 9 five hours.
  if (code <= 4)
    return (code + 1) * 10;
  if (code <= 9)
    return (code - 4) * 60;
  return -1;
}

bool DayFits(uint8_t days, int day_of_week) {
  if (days == 0)
    return true;
  if (days == 1)
    return day_of_week >= 1 && day_of_week <= 5;
  // Codes 2 to 8 are Sunday to Saturday, so 5 means day 3, Wednesday.
  if (days >= 2 && days <= 8)
    return day_of_week == days - 2;
  return false;
}

// from <= (hour, minute) < to on a day that fits, compared as minutes of the day.
bool InWindow(uint8_t days, int day_of_week, int now_minutes, int from, int to) {
  return DayFits(days, day_of_week) && from <= now_minutes && now_minutes < to;
}

} // namespace

uint32_t ConfigChecksum(std::span<const uint8_t, kConfigRecordBytes> record) {
  uint32_t sum = 0;
  // The sum is at most 508 * 255 = 129540, so it cannot overflow.
  for (size_t i = 0; i < 508; ++i)
    sum += record[i];
  return sum;
}

void SetConfigChecksum(std::span<uint8_t, kConfigRecordBytes> record) {
  const uint32_t sum = ConfigChecksum(record);
  // Stored low byte first, in bytes the sum leaves out, so recomputing it afterwards gives the
  // same value.
  for (int i = 0; i < 4; ++i)
    record[508 + size_t(i)] = uint8_t(sum >> (8 * i));
}

std::optional<LocalTime> ParseSystemTime(std::span<const uint8_t, 16> bytes) {
  LocalTime t;
  t.year = plat::le16(bytes.data());
  t.month = plat::le16(bytes.data() + 2);
  t.day = plat::le16(bytes.data() + 6);
  t.hour = plat::le16(bytes.data() + 8);
  t.minute = plat::le16(bytes.data() + 10);
  t.second = plat::le16(bytes.data() + 12);
  t.millisecond = plat::le16(bytes.data() + 14);
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
      t.hour > 23 || t.minute > 59 || t.second > 59 || t.millisecond > 999)
    return std::nullopt;
  // The day of week is derived, not trusted: the date alone decides it.
  LocalTime checked = FromDays(Days(t), MsOfDay(t));
  // FromDays rolls an impossible day into the next month: 30 February 2026 comes back as 2 March.
  if (checked.day != t.day || checked.month != t.month)
    return std::nullopt; // a day past the month's end
  return checked;
}

LocalTime ToLocalTime(int64_t system_time) {
  const int64_t ms = (system_time - plat::kernel::kTicksTo1970) / 10'000;
  // Rounds down before 1970 too: -1 ms is second -1 with millisecond 999.
  const time_t seconds = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  LocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.day_of_week = local.tm_wday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = int(((ms % 1000) + 1000) % 1000);
  return t;
}

LocalTime NextWindowStart(std::span<const uint8_t, 512> record, const LocalTime &t) {
  const int hour = record[129], minute = record[130];
  const uint8_t days = record[131];
  // Sharing t's seconds makes the comparison one of whole minutes; a t within the start minute
  // itself already counts as past the start.
  const LocalTime same_day = AtStart(t, hour, minute, t.second, t.millisecond);
  const bool later_today = Ms(same_day) > Ms(t);
  const int dow = t.day_of_week;
  int add = 0;
  if (days == 0 || (days == 1 && dow >= 1 && dow <= 4)) {
    add = later_today ? 0 : 1;
  } else if (days == 1) {
    // From Friday after the start it is three days to Monday, from Saturday two, from Sunday one.
    add = dow == 5 ? (later_today ? 0 : 3) : dow == 6 ? 2 : 1;
  } else if (days >= 2 && days <= 8) {
    const int w = days - 2;
    // For Wednesday (3) asked on a Thursday (4), (3 - 4 + 7) % 7 = 6 days.
    add = dow == w ? (later_today ? 0 : 7) : (w - dow + 7) % 7;
  }
  return FromDays(Days(t) + add, MsOfDay(same_day));
}

int CheckWinUpdatePeriod(std::span<const uint8_t, 512> record, const LocalTime &now,
                         const std::optional<LocalTime> &last_update, bool missed_counts) {
  const int length = LengthMinutes(record[132]);
  if (length < 0)
    return 0;
  const int start = record[129] * 60 + record[130];
  const int end = start + length;
  const uint8_t days = record[131];
  const int now_minutes = now.hour * 60 + now.minute;
  constexpr int kDayEnd = 23 * 60 + 59; // a window cut at midnight ends at 23:59, exclusive
  // A window over midnight is tested in two parts, the second against yesterday's weekday. 23:30
  // with 60 minutes runs from 1410 to 1470: today's part ends before 1439, the next day's covers
  // minutes 0 to 29.
  bool in = InWindow(days, now.day_of_week, now_minutes, start, end >= 24 * 60 ? kDayEnd : end);
  if (!in && end >= 24 * 60)
    in = InWindow(days, (now.day_of_week + 6) % 7, now_minutes, 0, end - 24 * 60);
  const LocalTime today_start = AtStart(now, record[129], record[130], 0, 0);
  if (in) {
    if (!last_update)
      return 1;
    const LocalTime last_start = AtStart(*last_update, record[129], record[130], 0, 0);
    // Counting from the window start on the last update's date, not its own time, lets an update
    // at 03:20 be due again at 03:10 the next day.
    return Ms(now) - Ms(last_start) >= kMsPerDay ? 2 : 1;
  }
  if (!missed_counts)
    return 0;
  // Without a last update only today's start time matters; the days code is not consulted here.
  if (!last_update)
    return Ms(now) > Ms(today_start) ? 2 : 0;
  return Ms(now) >= Ms(NextWindowStart(record, *last_update)) ? 2 : 0;
}

bool UpdateWindowExamined(std::span<const uint8_t, 512> record) {
  const uint8_t trigger = record[107], schedule = record[109];
  return schedule != 0 || trigger == 1 || trigger == 3;
}

UpdateDecision DecideUpdateState(std::span<const uint8_t, 512> record, int period) {
  const uint8_t trigger = record[107], hold_code = record[108], schedule = record[109];
  const uint8_t progress = record[110];
  const uint32_t override_value = plat::le32(record.data() + 203);
  UpdateDecision d;
  d.in_period = UpdateWindowExamined(record) && period != 0;
  d.hold = hold_code;
  // Outside the period, or with the override set, only progress 1 and 2 survive as the state; a
  // finished update (3) becomes 0 and the hold code is dropped.
  if (override_value != 0 || !d.in_period) {
    d.state = progress == 2 ? 2 : progress == 1 ? 1 : 0;
    d.hold = 0;
    return d;
  }
  // A finished update goes back to running when the period says it is due again. Any schedule
  // other than 1 leaves the state 0.
  if (schedule == 1)
    d.state = progress == 3 ? (period == 2 ? 1 : 3) : progress == 2 ? 2 : 1;
  // Needs the state settled above: trigger 1 leaves the hold code alone while configuring, trigger
  // 3 does not look at the state. Code 3 turns into 1 only when due; other nonzero codes, such as
  // 4, pass through.
  if ((trigger == 1 && d.state != 2) || trigger == 3)
    if (hold_code == 0 || (hold_code == 3 && period == 2))
      d.hold = 1;
  return d;
}

} // namespace volguard
