// libFuzzer target for the result record the native boot-time copy program leaves at the start
// of "Duplora.cfg" (in System32), read back after the restart and acted on: the input is the file,
// and from its 16th byte on also the first sectors of the test machine's second disk, so a record
// that names a disk and its signature reaches the rewrite of the copy's boot settings.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "duplora/app/win_start_tasks.h"
#include "duplora/copyrun/boot_time_copy.h"
#include "fuzz/fuzz_machine.h"

namespace {

constexpr uint64_t kDiskBytes = 8ull << 20;
constexpr size_t kMaxHead = 64 * 1024;

std::filesystem::path g_root;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_root = fuzzmachine::Make("boot_time_result_fuzz", {kDiskBytes, kDiskBytes});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t kRecord = sizeof(BootCopyResult);
  fuzzmachine::WriteHead(fuzzmachine::Image(g_root, 0), nullptr, 0, 0);
  fuzzmachine::WriteHead(fuzzmachine::Image(g_root, 1), data + (size > kRecord ? kRecord : size),
                         size > kRecord ? size - kRecord : 0, kMaxHead);
  {
    std::ofstream file(g_root / "sysroot" / "Windows" / "System32" / "Duplora.cfg",
                       std::ios::binary);
    file.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  BootCopyResult result{};
  if (ReadBootCopyResult(&result))
    (void)BootCopySucceeded(result);
  bool succeeded = false;
  (void)FinishBootTimeCopy({}, &succeeded);
  return 0;
}
