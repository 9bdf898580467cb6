// Whole builds of the boot-media maker with the boot image builder on a test machine: the
// installed test kit (modern and old generation) and the machine's recovery image, each written
// as an ISO file, onto a USB memory and onto a disc; the customised image checked with wimlib's
// programs and hivexregedit, the outputs with xorriso, isoinfo, sfdisk and fsck.fat and by the
// media files' digests. A failing kit tool ends the build failed in the progress window.
#include <QProgressBar>
#include <QTest>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "libs/opticalwriter/opticalwriter.h"
#include "platform/fs.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/image_pipeline.h"
#include "rescueforge/app/iso_image_maker.h"
#include "rescueforge/app/iso_reader.h"
#include "rescueforge/app/optical_output.h"
#include "rescueforge/app/rescueforge_dlg.h"
#include "rescueforge/app/tests/rf_media.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/recovery_image.h"
#include "testing/gtest_helpers.h"
#include "testing/pe_checks.h"
#include "testing/pe_image.h"
#include "testing/shell_link_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kStickMiB = 1100; // a kit build asks for 1 GiB

enum class Source { ModernKit, LegacyKit, Recovery };
enum class Output { Iso, Usb, Disc };

const char *Name(Source s) {
  return s == Source::ModernKit ? "modern kit" : s == Source::LegacyKit ? "legacy kit" : "recovery";
}
const char *Name(Output o) { return o == Output::Iso ? "ISO" : o == Output::Usb ? "USB" : "disc"; }

// Digests of a tree's files by their upper-cased relative paths (ISO and FAT names ignore case).
using Digests = std::map<std::string, std::string>;
Digests TreeDigests(const fs::path &root) {
  Digests out;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file())
      continue;
    std::string rel = fs::relative(e.path(), root).generic_string();
    for (char &c : rel)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out[rel] = rftest::FileSha256(e.path());
  }
  return out;
}

class RfBuildTest : public rftest::RfMachineTest {
protected:
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    std::string why;
    if (!plat::fs::mounting_available(&why) || !fixture::have_tool("mkfs.fat") ||
        !fixture::have_tool("xorriso") || !fixture::have_tool("wimcapture") ||
        !fixture::have_tool("hivexregedit") || !fixture::have_tool("isoinfo"))
      GTEST_SKIP() << "mounts, mkfs.fat, xorriso, isoinfo, wimlib and hivex are needed: " << why;
    UseMachine(R"({"time_scale": 0,
        "disks": [{"image": "usb.img", "model": "USB Flash", "serial": "SN-7", "bus": "usb",
                   "removable": true}],
        "recorders": [{"image": "disc-e.iso", "letter": "E", "vendor": "DUPLORA",
                       "product": "DVDRW X1"}],
        "volumes": [{"letter": "C", "folder": "sys"}, {"letter": "R", "folder": "re"}]})");
    fs::create_directories(dir_ / "sys/Windows/System32/EN-US");
    std::ofstream(dir_ / "sys/Windows/System32/EN-US/manage-bde.exe.mul") << "mui";
    fs::create_directories(dir_ / "sys/Windows/Temp");
    { std::ofstream img(dir_ / "usb.img", std::ios::binary); }
    fs::resize_file(dir_ / "usb.img", kStickMiB * kMiB);
    DUPLORA_ASSERT_FIXTURE(fixture::make_product_folder(dir_ / "prog"));
    std::ofstream(dir_ / "prog/WINPE.bmp") << "old bmp\n";
    std::ofstream(dir_ / "prog/RescueForge.ini")
        << "[Setting]\nProducts=Sorvane\n[WAIK]\naddress=https://download.example/adksetup.exe\n"
           "PE100=https://download.example/adksetup.exe\n"
           "PE100_2004=https://download.example/adksetup.exe\n"
           "PE30=https://download.example/KB3AIK_JA.iso\n";
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_dword("CurrentMajorVersionNumber", 10));
    ASSERT_TRUE(key->set_dword("CurrentMinorVersionNumber", 0));
    ASSERT_TRUE(key->set_string("CurrentBuild", "19045"));
    // Boot images: a BIOS boot program and a UEFI FAT image holding the loader.
    ASSERT_TRUE(rftest::MakeBootFiles(dir_ / "fw"));
    CBootMediaSettings &s = GetBootMediaSettings();
    s.ResetDefaults();
    s.Products = "Sorvane";
    s.CDRDataChk = 1;
    s.KitGeneration = 109;
    CBootMediaSettings::SetProgramFolder(dir_ / "prog");
    sheet_.Initialise((dir_ / "prog").string());
    GetMainPage() = MainPageRecord{};
    BuildCancelRequested() = false;
    g_UseInstalledKit = 0;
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
  // The kits' boot images are short markers; El Torito wants whole images.
  void ReplaceBootImages(const fs::path &folder) {
    for (const char *name : {"etfsboot.com", "efisys.bin"})
      fs::copy_file(dir_ / "fw" / name, folder / name, fs::copy_options::overwrite_existing);
  }
  // The installed kit of the generation the row builds with, or the recovery image.
  void Provide(Source source) {
    if (source == Source::ModernKit) {
      const fs::path kit = dir_ / "sys/Kits/10";
      DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(kit));
      ReplaceBootImages(kit / "Assessment and Deployment Kit/Deployment Tools/amd64/Oscdimg");
      auto roots = plat::registry::Key::create(
          plat::registry::Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots");
      ASSERT_TRUE(roots);
      ASSERT_TRUE(roots->set_string("KitsRoot10", "C:\\Kits\\10"));
    } else if (source == Source::LegacyKit) {
      const fs::path tools = dir_ / "sys/Program Files/Windows AIK/Tools";
      DUPLORA_ASSERT_FIXTURE(fixture::make_waik_kit(tools));
      ReplaceBootImages(tools / "PETools/amd64/boot");
      const fs::path menu = dir_ / "sys/ProgramData/Microsoft/Windows/Start Menu/Programs/"
                                   "Microsoft Windows AIK";
      fs::create_directories(menu);
      const auto link = fixture::make_shell_link(
          "C:\\Program Files\\Windows AIK\\Tools\\Image Manager\\imgmgr.exe", "", true);
      std::ofstream(menu / "Windows システム イメージ マネージャ.lnk", std::ios::binary)
          .write(reinterpret_cast<const char *>(link.data()), static_cast<long>(link.size()));
      ASSERT_TRUE(plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                              "SYSTEM\\CurrentControlSet\\Services\\WimMount"));
      GetBootMediaSettings().KitGeneration = 30;
    } else {
      DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "re-tree", true));
      ReplaceBootImages(dir_ / "re-tree/Windows/Boot/DVD/EFI");
      ReplaceBootImages(dir_ / "re-tree/Windows/Boot/DVD/PCAT");
      fs::create_directories(dir_ / "re/Recovery/WindowsRE");
      DUPLORA_ASSERT_FIXTURE(
          fixture::capture_pe_wim(dir_ / "re-tree", dir_ / "re/Recovery/WindowsRE/Winre.wim"));
      std::ofstream(dir_ / "re/Recovery/WindowsRE/boot.sdi") << "sdi\n";
    }
  }
  // The pipeline of the program, watched: the media folder the builder made is checked with the
  // independent tools and its files' digests are kept before the output stage writes it.
  void WatchPipeline(Source source) {
    SetImagePipeline([this, source](CMainSheet &job, MediaSource &media) {
      const int ok = MakeISOWorking(job, media, {});
      if (!ok)
        return ok;
      const fs::path m = media.mediaFolder;
      const bool legacy = source == Source::LegacyKit;
      mediaProblems_ = fixture::pe_image_problems(
          m / "sources/boot.wim", dir_ / "prog", dir_ / "extracted",
          legacy ? fixture::legacy_pe_expectation() : fixture::modern_pe_expectation());
      const bool recovery = source == Source::Recovery;
      mediaProblems_ +=
          fixture::pe_store_problems(m / (legacy ? "boot/BCD" : "Boot/BCD"),
                                     recovery ? "\\Windows\\System32\\winload.exe" : "", false);
      if (!legacy)
        mediaProblems_ +=
            fixture::pe_store_problems(m / "EFI/Microsoft/Boot/BCD",
                                       recovery ? "\\Windows\\System32\\winload.efi" : "", false);
      mediaDigests_ = TreeDigests(m);
      workFolder_ = fs::path(m).parent_path();
      return ok;
    });
    SetKitUninstaller(UninstallAdk);
  }
  // The page's start with the row's method and target, as the start button runs it.
  bool Start(Source source, Output output) {
    RescueForgeModel model(sheet_);
    model.findRecoveryImage = [] { return !rescueforge::GetCurrentOSWimFilePath().empty(); };
    model.SetUp();
    model.SelectMethod(source == Source::Recovery ? kMethodRecovery : kMethodKit);
    model.keepKit = 1;
    int target = -1;
    for (size_t i = 0; i < model.targets.size(); ++i) {
      const auto kind = model.targets[i].kind;
      if ((output == Output::Iso && kind == TargetItem::Kind::Iso) ||
          (output == Output::Disc && kind == TargetItem::Kind::Optical) ||
          (output == Output::Usb && kind != TargetItem::Kind::Iso &&
           kind != TargetItem::Kind::Optical))
        target = static_cast<int>(i);
    }
    EXPECT_GE(target, 0);
    model.SelectTarget(target);
    StartBuildHooks hooks;
    hooks.chooseSaveIsoPath = [this] { return (dir_ / "out/ZelkWinPEImage.iso").string(); };
    hooks.estimateReImageSize = [this] { return EstimateReImageSize(sheet_.sourceFolder); };
    return StartBuild(model, hooks);
  }
  // Every media file is on the target with the digest it had in the media folder.
  void ExpectMediaFiles(const Digests &found) {
    ASSERT_FALSE(mediaDigests_.empty());
    for (const auto &[path, digest] : mediaDigests_) {
      auto it = found.find(path);
      ASSERT_NE(it, found.end()) << path;
      EXPECT_EQ(it->second, digest) << path;
    }
  }
  void ExpectElTorito(const fs::path &image) {
    const auto report =
        fixture::run_tool({"xorriso", "-indev", image.string(), "-report_el_torito", "plain"});
    EXPECT_NE(report.output.find("1  BIOS  y   none"), std::string::npos) << report.output;
    EXPECT_NE(report.output.find("2  UEFI  y   none"), std::string::npos) << report.output;
  }
  void CheckIso(const fs::path &iso) {
    ExpectElTorito(iso);
    const auto listing = fixture::run_tool({"isoinfo", "-l", "-i", iso.string()});
    EXPECT_EQ(listing.status, 0) << listing.output;
    for (const char *name : {"bootmgr", "boot.sdi", "boot.wim"})
      EXPECT_NE(listing.output.find(name), std::string::npos) << name << "\n" << listing.output;
    const fs::path back = dir_ / "iso-back";
    fs::remove_all(back);
    ASSERT_TRUE(ExtractIsoFiles(iso.string(), back.string()));
    ExpectMediaFiles(TreeDigests(back));
  }
  void CheckUsb() {
    const auto verify = fixture::run_tool({"sfdisk", "--verify", (dir_ / "usb.img").string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
    const fs::path part = dir_ / "part1.img";
    auto cut = fixture::run_tool({"dd", "if=" + (dir_ / "usb.img").string(), "of=" + part.string(),
                                  "bs=1M", "skip=1", "count=" + std::to_string(kStickMiB - 1),
                                  "conv=sparse"});
    ASSERT_EQ(cut.status, 0) << cut.output;
    const auto fsck =
        fixture::run_tool({fixture::find_tool("fsck.fat").string(), "-n", part.string()});
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const fs::path back = dir_ / "usb-back";
    fs::remove_all(back);
    fs::create_directories(back);
    const auto copy =
        fixture::run_tool({"mcopy", "-s", "-n", "-i", part.string(), "::/", back.string()});
    ASSERT_EQ(copy.status, 0) << copy.output;
    ExpectMediaFiles(TreeDigests(back));
  }
  // The build's step texts, for the failure messages.
  struct Steps : BuildReportSink {
    std::string text;
    void StepText(const std::string &line, bool) override { text += line + "\n"; }
    void StagePosition(int, int) override {}
  } steps_;
  CMainSheet sheet_;
  std::string mediaProblems_;
  Digests mediaDigests_;
  fs::path workFolder_;
};

// The table of sources and outputs.
TEST_F(RfBuildTest, EverySourceOntoEveryOutput) {
  const Source sources[] = {Source::ModernKit, Source::LegacyKit, Source::Recovery};
  const Output outputs[] = {Output::Iso, Output::Usb, Output::Disc};
  for (Source source : sources) {
    Provide(source);
    const fs::path winre = dir_ / "re/Recovery/WindowsRE/Winre.wim";
    const std::string winreBefore = fs::exists(winre) ? rftest::FileSha256(winre) : "";
    for (Output output : outputs) {
      SCOPED_TRACE(std::string(Name(source)) + " onto " + Name(output));
      plat::clear_recorded();
      // The drive may still show the disc of an earlier row until it is asked for a blank one:
      // the user puts one in and answers.
      Answers(R"([{"match": "データは全て消去されます", "answer": "yes"},
                  {"match": "インストールされているバージョンで", "answer": "yes"},
                  {"match": "既にブートイメージが存在します", "answer": "yes"},
                  {"match": "空のメディアを挿入してください", "answer": "retry"},
                  {"match": "空のメディアを挿入してください", "answer": "ok"}])");
      fs::remove(dir_ / "answers.state"); // every row answers the same questions again
      steps_.text.clear();
      SetBuildReportSink(&steps_);
      fs::create_directories(dir_ / "out");
      mediaDigests_.clear();
      mediaProblems_ = "unchecked";
      sheet_.finished = 0;
      WatchPipeline(source);
      fs::remove(dir_ / "disc-e.iso"); // a blank disc for every disc row
      g_bImapiReady = Imapi_Init();
      ASSERT_TRUE(Start(source, output)) << "the start command refused";
      ASSERT_EQ(RunBootMediaBuild(sheet_, {}), 1) << steps_.text;
      EXPECT_EQ(sheet_.finished.load(), 1);
      EXPECT_EQ(mediaProblems_, "");
      // What this system could not do is listed in the end message, never plainly "done": a
      // kit's build leaves its driver step out here; the recovery image's build does all it has.
      EXPECT_TRUE(Asked("作成が完了しました"));
      EXPECT_EQ(Asked("このシステムでは実行できませんでした"), source != Source::Recovery);
      EXPECT_FALSE(Asked("作成を中止しました"));
      EXPECT_FALSE(fs::exists(workFolder_)) << "the builder's work folder is left";
      if (output == Output::Iso) {
        CheckIso(dir_ / "out/ZelkWinPEImage.iso");
      } else if (output == Output::Usb) {
        CheckUsb();
      } else {
        EXPECT_FALSE(Asked("差異を検出しました"));
        CheckIso(dir_ / "disc-e.iso");
      }
      Imapi_unInit();
      plat::fs::unmount_all();
    }
    if (source == Source::Recovery) {
      EXPECT_EQ(rftest::FileSha256(winre), winreBefore) << "the recovery image was changed";
    }
    // The next source finds only its own kit.
    (void)plat::registry::delete_tree(plat::registry::Root::LocalMachine,
                                      "SOFTWARE\\Microsoft\\Windows Kits");
    (void)plat::registry::delete_tree(plat::registry::Root::LocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Services\\WimMount");
    GetBootMediaSettings().KitGeneration = 109;
  }
}

// The product option AddBootHbi with the recovery image: the ISO file carries the boot image of
// the media as BootImage/boot.hbi, itself a bootable image of the media as they were.
TEST_F(RfBuildTest, TheRecoveryImagesMediaCarryTheirBootImage) {
  Provide(Source::Recovery);
  GetBootMediaSettings().AddBootHbi = 1;
  SetBuildReportSink(&steps_);
  WatchPipeline(Source::Recovery);
  fs::create_directories(dir_ / "out");
  ASSERT_TRUE(Start(Source::Recovery, Output::Iso));
  ASSERT_EQ(RunBootMediaBuild(sheet_, {}), 1) << steps_.text;
  const size_t made = steps_.text.find("起動用イメージ(boot.hdi)を追加します。");
  EXPECT_NE(made, std::string::npos) << steps_.text;
  EXPECT_LT(made, steps_.text.find("REイメージを含むブータブルISOを出力しました。"));
  EXPECT_EQ(steps_.text.find("起動用イメージ(boot.hbi)を追加します。"), std::string::npos);
  const fs::path back = dir_ / "iso-back";
  ASSERT_TRUE(ExtractIsoFiles((dir_ / "out/ZelkWinPEImage.iso").string(), back.string()));
  ASSERT_TRUE(fs::exists(back / "BootImage/boot.hbi"));
  ExpectElTorito(back / "BootImage/boot.hbi");
  const fs::path inner = dir_ / "hbi-back";
  ASSERT_TRUE(ExtractIsoFiles((back / "BootImage/boot.hbi").string(), inner.string()));
  EXPECT_TRUE(fs::exists(inner / "sources/boot.wim"));
  EXPECT_FALSE(fs::exists(inner / "BootImage"));
  EXPECT_FALSE(fs::exists(workFolder_)) << "the builder's work folder is left";
}

// A disc target with the image of an earlier build beside the program: kept, it is written as
// it is and nothing is built (the table's later disc rows answer that it is to be rebuilt).
TEST_F(RfBuildTest, AnEarlierImageGoesOntoTheDiscWhenTheUserKeepsIt) {
  Provide(Source::ModernKit);
  ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "earlier"));
  CIsoImageMaker maker;
  ASSERT_EQ(maker.SetBiosAndUefiBootImages((dir_ / "fw/etfsboot.com").string(),
                                           (dir_ / "fw/efisys.bin").string(), "P10X64"),
            1);
  ASSERT_EQ(maker.MakeIso((dir_ / "earlier").string(), (dir_ / "prog/RescueForge.iso").string()),
            1);
  const std::string earlier = rftest::FileSha256(dir_ / "prog/RescueForge.iso");
  InstallImagePipeline({});
  SetBuildReportSink(&steps_);
  Answers(R"([{"match": "インストールされているバージョンで", "answer": "yes"},
              {"match": "既にブートイメージが存在します", "answer": "no"}])");
  g_bImapiReady = Imapi_Init();
  ASSERT_TRUE(Start(Source::ModernKit, Output::Disc));
  ASSERT_EQ(RunBootMediaBuild(sheet_, {}), 1) << steps_.text;
  EXPECT_TRUE(Asked("既にブートイメージが存在します"));
  EXPECT_NE(steps_.text.find("メディアで起動メディアを構築します。"), std::string::npos);
  EXPECT_EQ(steps_.text.find("起動用イメージのカスタマイズを開始します。"), std::string::npos)
      << steps_.text;
  EXPECT_FALSE(Asked("差異を検出しました"));
  EXPECT_EQ(rftest::FileSha256(dir_ / "prog/RescueForge.iso"), earlier);
  const fs::path back = dir_ / "disc-back";
  ASSERT_TRUE(ExtractIsoFiles((dir_ / "disc-e.iso").string(), back.string()));
  EXPECT_EQ(TreeDigests(back), TreeDigests(dir_ / "earlier"));
}

// A disc target whose drive holds a written disc, and nobody there to insert a blank one: the
// question's default ends the build failed before anything is built or written, instead of
// asking for ever.
TEST_F(RfBuildTest, AMissingBlankDiscEndsTheBuildFailed) {
  Provide(Source::ModernKit);
  ASSERT_TRUE(rftest::MakeMediaFolder(dir_ / "earlier"));
  CIsoImageMaker maker;
  ASSERT_EQ(maker.SetBiosAndUefiBootImages((dir_ / "fw/etfsboot.com").string(),
                                           (dir_ / "fw/efisys.bin").string(), "P10X64"),
            1);
  ASSERT_EQ(maker.MakeIso((dir_ / "earlier").string(), (dir_ / "prog/RescueForge.iso").string()),
            1);
  g_bImapiReady = Imapi_Init();
  // The disc in the drive is written already.
  ASSERT_EQ(BurnIsoToDisc("E:\\", (dir_ / "prog/RescueForge.iso").string()), 1);
  const std::string disc = rftest::FileSha256(dir_ / "disc-e.iso");
  InstallImagePipeline({});
  SetBuildReportSink(&steps_);
  Answers(R"([{"match": "インストールされているバージョンで", "answer": "yes"},
              {"match": "既にブートイメージが存在します", "answer": "no"}])");
  ASSERT_TRUE(Start(Source::ModernKit, Output::Disc));
  plat::clear_recorded();
  EXPECT_EQ(RunBootMediaBuild(sheet_, {}), 0) << steps_.text;
  EXPECT_TRUE(Asked("空のメディアを挿入してください"));
  EXPECT_FALSE(Asked("既にブートイメージが存在します"));
  EXPECT_TRUE(Asked("作成を中止しました"));
  EXPECT_FALSE(Asked("作成が完了しました"));
  EXPECT_EQ(rftest::FileSha256(dir_ / "disc-e.iso"), disc);
}

// The program's own pipeline in the progress window: the builder's steps and stages show, and a
// kit tool that fails ends the build failed, never completed; then a kit build to its end, whose
// window is the picture.
TEST_F(RfBuildTest, ProgressWindowShowsTheBuilderAndItsFailure) {
  Provide(Source::ModernKit);
  InstallImagePipeline({});
  const fs::path wim =
      dir_ / "sys/Kits/10/Assessment and Deployment Kit/Windows Preinstallation Environment/"
             "amd64/en-us/winpe.wim";
  const std::string good = rftest::FileSha256(wim);
  fs::copy_file(wim, dir_ / "winpe.wim.good");
  fs::resize_file(wim, 300); // a damaged image: the kit's Dism cannot mount it
  GetMainPage().productLabel = "製品名: Sorvane";
  auto run = [&](bool expectOk) {
    plat::clear_recorded();
    ASSERT_TRUE(Start(Source::ModernKit, Output::Iso));
    auto progress = std::make_unique<CProgressScrean>(sheet_, [] {});
    progress->show();
    progress->StartWorker();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !progress->workerRunning(); }, 300000));
    progress->WaitForWorker();
    QCoreApplication::processEvents();
    const QString steps = progress->stepText();
    EXPECT_NE(steps.indexOf(QString::fromUtf8("起動用イメージのカスタマイズを開始します。")), -1)
        << steps.toStdString();
    EXPECT_NE(steps.indexOf(QString::fromUtf8("処理が終了しました。")), -1);
    if (!expectOk) {
      EXPECT_NE(steps.indexOf(QString::fromUtf8("Winpe.wim ファイルのマウントに失敗しました。")),
                -1)
          << steps.toStdString();
      EXPECT_TRUE(Asked("作成を中止しました"));
      EXPECT_FALSE(Asked("作成が完了しました"));
      EXPECT_FALSE(fs::exists(dir_ / "out/ZelkWinPEImage.iso"));
      EXPECT_TRUE(fs::is_empty(dir_ / "sys/Windows/Temp"));
      return;
    }
    EXPECT_TRUE(Asked("作成が完了しました"));
    EXPECT_EQ(progress->findChild<QProgressBar *>("1012")->value(), 100);
    EXPECT_EQ(progress->findChild<QProgressBar *>("1014")->value(), 100);
    auto shot =
        fixture::grab_window(*progress, "rescueforge_progress_kit_build",
                             {"1013", "1017", "1007", "1012", "1014", "1009", "1010"},
                             {"進行状況", "起動用イメージのカスタマイズ", "製品名: Sorvane"});
    EXPECT_TRUE(shot.ok()) << shot.describe();
  };
  fs::create_directories(dir_ / "out");
  run(false);
  fs::copy_file(dir_ / "winpe.wim.good", wim, fs::copy_options::overwrite_existing);
  ASSERT_EQ(rftest::FileSha256(wim), good);
  run(true);
}

} // namespace
