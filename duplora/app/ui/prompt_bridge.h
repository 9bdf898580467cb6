// The user interface's side of plat::prompt: message boxes and questions of every window go
// through plat::ask, so scripted answers drive them and each one is recorded; the box a person
// sees is a QMessageBox (or the window's own dialog) shown on the user-interface thread.
//
// A question is shown only when a person can answer it: with a real display, on the host or on
// a sample machine (DUPLORA_MACHINE) that has no answer script. With an offscreen or minimal
// platform, or on a machine with answers.json, the handler declines and the machine's script or
// the question's default answers (and the platform writes the box to stderr); nothing blocks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QStringList>

class QAbstractButton;
class QMessageBox;

#include "duplora/app/message_box.h"
#include "duplora/base/log.h"
#include "platform/prompt.h"

// Registers the handler with plat::prompt (again, when something removed it). The program's
// start-up calls it through InitUserInterface.
void InstallPromptBridge();

// Whether questions are shown to a person (see above). Worked out at every call.
bool IsInteractiveUi();

// The texts of a question's buttons as its box shows them: the question's own texts when it
// names one for each button, else the standard ones.
QStringList QuestionButtonTexts(const plat::Question &question);

// The message box a person is shown for `question`, not yet shown; `answers` learns which of
// its buttons gives which answer.
std::unique_ptr<QMessageBox> BuildQuestionBox(const plat::Question &question,
                                              std::map<QAbstractButton *, plat::Answer> &answers);

// Whether the program's windows are drawn on a screen: false without a graphical application
// and on the offscreen and minimal platforms (a run without a display).
bool HasScreen();

// Asks `question` through plat::ask, but when a person is to answer, shows it with
// `presenter` (a window's own modal dialog, run on the user-interface thread) instead of a
// plain message box. The answer is recorded like every other. Any thread.
plat::Answer AskWithDialog(const plat::Question &question,
                           const std::function<plat::Answer()> &presenter);
