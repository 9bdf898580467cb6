// SliceRemover: the partition tool; this build runs its unattended letter assignment.
#include <string>
#include <vector>

#include "platform/main_guard.h"
#include "tools/sliceremover/slice_remover_app.h"
#include "tools/sliceremover/system_queries.h"

namespace {

int Run(int argc, char **argv) {
  // Each argument stays whole: one that holds blanks is not split into several.
  CSliceRemoverApp app(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                       ProgramFolder());
  return app.InitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
