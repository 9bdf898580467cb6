// The disk check dialog in the Windows PE build: a Yes/No box instead of the prompt; yes asks
// for the check at the next start, takes the temporary letters away and restarts.
#include "duplora/app/ui/scan_dlg.h"

#include "duplora/app/ui/tests/scan_dlg_fixture.h"
#include "platform/prompt.h"

namespace {

using uitest::ScanDlgTest;

TEST_F(ScanDlgTest, ThePeBuildAsksYesOrNo) {
  Answers(R"([{"match": "チェックディスク", "answer": "no"},
              {"match": "チェックディスク", "answer": "yes"}])");
  plat::clear_recorded();
  EXPECT_EQ(g_ScanDlg.OfferRecheck("dc", true), 0) << "no: the program goes on";
  EXPECT_TRUE(BootExecute().empty());
  EXPECT_EQ(PowerLog(), "");
  EXPECT_EQ(theApp.TempLetterMask, 1u << ('T' - 'A')) << "the letter stays while the program runs";

  EXPECT_EQ(g_ScanDlg.OfferRecheck("dc", true), 1);
  EXPECT_EQ(g_ScanDlg.DriveList(), "D: C:");
  EXPECT_EQ(BootExecute(),
            (std::vector<std::string>{"autocheck autochk \\??\\C:", "autocheck autochk \\??\\D:",
                                      "autocheck autochk *"}));
  EXPECT_TRUE(LetterRemoved());
  EXPECT_EQ(PowerLog().rfind("restart", 0), 0u) << PowerLog();

  const auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].question.buttons, plat::Buttons::YesNo);
  EXPECT_EQ(asked[0].question.text.rfind("D: C: ドライブにて、\nチェックディスクでエラーを検出しま"
                                         "した。",
                                         0),
            0u)
      << asked[0].question.text;
  for (const auto &box : fixture::grab_asked_boxes("scan_dlg_pe"))
    EXPECT_TRUE(box.ok()) << box.describe();
}

TEST_F(ScanDlgTest, NoDriveNoQuestion) {
  plat::clear_recorded();
  EXPECT_EQ(g_ScanDlg.OfferRecheck("", false), 0);
  EXPECT_EQ(g_ScanDlg.OfferRecheck("1?", false), 0);
  EXPECT_TRUE(plat::recorded().empty());
  EXPECT_EQ(PowerLog(), "");
}

} // namespace
