// Tests of the UEFI variables of a test machine: efivarfs files, deletion, names refused, and
// a BIOS machine that has none.
#include "platform/firmware.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

// Checks the firmware variable calls against a machine described by a folder on disk. Each test
// first calls Use, which writes machine.json into a fresh folder, points DUPLORA_MACHINE at it and
// resets the platform's machine state. Variables set through the calls then appear as files under
// that folder's efivars directory, so a test can compare what the API returns with the bytes on
// disk. TearDown undoes the environment change and resets again, since both are shared by the
// whole process.
class FirmwareTest : public ::testing::Test {
protected:
  void Use(const char *json) {
    dir_ = fixture::fresh_dir(std::string("firmware_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(dir_ / "machine.json") << json;
    ::setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    // Comes last, once the description and the variable are in place, so that the calls after it
    // work from this test's machine.
    plat::reset_machine();
  }
  void TearDown() override {
    ::unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }
  fs::path dir_;
};

const plat::Guid kGlobal = *plat::parse_guid("8BE4DF61-93CA-11d2-AA0D-00E098032B8C");

TEST_F(FirmwareTest, VariablesAreEfivarfsFiles) {
  Use(R"({"time_scale": 0})");
  ASSERT_TRUE(plat::firmware::available());
  // Two little-endian 16-bit entries, 0001 and 0003, in the form the UEFI boot order has.
  const std::vector<uint8_t> order = {1, 0, 3, 0};
  ASSERT_TRUE(plat::firmware::set_variable("BootOrder", kGlobal, order).ok());
  // Four bytes of attributes, then the data, in a file named after the variable and vendor.
  const fs::path file = dir_ / "efivars" / "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // The attributes are a little-endian 32-bit 7, so the four data bytes start at offset 4 and the
  // file is eight bytes long.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{7, 0, 0, 0, 1, 0, 3, 0}));

  uint32_t attributes = 0;
  auto read = plat::firmware::get_variable("BootOrder", kGlobal, &attributes);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, order);
  EXPECT_EQ(attributes, plat::firmware::kDefaultAttributes);

  // Setting empty data deletes the variable and its file; a second deletion reports that there is
  // nothing to delete.
  ASSERT_TRUE(plat::firmware::set_variable("BootOrder", kGlobal, {}).ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(plat::firmware::get_variable("BootOrder", kGlobal).error().code, plat::kEnvVarNotFound);
  EXPECT_EQ(plat::firmware::set_variable("BootOrder", kGlobal, {}).error().code,
            plat::kEnvVarNotFound);
}

TEST_F(FirmwareTest, NamesThatAreNoVariable) {
  Use(R"({"time_scale": 0})");
  EXPECT_EQ(plat::firmware::get_variable("", plat::Guid{}).error().code, plat::kEnvVarNotFound);
  // The name becomes part of a file name, so one with a slash is refused as a parameter rather
  // than looked up.
  EXPECT_EQ(plat::firmware::get_variable("../x", kGlobal).error().code, plat::kInvalidParameter);
  EXPECT_EQ(plat::firmware::set_variable("a/b", kGlobal, std::vector<uint8_t>{1}).error().code,
            plat::kInvalidParameter);
}

// Names are case-sensitive, as the firmware compares them; the listing names each variable of a
// vendor once, and a replaced variable leaves no temporary file behind.
TEST_F(FirmwareTest, NamesAreCaseSensitiveAndListed) {
  Use(R"({"time_scale": 0})");
  const plat::Guid other = *plat::parse_guid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  ASSERT_TRUE(plat::firmware::set_variable("Boot000A", kGlobal, std::vector<uint8_t>{1}).ok());
  ASSERT_TRUE(plat::firmware::set_variable("Boot000a", kGlobal, std::vector<uint8_t>{2}).ok());
  ASSERT_TRUE(plat::firmware::set_variable("Boot000a", kGlobal, std::vector<uint8_t>{3, 4}).ok());
  ASSERT_TRUE(plat::firmware::set_variable("Other", other, std::vector<uint8_t>{5}).ok());
  EXPECT_EQ(*plat::firmware::get_variable("Boot000A", kGlobal), std::vector<uint8_t>{1});
  EXPECT_EQ(*plat::firmware::get_variable("Boot000a", kGlobal), (std::vector<uint8_t>{3, 4}));
  // The comparison includes order: 'A' (0x41) comes before 'a' (0x61).
  EXPECT_EQ(plat::firmware::list_variables(kGlobal).value(),
            (std::vector<std::string>{"Boot000A", "Boot000a"}));
  EXPECT_EQ(plat::firmware::list_variables(other).value(), std::vector<std::string>{"Other"});
  size_t files = 0;
  for (const auto &e : fs::directory_iterator(dir_ / "efivars")) {
    (void)e;
    ++files;
  }
  // Four writes made three variables, because the second write to Boot000a replaced the first; a
  // leftover temporary file would make this 4.
  EXPECT_EQ(files, 3u);
}

TEST_F(FirmwareTest, ABiosMachineHasNone) {
  Use(R"({"time_scale": 0, "firmware": "bios"})");
  EXPECT_FALSE(plat::firmware::available());
  EXPECT_EQ(plat::firmware::get_variable("BootOrder", kGlobal).error().code,
            plat::kInvalidFunction);
  // The same empty name and zero GUID give kEnvVarNotFound on a UEFI machine, so the error code
  // tells the two kinds of firmware apart.
  EXPECT_EQ(plat::firmware::get_variable("", plat::Guid{}).error().code, plat::kInvalidFunction);
  EXPECT_EQ(plat::firmware::list_variables(kGlobal).error().code, plat::kInvalidFunction);
}

} // namespace
