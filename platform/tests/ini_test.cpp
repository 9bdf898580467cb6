// Tests of ini reads and writes: Windows' matching, lengths, numbers, encodings, safe writes.
#include "platform/ini.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"

namespace fs = std::filesystem;
using namespace plat::ini;

namespace {

void write_file(const fs::path &p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string utf16_file(std::string_view utf8) {
  const auto b = plat::text::utf8_to_utf16le(utf8);
  return "\xFF\xFE" + std::string(b.begin(), b.end());
}

ino_t inode(const fs::path &p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_ino;
}

class IniTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("ini_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  fs::path dir_;
};

const char *const kSample = "; settings of the product\r\n"
                            "[Setting]\r\n"
                            "Products = Duplora Pro  \r\n"
                            "VolumeLabel=\"QT718\"\r\n"
                            "Quoted='a b'\r\n"
                            "HalfQuoted=\"abc\r\n"
                            "Empty=\r\n"
                            "NoEquals\r\n"
                            "  Spaced Key  =  v = w  \r\n"
                            "Dup=first\r\n"
                            "Dup=second\r\n"
                            ";Commented=1\r\n"
                            "\r\n"
                            "[ WAIK ]\r\n"
                            "PE20=http://example.invalid/pe20\r\n"
                            "[setting]\r\n"
                            "Later=x\r\n"
                            "[Other]\r\n"
                            "Num=12abc\r\n";

TEST_F(IniTest, ReadsWithWindowsRules) {
  const fs::path f = dir_ / "Sample.ini";
  write_file(f, kSample);
  struct Case {
    const char *section, *key, *def, *expected;
    uint32_t error;
  } cases[] = {
      {"Setting", "Products", "d", "Duplora Pro", 0},
      {"SETTING", "products", "d", "Duplora Pro", 0},
      {"Setting", "VolumeLabel", "d", "QT718", 0},
      {"Setting", "Quoted", "d", "a b", 0},
      {"Setting", "HalfQuoted", "d", "\"abc", 0},
      {"Setting", "Empty", "d", "", 0},
      {"Setting", "NoEquals", "d", "", 0},
      {"Setting", "spaced key", "d", "v = w", 0},
      {"Setting", "Dup", "d", "first", 0},
      {"waik", "PE20", "d", "http://example.invalid/pe20", 0},
      {"Setting", "Later", "d", "d", 2},         // only the first [Setting] counts
      {"Setting", ";Commented", "d", "d", 2},    // comments are no keys
      {"Setting", "Missing", "def  ", "def", 2}, // the default loses trailing blanks
      {"Nope", "Products", "", "", 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    std::string out = "junk";
    const uint32_t n = get_string(f, c.section, c.key, c.def, out);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(n, std::string_view(c.expected).size());
    EXPECT_EQ(plat::last_error(), c.error);
  }
  std::string out;
  EXPECT_EQ(get_string(dir_ / "none.ini", "Setting", "Products", "dflt", out), 4u);
  EXPECT_EQ(out, "dflt");
  EXPECT_EQ(plat::last_error(), 2u);
  EXPECT_EQ(get_string(f, "Setting", "Products"), "Duplora Pro");
}

TEST_F(IniTest, CapacityCutsAsWindows) {
  const fs::path f = dir_ / "Cut.ini";
  write_file(f, "\xEF\xBB\xBF[S]\r\nv=Duplora Pro\r\nj=\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n"
                "e=a\xF0\x9F\x98\x80\r\n[WAIK]\r\n[Other]\r\n");
  struct Case {
    const char *key;
    uint32_t capacity;
    const char *expected;
    uint32_t error;
  } cases[] = {
      {"v", 12, "Duplora Pro", 0},
      {"v", 11, "Duplora Pr", 234},
      {"v", 2, "D", 234},
      {"v", 1, "", 234},
      {"v", 0, "", 234},
      {"j", 4, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 0}, // three units, not nine bytes
      {"j", 3, "\xE6\x97\xA5\xE6\x9C\xAC", 234},
      {"e", 4, "a\xF0\x9F\x98\x80", 0}, // a surrogate pair counts two
      {"e", 3, "a", 234},               // and is never split
      {"missing", 4, "dfl", 234},       // the default is cut the same way
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.capacity));
    std::string out;
    const uint32_t n = get_string(f, "S", c.key, "dflt", out, c.capacity);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(n, plat::text::utf8_to_utf16(c.expected).size());
    EXPECT_EQ(plat::last_error(), c.error);
  }

  // Lists: "S\0WAIK\0Other\0" is 13 units and needs 14 with the list's final NUL.
  const std::string all("S\0WAIK\0Other\0", 13);
  struct ListCase {
    uint32_t capacity;
    std::string expected;
  } lists[] = {
      {14, all},
      {100, all},
      {13, std::string("S\0WAIK\0Othe", 11)}, // capacity - 2 units, the last name cut
      {8, std::string("S\0WAIK", 6)},
      {3, std::string("S")},
      {2, ""},
      {0, ""},
  };
  for (const auto &c : lists) {
    SCOPED_TRACE(c.capacity);
    std::string out;
    EXPECT_EQ(get_section_names(f, out, c.capacity), c.expected.size());
    EXPECT_EQ(out, c.expected);
  }
  std::string out;
  EXPECT_EQ(get_key_names(f, "s", out, 5), 3u);
  EXPECT_EQ(out, std::string("v\0j", 3));
}

TEST_F(IniTest, IntegersAsWindowsParsesThem) {
  const fs::path f = dir_ / "Int.ini";
  write_file(f, "[N]\na=12abc\nb=abc\nc=-5\nd=+7\ne=0x10\nf=   42   \ng=\nh=4294967297\n"
                "i=\"15\"\nj=- 3\nk=2147483648\n");
  struct Case {
    const char *key;
    int expected;
  } cases[] = {
      {"a", 12},
      {"b", 0},
      {"c", -5},
      {"d", 7},
      {"e", 0},
      {"f", 42},
      {"g", 99},
      {"h", 1},
      {"i", 15},
      {"j", 0},
      {"k", static_cast<int>(0x80000000u)},
      {"missing", 99},
  };
  for (const auto &c : cases)
    EXPECT_EQ(get_int(f, "N", c.key, 99), c.expected) << c.key;
  EXPECT_EQ(get_int(dir_ / "none.ini", "N", "a", -1), -1);
}

TEST_F(IniTest, SectionsAndKeysEnumerate) {
  const fs::path f = dir_ / "Sample.ini";
  write_file(f, kSample);
  std::string out;
  get_section_names(f, out);
  EXPECT_EQ(split_list(out), (std::vector<std::string>{"Setting", "WAIK", "Other"}));
  get_key_names(f, "setting", out);
  EXPECT_EQ(split_list(out),
            (std::vector<std::string>{"Products", "VolumeLabel", "Quoted", "HalfQuoted", "Empty",
                                      "NoEquals", "Spaced Key", "Dup"}));
  get_section(f, "Setting", out);
  EXPECT_EQ(split_list(out),
            (std::vector<std::string>{"Products=Duplora Pro", "VolumeLabel=\"QT718\"",
                                      "Quoted='a b'", "HalfQuoted=\"abc", "Empty=", "NoEquals",
                                      "Spaced Key=v = w", "Dup=first", "Dup=second"}));
  EXPECT_EQ(get_key_names(f, "Nope", out), 0u);
  EXPECT_EQ(out, "");
  EXPECT_EQ(plat::last_error(), 2u);
}

// Every write below touches only its own lines; the expected file is spelled out in full.
TEST_F(IniTest, WritesKeepTheRestOfTheFile) {
  const fs::path f = dir_ / "Prefs.ini";
  write_file(f, "; keep me\r\n[A]\r\nx = 1 \r\n;note\r\n\r\n[B]\r\ny=2\r\n\r\n");
  ASSERT_TRUE(write_string(f, "a", "X", "10").ok());         // keeps the key's spelling
  ASSERT_TRUE(write_string(f, "A", "new", "v").ok());        // after ;note, before the blank
  ASSERT_TRUE(write_string(f, "C", "z", "3").ok());          // new section at the end
  ASSERT_TRUE(write_string(f, "B", "y", std::nullopt).ok()); // key deleted
  ASSERT_TRUE(write_string(f, "B", "gone", std::nullopt).ok());
  EXPECT_EQ(fixture::file_contents(f),
            "; keep me\r\n[A]\r\nx=10\r\n;note\r\nnew=v\r\n\r\n[B]\r\n\r\n"
            "[C]\r\nz=3\r\n");
  ASSERT_TRUE(write_string(f, "b", std::nullopt, std::nullopt).ok()); // section deleted
  EXPECT_EQ(fixture::file_contents(f),
            "; keep me\r\n[A]\r\nx=10\r\n;note\r\nnew=v\r\n\r\n[C]\r\nz=3\r\n");

  // Writing the value that is already there changes nothing, not even the inode.
  const ino_t before = inode(f);
  ASSERT_TRUE(write_string(f, "A", "x", "10").ok());
  EXPECT_EQ(inode(f), before);

  ASSERT_TRUE(write_section(f, "a", {"p=1", "q=2"}).ok());
  EXPECT_EQ(fixture::file_contents(f), "; keep me\r\n[A]\r\np=1\r\nq=2\r\n\r\n[C]\r\nz=3\r\n");
  ASSERT_TRUE(write_section(f, "D", {"r=4"}).ok());
  EXPECT_EQ(fixture::file_contents(f),
            "; keep me\r\n[A]\r\np=1\r\nq=2\r\n\r\n[C]\r\nz=3\r\n[D]\r\nr=4\r\n");

  // LF-only files get LF lines; a last line without its end gets one before new lines.
  const fs::path lf = dir_ / "Lf.ini";
  write_file(lf, "[A]\nx=1");
  ASSERT_TRUE(write_string(lf, "A", "y", "2").ok());
  EXPECT_EQ(fixture::file_contents(lf), "[A]\nx=1\ny=2\n");

  // Line breaks would forge other lines: refused, the file untouched.
  const std::string kept = fixture::file_contents(f);
  EXPECT_EQ(write_string(f, "A", "k", "v\r\n[Evil]").error().code, 87u);
  EXPECT_EQ(write_string(f, "A", "k\n", "v").error().code, 87u);
  EXPECT_EQ(write_string(f, "A]\n[B", "k", "v").error().code, 87u);
  EXPECT_EQ(write_section(f, "A", {"a=1\nb=2"}).error().code, 87u);
  EXPECT_EQ(fixture::file_contents(f), kept);

  // No temporary file is left behind.
  int entries = 0;
  for (const auto &e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST_F(IniTest, NewFilesAndMissingFolders) {
  const fs::path f = dir_ / "New.ini";
  ASSERT_TRUE(write_string(f, "WelcomeReel", "ProductReg", "\xE8\xA1\xA8").ok());
  // A new file is ANSI: CP932 bytes, no mark.
  EXPECT_EQ(fixture::file_contents(f), "[WelcomeReel]\r\nProductReg=\x95\x5C\r\n");
  EXPECT_EQ(get_string(f, "welcomereel", "productreg"), "\xE8\xA1\xA8");
  // Deleting from a missing file creates nothing.
  ASSERT_TRUE(write_string(dir_ / "Absent.ini", "A", "b", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(dir_ / "Absent.ini"));
  EXPECT_EQ(write_string(dir_ / "no" / "such.ini", "A", "b", "c").error().code, 3u);
}

TEST_F(IniTest, Utf16FilesStayUtf16) {
  const fs::path f = dir_ / "Wide.ini";
  const std::string original =
      utf16_file("[Setting]\r\nName=\xE6\x97\xA5\xE6\x9C\xAC\r\n;\xE3\x81\x82\r\n");
  write_file(f, original);
  EXPECT_EQ(get_string(f, "SETTING", "name"), "\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_TRUE(write_string(f, "Setting", "Added", "\xF0\x9F\x98\x80").ok());
  EXPECT_EQ(fixture::file_contents(f),
            original + utf16_file("Added=\xF0\x9F\x98\x80\r\n").substr(2));
  ASSERT_TRUE(write_string(f, "Setting", "Name", "x").ok());
  EXPECT_EQ(fixture::file_contents(f),
            utf16_file("[Setting]\r\nName=x\r\n;\xE3\x81\x82\r\nAdded=\xF0\x9F\x98\x80\r\n"));
  std::string out;
  get_section_names(f, out);
  EXPECT_EQ(split_list(out), std::vector<std::string>{"Setting"});
  // A final odd byte is kept as it was.
  write_file(f, original + "X");
  ASSERT_TRUE(write_string(f, "Setting", "Name", "y").ok());
  EXPECT_EQ(fixture::file_contents(f).back(), 'X');
  EXPECT_EQ(get_string(f, "Setting", "Name"), "y");
}

// A UTF-16 file of odd length, its last line a key without a line end: whatever is written
// after that line reads back, the key on it keeps its value, and the lone byte stays last.
TEST_F(IniTest, Utf16FilesOfOddLengthTakeWritesAfterTheirLastLine) {
  const fs::path f = dir_ / "Odd.ini";
  struct Case {
    const char *section, *key, *value;
  } cases[] = {
      {"Setting", "Added", "1"}, // a new key after the last one of its section
      {"Other", "New", "2"},     // a new section at the end
      {"Setting", "Last", "3"},  // the last line itself
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.section) + "\\" + c.key);
    write_file(f, utf16_file("[Setting]\r\nName=a\r\nLast=z") + "X");
    ASSERT_TRUE(write_string(f, c.section, c.key, c.value).ok());
    EXPECT_EQ(get_string(f, c.section, c.key), c.value);
    EXPECT_EQ(get_string(f, "Setting", "Name"), "a");
    if (std::string(c.key) != "Last") {
      EXPECT_EQ(get_string(f, "Setting", "Last"), "z");
    }
    const std::string bytes = fixture::file_contents(f);
    ASSERT_EQ(bytes.size() % 2, 1u);
    EXPECT_EQ(bytes.back(), 'X');
  }
}

TEST_F(IniTest, Utf8WithMarkAndAnsiFiles) {
  const fs::path u8 = dir_ / "Utf8.ini";
  write_file(u8, "\xEF\xBB\xBF[S]\r\nk=\xC3\xA9t\xC3\xA9\r\n");
  EXPECT_EQ(get_string(u8, "S", "k"), "\xC3\xA9t\xC3\xA9");
  ASSERT_TRUE(write_string(u8, "S", "n", "\xE6\x97\xA5").ok());
  EXPECT_EQ(fixture::file_contents(u8),
            "\xEF\xBB\xBF[S]\r\nk=\xC3\xA9t\xC3\xA9\r\nn=\xE6\x97\xA5\r\n");

  // CP932: 0x95 0x5C is one character whose second byte looks like '\'. 0xED 0x40 is a
  // character CP932 also spells 0xFA 0x5C; the line holding it must keep its own bytes.
  const fs::path ansi = dir_ / "Ansi.ini";
  const std::string original = "[\x95\x5C]\r\nname=\x95\x5C\x8E\xA6\r\nold=\xED\x40\r\n";
  write_file(ansi, original);
  EXPECT_EQ(get_string(ansi, "\xE8\xA1\xA8", "name"), "\xE8\xA1\xA8\xE7\xA4\xBA");
  EXPECT_EQ(get_string(ansi, "\xE8\xA1\xA8", "old"), "\xE7\xBA\x8A");
  ASSERT_TRUE(write_string(ansi, "\xE8\xA1\xA8", "euro", "\xE2\x82\xAC\xE8\xA1\xA8").ok());
  EXPECT_EQ(fixture::file_contents(ansi), original + "euro=?\x95\x5C\r\n"); // no euro sign in CP932
}

TEST_F(IniTest, ConcurrentWritersLoseNothing) {
  const fs::path f = dir_ / "Busy.ini";
  constexpr int kEach = 25;
  auto writer = [&](const std::string &prefix, int *failures) {
    for (int i = 0; i < kEach; ++i)
      if (!write_string(f, "S", prefix + std::to_string(i), std::to_string(i)).ok())
        ++*failures;
  };
  int fa = 0, fb = 0;
  std::thread a(writer, "a", &fa), b(writer, "b", &fb);
  a.join();
  b.join();
  EXPECT_EQ(fa + fb, 0);
  std::string out;
  get_key_names(f, "S", out);
  EXPECT_EQ(split_list(out).size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(get_int(f, "S", "a" + std::to_string(i), -1), i);
    EXPECT_EQ(get_int(f, "S", "b" + std::to_string(i), -1), i);
  }
}

} // namespace
