// The driver installer's status window: its line of text during a run, its place and hidden
// buttons, the run without a display, and its pictures.
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <cstdlib>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "platform/process.h"
#include "setup/kmodplacer/kmodplacer_app.h"
#include "setup/kmodplacer/status_window.h"
#include "setup/kmodplacer/tests/kmod_machine.h"

namespace {

TEST(KmodPlacerStatusWindow, ShowsEachTextInItsLine) {
  fixture::start_offscreen_ui();
  CKmodPlacerStatusDlg status;
  ASSERT_TRUE(status.Create());
  ASSERT_NE(status.window(), nullptr);
  EXPECT_EQ(status.window()->pos(), QPoint(0, 0));
  EXPECT_FALSE(status.window()->findChild<QPushButton *>("1")->isVisible());
  EXPECT_FALSE(status.window()->findChild<QPushButton *>("2")->isEnabled());
  for (const char *text : {"デバイスドライバをインストールしています...",
                           "デバイスドライバのアンインストールが完了しました。"}) {
    status.SetProgressText(text);
    EXPECT_EQ(status.line()->text().toStdString(), text);
  }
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
  struct Watched : CKmodPlacerStatusDlg {
    std::vector<std::string> *seen;
    void SetProgressText(const std::string &text) override {
      CKmodPlacerStatusDlg::SetProgressText(text);
      seen->push_back(line()->text().toStdString());
    }
  };
  CKmodPlacerApp app({"TRUE", "2K"}, [&] {
    auto window = std::make_unique<Watched>();
    window->seen = &shown;
    return window;
  });
  app.InitInstance();
  EXPECT_EQ(app.ExitInstance(), 0u);
  EXPECT_EQ(shown, (std::vector<std::string>{"デバイスドライバをインストールしています...",
                                             "デバイスドライバのインストールが完了しました。"}));

  ::setenv(plat::kHiddenEnv, "1", 1);
  EXPECT_FALSE(StatusWindowPossible());
  CKmodPlacerStatusDlg hidden;
  EXPECT_TRUE(hidden.Create()) << "the run goes on with its text lines";
  EXPECT_EQ(hidden.window(), nullptr);
  ::unsetenv(plat::kHiddenEnv);
}

} // namespace
