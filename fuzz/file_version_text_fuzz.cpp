// libFuzzer target for the boot-media maker's version queries of the kit's files: the fixed
// file version found by scanning a program file (the input) for its version resource, and the
// splitting of version texts (the scanned one and the input read as a text, as the add-on's
// registered version is).
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "rescueforge/app/kit_queries.h"

namespace {

std::filesystem::path g_folder;

// "a.b.c.d", each part the decimal digits of a 16-bit number.
bool IsVersionText(const std::string &text) {
  int parts = 1, digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0)
        return false;
      ++parts, digits = 0;
    } else if (c < '0' || c > '9' || ++digits > 5) {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_folder = fuzzscratch::Make("file_version_text_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::filesystem::path file = g_folder / "setup.exe";
  fuzzscratch::Write(file, data, size);
  std::string text;
  int v[4] = {-1, -1, -1, -1};
  if (GetFileVersionText(file.string(), text)) {
    if (!IsVersionText(text))
      __builtin_trap();
    ParseVersionText(text, &v[0], &v[1], &v[2], &v[3]);
    for (int part : v)
      if (part < 0 || part > 0xFFFF)
        __builtin_trap();
  }
  const std::string raw(reinterpret_cast<const char *>(data), size);
  ParseVersionText(raw, &v[0], &v[1], &v[2], nullptr);
  ParseVersionText(raw, nullptr, nullptr, nullptr, nullptr);
  return 0;
}
