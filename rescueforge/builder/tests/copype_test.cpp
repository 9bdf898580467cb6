// Tests of the copype stand-in on a kit made at test time.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/pe_image.h"

namespace {

namespace stdfs = std::filesystem;

// Runs copype as a child process against a small kit built afresh for each test, and judges it by
// exit code, merged output and the files it leaves. SetUp builds the kit under dir_, pe_root and
// oscdimg_root name two folders inside it, and copype() hands both to the child as environment
// variables. One test checks a finished work folder. The other goes through refusals and then
// removes a file from the kit, so that step has to stay last.
class Copype : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir("copype");
    DUPLORA_ASSERT_FIXTURE(fixture::make_adk_kit(dir_ / "kit"));
  }
  stdfs::path pe_root() const {
    return dir_ / "kit/Assessment and Deployment Kit/Windows Preinstallation Environment";
  }
  stdfs::path oscdimg_root() const {
    return dir_ / "kit/Assessment and Deployment Kit/Deployment Tools/amd64/Oscdimg";
  }
  plat::RunResult copype(const std::vector<std::string> &args, bool with_env = true) {
    plat::ProcessOptions options;
    options.capture_output = true;
    options.merge_stderr = true;
    if (with_env)
      options.env = {{"WinPERoot", pe_root().string()}, {"OSCDImgRoot", oscdimg_root().string()}};
    auto run = plat::run("copype", args, options);
    // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
    // run that started.
    EXPECT_TRUE(run) << run.error().text();
    return run ? *run : plat::RunResult{};
  }
  stdfs::path dir_;
};

TEST_F(Copype, MakesTheWorkFolderFromTheKit) {
  const stdfs::path work = dir_ / "WinPETemp20261217";
  // The architecture is given in capitals while the kit's folder is amd64, so the name has to
  // match without regard to case.
  auto run = copype({"AMD64", work.string()});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(fixture::sha256_file(work / "media/sources/boot.wim"),
            fixture::sha256_file(pe_root() / "amd64/en-us/winpe.wim"));
  for (const char *file :
       {"media/bootmgr", "media/bootmgr.efi", "media/Boot/boot.sdi", "media/EFI/Boot/bootx64.efi",
        "fwfiles/etfsboot.com", "fwfiles/efisys.bin"})
    EXPECT_TRUE(stdfs::is_regular_file(work / file)) << file;
  EXPECT_TRUE(stdfs::is_directory(work / "mount"));
  auto info = fixture::run_tool({"wiminfo", (work / "media/sources/boot.wim").string()});
  EXPECT_NE(info.output.find("Boot Index:     1"), std::string::npos) << info.output;
}

TEST_F(Copype, RefusalsNameTheOperationAndLeaveNoWorkFolder) {
  const stdfs::path work = dir_ / "work";
  struct Row {
    std::vector<std::string> args;
    bool with_env;
    const char *message;
  };
  // "../amd64" would climb out of the kit folder if joined to a path, so it is refused by name;
  // arm64 is a known name that this kit holds no media for.
  const Row rows[] = {
      {{"../amd64", work.string()}, true, "is not one of amd64"},
      {{"amd64", work.string()}, false, "WinPERoot and OSCDImgRoot"},
      {{"arm64", work.string()}, true, "the kit has no arm64 media"},
      {{"amd64"}, true, "usage: copype"},
  };
  for (const auto &row : rows) {
    auto run = copype(row.args, row.with_env);
    EXPECT_EQ(run.exit_code, 1u) << row.message;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << run.output;
    // The rows share one work path, so a folder left by one row would make the next fail for
    // another reason.
    EXPECT_FALSE(stdfs::exists(work)) << row.message;
  }
  // An existing work folder is never written into.
  stdfs::create_directories(work);
  std::ofstream(work / "keep.txt") << "keep";
  auto run = copype({"amd64", work.string()});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.output.find("Destination directory exists"), std::string::npos) << run.output;
  EXPECT_FALSE(stdfs::exists(work / "media"));
  // A kit whose ISO tool lacks its boot images fails and takes its half-made folder away.
  stdfs::remove(oscdimg_root() / "efisys.bin");
  // A new folder name is needed here: "work" exists by now and would be refused before any
  // copying.
  run = copype({"amd64", (dir_ / "work2").string()});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.output.find("copy Windows PE files into"), std::string::npos) << run.output;
  EXPECT_FALSE(stdfs::exists(dir_ / "work2"));
}

} // namespace
