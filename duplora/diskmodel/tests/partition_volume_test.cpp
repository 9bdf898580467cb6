// Tests of CPartition: sector-widened byte transfers inside a lettered volume of a test machine.
#include "duplora/diskmodel/partition_volume.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/partition_fixture.h"
#include "testing/machine_folder.h"

namespace {

constexpr uint64_t kVolumeOffset = 1 << 20; // 1 MiB
constexpr uint64_t kVolumeBytes = 4 << 20;  // 4 MiB

// Disk 0: MBR with one 4 MiB partition at 1 MiB, lettered E:, filled with a byte pattern.
// A read fault sits on the first sector after the volume and a write fault on its sector 40.
class CPartitionTest : public ::testing::Test {
protected:
  void SetUp() override {
    fixture::DiskImageSpec spec;
    spec.style = fixture::TableStyle::Mbr;
    spec.size_mib = 8;
    fixture::PartitionSpec p;
    p.size_mib = 4;
    p.start_mib = 1;
    p.type = "07";
    spec.partitions.push_back(p);
    auto placed = fixture::make_disk_image(machine_.Image(0), spec);
    ASSERT_TRUE(placed.ok()) << placed.error().text();
    ASSERT_EQ(placed->at(0).offset, kVolumeOffset);
    std::vector<uint8_t> pattern(kVolumeBytes);
    for (size_t i = 0; i < pattern.size(); ++i)
      pattern[i] = static_cast<uint8_t>(i * 7 + i / 512);
    machine_.PutImageBytes(0, kVolumeOffset, pattern);

    plat::Machine m;
    m.time_scale = 0;
    auto disk = fixture::machine_disk(machine_.Image(0), "Test Disk", "SN-0", plat::BusType::Sata);
    const uint64_t after = (kVolumeOffset + kVolumeBytes) / 512;
    disk.faults.push_back({plat::Fault::Op::Read, after, after, plat::kCrc});
    const uint64_t bad = kVolumeOffset / 512 + 40;
    disk.faults.push_back({plat::Fault::Op::Write, bad, bad, plat::kWriteFault});
    m.disks.push_back(disk);
    plat::VolumeSpec c;
    c.letter = 'C';
    c.folder = machine_.dir() / "sysroot";
    m.volumes.push_back(c);
    plat::VolumeSpec e;
    e.letter = 'E';
    e.disk = 0;
    e.partition = 1;
    m.volumes.push_back(e);
    ASSERT_TRUE(fixture::write_machine_folder(machine_.dir(), m).ok());
    plat::reset_machine();
  }

  uint8_t Expected(uint64_t volumeOffset) const {
    return static_cast<uint8_t>(volumeOffset * 7 + volumeOffset / 512);
  }

  coretest::MachineScope machine_{"cpartition", {coretest::TestDisk{}}};
};

TEST_F(CPartitionTest, InitializeDescribesTheVolume) {
  CPartition p;
  ASSERT_EQ(p.Initialize('E'), 1);
  EXPECT_EQ(p.GetBytesPerSector(), 512u);
  EXPECT_EQ(p.GetDiskNumber(), 0u);
  EXPECT_EQ(p.GetStartingOffset(), kVolumeOffset);
  EXPECT_EQ(p.GetPartitionLength(), kVolumeBytes);
  EXPECT_EQ(p.GetBaseOffset(), 0u);
  EXPECT_FALSE(p.IsOpen()); // Initialize keeps no handle
  CPartition none;
  EXPECT_EQ(none.Initialize('Q'), 0);
}

TEST_F(CPartitionTest, ReadsWidenToExactlyTheSectorsTouched) {
  CPartition p;
  ASSERT_EQ(p.Initialize('E'), 1);
  uint8_t buffer[600];
  EXPECT_EQ(p.Read(0, sizeof buffer, buffer, 10), 0); // no handle yet
  ASSERT_EQ(p.Open('E'), 1);

  struct Case {
    uint64_t offset;
    unsigned length;
  } cases[] = {{510, 10},
               {512, 512},
               {0, 1},
               {1000, 600},
               {kVolumeBytes - 16, 16},
               {kVolumeBytes - 512, 512}};
  for (const Case &c : cases) {
    std::memset(buffer, 0xEE, sizeof buffer);
    // The last sectors of the volume are readable although the sector after it is not: no
    // transfer reaches past the sectors the range needs.
    ASSERT_EQ(p.Read(c.offset, sizeof buffer, buffer, c.length), 1) << c.offset;
    for (unsigned i = 0; i < c.length; ++i)
      ASSERT_EQ(buffer[i], Expected(c.offset + i)) << c.offset << "+" << i;
  }
  // A range past the volume's end fails and leaves the buffer alone.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(p.Read(kVolumeBytes - 8, sizeof buffer, buffer, 16), 0);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(CPartitionTest, LengthIsCutToTheBufferAndBaseOffsetIsAdded) {
  CPartition p;
  ASSERT_EQ(p.Initialize('E'), 1);
  ASSERT_EQ(p.Open('E'), 1);
  uint8_t buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  ASSERT_EQ(p.Read(100, 4, buffer, 100), 1);
  EXPECT_EQ(buffer[3], Expected(103));
  EXPECT_EQ(buffer[4], 0xEE);
  p.SetBaseOffset(4096);
  ASSERT_EQ(p.Read(1, 4, buffer, 4), 1);
  EXPECT_EQ(buffer[0], Expected(4097));
}

TEST_F(CPartitionTest, WriteKeepsTheRestOfItsSectors) {
  CPartition p;
  ASSERT_EQ(p.Initialize('E'), 1);
  ASSERT_EQ(p.Open('E'), 1);
  const uint8_t one = 0x5A;
  ASSERT_EQ(p.Write(700, 1, &one, 1), 1);
  const uint8_t span[3] = {1, 2, 3};
  ASSERT_EQ(p.Write(1023, 3, span, 3), 1); // crosses a sector boundary
  auto bytes = machine_.ImageBytes(0, kVolumeOffset, 2048);
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t want = Expected(i);
    if (i == 700)
      want = 0x5A;
    else if (i >= 1023 && i < 1026)
      want = span[i - 1023];
    ASSERT_EQ(bytes[i], want) << i;
  }
}

TEST_F(CPartitionTest, FailedWriteAnswersFalseWithItsTrace) {
  CPartition p;
  ASSERT_EQ(p.Initialize('E'), 1);
  ASSERT_EQ(p.Open('E'), 1);
  const uint8_t one = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.Write(40 * 512 + 3, 1, &one, 1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dwResult=WriteFile(m_hHandle,pBufferTmp,dwOffstartPlusLen,&dwByteRead,NULL);"
                     "\r\n"),
            std::string::npos);
  EXPECT_EQ(machine_.ImageBytes(0, kVolumeOffset + 40 * 512 + 3, 1)[0], Expected(40 * 512 + 3));
}

TEST_F(CPartitionTest, OpenCloseLockUnlock) {
  CPartition p;
  EXPECT_EQ(p.UnlockVolume(), 1); // no handle
  EXPECT_EQ(p.LockVolume(), 0);
  ASSERT_EQ(p.Open('E'), 1);
  EXPECT_EQ(p.Open(0), 0);
  EXPECT_TRUE(p.IsOpen()); // letter 0 leaves the handle alone
  EXPECT_EQ(p.LockVolume(), 1);
  EXPECT_EQ(p.UnlockVolume(), 1);

  // Another handle on the volume keeps the lock from being taken: both tries fail and the
  // handle is given up.
  CPartition other;
  ASSERT_EQ(other.Open('E'), 1);
  EXPECT_EQ(p.LockVolume(), 0);
  EXPECT_FALSE(p.IsOpen());
  other.Close();
  EXPECT_FALSE(other.IsOpen());
  EXPECT_EQ(p.Open('Q'), 0);
  EXPECT_FALSE(p.IsOpen());
}

} // namespace
