// Tests of who may reach the broker channel: its files are open to their owner and the run
// folder's group only, another user cannot open them, and a member of that group can.
#include "health/service/service_channel.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "health/service/tests/health_machine.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;

namespace {

// A group nobody else uses here, and the account that stands for another local user.
constexpr gid_t kViewerGroup = 4242;
constexpr uid_t kOtherUser = 65534;

fs::path RunFolder() { return plat::NamedMutex::path_for(kServiceMutexName)->parent_path(); }

// The files of the block, the two events and the lock.
std::vector<fs::path> ChannelFiles() {
  std::vector<fs::path> files;
  for (const char *name : {kShareFileName, kRequestEventName, kReplyEventName})
    files.push_back(plat::NamedMutex::path_for(name)->replace_extension(".obj"));
  files.push_back(*plat::NamedMutex::path_for(kServiceMutexName));
  return files;
}

// Runs `body` in a child that has become kOtherUser, in `groups` only: its exit code.
int AsOtherUser(const std::vector<gid_t> &groups, int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(kOtherUser) != 0 ||
        ::setuid(kOtherUser) != 0)
      ::_exit(10);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 20;
}

// 0 when every channel object opens, 1 when every one is refused as access denied, 2 for
// anything else (some open, or another error), 3 when the run folder cannot even be reached.
int TryTheChannel() {
  if (::access(RunFolder().c_str(), X_OK) != 0)
    return 3;
  auto block = plat::SharedMemory::open(kShareFileName);
  auto request = plat::NamedEvent::open(kRequestEventName);
  auto reply = plat::NamedEvent::open(kReplyEventName);
  auto lock = plat::NamedMutex::lock(kServiceMutexName, 0);
  const bool all = block && request && reply && lock;
  auto denied = [](const auto &r) { return !r && r.error().code == plat::kAccessDenied; };
  const bool none = denied(block) && denied(request) && denied(reply) && denied(lock);
  return all ? 0 : none ? 1 : 2;
}

class ChannelAccessTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::make_health_machine({});
    on_ = std::make_unique<fixture::OnMachine>(dir_);
  }
  void TearDown() override { on_.reset(); }

  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

} // namespace

TEST_F(ChannelAccessTest, OnlyOwnerAndTheRunFolderGroupReachTheChannel) {
  const bool root = ::geteuid() == 0;
  // The administrator's choice of the viewer's users: the run folder's group (a group of
  // ours when the test may not give it another).
  if (root) {
    ASSERT_EQ(::chown(RunFolder().c_str(), static_cast<uid_t>(-1), kViewerGroup), 0);
  }
  struct stat folder {};
  ASSERT_EQ(::stat(RunFolder().c_str(), &folder), 0);

  // An object left by an earlier run, open to everybody, is made anew with the channel's access.
  {
    auto old = plat::SharedMemory::create(kShareFileName, kRequestBlockSize, true);
    ASSERT_TRUE(old.ok());
  }
  int error = -1;
  auto channel = CServiceChannel::Create(&error);
  ASSERT_TRUE(channel) << error;
  EXPECT_EQ(error, kChannelOk);

  for (const fs::path &file : ChannelFiles()) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << file << ": owner and group only";
    EXPECT_EQ(st.st_gid, folder.st_gid) << file;
  }

  if (!root)
    GTEST_SKIP() << "other users' access needs a process that can become another user";
  // Another local user opens nothing; one in the viewer's group opens everything.
  const int stranger = AsOtherUser({}, TryTheChannel);
  if (stranger == 3)
    GTEST_SKIP() << "the machine folder is out of another user's reach";
  EXPECT_EQ(stranger, 1);
  EXPECT_EQ(AsOtherUser({kViewerGroup}, TryTheChannel), 0);
}
