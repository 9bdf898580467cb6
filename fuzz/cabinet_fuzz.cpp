// libFuzzer target for the boot image builder's cabinet extraction (the kit's cabinets come
// from a download or a medium the user chooses): the input is the cabinet. Its members are
// extracted into a private folder, which they must never leave, and a refused cabinet leaves
// nothing behind.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "rescueforge/builder/cabinet.h"

namespace {

std::filesystem::path g_folder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_folder = fuzzscratch::Make("cabinet_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::filesystem::path cabinet = g_folder / "kit.cab";
  const std::filesystem::path files = g_folder / "files";
  fuzzscratch::Write(cabinet, data, size);
  std::error_code ec;
  std::filesystem::remove_all(files, ec);
  std::string why;
  const int extracted =
      rescueforge::ExtractCabinetMembers(cabinet.string(), files.string(), "*", &why);
  if (extracted < 0 && why.empty())
    __builtin_trap();
  // Everything extracted lies under the folder given: only it and the cabinet are in the
  // parent. Below it no link is made, and a whole extraction leaves no file beyond its members
  // (none under a temporary name).
  for (const auto &entry : std::filesystem::directory_iterator(g_folder, ec))
    if (entry.path() != cabinet && entry.path() != files)
      __builtin_trap();
  int regular = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(files, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink())
      __builtin_trap();
    regular += it->is_regular_file() ? 1 : 0;
  }
  if (extracted >= 0 && regular > extracted)
    __builtin_trap();
  std::filesystem::remove_all(files, ec);
  return 0;
}
