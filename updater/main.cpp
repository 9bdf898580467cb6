// UpdateScout: asks the update server whether a product has an update and acts on the answer.
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "updater/ui/update_scout_dlg.h"

namespace {

int Run(int argc, char **argv) {
  // Each argument stays whole: one that holds blanks is not split into several.
  // The windows are made only when one is shown, so a silent run needs no display.
  CUpdateScoutUiApp app(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  app.InitInstance();
  return app.ExitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
