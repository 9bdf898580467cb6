// Power actions: recorded in power.log on a test machine, through systemd on the host.
#include "platform/power.h"

#include <cerrno>
#include <fcntl.h>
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

} // namespace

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
