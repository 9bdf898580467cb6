// taskkill: the stand-in for Windows' process ender, by process id only:
// "taskkill /PID <id> [/PID <id>...] [/F]". Without /F a program is asked to end (SIGTERM),
// with /F it is ended at once (SIGKILL). Ending programs by image name (/IM) is refused: a
// name may match programs that have nothing to do with the caller. Process 1 and this tool
// itself are never ended. Exit codes: 0 every listed process was signalled; 128 a process was
// not found; 1 a bad argument, a refused form or a process that could not be ended.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "platform/text.h"

namespace {

using plat::text::iequals_windows;

int fail(const std::string &message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int Run(int argc, char **argv) {
  std::vector<pid_t> pids;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (iequals_windows(a, "/F")) {
      force = true;
    } else if (iequals_windows(a, "/PID") && i + 1 < argc) {
      const std::string v = argv[++i];
      long pid = 0;
      try {
        size_t used = 0;
        pid = std::stol(v, &used);
        if (used != v.size())
          pid = 0;
      } catch (...) {
        pid = 0;
      }
      if (pid <= 1 || pid == ::getpid())
        return fail("The process id \"" + v + "\" is not one that is ended here.");
      pids.push_back(static_cast<pid_t>(pid));
    } else if (iequals_windows(a, "/IM")) {
      return fail("Ending processes by image name is not done here; give /PID.");
    } else {
      return fail("Invalid argument/option - '" + a + "'.");
    }
  }
  if (pids.empty())
    return fail("No process id was given (/PID).");
  int result = 0;
  for (pid_t pid : pids) {
    if (::kill(pid, force ? SIGKILL : SIGTERM) == 0) {
      std::printf("SUCCESS: %s the process with PID %d.\n",
                  force ? "Ended" : "Sent the end request to", static_cast<int>(pid));
      continue;
    }
    if (errno == ESRCH) {
      std::fprintf(stderr, "ERROR: The process \"%d\" not found.\n", static_cast<int>(pid));
      result = 128;
    } else {
      std::fprintf(stderr, "ERROR: The process with PID %d could not be ended.\n",
                   static_cast<int>(pid));
      if (result == 0)
        result = 1;
    }
  }
  return result;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
