// Tests of services: the registry table, rights, and service processes started, controlled and
// watched across processes (this test program acts as the service program).
#include "platform/services.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/fresh_machine_test.h"

namespace fs = std::filesystem;
namespace svc = plat::services;

namespace {

// Service names the helper below knows; each behaves as its name says.
constexpr const char *kPlain = "Duplora Test Service"; // runs until stopped
constexpr const char *kNoStop = "NoStopService";       // accepts no stop, ends by itself
constexpr const char *kDiesAtOnce = "DiesAtOnce";      // ends before reaching the dispatcher

// The services created here run this same binary as a second process, so a test sees their
// progress by asking for the status and never through shared variables.
class ServicesTest : public fixture::FreshMachineTest {
protected:
  ServicesTest() : FreshMachineTest("services_") {}
  // Runs after a failed ASSERT too, so the denied rights set by ChangesNeedAdministratorRights do
  // not reach a later test of the same process. The override goes before the base class cleans up.
  void TearDown() override {
    plat::registry::set_admin_override(std::nullopt);
    FreshMachineTest::TearDown();
  }

  // This test program as a service program: quoted, as installers register paths.
  static svc::Config helper_config() {
    svc::Config c;
    c.type = svc::kWin32OwnProcess | svc::kInteractiveProcess;
    c.start_type = svc::kAutoStart;
    // The link is resolved here, in the test process, because /proc/self/exe names whichever
    // process reads it. The quotes keep a path with spaces in one piece, and the filter makes the
    // started process run just the helper test.
    c.image_path = "\"" + fs::read_symlink("/proc/self/exe").string() +
                   "\" --gtest_filter=ServicesHelper.Child";
    return c;
  }

  // Opens the manager with full access, so it needs administrator rights at the moment of the
  // call: a test that lowers the rights must create its service first. The default config is built
  // anew for each call.
  static svc::Service create(const char *name, const svc::Config &config = helper_config()) {
    auto manager = svc::Manager::open(svc::kManagerAllAccess);
    EXPECT_TRUE(manager.ok());
    auto service = manager->create_service(name, config);
    EXPECT_TRUE(service.ok()) << service.error().text();
    return std::move(*service);
  }

  // Polls the state until it is `state` or 20 s have passed.
  static uint32_t wait_for_state(const svc::Service &service, uint32_t state) {
    // The last state seen is returned, so on a timeout the caller's EXPECT shows where the service
    // got stuck. A failed query ends the wait with 0.
    uint32_t now = 0;
    for (int i = 0; i < 2000; ++i) {
      auto status = service.query_status();
      if (!status)
        return 0;
      now = status->current_state;
      // A state that comes and goes between two polls is missed. kNoStop therefore stays running
      // for 300 ms, about 30 polls.
      if (now == state)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
  }
};

// The service process's state for the helper.
std::mutex g_Mutex;
std::condition_variable g_Cv;
// Guarded by g_Mutex and tested by the wait in helper_main before it sleeps, so a stop that
// arrives before the wait begins is not lost.
bool g_Stop = false;
// Must be set before the first report(), which sends its status through it.
svc::StatusHandle g_Handle = 0;

// `accepted` names the controls the service takes in this state. With 0 a stop request is refused,
// which is what ControlsFollowTheServiceState checks on kNoStop.
void report(uint32_t state, uint32_t accepted) {
  svc::ServiceStatus s;
  s.type = svc::kWin32OwnProcess;
  s.current_state = state;
  s.controls_accepted = accepted;
  (void)svc::set_status(g_Handle, s);
}

// The service main of both table entries; args[0] carries the service name and selects the
// behaviour.
void helper_main(const std::vector<std::string> &args) {
  const std::string name = args.empty() ? "" : args[0];
  auto handle = svc::register_handler(name, [](uint32_t control) {
    if (control == svc::kControlStop) {
      // Reported before g_Stop is set: once the flag is up, helper_main may report kStopped, and a
      // later kStopPending would overwrite that final state.
      report(svc::kStopPending, 0);
      std::lock_guard<std::mutex> lock(g_Mutex);
      g_Stop = true;
      g_Cv.notify_all();
    }
  });
  if (!handle)
    return;
  g_Handle = *handle;
  if (name == kNoStop) {
    report(svc::kRunning, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report(svc::kStopped, 0);
    return;
  }
  report(svc::kRunning, svc::kAcceptStop);
  std::unique_lock<std::mutex> lock(g_Mutex);
  // Returns at once if the stop has already come. The 60 s limit lets a service that nobody stops
  // end by itself, and both outcomes report kStopped below.
  g_Cv.wait_for(lock, std::chrono::seconds(60), [] { return g_Stop; });
  report(svc::kStopped, 0);
}

} // namespace

// Not a test of its own: the service program that ServicesTest starts. Skipped unless so.
TEST(ServicesHelper, Child) {
  // The variable tells a process started as a service from an ordinary run of the suite, where it
  // is unset and the test is skipped.
  const char *name = std::getenv(svc::kServiceNameEnv);
  if (!name)
    GTEST_SKIP() << "runs only as a service started by ServicesTest";
  // Leaves before run_dispatcher, so the start that waits for this process fails; FailedStarts
  // expects the timeout error for it.
  if (std::string(name) == kDiesAtOnce)
    std::_Exit(3);
  const svc::TableEntry table[] = {{kPlain, helper_main}, {kNoStop, helper_main}};
  // Ends the process here instead of returning to gtest; the exit code tells whether the
  // dispatcher ran without error.
  std::_Exit(svc::run_dispatcher(table).ok() ? 0 : 1);
}

TEST_F(ServicesTest, TableKeepsWindowsValuesAndNames) {
  svc::Config config = helper_config();
  svc::Service service = create(kPlain, config);

  // Stored as Windows stores a service.
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\Duplora Test Service");
  ASSERT_TRUE(key.ok());
  // 0x110 is own process (0x10) plus interactive (0x100), and Start 2 is automatic start.
  // helper_config sets neither error control, display name, account nor group, so the values below
  // also pin the defaults: 1, the service name, LocalSystem, and no Group value.
  EXPECT_EQ(*key->get_dword("Type"), 0x110u);
  EXPECT_EQ(*key->get_dword("Start"), 2u);
  EXPECT_EQ(*key->get_dword("ErrorControl"), 1u);
  EXPECT_EQ(key->query_value("ImagePath")->type, plat::registry::kRegExpandSz);
  EXPECT_EQ(*key->get_string("ImagePath"), config.image_path);
  EXPECT_EQ(*key->get_string("DisplayName"), kPlain);
  EXPECT_EQ(*key->get_string("ObjectName"), "LocalSystem");
  EXPECT_FALSE(key->query_value("Group").ok());

  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  ASSERT_TRUE(manager.ok());
  // Names are compared without regard to case, so this one collides with kPlain. A backslash,
  // tried below, is refused because it separates keys in the registry path where the service is
  // stored.
  EXPECT_EQ(manager->create_service("duplora test SERVICE", config).error().code,
            svc::kErrorServiceExists);
  EXPECT_EQ(manager->open_service("Missing", svc::kServiceAllAccess).error().code,
            svc::kErrorServiceDoesNotExist);
  EXPECT_EQ(manager->create_service("a\\b", config).error().code, plat::kInvalidParameter);

  // A driver changes to its own parameters: no account, a load-order group.
  svc::Config driver;
  driver.type = svc::kKernelDriver;
  driver.start_type = svc::kBootStart;
  driver.image_path = "System32\\drivers\\volguard.sys";
  driver.load_order_group = "System Bus Extender";
  driver.display_name = "ZELK VolGuard";
  auto opened = manager->open_service("DUPLORA TEST SERVICE", svc::kServiceAllAccess);
  ASSERT_TRUE(opened.ok());
  // Changes the service created above in place: its account was LocalSystem and must read back
  // empty once it is a driver.
  ASSERT_TRUE(opened->change_config(driver).ok());
  auto back = opened->query_config();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->type, svc::kKernelDriver);
  EXPECT_EQ(back->start_type, svc::kBootStart);
  EXPECT_EQ(back->load_order_group, "System Bus Extender");
  EXPECT_EQ(back->display_name, "ZELK VolGuard");
  EXPECT_EQ(back->account, "");
  EXPECT_EQ(opened->start().error().code, plat::kNotSupported);

  // A stopped service is deleted at once.
  ASSERT_TRUE(opened->remove().ok());
  // `service` and `opened` are still in scope here, so open handles do not hold back the deletion
  // of a stopped service.
  EXPECT_EQ(manager->open_service(kPlain, svc::kServiceQueryStatus).error().code,
            svc::kErrorServiceDoesNotExist);
}

TEST_F(ServicesTest, ChangesNeedAdministratorRights) {
  (void)create(kPlain);
  // Set after create(), which could not open the manager without the rights.
  plat::registry::set_admin_override(false);
  EXPECT_EQ(svc::Manager::open(svc::kManagerAllAccess).error().code, plat::kAccessDenied);
  // Connecting is allowed without the rights, yet creating a service or opening one with full
  // access through this manager is still refused.
  auto manager = svc::Manager::open(svc::kManagerConnect);
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ(manager->create_service("Other", helper_config()).error().code, plat::kAccessDenied);
  EXPECT_EQ(manager->open_service(kPlain, svc::kServiceAllAccess).error().code,
            plat::kAccessDenied);
  auto query = manager->open_service(kPlain, svc::kServiceQueryStatus);
  ASSERT_TRUE(query.ok());
  auto status = query->query_status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->current_state, svc::kStopped);
  // A handle opened for querying cannot start or delete.
  EXPECT_EQ(query->start().error().code, plat::kAccessDenied);
  EXPECT_EQ(query->remove().error().code, plat::kAccessDenied);
}

TEST_F(ServicesTest, StartStopAndDeleteWhileRunning) {
  svc::Service service = create(kPlain);
  ASSERT_TRUE(service.start().ok());
  EXPECT_EQ(wait_for_state(service, svc::kRunning), svc::kRunning);
  EXPECT_EQ(service.start().error().code, svc::kErrorServiceAlreadyRunning);

  // Deleting a running service marks it; it goes when it stops.
  ASSERT_TRUE(service.remove().ok());
  EXPECT_EQ(service.remove().error().code, svc::kErrorServiceMarkedForDelete);
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  // Until the running process stops, the name stays taken, and the error differs from the one for
  // an ordinary existing service.
  EXPECT_EQ(manager->create_service(kPlain, helper_config()).error().code,
            svc::kErrorServiceMarkedForDelete);

  auto stopping = service.control(svc::kControlStop);
  ASSERT_TRUE(stopping.ok()) << stopping.error().text();
  // The service may still be stopping or already be stopped when the answer comes, so the check is
  // just that it no longer runs.
  EXPECT_NE(stopping->current_state, svc::kRunning);
  // The entry goes some time after the stop, so it is polled for up to 20 s. The check after the
  // loop tells a deleted service from an open that failed for another reason.
  for (int i = 0; i < 2000; ++i) {
    if (!manager->open_service(kPlain, svc::kServiceQueryStatus).ok())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager->open_service(kPlain, svc::kServiceQueryStatus).error().code,
            svc::kErrorServiceDoesNotExist);
}

TEST_F(ServicesTest, ControlsFollowTheServiceState) {
  svc::Service service = create(kNoStop);
  EXPECT_EQ(service.control(svc::kControlStop).error().code, svc::kErrorServiceNotActive);
  ASSERT_TRUE(service.start().ok());
  // From here the helper runs for about 300 ms, and the next two controls must reach it within
  // that time. Interrogate is answered although the service reported that it accepts no controls.
  ASSERT_EQ(wait_for_state(service, svc::kRunning), svc::kRunning);
  EXPECT_EQ(service.control(svc::kControlStop).error().code, svc::kErrorInvalidServiceControl);
  auto asked = service.control(svc::kControlInterrogate);
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(asked->current_state, svc::kRunning);
  // It ends by itself; its process gone, it reads as stopped and can start again.
  EXPECT_EQ(wait_for_state(service, svc::kStopped), svc::kStopped);
  // The helper reports kStopped shortly before its process exits, so a start may be refused at
  // first. It is tried for about 2 s and the loop ends with the first start that succeeds.
  for (int i = 0; i < 200 && !service.start().ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(wait_for_state(service, svc::kStopped), svc::kStopped);
}

TEST_F(ServicesTest, FailedStarts) {
  svc::Service dies = create(kDiesAtOnce);
  auto st = dies.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, svc::kErrorServiceRequestTimeout);
  EXPECT_EQ(dies.query_status()->current_state, svc::kStopped);

  svc::Config disabled = helper_config();
  disabled.start_type = svc::kDisabled;
  svc::Service off = create(kPlain, disabled);
  EXPECT_EQ(off.start().error().code, svc::kErrorServiceDisabled);

  // This config starts automatically again, so the failure below comes from the missing program
  // and no longer from kDisabled.
  svc::Config missing = helper_config();
  missing.image_path = (dir_ / "no such program").string();
  ASSERT_TRUE(off.change_config(missing).ok());
  EXPECT_FALSE(off.start().ok());

  // A program not started as a service has no dispatcher to talk to.
  const svc::TableEntry table[] = {{kPlain, helper_main}};
  EXPECT_EQ(svc::run_dispatcher(table).error().code, svc::kErrorFailedServiceControllerConnect);
  EXPECT_EQ(svc::register_handler(kPlain, nullptr).error().code,
            svc::kErrorFailedServiceControllerConnect);
  // No handler was registered in this process, so 1 is not a handle it was given.
  EXPECT_EQ(svc::set_status(1, {}).error().code, plat::kInvalidHandle);
}
