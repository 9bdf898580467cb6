// The shared frame of the disk filters: a state object bound to its driver object, a failed
// load, the filter device, the worker's queue and the transfers below the filters.
#include "platform/kernel_driver.h"

#include <atomic>

#include <gtest/gtest.h>

namespace {

using namespace plat::kernel;

// State object for the binding below. start_driver makes it and the unload destroys it, both out
// of the test's reach, so the switch for a failing load and the unload count are static and each
// test that uses them sets them first.
struct Counting {
  explicit Counting(DriverObject &object) : object(object) {}
  NtStatus Load(std::string_view path) {
    loaded_from = path;
    return fail_load ? kStatusInsufficientResources : kStatusSuccess;
  }
  void Unload() { unloads.fetch_add(1); }
  // Every reports 1 byte and Read reports 2, so the information field tells a test which routine
  // served its request.
  NtStatus Every(DeviceObject &, Irp &irp) { return complete_request(irp, kStatusSuccess, 1); }
  NtStatus Read(DeviceObject &, Irp &irp) { return complete_request(irp, kStatusSuccess, 2); }
  NtStatus Add(DeviceObject &physical) {
    return add_filter_device(object, physical, std::make_shared<FilterDevice>());
  }
  DriverObject &object;
  std::string loaded_from;
  static inline bool fail_load = false;
  static inline std::atomic<int> unloads{0};
};

// Majors listed in routines go to their own method, and the others fall to every: a Read reaches
// Read, a Flush reaches Every.
const DriverBinding<Counting> kBinding{.every = &Counting::Every,
                                       .routines = {{Major::Read, &Counting::Read}},
                                       .add_device = &Counting::Add,
                                       .unload = &Counting::Unload};

// Sends one bare request and returns its outcome. The routines used here complete it before
// call_driver returns, so there is no wait. The request needs a stack location for each device
// below, hence stack_size.
IoStatus Send(DeviceObject &device, Major major) {
  auto irp = Irp::allocate(device.stack_size);
  irp->next().major = major;
  NtStatus status = call_driver(device, *irp);
  return {status, irp->io_status.information};
}

TEST(KernelDriver, BoundRoutinesReachTheStateUntilTheUnloadLetsGo) {
  DriverObject driver("bound");
  Counting::fail_load = false;
  Counting::unloads = 0;
  ASSERT_EQ(start_driver(driver, "\\Registry\\Machine\\SYSTEM\\x", kBinding), kStatusSuccess);
  DriverObject disk("disk");
  DeviceObject *physical = disk.create_device("\\Device\\Harddisk7\\DR7", 0x07);
  ASSERT_EQ(driver.add_device(driver, *physical), kStatusSuccess);
  DeviceObject &top = top_of_stack(*physical);
  ASSERT_NE(&top, physical);
  FilterDevice *ext = filter_extension<FilterDevice>(top);
  ASSERT_NE(ext, nullptr);
  // The disk number comes from the physical device's name: Harddisk7 gives 7.
  EXPECT_EQ(ext->disk, 7);
  EXPECT_EQ(ext->lower, physical);
  // The physical device carries no filter state, and asking for it gives null rather than a wrong
  // cast.
  EXPECT_EQ(filter_extension<FilterDevice>(*physical), nullptr);

  EXPECT_EQ(Send(top, Major::Read).information, 2u);
  EXPECT_EQ(Send(top, Major::Flush).information, 1u);
  driver.unload(driver);
  EXPECT_EQ(Counting::unloads.load(), 1);
  // The state is gone: requests are refused, not served by a freed state.
  EXPECT_EQ(Send(top, Major::Read).status, kStatusDeletePending);
  // add_device is still callable after the unload, but it refuses in the same way as the dispatch
  // routines.
  EXPECT_EQ(driver.add_device(driver, *physical), kStatusDeletePending);
  // Unloading twice is harmless: the state was released the first time, so its Unload does not run
  // again.
  driver.unload(driver);
  EXPECT_EQ(Counting::unloads.load(), 1);
}

// Two filters stacked above one disk take their stack down from the top: the lower one leaves
// while the upper one's remove is passed down, and the upper one must not detach from it then.
TEST(KernelDriver, StackedFiltersAreRemovedFromTheTop) {
  DriverObject disk("disk");
  DeviceObject *physical = disk.create_device("\\Device\\Harddisk2\\DR2", 0x07);
  disk[Major::Pnp] = [](DeviceObject &, Irp &irp) { return complete_request(irp, kStatusSuccess); };
  DriverObject lower_driver("lower"), upper_driver("upper");
  // Both are added against the physical device, yet the second lands above the first, because
  // attaching goes to the current top of the stack.
  for (DriverObject *driver : {&lower_driver, &upper_driver}) {
    ASSERT_EQ(add_filter_device(*driver, *physical, std::make_shared<FilterDevice>()),
              kStatusSuccess);
    (*driver)[Major::Pnp] = [driver](DeviceObject &device, Irp &irp) {
      return remove_filter_device(*driver, device, *filter_extension<FilterDevice>(device), irp);
    };
  }
  DeviceObject &top = top_of_stack(*physical);
  ASSERT_EQ(&top.driver(), &upper_driver);
  // One removal sent to the top is enough: each filter passes it down, so both devices are gone
  // when it returns.
  EXPECT_EQ(send_simple(top, Major::Pnp, kPnpRemoveDevice).status, kStatusSuccess);
  EXPECT_TRUE(lower_driver.devices().empty());
  EXPECT_TRUE(upper_driver.devices().empty());
  EXPECT_EQ(&top_of_stack(*physical), physical);
}

TEST(KernelDriver, AFailedLoadIsUnloadedAndBindsNothing) {
  DriverObject driver("failing");
  Counting::fail_load = true;
  Counting::unloads = 0;
  EXPECT_EQ(start_driver(driver, "", kBinding), kStatusInsufficientResources);
  // Unload runs even though Load failed, so a state can release there whatever it had already
  // acquired.
  EXPECT_EQ(Counting::unloads.load(), 1);
  EXPECT_FALSE(driver[Major::Read]);
  EXPECT_FALSE(driver.add_device);
  EXPECT_FALSE(driver.unload);
  // Set back because the flag is static and would make later loads in this process fail.
  Counting::fail_load = false;
}

TEST(KernelDriver, ServiceKeyAndDiskNumbers) {
  EXPECT_EQ(service_key_of("\\Registry\\Machine\\SYSTEM\\S\\vg", "fb"), "SYSTEM\\S\\vg");
  EXPECT_EQ(service_key_of("", "fb"), "fb");
  DriverObject driver("names");
  EXPECT_EQ(disk_number_of(*driver.create_device("\\Device\\Harddisk12\\DR12", 7)), 12);
  // No digits after Harddisk means no disk number, and -1 cannot be mistaken for disk 0.
  EXPECT_EQ(disk_number_of(*driver.create_device("\\Device\\Harddisk", 7)), -1);
  EXPECT_EQ(disk_number_of(*driver.create_device("\\Device\\Cdrom0", 7)), -1);
}

TEST(KernelDriver, TheWorkerServesWhatIsQueuedAndStops) {
  WorkQueue queue;
  std::atomic<int> served{0};
  ASSERT_EQ(queue.start([&] {
    // pop waits for the next request and returns null once the queue is stopped, which is what
    // ends this loop and lets the worker finish.
    while (Irp *irp = queue.pop()) {
      complete_request(*irp, kStatusSuccess, 5);
      served.fetch_add(1);
    }
  }),
            kStatusSuccess);
  auto irp = Irp::allocate(1);
  queue.push(*irp);
  // push marks the request pending, as its completion will come from the worker thread.
  EXPECT_TRUE(irp->pending_returned());
  ASSERT_TRUE(irp->wait(5000));
  EXPECT_EQ(irp->io_status.information, 5u);
  queue.stop();
  // Checked only after stop: the worker completes the request before it counts it, so the wait
  // above may return while served is still 0.
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(queue.pop(), nullptr);
}

TEST(KernelDriver, TransfersThatCannotBeAddressedAreRefused) {
  uint8_t buffer[512];
  // An empty buffer succeeds with nothing to transfer, before any disk is looked up.
  EXPECT_EQ(read_below_filters(0, 0, 512, std::span<uint8_t>(buffer, 0)), kStatusSuccess);
  EXPECT_EQ(read_below_filters(-1, 0, 512, buffer), kStatusInvalidParameter);
  EXPECT_EQ(read_below_filters(0, 0, 0, buffer), kStatusInvalidParameter);
  // The start is 2^63 - 1, so even 512 more bytes would leave the signed 64-bit range; the sum
  // must be refused and not wrap around.
  EXPECT_EQ(write_below_filters(0, ~uint64_t(0) / 2, 512, buffer), kStatusInvalidParameter);
}

TEST(KernelDriver, PoolBlocksGoBackWithTheirTag) {
  constexpr uint32_t tag = make_tag("KDt1");
  {
    TaggedPoolBlock<tag> block;
    ASSERT_TRUE(block.allocate(100));
    EXPECT_EQ(pool().usage(tag).blocks, 1u);
    TaggedPoolBlock<tag> moved = std::move(block);
    EXPECT_EQ(pool().usage(tag).blocks, 1u) << "moved, not copied";
    EXPECT_EQ(moved.size(), 100u);
    pool().fail_nth(tag, 1);
    // allocate gives back the old 100-byte block before it asks for the new one, so after a
    // failure the block is empty and the usage is 0.
    EXPECT_FALSE(moved.allocate(10));
    EXPECT_EQ(pool().usage(tag).blocks, 0u);
    // The forced failure is used up by one allocation, and a block that failed can be allocated
    // again.
    EXPECT_TRUE(moved.allocate(10));
  }
  EXPECT_EQ(pool().usage(tag).blocks, 0u);
}

} // namespace
