// The update checker's windows against a local update server on 127.0.0.1: the update dialog
// downloads, verifies and starts a signed updater, refuses an unsigned one or one signed by
// another key, shows each code's text, asks before closing, remembers "not today"; the end
// dialog shows its message and links to the product page; pictures of each state.
#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "platform/prompt.h"
#include "updater/tests/scout_test_support.h"
#include "updater/ui/update_scout_dlg.h"
#include "updater/updater_registry.h"

namespace fs = std::filesystem;

namespace {

// The updater is started, not waited for: its marker appears when it has run.
std::string MarkerOf(const fs::path &marker) {
  // The file can exist before its line is complete, so there are two waits: up to about ten
  // seconds for the file, then up to about one second for the line end. After that whatever is
  // there is returned, and the caller's comparison fails if it is incomplete.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 100 && fixture::read_file(marker).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fixture::read_file(marker);
}

// Searches every question recorded since the last clear_recorded(), so a test with several parts
// has to clear between them.
bool Asked(const std::string &fragment) {
  for (const auto &r : plat::recorded())
    if (r.question.text.find(fragment) != std::string::npos)
      return true;
  return false;
}

// Each test gets a signed updater in memory, a server that hands it out and machine settings that
// point to that server. The tests then drive the dialogs through hooks of the application object,
// which are called while InitInstance runs.
class UpdateDialogTest : public fixture::ScoutKeyTest {
protected:
  // Runs once before the first test of the suite, because Qt widgets can only be made when an
  // application object exists.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    fixture::ScoutKeyTest::SetUp();
    // A skip in the base only leaves the base's function, so it has to be checked before machine_
    // and key_ are used.
    if (IsSkipped())
      return;
    const fs::path program = machine_->dir() / "Update.sh";
    fixture::write_file(program, fixture::updater_script(marker_));
    ASSERT_TRUE(fixture::sign_file(*key_, program, program.string() + ".sig"));
    program_ = fixture::read_file(program);
    signature_ = fixture::read_file(program.string() + ".sig");
    // Comes last of the preparations, because Serve uses the program's bytes, the machine and the
    // key.
    Serve(signature_);
    plat::clear_recorded();
  }
  // The server hands out the updater with this signature (none: unsigned).
  void Serve(std::optional<std::string> signature) {
    // A new server has a new address and no reply, so the settings are written again here and
    // Reply has to be called after Serve, not before.
    server_ = std::make_unique<fixture::UpdateServer>("Update.sh", program_, signature);
    machine_->set_settings(server_->url("/AutoUpdater/Updater.asp"), 5, "/quiet", key_->public_pem);
  }
  // Sets what the server answers to queries. The download items are added for code 1 only, with
  // the size taken from program_, so that member must already hold the bytes being served.
  void Reply(int code, const std::string &info = "https://www.pellucor.example/info",
             const std::string &downloadCode = "f=Update.sh&k=1") {
    std::string reply =
        "Respcode=" + std::to_string(code) + ";UpInfo=" + fixture::base64(info) + ";";
    if (code == 1)
      reply += "Downloadsize=" + std::to_string(program_.size()) +
               ";Downloadurl=" + server_->url("/dl") + ";Downloadcode=" + downloadCode + ";";
    server_->set_reply(reply);
  }
  void Answers(const std::string &json) {
    fixture::write_file(machine_->dir() / "answers.json", json);
  }
  // Controls are found by their numbers, which are their object names. A missing label would give
  // a null pointer here, so the number has to stay in step with the dialog.
  std::string Status(QWidget &w) { return w.findChild<QLabel *>("1032")->text().toStdString(); }

  std::string program_, signature_;
  std::unique_ptr<fixture::UpdateServer> server_;
};

TEST_F(UpdateDialogTest, SignedUpdateIsDownloadedVerifiedAndStarted) {
  Reply(1);
  CUpdateScoutUiApp app(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0"});
  // Counts the calls of the hook. If the dialog never opened, the checks inside the hook would be
  // passed over silently, and only this number would show it.
  int runs = 0;
  app.onUpdateDialog = [&](CUpdateScoutDlg &dialog) {
    ++runs;
    EXPECT_EQ(Status(dialog), "更新データ問合せ完了");
    EXPECT_TRUE(dialog.findChild<QPushButton *>("3")->isEnabled()) << "a description came";
    // isVisibleTo tells whether the control would show once its dialog does, so the check also
    // holds while the dialog itself is not on screen.
    EXPECT_FALSE(dialog.findChild<QWidget *>("1028")->isVisibleTo(&dialog)) << "no products";
    auto shot = fixture::grab_window(dialog, "updatescout_update_ready",
                                     {"1027", "1032", "1033", "1042", "3", "1", "2"},
                                     {"Sorvane/Duplora", "今日は更新しない", "更新情報"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    std::string opened;
    // Takes the place of opening a browser: the address is noted and true reports success.
    dialog.openPage = [&](const std::string &page) {
      opened = page;
      return true;
    };
    dialog.OnBnClickedUpdateInfo();
    EXPECT_EQ(opened, "https://www.pellucor.example/info");
    bool about = false;
    // Replaces the about box's own modal run, which would wait for someone to close it.
    dialog.runAbout = [&](QDialog &box) {
      about = box.windowTitle() == "バージョン情報　更新確認ツール";
    };
    dialog.findChild<QAction *>("16")->trigger();
    EXPECT_TRUE(about) << "the window menu's about entry";
    // Queries, downloads, verifies and starts the updater within this one call, so the texts can
    // be checked right after it.
    dialog.OnUpdate();
    EXPECT_EQ(dialog.StatusText(), "アップデータの実行を開始しました。");
    EXPECT_TRUE(dialog.Ended());
    dialog.hide();
  };
  app.InitInstance();
  EXPECT_EQ(app.ExitInstance(), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(MarkerOf(marker_), "/quiet\n") << "the updater ran with the argument";
  // The signature is the last thing fetched, and its address is the program's with ".sig" after
  // the name.
  EXPECT_EQ(server_->requests().back().target, "/dl?f=Update.sh.sig&k=1");
  EXPECT_EQ(machine_->count_log("「情報」アップデータの実行を完了しました。 : 1"), 1);
}

TEST_F(UpdateDialogTest, AnUpdateWhoseSignatureDoesNotVerifyIsNeverStarted) {
  const fixture::SigningKey *other = fixture::other_key();
  ASSERT_NE(other, nullptr);
  const fs::path foreign = machine_->dir() / "foreign.sig";
  const fs::path program = machine_->dir() / "Update.sh";
  // The same program is signed, but the result goes to a file of its own, so the good signature
  // beside the program is not overwritten.
  ASSERT_TRUE(fixture::sign_file(*other, program, foreign));
  struct Case {
    const char *what;
    std::optional<std::string> signature;
  } cases[] = {{"unsigned", std::nullopt}, {"signed by another key", fixture::read_file(foreign)}};
  std::vector<std::string> told;
  for (const Case &c : cases) {
    Serve(c.signature);
    Reply(1);
    // Cleared for each case, because exactly one message is expected from each refusal.
    plat::clear_recorded();
    CUpdateScoutUiApp app(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0"});
    std::string status;
    const std::string name =
        std::string("updatescout_refused_") + (c.signature ? "foreign" : "unsigned");
    app.onUpdateDialog = [&](CUpdateScoutDlg &dialog) {
      dialog.OnUpdate();
      // Copied out of the hook, as the dialog is no longer there to ask once InitInstance has
      // returned.
      status = dialog.StatusText();
      auto shot = fixture::grab_window(dialog, name, {"1032", "1033"});
      EXPECT_TRUE(shot.ok()) << shot.describe();
      dialog.hide();
    };
    app.InitInstance();
    // A refused updater is not an error of the tool itself: the exit code stays 0 and the refusal
    // is told by the status and the message.
    EXPECT_EQ(app.ExitInstance(), 0) << c.what;
    EXPECT_EQ(status, "アップデータの実行に失敗しました。") << c.what;
    EXPECT_FALSE(fs::exists(marker_)) << c.what << ": nothing unverified runs";
    // The user is told why, and the two refusals read differently.
    const auto asked = plat::recorded();
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0].question.icon, plat::Icon::Warning) << c.what;
    told.push_back(asked[0].question.text);
    for (const auto &box : fixture::grab_asked_boxes(name))
      EXPECT_TRUE(box.ok()) << box.describe();
  }
  // Makes sure that both texts exist before they are read by index.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[0].find("署名がない"), std::string::npos) << told[0];
  EXPECT_NE(told[1].find("一致しない"), std::string::npos) << told[1];
  EXPECT_NE(told[0], told[1]);
}

TEST_F(UpdateDialogTest, TheDownloadShowsItsProgressThenTheStartOfTheUpdater) {
  // A large updater on a slow line: the download takes about a second.
  const fs::path program = machine_->dir() / "Update.sh";
  // Adds 3 * 1048576 characters to the script as one comment line. The file grows to the 3.0 MB
  // shown in the dialog while the script does the same as before.
  fixture::write_file(program, fixture::updater_script(marker_) + std::string(3 << 20, '#') + "\n");
  ASSERT_TRUE(fixture::sign_file(*key_, program, program.string() + ".sig"));
  // Both the announced size and the bytes served come from program_, so it has to be replaced
  // before Serve and Reply are called.
  program_ = fixture::read_file(program);
  Serve(fixture::read_file(program.string() + ".sig"));
  // The pace belongs to the server object, so it can only be set after Serve has made the new one.
  server_->set_pace(10, 120);
  Reply(1);
  CUpdateScoutUiApp app(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0"});
  std::vector<std::string> results;
  bool downloading = false, starting = false;
  app.onUpdateDialog = [&](CUpdateScoutDlg &dialog) {
    dialog.show();
    // Called during OnUpdate whenever the texts change, which is the only way to see the states in
    // between, as OnUpdate returns when all is over.
    dialog.onTextsShown = [&] {
      const std::string status = dialog.StatusText(), result = dialog.ResultText();
      if (status == "ダウンロード実行中") {
        results.push_back(result);
        // One picture is taken, at the first text that has a speed but is not yet at 100%, so it
        // shows a download really under way.
        if (!downloading && result.find("速度") != std::string::npos &&
            result.find("(100%)") == std::string::npos) {
          downloading = true;
          auto shot = fixture::grab_window(dialog, "updatescout_downloading", {"1032", "1033"},
                                           {"ダウンロード実行中", " / 3.0 MB (", "残り 約"});
          EXPECT_TRUE(shot.ok()) << shot.describe();
        }
      } else if (status == "アップデータの実行開始" && !starting) {
        starting = true;
        auto shot = fixture::grab_window(dialog, "updatescout_starting", {"1032", "1033"},
                                         {"アップデータの実行開始", "3.0 MB / 3.0 MB (100%)"});
        EXPECT_TRUE(shot.ok()) << shot.describe();
      }
    };
    dialog.OnUpdate();
    EXPECT_EQ(dialog.StatusText(), "アップデータの実行を開始しました。");
    dialog.hide();
  };
  app.InitInstance();
  EXPECT_TRUE(downloading) << "the progress while it downloads";
  EXPECT_TRUE(starting) << "the start of the downloaded updater";
  // At least three texts: the query's answer, some amount on the way and the full amount.
  ASSERT_GE(results.size(), 3u) << "the amount grows as the file arrives";
  EXPECT_EQ(results.front(), GetCodeText(1)) << "the query's answer until bytes arrive";
  // Searching backwards from position 0 can only match at the start, so this tests the beginning
  // and leaves open what follows the percentage.
  EXPECT_EQ(results.back().rfind("3.0 MB / 3.0 MB (100%)", 0), 0u) << results.back();
  EXPECT_EQ(MarkerOf(marker_), "/quiet\n");
}

// The dialog opens on a reply that offers an update, and the server changes only afterwards. This
// shows that OnUpdate sends a query of its own and does not rely on the answer the dialog was
// opened with.
TEST_F(UpdateDialogTest, CodesOfTheDialogsOwnQueryAndDownloadAreShown) {
  struct Case {
    const char *what;
    // Functions, because the change must happen inside the hook and not when the table is built.
    std::function<void()> serve;
    std::string status;
  } cases[] = {
      {"no update now", [this] { Reply(0); }, "更新データはありませんでした。 : 0"},
      {"download names no file", [this] { Reply(1, "x", "k=1&f=Update.sh"); }, GetCodeText(102)},
      {"server gone", [this] { server_.reset(); }, GetCodeText(51)},
  };
  for (const Case &c : cases) {
    Serve(signature_);
    Reply(1);
    CUpdateScoutUiApp app(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0"});
    app.onUpdateDialog = [&](CUpdateScoutDlg &dialog) {
      // Must come after the dialog has opened and before OnUpdate, or the dialog would start from
      // the changed answer.
      c.serve();
      dialog.OnUpdate();
      EXPECT_EQ(dialog.StatusText(), c.status) << c.what;
      EXPECT_EQ(dialog.ResultText(), "「閉じる」ボタンを押すと終了します。");
      EXPECT_FALSE(dialog.findChild<QPushButton *>("1")->isVisibleTo(&dialog));
      EXPECT_FALSE(dialog.Ended()) << "the dialog waits for 閉じる";
      if (std::string(c.what) == "no update now") {
        auto shot = fixture::grab_window(dialog, "updatescout_update_none", {"1032", "1033", "2"});
        EXPECT_TRUE(shot.ok()) << shot.describe();
      }
      dialog.hide();
    };
    app.InitInstance();
    EXPECT_FALSE(fs::exists(marker_)) << c.what;
  }
}

TEST_F(UpdateDialogTest, ClosingAsksFirstAndConfirmOffStartsAtOnce) {
  // An empty description keeps the information button disabled.
  Reply(1, "");
  // Both entries match the same question and are used in turn, so the first attempt to close is
  // answered with no and the second with yes.
  Answers(
      R"([{"match": "終了しますか", "answer": "no"}, {"match": "終了しますか", "answer": "yes"}])");
  CUpdateScoutUiApp app(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0"});
  app.onUpdateDialog = [&](CUpdateScoutDlg &dialog) {
    EXPECT_FALSE(dialog.findChild<QPushButton *>("3")->isEnabled()) << "no description";
    dialog.reject();
    EXPECT_FALSE(dialog.Ended()) << "No keeps the dialog";
    // After a no the texts are unchanged too, so the dialog can be used as before.
    EXPECT_EQ(dialog.StatusText(), "更新データ問合せ完了");
    dialog.reject();
    EXPECT_TRUE(dialog.Ended());
  };
  app.InitInstance();
  EXPECT_FALSE(fs::exists(marker_));

  // Confirm off: the update runs before the dialog shows, and the question still follows.
  plat::clear_recorded();
  fs::remove(machine_->dir() / "answers.state");
  Answers(R"([{"match": "終了しますか", "answer": "yes"}])");
  CUpdateScoutUiApp quick(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0", "/c=no"});
  int shown = 0;
  quick.onUpdateDialog = [&](CUpdateScoutDlg &) { ++shown; };
  quick.InitInstance();
  EXPECT_EQ(MarkerOf(marker_), "/quiet\n");
  EXPECT_TRUE(Asked("更新処理をおこなっていません。終了しますか？"));
  // The hook for the open dialog is never called, since the dialog has already ended by then.
  EXPECT_EQ(shown, 0) << "the dialog ended while opening";
}

TEST_F(UpdateDialogTest, NotTodayEndsTheNextStartOfTheDayWithTheEndDialog) {
  Reply(1);
  CUpdateScoutUiApp app(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0"});
  // This stores today's date for the user and leaves without an update.
  app.onUpdateDialog = [](CUpdateScoutDlg &dialog) { dialog.OnBnClickedNotToday(); };
  app.InitInstance();
  // A separate settings object reads the date back, so it must really be stored and not just held
  // by the dialog.
  CUpdaterRegistry settings;
  settings.SetProduct("Duplora");
  EXPECT_TRUE(IsInquiryDateToday(settings.ReadUserValue("InquiryDate")));

  CUpdateScoutUiApp next(std::vector<std::string>{"/p=Duplora", "/v=3.0", "/o=0", "/e=yes"});
  std::string message;
  // The message is copied here and compared after InitInstance, when the end dialog is gone.
  next.onEndDialog = [&](CEndDlg &end) {
    message = end.findChild<QLabel *>("1043")->text().toStdString();
    auto shot = fixture::grab_window(end, "updatescout_end_not_today", {"1043", "1039", "1"},
                                     {"SorvaneHPへ"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
    std::string opened;
    end.openPage = [&](const std::string &page) {
      opened = page;
      return true;
    };
    end.OnLink();
    EXPECT_EQ(opened, ProductPageUrl());
    EXPECT_TRUE(end.isVisible()) << "the link leaves the dialog open";
    end.hide();
  };
  next.InitInstance();
  // This start has an exit code of its own, so a caller can tell "not today" from an ordinary end
  // with 0.
  EXPECT_EQ(next.ExitInstance(), kExitNotToday);
  EXPECT_EQ(message, "「今日は更新しない」ので問い合わせはおこなわず終了します。");
}

TEST_F(UpdateDialogTest, EndDialogShowsEveryLineAndAboutBox) {
  CEndDlg end;
  // The picture is checked for the second line of the message, which would be missing if only the
  // first were shown.
  end.SetMessage("自動更新問合せに失敗しました。\nネットワーク環境に問題がないか確認してから、\n"
                 "再度自動更新問合せをおこなってください\n");
  auto shot = fixture::grab_window(end, "updatescout_end_failed", {"1043", "1039", "1"},
                                   {"ネットワーク環境に問題がないか確認してから"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  end.hide();
  // The same dialog is used again, so a new message has to replace the old one completely.
  end.SetMessage(UpdateNotice());
  shot = fixture::grab_window(end, "updatescout_end_notice", {"1043"}, {"ダウンロードページから"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  end.hide();
  CScoutAboutDlg about;
  shot = fixture::grab_window(about, "updatescout_about", {"1"}, {"UpdateScout, Version 1.3.2"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

TEST(OpenWebPageTest, OnlyWebAddressesAreOpened) {
  for (const char *address : {"", "file:///etc/passwd", "javascript:alert(1)", "https://",
                              "`touch /tmp/x`", "x; rm -rf /"})
    EXPECT_FALSE(OpenWebPage(address)) << address;
}

} // namespace
