// The boot sector view's page: labels, values and hidden fields of crafted NTFS, FAT32, FAT16,
// exFAT and ReFS sectors, and the empty page of an unreadable or unrecognised sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "di_test_util.h"
#include "tools/diskinspector/boot_sector_view.h"

namespace {

// Returns a zeroed 512-byte sector with the jump bytes EB 52 90, the OEM ID from byte 3 and the 55
// AA signature at 510. At most eight characters of the ID are copied, so the four of "ReFS" leave
// zero bytes behind them. The tests patch single fields into the result.
std::vector<uint8_t> Sector(const char *oem) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  std::memcpy(&s[3], oem, std::min<size_t>(8, std::strlen(oem)));
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Stores the value little-endian, lowest byte first: 0x0A0B0C0D lands as 0D 0C 0B 0A. The caller
// must leave room for four bytes from the given position, since nothing checks it.
void Put32(std::vector<uint8_t> &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Counts the visible value fields from their flags alone, independently of page.rows. The two
// differ on an empty page, which has 0 rows but 28 shown fields.
int Shown(const BootSectorPage &page) {
  return static_cast<int>(std::count(page.valueShown.begin(), page.valueShown.end(), true));
}

TEST(BootSectorView, NtfsFillsTwentyThreeRowsAndHidesTheRest) {
  std::vector<uint8_t> s = Sector("NTFS    ");
  s[11] = 0x00;
  s[12] = 0x02;
  s[64] = 0xF6; // clusters per record as the signed byte it is, read as 32 bits
  Put32(s, 72, 0x0A0B0C0D);
  Put32(s, 76, 0); // upper half of the serial
  const BootSectorPage page = BootSectorPageFor(1, s);
  EXPECT_EQ(page.rows, 23);
  EXPECT_EQ(Shown(page), 23);
  EXPECT_FALSE(page.valueShown[23]);
  EXPECT_EQ(page.labels[0], "1. ジャンプ命令");
  EXPECT_EQ(page.values[0], "EB 52 90");
  EXPECT_EQ(page.values[1], "NTFS    ");
  EXPECT_EQ(page.values[2], "512");
  EXPECT_EQ(page.labels[18], "19. FRSあたりのクラスター数");
  // F6 00 00 00 read as a little-endian 32-bit number is 246; as a signed byte it would have been
  // -10.
  EXPECT_EQ(page.values[18], "246");
  EXPECT_EQ(page.values[20], "0x0A0B0C0D");
  EXPECT_EQ(page.values[22], "0xAA55");
  EXPECT_EQ(page.labels[23], "");
}

TEST(BootSectorView, FatTablesPadTheirNumbersAndKeepLabelBlanks) {
  std::vector<uint8_t> s = Sector("mkfs.fat");
  std::memcpy(&s[71], "DATA       ", 11);
  std::memcpy(&s[82], "FAT32   ", 8);
  BootSectorPage page = BootSectorPageFor(2, s);
  EXPECT_EQ(page.rows, 28);
  EXPECT_EQ(Shown(page), 28);
  EXPECT_EQ(page.labels[0], " 1. ジャンプ命令");
  EXPECT_EQ(page.labels[25], "26. ボリュームラベル");
  EXPECT_EQ(page.values[25], "DATA       ") << "all eleven characters";
  EXPECT_EQ(page.values[27], "0xAA55");

  s = Sector("MSDOS5.0");
  s[43] = 0xE9; // a byte above 127 is the code point it names
  page = BootSectorPageFor(4, s);
  EXPECT_EQ(page.rows, 21);
  EXPECT_FALSE(page.valueShown[21]);
  EXPECT_EQ(page.labels[2], " 3. １セクタあたりのバイトー数");
  EXPECT_EQ(page.labels[3], " 4. １クラスタあたりのセクター数");
  EXPECT_EQ(page.values[18], "é");
}

TEST(BootSectorView, ExfatAndRefs) {
  std::vector<uint8_t> s = Sector("EXFAT   ");
  // exFAT stores both sizes as powers of two: 9 gives 1 << 9 = 512 bytes per sector, and 0 gives 1
  // << 0 = 1 sector per cluster.
  s[108] = 9;
  s[109] = 0;
  BootSectorPage page = BootSectorPageFor(5, s);
  EXPECT_EQ(page.rows, 19);
  EXPECT_EQ(page.values[12], "512");
  EXPECT_EQ(page.values[13], "1");
  EXPECT_EQ(page.values[18], "0x55AA") << "exFAT prints byte 510 first";
  EXPECT_FALSE(page.valueShown[19]);

  s = Sector("ReFS");
  page = BootSectorPageFor(6, s);
  EXPECT_EQ(page.rows, 7);
  EXPECT_EQ(Shown(page), 7);
  EXPECT_EQ(page.values[1], "ReFS") << "the OEM ID ends at its first zero byte";
}

TEST(BootSectorView, UnknownSectorOrFailedReadLeavesEveryRowEmpty) {
  // The sector is a well-formed NTFS one, so it is the kind 0 passed in that empties the page, not
  // the bytes.
  const BootSectorPage other = BootSectorPageFor(0, Sector("NTFS    "));
  EXPECT_EQ(other.rows, 0);
  EXPECT_EQ(Shown(other), 28);
  EXPECT_TRUE(std::all_of(other.values.begin(), other.values.end(),
                          [](const std::string &v) { return v.empty(); }));

  // The same NTFS sector on disk 0 readable and on disk 1 behind a read failure.
  sktest::TestMachine m("di_bootview");
  m.add_blank(1 << 20);
  m.add_blank(1 << 20);
  std::vector<uint8_t> ntfs = Sector("NTFS    ");
  ntfs[11] = 0x00;
  ntfs[12] = 0x02;
  ntfs[13] = 8;
  // The volume's sector count: 1 MiB holds 2048 sectors of 512 bytes, and the field says one
  // fewer.
  Put32(ntfs, 40, 2047);
  sktest::write_bytes(m.image(0), 0, ntfs);
  sktest::write_bytes(m.image(1), 0, ntfs);
  plat::Fault fault;
  // Both limits are inclusive, so exactly sector 0 of disk 1 fails to read, although its image
  // holds the same valid bytes as disk 0.
  fault.first_lba = 0;
  fault.last_lba = 0;
  m.disk(1).faults.push_back(fault);
  m.activate();
  EXPECT_EQ(ShowBootSector(0, 0, 512).rows, 23);
  const BootSectorPage failed = ShowBootSector(1, 0, 512);
  EXPECT_EQ(failed.rows, 0);
  EXPECT_EQ(Shown(failed), 28);
  EXPECT_EQ(ShowBootSector(0, 1 << 20, 512).rows, 0) << "past the end";
}

} // namespace
