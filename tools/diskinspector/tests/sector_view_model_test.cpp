// The disk viewer's model: the dump lines of a sector, the moves at both ends of the disk, the
// typed and dragged positions, small disks, 4096-byte sectors and the paging keys' lines.
#include <gtest/gtest.h>

#include <vector>

#include "di_test_util.h"
#include "tools/diskinspector/sector_view_model.h"

namespace {

// Checks the sector model and the dump helpers against exact text, positions and line numbers.
// Tests that need a disk build a TestMachine, add disks and activate it before creating a model
// for a disk number and sector size. The dump text test needs no machine, since SectorDumpText
// takes a plain byte vector. This helper picks one dump line by skipping that many CR LF pairs.
std::u16string Line(const std::u16string &dump, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i)
    start = dump.find(u"\r\n", start) + 2;
  const size_t end = dump.find(u"\r\n", start);
  return dump.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
}

TEST(SectorViewModel, DumpLinesShowBytesAndCharacters) {
  std::vector<uint8_t> sector(512, 0);
  const uint8_t first[16] = {'A', 'b', 0x00, 0x09, 0x0D, 0x0A, 0x80, 0xFF,
                             '~', ' ', 0x7F, 0x41, 0x42, 0x43, 0x44, 0x45};
  std::copy(std::begin(first), std::end(first), sector.begin() + 16);
  const std::u16string dump = SectorDumpText(sector);
  EXPECT_EQ(Line(dump, 0), u"0000 : 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | "
                           u"................");
  const std::u16string second = Line(dump, 1);
  // The 73 characters are 7 for the offset, 48 for sixteen byte groups, 2 for the bar and its
  // space, and 16 characters that start at 57.
  EXPECT_EQ(second.size(), 73u);
  EXPECT_EQ(second.substr(0, 57), u"0010 : 41 62 00 09 0D 0A 80 FF 7E 20 7F 41 42 43 44 45 | ");
  const std::u16string chars = second.substr(57);
  // 00 shows as a dot, 09 and 0D as spaces, and 0A stays a line feed. 80 and FF come out
  // sign-extended as FF80 and FFFF. The literal is split after \x7F because the escape would
  // otherwise swallow the hex letters of ABCDE.
  EXPECT_EQ(chars, std::u16string(u"Ab.  \n") + char16_t(0xFF80) + char16_t(0xFFFF) +
                       u"~ \x7F"
                       u"ABCDE");
  EXPECT_EQ(Line(dump, 31).substr(0, 7), u"01F0 : ");
  EXPECT_EQ(dump.size(), 32u * 73u + 31u * 2u) << "no line end after the last line";
  EXPECT_EQ(SectorDumpText(std::vector<uint8_t>(4096, 0)).size(), 256u * 73u + 255u * 2u);
}

TEST(SectorViewModel, MovesStopAtBothEndsAndTypedOrDraggedPositionsAreBounded) {
  sktest::TestMachine m("di_viewer");
  m.add_blank(10000 * 512); // last sector 9999, big step 99
  m.add_blank(50 * 512);    // too small for a big step
  m.activate();

  SectorViewModel v(0, 512);
  ASSERT_TRUE(v.sizeKnown());
  EXPECT_EQ(v.last(), 9999u);
  EXPECT_EQ(v.bigStep(), 99u);
  EXPECT_EQ(v.DiskText(), "表示中のディスク : ディスク0");
  EXPECT_EQ(v.LastText(), "/ 9999");
  v.Previous();
  v.BigBack();
  EXPECT_EQ(v.current(), 0u);
  v.Next();
  EXPECT_EQ(v.current(), 1u);
  // From sector 1 a big step of 99 lands on 100, and 100 / 99 gives scroll position 1.
  v.BigForward();
  EXPECT_EQ(v.current(), 100u);
  EXPECT_EQ(v.ScrollPosition(), 1);
  v.BigBack();
  EXPECT_EQ(v.current(), 1u);
  v.BigBack();
  EXPECT_EQ(v.current(), 0u) << "not more than a big step left: to sector 0";

  v.Type("-5");
  EXPECT_EQ(v.current(), 9999u) << "a negative number is far above the last sector";
  v.Next();
  v.BigForward();
  EXPECT_EQ(v.current(), 9999u);
  v.Type("123456789");
  EXPECT_EQ(v.current(), 9999u);
  v.Type("42");
  EXPECT_EQ(v.SectorFieldText(), "42");
  v.Track(100);
  EXPECT_EQ(v.current(), 9999u) << "the far right is the last sector, not 100 x 99";
  // Between the ends the position is multiplied by the big step: 50 x 99 = 4950.
  v.Track(50);
  EXPECT_EQ(v.current(), 4950u);
  v.Track(0);
  EXPECT_EQ(v.current(), 0u);

  SectorViewModel small(1, 512);
  EXPECT_EQ(small.bigStep(), 0u);
  small.Type("30");
  EXPECT_EQ(small.ScrollPosition(), 0) << "no division by a big step of 0";
  small.BigForward();
  EXPECT_EQ(small.current(), 30u);
  small.Track(60);
  EXPECT_EQ(small.current(), 0u);

  SectorViewModel missing(7, 512);
  EXPECT_FALSE(missing.sizeKnown());
  EXPECT_EQ(missing.last(), 0u);
  EXPECT_FALSE(missing.ReadCurrent().ok);
}

TEST(SectorViewModel, ReadsTheCurrentSectorAndReportsAFailedRead) {
  sktest::TestMachine m("di_viewer_read");
  m.add_blank(64 * 4096, 4096);
  plat::Fault fault;
  fault.first_lba = 5;
  fault.last_lba = 5;
  // Sector 5 alone fails, so one model can read sector 3 first and then meet the error.
  m.disk(0).faults.push_back(fault);
  std::vector<uint8_t> data(4096, 0);
  data[0] = 'Z';
  sktest::write_bytes(m.image(0), 3 * 4096, data);
  m.activate();

  SectorViewModel v(0, 4096);
  v.Type("3");
  SectorViewModel::Dump dump = v.ReadCurrent();
  ASSERT_TRUE(dump.ok);
  EXPECT_EQ(dump.lines, 256);
  EXPECT_EQ(dump.text.substr(0, 9), u"0000 : 5A");
  v.Type("5");
  EXPECT_FALSE(v.ReadCurrent().ok);
}

TEST(SectorViewModel, PagingKeysMoveByThirtyTwoLines) {
  // Up is line - 32 but not below 0; down is line + 32 but not past count - 32. From 200 of 256
  // that gives 168 and 224, not 232.
  const struct {
    int line, count, up, down;
  } cases[] = {{0, 32, 0, 0},        {10, 32, 0, 0},      {40, 256, 8, 72},
               {200, 256, 168, 224}, {100, 256, 68, 132}, {32, 32, 0, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(PageUpLine(c.line), c.up) << c.line;
    EXPECT_EQ(PageDownLine(c.line, c.count), c.down) << c.line << "/" << c.count;
  }
}

} // namespace
