// Setting up the user interface of a program: the Qt application object, the font mapping,
// the screen's dots per inch as the options see them, and the prompt bridge.
#pragma once

// Makes the process's QApplication when there is none yet (argc/argv as given; tests pass
// none), keeping it for the process. Answers true when an application exists afterwards.
// A stop signal (plat::stop_signals) then ends the program's windows (EndUserInterface), unless
// the program installed an answer of its own.
bool EnsureUiApplication(int argc = 0, char **argv = nullptr);

// Ends the windows of the program as their Cancel would, from any thread: every event loop of
// the user-interface thread returns (a modal dialog's with Rejected) and none runs again, so
// the program goes its way to its end. `signal` (128 + it) is the main event loop's code.
// Nothing happens without an application; one made later ends at once if a stop signal came.
void EndUserInterface(int signal);

// EnsureUiApplication, InstallFontSubstitutions, the screen query of the options (Qt scales
// the windows itself, so the options see 96 dots per inch and ScaleByDpi leaves sizes as they
// are), and InstallPromptBridge; with DUPLORA_SCREENSHOT_DIR set, KeepWindowPictures into that
// folder. Idempotent.
void InitUserInterface(int argc = 0, char **argv = nullptr);

// Pixels of a dialog template's size in dialog units for the dialog's font: x units are a
// quarter of the font's average character width, y units an eighth of its height.
class QFont;
class QSize;
QSize DialogUnitsToPixels(const QFont &font, int x, int y);

// The time a window timer of `ms` milliseconds takes on this machine (time_scale applied:
// 0 on a machine whose waits are instant).
int ScaledTimerInterval(int ms);
