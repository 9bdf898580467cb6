// SysProfiler: shows the computer's facts for a support desk and writes them, with the logs,
// into a report or a ZIP file.
#include <cstdlib>
#include <string>

#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"
#include "tools/sysprofiler/sysprofiler_sheet.h"

namespace {

bool HasEnvironment(const char *name) {
  const char *value = std::getenv(name);
  return value && *value;
}

int Run(int argc, char **argv) {
  // The switches are read from the arguments as given, before the toolkit takes its own.
  std::string line;
  for (int i = 1; i < argc; ++i)
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string output = ParseSysProfilerCommandLine(line);
  // An unattended run writes its file and ends without anyone looking at its windows: without
  // a display it runs on the toolkit's offscreen platform instead of failing to start.
  if (!output.empty() && !HasEnvironment("DISPLAY") && !HasEnvironment("WAYLAND_DISPLAY") &&
      !HasEnvironment("QT_QPA_PLATFORM"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitUserInterface(argc, argv);
  SysProfilerWizard sheet(output, plat::program_path().parent_path());
  sheet.exec();
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
