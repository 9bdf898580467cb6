// ToolDeck: the tool launcher and shell of the boot media.
#include <QTimer>
#include <string>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tools/tooldeck/tooldeck_app.h"
#include "tools/tooldeck/tooldeck_dlg.h"

namespace {

// Starts the launcher from the first command-line argument and the program's folder. InitInstance
// gives the exit code, and runWindow holds what is needed to show the dialog.
int Run(int argc, char **argv) {
  CToolDeckApp app(argc > 1 ? argv[1] : "", plat::program_path().parent_path());
  app.runWindow = [argc, argv](const std::string &argument,
                               const std::filesystem::path &programFolder) {
    // Must come first, as Qt widgets need the application object.
    InitUserInterface(argc, argv);
    CToolDeckDlg dialog(programFolder, argument);
    auto show = plat::NamedEvent::create(kToolDeckShowEvent, false, false);
    QTimer watch;
    if (show) {
      QObject::connect(&watch, &QTimer::timeout, &dialog, [&] {
        // A zero wait polls the event without blocking the user interface.
        if (show->wait(0) == 0)
          dialog.ShowFromSecondStart();
      });
      watch.start(500);
    }
    dialog.show();
    dialog.exec();
  };
  return app.InitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
