// libFuzzer target for the DiskPart stand-in's script reader: the input is a script file as
// the suite's programs (or a user) write it, in UTF-8, UTF-16 or other bytes; its text is
// parsed into commands, and a refused script must say which line it refuses.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tools/diskpart/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text =
      diskpart::script_text(std::string_view(reinterpret_cast<const char *>(data), size));
  auto commands = diskpart::parse_script(text);
  if (!commands) {
    if (commands.error().text().empty())
      __builtin_trap();
    return 0;
  }
  for (const diskpart::Command &c : *commands)
    if (c.line < 1)
      __builtin_trap();
  return 0;
}
