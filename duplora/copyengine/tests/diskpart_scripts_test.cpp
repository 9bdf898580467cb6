// Tests of the temporary-letter removal with DiskPart scripts (run through the build's
// diskpart stand-in on a test machine), the script file writer and the program runner.
#include "duplora/copyengine/diskpart_scripts.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"

namespace {

namespace fs = std::filesystem;

std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// A machine with the system folder as C: and a GPT disk whose two partitions have the letters
// E and G, as the first wizard page would have given them. The program's folder is a folder
// of this test holding the diskpart stand-in, so no two tests share a script file.
class TempLettersTest : public ::testing::Test {
protected:
  void SetUp() override {
    coretest::TestDisk disk;
    disk.bytes = 16 << 20;
    scope_.emplace("diskpart_scripts_" + TestName(), std::vector<coretest::TestDisk>{disk}, 0.0);
    const fs::path dir = scope_->dir();
    fixture::DiskImageSpec spec;
    spec.size_mib = 16;
    fixture::PartitionSpec part;
    part.size_mib = 4;
    spec.partitions = {part, part};
    auto placed = fixture::make_disk_image(scope_->Image(0), spec);
    DUPLORA_ASSERT_FIXTURE(placed);

    plat::Machine m;
    m.time_scale = 0;
    m.disks.push_back(
        fixture::machine_disk(scope_->Image(0), "Test Disk", "SN-0", plat::BusType::Sata));
    plat::VolumeSpec c, e, g;
    c.letter = 'C';
    c.folder = dir / "sysroot";
    e.letter = 'E';
    e.disk = 0;
    e.partition = 1;
    g.letter = 'G';
    g.disk = 0;
    g.partition = 2;
    m.volumes = {c, e, g};
    auto written = fixture::write_machine_folder(dir, m);
    ASSERT_TRUE(written.ok()) << written.error().text();
    plat::reset_machine();
    ASSERT_EQ(plat::letters::logical_drive_letters(), "CEG");

    realBin_ = plat::bin_dir();
    programDir_ = dir / "program";
    fs::create_directories(programDir_);
    fs::create_symlink(realBin_ / "diskpart", programDir_ / "diskpart");
    UseProgramFolder(programDir_);
  }
  void TearDown() override {
    UseProgramFolder(realBin_);
    scope_.reset();
  }

  static void UseProgramFolder(const fs::path &folder) {
    setenv("DUPLORA_BIN_DIR", folder.c_str(), 1);
  }
  // Log lines holding the fragment, in order.
  std::vector<std::string> Lines(const std::string &fragment) const {
    std::vector<std::string> out;
    for (const auto &line : scope_->LogLines())
      if (line.find(fragment) != std::string::npos)
        out.push_back(line);
    return out;
  }

  std::optional<coretest::MachineScope> scope_;
  fs::path realBin_, programDir_;
};

TEST_F(TempLettersTest, RemovesEachLetterWithItsOwnScript) {
  uint32_t mask = (1u << 4) | (1u << 6);
  RemoveTemporaryDriveLetters(&mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(plat::letters::logical_drive_letters(), "C");
  EXPECT_FALSE(fs::exists(programDir_ / kRemoveLetterScriptName));

  // E first, then G; each with its announcement, the run and the deletion of its script.
  std::vector<std::string> expected = {
      "一時的に割り当てた E: ドライブのレターを削除します。",
      "E: ドライブの割り当てスクリプトを実行",
      "SELECT VOLUME=EREMOVE LETTER=E",
      "スクリプトファイルを削除: " + (programDir_ / kRemoveLetterScriptName).string(),
      "一時的に割り当てた G: ドライブのレターを削除します。",
      "G: ドライブの割り当てスクリプトを実行",
      "SELECT VOLUME=GREMOVE LETTER=G",
      "スクリプトファイルを削除: " + (programDir_ / kRemoveLetterScriptName).string(),
  };
  std::vector<std::string> lines = scope_->LogLines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    EXPECT_EQ(line.substr(line.find('\t') + 1), expected[i]) << i;
  }
  // Nothing left to remove: a second call runs nothing.
  RemoveTemporaryDriveLetters(&mask);
  EXPECT_EQ(scope_->LogLines().size(), expected.size());
}

TEST_F(TempLettersTest, EmptyMaskRunsNothing) {
  uint32_t mask = 0;
  RemoveTemporaryDriveLetters(&mask);
  RemoveTemporaryDriveLetters(nullptr);
  EXPECT_TRUE(scope_->LogLines().empty());
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CEG");
}

// DiskPart refuses a letter no volume has (exit code 5): the code is logged in eight
// hexadecimal digits and the bit is cleared all the same. Bits past Z name no drive and are
// dropped without a script.
TEST_F(TempLettersTest, FailedRunIsLoggedWithItsCode) {
  uint32_t mask = (1u << ('K' - 'A')) | (1u << 6) | 0xFC000000u;
  RemoveTemporaryDriveLetters(&mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(Lines("ShellExecuteEx リターンコード: 00000005.").size(), 1u);
  EXPECT_EQ(Lines("のレターを削除します。").size(), 2u);
  EXPECT_EQ(plat::letters::logical_drive_letters(), "CE");
}

// A script that cannot be written beside the program leaves every letter and bit as it was.
TEST_F(TempLettersTest, UnwritableProgramFolderKeepsTheBits) {
  fs::path blocked = scope_->dir() / "blocked";
  fs::create_directories(blocked / kRemoveLetterScriptName / "inside");
  for (const fs::path &folder : {blocked, scope_->dir() / "missing"}) {
    UseProgramFolder(folder);
    uint32_t mask = (1u << 4) | (1u << 6);
    RemoveTemporaryDriveLetters(&mask);
    EXPECT_EQ(mask, (1u << 4) | (1u << 6)) << folder;
    EXPECT_EQ(plat::letters::logical_drive_letters(), "CEG");
  }
  EXPECT_TRUE(Lines("スクリプトを実行").empty());
  EXPECT_TRUE(fs::is_directory(blocked / kRemoveLetterScriptName / "inside"));
}

TEST(DiskPartScripts, WriteTextFileReplacesTheFile) {
  coretest::MachineScope scope("diskpart_scripts_" + TestName());
  const fs::path file = scope.dir() / "sysroot" / "script";
  std::ofstream(file) << "an older and much longer text that must not survive";
  ASSERT_EQ(WriteTextFile("SELECT VOLUME=E\r\nREMOVE LETTER=E\r\n", "C:\\script"), 1);
  EXPECT_EQ(fixture::file_contents(file), "SELECT VOLUME=E\r\nREMOVE LETTER=E\r\n");
  ASSERT_EQ(WriteTextFile("", file.string()), 1);
  EXPECT_EQ(fixture::file_contents(file), "");

  fs::create_directories(scope.dir() / "sysroot" / "folder");
  EXPECT_EQ(WriteTextFile("x", "C:\\folder"), 0);
  EXPECT_TRUE(fs::is_directory(scope.dir() / "sysroot" / "folder"));
  EXPECT_EQ(WriteTextFile("x", "C:\\no\\such\\folder\\file"), 0);
  EXPECT_EQ(WriteTextFile("x", "Q:\\file"), 0);
}

TEST(DiskPartScripts, ProgramFolderEndsWithSeparator) {
  std::string folder;
  GetProgramFolder(folder);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(fs::path(folder).parent_path(), plat::bin_dir());
}

// Exit codes come back whole; arguments reach the program unchanged, never through a shell.
TEST(DiskPartScripts, ShellExecuteAndWaitReportsExitCodes) {
  coretest::MachineScope scope("diskpart_scripts_" + TestName());
  const std::string tricky = "a \"b\"; c $(x) & d";
  const struct {
    std::vector<std::string> args;
    int show;
    int answer;
    uint32_t result;
  } cases[] = {
      {{"-c", "exit 0"}, 0, 1, 0},
      {{"-c", "exit 3"}, 0, 1, 3},
      {{"-c", "test \"$1\" = '" + tricky + "'", "sh", tricky}, 0, 1, 0},
      {{"-c", "test \"$DUPLORA_HIDDEN\" = 1"}, 0, 1, 0},
      {{"-c", "test -z \"$DUPLORA_HIDDEN\""}, kShowNormal, 1, 0},
  };
  for (const auto &c : cases) {
    uint32_t result = 0xDEAD;
    EXPECT_EQ(ShellExecuteAndWait("/bin/sh", c.args, c.show, &result), c.answer) << c.args[1];
    EXPECT_EQ(result, c.result) << c.args[1];
  }
  EXPECT_EQ(scope.CountLog("ShellExecuteEx リターンコード: 00000003."), 1);
  EXPECT_EQ(scope.CountLog("リターンコード"), 1);

  uint32_t result = 0;
  EXPECT_EQ(ShellExecuteAndWait("no-such-program-here", {}, 0, &result), 0);
  EXPECT_EQ(result, plat::kFileNotFound);
  EXPECT_EQ(scope.CountLog("ShellExecuteEx エラー: 2."), 1);
  EXPECT_EQ(ShellExecuteAndWait("/bin/sh", {"-c", "exit 0"}, 0, nullptr), 1);
}

// A hidden console's text never reaches this program's own output, whose stderr a command-line
// copy reports on; a failed program's text is kept in the log instead.
TEST(DiskPartScripts, HiddenConsoleTextStaysOffTheTerminal) {
  coretest::MachineScope scope("diskpart_console_" + TestName());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      ShellExecuteAndWait("/bin/sh", {"-c", "echo volume selected; echo grown >&2"}, 0, nullptr),
      1);
  EXPECT_EQ(ShellExecuteAndWait("/bin/sh", {"-c", "echo no such volume; exit 5"}, 0, nullptr), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("volume"), std::string::npos) << out;
  EXPECT_EQ(err.find("grown"), std::string::npos) << err;
  EXPECT_EQ(scope.CountLog("no such volume"), 1);
  EXPECT_EQ(scope.CountLog("volume selected"), 0) << "a program that succeeded is not logged";
}

} // namespace
