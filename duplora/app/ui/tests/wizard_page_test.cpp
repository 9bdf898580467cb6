// Tests of the pages' view of the wizard sheet: the remembered button state and the quit
// question of a page.
#include "duplora/app/ui/wizard_page.h"

#include <vector>

#include "duplora/app/ui/tests/ui_test_env.h"

namespace {

// A sheet that records what the free functions ask of it.
class RecordingSheet : public CWizardSheet {
public:
  void GoBack() override { calls.push_back(-1); }
  void GoNext() override { calls.push_back(+1); }
  void ApplyButtonState(unsigned state) override { applied.push_back(state); }
  int GetActiveIndex() const override { return 0; }
  bool SetActivePage(int) override { return true; }
  bool HasWindow() const override { return window; }

  bool window = true;
  std::vector<int> calls;
  std::vector<unsigned> applied;
};

class WizardPageTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    uitest::UiMachineTest::SetUp();
    g_WizardButtonState = 0xFFFFFFFFu;
  }
};

// The same state twice applies once; a state given before the window exists is remembered
// only, so giving it again once the window exists changes nothing either.
TEST_F(WizardPageTest, ButtonStateIsAppliedOncePerChange) {
  RecordingSheet sheet;
  EXPECT_EQ(g_Wizard, &sheet);
  SetWizardButtons(&sheet, 2);
  SetWizardButtons(&sheet, 2);
  SetWizardButtons(&sheet, 3);
  EXPECT_EQ(sheet.applied, (std::vector<unsigned>{2, 3}));
  EXPECT_EQ(g_WizardButtonState, 3u);

  sheet.window = false;
  SetWizardButtons(&sheet, 7);
  EXPECT_EQ(g_WizardButtonState, 7u);
  sheet.window = true;
  SetWizardButtons(&sheet, 7);
  EXPECT_EQ(sheet.applied, (std::vector<unsigned>{2, 3}));

  SetWizardButtons(nullptr, 1);
  EXPECT_EQ(g_WizardButtonState, 1u);
  WizardGoNext(&sheet);
  WizardGoBack(&sheet);
  WizardGoNext(nullptr);
  EXPECT_EQ(sheet.calls, (std::vector<int>{+1, -1}));
}

// The running sheet is g_Wizard for its life; a second sheet does not take it over.
TEST_F(WizardPageTest, RunningSheetPointer) {
  {
    RecordingSheet first;
    RecordingSheet second;
    EXPECT_EQ(g_Wizard, &first);
  }
  EXPECT_EQ(g_Wizard, nullptr);
}

// Cancel asks the quit question: No keeps the wizard, Yes (and the default) lets it close.
TEST_F(WizardPageTest, QueryCancelAsksTheQuitQuestion) {
  Answers(R"([{"match": "を終了しますか", "answer": "no"}])");
  CWizardPage page;
  EXPECT_EQ(page.OnQueryCancel(), 0);
  Answers(R"([{"match": "を終了しますか", "answer": "yes"}])");
  EXPECT_EQ(page.OnQueryCancel(), 1);
  const auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].question.text, kQuitQuestionText);
  EXPECT_EQ(asked[0].question.icon, plat::Icon::Question);
  EXPECT_EQ(asked[0].question.buttons, plat::Buttons::YesNo);
  EXPECT_EQ(page.OnWizardBack(), 0);
  EXPECT_EQ(page.OnWizardNext(), 0);
  EXPECT_EQ(page.OnSetActive(), 1);
}

} // namespace
