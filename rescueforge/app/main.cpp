// RescueForge: the boot-media maker. Without "/WINRE" it shows the maker's sheet; with it, the
// recovery-environment mode answers with its exit codes.
#include <QApplication>
#include <QFileDialog>
#include <string>
#include <vector>

#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "platform/clock.h"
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
    {
      // The waiting note while the kit, the recovery image and the media are looked at.
      CMessageDlg note;
      note.setWindowTitle(QString::fromUtf8("Windows PE 起動用メディアの作成"));
      note.SetMessageText(QString::fromUtf8("情報を取得中です。しばらくお待ちください..."));
      note.ShowModeless();
      plat::sleep_ms(1000);
      model.SetUp();
    }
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
