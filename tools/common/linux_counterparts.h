// The Linux programs that do the job of a Windows system tool the suite's tools open (disk
// management, the device list, a terminal, a text editor, paint, user accounts): for each job a
// fixed list of candidates, each a program name with a fixed argument list; the first one found
// (in the build's bin folder, then on PATH) is started, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// One way to do a job: the program and the arguments that go before the job's own.
struct CounterpartProgram {
  std::string program;
  std::vector<std::string> args;
};

enum class CounterpartJob {
  DiskManagement, // partitions and volumes of the disks
  DeviceList,     // the computer's devices
  Terminal,       // a command prompt
  TextEditor,     // a text file, shown for reading and editing
  UserAccounts,   // the computer's user accounts
};

// The candidates of a job, in the order they are tried.
const std::vector<CounterpartProgram> &CounterpartCandidates(CounterpartJob job);

// The first candidate of `job` that is found; nullopt when this computer has none.
std::optional<CounterpartProgram> FindCounterpart(CounterpartJob job);

// Starts the first found candidate of `job` with its own arguments followed by `extra`, in
// `workingDir` when not empty, not waited for. False when none is found or it does not start.
bool StartCounterpart(CounterpartJob job, const std::vector<std::string> &extra = {},
                      const std::filesystem::path &workingDir = {});

// The message of a tool button that has no counterpart on this computer: "<what> は、この
// コンピューターでは開けません。" followed by why (a job with candidates names them).
std::string NoCounterpartMessage(const std::string &what,
                                 std::optional<CounterpartJob> job = std::nullopt);
