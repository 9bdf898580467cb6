// Tests of the Windows 8.1 update packages' addresses and their download through the download
// engine from an HTTPS server the test starts on 127.0.0.1: packages fetched and checked by
// their digests, a missing one and an unreachable server skipped, a cancel, names that would
// leave the folder; the kit and add-on downloads only from a server that can be reached; and the
// add-on installer's run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/prompt.h"
#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/kit_discovery.h"
#include "rescueforge/builder/kit_install.h"
#include "rescueforge/builder/tests/https_test_server.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

constexpr int kSize = 20000;

std::vector<std::string> Messages() {
  std::vector<std::string> texts;
  for (const auto &r : plat::recorded())
    texts.push_back(r.question.text);
  return texts;
}

TEST(Win81UpdateUrls, ReadFromTheGenerationsSettingsFileWithDefaults) {
  const stdfs::path prog = fixture::fresh_dir("win81_urls");
  std::vector<std::string> urls{"kept"};
  // Only generation 50 has them.
  EXPECT_EQ(GetWin81UpdateUrls(100, prog, urls), 0);
  EXPECT_EQ(urls, std::vector<std::string>{"kept"});
  // No settings file: the defaults, in table order.
  std::vector<std::string> defaults;
  GetDefaultWin81UpdateUrls(defaults);
  ASSERT_EQ(defaults.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(DownloadFileName(defaults[i]), kWin81Updates[i].packageFile);
  ASSERT_EQ(GetWin81UpdateUrls(50, prog, urls), 1);
  EXPECT_EQ(urls, defaults);
  // The common settings file, then the generation's own file, which wins when it is there.
  std::ofstream(prog / "RescueForge.ini")
      << "[WAIK]\nKB2919355_X64=https://common.example/b.msu\nKB2919355_X64_SHA256=ab12\n";
  ASSERT_EQ(GetWin81UpdateUrls(50, prog, urls), 1);
  EXPECT_EQ(urls,
            (std::vector<std::string>{defaults[0], "https://common.example/b.msu", defaults[2]}));
  EXPECT_EQ(GetWin81UpdateDigests(prog), (std::array<std::string, 3>{"", "ab12", ""}));
  const std::string longUrl = "https://own.example/" + std::string(300, 'x');
  std::ofstream(prog / "RescueForgeCD_WinPE50.ini")
      << "[WAIK]\nKB2919442_X64=https://own.example/a.msu\nKB2932046_X64=" << longUrl << "\n";
  ASSERT_EQ(GetWin81UpdateUrls(50, prog, urls), 1);
  EXPECT_EQ(urls[0], "https://own.example/a.msu");
  EXPECT_EQ(urls[1], defaults[1]);
  EXPECT_EQ(urls[2], longUrl.substr(0, 259)); // read with room for 260 characters
  EXPECT_EQ(GetWin81UpdateDigests(prog), (std::array<std::string, 3>{}));
}

TEST(Win81UpdateUrls, FileNamesNeverLeaveTheFolder) {
  const struct {
    const char *url;
    const char *name;
  } cases[] = {
      {"https://h.example/a/Windows8.1-KB2919442-x64.msu", "Windows8.1-KB2919442-x64.msu"},
      {"https://h.example/a/", ""},
      {"https://h.example/a/..", ""},
      {"https://h.example/a/.", ""},
      {"https://h.example/a/..\\..\\evil.msu", ""},
      {"no-slash", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(DownloadFileName(c.url), c.name) << c.url;
}

class Win81Download : public ::testing::Test {
protected:
  void SetUp() override {
    if (!rftest::HttpsTestServer::Available())
      GTEST_SKIP() << "python3 or openssl missing";
    dir_ = fixture::fresh_dir("win81_download");
    const std::string why = server_.Start(dir_, kSize);
    ASSERT_TRUE(why.empty()) << why;
    stdfs::create_directories(dir_ / "prog");
    stdfs::create_directories(dir_ / "w");
    std::string body(kSize, '\0');
    for (int i = 0; i < kSize; ++i)
      body[static_cast<size_t>(i)] = rftest::HttpsServerByte(i);
    std::ofstream(dir_ / "body.bin", std::ios::binary) << body;
    digest_ = fixture::sha256_file(dir_ / "body.bin");
    options_.caFile = server_.CaFile();
    options_.retryPauseMs = 10;
    context_.generation = 50;
    context_.programFolder = (dir_ / "prog").string();
    context_.connected = [this](const std::string &url) {
      return CheckConnection(url, options_) == 1;
    };
    // The download engine, as the download window runs it; `cancelAt` cancels that download
    // once it is under way.
    context_.download = [this](const std::string &url, const std::string &folder, bool keepLog) {
      ++downloads_;
      DownloadOptions options = options_;
      options.keepLog = keepLog;
      DownloadJob job(url, folder, options, {});
      DownloadOutcome outcome;
      const auto begin = job.Start(&outcome.why);
      if (begin == DownloadJob::Begin::Complete)
        outcome.result = 1;
      if (begin != DownloadJob::Begin::Running)
        return outcome;
      if (downloads_ == cancelAt_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        job.Cancel();
      }
      outcome.result = job.Wait();
      outcome.cancelled = job.Cancelled();
      if (outcome.result != 1)
        outcome.why = job.FailureText();
      return outcome;
    };
    plat::clear_recorded();
  }
  // Writes the settings: each package's mode on the server ("full", "missing", "slow", or an
  // address of its own when it starts with "https:") and its digest ("" none, "good", or other).
  void Settings(const std::array<std::string, 3> &modes,
                const std::array<std::string, 3> &digests) {
    std::ofstream ini(dir_ / "prog/RescueForge.ini");
    ini << "[WAIK]\n";
    for (size_t i = 0; i < 3; ++i) {
      const std::string url = modes[i].rfind("https:", 0) == 0
                                  ? modes[i]
                                  : server_.Url(modes[i], kWin81Updates[i].packageFile);
      ini << kWin81Updates[i].iniKey << "=" << url << "\n";
      if (!digests[i].empty())
        ini << kWin81Updates[i].iniKey
            << "_SHA256=" << (digests[i] == "good" ? digest_ : digests[i]) << "\n";
    }
  }
  bool Has(size_t i) const { return stdfs::exists(dir_ / "w" / kWin81Updates[i].packageFile); }
  std::string Folder() const { return (dir_ / "w").string() + "/"; }

  stdfs::path dir_;
  rftest::HttpsTestServer server_;
  DownloadOptions options_;
  KitInstallContext context_;
  std::string digest_;
  int downloads_ = 0;
  int cancelAt_ = 0;
};

TEST_F(Win81Download, PackagesFetchedCheckedOrSkipped) {
  const std::string other(64, '0');
  const std::string closed =
      "https://127.0.0.1:1/full/" + std::string(kWin81Updates[2].packageFile);
  const struct {
    const char *name;
    std::array<std::string, 3> modes;
    std::array<std::string, 3> digests;
    std::array<bool, 3> fetched;
    int downloads;
  } cases[] = {
      {"all three served", {"full", "full", "full"}, {"good", "good", "good"}, {1, 1, 1}, 3},
      {"one missing on the server",
       {"full", "missing", "full"},
       {"good", "good", "good"},
       {1, 0, 1},
       3},
      {"one failing its digest", {"full", "full", "full"}, {"good", other, "good"}, {1, 0, 1}, 3},
      {"no digest set: kept, never used",
       {"full", "full", "full"},
       {"good", "", "good"},
       {1, 1, 1},
       3},
      {"an unreachable server", {"full", "full", closed}, {"good", "good", "good"}, {1, 1, 0}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_ / "w");
    stdfs::create_directories(dir_ / "w");
    Settings(c.modes, c.digests);
    downloads_ = 0;
    plat::clear_recorded();
    std::string why;
    EXPECT_EQ(DownloadWin81Updates(context_, Folder(), &why), 1) << why;
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(Has(i), c.fetched[i]) << i;
    EXPECT_EQ(downloads_, c.downloads);
    EXPECT_TRUE(Messages().empty()); // failures of single packages are not reported here
    EXPECT_FALSE(stdfs::exists(dir_ / "w/download.log"));
    for (const auto &entry : stdfs::directory_iterator(dir_ / "w"))
      EXPECT_EQ(fixture::sha256_file(entry.path()), digest_) << entry.path();
  }
}

TEST_F(Win81Download, NoConnectionFetchesNothing) {
  Settings({"https://127.0.0.1:1/full/a.msu", "https://127.0.0.1:1/full/b.msu",
            "https://127.0.0.1:1/full/c.msu"},
           {"good", "good", "good"});
  EXPECT_EQ(DownloadWin81Updates(context_, Folder()), 1);
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "w"));
  EXPECT_TRUE(Messages().empty());
  // A certificate that is not trusted counts as no connection, too.
  Settings({"full", "full", "full"}, {"good", "good", "good"});
  options_.caFile.clear();
  EXPECT_EQ(DownloadWin81Updates(context_, Folder()), 1);
  EXPECT_EQ(downloads_, 0);
}

TEST_F(Win81Download, PackagesThereAreReusedUnlessTheirDigestDiffers) {
  Settings({"full", "full", "full"}, {"good", "", "good"});
  std::ofstream(dir_ / "w" / kWin81Updates[0].packageFile) << "cut off";   // another digest
  std::ofstream(dir_ / "w" / kWin81Updates[1].packageFile) << "no digest"; // nothing to check
  stdfs::copy_file(dir_ / "body.bin", dir_ / "w" / kWin81Updates[2].packageFile);
  EXPECT_EQ(DownloadWin81Updates(context_, Folder()), 1);
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(fixture::sha256_file(dir_ / "w" / kWin81Updates[0].packageFile), digest_);
  const std::string requests = server_.Requests();
  EXPECT_NE(requests.find(kWin81Updates[0].packageFile), std::string::npos) << requests;
  EXPECT_EQ(requests.find(kWin81Updates[1].packageFile), std::string::npos) << requests;
  EXPECT_EQ(requests.find(kWin81Updates[2].packageFile), std::string::npos) << requests;
}

TEST_F(Win81Download, ACancelStopsWithItsMessage) {
  Settings({"full", "slow", "full"}, {"good", "good", "good"});
  cancelAt_ = 2;
  std::string why;
  EXPECT_EQ(DownloadWin81Updates(context_, Folder(), &why), 0);
  EXPECT_EQ(Messages(), std::vector<std::string>{kTextWin81Cancelled});
  EXPECT_TRUE(Has(0));
  EXPECT_FALSE(Has(1)); // the part fetched before the cancel is not left to pass for the package
  EXPECT_FALSE(Has(2));
  EXPECT_EQ(downloads_, 2);
  EXPECT_EQ(server_.Requests().find(kWin81Updates[2].packageFile), std::string::npos);
}

TEST_F(Win81Download, AddressesNamingNoPlainFileAreSkipped) {
  Settings({"https://127.0.0.1:1/full/..", "https://127.0.0.1:1/full/", "full"},
           {"good", "good", "good"});
  EXPECT_EQ(DownloadWin81Updates(context_, Folder()), 1);
  EXPECT_EQ(downloads_, 1);
  EXPECT_TRUE(Has(2));
}

// The kit installer and the add-on installer are fetched only once their server can be reached:
// a closed port or a certificate that is not trusted stops the step with message 18 before the
// download starts, and nothing reaches the folder or the server.
TEST_F(Win81Download, KitAndAddonFetchedOnlyFromAServerThatCanBeReached) {
  const struct {
    const char *name;
    bool addon;
    bool portOpen;
    bool trusted;
  } cases[] = {
      {"kit, connected", false, true, true},
      {"kit, closed port", false, false, true},
      {"kit, certificate not trusted", false, true, false},
      {"add-on, connected", true, true, true},
      {"add-on, closed port", true, false, true},
      {"add-on, certificate not trusted", true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_ / "w");
    stdfs::create_directories(dir_ / "w");
    options_.caFile = c.trusted ? server_.CaFile() : std::string();
    auto url = [&](const std::string &name) {
      return c.portOpen ? server_.Url("full", name) : "https://127.0.0.1:1/full/" + name;
    };
    context_.generation = 115;
    context_.kitUrl = url("adksetup.exe");
    context_.addonUrl = url("adkwinpesetup.exe");
    context_.kitSha256 = context_.addonSha256 = digest_;
    context_.addonNeeded = true;
    std::vector<std::string> steps;
    context_.step = [&steps](const std::string &text) { steps.push_back(text); };
    downloads_ = 0;
    plat::clear_recorded();
    const std::string requestsBefore = server_.Requests();
    std::string path, why;
    const int got = c.addon ? DownloadWinPEAddon(context_, Folder(), path, &why)
                            : DownloadKitInstaller(context_, path, Folder(), &why);
    const bool connected = c.portOpen && c.trusted;
    EXPECT_EQ(got, connected ? 1 : 0) << why;
    if (connected) {
      EXPECT_EQ(downloads_, 1);
      EXPECT_EQ(path, Folder() + (c.addon ? "adkwinpesetup.exe" : "adksetup.exe"));
      EXPECT_EQ(fixture::sha256_file(path), digest_);
      EXPECT_TRUE(Messages().empty());
      continue;
    }
    EXPECT_EQ(Messages(), std::vector<std::string>{kText18});
    EXPECT_NE(why.find("cannot be reached"), std::string::npos) << why;
    EXPECT_EQ(downloads_, 0);
    EXPECT_TRUE(steps.empty()); // no "download starts" line for a download that never starts
    EXPECT_TRUE(stdfs::is_empty(dir_ / "w"));
    EXPECT_EQ(server_.Requests(), requestsBefore);
  }
}

TEST(WinPEAddon, RunOnlyWhenNeededAndWithItsDigest) {
  const stdfs::path dir = fixture::fresh_dir("winpe_addon");
  const stdfs::path installer = dir / "adkwinpesetup.exe";
  // A stand-in installer that notes its arguments.
  std::ofstream(installer) << "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran.txt\"\nexit 3\n";
  stdfs::permissions(installer, stdfs::perms::owner_all);
  KitInstallContext context;
  std::vector<std::string> steps;
  context.step = [&](const std::string &text) { steps.push_back(text); };
  context.addonSha256 = fixture::sha256_file(installer);
  plat::clear_recorded();
  EXPECT_EQ(InstallWinPEAddon(context, installer.string()), 0);
  EXPECT_TRUE(steps.empty());
  EXPECT_FALSE(stdfs::exists(dir / "ran.txt"));

  context.addonNeeded = true;
  EXPECT_EQ(InstallWinPEAddon(context, installer.string()), 1);
  EXPECT_EQ(steps, std::vector<std::string>{kTextAddonExpanding});
  std::ifstream ran(dir / "ran.txt");
  std::string line;
  std::getline(ran, line);
  EXPECT_EQ(line, "/quiet /features OptionId.WindowsPreinstallationEnvironment");
  EXPECT_TRUE(Messages().empty());

  // Another digest: not run, and said so.
  stdfs::remove(dir / "ran.txt");
  context.addonSha256 = std::string(64, 'a');
  std::string why;
  EXPECT_EQ(InstallWinPEAddon(context, installer.string(), &why), -1);
  EXPECT_FALSE(stdfs::exists(dir / "ran.txt"));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("ダウンロードしたファイルは使用できません。"), std::string::npos);

  // A program of the other system cannot start here: a failure with its message, never a
  // silent success.
  std::ofstream(installer, std::ios::trunc) << "MZ\x90";
  stdfs::permissions(installer, stdfs::perms::owner_read | stdfs::perms::owner_write);
  context.addonSha256 = fixture::sha256_file(installer);
  EXPECT_EQ(InstallWinPEAddon(context, installer.string(), &why), -1);
  EXPECT_NE(why.find("cannot run on this system"), std::string::npos) << why;
  EXPECT_EQ(Messages().size(), 2u);
}

} // namespace
