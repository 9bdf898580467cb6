// Runs a program's main so that no exception ends the process by an abort.
#pragma once

namespace plat {

// The exit code of a program whose main ended by an exception.
inline constexpr int kMainFailed = 1;

// Installs the handling of stop signals (stop_signals.h) and takes away the mounts that killed runs
// of the suite left behind (fs::release_left_behind), then calls body(argc, argv) and answers
// what it answers, except that a program that received a stop signal and would end with 0
// ends with 128 + the signal's number. An exception that escapes it is caught:
// one line "<program>: unexpected error: <what>" goes to stderr and the answer is
// failure_code. Use as
//   int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
//
// A machine folder named by DUPLORA_MACHINE that cannot be loaded (a missing or broken
// machine.json) ends the program before body runs: one line "<program>: the machine cannot
// be loaded: <reason>" on stderr, and failure_code.
int run_main(int argc, char **argv, int (*body)(int, char **), int failure_code = kMainFailed);

} // namespace plat
