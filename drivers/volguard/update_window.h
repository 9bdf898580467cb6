// VolGuard's configuration record: its checksum, the scheduled Windows-update window it
// describes, and the update state and hold the driver decides from it at load: while an update
// is due, boot-time protection stays off so that the update reaches the disk. Pure
// computations on a local time, so every case can be tested without a clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace volguard {

// The configuration record: 512 bytes, its checksum in bytes 508 to 511, the sum of the
// unsigned bytes 0 to 507.
inline constexpr size_t kConfigRecordBytes = 512;
uint32_t ConfigChecksum(std::span<const uint8_t, kConfigRecordBytes> record);
void SetConfigChecksum(std::span<uint8_t, kConfigRecordBytes> record);

// A local date and time as a SYSTEMTIME holds it (day of week 0 = Sunday).
struct LocalTime {
  int year = 1601, month = 1, day = 1, day_of_week = 1;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The 16-byte SYSTEMTIME of the registry value "LastWinUpDate"; nothing when the date it holds
// is not a valid one.
std::optional<LocalTime> ParseSystemTime(std::span<const uint8_t, 16> bytes);
// The local time of a system time (100-ns units since 1601), in the machine's time zone.
LocalTime ToLocalTime(int64_t system_time);

// Whether now lies in the record's update window: 0 no, 1 in it, 2 in it (or, with
// missed_counts, past a window start that was missed) and due since the last update began.
int CheckWinUpdatePeriod(std::span<const uint8_t, 512> record, const LocalTime &now,
                         const std::optional<LocalTime> &last_update, bool missed_counts);

// The start of the next window after t (the window days' rule; the time of day set to the
// window's start, t's seconds kept).
LocalTime NextWindowStart(std::span<const uint8_t, 512> record, const LocalTime &t);

struct UpdateDecision {
  uint8_t state = 0; // WinUpdateState: 0 none, 1 running, 2 configuring, 3 finished
  uint8_t hold = 0;  // UpdateHold
  bool in_period = false;
};
// The state and hold at load from the record and the window check's result (period); the
// check is run only when the record asks for it (examined()).
bool UpdateWindowExamined(std::span<const uint8_t, 512> record);
UpdateDecision DecideUpdateState(std::span<const uint8_t, 512> record, int period);

} // namespace volguard
