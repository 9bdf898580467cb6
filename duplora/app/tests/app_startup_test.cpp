// Tests of the main program's start-up and end in the Windows PE build: the order of its steps,
// the single-instance refusal, "DISABLE" and "OPERATION", the system disk as the default source,
// the same-disk refusal and the exit codes, with the windows replaced by recording steps.
#include "duplora/app/app_startup.h"

#include <string>
#include <vector>

#include "duplora/app/tests/startup_fixture.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

class AppStartup : public startuptest::StartupTest {
protected:
  AppStartup() : StartupTest("app_startup_") {}
};

// The wizard start: font, the waiting note around the disk model, the wizard; the log's banner
// and threshold 0 of the Windows PE build, the mode lines, the end line.
TEST_F(AppStartup, WizardStartsInOrder) {
  EXPECT_EQ(Run({}), kExitOk);
  EXPECT_EQ(stage_, CDuploraApp::Stage::WizardRun);
  const std::vector<std::string> expected = {"font", "note:ドライブの情報を取得中です。",
                                             "note closed", "wizard"};
  EXPECT_EQ(shell_.calls, expected);
  EXPECT_EQ(g_LogLevel, 0);
  EXPECT_EQ(CountLog("Sorvane/Duplora Ver.8.1.1 (Windows PE) を開始します。"), 1);
  EXPECT_EQ(CountLog("アプリケーションを開始します..."), 1);
  EXPECT_EQ(CountLog("ウィザードを実行"), 1);
  EXPECT_EQ(CountLog("Sorvane/Duplora は正常に終了しました。"), 1);
  EXPECT_TRUE(Asked().empty());
}

// A second instance shows message 102 and ends without touching the disks; with a copy on its
// command line it ends with the failure code.
TEST_F(AppStartup, SecondInstanceIsRefused) {
  auto held = plat::NamedMutex::try_lock("Global\\Duplora");
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(Run({}), kExitOk);
  EXPECT_EQ(stage_, CDuploraApp::Stage::SecondInstance);
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"font"});
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0], kAlreadyRunningText);
  EXPECT_EQ(Run({"/COPY", "/S:0", "/D:1"}), kExitCopyNotDone);
  EXPECT_EQ(stage_, CDuploraApp::Stage::SecondInstance);
  held->unlock();
  // Once the other instance is gone the program runs; the mutex is let go at the end.
  EXPECT_EQ(Run({}), kExitOk);
  EXPECT_EQ(stage_, CDuploraApp::Stage::WizardRun);
  EXPECT_TRUE(plat::NamedMutex::try_lock("Global\\Duplora").ok());
}

// "OPERATION" in any case ends after the start-up tasks: no waiting note, no disk model, no
// dialog. "DISABLE" ends at once.
TEST_F(AppStartup, ServiceWords) {
  for (const char *word : {"OPERATION", "operation", "Operation"}) {
    shell_.calls.clear();
    EXPECT_EQ(Run({word}), kExitOk);
    EXPECT_EQ(stage_, CDuploraApp::Stage::OperationOnly) << word;
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"font"}) << word;
  }
  shell_.calls.clear();
  EXPECT_EQ(Run({"disable"}), kExitOk);
  EXPECT_EQ(stage_, CDuploraApp::Stage::Disabled);
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"font"});
  // A word inside a path is no service word: the argument is unknown, and the line is refused
  // with the failure code before any dialog.
  shell_.calls.clear();
  EXPECT_EQ(Run({"/mnt/OPERATION/x"}), kExitCopyNotDone);
  EXPECT_EQ(stage_, CDuploraApp::Stage::ParseRefused);
  EXPECT_EQ(shell_.calls, std::vector<std::string>{"font"});
}

// Command-line copies: equal disks are refused with the same-disk message; a "/COPY" without
// "/S:" takes the system disk (-128 here: no partition holds the Windows folder); the countdown's
// answer becomes the exit code; a refused parse ends with the failure code.
TEST_F(AppStartup, CommandLineCopies) {
  EXPECT_EQ(Run({"/COPY", "/S:1", "/D:1"}), kExitCopyNotDone);
  EXPECT_EQ(stage_, CDuploraApp::Stage::SameDiskRefused);
  ASSERT_FALSE(Asked().empty());
  EXPECT_EQ(Asked().back(), kSameDiskText);
  EXPECT_FALSE(Called("countdown"));

  shell_.copyCode = kExitCopyNotDone;
  EXPECT_EQ(Run({"/copy", "/d:1", "/resize"}), kExitCopyNotDone);
  EXPECT_EQ(stage_, CDuploraApp::Stage::CommandLineCopyRun);
  EXPECT_EQ(g_SourceDiskNumber, -128);
  EXPECT_TRUE(Called("countdown"));
  EXPECT_EQ(CountLog("コマンドラインモードを開始します..."), 1);
  // A run whose copy was not done never ends its log as a normal end.
  EXPECT_EQ(CountLog("Sorvane/Duplora は正常に終了しました。"), 0);
  EXPECT_EQ(CountLog("Sorvane/Duplora を終了しました。(終了コード 1: コピーは完了していません)"),
            2);

  shell_.copyCode = kExitOk;
  EXPECT_EQ(Run({"/COPY", "/S:0", "/D:1"}), kExitOk);
  EXPECT_EQ(CountLog("Sorvane/Duplora は正常に終了しました。"), 1);

  shell_.calls.clear();
  EXPECT_EQ(Run({"/COPY", "/S:0"}), kExitCopyNotDone);
  EXPECT_EQ(stage_, CDuploraApp::Stage::ParseRefused);
  EXPECT_FALSE(Called("countdown"));
  EXPECT_EQ(Run({"/missing/plan.qvf"}), kExitCopyNotDone);
  EXPECT_EQ(stage_, CDuploraApp::Stage::ParseRefused);
  // An unknown switch or a malformed disk number: refused before the countdown, whatever kind
  // of line it is in (a mistyped "/COPY" too).
  for (const std::vector<std::string> &line : std::vector<std::vector<std::string>>{
           {"/COPY", "/S:0", "/D:1", "/BOGUS"}, {"/COPY", "/S:abc", "/D:1"}, {"/COPPY"}}) {
    shell_.calls.clear();
    EXPECT_EQ(Run(line), kExitCopyNotDone) << line.back();
    EXPECT_EQ(stage_, CDuploraApp::Stage::ParseRefused) << line.back();
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"font"});
  }
}

// In the Windows PE build with the log off ("StopLog"), no banner is written and the threshold
// stays as the settings set it.
TEST_F(AppStartup, StopLogKeepsTheBannerOut) {
  auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                         "SOFTWARE\\Pellucor\\Duplora");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_dword("StopLog", 1).ok());
  Run({"OPERATION"});
  EXPECT_EQ(g_LogLevel, 1);
  g_LogEnabled = 1;
  EXPECT_EQ(CountLog("(Windows PE) を開始します。"), 0);
}

} // namespace
