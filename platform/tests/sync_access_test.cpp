// Tests of the access named objects are created with: the all-users switch, owner-only files,
// and objects for the owner and the run folder's group.
#include "platform/sync.h"

#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/fresh_machine_test.h"

namespace fs = std::filesystem;

namespace {

constexpr gid_t kSharingGroup = 4242;
constexpr uid_t kOtherUser = 65534;

class SyncAccessTest : public fixture::FreshMachineTest {
protected:
  SyncAccessTest() : FreshMachineTest("sync_access_") {}
  void SetUp() override {
    FreshMachineTest::SetUp();
    run_ = plat::NamedMutex::path_for("x")->parent_path();
    fs::create_directories(run_);
  }
  // Mode bits and group of the file of an object ("Name.obj") or a lock ("Name.mutex").
  std::pair<unsigned, gid_t> Access(const std::string &file) const {
    struct stat st {};
    EXPECT_EQ(::stat((run_ / file).c_str(), &st), 0) << file;
    return {st.st_mode & 0777, st.st_gid};
  }

  fs::path run_;
};

} // namespace

TEST_F(SyncAccessTest, ObjectsGetTheModeAndGroupAskedFor) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(run_.c_str(), static_cast<uid_t>(-1), kSharingGroup), 0);
  }
  struct stat folder {};
  ASSERT_EQ(::stat(run_.c_str(), &folder), 0);
  const gid_t own = ::getegid();

  auto all = plat::NamedEvent::create("All", false, false, true);
  auto alone = plat::SharedMemory::create("Alone", 64);
  auto shared = plat::SharedMemory::create("Shared", 64, plat::kRunFolderGroupAccess);
  auto event = plat::NamedEvent::create("Event", true, false, plat::kRunFolderGroupAccess);
  auto lock = plat::NamedMutex::lock("Lock", 0, plat::kRunFolderGroupAccess);
  auto plain_lock = plat::NamedMutex::lock("Plain", 0);
  ASSERT_TRUE(all && alone && shared && event && lock && plain_lock);
  struct Case {
    std::string file;
    unsigned mode;
    gid_t group;
  } cases[] = {{"All.obj", 0666, own},
               {"Alone.obj", 0600, own},
               {"Shared.obj", 0660, folder.st_gid},
               {"Event.obj", 0660, folder.st_gid},
               {"Lock.mutex", 0660, folder.st_gid},
               {"Plain.mutex", 0644, own}};
  for (const auto &c : cases) {
    EXPECT_EQ(Access(c.file), std::make_pair(c.mode, c.group)) << c.file;
  }

  // Opening an existing object keeps its access, as the security attributes are ignored then.
  auto again = plat::NamedEvent::create("All", false, false, plat::kRunFolderGroupAccess);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->already_existed());
  EXPECT_EQ(Access("All.obj").first, 0666u);
  // Made anew after its last handle closed, it takes the access of its new creator.
  all->close();
  again->close();
  ASSERT_TRUE(plat::NamedEvent::create("All", false, false, plat::kRunFolderGroupAccess).ok());
  EXPECT_EQ(Access("All.obj"), std::make_pair(0660u, folder.st_gid));
}

// A creator outside the run folder's group cannot make an object that would reach that group's
// users (nor its own group's): it fails, and leaves no lock file open to others.
TEST_F(SyncAccessTest, CreatorOutsideTheGroupIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs a process that can become another user";
  ASSERT_EQ(::chown(run_.c_str(), static_cast<uid_t>(-1), kSharingGroup), 0);
  ASSERT_EQ(::chmod(run_.c_str(), 0777), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
      ::_exit(10);
    if (::access(run_.c_str(), W_OK | X_OK) != 0)
      ::_exit(3);
    auto memory = plat::SharedMemory::create("Shared", 64, plat::kRunFolderGroupAccess);
    auto lock = plat::NamedMutex::lock("Lock", 0, plat::kRunFolderGroupAccess);
    auto plain = plat::SharedMemory::create("Plain", 64, true);
    const bool refused = !memory && memory.error().code == plat::kAccessDenied && !lock &&
                         lock.error().code == plat::kAccessDenied;
    ::_exit(refused && plain.ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3)
    GTEST_SKIP() << "the machine folder is out of another user's reach";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Access("Lock.mutex").first, 0600u) << "the failed lock file stays its creator's";
}
