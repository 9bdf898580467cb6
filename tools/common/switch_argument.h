// Command-line switches of the tools, each argument taken whole: a switch is an argument equal
// to its word, ignoring case, with or without one leading "/" or "-". A longer word or a path
// that merely contains the word is no switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Whether `argument` is the switch `word` (given with or without its leading "/").
bool IsSwitchArgument(std::string_view argument, std::string_view word);
// Whether any of the arguments is the switch `word`.
bool HasSwitchArgument(const std::vector<std::string> &args, std::string_view word);
