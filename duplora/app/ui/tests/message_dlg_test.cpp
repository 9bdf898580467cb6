// Tests of the timed message dialog: the waiting note and the shutdown countdown.
#include "duplora/app/ui/message_dlg.h"

#include <QPushButton>

#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"

namespace {

class MessageDlgTest : public uitest::UiMachineTest {};

TEST_F(MessageDlgTest, CountdownText) {
  EXPECT_EQ(
      CMessageDlg::CountdownText(30),
      QStringLiteral("コピーが完了しました。\n30 秒後にコンピューターをシャットダウンします..."));
  EXPECT_EQ(
      CMessageDlg::CountdownText(5),
      QStringLiteral("コピーが完了しました。\n 5 秒後にコンピューターをシャットダウンします..."));
}

// A countdown of 1 ends with OK on the first tick, after showing 0.
TEST_F(MessageDlgTest, CountdownOfOneEndsOnFirstTick) {
  CMessageDlg dialog;
  dialog.SetCountdown(1);
  dialog.OnInitDialog();
  EXPECT_EQ(dialog.GetMessageText(), CMessageDlg::CountdownText(1));
  EXPECT_TRUE(dialog.OnTimer(0));
  EXPECT_EQ(dialog.GetMessageText(), CMessageDlg::CountdownText(0));
  EXPECT_EQ(dialog.result(), kIdOk);
}

// Run modally on a machine whose waits are instant, the count runs out and answers OK;
// "ｷｬﾝｾﾙ" answers Cancel.
TEST_F(MessageDlgTest, ModalCountdownRunsOutOrIsCancelled) {
  CMessageDlg ranOut;
  ranOut.SetCountdown(30);
  EXPECT_EQ(ranOut.DoModal(), kIdOk);
  EXPECT_EQ(ranOut.GetCountdown(), 0);

  CMessageDlg cancelled;
  cancelled.SetCountdown(30);
  cancelled.OnInitDialog();
  cancelled.findChild<QPushButton *>(QString::number(kIdCancel))->click();
  EXPECT_EQ(cancelled.result(), kIdCancel);
  // The count stops with the dialog.
  QApplication::processEvents();
  EXPECT_EQ(cancelled.GetCountdown(), 30);
}

TEST_F(MessageDlgTest, Screenshots) {
  UseMachine(2, 1.0);
  CMessageDlg note;
  note.ShowModeless();
  note.SetMessageText(QStringLiteral("コピーの準備中です。\nしばらくお待ちください・・・"));
  auto noteShot = fixture::grab_window(note, "message_note", {"1040"},
                                       {"コピーの準備中です。", "しばらくお待ちください"});
  EXPECT_TRUE(noteShot.ok()) << noteShot.describe();
  // A modeless note has no visible buttons.
  EXPECT_EQ(fixture::find_visible(note, "1"), nullptr);
  EXPECT_EQ(fixture::find_visible(note, "2"), nullptr);

  CMessageDlg countdown;
  countdown.SetCountdown(30);
  countdown.OnInitDialog();
  auto countdownShot =
      fixture::grab_window(countdown, "message_countdown", {"1040", "1", "2"},
                           {"30 秒後にコンピューターをシャットダウンします...", "OK", "ｷｬﾝｾﾙ"});
  EXPECT_TRUE(countdownShot.ok()) << countdownShot.describe();
  countdown.close();
}

} // namespace
