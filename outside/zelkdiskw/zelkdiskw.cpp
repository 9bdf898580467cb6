// Stand-in of the virtual disk driver ZelkDiskW: disk selection and power-off requests.
#include "outside/zelkdiskw/zelkdiskw.h"

#include <atomic>
#include <memory>

#include "platform/device.h"
#include "platform/power.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace outside::zelkdiskw {
namespace {

// Answers the control requests sent to the named device by remembering a chosen disk number or
// shutting the machine down. The platform's driver registry holds the one instance, and Loaded()
// looks it up there for the free functions. A selection therefore lasts as long as the loaded
// driver: unloading drops it, and a newly loaded driver starts with none.
class VirtualDiskDriver : public plat::device::Driver {
public:
  std::optional<plat::device::Answer> control(const plat::device::Target &target, uint32_t code,
                                              std::span<const uint8_t> input,
                                              std::span<uint8_t> /*output*/) override {
    if (target.kind != plat::device::Target::Kind::Named)
      return std::nullopt; // not a disk filter
    if (code == kSelectDisk) {
      // The size is tested first so that input[0] exists. With two disks, 0 and 1 pass; a refused
      // request leaves the earlier selection in place.
      if (input.size() != 1 || input[0] >= plat::storage::disk_count())
        return plat::device::Answer(plat::fail(plat::kInvalidParameter));
      selected.store(input[0]);
      return plat::device::Answer(0u);
    }
    if (code == kPowerOff) {
      plat::Status off = plat::shutdown("ZelkDiskW power-off request");
      if (!off.ok())
        return plat::device::Answer(off.error());
      return plat::device::Answer(0u);
    }
    return plat::device::Answer(plat::fail(plat::kInvalidFunction));
  }
  // -1 means no disk selected yet, which selected_disk() reports as empty.
  std::atomic<int> selected{-1};
};

std::shared_ptr<VirtualDiskDriver> Loaded() {
  // Null when nothing is loaded under the name, or when the driver there is of another type.
  return std::dynamic_pointer_cast<VirtualDiskDriver>(plat::device::loaded_driver(kServiceName));
}

} // namespace

bool load_if_installed() {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\ZelkDiskW");
  if (!key)
    return Loaded() != nullptr;
  // A driver already loaded is kept, so repeated calls don't lose its selection.
  if (!Loaded())
    plat::device::load_driver(kServiceName, std::make_shared<VirtualDiskDriver>());
  return true;
}

void unload() { plat::device::unload_driver(kServiceName); }

std::optional<int> selected_disk() {
  auto driver = Loaded();
  if (!driver || driver->selected.load() < 0)
    return std::nullopt;
  return driver->selected.load();
}

} // namespace outside::zelkdiskw
