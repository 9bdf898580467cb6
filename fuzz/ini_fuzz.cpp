// libFuzzer target for the platform's ini reader and writer, which every program of the suite
// uses for its settings and which reads files a user or another program may have written
// (ANSI or UTF-16 with a byte-order mark). The input is the file: every section, key list, key,
// number and whole section is read, with a capacity taken from the first byte, then one key is
// written into the file and read back.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "platform/ini.h"

namespace {

constexpr size_t kMaxNames = 16;

std::filesystem::path g_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_file = fuzzscratch::Make("ini_fuzz") / "settings.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // 0 reads without a limit; other values give small capacities, where lists are cut.
  const uint32_t capacity = data[0] == 0 ? plat::ini::kNoLimit : data[0] % 64;
  fuzzscratch::Write(g_file, data + 1, size - 1);
  namespace ini = plat::ini;
  std::string sections, keys, text;
  ini::get_section_names(g_file, sections, capacity);
  auto names = ini::split_list(sections);
  if (names.size() > kMaxNames)
    names.resize(kMaxNames);
  for (const std::string &section : names) {
    ini::get_key_names(g_file, section, keys, capacity);
    ini::get_section(g_file, section, text, capacity);
    auto key_names = ini::split_list(keys);
    if (key_names.size() > kMaxNames)
      key_names.resize(kMaxNames);
    for (const std::string &key : key_names) {
      ini::get_string(g_file, section, key, "default", text, capacity);
      (void)ini::get_int(g_file, section, key, -1);
    }
  }
  const std::string section = names.empty() ? std::string("Settings") : names.front();
  if (ini::write_string(g_file, section, "FuzzKey", "value").ok())
    (void)ini::get_string(g_file, section, "FuzzKey");
  return 0;
}
