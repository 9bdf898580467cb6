// Spin locks, events, system threads and the virtual clock of the device-stack model.
#include "platform/kernel_clock.h"
#include "platform/kernel_sync.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace plat::kernel;

TEST(KernelSync, SpinLockKeepsACounterWhole) {
  SpinLock lock;
  uint64_t counter = 0; // guarded by lock alone: ThreadSanitizer sees any gap
  // Sized once and never resized, so the running threads' objects stay in place.
  std::vector<SystemThread> threads(4);
  for (auto &thread : threads)
    ASSERT_EQ(thread.start([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<SpinLock> hold(lock);
        ++counter;
      }
    }),
              kStatusSuccess);
  // All threads must have ended before the counter is read below without the lock.
  for (auto &thread : threads)
    EXPECT_TRUE(thread.wait());
  EXPECT_EQ(counter, 40000u);
}

TEST(KernelSync, SynchronizationEventReleasesOneWaiterAndResets) {
  Event event(Event::Kind::Synchronization);
  EXPECT_FALSE(event.wait(0));
  // set() answers the state before the call: false the first time, true the second. The two sets
  // leave a single signal, which one wait uses up.
  EXPECT_FALSE(event.set());
  EXPECT_TRUE(event.set()) << "answers that it was signalled already";
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.signalled()) << "the wait reset it";
  EXPECT_FALSE(event.wait(10)) << "a bounded wait ends";

  std::atomic<int> woken{0};
  SystemThread a, b;
  auto waiter = [&] {
    if (event.wait(2000))
      ++woken;
  };
  ASSERT_EQ(a.start(waiter), kStatusSuccess);
  ASSERT_EQ(b.start(waiter), kStatusSuccess);
  event.set();
  // The second set has to wait until one thread has taken the first signal. Two sets in a row
  // could merge into one, and the other waiter would then time out after 2000 ms.
  while (woken.load() == 0)
    std::this_thread::yield();
  event.set();
  a.wait();
  b.wait();
  EXPECT_EQ(woken.load(), 2);
}

TEST(KernelSync, NotificationEventStaysSignalledUntilReset) {
  Event event(Event::Kind::Notification);
  std::atomic<int> woken{0};
  std::vector<SystemThread> threads(3);
  for (auto &thread : threads)
    ASSERT_EQ(thread.start([&] {
      if (event.wait(5000))
        ++woken;
    }),
              kStatusSuccess);
  // One set is enough for all three threads, including any that starts waiting only afterwards,
  // because no wait clears the signal.
  event.set();
  for (auto &thread : threads)
    thread.wait();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.wait(0));
  // reset() also answers the earlier state, here still signalled after four successful waits.
  EXPECT_TRUE(event.reset());
  EXPECT_FALSE(event.wait(0));
}

TEST(KernelSync, InjectedThreadFailuresRefuseTheNextStarts) {
  SystemThread::fail_next(1);
  std::atomic<bool> ran{false};
  SystemThread thread;
  EXPECT_EQ(thread.start([&] { ran = true; }), kStatusInsufficientResources);
  EXPECT_FALSE(thread.running());
  EXPECT_TRUE(thread.wait()) << "a thread never started needs no wait";
  // A refused start leaves the object unused, so the same one can be started again.
  EXPECT_EQ(thread.start([&] { ran = true; }), kStatusSuccess);
  // Refused whether or not the first function has already returned, since nothing here waits for
  // it before this call.
  EXPECT_EQ(thread.start([] {}), kStatusInvalidParameter) << "one thread per object";
  thread.wait();
  EXPECT_TRUE(ran.load());
}

TEST(KernelSync, InjectedFailuresCanSpareTheFirstStarts) {
  // One failure after two spared starts, so the third start is the one refused. No thread is
  // waited for explicitly, which leaves that to the destructors.
  SystemThread::fail_next(1, 2);
  SystemThread first, second, third, fourth;
  EXPECT_EQ(first.start([] {}), kStatusSuccess);
  EXPECT_EQ(second.start([] {}), kStatusSuccess);
  EXPECT_EQ(third.start([] {}), kStatusInsufficientResources);
  EXPECT_EQ(fourth.start([] {}), kStatusSuccess) << "one failure was asked for";
}

TEST(KernelClock, DelaysMoveTheClockWithoutSleeping) {
  VirtualClock clock;
  int64_t start = clock.now();
  EXPECT_GT(start, kTicksTo1970) << "starts at the real time";
  // Negative values are relative and positive ones absolute, as with Windows kernel delays, both
  // in ticks.
  clock.delay(-5 * kTicksPerSecond); // relative
  EXPECT_EQ(clock.now(), start + 5 * kTicksPerSecond);
  clock.delay(start); // an absolute time in the past changes nothing
  EXPECT_EQ(clock.now(), start + 5 * kTicksPerSecond);
  clock.delay(start + 60 * kTicksPerSecond);
  EXPECT_EQ(clock.now(), start + 60 * kTicksPerSecond);
  clock.advance(-10);
  EXPECT_EQ(clock.now(), start + 60 * kTicksPerSecond) << "time never runs back";
  // The magnitude of INT64_MIN does not fit in an int64_t, so it cannot simply be negated and
  // added to the clock.
  clock.delay(INT64_MIN);
  EXPECT_EQ(clock.now(), INT64_MAX) << "saturates instead of wrapping";
  // Unlike delay and advance, set may move the clock backwards.
  clock.set(1000);
  EXPECT_EQ(clock.now(), 1000);
}

} // namespace
