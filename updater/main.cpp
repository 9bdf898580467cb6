// UpdateScout: asks the update server whether a product has an update and acts on the answer.
#include <string>

#include "platform/main_guard.h"
#include "updater/scout_app.h"

namespace {

int Run(int argc, char **argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      commandLine += ' ';
    commandLine += argv[i];
  }
  CUpdateScoutApp app(std::move(commandLine));
  app.InitInstance();
  return app.ExitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
