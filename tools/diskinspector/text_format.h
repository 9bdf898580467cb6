// printf-style formatting into a std::string, for the tools' texts that keep their format strings.
#pragma once

#include <string>

std::string FormatText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
