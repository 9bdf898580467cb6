// Tests of the update checker's application: switches, the daily test, the decision after the
// first query with its exit codes and windows, and the UpdateScout program itself.
#include "updater/scout_app.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "updater/tests/scout_test_support.h"
#include "updater/update_query.h"
#include "updater/updater_registry.h"

namespace fs = std::filesystem;

namespace {

// The main program's call.
constexpr const char *kMainCall = "/p=Duplora /v=3.0.1 /o=0 /b=96 /s=no /c=yes /e=no";

// Today's local date in the zero-padded form "2025/02/18", to be stored as InquiryDate.
std::string Today() {
  const plat::SystemTime t = plat::now_local();
  char text[32];
  std::snprintf(text, sizeof text, "%4d/%02d/%02d", t.year, t.month, t.day);
  return text;
}

// Pins how a switch's value is cut out. A key is matched in its exact case, also in the middle of
// a word, and the first match wins. In a single line the value runs to the next slash, blanks
// trimmed at both ends, so "/v=1.0/beta" gives "1.0". A missing key and an empty value both give
// "".
TEST(ScoutAppTest, ArgumentValues) {
  struct Case {
    const char *line;
    const char *key;
    const char *value;
  } cases[] = {
      {"/p=Duplora /v=1.0", "/p=", "Duplora"},
      {"/p=Duplora/v=1.0", "/v=", "1.0"},
      {"/p=Duplora/v=1.0", "/p=", "Duplora"},
      {"/v=1.0/beta /o=0", "/v=", "1.0"},
      {"/P=Duplora", "/p=", ""},
      {"  /o=  win 10  ", "/o=", "win 10"},
      {"/p=", "/p=", ""},
      {"/p=A /p=B", "/p=", "A"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(GetArgValue(c.line, c.key), c.value) << c.line << " " << c.key;
  // Over the argument vector: each argument is read alone, blanks and all.
  struct VectorCase {
    std::vector<std::string> args;
    const char *key;
    const char *value;
  } vectorCases[] = {
      {{"/p=Duplora", "/o=Windows 11 Pro", "/v=3.0"}, "/o=", "Windows 11 Pro"},
      {{"/o=win", "10", "/v=3"}, "/o=", "win"},
      {{"/p=Duplora/v=1.0"}, "/v=", "1.0"},
      {{"x", "/p=A", "/p=B"}, "/p=", "A"},
      {{"/P=Duplora"}, "/p=", ""},
      {{}, "/p=", ""},
  };
  for (const auto &c : vectorCases)
    EXPECT_EQ(GetArgValue(c.args, c.key), c.value) << c.key << " " << c.value;
  // The vector constructor has to keep the argument borders: the blanks in the OS name must reach
  // OsInformation() unchanged.
  CUpdateScoutApp spaced(std::vector<std::string>{"/p=Duplora", "/v=3", "/o=Windows 11 Pro"});
  EXPECT_TRUE(spaced.ParseCommandLine());
  EXPECT_EQ(spaced.OsInformation(), "Windows 11 Pro");
  // The product is found whatever the case of its name, unlike the switch keys, and an unknown
  // product gives an empty name.
  EXPECT_EQ(GetProductName("duplora"), "Sorvane/Duplora");
  EXPECT_EQ(GetProductName("Nothing"), "");
}

// Checks the members after parsing, defaults included. /p, /v and /o are required and the product
// must be known. A missing /b and "/b=0" both give "32", yes and no are read in either case,
// "/d=3" falls back to 0 and "/d=1x" counts as 1.
TEST(ScoutAppTest, CommandLineMembers) {
  fixture::ScoutMachine machine("app_parse");
  struct Case {
    const char *line;
    bool complete;
    const char *bits;
    bool silent, confirm, endDialog;
    int notify;
  } cases[] = {
      {kMainCall, true, "96", false, true, false, 0},
      {"/p=Duplora /v=3 /o=0 /b=0 /s=no /c=yes /e=no", true, "32", false, true, false, 0},
      {"/p=Duplora /v=3 /o=0", true, "32", false, true, false, 0},
      {"/p=Duplora /v=3 /o=0 /b=64 /s=YES /c=No /e=Yes /u=no /d=2", true, "64", true, false, true,
       2},
      {"/p=Duplora /v=3 /o=0 /d=3", true, "32", false, true, false, 0},
      {"/p=Duplora /v=3 /o=0 /d=1x", true, "32", false, true, false, 1},
      {"/P=Duplora /v=3 /o=0", false, "32", false, true, false, 0},
      {"/p=Unknown /v=3 /o=0", false, "32", false, true, false, 0},
      {"/p=Duplora /o=0", false, "32", false, true, false, 0},
  };
  for (const auto &c : cases) {
    CUpdateScoutApp app(c.line);
    EXPECT_EQ(app.ParseCommandLine(), c.complete) << c.line;
    EXPECT_EQ(app.Bitness(), c.bits) << c.line;
    EXPECT_EQ(app.Silent(), c.silent) << c.line;
    EXPECT_EQ(app.Confirm(), c.confirm) << c.line;
    EXPECT_EQ(app.EndDialog(), c.endDialog) << c.line;
    EXPECT_EQ(app.NotifyMode(), c.notify) << c.line;
    // Holds for the row with "/u=no" as well: that switch does not turn the description off.
    EXPECT_TRUE(app.WantDescription()) << c.line;
  }
  // The message quotes the whole command line, so of all the rows just the "/P=" one matches this
  // text.
  EXPECT_EQ(machine.count_log("「情報」実行時引数が足りません。（/P=Duplora /v=3 /o=0）"), 1);
  // Which argument is missing is told in diagnostic mode only.
  EXPECT_EQ(machine.count_log("製品名称は必須"), 0);
  // This line lacks the product and the version but has the OS, so two of the three messages are
  // expected and the OS one is not.
  CUpdateScoutApp debug("/z=DEBUG /o=0");
  EXPECT_FALSE(debug.ParseCommandLine());
  EXPECT_EQ(machine.count_log("「情報」製品名称は必須ですが、引数に含まれていませんでした。"), 1);
  EXPECT_EQ(machine.count_log("「情報」製品バージョンは必須ですが、引数に含まれていませんでした。"),
            1);
  EXPECT_EQ(machine.count_log("製品OS情報は必須"), 0);
}

// The stored text is compared by its numbers: "2025/2/18" equals "2025/02/18", text after the
// third part is ignored, and a date without slashes or with two parts does not match.
TEST(ScoutAppTest, InquiryDateOfToday) {
  // The fourth value, 18, is the day of the month that the cases expect.
  const plat::SystemTime today{2025, 2, 2, 18, 9, 0, 0, 0};
  struct Case {
    const char *stored;
    bool today;
  } cases[] = {
      {"2025/02/18", true}, {"2025/2/18", true}, {"2025/02/17", false}, {"2024/02/18", false},
      {"20250218", false},  {"2025/02", false},  {"", false},           {"2025/02/18/x", true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(IsInquiryDateToday(c.stored, today), c.today) << c.stored;
}

// The application with its windows recorded instead of shown.
class RecordingApp : public CUpdateScoutApp {
public:
  using CUpdateScoutApp::CUpdateScoutApp;
  // Messages in the order shown; an empty list means that no end window came up.
  std::vector<std::string> endDialogs;
  int dialogRuns = 0;
  // Makes RunUpdateDialog() throw, to reach the application's handling of a failure inside the
  // dialog.
  bool dialogFails = false;

protected:
  void ShowEndDialog(const std::string &message) override { endDialogs.push_back(message); }
  // Counts the run before it may throw, so a failing dialog is counted too. Otherwise it answers
  // as if the user had cancelled, and nothing gets installed.
  int RunUpdateDialog() override {
    ++dialogRuns;
    if (dialogFails)
      throw std::runtime_error("dialog broke");
    return kIdCancel;
  }
};

// Runs the application against a local update server that offers a signed script as the update.
// The script writes its arguments to marker_, so the existence of that file shows whether the
// update was run.
class ScoutRunTest : public fixture::ScoutKeyTest {
protected:
  void SetUp() override {
    fixture::ScoutKeyTest::SetUp();
    // A skip in the base SetUp() returns from that function alone. Without this check the lines
    // below would use a null machine_ and key_.
    if (IsSkipped())
      return;
    const fs::path program = machine_->dir() / "Update.sh";
    fixture::write_file(program, fixture::updater_script(marker_));
    // The signature is made over the file on disk, and the same bytes are then read back for the
    // server, so what is downloaded matches its .sig.
    ASSERT_TRUE(fixture::sign_file(*key_, program, program.string() + ".sig"));
    program_ = fixture::read_file(program);
    server_ = std::make_unique<fixture::UpdateServer>(
        "Update.sh", program_, fixture::read_file(program.string() + ".sig"));
    // "/quiet" is the argument the update is started with; the program test finds it again in
    // marker_. The public key belongs to the key that signed the script.
    machine_->set_settings(server_->url("/AutoUpdater/Updater.asp"), 5, "/quiet", key_->public_pem);
  }

  // A reply of the server for a code; code 1 names the update file.
  void Reply(int code) {
    // Builds "Respcode=0;UpInfo=<Base64>;" and, for code 1, adds the real size of the script, the
    // download address and the "f=Update.sh" by which UpdateServer picks the file. Needs program_
    // and server_ from SetUp().
    std::string reply = "Respcode=" + std::to_string(code) +
                        ";UpInfo=" + fixture::base64("https://www.pellucor.example/info") + ";";
    if (code == 1)
      reply += "Downloadsize=" + std::to_string(program_.size()) +
               ";Downloadurl=" + server_->url("/dl") + ";Downloadcode=f=Update.sh&k=1;";
    server_->set_reply(reply);
  }

  std::unique_ptr<fixture::UpdateServer> server_;
  std::string program_;
};

// One row per way the first query can end. Silent mode shows no window even with "/e=yes", notify
// mode 2 reports an update by exit code alone, and mode 1 adds a window. In the rows with missing
// arguments the server offers an update, yet nothing is shown or run.
TEST_F(ScoutRunTest, OutcomesOfTheFirstQuery) {
  const std::string noUpdate = "更新データがありませんでした。終了します。";
  struct Case {
    const char *what;
    std::string line;
    int code;
    int exit;
    std::vector<std::string> endDialogs;
    int dialogRuns;
    bool ran;
  } cases[] = {
      {"main call, no update", kMainCall, 0, kExitDone, {}, 0, false},
      {"main call, update", kMainCall, 1, kExitDone, {}, 1, false},
      {"end dialog, no update", "/p=Duplora /v=3 /o=0 /e=yes", 0, kExitDone, {noUpdate}, 0, false},
      {"end dialog, other code",
       "/p=Duplora /v=3 /o=0 /e=yes",
       23,
       kExitDone,
       {"本製品は更新対象外です。"},
       0,
       false},
      {"notify by exit code",
       "/p=Duplora /v=3 /o=0 /d=2 /e=yes",
       1,
       kExitUpdateNotified,
       {},
       0,
       false},
      {"notify with a window",
       "/p=Duplora /v=3 /o=0 /d=1",
       1,
       kExitUpdateNotified,
       {UpdateNotice()},
       0,
       false},
      {"notify, no update", "/p=Duplora /v=3 /o=0 /d=2", 0, kExitDone, {}, 0, false},
      {"notify mode 3 is none", "/p=Duplora /v=3 /o=0 /d=3", 1, kExitDone, {}, 1, false},
      {"silent update", "/p=Duplora /v=3 /o=0 /s=yes /e=yes", 1, kExitDone, {}, 0, true},
      {"silent, no update", "/p=Duplora /v=3 /o=0 /s=yes /e=yes", 0, kExitDone, {}, 0, false},
      {"missing OS", "/p=Duplora /v=3", 1, kExitMissingArguments, {}, 0, false},
      {"upper-case key", "/P=Duplora /v=3 /o=0", 1, kExitMissingArguments, {}, 0, false},
  };
  for (const auto &c : cases) {
    // Removes the marker of an earlier row, which would otherwise count as a run in this one.
    fs::remove(marker_);
    Reply(c.code);
    RecordingApp app(c.line);
    // InitInstance() does the whole job and returns false in all these outcomes; the result is
    // told by ExitInstance().
    EXPECT_FALSE(app.InitInstance()) << c.what;
    EXPECT_EQ(app.ExitInstance(), c.exit) << c.what;
    EXPECT_EQ(app.endDialogs, c.endDialogs) << c.what;
    EXPECT_EQ(app.dialogRuns, c.dialogRuns) << c.what;
    EXPECT_EQ(fs::exists(marker_), c.ran) << c.what;
  }
  // The first query asked for the description and kept it for the dialog.
  RecordingApp app(kMainCall);
  // The reply may be set after the application is built, since the query goes out in
  // InitInstance().
  Reply(1);
  app.InitInstance();
  EXPECT_EQ(app.UpdateDescription(), "https://www.pellucor.example/info");
  // The recorded dialog downloads nothing, so the last request is still the query.
  EXPECT_NE(server_->requests().back().body.find("&UpInfo=yes"), std::string::npos);
}

// First a stored date of today, which ends the run before any query; then an old date, with which
// the query is made and the dialog fails.
TEST_F(ScoutRunTest, NotTodayAndGuardedFailures) {
  // An update is on offer throughout, so the empty request list below comes from the stored date,
  // and the later run gets as far as the dialog.
  Reply(1);
  CUpdaterRegistry user;
  user.SetProduct("Duplora");
  user.WriteUserValue("InquiryDate", Today());
  const std::string notToday = "「今日は更新しない」ので問い合わせはおこなわず終了します。";
  for (const char *line :
       {"/p=Duplora /v=3 /o=0 /e=yes", "/p=Duplora /v=3 /o=0", "/p=Duplora /v=3 /o=0 /s=yes"}) {
    RecordingApp app(line);
    app.InitInstance();
    EXPECT_EQ(app.ExitInstance(), kExitNotToday) << line;
    // The reason is shown in a window with "/e=yes" alone; the exit code is the same for the three
    // lines.
    EXPECT_EQ(app.endDialogs.size(),
              std::string(line).find("/e=yes") != std::string::npos ? 1u : 0u);
    if (!app.endDialogs.empty()) {
      EXPECT_EQ(app.endDialogs[0], notToday);
    }
  }
  EXPECT_TRUE(server_->requests().empty());

  // Yesterday's choice does not stop the query.
  user.WriteUserValue("InquiryDate", "2000/01/01");
  RecordingApp dialogFails(kMainCall);
  dialogFails.dialogFails = true;
  dialogFails.InitInstance();
  // The exception does not leave InitInstance(): the run ends with the normal code, its text goes
  // to the log, and the failure window appears although the main call has "/e=no".
  EXPECT_EQ(dialogFails.ExitInstance(), kExitDone);
  EXPECT_EQ(dialogFails.endDialogs,
            std::vector<std::string>{
                "自動更新処理中に失敗しました。\nログファイルを確認してください。\n"});
  EXPECT_EQ(machine_->count_log("dialog broke"), 1);
  // This one request is the last run's; the three runs before it sent none.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(ScoutRunTest, SecondInstanceEndsBeforeParsing) {
  // Takes the application's own instance lock and holds it to the end of the test, so the
  // application finds itself to be the second instance.
  auto first = plat::NamedMutex::try_lock("ZelkUpdateScout");
  ASSERT_TRUE(first.ok());
  RecordingApp app("no switches at all");
  app.InitInstance();
  EXPECT_EQ(app.ExitInstance(), kExitSecondInstance);
  EXPECT_EQ(machine_->count_log("［警告］二重起動しているので、終了します。 : no switches at all"),
            1);
  // The line has no valid switch, so this message would be there if parsing had come before the
  // instance check.
  EXPECT_EQ(machine_->count_log("実行時引数が足りません"), 0);
}

// The program itself, started as the main program starts it.
TEST_F(ScoutRunTest, ProgramLogsToTheProductsFolderAndEndsWithItsCode) {
  auto product = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                             "SOFTWARE\\Pellucor\\Duplora");
  ASSERT_TRUE(product.ok());
  // Replaces the Log_Path written by ScoutMachine. The drive C: of the test machine is the sysroot
  // folder, so the program's log is expected in sysroot/ScoutLog.
  ASSERT_TRUE(product->set_string("Log_Path", "C:\\ScoutLog").ok());
  const fs::path logDir = machine_->dir() / "sysroot" / "ScoutLog";

  Reply(0);
  auto noUpdate = plat::run(
      "UpdateScout", {"/p=Duplora", "/v=3.0.1", "/o=0", "/b=96", "/s=no", "/c=yes", "/e=no"});
  ASSERT_TRUE(noUpdate.ok());
  EXPECT_EQ(noUpdate->exit_code, 0u);
  ASSERT_TRUE(fs::is_directory(logDir));
  // The folder is created by the run above, so its first entry is that run's log file.
  const fs::path logFile = *fs::directory_iterator(logDir);
  const auto log = plat::text::cp932_to_utf8(fixture::read_file(logFile));
  ASSERT_TRUE(log.ok());
  for (const char *line : {"\t「情報」アップデータを開始します。\r\n",
                           "\t「情報」アップデータがなかったので終了します。 : 0\r\n"})
    EXPECT_NE(log->find(line), std::string::npos) << line << *log;
  // The whole body is compared, which fixes the order of the fields as well as their values.
  EXPECT_EQ(server_->requests().back().body,
            "Proctype=3&Pname=Duplora&Pversion=3.0.1&Pos=0&Pbit=96&UpInfo=yes");

  auto missing = plat::run("UpdateScout", {"/p=Duplora", "/v=3.0.1"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->exit_code, static_cast<uint32_t>(kExitMissingArguments));
  // An argument holding blanks arrives whole and is logged as one quoted argument.
  auto blanks = plat::run("UpdateScout", {"/p=Duplora", "/v=3.0 beta 2"});
  ASSERT_TRUE(blanks.ok());
  EXPECT_EQ(blanks->exit_code, static_cast<uint32_t>(kExitMissingArguments));
  // The same file is read again: the later runs append to the log of the first.
  const auto again = plat::text::cp932_to_utf8(fixture::read_file(logFile));
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->find("「情報」実行時引数が足りません。（/p=Duplora \"/v=3.0 beta 2\"）"),
            std::string::npos)
      << *again;

  Reply(1);
  auto silent = plat::run("UpdateScout", {"/p=Duplora", "/v=3", "/o=0", "/s=yes"});
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->exit_code, 0u);
  // The marker holds the script's arguments as echo wrote them, which proves both that the update
  // ran and what it was given.
  EXPECT_EQ(fixture::read_file(marker_), "/quiet\n");
}

TEST_F(ScoutRunTest, ProgramRefusesASecondInstanceWhileTheFirstRuns) {
  // The first instance waits on a server that never answers, long enough for the second to
  // start even on a slow, busy machine.
  fixture::LocalHttpServer silentServer([](const fixture::HttpRequest &) {
    return fixture::HttpAnswer{200, "", {}, true};
  });
  // Changes the address and the timeout; the argument and key written by SetUp() stay as they are.
  machine_->set_settings(silentServer.url("/AutoUpdater/Updater.asp"), 10);
  auto first = plat::Process::start("UpdateScout", {"/p=Duplora", "/v=3", "/o=0"});
  ASSERT_TRUE(first.ok());
  // Waits up to 200 times 20 ms, about 4 seconds. A recorded request shows that the first instance
  // is past its instance check and now waiting for the reply.
  for (int i = 0; i < 200 && silentServer.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(silentServer.requests().empty());
  auto second = plat::run("UpdateScout", {"/p=Duplora", "/v=3", "/o=0"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, static_cast<uint32_t>(kExitSecondInstance));
  auto firstExit = first->wait(30000);
  ASSERT_TRUE(firstExit.ok());
  // A query that times out still ends with code 0; the timeout is told in the log, as checked
  // below.
  EXPECT_EQ(*firstExit, 0u);
  // The second instance ended without sending a query of its own.
  EXPECT_EQ(silentServer.requests().size(), 1u);
  EXPECT_EQ(
      machine_->count_log("［警告］二重起動しているので、終了します。 : /p=Duplora /v=3 /o=0"), 1);
  EXPECT_EQ(machine_->count_log("［警告］HTTP要求送信 タイムアウト"), 1);
}

} // namespace
