// Command-line switches of the tools, each argument taken whole.
#include "tools/common/switch_argument.h"

#include <algorithm>

namespace {

// Takes off one character at most: "--help" becomes "-help" and "/" becomes empty.
std::string_view WithoutPrefix(std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '-'))
    text.remove_prefix(1);
  return text;
}

// Folds only a to z, so the bytes of other UTF-8 characters are compared as they are.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

bool IsSwitchArgument(std::string_view argument, std::string_view word) {
  argument = WithoutPrefix(argument);
  word = WithoutPrefix(word);
  // An empty word would otherwise equal an empty argument. The sizes are compared first because
  // std::equal reads as many characters from `word` as `argument` has.
  return !word.empty() && argument.size() == word.size() &&
         std::equal(argument.begin(), argument.end(), word.begin(),
                    [](char a, char b) { return UpperAscii(a) == UpperAscii(b); });
}

bool HasSwitchArgument(const std::vector<std::string> &args, std::string_view word) {
  return std::any_of(args.begin(), args.end(),
                     [word](const std::string &a) { return IsSwitchArgument(a, word); });
}
