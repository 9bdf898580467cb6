// Offline hive and disk-filter helpers: base blocks of hives made with hivexregedit repaired
// (mismatched sequence numbers, a stale checksum) and checked with hivexregedit --export; files
// that are no hive, too short or damaged left untouched; a hive loaded under HKLM\1111 and
// unloaded with its change written back, and a read-only load that never writes its file; the
// order of RawGate among the upper filters and the enable request.
#include "duplora/diskmodel/offline_hive.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/device.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/hive_writer.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

std::vector<uint8_t> ReadFile(const fs::path &path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}
void WriteFile(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The base block checksum as the format defines it: XOR of the 127 words before it, 0xFFFFFFFF
// stored as 0xFFFFFFFE.
uint32_t Checksum(const std::vector<uint8_t> &b) {
  uint32_t x = 0;
  for (size_t at = 0; at < 508; at += 4)
    x ^= plat::le32(b.data() + at);
  return x == 0xFFFFFFFFu ? 0xFFFFFFFEu : x;
}

std::string TestName() {
  return std::string("OfflineHive_") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class OfflineHive : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fixture::have_tool("hivexregedit"))
      GTEST_SKIP() << "hivexregedit is not installed";
    machine_.emplace(TestName(), std::vector<coretest::TestDisk>{}, 0.0);
    hive_ = machine_->dir() / "SOFTWARE";
    auto made = fixture::make_hive(hive_, "HKEY_LOCAL_MACHINE\\SOFTWARE",
                                   "Windows Registry Editor Version 5.00\r\n\r\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\"
                                   "CurrentVersion]\r\n"
                                   "\"CurrentVersion\"=\"6.1\"\r\n"
                                   "\"ProductName\"=\"Windows 7 Professional\"\r\n\r\n");
    ASSERT_TRUE(made.ok()) << made.error().text();
  }
  void TearDown() override { machine_.reset(); }

  // The hive with its sequence numbers set and, unless `fresh`, the checksum left stale.
  void SetSequences(uint32_t primary, uint32_t secondary, bool fresh = false) {
    std::vector<uint8_t> b = ReadFile(hive_);
    plat::put_le32(b.data() + 4, primary);
    plat::put_le32(b.data() + 8, secondary);
    if (fresh)
      plat::put_le32(b.data() + 508, Checksum(b));
    WriteFile(hive_, b);
  }
  // hivexregedit --export of the hive: its exit status and output.
  fixture::ToolRun Export() const {
    return fixture::run_tool({"hivexregedit", "--export", hive_.string(), "\\"});
  }

  std::optional<coretest::MachineScope> machine_;
  fs::path hive_;
};

TEST_F(OfflineHive, MismatchedSequenceNumbersTakeTheLargerOneAndAFreshChecksum) {
  SetSequences(5, 7);
  ASSERT_NE(Export().status, 0) << "hivex refuses the stale checksum";
  const std::vector<uint8_t> before = ReadFile(hive_);
  EXPECT_EQ(RepairHiveBaseBlock(hive_.string()), 1);
  const std::vector<uint8_t> after = ReadFile(hive_);
  EXPECT_EQ(plat::le32(after.data() + 4), 7u);
  EXPECT_EQ(plat::le32(after.data() + 8), 7u);
  EXPECT_EQ(plat::le32(after.data() + 508), Checksum(after));
  // Only the sequence numbers and the checksum changed.
  for (size_t i = 0; i < after.size(); ++i) {
    if ((i < 4 || i >= 12) && (i < 508 || i >= 512)) {
      ASSERT_EQ(after[i], before[i]) << i;
    }
  }
  const fixture::ToolRun run = Export();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"ProductName\""), std::string::npos) << run.output;
}

TEST_F(OfflineHive, FilesThatNeedNoRepairOrCannotTakeOneAreNotWritten) {
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> make;
    int answer;
  };
  const std::vector<uint8_t> clean = ReadFile(hive_);
  for (const Case &c : {
           Case{"equal numbers, even with a stale checksum",
                [](auto &b) { plat::put_le32(b.data() + 508, 0x12345678); }, 1},
           Case{"1,023 bytes", [](auto &b) { b.resize(1023); }, 0},
           Case{"no hive",
                [](auto &b) {
                  std::memcpy(b.data(), "xxxx", 4);
                  plat::put_le32(b.data() + 4, 9);
                },
                0},
           Case{"damaged bins",
                [](auto &b) {
                  plat::put_le32(b.data() + 4, 9);
                  std::memset(b.data() + 4096 + 32, 0x5A, 64);
                },
                0},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = clean;
    c.make(b);
    WriteFile(hive_, b);
    EXPECT_EQ(RepairHiveBaseBlock(hive_.string()), c.answer);
    EXPECT_EQ(ReadFile(hive_), b);
  }
  // A short file is left alone and its load is still tried, and fails.
  std::vector<uint8_t> b = clean;
  b.resize(1023);
  WriteFile(hive_, b);
  EXPECT_EQ(LoadHiveFile(hive_.string()), 0);
  EXPECT_EQ(ReadFile(hive_), b);
  EXPECT_EQ(RepairHiveBaseBlock((machine_->dir() / "missing").string()), 0);
}

TEST_F(OfflineHive, AChecksumOfAllOnesIsStoredAsFFFFFFFE) {
  // A word of the base block's reserved area chosen so the XOR comes out as 0xFFFFFFFF once the
  // sequence numbers are equal.
  std::vector<uint8_t> b = ReadFile(hive_);
  plat::put_le32(b.data() + 4, 3);
  plat::put_le32(b.data() + 8, 3);
  plat::put_le32(b.data() + 0xB0, 0);
  uint32_t x = 0;
  for (size_t at = 0; at < 508; at += 4)
    x ^= plat::le32(b.data() + at);
  plat::put_le32(b.data() + 0xB0, x ^ 0xFFFFFFFFu);
  plat::put_le32(b.data() + 8, 2);
  WriteFile(hive_, b);
  EXPECT_EQ(RepairHiveBaseBlock(hive_.string()), 1);
  EXPECT_EQ(plat::le32(ReadFile(hive_).data() + 508), 0xFFFFFFFEu);
}

TEST_F(OfflineHive, LoadedHiveIsEditedAndWrittenBackAtUnload) {
  SetSequences(5, 7);
  ASSERT_EQ(LoadHiveFile(hive_.string()), 1);
  EXPECT_EQ(LoadHiveFile(hive_.string()), 0) << "one hive at a time";
  {
    auto key = Key::open(Root::LocalMachine, "1111\\Microsoft\\Windows NT\\CurrentVersion",
                         plat::registry::Access::ReadWrite);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->get_string("CurrentVersion").value_or(""), "6.1");
    ASSERT_TRUE(key->set_string("EditionID", "Professional").ok());
  }
  EXPECT_EQ(UnloadHiveFile(), 1);
  EXPECT_EQ(UnloadHiveFile(), 0) << "nothing loaded";
  const fixture::ToolRun run = Export();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\"EditionID\""), std::string::npos) << run.output;
}

TEST_F(OfflineHive, AHiveOnlyReadIsNeverWrittenEvenWhenItNeedsRepair) {
  SetSequences(5, 7);
  const std::vector<uint8_t> before = ReadFile(hive_);
  ASSERT_EQ(LoadHiveFileForReading(hive_.string()), 1);
  EXPECT_EQ(Key::open(Root::LocalMachine, "1111\\Microsoft\\Windows NT\\CurrentVersion")
                ->get_string("ProductName")
                .value_or(""),
            "Windows 7 Professional");
  EXPECT_EQ(UnloadHiveFile(), 1);
  EXPECT_EQ(ReadFile(hive_), before);
  // The version of that Windows, read the same way.
  EXPECT_EQ(GetWindowsVersionOfDrive(hive_.string()), 4);
  EXPECT_EQ(ReadFile(hive_), before);
  EXPECT_FALSE(Key::open(Root::LocalMachine, "1111").ok());
}

// The repaired copy of a hive only read lies in a folder of its own under the shared temporary
// folder: a name nobody could guess and prepare, readable by its owner alone. Folders and links
// others made there beforehand are neither used nor followed.
TEST_F(OfflineHive, TheCopyOfAHiveOnlyReadIsPrivate) {
  SetSequences(5, 7);
  const fs::path temp = machine_->dir() / "shared-temp";
  const fs::path victim = machine_->dir() / "victim";
  fs::create_directories(temp);
  fs::create_directories(victim);
  for (int i = 0; i < 64; ++i)
    fs::create_directory_symlink(
        victim, temp / ("duplora-hive-" + std::to_string(getpid()) + "-" + std::to_string(i)));
  const char *was = std::getenv("TMPDIR");
  const std::string saved = was ? was : "";
  setenv("TMPDIR", temp.c_str(), 1);
  const int loaded = LoadHiveFileForReading(hive_.string());
  std::vector<fs::path> made;
  for (const auto &e : fs::directory_iterator(temp))
    if (!e.is_symlink())
      made.push_back(e.path());
  if (was)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_EQ(loaded, 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(fs::status(made[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(made[0] / "SOFTWARE"));
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_EQ(UnloadHiveFile(), 1);
  EXPECT_FALSE(fs::exists(made[0]));
}

// Stands in for the outside driver: answers its enable request and remembers the disks.
class FakeRawGate : public plat::device::Driver {
public:
  std::optional<plat::device::Answer> control(const plat::device::Target &target, uint32_t code,
                                              std::span<const uint8_t> input,
                                              std::span<uint8_t>) override {
    if (code != IOCTL_ENABLE_RAWGATE)
      return std::nullopt;
    std::lock_guard lock(mutex);
    disks.push_back(target.disk);
    inputs.emplace_back(input.begin(), input.end());
    return plat::device::Answer(0u);
  }
  std::mutex mutex;
  std::vector<int> disks;
  std::vector<std::vector<uint8_t>> inputs;
};

class RawGateFilter : public ::testing::Test {
protected:
  void SetUp() override {
    machine_.emplace(std::string("RawGateFilter_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     std::vector<coretest::TestDisk>{coretest::TestDisk{}, coretest::TestDisk{}},
                     0.0);
    plat::set_handler([this](const plat::Question &q) -> std::optional<plat::Answer> {
      boxes.push_back(q.text);
      return std::nullopt;
    });
  }
  void TearDown() override {
    plat::set_handler({});
    machine_.reset();
  }
  static void Filters(const std::vector<std::string> &names) {
    auto key = Key::create(Root::LocalMachine, plat::device::kDiskClassKey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_multi_string("UpperFilters", names).ok());
  }
  static std::vector<std::string> FilterList() {
    auto key = Key::open(Root::LocalMachine, plat::device::kDiskClassKey);
    auto list = key ? key->get_multi_string("UpperFilters")
                    : plat::Result<std::vector<std::string>>(key.error());
    return list ? *list : std::vector<std::string>{};
  }

  std::optional<coretest::MachineScope> machine_;
  std::vector<std::string> boxes;
};

TEST_F(RawGateFilter, OrderIsCheckedAndAMisplacedEntryMovedBehindPartMgr) {
  struct Case {
    std::vector<std::string> before, after;
    int answer;
    std::vector<std::string> boxes;
  };
  for (const Case &c : {
           Case{{"PartMgr", "rawgate"}, {"PartMgr", "rawgate"}, 1, {}},
           Case{{"partmgr", "RawGate", "VolGuard"}, {"partmgr", "RawGate", "VolGuard"}, 1, {}},
           Case{{"rawgate", "PartMgr"}, {"PartMgr", "rawgate"}, 0, {"ReBoot!"}},
           Case{{"PartMgr", "VolGuard", "RAWGATE"},
                {"PartMgr", "rawgate", "VolGuard"},
                0,
                {"ReBoot!"}},
           Case{{"PartMgr"}, {"PartMgr"}, 0, {"RawGateがありません!"}},
           // The name inside another entry is no entry.
           Case{{"PartMgr", "xrawgate"}, {"PartMgr", "xrawgate"}, 0, {"RawGateがありません!"}},
           Case{{"rawgate", "VolGuard"}, {"rawgate", "VolGuard"}, 0, {"PartMgrがありません!"}},
       }) {
    SCOPED_TRACE(c.before.front() + " ... " + c.before.back());
    Filters(c.before);
    boxes.clear();
    EXPECT_EQ(CheckRawGateFilterOrder(), c.answer);
    EXPECT_EQ(FilterList(), c.after);
    EXPECT_EQ(boxes, c.boxes);
  }
}

TEST_F(RawGateFilter, EntriesAreFoundByTheirByteOffset) {
  Filters({"VolGuard", "PartMgr", "rawgate"});
  // "VolGuard" and its terminator are 18 bytes, "PartMgr" and its terminator 16.
  EXPECT_EQ(FindPartMgrFilter(), 18);
  EXPECT_EQ(FindRawGateFilter(), 34);
  // An entry that starts beyond the first 240 bytes is not found; a value longer than 256
  // bytes cannot be read at all.
  Filters({std::string(119, 'a'), "x"});
  EXPECT_EQ(FindUpperFilterEntry(u"x"), -1);
  Filters({std::string(118, 'a'), "x"});
  EXPECT_EQ(FindUpperFilterEntry(u"x"), 238);
  Filters({"PartMgr", "rawgate", std::string(120, 'a')});
  EXPECT_EQ(FindRawGateFilter(), -1);
  ASSERT_TRUE(
      Key::open(Root::LocalMachine, plat::device::kDiskClassKey, plat::registry::Access::ReadWrite)
          ->delete_value("UpperFilters")
          .ok());
  EXPECT_EQ(FindPartMgrFilter(), -1);
  EXPECT_EQ(InsertRawGateFilter(), 0);
  EXPECT_EQ(RemoveRawGateFilter(), 0);
}

TEST_F(RawGateFilter, TheDriverIsToldTheTargetDisk) {
  // The driver sits in the disk's stack through the upper filters.
  Filters({"PartMgr", "rawgate"});
  auto driver = std::make_shared<FakeRawGate>();
  plat::device::load_driver("rawgate", driver);
  EXPECT_EQ(NotifyRawGate(0x101), 1) << "the disk number is taken from the low byte";
  EXPECT_EQ(NotifyRawGate(7), 0) << "no such disk";
  plat::device::unload_driver("rawgate");
  ASSERT_EQ(driver->disks, (std::vector<int>{1}));
  EXPECT_EQ(driver->inputs.front(), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(NotifyRawGate(1), 0) << "without the driver nobody takes the request";
}

} // namespace
