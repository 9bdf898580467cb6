// RescueForge: the boot-media maker. Without "/WINRE" it shows the maker's sheet; with it, the
// recovery-environment mode answers with its exit codes.
#include <QApplication>
#include <QFileDialog>
#include <string>
#include <vector>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "rescueforge/app/main_page_model.h"
#include "rescueforge/app/rescueforge_app.h"
#include "rescueforge/app/rescueforge_dlg.h"
#include "rescueforge/app/start_build.h"

namespace {

int Run(int argc, char **argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CRescueForgeApp app(args);
  RescueForgeShell shell;
  shell.runSheet = [&](bool useTempForce) {
    InitUserInterface(argc, argv);
    CMainSheet sheet;
    sheet.Initialise(plat::program_path().parent_path().string());
    if (useTempForce)
      sheet.workFolder = MakeWorkFolderOnMostFreeDrive();
    RescueForgeModel model(sheet);
    model.SetUp();
    StartBuildHooks hooks;
    hooks.chooseSaveIsoPath = [] {
      return QFileDialog::getSaveFileName(nullptr, {}, QString::fromUtf8("ZelkWinPEImage.ISO"),
                                          QString::fromUtf8("ISOイメージファイル(.iso) (*.iso)"))
          .toStdString();
    };
    CMainSheetDlg dialog(model, hooks);
    dialog.exec();
  };
  return app.Run(shell);
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
