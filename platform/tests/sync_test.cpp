// Tests of named objects: mutexes (one holder across processes, release on exit, names to
// files), events, semaphores and shared memory (signals across processes, lifetime, access).
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/fresh_machine_test.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kName = "Global\\DuploraSyncTest";

class SyncTest : public fixture::FreshMachineTest {
protected:
  SyncTest() : FreshMachineTest("sync_") {}
};

// A forked child that takes the mutex, reports 'L' (or 'F' with a failure), and holds it until
// told to go (or killed).
struct Holder {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;

  static Holder start(const char *name) {
    int down[2], up[2];
    EXPECT_EQ(::pipe(down), 0);
    EXPECT_EQ(::pipe(up), 0);
    Holder h;
    h.pid = ::fork();
    if (h.pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      auto m = plat::NamedMutex::try_lock(name);
      char c = m.ok() ? 'L' : 'F';
      (void)!::write(up[1], &c, 1);
      (void)!::read(down[0], &c, 1);
      ::_exit(0); // leaves without destructors: the lock ends with the process
    }
    ::close(down[0]);
    ::close(up[1]);
    h.to_child = down[1];
    h.from_child = up[0];
    return h;
  }
  char state() {
    char c = '?';
    (void)!::read(from_child, &c, 1);
    return c;
  }
  void release() {
    char c = 'g';
    (void)!::write(to_child, &c, 1);
  }
  int finish() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(to_child);
    ::close(from_child);
    return status;
  }
};

} // namespace

TEST_F(SyncTest, TwoProcessesCannotBothHoldOneName) {
  Holder child = Holder::start(kName);
  ASSERT_EQ(child.state(), 'L');

  auto second = plat::NamedMutex::try_lock(kName);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, plat::kAlreadyExists);
  EXPECT_EQ(plat::last_error(), plat::kAlreadyExists);
  auto waited = plat::NamedMutex::lock(kName, 30);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().code, plat::kWaitTimeout);
  // Another name is independent.
  EXPECT_TRUE(plat::NamedMutex::try_lock("Global\\DuploraSyncOther").ok());

  // Released while we wait: the wait ends with the mutex ours.
  child.release();
  auto got = plat::NamedMutex::lock(kName, 60'000);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->owned());
  EXPECT_EQ(child.finish(), 0);

  // And now a new process cannot take it from us.
  Holder late = Holder::start(kName);
  EXPECT_EQ(late.state(), 'F');
  late.release();
  late.finish();
}

TEST_F(SyncTest, KilledHolderLetsGo) {
  Holder child = Holder::start(kName);
  ASSERT_EQ(child.state(), 'L');
  ASSERT_FALSE(plat::NamedMutex::try_lock(kName).ok());
  ::kill(child.pid, SIGKILL);
  child.finish();
  EXPECT_TRUE(plat::NamedMutex::try_lock(kName).ok());
}

TEST_F(SyncTest, OneHolderWithinAProcessAndRelease) {
  auto first = plat::NamedMutex::try_lock(kName);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(plat::NamedMutex::try_lock(kName).error().code, plat::kAlreadyExists);
  // "Global\" and "Local\" name the same object on this machine.
  EXPECT_EQ(plat::NamedMutex::try_lock("Local\\DuploraSyncTest").error().code,
            plat::kAlreadyExists);

  plat::NamedMutex moved = std::move(*first);
  EXPECT_TRUE(moved.owned());
  EXPECT_EQ(moved.name(), kName);
  EXPECT_EQ(plat::NamedMutex::try_lock(kName).error().code, plat::kAlreadyExists);

  moved.unlock();
  EXPECT_FALSE(moved.owned());
  auto again = plat::NamedMutex::try_lock(kName);
  EXPECT_TRUE(again.ok());
}

// A program started while we hold the mutex does not keep it after we let go.
TEST_F(SyncTest, ChildProgramDoesNotInheritTheLock) {
  auto held = plat::NamedMutex::try_lock(kName);
  ASSERT_TRUE(held.ok());
  auto child = plat::Process::start("sleep", {"30"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  held->unlock();
  EXPECT_TRUE(plat::NamedMutex::try_lock(kName).ok());
  ASSERT_TRUE(child->kill().ok());
  (void)child->wait(60'000);
}

TEST_F(SyncTest, NamesMapToDistinctFilesInTheRunFolder) {
  const fs::path run = fs::weakly_canonical(dir_ / "run");
  const char *names[] = {"Global\\Duplora", "Global\\duplora",
                         "Global\\a/b",     "Global\\a_b",
                         "Global\\a%2Fb",   "Global\\..",
                         "Global\\.hidden", "Global\\x\\y",
                         "Global\\名前",    "Global\\{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}",
                         "NoPrefix"};
  std::set<fs::path> files;
  for (const char *n : names) {
    auto p = plat::NamedMutex::path_for(n);
    ASSERT_TRUE(p.ok()) << n << ": " << p.error().text();
    EXPECT_EQ(fs::weakly_canonical(p->parent_path()), run) << n;
    std::string file = p->filename().string();
    EXPECT_EQ(file.find('/'), std::string::npos) << n;
    EXPECT_NE(file[0], '.') << n;
    files.insert(*p);
    EXPECT_TRUE(plat::NamedMutex::try_lock(n).ok()) << n;
  }
  EXPECT_EQ(files.size(), std::size(names)) << "two names share one file";
  EXPECT_EQ(*plat::NamedMutex::path_for("Global\\Same"),
            *plat::NamedMutex::path_for("Local\\Same"));
  EXPECT_EQ(*plat::NamedMutex::path_for("GLOBAL\\Same"), *plat::NamedMutex::path_for("Same"));

  struct Bad {
    std::string name;
    uint32_t code;
  } bad[] = {{"", plat::kInvalidName},
             {"Global\\", plat::kInvalidName},
             {"Local\\", plat::kInvalidName},
             {"Global\\" + std::string(300, 'n'), plat::kFilenameExcedRange}};
  for (const auto &b : bad) {
    auto m = plat::NamedMutex::try_lock(b.name);
    ASSERT_FALSE(m.ok()) << b.name;
    EXPECT_EQ(m.error().code, b.code) << b.name;
  }
}

TEST_F(SyncTest, BrokenMachineIsReported) {
  std::ofstream(dir_ / "machine.json") << R"({"no_such_key": 1})";
  plat::reset_machine();
  auto m = plat::NamedMutex::try_lock(kName);
  EXPECT_FALSE(m.ok());
}

// ---- Events, semaphores and shared memory ----

namespace {

// Runs `body` in a forked child and answers its exit status (the child's own verdict, 0-255).
template <class Body> pid_t fork_child(Body body) {
  pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(body());
  return pid;
}

int child_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256;
}

// The file behind an event, semaphore or shared memory name.
fs::path object_file(const char *name) {
  return plat::NamedMutex::path_for(name)->replace_extension(".obj");
}

} // namespace

TEST_F(SyncTest, EventResetRules) {
  struct Case {
    bool manual;
    uint32_t second_wait; // what a second wait after one set() sees
  } cases[] = {{false, plat::kWaitTimeout}, {true, plat::kWaitObject0}};
  for (const auto &c : cases) {
    std::string name = std::string("Global\\Ev") + (c.manual ? "Manual" : "Auto");
    auto ev = plat::NamedEvent::create(name, c.manual, false);
    ASSERT_TRUE(ev.ok()) << ev.error().text();
    EXPECT_FALSE(ev->already_existed());
    EXPECT_EQ(plat::last_error(), plat::kSuccess);
    EXPECT_EQ(ev->wait(0), plat::kWaitTimeout) << name;
    ASSERT_TRUE(ev->set().ok());
    EXPECT_EQ(ev->wait(0), plat::kWaitObject0) << name;
    EXPECT_EQ(ev->wait(0), c.second_wait) << name;
    ASSERT_TRUE(ev->reset().ok());
    EXPECT_EQ(ev->wait(0), plat::kWaitTimeout) << name;
  }
  // Created signalled, an event lets the first wait through at once.
  auto on = plat::NamedEvent::create("EvOn", false, true);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->wait(0), plat::kWaitObject0);

  // A wait on an unsignalled event ends after its time, not before.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(on->wait(60), plat::kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  plat::NamedEvent empty;
  EXPECT_EQ(empty.wait(0), plat::kWaitFailed);
  EXPECT_EQ(plat::last_error(), plat::kInvalidHandle);
  EXPECT_FALSE(empty.set().ok());
}

// A pulse releases the threads waiting at that moment and leaves the event reset, also when
// nobody waits.
TEST_F(SyncTest, PulseReleasesCurrentWaitersOnly) {
  for (bool manual : {true, false}) {
    auto ev = plat::NamedEvent::create(manual ? "Global\\PulseManual" : "Global\\PulseAuto", manual,
                                       false);
    ASSERT_TRUE(ev.ok()) << ev.error().text();
    ASSERT_TRUE(ev->pulse().ok());
    EXPECT_EQ(ev->wait(0), plat::kWaitTimeout) << "a pulse without waiters is lost";

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (ev->wait(5000) == plat::kWaitObject0)
          released.fetch_add(1);
      });
    // Pulse until all three were asleep for it (a pulse before a thread waits is lost).
    for (int tries = 0; tries < 200 && released.load() < 3; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(ev->pulse().ok());
    }
    for (auto &t : waiters)
      t.join();
    EXPECT_EQ(released.load(), 3) << manual;
    EXPECT_EQ(ev->wait(0), plat::kWaitTimeout) << "left reset";
    // set() and reset() still work after pulses.
    ASSERT_TRUE(ev->set().ok());
    EXPECT_EQ(ev->wait(0), plat::kWaitObject0);
    ASSERT_TRUE(ev->reset().ok());
    EXPECT_EQ(ev->wait(0), plat::kWaitTimeout);
  }
  plat::NamedEvent empty;
  EXPECT_FALSE(empty.pulse().ok());
}

TEST_F(SyncTest, CreateOpensExistingAndNamesAreChecked) {
  auto first = plat::NamedEvent::create("Global\\Shared", true, false);
  ASSERT_TRUE(first.ok());
  // A second create opens the same event and keeps its parameters.
  auto second = plat::NamedEvent::create("Shared", false, false);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_existed());
  EXPECT_EQ(plat::last_error(), plat::kAlreadyExists);
  EXPECT_TRUE(second->manual_reset());
  ASSERT_TRUE(second->set().ok());
  EXPECT_EQ(first->wait(0), plat::kWaitObject0);
  auto opened = plat::NamedEvent::open("Local\\Shared");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->wait(0), plat::kWaitObject0);

  struct Bad {
    std::function<plat::Error()> attempt;
    uint32_t code;
    const char *what;
  } bad[] = {
      {[] { return plat::NamedEvent::open("Global\\Missing").error(); }, plat::kFileNotFound,
       "open of a missing event"},
      {[] { return plat::NamedSemaphore::open("Missing").error(); }, plat::kFileNotFound,
       "open of a missing semaphore"},
      {[] { return plat::SharedMemory::open("Missing").error(); }, plat::kFileNotFound,
       "open of missing memory"},
      {[] { return plat::NamedSemaphore::create("Shared", 1, 1).error(); }, plat::kInvalidHandle,
       "a semaphore on an event's name"},
      {[] { return plat::SharedMemory::open("Shared").error(); }, plat::kInvalidHandle,
       "memory on an event's name"},
      {[] { return plat::NamedSemaphore::create("S", 2, 1).error(); }, plat::kInvalidParameter,
       "initial count above the maximum"},
      {[] { return plat::NamedSemaphore::create("S", 0, 0).error(); }, plat::kInvalidParameter,
       "maximum 0"},
      {[] { return plat::SharedMemory::create("M", 0).error(); }, plat::kInvalidParameter,
       "size 0"},
      {[] { return plat::NamedEvent::create("Global\\", false, false).error(); },
       plat::kInvalidName, "empty name"},
      {[] { return plat::NamedEvent::create(std::string(300, 'e'), false, false).error(); },
       plat::kFilenameExcedRange, "name too long"},
  };
  for (const auto &b : bad)
    EXPECT_EQ(b.attempt().code, b.code) << b.what;
}

// An object lives while a handle to it exists; a create after the last close starts afresh.
TEST_F(SyncTest, ObjectsEndWithTheirLastHandle) {
  {
    auto ev = plat::NamedEvent::create("Life", true, true);
    auto sem = plat::NamedSemaphore::create("LifeSem", 0, 5);
    auto mem = plat::SharedMemory::create("LifeMem", 8192);
    ASSERT_TRUE(ev.ok() && sem.ok() && mem.ok());
    ASSERT_TRUE(sem->release(3).ok());
    mem->bytes()[100] = 0x5A;
    auto still = plat::NamedEvent::open("Life");
    ev->close();
    ASSERT_TRUE(still.ok());
    EXPECT_TRUE(plat::NamedEvent::open("Life").ok()) << "one handle is left";
  }
  EXPECT_EQ(plat::NamedEvent::open("Life").error().code, plat::kFileNotFound);
  EXPECT_EQ(plat::SharedMemory::open("LifeMem").error().code, plat::kFileNotFound);

  auto ev = plat::NamedEvent::create("Life", false, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_FALSE(ev->already_existed());
  EXPECT_FALSE(ev->manual_reset());
  EXPECT_EQ(ev->wait(0), plat::kWaitTimeout);
  auto sem = plat::NamedSemaphore::create("LifeSem", 1, 1);
  ASSERT_TRUE(sem.ok());
  EXPECT_EQ(sem->maximum(), 1u);
  EXPECT_EQ(sem->release().error().code, plat::kErrorTooManyPosts);
  // Another size for a new block is taken, and its bytes are zero again.
  auto mem = plat::SharedMemory::create("LifeMem", 4096);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->size(), 4096u);
  EXPECT_EQ(mem->bytes()[100], 0);
}

TEST_F(SyncTest, SemaphoreCountsAndCeiling) {
  auto sem = plat::NamedSemaphore::create("Count", 2, 3);
  ASSERT_TRUE(sem.ok());
  EXPECT_EQ(sem->wait(0), plat::kWaitObject0);
  EXPECT_EQ(sem->wait(0), plat::kWaitObject0);
  EXPECT_EQ(sem->wait(0), plat::kWaitTimeout);
  auto before = sem->release(2);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, 0u);
  // 2 + 2 passes the maximum of 3: refused, and the count stays 2.
  auto over = sem->release(2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, plat::kErrorTooManyPosts);
  EXPECT_EQ(plat::last_error(), plat::kErrorTooManyPosts);
  EXPECT_EQ(*sem->release(1), 2u);
  EXPECT_EQ(sem->release(0).error().code, plat::kInvalidParameter);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sem->wait(0), plat::kWaitObject0);
  EXPECT_EQ(sem->wait(0), plat::kWaitTimeout);
}

// Signals cross processes: a waiting child wakes when the parent signals, and one set() of an
// auto-reset event lets exactly one of two waiting processes through.
TEST_F(SyncTest, WaitsWakeAcrossProcesses) {
  auto ev = plat::NamedEvent::create("Global\\Cross", false, false);
  auto sem = plat::NamedSemaphore::create("CrossSem", 0, 1);
  auto go = plat::NamedEvent::create("CrossGo", true, false);
  ASSERT_TRUE(ev.ok() && sem.ok() && go.ok());

  auto waiter = [](const char *name, uint32_t timeout) {
    return fork_child([=] {
      auto e = plat::NamedEvent::open(name);
      if (!e)
        return 100;
      return e->wait(timeout) == plat::kWaitObject0 ? 0 : 1;
    });
  };
  pid_t a = waiter("Cross", 1500);
  pid_t b = waiter("Cross", 1500);
  ASSERT_TRUE(ev->set().ok());
  int wins = (child_status(a) == 0) + (child_status(b) == 0);
  EXPECT_EQ(wins, 1);

  // A child that blocks on the semaphore until the parent releases it.
  pid_t c = fork_child([] {
    auto s = plat::NamedSemaphore::open("CrossSem");
    auto g = plat::NamedEvent::open("CrossGo");
    if (!s || !g)
      return 100;
    (void)g->set();
    return s->wait(20'000) == plat::kWaitObject0 ? 0 : 1;
  });
  ASSERT_EQ(go->wait(20'000), plat::kWaitObject0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(sem->release().ok());
  EXPECT_EQ(child_status(c), 0);
  EXPECT_EQ(sem->wait(0), plat::kWaitTimeout) << "the child took the count";
}

TEST_F(SyncTest, SharedMemoryIsSharedAndOutlivesAKilledUser) {
  constexpr uint64_t kSize = 0x80000;
  auto mem = plat::SharedMemory::create("Global\\Block", kSize, true);
  ASSERT_TRUE(mem.ok()) << mem.error().text();
  ASSERT_EQ(mem->size(), kSize);
  EXPECT_TRUE(std::all_of(mem->bytes().begin(), mem->bytes().end(), [](uint8_t b) { return !b; }));

  pid_t child = fork_child([] {
    auto m = plat::SharedMemory::create("Block", 16); // opens the existing block
    if (!m || !m->already_existed() || m->size() != kSize)
      return 1;
    m->bytes()[0] = 'x';
    m->bytes()[kSize - 1] = 'a';
    return 0;
  });
  ASSERT_EQ(child_status(child), 0);
  EXPECT_EQ(mem->bytes()[0], 'x');
  EXPECT_EQ(mem->bytes()[kSize - 1], 'a');

  // A process killed while holding an object leaves no handle behind.
  pid_t holder = fork_child([] {
    auto e = plat::NamedEvent::create("Orphan", false, false);
    if (!e)
      return 1;
    ::pause();
    return 0;
  });
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = plat::NamedEvent::open("Orphan").ok();
    if (!seen)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen);
  ::kill(holder, SIGKILL);
  child_status(holder);
  EXPECT_EQ(plat::NamedEvent::open("Orphan").error().code, plat::kFileNotFound);

  // Objects made for all users can be opened by any user; others are the creator's alone.
  struct stat st {};
  ASSERT_EQ(::stat(object_file("Block").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto own = plat::NamedEvent::create("Own", false, false);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(::stat(object_file("Own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
