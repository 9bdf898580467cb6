// Starting a program from a Windows command line without a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The command line ExecApp starts: program, one space, then the arguments (nothing after the
// space when there are none).
std::string BuildExecCommandLine(const char *program, const char *arguments);

// A Windows command line as the started program would see it. The first word is the program:
// a text in double quotes (taken as it is, up to the closing quote), else everything up to the
// first blank or tab. The words after it follow the C runtime's rules: blanks separate words
// outside quotes; 2n backslashes before a quote give n backslashes and the quote opens or
// closes quoting; 2n+1 backslashes before a quote give n backslashes and a literal quote; two
// quotes inside quoting give a literal quote; other backslashes are literal.
std::vector<std::string> SplitWindowsCommandLine(std::string_view commandLine);

// Starts the program of a command line with its arguments as a normal (shown) program and does
// not wait for it. A drive-letter program path is found on the machine's lettered volumes; any
// other name is resolved as plat::process resolves program names. False when nothing started.
bool StartWindowsCommandLine(std::string_view commandLine);
