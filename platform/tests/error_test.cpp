// Tests of the Windows error numbers, the errno mapping and the thread-local last error.
#include "platform/error.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Different errno values may share one number, as EACCES and EPERM both give 5 and ENXIO and
// ENODEV both give 1167. No error, 0, stays 0.
TEST(ErrorTest, ErrnoMapsToWindowsNumbers) {
  struct Case {
    int err;
    uint32_t win;
  } cases[] = {{ENOENT, 2},   {ENOTDIR, 3},   {EACCES, 5},       {EPERM, 5},    {EBADF, 6},
               {EROFS, 19},   {EINVAL, 87},   {ENOSPC, 112},     {EEXIST, 183}, {EIO, 1117},
               {ENXIO, 1167}, {ENODEV, 1167}, {ENOMEDIUM, 1112}, {0, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(plat::error_from_errno(c.err), c.win) << c.err;
}

// The new thread starts at 0 although this one has set 5, and the 112 it records does not reach
// this one. The join makes sure that the thread has finished before the last check.
TEST(ErrorTest, LastErrorIsPerThread) {
  plat::set_last_error(5);
  std::thread([] {
    EXPECT_EQ(plat::last_error(), 0u);
    errno = ENOSPC;
    EXPECT_EQ(plat::set_last_error_from_errno(), 112u);
  }).join();
  EXPECT_EQ(plat::last_error(), 5u);
}

TEST(ErrorTest, FailRecordsLastErrorAndTextNamesWhat) {
  // Making the error also records its number, 23, as this thread's last error.
  plat::Error e = plat::fail(plat::kCrc, "disk 1 LBA 40");
  EXPECT_EQ(plat::last_error(), 23u);
  EXPECT_EQ(e.text(), "disk 1 LBA 40: Data error (cyclic redundancy check). (23)");
  plat::Result<int> r = e;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 23u);
  EXPECT_EQ(r.value_or(7), 7);
  // A number without a known text still appears in the message, so it is not lost.
  EXPECT_EQ(plat::error_message(99999), "Unknown error. (99999)");
}

} // namespace
