// The viewer's start-up steps that need no window: the command line, the client gate, the data
// folder with its ini files, and the check that the broker service runs (starting it).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"

inline constexpr const char *kViewerMutexName = "Global\\HealthView";

struct ViewerCommandLine {
  bool disable = false;    // "DISABLE": tell a running viewer to close, then end
  bool mediastart = false; // "MEDIASTART": start minimised
  // The folder after LOGPATH:" up to the closing quote; empty without one.
  std::filesystem::path log_path;
};

// Matches the words anywhere in the command line (the arguments joined by blanks) without
// regard to case. The folder keeps the case it was given in: paths here are case-sensitive.
ViewerCommandLine ParseViewerCommandLine(const std::vector<std::string> &args);

// Whether a file or folder exists at the path.
bool PathFound(const std::filesystem::path &path);
// Creates the folder and its missing parents, top down: 1 when it exists afterwards (also
// when it existed before), 0 when a path has no parent or a folder cannot be made.
int CreateFolderTree(const std::filesystem::path &folder);

// The data folder of a LOGPATH folder: <folder>/HealthView, created with its parents; its
// ini files "AttributeID.ini", "DiskParameters.ini", "HealthView.ini" are copied from the
// program folder when missing there (an existing one is never overwritten) and made writable.
// Empty when the folder cannot be made.
std::filesystem::path PrepareDataFolder(const std::filesystem::path &log_path,
                                        const std::filesystem::path &program_folder);

// The viewer's client gate "HEALTHVIEW_SEMAPHORE" (count 1, maximum 1), created or opened.
plat::Result<plat::NamedSemaphore> CreateClientGate();

// Checks that "HealthView Service" runs, starting it when it does not: up to 3 tries to reach
// the service manager and 3 to see the service running, 3 s apart (machine time), then up to 3
// tries to start it. True when it runs.
bool EnsureBrokerServiceRunning();
