// Request packets through a stack of devices: dispatch, pass-down, completion routines,
// pending requests completed by a worker, buffered device control and attachment.
#include "platform/kernel_io.h"

#include <cstring>
#include <deque>
#include <numeric>

#include <gtest/gtest.h>

namespace {

using namespace plat::kernel;

constexpr uint32_t kCodeEcho = 0x220004;   // answers the input reversed
constexpr uint32_t kCodeLiar = 0x220008;   // answers success but counts more than it has
constexpr uint32_t kCodeRefuse = 0x22000C; // writes its output, then fails
constexpr uint32_t kDiskType = 0x07;       // FILE_DEVICE_DISK

// A memory disk: the bottom of the stack.
struct MemoryDisk {
  DriverObject driver{"MemDisk"};
  DeviceObject *device = nullptr;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096);

  MemoryDisk() {
    // The fill value is a uint8_t and wraps after 255, so the byte at offset n starts as n mod
    // 256; offset 300, for example, holds 44.
    std::iota(bytes.begin(), bytes.end(), uint8_t(0));
    device = driver.create_device("\\Device\\Harddisk0\\DR0", kDiskType);
    device->flags = kDoDirectIo | kDoPowerPagable;
    device->characteristics = 0x100;
    driver[Major::Read] = [this](DeviceObject &, Irp &irp) {
      const StackLocation &at = irp.current();
      // The offset is checked first so that the subtraction after it cannot wrap below zero.
      // Testing offset + length against the size instead could overflow for a huge offset and let
      // the copy run outside the disk.
      if (at.offset > bytes.size() || at.length > bytes.size() - at.offset ||
          irp.read_buffer.size() < at.length)
        return complete_request(irp, kStatusInvalidParameter);
      std::memcpy(irp.read_buffer.data(), bytes.data() + at.offset, at.length);
      return complete_request(irp, kStatusSuccess, at.length);
    };
    driver[Major::Write] = [this](DeviceObject &, Irp &irp) {
      const StackLocation &at = irp.current();
      // Same range rule as for reads. The last test keeps memcpy from reading beyond the sender's
      // data when the request claims a greater length than it brought.
      if (at.offset > bytes.size() || at.length > bytes.size() - at.offset ||
          irp.write_data.size() < at.length)
        return complete_request(irp, kStatusInvalidParameter);
      std::memcpy(bytes.data() + at.offset, irp.write_data.data(), at.length);
      return complete_request(irp, kStatusSuccess, at.length);
    };
    // Input and output share the one system buffer, so whatever a case writes there replaces the
    // caller's input.
    driver[Major::DeviceControl] = [](DeviceObject &, Irp &irp) {
      const StackLocation &at = irp.current();
      std::vector<uint8_t> &buffer = irp.system_buffer;
      switch (at.code) {
      case kCodeEcho:
        // The reply is as long as the input, so a smaller output is refused before the buffer is
        // touched: 4 bytes in with room for 2 ends here.
        if (at.output_length < at.input_length)
          return complete_request(irp, kStatusBufferTooSmall);
        std::reverse(buffer.begin(), buffer.begin() + at.input_length);
        return complete_request(irp, kStatusSuccess, at.input_length);
      case kCodeLiar:
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE));
        // Claims 1073741824 bytes. The control test gives room for 3 and expects a count of 3, so
        // the count has to be cut to the caller's room above this driver.
        return complete_request(irp, kStatusSuccess, 1u << 30);
      case kCodeRefuse:
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xAA));
        // Reports a full count along with a failure, so the control test can check that neither
        // the count nor the 0xAA bytes reach the caller.
        return complete_request(irp, kStatusAccessDenied, buffer.size());
      default:
        return complete_request(irp, kStatusInvalidDeviceRequest);
      }
    };
  }
};

// A pass-through filter that counts what it saw on the way down and up.
struct CountingFilter {
  DriverObject driver{"Counter"};
  DeviceObject *device = nullptr;
  int down = 0, up = 0;
  std::vector<DeviceObject *> completion_devices;

  // The routines capture this, so the filter has to stay where it was built for as long as
  // requests can reach its device.
  explicit CountingFilter(DeviceObject &below) {
    device = driver.create_device("", 0);
    // The device is created with type 0 and no flags of its own; attaching gives it the type,
    // flags and characteristics of the device below, which the first test checks.
    attach_device(*device, below);
    // Every major function gets the same routine, so device controls are counted as well as reads
    // and writes.
    for (auto &routine : driver.dispatch)
      routine = [this](DeviceObject &self, Irp &irp) {
        ++down;
        // The copy comes before the completion routine is set. In the Windows driver model the
        // copy also clears the next location's control flags, so a routine set earlier would be
        // lost.
        irp.copy_current_to_next();
        irp.set_completion([this](DeviceObject *at, Irp &) {
          ++up;
          completion_devices.push_back(at);
          // Success lets completion carry on to the device above. In the Windows driver model only
          // a "more processing required" answer would stop it here.
          return kStatusSuccess;
        });
        return call_driver(*self.lower(), irp);
      };
  }
};

// A filter that queues reads and writes to a worker thread, which passes them down later.
struct QueueingFilter {
  DriverObject driver{"Queue"};
  DeviceObject *device = nullptr;
  SpinLock lock;
  std::deque<Irp *> queue; // guarded by lock
  Event wake{Event::Kind::Synchronization};
  std::atomic<bool> stop{false};
  // Started at the end of the constructor, when the queue, lock, event and lower device that Serve
  // uses are all in place.
  SystemThread worker;

  explicit QueueingFilter(DeviceObject &below) {
    device = driver.create_device("", 0);
    attach_device(*device, below);
    auto enqueue = [this](DeviceObject &, Irp &irp) {
      // Marking comes before queueing because the worker may complete the packet as soon as it is
      // in the queue. After push_back this routine must not touch irp again; it only returns the
      // matching kStatusPending.
      irp.mark_pending();
      {
        std::lock_guard<SpinLock> hold(lock);
        queue.push_back(&irp);
      }
      // Signalled after the push, so a woken worker finds the request. If the worker already took
      // it during an earlier drain, the extra wake just meets an empty queue.
      wake.set();
      return kStatusPending;
    };
    driver[Major::Read] = enqueue;
    driver[Major::Write] = enqueue;
    EXPECT_EQ(worker.start([this] { Serve(); }), kStatusSuccess);
  }
  // The flag is stored before the event is set. The other way round, the worker could wake, still
  // read false and wait again with nobody left to signal it. Waiting for the thread keeps the
  // members alive until Serve has returned.
  ~QueueingFilter() {
    stop = true;
    wake.set();
    worker.wait();
  }
  void Serve() {
    while (true) {
      wake.wait();
      // Drains the whole queue on each wake, because several enqueues can set the event before the
      // worker waits again and they then count as one signal. Taking one request per wake could
      // strand the rest and their senders.
      while (true) {
        Irp *irp = nullptr;
        {
          // The lock covers only the queue and is released before the request goes down, so
          // senders can keep queueing while the disk works.
          std::lock_guard<SpinLock> hold(lock);
          if (queue.empty())
            break;
          irp = queue.front();
          queue.pop_front();
        }
        // The filter wants no completion routine, so it hands its own stack location to the device
        // below. Once call_driver is made the packet may be completed and freed, so irp is not
        // used afterwards.
        irp->skip_current();
        call_driver(*device->lower(), *irp);
      }
      // Tested only after the queue was found empty, so requests queued before the stop are still
      // passed down.
      if (stop.load())
        return;
    }
  }
};

TEST(KernelIo, RequestsPassFiltersDownAndCompletionRoutinesRunOnTheWayUp) {
  MemoryDisk disk;
  CountingFilter first(*disk.device);
  CountingFilter second(*disk.device); // attaches on top of the first
  ASSERT_EQ(&top_of_stack(*disk.device), second.device);
  EXPECT_EQ(second.device->lower(), first.device);
  // One location per device in the stack: 1 for the disk, 2 with the first filter, 3 with the
  // second.
  EXPECT_EQ(second.device->stack_size, 3);
  EXPECT_EQ(second.device->flags, kDoDirectIo | kDoPowerPagable) << "taken from below";
  EXPECT_EQ(second.device->type, kDiskType);
  EXPECT_EQ(second.device->characteristics, 0x100u);

  std::vector<uint8_t> data(512, 0x5A);
  IoStatus wrote = send_write(*second.device, 1024, data);
  EXPECT_EQ(wrote.status, kStatusSuccess);
  EXPECT_EQ(wrote.information, 512u);
  std::vector<uint8_t> back(512);
  IoStatus read = send_read(*second.device, 1024, back);
  EXPECT_EQ(read.status, kStatusSuccess);
  EXPECT_EQ(back, data);
  // One write and one read so far; the failing read further down comes after these checks.
  EXPECT_EQ(first.down, 2);
  EXPECT_EQ(first.up, 2);
  EXPECT_EQ(second.up, 2);
  // Each routine runs with its own driver's device.
  EXPECT_EQ(first.completion_devices.front(), first.device);
  EXPECT_EQ(second.completion_devices.front(), second.device);

  // Only 4096 - 4000 = 96 bytes lie beyond this offset and 512 are asked for, so the disk refuses
  // the whole read instead of shortening it.
  IoStatus past_end = send_read(*second.device, 4000, back);
  EXPECT_EQ(past_end.status, kStatusInvalidParameter);
  EXPECT_EQ(pool().usage(kIrpTag).blocks, 0u) << "every packet was freed";

  detach_device(*first.device); // takes the second filter out
  EXPECT_EQ(&top_of_stack(*disk.device), first.device);
  EXPECT_EQ(second.device->lower(), nullptr);
}

TEST(KernelIo, PendingRequestsCompletedByAWorkerEndTheSendersWait) {
  MemoryDisk disk;
  QueueingFilter queued(*disk.device);
  std::vector<SystemThread> senders(4);
  std::atomic<int> good{0};
  for (size_t i = 0; i < senders.size(); ++i)
    ASSERT_EQ(senders[i].start([&, i] {
      // Each sender has its own 256-byte range and its own fill value, 1 to 4, so the ranges never
      // overlap and foreign bytes in a read mean that requests were mixed up.
      std::vector<uint8_t> mine(256, uint8_t(i + 1));
      for (int round = 0; round < 50; ++round) {
        std::vector<uint8_t> back(256);
        if (send_write(*queued.device, i * 256, mine).status == kStatusSuccess &&
            send_read(*queued.device, i * 256, back).status == kStatusSuccess && back == mine)
          ++good;
      }
    }),
              kStatusSuccess);
  for (auto &sender : senders)
    sender.wait();
  // 4 senders times 50 rounds, each round counted only if both transfers succeed and the data
  // matches.
  EXPECT_EQ(good.load(), 200);
}

TEST(KernelIo, BufferedControlCopiesBackOnlyOnSuccessAndNeverPastTheCallersRoom) {
  MemoryDisk disk;
  CountingFilter filter(*disk.device);
  const std::vector<uint8_t> input{1, 2, 3, 4};

  struct Row {
    uint32_t code;
    size_t output_size;
    NtStatus status;
    std::vector<uint8_t> output; // what the caller's buffer holds afterwards
    uint64_t information;
  };
  const std::vector<Row> rows{
      {kCodeEcho, 6, kStatusSuccess, {4, 3, 2, 1, 0x11, 0x11}, 4},
      {kCodeEcho, 2, kStatusBufferTooSmall, {0x11, 0x11}, 0},
      {kCodeLiar, 3, kStatusSuccess, {0xEE, 0xEE, 0xEE}, 3},
      {kCodeRefuse, 4, kStatusAccessDenied, {0x11, 0x11, 0x11, 0x11}, 0},
      {0x2D1400, 4, kStatusInvalidDeviceRequest, {0x11, 0x11, 0x11, 0x11}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.code);
    // Prefilled with 0x11 so that bytes nobody copied back can be told apart. The first echo row
    // has room for 6 but gets 4, and its last two bytes stay 0x11.
    std::vector<uint8_t> output(row.output_size, 0x11);
    IoStatus answer = send_control(*filter.device, row.code, input, output);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.information, row.information);
    EXPECT_EQ(output, row.output);
  }
  // Requests that the disk fails still pass the filter, so all five rows are counted.
  EXPECT_EQ(filter.down, int(rows.size()));
}

TEST(KernelIo, RequestsNobodyCanServeFailInsteadOfRunningOffTheStack) {
  MemoryDisk disk;
  // No routine for the major function.
  EXPECT_EQ(send_simple(*disk.device, Major::Shutdown).status, kStatusInvalidDeviceRequest);

  // A filter whose stack size is too small to pass a request down: the packet has no location
  // left for the device below.
  DriverObject careless("Careless");
  // Never attached to anything, so its stack size stays 1 and packets sent to it carry a single
  // location.
  DeviceObject *device = careless.create_device("", 0);
  ASSERT_EQ(device->stack_size, 1);
  careless[Major::Read] = [&](DeviceObject &, Irp &irp) {
    return call_driver(*disk.device, irp); // no location below a stack of one
  };
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(send_read(*device, 0, buffer).status, kStatusInvalidDeviceRequest);

  // A second completion of a finished request is refused and counted.
  uint64_t before = Irp::repeated_completions();
  careless[Major::Close] = [](DeviceObject &, Irp &irp) {
    complete_request(irp, kStatusSuccess);
    return complete_request(irp, kStatusUnsuccessful);
  };
  IoStatus closed = send_simple(*device, Major::Close);
  EXPECT_EQ(closed.status, kStatusUnsuccessful) << "the status the driver set last";
  // The counter belongs to the class, not to a packet, so it is compared with its earlier value
  // and not with 1.
  EXPECT_EQ(Irp::repeated_completions(), before + 1);
}

TEST(KernelIo, PacketAndDeviceCreationFailuresAreAnswersNotCrashes) {
  MemoryDisk disk;
  // The pool is shared by the whole process. The failure set here is used up by the next read, and
  // the read after that shows that the driver still works.
  pool().fail_nth(kIrpTag, 1);
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(send_read(*disk.device, 0, buffer).status, kStatusInsufficientResources);
  EXPECT_EQ(send_read(*disk.device, 0, buffer).status, kStatusSuccess);

  DriverObject driver("Short");
  pool().fail_nth(kDeviceTag, 1);
  EXPECT_EQ(driver.create_device("", 0), nullptr);
  DeviceObject *device = driver.create_device("", 0);
  ASSERT_NE(device, nullptr);
  // The disk's own device is still alive, so the test looks for a drop of one and not for zero.
  uint64_t live = pool().usage(kDeviceTag).blocks;
  driver.delete_device(device);
  EXPECT_EQ(pool().usage(kDeviceTag).blocks, live - 1);
  EXPECT_TRUE(driver.devices().empty());
}

} // namespace

namespace {

TEST(KernelStatus, WindowsErrorsSurviveTheTripThroughTheStack) {
  // Each pair is checked in both directions, so no two errors here may share a status. Errors
  // without a status of their own travel inside kCarriedError and come out unchanged.
  const std::vector<std::pair<uint32_t, NtStatus>> rows{
      {plat::kInvalidFunction, kStatusInvalidDeviceRequest},
      {plat::kInvalidParameter, kStatusInvalidParameter},
      {plat::kWriteProtect, kStatusMediaWriteProtected},
      {plat::kNotEnoughMemory, kStatusInsufficientResources},
      {plat::kCrc, kCarriedError | plat::kCrc}, // an injected fault's own code
      {plat::kReadFault, kCarriedError | plat::kReadFault},
  };
  for (const auto &[error, status] : rows) {
    SCOPED_TRACE(error);
    EXPECT_EQ(from_windows_error(error), status);
    EXPECT_FALSE(succeeded(status));
    EXPECT_EQ(to_windows_error(status), error);
  }
  EXPECT_EQ(to_windows_error(kStatusUnsuccessful), plat::kGenFailure);
  // 0x10000 is one past the 16-bit range; it is not carried but becomes a general device error, so
  // the original number is lost.
  EXPECT_EQ(from_windows_error(0x10000), kStatusIoDeviceError);
  // Pending counts as success, so succeeded() alone does not tell that a request has finished.
  EXPECT_TRUE(succeeded(kStatusPending));
}

} // namespace
