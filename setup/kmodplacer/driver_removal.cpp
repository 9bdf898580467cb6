// Use-switch counting and the removal of the filter drivers and the disk health service.
#include <cstring>
#include <system_error>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/text.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/filter_list.h"
#include "setup/kmodplacer/system_folders.h"

namespace svc = plat::services;
using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

namespace {

constexpr uint32_t kManagerReadWrite =
    svc::kManagerConnect | svc::kManagerCreateService | svc::kManagerEnumerate;
// A running disk health service gets this long to stop before its registration goes.
constexpr uint32_t kServiceStopWaitMs = 5000;
// Under this many bytes a volume class list holds no entry.
constexpr size_t kSmallestVolumeList = 5;

// The product keys that hold the switch with value 1 (a value read into four zeroed bytes,
// whatever its type; one longer than four bytes does not count); `skip` names a product key
// left out. Nullopt when the maker's key cannot be opened.
std::optional<int> CountSwitch(std::string_view switchName, std::string_view skip) {
  auto maker = Key::open(Root::LocalMachine, kMakerKey, Access::Read);
  if (!maker)
    return std::nullopt;
  int count = 0;
  for (uint32_t index = 0;; ++index) {
    auto name = maker->enum_subkey(index);
    if (!name)
      break;
    if (!skip.empty() && plat::text::iequals_windows(*name, skip))
      continue;
    // Reading is all the count needs; a product key is never skipped for want of the right
    // to change it, which would let a shared component go.
    auto product = maker->open_subkey(*name, Access::Read);
    if (!product)
      continue;
    auto value = product->query_value(switchName, 4);
    if (!value)
      continue;
    uint8_t bytes[4] = {};
    std::memcpy(bytes, value->data.data(), value->data.size());
    if (plat::le32(bytes) == 1)
      ++count;
  }
  return count;
}

} // namespace

bool IsStillInUse(std::string_view switchName) {
  auto count = CountSwitch(switchName, {});
  return !count || *count >= 2;
}

bool IsUsedByOtherProduct(std::string_view switchName, std::string_view productKey) {
  auto count = CountSwitch(switchName, productKey);
  return !count || *count >= 1;
}

bool CDriverSetup::UninstallFilter(const FilterDriver &driver) {
  m_FailedStep = 0;
  auto manager = svc::Manager::open(kManagerReadWrite);
  if (!manager)
    return Fail(1);
  auto service = manager->open_service(driver.service, svc::kServiceAllAccess);
  if (!service) {
    if (service.error().code == svc::kErrorServiceDoesNotExist)
      return Fail(2);
    return true;
  }
  if (auto removed = service->remove();
      !removed && removed.error().code == svc::kErrorServiceMarkedForDelete) {
    // An earlier removal not yet followed by a restart took the driver out already.
    if (driver.removalMarkedCode3)
      m_FailedStep = 3;
    return true;
  }

  if (driver.deviceClass != DeviceClass::None) {
    auto key = OpenClassKey(driver.deviceClass);
    if (!key)
      return Fail(driver.removalKeyCode);
    auto list = ReadFilterList(*key, driver.listValue, driver.removalOffer);
    if (!list)
      return Fail(driver.removalKeyCode + 1);
    std::u16string updated = RemoveFilterEntries(*list, plat::text::utf8_to_utf16(driver.service));
    TerminateFilterList(updated);
    if (driver.deleteEmptyList && updated.size() * 2 < kSmallestVolumeList) {
      if (!key->delete_value(driver.listValue))
        return Fail(driver.removalKeyCode + 3);
    } else if (!WriteFilterList(*key, driver.listValue, updated)) {
      return Fail(driver.removalKeyCode + 2);
    }
  }
  // A loaded driver's file stays until it is deleted otherwise.
  if (auto host = HostPathOf(InstalledDriverPath(driver.file), plat::fs::Access::Write);
      host && !host->empty()) {
    std::error_code ec;
    std::filesystem::remove(*host, ec);
  }
  return true;
}

namespace {

// Stops a process service when it runs, gives it time to stop, and deletes it. True when it is
// gone or was not there.
bool RemoveProcessService(std::string_view name) {
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  if (!manager)
    return false;
  auto service = manager->open_service(name, svc::kServiceAllAccess);
  if (!service)
    return service.error().code == svc::kErrorServiceDoesNotExist;
  auto status = service->query_status();
  if (status && status->current_state == svc::kRunning)
    (void)service->control(svc::kControlStop);
  plat::sleep_ms(kServiceStopWaitMs);
  (void)service->remove();
  return true;
}

} // namespace

bool CDriverSetup::UninstallHealthViewService() {
  const bool result = RemoveProcessService(kHealthViewServiceName);
  // The viewer's start at logon goes with the service.
  if (auto run = Key::open(Root::LocalMachine, kRunKey, Access::ReadWrite))
    (void)run->delete_value("HealthView");
  return result;
}

bool CDriverSetup::UninstallBootRecoveryService() {
  return RemoveProcessService(kBootRecoveryServiceName);
}
