// UpdateScout: asks the update server whether a product has an update and acts on the answer.
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "updater/scout_app.h"

namespace {

int Run(int argc, char **argv) {
  // Each argument stays whole: one that holds blanks is not split into several.
  CUpdateScoutApp app(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  app.InitInstance();
  return app.ExitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
