// DiskInspector: the drive inspector's command-line modes, run without a window, and its main
// window when no mode is asked for.
#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "duplora/app/app_startup.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "platform/clock.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "tools/diskinspector/disk_inspector_dlg.h"
#include "tools/diskinspector/disk_survey.h"
#include "tools/diskinspector/startup_options.h"

namespace {

// The folder of the running program, where "SAVEMBR" puts its file.
std::filesystem::path ProgramFolder(const char *argv0) {
  std::filesystem::path self = plat::program_path();
  std::error_code ec;
  if (self.empty())
    self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

// The interactive run: the waiting note while the disks are surveyed, then the main window,
// whose end is the program's end.
int RunMainWindow(int argc, char **argv, StartupOptions options) {
  InitUserInterface(argc, argv);
  auto note = std::make_unique<CMessageDlg>();
  note->setWindowTitle(QString::fromUtf8("ドライブ情報の取得"));
  note->SetMessageText(QString::fromUtf8("情報を取得中です。しばらくお待ちください..."));
  note->ShowModeless();
  plat::sleep_ms(1000);
  DiskSurvey survey = SurveyDisks();
  note.reset();
  CDiskInspectorNeoDlg dialog(std::move(survey), std::move(options));
  dialog.exec();
  return 0;
}

int Run(int argc, char **argv) {
  if (RefuseWithoutAdministratorRights(argc > 0 ? argv[0] : "DiskInspector"))
    return kExitNoRights;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (cl.saveMbr) {
    QuickSaveMbr(ProgramFolder(argc > 0 ? argv[0] : "DiskInspector"));
    return 0;
  }
  if (cl.incompleteDump)
    return 0;
  if (!IsUnattended(cl.options))
    return RunMainWindow(argc, argv, std::move(cl.options));
  const DiskSurvey survey = SurveyDisks();
  RunUnattended(survey, cl.options);
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
