// Tests of the dism stand-in: mounting, committing and discarding a boot.wim, and refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/pe_image.h"

namespace {

namespace stdfs = std::filesystem;

// Runs Dism.exe as a child process on a boot.wim captured afresh for each test, and checks exit
// codes, merged output and the image file itself. The tests mount the image on an empty folder,
// change files there, unmount with commit or discard, and then read the image back or compare its
// SHA-256. A run that cannot start is recorded as a failure and yields a default RunResult. The
// two tests that mount are skipped without FUSE; the refusals run everywhere, so they have to come
// before any mounting.
plat::RunResult dism(const std::vector<std::string> &args) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  auto run = plat::run("Dism.exe", args, options, 120000);
  EXPECT_TRUE(run) << run.error().text();
  return run ? *run : plat::RunResult{};
}

class Dism : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir("dism");
    stdfs::create_directories(wim().parent_path());
    stdfs::create_directories(mount());
    DUPLORA_ASSERT_FIXTURE(fixture::make_pe_tree(dir_ / "tree"));
    DUPLORA_ASSERT_FIXTURE(fixture::capture_pe_wim(dir_ / "tree", wim()));
  }
  // The result is ignored, because after a test that unmounted its image there is nothing left to
  // unmount.
  void TearDown() override {
    // A test that stopped half way leaves no mount behind.
    fixture::run_tool({"wimunmount", mount().string()});
  }
  stdfs::path wim() const { return dir_ / "media/sources/boot.wim"; }
  stdfs::path mount() const { return dir_ / "mount"; }
  std::vector<std::string> mount_args() const {
    // The quotes around the image path are part of the argument itself, so the tool has to strip
    // them. The mount folder goes without quotes here and with them in the commit test, which
    // covers both forms.
    return {"/Mount-Wim", "/WimFile:\"" + wim().string() + "\"", "/index:1",
            "/MountDir:" + mount().string()};
  }
  bool can_mount() {
    std::string why;
    return plat::fs::mounting_available(&why);
  }
  stdfs::path dir_;
};

TEST_F(Dism, CommitWritesTheChangedTreeIntoTheImage) {
  if (!can_mount())
    GTEST_SKIP() << "no FUSE here";
  auto run = dism(mount_args());
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  // Shows that the image's tree is visible; otherwise the write below would land in the bare
  // folder.
  ASSERT_TRUE(stdfs::exists(mount() / "Program Files"));
  // The temporary stream closes at the end of this statement, so no open file keeps the mount busy
  // when it is unmounted.
  std::ofstream(mount() / "Windows/System32/startnet.cmd", std::ios::trunc)
      << "wpeinit\r\nX:\\Tool.exe\r\n";
  run = dism({"/unmount-wim", "/MountDir:\"" + mount().string() + "\"", "/commit"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_TRUE(stdfs::is_empty(mount()));
  // Read with wimextract, so the check of the committed text does not lean on the tool under test.
  auto out = fixture::run_tool(
      {"wimextract", wim().string(), "1", "/Windows/System32/startnet.cmd", "--to-stdout"});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, "wpeinit\r\nX:\\Tool.exe\r\n");
}

TEST_F(Dism, DiscardLeavesTheImageUnchanged) {
  if (!can_mount())
    GTEST_SKIP() << "no FUSE here";
  // Taken before mounting, so the comparison also covers anything the mount itself might write to
  // the image.
  const std::string before = fixture::sha256_file(wim());
  ASSERT_EQ(dism(mount_args()).exit_code, 0u);
  std::ofstream(mount() / "Windows/new.txt") << "new";
  auto run = dism({"/Unmount-Image", "/MountDir:" + mount().string(), "/Discard"});
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  EXPECT_EQ(fixture::sha256_file(wim()), before);
}

TEST_F(Dism, RefusalsNameTheOperation) {
  const std::string before = fixture::sha256_file(wim());
  struct Row {
    std::vector<std::string> args;
    uint32_t code;
    const char *message;
  };
  // The code sorts the refusals: 50 for an operation that is not offered, 87 for a missing or bad
  // argument, 2 for an image file that does not exist.
  const Row rows[] = {
      {{"/Image:" + mount().string(), "/Add-Package", "/PackagePath:x.cab"}, 50, "/Add-Package"},
      {{"/Image:" + mount().string(), "/Add-Driver", "/Driver:d.inf"}, 50, "/Add-Driver"},
      {{"/Unmount-Wim", "/MountDir:" + mount().string()}, 87, "one of /Commit, /Discard"},
      {{"/Mount-Wim", "/WimFile:" + wim().string(), "/index:0", "/MountDir:" + mount().string()},
       87,
       "index"},
      {{"/Mount-Wim", "/WimFile:" + (dir_ / "none.wim").string(), "/index:1",
        "/MountDir:" + mount().string()},
       2,
       "was not found"},
      {{}, 87, "No operation"},
  };
  for (const auto &row : rows) {
    auto run = dism(row.args);
    EXPECT_EQ(run.exit_code, row.code) << row.message;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << run.output;
  }
  // Done after the rows, which name the same mount folder and expect other refusals while it is
  // still empty.
  std::ofstream(mount() / "busy.txt") << "x";
  auto run = dism(mount_args());
  EXPECT_EQ(run.exit_code, 145u) << run.output;
  EXPECT_EQ(fixture::sha256_file(wim()), before);
}

} // namespace
