// VolGuard's configuration requests: the protection tool's record written below the overlay,
// the start of the disk restored, and the boot-used flag of the temporary file's record.
#include <numeric>

#include "drivers/volguard/tests/volguard_rig.h"
#include "drivers/volguard/update_window.h"
#include "platform/bytes.h"

namespace vgtest {
namespace {

using namespace volguard;

std::string WriteFault(uint64_t first, uint64_t last) {
  return R"([{"op": "write", "first_lba": )" + std::to_string(first) + R"(, "last_lba": )" +
         std::to_string(last) + R"(, "error": 23}])";
}

std::vector<uint8_t> LastUserConfig(uint64_t start, size_t size = 8 + 1024) {
  std::vector<uint8_t> bytes(std::max<size_t>(size, 8));
  PutLe64(bytes, 0, start);
  for (size_t i = 8; i < bytes.size(); ++i)
    bytes[i] = uint8_t(i * 13 + 1);
  bytes.resize(size);
  return bytes;
}

TEST(VolGuardConfig, LengthsAndAnswers) {
  Rig rig("vg_config_lengths");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const uint32_t bad = plat::kInvalidFunction;
  struct Case {
    const char *name;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t error;
  };
  const Case cases[] = {
      {"record short", IOCTL_CHANGE_LASTUSER_CONFIG, LastUserConfig(30000, 1031), bad},
      {"record at sector 0", IOCTL_CHANGE_LASTUSER_CONFIG, LastUserConfig(0),
       plat::kInvalidParameter},
      {"record past the disk", IOCTL_CHANGE_LASTUSER_CONFIG, LastUserConfig(Rig::kDiskSectors - 2),
       bad},
      {"record", IOCTL_CHANGE_LASTUSER_CONFIG, LastUserConfig(30000), 0},
      {"disk start none", IOCTL_STOP_SHUTDOWN_PROTECT, {}, bad},
      {"disk start short", IOCTL_STOP_SHUTDOWN_PROTECT, std::vector<uint8_t>(511), bad},
      {"disk start without protection", IOCTL_STOP_SHUTDOWN_PROTECT, std::vector<uint8_t>(512), 0},
      {"record flag without protection", IOCTL_CLEAR_OVERLAY_RECORD_FLAG, {}, 0},
  };
  auto disk = Rig::Open(0);
  for (const Case &c : cases) {
    std::vector<uint8_t> none;
    auto got = disk.control(c.code, c.input, none);
    if (c.error == 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, 0u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().code, c.error) << c.name;
    }
  }
  // The record went whole to three sectors, the rest of the third zeroed; nothing after it.
  const std::vector<uint8_t> input = LastUserConfig(30000);
  std::vector<uint8_t> expected(input.begin() + 8, input.end());
  expected.resize(3 * kSector, 0);
  EXPECT_EQ(rig.image(0, 30000, 3), expected);
  EXPECT_EQ(rig.image(0, 30003, 1), PatternRun(0, 30003, 1));
}

TEST(VolGuardConfig, TheRecordGoesBelowTheOverlayAndAFailedWriteIsReported) {
  Rig rig("vg_config_below");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(kModeMemory).ok());
  auto disk = Rig::Open(0);
  std::vector<uint8_t> none;
  // A record inside the protected volume reaches the disk, not the overlay.
  const uint64_t inside = ClusterSector(3);
  ASSERT_TRUE(disk.control(IOCTL_CHANGE_LASTUSER_CONFIG, LastUserConfig(inside), none).ok());
  const std::vector<uint8_t> input = LastUserConfig(inside);
  EXPECT_TRUE(std::equal(input.begin() + 8, input.end(), rig.image(0, inside, 2).begin()));
  // The start of the disk is restored below the overlay too.
  const std::vector<uint8_t> start = Filled(2, 0x5A);
  ASSERT_TRUE(disk.control(IOCTL_STOP_SHUTDOWN_PROTECT, start, none).ok());
  EXPECT_EQ(rig.image(0, 0, 2), start);
  EXPECT_EQ(rig.image(0, 2, 1), PatternRun(0, 2, 1));

  rig.write_machine(WriteFault(0, 40));
  auto faulty = Rig::Open(0);
  auto refused = faulty.control(IOCTL_STOP_SHUTDOWN_PROTECT, start, none);
  ASSERT_FALSE(refused.ok());
  auto failed = faulty.control(IOCTL_CHANGE_LASTUSER_CONFIG, LastUserConfig(30), none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, plat::kInvalidFunction);
  rig.write_machine("");
  ASSERT_TRUE(rig.flush().ok());
}

// The temporary file's first sector carries a record in use (byte 104 set): the request and the
// end of a hard-disk-mode flush clear its boot-used flag and keep its checksum right.
TEST(VolGuardConfig, TheBootUsedFlagIsCleared) {
  Rig rig("vg_config_flag");
  std::array<uint8_t, kConfigRecordBytes> record{};
  std::iota(record.begin(), record.begin() + 100, uint8_t(1));
  record[104] = 1;
  record[106] = 1;
  SetConfigChecksum(record);
  {
    std::fstream image(rig.dir() / "d1.img", std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(std::streamoff(kExtentA * kSector));
    image.write(reinterpret_cast<const char *>(record.data()), std::streamsize(record.size()));
  }
  rig.write_machine("");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(kModeHardDisk).ok());
  auto disk = Rig::Open(0);
  std::vector<uint8_t> none;
  ASSERT_TRUE(disk.control(IOCTL_CLEAR_OVERLAY_RECORD_FLAG, {}, none).ok());
  std::vector<uint8_t> first = rig.image(1, kExtentA, 1);
  EXPECT_EQ(first[106], 0);
  EXPECT_EQ(first[104], 1);
  EXPECT_EQ(plat::le32(first.data() + 508),
            ConfigChecksum(std::span<const uint8_t, kConfigRecordBytes>(first.data(), 512)));

  // Set again, then the flush of the hard-disk mode clears it.
  record[106] = 1;
  SetConfigChecksum(record);
  {
    std::fstream image(rig.dir() / "d1.img", std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(std::streamoff(kExtentA * kSector));
    image.write(reinterpret_cast<const char *>(record.data()), std::streamsize(record.size()));
  }
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(1, kExtentA, 1)[106], 0);
}

// Under the shutdown protection (a protector record of type 2 with its shutdown flag) a
// hard-disk-mode enable marks the temporary file's record as used, so that the next boot takes
// the overlay over; the other protections and modes leave the record as it was.
TEST(VolGuardConfig, TheShutdownProtectionMarksTheRecordAtEnable) {
  struct Case {
    const char *name;
    uint8_t type, shutdown, mode;
    uint8_t flag;
  };
  const Case cases[] = {
      {"shutdown protection, hard-disk mode", 2, 1, kModeHardDisk, 1},
      {"boot protection, hard-disk mode", 2, 0, kModeHardDisk, 0},
      {"native protection, hard-disk mode", 1, 1, kModeHardDisk, 0},
      {"shutdown protection, memory mode", 2, 1, kModeMemory, 0},
  };
  for (const Case &c : cases) {
    Rig rig(std::string("vg_config_mark_") + char('a' + (&c - cases)));
    std::array<uint8_t, kConfigRecordBytes> record{};
    std::iota(record.begin(), record.begin() + 100, uint8_t(7));
    record[104] = 1;
    SetConfigChecksum(record);
    {
      std::fstream image(rig.dir() / "d1.img", std::ios::in | std::ios::out | std::ios::binary);
      image.seekp(std::streamoff(kExtentA * kSector));
      image.write(reinterpret_cast<const char *>(record.data()), std::streamsize(record.size()));
    }
    rig.write_machine("");
    ASSERT_EQ(rig.load(), kStatusSuccess) << c.name;
    // The owned enable reads the protector record again: it decides the protection.
    std::vector<uint8_t> config(512);
    config[0] = c.type;
    config[104] = c.shutdown;
    PutLe32(config, 4, 0xFFFFFFFF);
    auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
    ASSERT_TRUE(params && params->set_value("ProtectorConfig", 3, config).ok()) << c.name;
    ASSERT_TRUE(rig.enable(c.mode, {}, IOCTL_ENABLE_EWF_NEW_OWNED).ok()) << c.name;
    const std::vector<uint8_t> first = rig.image(1, kExtentA, 1);
    EXPECT_EQ(first[106], c.flag) << c.name;
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + 100, first.begin())) << c.name;
    EXPECT_EQ(plat::le32(first.data() + 508),
              ConfigChecksum(std::span<const uint8_t, kConfigRecordBytes>(first.data(), 512)))
        << c.name;
  }
}

} // namespace
} // namespace vgtest
