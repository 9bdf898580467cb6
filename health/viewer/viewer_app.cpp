// The viewer program's start and end.
#include "health/viewer/viewer_app.h"

#include "health/viewer/broker_client.h"
#include "health/viewer/health_view_dlg.h"
#include "health/viewer/settings_dlgs.h"
#include "health/viewer/viewer_start.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "platform/sync.h"

namespace {

// Signals the running window's hand-over object when there is one.
void Signal(const char *name) {
  if (auto event = plat::NamedEvent::open(name); event.ok())
    (void)event->set();
}

} // namespace

int RunHealthView(const std::vector<std::string> &args, const std::filesystem::path &program_path) {
  // The gate every request of this logon passes; held while the program runs.
  auto gate = CreateClientGate();
  const ViewerCommandLine command = ParseViewerCommandLine(args);
  if (command.disable) {
    Signal(kViewerEndEvent);
    plat::sleep_ms(500);
    DestroyServiceChannel();
    return 0;
  }
  auto instance = plat::NamedMutex::try_lock(kViewerMutexName);
  if (!instance) {
    Signal(kViewerRestoreEvent);
    plat::sleep_ms(2);
    DestroyServiceChannel();
    return 0;
  }
  std::filesystem::path data_folder;
  if (!command.log_path.empty())
    data_folder = PrepareDataFolder(command.log_path, program_path.parent_path());
  if (!EnsureBrokerServiceRunning()) {
    // The service is installed with the suite; on a machine without it the user learns how.
    plat::message("「HealthView」のサービスが実行されていません。\n"
                  "サービスを登録するには、管理者として「ZelkDiskMonitor -i」を実行してから、"
                  "もう一度起動してください。",
                  kViewerCaption, plat::Icon::None);
    DestroyServiceChannel();
    return 0;
  }
  {
    CHealthViewDlg window(data_folder, command.mediastart, program_path);
    window.exec();
  }
  DestroyServiceChannel();
  return 0;
}
