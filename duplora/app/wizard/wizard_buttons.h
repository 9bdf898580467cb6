// The wizard's button states and page order as plain rules: what each page state does to the
// Back, Next and Finish buttons, and which page Back and Next lead to.
#pragma once

#include <functional>
#include <string>

// Default texts of the sheet's buttons.
inline constexpr const char *kWizardBackText = "< 戻る(&B)";
inline constexpr const char *kWizardNextText = "次へ(&N) >";
inline constexpr const char *kWizardFinishText = "完了";
inline constexpr const char *kWizardCancelText = "キャンセル";
// The Finish text of the layout page: the copy starts there.
inline constexpr const char *kWizardStartText = "開始(&S)";

// Object names of the sheet's buttons: the property sheet's control ids (Back 0x3023, Next
// 0x3024, Finish 0x3025, Help 9) and IDCANCEL.
inline constexpr int kWizardBackId = 0x3023;
inline constexpr int kWizardNextId = 0x3024;
inline constexpr int kWizardFinishId = 0x3025;
inline constexpr int kWizardHelpId = 9;
inline constexpr int kWizardCancelId = 2;

// What the buttons show. Next and Finish share one place: the enable request of a state shows
// one of them (Finish when it asks for Finish), as a wizard sheet does.
struct WizardButtonView {
  bool backVisible = false;
  bool backEnabled = false;
  bool nextVisible = true;
  bool nextEnabled = false;
  bool finishVisible = false;
  bool finishEnabled = false;
  bool helpVisible = false;
  std::string finishText = kWizardFinishText;

  bool operator==(const WizardButtonView &) const = default;
};

// Enable-request bits of a state's row (Back 1, Next 2, Finish 4; 0: no request).
unsigned WizardButtonRequest(unsigned state);

// Applies the row of `state` (1..8) to `view`: first the direct changes of the row (Back shown
// or hidden, Next shown and enabled or disabled, the Finish text), then its enable request,
// which enables Back and Next by its bits and shows Finish in place of Next when it asks for
// Finish. What a row does not name stays as it was. Any other state changes nothing. Answers
// whether the state has a row.
bool ApplyWizardButtonRow(unsigned state, WizardButtonView &view);

// Page indexes of the wizard.
inline constexpr int kSourceTargetPage = 0;
inline constexpr int kCopyModePage = 1;
inline constexpr int kTargetLayoutPage = 2;

// The page Back leads to from `current`: the copy-mode page goes to the first page; the layout
// page to the copy-mode page when it is shown, else to the first page. -1: stay (first page or
// an unknown index).
int WizardBackPage(int current, bool showOptionPage);
// The page Next leads to from `current`: the first page goes to the copy-mode page when it is
// to be shown; otherwise `prepareDefault` (the default copy choices and their checks) runs and
// the layout page follows only when it answers nonzero. The copy-mode page goes to the layout
// page. -1: stay.
int WizardNextPage(int current, bool showOptionPage, const std::function<int()> &prepareDefault);
