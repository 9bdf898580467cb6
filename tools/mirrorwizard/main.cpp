// MirrorWizard: copies a whole disk sector by sector to other disks, to a raw image file, or
// an image file back to disks.
#include <QApplication>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "tools/mirrorwizard/mirror_wizard_dlg.h"

namespace {

int Run(int argc, char **argv) {
  InitUserInterface(argc, argv);
  auto instance = plat::NamedMutex::try_lock("Global\\MirrorWizard");
  if (!instance && instance.error().code == plat::kAlreadyExists) {
    plat::message("既に「MirrorWizard」が起動しています。\nこのアプリケーションは、複数同時に起動さ"
                  "せることはできません。",
                  kMirrorWizardCaption, plat::Icon::Error);
    return 0;
  }
  {
    CNotifyBeforeCloneDlg notice;
    if (notice.Loaded())
      notice.exec();
  }
  CMirrorWizardDlg dialog;
  dialog.show();
  dialog.exec();
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
