// SysProfiler: shows the computer's facts for a support desk and writes them, with the logs,
// into a report or a ZIP file.
#include <string>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "tools/sysprofiler/sysprofiler_sheet.h"

namespace {

int Run(int argc, char **argv) {
  // The switches are read from the arguments as given, before the toolkit takes its own.
  std::string line;
  for (int i = 1; i < argc; ++i)
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string output = ParseSysProfilerCommandLine(line);
  InitUserInterface(argc, argv);
  SysProfilerWizard sheet(output, plat::program_path().parent_path());
  sheet.exec();
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
