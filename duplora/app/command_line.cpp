// The command-line parsers and the "DISABLE" service word.
#include "duplora/app/command_line.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <unistd.h>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/bytes.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/tasks.h"

// Turns the program's arguments into the global copy settings that the start-up reads afterwards,
// and carries out the work behind two service words. ParseCommandLine has FindInvalidArgument
// check the whole line before any option is stored, then takes a settings file, then the options
// of "/COPY" or else of "SCHEDULE". Its result is 1 to go on and 0 for a refusal that has already
// been shown and logged; a refusal can leave settings half stored, so the caller must end on 0, as
// InitInstance does. EndOtherInstance and DeleteScheduledTasks work apart from the parser and use
// none of its settings.
std::string g_SettingsFilePath;
int32_t g_ForceCopy = 0;
// Starts as 1 and is cleared by "/ADDCOPY"; nothing here sets it back to 1, so a second parse in
// the same process keeps the 0.
int32_t g_ReplaceTargetLayout = 1;

namespace {

namespace fs = std::filesystem;

// The cast matters for bytes above 127, such as those of a UTF-8 path: std::toupper is undefined
// for a negative char value.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A decimal number at the start of `text` (leading blanks skipped, an optional sign). nullopt
// without digits; a number outside the 32-bit range counts as -1, which no disk has.
std::optional<int64_t> ReadNumber(std::string_view text) {
  // Reading stops at the first non-digit and ignores the rest: " +12x" gives 12, "-5" gives -5 and
  // "x" gives nullopt.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
    return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Testing after each digit also keeps the 64-bit value from overflowing: it can reach
    // 21474836479 at most before the loop is left. The sign plays no part here, so "-3000000000"
    // gives -1 too.
    if (value > INT32_MAX)
      return -1;
  }
  return negative ? -value : value;
}

// A disk number of "/COPY": no digits give 0, a number out of range gives -1.
int32_t CopyDiskNumber(std::string_view text) {
  // Through ParseCommandLine the text has already passed IsDiskNumberText, so the two fallbacks
  // matter only when ParseCopyOptions is called directly.
  const auto n = ReadNumber(text);
  return n ? static_cast<int32_t>(*n) : 0;
}

// A disk number of "SCHEDULE": no number or a negative one gives -1.
int32_t ScheduleDiskNumber(std::string_view text) {
  const auto n = ReadNumber(text);
  return (n && *n >= 0) ? static_cast<int32_t>(*n) : -1;
}

// A switch of "SCHEDULE": 0 or 1; anything else 0.
int32_t ScheduleSwitch(std::string_view text) {
  const auto n = ReadNumber(text);
  return (n && (*n == 0 || *n == 1)) ? static_cast<int32_t>(*n) : 0;
}

// A disk number as the command line must give it: 1 to 3 decimal digits, at most 255 (the
// machine's disk numbers). No sign, no blank, nothing after the digits.
bool IsDiskNumberText(std::string_view text) {
  // The length limit bounds the value at 999, so the sum below cannot overflow. "007" passes as 7
  // and "255" passes, while "256" and "" are refused.
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return false;
  int value = 0;
  for (char c : text)
    value = value * 10 + (c - '0');
  return value <= 255;
}

// A word every kind of line may carry: the settings file and the service words.
bool IsAnyLineArgument(std::string_view arg) {
  // A bare ".qvf" has no file name and does not count. Keep this test equal to the one in
  // FindSettingsFileArgument, or a file accepted here would never be loaded.
  if (arg.size() > 4 && ArgumentIs(arg.substr(arg.size() - 4), ".qvf"))
    return true;
  return ArgumentIs(arg, "DISABLE") || ArgumentIs(arg, "DELTASK") || ArgumentIs(arg, "OPERATION");
}

// `first` tells whether the argument opens the line. The words must match what ParseCopyOptions
// reads: a word known only there would be refused, and one known only here would have no effect.
bool IsCopyArgument(std::string_view arg, bool first) {
  if (ArgumentStartsWith(arg, "/S:") || ArgumentStartsWith(arg, "/D:"))
    return IsDiskNumberText(arg.substr(3));
  // The prefix is 9 characters long, so at least one character of path must follow it.
  if (ArgumentStartsWith(arg, "/EXCLUDE:"))
    return arg.size() > 9;
  if (ArgumentIs(arg, "/DEADCOPY"))
    return first; // anywhere else it would be silently ignored
  for (const char *word : {"/COPY", "/RESIZE", "/SHUTDOWN", "/MVREC", "/ALIGN", "/FORCE"})
    if (ArgumentIs(arg, word))
      return true;
  return false;
}

bool IsScheduleArgument(std::string_view arg) {
  if (ArgumentStartsWith(arg, "/S:") || ArgumentStartsWith(arg, "/D:"))
    return IsDiskNumberText(arg.substr(3));
  // Stricter than ScheduleSwitch, which would turn "/R:2" into 0; here such a line is refused
  // instead.
  if (ArgumentStartsWith(arg, "/R:") || ArgumentStartsWith(arg, "/U:"))
    return arg.substr(3) == "0" || arg.substr(3) == "1";
  return ArgumentIs(arg, "SCHEDULE") || ArgumentIs(arg, "/F");
}

// Refusal shown with the error icon and logged at level 4 with the same text.
int RefuseLogged(const char *text) {
  // The 0 is the parser's own refusal value, so callers can return this call directly.
  LogMessageBoxText(text, kMbIconError);
  return 0;
}

// "C:\a" and "C:/a" qualify; "C:" and "C:a" do not. The length test comes first so that the third
// character can be read.
bool IsDrivePath(const std::string &path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The settings file's full path: a drive path or an absolute host path as given, a relative
// one joined to the current folder.
std::string FullSettingsPath(const std::string &path) {
  // The drive test is needed beside is_absolute: a POSIX host sees "C:\a.qvf" as relative and
  // would put the current folder in front of it.
  if (IsDrivePath(path) || fs::path(path).is_absolute())
    return path;
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  return ec ? path : full.string();
}

// The running system's bitness as the settings file writes it: 2 for 64-bit, 1 for 32-bit.
uint8_t SystemBitness() { return Is64BitSystem() ? 2 : 1; }

// Step of the settings file: reads its 26-byte head and takes the copy from it.
int TakeSettingsFile(const std::string &argument) {
  // Answers 1 when the copy was taken and 0 after a refusal. An unreadable or too old file is
  // refused before any global changes.
  const std::string path = FullSettingsPath(argument);
  std::array<uint8_t, 26> head{};
  bool read = false;
  if (auto host = ResolveProgramPath(path)) {
    std::ifstream in(*host, std::ios::binary);
    // On a POSIX host a folder may open as a stream, so it is ruled out by name. A file shorter
    // than the head fails the gcount test and counts as unreadable.
    if (in && !fs::is_directory(*host)) {
      in.read(reinterpret_cast<char *>(head.data()), head.size());
      read = in.gcount() == static_cast<std::streamsize>(head.size());
    }
  }
  if (!read) {
    plat::message(kSettingsFileUnreadableText, kAppTitle, plat::Icon::Error);
    WriteLogText(kCommandOptionsInvalidText, 4);
    return 0;
  }
  const uint32_t version = plat::le32(head.data());
  if (version < kSettingsFileMinVersion) {
    plat::message(kSettingsFileOldText, kAppTitle, plat::Icon::Error);
    WriteLogText(kSettingsFileOldLogText, 4);
    return 0;
  }
  // The settings are stored before the bitness is checked, so they stay set even when the last
  // line refuses the file.
  g_SettingsFilePath = path;
  g_SettingsFileMode = 1;
  g_CommandLineMode = 1;
  // The numbers are little-endian: bytes 02 00 00 00 at offset 4 make disk 2 the source.
  g_SourceDiskNumber = static_cast<int32_t>(plat::le32(head.data() + 4));
  g_TargetDiskNumber = static_cast<int32_t>(plat::le32(head.data() + 8));
  g_SettingsSourceSignature = plat::le32(head.data() + 12);
  g_SettingsTargetSignature = plat::le32(head.data() + 16);
  g_ResizeToTarget = head[21];
  g_ShutdownAfterCopy = head[22];
  const uint8_t bitness = head[24];
  // On a 64-bit system 2 is accepted, 1 is refused with the bitness text, and 0 is refused as
  // unparsable.
  if (bitness != 0 && bitness == SystemBitness())
    return 1;
  return RefuseLogged(bitness != 0 ? kSettingsFileBitnessText : kSettingsFileUnparsableText);
}

// The process ids other than this one whose executable is the same file as ours.
std::vector<pid_t> OtherInstances() {
  std::vector<pid_t> found;
  const fs::path self = plat::program_path();
  if (self.empty())
    return found;
  // Our own process has the same executable; without this exclusion EndOtherInstance could kill
  // the program that called it.
  const pid_t own = getpid();
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields an empty loop, hence no
  // instances.
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == own)
      continue;
    std::error_code linkError;
    // The link can fail to read, for example when the process has just ended; such an entry is
    // skipped. The match is by path.
    const fs::path exe = fs::read_symlink(entry.path() / "exe", linkError);
    if (!linkError && exe == self)
      found.push_back(pid);
  }
  return found;
}

} // namespace

bool ArgumentIs(std::string_view argument, std::string_view word) {
  // Equal length plus a full-length prefix match makes a whole-word comparison that ignores ASCII
  // case.
  return argument.size() == word.size() && ArgumentStartsWith(argument, word);
}

bool ArgumentStartsWith(std::string_view argument, std::string_view prefix) {
  // Without this test the loop would read past the end of a shorter argument.
  if (argument.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(argument[i]) != Upper(prefix[i]))
      return false;
  return true;
}

bool HasCommandWord(const std::vector<std::string> &args, std::string_view word) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string &a) { return ArgumentIs(a, word); });
}

std::string FindSettingsFileArgument(const std::vector<std::string> &args) {
  // The first match wins; further settings files on the line are accepted by FindInvalidArgument
  // but not read.
  for (const std::string &a : args) {
    if (a.size() > 4 && ArgumentIs(std::string_view(a).substr(a.size() - 4), ".qvf"))
      return a;
  }
  return {};
}

std::string FindInvalidArgument(const std::vector<std::string> &args) {
  // "/COPY" takes precedence, so a line with both words is judged as a copy line and "SCHEDULE" is
  // returned as invalid. With neither word, only "/ADDCOPY" and the arguments allowed on every
  // line pass.
  const bool copy = HasCommandWord(args, "/COPY");
  const bool schedule = !copy && HasCommandWord(args, "SCHEDULE");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg(args[i]);
    if (IsAnyLineArgument(arg))
      continue;
    const bool sound = copy       ? IsCopyArgument(arg, i == 0)
                       : schedule ? IsScheduleArgument(arg)
                                  : ArgumentIs(arg, "/ADDCOPY");
    if (!sound)
      return args[i];
  }
  return {};
}

void ParseCopyOptions(const std::vector<std::string> &args) {
  // Every option starts from its default, so values from the saved options or a settings file do
  // not leak into this copy. -1 marks a disk not given, and a repeated "/S:" or "/D:" overwrites
  // the earlier one.
  g_SourceDiskNumber = -1;
  g_TargetDiskNumber = -1;
  g_IgnoreDiskIds = 1;
  g_ResizeToTarget = 0;
  g_ShutdownAfterCopy = 0;
  g_MoveRecoveryFirst = 0;
  g_AlignFirstPartition = 0;
  g_ForceCopy = 0;
  g_DeadCopy = 0;
  for (const std::string &a : args) {
    const std::string_view arg(a);
    if (ArgumentStartsWith(arg, "/S:")) {
      g_SourceDiskNumber = CopyDiskNumber(arg.substr(3));
    } else if (ArgumentStartsWith(arg, "/D:")) {
      g_TargetDiskNumber = CopyDiskNumber(arg.substr(3));
    } else if (ArgumentStartsWith(arg, "/EXCLUDE:")) {
      const std::string path(arg.substr(9));
      auto host = path.empty() ? std::nullopt : ResolveProgramPath(path);
      std::error_code ec;
      // A list that is missing or yields no entries leaves the exclusion settings as they were,
      // and parsing goes on without a refusal.
      if (host && fs::exists(*host, ec)) {
        std::vector<std::string> list;
        if (CExcludeConfig::LoadExcludePathListFrom(*host, list) > 0) {
          CExcludeConfig *config = GetExcludeConfig();
          config->ExclusionEnabled = 1;
          config->AppendExcludePathList(list);
        }
      }
    } else if (ArgumentIs(arg, "/RESIZE")) {
      g_ResizeToTarget = 1;
    } else if (ArgumentIs(arg, "/SHUTDOWN")) {
      g_ShutdownAfterCopy = 1;
    } else if (ArgumentIs(arg, "/MVREC")) {
      g_MoveRecoveryFirst = 1;
    } else if (ArgumentIs(arg, "/ALIGN")) {
      g_AlignFirstPartition = 1;
    } else if (ArgumentIs(arg, "/FORCE")) {
      g_ForceCopy = 1;
    } else if (!args.empty() && ArgumentIs(args.front(), "/DEADCOPY")) {
      // The condition looks at the first argument, not the current one. "/DEADCOPY" in front
      // reaches this branch on its own turn, since no earlier test matches it.
      g_DeadCopy = 1;
    }
  }
}

void ParseScheduleOptions(const std::vector<std::string> &args) {
  // Nothing is reset here: ParseCommandLine clears the disks and the resize switch beforehand,
  // while shutdown and g_IgnoreDiskIds keep their earlier values unless "/U:" or "/F" is given.
  for (const std::string &a : args) {
    const std::string_view arg(a);
    if (ArgumentStartsWith(arg, "/S:"))
      g_SourceDiskNumber = ScheduleDiskNumber(arg.substr(3));
    else if (ArgumentStartsWith(arg, "/D:"))
      g_TargetDiskNumber = ScheduleDiskNumber(arg.substr(3));
    else if (ArgumentStartsWith(arg, "/R:"))
      g_ResizeToTarget = ScheduleSwitch(arg.substr(3));
    else if (ArgumentStartsWith(arg, "/U:"))
      g_ShutdownAfterCopy = ScheduleSwitch(arg.substr(3));
    else if (ArgumentIs(arg, "/F"))
      g_IgnoreDiskIds = 1;
  }
}

int ParseCommandLine(const std::vector<std::string> &args, int32_t &sourceNotGiven) {
  sourceNotGiven = 0;
  g_SettingsFilePath.clear();
  if (const std::string invalid = FindInvalidArgument(args); !invalid.empty()) {
    std::string text = kInvalidArgumentText;
    // The text must contain "%s": otherwise find gives npos and replace throws std::out_of_range.
    text.replace(text.find("%s"), 2, invalid);
    LogMessageBox(text, kMbIconError);
    return 0;
  }
  const std::string settingsFile = FindSettingsFileArgument(args);
  // A line with only a settings file falls through to the final return, with command-line mode
  // already switched on by TakeSettingsFile.
  if (!settingsFile.empty() && !TakeSettingsFile(settingsFile))
    return 0;
  if (HasCommandWord(args, "/COPY")) {
    g_CommandLineMode = 1;
    g_SourceDiskNumber = -1;
    g_TargetDiskNumber = -1;
    g_ResizeToTarget = 0;
    ParseCopyOptions(args);
    if (g_TargetDiskNumber == -1)
      return RefuseLogged(kTargetNotGivenText);
    // "/COPY /D:1" is a complete request: the source stays -1 and the flag makes InitInstance put
    // in the system disk once the disk model is built.
    if (g_SourceDiskNumber == -1)
      sourceNotGiven = 1;
    return 1;
  }
  if (HasCommandWord(args, "SCHEDULE")) {
    g_CommandLineMode = 1;
    g_SourceDiskNumber = -1;
    g_TargetDiskNumber = -1;
    g_ResizeToTarget = 0;
    ParseScheduleOptions(args);
    // Unlike "/COPY", a scheduled copy has no default source, so both disks must be named.
    if (g_SourceDiskNumber == -1 || g_TargetDiskNumber == -1)
      return RefuseLogged(kScheduleOptionsInvalidText);
    return 1;
  }
  if (HasCommandWord(args, "/ADDCOPY"))
    g_ReplaceTargetLayout = 0;
  return 1;
}

void EndOtherInstance() {
  // Handles only the first process found. It is not asked to end; it gets up to 3 seconds to
  // finish by itself.
  const std::vector<pid_t> others = OtherInstances();
  if (others.empty())
    return;
  const pid_t pid = others.front();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled; a failure
    // ends the wait without a kill.
    if (kill(pid, 0) != 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
}

void DeleteScheduledTasks() {
  auto tasks = plat::tasks::list_root();
  if (!tasks) {
    WriteLogString("DeleteScheduledTasks: " + tasks.error().text(), 1);
    return;
  }
  for (const plat::tasks::TaskEntry &task : *tasks) {
    // The prefix test is case-sensitive and keeps other programs' tasks out of the deletion.
    if (!task.readable || task.hidden || !task.name.starts_with("Duplora_"))
      continue;
    if (auto deleted = plat::tasks::delete_task(task.name); !deleted) {
      // The first failed deletion ends the run, so the tasks after it stay in place.
      WriteLogString("DeleteScheduledTasks: " + deleted.error().text(), 1);
      return;
    }
  }
}
