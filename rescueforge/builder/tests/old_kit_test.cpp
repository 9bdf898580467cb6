// Tests of the old kits' unpack on a test machine: the kit tree rebuilt from a database made
// with msibuild, the licence shown or declined, the WIM filter driver's installation failing
// with a message naming it (never a silent success, never a restart), the library files copied
// without replacing, and the image refused on a digest mismatch or a failed extraction.
#include "rescueforge/builder/old_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/prompt.h"
#include "rescueforge/builder/msi_unpack.h"
#include "rescueforge/builder/tests/kit_msi_fixture.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;
using rftest::Dir;
using rftest::File;

std::string Read(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::vector<Dir> kDirs = {{"TARGETDIR", "", "SourceDir"},
                                {"PROGRAM", "TARGETDIR", "Program"},
                                {"IMAGING", "PROGRAM", "WINDOW~1|Windows Imaging"},
                                {"TOOLS", "TARGETDIR", "Tools"},
                                {"X86", "TOOLS", "x86"}};

class OldKit : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fixture::have_tool("msibuild") || !fixture::have_tool("gcab"))
      GTEST_SKIP() << "msibuild or gcab missing";
    dir_ = fixture::fresh_dir(std::string("old_kit_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / "c/Windows/System32/drivers");
    stdfs::create_directories(dir_ / "c/Windows/Temp");
    std::ofstream(dir_ / "machine.json") << R"({"volumes": [{"letter": "C", "folder": "c"}]})";
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    plat::reset_machine();
    plat::clear_recorded();
    work_ = dir_ / "work";
    stdfs::create_directories(work_);
    context_.generation = 30;
    context_.showPEeula = true;
    context_.showLicence = [this](const std::string &licence) {
      licences_.push_back(licence);
      return agree_;
    };
  }
  void TearDown() override {
    unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  // The kit's packages: the database placing `files` (name, folder key; the cabinet member of
  // file i is "F<i>"), its Windows PE cabinet and (generation 30) the neutral cabinet and the
  // language cabinet.
  OldKitPackages Packages(const std::vector<std::pair<std::string, std::string>> &files,
                          bool withWinPE = true) {
    keys_.clear();
    for (size_t i = 0; i < files.size(); ++i)
      keys_.push_back("F" + std::to_string(i));
    std::vector<File> rows;
    std::vector<std::pair<const char *, const char *>> components;
    for (size_t i = 0; i < files.size(); ++i) {
      components.emplace_back(keys_[i].c_str(), files[i].second.c_str());
      rows.push_back({keys_[i].c_str(), keys_[i].c_str(), files[i].first.c_str()});
    }
    OldKitPackages p;
    p.msi = rftest::MakeKitMsi(dir_, kDirs, rows, components,
                               rftest::MakeCabinet(dir_, "kit.cab", keys_))
                .string();
    p.winpeCab =
        rftest::MakeCabinet(dir_, "WINPE.CAB",
                            withWinPE ? std::vector<std::string>{"F1_WINPE.WIM", "F3_WINPE.WIM"}
                                      : std::vector<std::string>{"OTHER"})
            .string();
    p.neutralCab =
        rftest::MakeCabinet(dir_, "NEUTRAL.CAB",
                            {"F3_imagex", "F3_oscdimg", "F_WINPEOC_AMD64__WINPE_WINPE_WMI.CAB",
                             "F_WINPEOC_AMD64__WINPE_FONTSUPPORT_JA_JP.CAB", "PEIMG_F1_COPYPE.CMD"})
            .string();
    std::ofstream(work_ / "LP.CAB") << "language";
    return p;
  }
  int Install(const OldKitPackages &packages) {
    return InstallOldKitPackages(context_, packages, work_.string() + "/", kitRoot_, &why_);
  }
  std::string LastMessage() const {
    return plat::recorded().empty() ? std::string() : plat::recorded().back().question.text;
  }

  stdfs::path dir_, work_;
  KitInstallContext context_;
  std::vector<std::string> licences_;
  bool agree_ = true;
  std::vector<std::string> keys_;
  std::string kitRoot_ = "unchanged", why_;
};

// The licence file placed by the database: the key is the file's long name.
const std::pair<std::string, std::string> kLicence = {"Terms for Microsoft Software.rtf",
                                                      "TARGETDIR"};

TEST_F(OldKit, FilterDriverInstallationFailsNamingItAndNothingIsInstalled) {
  const auto packages = Packages({kLicence,
                                  {"wimmount.inf", "IMAGING"},
                                  {"wimmount.sys", "IMAGING"},
                                  {"wimgapi.dll", "IMAGING"},
                                  {"wimserv.exe", "IMAGING"}});
  EXPECT_EQ(Install(packages), 0);
  EXPECT_EQ(kitRoot_, "unchanged");
  // The licence was shown on the kit's own file, which the unpack placed.
  ASSERT_EQ(licences_.size(), 1u);
  EXPECT_EQ(licences_[0], (work_ / "SourceDir" / kLicence.first).string());
  EXPECT_EQ(Read(licences_[0]), "data of F0");
  EXPECT_EQ(Read(work_ / "SourceDir/Tools/PETools/amd64/winpe.wim"), "data of F3_WINPE.WIM");
  // The failure names the driver, its INF and the section, after message 116's head.
  for (const char *part : {kText116, "wimmount.sys", "Program/Windows Imaging/wimmount.inf",
                           "DefaultInstall.Services", "not possible on this system"})
    EXPECT_NE(LastMessage().find(part), std::string::npos) << part << " in " << LastMessage();
  EXPECT_NE(why_.find("wimmount.sys"), std::string::npos) << why_;
  // Nothing reached the system folder and no restart was asked for.
  EXPECT_FALSE(stdfs::exists(dir_ / "c/Windows/System32/wimgapi.dll"));
  EXPECT_FALSE(stdfs::exists(dir_ / "c/Windows/System32/drivers/wimmount.sys"));
  EXPECT_FALSE(stdfs::exists(dir_ / "power.log"));
}

TEST_F(OldKit, TheX86KitTakesItsFilterFromToolsX86FirstAndNamesMissingFiles) {
  context_.generation = 20;
  context_.showPEeula = false;
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;
    const char *named; // the path the failure names
    size_t libraries;  // files that would go into the system folder
  };
  const Case cases[] = {
      {"tools x86",
       {{"wimfltr.inf", "X86"}, {"wimfltr.sys", "X86"}, {"wimfltr.inf", "IMAGING"}},
       "Tools/x86/wimfltr.inf",
       0},
      {"windows imaging",
       {{"wimfltr.inf", "IMAGING"}, {"wimfltr.sys", "IMAGING"}},
       "Program/Windows Imaging/wimfltr.inf",
       1},
      {"no driver file", {{"wimfltr.inf", "IMAGING"}}, "the kit has no wimfltr.sys", 1},
  };
  for (const auto &c : cases) {
    stdfs::remove_all(work_);
    stdfs::create_directories(work_);
    EXPECT_EQ(Install(Packages(c.files)), 0) << c.name;
    EXPECT_NE(why_.find(c.named), std::string::npos) << c.name << ": " << why_;
    std::string inf;
    WimFilterFiles files;
    ASSERT_EQ(FindWimFilterInf(20, (work_ / "SourceDir").string(), inf, files), 1);
    EXPECT_EQ(files.systemFiles.size(), c.libraries) << c.name;
    EXPECT_EQ(files.driver, "wimfltr.sys");
  }
  // With the licence switched off none was shown.
  EXPECT_TRUE(licences_.empty());
}

TEST_F(OldKit, DeclinedLicenceAndFailedUnpackEndBeforeTheDriver) {
  agree_ = false;
  EXPECT_EQ(Install(Packages({kLicence, {"wimmount.inf", "IMAGING"}})), 238);
  EXPECT_EQ(licences_.size(), 1u);
  EXPECT_EQ(kitRoot_, "unchanged");
  EXPECT_EQ(LastMessage().find(kText116), std::string::npos) << LastMessage();

  // A Windows PE cabinet without its image: the unpack fails with its own message and no
  // licence is shown for a kit that is not there.
  agree_ = true;
  licences_.clear();
  stdfs::remove_all(work_);
  stdfs::create_directories(work_);
  EXPECT_EQ(Install(Packages({kLicence}, false)), 0);
  EXPECT_TRUE(licences_.empty());
  EXPECT_NE(LastMessage().find(kText105), std::string::npos) << LastMessage();
}

TEST_F(OldKit, LibraryFilesAreCopiedWithoutReplacing) {
  const stdfs::path kit = dir_ / "kit/Program/Windows Imaging";
  stdfs::create_directories(kit);
  for (const char *name : {"wimmount.inf", "WIMGAPI.DLL", "wimserv.exe"})
    std::ofstream(kit / name) << "kit " << name;
  std::ofstream(dir_ / "c/Windows/System32/wimgapi.dll") << "system's own";
  std::string why;
  ASSERT_EQ(
      CopyWimLibraryFiles((kit / "wimmount.inf").string(), {"wimgapi.dll", "wimserv.exe"}, &why), 1)
      << why;
  EXPECT_EQ(Read(dir_ / "c/Windows/System32/wimgapi.dll"), "system's own");
  EXPECT_EQ(Read(dir_ / "c/Windows/System32/wimserv.exe"), "kit wimserv.exe");
  EXPECT_EQ(CopyWimLibraryFiles((kit / "wimmount.inf").string(), {"missing.dll"}, &why), 0);
  EXPECT_NE(why.find("missing.dll"), std::string::npos) << why;
  EXPECT_FALSE(stdfs::exists(dir_ / "c/Windows/System32/missing.dll"));
}

TEST_F(OldKit, TheImageIsRefusedOnADigestMismatchOrAFailedExtraction) {
  std::ofstream(dir_ / "waik.iso") << "not the vendor's image";
  context_.kitSha256 = std::string(64, 'a');
  std::vector<std::string> steps;
  context_.step = [&](const std::string &t) { steps.push_back(t); };
  std::string root = "unchanged", why;
  EXPECT_EQ(InstallDeploymentKit(context_, (dir_ / "waik.iso").string(), root, &why), 0);
  EXPECT_NE(LastMessage().find("ダウンロードしたファイルは使用できません。"), std::string::npos);
  EXPECT_EQ(steps, std::vector<std::string>{kText114});
  EXPECT_FALSE(stdfs::exists(dir_ / "c/Windows/Temp/TempMsi"));
  // Without a digest in the settings the image is refused too.
  context_.kitSha256.clear();
  EXPECT_EQ(InstallDeploymentKit(context_, (dir_ / "waik.iso").string(), root, &why), 0);
  EXPECT_NE(why.find("no SHA-256 digest"), std::string::npos) << why;

  // The right digest on an image too short for the packages: the extraction fails, and
  // nothing is left in the root-only unpack folder (an earlier unpack is removed as well).
  stdfs::create_directories(dir_ / "c/Windows/Temp/TempMsi/kit-earlier");
  context_.kitSha256 = fixture::sha256_file(dir_ / "waik.iso");
  EXPECT_EQ(InstallDeploymentKit(context_, (dir_ / "waik.iso").string(), root, &why), 0);
  EXPECT_NE(why.find("packages could not be taken out"), std::string::npos) << why;
  EXPECT_EQ(root, "unchanged");
  ASSERT_TRUE(stdfs::is_directory(dir_ / "c/Windows/Temp/TempMsi"));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "c/Windows/Temp/TempMsi"));
  EXPECT_EQ(stdfs::status(dir_ / "c/Windows/Temp/TempMsi").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);
}

} // namespace
