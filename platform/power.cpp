// Power actions: recorded in power.log on a test machine, through systemd on the host.
#include "platform/power.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/regular_file.h"

namespace plat {

namespace {

// How long systemctl may take to accept the request.
constexpr uint32_t kSystemctlLimitMs = 60'000;

Status append_line(const std::filesystem::path &file, const std::string &line) {
  // A FIFO in place of the log would make the write wait for a reader: refused instead.
  auto opened = open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
  if (!opened)
    return opened.error();
  const int fd = *opened;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  Error err;
  bool failed = n != static_cast<ssize_t>(line.size());
  if (failed)
    err = n < 0 ? fail_errno(file.string()) : fail(kWriteFault, file.string());
  if (::close(fd) != 0 && !failed) {
    failed = true;
    err = fail_errno(file.string());
  }
  if (failed)
    return err;
  return {};
}

std::string one_line(std::string_view text) {
  std::string line;
  for (char c : text)
    line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

// How long a freshly started systemd-inhibit is watched for an early end (no logind, refused).
constexpr uint32_t kInhibitSettleMs = 300;

std::mutex g_inhibitMutex;
Process g_inhibitor; // the child holding the host's lock

Status hold_inhibitor(std::string_view reason) {
  std::lock_guard lock(g_inhibitMutex);
  if (g_inhibitor.valid() && g_inhibitor.is_running())
    return {};
  const std::string why = reason.empty() ? "Disk copy in progress" : one_line(reason);
  // The held command ends when this process does, and with it the lock.
  auto started =
      Process::start("systemd-inhibit",
                     {"--what=idle:sleep", "--who=Duplora", "--why=" + why, "--mode=block", "tail",
                      "--pid=" + std::to_string(::getpid()), "-f", "/dev/null"},
                     {.hidden = true});
  if (!started)
    return started.error();
  auto ended = started->wait(kInhibitSettleMs);
  if (ended)
    return fail(kGenFailure, "systemd-inhibit exited with " + std::to_string(*ended));
  if (ended.error().code != kWaitTimeout)
    return ended.error();
  g_inhibitor = std::move(*started);
  return {};
}

} // namespace

Status keep_awake(std::string_view reason) {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  if (!(*machine)->is_host) {
    std::string line = "keep-awake " + iso_time(now_local());
    if (!reason.empty())
      line += ' ' + one_line(reason);
    return append_line((*machine)->root / "awake.log", line + '\n');
  }
  return hold_inhibitor(reason);
}

Status report_activity() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  if (!(*machine)->is_host)
    return append_line((*machine)->root / "awake.log", "activity " + iso_time(now_local()) + '\n');
  return hold_inhibitor({});
}

Status power_action(PowerAction action, std::string_view reason) {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const bool off = action == PowerAction::Shutdown;

  if (!(*machine)->is_host) {
    std::string line = off ? "shutdown " : "restart ";
    line += iso_time(now_local());
    if (!reason.empty()) {
      line += ' ';
      for (char c : reason)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    return append_line((*machine)->power_log(), line);
  }

  auto done = run("systemctl", {off ? "poweroff" : "reboot"}, {}, kSystemctlLimitMs);
  if (!done)
    return done.error();
  if (done->exit_code != 0)
    return fail(kGenFailure, "systemctl " + std::string(off ? "poweroff" : "reboot") +
                                 " exited with " + std::to_string(done->exit_code));
  return {};
}

} // namespace plat
