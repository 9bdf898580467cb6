// Request packets, their dispatch and completion, devices, attachment and the synchronous
// senders of the device-stack model.
#include "platform/kernel_io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "platform/process.h"
#include "platform/process_wide.h"
#include "platform/text.h"

namespace plat::kernel {
namespace {

// The object directory and the stack links of the process, shared by every copy of this layer
// in it.
struct IoModel {
  // Guards every device's lower/upper links, so attachment and walks of a stack never race.
  std::mutex stack_mutex;
  // Atomic because complete_request raises it while holding no lock, possibly from several worker
  // threads at once.
  std::atomic<uint64_t> repeated_completions{0};
  // The object directory: named devices and symbolic links, by upper-cased name.
  std::mutex names_mutex;
  // The pointers are borrowed: the driver owns its devices, and ForgetName must drop the entry
  // before the device is destroyed.
  std::map<std::string, DeviceObject *> device_names;
  // Both sides are stored as NameKey forms, and the target is looked up only when find_device
  // follows the link.
  std::map<std::string, std::string> links;
};

IoModel &S() {
  static IoModel &model = process_wide<IoModel>("plat.kernel.io");
  return model;
}

std::string NameKey(std::string_view name) { return text::to_upper_windows(name); }

// Searches by device rather than by name, since an unnamed device has no entry and its own name
// may equal another device's key. Links that name the device stay in place.
void ForgetName(const DeviceObject *device) {
  std::lock_guard<std::mutex> lock(S().names_mutex);
  for (auto it = S().device_names.begin(); it != S().device_names.end();)
    it = it->second == device ? S().device_names.erase(it) : std::next(it);
}

// -1 none, 0 not an administrator, 1 an administrator.
thread_local int t_Administrator = -1;

bool SenderIsAdministrator(Mode mode) {
  return mode == Mode::Kernel || CallerScope::administrator();
}

} // namespace

// Saving the former value lets scopes nest. From -1, an outer scope of false gives 0 and an inner
// scope of true gives 1; leaving them restores 0, then -1. They must therefore end in reverse
// order, on the thread that opened them.
CallerScope::CallerScope(bool administrator) : previous_(t_Administrator) {
  t_Administrator = administrator ? 1 : 0;
}

CallerScope::~CallerScope() { t_Administrator = previous_; }

bool CallerScope::administrator() {
  return t_Administrator < 0 ? plat::is_administrator() : t_Administrator == 1;
}

// --- Irp ---

std::unique_ptr<Irp> Irp::allocate(int stack_size, Mode mode) {
  if (stack_size < 1 || stack_size > 255)
    return nullptr;
  // The block carries no packet data; its size of 0 is deliberate, because only the pool's
  // accounting and its injected failures matter here.
  void *block = pool().allocate(0, kIrpTag);
  if (!block)
    return nullptr;
  std::unique_ptr<Irp> irp(new Irp());
  irp->pool_block_ = block;
  irp->requestor_mode = mode;
  irp->stack_.resize(size_t(stack_size));
  // One past the last location: no driver has the packet yet. The sender fills next(), which is
  // index stack_size - 1, and the first call_driver makes that location current.
  irp->current_ = stack_size;
  return irp;
}

Irp::~Irp() { pool().free(pool_block_, kIrpTag); }

// The bounds check throws std::out_of_range when current() is used before the first call_driver,
// and likewise when next() is used with no location left.
StackLocation &Irp::current() { return stack_.at(size_t(current_)); }
StackLocation &Irp::next() { return stack_.at(size_t(current_ - 1)); }

// The copied routine has to be cleared, or the one set by the driver above would run twice on the
// way up. As this also wipes a routine already set in the next location, call set_completion after
// the copy, not before.
void Irp::copy_current_to_next() {
  StackLocation &to = next();
  const StackLocation &from = current();
  to = from;
  to.device = nullptr;
  to.completion = nullptr;
}

// Cancels out the decrement in call_driver: at index 1 this moves to 2, and the call returns to 1,
// so the device below reuses the same location. The routine stored there by the driver above stays
// and still runs once. Calling set_completion after a skip would overwrite that routine.
void Irp::skip_current() { ++current_; }

void Irp::set_completion(CompletionRoutine routine) { next().completion = std::move(routine); }

uint64_t Irp::repeated_completions() { return S().repeated_completions.load(); }

NtStatus call_driver(DeviceObject &device, Irp &irp) {
  // No location left (a driver passed the request further than its stack reaches).
  if (irp.current_ <= 0)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  if (size_t(irp.stack_[size_t(irp.current_ - 1)].major) >= kMajorCount)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  --irp.current_;
  StackLocation &location = irp.current();
  // complete_request later reads this field to tell a completion routine which device its driver
  // was handling the request for.
  location.device = &device;
  const DispatchRoutine &routine = device.driver().dispatch[size_t(location.major)];
  if (!routine)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  return routine(device, irp);
}

// Walks from the current location towards the sender. With two locations and current_ at 0, the
// routine in location 0 runs with the device of location 1, then the routine in location 1 runs
// with a null device, because the sender set it.
void complete_request(Irp &irp) {
  if (irp.finished_.load()) {
    ++S().repeated_completions;
    return;
  }
  const int size = irp.stack_size();
  while (irp.current_ < size) {
    // Taken out before the call so that it runs once, even if the routine refills this location
    // and sends the request down again.
    CompletionRoutine routine = std::move(irp.stack_[size_t(irp.current_)].completion);
    irp.stack_[size_t(irp.current_)].completion = nullptr;
    // Advancing first makes current() the location of the routine's own driver. If the routine
    // stops the completion, a later complete_request resumes from there and does not repeat the
    // levels already done.
    ++irp.current_;
    if (!routine)
      continue;
    DeviceObject *device = irp.current_ < size ? irp.stack_[size_t(irp.current_)].device : nullptr;
    if (routine(device, irp) == kStatusMoreProcessingRequired)
      return;
  }
  // The exchange lets just one of two racing completions signal the event; the other is counted.
  if (irp.finished_.exchange(true)) {
    ++S().repeated_completions;
    return;
  }
  irp.done_.set();
}

NtStatus complete_request(Irp &irp, NtStatus status, uint64_t information) {
  irp.io_status = {status, information};
  complete_request(irp);
  // Answers the argument instead of reading io_status again: once the event is set, a waiting
  // sender may already have destroyed the packet.
  return status;
}

// --- Devices ---

DeviceObject *DeviceObject::lower() const {
  std::lock_guard<std::mutex> lock(S().stack_mutex);
  return lower_;
}

DeviceObject *DeviceObject::upper() const {
  std::lock_guard<std::mutex> lock(S().stack_mutex);
  return upper_;
}

// Joins the neighbours of each device, which may belong to other drivers, so that their links do
// not point at a destroyed object. The devices themselves go when devices_ is destroyed, after
// this body.
DriverObject::~DriverObject() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &device : devices_) {
    ForgetName(device.get());
    std::lock_guard<std::mutex> stack(S().stack_mutex);
    if (device->lower_)
      device->lower_->upper_ = device->upper_;
    if (device->upper_)
      device->upper_->lower_ = device->lower_;
  }
  for (void *block : device_blocks_)
    pool().free(block, kDeviceTag);
}

DeviceObject *DriverObject::create_device(std::string name, uint32_t type) {
  void *block = pool().allocate(0, kDeviceTag);
  if (!block)
    return nullptr;
  std::unique_ptr<DeviceObject> device(new DeviceObject(*this, std::move(name)));
  device->type = type;
  // Both vectors grow together under the lock: device_blocks_[i] is the pool block of devices_[i],
  // and delete_device relies on that pairing.
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(std::move(device));
  device_blocks_.push_back(block);
  return devices_.back().get();
}

void DriverObject::delete_device(DeviceObject *device) {
  if (!device)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A pointer that is not among this driver's devices matches nothing and is ignored.
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].get() != device)
      continue;
    ForgetName(device);
    {
      std::lock_guard<std::mutex> stack(S().stack_mutex);
      if (device->lower_)
        device->lower_->upper_ = device->upper_;
      if (device->upper_)
        device->upper_->lower_ = device->lower_;
    }
    devices_.erase(devices_.begin() + long(i));
    pool().free(device_blocks_[i], kDeviceTag);
    device_blocks_.erase(device_blocks_.begin() + long(i));
    return;
  }
}

DeviceObject *DriverObject::create_named_device(std::string name, uint32_t type) {
  if (name.empty())
    return nullptr;
  // Computed first, because name is moved into the device below.
  const std::string key = NameKey(name);
  {
    std::lock_guard<std::mutex> lock(S().names_mutex);
    if (S().device_names.count(key))
      return nullptr;
  }
  DeviceObject *device = create_device(std::move(name), type);
  if (!device)
    return nullptr;
  std::lock_guard<std::mutex> lock(S().names_mutex);
  if (!S().device_names.emplace(key, device).second) { // taken meanwhile by another thread
    delete_device(device);
    return nullptr;
  }
  return device;
}

std::vector<DeviceObject *> DriverObject::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceObject *> list;
  for (const auto &device : devices_)
    list.push_back(device.get());
  return list;
}

// The target may sit anywhere in its stack, as the walk finds the top. With a disk of stack_size
// 1, a first filter gets 2 and a second filter aimed at the same disk gets 3. The lock is held
// from the walk to the linking, so two filters cannot both take the same top.
DeviceObject *attach_device(DeviceObject &source, DeviceObject &target) {
  std::lock_guard<std::mutex> lock(S().stack_mutex);
  if (source.lower_ || source.upper_ || &source == &target)
    return nullptr;
  DeviceObject *top = &target;
  while (top->upper_)
    top = top->upper_;
  top->upper_ = &source;
  source.lower_ = top;
  source.stack_size = top->stack_size + 1;
  // Adds to the flags source already has, whereas type and characteristics are replaced.
  source.flags |= top->flags & (kDoBufferedIo | kDoDirectIo | kDoPowerPagable);
  source.type = top->type;
  source.characteristics = top->characteristics;
  return top;
}

// Removes one device, not everything above. With A at the bottom, then B and C, detaching above A
// leaves C directly on A and B free to be attached again.
void detach_device(DeviceObject &lower) {
  std::lock_guard<std::mutex> lock(S().stack_mutex);
  DeviceObject *upper = lower.upper_;
  if (!upper)
    return;
  lower.upper_ = upper->upper_;
  if (upper->upper_)
    upper->upper_->lower_ = &lower;
  upper->upper_ = nullptr;
  upper->lower_ = nullptr;
}

DeviceObject &top_of_stack(DeviceObject &device) {
  std::lock_guard<std::mutex> lock(S().stack_mutex);
  DeviceObject *top = &device;
  while (top->upper_)
    top = top->upper_;
  return *top;
}

// The target need not exist yet. On a collision the existing link keeps its old target.
NtStatus create_symbolic_link(std::string_view link, std::string_view target) {
  std::lock_guard<std::mutex> lock(S().names_mutex);
  if (!S().links.emplace(NameKey(link), NameKey(target)).second)
    return kStatusObjectNameCollision;
  return kStatusSuccess;
}

void delete_symbolic_link(std::string_view link) {
  std::lock_guard<std::mutex> lock(S().names_mutex);
  S().links.erase(NameKey(link));
}

// For example, "\\.\Disk0" becomes "\\.\DISK0", then "\DOSDEVICES\DISK0", whose link gives the key
// looked up among the devices. One link is followed, so a link to another link finds no device.
DeviceObject *find_device(std::string_view name) {
  std::string key = NameKey(name);
  // The user-mode forms and "\??\" all name the DosDevices directory.
  for (std::string_view prefix : {"\\\\.\\", "\\\\?\\",
                                  "\\?"
                                  "?\\"})
    if (key.rfind(prefix, 0) == 0) {
      key = "\\DOSDEVICES\\" + key.substr(prefix.size());
      break;
    }
  std::lock_guard<std::mutex> lock(S().names_mutex);
  if (auto link = S().links.find(key); link != S().links.end())
    key = link->second;
  auto found = S().device_names.find(key);
  return found == S().device_names.end() ? nullptr : found->second;
}

// --- Synchronous senders ---

namespace {

// The result of call_driver is ignored because it may be kStatusPending; the final status is in
// io_status once the wait ends. The wait has no time limit, so a driver that never completes the
// request blocks the sender.
IoStatus Run(DeviceObject &device, Irp &irp) {
  call_driver(device, irp);
  irp.wait();
  return irp.io_status;
}

} // namespace

IoStatus send_read(DeviceObject &device, uint64_t offset, std::span<uint8_t> buffer, Mode mode) {
  // The location's length has 32 bits, so a larger size would be cut short by the cast below.
  if (buffer.size() > std::numeric_limits<uint32_t>::max())
    return {kStatusInvalidParameter, 0};
  auto irp = Irp::allocate(device.stack_size, mode);
  if (!irp)
    return {kStatusInsufficientResources, 0};
  irp->administrator = SenderIsAdministrator(mode);
  StackLocation &location = irp->next();
  location.major = Major::Read;
  location.offset = offset;
  location.length = uint32_t(buffer.size());
  // The driver works directly on the caller's memory, which stays valid because Run does not
  // return before the request ends.
  irp->read_buffer = buffer;
  return Run(device, *irp);
}

IoStatus send_write(DeviceObject &device, uint64_t offset, std::span<const uint8_t> data, Mode mode,
                    const FileObject *file) {
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return {kStatusInvalidParameter, 0};
  auto irp = Irp::allocate(device.stack_size, mode);
  if (!irp)
    return {kStatusInsufficientResources, 0};
  irp->administrator = SenderIsAdministrator(mode);
  StackLocation &location = irp->next();
  location.major = Major::Write;
  location.offset = offset;
  location.length = uint32_t(data.size());
  irp->write_data = data;
  irp->file_object = file;
  return Run(device, *irp);
}

IoStatus send_control(DeviceObject &device, uint32_t code, std::span<const uint8_t> input,
                      std::span<uint8_t> output, Mode mode, bool internal, uint32_t access) {
  if (input.size() > std::numeric_limits<uint32_t>::max() ||
      output.size() > std::numeric_limits<uint32_t>::max())
    return {kStatusInvalidParameter, 0};
  auto irp = Irp::allocate(device.stack_size, mode);
  if (!irp)
    return {kStatusInsufficientResources, 0};
  irp->granted_access = access;
  irp->administrator = SenderIsAdministrator(mode);
  StackLocation &location = irp->next();
  location.major = internal ? Major::InternalDeviceControl : Major::DeviceControl;
  location.code = code;
  location.input_length = uint32_t(input.size());
  location.output_length = uint32_t(output.size());
  // With 4 input bytes and room for 16 output bytes, the buffer has 16 bytes and the last 12 start
  // as zero. A driver that reports 64 bytes still has only 16 copied back.
  irp->system_buffer.assign(std::max(input.size(), output.size()), 0);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!input.empty())
    std::memcpy(irp->system_buffer.data(), input.data(), input.size());
  IoStatus status = Run(device, *irp);
  // On failure the caller's output is left untouched and the driver's count is dropped.
  if (!succeeded(status.status))
    return {status.status, 0};
  // Never more than the caller's room, nor than the system buffer holds, whatever the driver
  // counted.
  size_t count = std::min<uint64_t>(status.information, output.size());
  if (count != 0)
    std::memcpy(output.data(), irp->system_buffer.data(), count);
  return {status.status, count};
}

IoStatus send_simple(DeviceObject &device, Major major, uint8_t minor, Mode mode, uint32_t access) {
  auto irp = Irp::allocate(device.stack_size, mode);
  if (!irp)
    return {kStatusInsufficientResources, 0};
  irp->administrator = SenderIsAdministrator(mode);
  // An open has no granted access yet, so the value travels as a wish for the driver to judge, and
  // granted_access keeps its default.
  if (major == Major::Create)
    irp->desired_access = access;
  else
    irp->granted_access = access;
  StackLocation &location = irp->next();
  location.major = major;
  location.minor = minor;
  return Run(device, *irp);
}

} // namespace plat::kernel
