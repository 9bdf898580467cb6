// RawGate enabling for removable targets (upper-filter check, the device request, its boxes)
// and the Windows PE test.
#include <gtest/gtest.h>

#include <mutex>

#include "libs/sectorkit/tests/sk_test_machine.h"
#include "platform/device.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "tools/mirrorwizard/clone_engine.h"
#include "tools/mirrorwizard/rawgate.h"

namespace {

namespace fs = std::filesystem;
using sktest::TestMachine;

// Stands in for the outside driver: answers the enabling request and remembers it.
class FakeRawGate : public plat::device::Driver {
public:
  // Answers just the enabling request; nullopt for any other code means this driver gives no
  // answer to it. The output span is ignored, so a test can look only at what was sent.
  std::optional<plat::device::Answer> control(const plat::device::Target &target, uint32_t code,
                                              std::span<const uint8_t> input,
                                              std::span<uint8_t>) override {
    if (code != IOCTL_ENABLE_RAWGATE)
      return std::nullopt;
    // One lock covers both lists, so entry i of inputs belongs to the disk in entry i of disks.
    std::lock_guard lock(mutex);
    disks.push_back(target.disk);
    inputs.emplace_back(input.begin(), input.end());
    // The request is recorded before it is refused, so a refused call still shows up in disks and
    // inputs.
    if (refuse)
      return plat::device::Answer(plat::fail(plat::kNotReady));
    return plat::device::Answer(0u);
  }
  std::mutex mutex;
  std::vector<int> disks;
  std::vector<std::vector<uint8_t>> inputs;
  // Read at every request, so a test can switch from success to failure between two calls.
  bool refuse = false;
};

// Disk 0 is a fixed disk and disk 1 a removable USB disk, both 1 MiB. Messages shown by the code
// under test are collected in boxes in the order they appear, and requests to the driver are
// collected in the fake.
class RawGate : public ::testing::Test {
protected:
  void SetUp() override {
    plat::registry::set_admin_override(true);
    m.add_blank(1 << 20);
    m.add_blank(1 << 20);
    m.disk(1).removable = true;
    m.disk(1).bus = plat::BusType::Usb;
    m.activate();
    driver = std::make_shared<FakeRawGate>();
    plat::device::load_driver("rawgate", driver);
    // The handler only notes the text and leaves the question unanswered; a test that needs a
    // particular answer installs its own.
    plat::set_handler([this](const plat::Question &q) -> std::optional<plat::Answer> {
      boxes.push_back(q.text);
      return std::nullopt;
    });
  }
  // The handler, the driver and the admin override are set outside the fixture object and must be
  // undone here. The handler captures this, so leaving it installed would let a later question
  // write into a destroyed fixture.
  void TearDown() override {
    plat::set_handler({});
    plat::device::unload_driver("rawgate");
    plat::registry::set_admin_override(std::nullopt);
  }
  // Replaces the whole UpperFilters list. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void Filters(const std::vector<std::string> &names) {
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           plat::device::kDiskClassKey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_multi_string("UpperFilters", names).ok());
  }

  TestMachine m{"mw_rawgate"};
  std::shared_ptr<FakeRawGate> driver;
  std::vector<std::string> boxes;
};

// No filter list is written here, yet no box appears: a fixed disk returns 1 before the filter
// check is reached.
TEST_F(RawGate, FixedTargetsAreLeftAlone) {
  EXPECT_EQ(EnableRawGateForDisk(0), 1);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(driver->disks.empty());
}

// The upper-case name shows that the filter comparison ignores case.
TEST_F(RawGate, RemovableTargetIsEnabledBehindPartMgr) {
  Filters({"PartMgr", "RAWGATE"});
  EXPECT_EQ(EnableRawGateForDisk(1), 1);
  EXPECT_TRUE(boxes.empty());
  // An ASSERT, because the next line reads inputs[0], which exists only if a request arrived.
  ASSERT_EQ(driver->disks, std::vector<int>{1});
  EXPECT_EQ(driver->inputs[0], (std::vector<uint8_t>{1, 0}));

  // The filter list is still valid, so this second call gets as far as the driver. Its kNotReady
  // comes back as the 21 in the box text, next to the disk number.
  driver->refuse = true;
  EXPECT_EQ(EnableRawGateForDisk(1), 0);
  EXPECT_EQ(boxes, std::vector<std::string>{"ディスク1 でRawGateを有効化できません。(21)"});
}

// The accepted order is PartMgr directly followed by rawgate. A further filter may come after the
// pair, but one between them is reported as a faulty list, and a missing name has its own message.
TEST_F(RawGate, FilterListChecks) {
  struct Case {
    std::vector<std::string> filters; // empty: no value at all
    const char *box;                  // null: accepted
  };
  // Added to a list that would otherwise pass, this long name makes the check report RawGate as
  // not found.
  const std::string longName(140, 'x');
  const Case cases[] = {
      {{}, "RawGateを検出できません。\nRawGateドライバを有効化できません。"},
      {{"PartMgr"}, "RawGateを検出できません。\nRawGateドライバを有効化できません。"},
      {{"rawgate"}, "PartMgrを検出できません。\nRawGateドライバを有効化できません。"},
      {{"rawgate", "PartMgr"},
       "UpperFiltersに不備があります。\nRawGateドライバを有効化できません。"},
      {{"PartMgr", "fvevol", "rawgate"},
       "UpperFiltersに不備があります。\nRawGateドライバを有効化できません。"},
      {{"PartMgr", "rawgate", longName},
       "RawGateを検出できません。\nRawGateドライバを有効化できません。"},
      {{"partmgr", "rawgate", "fvevol"}, nullptr},
  };
  for (const Case &c : cases) {
    boxes.clear();
    // The list of the previous case has to go first, or the case with no filters would be checked
    // against it. The result is dropped because the value may not exist yet.
    auto key = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                           plat::device::kDiskClassKey);
    ASSERT_TRUE(key.ok());
    (void)key->delete_value("UpperFilters");
    if (!c.filters.empty())
      Filters(c.filters);
    // The failure message names the case by its first filter; the empty list needs the guard
    // because it has no element 0.
    EXPECT_EQ(CheckRawGateFilter(), c.box ? 0 : 1) << (c.filters.empty() ? "" : c.filters[0]);
    EXPECT_EQ(boxes, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
  }
  EXPECT_TRUE(driver->disks.empty()) << "a failed check sends nothing";
}

TEST_F(RawGate, RefusingToGoOnWithoutItEndsTheCloneBeforeTheTarget) {
  // Replaces the fixture's handler: Yes/No questions are answered No, other boxes stay unanswered.
  plat::set_handler([this](const plat::Question &q) -> std::optional<plat::Answer> {
    boxes.push_back(q.text);
    return q.buttons == plat::Buttons::YesNo ? std::optional(plat::Answer::No) : std::nullopt;
  });
  // A known byte in the first 4096 bytes of the target lets the end of the test see whether the
  // clone wrote there.
  sktest::write_bytes(m.image(1), 0, std::vector<uint8_t>(4096, 0x5A));
  std::vector<CloneDiskRecord> table(2);
  for (uint8_t d = 0; d < 2; ++d) {
    table[d].diskNumber = d;
    table[d].bytesPerSector = 512;
    // 2048 sectors of 512 bytes are 1 MiB, the size of the blank disks made in SetUp.
    table[d].totalSectors = 2048;
  }
  CloneLog log;
  CloneJob job;
  job.log = &log;
  job.disks = table.data();
  job.diskCount = 2;
  job.targets[0] = 0x81;
  CloneDiskToDisk(&job);
  EXPECT_EQ(job.result, kCloneError);
  EXPECT_EQ(log.Text(), "クローンを中断します。(3)");
  // An ASSERT, since boxes[0] is read next. The filter message must come first; the text of the
  // second box is not checked.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], "RawGateを検出できません。\nRawGateドライバを有効化できません。");
  EXPECT_EQ(sktest::read_bytes(m.image(1), 0, 4096), std::vector<uint8_t>(4096, 0x5A));
}

TEST(WindowsPe, SystemFolderOnXWithWpeinit) {
  TestMachine m("mw_pe");
  m.folder_volume('X', "pe");
  fs::create_directories(m.dir() / "pe" / "Windows" / "System32");
  m.activate();
  EXPECT_EQ(IsRunningOnWindowsPE(), 0) << "no wpeinit.exe";
  // Written after activate() and after a first call that gave 0, so the test also requires the
  // answer to be looked up anew on each call.
  std::ofstream(m.dir() / "pe" / "Windows" / "System32" / "wpeinit.exe") << "MZ";
  EXPECT_EQ(IsRunningOnWindowsPE(), 1);

  TestMachine c("mw_not_pe");
  c.folder_volume('C', "sys");
  fs::create_directories(c.dir() / "sys" / "Windows" / "System32");
  std::ofstream(c.dir() / "sys" / "Windows" / "System32" / "wpeinit.exe") << "MZ";
  c.activate();
  EXPECT_EQ(IsRunningOnWindowsPE(), 0) << "the system folder is not on X:";
}

} // namespace
