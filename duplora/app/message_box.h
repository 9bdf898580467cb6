// Message boxes of the main program without a window library: Windows' result and style
// numbers, and the box that logs its text at its icon's level and asks through plat::prompt.
// Code below the windows (the copy run's end handling) asks its questions here; the window
// library's prompt bridge shows them to a person.
#pragma once

#include <string>

#include "platform/prompt.h"

// Results of a modal dialog or message box (the button that ended it).
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// Button bits of a message-box style (low nibble). The icon bits are log.h's kMbIcon*.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr unsigned kMbAbortRetryIgnore = 0x2;
inline constexpr unsigned kMbYesNoCancel = 0x3;
inline constexpr unsigned kMbYesNo = 0x4;
inline constexpr unsigned kMbRetryCancel = 0x5;
// Which button is the default (otherwise the first).
inline constexpr unsigned kMbDefButton2 = 0x100;
inline constexpr unsigned kMbDefButton3 = 0x200;
// The box stays above other windows.
inline constexpr unsigned kMbTopmost = 0x40000;

// plat's buttons of a Windows message-box style (its icon and log level: LogLevelOfIconStyle
// and PromptIconOfStyle in the log module).
plat::Buttons PromptButtonsOfStyle(unsigned style);
// The default answer of a style: its default-button bits (kMbDefButton2/3) pick among the
// buttons; the first button otherwise.
plat::Answer PromptDefaultOfStyle(unsigned style);

// A message box of the application: logs the text at the level of its icon, then asks it with
// the style's buttons and default button under the caption kAppTitle. Answers the button as
// Windows numbers it (kIdOk, kIdCancel, kIdYes, kIdNo, ...). Any thread.
int UiMessageBox(const std::string &text, unsigned style);
