// WelcomeReel: the introductory slide show of a product.
#include <QTimer>
#include <string>
#include <vector>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "setup/welcomereel/welcome_reel.h"
#include "setup/welcomereel/welcome_reel_dlg.h"

namespace {

// Shows a product's slide show, with one running window for each product. The logon test comes
// first: it takes ForceIntro away at every start, with or without the logon switch, and can end
// the program before a window is built. A later start for the same product finds the mutex taken,
// sets the running program's event and leaves. The first one looks at that event twice a second
// and brings its window forward.
int Run(int argc, char **argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::filesystem::path folder = plat::program_path().parent_path();
  const bool show = ShouldShowAtLogon(folder); // also takes ForceIntro away
  if (HasLogonSwitch(args) && !show)
    return 0;
  const std::string product = ReadReelProduct(folder);
  const std::string title = ReadReelTitle(folder);
  const std::string name = "WelcomeReel_" + product;
  auto instance = plat::NamedMutex::try_lock(name);
  if (!instance) {
    // The running slide show comes to the front.
    if (auto front = plat::NamedEvent::open(name + "_Front"))
      (void)front->set();
    return 0;
  }
  InitUserInterface(argc, argv);
  CWelcomeReelDlg dialog(folder, product, title);
  if (!dialog.ready())
    return 0;
  auto front = plat::NamedEvent::create(name + "_Front", false, false);
  // Declared after `dialog` and `front`, so it is destroyed before both and cannot fire into
  // either of them.
  QTimer watch;
  if (front) {
    QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
      // A zero timeout just looks at the event, so the window's own loop is not held up.
      if (front->wait(0) == 0) {
        dialog.showNormal();
        dialog.raise();
        dialog.activateWindow();
      }
    });
    watch.start(500);
  }
  dialog.show();
  dialog.exec();
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
