// SliceRemover: the partition tool: its window, or with "/ASSIGN" the unattended letter
// assignment.
#include <memory>
#include <string>
#include <vector>

#include "duplora/app/app_startup.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/ui_app.h"
#include "platform/main_guard.h"
#include "tools/sliceremover/slice_remover_app.h"
#include "tools/sliceremover/slice_remover_dlg.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/slice_texts.h"
#include "tools/sliceremover/system_queries.h"

namespace {

int Run(int argc, char **argv) {
  if (RefuseWithoutAdministratorRights(argc > 0 ? argv[0] : "SliceRemover"))
    return kExitNoRights;
  // Each argument stays whole: one that holds blanks is not split into several.
  CSliceRemoverApp app(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                       ProgramFolder());
  // The window's toolkit starts only for the interactive run: the unattended one needs none.
  std::unique_ptr<CMessageDlg> waiting;
  app.waitingBox = [&](bool show) {
    if (!show) {
      waiting.reset();
      return;
    }
    InitUserInterface(argc, argv);
    waiting = std::make_unique<CMessageDlg>();
    waiting->setWindowTitle(QString::fromUtf8(slice_texts::kTitle));
    waiting->SetMessageText(QString::fromUtf8("情報を取得中です。しばらくお待ちください..."));
    waiting->ShowModeless();
  };
  app.runWindow = [argc, argv](SliceRemoverModel &model) {
    InitUserInterface(argc, argv);
    InstallCheckDialog();
    CSliceRemoverDlg dialog(model);
    dialog.show();
    dialog.exec();
  };
  return app.InitInstance();
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
