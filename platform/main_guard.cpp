// A program's main: stop signals and a killed run's mounts taken care of first, and what
// escapes it caught and reported on one line.
#include "platform/main_guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/stop_signals.h"

namespace plat {

namespace {

// Allocates nothing: the exception may have been a failed allocation.
void report(int argc, char **argv, const char *what, const char *kind = "unexpected error") {
  const char *program = argc > 0 && argv[0] ? argv[0] : "program";
  if (const char *slash = std::strrchr(program, '/'))
    program = slash + 1;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: ", program, kind);
  // One line, whatever the exception's text holds.
  for (const char *c = what; *c; ++c)
    std::fputc(*c == '\n' || *c == '\r' ? ' ' : *c, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

} // namespace

int run_main(int argc, char **argv, int (*body)(int, char **), int failure_code) {
  stop_signals::install();
  try {
    // Everything a program does goes through its machine: one that cannot be loaded ends the
    // program at once with the reason, instead of failing later without one.
    if (const char *folder = std::getenv("DUPLORA_MACHINE"); folder && *folder) {
      if (auto machine = current_machine(); !machine) {
        report(argc, argv, machine.error().text().c_str(), "the machine cannot be loaded");
        return failure_code;
      }
    }
    // What a killed run of the suite left mounted goes before this one mounts anything.
    fs::release_left_behind();
    const int code = body(argc, argv);
    // A program stopped by a signal never ends as a success, whatever its own way out said.
    if (const int signal = stop_signals::stop_signal(); code == 0 && signal != 0)
      return 128 + signal;
    return code;
  } catch (const std::exception &e) {
    report(argc, argv, e.what());
  } catch (...) {
    report(argc, argv, "an exception of unknown type");
  }
  return failure_code;
}

} // namespace plat
