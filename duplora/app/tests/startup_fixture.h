// What the start-up tests of both builds share: a machine of two empty disks named after the
// test, the windows as steps that record what the start-up asked of them, a run of the
// application as a new process would make it, the day's log and the questions asked.
#pragma once

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/app/app_startup.h"
#include "duplora/app/command_line.h"
#include "duplora/base/log.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/prompt.h"

namespace startuptest {

// The windows as steps that record what the start-up asked of them.
struct RecordingShell {
  std::vector<std::string> calls;
  int copyCode = kExitOk;
  AppShell Shell() {
    AppShell shell;
    shell.createUiFont = [this] { calls.push_back("font"); };
    shell.showWaitingNote = [this](const std::string &text) -> std::function<void()> {
      calls.push_back("note:" + text.substr(0, text.find('\n')));
      return [this] { calls.push_back("note closed"); };
    };
    shell.runCommandLineCopy = [this] {
      calls.push_back("countdown");
      return copyCode;
    };
    shell.runWizard = [this] {
      calls.push_back("wizard");
      return kExitOk;
    };
    return shell;
  }
};

class StartupTest : public ::testing::Test {
protected:
  explicit StartupTest(const std::string &prefix)
      : machine_(prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                 {coretest::TestDisk{}, coretest::TestDisk{}}, 0.0) {}
  void SetUp() override { ResetCommandLine(); }

  // The command line's variables at their initial values, as a new process finds them.
  static void ResetCommandLine() {
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
    g_SourceDiskNumber = -1;
    g_TargetDiskNumber = -1;
  }
  // One start and end of the application, standing for a new process: its exit code; the stage
  // it reached in stage_.
  int Run(const std::vector<std::string> &args) {
    ResetCommandLine();
    CDuploraApp app;
    app.InitInstance(args, shell_.Shell());
    stage_ = app.LastStage();
    return app.ExitInstance();
  }
  CDuploraApp::Stage RunToStage(const std::vector<std::string> &args) {
    Run(args);
    return stage_;
  }
  // Lines of the day's log (the settings put it in the machine's program data folder).
  static int CountLog(const std::string &fragment) {
    std::ifstream in(CurrentLogFilePath(), std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find(fragment) != std::string::npos)
        ++n;
    return n;
  }
  bool Called(const std::string &call) const {
    for (const std::string &c : shell_.calls)
      if (c == call)
        return true;
    return false;
  }
  static std::vector<std::string> Asked() {
    std::vector<std::string> texts;
    for (const plat::Record &r : plat::recorded())
      texts.push_back(r.question.text);
    return texts;
  }

  coretest::MachineScope machine_;
  RecordingShell shell_;
  CDuploraApp::Stage stage_ = CDuploraApp::Stage::NotStarted;
};

} // namespace startuptest
