// DiscBlanker: erases a rewritable CD, DVD or BD, fully or quickly.
#include "duplora/app/ui/ui_app.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "platform/main_guard.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "tools/discblanker/discblanker_dlg.h"
#include "tools/discblanker/discblanker_model.h"

namespace {

int Run(int argc, char **argv) {
  InitUserInterface(argc, argv);
  // Held in a local until Run returns, so a second start is refused for as long as a window of
  // this one is open.
  auto instance = plat::NamedMutex::try_lock("DiscBlanker");
  if (!instance) {
    plat::message("「DiscBlanker 」は、既に起動しています。\nこのプログラムは、複数起動することは"
                  "できません。\"",
                  kDiscBlankerCaption, plat::Icon::None);
    return 0;
  }
  CDeviceInfo drives;
  if (drives.exec() != QDialog::Accepted) {
    // The CDeviceInfo constructor has initialised the library, and no CDiscBlankerDlg exists on
    // this path whose destructor would shut it down.
    Imapi_unInit();
    return 0;
  }
  CDiscBlankerDlg method(drives.DriveLetter());
  method.exec();
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
