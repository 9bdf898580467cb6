// The main program's daily log file: set-up, line writers, and message boxes that log their text.
//
// One line per call goes to "<folder>\YYYY-MM-DD.log" (local date of the moment of writing),
// UTF-8 with a byte-order mark at the start of a new file and CR LF line ends. A line is
// "[YYYY-MM-DD HH:MM:SS" + level tag + tab + message, with every CR and LF of the message
// removed. No file stays open between calls; every call opens, appends one whole line and
// closes, so the writers may be called from any thread.
//
// Formats are printf formats with UTF-8 arguments ("%s" a UTF-8 string). Numbers logged with
// "%lu" are passed as unsigned long, "%llu" as unsigned long long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/prompt.h"

// Caption of the application's message boxes.
inline constexpr const char *kAppTitle = "Sorvane/Duplora";

// The log's state. Written by InitLog during start-up, before other threads exist; the
// writers only read them afterwards.
extern int g_LogEnabled;        // 0: nothing is logged at all
extern int g_LogLevel;          // lines below this level are dropped; 1 at start
extern std::string g_LogFolder; // Windows path ("C:\...") or host path, no trailing separator

// Sets the log folder ("%c:\ProgramData\Pellucor\Duplora\Log\Duplora" on the system drive, or
// the registry's Log_Path + "\Duplora" when the log is on and the value is readable), stores
// the on/off switch, sets the threshold to 1 and creates the folder (also when off).
void InitLog(int logOn);

// Appends one formatted line at `level` when the log is on and the level reaches the
// threshold. Nothing is formatted otherwise. The message is cut at 4095 bytes.
void WriteLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends the text unchanged ('%' included). TRUE (1) when written or dropped for its level;
// FALSE (0) when the log is off or the file could not be opened or written.
int WriteLogString(const std::string &text, int level);
// WriteLogString of a string-table entry (see SetStringTableLoader).
int WriteLogResource(unsigned id, int level);
// WriteLogString of a C string (null logs an empty message).
int WriteLogText(const char *text, int level);

// Formats the message and logs it at level 4. Always 0.
int WriteErrorLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats, logs at level 4, then shows the text in a box with an OK button and no icon.
// Always 0.
int ErrorMessageBox(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A refusal, logged at level 4 and said to the user: for an `unattended` run (a command-line,
// settings-file or scheduled copy, which may have nobody at a screen) as one line on stderr,
// never in a box, which would hold the run until someone answered it; otherwise in a box as
// ErrorMessageBox shows it. Always 0.
int RefusalMessage(bool unattended, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Only the stderr line of an unattended RefusalMessage, for a refusal whose log line is
// written elsewhere.
void SayOnTerminal(std::string_view text);

// Message-box style bits of Windows' MessageBox that these functions read.
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;

// The log level of a message-box style's icon (style & 0xF0): information 1, warning 2,
// error 4, anything else 0.
int LogLevelOfIconStyle(unsigned style);
// plat's icon of a message-box style's icon bits (style & 0xF0); None for no known icon.
plat::Icon PromptIconOfStyle(unsigned style);

// Keeps the icon bits of `style` (style & 0xF0), logs the text at the level of the icon
// (information 1, warning 2, error 4, anything else 0), and shows it with that icon and an OK
// button alone. Answers the box's result (IDOK, 1).
int LogMessageBox(const std::string &text, unsigned style);
int LogMessageBoxResource(unsigned id, unsigned style);
int LogMessageBoxText(const char *text, unsigned style);

// The level tag of a line without its closing tab: " d]", " i]", " c]", " w]", " e]", or
// " u]\t(ErrorLevel = N):" for any other level (N the level as an unsigned 32-bit number).
std::string LogLevelTag(int level);

// The program's string table: texts by id. The application installs its table at start-up;
// until then (and for an id the table lacks) a text is empty, as a failed string load gives.
using StringTableLoader = std::string (*)(unsigned id);
void SetStringTableLoader(StringTableLoader loader);
std::string LoadStringResource(unsigned id);

// The host file that a line written now would go to (the folder resolved through the
// machine's drive letters when it is a Windows path). Empty when the folder cannot be
// resolved.
std::string CurrentLogFilePath();
