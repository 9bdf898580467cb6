// Disk stacks built from the disk class's filter list, and volume devices over them.
#include "platform/kernel_disk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/kernel_driver.h"
#include "platform/machine.h"
#include "platform/process_wide.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace plat::kernel {
namespace {

using StackKey = std::pair<std::string, int>;

// The filters and disk stacks of the process, shared by every copy of this layer in it.
struct DiskModel {
  // Guards filters and stacks. Callbacks run and dropped stacks are destroyed after it is
  // released, because both can come back into this model and lock it again. unload_mutex may be
  // taken while this one is held, so the opposite nesting would risk a deadlock.
  std::mutex mutex;
  // Keyed by the upper-cased name, as Windows matches service names.
  std::map<std::string, std::shared_ptr<DriverObject>> filters;
  // Keyed by the machine's folder and the disk number: a stack never outlives a change of
  // machine into serving another machine's disk of the same number.
  std::map<StackKey, std::shared_ptr<DiskStack>> stacks;
  // Mirrors whether filters has entries, so filters_loaded() can answer without taking the mutex.
  std::atomic<bool> any_filter{false};
  // Filters being unloaded, and the thread that unloads them: while one is, senders wait before
  // they reach a disk, so no request passes beside a filter whose unload still has to finish
  // its work (a write filter writes its overlay back first).
  std::mutex unload_mutex;
  std::condition_variable unload_done;
  // A count rather than a flag, since unloads of different filters may overlap; guarded by
  // unload_mutex, like unloader. The thread id is left in place afterwards and matters just while
  // the count is above zero.
  int unloading = 0;
  std::thread::id unloader;
  // How many stacks and open handles hold each driver: its unload waits for none.
  std::mutex hold_mutex;
  std::condition_variable hold_released;
  // Keyed by address and guarded by hold_mutex. An entry is erased when its count reaches zero, so
  // a missing entry means that nothing holds the driver.
  std::map<const DriverObject *, int> holds;
  // Disk-interface registrations by handle.
  struct Registration {
    DiskInterfaceCallback callback;
    // Cleared on unregistering. A notification round works on its own copy of the list, so removal
    // from the map alone would not keep a later callback from running.
    std::atomic<bool> live{true};
    void *block = nullptr; // what the registration takes of the pool
  };
  std::mutex notify_mutex;
  std::map<NotificationHandle, std::shared_ptr<Registration>> registrations;
  NotificationHandle next_handle = 1;
};

// Never destroyed: a stack's teardown sends requests through the pool and the drivers, which
// may already be gone when static objects are destroyed at exit.
DiskModel &S() {
  static DiskModel &model = process_wide<DiskModel>("plat.kernel.disks");
  return model;
}

void Hold(const DriverObject *driver) {
  std::lock_guard<std::mutex> lock(S().hold_mutex);
  ++S().holds[driver];
}

// Each call must pair with one Hold(). The notification wakes RunUnload(), which then checks the
// count of its own driver again.
void Release(const DriverObject *driver) {
  {
    std::lock_guard<std::mutex> lock(S().hold_mutex);
    if (--S().holds[driver] <= 0)
      S().holds.erase(driver);
  }
  S().hold_released.notify_all();
}

// System threads pass straight through, because an unload routine that waits for work on such a
// thread would otherwise be stalled by this wait. The unloading thread passes too, so its unload
// routine can still reach the disks. Any other thread waits for at most twice kUnloadWaitMs and
// then goes on, whether or not the unload has ended.
void WaitForUnloads() {
  if (SystemThread::current_is_system_thread())
    return;
  std::unique_lock<std::mutex> lock(S().unload_mutex);
  if (S().unloading == 0 || S().unloader == std::this_thread::get_id())
    return;
  S().unload_done.wait_for(lock, std::chrono::milliseconds(2 * kUnloadWaitMs),
                           [] { return S().unloading == 0; });
}

std::string Key(std::string_view name) { return text::to_upper_windows(name); }

// Looked up afresh on each call, so a change of machine changes the stack keys at once. Without a
// machine the result is empty, and that empty string then serves as the key's folder.
std::string MachineRoot() {
  auto machine = current_machine();
  return machine ? machine.value()->root.string() : std::string();
}

// Tells every live registration of a change, outside every lock of the model.
void Notify(const DiskInterfaceChange &change) {
  // The copied pointers keep each registration alive through the round, and with notify_mutex free
  // a callback may itself register or unregister. The live check comes just before each call, so a
  // callback can silence one that is later in the list.
  std::vector<std::shared_ptr<DiskModel::Registration>> listed;
  {
    std::lock_guard<std::mutex> lock(S().notify_mutex);
    for (const auto &[handle, registration] : S().registrations)
      listed.push_back(registration);
  }
  for (const auto &registration : listed)
    if (registration->live.load())
      registration->callback(change);
}

// Stacks of another machine's folder go without a notice: their disk numbers would be mistaken for
// disks of the current machine.
void NotifyRemovals(const std::map<std::pair<std::string, int>, std::shared_ptr<DiskStack>> &gone) {
  const std::string root = MachineRoot();
  for (const auto &[key, stack] : gone)
    if (key.first == root)
      Notify({.arrival = false, .disk = key.second});
}

// The stacks the calling thread is building now: a request of such a disk from the same thread
// (a filter's add-device or a notification callback reading it) finds its device not started.
thread_local std::vector<std::pair<std::string, int>> t_Building;

// The loaded filters in the registry's order.
std::vector<std::shared_ptr<DriverObject>> ListedFilters() {
  // A filter takes part only when it is both loaded and named in UpperFilters. Listed names that
  // are not loaded are skipped, and a missing key or value gives an empty list, which leaves a
  // bare disk stack. The registry is read before the lock is taken.
  std::vector<std::shared_ptr<DriverObject>> listed;
  auto key = registry::Key::open(registry::Root::LocalMachine, device::kDiskClassKey);
  if (!key)
    return listed;
  auto names = key.value().get_multi_string("UpperFilters");
  if (!names)
    return listed;
  std::lock_guard<std::mutex> lock(S().mutex);
  for (const std::string &name : names.value())
    if (auto found = S().filters.find(Key(name)); found != S().filters.end())
      listed.push_back(found->second);
  return listed;
}

// Completes the request from a storage result: information is reported on success, while a failure
// carries just the Windows error mapped to an NT status.
NtStatus Answer(Irp &irp, const plat::Status &status, uint64_t information) {
  if (!status)
    return complete_request(irp, from_windows_error(status.error().code));
  return complete_request(irp, kStatusSuccess, information);
}

// The disk's own driver: the bottom of every disk stack.
void FillDiskDriver(DriverObject &driver, std::shared_ptr<storage::Disk> disk, int number) {
  // The handlers for reading, writing and flushing share ownership of the disk object, so it stays
  // open as long as the driver object that keeps them.
  auto succeed = [](DeviceObject &, Irp &irp) { return complete_request(irp, kStatusSuccess); };
  for (Major major :
       {Major::Create, Major::Close, Major::Cleanup, Major::Shutdown, Major::Power, Major::Pnp})
    driver[major] = succeed;
  driver[Major::Read] = [disk](DeviceObject &, Irp &irp) {
    const StackLocation &at = irp.current();
    // The buffer must be checked first, since first() on a span shorter than the asked length is
    // undefined. A length of 4096 with a 512-byte buffer ends here as an invalid parameter.
    if (irp.read_buffer.size() < at.length)
      return complete_request(irp, kStatusInvalidParameter);
    return Answer(irp, disk->read_direct(at.offset, irp.read_buffer.first(at.length)), at.length);
  };
  driver[Major::Write] = [disk](DeviceObject &, Irp &irp) {
    const StackLocation &at = irp.current();
    if (irp.write_data.size() < at.length)
      return complete_request(irp, kStatusInvalidParameter);
    if (!disk->writable())
      return complete_request(irp, kStatusAccessDenied);
    return Answer(irp, disk->write_direct(at.offset, irp.write_data.first(at.length)), at.length);
  };
  // A disk opened without write access has nothing to flush, so the request succeeds without
  // touching it.
  driver[Major::Flush] = [disk](DeviceObject &, Irp &irp) {
    return Answer(irp, disk->writable() ? disk->flush_direct() : plat::Status{}, 0);
  };
  // Requests no filter answered go to the drivers of plat::device, which answer for the disk.
  driver[Major::DeviceControl] = [number](DeviceObject &, Irp &irp) {
    const StackLocation &at = irp.current();
    if (at.input_length > irp.system_buffer.size() || at.output_length > irp.system_buffer.size())
      return complete_request(irp, kStatusInvalidParameter);
    // Input and output share the system buffer, so the input is copied out before the answer is
    // written over it.
    std::vector<uint8_t> input(irp.system_buffer.begin(),
                               irp.system_buffer.begin() + at.input_length);
    device::Target target;
    target.kind = device::Target::Kind::Disk;
    target.disk = number;
    auto answer = device::control(target, at.code, input,
                                  std::span(irp.system_buffer).first(at.output_length));
    if (!answer)
      return complete_request(irp, from_windows_error(answer.error().code));
    return complete_request(irp, kStatusSuccess, answer.value());
  };
}

} // namespace

namespace {

// Waits, bounded, until no stack and no handle holds the driver, then runs its unload routine.
bool RunUnload(std::shared_ptr<DriverObject> driver) {
  // The unload routine runs even when the wait times out; the result then is false, telling the
  // caller that something still held the driver.
  bool released;
  {
    std::unique_lock<std::mutex> lock(S().hold_mutex);
    released = S().hold_released.wait_for(lock, std::chrono::milliseconds(kUnloadWaitMs), [&] {
      auto found = S().holds.find(driver.get());
      return found == S().holds.end() || found->second == 0;
    });
  }
  if (driver->unload)
    driver->unload(*driver);
  return released;
}

} // namespace

void load_filter(std::shared_ptr<DriverObject> driver) {
  if (!driver)
    return;
  std::shared_ptr<DriverObject> replaced;
  std::map<StackKey, std::shared_ptr<DiskStack>> dropped;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // A driver of the same name, in whatever case, is replaced. For a new name the slot starts out
    // null, and nothing is unloaded below.
    std::shared_ptr<DriverObject> &slot = S().filters[Key(driver->name())];
    replaced = std::move(slot);
    slot = std::move(driver);
    // The whole set of stacks is dropped, since each was built from the old filters. The next
    // disk_stack() call for a disk builds it again with the new one.
    dropped.swap(S().stacks);
    S().any_filter.store(true);
  }
  NotifyRemovals(dropped);
  dropped.clear(); // taken down outside the lock: their removal requests reach the filters
  if (replaced)
    RunUnload(std::move(replaced));
}

NtStatus load_filter(std::string_view name, const std::function<NtStatus(DriverObject &)> &entry) {
  auto driver = std::make_shared<DriverObject>(std::string(name));
  // The entry routine sets up the driver before it is listed, so no stack can pick up a
  // half-prepared one. If it fails, the driver is discarded and the loaded filters and stacks stay
  // as they were.
  NtStatus status = entry(*driver);
  if (!succeeded(status))
    return status;
  load_filter(std::move(driver));
  return status;
}

// Takes the filter off the list, drops the stacks, and waits for the remaining holders before
// running the unload routine. Returns false when holders were still left after the bounded wait; a
// name that is not loaded counts as done and gives true.
bool unload_filter(std::string_view name) {
  std::shared_ptr<DriverObject> driver;
  std::map<StackKey, std::shared_ptr<DiskStack>> dropped;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto found = S().filters.find(Key(name));
    if (found == S().filters.end())
      return true;
    {
      std::lock_guard<std::mutex> unloading(S().unload_mutex);
      // Raised before the filter leaves the map and while the model's mutex is still held, so a
      // thread that finds the filter gone from the map also finds the unload announced.
      ++S().unloading;
      S().unloader = std::this_thread::get_id();
    }
    driver = std::move(found->second);
    S().filters.erase(found);
    dropped.swap(S().stacks);
  }
  NotifyRemovals(dropped);
  dropped.clear(); // the stacks no request holds are taken down here, outside the lock
  const bool released = RunUnload(std::move(driver));
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Must come before the count drops: a thread released from WaitForUnloads() in
    // filters_loaded() reads this flag next and should see the state after the unload.
    S().any_filter.store(!S().filters.empty());
  }
  {
    std::lock_guard<std::mutex> unloading(S().unload_mutex);
    --S().unloading;
  }
  S().unload_done.notify_all();
  return released;
}

Result<std::unique_ptr<DeviceHandle>> DeviceHandle::open(std::string_view name, uint32_t access) {
  DeviceObject *device = find_device(name);
  std::shared_ptr<DriverObject> owner;
  if (device) {
    // Only devices that belong to a loaded filter can be opened here. The search also yields the
    // shared pointer which keeps that driver object alive for the handle; a device of any other
    // driver is reported as not found.
    std::lock_guard<std::mutex> lock(S().mutex);
    for (const auto &[key, driver] : S().filters)
      if (driver.get() == &device->driver())
        owner = driver;
  }
  if (!owner)
    return fail(kFileNotFound, std::string(name) + ": no such device");
  // The driver may refuse the open. No handle exists yet at this point, so a refusal sends neither
  // cleanup nor close.
  IoStatus created = send_simple(*device, Major::Create, 0, Mode::User, access);
  if (!succeeded(created.status))
    return fail(to_windows_error(created.status), std::string(name) + ": open refused");
  std::unique_ptr<DeviceHandle> handle(new DeviceHandle());
  handle->driver_ = std::move(owner);
  // The hold is taken before device_ is set, and the destructor does nothing without device_, so
  // holds and releases stay paired.
  Hold(handle->driver_.get());
  handle->device_ = device;
  handle->access_ = access;
  return handle;
}

DeviceHandle::~DeviceHandle() {
  if (!device_)
    return;
  // Cleanup goes before close, as Windows orders them. The hold is released last, because an
  // unload waiting on it may start the moment it is gone.
  send_simple(*device_, Major::Cleanup, 0, Mode::User, access_);
  send_simple(*device_, Major::Close, 0, Mode::User, access_);
  Release(driver_.get());
}

IoStatus DeviceHandle::control(uint32_t code, std::span<const uint8_t> input,
                               std::span<uint8_t> output, bool internal) const {
  // The access granted at open travels with each request, so the driver can check it against the
  // control code.
  return send_control(*device_, code, input, output, Mode::User, internal, access_);
}

bool filters_loaded() {
  WaitForUnloads();
  return S().any_filter.load();
}

DiskStack::~DiskStack() {
  // Without a bottom device the build failed early and there is nothing to take down. Filters are
  // released only after the removal request and the detaching, so a waiting unload does not start
  // while its device is still in this stack.
  if (bottom_) {
    // Each filter takes its device out on the removal; what one leaves is detached here, so
    // the disk's device never goes while a device still points at it.
    send_simple(top(), Major::Pnp, kPnpRemoveDevice);
    while (bottom_->upper())
      detach_device(*bottom_);
  }
  for (const auto &filter : filters_)
    Release(filter.get());
}

// Returns the machine's existing stack for the disk or builds one: open the disk, create its
// device, let the listed filters attach, start them, then publish the result. No model lock is
// held while filters run, so two threads may build the same disk at once; the first to publish
// wins.
Result<std::shared_ptr<DiskStack>> disk_stack(int number) {
  WaitForUnloads();
  const StackKey key{MachineRoot(), number};
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    if (auto found = S().stacks.find(key); found != S().stacks.end())
      return found->second;
  }
  if (std::find(t_Building.begin(), t_Building.end(), key) != t_Building.end())
    return fail(kNotReady, "disk " + std::to_string(number) + ": its stack is being built");
  t_Building.push_back(key);
  // Removes the key on every way out, errors included. It is declared before the stack, so it is
  // destroyed after it, and a failed stack is torn down while the disk still counts as being
  // built.
  struct Built {
    ~Built() { t_Building.pop_back(); }
  } built;
  // Write access is tried first; if that open fails, one with the default options follows, and its
  // error is the one reported.
  auto opened = storage::Disk::open(number, {.write = true, .system_device = true});
  if (!opened)
    opened = storage::Disk::open(number);
  if (!opened)
    return opened.error();
  auto disk = std::make_shared<storage::Disk>(std::move(opened.value()));
  std::shared_ptr<DiskStack> stack(new DiskStack());
  stack->disk_ = number;
  stack->size_ = disk->size();
  stack->sector_size_ = disk->sector_size();
  stack->disk_driver_ = std::make_unique<DriverObject>("Disk");
  FillDiskDriver(*stack->disk_driver_, disk, number);
  stack->bottom_ = stack->disk_driver_->create_device(
      "\\Device\\Harddisk" + std::to_string(number) + "\\DR" + std::to_string(number),
      kFileDeviceDisk);
  if (!stack->bottom_)
    return fail(to_windows_error(kStatusInsufficientResources), "disk device");
  // Set before the filters are called, so an add-device routine that looks at the lower device
  // finds the final flags and characteristics.
  stack->bottom_->flags = kDoDirectIo | kDoPowerPagable;
  if (disk->identity().removable)
    stack->bottom_->characteristics |= kFileRemovableMedia;
  for (auto &filter : ListedFilters()) {
    if (!filter->add_device)
      continue;
    NtStatus added = filter->add_device(*filter, *stack->bottom_);
    if (!succeeded(added))
      return fail(to_windows_error(added), filter->name() + ": add device");
    // Recorded and held only after a successful add-device, so the destructor releases exactly
    // what was held. A filter that fails here is not in the list, but the earlier ones still get
    // the removal request.
    stack->filters_.push_back(filter);
    Hold(filter.get());
  }
  // A differing stack size shows that a device was attached above the disk's own. With none
  // attached there is nobody to start, and the request is skipped.
  if (stack->top().stack_size != stack->bottom_->stack_size) {
    NtStatus started = send_simple(stack->top(), Major::Pnp, kPnpStartDevice).status;
    if (!succeeded(started))
      return fail(to_windows_error(started), "start of the disk's filters");
  }
  std::shared_ptr<DiskStack> kept;
  bool inserted;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    auto placed = S().stacks.emplace(key, stack);
    kept = placed.first->second; // a stack built meanwhile by another thread wins
    inserted = placed.second;
  }
  // Only the thread whose stack was kept announces the arrival, so a lost race gives no second
  // notice. The losing stack is destroyed on return, outside the lock.
  if (inserted)
    Notify({.arrival = true, .disk = number});
  return kept;
}

Result<NotificationHandle> register_disk_interface_notification(DiskInterfaceCallback callback,
                                                                bool existing) {
  if (!callback)
    return fail(kInvalidParameter, "no callback");
  auto registration = std::make_shared<DiskModel::Registration>();
  registration->block = pool().allocate(64, kNotificationTag);
  if (!registration->block)
    return fail(to_windows_error(kStatusInsufficientResources), "notification entry");
  registration->callback = std::move(callback);
  NotificationHandle handle;
  {
    std::lock_guard<std::mutex> lock(S().notify_mutex);
    handle = S().next_handle++;
    // Listed before the existing stacks are collected below. A disk published in between may
    // therefore be reported twice to a caller that asked for existing ones, but it is not missed.
    S().registrations.emplace(handle, registration);
  }
  if (existing) {
    std::vector<int> present;
    {
      const std::string root = MachineRoot();
      std::lock_guard<std::mutex> lock(S().mutex);
      // Existing means stacks already built for the current machine; a disk that nobody has used
      // yet is not reported here.
      for (const auto &[key, stack] : S().stacks)
        if (key.first == root)
          present.push_back(key.second);
    }
    for (int disk : present)
      if (registration->live.load())
        registration->callback({.arrival = true, .disk = disk});
  }
  return handle;
}

void unregister_disk_interface_notification(NotificationHandle handle) {
  std::shared_ptr<DiskModel::Registration> gone;
  {
    std::lock_guard<std::mutex> lock(S().notify_mutex);
    auto found = S().registrations.find(handle);
    // An unknown or already removed handle is ignored, so a repeated call does not free the pool
    // block twice.
    if (found == S().registrations.end())
      return;
    gone = std::move(found->second);
    S().registrations.erase(found);
  }
  gone->live.store(false);
  pool().free(gone->block, kNotificationTag);
}

Result<std::unique_ptr<VolumeStack>> VolumeStack::open(int disk, uint64_t offset, uint64_t length) {
  auto stack = disk_stack(disk);
  if (!stack)
    return stack.error();
  // Written as a subtraction because offset + length could wrap around in 64 bits. On a disk of
  // 1000 bytes, offset 900 with length 200 is refused, as 200 exceeds the remaining 100; offset
  // 1000 with length 0 passes.
  if (offset > stack.value()->size() || length > stack.value()->size() - offset)
    return fail(kInvalidParameter, "volume outside its disk");
  std::unique_ptr<VolumeStack> volume(new VolumeStack());
  // Sharing the stack keeps it, and the holds on its filters, until the volume goes. An unload
  // therefore waits for open volumes up to its limit.
  volume->disk_ = stack.value();
  volume->offset_ = offset;
  volume->length_ = length;
  volume->driver_ = std::make_unique<DriverObject>("Volume");
  volume->device_ = volume->driver_->create_device("", kFileDeviceDisk);
  if (!volume->device_)
    return fail(to_windows_error(kStatusInsufficientResources), "volume device");
  // The handlers keep a plain pointer to the volume, which works because they live in the driver
  // the volume owns, and moving the unique_ptr does not move the object.
  VolumeStack *self = volume.get();
  auto inside = [self](const StackLocation &at) {
    return at.offset <= self->length_ && at.length <= self->length_ - at.offset;
  };
  DriverObject &driver = *volume->driver_;
  driver[Major::Read] = [self, inside](DeviceObject &, Irp &irp) {
    const StackLocation &at = irp.current();
    if (!inside(at) || irp.read_buffer.size() < at.length)
      return complete_request(irp, kStatusInvalidParameter);
    // A new request goes to the top of the disk stack, so it passes the filters, and its result
    // completes the volume's own request. For a volume at offset 1048576, a read at 512 reaches
    // the disk at 1049088.
    IoStatus done = send_read(self->disk_->top(), self->offset_ + at.offset,
                              irp.read_buffer.first(at.length), irp.requestor_mode);
    return complete_request(irp, done.status, done.information);
  };
  driver[Major::Write] = [self, inside](DeviceObject &, Irp &irp) {
    const StackLocation &at = irp.current();
    if (!inside(at) || irp.write_data.size() < at.length)
      return complete_request(irp, kStatusInvalidParameter);
    IoStatus done = send_write(self->disk_->top(), self->offset_ + at.offset,
                               irp.write_data.first(at.length), irp.requestor_mode);
    return complete_request(irp, done.status, done.information);
  };
  driver[Major::Flush] = [self](DeviceObject &, Irp &irp) {
    IoStatus done = send_simple(self->disk_->top(), Major::Flush, 0, irp.requestor_mode);
    return complete_request(irp, done.status, 0);
  };
  for (Major major : {Major::DeviceControl, Major::InternalDeviceControl})
    driver[major] = [self, major](DeviceObject &, Irp &irp) {
      const StackLocation &at = irp.current();
      if (at.input_length > irp.system_buffer.size() || at.output_length > irp.system_buffer.size())
        return complete_request(irp, kStatusInvalidParameter);
      std::vector<uint8_t> input(irp.system_buffer.begin(),
                                 irp.system_buffer.begin() + at.input_length);
      // The code is passed on unchanged, along with the caller's mode, its granted access and
      // whether the request was internal, so the filters see the request as the volume received
      // it.
      IoStatus done = send_control(
          self->disk_->top(), at.code, input, std::span(irp.system_buffer).first(at.output_length),
          irp.requestor_mode, major == Major::InternalDeviceControl, irp.granted_access);
      return complete_request(irp, done.status, done.information);
    };
  return volume;
}

} // namespace plat::kernel
