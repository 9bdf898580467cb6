// A test machine for the viewer: disks with S.M.A.R.T. pages, the broker service installed and
// running, the client gate created, and the user's data folder inside the machine folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "health/service/tests/health_machine.h"
#include "health/viewer/broker_client.h"
#include "health/viewer/viewer_start.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace fixture {

class ViewerMachine {
public:
  // Builds the machine; with `serve`, installs the broker service and starts it.
  ViewerMachine(const std::vector<HealthDisk> &disks, bool serve = true)
      : dir_(make_health_machine(disks)), on_(dir_) {
    ::setenv("XDG_DATA_HOME", (dir_ / "appdata").c_str(), 1);
    SetBrokerReplyTimeout(5000);
    auto gate = CreateClientGate();
    EXPECT_TRUE(gate.ok());
    gate_ = std::move(*gate);
    EXPECT_TRUE(plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run")
                    .ok());
    auto r = plat::run("ZelkDiskMonitor", {"-i"}, {}, 30'000);
    EXPECT_TRUE(r.ok() && r->exit_code == 0);
    if (serve) {
      EXPECT_TRUE(Start());
    }
  }
  ~ViewerMachine() {
    Stop();
    DestroyServiceChannel();
    ::unsetenv("XDG_DATA_HOME");
  }
  ViewerMachine(const ViewerMachine &) = delete;
  ViewerMachine &operator=(const ViewerMachine &) = delete;

  bool Start() { return Service() && Service()->start().ok() && WaitFor(4); }
  // Stops the service and waits until it has.
  void Stop() {
    if (auto s = Service(); s && State() == 4) {
      (void)s->control(plat::services::kControlStop);
      WaitFor(1);
    }
  }
  uint32_t State() {
    auto s = Service();
    auto st = s ? s->query_status() : plat::Result<plat::services::ServiceStatus>(plat::fail(2));
    return st ? st->current_state : 0;
  }
  plat::NamedSemaphore &Gate() { return gate_; }
  const std::filesystem::path &Dir() const { return dir_; }

private:
  std::optional<plat::services::Service> Service() {
    auto m = plat::services::Manager::open(plat::services::kManagerAllAccess);
    if (!m)
      return std::nullopt;
    auto s = m->open_service("HealthView Service", plat::services::kServiceAllAccess);
    if (!s)
      return std::nullopt;
    return std::move(*s);
  }
  bool WaitFor(uint32_t state) {
    for (int i = 0; i < 1000; ++i) {
      if (State() == state)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path dir_;
  OnMachine on_;
  plat::NamedSemaphore gate_;
};

} // namespace fixture
