// printf-style formatting into a std::string.
#include "tools/diskinspector/text_format.h"

#include <cstdarg>
#include <cstdio>

// Formats in two vsnprintf passes, one to measure and one to write; each pass needs its own
// argument list. Failed or empty formatting returns an empty string.
std::string FormatText(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}
