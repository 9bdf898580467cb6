// Tests of the kit download and installation steps with a download that writes files at once:
// digests required and checked, cancel and failure messages, the add-on reused or fetched
// again, the installation refused, and the licence search and question.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/prompt.h"
#include "rescueforge/builder/kit_install.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

constexpr const char *kKitUrl = "https://downloads.example/kit/adksetup.exe";
constexpr const char *kAddonUrl = "https://downloads.example/pe/adkwinpesetup.exe";
const std::string kBody = "installer bytes";

class KitInstall : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir("kit_install");
    folder_ = dir_.string() + "/";
    plat::clear_recorded();
    context_.generation = 115;
    context_.kitUrl = kKitUrl;
    context_.addonUrl = kAddonUrl;
    std::ofstream(dir_ / "reference.bin") << kBody;
    digest_ = fixture::sha256_file(dir_ / "reference.bin");
    context_.kitSha256 = context_.addonSha256 = digest_;
    context_.step = [this](const std::string &text) { steps_.push_back(text); };
    context_.licencePauseMs = 0;
    // The download writes the file (and the log) as asked, or ends as set in outcome_.
    context_.download = [this](const std::string &url, const std::string &folder, bool keepLog) {
      downloads_.push_back(url);
      std::ofstream(folder + DownloadFileName(url)) << body_;
      if (keepLog)
        std::ofstream(folder + "download.log") << "log";
      return outcome_;
    };
    outcome_.result = 1;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto &r : plat::recorded())
      texts.push_back(r.question.text);
    return texts;
  }
  bool Has(const std::string &name) const { return stdfs::exists(dir_ / name); }

  stdfs::path dir_;
  std::string folder_, digest_;
  KitInstallContext context_;
  DownloadOutcome outcome_;
  std::string body_ = kBody;
  std::vector<std::string> steps_, downloads_;
};

TEST_F(KitInstall, KitInstallerUsedOnlyWithItsDigest) {
  std::string path;
  ASSERT_EQ(DownloadKitInstaller(context_, path, folder_), 1);
  EXPECT_EQ(path, folder_ + "adksetup.exe");
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"ダウンロードを開始します...",
                                      "バージョン: Windows ADK 10.1.26100.2454 (2024年12月)"}));
  EXPECT_TRUE(Messages().empty());

  // No digest in the settings: refused with a message that says so; the file stays.
  context_.kitSha256.clear();
  std::string why;
  EXPECT_EQ(DownloadKitInstaller(context_, path, folder_, &why), 0);
  EXPECT_NE(why.find("no SHA-256 digest"), std::string::npos) << why;
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("no SHA-256 digest"), std::string::npos);
  EXPECT_TRUE(Has("adksetup.exe"));

  // Another digest: refused and deleted.
  body_ = "tampered";
  context_.kitSha256 = digest_;
  EXPECT_EQ(DownloadKitInstaller(context_, path, folder_, &why), 0);
  EXPECT_FALSE(Has("adksetup.exe"));
}

TEST_F(KitInstall, KitDownloadRefusalsAndTheirMessages) {
  struct Case {
    const char *name;
    std::string url;
    bool cancelled;
    int result;
    const char *message;
  } cases[] = {
      {"no address", "", false, 1, kText154},
      {"cancelled", kKitUrl, true, 0, kTextDownloadCancelled},
      {"failed", kKitUrl, false, 0, kText18},
  };
  for (const auto &c : cases) {
    plat::clear_recorded();
    context_.kitUrl = c.url;
    outcome_.cancelled = c.cancelled;
    outcome_.result = c.result;
    std::string path;
    EXPECT_EQ(DownloadKitInstaller(context_, path, folder_), 0) << c.name;
    EXPECT_EQ(Messages(), std::vector<std::string>{c.message}) << c.name;
    EXPECT_FALSE(Has("download.log")) << c.name; // the log goes after a cancel or failure
  }
  // Generation 104 posts no version line.
  steps_.clear();
  context_.generation = 104;
  context_.kitUrl = kKitUrl;
  outcome_ = {};
  outcome_.result = 1;
  std::string path;
  EXPECT_EQ(DownloadKitInstaller(context_, path, folder_), 1);
  EXPECT_EQ(steps_, std::vector<std::string>{"ダウンロードを開始します..."});
}

TEST_F(KitInstall, AddonReusedWhenItsVersionFitsElseFetchedAgain) {
  std::string addon;
  // Not needed: nothing happens.
  EXPECT_EQ(DownloadWinPEAddon(context_, folder_, addon), 1);
  EXPECT_TRUE(downloads_.empty());

  context_.addonNeeded = true;
  context_.requestVersionW10 = "10.1.19041.1";
  std::string fileVersion = "10.1.19041.1";
  context_.fileVersion = [&](const std::string &, std::string &v) {
    v = fileVersion;
    return fileVersion.empty() ? 0 : 1;
  };
  std::ofstream(dir_ / "adkwinpesetup.exe") << kBody;
  ASSERT_EQ(DownloadWinPEAddon(context_, folder_, addon), 1);
  EXPECT_EQ(addon, folder_ + "adkwinpesetup.exe");
  EXPECT_TRUE(downloads_.empty());
  EXPECT_EQ(steps_.back(),
            "ダウンロード済 Windows PE add-on for the ADK (10.1.19041.1) を使用します。");

  // Another version: the note, then a download.
  fileVersion = "10.1.22000.1";
  ASSERT_EQ(DownloadWinPEAddon(context_, folder_, addon), 1);
  EXPECT_EQ(downloads_, std::vector<std::string>{kAddonUrl});
  EXPECT_NE(std::find(steps_.begin(), steps_.end(),
                      "ダウンロード済 Windows PE add-on for the ADK "
                      "が既定と異なるバージョンのため再ダウンロードを行います。"),
            steps_.end());

  // An unreadable version: fetched again without the note.
  steps_.clear();
  fileVersion.clear();
  ASSERT_EQ(DownloadWinPEAddon(context_, folder_, addon), 1);
  EXPECT_EQ(downloads_.size(), 2u);
  EXPECT_EQ(steps_,
            std::vector<std::string>{"Windows PE add-on for the ADK をダウンロードします。"});

  // A download with another digest is refused and deleted.
  body_ = "other";
  EXPECT_EQ(DownloadWinPEAddon(context_, folder_, addon), 0);
  EXPECT_FALSE(Has("adkwinpesetup.exe"));
  EXPECT_NE(Messages().back().find("ダウンロードしたファイルは使用できません。"),
            std::string::npos);
}

TEST_F(KitInstall, InstallationNeverReportsASilentSuccess) {
  std::ofstream(dir_ / "adksetup.exe") << kBody;
  std::string root = "unchanged", why;
  // An installer kit: refused with a message naming the installation.
  EXPECT_EQ(InstallDeploymentKit(context_, folder_ + "adksetup.exe", root, &why), 0);
  EXPECT_NE(why.find("adksetup.exe /q"), std::string::npos) << why;
  EXPECT_NE(Messages().back().find("Windows ADK の展開に失敗しました。"), std::string::npos);
  EXPECT_EQ(steps_.front(), kText166);
  // Without a digest it is refused before that.
  context_.kitSha256.clear();
  EXPECT_EQ(InstallDeploymentKit(context_, folder_ + "adksetup.exe", root, &why), 0);
  EXPECT_NE(why.find("no SHA-256 digest"), std::string::npos) << why;
  // Generations below 40 other than the old kits: nothing to do.
  context_.generation = 0;
  EXPECT_EQ(InstallDeploymentKit(context_, folder_ + "adksetup.exe", root), 1);
  EXPECT_EQ(root, "unchanged");
}

TEST_F(KitInstall, LicenceSearchAndQuestion) {
  // The bundle folder's third place, found after the others were looked at 5 + 20 + 20 times.
  const std::string bundle = (dir_ / "{75ed7648-6cdf-4e09-b2fe-41e985652c96}").string();
  stdfs::create_directories(bundle + "/.ba3/ja");
  std::ofstream(bundle + "/.ba3/ja/eula.rtf") << "{\\rtf1 terms}";
  std::vector<std::string> logged;
  context_.log = [&](const std::string &line) { logged.push_back(line); };
  std::string licence;
  ASSERT_EQ(FindKitLicenceFile(context_, 'C', bundle, licence), 1);
  EXPECT_EQ(licence, bundle + "/.ba3/ja/eula.rtf");
  ASSERT_EQ(logged.size(), 40u);
  EXPECT_EQ(logged.front(),
            "使用許諾の検出に失敗(2) : Path = " + bundle + "/.ba1/ja/eula.rtf (1-0).");

  stdfs::remove_all(bundle);
  logged.clear();
  EXPECT_EQ(FindKitLicenceFile(context_, 'C', bundle, licence), 0);
  EXPECT_EQ(logged.size(), 60u);

  // Agreed, declined, and the question without a file.
  EXPECT_EQ(ConfirmKitLicence("x.rtf", [](const std::string &) { return true; }), 1);
  EXPECT_EQ(ConfirmKitLicence("x.rtf", [](const std::string &) { return false; }), 238);
  plat::clear_recorded();
  const int unanswered = ConfirmKitLicence("", {});
  ASSERT_EQ(Messages(), std::vector<std::string>{kText66});
  EXPECT_EQ(unanswered, plat::recorded().back().answer == plat::Answer::Yes ? 1 : 0);
}

} // namespace
