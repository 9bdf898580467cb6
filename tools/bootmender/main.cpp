// BootMender: the boot repair wizard for a copied Windows that no longer starts.
#include <string>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "tools/bootmender/bootmender_wizard.h"

namespace {

int Run(int argc, char **argv) {
  std::string commandLine;
  for (int i = 0; i < argc; ++i)
    commandLine += std::string(i ? " " : "") + argv[i];
  InitUserInterface(argc, argv);
  CWizardDlg wizard(HasAutoModeSwitch(commandLine));
  wizard.m_ProgramFolder = plat::program_path().parent_path();
  wizard.show();
  wizard.SetActivePage(0);
  wizard.exec();
  return 0; // the program ends with the wizard and sets no code of its own
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
