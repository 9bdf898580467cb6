// What the window tests share: the offscreen application, and a machine whose waits are
// instant with the log in its folder.
#pragma once

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "duplora/diskmodel/tests/core_test_machine.h"

namespace uitest {

// Every window test runs offscreen; the application is made once.
class UiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
};

// A UiTest on a machine folder with two plain disks and time_scale 0.
class UiMachineTest : public UiTest {
protected:
  void SetUp() override { UseMachine(2); }
  void TearDown() override { machine_.reset(); }

  // time_scale 1 keeps the windows' timers from running on while a picture is taken.
  void UseMachine(int disks, double timeScale = 0.0) {
    machine_.reset();
    std::vector<coretest::TestDisk> list(static_cast<size_t>(disks));
    for (auto &disk : list)
      disk.bytes = 4 << 20;
    machine_ = std::make_unique<coretest::MachineScope>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), list, timeScale);
  }
  // Scripted answers for the questions that follow.
  void Answers(const std::string &json) const {
    std::ofstream(machine_->dir() / "answers.json") << json;
  }
  std::string PowerLog() const {
    std::ifstream in(machine_->dir() / "power.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::unique_ptr<coretest::MachineScope> machine_;
};

} // namespace uitest
