// MediaStart: the menu the install media starts first.
#include <QGuiApplication>
#include <QScreen>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "setup/mediastart/media_start_dlg.h"

namespace {

// Shows the install-media menu, one at a time: the named mutex is tried before any user interface
// starts and is held by `instance` until Run returns, so a second start ends with 0 and no window.
int Run(int argc, char **argv) {
  auto instance = plat::NamedMutex::try_lock("ZELKMEDIASTART");
  if (!instance)
    return 0; // the menu is shown already
  InitUserInterface(argc, argv);
  double factor = 1.0;
  // Without a primary screen the factor stays 1.0, which selects the small artwork.
  if (const QScreen *screen = QGuiApplication::primaryScreen())
    factor = screen->devicePixelRatio();
  CMediaStartDlg dialog(plat::program_path().parent_path(), factor);
  dialog.show();
  dialog.exec();
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
