// Tests of the boot-sector and partition-type queries.
#include "duplora/diskmodel/boot_sector_queries.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/logic_records.h"

namespace {

// Only the characters of the text are copied, not its terminating zero, and the copy is unbounded,
// so at plus the text's length must stay within 512.
std::vector<uint8_t> Sector(size_t at, const char *text) {
  std::vector<uint8_t> s(512, 0);
  std::memcpy(&s[at], text, std::strlen(text));
  return s;
}

} // namespace

TEST(BootSectorQueries, FileSystemCodes) {
  struct Case {
    size_t at;
    const char *text;
    int code;
    // -1 also stands for FAT12: the file system code knows it as 4, but the FAT kind covers only
    // FAT16 and FAT32.
    int fatKind;
  } cases[] = {{54, "FAT12   ", 4, -1}, {54, "FAT16   ", 1, 1}, {82, "FAT32   ", 2, 2},
               {3, "NTFS    ", 5, -1},  {3, "EXFAT   ", 7, -1}, {3, "ReFS", 8, -1},
               {3, "EXFA_   ", -1, -1}, {0, "", -1, -1}};
  for (const auto &c : cases) {
    auto s = Sector(c.at, c.text);
    EXPECT_EQ(GetFileSystemCodeFromBootSector(s.data()), c.code) << c.text;
    // The BPB copy starts at sector byte 11, so a FAT32 text at sector byte 82 lies at 71 in it.
    EXPECT_EQ(GetFatKindFromBpb(s.data() + 11), c.fatKind) << c.text;
  }
}

TEST(BootSectorQueries, Fat16FirstDataSectorRoundsTheRootUp) {
  // At 32 bytes per entry, 512 entries fill exactly 32 sectors; 500 take 16000 bytes, or 31.25
  // sectors, and must round up to the same 32.
  for (uint16_t entries : {512, 500}) {
    std::vector<uint8_t> s(512, 0);
    s[11] = 0x00, s[12] = 0x02; // 512 bytes per sector
    s[13] = 4;                  // sectors per cluster
    s[14] = 1;                  // reserved sectors
    s[16] = 2;                  // FATs
    s[17] = static_cast<uint8_t>(entries), s[18] = static_cast<uint8_t>(entries >> 8);
    s[22] = 100; // sectors per FAT
    const uint8_t *copy = s.data() + 11;
    EXPECT_EQ(GetBpbFirstDataSector(copy, kFsFat16), 1u + 200u + 32u) << entries;
    EXPECT_EQ(GetBpbSectorsPerCluster(copy, kFsFat16), 4u);
    EXPECT_EQ(GetBpbSectorsPerCluster(copy, kFsNtfs), 0u);
    EXPECT_EQ(GetBpbSectorsPerCluster(copy, kFsExfat), 0u);
    // Two bytes per FAT16 entry: 100 sectors of one FAT give 25600 entries, and the second FAT
    // adds none.
    EXPECT_EQ(GetBpbFatEntryCount(copy, kFsFat16), 100u * 512 / 2);
  }
}

TEST(BootSectorQueries, TypeClassesAndTableSignatures) {
  struct Case {
    uint8_t type;
    int cls;
  } cases[] = {{0x00, 4}, {0x05, 2}, {0x0F, 2}, {0x0C, 1}, {0x1B, 1}, {0x07, 0}, {0x83, 0}};
  for (const auto &c : cases)
    EXPECT_EQ(GetMbrTypeClass(c.type), c.cls) << int(c.type);
  std::vector<uint8_t> s(512, 0);
  EXPECT_FALSE(HasBootSignature(s.data()));
  s[510] = 0x55, s[511] = 0xAA;
  EXPECT_TRUE(IsPlausibleMbr(s.data()));
  // Byte 446 is the first entry's boot flag, where an MBR holds 0 or 0x80.
  s[446] = 0x81;
  EXPECT_FALSE(IsPlausibleMbr(s.data()));
  EXPECT_FALSE(HasSecondTableEntry(s.data()));
  // Bytes 474-477 are the second entry's little-endian sector count. A 1 in its second byte means
  // 256 sectors with a zero low byte, so testing the low byte alone would miss the entry.
  s[474 + 1] = 1;
  EXPECT_TRUE(HasSecondTableEntry(s.data()));
}

TEST(BootSectorQueries, CopyableDrives) {
  LogicDRIVE drives[3] = {};
  drives[0].PartitionType = 0x07;
  drives[1].FileSystem = kFsFat32;
  drives[2].FileSystem = kFsFat32;
  std::memcpy(drives[2].Bpb + (82 - 11), "FAT32", 5);
  EXPECT_EQ(IsCopyableFileSystemDrive(drives, 0), 1);
  EXPECT_EQ(IsCopyableFileSystemDrive(drives, 1), 0);
  EXPECT_EQ(IsCopyableFileSystemDrive(drives, 2), 1);
  drives[1].FileSystem = kFsExfat;
  // The exFAT answer is -1, which counts as true in a plain condition, so callers must compare the
  // value.
  EXPECT_EQ(IsCopyableFileSystemDrive(drives, 1), -1);
}
