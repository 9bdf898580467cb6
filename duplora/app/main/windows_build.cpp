// This program is the Windows build of the main program.
#include "drivers/volguard/volguard.h"
#include "duplora/copyengine/ewf_service.h"
#include "platform/kernel_disk.h"
#include "platform/registry.h"

extern const int g_IsWindowsPE = 0;

namespace {

constexpr const char *kVolGuardService = "SYSTEM\\CurrentControlSet\\Services\\volguard";

// The write filter is a boot-start filter of the disk class: where its service is installed it
// runs in this program's model of the device stack, so the copy run protects a live source
// through it.
void LoadWriteFilter() {
  if (plat::kernel::find_device(volguard::kControlDeviceName) != nullptr)
    return;
  if (!plat::registry::Key::open(plat::registry::Root::LocalMachine, kVolGuardService))
    return;
  plat::kernel::load_filter(volguard::kServiceName, [](plat::kernel::DriverObject &driver) {
    return volguard::DriverEntry(driver, std::string("\\Registry\\Machine\\") + kVolGuardService);
  });
}

const bool g_ProtectionInstalled = [] {
  InstallSourceProtection(&LoadWriteFilter);
  return true;
}();

} // namespace
