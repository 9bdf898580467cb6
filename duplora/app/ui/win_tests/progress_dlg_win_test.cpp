// Tests of the copy progress window in the Windows build: the temporary-file bar, the end of
// the source protection in the stop report, and the protection's temporary file.
#include "duplora/app/ui/progress_dlg.h"

#include <QCheckBox>
#include <QLabel>
#include <atomic>
#include <fstream>

#include "duplora/app/ui/tests/progress_fixture.h"
#include "duplora/app/ui/text_progress_ctrl.h"
#include "duplora/copyengine/per_copy_info.h"

namespace {

using uitest::ProgressTest;
using uitest::RecordingEndModel;
using uitest::ResultOf;

std::atomic<int> g_Protected{0};
std::atomic<int> g_Stops{0};
int StartDouble(char, char, int, uint64_t, int) { return 1; }
int StopDouble(char) {
  ++g_Stops;
  g_Protected = 0;
  return 1;
}
int IsProtectedDouble(char letter) { return letter == 'D' && g_Protected.load(); }
const SourceProtectionService kProtection{StartDouble, StopDouble, IsProtectedDouble, nullptr};

class ProgressWinTest : public ProgressTest {
protected:
  void SetUp() override {
    ProgressTest::SetUp();
    g_Protected = 1;
    g_Stops = 0;
    SetSourceProtectionService(&kProtection);
  }
  void TearDown() override {
    SetSourceProtectionService(nullptr);
    ProgressTest::TearDown();
  }
  std::filesystem::path TempFile() const { return machine_->dir() / "sysroot" / "zelkshadow.bak"; }
};

// A failed copy of a protected drive ends its protection in the stop report, with the two
// lines, and removes the protection's temporary file from the system drive.
TEST_F(ProgressWinTest, StopReportEndsTheProtection) {
  std::ofstream(TempFile()) << "overlay";
  RecordingEndModel model;
  model.SetProtectedDrive('D');
  EXPECT_TRUE(model.ProtectionRunning());
  EXPECT_EQ(model.OnClose(ResultOf(CopyOutcome::Failed), true), ProgressCloseAction::EndCancel);
  EXPECT_EQ(g_Stops.load(), 1);
  EXPECT_FALSE(model.ProtectionRunning());
  EXPECT_EQ(model.lines, (std::vector<std::string>{"[ D: ] ドライブの保護を解除しています...\r\n",
                                                   "[ D: ] ドライブの保護を解除しました。\r\n",
                                                   "コピーの途中でエラーが発生しました。\r\n"}));
  EXPECT_EQ(machine_->CountLog("キャンセルまたはエラーにより保護の解除を実行中..."), 1);
  EXPECT_FALSE(std::filesystem::exists(TempFile()));
}

// A good copy removes the temporary file too and leaves no protection to end.
TEST_F(ProgressWinTest, GoodCopyRemovesTheTemporaryFile) {
  std::ofstream(TempFile()) << "overlay";
  g_CommandLineMode = 1;
  RecordingEndModel model;
  EXPECT_EQ(model.OnClose(ResultOf(CopyOutcome::Completed), true), ProgressCloseAction::EndOk);
  EXPECT_FALSE(std::filesystem::exists(TempFile()));
  EXPECT_EQ(g_Stops.load(), 0);
}

// In the Windows build the temporary-file bar is shown and fills from the protection's usage;
// at 80 % the copy stops.
TEST_F(ProgressWinTest, TemporaryFileBar) {
  CCProgressDlg window;
  window.OnInitDialog();
  window.show();
  EXPECT_TRUE(window.findChild<CTextProgressCtrl *>("1003")->isVisible());
  EXPECT_TRUE(window.findChild<QLabel *>("1016")->isVisible());
  EXPECT_TRUE(window.findChild<QCheckBox *>("1054")->isVisible());
  window.SetTempFilePercent(85);
  EXPECT_EQ(window.findChild<CTextProgressCtrl *>("1003")->GetPos(), 85);
  EXPECT_EQ(g_CopyErrorCode.load(), 1u);
  EXPECT_TRUE(
      window.MessageText().endsWith(QString::fromUtf8(CProgressEndModel::kTempFileFullLine)));
  window.close();
}

TEST_F(ProgressWinTest, Screenshots) {
  UseMachine(2, 1.0);
  CCProgressDlg window;
  window.OnInitDialog();
  window.AppendMessage("[ D: ] ドライブを保護しています...\r\n");
  window.AppendMessage("パーティション 2 (D: NTFS 200.000 GB) をコピーしています...\r\n");
  window.SetCopyPercent(63);
  QApplication::processEvents();
  window.findChild<CTextProgressCtrl *>("1003")->SetPos(35);
  auto shot = fixture::grab_window(window, "progress_running_windows",
                                   {"1040", "1001", "1015", "1004", "1016", "1003", "1054", "1021"},
                                   {"一時ファイル", "ドライブのコピー",
                                    "コピー終了後にシャットダウンする(&S)",
                                    "[ D: ] ドライブを保護しています..."});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  window.close();
}

} // namespace
