// KmodPlacer: installs or removes the suite's disk filter drivers and the disk health service.
#include <memory>
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "platform/process.h"
#include "setup/kmodplacer/kmodplacer_app.h"
#include "setup/kmodplacer/status_window.h"

namespace {

int Run(int argc, char **argv) {
  CKmodPlacerApp app(std::vector<std::string>(argv + 1, argv + argc),
                     [] { return std::make_unique<CKmodPlacerStatusDlg>(); });
  app.InitInstance();
  // The mask needs all 32 bits of the exit code.
  plat::exit_process(app.ExitInstance());
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
