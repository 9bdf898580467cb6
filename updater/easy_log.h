// The update checker's log: one file a month, one time-stamped line per call, and the text
// conversions the update checker's lines go through.
//
// Files are "Auto-YYYY-MM.log" (local time) in the log folder; a line is
// "[YYYY-MM-DD hh:mm:ss]", a tab, the message and CR LF. The file holds text in the ANSI code
// page, which here is CP932 as on Japanese Windows: callers format UTF-8 and the log converts
// each line when it writes it (a character CP932 lacks becomes '?'). Every line feed inside a
// message is written as CR LF, as a text-mode file writes it. Lines carry their kind in their
// first word ("「情報」", "［警告］", "【失敗】", "【エラー】"); there is no level filter.
//
// The file is opened, appended to and closed for every line, so a line is on disk when Write
// returns. A folder that cannot be made or a file that cannot be opened loses the line
// silently.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

// Size of the line buffer every formatted update-checker line is cut to (terminator included).
inline constexpr size_t kAnsiLineBuffer = 520;

class CEasyLog {
public:
  // The default folder is "Log" beside the program (the build's bin folder).
  CEasyLog();
  virtual ~CEasyLog();
  CEasyLog(const CEasyLog &) = delete;
  CEasyLog &operator=(const CEasyLog &) = delete;

  // Formats and appends one line. A message of more than 4095 bytes is cut (at a character
  // boundary); the line still ends with CR LF. The formatted text is written as it is: a '%'
  // that formatting produced is not read as a format again.
  void Write(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // The folder lines go to, ending with its separator ('\' for a drive-letter path, '/' for a
  // host path).
  std::string Folder();
  // The file the last line went to (host path); empty before the first line.
  std::filesystem::path CurrentFile();

protected:
  // The local time of a line; tests replace it to cross a month.
  virtual plat::SystemTime Now() const { return plat::now_local(); }

private:
  // Takes over the folder SetLogFolder left, when there is one. Called under the lock.
  void TakePendingFolder();

  std::mutex m_Lock;
  std::string m_Folder;
  std::string m_FileName;
  std::filesystem::path m_FullPath;
};

// The process's one log, made on first use.
CEasyLog &GetEasyLog();

// Makes `path` (a drive-letter path such as "C:\Logs" or a host path) the log folder from the
// next line on; a trailing separator is added unless the path has one. The path is kept as
// given: paths here are UTF-8, so no character is lost on the way.
void SetLogFolder(std::string_view path);

// The UTF-8 text in the ANSI code page (CP932). False, leaving `ansi` untouched, when the
// text is not well-formed UTF-8; otherwise the converted text (a character CP932 lacks
// becomes '?'; an empty text gives an empty one).
bool Utf8ToAnsi(std::string_view utf8, std::string &ansi);

// The text cut, at a character boundary, to what fits the ANSI line buffer: at most
// kAnsiLineBuffer - 1 bytes once written in CP932 (an ASCII or half-width katakana character
// takes one byte there, any other two). The result stays UTF-8.
std::string WideToAnsi(std::string_view text);

// Formats a line, cuts it to the ANSI line buffer (WideToAnsi) and logs it as plain text.
// Every line of the query, the exchange and the download goes through this.
void LogAnsi(const char *format, ...) __attribute__((format(printf, 1, 2)));
