// Tests of the partition tool's log file and its system queries on test machines.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "tools/sliceremover/slice_log.h"
#include "tools/sliceremover/system_queries.h"
#include "tools/sliceremover/tests/slice_machine.h"

namespace fs = std::filesystem;

namespace {

std::string file_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Lines go to the day's file on the system drive as UTF-16LE with a byte-order mark once,
// CR LF line ends, the time stamp only when asked.
TEST(SliceLog, AppendsUtf16LinesToTheDaysFile) {
  fs::path dir = fixture::fresh_dir("slice_log_lines");
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {}));
  fixture::OnMachine on(dir);
  const std::string folder = SliceLogFolder();
  EXPECT_EQ(folder, "C:\\ProgramData\\Pellucor\\SliceRemover\\Log");
  ASSERT_TRUE(CreateSliceLogFolder(folder));
  const std::string file = SliceLogFilePath(folder, plat::now_local());
  ASSERT_EQ(file, folder + "\\" + slice_test::TodaysLog(dir).filename().string());

  EXPECT_EQ(AppendLog("プログラムを起動しました。", file, 1), 1);
  EXPECT_EQ(AppendLog("[ディスク番号] 0\n\n", file, 0), 1);
  EXPECT_EQ(AppendLog("二行\nの文", file, 0), 1);
  const auto lines = slice_test::ReadLog(slice_test::TodaysLog(dir));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d プログラムを起動しました。)")))
      << lines[0];
  EXPECT_EQ(lines[1], "[ディスク番号] 0");
  EXPECT_EQ(lines[2], "二行");
  EXPECT_EQ(lines[3], "の文");
  const std::string bytes = file_bytes(slice_test::TodaysLog(dir));
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.find("\xFF\xFE", 2), std::string::npos) << "one byte-order mark only";
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));

  // A path of three characters or fewer, or one on no drive, writes nothing.
  EXPECT_EQ(AppendLog("x", "C:\\", 0), 0);
  EXPECT_EQ(AppendLog("x", "", 0), 0);
  EXPECT_EQ(AppendLog("x", "Q:\\Log\\x.log", 0), 0);
}

// Windows PE: the system folder on X: holding wpeinit.exe; the display names of drives.
TEST(SliceSystemQueries, WindowsPeAndDriveNames) {
  struct Case {
    bool pe;
    bool remove_wpeinit;
    int expected;
  } cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 0}};
  for (const auto &c : cases) {
    fs::path dir = fixture::fresh_dir("slice_pe");
    slice_test::MachineOptions options;
    options.pe = c.pe;
    DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {}, options));
    if (c.remove_wpeinit)
      fs::remove(dir / "sys" / "Windows" / "System32" / "wpeinit.exe");
    fixture::OnMachine on(dir);
    EXPECT_EQ(IsRunningOnWindowsPE(), c.expected) << c.pe << c.remove_wpeinit;
    EXPECT_EQ(GetSystemFolder(), std::string(c.pe ? "X" : "C") + ":\\Windows\\System32");
  }
  fs::path dir = fixture::fresh_dir("slice_names");
  slice_test::TestDisk fixed, stick;
  fixed.partitions = {slice_test::Part("0700", 16, fixture::FsKind::Ntfs, "DATA"),
                      slice_test::Part("0700", 16, fixture::FsKind::Ntfs)};
  stick.attributes = R"("bus": "usb", "removable": true)";
  stick.partitions = {slice_test::Part("0700", 16, fixture::FsKind::Ntfs)};
  DUPLORA_ASSERT_FIXTURE(slice_test::BuildMachine(dir, {fixed, stick}));
  fixture::OnMachine on(dir);
  EXPECT_EQ(DriveDisplayName('D'), "DATA (D:)");
  EXPECT_EQ(DriveDisplayName('E'), "ローカル ディスク (E:)");
  EXPECT_EQ(DriveDisplayName('F'), "USB ドライブ (F:)");
  // The program drive: the drive whose folder or mount holds the file.
  EXPECT_EQ(ProgramDriveOf(dir / "sys" / "Tools" / "SliceRemover"), "C:");
  EXPECT_EQ(ProgramDriveOf(dir / "elsewhere"), "");
}
