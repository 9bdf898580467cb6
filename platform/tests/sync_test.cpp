// Tests of named mutexes: one holder across processes, release on exit, names to files.
#include "platform/sync.h"

#include <csignal>
#include <fstream>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/process.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kName = "Global\\DuploraSyncTest";

class SyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("sync_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(dir_ / "machine.json") << R"({"time_scale": 0})";
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
  }
  void TearDown() override {
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  fs::path dir_;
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
