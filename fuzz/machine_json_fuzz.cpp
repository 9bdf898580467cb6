// libFuzzer target for the machine loader: the input is a machine folder's machine.json, which
// every program of the suite reads at its start. A file that cannot be loaded must give a
// reason, never end the program.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine.h"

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
  std::string folder = (base / "machine_json_fuzz.XXXXXX").string();
  if (!mkdtemp(folder.data()))
    std::abort();
  g_folder = folder;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(g_folder / "machine.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  auto machine = plat::load_machine(g_folder);
  if (!machine && machine.error().text().empty())
    __builtin_trap();
  return 0;
}
