// What the launcher's tool buttons do, without windows.
#include "tools/tooldeck/launcher_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>
#include <unistd.h>

#include "platform/firmware.h"
#include "platform/fs.h"
#include "platform/guid.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "setup/kmodplacer/system_folders.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;

// Counted in UTF-16 units: a target of 259 is accepted, 260 is refused.
constexpr size_t kTargetChars = 260;
constexpr std::string_view kCommonFiles = "<COMMON FILES>";

// The comparison is case-sensitive. A text shorter than the prefix simply fails, because substr()
// cuts at the end.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first, as substr(1, 2) throws on an empty text. The drive letter itself
// is not checked.
bool IsDrivePath(std::string_view text) { return text.size() >= 3 && text.substr(1, 2) == ":\\"; }

std::string Trim(std::string_view text) {
  const char *blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

} // namespace

// The first matching prefix decides, so the keywords and web addresses have to be tested before
// the base path is put in front. The four keyword commands return only a kind; target and argument
// are filled in for CommandKind::Target alone.
CommandTarget ResolveButtonCommand(const LauncherButton &button, std::string_view basePath) {
  const std::string &command = button.command;
  CommandTarget out;
  if (command.empty())
    return out;
  std::string target;
  if (StartsWith(command, "http:") || StartsWith(command, "https:")) {
    target = command;
  } else if (StartsWith(command, "InfInstall")) {
    out.kind = CommandKind::InfInstall;
    return out;
  } else if (StartsWith(command, "NetworkDrive")) {
    out.kind = CommandKind::NetworkDrive;
    return out;
  } else if (StartsWith(command, "SetIPAddress")) {
    out.kind = CommandKind::SetIPAddress;
    return out;
  } else if (StartsWith(command, "CmdPrompt")) {
    out.kind = CommandKind::CmdPrompt;
    return out;
  } else if (StartsWith(command, kCommonFiles)) {
    auto common = CommonProgramFilesFolder();
    // The rest of the command keeps its own leading backslash, so none is added here. If the
    // folder is not found, target stays empty.
    if (common)
      target = *common + command.substr(kCommonFiles.size());
  } else if (!IsDrivePath(command) && command.front() != '%' && !basePath.empty()) {
    target = std::string(basePath) + "\\" + command;
  } else {
    target = command;
  }
  // Expansion comes after the base path is joined, so variables in either part are replaced, and
  // before the length test, which must see the final text.
  target = ExpandEnvironmentText(target);
  if (plat::text::utf8_to_utf16(target).size() >= kTargetChars)
    return out; // the expansion did not fit the launcher's buffer: nothing is started
  out.kind = CommandKind::Target;
  out.target = std::move(target);
  out.argument = button.commandArg;
  return out;
}

// Splits at blanks outside quotes. Quotes may start or end within an argument, so "a b"c gives the
// one argument a bc; a quote left open runs to the end of the text, and a lone pair of quotes
// gives an empty argument.
std::vector<std::string> SplitCommandArguments(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    if (i >= n)
      break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      if (text[i] == '\\') {
        size_t slashes = 0;
        while (i < n && text[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && text[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (text[i] == '"') {
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg.push_back('"'); // a doubled quote inside quotes is one quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
      } else {
        arg.push_back(text[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Drive paths are mapped by the platform layer, and an empty result means there was no mapping.
// Other paths only get their backslashes turned, so a relative one stays relative to the current
// directory.
std::filesystem::path LocalPathOf(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    auto host = plat::fs::host_path(path);
    if (host)
      return *host;
    return {};
  }
  std::string local(path);
  std::replace(local.begin(), local.end(), '\\', '/');
  return local;
}

bool StartPlatformProgram(std::string_view name, const std::vector<std::string> &args,
                          bool hidden) {
  plat::ProcessOptions options;
  options.hidden = hidden;
  auto started = plat::Process::start(name, args, options);
  // The result tells only whether the program started, not how it ended.
  return started.ok();
}

// Tries the readings of a target in order: executable file, known program name, then anything else
// that exists, folders included. Arguments reach only the first two; documents and web addresses
// are opened without them.
bool StartCommandTarget(const CommandTarget &target) {
  if (target.kind != CommandKind::Target || target.target.empty())
    return false;
  const std::vector<std::string> args = SplitCommandArguments(target.argument);
  const bool web = StartsWith(target.target, "http:") || StartsWith(target.target, "https:");
  if (!web) {
    const std::filesystem::path local = LocalPathOf(target.target);
    std::error_code ec;
    // The error_code form keeps a file that cannot be examined from throwing. A file without
    // execute permission falls through to the later steps.
    if (!local.empty() && std::filesystem::is_regular_file(local, ec) &&
        ::access(local.c_str(), X_OK) == 0)
      return StartPlatformProgram(local.string(), args);
    // A name of the suite or of a platform program ("notepad.exe", "X:\...\cmd.exe").
    if (plat::resolve_program(target.target).ok())
      return StartPlatformProgram(target.target, args);
    if (local.empty() || !std::filesystem::exists(local, ec))
      return false;
    // A document: its own program opens it, as the default verb would.
    std::vector<std::string> open{local.string()};
    return StartPlatformProgram("xdg-open", open);
  }
  std::vector<std::string> open{target.target};
  return StartPlatformProgram("xdg-open", open);
}

// The highest byte comes first: 0xC0A80001 gives 192.168.0.1. The longest result is 15 characters,
// well within the buffer.
std::string DottedAddress(uint32_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

// The order matters because the values are given by position: index, mode, address, mask, gateway.
// A DHCP setting ends after the mode, so its address fields are not read.
std::vector<std::string> SetAddressArguments(const IpSettings &settings) {
  std::vector<std::string> args{"interface", "ip", "set", "address",
                                std::to_string(settings.index)};
  if (!settings.isStatic) {
    args.push_back("dhcp");
    return args;
  }
  args.push_back("static");
  args.push_back(DottedAddress(settings.address));
  args.push_back(DottedAddress(settings.mask));
  // A gateway of 0 stands for no gateway and is passed as the word "none", not as 0.0.0.0.
  args.push_back(settings.gateway == 0 ? "none" : DottedAddress(settings.gateway));
  return args;
}

// The returned text is meant for reading: the command line, a blank line, then the output with
// errors merged in. A failed start is reported in the same text, so the caller gets no separate
// error.
std::string RunNetworkCommand(std::string_view program, const std::vector<std::string> &args,
                              uint32_t timeoutMs) {
  std::vector<std::string> line{std::string(program)};
  line.insert(line.end(), args.begin(), args.end());
  std::string text = plat::command_line_text(line) + "\n\n";
  plat::ProcessOptions options;
  options.hidden = true;
  options.merge_stderr = true;
  auto run = plat::run(program, args, options, timeoutMs);
  if (!run) {
    text += "起動できませんでした: " + run.error().text();
    return text;
  }
  text += run->output;
  if (run->exit_code != 0)
    text += "\n(終了コード " + std::to_string(run->exit_code) + ")";
  return text;
}

std::vector<std::string> FreeDriveLetters(uint32_t logicalDrives) {
  std::vector<std::string> out;
  for (char c = 'C'; c <= 'Z'; ++c)
    if ((logicalDrives & (1u << (c - 'A'))) == 0)
      out.push_back(std::string(1, c) + ":\\");
  return out;
}

std::optional<bool> InfIsNetworkDriver(const std::filesystem::path &inf) {
  std::string cls;
  plat::ini::get_string(inf, "Version", "Class", "", cls, 261);
  // A missing class is kept apart from a class of another kind: no value means unknown, false
  // means not a network driver.
  if (cls.empty())
    return std::nullopt;
  return plat::text::to_upper_windows(cls) == "NET";
}

std::string ReadPeInfoText(const std::filesystem::path &file) {
  std::FILE *in = std::fopen(file.c_str(), "r");
  if (!in)
    return {};
  std::string text;
  char chunk[256];
  // Trimming drops the line's own ending, so a single CR LF is added whatever the file used; blank
  // lines survive as empty ones.
  while (std::fgets(chunk, sizeof chunk, in))
    text += Trim(chunk) + "\r\n";
  std::fclose(in);
  return text;
}

std::string EnvironmentLine() {
  // This default stays when the key cannot be opened or its version is missing, empty or 260
  // characters or longer.
  std::string line = "WinPE 2.0 ";
  if (auto key =
          Key::open(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE")) {
    auto version = key->get_string("Version");
    if (version && !version->empty() && version->size() < 260)
      line = "WinPE " + *version + " ";
  }
  line += "64Bit ";
  bool uefi = false;
  if (auto key = Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control")) {
    auto type = key->get_dword("PEFirmwareType");
    // Only the value 2 settles the question. With any other value, or none, the firmware itself is
    // asked below.
    uefi = type && *type == 2;
  }
  if (!uefi) {
    // The empty variable name never exists: only a firmware without variables answers that
    // the function is not supported.
    auto answer = plat::firmware::get_variable("", plat::Guid{});
    uefi = answer.ok() || answer.error().code != plat::kInvalidFunction;
  }
  return line + (uefi ? "UEFI" : "BIOS");
}

// Keys are compared in separate groups of ten, not over a sliding window. One stray key before the
// right ten makes that group fail, and the last right key then starts the next group.
bool AccessKeySequence::Press(int key) {
  keys_[static_cast<size_t>(count_++)] = key;
  if (count_ < 10)
    return false;
  // Resetting before the comparison keeps the index within 0 to 9 and starts a new group whether
  // or not this one matched.
  count_ = 0;
  return keys_ == sequence_;
}
