// Disk and volume stacks of the device-stack model, and the disk filters the registry attaches.
//
// A driver object loaded here under its service name becomes a disk filter when that name is
// listed in the disk class's "UpperFilters" multi-string (plat::device::kDiskClassKey). The
// stack of a disk is built on first use: at the bottom the disk's own device, which serves
// reads, writes and flushes from the disk itself (plat::storage, below every filter) and passes
// device-control requests to the drivers of plat::device; then, in the listed order, every
// loaded filter's add_device is called with the device of the disk, and the filter attaches its
// own device on top (so the last listed is the top, as Windows stacks them). A filter listed but
// not loaded is skipped.
//
// A disk opened through plat::storage sends its reads, writes, flushes and device-control
// requests to the top of its disk's stack while any filter is loaded, so senders that know
// nothing of the model reach the filters. A volume stack is one device per partition whose
// requests are moved by the partition's offset and sent to the top of its disk's stack.
//
// Loading or unloading a filter drops the stacks built so far (each unloaded filter's unload
// runs once no stack holds it); stacks in use by an open request stay alive until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/kernel_io.h"

namespace plat::kernel {

inline constexpr uint32_t kFileDeviceDisk = 0x07;

// Loads driver as a disk filter under its name (case-insensitive). A filter of that name that
// was loaded before is unloaded as unload_filter does.
void load_filter(std::shared_ptr<DriverObject> driver);
// Runs a driver's entry routine on a new driver object of that name and loads it as a filter
// when the entry succeeds; a failed entry's status is answered and nothing is loaded.
NtStatus load_filter(std::string_view name, const std::function<NtStatus(DriverObject &)> &entry);
// Unloads the filter of that name; nothing when it is not loaded. The stacks built so far are
// dropped; the driver's unload runs once no stack and no open handle holds the driver any more,
// or, when a request still holds one after kUnloadWaitMs of real time (a request queued in a
// driver that does not end it), at that bound: the unload routine is then what must end the
// driver's queued requests, and the driver object itself lives on until the last holder lets go.
// Answers whether the driver was let go of by every holder in time. While the unload runs,
// senders that reach for a disk (filters_loaded, disk_stack) wait for its end, bounded, so no
// request passes beside the filter before its unload has finished; drivers' system threads
// and the unloading thread do not wait.
bool unload_filter(std::string_view name);
inline constexpr uint32_t kUnloadWaitMs = 10'000;
// Whether any filter is loaded (plat::storage's fast test); waits for an unload in progress.
bool filters_loaded();

// The stack of one disk. Keeps its drivers alive while held.
class DiskStack {
public:
  ~DiskStack();
  int disk() const { return disk_; }
  DeviceObject &bottom() const { return *bottom_; }
  DeviceObject &top() const { return top_of_stack(*bottom_); }
  uint64_t size() const { return size_; }
  uint32_t sector_size() const { return sector_size_; }

private:
  friend Result<std::shared_ptr<DiskStack>> disk_stack(int number);
  DiskStack() = default;
  int disk_ = -1;
  uint64_t size_ = 0;
  uint32_t sector_size_ = 512;
  std::unique_ptr<DriverObject> disk_driver_;
  DeviceObject *bottom_ = nullptr;
  std::vector<std::shared_ptr<DriverObject>> filters_;
};

// The stack of disk number (built on first use, while filters are loaded): the disk's open
// error when it cannot be opened; kStatusInsufficientResources' error when a device could not be
// made.
Result<std::shared_ptr<DiskStack>> disk_stack(int number);

// An open handle on a named device of a loaded filter (its control device): opening sends the
// create request with the access asked for, which the driver may refuse; the handle's end sends
// cleanup and close. Holds the driver object while open.
class DeviceHandle {
public:
  // name as find_device takes it. kFileNotFound when no loaded filter owns such a device; the
  // driver's refusal of the create as its Windows error.
  static Result<std::unique_ptr<DeviceHandle>> open(std::string_view name,
                                                    uint32_t access = kAccessAll);
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle &) = delete;
  DeviceHandle &operator=(const DeviceHandle &) = delete;

  DeviceObject &device() const { return *device_; }
  uint32_t access() const { return access_; }
  // A buffered device-control request from user mode with the handle's access.
  IoStatus control(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                   bool internal = false) const;

private:
  DeviceHandle() = default;
  std::shared_ptr<DriverObject> driver_;
  DeviceObject *device_ = nullptr;
  uint32_t access_ = 0;
};

// A partition's volume device: its requests go to the top of the disk's stack, moved by the
// partition's offset. Reads and writes that cross the volume's end are refused.
class VolumeStack {
public:
  static Result<std::unique_ptr<VolumeStack>> open(int disk, uint64_t offset, uint64_t length);
  DeviceObject &device() const { return *device_; }

private:
  VolumeStack() = default;
  std::shared_ptr<DiskStack> disk_;
  uint64_t offset_ = 0, length_ = 0;
  std::unique_ptr<DriverObject> driver_;
  DeviceObject *device_ = nullptr;
};

// --- Disk-interface notifications ---

// The disk class's device interface of each disk: it arrives once the disk's stack has been
// built (its filters attached and started) and goes when the stack is dropped. A driver
// registers a callback for these changes as it registers for the disk interface class; with
// existing included, the callback is first called, before the registration returns, once for
// every disk whose interface is there now. Calls come on the thread that built or dropped the
// stack. While a thread builds a disk's stack, that disk cannot be reached from the same
// thread (its device is not started yet): disk_stack answers kNotReady there instead of
// building it again.
struct DiskInterfaceChange {
  bool arrival = true; // false: the interface went
  int disk = -1;
};
using DiskInterfaceCallback = std::function<void(const DiskInterfaceChange &)>;
// A registration; 0 names none.
using NotificationHandle = uint64_t;
inline constexpr uint32_t kNotificationTag = make_tag("PnpN");

// The registration's handle, or kStatusInsufficientResources' error when its pool block (tag
// kNotificationTag) cannot be had.
Result<NotificationHandle> register_disk_interface_notification(DiskInterfaceCallback callback,
                                                                bool existing);
// No call starts after it returns (one already running on another thread may still end); an
// unknown handle is ignored.
void unregister_disk_interface_notification(NotificationHandle handle);

} // namespace plat::kernel
