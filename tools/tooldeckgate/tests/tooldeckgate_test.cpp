// Tests of the launcher-use count: which product keys count, rights, and a C caller.
#include "tools/tooldeckgate/tooldeckgate.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

using plat::registry::Key;
using plat::registry::Root;

// Runs the launcher-use count against a fresh machine folder whose registry the tests fill
// themselves. SetUp turns the administrator override on, so tests can create product keys through
// Product and Set before comparing fnToolDeckGate with a worked-out count. The last test asks a
// separate C program for the same count, with DUPLORA_MACHINE naming the folder.
class ToolDeckGateTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("tooldeckgate_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    plat::Machine machine;
    machine.time_scale = 0;
    ASSERT_TRUE(fixture::write_machine_folder(dir_, machine).ok());
    on_.emplace(dir_);
    plat::registry::set_admin_override(true);
  }
  void TearDown() override {
    // The override is not a member of the fixture, so it has to be cleared by hand; otherwise the
    // last value a test set would outlive it.
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }

  // Asking again for the same name must give the existing key, since the nested case below calls
  // this twice for "Duplora".
  Key Product(const std::string &name) {
    auto key = Key::create(Root::LocalMachine, "SOFTWARE\\Pellucor\\" + name);
    EXPECT_TRUE(key.ok());
    return std::move(key).value();
  }
  void Set(const std::string &product, uint32_t type, std::vector<uint8_t> bytes) {
    ASSERT_TRUE(Product(product).set_value("UseToolDeck", type, bytes).ok());
  }

  std::filesystem::path dir_;
  std::optional<fixture::OnMachine> on_;
};

TEST_F(ToolDeckGateTest, NoMakerKeyCountsNothing) { EXPECT_EQ(fnToolDeckGate(), 0); }

TEST_F(ToolDeckGateTest, CountsOnlyValuesThatReadAsOne) {
  using namespace plat::registry;
  ASSERT_TRUE(Product("Duplora").set_dword("UseToolDeck", 1).ok());
  ASSERT_TRUE(Product("Sorvane").set_dword("usetooldeck", 1).ok());
  ASSERT_TRUE(Product("Two").set_dword("UseToolDeck", 2).ok());
  ASSERT_TRUE(Product("Text").set_string("UseToolDeck", "1").ok());
  ASSERT_TRUE(Product("Qword").set_qword("UseToolDeck", 1).ok());
  Set("Byte", kRegBinary, {1});              // any type of up to 4 bytes counts when it reads 1
  Set("HighByte", kRegBinary, {0, 0, 0, 1}); // 0x01000000
  Set("Empty", kRegBinary, {});
  Product("NoValue");
  ASSERT_TRUE(Product("Duplora").create_subkey("Nested").value().set_dword("UseToolDeck", 1).ok());
  // Duplora, Sorvane and Byte count. Two reads 2, Text begins with character code 0x31, Qword is
  // longer than 4 bytes, Empty leaves the zeroed buffer at 0, NoValue has no value to query, and
  // Nested lies below the level that is enumerated.
  EXPECT_EQ(fnToolDeckGate(), 3);
}

TEST_F(ToolDeckGateTest, WithoutAdministratorRightsNothingOpens) {
  ASSERT_TRUE(Product("Duplora").set_dword("UseToolDeck", 1).ok());
  // Rights go only after the key is written, so the 0 comes from the refused full-access open and
  // not from a missing product.
  plat::registry::set_admin_override(false);
  EXPECT_EQ(fnToolDeckGate(), 0);
}

TEST_F(ToolDeckGateTest, ClassHasNoBehaviour) {
  CToolDeckGate a;
  CToolDeckGate b;
  EXPECT_EQ(&(a = b), &a);
}

TEST_F(ToolDeckGateTest, CProgramGetsTheCount) {
  ASSERT_TRUE(Product("Duplora").set_dword("UseToolDeck", 1).ok());
  ASSERT_TRUE(Product("Sorvane").set_dword("UseToolDeck", 1).ok());
  ASSERT_TRUE(Product("Other").set_dword("UseToolDeck", 0).ok());
  fixture::ToolOptions options;
  options.env = {{"DUPLORA_MACHINE", dir_.string()}};
  fixture::ToolRun run = fixture::run_tool({TOOLDECKGATE_C_CLIENT}, options);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "2\n");
}

} // namespace
