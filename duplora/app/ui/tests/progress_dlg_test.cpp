// Tests of the copy progress window in the Windows PE build: its end handling, the cancel
// question, the temporary-file limit, the pop-up rule, the worker's posts and whole runs.
#include "duplora/app/ui/progress_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "duplora/app/ui/my_edit.h"
#include "duplora/app/ui/tests/progress_fixture.h"
#include "duplora/app/ui/text_progress_ctrl.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/diskmodel/copy_progress.h"

namespace {

using uitest::ProgressTest;
using uitest::RecordingEndModel;
using uitest::ResultOf;

TEST(ProgressPopups, TitleRule) {
  struct Case {
    const char *title;
    PopupAction expected;
  };
  const Case cases[] = {
      {"システム設定の変更", PopupAction::AnswerNo},
      {"ディスクはフォーマットされていません", PopupAction::AnswerNo},
      {"システム設定の変更 - 確認", PopupAction::Leave},
      {"Windows - 遅延書き込みデータの紛失", PopupAction::Close},
      {"遅延書き込みデータの紛失", PopupAction::Close},
      {"Sorvane/Duplora", PopupAction::Leave},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CProgressEndModel::ClassifyPopupTitle(c.title), c.expected) << c.title;
}

// The copy bar tells the time since the start and, when known, the time left of the drive.
TEST(ProgressBarText, ElapsedAndLeft) {
  EXPECT_EQ(CCProgressDlg::CopyBarText(0, 0), QStringLiteral("0%"));
  EXPECT_EQ(CCProgressDlg::CopyBarText(0, 5000), QStringLiteral("0%  経過 0:00:05"));
  EXPECT_EQ(CCProgressDlg::CopyBarText(25, 600000), QStringLiteral("25%  経過 0:10:00"));
  EXPECT_EQ(CCProgressDlg::CopyBarText(25, 600000, 180000),
            QStringLiteral("25%  経過 0:10:00  残り 約 0:03:00"));
  EXPECT_EQ(CCProgressDlg::CopyBarText(100, 3723000, 5000), QStringLiteral("100%  経過 1:02:03"));
}

// The time left is the drive's own: worked out from the rate since its first percentage (not
// the whole run's time), made again at each rise, counted down while the percentage stands, and
// unknown again when the next drive starts; a drive whose first percentage came at once (16 %
// here) is timed from there.
TEST(ProgressPace, TimeLeftOfTheDrive) {
  CCopyPace pace;
  pace.Start(1000);
  struct Step {
    int percent; // reported at `at`; -1 for a reading only
    uint64_t at;
    int64_t leftMs; // -1: none
  } steps[] = {
      {-1, 1500, -1},  {10, 2000, 9000}, {-1, 2500, 8500},  {20, 3000, 8000},
      {0, 60000, -1},  {-1, 61000, -1},  {50, 62000, 2000}, {-1, 65000, 0},
      {99, 65100, 51}, {100, 66000, -1}, {16, 70000, -1},   {25, 72000, 16666},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.at);
    if (s.percent >= 0)
      pace.Report(s.percent, s.at);
    const std::optional<uint64_t> left = pace.LeftMs(s.at);
    if (s.leftMs < 0)
      EXPECT_FALSE(left.has_value()) << *left;
    else
      EXPECT_EQ(left.value_or(UINT64_MAX), static_cast<uint64_t>(s.leftMs));
  }
}

// Without a screen the window's lines, its bar's text (a second apart at most once, the last
// state forced) and the result go to the stream, each as one line after the program's name.
TEST(ProgressEcho, TellsWhatTheWindowShows) {
  char *buffer = nullptr;
  size_t size = 0;
  std::FILE *out = open_memstream(&buffer, &size);
  ASSERT_NE(out, nullptr);
  {
    CProgressEcho echo(out, "DuploraWin");
    echo.Line("パーティション 1 をコピーしています...\r\n");
    echo.Line("\r\n");
    echo.Line("二行の\nテキスト\r\n");
    echo.Progress("", 0);
    echo.Progress("1%  経過 0:00:01", 1000);
    echo.Progress("2%  経過 0:00:01", 1500);
    echo.Progress("3%  経過 0:00:02", 2000);
    echo.Progress("3%  経過 0:00:02", 3500);
    echo.Progress("4%  経過 0:00:02", 2100, true);
    echo.Result("コピーに成功しました。");
  }
  std::fclose(out);
  const std::string text(buffer, size);
  std::free(buffer);
  EXPECT_EQ(text, "DuploraWin: パーティション 1 をコピーしています...\n"
                  "DuploraWin: 二行の テキスト\n"
                  "DuploraWin: [ドライブのコピー] 1%  経過 0:00:01\n"
                  "DuploraWin: [ドライブのコピー] 3%  経過 0:00:02\n"
                  "DuploraWin: [ドライブのコピー] 4%  経過 0:00:02\n"
                  "DuploraWin: コピーに成功しました。\n");
}

// A good copy: with the shutdown box the countdown runs from 30 and its end shuts down; its
// Cancel leaves the computer running; a command-line copy ends without a question; the wizard
// asks about the restart.
TEST_F(ProgressTest, EndOfAGoodCopy) {
  struct Case {
    int shutdown, commandLine, countdownAnswer;
    const char *script;
    int countdowns, questions;
    const char *power;
    const char *logged;
  };
  const Case cases[] = {
      {1, 0, kIdOk, "[]", 1, 0, "shutdown",
       "コピー終了時シャットダウンが承認されました。シャットダウンを開始します..."},
      {1, 1, kIdCancel, "[]", 1, 0, "", "コピー終了時シャットダウンがキャンセルされました。"},
      {0, 1, kIdOk, "[]", 0, 0, "", "コマンドラインによるコピーのため再起動を問い合わせません。"},
      {0, 0, kIdOk, R"([{"match": "再起動しますか", "answer": "yes"}])", 0, 1, "restart",
       "コピー完了後の再起動が承認されました。再起動を開始します..."},
      {0, 0, kIdOk, R"([{"match": "再起動しますか", "answer": "no"}])", 0, 1, "",
       "ユーザーにコピー完了後の再起動を問い合わせます。"},
  };
  for (const Case &c : cases) {
    UseMachine(2);
    Answers(c.script);
    g_ShutdownAfterCopy = c.shutdown;
    g_CommandLineMode = c.commandLine;
    RecordingEndModel model;
    model.countdownAnswer = c.countdownAnswer;
    EXPECT_EQ(model.OnClose(ResultOf(CopyOutcome::Completed), true), ProgressCloseAction::EndOk);
    EXPECT_EQ(model.countdowns, std::vector<int>(static_cast<size_t>(c.countdowns), 30));
    EXPECT_EQ(plat::recorded().size(), static_cast<size_t>(c.questions));
    const std::string power = PowerLog();
    if (*c.power == 0)
      EXPECT_EQ(power, "") << c.logged;
    else
      EXPECT_EQ(power.rfind(c.power, 0), 0u) << power;
    EXPECT_EQ(machine_->CountLog(c.logged), 1) << c.logged;
    EXPECT_EQ(machine_->CountLog("コピーに成功しました。"), 1);
    EXPECT_EQ(machine_->CountLog("進行状況の画面をクローズします。(正常終了)"), 1);
  }
}

// Clone mode tells the user to take a disk out and shuts down; the debug option shows the
// times of the run first and records the end time.
TEST_F(ProgressTest, CloneModeAndDebugReport) {
  COptionSettings *settings = GetSettings();
  settings->EnableClone = 1;
  settings->DebugMsg = 1;
  std::string started = "[2024-05-01 10:00:00]", ended;
  SetRunEndContext({nullptr, &started, &ended});
  RecordingEndModel model;
  EXPECT_EQ(model.OnClose(ResultOf(CopyOutcome::Completed), true), ProgressCloseAction::EndOk);
  settings->EnableClone = 0;
  settings->DebugMsg = 0;
  SetRunEndContext({});
  const auto boxes = plat::recorded();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].question.text.rfind("[デバッグ用]\n消去の開始時刻：", 0), 0u);
  EXPECT_NE(boxes[0].question.text.find("コピー開始時刻：[2024-05-01 10:00:00]"),
            std::string::npos);
  EXPECT_EQ(ended.size(), started.size());
  EXPECT_NE(boxes[0].question.text.find("コピー終了時刻：" + ended), std::string::npos);
  EXPECT_EQ(boxes[1].question.text, CProgressEndModel::kCloneModeNotice);
  EXPECT_EQ(boxes[1].question.icon, plat::Icon::Question);
  EXPECT_EQ(machine_->CountLog("クローンモード：コピー完了後のシャットダウンを通知します。"), 1);
  EXPECT_EQ(PowerLog().rfind("shutdown", 0), 0u);
}

// A cancelled run ends with OK after the stop report; a failed one with Cancel. Each shows one
// box and leaves both bars at 0.
TEST_F(ProgressTest, EndOfAStoppedCopy) {
  RecordingEndModel cancelled;
  g_CopyCancelledByUser = 1;
  EXPECT_EQ(cancelled.OnClose(ResultOf(CopyOutcome::Cancelled), true), ProgressCloseAction::EndOk);
  EXPECT_EQ(cancelled.copyBar, std::vector<int>{0});
  EXPECT_EQ(cancelled.tempBar, std::vector<int>{0});
  EXPECT_EQ(machine_->CountLog("ユーザーの要求によりコピーを中止しました。"), 1);
  EXPECT_EQ(machine_->CountLog("エラーによる中止処理を開始します..."), 0);
  g_CopyCancelledByUser = 0;

  RecordingEndModel failed;
  EXPECT_EQ(failed.OnClose(ResultOf(CopyOutcome::Failed), true), ProgressCloseAction::EndCancel);
  EXPECT_EQ(machine_->CountLog("エラーによる中止処理を開始します..."), 1);
  EXPECT_EQ(machine_->CountLog("進行状況の画面をクローズします。(キャンセル終了)"), 2);

  const auto boxes = plat::recorded();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].question.text, "コピーを中止しました。");
  EXPECT_EQ(boxes[1].question.text, "コピーの途中でエラーが発生しました。");
  EXPECT_EQ(boxes[1].question.buttons, plat::Buttons::Ok);
  EXPECT_EQ(machine_->CountLog(" e]\tコピーの途中でエラーが発生しました。"), 1);
  EXPECT_EQ(PowerLog(), "");
}

// While the worker runs, closing asks the cancel question (No is the default) and the window
// stays; a second Yes changes nothing more.
TEST_F(ProgressTest, ClosingWhileRunningAsks) {
  Answers(R"([{"match": "キャンセルして", "answer": "yes"},
              {"match": "キャンセルして", "answer": "yes"}])");
  RecordingEndModel model;
  EXPECT_EQ(model.OnClose({}, false), ProgressCloseAction::StayOpen);
  EXPECT_EQ(g_CopyCancelledByUser.load(), 0u + 1);
  EXPECT_EQ(model.OnClose({}, false), ProgressCloseAction::StayOpen);
  EXPECT_EQ(g_CopyCancelledByUser.load(), 1u);
  const auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].question.default_answer, plat::Answer::No);
  EXPECT_EQ(asked[0].question.icon, plat::Icon::Question);
  EXPECT_EQ(machine_->CountLog("キャンセルが要求されました。コピーをキャンセル中です..."), 2);
  // Nothing of the run's end happens before the worker has ended.
  EXPECT_EQ(machine_->CountLog("コピーを完了できませんでした。"), 0);

  g_CopyCancelledByUser = 0;
  RecordingEndModel unanswered;
  EXPECT_FALSE(unanswered.AskCancel());
  EXPECT_EQ(g_CopyCancelledByUser.load(), 0u);
}

// At 80 % of the temporary file the copy is stopped once, with error code 1.
TEST_F(ProgressTest, TemporaryFileLimit) {
  RecordingEndModel model;
  EXPECT_FALSE(model.CheckTempFileUsage(79));
  EXPECT_EQ(g_CopyAbortedByIoError.load(), 0u);
  EXPECT_TRUE(model.CheckTempFileUsage(80));
  EXPECT_FALSE(model.CheckTempFileUsage(95));
  EXPECT_EQ(g_CopyErrorCode.load(), 1u);
  EXPECT_EQ(g_CopyAbortedByIoError.load(), 1u);
  EXPECT_EQ(model.tempTimerStops, 1);
  EXPECT_EQ(model.lines, std::vector<std::string>{CProgressEndModel::kTempFileFullLine});
  EXPECT_EQ(machine_->CountLog(" e]\t一時ファイルの空き容量がなくなったためコピーを中止します。"),
            1);
}

// The window's state after opening: bars at 0, the version line, the shutdown box as chosen,
// no temporary-file bar in the Windows PE build, and no worker before timer 0.
TEST_F(ProgressTest, OpensWithItsControls) {
  g_ShutdownAfterCopy = 1;
  CCProgressDlg window;
  window.OnInitDialog();
  window.show();
  EXPECT_TRUE(window.findChild<QCheckBox *>("1054")->isChecked());
  EXPECT_EQ(window.MessageText(), QString::fromUtf8(CProgressEndModel::kVersionLine));
  EXPECT_EQ(window.findChild<CTextProgressCtrl *>("1004")->GetPos(), 0);
  EXPECT_FALSE(window.findChild<CTextProgressCtrl *>("1003")->isVisible());
  EXPECT_FALSE(window.findChild<QLabel *>("1016")->isVisible());
  EXPECT_FALSE(window.WorkerStarted());
  window.findChild<QCheckBox *>("1054")->click();
  EXPECT_EQ(g_ShutdownAfterCopy, 0);
}

// While the window is open it keeps telling the machine that the computer is in use (timer 3).
TEST_F(ProgressTest, KeepsTheComputerAwake) {
  const std::filesystem::path awake = machine_->dir() / "awake.log";
  CCProgressDlg window;
  window.OnInitDialog();
  for (int i = 0; i < 300 && !std::filesystem::exists(awake); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(awake);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << "no activity reported";
  EXPECT_EQ(line.rfind("activity ", 0), 0u) << line;
}

// Lines and percentages from another thread reach the controls through the window's own
// thread.
TEST_F(ProgressTest, WorkerPostsReachTheControls) {
  CCProgressDlg window;
  window.OnInitDialog();
  // The worker's start (no run here: only its time is taken); no timer redraws the bar after.
  window.OnTimer(0);
  for (QTimer *timer : window.findChildren<QTimer *>())
    timer->stop();
  std::thread worker([&] {
    window.AppendMessage("パーティション 1 をコピーしています...\r\n");
    window.SetCopyPercent(37);
  });
  worker.join();
  EXPECT_EQ(window.findChild<CTextProgressCtrl *>("1004")->GetPos(), 0);
  QApplication::processEvents();
  EXPECT_TRUE(
      window.MessageText().endsWith(QStringLiteral("パーティション 1 をコピーしています...\r\n")));
  EXPECT_TRUE(window.findChild<CMyEdit *>("1001")->toPlainText().endsWith(
      QStringLiteral("パーティション 1 をコピーしています...")));
  EXPECT_EQ(window.findChild<CTextProgressCtrl *>("1004")->GetPos(), 37);
  EXPECT_EQ(window.CopyPercent(), 37);
  // The bar's text shows the value the bar shows, at once.
  EXPECT_TRUE(window.findChild<CTextProgressCtrl *>("1004")->GetWindowText().startsWith(
      QStringLiteral("37%")))
      << window.findChild<CTextProgressCtrl *>("1004")->GetWindowText().toStdString();
}

// Whole runs through the window: the worker's lines and percentage, a question asked on the
// worker, and the end handling; the shutdown request of a good copy lands in power.log.
TEST_F(ProgressTest, WholeRuns) {
  Answers(R"([{"match": "続行しますか", "answer": "yes"}])");
  g_ShutdownAfterCopy = 1;
  uitest::g_CopyDouble = [](LogicDRIVE *, LogicDRIVE *) {
    AddProgressText("パーティション 1 をコピーしています...\r\n");
    SetCopyProgress(50, 100);
    const int answer = ShowMessageBox("読み取りエラーが発生しました。続行しますか？", 0x34);
    SetCopyProgress(100, 100);
    return answer == kIdYes ? 1 : 0;
  };
  CCProgressDlg good;
  StartCopyRun(&job_, &good);
  EXPECT_EQ(good.RunResult().outcome, CopyOutcome::Completed);
  EXPECT_EQ(good.Result(), 1);
  EXPECT_EQ(good.EndCode(), kIdOk);
  EXPECT_TRUE(
      good.MessageText().contains(QStringLiteral("パーティション 1 をコピーしています...")));
  EXPECT_EQ(PowerLog().rfind("shutdown", 0), 0u);
  EXPECT_EQ(plat::recorded().size(), 1u);

  UseMachine(2);
  g_ShutdownAfterCopy = 0;
  uitest::g_CopyDouble = [](LogicDRIVE *, LogicDRIVE *) { return 0; };
  CCProgressDlg failed;
  StartCopyRun(&job_, &failed);
  EXPECT_EQ(failed.RunResult().outcome, CopyOutcome::Failed);
  EXPECT_EQ(failed.EndCode(), kIdCancel);
  ASSERT_EQ(plat::recorded().size(), 1u);
  EXPECT_EQ(plat::recorded()[0].question.text, "コピーの途中でエラーが発生しました。");
  EXPECT_EQ(PowerLog(), "");
}

// A failed run's window ends with why it stopped: the errors the run showed, then the outcome's
// reason; its last box names them too. A box asked before the run is no cause of it.
TEST_F(ProgressTest, FailedRunShowsItsCause) {
  ShowMessageBox("コピーを開始する前の注意です。", kMbIconError);
  uitest::g_CopyDouble = [](LogicDRIVE *, LogicDRIVE *) {
    AddProgressText("[ D: ] ドライブの保護を開始しています...\r\n");
    ShowMessageBox("保護を開始できませんでした。\n一時ファイルの空き容量を確認してください。",
                   kMbIconError);
    return 0;
  };
  CCProgressDlg failed;
  StartCopyRun(&job_, &failed);
  EXPECT_EQ(failed.RunResult().outcome, CopyOutcome::Failed);
  EXPECT_TRUE(failed.MessageText().endsWith(
      QStringLiteral("[ D: ] ドライブの保護を開始しています...\r\n"
                     "保護を開始できませんでした。 一時ファイルの空き容量を確認してください。\r\n"
                     "コピーの途中でエラーが発生しました。\r\n")))
      << failed.MessageText().toStdString();
  const auto boxes = plat::recorded();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].question.text,
            "コピーの途中でエラーが発生しました。\n\n"
            "保護を開始できませんでした。 一時ファイルの空き容量を確認してください。");
}

TEST_F(ProgressTest, Screenshots) {
  UseMachine(2, 1.0);
  g_ShutdownAfterCopy = 1;
  CCProgressDlg window;
  window.OnInitDialog();
  for (const char *line : {"パーティション 1 (EFI システム) をコピーしています...\r\n",
                           "パーティション 1 のコピーが完了しました。\r\n",
                           "パーティション 2 (C: NTFS 120.000 GB) をコピーしています...\r\n"})
    window.AppendMessage(line);
  window.SetCopyPercent(42);
  QApplication::processEvents();
  auto shot = fixture::grab_window(
      window, "progress_running", {"1040", "1001", "1015", "1004", "1054", "1021"},
      {"Sorvane/Duplora - コピー実行中...", "コピーの進行状況", "ドライブのコピー",
       "コピー終了後にシャットダウンする(&S)", "キャンセル(&C)", "Sorvane/Duplora Version 8.1.1",
       "パーティション 2 (C: NTFS 120.000 GB)"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  window.close();
}

// The window at the end of a good copy (100 % once the target was flushed) and after a failed
// one (the cause and the reason as its last lines, the bar back at 0).
TEST_F(ProgressTest, EndScreenshots) {
  UseMachine(2, 1.0);
  CCProgressDlg finished;
  finished.OnInitDialog();
  finished.OnTimer(0);
  for (const char *line : {"パーティション 2 (C: NTFS 120.000 GB) をコピーしています...\r\n",
                           "パーティション 2 のコピーが完了しました。\r\n"})
    finished.AppendMessage(line);
  finished.SetCopyPercent(99);
  finished.SetCopyPercent(100);
  QApplication::processEvents();
  auto done = fixture::grab_window(finished, "progress_finished", {"1001", "1004", "1021"},
                                   {"パーティション 2 のコピーが完了しました。"});
  EXPECT_TRUE(done.ok()) << done.describe();
  EXPECT_TRUE(finished.findChild<CTextProgressCtrl *>("1004")->GetWindowText().startsWith("100%"));
  finished.close();

  CCProgressDlg failed;
  failed.OnInitDialog();
  failed.OnTimer(0);
  failed.AppendMessage("[ D: ] ドライブの保護を開始しています...\r\n");
  QApplication::processEvents();
  ShowMessageBox("ドライブの保護を開始できませんでした。", kMbIconError);
  failed.CProgressEndModel::OnClose(ResultOf(CopyOutcome::Failed), true);
  auto stopped = fixture::grab_window(
      failed, "progress_failed", {"1001", "1004", "1021"},
      {"ドライブの保護を開始できませんでした。", "コピーの途中でエラーが発生しました。"});
  EXPECT_TRUE(stopped.ok()) << stopped.describe();
  failed.close();
}

} // namespace
