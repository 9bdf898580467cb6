// Tests of the options object: registry values, defaults, build differences, folders.
#include "duplora/base/option_settings.h"

#include <gtest/gtest.h>

#include "duplora/base/log.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;

// Loads COptionSettings from registry values and checks its getters, the log globals it sets and
// the folder helpers beside it. SetUp makes a machine named after the test and then opens the
// Duplora key, in that order, so that the values land in that machine's registry. A test usually
// stores values with Dword or key_, calls Load for one of the two builds and reads the result. An
// object already loaded does not follow later registry changes, which is why tests call Load again
// after each change.
class OptionSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_.emplace(std::string("options_") +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto key = Key::create(Root::LocalMachine, kDuploraKey);
    ASSERT_TRUE(key.ok());
    key_.emplace(std::move(key).value());
  }
  void TearDown() override { machine_.reset(); }

  // A failed assertion here leaves only this helper, and the calling test goes on.
  void Dword(const char *name, uint32_t value) { ASSERT_TRUE(key_->set_dword(name, value).ok()); }
  // Loads a fresh object for the build; the log goes into the machine's folder.
  COptionSettings Load(bool windowsPE) {
    COptionSettings settings;
    settings.LoadForBuild(windowsPE);
    return settings;
  }

  std::optional<coretest::MachineScope> machine_;
  std::optional<Key> key_;
};

TEST_F(OptionSettingsTest, DefaultsWithoutValues) {
  COptionSettings s = Load(false);
  EXPECT_EQ(s.IsEwfProtection(), 0);
  EXPECT_EQ(s.IsSaveSettingsFile(), 0);
  EXPECT_EQ(s.IsCloneMode(), 0);
  EXPECT_EQ(s.IsCheckPartitionLogic(), 0);
  EXPECT_EQ(s.GetCustomSet(), 0);
  uint32_t size = 0;
  EXPECT_EQ(s.GetEwfTempSize(&size), 1);
  EXPECT_EQ(size, 4096u);
  // Starts non-empty to show that the call really clears the string when no path is set.
  std::string path = "x";
  EXPECT_EQ(s.GetSettingsFilePath(path), 1);
  EXPECT_EQ(path, "");
  // Loading also sets the log's globals: without values the log is on at level 1.
  EXPECT_EQ(g_LogEnabled, 1);
  EXPECT_EQ(g_LogLevel, 1);
}

// Both limits, 1024 and 102400, are accepted. A value outside them is replaced by the default 4096
// and not moved to the nearest limit, so 102401 gives 4096.
TEST_F(OptionSettingsTest, EwfTempSizeRange) {
  struct Case {
    uint32_t value, expected;
  } cases[] = {{1023, 4096}, {1024, 1024}, {50000, 50000}, {102400, 102400}, {102401, 4096}};
  for (const Case &c : cases) {
    Dword("Ewftempsize", c.value);
    uint32_t size = 0;
    Load(false).GetEwfTempSize(&size);
    EXPECT_EQ(size, c.expected) << c.value;
  }
}

// The numbers differ where possible, so that a getter wired to the wrong value shows up. Most come
// back as stored, but DebugMsg 5 is reduced to 1.
TEST_F(OptionSettingsTest, WindowsBuildReadsEveryValue) {
  Dword("ChangeToMbr", 7);
  Dword("NoCheckDetail", 3);
  Dword("dwGuidClear", 4);
  Dword("SetOfflineInternal", 5);
  Dword("SetFirmwareEnv", 1);
  Dword("EnableClone", 1);
  Dword("CheckPartitionLogic", 1);
  Dword("DisableDiskpartExpand", 9);
  Dword("CustomSet", 2);
  Dword("DebugMsg", 5);
  COptionSettings s = Load(false);
  EXPECT_EQ(s.GetChangeToMbr(), 7);
  EXPECT_EQ(s.IsNoCheckDetail(), 3);
  EXPECT_EQ(s.GetGuidClear(), 4);
  EXPECT_EQ(s.IsSetOfflineInternal(), 5);
  EXPECT_EQ(s.IsSetFirmwareEnv(), 1);
  EXPECT_EQ(s.IsCloneMode(), 1);
  EXPECT_EQ(s.IsCheckPartitionLogic(), 1);
  EXPECT_EQ(s.GetDisableDiskpartExpand(), 9);
  EXPECT_EQ(s.GetCustomSet(), 2);
  EXPECT_EQ(s.IsDebugMessage(), 1);
  s.SetChangeToMbr(2);
  EXPECT_EQ(s.GetChangeToMbr(), 2);
  // The setter accepts 2 but turns 3 into 0, while the 7 loaded from the registry above came
  // through unchanged; the restriction is in the setter, not in loading.
  s.SetChangeToMbr(3);
  EXPECT_EQ(s.GetChangeToMbr(), 0);
}

// Every value stored here differs from its default, so a default read back means that the value
// was ignored. DebugMsg, CustomSet and LogLevel take effect; EnableClone, SetFirmwareEnv,
// OptionSet and Ewftempsize do not, although 2048 would be a valid size.
TEST_F(OptionSettingsTest, PeBuildReadsOnlyItsFourValues) {
  Dword("EnableClone", 1);
  Dword("SetFirmwareEnv", 1);
  Dword("OptionSet", 5);
  Dword("Ewftempsize", 2048);
  Dword("DebugMsg", 1);
  Dword("CustomSet", 3);
  Dword("LogLevel", 3);
  COptionSettings s = Load(true);
  EXPECT_EQ(s.IsCloneMode(), 0);
  EXPECT_EQ(s.IsSetFirmwareEnv(), 0);
  EXPECT_EQ(s.IsEwfProtection(), 0);
  uint32_t size = 0;
  s.GetEwfTempSize(&size);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(s.IsDebugMessage(), 1);
  EXPECT_EQ(s.GetCustomSet(), 3);
  EXPECT_EQ(g_LogLevel, 3);
}

TEST_F(OptionSettingsTest, OptionSetBitsAndSettingsFilePath) {
  Dword("OptionSet", 5);
  COptionSettings s = Load(false);
  EXPECT_EQ(s.IsEwfProtection(), 1);
  // The value 5 has bits 0x1 and 0x4 set. The result here is 5 and not 1, so callers should test
  // it for non-zero rather than compare it with 1.
  EXPECT_EQ(s.IsSaveSettingsFile(), 5);
  std::string path;
  s.GetSettingsFilePath(path);
  EXPECT_EQ(path, (plat::bin_dir() / "DuploraCfg.qvf").string());

  ASSERT_TRUE(key_->set_string("OutputPath", "D:\\jobs\\copy.qvf").ok());
  Load(false).GetSettingsFilePath(path);
  EXPECT_EQ(path, "D:\\jobs\\copy.qvf");

  // Without bit 0x4 the path is not read and stays empty.
  Dword("OptionSet", 1);
  COptionSettings only = Load(false);
  only.GetSettingsFilePath(path);
  EXPECT_EQ(path, "");
  EXPECT_EQ(only.IsSaveSettingsFile(), 0);
  EXPECT_EQ(only.IsEwfProtection(), 1);

  // A path longer than 259 characters does not fit and the default stays.
  Dword("OptionSet", 4);
  // The path has 3 + 300 = 303 characters. It is dropped whole, not cut to the limit.
  ASSERT_TRUE(key_->set_string("OutputPath", "C:\\" + std::string(300, 'p')).ok());
  Load(false).GetSettingsFilePath(path);
  EXPECT_EQ(path, (plat::bin_dir() / "DuploraCfg.qvf").string());
}

// A number stored as text or as 64 bits is not converted, even when it would fit.
TEST_F(OptionSettingsTest, ValuesOfAnotherTypeAreIgnored) {
  ASSERT_TRUE(key_->set_string("CustomSet", "2").ok());
  ASSERT_TRUE(key_->set_qword("EnableClone", 1).ok());
  COptionSettings s = Load(false);
  EXPECT_EQ(s.GetCustomSet(), 0);
  EXPECT_EQ(s.IsCloneMode(), 0);
  uint32_t value = 77;
  EXPECT_EQ(COptionSettings::ReadRegDword(kDuploraKey, "CustomSet", &value), 0);
  // A failed read leaves the caller's variable alone, so a default placed there beforehand
  // survives.
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(COptionSettings::ReadRegDword(nullptr, "CustomSet", &value), 0);
}

// Level 0 would let every line pass, so the silence must come from StopLog. EnableEwfHD is set
// because loading it normally writes a line, as the next test shows; the folder is still created
// but has to stay empty.
TEST_F(OptionSettingsTest, StopLogWithLogLevelZeroLogsNothing) {
  Dword("StopLog", 1);
  Dword("LogLevel", 0);
  Dword("EnableEwfHD", 1);
  COptionSettings s = Load(false);
  EXPECT_EQ(s.EnableEwfHD, 1u);
  EXPECT_EQ(g_LogEnabled, 0);
  EXPECT_EQ(g_LogLevel, 0);
  EXPECT_EQ(WriteLogString("x", 4), 0);
  auto folder =
      machine_->dir() / "sysroot" / "ProgramData" / "Pellucor" / "Duplora" / "Log" / "Duplora";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(OptionSettingsTest, EwfHardDiskModeIsLogged) {
  Dword("EnableEwfHD", 1);
  Load(false);
  auto folder =
      machine_->dir() / "sysroot" / "ProgramData" / "Pellucor" / "Duplora" / "Log" / "Duplora";
  bool found = false;
  // Searches every file in the folder, so the test needs no date. The fragment starts at the level
  // tag because the stamp before it varies.
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    found = found ||
            all.find(" i]\tオプション：ハードディスクモードに変更(VolGuard)") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

// The factor becomes 2 at 192 dpi and stays 1 at 191. It goes no higher at 288, where dividing by
// 96 would give 3.
TEST_F(OptionSettingsTest, DpiFactor) {
  COptionSettings s;
  s.SetDefaults(192);
  EXPECT_EQ(s.DpiFactor, 2u);
  s.SetDefaults(191);
  EXPECT_EQ(s.DpiFactor, 1u);
  SetScreenDpiQuery([]() -> uint32_t { return 288; });
  // The constructor asks the installed query itself, so the query must be in place before the
  // object is made.
  EXPECT_EQ(COptionSettings().DpiFactor, 2u);
  SetScreenDpiQuery(nullptr);
  EXPECT_EQ(COptionSettings().DpiFactor, 1u);
}

// GetSettings hands out one shared object, and changes to its fields reach the program's variables
// only through ApplySettings.
TEST_F(OptionSettingsTest, ApplySettingsCopiesIntoProgramVariables) {
  COptionSettings *s = GetSettings();
  ASSERT_EQ(s, GetSettings());
  s->dwGuidClear = 6;
  s->NoCheckDetail = 1;
  s->Ewftempsize = 8192;
  ApplySettings();
  EXPECT_EQ(g_GuidClear, 6u);
  EXPECT_EQ(g_NoCheckDetail, 1u);
  EXPECT_EQ(g_EwfTempSizeMB, 8192u);
  // The shared object outlives this test, so its fields go back to their defaults.
  s->SetDefaults(96);
}

// Returns 1 when the whole tree exists afterwards, whether it was made now or before. Trailing
// backslashes are ignored, Windows and host paths both work, and a bare name without a separator
// is refused with 0.
TEST_F(OptionSettingsTest, CreateDirectoryTree) {
  EXPECT_EQ(CreateDirectoryTree("C:\\one\\two\\three\\\\"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(machine_->dir() / "sysroot" / "one" / "two" / "three"));
  EXPECT_EQ(CreateDirectoryTree("C:\\one\\two"), 1); // exists already
  auto host = (machine_->dir() / "h1" / "h2").string();
  EXPECT_EQ(CreateDirectoryTree(host), 1);
  EXPECT_TRUE(std::filesystem::is_directory(host));
  EXPECT_EQ(CreateDirectoryTree("nofolder"), 0);
  EXPECT_EQ(CreateDirectoryTree("Q:\\nothing\\here"), 0); // no volume has Q:
}

// Checks the fixed switches of the build, which need no machine. The tests above pass the build to
// LoadForBuild instead, so both variants are covered whatever these return.
TEST(BuildSwitchesTest, DeliveredBuildIsWindowsPe) {
  EXPECT_EQ(COptionSettings::IsWindowsPE(), 1);
  EXPECT_EQ(COptionSettings::IsFat32SizeLimited(), 1);
  EXPECT_EQ(COptionSettings::SkipSystemFixups(), 0);
}

} // namespace
