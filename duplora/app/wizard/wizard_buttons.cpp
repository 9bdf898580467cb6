// The wizard's button states and page order.
#include "duplora/app/wizard/wizard_buttons.h"

namespace {

// One row of the state table: the enable request and the direct changes (-1 leaves a button
// as it is).
struct ButtonRow {
  unsigned request; // Back 1, Next 2, Finish 4
  int back;         // 0 hidden, 1 shown
  int next;         // 0 shown disabled, 1 shown enabled
  bool startText;   // Finish reads "開始(&S)"
};

constexpr ButtonRow kRows[8] = {
    {3, 0, 1, false},   // 1: first page, source and target chosen
    {3, 1, -1, false},  // 2: copy-mode page (Next shown by the request)
    {5, 1, -1, true},   // 3: layout page
    {5, 0, -1, true},   // 4
    {1, -1, -1, false}, // 5
    {0, -1, -1, false}, // 6
    {0, 0, 0, false},   // 7: first page, source or target missing
    {3, 0, -1, false},  // 8
};

constexpr unsigned kRequestBack = 1;
constexpr unsigned kRequestNext = 2;
constexpr unsigned kRequestFinish = 4;

} // namespace

unsigned WizardButtonRequest(unsigned state) {
  return state >= 1 && state <= 8 ? kRows[state - 1].request : 0;
}

bool ApplyWizardButtonRow(unsigned state, WizardButtonView &view) {
  if (state < 1 || state > 8)
    return false;
  const ButtonRow &row = kRows[state - 1];
  if (state != 6)
    view.helpVisible = false;
  if (row.back >= 0)
    view.backVisible = row.back == 1;
  if (row.next >= 0) {
    view.nextVisible = true;
    view.nextEnabled = row.next == 1;
    view.finishVisible = false;
  }
  if (row.startText)
    view.finishText = kWizardStartText;
  if (row.request != 0) {
    view.backEnabled = (row.request & kRequestBack) != 0;
    if ((row.request & kRequestFinish) != 0) {
      view.finishVisible = true;
      view.finishEnabled = true;
      view.nextVisible = false;
      view.nextEnabled = false;
    } else {
      view.finishVisible = false;
      view.finishEnabled = false;
      view.nextVisible = true;
      view.nextEnabled = (row.request & kRequestNext) != 0;
    }
  }
  return true;
}

int WizardBackPage(int current, bool showOptionPage) {
  switch (current) {
  case kCopyModePage:
    return kSourceTargetPage;
  case kTargetLayoutPage:
    return showOptionPage ? kCopyModePage : kSourceTargetPage;
  default:
    return -1;
  }
}

int WizardNextPage(int current, bool showOptionPage, const std::function<int()> &prepareDefault) {
  switch (current) {
  case kSourceTargetPage:
    if (showOptionPage)
      return kCopyModePage;
    return prepareDefault && prepareDefault() != 0 ? kTargetLayoutPage : -1;
  case kCopyModePage:
    return kTargetLayoutPage;
  default:
    return -1;
  }
}
