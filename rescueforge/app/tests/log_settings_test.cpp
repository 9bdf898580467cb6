// The log file's lines and batches, the settings file's rules and the version queries.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "rescueforge/app/boot_media_settings.h"
#include "rescueforge/app/kit_queries.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/tests/rf_test_machine.h"
#include "testing/file_contents.h"

namespace {

namespace fs = std::filesystem;

// Checks the log, the settings and the version queries by what they leave behind or return. The
// log tests read the file back from disk, which also shows when buffered lines get there. The
// settings tests first write the Windows version to the test machine's registry and, where needed,
// an ini file, then call Load on a new settings object. The program folder, the global settings
// and the log outlive a single test, so the tests that change the folder or the global settings
// put them back. The last two tests need no machine.
class RfLogTest : public rftest::RfMachineTest {
protected:
  void SetUp() override { UseMachine(R"({"time_scale": 0})"); }
};

TEST_F(RfLogTest, LinesAreStampedOneLineEachAndPercentSignsStayLiteral) {
  CPEMakerLog log;
  EXPECT_EQ(log.WriteLog(1, "%s", "before open"), 0);
  ASSERT_TRUE(log.Open(dir_ / "logs", "test.txt"));
  // The text holds %d and %s but comes with no arguments, so it goes through WriteLogText and not
  // in as a format. Its inner line break is dropped: "%s\r\nnext" is logged as "%snext", which
  // keeps one entry on one line.
  const std::string outside = "C:\\100%d\\%s\r\nnext";
  log.WriteLogText(1, outside);
  log.WriteLog(0, "debug %d", 1);
  log.WriteLog(3, "warning %d", 7);
  EXPECT_FALSE(fs::exists(log.filePath())); // buffered until an error line or the end
  // Level 4 is an error and brings the buffered lines to disk with it. Levels 1, 3 and 4 are
  // marked i, w and e; the level 0 line does not appear at all.
  log.WriteLog(4, "error %s", "now");
  const std::string text = fixture::file_contents(log.filePath());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test for
  // the UTF-8 byte order mark. The mark takes bytes 0 to 2, which makes text[3] the first
  // character of the first line.
  EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(text.find(" i]\tC:\\100%d\\%snext\r\n"), std::string::npos);
  EXPECT_EQ(text.find("debug"), std::string::npos);
  EXPECT_NE(text.find(" w]\twarning 7\r\n"), std::string::npos);
  EXPECT_NE(text.find(" e]\terror now\r\n"), std::string::npos);
  EXPECT_EQ(text[3], '[');
}

TEST_F(RfLogTest, LongLinesAreKeptWholeAndTheHundredFirstLineFlushes) {
  CPEMakerLog log;
  // With an empty name Open picks one itself, with a hyphen in it.
  ASSERT_TRUE(log.Open(dir_ / "logs", ""));
  EXPECT_NE(log.filePath().filename().string().find("-"), std::string::npos);
  const std::string big(10000, 'x');
  log.WriteLog(1, "%s", big.c_str());
  // The big line and these 99 make 100, all still buffered; the next call is the 101st and writes
  // them out.
  for (int i = 0; i < 99; ++i)
    log.WriteLog(1, "line %d", i);
  EXPECT_FALSE(fs::exists(log.filePath()));
  log.WriteLog(1, "line %d", 99);
  const std::string text = fixture::file_contents(log.filePath());
  EXPECT_NE(text.find(big + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("line 99\r\n"), std::string::npos);
}

TEST_F(RfLogTest, LogFolderOnTheSystemDriveOrNoneWhenDisabled) {
  UseMachine(R"({"time_scale": 0, "volumes": [{"letter": "C", "folder": "sys"}]})");
  fs::create_directories(dir_ / "sys/Windows/System32");
  std::ofstream(dir_ / "RescueForge.ini") << "[Setting]\nEnableLog=0\n";
  // Load finds the ini through this folder, so it has to be set first.
  CBootMediaSettings::SetProgramFolder(dir_);
  CBootMediaSettings s;
  s.Load(100);
  EXPECT_EQ(s.EnableLog, 0);
  CBootMediaSettings::SetProgramFolder({});
  CBootMediaSettings &global = GetBootMediaSettings();
  // A copy by value, since global is a reference to the settings the whole process shares; it is
  // written back at the end.
  const CBootMediaSettings saved = global;
  // The disabled case has to come first: once logging has made the folder, its absence could not
  // be checked.
  global.EnableLog = 0;
  global.ProductReg.clear();
  InitPEMakerLog();
  EXPECT_FALSE(fs::exists(dir_ / "sys/ProgramData"));
  global.EnableLog = 1;
  InitPEMakerLog();
  PELog(4, "%s", "written");
  const fs::path folder = dir_ / "sys/ProgramData/Pellucor/RescueForge";
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(GetPEMakerLog().filePath().parent_path(), folder);
  EXPECT_NE(fixture::file_contents(GetPEMakerLog().filePath()).find(" e]\twritten"),
            std::string::npos);
  global = saved;
}

class RfSettingsTest : public rftest::RfMachineTest {
protected:
  void SetUp() override {
    UseMachine(R"({"time_scale": 0})");
    CBootMediaSettings::SetProgramFolder(dir_);
    SetVersion(10, 0, "19045");
  }
  // The program folder is static and would still point into this test's folder when later tests
  // run.
  void TearDown() override {
    CBootMediaSettings::SetProgramFolder({});
    RfMachineTest::TearDown();
  }
  // The value types follow the Windows registry: the major and minor numbers are DWORDs, while the
  // build is a string.
  void SetVersion(uint32_t major, uint32_t minor, const std::string &build) {
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_dword("CurrentMajorVersionNumber", major));
    ASSERT_TRUE(key->set_dword("CurrentMinorVersionNumber", minor));
    ASSERT_TRUE(key->set_string("CurrentBuild", build));
  }
  // Each call replaces the whole file, and the stream closes at the end of the statement, so Load
  // can read it at once.
  void Ini(const std::string &text) { std::ofstream(dir_ / "RescueForge.ini") << text; }
};

TEST_F(RfSettingsTest, WithoutIniLoadFailsAndKeepsTheCommandLineGeneration) {
  CBootMediaSettings s;
  // Load returns 0 without an ini, yet the defaults hold and the generation passed in is taken
  // over.
  EXPECT_EQ(s.Load(112), 0);
  EXPECT_EQ(s.KitGeneration, 112);
  EXPECT_EQ(s.UsbDriveSize, 4096);
  EXPECT_EQ(s.VolumeLabel, "QT718");
  std::string url;
  EXPECT_EQ(GetKitDownloadUrl(url), 0);
}

// generation is what Load is given; the fields after it are what the object must hold afterwards.
struct IniRow {
  const char *ini;
  int generation;
  int usbDrive, usbMem;
  const char *label;
  int kit, useAddon;
};

TEST_F(RfSettingsTest, IniRulesTable) {
  // Sizes of 1023 and 30721 fall back to the defaults, while 30720 is accepted for the drive. The
  // label is cut to 5 characters, or to 11 with FixVolumeLabel=0. Generations 40 and 50 are raised
  // to 100, and 0 picks 109 on build 19045. UseAddon=2 counts as off.
  const IniRow rows[] = {
      {"UsbDriveSize=1023\nUsbMemSize=30721\n", 100, 4096, 2048, "QT718", 100, 1},
      {"UsbDriveSize=30720\nVolumeLabel=ABCDEFGHIJKLMN\n", 100, 30720, 2048, "ABCDE", 100, 1},
      {"VolumeLabel=ABCDEFGHIJKLMN\nFixVolumeLabel=0\n", 40, 4096, 2048, "ABCDEFGHIJK", 100, 1},
      {"VolumeLabel=ABCDEFGHIJKLMN\nFixVolumeLabel=10\n", 50, 4096, 2048, "ABCDE", 100, 1},
      {"UseAddon=0\n", 115, 4096, 2048, "QT718", 115, 0},
      {"UseAddon=2\n", 106, 4096, 2048, "QT718", 106, 0},
      {"", 0, 4096, 2048, "QT718", 109, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.ini);
    Ini(std::string("[Setting]\n") + row.ini);
    // Load reads the ini once per object, so each row needs a new one.
    CBootMediaSettings s;
    EXPECT_EQ(s.Load(row.generation), 1);
    EXPECT_EQ(s.UsbDriveSize, row.usbDrive);
    EXPECT_EQ(s.UsbMemSize, row.usbMem);
    EXPECT_EQ(s.VolumeLabel, row.label);
    EXPECT_EQ(s.KitGeneration, row.kit);
    EXPECT_EQ(s.UseAddon, row.useAddon);
    EXPECT_EQ(s.Load(0), 1); // loaded once
  }
  CBootMediaSettings s;
  Ini("[Setting]\n");
  s.Load(0);
  EXPECT_EQ(s.RequestVersionW10, "10.1.19041.1");
}

TEST_F(RfSettingsTest, WindowsElevenByBuildNumber) {
  // Windows 11 still reports version 10.0, so the build alone decides: 21999 is the last value
  // below the limit and 22000 the first that counts.
  SetVersion(10, 0, "21999");
  EXPECT_EQ(IsWindows10(), 1);
  EXPECT_EQ(IsWindows11OrGreater(), 0);
  SetVersion(10, 0, "22000");
  EXPECT_EQ(IsWindows11OrGreater(), 1);
  SetVersion(10, 0, "22621");
  EXPECT_EQ(IsWindows11OrGreater(), 1);
  Ini("[Setting]\n[WAIK]\nPE110_2412=https://example.invalid/kit.exe\n");
  CBootMediaSettings s;
  // Generation 0 lets the Windows version choose: 115 on build 22621, against 109 on 19045 in the
  // table above.
  EXPECT_EQ(s.Load(0), 1);
  EXPECT_EQ(s.KitGeneration, 115);
  EXPECT_EQ(s.KitUrl, "https://example.invalid/kit.exe");
  EXPECT_EQ(s.GetUrlFileName(), "kit.exe");
}

TEST(RfVersionTest, ParseStopsAtTheFirstMissingPart) {
  // The -1 values show that parts missing from the text leave their outputs untouched.
  int a = -1, b = -1, c = -1, d = -1;
  ParseVersionText("10.1", &a, &b, &c, &d);
  EXPECT_EQ(a, 10);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(d, -1);
}

TEST(RfVersionTest, FileVersionFromTheFixedVersionRecord) {
  const fs::path dir = fixture::fresh_dir("rf_file_version");
  // The zero bytes in front mean that the record has to be found by its signature, not at the
  // start of the file.
  std::string bytes(64, '\0');
  // Little-endian words: the signature 0xFEEF04BD, the structure version, then the file version
  // with the low half of each pair first. 1 and 10 give 10.1; 1 and 0x4A61, which is 19041, give
  // 19041.1.
  const uint8_t record[] = {0xBD, 0x04, 0xEF, 0xFE, 0, 0, 1, 0, 1, 0, 10, 0, 1, 0, 0x61, 0x4A};
  bytes += std::string(reinterpret_cast<const char *>(record), sizeof record);
  bytes += std::string(64, '\0');
  // Binary mode matters: the 10 in the record is a line feed byte, which text mode on Windows
  // would write as two bytes.
  std::ofstream(dir / "adksetup.exe", std::ios::binary) << bytes;
  std::string text;
  ASSERT_EQ(GetFileVersionText((dir / "adksetup.exe").string(), text), 1);
  EXPECT_EQ(text, "10.1.19041.1");
  std::ofstream(dir / "plain.exe") << "no version here";
  EXPECT_EQ(GetFileVersionText((dir / "plain.exe").string(), text), 0);
}

} // namespace
