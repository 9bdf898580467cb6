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

#include "libs/filekit/filekit.h"

namespace {

std::filesystem::path g_folder;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::error_code ec;
  std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  std::string folder = (base / "shortcut_target_fuzz.XXXXXX").string();
  if (!mkdtemp(folder.data()))
    std::abort();
  g_folder = folder;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const std::filesystem::path file = g_folder / "program.lnk";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data + 1), static_cast<std::streamsize>(size - 1));
  }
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
