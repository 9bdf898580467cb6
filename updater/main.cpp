// UpdateScout: asks the update server whether a product has an update and acts on the answer.
#include <string>

#include "updater/scout_app.h"

int main(int argc, char **argv) {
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
