// The main program (Duplora, the Windows PE build, and DuploraWin, the Windows build): the
// user interface set up, the application's start-up run with the program's windows, its end.
#include <QApplication>
#include <QDialog>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "duplora/app/app_startup.h"
#include "duplora/app/command_line.h"
#include "duplora/app/main/run_wizard.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/schedule_countdown_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/base/log.h"
#include "duplora/copyrun/command_line_copy_checks.h"
#include "duplora/copyrun/copy_run.h"
#include "duplora/copyrun/settings_file.h"
#include "duplora/diskmodel/copy_progress.h"
#include "platform/main_guard.h"
#include "platform/stop_signals.h"

namespace {

std::function<void()> ShowWaitingNote(const std::string &text) {
  auto *note = new CMessageDlg();
  note->ShowModeless();
  note->SetMessageText(QString::fromStdString(text));
  return [note] { delete note; };
}

// The countdown dialog of a command-line copy, with the checks and the settings file of this
// program. A copy that did not end successfully gives kExitCopyNotDone.
int RunCommandLineCopy() {
  ScheduleCopySteps steps;
  steps.settingsFilePath = [] { return g_SettingsFilePath; };
  steps.inputConfigFile = [](const std::string &path) { return InputConfigFileVer8(path); };
  steps.checkDiskIdBeforeCopy = [] { return CheckDiskIdBeforeCopy(); };
  SetScheduleCopySteps(steps);
  CScheduleCountDownDlg dialog;
  dialog.DoModal();
  return dialog.m_Status == ScheduleCopyStatus::Completed ? kExitOk : kExitCopyNotDone;
}

// A stop signal (Ctrl-C, a kill, a closed terminal) takes the copy's own cancel path: a copy
// that runs is cancelled as the window's Cancel would cancel it, and its window ends the run
// (the target's ends cleared, the outcome logged and the program's code "not done"); a copy not
// started yet never starts. Once no copy runs, the windows end as their Cancel would.
void EndWhenNoCopyRuns(int signal) {
  if (!CopyRunInProgress()) {
    EndUserInterface(signal);
    return;
  }
  QTimer::singleShot(100, qApp, [signal] { EndWhenNoCopyRuns(signal); });
}

void OnStopSignal(int signal) {
  WriteLog(1, "%s を受け取りました。コピーをキャンセル中です...",
           plat::stop_signals::name_of(signal));
  g_CopyCancelledByUser.store(1);
  if (QCoreApplication::instance() != nullptr)
    QMetaObject::invokeMethod(
        qApp, [signal] { EndWhenNoCopyRuns(signal); }, Qt::QueuedConnection);
}

int Run(int argc, char **argv) {
  InitUserInterface(argc, argv);
  // In place of the application's own answer, which would only end the windows.
  const plat::stop_signals::StopScope stop(OnStopSignal);
  const std::vector<std::string> args(argv + 1, argv + argc);
  AppShell shell;
  shell.createUiFont = [] { CreateUiFont(); };
  shell.showWaitingNote = ShowWaitingNote;
  shell.runCommandLineCopy = RunCommandLineCopy;
  shell.runWizard = RunCopyWizard;
  theApp.InitInstance(args, shell);
  if (theApp.LastStage() == CDuploraApp::Stage::NoRights)
    RefuseWithoutAdministratorRights(argc > 0 ? argv[0] : "Duplora");
  const int code = theApp.ExitInstance();
  DeleteUiFont();
  return code;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
