// Tests of the option values: defaults, bit merging, size conversion, string limits, keys.
#include "tools/duploraprefs/option_values.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"

namespace {

using plat::registry::Access;
using plat::registry::Key;
using plat::registry::Root;

// Gives each test a machine folder named after the test, so registry values written by one are not
// found by another and a default can be checked on a key that was never written.
class OptionValuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = fixture::fresh_dir(std::string("duploraprefs_") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    plat::Machine machine;
    machine.time_scale = 0;
    ASSERT_TRUE(fixture::write_machine_folder(dir, machine).ok());
    // The folder must be fully written before the machine is entered, hence the optional that is
    // filled only here.
    on_.emplace(dir);
  }
  void TearDown() override {
    // The rights override is global to the process: left in place, a test that turned it off would
    // make later tests' writes under LocalMachine fail.
    plat::registry::set_admin_override(std::nullopt);
    on_.reset();
  }

  // Creating also opens a key that is already there, so tests can call this before or after the
  // writers. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  Key Options(Root root = Root::LocalMachine) {
    auto key = Key::create(root, kOptionsKey);
    EXPECT_TRUE(key.ok());
    return std::move(key).value();
  }

  std::optional<fixture::OnMachine> on_;
};

TEST_F(OptionValuesTest, WritersCreateTheKeyUnderEitherRoot) {
  EXPECT_EQ(WriteOptionDword(Root::CurrentUser, "WelcomeReel", 1), 1);
  EXPECT_EQ(WriteOptionString("Log_Path", "D:\\ログ"), 1);
  EXPECT_EQ(ReadOptionDword(Root::CurrentUser, "WelcomeReel"), 1u);
  // The same name under the other root stays missing: the two roots are read separately, with no
  // fallback from one to the other.
  EXPECT_FALSE(ReadOptionDword(Root::LocalMachine, "WelcomeReel"));
  auto raw = Options().query_value("Log_Path");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->type, plat::registry::kRegSz);
  EXPECT_EQ(raw->data.size(), 6u * 2); // five units and the terminating zero
  EXPECT_EQ(ReadOptionString("Log_Path"), "D:\\ログ");
}

TEST_F(OptionValuesTest, WritesUnderLocalMachineNeedAdministratorRights) {
  // With rights denied both LocalMachine writers return 0, while WriteWelcomeReel still succeeds
  // because it writes under CurrentUser.
  plat::registry::set_admin_override(false);
  EXPECT_EQ(WriteOptionDword(Root::LocalMachine, "CustomSet", 2), 0);
  EXPECT_EQ(WriteOptionString("OutputPath", "C:\\x.qvf"), 0);
  EXPECT_EQ(WriteWelcomeReel(true), 1);
}

TEST_F(OptionValuesTest, OptionSetKeepsTheBitsItDoesNotOwn) {
  // Nothing is stored yet, so this is the default. The first bit stored is merged into it, giving
  // 0x10 | 0x01 = 0x11, and the default bit is not lost.
  EXPECT_EQ(ReadOptionSet(), 0x10u);
  ASSERT_EQ(StoreOptionSetBit(kOptionSetEwfProtection, true), 1);
  EXPECT_EQ(ReadOptionSet(), 0x11u);
  // The other page reads the stored value again, so both changes survive one run of the tool.
  ASSERT_EQ(StoreOptionSetBit(kOptionSetWriteSettingsFile, true), 1);
  EXPECT_EQ(ReadOptionSet(), 0x15u);

  // Clearing bit 0x01 of 0x4005 leaves 0x4004. The unknown bit 0x4000 survives, and the default
  // 0x10 is not mixed in once a value exists.
  ASSERT_TRUE(Options().set_dword("OptionSet", 0x4005).ok());
  ASSERT_EQ(StoreOptionSetBit(kOptionSetEwfProtection, false), 1);
  EXPECT_EQ(ReadOptionSet(), 0x4004u);
  // A value of another type reads as missing.
  ASSERT_TRUE(Options().set_string("OptionSet", "5").ok());
  EXPECT_EQ(ReadOptionSet(), 0x10u);
}

// MiB are rounded up to whole GiB and held between 1 and 100, with 4 for a missing value: 1025 MiB
// gives 2, and 204800 MiB (200 GiB) gives 100. The largest value guards the rounding: adding 1023
// to it in 32 bits would wrap to 1022 and end at 1 instead of 100.
TEST_F(OptionValuesTest, TemporaryFileSizeInWholeGiB) {
  struct Case {
    std::optional<uint32_t> mib;
    int gib;
  } cases[] = {{std::nullopt, 4}, {0, 1},        {1024, 1},        {1025, 2},
               {4096, 4},         {204800, 100}, {0xFFFFFFFF, 100}};
  for (const Case &c : cases)
    EXPECT_EQ(EwfTempSizeToGiB(c.mib), c.gib) << c.mib.value_or(12345);
  // The way back applies the same limits before multiplying: 150 becomes 100 × 1024 = 102400, and
  // 0 becomes 1 × 1024.
  EXPECT_EQ(EwfTempSizeFromGiB(4), 4096u);
  EXPECT_EQ(EwfTempSizeFromGiB(0), 1024u);
  EXPECT_EQ(EwfTempSizeFromGiB(150), 102400u);

  EXPECT_EQ(ReadEwfTempSizeGiB(), 4);
  ASSERT_TRUE(Options().set_dword("Ewftempsize", 1025).ok());
  EXPECT_EQ(ReadEwfTempSizeGiB(), 2);
  EXPECT_EQ(ReadCustomSet(), 0u);
  ASSERT_TRUE(Options().set_dword("CustomSet", 3).ok());
  EXPECT_EQ(ReadCustomSet(), 3u);
}

// The limit is 260 characters. A stored text of 261 is dropped whole, not cut, and an empty one
// counts as missing too, so both give the default.
TEST_F(OptionValuesTest, StringsLongerThanTheBufferReadAsMissing) {
  const std::string tool = "E:\\Program Files\\Pellucor\\DuploraPrefs.exe";
  // The output file sits beside the tool, but the log folder takes only the drive from the tool's
  // path.
  EXPECT_EQ(DefaultOutputPath(tool), "E:\\Program Files\\Pellucor\\DuploraCfg.qvf");
  EXPECT_EQ(DefaultLogFolder(tool), "E:\\ProgramData\\Pellucor\\Duplora\\Log");
  EXPECT_EQ(ReadOutputPath(tool), DefaultOutputPath(tool));

  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {{"", false},
               {std::string(260, 'l'), true},
               {std::string(261, 'l'), false},
               {std::string(3000, 'l'), false},
               {"F:\\Logs", true}};
  for (const Case &c : cases) {
    ASSERT_TRUE(Options().set_string("Log_Path", c.stored).ok());
    EXPECT_EQ(ReadLogPath(tool), c.kept ? c.stored : DefaultLogFolder(tool)) << c.stored.size();
  }
  // The install path has no default to fall back on, so a missing value gives an empty optional.
  EXPECT_FALSE(ReadInstallPath());
  ASSERT_TRUE(Options().set_string("Install_Path", std::string(260, 'i')).ok());
  EXPECT_EQ(ReadInstallPath(), std::string(260, 'i'));
}

// Only a DWORD of exactly 1 counts as shown: 2 does not, nor does the string "1".
TEST_F(OptionValuesTest, IntroductionShownOnlyForOne) {
  EXPECT_FALSE(ReadWelcomeReelShown());
  Key user = Options(Root::CurrentUser);
  struct Case {
    uint32_t value;
    bool shown;
  } cases[] = {{1, true}, {0, false}, {2, false}};
  for (const Case &c : cases) {
    ASSERT_TRUE(user.set_dword("WelcomeReel", c.value).ok());
    EXPECT_EQ(ReadWelcomeReelShown(), c.shown) << c.value;
  }
  ASSERT_TRUE(user.set_string("WelcomeReel", "1").ok());
  EXPECT_FALSE(ReadWelcomeReelShown());
  // Writing false stores a 0 over the string instead of deleting the value; the fallback of 7
  // would expose a missing one.
  ASSERT_EQ(WriteWelcomeReel(false), 1);
  EXPECT_EQ(user.get_dword("WelcomeReel").value_or(7), 0u);
  EXPECT_FALSE(Options().get_dword("WelcomeReel").ok());
}

// A listener waiting on the refresh event is woken, and finds the value already written.
TEST_F(OptionValuesTest, NotificationValueThenRefreshPulse) {
  auto listener = plat::NamedEvent::create(kOptionsRefreshEvent, true, false, true);
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  std::atomic<uint32_t> woke{0}, seen{0};
  std::thread waiter([&] {
    woke = listener->wait(10000);
    // Read right after waking, so seeing 14 proves the value was written before the pulse. The
    // fallback 0 makes a missing value fail the check.
    seen = Options().get_dword("NotifyInformation").value_or(0);
  });
  NotifyOptionsChanged();
  // Both atomics are final only after the join, so the checks come after it.
  waiter.join();
  EXPECT_EQ(woke.load(), plat::kWaitObject0);
  EXPECT_EQ(seen.load(), 14u);
  EXPECT_EQ(listener->wait(0), plat::kWaitTimeout) << "a pulse leaves the event reset";
}

} // namespace
