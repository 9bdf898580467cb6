// The driver installer's status window: its line of text during a run, its place and hidden
// buttons, the run without a display, and its pictures.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <cstdlib>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "setup/kmodplacer/kmodplacer_app.h"
#include "setup/kmodplacer/status_window.h"
#include "setup/kmodplacer/tests/kmod_machine.h"

namespace {

// Drives the status window, and whole installer runs, on an offscreen UI against a simulated
// machine, then checks texts, message boxes and pictures. Each test starts the offscreen UI before
// it makes a window. The runs receive their window from the factory passed to CKmodPlacerApp,
// which lets a subclass record the texts or refuse creation. Message boxes are read back from the
// platform layer's record after the run.
TEST(KmodPlacerStatusWindow, ShowsEachTextInItsLine) {
  fixture::start_offscreen_ui();
  CKmodPlacerStatusDlg status;
  ASSERT_TRUE(status.Create());
  ASSERT_NE(status.window(), nullptr);
  EXPECT_EQ(status.window()->pos(), QPoint(0, 0));
  // The buttons are looked up by object name, so renaming them breaks these checks. The first must
  // not be visible, the second must not be enabled.
  EXPECT_FALSE(status.window()->findChild<QPushButton *>("1")->isVisible());
  EXPECT_FALSE(status.window()->findChild<QPushButton *>("2")->isEnabled());
  for (const char *text : {"デバイスドライバをインストールしています...",
                           "デバイスドライバのアンインストールが完了しました。"}) {
    status.SetProgressText(text);
    EXPECT_EQ(status.line()->text().toStdString(), text);
  }
  // The picture is expected to hold the text the loop set last, so the order of the loop's texts
  // matters here.
  auto shot = fixture::grab_window(*status.window(), "kmodplacer_status", {"1000"},
                                   {"デバイスドライバのアンインストールが完了しました。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  status.SetProgressText("デバイスドライバのインストールが完了しました。");
  shot = fixture::grab_window(*status.window(), "kmodplacer_status_installed", {"1000"},
                              {"デバイスドライバのインストールが完了しました。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

TEST(KmodPlacerStatusWindow, AWholeRunShowsItsTextsAndAHiddenStartNeedsNoDisplay) {
  fixture::start_offscreen_ui();
  fixture::KmodMachine m("status_window_run");
  m.deliver_all(1'700'000'000);
  m.set_list(DeviceClass::Disk, std::vector<std::string>{"PartMgr"});
  m.set_list(DeviceClass::Volume, std::vector<std::string>{"fvevol"});
  m.make_product_key("Duplora");
  std::vector<std::string> shown;
  // Reads the text back from the label after the base class has set it, so the record holds what
  // the window shows rather than what the run passed in.
  struct Watched : CKmodPlacerStatusDlg {
    std::vector<std::string> *seen;
    void SetProgressText(const std::string &text) override {
      CKmodPlacerStatusDlg::SetProgressText(text);
      seen->push_back(line()->text().toStdString());
    }
  };
  CKmodPlacerApp app({"TRUE", "2K"}, [&] {
    auto window = std::make_unique<Watched>();
    // Must be set before the window is handed over, since SetProgressText follows the pointer. The
    // vector is declared before the app and so outlives it.
    window->seen = &shown;
    return window;
  });
  app.InitInstance();
  EXPECT_EQ(app.ExitInstance(), 0u);
  // Comparing whole vectors also fails on a repeated, extra or reordered text.
  EXPECT_EQ(shown, (std::vector<std::string>{"デバイスドライバをインストールしています...",
                                             "デバイスドライバのインストールが完了しました。"}));

  ::setenv(plat::kHiddenEnv, "1", 1);
  // The variable holds for the whole process, so it is set only after the run above has used its
  // window, and removed at the end for the tests that follow.
  EXPECT_FALSE(StatusWindowPossible());
  CKmodPlacerStatusDlg hidden;
  EXPECT_TRUE(hidden.Create()) << "the run goes on with its text lines";
  // A successful Create therefore doesn't promise a window: with the display hidden it returns
  // true and leaves the pointer null.
  EXPECT_EQ(hidden.window(), nullptr);
  ::unsetenv(plat::kHiddenEnv);
}

// Every box the installer can end a run with, in the state that raises it, as it shows it.
TEST(KmodPlacerStatusWindow, EachErrorBoxIsPictured) {
  fixture::start_offscreen_ui();
  // Fails creation without touching the UI, which brings the run to its box about the dialog.
  struct Broken : CKmodPlacerStatusDlg {
    bool Create() override { return false; }
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool delivered;
    bool brokenWindow;
    bool administrator;
    // The box texts in the order they are raised; one run can raise several, as without
    // administrator rights.
    std::vector<std::string> told;
  } cases[] = {
      {"bad_command_line",
       {"YES", "2K"},
       true,
       false,
       true,
       {"コマンドオプションが間違っています。"}},
      {"no_status_window",
       {"TRUE", "2K"},
       true,
       true,
       true,
       {"ダイアログボックスの生成に失敗しました。"}},
      // Nothing delivered beside the installer: every driver's installation fails.
      {"install_error",
       {"TRUE", "2K"},
       false,
       false,
       true,
       {"デバイスドライバのインストール中にエラーが発生しました。"}},
      // Without administrator rights nothing of the system's may change: the health service
      // cannot be registered either.
      {"not_administrator",
       {"TRUE", "2K"},
       true,
       false,
       false,
       {"HealthViewのインストールに失敗しました。",
        "デバイスドライバのインストール中にエラーが発生しました。"}},
      // No driver installed: every removal fails.
      {"remove_error",
       {"FALSE", "2K"},
       false,
       false,
       true,
       {"デバイスドライバのアンインストール中にエラーが発生しました。"}},
  };
  for (const Case &c : cases) {
    fixture::KmodMachine m(std::string("boxes_") + c.name);
    if (c.delivered)
      m.deliver_all(1'700'000'000);
    m.set_list(DeviceClass::Disk, std::vector<std::string>{"PartMgr"});
    m.make_product_key("Duplora");
    // Drops what earlier runs recorded, so that the boxes read below belong to this case alone.
    plat::clear_recorded();
    const bool broken = c.brokenWindow;
    // The return type is spelled out because the two branches return different unique_ptr types,
    // from which none could be deduced.
    CKmodPlacerApp app(c.args, [broken]() -> std::unique_ptr<CKmodPlacerDlg> {
      if (broken)
        return std::make_unique<Broken>();
      return std::make_unique<CKmodPlacerStatusDlg>();
    });
    // Rights are withdrawn only for the run itself, after the machine has been set up, and the
    // override is lifted straight afterwards so that the next case starts without it.
    if (!c.administrator)
      plat::registry::set_admin_override(false);
    app.InitInstance();
    plat::registry::set_admin_override(std::nullopt);
    std::vector<std::string> told;
    for (const auto &asked : plat::recorded()) {
      told.push_back(asked.question.text);
      EXPECT_EQ(asked.question.caption, "KmodPlacer") << c.name;
    }
    EXPECT_EQ(told, c.told) << c.name;
    // The case name becomes part of the picture names, so it has to be unique in the table.
    for (const auto &box : fixture::grab_asked_boxes(std::string("kmodplacer_") + c.name))
      EXPECT_TRUE(box.ok()) << c.name << ": " << box.describe();
  }
}

} // namespace
