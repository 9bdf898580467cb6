// Tests of the task folder: a test machine's "tasks/" files, nothing on the host.
#include "platform/tasks.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/fresh_machine_test.h"
#include "testing/on_host.h"

namespace fs = std::filesystem;

namespace {

// The declaration says UTF-16 but Put writes these single-byte characters as they are; the task
// must still count as readable. It has no Hidden element, which has to read as not hidden.
constexpr const char *kVisibleTask = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2"><Settings><Enabled>true</Enabled></Settings></Task>
)";
// The spaces around "true" are part of the case: the flag must be read despite them.
constexpr const char *kHiddenTask = R"(<Task version="1.2"><Settings>
<Hidden> true </Hidden></Settings></Task>)";

class TasksTest : public fixture::FreshMachineTest {
protected:
  TasksTest() : FreshMachineTest("tasks_") {}
  void SetUp() override {
    FreshMachineTest::SetUp();
    // The base SetUp runs first because dir_ comes from the base class.
    fs::create_directories(dir_ / "tasks");
  }
  void Put(const std::string &name, const std::string &text) {
    std::ofstream(dir_ / "tasks" / name) << text;
  }
};

TEST_F(TasksTest, ListsTasksWithTheirFlags) {
  Put("Duplora_Copy1", kVisibleTask);
  Put("Backup", kHiddenTask);
  Put("Broken", "not a task");
  // A subfolder is not a task, so the four entries in the folder give three results.
  fs::create_directories(dir_ / "tasks" / "Microsoft");
  auto tasks = plat::tasks::list_root();
  ASSERT_TRUE(tasks.ok()) << tasks.error().text();
  // Fatal, since the lines below index three elements. They expect name order, not the order the
  // files were put in.
  ASSERT_EQ(tasks->size(), 3u);
  EXPECT_EQ((*tasks)[0].name, "Backup");
  EXPECT_TRUE((*tasks)[0].hidden);
  EXPECT_EQ((*tasks)[1].name, "Broken");
  // A file that can't be parsed stays in the list, flagged, and doesn't fail the whole call.
  EXPECT_FALSE((*tasks)[1].readable);
  EXPECT_EQ((*tasks)[2].name, "Duplora_Copy1");
  EXPECT_FALSE((*tasks)[2].hidden);
  EXPECT_TRUE((*tasks)[2].readable);
}

TEST_F(TasksTest, NoFolderIsNoTasks) {
  fs::remove_all(dir_ / "tasks");
  auto tasks = plat::tasks::list_root();
  ASSERT_TRUE(tasks.ok());
  EXPECT_TRUE(tasks->empty());
}

TEST_F(TasksTest, DeletesByNameOnlyInsideTheFolder) {
  Put("Duplora_Copy1", kVisibleTask);
  std::ofstream(dir_ / "outside") << "x";
  ASSERT_TRUE(plat::tasks::delete_task("Duplora_Copy1").ok());
  EXPECT_FALSE(fs::exists(dir_ / "tasks" / "Duplora_Copy1"));
  EXPECT_EQ(plat::tasks::delete_task("Duplora_Copy1").error().code, plat::kFileNotFound);
  // The empty name and "." would mean the folder itself, and "../outside" names a file that really
  // exists. The backslash is refused although it is no separator to a POSIX file system.
  for (const char *bad : {"", ".", "..", "../outside", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto r = plat::tasks::delete_task(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, plat::kInvalidName);
  }
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
}

TEST_F(TasksTest, HostSaysNotSupported) {
  fixture::OnHost host_mode;
  auto listed = plat::tasks::list_root();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().code, plat::kNotSupported);
  // No such task was put here, so the refusal must come before any lookup, which would answer
  // kFileNotFound.
  auto deleted = plat::tasks::delete_task("Duplora_Copy1");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().code, plat::kNotSupported);
}

} // namespace
