// Tests of the command-line copy's countdown dialog in the Windows PE build.
#include <QLabel>
#include <QPushButton>

#include "duplora/app/ui/tests/schedule_fixture.h"
#include "duplora/app/ui/ui_constants.h"

namespace {

using uitest::PutDisk;
using uitest::ScheduleCountDownTest;

TEST_F(ScheduleCountDownTest, Texts) {
  EXPECT_EQ(CScheduleCountDownDlg::DiskText(0), QStringLiteral("ディスク 0: Source SSD 512GB"));
  // The fixture's map holds disks 0 and 1 only, so disk 7 has no model to show and gets the
  // placeholder.
  EXPECT_EQ(CScheduleCountDownDlg::DiskText(7),
            QStringLiteral("ディスク 7: (デバイス名を取得できません)"));
  // Disk 1 carries the letters D, 0 and e: the partition without a letter is skipped, the
  // lowercase letter is shown as a capital, and a space follows each colon, the last one included.
  EXPECT_EQ(CScheduleCountDownDlg::DriveLettersOf(1), QStringLiteral("D: E: "));
  EXPECT_EQ(CScheduleCountDownDlg::DeletionWarning(QStringLiteral("C: D: ")),
            QStringLiteral("　※C: D: ドライブは削除されます。"));
  // Without letters there is no drive to name, so the warning speaks of the whole disk.
  EXPECT_EQ(CScheduleCountDownDlg::DeletionWarning(QString()),
            QStringLiteral("　※コピー先ディスクは消去されます。"));
  EXPECT_EQ(CScheduleCountDownDlg::RemainingText(30), QStringLiteral("残り 30 秒で開始します..."));
}
// The text reads 30 at opening and 30 .. 1 on the first thirty ticks; on the 31st the run
// starts, and the Windows PE build refuses it: logged after the start line, shown, no copy.
TEST_F(ScheduleCountDownTest, CountsDownThenRefusesInPe) {
  CScheduleCountDownDlg dialog;
  dialog.OnInitDialog();
  QLabel *remaining = dialog.findChild<QLabel *>(QStringLiteral("1177"));
  EXPECT_EQ(remaining->text(), QStringLiteral("残り 30 秒で開始します..."));
  for (int tick = 1; tick <= 30; ++tick) {
    dialog.OnTimer(1);
    EXPECT_EQ(remaining->text(), CScheduleCountDownDlg::RemainingText(31 - tick));
  }
  // Reaching 1 shows no box yet; the refusal belongs to the next tick.
  EXPECT_TRUE(plat::recorded().empty());
  dialog.OnTimer(1);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(dialog.m_Status, ScheduleCopyStatus::RefusedInPe);
  // The dialog ends with kIdOk although nothing was copied, so the result alone does not tell a
  // refusal from a run; m_Status does.
  EXPECT_EQ(dialog.result(), kIdOk);
  const auto lines = machine_->LogLines();
  // -1 stands for a line that was not found. The check that start is at least 0 is needed, because
  // a refusal at index 0 would otherwise pass as later than a missing start line.
  int start = -1, refusal = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find("コマンドラインによるコピーを開始します...") != std::string::npos)
      start = i;
    if (lines[i].find(" e]\tWindows PE ではコマンドラインを使用できません。") != std::string::npos)
      refusal = i;
  }
  EXPECT_GE(start, 0);
  EXPECT_GT(refusal, start);
  const auto shown = plat::recorded();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].question.text, "Windows PE ではコマンドラインを使用できません。");
  EXPECT_EQ(shown[0].question.icon, plat::Icon::Error);
}

// "キャンセル" logs the abort and runs nothing.
TEST_F(ScheduleCountDownTest, CancelRunsNothing) {
  CScheduleCountDownDlg cancelled;
  cancelled.OnInitDialog();
  // The button is found by its object name, the decimal text of its id. The click comes before any
  // tick, so the countdown has not moved.
  cancelled.findChild<QPushButton *>(QString::number(kIdCancel))->click();
  EXPECT_EQ(cancelled.result(), kIdCancel);
  EXPECT_EQ(cancelled.m_Status, ScheduleCopyStatus::Cancelled);
  EXPECT_EQ(machine_->CountLog("ユーザーによりコマンドラインによるコピーが中止されました。"), 1);
  EXPECT_EQ(machine_->CountLog("コマンドラインによるコピーを開始します..."), 0);
  EXPECT_TRUE(plat::recorded().empty());
}

TEST_F(ScheduleCountDownTest, Screenshots) {
  UseMachine(2, 1.0);
  CScheduleCountDownDlg dialog;
  dialog.OnInitDialog();
  // The first tick still shows 30 and the second shows 29, the number expected in the picture.
  dialog.OnTimer(1);
  dialog.OnTimer(1);
  auto shot = fixture::grab_window(
      dialog, "schedule_countdown", {"1176", "1134", "1177", "1178", "1", "2"},
      {"コピー元ディスク: ", "コピー先ディスク: ", "ディスク 0: Source SSD 512GB",
       "ディスク 1: Target HDD 1TB", "残り 29 秒で開始します...",
       "開始ボタンを押すと、ディスクのコピーを開始します。", "　※D: E: ドライブは削除されます。",
       "開始(&S)", "キャンセル"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The first dialog keeps the texts it has; the new map serves the second one. Disk 0 is now
  // absent, which brings up the placeholder for the source, and disk 1 has no partitions, which
  // brings up the warning without letters.
  GetLogicDiskMap().Clear();
  PutDisk(1, "Blank Disk", {});
  CScheduleCountDownDlg blank;
  blank.OnInitDialog();
  auto blankShot =
      fixture::grab_window(blank, "schedule_countdown_blank_target", {"1178"},
                           {"(デバイス名を取得できません)", "　※コピー先ディスクは消去されます。"});
  EXPECT_TRUE(blankShot.ok()) << blankShot.describe();
  dialog.close();
  blank.close();
}

} // namespace
