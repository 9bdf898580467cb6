// The sector read check: list rows, block reads with a sector-by-sector fall-back, statuses and
// the close handling.
#include <gtest/gtest.h>

#include <mutex>

#include "di_test_util.h"
#include "tools/diskinspector/read_check.h"

namespace {

using ditest::Answers;
using sktest::TestMachine;

// Keeps the calls in the order they arrive, so a test can compare a whole sequence and not just
// the last value. Writes take the mutex, while the tests read the vectors without it, after the
// call that fills them has returned.
class RecordingView : public ReadCheckView {
public:
  void AppendLog(const std::string &line) override {
    std::lock_guard lock(mutex);
    log.push_back(line);
  }
  void SetProgress(int percent) override {
    std::lock_guard lock(mutex);
    progress.push_back(percent);
  }
  void SetSectorText(const std::string &text) override {
    std::lock_guard lock(mutex);
    sectorTexts.push_back(text);
  }
  void SetTimeLeft(const std::string &text) override {
    std::lock_guard lock(mutex);
    timeLeft.push_back(text);
  }
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<int> progress;
  std::vector<std::string> sectorTexts;
  std::vector<std::string> timeLeft;
};

// A row for sectors [start, start + length) of disk 0, as the list would hold it.
ReadCheckRow RowOf(uint64_t start, uint64_t length, const std::string &drive = "") {
  // Offsets and lengths in a partition entry are bytes, so both sector numbers are multiplied by
  // 512: RowOf(100, 100) starts at byte 51200 and is 51200 bytes long. The helper does not fit
  // disks with another sector size.
  ReadCheckRow row;
  row.drive = drive;
  row.entry.PartitionStyle = SK_PARTITION_STYLE_MBR;
  row.entry.StartingOffset = static_cast<int64_t>(start * 512);
  row.entry.PartitionLength = static_cast<int64_t>(length * 512);
  return row;
}

// The status and the stop flag are globals shared by the check, the close handling and the tests.
// Clearing them before and after each test keeps a cancelled or failed check from deciding the
// result of the next one.
class ReadCheck : public ::testing::Test {
protected:
  void SetUp() override {
    ReadCheckStatus = 0;
    ReadCheckStop = 0;
  }
  void TearDown() override {
    ReadCheckStatus = 0;
    ReadCheckStop = 0;
  }
};

TEST_F(ReadCheck, ListRows) {
  TestMachine m("di_check_rows");
  const int d0 = m.add_image(sktest::mbr_with_logicals());
  const int d1 = m.add_image(sktest::windows_gpt());
  m.volume('C', d0, 1);
  m.activate();
  const DiskSurvey s = SurveyDisks();

  const auto mbr = FillReadCheckList(s, d0);
  // An assertion that ends the test, because the rows below are indexed directly.
  ASSERT_GE(mbr.size(), 6u);
  EXPECT_EQ(mbr[0].drive, "C:*");
  EXPECT_EQ(mbr[0].fileSystem, "NTFS [0x07]") << "an unformatted entry is named by its type";
  EXPECT_EQ(mbr[0].sizeMb, "8 MB");
  EXPECT_EQ(mbr[0].usedMb, "8 MB");
  EXPECT_EQ(mbr[0].startSector, "2048");
  // The end sector is inclusive: 2048 + 16384 - 1 = 18431. The 16384 sectors of 512 bytes make the
  // 8 MB shown above.
  EXPECT_EQ(mbr[0].endSector, "18431");
  EXPECT_EQ(mbr[0].sectorCount, "16384");
  EXPECT_EQ(mbr[1].drive, "");
  EXPECT_EQ(mbr[1].fileSystem, "FAT32 [0x0C]");
  // The extended partition gets a row of its own.
  EXPECT_EQ(mbr[2].fileSystem, "拡張領域 [0x0F]");

  const auto gpt = FillReadCheckList(s, d1);
  ASSERT_EQ(gpt.size(), 4u);
  EXPECT_EQ(gpt[0].fileSystem, "EFIシステム領域");
  EXPECT_EQ(gpt[1].fileSystem, "GPT予約領域");
  EXPECT_EQ(gpt[2].fileSystem, "その他");
  // A disk number that the survey does not hold gives an empty list, not an error.
  EXPECT_TRUE(FillReadCheckList(s, 7).empty());
}

TEST_F(ReadCheck, BlocksAndUnreadableSectors) {
  TestMachine m("di_check_read");
  m.add_blank(1 << 20);
  // One bad sector inside the first block and the very last sector of the second partition.
  m.disk(0).faults.push_back({plat::Fault::Op::Read, 150, 150, plat::kCrc});
  // The row for this sector is one sector long, so its only block fails and the single-sector
  // fall-back fails too.
  m.disk(0).faults.push_back({plat::Fault::Op::Read, 1000, 1000, plat::kCrc});
  m.activate();
  const DiskSurvey s = SurveyDisks();
  RecordingView view;
  ReadCheckParams p;
  p.view = &view;
  p.survey = &s;
  p.diskNumber = 0;
  // Three ways to name a row in the log: a drive letter is used as it is, while "*" and an empty
  // name both fall back to the start sector. The last row has no sectors at all and must still
  // open and close normally.
  p.ticked = {RowOf(100, 100, "E:"), RowOf(1000, 1, "*"), RowOf(300, 0)};
  ReadCheckThread(p);

  EXPECT_EQ(ReadCheckStatus, kReadCheckFinished);
  // An unreadable sector adds a line but does not end the row: each row still gets its opening and
  // its closing line. Only the bad sector is named, not the other 63 of its block.
  const std::vector<std::string> expected = {
      "(E:)ドライブのセクター読み取り検査をしています...",
      "セクターの読み込みエラー : セクター 150",
      "(E:)ドライブの検査が完了しました。",
      "ドライブ [開始セクター : 1000] のセクター読み取り検査をしています...",
      "セクターの読み込みエラー : セクター 1000",
      "ドライブ [開始セクター : 1000] の検査が完了しました。",
      "ドライブ [開始セクター : 300] のセクター読み取り検査をしています...",
      "ドライブ [開始セクター : 300] の検査が完了しました。",
  };
  EXPECT_EQ(view.log, expected);
  // 100 sectors: a block of 64 (64 %), then one of 36 (100 %); one sector: one block of 1.
  EXPECT_EQ(view.progress, (std::vector<int>{0, 64, 100, 100, 0, 100, 100, 0, 100}));
  // Sector texts carry absolute disk sectors, so the first one is the row's start, 100, and not 0.
  EXPECT_EQ(view.sectorTexts.front(), "検査中のセクター : 100");
  // The total is written back into the parameters and runs across rows: sector 150 from the first
  // and sector 1000 from the second.
  EXPECT_EQ(p.unreadable, 2u);
  ASSERT_FALSE(view.timeLeft.empty());
  EXPECT_EQ(view.timeLeft.back(), "00 : 00 : 00") << "every partition ends with no time left";
}

// The end of a finished check sums up what it found, in the log and in its box; its bar stays
// at 100 while a stopped check's goes back to 0.
TEST_F(ReadCheck, AFinishedCheckTellsHowManySectorsCouldNotBeRead) {
  struct Case {
    uint64_t unreadable;
    const char *summary;
    plat::Icon icon;
  } cases[] = {
      {0, "読み込みエラーのセクターはありませんでした。", plat::Icon::Info},
      {3, "読み込みエラーのセクター : 3 個", plat::Icon::Warning},
  };
  for (const Case &c : cases) {
    RecordingView view;
    // No check runs here. The close handling goes by the global status, so setting it by hand is
    // enough to reach each ending.
    ReadCheckStatus = kReadCheckFinished;
    // Drops what earlier cases recorded, so that the last entry read below belongs to this case.
    plat::clear_recorded();
    Answers answers;
    EXPECT_EQ(ReadCheckClose(false, &view, c.unreadable), ReadCheckCloseAction::Reset);
    EXPECT_EQ(view.log,
              (std::vector<std::string>{"ハードディスクの読み取り検査が終了しました", c.summary}));
    EXPECT_EQ(answers.texts(),
              std::vector<std::string>{
                  std::string("ハードディスクの読み取り検査が終了しました\n\n") + c.summary});
    ASSERT_FALSE(plat::recorded().empty());
    EXPECT_EQ(plat::recorded().back().question.icon, c.icon);
    EXPECT_TRUE(view.progress.empty()) << "the finished bar stays at 100";
  }
  RecordingView view;
  ReadCheckStatus = kReadCheckCancelled;
  Answers answers;
  // The count of 5 is passed on purpose: a cancelled check must ignore it, since the sectors it
  // did not reach are unknown.
  ReadCheckClose(false, &view, 5);
  EXPECT_EQ(view.progress, std::vector<int>{0});
  EXPECT_EQ(view.log.size(), 1u) << "no summary of a check that did not finish";
}

TEST_F(ReadCheck, StatusesAndCloseHandling) {
  TestMachine m("di_check_close");
  m.add_blank(1 << 20);
  m.activate();
  const DiskSurvey s = SurveyDisks();
  RecordingView view;
  ReadCheckParams p;
  p.view = &view;
  p.survey = &s;
  p.ticked = {RowOf(0, 2000)};

  {
    Answers answers({plat::Answer::Yes});
    // Closing while a check runs only raises the stop flag and keeps the window. The thread itself
    // sets the final status later.
    EXPECT_EQ(ReadCheckClose(true, &view), ReadCheckCloseAction::Stay);
    EXPECT_EQ(ReadCheckStop, 1) << "Yes asks the running check to stop";
    EXPECT_EQ(answers.texts(), std::vector<std::string>{"検査をキャンセルしますか？"});
  }
  // The stop flag is still 1 from the answer above, so the check ends as cancelled. This also
  // shows that the thread does not clear the flag when it starts.
  ReadCheckThread(p);
  EXPECT_EQ(ReadCheckStatus, kReadCheckCancelled);
  {
    Answers answers;
    EXPECT_EQ(ReadCheckClose(false, &view), ReadCheckCloseAction::Reset);
    EXPECT_EQ(view.log.back(), "ハードディスクの読み取り検査をキャンセルしました。");
    // Handling an ending consumes it: the status returns to none, so the next close does not
    // report the same result again.
    EXPECT_EQ(ReadCheckStatus, kReadCheckNone);
  }

  p.diskNumber = 9; // not surveyed
  // The flag is cleared so that the unknown disk, and not a stop request, decides how this run
  // ends.
  ReadCheckStop = 0;
  ReadCheckThread(p);
  EXPECT_EQ(ReadCheckStatus, kReadCheckError);
  EXPECT_EQ(view.log.back(), "ディスク 9 のパーティション情報を取得できません。")
      << "the window says why the check stopped";
  {
    Answers answers;
    EXPECT_EQ(ReadCheckClose(false, &view), ReadCheckCloseAction::Reset);
    EXPECT_EQ(answers.texts(),
              std::vector<std::string>{
                  "エラーが発生したため、ハードディスクの読み取り検査を中断しました。"});
  }
  {
    Answers answers;
    // The error was consumed by the close before, so this one finds no status to report and lets
    // the window end without a box.
    EXPECT_EQ(ReadCheckClose(false, &view), ReadCheckCloseAction::End) << "nothing ran";
    EXPECT_TRUE(answers.texts().empty());
  }
}

} // namespace
