// Tests of the partition tool's command line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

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
      {"C:\\Folder /assignment", 0, 0, -1}, // a longer word is no switch
      {"/ASSIGN /mnt/ALL", 1, 0, -1},       // nor is a path holding it
      {"-assign all", 1, 1, -1},            // "-" or no prefix, as the other tools take it
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const SliceRemoverCommandLine parsed = ParseSliceRemoverCommandLine(c.line);
    EXPECT_EQ(parsed.assignMode, c.assign);
    EXPECT_EQ(parsed.allDisks, c.all);
    EXPECT_EQ(parsed.targetDisk, c.disk);
    // The same words as separate arguments read the same.
    std::vector<std::string> words;
    std::istringstream in(c.line);
    for (std::string w; in >> w;)
      words.push_back(w);
    const SliceRemoverCommandLine split = ParseSliceRemoverCommandLine(words);
    EXPECT_EQ(split.assignMode, c.assign);
    EXPECT_EQ(split.allDisks, c.all);
    EXPECT_EQ(split.targetDisk, c.disk);
  }
}

TEST(SliceRemoverCommandLine, ArgumentsHoldingBlanksStayWhole) {
  struct Case {
    std::vector<std::string> args;
    int assign, all, disk;
  } cases[] = {
      {{"/assign", "/disk= 4"}, 1, 0, 4},              // begins with a blank: the whole rest
      {{"/ASSIGN", "/DISK=2 (second disk)"}, 1, 0, 2}, // cut at its first blank
      {{"/ASSIGN", "/DISK=2", "C:\\Program Files\\x"}, 1, 0, 2},
      {{"/ASSIGN", "/DISK=", "5"}, 1, 0, 5}, // the next argument is the value
      {{"/DISK=3", "C:\\My Folder /assignment"}, 0, 0, -1},
      {{"/ASSIGN", "/DISK=1 /ALL"}, 1, 0, 1}, // "/ALL" inside another argument is no switch
  };
  for (const auto &c : cases) {
    const SliceRemoverCommandLine parsed = ParseSliceRemoverCommandLine(c.args);
    EXPECT_EQ(parsed.assignMode, c.assign) << c.args.back();
    EXPECT_EQ(parsed.allDisks, c.all) << c.args.back();
    EXPECT_EQ(parsed.targetDisk, c.disk) << c.args.back();
  }
}
