// The protection record made durable: IOCTL_CHANGE_CONFIG writes it to the named sector and,
// for the protected system volume, into the SYSTEM hive and the record file on the disk below
// the overlay, where hivexregedit and ntfscat read it.
#include <unistd.h>

#include "drivers/volguard/tests/volguard_rig.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/tests/hive_test_util.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace vgtest {
namespace {

using namespace volguard;
using hivetest::Bytes;

const char *const kParams = "\\ControlSet001\\Services\\volguard\\Parameters";

Bytes Record(uint8_t seed, uint8_t registry_byte) {
  Bytes r(512);
  for (size_t i = 0; i < r.size(); ++i)
    r[i] = uint8_t(i * 7 + seed);
  r[102] = 'C';
  r[105] = registry_byte;
  return r;
}

std::vector<uint8_t> Request(uint64_t start, const Bytes &record) {
  std::vector<uint8_t> r(8);
  PutLe64(r, 0, start);
  r.insert(r.end(), record.begin(), record.end());
  return r;
}

TEST(VolGuardChangeConfig, Lengths) {
  Rig rig("vg_change_config_lengths");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const uint32_t bad = plat::kInvalidFunction;
  const Bytes record = Record(3, 0);
  std::vector<uint8_t> shorter = Request(30000, record);
  shorter.pop_back();
  struct Case {
    const char *name;
    std::vector<uint8_t> input;
    uint32_t error;
  };
  const Case cases[] = {
      {"none", {}, bad},
      {"start only", Request(30000, {}), bad},
      {"one byte short", shorter, bad},
      {"sector 0", Request(0, record), plat::kInvalidParameter},
      {"past the disk", Request(Rig::kDiskSectors, record), bad},
      {"far past the disk", Request(~0ull, record), bad},
      // Not the protected disk: the sector only.
      {"written", Request(30000, record), 0},
  };
  auto disk = Rig::Open(0);
  for (const Case &c : cases) {
    std::vector<uint8_t> none;
    auto got = disk.control(IOCTL_CHANGE_CONFIG, c.input, none);
    if (c.error == 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, 0u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().code, c.error) << c.name;
    }
  }
  EXPECT_EQ(rig.image(0, 30000, 1), record);
  EXPECT_EQ(rig.image(0, 30001, 1), PatternRun(0, 30001, 1));
  // A longer input carries nothing more.
  std::vector<uint8_t> longer = Request(30002, Record(9, 0));
  longer.resize(longer.size() + 100, 0xAB);
  std::vector<uint8_t> none;
  ASSERT_TRUE(disk.control(IOCTL_CHANGE_CONFIG, longer, none).ok());
  EXPECT_EQ(rig.image(0, 30002, 1), Record(9, 0));
  EXPECT_EQ(rig.image(0, 30003, 1), PatternRun(0, 30003, 1));
}

class ChangeConfigHive : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    bool skip = false;
    system_ = hivetest::make_hive("vg_change_config_system", "HKEY_LOCAL_MACHINE\\SYSTEM",
                                  hivetest::system_reg(), &why, &skip);
    if (system_.empty()) {
      if (skip)
        GTEST_SKIP() << why;
      FAIL() << why;
    }
    // A machine of its own for each test: the live registry's keys stay with it.
    rig_ = std::make_unique<Rig>(std::string("vg_change_config_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fixture::VolumeContent content;
    content.kind = fixture::FsKind::Ntfs;
    content.label = "SYSTEM";
    auto text = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
    content.entries = {
        fixture::file_entry("Windows/System32/config/SYSTEM", text(system_)),
        fixture::file_entry("Windows/System32/config/SOFTWARE", text(system_)),
        fixture::file_entry("Windows/System32/Vantrel.cfg", std::string(600, 'v')),
    };
    const fs::path volume = rig_->dir() / "volume.img";
    auto made = fixture::make_volume_file(volume, kLength * kSector, kSector, start_, content);
    if (!made.ok()) {
      if (made.error().code == plat::kNotSupported)
        GTEST_SKIP() << made.error().text();
      FAIL() << made.error().text();
    }
    ASSERT_TRUE(
        fixture::copy_into(volume, rig_->dir() / "d0.img", start_ * kSector, kLength * kSector)
            .ok());
    auto live =
        plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                    "SYSTEM\\ControlSet001\\Services\\volguard\\Parameters");
    ASSERT_TRUE(live.ok());
    ASSERT_EQ(rig_->load(), kStatusSuccess);
  }

  // A file of the volume as it is on the disk, below the overlay.
  Bytes Cat(const std::string &path) {
    const fs::path volume = rig_->dir() / "below.img";
    EXPECT_TRUE(fixture::extract_partition(rig_->dir() / "d0.img",
                                           {1, start_ * kSector, kLength * kSector}, volume)
                    .ok());
    auto run = fixture::run_tool({"ntfscat", volume.string(), path});
    EXPECT_EQ(run.status, 0) << run.output;
    return Bytes(run.output.begin(), run.output.end());
  }
  std::map<std::string, std::string> Exported() {
    std::map<std::string, std::string> keys;
    std::string out;
    EXPECT_TRUE(hivetest::export_hive(Cat("/Windows/System32/config/SYSTEM"), &keys, &out)) << out;
    return keys;
  }
  // The record on the named sector, in the hive's Parameters key alone (hivex reading the
  // edited hive whole) and over the start of the record file, whose tail is kept.
  void ExpectRecordBelow(const std::map<std::string, std::string> &before, const Bytes &record) {
    EXPECT_EQ(rig_->image(0, 30000, 1), record);
    const auto after = Exported();
    EXPECT_EQ(hivetest::changed_keys(before, after), std::vector<std::string>{kParams});
    EXPECT_NE(after.at(kParams).find(hivetest::export_line("ProtectorConfig", kRegBinary, record)),
              std::string::npos)
        << after.at(kParams);
    EXPECT_TRUE(hivetest::hivexsh_clean(Cat("/Windows/System32/config/SYSTEM")));
    const Bytes file = Cat("/Windows/System32/Vantrel.cfg");
    ASSERT_EQ(file.size(), 600u);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), file.begin()));
    EXPECT_EQ(std::string(file.begin() + 512, file.end()), std::string(88, 'v'));
  }
  plat::Result<uint32_t> Change(const Bytes &record) {
    auto disk = Rig::Open(0);
    std::vector<uint8_t> none;
    return disk.control(IOCTL_CHANGE_CONFIG, Request(30000, record), none);
  }

  // Where the volume with the hive files lies on disk 0.
  uint64_t start_ = kStart;
  Bytes system_;
  std::unique_ptr<Rig> rig_;
};

TEST_F(ChangeConfigHive, TheRecordReachesTheHiveBelowTheOverlay) {
  ASSERT_TRUE(rig_->enable(kModeMemory).ok());
  const auto before = Exported();
  const Bytes record = Record(5, 0);
  auto got = Change(record);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_NO_FATAL_FAILURE(ExpectRecordBelow(before, record));
  ASSERT_TRUE(rig_->flush().ok());
  EXPECT_NE(
      Exported().at(kParams).find(hivetest::export_line("ProtectorConfig", kRegBinary, record)),
      std::string::npos);
}

TEST_F(ChangeConfigHive, EditsThatCannotBeMadeAreReportedAndLeaveTheHiveWhole) {
  // Without protection, and with a registry byte that forbids it, the hive is not edited.
  const auto original = Exported();
  ASSERT_TRUE(Change(Record(1, 0)).ok());
  ASSERT_TRUE(rig_->enable(kModeMemory).ok());
  ASSERT_TRUE(Change(Record(2, 2)).ok());
  EXPECT_TRUE(hivetest::changed_keys(original, Exported()).empty());
  EXPECT_EQ(rig_->image(0, 30000, 1), Record(2, 2));

  // A control set whose hive key has no value to set: the request fails; the control set that
  // could be edited is, and the hive stays whole.
  ASSERT_TRUE(plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                          "SYSTEM\\ControlSet003\\Services\\volguard\\Parameters")
                  .ok());
  const Bytes record = Record(4, 1);
  auto failed = Change(record);
  ASSERT_FALSE(failed.ok());
  const auto after = Exported();
  EXPECT_EQ(hivetest::changed_keys(original, after), std::vector<std::string>{kParams});
  EXPECT_TRUE(hivetest::hivexsh_clean(Cat("/Windows/System32/config/SYSTEM")));

  // Failed writes below the overlay are reported too.
  rig_->write_machine(R"([{"op": "write", "first_lba": 2048, "last_lba": 18432, "error": 23}])");
  auto refused = Change(Record(6, 0));
  ASSERT_FALSE(refused.ok());
  rig_->write_machine("");
  ASSERT_TRUE(rig_->flush().ok());
}

// The registry byte 1 skips the edit of drive C's hive exactly while a write-protection product
// serves the SYSTEM hive from a copy of its own.
TEST_F(ChangeConfigHive, ARedirectedRegistryIsLeftAlone) {
  using plat::registry::Key;
  using plat::registry::Root;
  ASSERT_TRUE(rig_->enable(kModeMemory).ok());
  auto hivelist = Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\hivelist");
  ASSERT_TRUE(hivelist.ok());
  auto filter = Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\YxRegFlt");
  ASSERT_TRUE(filter.ok());
  struct Case {
    const char *name;
    std::string file; // the mounted copy's file; empty: none
    uint32_t excluded;
    char letter;
    bool edited;
  };
  const Case cases[] = {
      {"no copy", "", 0, 'C', true},
      {"virtual volume", "\\Device\\ZELKVIRVOL_1\\SYSTEM", 0, 'C', false},
      {"virtual volume, drive D", "\\Device\\ZELKVIRVOL_1\\SYSTEM", 0, 'D', true},
      {"temporary volume without exclusions", "\\Device\\TMPVVOLUME_1\\SYSTEM", 0, 'C', true},
      {"temporary volume with exclusions", "\\Device\\TMPVVOLUME_1\\SYSTEM", 2, 'C', false},
      {"too short a name", "\\Device\\ZELKVIRVOL", 0, 'C', true},
  };
  const std::string value = "\\REGISTRY\\MACHINE\\ZZZZZ_YX_SYSTEM";
  uint8_t seed = 10;
  for (const Case &c : cases) {
    if (c.file.empty()) {
      (void)hivelist->delete_value(value);
    } else {
      ASSERT_TRUE(hivelist->set_value(value, plat::registry::kRegSz, hivetest::wide(c.file)).ok());
    }
    std::vector<uint8_t> count(4);
    PutLe32(count, 0, c.excluded);
    ASSERT_TRUE(filter->set_value("ExcludeRegPathNum", plat::registry::kRegDword, count).ok());
    Bytes record = Record(++seed, 1);
    record[102] = uint8_t(c.letter);
    const auto before = Exported();
    auto got = Change(record);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    const auto after = Exported();
    EXPECT_EQ(hivetest::changed_keys(before, after),
              c.edited ? std::vector<std::string>{kParams} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(rig_->image(0, 30000, 1), record) << c.name;
  }
}

// Several volumes of disk 0 protected together, the hive files on the second one: volume 1 a
// small one before it, volume 2 the NTFS volume.
class ChangeConfigHiveTable : public ChangeConfigHive {
protected:
  static constexpr uint64_t kFirstStart = 2048, kFirstLength = 4096, kHiveStart = 8192;
  void SetUp() override {
    start_ = kHiveStart;
    ChangeConfigHive::SetUp();
  }
  struct Volume {
    uint64_t start, length;
    uint32_t data_start;
  };
  // The preparing requests and the enable of a table of the given volumes (clusters of 8).
  plat::Result<uint32_t> EnableTable(const std::vector<Volume> &volumes) {
    const uint32_t n = uint32_t(volumes.size());
    // The bitmaps' request: the count, every length, then the bitmaps one after the other.
    std::vector<uint8_t> count(4), bitmaps(4 + 4 * n), request(4);
    PutLe32(count, 0, n);
    PutLe32(bitmaps, 0, n);
    PutLe32(request, 0, n);
    for (uint32_t i = 0; i < n; ++i) {
      const Volume &v = volumes[i];
      const std::vector<uint8_t> bits(((v.length - v.data_start) / 8 + 7) / 8, 0xFF);
      PutLe32(bitmaps, 4 + 4 * i, uint32_t(bits.size()));
      bitmaps.insert(bitmaps.end(), bits.begin(), bits.end());
      std::vector<uint8_t> record(23);
      PutLe64(record, 0, v.start);
      PutLe64(record, 8, v.length);
      PutLe32(record, 16, v.data_start);
      record[20] = 8;
      record[21] = 5;
      record[22] = kModeMemory;
      request.insert(request.end(), record.begin(), record.end());
    }
    std::vector<uint8_t> list(10 + 12);
    PutLe32(list, 0, 1000);
    list[4] = 1;
    PutLe32(list, 6, 1);
    PutLe32(list, 10, uint32_t(kExtentBLength));
    PutLe64(list, 14, kExtentB);
    request.insert(request.end(), list.begin(), list.end());
    std::vector<uint8_t> page(256), answer(28);
    auto named = Rig::Open(1).control(IOCTL_SET_MULTDRIVER_EWFFILE_DISK, count, {});
    if (!named)
      return named;
    auto bitmap = Rig::Open(0).control(IOCTL_GET_MULTDRIVER_BITMAP, bitmaps, page);
    if (!bitmap)
      return bitmap;
    return Rig::Open(0).control(IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW, request, answer);
  }
  plat::Result<uint32_t> FlushTable() {
    return Rig::Open(0).control(IOCTL_MULTDRIVER_FLUSH_EWF_YXEN, {}, std::span<uint8_t>());
  }
};

TEST_F(ChangeConfigHiveTable, TheRecordReachesTheHiveOfTheVolumeThatHoldsIt) {
  const Volume first{kFirstStart, kFirstLength, 32}, hive{kHiveStart, kLength, 0};
  ASSERT_TRUE(EnableTable({first, hive}).ok());
  // The protected view of the first volume changes; below the overlay it stays as it was.
  ASSERT_TRUE(Rig::Open(0).write((kFirstStart + 40) * kSector, Filled(8, 0x5C)).ok());
  const auto before = Exported();
  const Bytes record = Record(7, 0);
  auto got = Change(record);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_NO_FATAL_FAILURE(ExpectRecordBelow(before, record));
  EXPECT_EQ(rig_->image(0, kFirstStart, uint32_t(kFirstLength)),
            PatternRun(0, kFirstStart, uint32_t(kFirstLength)))
      << "nothing of the first volume written below the overlay";
  ASSERT_TRUE(FlushTable().ok());
  EXPECT_EQ(rig_->image(0, kFirstStart + 40, 8), Filled(8, 0x5C));
  EXPECT_NE(
      Exported().at(kParams).find(hivetest::export_line("ProtectorConfig", kRegBinary, record)),
      std::string::npos);

  // A table whose volumes hold no hive files: the volume found before is no longer protected,
  // so nothing is edited and the request fails.
  ASSERT_TRUE(EnableTable({first}).ok());
  const auto kept = Exported();
  EXPECT_FALSE(Change(Record(8, 0)).ok());
  EXPECT_TRUE(hivetest::changed_keys(kept, Exported()).empty());
  ASSERT_TRUE(FlushTable().ok());
}

} // namespace
} // namespace vgtest
