// Tests of the builder's shared file operations and small utilities.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/error.h"
#include "rescueforge/builder/builder_utils.h"
#include "rescueforge/builder/pipeline_utils.h"
#include "testing/disk_image.h"

namespace {

namespace stdfs = std::filesystem;
using namespace rescueforge;

// Parent folders are made first, so a test can name a deep path directly. Existing content is
// replaced, and the temporary stream closes at the end of its statement, so the bytes are in the
// file when this returns.
void write(const stdfs::path &file, const std::string &text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// checks that the file exists.
std::string read_all(const stdfs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PipelineUtils : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir("pipeline_utils");
    write(dir_ / "kit/Media/Boot/boot.sdi", "sdi");
    write(dir_ / "kit/Media/EFI/Boot/bootx64.efi", "efi");
    write(dir_ / "kit/Tools.x86/Oscdimg.exe", "tool");
    write(dir_ / "outside/keep.txt", "keep");
    // The link sits inside kit but points to its sibling folder, so a walk or delete that followed
    // it would reach keep.txt.
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "kit/link");
  }
  std::string p(const std::string &rel) const { return (dir_ / rel).string(); }
  stdfs::path dir_;
};

TEST_F(PipelineUtils, FindFileComparesUpperOrExactNamesAndSkipsLinks) {
  EXPECT_EQ(FindFileByUpperName(p("kit"), "BOOTX64.EFI"), p("kit/Media/EFI/Boot/bootx64.efi"));
  // This differs from bootx64.efi in case alone and is still not found: the caller has to pass the
  // name already in upper case.
  EXPECT_EQ(FindFileByUpperName(p("kit"), "BootX64.efi"), "");
  EXPECT_EQ(FindFileByName(p("kit"), "Oscdimg.exe"), p("kit/Tools.x86/Oscdimg.exe"));
  EXPECT_EQ(FindFileByName(p("kit"), "oscdimg.exe"), "");
  // keep.txt lies behind a link out of the tree.
  EXPECT_EQ(FindFileByName(p("kit"), "keep.txt"), "");
  // A trailing slash on the folder must not show up as a doubled separator in the result.
  EXPECT_EQ(FindFileByName(p("kit") + "/", "boot.sdi"), p("kit/Media/Boot/boot.sdi"));
}

TEST_F(PipelineUtils, CopyFolderTreeKeepsFolderNamesAndLinksAndOverwrites) {
  // The stale file lies where the copy will write, so reading "sdi" afterwards proves it was
  // replaced and not skipped.
  write(dir_ / "copy/Media/Boot/boot.sdi", "old");
  ASSERT_TRUE(CopyFolderTree(p("kit"), p("copy") + "/"));
  EXPECT_EQ(read_all(dir_ / "copy/Media/Boot/boot.sdi"), "sdi");
  // A folder with a dot keeps its whole name.
  EXPECT_EQ(read_all(dir_ / "copy/Tools.x86/Oscdimg.exe"), "tool");
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "copy/link"));
  EXPECT_FALSE(CopyFolderTree(p("nothing"), p("copy2") + "/"));
}

TEST_F(PipelineUtils, ShellOperations) {
  // The target does not exist yet, so it becomes the copy of Media itself: EFI lands in media/EFI,
  // not media/Media/EFI.
  EXPECT_EQ(ShellFileOperation(kShellCopy, p("kit/Media"), p("media")), 1);
  EXPECT_EQ(read_all(dir_ / "media/EFI/Boot/bootx64.efi"), "efi");
  // Into an existing folder.
  EXPECT_EQ(ShellFileOperation(kShellCopy, p("kit/Tools.x86/Oscdimg.exe"), p("media")), 1);
  EXPECT_EQ(read_all(dir_ / "media/Oscdimg.exe"), "tool");
  EXPECT_EQ(ShellFileOperation(kShellMove, p("media/Oscdimg.exe"), p("moved.exe")), 1);
  EXPECT_FALSE(stdfs::exists(dir_ / "media/Oscdimg.exe"));
  EXPECT_EQ(read_all(dir_ / "moved.exe"), "tool");
  // A delete removes the whole tree, a link in it as a link.
  EXPECT_EQ(ShellFileOperation(kShellDelete, p("kit"), ""), 1);
  EXPECT_FALSE(stdfs::exists(dir_ / "kit"));
  EXPECT_EQ(read_all(dir_ / "outside/keep.txt"), "keep");
  // This relies on the delete above: kit is gone, so the copy has no source and reports it through
  // the last error.
  EXPECT_EQ(ShellFileOperation(kShellCopy, p("kit"), p("again")), 0);
  EXPECT_EQ(plat::last_error(), plat::kFileNotFound);
  // With the leading slash the path is kShellPathLimit + 1 characters long, and it gets the length
  // error, not the one for a missing file.
  EXPECT_EQ(ShellFileOperation(kShellDelete, "/" + std::string(kShellPathLimit, 'a'), ""), 0);
  EXPECT_EQ(plat::last_error(), plat::kFilenameExcedRange);
}

TEST_F(PipelineUtils, CreateFolderPathAndPresence) {
  EXPECT_EQ(CreateFolderPath(p("a/b/c")), 1);
  EXPECT_EQ(IsPathPresent(p("a/b/c")), 1);
  EXPECT_EQ(CreateFolderPath(p("a/b/c") + "/"), 1);
  // A plain file as a parent makes the folder impossible to create.
  write(dir_ / "file", "x");
  EXPECT_EQ(CreateFolderPath(p("file/sub")), 0);
  EXPECT_EQ(IsPathPresent(p("a/none")), 0);
}

TEST(BuilderUtils, IsoVolumeLabel) {
  struct Row {
    const char *label;
    bool fix;
    int generation;
    const char *expected;
  };
  // Without fix, five letters are followed by P, the generation divided by ten as an integer, and
  // X64: 110 and 115 both give RESCUP11X64, 50 gives RESCUP5X64. With fix the label itself is
  // kept, cut to 11 characters, so RESCUEMEDIA1234 becomes RESCUEMEDIA and DISK stays whole.
  const Row rows[] = {{"RESCUEMEDIA1234", false, 110, "RESCUP11X64"},
                      {"RESCU", false, 50, "RESCUP5X64"},
                      {"RESCU", false, 115, "RESCUP11X64"},
                      {"RESCUEMEDIA1234", true, 110, "RESCUEMEDIA"},
                      {"DISK", true, 100, "DISK"}};
  for (const auto &row : rows)
    EXPECT_EQ(GetIsoVolumeLabel(row.label, row.fix, row.generation), row.expected) << row.label;
}

TEST(BuilderUtils, RunProgramWaitsAndGivesTheExitCode) {
  // The start value of -1 shows that the 3 came from the child process.
  int code = -1;
  EXPECT_EQ(RunProgram("/bin/sh", {"-c", "exit 3"}, 0, 1, &code), 1);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(RunProgram("/no/such/program", {}, 0, 1, &code), 0);
  EXPECT_EQ(plat::last_error(), plat::kFileNotFound);
}

} // namespace
