// HealthView: shows the S.M.A.R.T. health and temperature of the computer's drives.
#include "duplora/app/app_startup.h"
#include "duplora/app/ui/ui_app.h"
#include "health/viewer/viewer_app.h"
#include "platform/main_guard.h"
#include "platform/process.h"

namespace {

int Run(int argc, char **argv) {
  if (RefuseWithoutAdministratorRights(argc > 0 ? argv[0] : "HealthView"))
    return kExitNoRights;
  // Taken before the toolkit removes its own options from argv.
  std::vector<std::string> args(argv + 1, argv + argc);
  InitUserInterface(argc, argv);
  return RunHealthView(args, plat::program_path());
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
