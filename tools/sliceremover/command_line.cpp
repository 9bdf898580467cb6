// The partition tool's command line.
#include "tools/sliceremover/command_line.h"

#include <climits>
#include <string>

#include "tools/common/switch_argument.h"

namespace {

// Changes only a to z, whatever the locale, so the bytes of non-ASCII text stay as they are and
// the length is kept.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// atoi's reading, saturated to int instead of overflowing.
int decimal_value(std::string_view s) {
  size_t i = 0;
  while (i < s.size() &&
         (is_blank(s[i]) || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    negative = s[i++] == '-';
  // Digits stop being added once the value passes INT_MAX, so it stays far inside long long. For
  // 99999999999 it stops at 9999999999, skips the last digit and ends as INT_MAX.
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (value <= INT_MAX)
      value = value * 10 + (s[i] - '0');
  if (negative)
    value = -value;
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int>(value);
}

} // namespace

SliceRemoverCommandLine ParseSliceRemoverCommandLine(std::string_view line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t blank = line.find_first_of(" \t", at);
    const size_t end = blank == std::string_view::npos ? line.size() : blank;
    // Two blanks in a row, or one at either end, give an empty stretch that is not a word.
    if (end > at)
      words.emplace_back(line.substr(at, end - at));
    at = end + 1;
  }
  return ParseSliceRemoverCommandLine(words);
}

SliceRemoverCommandLine ParseSliceRemoverCommandLine(const std::vector<std::string> &args) {
  SliceRemoverCommandLine out;
  if (!HasSwitchArgument(args, "/ASSIGN"))
    return out;
  out.assignMode = 1;
  // The first argument that begins with "/DISK=" decides, and later ones are not looked at.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string upper = upper_ascii(args[i]);
    if (upper.rfind("/DISK=", 0) != 0)
      continue;
    std::string value = upper.substr(6);
    // For the line "/ASSIGN /DISK= 2 /ALL" the value becomes " 2 /ALL", which reads as 2. With no
    // argument after it the value stays empty and targetDisk keeps its -1.
    if (value.empty()) {
      // What follows in the next arguments begins with the blank that separated them.
      for (size_t j = i + 1; j < args.size(); ++j)
        value += " " + args[j];
    } else if (!is_blank(value[0])) {
      value = value.substr(0, value.find_first_of(" \t"));
    }
    // Text without digits, as in "/DISK=abc", gives disk 0 and not -1.
    if (!value.empty())
      out.targetDisk = decimal_value(value);
    break;
  }
  // Checked after the loop so that it overrides a disk number already read.
  if (HasSwitchArgument(args, "/ALL")) {
    out.allDisks = 1;
    out.targetDisk = -1;
  }
  return out;
}
