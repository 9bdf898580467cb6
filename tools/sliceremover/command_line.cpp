// The partition tool's command line.
#include "tools/sliceremover/command_line.h"

#include <climits>
#include <string>

namespace {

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
  SliceRemoverCommandLine out;
  const std::string upper = upper_ascii(line);
  if (upper.find("/ASSIGN") == std::string::npos)
    return out;
  out.assignMode = 1;
  if (size_t at = upper.find("/DISK="); at != std::string::npos) {
    std::string_view value = std::string_view(upper).substr(at + 6);
    if (!value.empty() && !is_blank(value[0]))
      value = value.substr(0, value.find_first_of(" \t"));
    if (!value.empty())
      out.targetDisk = decimal_value(value);
  }
  if (upper.find("/ALL") != std::string::npos) {
    out.allDisks = 1;
    out.targetDisk = -1;
  }
  return out;
}

SliceRemoverCommandLine ParseSliceRemoverCommandLine(const std::vector<std::string> &args) {
  SliceRemoverCommandLine out;
  auto holds = [&](std::string_view word) {
    for (const auto &a : args)
      if (upper_ascii(a).find(word) != std::string::npos)
        return true;
    return false;
  };
  if (!holds("/ASSIGN"))
    return out;
  out.assignMode = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string upper = upper_ascii(args[i]);
    const size_t at = upper.find("/DISK=");
    if (at == std::string::npos)
      continue;
    std::string value = upper.substr(at + 6);
    if (value.empty()) {
      // What follows in the next arguments begins with the blank that separated them.
      for (size_t j = i + 1; j < args.size(); ++j)
        value += " " + args[j];
    } else if (!is_blank(value[0])) {
      value = value.substr(0, value.find_first_of(" \t"));
    }
    if (!value.empty())
      out.targetDisk = decimal_value(value);
    break;
  }
  if (holds("/ALL")) {
    out.allDisks = 1;
    out.targetDisk = -1;
  }
  return out;
}
