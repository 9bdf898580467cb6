// Catches what escapes a program's main and reports it on one line.
#include "platform/main_guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/machine.h"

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
  try {
    // Everything a program does goes through its machine: one that cannot be loaded ends the
    // program at once with the reason, instead of failing later without one.
    if (const char *folder = std::getenv("DUPLORA_MACHINE"); folder && *folder) {
      if (auto machine = current_machine(); !machine) {
        report(argc, argv, machine.error().text().c_str(), "the machine cannot be loaded");
        return failure_code;
      }
    }
    return body(argc, argv);
  } catch (const std::exception &e) {
    report(argc, argv, e.what());
  } catch (...) {
    report(argc, argv, "an exception of unknown type");
  }
  return failure_code;
}

} // namespace plat
