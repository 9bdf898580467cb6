// The main program's daily log file and the message boxes that log their text.
#include "duplora/base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "duplora/base/option_settings.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"

int g_LogEnabled = 1;
int g_LogLevel = 1;
std::string g_LogFolder;

namespace {

constexpr size_t kMessageChars = 4096; // 4095 characters and the terminating zero
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::atomic<StringTableLoader> g_StringTableLoader{nullptr};

// Serialises the appends of this process, so a new file gets its byte-order mark exactly
// once and lines of two threads never interleave.
std::mutex &AppendMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string FormatMessage(const char *format, va_list args) {
  char buffer[kMessageChars];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0)
    return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), kMessageChars - 1));
}

std::string DailyFileName(const std::string &folder, const plat::SystemTime &now) {
  char name[48];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.log", now.year, now.month, now.day);
  bool host = !folder.empty() && folder[0] == '/';
  return folder + (host ? "/" : "\\") + name;
}

// Appends the line (ends already added) to the file; false when it cannot be opened or
// written.
bool AppendLine(const std::filesystem::path &file, const std::string &line) {
  std::lock_guard<std::mutex> lock(AppendMutex());
  std::error_code ec;
  bool fresh = !std::filesystem::exists(file, ec) || std::filesystem::file_size(file, ec) == 0;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out)
    return false;
  std::string data;
  if (fresh)
    data.append(kUtf8Bom);
  data.append(line);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return !out.fail();
}

// Stamp, tag, tab and text joined; line breaks removed; ends with CR LF as a text-mode file
// writes its line feed.
std::string BuildLine(const std::string &text, int level, const plat::SystemTime &now) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  std::string line = std::string(stamp) + LogLevelTag(level) + "\t" + text;
  std::string out;
  out.reserve(line.size() + 2);
  for (char c : line)
    if (c != '\r' && c != '\n')
      out.push_back(c);
  out += "\r\n";
  return out;
}

// Steps shared by every writer once the text is ready. Answers WriteLogString's result.
int WriteReadyText(const std::string &text, int level) {
  if (g_LogEnabled == 0)
    return 0;
  if (level < g_LogLevel)
    return 1;
  // Before InitLog the program's own folder serves; it is not stored, so writers on several
  // threads never race on the folder text.
  std::string folder = g_LogFolder.empty() ? plat::bin_dir().string() : g_LogFolder;
  plat::SystemTime now = plat::now_local();
  auto file = ResolveProgramPath(DailyFileName(folder, now), plat::fs::Access::Write);
  if (!file)
    return 0;
  return AppendLine(*file, BuildLine(text, level, now)) ? 1 : 0;
}

} // namespace

std::string LogLevelTag(int level) {
  switch (level) {
  case 0:
    return " d]";
  case 1:
    return " i]";
  case 2:
    return " c]";
  case 3:
    return " w]";
  case 4:
    return " e]";
  default: {
    char tag[48];
    std::snprintf(tag, sizeof tag, " u]\t(ErrorLevel = %lu):",
                  static_cast<unsigned long>(static_cast<uint32_t>(level)));
    return tag;
  }
  }
}

void InitLog(int logOn) {
  char drive = 'C';
  if (auto letter = plat::letters::system_drive(); letter.ok())
    drive = *letter;
  g_LogFolder = std::string(1, drive) + ":\\ProgramData\\Pellucor\\Duplora\\Log\\Duplora";
  g_LogEnabled = logOn;
  g_LogLevel = 1;
  if (logOn) {
    std::string path;
    if (COptionSettings::ReadRegString(kDuploraKey, "Log_Path", path))
      g_LogFolder = path + "\\Duplora";
  }
  CreateDirectoryTree(g_LogFolder);
}

void WriteLog(int level, const char *format, ...) {
  if (g_LogEnabled == 0 || level < g_LogLevel || format == nullptr)
    return;
  va_list args;
  va_start(args, format);
  std::string text = FormatMessage(format, args);
  va_end(args);
  WriteReadyText(text, level);
}

int WriteLogString(const std::string &text, int level) { return WriteReadyText(text, level); }

int WriteLogResource(unsigned id, int level) {
  return WriteLogString(LoadStringResource(id), level);
}

int WriteLogText(const char *text, int level) {
  return WriteLogString(text ? std::string(text) : std::string(), level);
}

int WriteErrorLog(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatMessage(format, args);
  va_end(args);
  WriteLogString(text, 4);
  return 0;
}

int ErrorMessageBox(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatMessage(format, args);
  va_end(args);
  WriteLogString(text, 4);
  plat::message(text, kAppTitle, plat::Icon::None);
  return 0;
}

int LogLevelOfIconStyle(unsigned style) {
  switch (style & 0xF0) {
  case kMbIconInformation:
    return 1;
  case kMbIconWarning:
    return 2;
  case kMbIconError:
    return 4;
  default:
    return 0;
  }
}

plat::Icon PromptIconOfStyle(unsigned style) {
  switch (style & 0xF0) {
  case kMbIconInformation:
    return plat::Icon::Info;
  case kMbIconWarning:
    return plat::Icon::Warning;
  case kMbIconError:
    return plat::Icon::Error;
  case kMbIconQuestion:
    return plat::Icon::Question;
  default:
    return plat::Icon::None;
  }
}

int LogMessageBox(const std::string &text, unsigned style) {
  WriteLogString(text, LogLevelOfIconStyle(style));
  return static_cast<int>(plat::ask(text, kAppTitle, plat::Buttons::Ok, PromptIconOfStyle(style)));
}

int LogMessageBoxResource(unsigned id, unsigned style) {
  return LogMessageBox(LoadStringResource(id), style);
}

int LogMessageBoxText(const char *text, unsigned style) {
  return LogMessageBox(text ? std::string(text) : std::string(), style);
}

void SetStringTableLoader(StringTableLoader loader) { g_StringTableLoader.store(loader); }

std::string LoadStringResource(unsigned id) {
  StringTableLoader loader = g_StringTableLoader.load();
  return loader ? loader(id) : std::string();
}

std::string CurrentLogFilePath() {
  std::string folder = g_LogFolder.empty() ? plat::bin_dir().string() : g_LogFolder;
  auto file = ResolveProgramPath(DailyFileName(folder, plat::now_local()));
  return file ? file->string() : std::string();
}
