// The partition tool's daily log: its folder on the system drive, the file of the day, and the
// line writer.
//
// The file is "YYYY-MM-DD.log" (the local date when the window was set up, so a run that
// crosses midnight keeps its file) in "<system drive>:\ProgramData\Pellucor\SliceRemover\Log".
// It holds UTF-16LE text: a new file starts with the byte-order mark and every line ends with
// CR LF. Each line opens, appends to and closes the file; a line that cannot be written is
// dropped and the run goes on.
#pragma once

#include <string>

#include "platform/clock.h"

// "%c:\ProgramData\Pellucor\SliceRemover\Log" with the first character of the system folder;
// empty when the machine has no system folder.
std::string SliceLogFolder();

// Creates the folder (a Windows path on a lettered volume) with every missing parent. False
// when it cannot be made.
bool CreateSliceLogFolder(const std::string &folder);

// "<folder>\YYYY-MM-DD.log" of the given local date.
std::string SliceLogFilePath(const std::string &folder, const plat::SystemTime &date);

// Appends one line to the log file (a Windows path). With `stamp` 1 the line starts with
// "YYYY/MM/DD hh:mm:ss " of the local time now. Trailing line feeds of the message are
// dropped; a line feed inside it is written as CR LF. Answers 1 when the line was written, 0
// otherwise (also when the path has three characters or fewer).
int AppendLog(const std::string &message, const std::string &logFile, int stamp);

// printf into a string, for the tool's lines and labels (UTF-8 arguments for "%s").
std::string SliceFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "%.2f GB" of a byte count (2^30 bytes to the GB), as the tool shows sizes.
std::string GigabyteText(double bytes);
