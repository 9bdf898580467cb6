// The boot-media maker's windows on test machines: pictures of the main page and the progress
// window, an existing ISO onto a USB memory through the windows, and a stop that waits for the
// worker before anything is cleaned up.
#include <QComboBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTextBrowser>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "platform/fs.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_worker.h"
#include "rescueforge/app/iso_image_maker.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/rescueforge_dlg.h"
#include "rescueforge/app/tests/rf_media.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "tools/common/windows_pe.h"

namespace {

namespace fs = std::filesystem;

class RfWindowTest : public rftest::RfMachineTest {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    std::string why;
    if (!plat::fs::mounting_available(&why) || !fixture::have_tool("mkfs.fat") ||
        !fixture::have_tool("xorriso"))
      GTEST_SKIP() << "mounts, mkfs.fat and xorriso are needed: " << why;
    UseMachine(R"({"time_scale": 0,
        "disks": [{"image": "usb.img", "model": "USB Flash", "serial": "SN-7", "bus": "usb",
                   "removable": true}],
        "recorders": [{"image": "disc-e.iso", "letter": "E", "vendor": "DUPLORA",
                       "product": "DVDRW X1"}],
        "volumes": [{"letter": "C", "folder": "sys"}]})");
    fs::create_directories(dir_ / "sys/Windows/System32");
    fs::create_directories(dir_ / "prog");
    { std::ofstream img(dir_ / "usb.img", std::ios::binary); }
    fs::resize_file(dir_ / "usb.img", uint64_t{96} << 20);
    std::ofstream(dir_ / "prog/RescueForge.ini") << "[Setting]\nProducts=Sorvane\n";
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_dword("CurrentMajorVersionNumber", 10));
    ASSERT_TRUE(key->set_dword("CurrentMinorVersionNumber", 0));
    ASSERT_TRUE(key->set_string("CurrentBuild", "19045"));
    CBootMediaSettings &s = GetBootMediaSettings();
    s.ResetDefaults();
    s.Products = "Sorvane";
    s.CDRDataChk = 0;
    s.KitGeneration = 109;
    CBootMediaSettings::SetProgramFolder(dir_ / "prog");
    sheet_.Initialise((dir_ / "prog").string());
    GetMainPage() = MainPageRecord{};
    BuildCancelRequested() = false;
  }
  void TearDown() override {
    SetImagePipeline({});
    SetKitUninstaller({});
    SetBuildReportSink(nullptr);
    BuildCancelRequested() = false;
    Imapi_unInit();
    g_bImapiReady = 0;
    CBootMediaSettings::SetProgramFolder({});
    plat::fs::unmount_all();
    RfMachineTest::TearDown();
  }
  // An existing boot image made from the test media, BIOS and UEFI bootable.
  fs::path ExistingIso() {
    EXPECT_TRUE(rftest::MakeMediaFolder(dir_ / "media"));
    EXPECT_TRUE(rftest::MakeBootFiles(dir_ / "fw"));
    CIsoImageMaker maker;
    EXPECT_EQ(maker.SetBiosAndUefiBootImages((dir_ / "fw/etfsboot.com").string(),
                                             (dir_ / "fw/efisys.bin").string(), "P10X64"),
              1);
    const fs::path iso = dir_ / "existing.iso";
    EXPECT_EQ(maker.MakeIso((dir_ / "media").string(), iso.string()), 1);
    return iso;
  }
  CMainSheet sheet_;
};

TEST_F(RfWindowTest, MainPagePicture) {
  RescueForgeModel model(sheet_);
  model.SetUp();
  ASSERT_GE(model.targets.size(), 3u); // the USB memory, the disc drive, the ISO entry
  EXPECT_EQ(model.targets[0].text, "ディスク 0 : USB Flash [128 MB] (USBメモリー)");
  EXPECT_EQ(model.targets.back().text, "ISOイメージファイル");
  EXPECT_EQ(model.method, kMethodKit); // no recovery image here
  EXPECT_FALSE(model.recoveryEnabled);
  CMainSheetDlg sheet(model, {});
  auto shot =
      fixture::grab_window(sheet, "rescueforge_main_page",
                           {"1021", "1022", "1027", "1004", "1014", "1023", "1024", "1029", "1000",
                            "12325", "2", "1013"},
                           {"製品名: Sorvane", "開始(&S)", "ADKがインストールされていません。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Each method and option explains itself when the pointer rests on it.
  const struct {
    const char *id;
    const char *fragment;
  } tips[] = {
      {"1021", "Windows 回復環境(RE)のイメージファイル"},
      {"1022", "インターネット接続が必要です。"},
      {"1027", "本ツールで作成したISOファイル"},
      {"1029", "セットアップ情報ファイル(INF)とドライバファイルが必要です。"},
      {"1023", "古いストレージにアクセスする必要があれば有効化してください。"},
      {"1024", "作成後のアンインストールを省略します。"},
      {"1014", "一部のコンピューターはNTFSでは起動できない場合があります。"},
  };
  for (const auto &tip : tips) {
    const auto *control = sheet.findChild<QWidget *>(QString::fromLatin1(tip.id));
    ASSERT_NE(control, nullptr) << tip.id;
    EXPECT_TRUE(control->toolTip().contains(QString::fromUtf8(tip.fragment)))
        << tip.id << ": " << control->toolTip().toStdString();
  }

  // The existing-ISO method takes the ISO entry away and the options with it; back again, the
  // boxes are as they were.
  model.SetAddDrivers(true);
  model.SetSmb1(true);
  model.SelectMethod(kMethodExistingIso);
  EXPECT_EQ(model.targets.back().kind, TargetItem::Kind::Optical);
  EXPECT_FALSE(model.addDrivers);
  EXPECT_FALSE(model.enableSmb1);
  EXPECT_TRUE(model.chooseIsoEnabled);
  model.SelectMethod(kMethodKit);
  EXPECT_TRUE(model.addDrivers);
  EXPECT_TRUE(model.enableSmb1);
  EXPECT_EQ(model.targets.back().kind, TargetItem::Kind::Iso);
}

// F1 opens the settings' help file from the program's folder at the settings' topic; no help
// file named, a named file that is missing, or a Windows PE machine: nothing opens.
TEST_F(RfWindowTest, HelpOpensTheSettingsHelpFileAtItsTopic) {
  const fs::path delivered =
      fs::path(DUPLORA_RESCUEFORGE_PATH).parent_path() / "RescueForgeのヘルプ.html";
  ASSERT_TRUE(fs::exists(delivered));
  fs::copy_file(delivered, dir_ / "prog" / delivered.filename());
  RescueForgeModel model(sheet_);
  model.SetUp();
  CMainSheetDlg sheet(model, {});
  sheet.show();
  QApplication::setActiveWindow(&sheet);
  CBootMediaSettings &s = GetBootMediaSettings();
  EXPECT_EQ(s.HelpId, 50022);

  s.HelpFile.clear();
  EXPECT_EQ(sheet.HtmlHelp(), nullptr);
  s.HelpFile = "ない.chm";
  EXPECT_EQ(sheet.HtmlHelp(), nullptr);

  s.HelpFile = "RescueForgeのヘルプ.chm";
  QTest::keyClick(&sheet, Qt::Key_F1);
  auto *help = sheet.findChild<QWidget *>("html_help");
  ASSERT_NE(help, nullptr) << "F1 opens the help window";
  auto *text = help->findChild<QTextBrowser *>("html_help_text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->source().fragment(), "50022");
  EXPECT_TRUE(text->toPlainText().contains(QString::fromUtf8("起動用イメージの選び方")));
  auto shot = fixture::grab_window(*help, "rescueforge_help", {"html_help_text"},
                                   {"起動用メディア作成ツールのヘルプ"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  delete help;

  // The same settings on a Windows PE machine (the system on X: with wpeinit.exe).
  fs::create_directories(dir_ / "sys/Windows/System32");
  UseMachine(R"({"time_scale": 0, "volumes": [{"letter": "X", "folder": "pe"}]})");
  fs::create_directories(dir_ / "pe/Windows/System32");
  std::ofstream(dir_ / "pe/Windows/System32/wpeinit.exe") << "MZ";
  ASSERT_EQ(IsRunningOnWindowsPE(), 1);
  EXPECT_EQ(sheet.HtmlHelp(), nullptr);
  EXPECT_EQ(sheet.findChild<QWidget *>("html_help"), nullptr);
}

TEST_F(RfWindowTest, KitMethodWithoutKitOrDownloadsDoesNotStart) {
  GetBootMediaSettings().EnableDownload = 0;
  RescueForgeModel model(sheet_);
  model.SetUp();
  ASSERT_EQ(model.method, kMethodKit);
  CMainSheetDlg sheet(model, {});
  sheet.OnWizardFinish();
  EXPECT_TRUE(Asked("Windows ADK/AIKがインストールされていません"));
  EXPECT_EQ(sheet.progress(), nullptr);
}

TEST_F(RfWindowTest, WithoutSettingsFileOnlyAnExistingIsoIsOffered) {
  fs::remove(dir_ / "prog/RescueForge.ini");
  RescueForgeModel model(sheet_);
  model.SetUp();
  EXPECT_EQ(model.method, kMethodExistingIso);
  EXPECT_FALSE(model.kitEnabled);
  EXPECT_FALSE(model.isoEntryShown);
  for (const auto &t : model.targets)
    EXPECT_NE(t.kind, TargetItem::Kind::Iso);
  EXPECT_EQ(SizeText(15518924800ull), "16 GB");
  EXPECT_EQ(SizeText(1000000000ull), "1 GB");
  EXPECT_EQ(SizeText(8004829184ull), "8 GB");
  EXPECT_EQ(SizeText(400000), "512 KB");
}

TEST_F(RfWindowTest, ProgressWindowPicture) {
  GetMainPage().productLabel = "製品名: Sorvane";
  CProgressScrean progress(sheet_, {});
  progress.AppendStep(QString::fromUtf8("パーティションを作成中..."), true);
  progress.AppendStep(QString::fromUtf8("ファイルをコピー中..."), false);
  progress.AppendStep(QString::fromUtf8(" 42%"), true);
  progress.SetStage(WM_STAGE_DOWNLOAD, -1);
  progress.SetStage(WM_STAGE_INSTALL, -1);
  progress.SetStage(WM_STAGE_UNINSTALL, -1);
  progress.SetStage(WM_STAGE_CUSTOMIZE, -1); // never hidden: a position
  progress.SetStage(WM_STAGE_MEDIA, 42);
  EXPECT_EQ(progress.findChild<QProgressBar *>("1012")->value(), 0);
  EXPECT_EQ(progress.findChild<QProgressBar *>("1014")->value(), 42);
  EXPECT_NE(progress.stepText().indexOf(QString::fromUtf8("ファイルをコピー中... 42%\r\n")), -1);
  auto shot = fixture::grab_window(progress, "rescueforge_progress",
                                   {"1013", "1017", "1007", "1012", "1014", "1009", "1010"},
                                   {"進行状況", "起動用メディアの作成", "製品名: Sorvane"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

// The existing image onto the USB memory, through the windows: the start, the questions, the
// progress window with its worker, the end message, the end of the sheet.
TEST_F(RfWindowTest, ExistingIsoOntoUsbMemoryThroughTheWindows) {
  const fs::path iso = ExistingIso();
  Answers(R"([{"match": "データは全て消去されます", "answer": "yes"}])");
  RescueForgeModel model(sheet_);
  model.SetUp();
  model.SelectMethod(kMethodExistingIso);
  model.existingIsoPath = iso.string();
  model.SelectTarget(0);
  CMainSheetDlg sheet(model, {});
  sheet.show();
  sheet.StartNow();
  ASSERT_NE(sheet.progress(), nullptr) << "the build did not start";
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.progress() == nullptr; }, 120000));
  EXPECT_EQ(sheet.result(), -1);
  EXPECT_TRUE(Asked("単一パーティションで起動用メディアを作成します")); // 96 MB < UsbMemSize
  EXPECT_TRUE(Asked("作成が完了しました"));
  EXPECT_EQ(sheet_.finished.load(), 1);
  EXPECT_EQ(sheet_.usbSerial, "SN-7");
  // The stick holds the image's files.
  const auto verify = fixture::run_tool({"sfdisk", "--verify", (dir_ / "usb.img").string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  const std::string part = (dir_ / "usb.img").string() + "@@1048576";
  const fs::path out = dir_ / "boot.wim.back";
  ASSERT_EQ(
      fixture::run_tool({"mcopy", "-n", "-i", part, "::/SOURCES/BOOT.WIM", out.string()}).status,
      0);
  EXPECT_EQ(rftest::FileSha256(out), rftest::FileSha256(dir_ / "media/sources/boot.wim"));
  EXPECT_FALSE(fs::exists(dir_ / "prog/Work/ISO")); // the unpacked image is gone
}

// Fault rows of a whole build onto the USB memory: the disk under the chosen number is replaced
// after the choice (refused, untouched), and a write error on it (asked, then failed).
TEST_F(RfWindowTest, UsbFaultRowsOfAWholeBuild) {
  const fs::path iso = ExistingIso();
  struct Row {
    const char *disk; // the machine's USB disk after the choice
    const char *asked;
  };
  const Row rows[] = {
      {R"("serial": "SN-8")", "別のディスクに替わっています"},
      {R"("serial": "SN-7", "faults": [{"op": "write", "first_lba": 0, "last_lba": 0,
                                          "error": 1117}])",
       "フォーマットをやり直しますか"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.asked);
    plat::clear_recorded();
    Answers(R"([{"match": "データは全て消去されます", "answer": "yes"},
                {"match": "フォーマットをやり直しますか", "answer": "no"}])");
    std::ofstream(dir_ / "machine.json") << R"({"time_scale": 0,
        "disks": [{"image": "usb.img", "model": "USB Flash", "serial": "SN-7", "bus": "usb",
                   "removable": true}],
        "volumes": [{"letter": "C", "folder": "sys"}]})";
    plat::reset_machine();
    RescueForgeModel model(sheet_);
    model.FillTargetList();
    model.SelectMethod(kMethodExistingIso);
    model.existingIsoPath = iso.string();
    model.SelectTarget(0);
    ASSERT_TRUE(StartBuild(model, {}));
    const std::string before = rftest::FileSha256(dir_ / "usb.img");
    std::ofstream(dir_ / "machine.json") << std::string(R"({"time_scale": 0,
        "disks": [{"image": "usb.img", "model": "USB Flash", "bus": "usb", "removable": true, )") +
                                                row.disk + R"(}],
        "volumes": [{"letter": "C", "folder": "sys"}]})";
    plat::reset_machine();
    EXPECT_EQ(RunBootMediaBuild(sheet_, {}), 0);
    EXPECT_TRUE(Asked(row.asked));
    EXPECT_TRUE(Asked("作成を中止しました"));
    EXPECT_EQ(rftest::FileSha256(dir_ / "usb.img"), before);
  }
}

// A kit build whose pipeline the test drives (the whole builds are in rf_build_window_test).
class RfKitBuildTest : public RfWindowTest {
protected:
  void SetUp() override {
    RfWindowTest::SetUp();
    if (IsSkipped())
      return;
    GetMainPage().method = kMethodKit;
    GetMainPage().keepKit = 1;
  }
};

// A stop while the worker runs: the question first, then the worker ends before the window
// cleans up, and the build ends as stopped.
TEST_F(RfKitBuildTest, StopWaitsForTheWorkerBeforeCleaningUp) {
  std::mutex lock;
  std::vector<std::string> events;
  auto note = [&](const std::string &e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  };
  fs::create_directories(dir_ / "prog/Work/ISO");
  std::atomic<bool> inPipeline{false};
  SetImagePipeline([&](CMainSheet &, MediaSource &) {
    inPipeline = true;
    while (!BuildCancelRequested().load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    note(fs::exists(dir_ / "prog/Work/ISO") ? "worker ends, folders still there"
                                            : "worker ends, folders gone");
    return 0;
  });
  SetKitUninstaller([&] { note("kit uninstalled"); });
  Answers(R"([{"match": "作成を終了しますか", "answer": "yes"}])");
  GetMainPage().isoOutput = 1;
  GetMainPage().kitRoot = (dir_ / "never.iso").string();
  CProgressScrean progress(sheet_, [&] { note("work end"); });
  progress.show();
  progress.StartWorker();
  ASSERT_TRUE(QTest::qWaitFor([&] { return inPipeline.load(); }, 10000));
  progress.close(); // a close request from outside
  EXPECT_FALSE(progress.workerRunning());
  EXPECT_FALSE(fs::exists(dir_ / "prog/Work/ISO"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "worker ends, folders still there");
  EXPECT_EQ(events[1], "work end");
  EXPECT_EQ(events[2], "kit uninstalled");
  EXPECT_TRUE(Asked("作成を中止しました"));
  EXPECT_EQ(sheet_.finished.load(), 1);
  EXPECT_TRUE(Asked("作成を終了しますか"));
  EXPECT_FALSE(fs::exists(dir_ / "never.iso"));
}

// The real progress window of a build started from the sheet, closed while the build runs: the
// build's end arrives while the window waits for its worker inside the stop, and the sheet ends
// the window only once that stop has returned (AddressSanitizer sees any use after its end).
TEST_F(RfWindowTest, ClosingTheProgressWindowOfARunningBuildStopsIt) {
  std::atomic<bool> inPipeline{false};
  SetImagePipeline([&](CMainSheet &, MediaSource &) {
    inPipeline = true;
    while (!BuildCancelRequested().load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  Answers(R"([{"match": "作成を終了しますか", "answer": "yes"}])");
  RescueForgeModel model(sheet_);
  model.findRecoveryImage = [] { return true; };
  model.SetUp();
  model.SelectMethod(kMethodRecovery);
  int iso = -1;
  for (size_t i = 0; i < model.targets.size(); ++i)
    if (model.targets[i].kind == TargetItem::Kind::Iso)
      iso = static_cast<int>(i);
  ASSERT_GE(iso, 0);
  model.SelectTarget(iso);
  StartBuildHooks hooks;
  hooks.chooseSaveIsoPath = [this] { return (dir_ / "out/stopped.iso").string(); };
  hooks.estimateReImageSize = [] { return int64_t{1} << 20; };
  fs::create_directories(dir_ / "out");
  CMainSheetDlg sheet(model, hooks);
  sheet.show();
  sheet.StartNow();
  ASSERT_NE(sheet.progress(), nullptr) << "the build did not start";
  ASSERT_TRUE(QTest::qWaitFor([&] { return inPipeline.load(); }, 10000));
  sheet.progress()->close(); // as the window's close box does
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.progress() == nullptr; }, 10000));
  EXPECT_EQ(sheet.result(), -1);
  EXPECT_TRUE(Asked("作成を終了しますか"));
  EXPECT_TRUE(Asked("作成を中止しました"));
  EXPECT_EQ(sheet_.finished.load(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "out/stopped.iso"));
}

TEST_F(RfKitBuildTest, NoStopWhenTheUserSaysNo) {
  std::atomic<bool> inPipeline{false};
  SetImagePipeline([&](CMainSheet &, MediaSource &) {
    inPipeline = true;
    while (!BuildCancelRequested().load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  Answers(R"([{"match": "作成を終了しますか", "answer": "no"}])");
  CProgressScrean progress(sheet_, {});
  progress.StartWorker();
  ASSERT_TRUE(QTest::qWaitFor([&] { return inPipeline.load(); }, 10000));
  progress.StopBuild();
  EXPECT_TRUE(progress.workerRunning());
  EXPECT_FALSE(BuildCancelRequested().load());
  BuildCancelRequested() = true; // the end of the test stops it
  progress.WaitForWorker();
}

} // namespace
