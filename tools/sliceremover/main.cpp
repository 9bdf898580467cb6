// SliceRemover: the partition tool; this build runs its unattended letter assignment.
#include <string>

#include "platform/main_guard.h"
#include "tools/sliceremover/slice_remover_app.h"
#include "tools/sliceremover/system_queries.h"

namespace {

int Run(int argc, char **argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      commandLine += ' ';
    commandLine += argv[i];
  }
  CSliceRemoverApp app(std::move(commandLine), ProgramFolder());
  return app.InitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
