// The disk check dialog in the Windows build: CDiskReCheck names the drives; yes with the box
// ticked asks for the thorough check at the next start, takes the temporary letters away and
// restarts; no changes nothing.
#include <QCheckBox>

#include "duplora/app/ui/disk_recheck_dlg.h"
#include "duplora/app/ui/scan_dlg.h"
#include "duplora/app/ui/tests/scan_dlg_fixture.h"
#include "platform/prompt.h"

namespace {

using uitest::ScanDlgTest;

TEST_F(ScanDlgTest, YesWithTheThoroughCheckRestartsToCheck) {
  Answers(R"([{"match": "チェックディスク", "answer": "yes"}])");
  // An earlier request for C: gives way to this one; the system's own entries stay.
  ASSERT_EQ(ScheduleDiskCheckAtRestart('C', false), 1);
  std::string shown;
  // The prompt as a person sees it, its box ticked.
  g_ScanDlg.onPrompt = [&](CDiskReCheck &prompt) {
    prompt.UpdateData(0);
    prompt.CheckBox()->click();
    auto shot = fixture::grab_window(prompt, "scan_dlg_recheck", {"1025", "1026", "1", "2"},
                                     {"C: E: ドライブにて、", "チェックし直しますか"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    prompt.hide();
    shown = prompt.m_MessageText.toStdString();
  };
  EXPECT_EQ(g_ScanDlg.OfferRecheck("CE", false), 1);
  g_ScanDlg.onPrompt = nullptr;
  EXPECT_EQ(shown.rfind("C: E: ドライブにて、\nチェックディスクでエラーを検出したか、", 0), 0u)
      << shown;
  EXPECT_EQ(BootExecute(),
            (std::vector<std::string>{"autocheck autochk /r \\??\\E:",
                                      "autocheck autochk /r \\??\\C:", "autocheck autochk *"}));
  EXPECT_TRUE(LetterRemoved());
  EXPECT_EQ(PowerLog().rfind("restart", 0), 0u) << PowerLog();
}

TEST_F(ScanDlgTest, NoGoesOnWithoutACheck) {
  Answers(R"([{"match": "チェックディスク", "answer": "no"}])");
  g_ScanDlg.onPrompt = [](CDiskReCheck &prompt) {
    prompt.UpdateData(0);
    prompt.CheckBox()->click();
  };
  EXPECT_EQ(g_ScanDlg.OfferRecheck("D", true), 0);
  g_ScanDlg.onPrompt = nullptr;
  EXPECT_TRUE(BootExecute().empty());
  EXPECT_EQ(theApp.TempLetterMask, 1u << ('T' - 'A'));
  EXPECT_EQ(machine_->CountLog("一時的に割り当てた"), 0);
  EXPECT_EQ(PowerLog(), "");
}

} // namespace
