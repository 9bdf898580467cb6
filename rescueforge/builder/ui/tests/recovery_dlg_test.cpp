// Tests of the recovery-environment mode's window: the boot state and timeout shown, what Start
// does in each mode and state (with bcdedit's runs recorded), Exit, the automatic start that
// determines the state first, the worker's end, and pictures of the window.
#include "rescueforge/builder/ui/recovery_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <chrono>
#include <thread>

#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "platform/prompt.h"

namespace {

using Outcome = RecoveryDlgModel::Outcome;
using rescueforge::RecoveryState;

// Drives the model and the window without touching the machine's boot settings: the actions are
// stubs that read their answers from the fixture's fields and record what they were asked to do. A
// test sets the fields, builds a model or window from inputs_ and Actions(), then checks the
// recorded runs, log lines, writes and prompts. Inputs go in by value, so a changed setting needs
// a new model, whereas the stubs capture the fixture and see a changed field at their next call.
class RecoveryDlgTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    UiMachineTest::SetUp();
    plat::clear_recorded();
    record_.products = "Brevane";
    record_.loaderGuid = "{11111111-2222-3333-4444-555555555555}";
    inputs_.productName = "Brevane";
    // Passed as a pointer, so what the model writes into the record can be read back from record_;
    // the fixture has to outlive the models built from it.
    inputs_.record = &record_;
    // Manual mode: Init then shows the boot state and starts no timer, and the end of a build
    // shows its message.
    inputs_.settings.autoStart = 0;
  }
  RecoveryDlgActions Actions() {
    RecoveryDlgActions a;
    a.status = [this] { return state_; };
    a.bootMenuTimeout = [this] { return timeout_; };
    // Joins the arguments with single spaces, so a run is compared as one string such as "/timeout
    // 12". The run is recorded even when it is made to fail.
    a.bcdedit = [this](const std::vector<std::string> &args, uint32_t &exitCode) {
      std::string line;
      for (const auto &arg : args)
        line += (line.empty() ? "" : " ") + arg;
      runs_.push_back(line);
      // The exit code 1 reappears in the error line that StartDecidesByModeAndState looks for.
      exitCode = failBcdedit_ ? 1 : 0;
      return !failBcdedit_;
    };
    // Puts the level in front of the line, so an error starts with "4 ".
    a.log = [this](int level, const std::string &line) {
      logs_.push_back(std::to_string(level) + " " + line);
    };
    a.writeRecord = [this] {
      ++writes_;
      return true;
    };
    // Stands in for the build. In the window's test it runs on the worker thread, so buildResult_
    // is set before the start and left alone until the window has ended.
    a.build = [this](const std::function<void(const std::string &)> &status,
                     const std::function<void(int)> &progress) {
      status("Windows 回復環境イメージを展開しています...");
      progress(50);
      return buildResult_;
    };
    return a;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto &r : plat::recorded())
      out.push_back(r.question.text);
    return out;
  }
  // Searches all prompts recorded since the last clear_recorded(). A loop over cases has to clear
  // them per row, or an earlier row's message would satisfy a later one.
  bool Asked(const std::string &fragment) const {
    for (const auto &t : Texts())
      if (t.find(fragment) != std::string::npos)
        return true;
    return false;
  }
  // The worker's reports and its end are handled on the window's thread, so a test that merely
  // slept would not see them. Gives up after 20 seconds; the last call of ready() decides the
  // answer, so a condition met in the final round still counts.
  template <class Ready> static bool PumpUntil(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready() && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }

  rescueforge::RecoveryRecord record_;
  RecoveryDlgModel::Inputs inputs_;
  // As the rows below use it: 0 no entry, 1 this product's own, 2 its own in the multi-boot menu,
  // 3 the next start already set, 4 another product's or version's, 5 another's multi-boot, 6
  // another's next start.
  int state_ = 0;
  uint64_t timeout_ = 0;
  bool failBcdedit_ = false;
  bool buildResult_ = true;
  std::vector<std::string> runs_, logs_;
  int writes_ = 0;
};

TEST_F(RecoveryDlgTest, BootStateTitleAndTimeoutShown) {
  struct Case {
    int onceOnly, state;
    uint64_t timeout;
    const char *title;
    bool timeoutVisible, timeoutEnabled;
    int shown;
    const char *line;
  };
  // Timeouts of 0 and 32768 are not taken over and leave the default of 30, while 15 is shown as
  // it is. State 2 shows the timeout but locks the field. The once-only row hides it, so its 30 is
  // not compared.
  const Case cases[] = {
      {1, 0, 10, "回復環境の作成 (一回だけ起動)", false, false, 30,
       "回復環境は設定されていません。"},
      {0, 1, 0, "回復環境の作成 (マルチブート)", true, true, 30,
       "本製品の回復環境が作成済みです。"},
      {0, 4, 32768, "回復環境の作成 (マルチブート)", true, true, 30,
       "他製品または別バージョンの回復環境が作成済みです。"},
      {0, 2, 15, "回復環境の作成 (マルチブート)", true, false, 15,
       "回復環境のマルチブートが構成済みです。"},
  };
  for (const auto &c : cases) {
    inputs_.settings.onceOnly = c.onceOnly;
    state_ = c.state;
    timeout_ = c.timeout;
    RecoveryDlgModel model(inputs_, Actions());
    EXPECT_FALSE(model.Init());
    EXPECT_EQ(model.title, c.title);
    EXPECT_EQ(model.timeoutVisible, c.timeoutVisible) << c.state;
    if (c.timeoutVisible) {
      EXPECT_EQ(model.timeoutEnabled, c.timeoutEnabled) << c.state;
      EXPECT_EQ(model.timeoutValue, c.shown) << c.timeout;
    }
    // Compared whole, not searched: Init has to leave exactly one line, ended with CR LF.
    EXPECT_EQ(model.statusText(), std::string(c.line) + "\r\n");
    EXPECT_EQ(model.productLine, "製品名: Brevane");
  }
}

TEST_F(RecoveryDlgTest, StartDecidesByModeAndState) {
  struct Case {
    const char *name;
    int onceOnly, state;
    const char *answers; // answers.json
    bool failBcdedit;
    const char *timeoutField;
    Outcome outcome;
    std::vector<std::string> runs;
    const char *message; // a text that was shown
    // Once-only registration stores 0 and multi-boot registration 1, in both cases only after
    // bcdedit succeeded. Removing the multi-boot entry writes nothing.
    int permanent;       // the record's flag afterwards (-1: not written)
  };
  const std::string L = record_.loaderGuid;
  // The multi-boot rows fix the order of the runs: field "12" gives /displayorder and then
  // /timeout 12, field "0" gives /displayorder alone, and with field "5" a failed /displayorder
  // means /timeout is not tried. A failed bcdedit leaves the window open in once-only mode but
  // ends it as cancelled in multi-boot mode.
  const std::vector<Case> cases = {
      {"once, multi-boot there",
       1,
       5,
       "[]",
       false,
       "",
       Outcome::Stay,
       {},
       "一回だけの起動を登録できません",
       -1},
      {"once, next start set", 1, 3, "[]", false, "", Outcome::Stay, {}, "Windowsを再起動して", -1},
      {"once, other: no",
       1,
       4,
       R"([{"match": "上書き", "answer": "no"}])",
       false,
       "",
       Outcome::Stay,
       {},
       "上書き",
       -1},
      {"once, other: yes",
       1,
       4,
       R"([{"match": "上書き", "answer": "yes"}])",
       false,
       "",
       Outcome::Build,
       {},
       "上書き",
       -1},
      {"once, own: settings only",
       1,
       1,
       R"([{"match": "ブート設定のみ", "answer": "yes"}])",
       false,
       "",
       Outcome::EndOk,
       {"/bootsequence " + L + " /addfirst"},
       "回復環境の登録が完了しました。",
       0},
      {"once, own: failed",
       1,
       1,
       R"([{"match": "ブート設定のみ", "answer": "yes"}])",
       true,
       "",
       Outcome::Stay,
       {"/bootsequence " + L + " /addfirst"},
       "回復環境の登録に失敗しました。",
       -1},
      {"once, own: rebuild",
       1,
       1,
       R"([{"match": "ブート設定のみ", "answer": "no"}])",
       false,
       "",
       Outcome::Build,
       {},
       "ブート設定のみ",
       -1},
      {"once, own: cancel",
       1,
       1,
       R"([{"match": "ブート設定のみ", "answer": "cancel"}])",
       false,
       "",
       Outcome::Stay,
       {},
       "ブート設定のみ",
       -1},
      {"once, none", 1, 0, "[]", false, "", Outcome::Build, {}, nullptr, -1},
      {"multi, own multi-boot removed",
       0,
       2,
       R"([{"match": "解除しますか", "answer": "yes"}])",
       false,
       "",
       Outcome::EndOk,
       {"/displayorder " + L + " /remove"},
       "マルチブートを解除しました。",
       -1},
      {"multi, removal failed",
       0,
       2,
       R"([{"match": "解除しますか", "answer": "yes"}])",
       true,
       "",
       Outcome::EndCancel,
       {"/displayorder " + L + " /remove"},
       "マルチブート解除に失敗しました。",
       -1},
      {"multi, own: order with timeout",
       0,
       1,
       R"([{"match": "ブート設定のみ", "answer": "yes"}])",
       false,
       "12",
       Outcome::EndOk,
       {"/displayorder " + L + " /addlast", "/timeout 12"},
       "回復環境の登録が完了しました。",
       1},
      {"multi, own: timeout 0 not set",
       0,
       1,
       R"([{"match": "ブート設定のみ", "answer": "yes"}])",
       false,
       "0",
       Outcome::EndOk,
       {"/displayorder " + L + " /addlast"},
       "回復環境の登録が完了しました。",
       1},
      {"multi, own: order failed",
       0,
       1,
       R"([{"match": "ブート設定のみ", "answer": "yes"}])",
       true,
       "5",
       Outcome::EndCancel,
       {"/displayorder " + L + " /addlast"},
       "回復環境の登録に失敗しました。",
       -1},
      {"multi, other multi-boot: no",
       0,
       5,
       R"([{"match": "本製品で上書き", "answer": "no"}])",
       false,
       "",
       Outcome::Stay,
       {},
       "本製品で上書き",
       -1},
      {"multi, other multi-boot: yes",
       0,
       5,
       R"([{"match": "本製品で上書き", "answer": "yes"}])",
       false,
       "",
       Outcome::Build,
       {},
       "本製品で上書き",
       -1},
      {"multi, other next start",
       0,
       6,
       "[]",
       false,
       "",
       Outcome::Stay,
       {},
       "Windowsを再起動して",
       -1},
  };
  for (const auto &c : cases) {
    plat::clear_recorded();
    Answers(c.answers);
    runs_.clear();
    writes_ = 0;
    // A value that no row expects, so an unwanted change to 0 or 1 is noticed.
    record_.permanent = 7;
    inputs_.settings.onceOnly = c.onceOnly;
    state_ = c.state;
    failBcdedit_ = c.failBcdedit;
    RecoveryDlgModel model(inputs_, Actions());
    // Loads the once-only flag and the boot state, on which OnOK's decision rests.
    model.Init();
    EXPECT_EQ(model.OnOK(c.timeoutField), c.outcome) << c.name;
    EXPECT_EQ(runs_, c.runs) << c.name;
    if (c.message) {
      EXPECT_TRUE(Asked(c.message)) << c.name;
    }
    EXPECT_EQ(writes_, c.permanent < 0 ? 0 : 1) << c.name;
    EXPECT_EQ(record_.permanent, c.permanent < 0 ? 7 : c.permanent) << c.name;
    // A failed bcdedit run leaves its error line with the exit code.
    const bool logged = std::find_if(logs_.begin(), logs_.end(), [](const std::string &l) {
                          // Leaves the source line number open, so moving code in OnOK does not
                          // break the test.
                          return l.rfind("4 FAILED: CRescueForgeREDlg::OnOK (Line: ", 0) == 0 &&
                                 l.find("ExitCode = 1)") != std::string::npos;
                        }) != logs_.end();
    // Checked both ways: a row whose bcdedit succeeds, or is not run, must not leave an error
    // line.
    EXPECT_EQ(logged, c.failBcdedit) << c.name;
    logs_.clear();
  }
}

TEST_F(RecoveryDlgTest, AutomaticStartDeterminesTheStateFirst) {
  inputs_.settings.autoStart = 1;
  struct Case {
    int onceOnly, state;
    const char *answers;
    Outcome outcome;
  };
  // Where the manual start would stay open, the automatic one ends as cancelled, since nobody may
  // be there to press a button: state 5 in once-only mode gives Stay by hand and EndCancel here.
  // An own entry (state 1) is rebuilt without the question about boot settings only, and an own
  // multi-boot entry (state 2) is not removed.
  const Case cases[] = {
      {1, 0, "[]", Outcome::Build},
      {1, 1, "[]", Outcome::Build},
      {1, 5, "[]", Outcome::EndCancel},
      {1, 6, "[]", Outcome::EndCancel},
      {1, 4, R"([{"match": "上書き", "answer": "no"}])", Outcome::EndCancel},
      {1, 4, R"([{"match": "上書き", "answer": "yes"}])", Outcome::Build},
      {0, 2, "[]", Outcome::EndCancel},
      {0, 5, R"([{"match": "本製品で上書き", "answer": "no"}])", Outcome::EndCancel},
  };
  for (const auto &c : cases) {
    Answers(c.answers);
    inputs_.settings.onceOnly = c.onceOnly;
    state_ = c.state;
    RecoveryDlgModel model(inputs_, Actions());
    EXPECT_TRUE(model.Init());
    EXPECT_FALSE(model.buttonsEnabled);
    // Only the start line is there after Init; the state is checked after StartAutoBuild.
    EXPECT_EQ(model.statusText(), "回復環境の作成を開始します。\r\n");
    EXPECT_EQ(model.StartAutoBuild(), c.outcome) << c.onceOnly << "/" << c.state;
    EXPECT_EQ(model.state(), c.state);
    // runs_ is not cleared between rows, so this covers the earlier rows too.
    EXPECT_TRUE(runs_.empty());
  }
}

TEST_F(RecoveryDlgTest, ExitAsksAndTheWorkerEndsTheWindow) {
  {
    Answers(
        R"([{"match": "終了しますか", "answer": "no"}, {"match": "終了しますか", "answer": "yes"}])");
    RecoveryDlgModel model(inputs_, Actions());
    model.Init();
    EXPECT_EQ(model.OnCancel(), Outcome::Stay);
    // A confirmed Exit ends with OK, not with Cancel.
    EXPECT_EQ(model.OnCancel(), Outcome::EndOk);
    // While a build runs neither Start nor Exit does anything.
    model.BeginBuild();
    // Drops the two exit questions, so the empty list below proves that a busy model asks nothing.
    plat::clear_recorded();
    EXPECT_EQ(model.OnCancel(), Outcome::Stay);
    EXPECT_EQ(model.OnOK(""), Outcome::Stay);
    EXPECT_TRUE(plat::recorded().empty());
  }
  for (bool result : {true, false}) {
    plat::clear_recorded();
    buildResult_ = result;
    CRescueForgeREDlg dialog(inputs_, Actions());
    dialog.OnInitDialog();
    dialog.show();
    // A marker, so the result checked below has to come from the end of the build.
    dialog.setResult(-1);
    dialog.OnStart(); // state 0: a build
    // Has to be checked before events are pumped, because handling the build's end closes the
    // window.
    EXPECT_FALSE(dialog.findChild<QPushButton *>(QString::number(kIdOk))->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return !dialog.isVisible(); }));
    // Joins the worker before its results are read and the window is destroyed.
    dialog.WaitForWorker();
    EXPECT_EQ(dialog.result(), result ? kIdOk : kIdCancel);
    EXPECT_FALSE(dialog.Model().busy());
    EXPECT_NE(dialog.Model().statusText().find("Windows 回復環境イメージを展開しています..."),
              std::string::npos);
    EXPECT_TRUE(Asked(result ? "回復環境の設定が完了しました。"
                             : "回復環境の設定中にエラーが発生しました。"));
  }
}

// The real build on a machine that has no recovery image: it fails with its reasons in the
// status box, never reports done.
TEST_F(RecoveryDlgTest, TheRealBuildFailsWithoutARecoveryImage) {
  std::vector<std::string> lines;
  int last = -1;
  // Called directly on the test's thread, so the reporters can fill local variables without a
  // lock.
  EXPECT_FALSE(RunRecoveryBuild(
      machine_->dir().string(), inputs_.settings, "Brevane", record_, 0,
      [&](const std::string &line) { lines.push_back(line); }, [&](int p) { last = p; }));
  EXPECT_FALSE(lines.empty());
  // A failed build must not leave a device identifier in the record.
  EXPECT_TRUE(record_.deviceGuid.empty());
  (void)last;
}

TEST_F(RecoveryDlgTest, Pictures) {
  inputs_.settings.onceOnly = 1;
  state_ = RecoveryState::OtherNextBoot;
  {
    CRescueForgeREDlg dialog(inputs_, Actions());
    dialog.OnInitDialog();
    const auto shot = fixture::grab_window(dialog, "rescueforge_recovery_once",
                                           {"1013", "1017", "1018", "1", "2"},
                                           {"製品名: Brevane", "開始(S)", "終了(E)",
                                            "次回の起動が他製品の回復環境に設定されています。"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }
  // The first window keeps its own copy of the settings, so the second picture needs a new one.
  inputs_.settings.onceOnly = 0;
  state_ = RecoveryState::OwnCreated;
  timeout_ = 20;
  {
    CRescueForgeREDlg dialog(inputs_, Actions());
    dialog.OnInitDialog();
    // 20 differs from the default of 30, which shows that the value came from the boot menu's
    // timeout.
    EXPECT_EQ(dialog.findChild<QSpinBox *>("1015")->value(), 20);
    const auto shot =
        fixture::grab_window(dialog, "rescueforge_recovery_multiboot", {"1015", "1019", "1017"},
                             {"ブートメニューのタイムアウト値:", "回復環境の作成 (マルチブート)"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  }
}

} // namespace
