// Windows' numbers that the main program's windows keep: dialog results, message-box style
// bits, and the ids of the standard buttons.
#pragma once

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
