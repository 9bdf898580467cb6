// Tests of power actions: recorded on a test machine, systemd on the host, never on a guess.
#include "platform/power.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/on_host.h"

namespace fs = std::filesystem;

namespace {

class PowerTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("power_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "machine");
    std::ofstream(dir_ / "machine" / "machine.json") << R"({"time_scale": 0})";
    ::setenv("DUPLORA_MACHINE", (dir_ / "machine").c_str(), 1);
    plat::reset_machine();

    // A systemctl that only writes down what it was asked, first and alone on PATH, so no
    // test here can reach the real one.
    fake_bin_ = dir_ / "fakebin";
    fs::create_directories(fake_bin_);
    calls_ = dir_ / "systemctl.calls";
    std::ofstream(fake_bin_ / "systemctl")
        << "#!/bin/sh\necho \"$@\" >> '" << calls_.string() << "'\nexit ${FAKE_STATUS:-0}\n";
    fs::permissions(fake_bin_ / "systemctl", fs::perms::owner_all);
    if (const char *p = std::getenv("PATH"))
      saved_path_ = p;
    ::setenv("PATH", fake_bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAKE_STATUS");
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }

  std::string read(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_, fake_bin_, calls_;
  std::string saved_path_;
};

} // namespace

TEST_F(PowerTest, TestMachineRecordsAndDoesNothing) {
  ASSERT_TRUE(plat::restart("コピー完了").ok());
  ASSERT_TRUE(plat::shutdown().ok());
  ASSERT_TRUE(plat::shutdown("two\nlines\r\nof reason").ok());

  std::string log = read(dir_ / "machine" / "power.log");
  std::regex line(
      R"(restart \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d コピー完了
shutdown \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d
shutdown \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d two lines  of reason
)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_FALSE(fs::exists(calls_)) << "a test machine asked systemd";
}

// A machine that cannot be read is not the host: nothing is powered off.
TEST_F(PowerTest, BrokenMachineDoesNothing) {
  std::ofstream(dir_ / "machine" / "machine.json") << R"({"time_scale": "soon"})";
  plat::reset_machine();
  auto r = plat::shutdown();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(calls_));
  EXPECT_FALSE(fs::exists(dir_ / "machine" / "power.log"));
}

TEST_F(PowerTest, HostGoesThroughSystemd) {
  fixture::OnHost host_mode;
  auto host = plat::current_machine();
  ASSERT_TRUE(host.ok()) << host.error().text();
  ASSERT_TRUE((*host)->is_host);
  // Only ever the fake.
  auto resolved = plat::resolve_program("systemctl");
  ASSERT_TRUE(resolved.ok());
  ASSERT_EQ(*resolved, fake_bin_ / "systemctl");

  EXPECT_TRUE(plat::restart("x").ok());
  EXPECT_TRUE(plat::shutdown().ok());
  ::setenv("FAKE_STATUS", "1", 1);
  auto refused = plat::shutdown();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what.find("exited with 1"), std::string::npos);
  EXPECT_EQ(read(calls_), "reboot\npoweroff\npoweroff\n");
}

// Keeping awake on a test machine: each request is a line of awake.log, power.log stays out.
TEST_F(PowerTest, TestMachineRecordsKeepAwake) {
  ASSERT_TRUE(plat::keep_awake("copy\nrunning").ok());
  ASSERT_TRUE(plat::report_activity().ok());
  std::string log = read(dir_ / "machine" / "awake.log");
  std::regex lines(R"(keep-awake \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d copy running
activity \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d
)");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;
  EXPECT_FALSE(fs::exists(dir_ / "machine" / "power.log"));
}

// The host holds one logind inhibitor whose command ends with this process; a refused one is an
// error, never a pretended hold.
TEST_F(PowerTest, HostHoldsOneInhibitor) {
  fixture::OnHost host_mode;
  const fs::path calls = dir_ / "inhibit.calls";
  // Records its arguments, then runs the held command as systemd-inhibit would (or exits with
  // FAKE_STATUS when set).
  std::ofstream(fake_bin_ / "systemd-inhibit")
      << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n"
      << "[ -n \"$FAKE_STATUS\" ] && exit $FAKE_STATUS\n"
      << "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\n"
      << "PATH=/usr/bin:/bin exec \"$@\"\n";
  fs::permissions(fake_bin_ / "systemd-inhibit", fs::perms::owner_all);

  ::setenv("FAKE_STATUS", "1", 1);
  auto refused = plat::keep_awake("copy");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().what.find("exited with 1"), std::string::npos);
  ::unsetenv("FAKE_STATUS");

  ASSERT_TRUE(plat::keep_awake("copy").ok());
  ASSERT_TRUE(plat::report_activity().ok());
  const std::string expected =
      "--what=idle:sleep --who=Duplora --why=copy --mode=block tail --pid=" +
      std::to_string(::getpid()) + " -f /dev/null\n";
  // The refused try, then one held lock (the activity report found it held).
  EXPECT_EQ(read(calls), expected + expected);
  EXPECT_FALSE(fs::exists(calls_));
}
