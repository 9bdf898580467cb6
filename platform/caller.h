// Where a call came from, for the log lines that name their caller.
#pragma once

namespace plat {

// Given as a default argument, `Caller caller = {__builtin_FILE(), __builtin_LINE(),
// __builtin_FUNCTION()}` takes the place of the call (std::source_location is not there for
// every compiler the suite is built with).
struct Caller {
  const char *file = "";
  unsigned line = 0;
  const char *function = "";
};

} // namespace plat
