// Temporary drive letters and the services every DiskPart step shares: writing a script file
// beside the program, the program's folder, and running a program to its end.
//
// Every letter the program gives a letterless partition is recorded as bit n ('A' + n) of the
// application's temporary-letter mask; RemoveTemporaryDriveLetters takes each one away again
// with its own DiskPart script when the program ends and before it shuts the computer down
// or restarts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Name of the script file of a letter removal, in the program's folder (no extension).
inline constexpr const char *kRemoveLetterScriptName = "DuploraRemoveLetter";

// Ways ShellExecuteAndWait shows the started program.
inline constexpr int kShowNormal = 1; // any other value: hidden

// Removes every letter A-Z whose bit is set in *tempLetterMask, in letter order: writes
// "SELECT VOLUME=X\r\nREMOVE LETTER=X\r\n" to the script file, runs DiskPart on it hidden,
// clears the bit whatever DiskPart answered (a nonzero exit code is logged with the code),
// and deletes the script, pausing 500 ms after the run and after the deletion. A letter
// whose script cannot be written keeps its bit. Bits 26-31 name no drive: they are cleared
// and nothing is run for them. Nothing for a null mask.
void RemoveTemporaryDriveLetters(uint32_t *tempLetterMask);

// Deletes the file, creates it anew and writes the text as it is (8-bit, line ends
// unchanged). FALSE when the path names a folder or the file cannot be created or written.
int WriteTextFile(const std::string &text, const std::string &path);

// out := the folder of the program file, with its trailing separator.
void GetProgramFolder(std::string &out);

// Starts a program with its arguments (each reaches it as given; no shell) and waits for its
// end. TRUE when it ran to its end: *result (when given) := its exit code, which alone tells
// whether it succeeded; a nonzero code is logged (level 4) "ShellExecuteEx リターンコード:
// %08lx.". FALSE when it could not be started or waited for: logged (level 4)
// "ShellExecuteEx エラー: %lu." and *result := the Windows error. `show` kShowNormal shows
// its windows; any other value hides them.
int ShellExecuteAndWait(const std::string &file, const std::vector<std::string> &args, int show,
                        uint32_t *result);
