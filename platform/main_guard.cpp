// Catches what escapes a program's main and reports it on one line.
#include "platform/main_guard.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace plat {

namespace {

// Allocates nothing: the exception may have been a failed allocation.
void report(int argc, char **argv, const char *what) {
  const char *program = argc > 0 && argv[0] ? argv[0] : "program";
  if (const char *slash = std::strrchr(program, '/'))
    program = slash + 1;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: unexpected error: ", program);
  // One line, whatever the exception's text holds.
  for (const char *c = what; *c; ++c)
    std::fputc(*c == '\n' || *c == '\r' ? ' ' : *c, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

} // namespace

int run_main(int argc, char **argv, int (*body)(int, char **), int failure_code) {
  try {
    return body(argc, argv);
  } catch (const std::exception &e) {
    report(argc, argv, e.what());
  } catch (...) {
    report(argc, argv, "an exception of unknown type");
  }
  return failure_code;
}

} // namespace plat
