// libFuzzer target for the machine loader: the input is a machine folder's machine.json, which
// every program of the suite reads at its start. A file that cannot be loaded must give a
// reason, never end the program.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "platform/machine.h"

namespace {

std::filesystem::path g_folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_folder = fuzzscratch::Make("machine_json_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzscratch::Write(g_folder / "machine.json", data, size);
  auto machine = plat::load_machine(g_folder);
  if (!machine && machine.error().text().empty())
    __builtin_trap();
  return 0;
}
