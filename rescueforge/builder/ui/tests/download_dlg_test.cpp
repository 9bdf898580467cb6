// Tests of the download window against an HTTPS server the test starts on 127.0.0.1 (a whole
// download, a confirmed and a declined cancel, the close box while the worker runs, refused
// starts), of the licence window on an RTF file, and pictures of both.
#include "rescueforge/builder/ui/download_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "platform/prompt.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/old_kit.h"
#include "rescueforge/builder/tests/https_test_server.h"
#include "rescueforge/builder/tests/kit_msi_fixture.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kSize = 600000;

class DownloadDlgTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    UiMachineTest::SetUp();
    if (!rftest::HttpsTestServer::Available())
      GTEST_SKIP() << "python3 or openssl missing";
    dir_ = fixture::fresh_dir("download_dlg");
    const std::string why = server_.Start(dir_, kSize);
    ASSERT_TRUE(why.empty()) << why;
    stdfs::create_directories(dir_ / "w");
    plat::clear_recorded();
  }
  void Prepare(CDownloadDlg &dialog) const {
    dialog.m_Folder = QString::fromStdString((dir_ / "w").string() + "/");
    dialog.m_Options.caFile = server_.CaFile();
    dialog.m_Options.retryPauseMs = 10;
  }
  std::string File() const {
    std::ifstream in(dir_ / "w/kit.exe", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Expected() {
    std::string body(kSize, '\0');
    for (int i = 0; i < kSize; ++i)
      body[static_cast<size_t>(i)] = rftest::HttpsServerByte(i);
    return body;
  }
  // Lets the window's thread handle the worker's reports until `ready` holds.
  template <class Ready> static bool PumpUntil(Ready ready, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready() && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }
  static QString SizeShown(CDownloadDlg &dialog) {
    return dialog.findChild<QLabel *>(QStringLiteral("1007"))->text();
  }
  static std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const auto &record : plat::recorded())
      texts.push_back(record.question.text);
    return texts;
  }

  stdfs::path dir_;
  rftest::HttpsTestServer server_;
};

TEST_F(DownloadDlgTest, SizeTextInKilobytesOrMegabytes) {
  struct Case {
    uint64_t held, total;
    const char *text;
  } cases[] = {
      {0, 0, "    0 KB/    0 KB"},
      {1024000, 1024001, " 1000 KB/ 0.98 MB"},
      {3 * 1048576ULL, 5368709120ULL, " 3.00 MB/ 5120.00 MB"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(CDownloadDlg::SizeText(c.held, c.total).toStdString(), c.text);
}

// Run modally, the window ends by itself with OK once the worker has fetched the whole file;
// the log lies beside it.
TEST_F(DownloadDlgTest, WholeDownloadEndsWithOk) {
  int result = -1;
  CDownloadDlg dialog(QString::fromStdString(server_.Url("full")), &result);
  Prepare(dialog);
  EXPECT_EQ(dialog.DoModal(), kIdOk) << dialog.FailureText().toStdString();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(dialog.m_Cancel, 0);
  EXPECT_EQ(File(), Expected());
  EXPECT_EQ(stdfs::file_size(dir_ / "w/download.log"), 1212u);
  EXPECT_EQ(dialog.findChild<QProgressBar *>(QStringLiteral("1006"))->value(), 100);
  EXPECT_EQ(SizeShown(dialog), CDownloadDlg::SizeText(kSize, kSize));
}

// Without the log the folder holds the file alone.
TEST_F(DownloadDlgTest, NoLogWhenNotKept) {
  int result = -1;
  CDownloadDlg dialog(QString::fromStdString(server_.Url("break")), &result);
  Prepare(dialog);
  dialog.m_KeepLog = 0;
  EXPECT_EQ(dialog.DoModal(), kIdOk);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(File(), Expected());
  EXPECT_FALSE(stdfs::exists(dir_ / "w/download.log"));
}

// "No" to the question leaves the download running; "Yes" stops it at the next block and the
// window ends cancelled with result 0.
TEST_F(DownloadDlgTest, CancelAsksFirst) {
  Answers(R"([{"match": "終了しますか", "answer": "no"},
              {"match": "終了しますか", "answer": "yes"}])");
  int result = -1;
  CDownloadDlg dialog(QString::fromStdString(server_.Url("slow")), &result);
  Prepare(dialog);
  ASSERT_TRUE(dialog.OnInitDialog());
  ASSERT_TRUE(PumpUntil([&] { return !SizeShown(dialog).isEmpty(); }));
  auto *cancel = dialog.findChild<QPushButton *>(QStringLiteral("1009"));
  cancel->click();
  EXPECT_EQ(dialog.m_Cancel, 0);
  cancel->click();
  EXPECT_EQ(dialog.m_Cancel, 1);
  ASSERT_TRUE(PumpUntil([&] { return dialog.result() != 0; }));
  EXPECT_EQ(dialog.result(), kIdCancel);
  EXPECT_EQ(result, 0);
  EXPECT_LT(stdfs::file_size(dir_ / "w/kit.exe"), static_cast<uintmax_t>(kSize));
  const std::string question = "Windows PE 起動用メディアの作成を終了しますか？";
  EXPECT_EQ(Texts(), (std::vector<std::string>{question, question}));
}

// The close box while the worker runs: the worker is stopped and joined before the window
// ends; the window goes at once afterwards without waiting for anything.
TEST_F(DownloadDlgTest, CloseBoxStopsAndJoinsTheWorker) {
  int result = -1;
  auto dialog =
      std::make_unique<CDownloadDlg>(QString::fromStdString(server_.Url("slow")), &result);
  Prepare(*dialog);
  QTimer::singleShot(300, dialog.get(), [&] { dialog->close(); });
  EXPECT_EQ(dialog->DoModal(), kIdCancel);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(dialog->m_Cancel, 1);
  dialog.reset();
  // Reports the worker made before it stopped are dropped with the window.
  QApplication::processEvents();
  EXPECT_LT(stdfs::file_size(dir_ / "w/kit.exe"), static_cast<uintmax_t>(kSize));
}

// Starts that cannot go on: an address without a file name, and a server that is not there.
TEST_F(DownloadDlgTest, RefusedStartsShowTheirMessage) {
  struct Case {
    std::string url;
    const char *message;
  } cases[] = {
      {"https://127.0.0.1:" + std::to_string(server_.Port()) + "/",
       "ファイルのオープンに失敗しました。"},
      {"https://127.0.0.1:1/full/kit.exe",
       "ダウンロードに失敗しました。\nネットワークの接続状況を確認してください。"},
  };
  for (const auto &c : cases) {
    plat::clear_recorded();
    int result = -1;
    CDownloadDlg dialog(QString::fromStdString(c.url), &result);
    Prepare(dialog);
    EXPECT_EQ(dialog.DoModal(), kIdOk) << c.url;
    EXPECT_EQ(result, 0) << c.url;
    EXPECT_FALSE(dialog.FailureText().isEmpty());
    EXPECT_EQ(Texts(), std::vector<std::string>{c.message}) << c.url;
    EXPECT_FALSE(stdfs::exists(dir_ / "w/download.log")) << c.url;
  }
}

// The kit installer fetched through the window by the kit step, its digest checked.
TEST_F(DownloadDlgTest, KitStepDownloadsThroughTheWindow) {
  std::ofstream(dir_ / "reference.bin", std::ios::binary) << Expected();
  rescueforge::DownloadOptions options;
  options.caFile = server_.CaFile();
  options.retryPauseMs = 10;
  rescueforge::KitInstallContext context;
  context.generation = 115;
  context.kitUrl = server_.Url("full");
  context.kitSha256 = fixture::sha256_file(dir_ / "reference.bin");
  context.download = DownloadWindowRunner(options);
  std::string installer, why;
  ASSERT_EQ(
      rescueforge::DownloadKitInstaller(context, installer, (dir_ / "w").string() + "/", &why), 1)
      << why;
  EXPECT_EQ(installer, (dir_ / "w/kit.exe").string());
  EXPECT_EQ(File(), Expected());
  // A server that is not there: the window's message, then the step's.
  context.kitUrl = "https://127.0.0.1:1/full/kit.exe";
  plat::clear_recorded();
  EXPECT_EQ(rescueforge::DownloadKitInstaller(context, installer, (dir_ / "w").string() + "/"), 0);
  EXPECT_EQ(Texts().back(), rescueforge::kText18);
  EXPECT_FALSE(stdfs::exists(dir_ / "w/download.log"));
}

// The Windows 8.1 update packages fetched through the window after the connection check; the
// window's cancel (its close box) ends the step with its message and nothing left behind.
TEST_F(DownloadDlgTest, Windows81UpdatesThroughTheWindow) {
  std::ofstream(dir_ / "reference.bin", std::ios::binary) << Expected();
  const std::string digest = fixture::sha256_file(dir_ / "reference.bin");
  stdfs::create_directories(dir_ / "prog");
  auto settings = [&](const char *firstMode) {
    std::ofstream ini(dir_ / "prog/RescueForge.ini");
    ini << "[WAIK]\n";
    for (size_t i = 0; i < rescueforge::kWin81Updates.size(); ++i) {
      const auto &update = rescueforge::kWin81Updates[i];
      ini << update.iniKey << "=" << server_.Url(i == 0 ? firstMode : "full", update.packageFile)
          << "\n"
          << update.iniKey << "_SHA256=" << digest << "\n";
    }
  };
  rescueforge::DownloadOptions options;
  options.caFile = server_.CaFile();
  options.retryPauseMs = 10;
  rescueforge::KitInstallContext context;
  context.generation = 50;
  context.programFolder = (dir_ / "prog").string();
  context.download = DownloadWindowRunner(options);
  context.connected = [options](const std::string &url) {
    return rescueforge::CheckConnection(url, options) == 1;
  };
  const std::string folder = (dir_ / "w").string() + "/";
  settings("full");
  ASSERT_EQ(rescueforge::DownloadWin81Updates(context, folder), 1);
  for (const auto &update : rescueforge::kWin81Updates)
    EXPECT_EQ(fixture::sha256_file(dir_ / "w" / update.packageFile), digest);
  EXPECT_TRUE(Texts().empty());

  stdfs::remove_all(dir_ / "w");
  stdfs::create_directories(dir_ / "w");
  settings("slow");
  const size_t before = server_.Requests().size();
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    for (QWidget *window : QApplication::topLevelWidgets())
      if (auto *dialog = qobject_cast<CDownloadDlg *>(window); dialog && dialog->isVisible())
        dialog->close();
  });
  closer.start(200);
  EXPECT_EQ(rescueforge::DownloadWin81Updates(context, folder), 0);
  closer.stop();
  EXPECT_EQ(Texts(), std::vector<std::string>{rescueforge::kTextWin81Cancelled});
  EXPECT_TRUE(stdfs::is_empty(dir_ / "w"));
  const std::string after = server_.Requests().substr(before);
  EXPECT_NE(after.find("/slow/Windows8.1-KB2919442"), std::string::npos) << after;
  EXPECT_EQ(after.find("/full/"), std::string::npos) << after;
}

TEST_F(DownloadDlgTest, Screenshot) {
  UseMachine(2, 1.0);
  int result = -1;
  CDownloadDlg dialog(QString::fromStdString(server_.Url("slow")), &result);
  Prepare(dialog);
  ASSERT_TRUE(dialog.OnInitDialog());
  dialog.show();
  ASSERT_TRUE(PumpUntil([&] { return !SizeShown(dialog).isEmpty(); }));
  auto shot = fixture::grab_window(
      dialog, "rfbuilder_download", {"1006", "1007", "1009"},
      {"Windows アセスメント＆デプロイメント キット (Windows ADK)をダウンロード中",
       "ダウンロード状況", "ダウンロード済のサイズ：", "キャンセル(C)"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dialog.close();
  EXPECT_EQ(dialog.result(), kIdCancel);
}

class WaikEulaDlgTest : public uitest::UiMachineTest {};

// The licence text comes out of the RTF file readable; OK agrees, the close box declines.
TEST_F(WaikEulaDlgTest, ShowsTheLicenceAndAnswers) {
  const auto dir = fixture::fresh_dir("waik_eula");
  // "使用許諾" in code page 932 bytes, and "契約" as Unicode escapes.
  std::ofstream(dir / "eula.rtf")
      << "{\\rtf1\\ansi\\ansicpg932\\deff0{\\fonttbl{\\f0 MS Mincho;}}{\\colortbl;\\red0\\green0"
         "\\blue0;}{\\*\\generator Writer;}\\f0\\fs20 MICROSOFT \\'8e\\'67\\'97\\'70\\'8b\\'96"
         "\\'91\\'f8\\par\\b Terms\\b0  \\u22865?\\u32004?\\par}";
  CWaikEulaDlg agreed;
  agreed.m_LicencePath = QString::fromStdString((dir / "eula.rtf").string());
  agreed.OnInitDialog();
  EXPECT_EQ(agreed.LicenceText().toStdString(), "MICROSOFT 使用許諾\nTerms 契約\n");
  QTimer::singleShot(0, &agreed,
                     [&] { agreed.findChild<QPushButton *>(QString::number(kIdOk))->click(); });
  EXPECT_EQ(agreed.DoModal(), kIdOk);

  CWaikEulaDlg missing;
  missing.m_LicencePath = QString::fromStdString((dir / "none.rtf").string());
  QTimer::singleShot(0, &missing, [&] { missing.close(); });
  EXPECT_EQ(missing.DoModal(), kIdCancel);
  EXPECT_TRUE(missing.LicenceText().isEmpty());
}

// The old kit's unpack shows the kit's own licence file in the window when the settings ask
// for it: declined ends the step with 238 before anything is installed; agreed goes on to the
// filter driver (which cannot be installed here, so the step then fails naming it).
TEST_F(WaikEulaDlgTest, TheOldKitsUnpackAsksThroughTheWindow) {
  if (!fixture::have_tool("msibuild") || !fixture::have_tool("gcab"))
    GTEST_SKIP() << "msibuild or gcab missing";
  const auto dir = fixture::fresh_dir("waik_eula_kit");
  using rftest::Dir;
  using rftest::File;
  const std::vector<Dir> dirs = {{"TARGETDIR", "", "SourceDir"}};
  const std::vector<File> files = {{"F0", "F0", "Terms for Microsoft Software.rtf"}};
  struct Row {
    bool show;
    int button; // the answer given in the window
    int expected;
  };
  const Row rows[] = {{true, kIdCancel, 238}, {true, kIdOk, 0}, {false, kIdOk, 0}};
  int n = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(n);
    const auto work = dir / ("work" + std::to_string(n++));
    stdfs::create_directories(work);
    std::ofstream(work / "LP.CAB") << "language";
    // The unpack takes the packages' cabinets: each row has its own.
    const auto kit = dir / ("kit" + std::to_string(n));
    stdfs::create_directories(kit);
    rescueforge::OldKitPackages packages;
    packages.msi = rftest::MakeKitMsi(kit, dirs, files, {{"F0", "TARGETDIR"}},
                                      rftest::MakeCabinet(kit, "kit.cab", {"F0"}))
                       .string();
    packages.winpeCab =
        rftest::MakeCabinet(kit, "WINPE.CAB", {"F1_WINPE.WIM", "F3_WINPE.WIM"}).string();
    packages.neutralCab =
        rftest::MakeCabinet(kit, "NEUTRAL.CAB",
                            {"F3_imagex", "F3_oscdimg", "F_WINPEOC_AMD64__WINPE_WINPE_WMI.CAB",
                             "F_WINPEOC_AMD64__WINPE_FONTSUPPORT_JA_JP.CAB", "PEIMG_F1_COPYPE.CMD"})
            .string();
    rescueforge::KitInstallContext context;
    context.generation = 30;
    context.showPEeula = row.show;
    context.showLicence = LicenceWindowRunner();
    QString shown;
    int windows = 0;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto *window = qobject_cast<CWaikEulaDlg *>(QApplication::activeModalWidget());
      if (!window)
        return;
      ++windows;
      shown = window->LicenceText();
      window->findChild<QPushButton *>(QString::number(row.button))->click();
    });
    answer.start(5);
    plat::clear_recorded();
    std::string kitRoot = "unchanged", why;
    EXPECT_EQ(
        rescueforge::InstallOldKitPackages(context, packages, work.string() + "/", kitRoot, &why),
        row.expected)
        << why;
    answer.stop();
    EXPECT_EQ(kitRoot, "unchanged") << why;
    EXPECT_EQ(windows, row.show ? 1 : 0);
    EXPECT_EQ(shown.toStdString(), row.show ? "data of F0" : "");
    // Past the licence the filter driver's step ends it with its message.
    const auto &asked = plat::recorded();
    EXPECT_EQ(!asked.empty() && asked.back().question.text.find(rescueforge::kText116) == 0,
              row.expected == 0);
  }
}

TEST_F(WaikEulaDlgTest, Screenshot) {
  UseMachine(2, 1.0);
  const auto dir = fixture::fresh_dir("waik_eula_shot");
  std::ofstream(dir / "eula.rtf")
      << "{\\rtf1\\ansi\\ansicpg932{\\fonttbl{\\f0 MS Mincho;}}\\f0 "
         "\\u12510?\\u12452?\\u12463?\\u12525?\\u12477?\\u12501?\\u12488? "
         "\\u12477?\\u12501?\\u12488?\\u12454?\\u12455?\\u12450? "
         "\\u12521?\\u12452?\\u12475?\\u12531?\\u12473?\\u26465?\\u38917?\\par\\par "
         "1. INSTALLATION AND USE RIGHTS.\\par}";
  CWaikEulaDlg dialog;
  dialog.m_LicencePath = QString::fromStdString((dir / "eula.rtf").string());
  dialog.OnInitDialog();
  auto shot = fixture::grab_window(
      dialog, "rfbuilder_waik_eula", {"1034", "1", "2"},
      {"Windows ADK の使用許諾", "Windows PE 起動用メディアの作成には、Windows ADK を使用します。",
       "同意する(A)", "同意しない(D)"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  dialog.close();
}

} // namespace
