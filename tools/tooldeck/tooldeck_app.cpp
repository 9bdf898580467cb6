// The launcher's application.
#include "tools/tooldeck/tooldeck_app.h"

#include "platform/sync.h"

CToolDeckApp::CToolDeckApp(std::string argument, std::filesystem::path programFolder)
    : argument_(std::move(argument)), programFolder_(std::move(programFolder)) {}

int CToolDeckApp::InitInstance() {
  auto instance = plat::NamedMutex::try_lock("ToolDeck");
  if (!instance) {
    // Another launcher runs: it shows its window again; nothing of this command line goes over.
    if (auto show = plat::NamedEvent::open(kToolDeckShowEvent))
      (void)show->set();
    handedOver = true;
    return 0;
  }
  if (runWindow)
    runWindow(argument_, programFolder_);
  return 0;
}
