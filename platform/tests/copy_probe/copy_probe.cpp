// A shared library with its own copy of the platform layer, as the suite's libraries carry one:
// it answers what its copy sees of the device-stack model.
#include <cstdint>

#include "platform/device.h"
#include "platform/kernel_clock.h"

extern "C" __attribute__((visibility("default"))) int copy_probe_driver_loaded(const char *name) {
  return plat::device::loaded_driver(name) != nullptr ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int64_t copy_probe_clock_now() {
  return plat::kernel::clock().now();
}
