// The program's pipeline without an installed kit: the kit installer is downloaded (by a test
// runner standing in for the download window) and used only with the digest the settings hold;
// its installation cannot run here, so the build ends failed, never completed.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/image_pipeline.h"
#include "rescueforge/app/main_page_model.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/start_build.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/tests/https_test_server.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace fs = std::filesystem;

// An installer with a fixed version record (10.1.19041.1).
std::string InstallerBytes() {
  std::string bytes(64, '\0');
  const uint8_t record[] = {0xBD, 0x04, 0xEF, 0xFE, 0, 0, 1, 0, 1, 0, 10, 0, 1, 0, 0x61, 0x4A};
  bytes += std::string(reinterpret_cast<const char *>(record), sizeof record);
  return bytes + std::string(64, '\0');
}

class RfPipelineTest : public rftest::RfMachineTest, public BuildReportSink {
protected:
  void SetUp() override {
    UseMachine(R"({"time_scale": 0, "volumes": [{"letter": "C", "folder": "sys"}]})");
    fs::create_directories(dir_ / "sys/Windows/System32");
    fs::create_directories(dir_ / "prog");
    std::ofstream(dir_ / "reference.exe", std::ios::binary) << InstallerBytes();
    CBootMediaSettings &s = GetBootMediaSettings();
    s.ResetDefaults();
    s.KitGeneration = 109;
    CBootMediaSettings::SetProgramFolder(dir_ / "prog");
    sheet_.Initialise((dir_ / "prog").string());
    GetMainPage() = MainPageRecord{};
    GetMainPage().method = kMethodKit;
    GetMainPage().keepKit = 1;
    SetBuildReportSink(this);
    BuildCancelRequested() = false;
  }
  void TearDown() override {
    SetBuildReportSink(nullptr);
    SetImagePipeline({});
    SetKitUninstaller({});
    CBootMediaSettings::SetProgramFolder({});
    RfMachineTest::TearDown();
  }
  void StepText(const std::string &line, bool) override { steps_ += line + "\n"; }
  void StagePosition(int, int) override {}
  // The download window's stand-in: the installer and its download record.
  static rescueforge::DownloadOutcome Download(const std::string &, const std::string &folder,
                                               bool keepLog) {
    const std::string bytes = InstallerBytes();
    std::ofstream(folder + "adksetup.exe", std::ios::binary) << bytes;
    if (keepLog) {
      std::string log(1212, '\0');
      for (int i = 0; i < 8; ++i)
        log[static_cast<size_t>(i)] = static_cast<char>((bytes.size() >> (8 * i)) & 0xFF);
      std::ofstream(folder + "download.log", std::ios::binary) << log;
    }
    return {false, 1, {}};
  }
  CMainSheet sheet_;
  std::string steps_;
};

TEST_F(RfPipelineTest, ADownloadedKitIsUsedOnlyWithItsDigestAndItsInstallationEndsFailed) {
  const std::string good = fixture::sha256_file(dir_ / "reference.exe");
  struct Row {
    const char *digestLine; // the settings' digest key, or nothing
    const char *expected;   // what the build shows
    bool installerKept;
  };
  const Row rows[] = {
      {"", "Windows ADK のダウンロードに失敗しました。", true}, // kept, never used
      {"PE100_2004_SHA256=0000000000000000000000000000000000000000000000000000000000000000\n",
       "Windows ADK のダウンロードに失敗しました。", false},
      {nullptr, "Windows ADK のインストールを開始します。", true},
  };
  InstallImagePipeline({Download, {}, {}});
  for (const auto &row : rows) {
    const std::string digest = row.digestLine ? row.digestLine : "PE100_2004_SHA256=" + good + "\n";
    SCOPED_TRACE(digest);
    std::ofstream(dir_ / "prog/RescueForge.ini")
        << "[WAIK]\nPE100_2004=https://download.example/adksetup.exe\n"
        << digest;
    fs::remove(dir_ / "prog/adksetup.exe");
    steps_.clear();
    plat::clear_recorded();
    EXPECT_EQ(RunBootMediaBuild(sheet_, {}), 0);
    EXPECT_NE(steps_.find(row.expected), std::string::npos) << steps_;
    EXPECT_TRUE(Asked("作成を中止しました"));
    EXPECT_FALSE(Asked("作成が完了しました"));
    // The customisation never starts without a kit.
    EXPECT_EQ(steps_.find("起動用イメージのカスタマイズを開始します。"), std::string::npos);
    EXPECT_EQ(fs::exists(dir_ / "prog/adksetup.exe"), row.installerKept);
  }
  // With the digest, the installer would have to run, which this system cannot do.
  EXPECT_TRUE(Asked("Windows ADK/AIK の展開に失敗しました。"));
  EXPECT_EQ(GetBootMediaSettings().KitInstalledByBuild, 0);
}

// Without an installed kit the build first asks whether the kit's server can be reached: with a
// connection the download runs; a closed port or a certificate that is not trusted stops the
// build with message 154 before anything is fetched. An installed kit needs no connection.
TEST_F(RfPipelineTest, ABuildWithoutAKitNeedsTheKitsServerFirst) {
  if (!rftest::HttpsTestServer::Available())
    GTEST_SKIP() << "python3 or openssl missing";
  fs::create_directories(dir_ / "server");
  rftest::HttpsTestServer server;
  const std::string started = server.Start(dir_ / "server", 1024);
  ASSERT_TRUE(started.empty()) << started;
  const std::string good = fixture::sha256_file(dir_ / "reference.exe");
  bool trusted = true;
  int downloads = 0;
  PipelineServices services{
      [&downloads](const std::string &url, const std::string &folder, bool keepLog) {
        ++downloads;
        return Download(url, folder, keepLog);
      },
      {},
      [&](const std::string &url) {
        rescueforge::DownloadOptions options;
        options.caFile = trusted ? server.CaFile() : std::string();
        return rescueforge::CheckConnection(url, options) == 1;
      }};
  InstallImagePipeline(services);
  const std::string box154 = "Windows AIK のダウンロードアドレスが取得できません。";
  const struct {
    const char *name;
    bool portOpen, trusted, kitInstalled;
    bool downloaded, refused;
  } cases[] = {
      {"connected", true, true, false, true, false},
      {"closed port", false, true, false, false, true},
      {"certificate not trusted", true, false, false, false, true},
      {"installed kit, closed port", false, true, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.portOpen ? server.Url("full", "adksetup.exe")
                                       : std::string("https://127.0.0.1:1/full/adksetup.exe");
    std::ofstream(dir_ / "prog/RescueForge.ini")
        << "[WAIK]\nPE100_2004=" << url << "\nPE100_2004_SHA256=" << good << "\n";
    fs::remove(dir_ / "prog/adksetup.exe");
    fs::remove(dir_ / "prog/download.log");
    trusted = c.trusted;
    sheet_.kitInstalled = c.kitInstalled ? 1 : 0;
    downloads = 0;
    steps_.clear();
    plat::clear_recorded();
    EXPECT_EQ(RunBootMediaBuild(sheet_, {}), 0); // no kit can be installed here
    EXPECT_EQ(Asked(box154), c.refused);
    EXPECT_EQ(downloads, c.downloaded ? 1 : 0);
    EXPECT_EQ(fs::exists(dir_ / "prog/adksetup.exe"), c.downloaded);
    EXPECT_EQ(steps_.find("Windows ADK をダウンロードしました。") != std::string::npos,
              c.downloaded)
        << steps_;
    if (c.refused) {
      EXPECT_EQ(steps_.find("Windows ADK をダウンロードします。"), std::string::npos) << steps_;
      EXPECT_TRUE(Asked("作成を中止しました"));
    }
  }
  // The connection check only connects: no request ever reached the server.
  EXPECT_EQ(server.Requests(), "");
  sheet_.kitInstalled = 0;
}

// The kit steps see the settings' licence option and the program's licence window.
TEST_F(RfPipelineTest, TheKitStepsGetTheLicenceOptionAndTheLicenceWindow) {
  std::vector<std::string> shown;
  PipelineServices services{Download,
                            [&shown](const std::string &licence) {
                              shown.push_back(licence);
                              return licence == "agreed.rtf";
                            },
                            {}};
  for (const int option : {1, 0}) {
    SCOPED_TRACE(option);
    GetBootMediaSettings().ShowPEeula = option;
    GetBootMediaSettings().KitGeneration = 30;
    const auto context = MakeKitContext(services);
    EXPECT_EQ(context.generation, 30);
    EXPECT_EQ(context.showPEeula, option == 1);
    ASSERT_TRUE(context.showLicence);
    shown.clear();
    EXPECT_TRUE(context.showLicence("agreed.rtf"));
    EXPECT_FALSE(context.showLicence("other.rtf"));
    EXPECT_EQ(shown, (std::vector<std::string>{"agreed.rtf", "other.rtf"}));
  }
}

} // namespace

namespace {

// The page looks for a downloaded kit where the build puts it, and the end of a build removes
// the build's folders, "ZelkPETemp" in the temporary folder included, and nothing around them.
TEST_F(RfPipelineTest, ThePageAndTheBuildShareTheDownloadFolderAndItGoesAtTheEnd) {
  const std::string temp = (dir_ / "sys/Windows/Temp").string();
  const std::string work = (dir_ / "fixed/RescueForge").string();
  const struct {
    bool useTemp;
    std::string workFolder;
    std::string expected;
  } cases[] = {
      {false, "", (dir_ / "prog").string() + "/"},
      {true, "", temp + "/ZelkPETemp/"},
      {true, work, work + "/WAIK/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected);
    GetBootMediaSettings().UseTempFolder = c.useTemp ? 1 : 0;
    sheet_.workFolder = c.workFolder;
    RescueForgeModel model(sheet_);
    model.SetUp();
    EXPECT_EQ(model.downloadFolder, c.expected);
    fs::create_directories(c.expected);
    std::ofstream(c.expected + "adksetup.exe") << "kit";
    fs::create_directories(temp);
    std::ofstream(temp + "/other.tmp") << "kept";
    RemoveWorkFolders(sheet_);
    const bool beside = c.expected == (dir_ / "prog").string() + "/";
    EXPECT_EQ(fs::exists(c.expected + "adksetup.exe"), beside);
    EXPECT_TRUE(fs::exists(temp + "/other.tmp"));
    EXPECT_TRUE(fs::exists(dir_ / "prog"));
  }
}

} // namespace

namespace {

// Without an installed kit the page logs what it found of a downloaded one, by the settings'
// download switch and the kit's generation.
TEST_F(RfPipelineTest, ThePageLogsTheDownloadedKitByItsGeneration) {
  Download({}, (dir_ / "prog").string() + "/", true);
  std::ofstream(dir_ / "prog/RescueForge.ini")
      << "[WAIK]\nPE30=https://download.example/adksetup.exe\n"
      << "PE50=https://download.example/adksetup.exe\n"
      << "PE100_2004=https://download.example/adksetup.exe\n";
  GetBootMediaSettings().RequestVersionW10 = "10.1.19041.1";
  const struct {
    int enableDownload;
    int generation;
    const char *line;
  } cases[] = {
      {0, 109, "MicrosoftのWebサイトからWindows ADK/AIKをダウンロードし、お使いのコンピューターへ"},
      {1, 30, "Windows 7 用 Windows 自動インストール キット (WAIK) がダウンロードされています。"},
      {1, 50, "Windows ADK for Windows 8.1 がダウンロードされています。"},
      {1, 109, "Windows ADK (10.1.19041.1)がダウンロードされています。"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    GetBootMediaSettings().EnableDownload = c.enableDownload;
    GetBootMediaSettings().KitGeneration = c.generation;
    const std::string name = "page" + std::to_string(n++) + ".txt";
    GetPEMakerLog().Open(dir_ / "log", name);
    RescueForgeModel model(sheet_);
    model.SetUp();
    GetPEMakerLog().Flush();
    std::ifstream in(dir_ / "log" / name, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

} // namespace

namespace {

// A generation-50 build fetches the three Windows 8.1 update packages into the download folder
// and takes their cabinets out with expand; a cabinet still missing afterwards gives warning 27
// and the build goes on, a cancelled download ends it.
TEST_F(RfPipelineTest, Windows81UpdatesOfAGeneration50Build) {
  if (!fixture::have_tool("gcab"))
    GTEST_SKIP() << "gcab missing";
  const fs::path packages = dir_ / "packages";
  std::string ini = "[WAIK]\nPE50=https://download.example/adksetup.exe\n";
  for (const auto &update : rescueforge::kWin81Updates) {
    const fs::path src = dir_ / "src" / update.iniKey;
    fs::create_directories(src);
    fs::create_directories(packages);
    std::ofstream(src / update.cabinetFile) << "cabinet of " << update.iniKey;
    fixture::ToolOptions options;
    options.cwd = src;
    auto made = fixture::run_tool(
        {"gcab", "-c", (packages / update.packageFile).string(), update.cabinetFile}, options);
    ASSERT_EQ(made.status, 0) << made.output;
    ini += std::string(update.iniKey) + "=https://updates.example/" + update.packageFile + "\n" +
           update.iniKey + "_SHA256=" + fixture::sha256_file(packages / update.packageFile) + "\n";
  }
  std::ofstream(dir_ / "prog/RescueForge.ini") << ini;
  const std::string warning27 = "Windows 8.1 Update 更新プログラムの取得に失敗しました。\n"
                                "Windows 8 に相当するバージョンで起動メディアを作成します。";
  // The update packages come from `packages` (the one named `missing` is not on the server,
  // the one named `cancel` is cancelled); the kit installer as before.
  std::string missing, cancel;
  std::vector<std::string> fetched;
  auto download = [&](const std::string &url, const std::string &folder, bool keepLog) {
    const std::string name = url.substr(url.rfind('/') + 1);
    if (name == "adksetup.exe")
      return Download(url, folder, keepLog);
    fetched.push_back(name);
    if (name == cancel)
      return rescueforge::DownloadOutcome{true, 0, {}};
    if (name == missing)
      return rescueforge::DownloadOutcome{false, 0, "404"};
    fs::copy_file(packages / name, folder + name);
    return rescueforge::DownloadOutcome{false, 1, {}};
  };
  const struct {
    const char *name;
    std::string missing, cancel;
    bool installedKit;
    bool warned;
    size_t fetched;
    bool goesOn;
  } cases[] = {
      {"all three", "", "", false, false, 3, true},
      {"one missing", rescueforge::kWin81Updates[1].packageFile, "", false, true, 3, true},
      {"cancelled", "", rescueforge::kWin81Updates[1].packageFile, false, false, 2, false},
      {"with the installed kit", "", "", true, false, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &update : rescueforge::kWin81Updates) {
      fs::remove(dir_ / "prog" / update.packageFile);
      fs::remove(dir_ / "prog" / update.cabinetFile);
    }
    missing = c.missing;
    cancel = c.cancel;
    fetched.clear();
    steps_.clear();
    plat::clear_recorded();
    GetBootMediaSettings().KitGeneration = 50;
    g_UseInstalledKit = c.installedKit ? 1 : 0;
    InstallImagePipeline({download, {}, [](const std::string &) { return true; }});
    EXPECT_EQ(RunBootMediaBuild(sheet_, {}), 0); // the kit cannot be installed here
    g_UseInstalledKit = 0;
    EXPECT_EQ(fetched.size(), c.fetched);
    EXPECT_EQ(Asked(warning27), c.warned);
    EXPECT_EQ(steps_.find("Windows ADK のダウンロードをキャンセルしました。") != std::string::npos,
              !c.goesOn)
        << steps_;
    EXPECT_EQ(steps_.find("Windows ADK をダウンロードします。") != std::string::npos, c.goesOn)
        << steps_;
    if (c.fetched == 3 && !c.warned) {
      std::ifstream cab(dir_ / "prog" / rescueforge::kWin81Updates[2].cabinetFile);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cab), {}), "cabinet of KB2932046_X64");
    }
  }
}

} // namespace
