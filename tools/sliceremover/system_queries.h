// What the partition tool asks of the system: the system folder, whether it runs under
// Windows PE, where its own program file lies, and the shell's display names of drives.
#pragma once

#include "tools/common/windows_pe.h"

#include <filesystem>
#include <string>

// "C:\Windows\System32" of the running system; empty when the machine has none.
std::string GetSystemFolder();

// The program file that runs, and its folder.
std::filesystem::path ProgramFilePath();
std::filesystem::path ProgramFolder();

// The drive ("X:") whose volume holds the host file `path`: a folder letter whose folder
// contains it, or a mounted volume whose mount contains it. Empty when no drive does.
std::string ProgramDriveOf(const std::filesystem::path &path);
// ProgramDriveOf the running program file.
std::string GetProgramDrive();

// The shell's display name of a drive root: the volume label, or "ローカル ディスク" (fixed)
// or "USB ドライブ" (removable) when it has none, followed by " (X:)".
std::string DriveDisplayName(char letter);
