// Tests of the takeown, icacls and taskkill stand-ins: ownership and rights inside the
// machine's folder only, links never followed, processes ended by their id only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

namespace stdfs = std::filesystem;

// A program that does not start is reported as exit code 1, the same code the refusal tests
// expect, so the EXPECT_TRUE is what tells the two apart.
plat::RunResult tool(const std::string &name, const std::vector<std::string> &args) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.hidden = true;
  auto run = plat::run(name, args, options, 60000);
  EXPECT_TRUE(run) << run.error().text();
  return run ? *run : plat::RunResult{1, "not started"};
}

// Uses lstat, so a link is described itself and not its target. If the call fails the struct stays
// zeroed, which reads as owner 0 and mode 0, so pass only paths that exist.
struct stat status_of(const stdfs::path &p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// An owner other than 0, so that a change to root shows in st_uid.
constexpr uid_t kNobody = 65534;

class OwnerTools : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs and then finds on_
    // empty.
    if (::geteuid() != 0)
      GTEST_SKIP() << "changing owners needs root";
    dir_ = fixture::fresh_dir("owner_tools");
    machine_ = dir_ / "machine";
    ASSERT_TRUE(fixture::write_machine_folder(machine_, plat::Machine{}));
    on_ = std::make_unique<fixture::OnMachine>(machine_);
    mount_ = machine_ / "work" / "mount";
    stdfs::create_directories(mount_ / "Windows" / "System32");
    std::ofstream(mount_ / "Windows" / "System32" / "a.dll") << "a";
    outside_ = dir_ / "outside.txt";
    std::ofstream(outside_) << "outside";
    // The link sits inside the tree and points out of it, so a tool that followed it would change
    // outside.txt.
    stdfs::create_symlink(outside_, mount_ / "link");
    for (const auto &p : {mount_, mount_ / "Windows", mount_ / "Windows" / "System32",
                          mount_ / "Windows" / "System32" / "a.dll", outside_}) {
      // The parents lose all permission bits before their children are handled, which works
      // because root passes the permission checks.
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
      ::chmod(p.c_str(), 0);
    }
  }
  void TearDown() override { on_.reset(); }
  stdfs::path dir_, machine_, mount_, outside_;
  std::unique_ptr<fixture::OnMachine> on_;
};

TEST_F(OwnerTools, TakeOwnAndGrantInsideTheTreeOnly) {
  auto run = tool("takeown.exe", {"/F", mount_.string(), "/R", "/A", "/D", "Y"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  run = tool("icacls", {mount_.string(), "/T", "/grant", "Administrators:F"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  for (const auto &p : {mount_, mount_ / "Windows" / "System32" / "a.dll"}) {
    const auto st = status_of(p);
    EXPECT_EQ(st.st_uid, 0u) << p;
    // Directories need the execute bit to be entered, so they must have 0700, while the plain file
    // must have 0600. The mask leaves group and other bits out of the comparison.
    EXPECT_EQ(st.st_mode & S_IRWXU, stdfs::is_directory(p) ? S_IRWXU : (S_IRUSR | S_IWUSR)) << p;
  }
  // The link was given the owner as a link; what it points at is untouched.
  EXPECT_EQ(status_of(mount_ / "link").st_uid, 0u);
  // Owner and mode are both checked, since takeown could have changed the first through the link
  // and icacls the second.
  EXPECT_EQ(status_of(outside_).st_uid, kNobody);
  EXPECT_EQ(status_of(outside_).st_mode & 07777, 0u);
}

TEST_F(OwnerTools, PathsOutsideTheMachineAndOtherFormsAreRefused) {
  // The rows cover a path outside the machine folder, a link that leads outside, a group other
  // than Administrators, /deny, and an unknown option.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"takeown", {"/F", outside_.string(), "/A"}},
      {"takeown", {"/F", (mount_ / "link").string(), "/A"}},
      {"icacls", {outside_.string(), "/grant", "Administrators:F"}},
      {"icacls", {mount_.string(), "/grant", "Everyone:F"}},
      {"icacls", {mount_.string(), "/deny", "Administrators:F"}},
      {"takeown", {"/F", mount_.string(), "/X"}},
  };
  for (const auto &[name, args] : rows) {
    auto run = tool(name, args);
    EXPECT_EQ(run.exit_code, 1u) << name << ": " << run.output;
  }
  // Some rows name mount_ itself and are refused only for their other arguments, so its unchanged
  // owner shows that nothing is done before the whole command line is accepted.
  EXPECT_EQ(status_of(outside_).st_uid, kNobody);
  EXPECT_EQ(status_of(mount_).st_uid, kNobody);
}

TEST(Taskkill, EndsAProcessByItsIdOnly) {
  plat::ProcessOptions options;
  options.hidden = true;
  auto sleeper = plat::Process::start("/bin/sleep", {"60"}, options);
  ASSERT_TRUE(sleeper) << sleeper.error().text();
  // The image name would match the running sleeper, so the check that it is still running proves
  // the refusal had no effect.
  auto run = tool("taskkill", {"/IM", "sleep"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.output.find("not done here"), std::string::npos) << run.output;
  EXPECT_TRUE(sleeper->is_running());
  run = tool("taskkill.exe", {"/PID", std::to_string(sleeper->pid()), "/F"});
  EXPECT_EQ(run.exit_code, 0u) << run.output;
  // The wait comes before the second taskkill because an ended child keeps its process id until
  // its parent has collected it.
  auto code = sleeper->wait(10000);
  ASSERT_TRUE(code);
  // 137 is 128 plus signal 9, SIGKILL, the way shells report a process ended by a signal.
  EXPECT_EQ(*code, 128u + 9u);
  // The same id again names no process now.
  EXPECT_EQ(tool("taskkill", {"/PID", std::to_string(sleeper->pid())}).exit_code, 128u);
  // Process 1 exists, so its refusal gives 1 and not the 128 of an id that names no process. An id
  // that is not a number also gives 1.
  EXPECT_EQ(tool("taskkill", {"/PID", "1"}).exit_code, 1u);
  EXPECT_EQ(tool("taskkill", {"/PID", "x12"}).exit_code, 1u);
}

} // namespace
