// Synchronisation of the device-stack model: spin locks, kernel events and system threads.
//
// A driver's worker runs on a SystemThread and sleeps on an Event; its queue is guarded by a
// SpinLock. Waits take an optional bound in milliseconds of real time, so a test never hangs on
// a driver that forgets to signal. A test can make the next thread creations fail, so a
// driver's handling of a thread it could not start can be driven.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/kernel_status.h"

namespace plat::kernel {

// A busy-waiting lock for short sections, as a driver's queue lock. BasicLockable, so
// std::lock_guard takes it.
class SpinLock {
public:
  void lock();
  bool try_lock() { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() { flag_.clear(std::memory_order_release); }

private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// A kernel event. A notification event stays signalled until reset and releases every waiter; a
// synchronization event (auto-reset) releases one waiter and resets itself as it does.
class Event {
public:
  enum class Kind { Notification, Synchronization };
  explicit Event(Kind kind, bool signalled = false) : kind_(kind), signalled_(signalled) {}

  // Answers whether the event was signalled before.
  bool set();
  bool reset();
  bool signalled() const;
  // Waits until signalled; with a bound, false when it ran out first.
  bool wait(std::optional<uint32_t> timeout_ms = std::nullopt);

private:
  const Kind kind_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
};

// A thread of the system process. It runs until its function returns; the owner waits for its
// end with wait() (the destructor waits too, so a thread never outlives its object).
class SystemThread {
public:
  SystemThread() = default;
  SystemThread(SystemThread &&) = default;
  SystemThread &operator=(SystemThread &&other);
  ~SystemThread();

  // Starts fn on a new thread: kStatusInsufficientResources when the creation fails (an
  // injected failure, or the system cannot start one).
  NtStatus start(std::function<void()> fn);
  bool running() const { return thread_.joinable(); }
  // Waits for the thread's end; true at once when none was started.
  bool wait();
  // The system thread id of the running thread, as PsGetCurrentThreadId tells a driver.
  std::thread::id id() const { return thread_.get_id(); }

  // The next count thread creations fail (0 clears), after the first `after` have succeeded.
  static void fail_next(uint32_t count, uint32_t after = 0);
  // Whether the calling thread is one of these (a driver's worker), not a sender's thread.
  static bool current_is_system_thread();

private:
  std::thread thread_;
};

} // namespace plat::kernel
