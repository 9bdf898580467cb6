// What the partition tool asks of the system: the system folder, whether it runs under
// Windows PE, where its own program file lies, the disks and partitions of the running
// system, and the shell's display names of drives.
#pragma once

#include "tools/common/windows_pe.h"

#include <cstdint>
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

// Whether the disk holds the running system as the platform finds it (plat::system_disks):
// the test machine's system disk, or on the host a disk that the mounted system or this
// program's own volume lies on. Also true when that cannot be told, so that nothing is
// written on a guess.
bool HoldsRunningSystem(int disk);
// Whether bytes [offset, offset + length) of the disk hold a file system of the running
// system (on the host; a test machine names no partitions). True when that cannot be told.
bool IsRunningSystemExtent(int disk, uint64_t offset, uint64_t length);

// The shell's display name of a drive root: the volume label, or "ローカル ディスク" (fixed)
// or "USB ドライブ" (removable) when it has none, followed by " (X:)".
std::string DriveDisplayName(char letter);
