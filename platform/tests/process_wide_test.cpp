// The device-stack model is one per process: a shared library that carries its own copy of the
// platform layer sees the drivers and the clock of the program's copy.
#include <gtest/gtest.h>

#include <memory>

#include "platform/device.h"
#include "platform/kernel_clock.h"
#include "platform/process_wide.h"

// Both probes answer from the library's own copy of the platform layer. C linkage keeps their
// names unmangled.
extern "C" int copy_probe_driver_loaded(const char *name);
extern "C" int64_t copy_probe_clock_now();

namespace {

class NoRequests : public plat::device::Driver {
public:
  // No request is ever answered; the test needs only a driver that can be loaded and found.
  std::optional<plat::device::Answer> control(const plat::device::Target &, uint32_t,
                                              std::span<const uint8_t>,
                                              std::span<uint8_t>) override {
    return std::nullopt;
  }
};

TEST(ProcessWide, ALibrarysCopySeesTheProgramsModel) {
  EXPECT_EQ(copy_probe_driver_loaded("CopyProbeDriver"), 0);
  plat::device::load_driver("CopyProbeDriver", std::make_shared<NoRequests>());
  // Loaded in mixed case and asked for in lower case: driver names are matched without regard to
  // case.
  EXPECT_EQ(copy_probe_driver_loaded("copyprobedriver"), 1) << "the library's copy sees it";
  plat::device::unload_driver("CopyProbeDriver");
  EXPECT_EQ(copy_probe_driver_loaded("CopyProbeDriver"), 0);

  const int64_t before = plat::kernel::clock().now();
  plat::kernel::clock().set(before + 123456789);
  EXPECT_EQ(copy_probe_clock_now(), before + 123456789);
  // The clock belongs to the whole process, so later tests would otherwise start from the shifted
  // time.
  plat::kernel::clock().set(before);
}

TEST(ProcessWide, OneObjectPerName) {
  // The object is found by name and type together: int twice gives one address, long long another.
  int &a = plat::process_wide<int>("process_wide_test.counter");
  int &b = plat::process_wide<int>("process_wide_test.counter");
  EXPECT_EQ(&a, &b);
  EXPECT_NE(static_cast<void *>(&a),
            static_cast<void *>(&plat::process_wide<long long>("process_wide_test.counter")))
      << "another layout under the same name is another object";
}

} // namespace
