// Spin locks, events and system threads of the device-stack model.
#include "platform/kernel_sync.h"

#include <chrono>
#include <system_error>

#include "platform/process_wide.h"

namespace plat::kernel {
namespace {
// Failures injected into system thread creation, shared by every copy of this layer.
std::atomic<uint32_t> &FailThreads() {
  static std::atomic<uint32_t> &count =
      process_wide<std::atomic<uint32_t>>("plat.kernel.fail_threads");
  return count;
}
// Creations that succeed before the injected failures begin.
std::atomic<uint32_t> &SparedThreads() {
  static std::atomic<uint32_t> &count =
      process_wide<std::atomic<uint32_t>>("plat.kernel.spared_threads");
  return count;
}
thread_local bool t_SystemThread = false;
} // namespace

void SpinLock::lock() {
  while (flag_.test_and_set(std::memory_order_acquire))
    std::this_thread::yield();
}

bool Event::set() {
  // Notified under the lock: a waiter may destroy the event as soon as it wakes (a request's
  // sender frees the request), so set() must be done with it by then.
  std::lock_guard<std::mutex> lock(mutex_);
  bool before = signalled_;
  signalled_ = true;
  if (kind_ == Kind::Notification)
    cv_.notify_all();
  else
    cv_.notify_one();
  return before;
}

bool Event::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  bool before = signalled_;
  signalled_ = false;
  return before;
}

bool Event::signalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

bool Event::wait(std::optional<uint32_t> timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return signalled_; };
  if (timeout_ms) {
    if (!cv_.wait_for(lock, std::chrono::milliseconds(*timeout_ms), ready))
      return false;
  } else {
    cv_.wait(lock, ready);
  }
  if (kind_ == Kind::Synchronization)
    signalled_ = false;
  return true;
}

SystemThread &SystemThread::operator=(SystemThread &&other) {
  if (this != &other) {
    wait();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SystemThread::~SystemThread() { wait(); }

NtStatus SystemThread::start(std::function<void()> fn) {
  if (thread_.joinable() || !fn)
    return kStatusInvalidParameter;
  uint32_t spared = SparedThreads().load();
  bool spare = false;
  while (spared != 0 && !spare)
    spare = SparedThreads().compare_exchange_weak(spared, spared - 1);
  uint32_t pending = spare ? 0 : FailThreads().load();
  while (pending != 0)
    if (FailThreads().compare_exchange_weak(pending, pending - 1))
      return kStatusInsufficientResources;
  try {
    thread_ = std::thread([fn = std::move(fn)] {
      t_SystemThread = true;
      fn();
    });
  } catch (const std::system_error &) {
    return kStatusInsufficientResources;
  }
  return kStatusSuccess;
}

bool SystemThread::wait() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  return !thread_.joinable();
}

void SystemThread::fail_next(uint32_t count, uint32_t after) {
  SparedThreads().store(count == 0 ? 0 : after);
  FailThreads().store(count);
}

bool SystemThread::current_is_system_thread() { return t_SystemThread; }

} // namespace plat::kernel
