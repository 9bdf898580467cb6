// DuploraPrefs: the options tool of the main program.
#include <string>
#include <vector>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "tools/duploraprefs/option_pages.h"
#include "tools/duploraprefs/prefs_app.h"

namespace {

// Builds the options application without the program name in its arguments, starts the user
// interface and then runs InitInstance, whose result is returned. The password prompt and the
// option sheet are handed over as callbacks beforehand, each reporting whether its dialog was
// accepted.
int Run(int argc, char **argv) {
  CBrevaneOptionSetApp app(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                           plat::program_path().parent_path());
  InitUserInterface(argc, argv);
  app.askPassword = [](const std::string &stored) {
    CPasswordAskDlg dialog(stored);
    return dialog.exec() == QDialog::Accepted;
  };
  app.runSheet = [](const PrefsStart &start) {
    BrevaneOptionSheet sheet(start);
    return sheet.exec() == QDialog::Accepted;
  };
  return app.InitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
