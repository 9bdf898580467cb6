// Each program of the suite started on a fresh sample machine, as a user who has just installed
// the suite starts it: the program's first window shows, no box tells of a failure, and a stop
// signal ends it as its Cancel would.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/machine_folder.h"
#include "updater/tests/local_http_server.h"

namespace {

namespace fs = std::filesystem;

struct FreshStart {
  const char *program;
  std::vector<std::string> args;
  const char *window; // the class of the first window it shows
};

void PrintTo(const FreshStart &start, std::ostream *out) { *out << start.program; }

// The arguments the main program gives the update checker, with its end dialog asked for.
const std::vector<std::string> kUpdateCheck = {"/p=Duplora", "/v=8.1.1", "/o=0",  "/b=0",
                                               "/s=no",      "/c=yes",   "/e=yes"};

const FreshStart kPrograms[] = {
    {"Duplora", {}, "CDuploraWizard"},
    {"DuploraWin", {}, "CDuploraWizard"},
    {"ToolDeck", {}, "CToolDeckDlg"},
    {"HealthView", {}, "CHealthViewDlg"},
    {"DuploraPrefs", {}, "BrevaneOptionSheet"},
    {"UpdateScout", kUpdateCheck, "CEndDlg"},
    {"WelcomeReel", {}, "CWelcomeReelDlg"},
    {"MirrorWizard", {}, "CNotifyBeforeCloneDlg"},
    {"RescueForge", {}, "CMainSheetDlg"},
    {"BootMender", {}, "CWizardDlg"},
    {"DiskInspector", {}, "CDiskInspectorNeoDlg"},
    {"SliceRemover", {}, "CSliceRemoverDlg"},
    {"SysProfiler", {}, "SysProfilerWizard"},
    {"DiscBlanker", {}, "CDeviceInfo"},
    {"MediaStart", {}, "CMediaStartDlg"},
};

// The picture the program took of `window` as it showed it, or an empty path.
fs::path OpenPicture(const fs::path &screens, const std::string &window) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(screens, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(window + "-", 0) == 0 && name.size() > 9 &&
        name.compare(name.size() - 9, 9, "-open.png") == 0)
      return entry.path();
  }
  return {};
}

class FreshStartTest : public ::testing::TestWithParam<FreshStart> {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("fresh_start_") + GetParam().program);
    // Two empty disks and the system drive as a folder: nothing of the suite's own state yet.
    plat::Machine machine;
    machine.time_scale = 0;
    for (int n = 0; n < 2; ++n) {
      const fs::path image = dir_ / ("disk" + std::to_string(n) + ".img");
      std::ofstream(image, std::ios::binary | std::ios::trunc).close();
      fs::resize_file(image, (64ull << 20) * (n + 1));
      machine.disks.push_back(fixture::machine_disk(image, "Fresh Disk " + std::to_string(n),
                                                    "FRESH" + std::to_string(n),
                                                    plat::BusType::Sata));
    }
    fs::create_directories(dir_ / "system" / "Windows" / "System32");
    plat::VolumeSpec system;
    system.letter = 'C';
    system.folder = dir_ / "system";
    machine.volumes.push_back(system);
    ASSERT_TRUE(fixture::write_machine_folder(dir_, machine).ok());
    screens_ = dir_ / "screens";
    on_ = std::make_unique<fixture::OnMachine>(dir_);
    Install();
  }

  void TearDown() override {
    if (serviceInstalled_) {
      StopService();
      (void)fixture::run_tool({Program("ZelkDiskMonitor"), "-u"}, Options());
    }
    server_.reset();
    on_.reset();
  }

  // The health monitor's service runs on after the viewer has ended: it is stopped as the
  // service manager stops it, and waited for.
  static void StopService() {
    namespace svc = plat::services;
    auto manager = svc::Manager::open(svc::kManagerAllAccess);
    if (!manager)
      return;
    auto service = manager->open_service("HealthView Service", svc::kServiceAllAccess);
    if (!service)
      return;
    (void)service->control(svc::kControlStop);
    for (int i = 0; i < 1000; ++i) {
      auto status = service->query_status();
      if (!status || status->current_state == svc::kStopped)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the health monitor's service did not stop";
  }

  static std::string Program(const std::string &name) {
    return (fs::path(DUPLORA_PROGRAM_DIR) / name).string();
  }

  fixture::ToolOptions Options() const {
    fixture::ToolOptions options;
    options.env = {{"DUPLORA_MACHINE", dir_.string()},
                   {"DUPLORA_BIN_DIR", DUPLORA_PROGRAM_DIR},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"DUPLORA_SCREENSHOT_DIR", screens_.string()}};
    return options;
  }

  // What the suite's installer leaves on a machine: the installation's values, the update
  // checker's server and the health monitor's service.
  void Install() {
    using namespace plat::registry;
    auto product = Key::create(Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora");
    ASSERT_TRUE(product.ok());
    ASSERT_TRUE(product->set_string("Install_Path", "C:\\Program Files\\Pellucor\\Duplora").ok());
    ASSERT_TRUE(product->set_string("VerInfo", "8.1.1").ok());
    // The maker's update server, standing in: no update today.
    server_ = std::make_unique<fixture::LocalHttpServer>([](const fixture::HttpRequest &) {
      return fixture::HttpAnswer(
          200, "Respcode=0;UpInfo=aHR0cHM6Ly93d3cucGVsbHVjb3IuZXhhbXBsZS9zb3J2YW5lLw==;");
    });
    auto updater = Key::create(Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora\\AUTOUPDATER");
    ASSERT_TRUE(updater.ok());
    ASSERT_TRUE(updater->set_string("RESPONSEURL", server_->url("/AutoUpdater/Updater.asp")).ok());
    ASSERT_TRUE(updater->set_dword("RESPONSETIMEOUT", 5).ok());
    if (std::string(GetParam().program) == "HealthView") {
      auto installed = fixture::run_tool({Program("ZelkDiskMonitor"), "-i"}, Options());
      ASSERT_EQ(installed.status, 0) << installed.output;
      serviceInstalled_ = true;
    }
  }

  fs::path dir_, screens_;
  std::unique_ptr<fixture::OnMachine> on_;
  std::unique_ptr<fixture::LocalHttpServer> server_;
  bool serviceInstalled_ = false;
};

TEST_P(FreshStartTest, ShowsItsFirstWindowWithoutAnErrorBox) {
  const FreshStart &start = GetParam();
  const fixture::ToolOptions options = Options();
  plat::ProcessOptions process;
  process.env = options.env;
  process.capture_output = true;
  process.merge_stderr = true;
  auto run = plat::Process::start(Program(start.program), start.args, process);
  ASSERT_TRUE(run.ok()) << run.error().text();

  // A sanitized build starts slowly: the window may take a while.
  fs::path picture;
  for (int i = 0; i < 1200 && picture.empty() && run->is_running(); ++i) {
    picture = OpenPicture(screens_, start.window);
    if (picture.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool shown = !picture.empty();
  if (run->is_running())
    ::kill(run->pid(), SIGTERM);
  auto code = run->wait(60'000);
  ASSERT_TRUE(code.ok()) << start.program << " did not end on a stop signal";
  EXPECT_TRUE(shown) << start.program << " never showed " << start.window << "; output:\n"
                     << run->output();
  EXPECT_EQ(fixture::file_contents(dir_ / "run" / "prompts.log"), "")
      << start.program << " showed boxes on a fresh machine";
  if (shown) {
    std::error_code ec;
    fs::create_directories(DUPLORA_SCREEN_DIR, ec);
    fs::copy_file(picture,
                  fs::path(DUPLORA_SCREEN_DIR) /
                      ("fresh_start_" + std::string(start.program) + ".png"),
                  fs::copy_options::overwrite_existing, ec);
  }
}

INSTANTIATE_TEST_SUITE_P(Suite, FreshStartTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<FreshStart> &info) {
                           return std::string(info.param.program);
                         });

} // namespace
