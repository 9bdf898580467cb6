// The boot-media maker's monthly log file: time-stamped lines, buffered and written in batches.
#pragma once

#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CPEMakerLog {
public:
  CPEMakerLog() = default;
  ~CPEMakerLog();
  CPEMakerLog(const CPEMakerLog &) = delete;
  CPEMakerLog &operator=(const CPEMakerLog &) = delete;

  // Opens the log in `folder` (a host folder; empty: "Log/RescueForge" beside the program),
  // creating it, with the file `fileName` or, when empty, "<year>-<month>.txt" of today.
  // Answers whether the log is now enabled.
  bool Open(const std::filesystem::path &folder, const std::string &fileName);

  // Formats one line (printf-style; the format is always the program's own text) and adds it.
  // 0 when the log is not open; 1 otherwise, also for a dropped debug line.
  int WriteLog(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
  int WriteLogV(int level, const char *format, va_list args);
  // Adds a text as it is: a text from outside (a path, a tool's output) is never a format.
  int WriteLogText(int level, std::string_view text);

  // Writes the pending lines to the file. Takes the lock, so it may run while other threads
  // still log; the program's end calls it after the build worker has been joined.
  void Flush();

  bool enabled() const { return enabled_; }
  const std::filesystem::path &filePath() const { return filePath_; }
  // The level tag of a line: " d]\t" .. " s]\t", " u]\t" for any other level.
  static const char *LevelTag(int level);

private:
  int AddLine(int level, std::string_view message);
  void FlushLocked();

  std::mutex lock_;
  std::vector<std::string> pending_;
  std::filesystem::path filePath_;
  bool stampLines_ = false;
  bool enabled_ = false;
  int minLevel_ = 0;
  int flushLevel_ = 0;
  int pendingCount_ = 0;
  bool buffered_ = false;
};

// The process-wide log.
CPEMakerLog &GetPEMakerLog();

// Opens the process-wide log as the settings say: nothing when "EnableLog" is 0; with a
// product key, the registry's "Log_Path" (else "Log" beside the program) plus "RescueForge";
// without one, "ProgramData\Pellucor\RescueForge" on the system drive.
void InitPEMakerLog();

// Creates `path` and every missing parent; an existing folder counts as success.
bool CreateFolderTree(const std::filesystem::path &path);

// Shorthands for the process-wide log.
int PELog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline int PELogText(int level, std::string_view text) {
  return GetPEMakerLog().WriteLogText(level, text);
}
