// The menu program's list of running processes, which no command of the menu invokes: each
// process's program name and whether it owns a visible top-level window with a title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RunningProcess {
  uint32_t id = 0;
  std::string name;       // the program file's name ("setup.exe"); "unknown" when unreadable
  bool hasWindow = false; // owns a visible top-level window with a title
};

// Up to `maxCount` running processes in the order of their ids. The system's process table
// (/proc) stands in for the tool-help snapshot; a process that ends while the table is read is
// left out.
std::vector<RunningProcess> ListRunningProcesses(size_t maxCount);

// Marks the processes that own a visible titled top-level window. Only this process's own
// windows can be walked here (no window system is shared with other programs), so only its
// entry can be marked; every other mark is cleared.
void MarkWindowOwners(std::vector<RunningProcess> &processes);
