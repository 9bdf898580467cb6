// The main program's daily log file and the message boxes that log their text.
#include "duplora/base/log.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <strings.h>
#include <system_error>
#include <utility>
#include <vector>

#include "duplora/base/log_place.h"
#include "duplora/base/option_settings.h"
#include "platform/clock.h"
#include "platform/host_places.h"
#include "platform/letters.h"
#include "platform/machine.h"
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
  return JoinLogFolder(folder, name);
}

std::atomic<CopyDiskQuery> g_CopyDiskQuery{nullptr};

bool IsHostMachine() {
  auto machine = plat::current_machine();
  return machine && (*machine)->is_host;
}

// Whether the folder lies on a partition of the disk `source` or `target`. A Windows path is
// looked up by its drive letter or volume GUID path; a host path is the host's own (the copy's
// disks are never mounted for the host's use) and so lies on neither. *settled is false when
// the folder's volume was not found: a letter given later (the copy letters the target's
// volumes) may still put it on a copy disk.
bool LiesOnDisks(const std::string &folder, int source, int target, bool *settled) {
  *settled = true;
  if (source < 0 && target < 0)
    return false;
  auto onCopyDisk = [&](const plat::letters::VolumeEntry &v) {
    return v.kind == plat::letters::VolumeEntry::Kind::Partition && v.disk >= 0 &&
           (v.disk == source || v.disk == target);
  };
  const bool lettered =
      folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0]));
  if (lettered) {
    auto v = plat::letters::volume_of_letter(folder[0]);
    *settled = v.ok();
    return v && onCopyDisk(*v);
  }
  if (folder.rfind("\\\\?\\Volume{", 0) != 0)
    return false;
  auto all = plat::letters::volumes();
  if (!all)
    return false;
  for (const auto &v : *all) {
    const std::string guid = plat::letters::volume_guid_path(v);
    if (v.kind == plat::letters::VolumeEntry::Kind::Partition && folder.size() >= guid.size() &&
        strncasecmp(folder.c_str(), guid.c_str(), guid.size()) == 0)
      return onCopyDisk(v);
  }
  return false;
}

// The last answer of LiesOnDisks, so a line costs a look at the letter table only when the
// folder or the copy's disks changed.
struct PlaceVerdict {
  std::mutex mutex;
  std::string folder;
  int source = -1, target = -1;
  bool known = false, onCopyDisk = false;
};

PlaceVerdict &LastVerdict() {
  static PlaceVerdict verdict;
  return verdict;
}

bool OnCopyDisk(const std::string &folder) {
  CopyDiskQuery query = g_CopyDiskQuery.load();
  if (query == nullptr)
    return false;
  const auto [source, target] = query();
  PlaceVerdict &last = LastVerdict();
  std::lock_guard<std::mutex> lock(last.mutex);
  if (!last.known || last.folder != folder || last.source != source || last.target != target) {
    bool settled = true;
    last.onCopyDisk = LiesOnDisks(folder, source, target, &settled);
    last.folder = folder;
    last.source = source;
    last.target = target;
    last.known = settled;
  }
  return last.onCopyDisk;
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

// Lines held while the log's place is not known yet, each with its own time.
struct HeldLines {
  std::mutex mutex;
  bool holding = false;
  std::vector<std::pair<plat::SystemTime, std::string>> lines;
};

HeldLines &Held() {
  static HeldLines held;
  return held;
}

// Appends a line to the file of the machine's day `day` in the place the log has now.
int WriteStampedLine(const plat::SystemTime &day, const std::string &line) {
  std::string folder = EffectiveLogFolder();
  auto file = ResolveProgramPath(DailyFileName(folder, day), plat::fs::Access::Write);
  if (!file)
    return 0;
  return AppendLine(*file, line) ? 1 : 0;
}

// Steps shared by every writer once the text is ready. Answers WriteLogString's result.
int WriteReadyText(const std::string &text, int level) {
  if (g_LogEnabled == 0)
    return 0;
  if (level < g_LogLevel)
    return 1;
  // The line's stamp is the real time: a machine whose waits are skipped runs its clock ahead,
  // and a line stamped by it would seem written after the run had ended. The daily file is the
  // machine's day, as every other date the machine shows.
  const plat::SystemTime day = plat::now_local();
  const std::string line = BuildLine(text, level, plat::real_now_local());
  {
    HeldLines &held = Held();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (held.holding) {
      held.lines.emplace_back(day, line);
      return 1;
    }
  }
  return WriteStampedLine(day, line);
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

void SetCopyDiskQuery(CopyDiskQuery query) { g_CopyDiskQuery.store(query); }

bool PathOnDisks(const std::string &path, int source, int target) {
  bool settled = true;
  return LiesOnDisks(path, source, target, &settled);
}

void HoldLogLines() {
  HeldLines &held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  held.holding = true;
}

bool LogLinesHeld() {
  HeldLines &held = Held();
  std::lock_guard<std::mutex> lock(held.mutex);
  return held.holding;
}

void ReleaseLogLines() {
  std::vector<std::pair<plat::SystemTime, std::string>> lines;
  {
    HeldLines &held = Held();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (!held.holding)
      return;
    held.holding = false;
    lines.swap(held.lines);
  }
  if (!g_LogFolder.empty() && !OnCopyDisk(g_LogFolder))
    CreateDirectoryTree(g_LogFolder);
  for (const auto &[now, line] : lines)
    WriteStampedLine(now, line);
}

std::string JoinLogFolder(const std::string &folder, const std::string &name) {
  const bool host = !folder.empty() && folder[0] == '/';
  const char separator = host ? '/' : '\\';
  const bool ends =
      !folder.empty() && (folder.back() == separator || (!host && folder.back() == '/'));
  if (ends)
    return folder + name;
  return folder + separator + name;
}

std::string OffDiskLogFolder() {
  if (IsHostMachine())
    return JoinLogFolder(plat::host::log_dir().string(), "Duplora");
  return plat::bin_dir().string();
}

std::string EffectiveLogFolder() {
  // Before InitLog the program's own folder serves; it is not stored, so writers on several
  // threads never race on the folder text.
  const std::string folder = g_LogFolder.empty() ? plat::bin_dir().string() : g_LogFolder;
  return OnCopyDisk(folder) ? OffDiskLogFolder() : folder;
}

void InitLog(int logOn) {
  // The system drive is the running Windows' own. Without one (Windows PE running from media
  // whose RAM drive the machine does not show, a live system, the host) no disk volume is the
  // log's: the Windows on a disk is a copy's source or target, never a place for the log.
  if (IsHostMachine())
    g_LogFolder = OffDiskLogFolder();
  else if (auto letter = plat::letters::system_drive(); letter.ok())
    g_LogFolder = std::string(1, *letter) + ":\\ProgramData\\Pellucor\\Duplora\\Log\\Duplora";
  else
    g_LogFolder = OffDiskLogFolder();
  g_LogEnabled = logOn;
  g_LogLevel = 1;
  if (logOn) {
    std::string path;
    if (COptionSettings::ReadRegString(kDuploraKey, "Log_Path", path))
      g_LogFolder = JoinLogFolder(path, "Duplora");
  }
  // A folder on a disk the copy already named is not made; the lines go to the fallback. While
  // lines are held the copy's disks are not known yet: the folder is made at their release.
  if (!LogLinesHeld() && !OnCopyDisk(g_LogFolder))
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

void SayOnTerminal(std::string_view text) {
  std::string line = program_invocation_short_name;
  line += ": ";
  for (char c : text)
    line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int RefusalMessage(bool unattended, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatMessage(format, args);
  va_end(args);
  WriteLogString(text, 4);
  if (unattended)
    SayOnTerminal(text);
  else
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
  std::string folder = EffectiveLogFolder();
  auto file = ResolveProgramPath(DailyFileName(folder, plat::now_local()));
  return file ? file->string() : std::string();
}
