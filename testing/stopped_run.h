// A program's run played by a test in a child process of the test program, so that a test can
// stop it (SIGTERM, SIGINT) or kill it (SIGKILL) at a point of its run, as a user's Ctrl-C, a
// closed window or a power loss would.
//
// The child runs one test of the same program, named DISABLED_..., which GoogleTest runs only
// when asked: it plays the program (plat::run_main around the program's own windows and
// workers) on the machine folder the parent names. The parent waits for the point it wants (a
// slow target being written, a file appearing, a helper program started) and sends the signal,
// or has strace send it at one of the child's system calls, and takes the exit code. What a
// stopped run may leave (mounts, loop devices, helper processes) is looked at here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace fixture {

// A stop at one system call of the child: strace sends `signal` ("SIGKILL") at its `when`-th
// `call` ("pwrite64") on the file `file` in any one thread, so every run stops at the same point
// however fast the work goes.
struct StopAtCall {
  std::filesystem::path file;
  std::string call;
  std::string signal;
  int when = 1;
};

// Whether strace can stop a child here; why not in *why.
bool can_stop_at_call(std::string *why);

// A program run under strace: `program` with `args`, the calls named in `traced` ("openat,
// pwrite64") on `file` written to `trace_file`, and with `inject` ("pwrite64:signal=SIGKILL:
// when=3") the signal sent at that call. The programs it starts are let go as they start (so a
// FUSE program serving a mount the stop left does not hold strace back). `env` holds what the
// run's environment needs beside the caller's: the leak check of a sanitized build cannot run
// under a tracer.
struct TracedRun {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
TracedRun traced_run(const std::filesystem::path &file, const std::string &traced,
                     const std::string &inject, const std::filesystem::path &trace_file,
                     const std::string &program, const std::vector<std::string> &args);

// Starts this test program again running only `test` ("Suite.DISABLED_Name"), offscreen, with
// DUPLORA_MACHINE naming `machine` and `env` added; its output is collected. With `stop`, it runs
// under strace, which stops it there (its exit code is then the signal's, 128 + N).
plat::Result<plat::Process>
start_test_child(const std::string &test, const std::filesystem::path &machine,
                 const std::vector<std::pair<std::string, std::string>> &env = {},
                 const StopAtCall *stop = nullptr);

// Polls `reached` until it answers true (true), the child ends or `limit` passes (false).
bool wait_for_point(plat::Process &child, const std::function<bool()> &reached,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Sends `signal` to the child and waits for its end (at most `limit`, then it is killed): its
// exit code, 128 + N when signal N ended it.
plat::Result<uint32_t> stop_child(plat::Process &child, int signal,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether any byte of `file` in [offset, offset + length) is not zero (a write reached there).
bool written_at(const std::filesystem::path &file, uint64_t offset, uint64_t length);

// What the machine in the folder `machine` has mounted (mount points under its mnt/) and the
// loop devices attached to one of `images`, one a line; "" when nothing.
std::string left_behind(const std::filesystem::path &machine,
                        const std::vector<std::filesystem::path> &images);

// The processes started, directly or further down, by the process `pid`; none once it ended.
// With `name`, only those whose program is so named (its first 15 characters, as the system
// keeps it).
std::vector<int> descendants(int pid, const std::string &name = "");

// Whether this process is a child that start_test_child started (its machine is named).
bool in_test_child();

// What a child's test does: runs `body` as the program `name`'s main does (plat::run_main), then
// ends the process with its code as that main does when it returns, so nothing of the test
// framework runs after the program.
[[noreturn]] void play_program(const char *name, int (*body)(int, char **));

// The questions and messages of the machine's programs (run/prompts.log), and how often `what`
// stands in a text.
std::string prompts_log(const std::filesystem::path &machine);
int count_of(const std::string &text, const std::string &what);

} // namespace fixture
