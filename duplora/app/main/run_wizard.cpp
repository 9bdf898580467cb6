// Starting the copy wizard: the sheet with its three pages, run modally as the program's main
// window; the program ends when it closes.
#include "duplora/app/main/run_wizard.h"

#include "duplora/app/wizard/duplora_wizard.h"

int RunCopyWizard() {
  CDuploraWizard wizard;
  wizard.exec();
  return 0;
}
