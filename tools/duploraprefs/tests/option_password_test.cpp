// Tests of the options tool's password (a salted slow hash, never the password) and of its
// command line.
#include "tools/duploraprefs/option_password.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "tools/duploraprefs/option_values.h"
#include "tools/duploraprefs/prefs_app.h"

namespace {

// Two hashes of one password differ, so comparing stored texts can never tell whether an entry is
// right; only VerifyOptionPassword, which takes the entry and the stored text, can.
TEST(OptionPassword, StoredAsASaltedHashThatOnlyTheRightEntryMatches) {
  const auto a = HashOptionPassword("Secret12");
  const auto b = HashOptionPassword("Secret12");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "each hash has its own salt";
  // Searching backwards from position 0 can only match at the very start, so this is a prefix test
  // on the stored format.
  EXPECT_EQ(a->rfind("pbkdf2-sha256$200000$", 0), 0u);
  EXPECT_EQ(a->find("Secret12"), std::string::npos);
  EXPECT_TRUE(VerifyOptionPassword("Secret12", *a));
  EXPECT_TRUE(VerifyOptionPassword("Secret12", *b));
  EXPECT_FALSE(VerifyOptionPassword("secret12", *a)) << "letter case counts";
  EXPECT_FALSE(VerifyOptionPassword("", *a));
  // Stored texts that are no hash never match, the clear password included.
  for (const std::string &stored : std::vector<std::string>{
           "Secret12", "", "pbkdf2-sha256$10$00112233445566778899aabbccddeeff$00",
           "pbkdf2-sha256$999999999$0011223344556677$" + std::string(64, '0'),
           "md5$1000$0011223344556677$" + std::string(64, '0')}) {
    // Each text must fail both as a format and as a match. The first one equals the entry letter
    // for letter and still must not open the options.
    EXPECT_FALSE(IsOptionPasswordHash(stored)) << stored;
    EXPECT_FALSE(VerifyOptionPassword("Secret12", stored)) << stored;
  }
}

// Cleaning stops at the first character that is not an ASCII letter or digit instead of skipping
// it: "ab-c" gives "ab", not "abc". It also cuts at eight characters, and an entry with no leading
// letter or digit becomes empty.
TEST(OptionPassword, EntryKeepsItsLeadingLettersAndDigits) {
  EXPECT_EQ(CleanPasswordEntry("abc123"), "abc123");
  EXPECT_EQ(CleanPasswordEntry("ab-c"), "ab");
  EXPECT_EQ(CleanPasswordEntry("パス"), "");
  EXPECT_EQ(CleanPasswordEntry("abcdefghij"), "abcdefgh");
}

TEST(OptionPassword, WrittenAndReadUnderTheOptionsKey) {
  const auto dir = fixture::fresh_dir("prefs_password_store");
  plat::Machine machine;
  machine.time_scale = 0;
  ASSERT_TRUE(fixture::write_machine_folder(dir / "machine", machine).ok());
  fixture::OnMachine on(dir / "machine");
  // With nothing stored yet the reader gives an empty optional, which a caller can tell apart from
  // a stored text.
  EXPECT_FALSE(ReadOptionPassword().has_value());
  ASSERT_EQ(WriteOptionPassword("pw1"), 1);
  const auto stored = ReadOptionPassword();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(VerifyOptionPassword("pw1", *stored));
  EXPECT_EQ(stored->find("pw1"), std::string::npos);
}

// With no arguments the options page (other) is on. /BACKUP or /CDDVD:E alone turns it off, and
// /OTHER brings it back beside /BACKUP. Note that for_winpe has no slash.
TEST(PrefsCommandLine, SwitchesAsTheToolFindsThem) {
  struct Case {
    std::vector<std::string> args;
    // The rows below fill these flags by position, so their order here must match the rows.
    bool other, autoSave, backup, forWinPE;
  } cases[] = {
      {{}, true, false, false, false},
      {{"/AUTO"}, true, true, false, false},
      {{"/auto"}, true, false, false, false}, // only in the case shown
      {{"for_winpe"}, true, false, false, true},
      {{"/BACKUP"}, false, false, true, false},
      {{"/BACKUP", "/OTHER"}, true, false, true, false},
      {{"/CDDVD:E"}, false, false, false, false},
  };
  for (const auto &c : cases) {
    const PrefsCommandLine line = ParsePrefsCommandLine(c.args);
    EXPECT_EQ(line.other, c.other);
    EXPECT_EQ(line.autoSave, c.autoSave);
    EXPECT_EQ(line.backup, c.backup);
    EXPECT_EQ(line.forWinPE, c.forWinPE);
  }
  // The letter after the colon is taken as the drive, and the same switch sets cdDvd.
  EXPECT_EQ(ParsePrefsCommandLine({"/CDDVD:E"}).cdDvdLetter, 'E');
  EXPECT_TRUE(ParsePrefsCommandLine({"/CDDVD:E"}).cdDvd);
}

} // namespace
