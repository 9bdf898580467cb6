// The one place where the main program starts its copy wizard.
#pragma once

// Runs the copy wizard modally as the program's main window; answers the program's exit code.
int RunCopyWizard();
