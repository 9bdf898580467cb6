// libFuzzer target for the shortcut reader: the shell link header, the item list's size, the
// LinkInfo's offsets and its ANSI and Unicode paths.
#include <cstdint>
#include <span>

#include "rescueforge/builder/shell_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto target = rescueforge::ShellLinkTarget(bytes);
  // A path longer than the limit is refused, so an answer always fits it in UTF-8 terms too
  // (at most three bytes per UTF-16 unit).
  if (target && target->size() > 3 * 259)
    __builtin_trap();
  (void)rescueforge::ShellLinkTarget(bytes, 8);
  return 0;
}
