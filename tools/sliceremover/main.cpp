// SliceRemover: the partition tool; this build runs its unattended letter assignment.
#include <string>

#include "tools/sliceremover/slice_remover_app.h"
#include "tools/sliceremover/system_queries.h"

int main(int argc, char **argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      commandLine += ' ';
    commandLine += argv[i];
  }
  CSliceRemoverApp app(std::move(commandLine), ProgramFolder());
  return app.InitInstance();
}
