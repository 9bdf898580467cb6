// DiskInspector: the command-line modes of the drive inspector, run without a window.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/main_guard.h"
#include "platform/process.h"
#include "tools/diskinspector/disk_survey.h"
#include "tools/diskinspector/startup_options.h"

namespace {

// The folder of the running program, where "SAVEMBR" puts its file.
std::filesystem::path ProgramFolder(const char *argv0) {
  std::filesystem::path self = plat::program_path();
  std::error_code ec;
  if (self.empty())
    self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

int Run(int argc, char **argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (cl.saveMbr) {
    QuickSaveMbr(ProgramFolder(argc > 0 ? argv[0] : "DiskInspector"));
    return 0;
  }
  if (cl.incompleteDump)
    return 0;
  if (!IsUnattended(cl.options)) {
    // The interactive main window needs the user interface, which this build does not have.
    std::fprintf(stderr, "DiskInspector: no window in this build; use SAVEMBR, /SAVE=, /IMAGE= "
                         "or /GETDUMP\n");
    return 1;
  }
  const DiskSurvey survey = SurveyDisks();
  RunUnattended(survey, cl.options);
  return 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
