// Tests of the offline hive access: loading, control set, Windows generation, tree copy.
#include "tools/bootmender/engine/offline_hive.h"

#include <gtest/gtest.h>

#include "testing/gtest_helpers.h"
#include "testing/hive_writer.h"
#include "tools/bootmender/tests/bootmender_fixture.h"

namespace reg = plat::registry;

namespace {

// Exercises the functions that load an offline hive under one mount key, read from it and copy
// running registry trees into it. The fixture makes a machine whose copied Windows is on drive X:,
// and the tests replace its SOFTWARE hive or load its SYSTEM hive. Only one hive can be loaded at
// a time, so each load must be paired with an unload before the next one. The generation query
// does both itself, which is why its tests check that the mount key is gone afterwards.
class OfflineHiveTest : public ::testing::Test {
protected:
  void SetUp() override { DUPLORA_ASSERT_FIXTURE(machine_.SetUp({})); }
  bmtest::RepairMachine machine_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Builds the text of a SOFTWARE hive. An empty build leaves CurrentBuild out, and a null x86Value
// gives a 32-bit installation.
std::string SoftwareReg(const std::string &version, const std::string &build,
                        const std::string &product, const char *x86Value) {
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n"
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
                  "\"CurrentVersion\"=\"" +
                  version + "\"\r\n\"ProductName\"=\"" + product + "\"\r\n";
  if (!build.empty())
    t += "\"CurrentBuild\"=\"" + build + "\"\r\n";
  t += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n";
  // The name of the value is a parameter because it occurs both with and without a space before
  // "(x86)", and either one must count as 64-bit.
  if (x86Value)
    t += "\"" + std::string(x86Value) + "\"=\"C:\\\\Program Files (x86)\"\r\n";
  else
    t += "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\r\n";
  return t;
}

TEST_F(OfflineHiveTest, WindowsGenerationFromSoftwareHive) {
  // Versions 5.x give 1, 6.0 gives 5, 6.1 gives 6, and 6.2 to 10.0 give 7; others give -1 but
  // still fill in name and bitness. With 6.3, build 22621 turns "Windows 10 Pro" into "Windows 11
  // Pro", while 21999 does not, and a product without "Windows 10" in its name keeps it.
  struct Case {
    std::string version, build, product;
    const char *x86;
    int generation;
    std::string shownName;
    int is64;
  } cases[] = {
      {"5.1", "2600", "Microsoft Windows XP", nullptr, 1, "Microsoft Windows XP", 0},
      {"5.2", "3790", "Windows XP x64", "ProgramFilesDir (x86)", 1, "Windows XP x64", 1},
      {"6.0", "6002", "Windows Vista", nullptr, 5, "Windows Vista", 0},
      {"6.1", "7601", "Windows 7 Professional", "ProgramFilesDir(x86)", 6, "Windows 7 Professional",
       1},
      {"6.2", "22000", "Windows 10 Pro", nullptr, 7, "Windows 10 Pro", 0}, // build not read
      {"6.3", "22621", "Windows 10 Pro", "ProgramFilesDir (x86)", 7, "Windows 11 Pro", 1},
      {"6.3", "21999", "Windows 10 Pro", nullptr, 7, "Windows 10 Pro", 0},
      {"6.3", "22000", "Windows Server", nullptr, 7, "Windows Server", 0},
      {"6.3", "", "Windows 10 Home", nullptr, 7, "Windows 10 Home", 0},
      {"10.0", "19045", "Windows 10 Pro", nullptr, 7, "Windows 10 Pro", 0},
      {"11.0", "1", "Future", nullptr, -1, "Future", 0},
      {"x", "1", "Nothing", nullptr, -1, "Nothing", 0},
  };
  for (const auto &c : cases) {
    // Each case writes a new hive to the same path, so the case before must have let go of the
    // file.
    ASSERT_TRUE(fixture::make_hive(machine_.SoftwareHive(), "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                   SoftwareReg(c.version, c.build, c.product, c.x86))
                    .ok());
    std::string name;
    // Neither 0 nor 1, so a result that was never written is noticed.
    int is64 = -5;
    EXPECT_EQ(GetTargetWindowsGeneration("X:\\windows\\system32\\config\\SOFTWARE", name, is64),
              c.generation)
        << c.version;
    EXPECT_EQ(name, c.shownName) << c.version;
    EXPECT_EQ(is64, c.is64) << c.version;
    // A hive left mounted here would make the next load fail.
    EXPECT_FALSE(reg::Key::open(reg::Root::LocalMachine, kMountKey).ok()) << "left loaded";
  }
}

TEST_F(OfflineHiveTest, UnreadableSoftwareHiveChangesNothing) {
  // Marker values: they show whether a failed call wrote to its output arguments.
  std::string name = "kept";
  int is64 = 7;
  EXPECT_EQ(GetTargetWindowsGeneration("X:\\windows\\system32\\config\\missing", name, is64), -1);
  EXPECT_EQ(GetTargetWindowsGeneration("Q:\\windows\\system32\\config\\SOFTWARE", name, is64), -1);
  // Without the NT key the bitness is read but the generation is not.
  ASSERT_TRUE(fixture::make_hive(machine_.SoftwareHive(), "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                 "Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\"
                                 "CurrentVersion]\r\n\"x\"=dword:00000001\r\n")
                  .ok());
  EXPECT_EQ(GetTargetWindowsGeneration("X:\\windows\\system32\\config\\SOFTWARE", name, is64), -1);
  EXPECT_EQ(name, "kept");
  // The value was 7 before. The Windows key exists here without an "(x86)" value, so the bitness
  // becomes 0 although the generation stays unknown.
  EXPECT_EQ(is64, 0);
  EXPECT_FALSE(reg::Key::open(reg::Root::LocalMachine, kMountKey).ok());
}

TEST_F(OfflineHiveTest, ControlSetOfLoadedSystemHive) {
  uint32_t number = 99;
  // With no hive loaded there is no control set to read.
  EXPECT_FALSE(GetCurrentControlSet(number));
  ASSERT_TRUE(LoadTargetHive("X:\\windows\\system32\\config\\system"));
  EXPECT_FALSE(LoadTargetHive("X:\\windows\\system32\\config\\system")); // one at a time
  ASSERT_TRUE(GetCurrentControlSet(number));
  EXPECT_EQ(number, 1u);
  // The prefix is the mount key followed by the number padded to three digits, so 1 becomes
  // ControlSet001.
  EXPECT_EQ(ControlSetPrefix(number), "1111\\ControlSet001\\");
  ASSERT_TRUE(UnloadTargetHive());
  // The first unload already released the hive, so a second one has nothing to do and reports
  // failure.
  EXPECT_FALSE(UnloadTargetHive());
}

TEST_F(OfflineHiveTest, TreeCopyIntoTheLoadedHive) {
  // Ends in a backslash, as does the target path, so that names can be appended directly.
  const std::string src = "SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_1\\";
  machine_.RunningText(src + "inst1", "ClassGUID", "{guid}");
  machine_.RunningText(src + "inst1\\Properties\\x", "Skipped", "no");
  // Only a first value; the 1025 bytes set below replace it.
  machine_.RunningText(src + "inst1\\Device Parameters", "Big", "");
  machine_.RunningDword(src + "inst1\\Device Parameters", "Small", 5);
  // Names of 260 and 259 characters lie on either side of the length limit: the longer is dropped,
  // the shorter copied.
  machine_.RunningDword(src + "inst1\\Device Parameters", std::string(260, 'n'), 1);
  machine_.RunningDword(src + "inst1\\Device Parameters", std::string(259, 'n'), 2);
  {
    auto k = reg::Key::create(reg::Root::LocalMachine, src + "inst1\\Device Parameters");
    ASSERT_TRUE(k.ok());
    // Data of 1025 bytes is one over the limit and is left out; the 1024 bytes of "Edge" are
    // copied.
    ASSERT_TRUE(k->set_value("Big", reg::kRegBinary, std::vector<uint8_t>(1025, 1)).ok());
    ASSERT_TRUE(k->set_value("Edge", reg::kRegBinary, std::vector<uint8_t>(1024, 2)).ok());
  }
  // A branch without any value, which must not appear in the target.
  ASSERT_TRUE(reg::Key::create(reg::Root::LocalMachine, src + "empty\\deeper").ok());
  auto before = bmtest::RunningRegistry();

  ASSERT_TRUE(LoadTargetHive("X:\\windows\\system32\\config\\system"));
  EXPECT_TRUE(CopyRegistryTree(src, "1111\\ControlSet001\\Enum\\PCI\\VEN_1\\"));
  EXPECT_FALSE(CopyRegistryTree("SYSTEM\\Nowhere\\", "1111\\x\\"));
  ASSERT_TRUE(UnloadTargetHive());
  // Compared only after the unload, when the mount key is gone again.
  EXPECT_EQ(bmtest::RunningRegistry(), before);

  auto hive = bmtest::ExportHive(machine_.SystemHive());
  const std::string inst = "CONTROLSET001\\ENUM\\PCI\\VEN_1\\INST1";
  ASSERT_TRUE(hive.count(inst));
  // Only the type is compared here, not the text.
  EXPECT_EQ(hive[inst]["CLASSGUID"].type, reg::kRegSz);
  auto params = hive[inst + "\\DEVICE PARAMETERS"];
  EXPECT_EQ(params.count("BIG"), 0u);
  EXPECT_EQ(params["EDGE"].data.size(), 1024u);
  EXPECT_EQ(params["SMALL"], bmtest::Dword(5));
  EXPECT_EQ(params.count(std::string(260, 'N')), 0u);
  EXPECT_EQ(params.count(std::string(259, 'N')), 1u);
  EXPECT_EQ(hive.count(inst + "\\PROPERTIES"), 0u);
  EXPECT_EQ(hive.count("CONTROLSET001\\ENUM\\PCI\\VEN_1\\EMPTY"), 0u);
}

} // namespace
