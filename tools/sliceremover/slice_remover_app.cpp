// The partition tool's application.
#include "tools/sliceremover/slice_remover_app.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/sync.h"
#include "tools/sliceremover/command_line.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/system_queries.h"

CSliceRemoverApp::CSliceRemoverApp(std::vector<std::string> args,
                                   std::filesystem::path programFolder)
    : args_(std::move(args)), programFolder_(std::move(programFolder)) {}

int CSliceRemoverApp::InitInstance() {
  // The lock must live until the method returns, because it is what turns a second instance away.
  // Only kAlreadyExists ends the program; any other failure to lock lets it run on.
  auto instance = plat::NamedMutex::try_lock("SliceRemover");
  if (!instance && instance.error().code == plat::kAlreadyExists)
    return kSliceRemoverDone; // the first instance's window is the one to use
  const SliceRemoverCommandLine line = ParseSliceRemoverCommandLine(args_);

  SliceRemoverModel dlg(programFolder_);
  dlg.assignMode = line.assignMode;
  dlg.allDisks = line.allDisks;
  dlg.targetDisk = line.targetDisk;
  dlg.programDrive = GetProgramDrive();
  // The waiting box is shown only when a window will follow, so an unattended run never calls the
  // callback that starts the window toolkit.
  const bool window = !dlg.assignMode && runWindow;
  if (window && waitingBox)
    waitingBox(true);
  dlg.SetUp();
  if (window && waitingBox)
    waitingBox(false);
  if (!dlg.assignMode && runWindow) {
    // Blocks until the user closes the window; the model is a local here and must outlive it.
    runWindow(dlg);
    return kSliceRemoverDone;
  }
  if (!dlg.assignMode) {
    std::fputs("SliceRemover: このビルドにはウィンドウがありません。/ASSIGN で実行してください。\n",
               stderr);
    return kSliceRemoverNoWindow;
  }
  plat::sleep_ms(200); // the timer that starts the unattended run
  // The exit code does not depend on how the assignment went.
  dlg.RunUnattended();
  return kSliceRemoverDone;
}
