// Tests of the disk and drive tables' accessors.
#include "duplora/diskmodel/logic_records.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Both tables are globals, so they are zeroed before and after each test; a leftover record would
// change the counts and searches of the next one.
class LogicTablesTest : public ::testing::Test {
protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  }
  // The Id is the index plus one, so a test can tell it from the table position.
  static void PutDrive(int index, int disk, uint64_t start, int32_t kind = kDriveMbr) {
    LogicDRIVE &d = g_LogicDriveTable[index];
    d.DiskByte = static_cast<uint8_t>(0x80 + disk);
    d.StartSector = start;
    d.Kind = kind;
    d.Id = index + 1;
  }
};

TEST_F(LogicTablesTest, DiskSectorCountForGptKeepsRoomForTheBackup) {
  // With GPT the expected values are multiples of 1024, one step lower when at most 128 sectors
  // remain above: 1048704 leaves 128 and gives 1047552, 1048705 leaves 129 and gives 1048576. A
  // disk of 100 sectors gives 0 instead of wrapping. Without GPT the limit is 2^32.
  struct Case {
    uint64_t total;
    int forGpt;
    uint64_t expected;
  } cases[] = {
      {1000000, 1, 999424},
      {999500, 1, 998400},
      {1048704, 1, 1047552},
      {1048705, 1, 1048576},
      {1048576, 1, 1047552},
      {1000000, 0, 1000000},
      {0x200000000ull, 0, 1ull << 32},
      {0xFFFFFFFFull, 0, 0xFFFFFFFFull},
      {100, 1, 0},
  };
  for (const Case &c : cases) {
    g_LogicDiskTable[3].TotalSectors = c.total;
    EXPECT_EQ(GetDiskSectorCount(3, c.forGpt), c.expected) << c.total << " gpt " << c.forGpt;
  }
  EXPECT_EQ(GetDiskSectorCount(64, 1), 0u);
  EXPECT_EQ(GetDiskSectorCount(-1, 0), 0u);
}

TEST_F(LogicTablesTest, SectorsPer4K) {
  // A sector larger than 4 KiB still counts as 1, while 520, which does not divide 4096, and 0
  // both give 0.
  struct Case {
    uint32_t size, expected;
  } cases[] = {{512, 8}, {1024, 4}, {4096, 1}, {8192, 1}, {520, 0}, {0, 0}};
  for (const Case &c : cases) {
    g_LogicDiskTable[2].BytesPerSector = c.size;
    EXPECT_EQ(GetSectorsPer4K(2), c.expected) << c.size;
  }
  g_LogicDiskTable[63].BytesPerSector = 512;
  EXPECT_EQ(GetSectorsPer4K(63), 8u);
  EXPECT_EQ(GetSectorsPer4K(64), 0u);
}

TEST_F(LogicTablesTest, DriveSectorSizeNeedsAValidDiskByte) {
  g_LogicDiskTable[0].BytesPerSector = 512;
  g_LogicDiskTable[63].BytesPerSector = 4096;
  LogicDRIVE d{};
  d.DiskByte = 0x80;
  EXPECT_EQ(GetDriveSectorSize(d), 512u);
  // 0xBF is 0x80 + 63, the last table index; 0x7F and 0xC0 below are the nearest values outside
  // the range.
  d.DiskByte = 0xBF;
  EXPECT_EQ(GetDriveSectorSize(d), 4096u);
  for (uint8_t bad : {0x00, 0x7F, 0xC0, 0xFF}) {
    d.DiskByte = bad;
    EXPECT_EQ(GetDriveSectorSize(d), 0u) << int(bad);
  }
}

TEST_F(LogicTablesTest, DiskPartitionsStopAtTheEndRecord) {
  PutDrive(0, 0, 2048);
  PutDrive(1, 1, 34, kDriveMsr);
  PutDrive(2, 1, 2048, kDriveEfi);
  PutDrive(3, 0, 9999); // past the end record: never read
  // A zero DiskByte alone ends the list, though the start stays set. The record of disk 1 behind
  // it is therefore not found, and the count is 2, not 3.
  g_LogicDriveTable[3].DiskByte = 0;
  PutDrive(4, 1, 5000);
  LogicDRIVE out[kMaxLogicDrives];
  ASSERT_EQ(GetDiskPartitions(1, out), 2);
  EXPECT_EQ(uint64_t{out[0].StartSector}, 34u);
  EXPECT_EQ(uint64_t{out[1].StartSector}, 2048u);
  EXPECT_EQ(std::memcmp(&out[1], &g_LogicDriveTable[2], sizeof(LogicDRIVE)), 0);
  EXPECT_EQ(GetDiskPartitionsByNumber(0, out), 1);
  EXPECT_EQ(GetDiskPartitions(5, out), 0);

  LogicDRIVE efi{};
  ASSERT_EQ(GetEfiDriveOfDisk(1, &efi), 1);
  EXPECT_EQ(uint64_t{efi.StartSector}, 2048u);
  EXPECT_EQ(GetEfiDriveOfDisk(0, &efi), 0);
}

// With all 50 slots in use no zero DiskByte stops the search, so the table size has to. The EFI
// record in slot 49 shows that the last slot is still reached.
TEST_F(LogicTablesTest, FullTableHasNoEndRecord) {
  for (int i = 0; i < kMaxLogicDrives; ++i)
    PutDrive(i, 0, 100 + i);
  LogicDRIVE out[kMaxLogicDrives];
  EXPECT_EQ(GetDiskPartitions(0, out), 50);
  EXPECT_EQ(uint64_t{out[49].StartSector}, 149u);
  EXPECT_EQ(GetEfiDriveOfDisk(0, out), 0);
  g_LogicDriveTable[49].Kind = kDriveEfi;
  EXPECT_EQ(GetEfiDriveOfDisk(0, out), 1);
  EXPECT_EQ(int32_t{out[0].Id}, 50);
}

TEST(LogicRecordsLayoutTest, FieldsLieAtTheirByteOffsets) {
  LogicDRIVE d{};
  d.Kind = 0x0D;
  d.StartSector = 0x0102030405060708ull;
  d.Id = 0x11223344;
  d.TypeGuid[0] = 0x28;
  d.Reserved245 = 0xAABBCCDD;
  // The bytes show packed little-endian fields: StartSector fills 120 to 127, low byte first, and
  // Id starts at the odd offset 181, which padding would have moved.
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&d);
  EXPECT_EQ(raw[0], 0x0D);
  EXPECT_EQ(raw[120], 0x08);
  EXPECT_EQ(raw[127], 0x01);
  EXPECT_EQ(raw[181], 0x44);
  EXPECT_EQ(raw[184], 0x11);
  EXPECT_EQ(raw[213], 0x28);
  EXPECT_EQ(raw[248], 0xAA);
  LogicDISK k{};
  k.DiskByte = 0x81;
  k.Sector0[510] = 0x55;
  const uint8_t *rk = reinterpret_cast<const uint8_t *>(&k);
  EXPECT_EQ(rk[3], 0x81);
  EXPECT_EQ(rk[29 + 510], 0x55);
}

} // namespace
