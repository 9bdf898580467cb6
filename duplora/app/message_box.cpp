// The main program's message box over plat::prompt, with Windows' style numbers.
#include "duplora/app/message_box.h"

#include <vector>

#include "duplora/base/log.h"

// Turns the packed Windows style number into plat's button set and default answer, and
// UiMessageBox writes the text to the log before it asks, so the question is on record while the
// box still waits.
plat::Buttons PromptButtonsOfStyle(unsigned style) {
  switch (style & 0x0F) {
  case kMbOkCancel:
    return plat::Buttons::OkCancel;
  case kMbAbortRetryIgnore:
    return plat::Buttons::AbortRetryIgnore;
  case kMbYesNoCancel:
    return plat::Buttons::YesNoCancel;
  case kMbYesNo:
    return plat::Buttons::YesNo;
  case kMbRetryCancel:
    return plat::Buttons::RetryCancel;
  default:
    return plat::Buttons::Ok;
  }
}

plat::Answer PromptDefaultOfStyle(unsigned style) {
  const std::vector<plat::Answer> buttons = plat::answers_of(PromptButtonsOfStyle(style));
  // The kMbDefButton3 bit wins when both bits are set. Index 2 with a two-button set is out of
  // range and gives the first button.
  size_t index = (style & kMbDefButton3) != 0 ? 2 : (style & kMbDefButton2) != 0 ? 1 : 0;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

int UiMessageBox(const std::string &text, unsigned style) {
  WriteLogString(text, LogLevelOfIconStyle(style));
  return static_cast<int>(plat::ask(text, kAppTitle, PromptButtonsOfStyle(style),
                                    PromptIconOfStyle(style), PromptDefaultOfStyle(style)));
}
