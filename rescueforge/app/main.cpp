// RescueForge: the boot-media maker. Without "/WINRE" it shows the maker's sheet; with it, the
// recovery-environment mode answers with its exit codes.
#include <QApplication>
#include <QFileDialog>
#include <QThread>
#include <functional>
#include <string>
#include <vector>

#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "platform/clock.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/image_pipeline.h"
#include "rescueforge/app/main_page_model.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rescueforge_app.h"
#include "rescueforge/app/rescueforge_dlg.h"
#include "rescueforge/app/start_build.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/recovery_image.h"
#include "rescueforge/builder/ui/download_dlg.h"
#include "rescueforge/builder/ui/recovery_dlg.h"

namespace {

// The download and licence windows belong to the window thread; the build worker hands its
// calls over and waits (the progress window keeps events going while it waits for the worker).
template <typename R, typename... A>
std::function<R(A...)> OnWindowThread(std::function<R(A...)> runner) {
  return [runner](A... args) {
    // A blocking queued call from the window thread to itself would deadlock, so there the runner
    // is called directly.
    if (QThread::currentThread() == qApp->thread())
      return runner(args...);
    // The queued lambda may refer to these locals because the call returns only after it has run.
    // R needs a default value to start from.
    R outcome{};
    QMetaObject::invokeMethod(
        qApp, [&] { outcome = runner(args...); }, Qt::BlockingQueuedConnection);
    return outcome;
  };
}

int Run(int argc, char **argv) {
  // Leaves out the program name; with an argc of zero nothing is skipped and the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string programFolder = plat::program_path().parent_path().string();
  CRescueForgeApp app(args);
  RescueForgeShell shell;
  auto recovery = std::make_shared<RecoveryModeState>();
  shell.recovery = MakeRecoveryHooks(programFolder, recovery);
  // Set after MakeRecoveryHooks, whose result replaces the whole hook set and would wipe this one.
  // The shared state is read when the dialog opens, not here.
  shell.recovery.RunRecoveryDialog = [&argc, argv, recovery, programFolder] {
    InitUserInterface(argc, argv);
    RecoveryDlgModel::Inputs inputs{recovery->settings, GetBootMediaSettings().Products,
                                    &recovery->record, programFolder};
    RecoveryDlgActions actions;
    actions.log = [](int level, const std::string &line) { PELogText(level, line); };
    CRescueForgeREDlg dialog(inputs, actions);
    return dialog.DoModal() == kIdOk;
  };
  shell.runSheet = [&](bool useTempForce) {
    InitUserInterface(argc, argv);
    // The two window runners are wrapped for the build worker. The connection check is not, so it
    // runs on whichever thread calls it, and any answer other than 1 counts as no connection.
    InstallImagePipeline(
        {OnWindowThread(DownloadWindowRunner()), OnWindowThread(LicenceWindowRunner()),
         [](const std::string &url) { return rescueforge::CheckConnection(url) == 1; }});
    CMainSheet sheet;
    sheet.Initialise(programFolder);
    if (WorksOnAnotherDrive(useTempForce, DriveTypeOfFolder(programFolder)))
      sheet.workFolder = MakeWorkFolderOnMostFreeDrive();
    RescueForgeModel model(sheet);
    // Must be set before SetUp, which calls it while detecting the recovery image; left empty, it
    // would count as no image found.
    model.findRecoveryImage = [] { return !rescueforge::GetCurrentOSWimFilePath().empty(); };
    {
      // The waiting note while the kit, the recovery image and the media are looked at.
      CMessageDlg note;
      note.setWindowTitle(QString::fromUtf8("Windows PE 起動用メディアの作成"));
      note.SetMessageText(QString::fromUtf8("情報を取得中です。しばらくお待ちください..."));
      note.ShowModeless();
      // The pause and SetUp both run on this thread while the note is up. The note is destroyed at
      // the end of this block, before the main dialog opens.
      plat::sleep_ms(1000);
      model.SetUp();
    }
    StartBuildHooks hooks;
    // The folder is read when the hook is called, so a source folder set later is the one
    // measured.
    hooks.estimateReImageSize = [&sheet] { return EstimateReImageSize(sheet.sourceFolder); };
    // Cancelling the file dialog gives an empty path.
    hooks.chooseSaveIsoPath = [] {
      return QFileDialog::getSaveFileName(nullptr, {}, QString::fromUtf8("ZelkWinPEImage.ISO"),
                                          QString::fromUtf8("ISOイメージファイル(.iso) (*.iso)"))
          .toStdString();
    };
    CMainSheetDlg dialog(model, hooks);
    dialog.exec();
  };
  // Up to here no window has been opened: the callbacks run only from inside this call. They hold
  // references to locals of Run, so they must not be kept beyond it.
  return app.Run(shell);
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
