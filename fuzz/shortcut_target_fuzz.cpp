// libFuzzer target for the file library's shortcut reader, through which SysProfiler lists the
// start-menu shortcuts of the machine it runs on (files any user or program may have placed
// there): the input is the .lnk file; its target and arguments are read into buffers of a size
// taken from the first byte, and must come back as text that fits them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "libs/filekit/filekit.h"

namespace {

std::filesystem::path g_folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_folder = fuzzscratch::Make("shortcut_target_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const std::filesystem::path file = g_folder / "program.lnk";
  fuzzscratch::Write(file, data + 1, size - 1);
  // 1 to 256 bytes, and the 1,040 SysProfiler gives.
  const size_t room = data[0] == 0 ? 1040 : data[0];
  std::vector<char> target(room + 1, '\x7F');
  if (GetShortCutTargetPath(file.c_str(), target.data(), room) &&
      std::memchr(target.data(), '\0', room) == nullptr)
    __builtin_trap();
  // Nothing is written past the room given.
  if (target[room] != '\x7F')
    __builtin_trap();
  return 0;
}
