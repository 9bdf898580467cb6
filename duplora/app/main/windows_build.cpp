// This program is the Windows build of the main program.
#include "drivers/shadowblk/shadowblk.h"
#include "drivers/volguard/volguard.h"
#include "duplora/copyengine/ewf_service.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"

extern const int g_IsWindowsPE = 0;

namespace {

constexpr const char *kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// A boot-start filter of the disk class runs in this program's model of the device stack where
// its service is installed.
template <class Entry>
void LoadFilter(std::string_view service, std::string_view controlDevice, Entry entry) {
  if (plat::kernel::find_device(controlDevice) != nullptr)
    return;
  const std::string key = kServicesKey + std::string(service);
  if (!plat::registry::Key::open(plat::registry::Root::LocalMachine, key))
    return;
  plat::kernel::load_filter(service, [&](plat::kernel::DriverObject &driver) {
    return entry(driver, "\\Registry\\Machine\\" + key);
  });
}

// The copy run protects a live source through the write filter or, by the snapshot library,
// through the snapshot filter.
void LoadDiskFilters() {
  LoadFilter(volguard::kServiceName, volguard::kControlDeviceName, volguard::DriverEntry);
  LoadFilter(shadowblk::kServiceName, shadowblk::kControlDeviceName, shadowblk::DriverEntry);
}

const bool g_ProtectionInstalled = [] {
  InstallSourceProtection(&LoadDiskFilters);
  return true;
}();

} // namespace
