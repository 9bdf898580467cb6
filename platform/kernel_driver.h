// The frame every disk filter of the device-stack model shares: the binding of a driver's state
// object to its driver object, the filter device each disk gets, the control device with its
// link, the queue its worker thread serves, its pool blocks and its own transfers below the
// filters.
//
// The binding keeps the state alive through the driver object's unload routine only: the
// dispatch and add-device routines hold it weakly, so a request that arrives after the unload
// has let go of the state is completed with kStatusDeletePending instead of touching it.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/kernel_io.h"
#include "platform/kernel_pool.h"
#include "platform/kernel_sync.h"

namespace plat::kernel {

inline constexpr uint32_t kFileDeviceUnknown = 0x22;
inline constexpr uint32_t kFileDeviceSecureOpen = 0x100;
inline constexpr uint32_t kFileRemovableMedia = 0x1;

// --- Binding a state object to a driver object ---

template <class State> using StateRoutine = NtStatus (State::*)(DeviceObject &, Irp &);

template <class State> struct DriverBinding {
  // The routine of every major function that routines does not name.
  StateRoutine<State> every = nullptr;
  std::initializer_list<std::pair<Major, StateRoutine<State>>> routines;
  NtStatus (State::*add_device)(DeviceObject &physical) = nullptr;
  void (State::*unload)() = nullptr;
};

// Fills driver's dispatch table, add-device and unload routines with state's member routines.
template <class State>
void bind_driver(DriverObject &driver, const std::shared_ptr<State> &state,
                 const DriverBinding<State> &binding) {
  std::weak_ptr<State> weak = state;
  auto route = [weak](StateRoutine<State> routine) -> DispatchRoutine {
    return [weak, routine](DeviceObject &device, Irp &irp) {
      auto self = weak.lock();
      if (!self)
        return complete_request(irp, kStatusDeletePending);
      return ((*self).*routine)(device, irp);
    };
  };
  if (binding.every)
    for (auto &entry : driver.dispatch)
      entry = route(binding.every);
  for (const auto &[major, routine] : binding.routines)
    driver[major] = route(routine);
  if (binding.add_device)
    driver.add_device = [weak, add = binding.add_device](DriverObject &, DeviceObject &physical) {
      auto self = weak.lock();
      return self ? ((*self).*add)(physical) : kStatusDeletePending;
    };
  // The unload keeps the state until it has ended; the routines then find it gone.
  auto holder = std::make_shared<std::shared_ptr<State>>(state);
  driver.unload = [holder, unload = binding.unload](DriverObject &) {
    if (*holder && unload)
      ((**holder).*unload)();
    holder->reset();
  };
}

// A driver entry routine: a new state on driver, its Load(registry_path), then the binding.
// A failed load is answered after the state's unload has given back all it took, and nothing
// is bound.
template <class State>
NtStatus start_driver(DriverObject &driver, std::string_view registry_path,
                      const DriverBinding<State> &binding) {
  auto state = std::make_shared<State>(driver);
  NtStatus status = state->Load(registry_path);
  if (!succeeded(status)) {
    if (binding.unload)
      ((*state).*binding.unload)();
    return status;
  }
  bind_driver(driver, state, binding);
  return kStatusSuccess;
}

// The service's key below HKLM from the registry path a loader gives
// ("\Registry\Machine\SYSTEM\...\Services\name"); fallback when the path is empty.
std::string service_key_of(std::string_view registry_path, std::string_view fallback);

// --- Filter devices ---

// What a filter keeps of each disk it sits above; a driver's own extension derives from it.
struct FilterDevice {
  DeviceObject *self = nullptr;
  DeviceObject *lower = nullptr;
  int disk = -1; // the disk's number: the model builds its stack again when a filter loads
  std::atomic<uint32_t> pnp_state{0}, pnp_previous{0};

  void set_pnp_state(uint32_t state) {
    pnp_previous.store(pnp_state.load());
    pnp_state.store(state);
  }
};

// "\Device\Harddisk3\DR3" -> 3; -1 for a name without a disk number.
int disk_number_of(const DeviceObject &device);

// Creates an unnamed device of driver, attaches it above physical and gives it ext (self, lower
// and disk filled in). kStatusInsufficientResources when the device cannot be made,
// kStatusUnsuccessful when it cannot be attached (the device is deleted then).
template <class Extension>
NtStatus add_filter_device(DriverObject &driver, DeviceObject &physical,
                           std::shared_ptr<Extension> ext) {
  DeviceObject *device = driver.create_device("", kFileDeviceUnknown);
  if (!device)
    return kStatusInsufficientResources;
  DeviceObject *lower = attach_device(*device, physical);
  if (!lower) {
    driver.delete_device(device);
    return kStatusUnsuccessful;
  }
  ext->self = device;
  ext->lower = lower;
  ext->disk = disk_number_of(physical);
  device->characteristics |= kFileDeviceSecureOpen;
  device->extension = std::move(ext);
  return kStatusSuccess;
}

// The extension add_filter_device gave the device; null for any other device.
template <class Extension> Extension *filter_extension(DeviceObject &device) {
  auto *held = std::any_cast<std::shared_ptr<Extension>>(&device.extension);
  return held ? held->get() : nullptr;
}

// Passes the request unchanged to the device below ext; without one (a device that is not a
// filter device) completes it with success and no data.
NtStatus pass_down(FilterDevice *ext, Irp &irp);

// The remove request of a filter device: passed down, then the device leaves the stack and is
// deleted. It detaches from the device below it at that moment, not the one it attached to: a
// filter below that removed itself meanwhile has left the stack and is gone. ext (the device's
// extension) is in the removed state (6) when it returns.
NtStatus remove_filter_device(DriverObject &driver, DeviceObject &device, FilterDevice &ext,
                              Irp &irp);

// The create of a control device: administrators only from user mode, as its secure-open
// default allows.
NtStatus complete_control_create(Irp &irp);

// --- The control device ---

// A named device of the driver with a symbolic link to it. The link goes with remove() or with
// this object; the device with remove() (or with its driver object).
class ControlDevice {
public:
  ControlDevice() = default;
  ControlDevice(const ControlDevice &) = delete;
  ControlDevice &operator=(const ControlDevice &) = delete;
  ~ControlDevice();

  // kStatusObjectNameCollision when the device cannot be made, the link's error when the link
  // cannot be; nothing is left behind then.
  NtStatus create(DriverObject &driver, std::string_view name, std::string_view link);
  void remove();
  DeviceObject *device() const { return device_; }
  bool is(const DeviceObject &device) const { return device_ == &device; }

private:
  DriverObject *driver_ = nullptr;
  DeviceObject *device_ = nullptr;
  std::string link_;
};

// --- The worker's queue ---

// Requests queued to one system thread. stop() ends the thread; the requests still queued stay
// for the driver to end.
class WorkQueue {
public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue &) = delete;
  WorkQueue &operator=(const WorkQueue &) = delete;
  ~WorkQueue() { stop(); }

  // Starts the thread: it runs serve each time it is woken, until stop.
  NtStatus start(std::function<void()> serve);
  // Marks the request pending, queues it and wakes the thread.
  void push(Irp &irp);
  // The oldest queued request; null when none.
  Irp *pop();
  void stop();

private:
  SpinLock lock_;
  std::deque<Irp *> queue_;
  Event wake_{Event::Kind::Synchronization};
  std::atomic<bool> stop_{false};
  SystemThread thread_;
};

// --- Pool blocks ---

// A zeroed pool block, given back with its tag when it goes.
class PoolBlock {
public:
  PoolBlock() = default;
  PoolBlock(PoolBlock &&other) noexcept { *this = std::move(other); }
  PoolBlock &operator=(PoolBlock &&other) noexcept;
  ~PoolBlock() { reset(); }
  bool allocate(size_t size, uint32_t tag);
  void reset();
  uint8_t *data() const { return static_cast<uint8_t *>(block_); }
  size_t size() const { return size_; }
  explicit operator bool() const { return block_ != nullptr; }
  std::span<uint8_t> span() const { return {data(), size_}; }

private:
  void *block_ = nullptr;
  size_t size_ = 0;
  uint32_t tag_ = 0;
};

// A PoolBlock whose allocations carry Tag unless another is named.
template <uint32_t Tag> struct TaggedPoolBlock : PoolBlock {
  bool allocate(size_t size, uint32_t tag = Tag) { return PoolBlock::allocate(size, tag); }
};

// --- Transfers below the filters ---

// Reads or writes whole buffers from sector (of sector_size bytes) of disk number disk, at the
// bottom of its stack (below every filter), in up to five attempts: success once the whole
// buffer moved (at once for an empty one), else the last failure's status;
// kStatusInvalidParameter for a transfer that cannot be addressed (no disk, a sector size of 0,
// an offset past 2^64, more than 4 GiB - 1 bytes).
NtStatus read_below_filters(int disk, uint64_t sector, uint32_t sector_size, std::span<uint8_t> to);
NtStatus write_below_filters(int disk, uint64_t sector, uint32_t sector_size,
                             std::span<const uint8_t> from);

} // namespace plat::kernel
