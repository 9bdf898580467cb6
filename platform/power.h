// Shutting down and restarting the machine; a test machine only records the request.
//
// On a test machine a request appends one line to its power.log and the machine keeps
// running:
//   "shutdown 2024-05-01T13:45:07 reason text"   or   "restart 2024-05-01T13:45:07"
// (machine-local time; line breaks in the reason become blanks, so each request stays one
// line). On the host the request goes to systemd ("systemctl poweroff" / "systemctl reboot").
// When the machine cannot be read, nothing is done: a broken test machine never falls back to
// powering off the host.
//
// Keeping awake: a test machine records each request as one line of its awake.log:
//   "keep-awake 2024-05-01T13:45:07 reason text"   or   "activity 2024-05-01T13:45:07"
// On the host the computer is kept awake by a systemd-logind inhibitor lock ("idle:sleep",
// block mode) held by a "systemd-inhibit" child process whose command waits for this process to
// end, so the lock goes with the process however it ends.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace plat {

enum class PowerAction { Shutdown, Restart };

// Asks for the power action. Errors: the machine's, the log file's (test machine), or the
// failure of systemctl (host), with its exit code in the text.
Status power_action(PowerAction action, std::string_view reason = {});

inline Status shutdown(std::string_view reason = {}) {
  return power_action(PowerAction::Shutdown, reason);
}
inline Status restart(std::string_view reason = {}) {
  return power_action(PowerAction::Restart, reason);
}

// Keeps the computer and its display awake until the process ends. A second request while the
// lock is held does nothing more on the host. Errors: the machine's, the log file's (test
// machine), or the failure to start or keep systemd-inhibit (host).
Status keep_awake(std::string_view reason = {});

// Tells the machine that the computer and display are in use now (the idle timers restart).
// On the host the lock of keep_awake() already keeps idle sleep away: this makes sure it is
// held.
Status report_activity();

} // namespace plat
