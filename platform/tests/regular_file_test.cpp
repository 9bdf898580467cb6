// Tests that files of a machine are read only when they are plain files: a folder, a FIFO or a
// socket in their place is a clear error (or the documented fallback), never a crash or a hang.
#include "platform/regular_file.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ini.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "platform/prompt.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

enum class Kind { Folder, Fifo, Socket };

const char *kind_name(Kind k) {
  switch (k) {
  case Kind::Folder:
    return "a folder";
  case Kind::Fifo:
    return "a FIFO";
  case Kind::Socket:
    return "a socket";
  }
  return "";
}

// Puts something that is no plain file at p.
void make_special(const fs::path &p, Kind kind) {
  fs::remove_all(p);
  switch (kind) {
  case Kind::Folder:
    fs::create_directories(p / "inside");
    break;
  case Kind::Fifo:
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    break;
  case Kind::Socket: {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.string().size(), sizeof addr.sun_path) << p;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << p;
    ::close(s);
    break;
  }
  }
}

// Runs fn and fails the test when it is still running after a few seconds (it waits on a
// FIFO); the FIFOs are then held open from both ends until it comes back, so a reader sees the
// end of the data and a writer's line goes into the pipe.
template <class T> T bounded(const std::function<T()> &fn, const std::vector<fs::path> &fifos) {
  auto pending = std::async(std::launch::async, fn);
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on a FIFO after 5 seconds";
    std::vector<int> held;
    for (const auto &f : fifos) {
      // A waiting writer goes on, and its write finds a reader.
      if (int rd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK); rd >= 0)
        held.push_back(rd);
      // A waiting reader goes on and reads the end of the data.
      if (int wr = ::open(f.c_str(), O_WRONLY | O_NONBLOCK); wr >= 0)
        ::close(wr);
    }
    pending.wait();
    for (int fd : held)
      ::close(fd);
  }
  return pending.get();
}

class MachineFiles : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("regular_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  void use_machine() {
    std::ofstream(dir_ / "machine.json") << R"({"time_scale": 0})";
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
  }
  fs::path dir_;
};

} // namespace

TEST_F(MachineFiles, OnlyPlainFilesAreOpened) {
  std::ofstream(dir_ / "plain.txt") << "text";
  fs::create_symlink("plain.txt", dir_ / "link.txt");
  auto plain = plat::read_regular_file(dir_ / "link.txt");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, "text");
  auto missing = plat::read_regular_file(dir_ / "missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, plat::kFileNotFound);

  for (Kind kind : {Kind::Folder, Kind::Fifo, Kind::Socket}) {
    const fs::path p = dir_ / "special";
    make_special(p, kind);
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_RDWR}) {
      auto fd = bounded<plat::Result<int>>([&] { return plat::open_regular_file(p, flags); }, {p});
      ASSERT_FALSE(fd.ok()) << kind_name(kind) << " flags " << flags;
      EXPECT_EQ(fd.error().code, plat::kAccessDenied);
      EXPECT_EQ(fd.error().what, p.string() + " is " + kind_name(kind) + ", not a file");
    }
    auto read = bounded<plat::Result<std::string>>([&] { return plat::read_regular_file(p); }, {p});
    ASSERT_FALSE(read.ok()) << kind_name(kind);
    EXPECT_EQ(read.error().code, plat::kAccessDenied);
  }
}

// machine.json that is a folder once threw out of every program; a FIFO made every program
// wait for ever. Both are errors naming the file, each time the machine is asked for.
TEST_F(MachineFiles, MachineJsonMustBeAFile) {
  const fs::path file = dir_ / "machine.json";
  for (Kind kind : {Kind::Folder, Kind::Fifo, Kind::Socket}) {
    make_special(file, kind);
    auto loaded =
        bounded<plat::Result<plat::Machine>>([&] { return plat::load_machine(dir_); }, {file});
    ASSERT_FALSE(loaded.ok()) << kind_name(kind);
    EXPECT_EQ(loaded.error().code, plat::kAccessDenied);
    EXPECT_NE(loaded.error().what.find(file.string() + " is " + kind_name(kind)), std::string::npos)
        << loaded.error().what;

    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    auto current = bounded<plat::Result<const plat::Machine *>>(
        [] { return plat::current_machine(); }, {file});
    ASSERT_FALSE(current.ok()) << kind_name(kind);
    EXPECT_EQ(current.error().code, plat::kAccessDenied);
  }
}

// The other files the layer reads or appends to in a machine folder: a FIFO or a folder there
// gives the documented fallback or an error, at once.
TEST_F(MachineFiles, OtherMachineFilesMustBeFiles) {
  use_machine();
  for (Kind kind : {Kind::Fifo, Kind::Folder}) {
    const fs::path answers = dir_ / "answers.json";
    make_special(answers, kind);
    auto answer = bounded<plat::Answer>(
        [] { return plat::ask("Go on?", "", plat::Buttons::YesNo, plat::Icon::Question); },
        {answers});
    EXPECT_EQ(answer, plat::Answer::Yes) << kind_name(kind);
    EXPECT_EQ(plat::recorded().back().by, plat::AnsweredBy::Default) << kind_name(kind);
    fs::remove_all(answers);

    const fs::path letters = dir_ / "letters.json";
    make_special(letters, kind);
    auto drives =
        bounded<std::string>([] { return plat::letters::logical_drive_letters(); }, {letters});
    EXPECT_EQ(drives, "") << kind_name(kind);
    fs::remove_all(letters);

    const fs::path power = dir_ / "power.log";
    make_special(power, kind);
    auto shut = bounded<plat::Status>([] { return plat::shutdown("test"); }, {power});
    ASSERT_FALSE(shut.ok()) << kind_name(kind);
    EXPECT_NE(shut.error().what.find(power.string()), std::string::npos) << shut.error().what;
    fs::remove_all(power);

    const fs::path ini = dir_ / "settings.ini";
    make_special(ini, kind);
    auto value = bounded<std::string>(
        [&] { return plat::ini::get_string(ini, "Main", "Key", "fallback"); }, {ini});
    EXPECT_EQ(value, "fallback") << kind_name(kind);
    fs::remove_all(ini);
  }
}
