// Small functions the kit acquisition, the build paths and the media output share: the ISO
// volume label and starting a program.
#pragma once

#include <string>
#include <vector>

namespace rescueforge {

// The ISO volume label: with `fixVolumeLabel` set the label itself (at most 11 characters),
// otherwise its first 5 characters followed by "P", the kit generation divided by 10 and
// "X64" (generation 110 gives "P11X64").
std::string GetIsoVolumeLabel(const std::string &volumeLabel, bool fixVolumeLabel,
                              int kitGeneration);

// Starts `file` with the argument vector `args` (never through a shell), hidden unless `show`
// is 1. With `wait` 1 it waits for the program to end and stores its exit code through
// `exitCode` when given. 1 when the program started; 0 with the thread's last error set.
int RunProgram(const std::string &file, const std::vector<std::string> &args, int show, int wait,
               int *exitCode);

} // namespace rescueforge
