// DiskInspector's command line and its unattended modes: the quick MBR save ("SAVEMBR"), the
// drive report and sector images ("/SAVE=", "/IMAGE=") and the sector dump ("/GETDUMP").
//
// The arguments are joined with blanks into one command line, as Windows hands it over; switch
// names are found in an upper-cased copy (any letter case), values are cut from the line as
// typed. A path switch is followed by its value in double quotes, which runs to the next double
// quote (to the end of the line without one); where a shell has already taken the quotes away,
// the value runs to the end of its argument. Outcomes are told by the files left behind, except
// that a dump of a disk or a range that does not exist is refused with a message and an exit
// code (RunUnattended).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/diskinspector/disk_survey.h"

struct StartupOptions {
  std::string reportPath;      // "/SAVE="
  std::string imagePath;       // "/IMAGE="
  int64_t dumpStartSector = 0; // as typed, so a negative start can be refused
  int64_t dumpEndSector = 0;   // as typed; the start when "/ENDSEC=" is not given
  int32_t dumpType = 0;
  int32_t dumpDiskNumber = 0;
  std::string dumpFolder;   // "/FILEPATH="
  std::string dumpFileName; // built once the disks are surveyed
  int32_t dumpFlag = 0;     // 1 for a complete "/GETDUMP" command
  // The first number switch of "/GETDUMP" whose value is not a whole decimal number that fits
  // 64 bits, with that value ("/STARTSEC=abc"); empty when every one is. The dump refuses it.
  std::string malformedNumber;
};

struct CommandLine {
  bool saveMbr = false;        // "SAVEMBR" as a whole argument: every other switch is ignored
  bool incompleteDump = false; // "/GETDUMP" without one of its four values: end at once
  StartupOptions options;
};

// Reads the arguments that follow the program name.
CommandLine ParseCommandLine(const std::vector<std::string> &args);

// Whether the options ask for an unattended run (report, images or dump).
bool IsUnattended(const StartupOptions &options);

// "SAVEMBR": the first 63 sectors (of 512 bytes) of the system disk into
// "DiskInspector_MBR<yyyymmddhhmm>.img" in the folder. Nothing is written when the system disk
// cannot be found or the file cannot be created; an unreadable disk gives a file of zeros.
// Returns whether the file was written.
bool QuickSaveMbr(const std::filesystem::path &folder);

// The refusal of a "/GETDUMP" number that is none ("%s" the switch and its value).
inline constexpr const char *kDumpNumberMessage = "コマンドラインの数値が不正です。(%s)";

// Exit code of the program when "/GETDUMP" names a disk that does not exist or a range that is
// not inside it, or gives a number that is none.
inline constexpr int kExitDumpRefused = 1;

// The "/GETDUMP" run: the disk and the range are checked first (DumpRangeRefusal, in the
// disk's own sector size); a refusal writes nothing, sets `refusal` to its message and answers
// kExitDumpRefused. Otherwise the dump of the range is written 10 s after the start and the
// answer is 0 (a file that cannot be made is not reported, as before).
int RunCommandLineDump(const DiskSurvey &survey, StartupOptions &options, std::string &refusal);

// The unattended run after the survey: with a report or image path, the report and then the
// images (500 ms after the start, and no dump even when one was asked for); otherwise, with
// the dump flag, RunCommandLineDump. A refused dump prints its message on the standard error
// and ends the program at once with kExitDumpRefused: the command-line dump is the program's
// whole run, which closes after it in any case.
void RunUnattended(const DiskSurvey &survey, StartupOptions &options);
