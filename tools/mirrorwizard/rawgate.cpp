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
constexpr size_t kFilterBytes = 256;
// The last offset at which a name is looked for in the value.
constexpr size_t kLastNameOffset = 239;

using FilterBytes = std::array<uint8_t, kFilterBytes>;

void ErrorBox(const std::string &text) { plat::message(text, kCaption, plat::Icon::Error); }

// "UpperFilters" read into a zeroed 256-byte buffer through a key opened with `access`;
// nullopt when the key or the value cannot be read, also for a value longer than the buffer.
std::optional<FilterBytes> ReadUpperFilters(plat::registry::Access access) {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       plat::device::kDiskClassKey, access);
  if (!key)
    return std::nullopt;
  auto value = key->query_value("UpperFilters", kFilterBytes);
  if (!value)
    return std::nullopt;
  FilterBytes bytes{};
  std::copy(value->data.begin(), value->data.end(), bytes.begin());
  return bytes;
}

// The first byte offset at which the UTF-16LE string that starts there equals the name,
// without regard to case.
std::optional<size_t> FindName(const FilterBytes &bytes, std::u16string_view name) {
  for (size_t off = 0; off <= kLastNameOffset; ++off) {
    std::u16string s;
    for (size_t p = off; p + 1 < bytes.size(); p += 2) {
      const auto unit = static_cast<char16_t>(bytes[p] | bytes[p + 1] << 8);
      if (unit == 0)
        break;
      s.push_back(unit);
    }
    if (plat::text::iequals_windows(s, name))
      return off;
  }
  return std::nullopt;
}

} // namespace

int CheckRawGateFilter() {
  using plat::registry::Access;
  const std::string missingDriver =
      "RawGateを検出できません。\nRawGateドライバを有効化できません。";
  const std::string missingPartMgr =
      "PartMgrを検出できません。\nRawGateドライバを有効化できません。";
  const auto withRights = ReadUpperFilters(Access::ReadWrite);
  const auto driver = withRights ? FindName(*withRights, u"rawgate") : std::nullopt;
  if (!driver) {
    ErrorBox(missingDriver);
    return 0;
  }
  const auto readOnly = ReadUpperFilters(Access::Read);
  const auto partMgr = readOnly ? FindName(*readOnly, u"PartMgr") : std::nullopt;
  if (!partMgr) {
    ErrorBox(missingPartMgr);
    return 0;
  }
  // "PartMgr" and its terminating zero take 16 bytes: the driver must come right after it.
  if (*driver < *partMgr || *driver - *partMgr != 16) {
    ErrorBox("UpperFiltersに不備があります。\nRawGateドライバを有効化できません。");
    return 0;
  }
  return 1;
}

int EnableRawGateForDisk(int disk) {
  if (IsRemovableDisk(disk) != 1)
    return 1;
  if (!CheckRawGateFilter())
    return 0;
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
