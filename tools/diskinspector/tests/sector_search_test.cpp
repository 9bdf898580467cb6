// The sector search: input checks, patterns, hits within and across sectors and blocks, pause
// and resume, unreadable blocks and the result file.
#include <gtest/gtest.h>

#include <mutex>

#include "di_test_util.h"
#include "tools/diskinspector/sector_search.h"

namespace {

namespace fs = std::filesystem;
using ditest::Answers;
using ditest::file_bytes;
using sktest::TestMachine;

TEST(SearchInput, Checks) {
  struct Case {
    const char *text;
    SearchMode mode;
    bool ok;
    const char *kept;
    const char *message;
  };
  const Case cases[] = {
      {"", kSearchAscii, false, "", "検索する文字/値を入力してください。"},
      {"abc", kSearchAscii, true, "abc", ""},
      {"0123456789abcdefFF", kSearchHex, true, "0123456789abcdef", ""},
      {"12G4", kSearchHex, false, "12G4", "入力文字が不正です。"},
      {"0123456789abcdef\xE3\x81\x82", kSearchHex, true, "0123456789abcdef", ""},
  };
  for (const Case &c : cases) {
    const SearchInput in = CheckSearchInput(c.text, c.mode);
    EXPECT_EQ(in.ok, c.ok) << c.text;
    EXPECT_EQ(in.text, c.kept) << c.text;
    EXPECT_EQ(in.message, c.message) << c.text;
  }
}

TEST(SearchPattern, Modes) {
  struct Case {
    const char *text;
    SearchMode mode;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"1A2B3C", kSearchHex, {0x1A, 0x2B, 0x3C}},
      {"ABC", kSearchHex, {0x0A, 0xBC}},
      {"0", kSearchHex, {0x00}},
      {"AB", kSearchUnicode, {0x41, 0x00, 0x42, 0x00}},
      {"AB", kSearchAscii, {0x41, 0x42}},
      {"日本", kSearchAscii, {0x93, 0xFA, 0x96, 0x7B}},
      {"日", kSearchUnicode, {0xE5, 0x65}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(BuildSearchPattern(c.text, c.mode), c.bytes) << c.text;
}

class RecordingView : public SearchView {
public:
  void AppendResult(const std::string &text) override {
    std::lock_guard lock(mutex);
    box += text;
    if (onResult)
      onResult();
  }
  void ShowFields(const SearchFields &f) override {
    std::lock_guard lock(mutex);
    fields = f;
  }
  void SetButtons(bool, bool) override {}
  std::mutex mutex;
  std::string box;
  SearchFields fields;
  std::function<void()> onResult;
};

// A disk of 3000 sectors with hits placed where the block and sector rules matter.
class Search : public ::testing::Test {
protected:
  void SetUp() override {
    m.add_blank(3000 * 512);
    auto put = [&](uint64_t offset, const std::string &bytes) {
      sktest::write_bytes(m.image(0), offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    };
    put(5 * 512 + 10, "QX");
    put(5 * 512 + 200, "QX");
    put(6 * 512 + 511, "QX");    // across two sectors of one block
    put(1024 * 512 - 1, "QX");   // across the first block boundary: not found
    put(2000 * 512 + 3, "QQQ");  // overlapping two-byte hits
    put(2999 * 512 + 100, "QX"); // on the last sector
    m.disk(0).faults.push_back({plat::Fault::Op::Read, 2500, 2500, plat::kCrc});
    put(2600 * 512, "QX"); // in the unreadable third block
    m.activate();
  }

  std::string Run(uint64_t first, const std::string &text, RecordingView &view) {
    SectorSearch search(0, 512, first, 2999, text, kSearchAscii, &view);
    search.Start();
    search.Wait();
    EXPECT_TRUE(search.finished());
    return search.results();
  }

  TestMachine m{"di_search"};
};

TEST_F(Search, HitsBySectorAndOffset) {
  Answers answers;
  RecordingView view;
  const std::string hits = Run(0, "QX", view);
  EXPECT_EQ(hits, "セクター:5,オフセット:10\r\n"
                  "セクター:5,オフセット:200\r\n"
                  "セクター:6,オフセット:511\r\n");
  // The third block (2048-2999) holds the unreadable sector 2500: its hit is not found, and
  // the end says how much could not be searched.
  const std::string end =
      "検索が終了しました。\n読み込みエラーのため検索できなかったセクター : 952";
  EXPECT_EQ(view.box, hits + end);
  EXPECT_EQ(answers.texts(), std::vector<std::string>{end});
  EXPECT_EQ(view.fields.lastSector, 2999u);
  EXPECT_EQ(view.fields.percent, 100) << "a finished search is at 100 %";
  EXPECT_EQ(view.fields.timeLeft, "00 : 00 : 00");

  RecordingView q;
  EXPECT_EQ(Run(1024, "QQ", q), "セクター:2000,オフセット:3\r\nセクター:2000,オフセット:4\r\n");
  RecordingView last;
  EXPECT_EQ(Run(2999, "QX", last), "セクター:2999,オフセット:100\r\n");
  EXPECT_EQ(last.fields.currentSector, 2999u);
  EXPECT_EQ(last.box, "セクター:2999,オフセット:100\r\n検索が終了しました。")
      << "every sector was read";
  EXPECT_EQ(last.fields.percent, 100);
}

TEST_F(Search, PauseAndResumeFindTheSameHits) {
  RecordingView plain;
  const std::string expected = Run(0, "QX", plain);
  // Each pause answers its question and then its "検索を停止しました。" box.
  Answers answers(std::vector<plat::Answer>(40, plat::Answer::Yes));
  RecordingView view;
  SectorSearch search(0, 512, 0, 2999, "QX", kSearchAscii, &view);
  // Pause on every hit: the worker stops right after it and resumes from the next byte, with
  // its blocks where they were, so the "QX" across the first block boundary stays unfound.
  view.onResult = [&] { search.OnPause(); };
  search.Start();
  int resumes = 0;
  while (true) {
    search.Wait();
    if (search.finished())
      break;
    ASSERT_LT(++resumes, 100);
    search.OnResume();
  }
  EXPECT_EQ(search.results(), expected);
  EXPECT_EQ(resumes, 3) << "one pause after each hit";
}

TEST_F(Search, ResultFile) {
  RecordingView view;
  SectorSearch search(0, 512, 0, 2999, "QX", kSearchAscii, &view);
  search.Start();
  search.Wait();
  Answers answers;
  EXPECT_FALSE(search.SaveSearchResults((m.dir() / "hits.doc").string()));
  EXPECT_EQ(answers.texts(), std::vector<std::string>{"拡張子が間違っています。"});
  const fs::path file = m.dir() / "hits.TXT";
  ASSERT_TRUE(search.SaveSearchResults(file.string()));
  const auto bytes = file_bytes(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  auto run = fixture::run_tool({"iconv", "-f", "UTF-16", "-t", "UTF-8", file.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "検索文字列 : QX\r\n"
                        "セクター:5,オフセット:10\r\n"
                        "セクター:5,オフセット:200\r\n"
                        "セクター:6,オフセット:511\r\n");
  EXPECT_EQ(answers.texts().back(), "ファイルを出力しました。");
}

} // namespace
