// Tests of CNTFSPartition and CProtectedNTFSPartition on a real NTFS volume of a test machine.
#include "duplora/copyengine/ntfs_partition.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"

using mfttest::NtfsMachine;

namespace {

// The boot sector as the ntfs tools see it.
struct Boot {
  uint32_t bytesPerSector, sectorsPerCluster;
  uint64_t mftCluster;
};

// Decodes three fields straight from the volume's first 512 bytes, without the class under test,
// so the expected values don't depend on its parser. NTFS keeps them little-endian: sector size at
// byte 11, sectors per cluster at byte 13, the first cluster of $MFT at 0x30.
Boot ReadBoot(NtfsMachine &m) {
  std::vector<uint8_t> b = m.VolumeBytes(0, 512);
  return {plat::le16(b.data() + 11), b[13], plat::le64(b.data() + 0x30)};
}

TEST(NtfsPartition, OpensByLetterAndHandsOutRecords) {
  NtfsMachine m("ntfs_partition_letter");
  MFT_ASSERT_MACHINE(m);
  const Boot boot = ReadBoot(m);
  CNTFSPartition p;
  ASSERT_EQ(p.Open('E'), 1);
  EXPECT_EQ(p.GetBytesPerSector(), 512u);
  EXPECT_EQ(p.GetSectorsPerCluster(), boot.sectorsPerCluster);
  EXPECT_EQ(p.GetBytesPerCluster(), 4096u);
  EXPECT_EQ(p.GetBytesPerFileRecord(), 1024u);
  EXPECT_EQ(p.GetMFTCluster(), boot.mftCluster);
  ASSERT_NE(p.GetMFTRecord(), nullptr);

  // Record 5 of every NTFS volume is its root directory, so this load needs no lookup by name.
  auto root = p.LoadFileRecord(5);
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->IsDirectory());
  EXPECT_TRUE(root->IsInUse());
  EXPECT_EQ(root->GetRecordNumber(), 5u);

  const uint64_t small = m.RecordOf("small.txt");
  auto file = p.LoadFileRecord(small);
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> data;
  uint64_t size = 0;
  // Type 0x80 with an empty name is the file's unnamed data stream. The comparison below takes the
  // whole buffer, so the returned data must be exactly as long as the file.
  ASSERT_EQ(file->GetAttributeData(0x80, u"", data, size), 1);
  EXPECT_EQ(std::string(data.begin(), data.end()), m.Fixture().files.at("small.txt"));
}

TEST(NtfsPartition, ProtectedOpensOnADriveRecordOnly) {
  NtfsMachine m("ntfs_partition_protected");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  // Packed fields are copied out before they are compared.
  const uint64_t handle = p.GetDrive().DiskHandleRef;
  const uint8_t diskByte = p.GetDrive().DiskByte;
  // Before the first open, the handle and disk byte are all ones; zero would not do as the mark of
  // "no disk" here.
  EXPECT_EQ(handle, UINT64_MAX);
  EXPECT_EQ(diskByte, 0xFF);
  EXPECT_EQ(p.Open('E'), 0);
  EXPECT_EQ(p.Open(nullptr), 0);

  LogicDRIVE drive = m.Drive();
  ASSERT_EQ(p.Open(&drive), 1);
  EXPECT_EQ(p.GetBytesPerCluster(), 4096u);
  EXPECT_EQ(p.GetBytesPerFileRecord(), 1024u);
  EXPECT_EQ(p.GetMFTCluster(), ReadBoot(m).mftCluster);
  const uint64_t clusters =
      plat::le64(m.VolumeBytes(0, 512).data() + 0x28) / ReadBoot(m).sectorsPerCluster;
  EXPECT_EQ(p.GetClusterCount(), clusters);
  // A drive record shorter than the boot sector says bounds the volume's clusters.
  LogicDRIVE shorter = drive;
  // Eight is the sectors per cluster of this volume, 4096 / 512, so the record ends exactly ten
  // clusters early.
  shorter.SectorCount = (clusters - 10) * 8;
  CProtectedNTFSPartition small;
  ASSERT_EQ(small.Open(&shorter), 1);
  EXPECT_EQ(small.GetClusterCount(), clusters - 10);

  const uint64_t big = m.RecordOf("big.bin");
  auto file = p.LoadFileRecord(big);
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> data;
  uint64_t size = 0;
  ASSERT_EQ(file->GetAttributeData(0x80, u"", data, size), 1);
  const std::string &want = m.Fixture().files.at("big.bin");
  // The buffer may be longer than the file, so only the file's own bytes are compared.
  ASSERT_GE(data.size(), want.size());
  EXPECT_EQ(std::memcmp(data.data(), want.data(), want.size()), 0);

  // Closed, the object has no disk and reads nothing; opened again it works.
  p.Close();
  const uint64_t start = p.GetDrive().StartSector;
  EXPECT_EQ(start, 0u);
  uint8_t sector[512];
  EXPECT_EQ(p.Read(0, sizeof sector, sector, sizeof sector), 0);
  ASSERT_EQ(p.Open(&drive), 1);
  EXPECT_NE(p.LoadFileRecord(5), nullptr);
}

TEST(NtfsPartition, ProtectedReadsWidenToWholeUnitsAndWritesKeepTheRest) {
  NtfsMachine m("ntfs_partition_units");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  const std::vector<uint8_t> volume = m.VolumeBytes(0, 8192);
  struct Case {
    uint64_t offset;
    // Sectors are 512 bytes: 700+100 stays inside the second sector, 700+400 ends at 1100 in the
    // third, the next two cases are aligned, and 1+4095 starts one byte in and ends on a cluster
    // boundary.
    unsigned length;
  } cases[] = {{700, 100}, {700, 400}, {0, 512}, {512, 1024}, {1, 4095}};
  for (const Case &c : cases) {
    std::vector<uint8_t> got(c.length, 0xEE);
    ASSERT_EQ(p.Read(c.offset, c.length, got.data(), c.length), 1) << c.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), volume.begin() + static_cast<long>(c.offset)))
        << c.offset << "+" << c.length;
  }
  // The length is cut to the buffer.
  uint8_t two[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The second argument is the buffer's size and the last the length wanted. Asking for 100 bytes
  // still succeeds, but just two arrive and the third byte keeps its 0xEE.
  ASSERT_EQ(p.Read(700, 2, two, 100), 1);
  EXPECT_EQ(two[1], volume[701]);
  EXPECT_EQ(two[2], 0xEE);

  // A write of part of a unit leaves the unit's other bytes as they were.
  const uint64_t at = 3 * 4096 + 100;
  // The window starts on the cluster boundary at 12288 and spans two sectors, so it also shows
  // damage to the sector after the written one. The write falls on its indexes 100 to 102.
  std::vector<uint8_t> before = m.VolumeBytes(at - 100, 1024);
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(p.Write(at, sizeof bytes, bytes, sizeof bytes), 1);
  std::vector<uint8_t> after = m.VolumeBytes(at - 100, 1024);
  before[100] = 1;
  before[101] = 2;
  before[102] = 3;
  EXPECT_EQ(after, before);
}

TEST(NtfsPartition, AVolumeWithoutNtfsBootSectorDoesNotOpen) {
  NtfsMachine m("ntfs_partition_not_ntfs");
  MFT_ASSERT_MACHINE(m);
  std::vector<uint8_t> boot = m.VolumeBytes(0, 512);
  // Byte 3 starts the "NTFS" identifier. The geometry fields stay valid, so the refusal has to
  // come from the identifier.
  boot[3] = 'X';
  m.Machine().PutImageBytes(0, m.Fixture().part.offset, boot);
  CProtectedNTFSPartition p;
  LogicDRIVE drive = m.Drive();
  EXPECT_EQ(p.Open(&drive), 0);
  EXPECT_EQ(p.CheckBPB(), 0);
  CNTFSPartition byLetter;
  EXPECT_EQ(byLetter.Open('E'), 0);
  EXPECT_GE(m.Machine().CountLog("ProtectedNTFSPartition"), 1);
}

TEST(NtfsPartition, RecordsThatDoNotLoadAreRefusedWithTheirLines) {
  NtfsMachine m("ntfs_partition_bad_records");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  // Far beyond $MFT's data.
  EXPECT_EQ(p.LoadFileRecord(1u << 30), nullptr);
  EXPECT_GE(m.Machine().CountLog("CNTFSPartition::GetFileRecord: u64RecordByteOffset error"), 1);
  // A record whose update sequence no longer checks.
  const uint64_t small = m.RecordOf("small.txt");
  // Bytes 510 and 511 of a record end its first sector and must match the record's update sequence
  // number. The sum finds them only while this record lies in the first contiguous run of $MFT.
  const uint64_t at = p.GetMFTCluster() * 4096 + small * 1024 + 510;
  std::vector<uint8_t> word = m.VolumeBytes(at, 2);
  word[0] ^= 0xFF;
  m.Machine().PutImageBytes(0, m.Fixture().part.offset + at, word);
  EXPECT_EQ(p.LoadFileRecord(small), nullptr);
  EXPECT_GE(m.Machine().CountLog("CNTFSPartition::GetFileRecord: Initialize error"), 1);
  // Without a $MFT record nothing loads.
  CNTFSPartition closed;
  CMFTFileRecord record;
  EXPECT_EQ(closed.GetFileRecord(&record, 5), 0);
  EXPECT_EQ(p.GetFileRecord(nullptr, 5), 0);
}

// A positive byte counts clusters, so 2 gives 8192; a negative one is a power of two, so -10 gives
// 1024. Zero is the answer for sizes not accepted: 3 clusters would be 12288, no power of two, and
// -17 would be 131072.
TEST(NtfsPartition, FileRecordSizeFromTheBootSectorByte) {
  struct Case {
    int8_t value;
    uint32_t cluster;
    uint32_t size;
  } cases[] = {{-10, 4096, 1024}, {2, 4096, 8192}, {-12, 512, 4096}, {1, 1024, 1024},
               {0, 4096, 0},      {-128, 4096, 0}, {3, 4096, 0},     {-17, 4096, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(CNTFSPartition::FileRecordSizeFromByte(c.value, c.cluster), c.size)
        << int(c.value) << " " << c.cluster;
}

} // namespace
