// Tests of the command-line copy's countdown dialog in the Windows build, which runs the copy.
#include <QLabel>
#include <QPushButton>

#include "duplora/app/ui/tests/schedule_fixture.h"
#include "duplora/app/ui/ui_constants.h"

namespace {

using uitest::ScheduleCountDownTest;

// The text reads 30 at opening and 30 .. 1 on the first thirty ticks; the copy starts on the
// 31st tick.
TEST_F(ScheduleCountDownTest, CountsDownThenRuns) {
  CScheduleCountDownDlg dialog;
  dialog.OnInitDialog();
  QLabel *remaining = dialog.findChild<QLabel *>(QStringLiteral("1177"));
  EXPECT_EQ(remaining->text(), QStringLiteral("残り 30 秒で開始します..."));
  for (int tick = 1; tick <= 30; ++tick) {
    dialog.OnTimer(1);
    EXPECT_EQ(remaining->text(), CScheduleCountDownDlg::RemainingText(31 - tick));
    EXPECT_EQ(calls_, 0);
  }
  dialog.OnTimer(1);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(copied_, std::make_pair(0, 1));
  EXPECT_EQ(dialog.m_Status, ScheduleCopyStatus::Completed);
  EXPECT_EQ(dialog.result(), kIdOk);
  EXPECT_EQ(machine_->CountLog("コマンドラインによるコピーを開始します..."), 1);
}
// Run modally on an instant machine the count ends by itself and the copy runs once.
TEST_F(ScheduleCountDownTest, ModalRunEndsWithTheCopy) {
  CScheduleCountDownDlg dialog;
  EXPECT_EQ(dialog.DoModal(), kIdOk);
  EXPECT_EQ(calls_, 1);
}
// "開始(&S)" starts at once; "キャンセル" logs the abort and runs nothing.
TEST_F(ScheduleCountDownTest, StartAndCancelButtons) {
  CScheduleCountDownDlg started;
  started.OnInitDialog();
  started.findChild<QPushButton *>(QString::number(kIdOk))->click();
  EXPECT_EQ(calls_, 1);
  started.OnTimer(1); // the stopped count starts nothing more
  EXPECT_EQ(calls_, 1);

  CScheduleCountDownDlg cancelled;
  cancelled.OnInitDialog();
  cancelled.findChild<QPushButton *>(QString::number(kIdCancel))->click();
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(cancelled.result(), kIdCancel);
  EXPECT_EQ(cancelled.m_Status, ScheduleCopyStatus::Cancelled);
  EXPECT_EQ(machine_->CountLog("ユーザーによりコマンドラインによるコピーが中止されました。"), 1);
}

// A refused identity, a missing check and an unreadable settings file each end the run with
// one error line and no copy.
TEST_F(ScheduleCountDownTest, RefusalsRunNothing) {
  identityOk_ = false;
  CScheduleCountDownDlg refused;
  refused.OnOK();
  EXPECT_EQ(refused.m_Status, ScheduleCopyStatus::IdentityRefused);
  EXPECT_EQ(machine_->CountLog("FAILED: CScheduleCountDownDlg::RunScheduleCopy 213"), 1);
  EXPECT_EQ(machine_->CountLog("@@"), 0) << "no decorated symbol names in the user's log";

  ScheduleCopySteps steps = GetScheduleCopySteps();
  steps.checkDiskIdBeforeCopy = nullptr;
  steps.settingsFilePath = [] { return std::string("/media/usb/copy.qvf"); };
  steps.inputConfigFile = [](const std::string &) { return 0; };
  SetScheduleCopySteps(steps);
  CScheduleCountDownDlg unchecked;
  unchecked.OnOK();
  EXPECT_EQ(unchecked.m_Status, ScheduleCopyStatus::IdentityRefused);

  g_SettingsFileMode = 1;
  CScheduleCountDownDlg unreadable;
  unreadable.OnOK();
  g_SettingsFileMode = 0;
  EXPECT_EQ(unreadable.m_Status, ScheduleCopyStatus::SettingsUnreadable);
  EXPECT_EQ(machine_->CountLog("設定ファイルの読み込みエラー (/media/usb/copy.qvf)"), 1);
  EXPECT_EQ(calls_, 0);
}

} // namespace
