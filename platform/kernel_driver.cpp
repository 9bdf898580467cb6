/*
 * Support routines shared by disk filter drivers: registry paths and disk numbers, request
 * forwarding and device removal, a linked control device, a worker thread's queue, owned pool
 * blocks and direct transfers. A dispatch routine either passes a request to the next lower device
 * or pushes it to the queue, whose thread then pops it under a spin lock. Transfers fetch the
 * disk's stack and send to its bottom device, so they do not re-enter the filters above.
 */
#include "platform/kernel_driver.h"

#include <limits>

#include "platform/kernel_disk.h"

namespace plat::kernel {

std::string service_key_of(std::string_view registry_path, std::string_view fallback) {
  std::string path(registry_path);
  for (std::string_view prefix : {"\\Registry\\Machine\\", "\\REGISTRY\\MACHINE\\"})
    if (path.rfind(prefix, 0) == 0)
      path = path.substr(prefix.size());
  // A path that is nothing but a prefix is empty by now and also gives the fallback.
  return path.empty() ? std::string(fallback) : path;
}

int disk_number_of(const DeviceObject &device) {
  const std::string &name = device.name();
  size_t at = name.find("Harddisk");
  if (at == std::string::npos)
    return -1;
  at += 8;
  int number = 0;
  bool any = false;
  // The bound keeps the int from overflowing: "Harddisk12345" gives 1234, as the loop ends once
  // number reaches 1000.
  while (at < name.size() && name[at] >= '0' && name[at] <= '9' && number < 1000) {
    number = number * 10 + (name[at++] - '0');
    any = true;
  }
  return any ? number : -1;
}

NtStatus pass_down(FilterDevice *ext, Irp &irp) {
  if (!ext || !ext->lower)
    return complete_request(irp, kStatusSuccess, 0);
  irp.skip_current();
  return call_driver(*ext->lower, irp);
}

NtStatus remove_filter_device(DriverObject &driver, DeviceObject &device, FilterDevice &ext,
                              Irp &irp) {
  NtStatus status = pass_down(&ext, irp);
  // Set before delete_device, because the device's extension owns ext.
  ext.set_pnp_state(6);
  if (DeviceObject *below = device.lower())
    detach_device(*below);
  driver.delete_device(&device);
  return status;
}

NtStatus complete_control_create(Irp &irp) {
  if (irp.requestor_mode == Mode::User && !irp.administrator)
    return complete_request(irp, kStatusAccessDenied);
  return complete_request(irp, kStatusSuccess, 1);
}

// --- ControlDevice ---

ControlDevice::~ControlDevice() {
  if (!link_.empty())
    delete_symbolic_link(link_);
}

NtStatus ControlDevice::create(DriverObject &driver, std::string_view name, std::string_view link) {
  remove();
  device_ = driver.create_named_device(std::string(name), kFileDeviceUnknown);
  if (!device_)
    return kStatusObjectNameCollision;
  driver_ = &driver;
  device_->characteristics = kFileDeviceSecureOpen;
  device_->flags = kDoDirectIo;
  NtStatus linked = create_symbolic_link(link, name);
  if (!succeeded(linked)) {
    // link_ is still empty here, so this deletes the device but leaves alone a link of that name
    // that this object did not make.
    remove();
    return linked;
  }
  link_ = link;
  return kStatusSuccess;
}

void ControlDevice::remove() {
  if (!link_.empty())
    delete_symbolic_link(link_);
  link_.clear();
  if (device_)
    driver_->delete_device(device_);
  device_ = nullptr;
}

// --- WorkQueue ---

NtStatus WorkQueue::start(std::function<void()> serve) {
  stop_.store(false);
  return thread_.start([this, serve = std::move(serve)] {
    for (;;) {
      wake_.wait();
      if (stop_.load())
        return;
      // Pushes made before the thread wakes can merge into one wake, so serve must pop until it
      // gets null or requests stay queued.
      serve();
    }
  });
}

void WorkQueue::push(Irp &irp) {
  // Marked before queueing, since the worker may complete the request as soon as it is in the
  // queue.
  irp.mark_pending();
  {
    std::lock_guard<SpinLock> lock(lock_);
    queue_.push_back(&irp);
  }
  wake_.set();
}

Irp *WorkQueue::pop() {
  std::lock_guard<SpinLock> lock(lock_);
  if (queue_.empty())
    return nullptr;
  Irp *irp = queue_.front();
  queue_.pop_front();
  return irp;
}

void WorkQueue::stop() {
  // The flag goes first: a thread woken before it was set would serve once more, sleep again and
  // leave the wait below hanging.
  stop_.store(true);
  wake_.set();
  thread_.wait();
}

// --- PoolBlock ---

PoolBlock &PoolBlock::operator=(PoolBlock &&other) noexcept {
  if (this != &other) {
    reset();
    block_ = std::exchange(other.block_, nullptr);
    size_ = std::exchange(other.size_, 0);
    tag_ = other.tag_;
  }
  return *this;
}

bool PoolBlock::allocate(size_t size, uint32_t tag) {
  // The old block goes first, so a failed allocation leaves the object empty.
  reset();
  block_ = pool().allocate(size, tag);
  if (!block_)
    return false;
  size_ = size;
  tag_ = tag;
  return true;
}

void PoolBlock::reset() {
  if (block_)
    pool().free(block_, tag_);
  block_ = nullptr;
  size_ = 0;
}

// --- Transfers below the filters ---

namespace {

template <class Send>
NtStatus below_filters(int disk, uint64_t sector, uint32_t sector_size, size_t bytes, Send send) {
  if (bytes == 0)
    return kStatusSuccess;
  // The division tests for overflow without overflowing: with 512-byte sectors the last sector
  // accepted is 2^55 - 1.
  if (disk < 0 || sector_size == 0 || bytes > std::numeric_limits<uint32_t>::max() ||
      sector > std::numeric_limits<uint64_t>::max() / sector_size)
    return kStatusInvalidParameter;
  NtStatus last = kStatusUnsuccessful;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Fetched anew each attempt, as a filter load or unload may have dropped the previous stack;
    // failures here leave last unchanged.
    auto stack = disk_stack(disk);
    if (!stack)
      continue;
    IoStatus done = send(stack.value()->bottom(), sector * sector_size);
    // A short transfer counts as a failure, and the next attempt sends the whole buffer again.
    if (succeeded(done.status) && done.information == bytes)
      return kStatusSuccess;
    last = succeeded(done.status) ? kStatusUnsuccessful : done.status;
  }
  return last;
}

} // namespace

NtStatus read_below_filters(int disk, uint64_t sector, uint32_t sector_size,
                            std::span<uint8_t> to) {
  return below_filters(
      disk, sector, sector_size, to.size(),
      [&](DeviceObject &bottom, uint64_t at) { return send_read(bottom, at, to); });
}

NtStatus write_below_filters(int disk, uint64_t sector, uint32_t sector_size,
                             std::span<const uint8_t> from) {
  return below_filters(
      disk, sector, sector_size, from.size(),
      [&](DeviceObject &bottom, uint64_t at) { return send_write(bottom, at, from); });
}

} // namespace plat::kernel
