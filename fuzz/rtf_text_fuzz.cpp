// libFuzzer target for the licence reader's RTF-to-text conversion: groups, control words with
// their numbers, \'hh bytes in the document's code page and \uN escapes with \ucN skips.
#include <cstdint>
#include <string>
#include <string_view>

#include "rescueforge/builder/rtf_text.h"

namespace {

// Whether `s` is well-formed UTF-8 (what the text window is handed).
bool valid_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
    if (n == 0 || i + n > s.size())
      return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return false;
    i += n;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text =
      rescueforge::RtfToText(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!valid_utf8(text))
    __builtin_trap();
  return 0;
}
