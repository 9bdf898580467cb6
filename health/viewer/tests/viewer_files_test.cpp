// Tests of the viewer's files: where each lives, the fallback rules of the ini reads and
// writes, attribute names, the log's encoding, drive folders and the temperature history.
#include "health/viewer/viewer_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ViewerFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("viewer_files_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("XDG_DATA_HOME", (dir_ / "appdata").c_str(), 1);
    fs::create_directories(dir_ / "program");
    program_ = dir_ / "program" / "HealthView";
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  fs::path dir_, program_;
};

} // namespace

TEST_F(ViewerFilesTest, SettingsFallBackKeyByKeyAndNumbersReadLikeWindows) {
  ViewerFiles files({}, program_);
  ASSERT_EQ(files.SettingsFolder(), dir_ / "appdata" / "Pellucor" / "HealthView");
  ASSERT_TRUE(fs::is_directory(files.SettingsFolder())) << "made with its parents";
  std::ofstream(files.SettingsFile()) << "[AppSetting]\nUpdateTime=\nWarningTemperature=45\n"
                                         "EvaluateVendor=x1\nAttributeCaution=12abc\n";
  std::ofstream(dir_ / "program" / "HealthView.ini")
      << "[AppSetting]\nUpdateTime=15\nWarningTemperature=99\nWarningMsg=0\n";
  struct Case {
    const char *key;
    int expected;
  } cases[] = {
      {"UpdateTime", 15},         // empty in the first file: the program's ini answers
      {"WarningTemperature", 45}, // the first file wins
      {"WarningMsg", 0},          // only beside the program
      {"EvaluateVendor", 0},      // no leading digit
      {"AttributeCaution", 12},   // leading digits
      {"DiskHealthWarning", 75},  // nowhere: the default
  };
  for (const auto &c : cases)
    EXPECT_EQ(
        files.ReadAppSettingNumber(c.key, c.key == std::string("DiskHealthWarning") ? 75 : -1),
        c.expected)
        << c.key;
  std::string text;
  EXPECT_EQ(files.ReadAppSetting("Missing", text), 0);
  EXPECT_EQ(DecimalPrefix("-5"), -5);
  EXPECT_EQ(DecimalPrefix("99999999999999"), INT_MAX);

  // Writes go to the settings folder; the program's ini takes them only when that fails.
  ASSERT_TRUE(files.WriteAppSetting("ViewHealthView", "0"));
  EXPECT_EQ(files.ReadAppSettingNumber("ViewHealthView", 1), 0);
  EXPECT_EQ(Slurp(dir_ / "program" / "HealthView.ini").find("ViewHealthView"), std::string::npos);
  ViewerFiles lost(dir_ / "no such folder", program_);
  ASSERT_TRUE(lost.WriteAppSetting("StartUpEntry", "1"));
  EXPECT_NE(Slurp(dir_ / "program" / "HealthView.ini").find("StartUpEntry=1"), std::string::npos);
}

TEST_F(ViewerFilesTest, TablesComeFromTheirOwnFolders) {
  fs::path data = dir_ / "data";
  fs::create_directories(data);
  std::ofstream(dir_ / "program" / "AttributeID.ini") << "[Common]\n5=Program Reallocated\n";
  std::ofstream(data / "AttributeID.ini")
      << "[Common]\n5=Reallocated Sectors\nc2=Temperature\n[Samsung]\nc2=Airflow\n";
  std::ofstream(dir_ / "program" / "DiskParameters.ini") << "[Common]\nbb=100\n[Hitachi]\n5=200\n";
  std::ofstream(data / "DiskParameters.ini") << "[Common]\nbb=\n";

  ViewerFiles given(data, program_);
  EXPECT_EQ(given.GetAttributeName("Seagate", 0x05), "Reallocated Sectors");
  EXPECT_EQ(given.GetAttributeName("Samsung", 0xC2), "Airflow");
  EXPECT_EQ(given.GetAttributeName("UnKnown", 0x09), "Unknown.");
  std::string value;
  ASSERT_EQ(given.ReadDiskParameter("Common", "bb", value), 1) << "empty: the program's file";
  EXPECT_EQ(value, "100");
  ASSERT_EQ(given.ReadDiskParameter("Hitachi", "5", value), 1);
  EXPECT_EQ(value, "200");
  // Without a data folder the names come from the program folder, never the default folder.
  ViewerFiles plain({}, program_);
  std::ofstream(plain.SettingsFolder() / "AttributeID.ini") << "[Common]\n5=Default Folder\n";
  EXPECT_EQ(plain.GetAttributeName("Seagate", 0x05), "Program Reallocated");
  // The log stays in the default data folder even with a data folder given.
  EXPECT_EQ(given.LogFile(), plain.SettingsFolder() / "HealthView.Log");
}

TEST_F(ViewerFilesTest, LogIsAnsiAndHistoryIsOneLinePerRefresh) {
  ViewerFiles files({}, program_);
  files.AppendLog("ディスク 0 X : 温度\r\n");
  files.AppendLog("");
  EXPECT_EQ(files.LogBoxText(), "") << "an empty line clears the box";
  files.AppendLog("\r\n");
  EXPECT_EQ(files.LogBoxText(), "\r\n");
  EXPECT_EQ(Slurp(files.LogFile()),
            "\x83\x66\x83\x42\x83\x58\x83\x4E 0 X : \x89\xB7\x93\x78\r\n\r\n");

  plat::SystemTime t;
  t.year = 2024, t.month = 5, t.day = 1, t.hour = 9, t.minute = 30, t.second = 0;
  EXPECT_EQ(TemperatureLine(t, 41), "2024 05 01 09 30 00,41\r\n");
  EXPECT_EQ(TemperatureLine(t, 0), "2024 05 01 09 30 00,00\r\n");

  fs::path folder = files.DriveFolder("ディスク 3 WDC WD10/EZEX", "WDWCC6Y");
  EXPECT_EQ(folder, files.SettingsFolder() / "WDC WD10_EZEX_WDWCC6Y") << "no folder below";
  EXPECT_EQ(files.DriveFolder("ディスク 3 X", ""), fs::path());
  files.AppendTemperature(folder, t, 41);
  files.AppendTemperature(folder, t, 7);
  EXPECT_EQ(Slurp(folder / "TemperatureLog.dat"),
            "2024 05 01 09 30 00,41\r\n2024 05 01 09 30 00,07\r\n");
}

TEST_F(ViewerFilesTest, SerialIdentityRules) {
  // The serial words as a drive stores them: each pair of characters swapped.
  auto page = [](const std::string &stored) {
    std::vector<uint8_t> p(512, 0);
    std::copy(stored.begin(), stored.end(), p.begin() + 20);
    return p;
  };
  struct Case {
    std::string stored, identity;
  } cases[] = {
      {"NS0010              ", "SN0001"},
      {"DWW-CCY4    ", ""}, // a hyphen: not taken
      {"BA C", "AB"},       // spaces go first, then the odd last character
      {std::string("AB\0CD", 5), "BA"},
      {"                    ", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SerialIdentity(page(c.stored).data()), c.identity) << c.stored;
  EXPECT_TRUE(IsPlainIdentity("FW01"));
  EXPECT_FALSE(IsPlainIdentity("FW01    "));
  EXPECT_FALSE(IsPlainIdentity("é1"));
}

// The tables ship beside the built program, so a fresh install names attributes and tells
// makers apart instead of showing "Unknown." everywhere.
TEST_F(ViewerFilesTest, ShippedTablesNameAttributesAndMakers) {
  const char *bin = std::getenv("DUPLORA_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  ViewerFiles shipped({}, fs::path(bin) / "HealthView");
  ASSERT_TRUE(fs::exists(fs::path(bin) / "AttributeID.ini")) << bin;
  struct Name {
    uint8_t id;
    const char *name;
  };
  for (const Name &n : {Name{0x05, "Reallocated Sectors Count"}, Name{0x09, "Power-On Hours"},
                        Name{0xC2, "Temperature"}, Name{0xC5, "Current Pending Sector Count"},
                        Name{0xE7, "Temperature"}})
    EXPECT_EQ(shipped.GetAttributeName("UnKnown", n.id), n.name) << int(n.id);
  EXPECT_EQ(shipped.GetAttributeName("Seagate", 0x10), "Unknown.");
  for (const char *maker : {"Fujitsu", "Hitachi", "Toshiba", "Maxtor", "Quantum", "Seagate",
                            "Samsung", "WesternDigital", "Ibm"}) {
    std::string count, prefix;
    ASSERT_EQ(shipped.ReadDiskParameter(maker, "prefixcount", count), 1) << maker;
    ASSERT_GT(std::atoi(count.c_str()), 0) << maker;
    EXPECT_EQ(shipped.ReadDiskParameter(maker, "prefix" + count, prefix), 1) << maker;
    EXPECT_FALSE(prefix.empty()) << maker;
  }
}
