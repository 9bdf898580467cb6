// Child processes: start a program with an argument vector, wait, exit codes, name lookup.
//
// Programs are started directly (posix_spawn), never through a shell: every argument reaches
// the child exactly as given, whatever quotes, blanks or semicolons it holds.
//
// Names resolve the way the suite expects on Windows (resolve_program):
//   - a trailing ".exe" is dropped, in any case;
//   - the suite's programs (Duplora, DuploraWin, RescueForge, ..., WelcomeReel) and the
//     stand-ins for Windows system tools (diskpart, bcdedit, reg, wpeutil, shutdown, ...)
//     resolve, case-insensitively, to the build's bin folder only: such a name never falls
//     through to a Linux program of the same name (a real `shutdown` or `expand`);
//   - the bin folder is DUPLORA_BIN_DIR when set, else the folder of the running program;
//   - a Windows-style path ("X:\Windows\System32\wpeutil.exe") or a path that does not exist
//     resolves by its last component when that is one of the names above;
//   - any other path containing '/' is used as it is;
//   - any other name is looked up in the bin folder (case-insensitively), then in PATH.
//
// Exit codes are 32-bit as on Windows. A program that ends normally gives its exit status; one
// that ends with plat::exit_process() on the same machine gives the full 32-bit code it passed;
// one killed by signal N gives 128 + N, as a shell reports it; one ended by Process::kill(code)
// gives that code, as TerminateProcess does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace plat {

// Set to "1" in the environment of a program started hidden, so a program with windows starts
// without showing them (Windows' SW_HIDE). Removed from the environment of a program started
// shown, so a hidden parent does not hide its visible children.
inline constexpr const char *kHiddenEnv = "DUPLORA_HIDDEN";

struct ProcessOptions {
  // No window and no terminal input: stdin is /dev/null and kHiddenEnv is set.
  bool hidden = false;
  // Working folder of the child; empty: the caller's.
  std::filesystem::path working_dir{};
  // Variables added to (or replacing those of) the caller's environment.
  std::vector<std::pair<std::string, std::string>> env{};
  // Collect the child's stdout (Process::output()); otherwise it is the caller's stdout.
  bool capture_output = false;
  // With capture_output: the child's stderr goes into the same collected text.
  bool merge_stderr = false;
};

// A started child program. Move-only. Destroying it does not end the program (as closing a
// process handle does not on Windows); a program still running then is reaped in the
// background when it ends.
class Process {
public:
  Process() = default;
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();

  // Resolves `program` (see above) and starts it with `args` (not including the program
  // name itself). Errors: kInvalidParameter (empty name), kFileNotFound (no such program),
  // kAccessDenied (not executable), kDirectory (working folder missing or no folder, as
  // CreateProcess reports it), or the Windows number of a failed start.
  static Result<Process> start(std::string_view program, const std::vector<std::string> &args,
                               const ProcessOptions &options = {});

  // Waits for the program to end: its exit code. With a timeout (milliseconds of real time;
  // time_scale does not apply to other programs) fails with kWaitTimeout when it is still
  // running; nullopt waits without limit. Collected output keeps being read while waiting.
  // Calling it again after the end gives the same code. kInvalidHandle on an empty Process.
  Result<uint32_t> wait(std::optional<uint32_t> timeout_ms = std::nullopt);

  // Whether the program is still running (reaps it when it has ended).
  bool is_running();

  // Ends the program at once (SIGKILL); a later wait() gives `exit_code`. Nothing happens to
  // a program that has already ended.
  Status kill(uint32_t exit_code = 1);

  // The collected stdout (and stderr when merged) so far; complete after wait() succeeded.
  const std::string &output() const { return output_; }

  int pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // The file that was started.
  const std::filesystem::path &path() const { return path_; }

private:
  void reset() noexcept;
  // Takes whatever collected output is waiting in the pipe, without blocking.
  void drain_output();
  // Collects the ended child's status; returns false while it is still running.
  bool reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  bool ended_ = false;
  uint32_t exit_code_ = 0;
  std::optional<uint32_t> kill_code_;
  std::string output_;
  std::filesystem::path path_;
};

// Exit code and collected output of a finished program.
struct RunResult {
  uint32_t exit_code = 0;
  std::string output;
};

// Starts a program with its stdout collected, and waits for it. With a timeout, a program
// still running then is killed and the call fails with kWaitTimeout.
Result<RunResult> run(std::string_view program, const std::vector<std::string> &args,
                      ProcessOptions options = {},
                      std::optional<uint32_t> timeout_ms = std::nullopt);

// The file a program name stands for (rules above). Errors: kInvalidParameter (empty name),
// kFileNotFound (nothing found; `what` names what was looked for).
Result<std::filesystem::path> resolve_program(std::string_view name);

// The arguments written as one Windows command line, for logs and for texts that Windows
// programs search: each argument as it is, separated by blanks, except that an empty one or
// one holding a blank, a tab or a quote is enclosed in quotes, its quotes (and the
// backslashes before them) escaped with backslashes as CommandLineToArgvW reads them back.
std::string command_line_text(const std::vector<std::string> &args);

// The folder holding the build's programs and the stand-in system tools.
std::filesystem::path bin_dir();

// The running program's own file, whatever DUPLORA_BIN_DIR says (a program copied elsewhere
// finds its own folder through it); empty when the system cannot tell.
std::filesystem::path program_path();

// Whether this process has administrator rights: its effective user is root.
bool is_administrator();

// This process's id.
uint32_t current_process_id();

// One entry of the system's process table.
struct ProcessEntry {
  uint32_t id = 0;
  std::string name; // the program file's name; "unknown" when it cannot be read
};
// The running processes in the order of their ids (the system's process table stands in for a
// tool-help snapshot); a process that ends while the table is read is left out.
std::vector<ProcessEntry> running_processes();

// Ends this process with a full 32-bit exit code (ExitProcess). The parent's Process::wait()
// sees the whole code when both run on the same machine; elsewhere only its low 8 bits.
// Buffers of stdio are flushed, static destructors and atexit handlers run, as with exit().
[[noreturn]] void exit_process(uint32_t code);

} // namespace plat
