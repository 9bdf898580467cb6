// Tests of the disk check prompt.
#include "duplora/app/ui/disk_recheck_dlg.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"

namespace {

// String 111 after a list of drive letters.
const QString kCheckFailed = QStringLiteral(
    " ドライブにて、\nチェックディスクでエラーを検出したか、または、ドライブへの排他アクセス権\nが"
    "取得できなかったためにチェックディスクが実行できませんでした。\n\nコンピューターを再起動し"
    "て、これらのドライブをチェックし直しますか？\n\n※「いいえ」を押すと、チェックを行わずに次"
    "へ進みます。");

class DiskReCheckTest : public uitest::UiMachineTest {};

// Ticking the box and pressing a button: Yes gives OK with the value 1, No gives Cancel with
// the value 1 as well (the click already stored it).
TEST_F(DiskReCheckTest, TickAndAnswer) {
  for (int button : {kIdOk, kIdCancel}) {
    CDiskReCheck prompt;
    prompt.m_MessageText = QStringLiteral("C: D:") + kCheckFailed;
    prompt.UpdateData(0);
    QTimer::singleShot(0, &prompt, [&] {
      prompt.CheckBox()->click();
      prompt.findChild<QPushButton *>(QString::number(button))->click();
    });
    EXPECT_EQ(prompt.exec(), button);
    EXPECT_EQ(prompt.m_ThoroughCheck, 1);
  }
}

// Without a person the question goes to the machine's script; it is recorded.
TEST_F(DiskReCheckTest, ScriptedAnswers) {
  Answers(R"([{"match": "チェックディスク", "answer": "no"}])");
  CDiskReCheck prompt;
  prompt.m_MessageText = QStringLiteral("E:") + kCheckFailed;
  EXPECT_EQ(prompt.DoModal(), kIdCancel);
  CDiskReCheck unanswered;
  unanswered.m_MessageText = QStringLiteral("E:") + kCheckFailed;
  unanswered.m_ThoroughCheck = 1;
  EXPECT_EQ(unanswered.DoModal(), kIdOk);
  EXPECT_EQ(unanswered.m_ThoroughCheck, 1);
  const auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].by, plat::AnsweredBy::Script);
  EXPECT_EQ(asked[1].by, plat::AnsweredBy::Default);
}

// A long drive list wraps inside the text; the prompt keeps its size.
TEST_F(DiskReCheckTest, Screenshots) {
  UseMachine(2, 1.0);
  CDiskReCheck prompt;
  prompt.m_MessageText = QStringLiteral("C: D:") + kCheckFailed;
  prompt.UpdateData(0);
  const QSize size = prompt.size();
  auto shot = fixture::grab_window(prompt, "disk_recheck", {"1025", "1026", "1", "2"},
                                   {"/R オプションを付けてCHKDSKを行う(&R)",
                                    "より詳細にディスクの検査をしますが", "はい(&Y)", "いいえ(&N)",
                                    "チェックし直しますか"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  CDiskReCheck longList;
  longList.m_MessageText =
      QStringLiteral("C: D: E: F: G: H: I: J: K: L: M: N: O: P: Q: R: S: T:") + kCheckFailed;
  longList.UpdateData(0);
  auto longShot = fixture::grab_window(longList, "disk_recheck_long_list", {"1025", "1026"});
  EXPECT_TRUE(longShot.png.string().size() > 0);
  EXPECT_EQ(longList.size(), size);
}

} // namespace
