// The virtual clock: real time at first use, then moved only by the model.
#include "platform/kernel_clock.h"

#include <chrono>
#include <cstdint>

#include "platform/process_wide.h"

namespace plat::kernel {

void VirtualClock::start_once() const {
  if (ticks_.load() != 0)
    return;
  auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() /
                    100;
  int64_t expected = 0;
  ticks_.compare_exchange_strong(expected, kTicksTo1970 + since_1970);
}

int64_t VirtualClock::now() const {
  start_once();
  return ticks_.load();
}

void VirtualClock::set(int64_t ticks) { ticks_.store(ticks); }

void VirtualClock::advance(int64_t ticks) {
  start_once();
  if (ticks <= 0)
    return;
  int64_t current = ticks_.load();
  int64_t next;
  do // saturates instead of wrapping into the past
    next = current > INT64_MAX - ticks ? INT64_MAX : current + ticks;
  while (!ticks_.compare_exchange_weak(current, next));
}

void VirtualClock::delay(int64_t interval) {
  if (interval < 0) {
    advance(interval == INT64_MIN ? INT64_MAX : -interval);
    return;
  }
  start_once();
  int64_t current = ticks_.load();
  while (current < interval && !ticks_.compare_exchange_weak(current, interval)) {
  }
}

VirtualClock &clock() {
  // One for the process: every copy of this layer reads the same time.
  static VirtualClock &instance = process_wide<VirtualClock>("plat.kernel.clock");
  return instance;
}

} // namespace plat::kernel
