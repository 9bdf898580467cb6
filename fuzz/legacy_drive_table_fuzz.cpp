// libFuzzer target for the seven raw-sector passes of the legacy drive-table builder: the input
// becomes the first sectors of a test machine's 200 MiB disk (MBR, EBR chains, boot sectors and
// FATs of partitions that start near the disk's head), the rest of the disk is zero.
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/legacy_drive_table.h"
#include "duplora/diskmodel/logic_records.h"
#include "fuzz/fuzz_machine.h"

namespace {

constexpr uint64_t kDiskBytes = 200ull << 20; // above the 180 MiB the passes leave out
constexpr size_t kMaxHead = 1 << 20;

std::filesystem::path g_image;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_image = fuzzmachine::Image(fuzzmachine::Make("legacy_drive_table_fuzz", {kDiskBytes}), 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzmachine::WriteHead(g_image, data, size, kMaxHead);
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
  g_NoCheckDetail = 0;
  (void)BuildDriveTablesLegacy();
  return 0;
}
