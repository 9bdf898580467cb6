// The folders the driver installer works with: its own folder, the Windows folder, the program
// files folders, and environment text expansion.
//
// The installer's own folder is a host folder (plat::bin_dir(): where the build's programs, or
// the installer and the driver files delivered beside it, lie). The Windows folder and the
// program files folders are Windows paths on the machine's lettered volumes. Paths of either
// kind reach files through HostPathOf().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

// The folder of the installer's own program file, without a trailing separator.
std::string ProgramFolder();

// The machine's Windows folder ("C:\Windows").
plat::Result<std::string> WindowsFolder();

// The program files folder: HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion" value
// "ProgramFilesDir" where Windows keeps it, else "Program Files" on the system drive.
plat::Result<std::string> ProgramFilesFolder();
// The common program files folder: the value "CommonFilesDir" there, else "Common Files" in
// the program files folder.
plat::Result<std::string> CommonProgramFilesFolder();

// ExpandEnvironmentStrings: every "%NAME%" whose variable is set is replaced by its value; the
// Windows variable ProgramFiles, which this platform's environment does not carry, stands for
// ProgramFilesFolder(). Names not known stay as written, with their percent signs.
std::string ExpandEnvironmentText(std::string_view text);

// The host path of a file: a drive-letter path through the machine's volumes, any other path
// as it is. A caller that changes the file asks for Access::Write; the volume is otherwise
// mounted read-only.
plat::Result<std::filesystem::path> HostPathOf(std::string_view path,
                                               plat::fs::Access access = plat::fs::Access::Read);
