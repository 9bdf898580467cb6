// Coverage of names by exclusion paths, and the texts of the file list's columns.
#include <gtest/gtest.h>

#include "duplora/app/exclusion/exclusion_paths.h"

namespace {

// A folder covers its own name and whatever follows it after a backslash, and its own trailing
// backslash makes no difference. A file needs the full name to match, and an empty exclusion
// covers nothing, even when marked as a folder.
TEST(ExclusionRules, FolderCoversNamesBelowItAtAComponentBoundary) {
  struct Case {
    const char *exclusion;
    bool folder;
    const char *name;
    bool covered;
  };
  const Case cases[] = {
      {"C:\\a", true, "C:\\a\\x", true},
      {"C:\\a\\", true, "C:\\a\\x", true},
      {"C:\\a", true, "C:\\ab\\x", false}, // a substring test would take it
      {"C:\\a\\", true, "C:\\ab\\x", false},
      {"C:\\a", true, "C:\\a", true},
      {"C:\\A\\B", true, "c:\\a\\b\\deep\\er\\file.txt", true}, // case ignored
      {"C:\\Ä\\", true, "C:\\ä\\x", true},                      // also outside ASCII
      {"C:\\a\\b", true, "C:\\x\\a\\b\\c", false},              // a prefix, not anywhere
      {"C:\\", true, "C:\\anything\\at\\all", true},
      {"C:\\", true, "D:\\x", false},
      {"C:\\a\\f.txt", false, "C:\\A\\F.TXT", true},
      {"C:\\a\\f.txt", false, "C:\\a\\f.txt.bak", false},
      {"C:\\a\\f", false, "C:\\a\\f\\g", false}, // a file covers only itself
      {"", true, "C:\\a", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ExclusionCoversName(c.exclusion, c.folder, c.name), c.covered)
        << c.exclusion << " / " << c.name;
}

TEST(ExclusionRules, DriveLetters) {
  EXPECT_TRUE(SameDriveLetter('c', 'C'));
  EXPECT_TRUE(SameDriveLetter('D', 'D'));
  EXPECT_FALSE(SameDriveLetter('C', 'D'));
  // Zero is no drive letter, so two unset letters do not count as the same drive.
  EXPECT_FALSE(SameDriveLetter(0, 0));
}

// The text is bytes / 1024 rounded down, plus one, with commas between thousands: 1234567 / 1024
// gives 1205, shown as 1,206 KB. An exact multiple therefore also goes one up, as 1024 does to 2
// KB.
TEST(ExclusionRules, SizeInKB) {
  const std::pair<uint64_t, const char *> cases[] = {
      {0, "1 KB"},
      {1023, "1 KB"},
      {1024, "2 KB"},
      {1234567, "1,206 KB"},
      {1023ull * 1024, "1,024 KB"},
      {1ull << 40, "1,073,741,825 KB"},
  };
  for (auto [bytes, text] : cases)
    EXPECT_EQ(FormatSizeInKB(bytes), text) << bytes;
}

// The letters come in the fixed order RHSACE whatever flags are combined, and the directory flag
// adds none.
TEST(ExclusionRules, AttributeLetters) {
  EXPECT_EQ(AttributeLetters(0), "");
  EXPECT_EQ(AttributeLetters(kFileReadOnly | kFileHidden | kFileSystem | kFileArchive |
                             kFileCompressed | kFileEncrypted | kFileDirectory),
            "RHSACE");
  EXPECT_EQ(AttributeLetters(kFileEncrypted | kFileHidden), "HE");
}

} // namespace
