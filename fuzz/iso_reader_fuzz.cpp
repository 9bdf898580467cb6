// libFuzzer target for RescueForge's reading of ISO images (a Windows medium or a kit's image
// the user chooses): the input is the image. Whether it can boot is asked, and its files are
// copied into a private folder, which they must never leave.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "rescueforge/app/iso_reader.h"

namespace {

std::filesystem::path g_folder;

} // namespace

// The ISO library keeps part of what it built when the import of a damaged image fails (a leak
// inside that library, which this program cannot free): those leaks are not reported. A leak
// of this program's own objects still is, and so is every other fault.
extern "C" const char *__lsan_default_suppressions() { return "leak:libisofs.so\n"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_folder = fuzzscratch::Make("iso_reader_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::filesystem::path image = g_folder / "medium.iso";
  const std::filesystem::path files = g_folder / "files";
  fuzzscratch::Write(image, data, size);
  (void)IsBootableIsoFile(image.string());
  std::error_code ec;
  std::filesystem::remove_all(files, ec);
  (void)ExtractIsoFiles(image.string(), files.string());
  // Everything copied lies under the folder given: only it and the image are in the parent.
  for (const auto &entry : std::filesystem::directory_iterator(g_folder, ec))
    if (entry.path() != image && entry.path() != files)
      __builtin_trap();
  std::filesystem::remove_all(files, ec);
  return 0;
}
