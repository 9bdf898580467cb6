// RawGate enabling for removable clone targets, its upper-filter check, and the Windows PE test.
#include "tools/mirrorwizard/rawgate.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "libs/sectorkit/sectorkit.h"
#include "platform/device.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace {

constexpr const char *kCaption = "MirrorWizard";
void ErrorBox(const std::string &text) { plat::message(text, kCaption, plat::Icon::Error); }

} // namespace

// Looks up both entries in the upper-filter list and compares their positions. Returns 1 when the
// order is right, or 0 after showing an error box.
int CheckRawGateFilter() {
  using plat::registry::Access;
  const std::string missingDriver =
      "RawGateを検出できません。\nRawGateドライバを有効化できません。";
  const std::string missingPartMgr =
      "PartMgrを検出できません。\nRawGateドライバを有効化できません。";
  // The answer is a position in bytes, negative when the entry is not found. With PartMgr at 0,
  // rawgate has to be at 16: eight UTF-16 units of two bytes each.
  const int driver = FindUpperFilterEntry(u"rawgate", Access::ReadWrite);
  if (driver < 0) {
    ErrorBox(missingDriver);
    return 0;
  }
  const int partMgr = FindUpperFilterEntry(u"PartMgr", Access::Read);
  if (partMgr < 0) {
    ErrorBox(missingPartMgr);
    return 0;
  }
  // "PartMgr" and its terminating zero take 16 bytes: the driver must come right after it.
  if (driver - partMgr != 16) {
    ErrorBox("UpperFiltersに不備があります。\nRawGateドライバを有効化できません。");
    return 0;
  }
  return 1;
}

// Returns 1 once RawGate is enabled, and also for a disk not reported as removable, which is left
// untouched. Returns 0 after an error box has been shown.
int EnableRawGateForDisk(int disk) {
  if (IsRemovableDisk(disk) != 1)
    return 1;
  // The filter order is tested before the disk is opened; CheckRawGateFilter shows its own
  // message, so none is added here.
  if (!CheckRawGateFilter())
    return 0;
  // Only the low byte of the disk number is used, for opening and for the messages.
  const unsigned number = static_cast<unsigned>(disk) & 0xFF;
  auto handle = plat::storage::Disk::open(static_cast<int>(number),
                                          plat::storage::OpenOptions{.write = true});
  if (!handle) {
    ErrorBox("ディスク" + std::to_string(number) + " をオープンできません。(" +
             std::to_string(handle.error().code) + ")");
    return 0;
  }
  const uint8_t enable[2] = {1, 0};
  auto answer = handle->control(IOCTL_ENABLE_RAWGATE, enable, {});
  if (!answer) {
    ErrorBox("ディスク" + std::to_string(number) + " でRawGateを有効化できません。(" +
             std::to_string(answer.error().code) + ")");
    return 0;
  }
  return 1;
}
