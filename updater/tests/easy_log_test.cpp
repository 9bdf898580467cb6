// Tests of the update checker's log: file and line format in CP932, cuts, folders, months.
#include "updater/easy_log.h"

#include <regex>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "updater/tests/scout_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string FromCp932(const std::string &bytes) {
  auto text = plat::text::cp932_to_utf8(bytes);
  return text ? *text : std::string();
}

// A log whose clock the test sets.
class ClockedLog : public CEasyLog {
public:
  plat::SystemTime now;

protected:
  plat::SystemTime Now() const override { return now; }
};

TEST(EasyLogTest, MonthlyFileHoldsStampedCp932Lines) {
  fixture::ScoutMachine machine("log_format");
  const plat::SystemTime before = plat::now_local();
  GetEasyLog().Write("「情報」アップデータを開始します。");
  GetEasyLog().Write("%s : %d", "【失敗】ネットワーク接続エラー", 21);
  GetEasyLog().Write("%s", "100% done\nnext");
  if (plat::now_local().month != before.month)
    GTEST_SKIP() << "the month changed while writing";

  char name[32];
  std::snprintf(name, sizeof name, "Auto-%04d-%02d.log", before.year, before.month);
  const fs::path file = machine.log_dir() / name;
  EXPECT_EQ(GetEasyLog().CurrentFile(), file);
  const std::string raw = fixture::read_file(file);
  // CP932 bytes of "「情報」" (no UTF-8 anywhere in the file).
  EXPECT_EQ(raw.find("\x81\x75\x8F\xEE\x95\xF1\x81\x76"), 22u) << raw;
  EXPECT_FALSE(plat::text::is_valid_utf8(raw));
  const std::regex lines(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\t「情報」アップデータを開始します。\r\n)"
      R"(\[[-0-9 :]{19}\]\t【失敗】ネットワーク接続エラー : 21\r\n)"
      R"(\[[-0-9 :]{19}\]\t100% done\r\nnext\r\n)");
  EXPECT_TRUE(std::regex_match(FromCp932(raw), lines)) << FromCp932(raw);
}

TEST(EasyLogTest, LongMessagesAreCutAndStillEndTheLine) {
  fixture::ScoutMachine machine("log_cut");
  // 4094 ASCII bytes and then a three-byte character that does not fit the 4095 bytes.
  GetEasyLog().Write("%s", (std::string(4094, 'a') + "情" + "tail").c_str());
  auto lines = machine.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].find('\t') + 1), std::string(4094, 'a'));
  EXPECT_EQ(fixture::read_file(GetEasyLog().CurrentFile()).substr(22 + 4094), "\r\n");
}

TEST(EasyLogTest, FolderWithAndWithoutSeparatorIsTheSame) {
  fixture::ScoutMachine machine("log_folder");
  struct Case {
    std::string given;
    std::string folder;
  } cases[] = {
      {machine.log_dir().string(), machine.log_dir().string() + "/"},
      {machine.log_dir().string() + "/", machine.log_dir().string() + "/"},
      {"C:\\Logs", "C:\\Logs\\"},
      {"C:\\Logs\\", "C:\\Logs\\"},
  };
  for (const auto &c : cases) {
    SetLogFolder(c.given);
    EXPECT_EQ(GetEasyLog().Folder(), c.folder) << c.given;
  }
  // A drive-letter folder is served by the machine's volume, and made on the first line.
  GetEasyLog().Write("into C:");
  EXPECT_EQ(GetEasyLog().CurrentFile().parent_path(), machine.dir() / "sysroot" / "Logs");
  EXPECT_TRUE(fs::exists(GetEasyLog().CurrentFile()));
}

TEST(EasyLogTest, FirstLineOfAMonthStartsItsFile) {
  fixture::ScoutMachine machine("log_month");
  ClockedLog log;
  SetLogFolder(machine.log_dir().string());
  log.now = plat::SystemTime{2025, 1, 5, 31, 23, 59, 59, 0};
  log.Write("last of January");
  log.now = plat::SystemTime{2025, 2, 6, 1, 0, 0, 0, 0};
  log.Write("first of February");
  EXPECT_EQ(FromCp932(fixture::read_file(machine.log_dir() / "Auto-2025-01.log")),
            "[2025-01-31 23:59:59]\tlast of January\r\n");
  EXPECT_EQ(FromCp932(fixture::read_file(machine.log_dir() / "Auto-2025-02.log")),
            "[2025-02-01 00:00:00]\tfirst of February\r\n");
}

TEST(EasyLogTest, AnsiConversions) {
  std::string ansi = "untouched";
  EXPECT_FALSE(Utf8ToAnsi("\xC3\x28", ansi));
  EXPECT_EQ(ansi, "untouched");
  ASSERT_TRUE(Utf8ToAnsi("あｱé", ansi));
  EXPECT_EQ(ansi, "\x82\xA0\xB1?"); // é has no CP932 form
  ASSERT_TRUE(Utf8ToAnsi("", ansi));
  EXPECT_EQ(ansi, "");

  // The line buffer holds 519 bytes of CP932: ASCII and half-width katakana take one, other
  // characters two; a cut never splits a character.
  struct Case {
    std::string text;
    size_t kept_bytes; // of the UTF-8 result
  } cases[] = {
      {std::string(600, 'a'), 519},
      {std::string(519, 'a'), 519},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i)
           s += "情";
         return s;
       }(),
       259 * 3},
      {[] {
         std::string s;
         for (int i = 0; i < 600; ++i)
           s += "ｱ";
         return s;
       }(),
       519 * 3},
      {"a" +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i)
               s += "情";
             return s;
           }(),
       1 + 259 * 3},
  };
  for (const auto &c : cases) {
    const std::string cut = WideToAnsi(c.text);
    EXPECT_EQ(cut.size(), c.kept_bytes);
    EXPECT_TRUE(plat::text::is_valid_utf8(cut));
    EXPECT_EQ(c.text.rfind(cut, 0), 0u);
  }
}

} // namespace
