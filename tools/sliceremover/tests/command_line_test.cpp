// Tests of the partition tool's command line.
#include <gtest/gtest.h>

#include "tools/sliceremover/command_line.h"

TEST(SliceRemoverCommandLine, SwitchesInAnyCaseAndPlace) {
  struct Case {
    const char *line;
    int assign, all, disk;
  } cases[] = {
      {"", 0, 0, -1},
      {"/assign /disk=3", 1, 0, 3},
      {"/DISK=3 /Assign", 1, 0, 3},
      {"/assign /disk=3 /all", 1, 1, -1},
      {"/ALL /ASSIGN", 1, 1, -1},
      {"/ASSIGN", 1, 0, -1},
      {"/ASSIGN /DISK=", 1, 0, -1},      // nothing after it: as if absent
      {"/ASSIGN /DISK=x", 1, 0, 0},      // no digits: disk 0
      {"/ASSIGN /DISK=12abc", 1, 0, 12}, // reading stops at the first non-digit
      {"/ASSIGN /DISK= 4", 1, 0, 4},     // a value that begins with a blank is not cut
      {"/ASSIGN /DISK=-2", 1, 0, -2},
      {"/ASSIGN /DISK=99999999999999", 1, 0, 2147483647},
      {"/DISK=3", 0, 0, -1}, // without /ASSIGN: interactive, the rest ignored
      {"/ALL", 0, 0, -1},
      {"C:\\Folder /assignment", 1, 0, -1}, // found anywhere, even inside a word
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const SliceRemoverCommandLine parsed = ParseSliceRemoverCommandLine(c.line);
    EXPECT_EQ(parsed.assignMode, c.assign);
    EXPECT_EQ(parsed.allDisks, c.all);
    EXPECT_EQ(parsed.targetDisk, c.disk);
  }
}
