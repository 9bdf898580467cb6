// Splitting a Windows command line and starting its program.
#include "setup/installaid/exec_app.h"

#include <filesystem>
#include <system_error>

#include "platform/fs.h"
#include "platform/process.h"

namespace {

// Builds a command line, splits it into words by Windows rules, and starts the first word as a
// program with the others as its arguments. The words go to the process layer as a list, so
// characters such as ; or | stay plain text. A drive-letter program is first looked up as a host
// file, and any other word is handed on as it stands.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Needs a letter, a colon and a slash: "C:\x" and "c:/x" pass, while "C:x" does not.
bool HasDriveLetter(std::string_view path) {
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The file a program word names: the host file of a drive-letter path when it is there,
// otherwise the word itself for plat::process to resolve.
std::string ProgramFile(const std::string &word) {
  if (!HasDriveLetter(word))
    return word;
  auto host = plat::fs::host_path(word);
  // With an error code the file check reports trouble as false instead of throwing, and the word
  // is then passed on unchanged.
  std::error_code ec;
  if (host && std::filesystem::is_regular_file(*host, ec))
    return host->string();
  return word;
}

} // namespace

std::string BuildExecCommandLine(const char *program, const char *arguments) {
  std::string line = program ? program : "";
  line += ' ';
  if (arguments)
    line += arguments;
  return line;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  // The program word: no escapes, a quote only groups.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    // Without a closing quote the rest of the line is the program. Text directly after a closing
    // quote starts the next word, so "a"b gives a and b.
    size_t close = line.find('"', i + 1);
    program = std::string(line.substr(i + 1, close == line.npos ? line.npos : close - i - 1));
    i = close == line.npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !IsBlank(line[i]))
      program += line[i++];
  }
  // Pushed even when empty, so the result always has a first element and callers may use front()
  // unchecked.
  words.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && IsBlank(line[i]))
      ++i;
    if (i >= line.size())
      break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // For a\\"b c" the run is n = 2: one backslash is kept and the quote is left for the next
        // pass, which opens quoting and gives a\b c. With n = 1 the quote is consumed here as a
        // literal character.
        if (i < line.size() && line[i] == '"') {
          word.append(n / 2, '\\');
          if (n % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Must be tested before the toggle below: in "a""b" the middle pair adds one quote and
        // quoting stays open, giving a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    // A pair of quotes with nothing between them also lands here, as an empty argument.
    words.push_back(std::move(word));
  }
  return words;
}

bool StartWindowsCommandLine(std::string_view commandLine) {
  std::vector<std::string> words = SplitWindowsCommandLine(commandLine);
  if (words.front().empty())
    return false;
  std::vector<std::string> arguments(words.begin() + 1, words.end());
  return plat::Process::start(ProgramFile(words.front()), arguments).ok();
}
