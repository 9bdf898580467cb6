// Named devices, symbolic links and handles of the device-stack model, and the caller's
// rights and access that requests carry to the driver.
#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/kernel_disk.h"
#include "platform/process.h"

using namespace plat::kernel;

namespace {

// A driver with one named device that answers who sent each request.
struct Named {
  std::shared_ptr<DriverObject> driver = std::make_shared<DriverObject>("NamedTest");
  std::atomic<int> creates{0}, closes{0};
  // The routines capture this to count creates and closes, so the object must outlive every handle
  // opened on its device.
  Named() {
    DriverObject &d = *driver;
    d[Major::Create] = [this](DeviceObject &, Irp &irp) {
      ++creates;
      // Opens for writing are refused, as a read-only device would.
      if (irp.desired_access & kAccessWrite)
        return complete_request(irp, kStatusAccessDenied);
      return complete_request(irp, kStatusSuccess, 1);
    };
    d[Major::Close] = [this](DeviceObject &, Irp &irp) {
      ++closes;
      return complete_request(irp, kStatusSuccess);
    };
    // In the Windows driver model the end of a handle sends a cleanup before the close, so this
    // must succeed too, but only the close is counted.
    d[Major::Cleanup] = [](DeviceObject &, Irp &irp) {
      return complete_request(irp, kStatusSuccess);
    };
    d[Major::DeviceControl] = [](DeviceObject &, Irp &irp) {
      // The test sends no input, so the two bytes of room come from the size of the caller's
      // output buffer.
      if (irp.system_buffer.size() < 2)
        return complete_request(irp, kStatusBufferTooSmall);
      irp.system_buffer[0] = uint8_t(irp.granted_access);
      irp.system_buffer[1] = irp.administrator ? 1 : 0;
      return complete_request(irp, kStatusSuccess, 2);
    };
    EXPECT_NE(d.create_named_device("\\Device\\NamedTestDevice", 0x22), nullptr);
    EXPECT_EQ(create_symbolic_link("\\DosDevices\\NamedTestLink", "\\Device\\NamedTestDevice"),
              kStatusSuccess);
  }
  // The link is removed by hand; if it stayed, the next Named would fail its own
  // create_symbolic_link with a name collision.
  ~Named() { delete_symbolic_link("\\DosDevices\\NamedTestLink"); }
};

TEST(KernelNames, NamesAndLinksFindTheirDeviceAndHandlesOpenAndCloseIt) {
  Named named;
  DeviceObject *device = find_device("\\Device\\NamedTestDevice");
  ASSERT_NE(device, nullptr);
  // Lookup ignores case, and the four link prefixes all lead to the same link and through it to
  // the device.
  for (const char *name : {"\\device\\namedtestdevice", "\\DosDevices\\NamedTestLink",
                           "\\??\\NamedTestLink", "\\\\.\\NamedTestLink", "\\\\?\\namedtestlink"})
    EXPECT_EQ(find_device(name), device) << name;
  EXPECT_EQ(find_device("\\\\.\\Other"), nullptr);
  EXPECT_EQ(named.driver->create_named_device("\\DEVICE\\NamedTestDevice", 0), nullptr)
      << "a name is one device's";
  EXPECT_EQ(create_symbolic_link("\\DosDevices\\NamedTestLink", "\\Device\\X"),
            kStatusObjectNameCollision);

  EXPECT_EQ(DeviceHandle::open("\\\\.\\NamedTestLink").error().code, plat::kFileNotFound)
      << "only devices of loaded filters open";
  load_filter(named.driver);
  // Without an access argument the open asks for writing as well, which is what the create routine
  // refuses.
  EXPECT_EQ(DeviceHandle::open("\\\\.\\NamedTestLink").error().code, plat::kAccessDenied)
      << "the driver refused the create";
  {
    auto handle = plat::device::NamedDevice::open("\\\\.\\NamedTestLink", false);
    ASSERT_TRUE(handle.ok()) << handle.error().text();
    uint8_t out[2] = {};
    auto answered = handle->control(0x70000, {}, out);
    ASSERT_TRUE(answered.ok());
    EXPECT_EQ(out[0], kAccessRead) << "the handle's access travels with its requests";
    EXPECT_EQ(out[1], plat::is_administrator() ? 1 : 0);
    {
      // The handle was opened outside this scope, yet the answer changes: the caller's rights are
      // taken for each request, while the granted access belongs to the handle.
      CallerScope user(false);
      ASSERT_TRUE(handle->control(0x70000, {}, out).ok());
      EXPECT_EQ(out[1], 0) << "a scope of another user's rights";
    }
  }
  // Two creates reached the driver, but the refused one left no handle, so only one close follows.
  EXPECT_EQ(named.closes.load(), 1) << "the handle's end closed it";
  EXPECT_TRUE(unload_filter("NamedTest"));
  // The test's own shared pointer keeps the driver alive after the unload, so its device can still
  // be deleted here.
  named.driver->delete_device(device);
  EXPECT_EQ(find_device("\\Device\\NamedTestDevice"), nullptr) << "the name went with it";
}

} // namespace
