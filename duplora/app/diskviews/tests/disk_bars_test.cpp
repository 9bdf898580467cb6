// Tests of the disk bars: box geometry as numbers (gaps, letters, nested logical drives, the
// MBR limit), colours, used bands, the texts of each box, the size texts, and pictures of bars.
#include "duplora/app/diskviews/disk_bars.h"

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstring>

#include "duplora/app/diskviews/tests/diskviews_test_env.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"

namespace {

using dvtest::Rec;

constexpr uint64_t kGiB = 2097152; // 512-byte sectors

class DiskBarsTest : public dvtest::TablesTest {};

TEST_F(DiskBarsTest, SizeTexts) {
  struct Case {
    uint64_t sectors;
    const char *text;
  } cases[] = {{0, " 0MB"},
               {1000ull * 2048, " 1000MB"},
               {1000ull * 2048 + 2047, " 1000MB"},
               {1001ull * 2048, " 0.977 GB"},
               {2048ull * 2048, " 2.000 GB"},
               {(1024ull * 1024 + 512) * 2048, " 1024.500 GB"}};
  for (const Case &c : cases) {
    std::string out;
    FormatSectorSizeText(out, c.sectors);
    EXPECT_EQ(out, c.text) << c.sectors;
  }
  // A box on a disk of 4096-byte sectors shows its bytes, not a count of 512-byte sectors.
  SetDisk(2, 16 * 262144, 4096);
  std::string out;
  FormatDiskSectorsText(out, 262144, 0x82);
  EXPECT_EQ(out, " 1.000 GB");
  FormatDiskSectorsText(out, 262144, 0x81);
  EXPECT_EQ(out, " 128MB");

  FormatDiskCaption(out, 3, 1);
  EXPECT_EQ(out, "コピー元ディスク ： ディスク 3");
  FormatDiskCaption(out, 12, 0);
  EXPECT_EQ(out, "コピー先ディスク ： ディスク 12");
}

// Top-level boxes follow one another with the gap of their number, lettered ones 10 units
// wider, and together fill the bar without passing its end.
TEST_F(DiskBarsTest, GapsAndWidthsByBoxCount) {
  struct Case {
    int boxes;
    int gap;
  } cases[] = {{1, 5}, {5, 5}, {6, 4}, {10, 4}, {11, 3}, {20, 3}, {21, 2}, {50, 2}};
  SetDisk(1, 100 * kGiB);
  for (const Case &c : cases) {
    std::vector<LogicDRIVE> list;
    const uint64_t each = 100 * kGiB / static_cast<uint64_t>(c.boxes);
    for (int i = 0; i < c.boxes; ++i)
      list.push_back(Rec(1, each * i, each, i % 2 == 0 && i < 20 ? 'C' + i / 2 : 0, 7, kFsNtfs));
    DiskBarItem items[kMaxBarItems];
    ASSERT_EQ(BuildDiskBarItems(1, kDiskBarWidth, c.boxes, list.data(), items), c.boxes);
    EXPECT_EQ(+items[0].Left, 0);
    for (int i = 1; i < c.boxes; ++i)
      EXPECT_EQ(+items[i].Left - +items[i - 1].Right, c.gap) << c.boxes << " boxes, box " << i;
    for (int i = 0; i < c.boxes; ++i) {
      EXPECT_GE(+items[i].Right - +items[i].Left, list[i].DriveLetter != 0 ? 20 : 10);
      EXPECT_EQ(+items[i].Top, 0);
      EXPECT_EQ(+items[i].Bottom, kDiskBarHeight);
    }
    // Rounding down loses at most a unit per box.
    EXPECT_LE(+items[c.boxes - 1].Right, kDiskBarWidth);
    EXPECT_GE(+items[c.boxes - 1].Right, kDiskBarWidth - c.boxes);
  }
}

TEST_F(DiskBarsTest, ProportionalWidths) {
  SetDisk(1, 64 * kGiB);
  // 1 GiB free, 48 GiB C:, 15 GiB letterless.
  std::vector<LogicDRIVE> list = {Rec(1, 2048, kGiB - 2048, 0, 0), Rec(1, kGiB, 48 * kGiB, 'C', 7),
                                  Rec(1, 49 * kGiB, 15 * kGiB, 0, 0x27)};
  DiskBarItem items[kMaxBarItems];
  ASSERT_EQ(BuildDiskBarItems(1, kDiskBarWidth, 3, list.data(), items), 3);
  const int room = kDiskBarWidth - 10 * 4 - 5 * 2; // three boxes, one lettered, two gaps
  EXPECT_EQ(+items[1].Right - +items[1].Left, static_cast<int>(48 * room / 64) + 20);
  EXPECT_EQ(+items[2].Right - +items[2].Left, static_cast<int>(15 * room / 64) + 10);
  EXPECT_EQ(+items[2].Colour, 0xFF4040u); // type 0x27: recovery
}

// An extended container holding many logical drives grows to the room they need; the other
// boxes shrink, and the logical drives lie inside it without overlapping.
TEST_F(DiskBarsTest, ContainerGrowsForItsLogicalDrives) {
  SetDisk(1, 100 * kGiB, 512, false);
  std::vector<LogicDRIVE> list = {Rec(1, 2048, 90 * kGiB, 'C', 7),
                                  Rec(1, 90 * kGiB + 2048, 2 * kGiB, 0, 0x0F)};
  const int logical = 12;
  const uint64_t each = 2 * kGiB / 16;
  for (int i = 0; i < logical; ++i) {
    LogicDRIVE d = Rec(1, 90 * kGiB + 4096 + each * i, each - 2048, 'D' + i, 7);
    d.IsLogical = 1;
    list.push_back(d);
  }
  const int count = static_cast<int>(list.size());
  DiskBarItem items[kMaxBarItems];
  ASSERT_EQ(BuildDiskBarItems(1, kDiskBarWidth, count, list.data(), items), count);
  const int gap = 3; // 14 boxes
  const DiskBarItem &box = items[1];
  EXPECT_EQ(+box.Colour, 0x8000u);
  EXPECT_EQ(+box.Nested, 0);
  EXPECT_EQ(+box.Right - +box.Left, gap * (logical + 1) + 10 * logical + 10 * logical);
  EXPECT_LE(+box.Right, kDiskBarWidth);
  for (int i = 2; i < count; ++i) {
    EXPECT_EQ(+items[i].Nested, 1) << i;
    EXPECT_EQ(+items[i].Top, 10);
    EXPECT_EQ(+items[i].Bottom, 45);
    EXPECT_GE(+items[i].Left, +box.Left) << i;
    EXPECT_LE(+items[i].Right, +box.Right) << i;
    if (i > 2) {
      EXPECT_GE(+items[i].Left, +items[i - 1].Right) << i;
    }
  }
  // Without its logical drives the container takes its proportional share only.
  ASSERT_EQ(BuildDiskBarItems(1, kDiskBarWidth, 2, list.data(), items), 2);
  EXPECT_EQ(+items[1].Right - +items[1].Left,
            static_cast<int>(2 * (kDiskBarWidth - 30 - 5) / 100) + 10);
}

TEST_F(DiskBarsTest, SectorsBeyondTheMbrLimit) {
  const uint64_t total = 2 * 0x100000000ull;
  SetDisk(1, total, 512, false);
  std::vector<LogicDRIVE> list = {Rec(1, 2048, 0x100000000ull - 2048, 'E', 7)};
  DiskBarItem items[kMaxBarItems];
  ASSERT_EQ(BuildDiskBarItems(1, kDiskBarWidth, 1, list.data(), items), 2);
  EXPECT_EQ(+items[1].Kind, kDriveBeyondMbrLimit);
  EXPECT_EQ(+items[1].StartSector, 0x100000000ull);
  EXPECT_EQ(+items[1].LastSector, total - 1);
  EXPECT_EQ(+items[1].SectorCount, total - 0x100000000ull - 1);
  EXPECT_EQ(+items[1].Colour, 0xCCFFFFu);
  BarItemLook look = DescribeBarItem(&items[1], 0, 0, "", nullptr);
  ASSERT_EQ(look.texts.size(), 3u);
  EXPECT_EQ(look.texts[0].text, "利用不可");
  EXPECT_EQ(look.texts[2].text, "(MBRの制限)");
  EXPECT_EQ(look.bandHeight, 0);

  // A GPT target has no limit; a list that already reaches past 2^32 (the source bar of a
  // large GPT disk) gets no box laid over its own.
  g_TargetIsGpt = 1;
  EXPECT_EQ(BuildDiskBarItems(1, kDiskBarWidth, 1, list.data(), items), 1);
  g_TargetIsGpt = 0;
  list[0].SectorCount = total - 4096;
  EXPECT_EQ(BuildDiskBarItems(1, kDiskBarWidth, 1, list.data(), items), 1);
  // A full list has no room for it.
  std::vector<LogicDRIVE> full(kMaxLogicDrives, Rec(1, 2048, 2048, 0, 0));
  EXPECT_EQ(BuildDiskBarItems(1, kDiskBarWidth, kMaxLogicDrives, full.data(), items),
            kMaxLogicDrives);
}

TEST_F(DiskBarsTest, NothingToLayOut) {
  DiskBarItem items[kMaxBarItems];
  std::memset(items, 0xFF, sizeof items);
  LogicDRIVE one = Rec(5, 2048, 2048, 'C', 7);
  EXPECT_EQ(BuildDiskBarItems(5, kDiskBarWidth, 1, &one, items), 0); // disk of no size
  EXPECT_EQ(+items[0].Right, 0);
  SetDisk(5, kGiB);
  EXPECT_EQ(BuildDiskBarItems(5, kDiskBarWidth, 0, &one, items), 0);
  EXPECT_EQ(BuildDiskBarItems(5, kDiskBarWidth, 1, nullptr, items), 0);
  EXPECT_EQ(BuildDiskBarItems(64, kDiskBarWidth, 1, &one, items), 0);
}

TEST_F(DiskBarsTest, OffsetKeepsBoxesOnTheBar) {
  DiskBarItem items[2] = {};
  items[0].Right = 300;
  items[0].Bottom = 55;
  items[1].Left = 305;
  items[1].Right = 715; // rounding up past the end
  items[1].Bottom = 55;
  OffsetBarItems(2, items, 45, 80);
  EXPECT_EQ(+items[0].Left, 45);
  EXPECT_EQ(+items[0].Right, 345);
  EXPECT_EQ(+items[0].Top, 80);
  EXPECT_EQ(+items[1].Right, 45 + kDiskBarWidth);
  EXPECT_EQ(+items[1].Bottom, 135);
}

TEST_F(DiskBarsTest, Colours) {
  struct Case {
    int32_t kind;
    uint8_t type;
    uint8_t letter;
    int32_t fs;
    bool guid;
    uint32_t colour;
  } cases[] = {
      {kDriveEfi, 0xEF, 0, kFsFat32, true, 0xFF4040},
      {kDriveMsr, 0, 0, kFsNone, true, 0xFF4040},
      {kDriveRecovery, 7, 0, kFsNtfs, true, 0xFF4040},
      {0, 0x27, 0, kFsNtfs, false, 0xFF4040},
      {0, 0x0F, 0, kFsNone, false, 0x8000},
      {0, 0x05, 0, kFsNone, false, 0x8000},
      {kDriveUnknownFs, 7, 'E', 0, true, 0xFF3F7F},
      {kDriveBitLocker, 7, 0, 0, false, 0xFF3F7F},
      {kDriveGptOther, 0, 0, 0, true, 0x8000FF},
      {0, 0x83, 0, 0, false, 0x8000FF},
      {0, 0x0C, 'D', kFsFat32, false, 0xFF00},
      {0, 7, 'C', kFsNtfs, false, 0xFF00},
      {0, 7, 'C', kFsExfat, false, 0xFF00},
      {0, 7, 'R', kFsRefs, false, 0xCCCC},
      {0, 0x0E, 'F', kFsFat16, false, 0xFF3F7F},
      {0, 0, 0, 0, false, 0xCCFFFF},
      {kDriveFreeSpace, 0, 0, 0, false, 0xCCFFFF},
  };
  for (const Case &c : cases) {
    DiskBarItem item{};
    item.Kind = c.kind;
    item.PartitionType = c.type;
    item.DriveLetter = c.letter;
    item.FileSystem = c.fs;
    item.UniqueGuid[3] = c.guid ? 0x42 : 0;
    EXPECT_EQ(GetBarItemColour(&item), c.colour)
        << "kind " << c.kind << " type " << +c.type << " letter " << +c.letter;
  }
}

TEST_F(DiskBarsTest, UsedBands) {
  struct Case {
    int32_t kind;
    uint8_t type;
    uint8_t letter;
    int32_t fs;
    uint64_t used, planned, extra;
    int width;
    bool overflow;
  } cases[] = {
      {0, 7, 'C', kFsNtfs, 500, 1000, 0, 100, false},       // half
      {0, 7, 'C', kFsNtfs, 1, 3, 0, 66, false},             // truncated
      {0, 7, 'C', kFsNtfs, 1000, 999, 0, -2, true},         // shrunk below its data
      {0, 7, 'C', kFsNtfs, 900, 1000, 200, -2, true},       // the reserve does not fit
      {0, 7, 'C', kFsExfat, 1000, 999, 0, -2, true},        //
      {0, 0x0C, 'D', kFsFat32, 0, 1000, 0, 0, false},       // empty FAT32
      {0, 0x0C, 'D', kFsFat32, 2000, 1000, 0, -2, true},    //
      {0, 0x0F, 'C', kFsNone, 10, 1000, 0, -1, false},      // extended container
      {0, 7, 0, kFsNtfs, 10, 1000, 0, -1, false},           // no letter
      {kDriveUnknownFs, 7, 'E', 0, 10, 1000, 0, -1, false}, //
      {kDriveBitLocker, 7, 'E', 0, 10, 1000, 0, -1, false}, //
      {0, 0x17, 'E', kFsFat32, 10, 1000, 0, -1, false},     // hidden type
      {0, 0x0C, 'E', kFsNtfs, 10, 1000, 0, -1, false},      // NTFS with another type
      {0, 0x0E, 'E', kFsFat16, 10, 1000, 0, -1, false},     //
      {0, 7, 'E', kFsRefs, 10, 1000, 0, -1, false},         //
      {0, 0x83, 'E', kFsNone, 0, 1000, 0, 0, false},        // unformatted
      {0, 0x83, 'E', kFsNone, 5000, 1000, 0, 200, false},   // never wider than the box
      {0, 0x83, 'E', kFsNone, 5, 0, 0, -1, false},          // no planned size
  };
  for (const Case &c : cases) {
    DiskBarItem item{};
    item.Kind = c.kind;
    item.PartitionType = c.type;
    item.DriveLetter = c.letter;
    item.FileSystem = c.fs;
    item.UsedSectors = c.used;
    item.NewSectorCount = c.planned;
    g_LayoutOverflow = 0;
    EXPECT_EQ(ComputeUsedWidth(200, &item, c.extra), c.width)
        << "type " << +c.type << " fs " << c.fs << " used " << c.used;
    EXPECT_EQ(g_LayoutOverflow != 0, c.overflow) << "type " << +c.type << " used " << c.used;
  }
}

DiskBarItem Box(int left, int right, uint8_t letter, uint8_t type, int32_t fs, uint32_t colour) {
  DiskBarItem item{};
  item.Left = left;
  item.Right = right;
  item.Top = 80;
  item.Bottom = 135;
  item.DriveLetter = letter;
  item.PartitionType = type;
  item.FileSystem = fs;
  item.Colour = colour;
  item.DiskByte = 0x81;
  item.SectorCount = item.NewSectorCount = 40 * kGiB;
  item.UsedSectors = 10 * kGiB;
  return item;
}

std::vector<std::string> Texts(const BarItemLook &look) {
  std::vector<std::string> out;
  for (const auto &t : look.texts)
    out.push_back(t.text);
  return out;
}

TEST_F(DiskBarsTest, BoxTexts) {
  SetDisk(1, 100 * kGiB);
  const BarTextWidth narrowFont = [](const std::string &t) { return static_cast<int>(t.size()); };
  const BarTextWidth wideFont = [](const std::string &t) {
    return 20 * static_cast<int>(t.size());
  };
  using V = std::vector<std::string>;

  DiskBarItem c = Box(100, 300, 'C', 7, kFsNtfs, 0xFF00);
  EXPECT_EQ(Texts(DescribeBarItem(&c, 0, 0, "Windows", narrowFont)),
            (V{"C:Windows", " 40.000 GB NTFS"}));
  EXPECT_EQ(Texts(DescribeBarItem(&c, 0, 0, "", wideFont)), (V{"C:", " 40.000 GB"}));
  EXPECT_EQ(Texts(DescribeBarItem(&c, 0, 0, std::string(51, 'x'), narrowFont)),
            (V{"C:", " 40.000 GB NTFS"}));
  // Inner positions: first line 12 units, second 24 below the top, 6 from the left.
  BarItemLook look = DescribeBarItem(&c, 0, 0, "", narrowFont);
  EXPECT_EQ(look.texts[0].x, 106);
  EXPECT_EQ(look.texts[0].y, 92);
  EXPECT_EQ(look.texts[1].y, 104);

  struct Suffix {
    int32_t kind;
    uint8_t type;
    int32_t fs;
    const char *text;
  } suffixes[] = {
      {0, 7, kFsExfat, " 40.000 GB exFAT"},    {0, 7, kFsRefs, " 40.000 GB ReFS"},
      {0, 0x0B, kFsFat32, " 40.000 GB FAT32"}, {0, 0x83, kFsFat32, " 40.000 GB FAT32"},
      {0, 6, kFsFat16, " 40.000 GB FAT16"},    {kDriveUnknownFs, 7, 0, " 40.000 GB RAW"},
      {kDriveBitLocker, 7, 0, " 40.000 GB "},  {0, 0x83, kFsNone, " 40.000 GB"}};
  for (const Suffix &s : suffixes) {
    DiskBarItem d = Box(100, 300, 'D', s.type, s.fs, 0xFF00);
    d.Kind = s.kind;
    EXPECT_EQ(Texts(DescribeBarItem(&d, 0, 0, "", narrowFont)), (V{"D:", s.text}));
  }

  // A narrow lettered box shows its letter alone, centred; below 10 units nothing.
  DiskBarItem narrow = Box(100, 160, 'G', 7, kFsNtfs, 0xFF00);
  look = DescribeBarItem(&narrow, 0, 0, "Data", narrowFont);
  ASSERT_EQ(Texts(look), (V{"G:"}));
  EXPECT_EQ(look.texts[0].x, 100 + 30 - 6);
  EXPECT_EQ(look.texts[0].y, 80 + 27 - 4);
  DiskBarItem sliver = Box(100, 108, 'G', 7, kFsNtfs, 0xFF00);
  EXPECT_TRUE(DescribeBarItem(&sliver, 0, 0, "", narrowFont).texts.empty());

  DiskBarItem other = Box(100, 160, 0, 0x83, 0, 0x8000FF);
  EXPECT_EQ(Texts(DescribeBarItem(&other, 0, 0, "", narrowFont)),
            (V{"その他の領域", " 40.000 GB"}));
  other.Right = 149;
  EXPECT_TRUE(DescribeBarItem(&other, 0, 0, "", narrowFont).texts.empty());
  DiskBarItem gap = Box(100, 160, 0, 0, 0, 0xCCFFFF);
  EXPECT_EQ(Texts(DescribeBarItem(&gap, 0, 0, "", narrowFont)), (V{"空き領域", " 40.000 GB"}));
  // A partition planned by a style conversion has no type byte yet, but it is no free space.
  DiskBarItem planned = Box(100, 160, 0, 0, 0, 0xFF4040);
  planned.UniqueGuid[3] = 0x5A;
  EXPECT_TRUE(DescribeBarItem(&planned, 0, 0, "", narrowFont).texts.empty());
  DiskBarItem empty = Box(0, 720, 0, kEmptyTargetType, 0, 0xCCCC);
  EXPECT_EQ(Texts(DescribeBarItem(&empty, 0, 0, "", narrowFont)), (V{"他の領域", " 40.000 GB"}));
  DiskBarItem esp = Box(100, 160, 0, 0xEF, kFsFat32, 0xFF4040);
  EXPECT_TRUE(DescribeBarItem(&esp, 0, 0, "", narrowFont).texts.empty());
}

TEST_F(DiskBarsTest, FillsBandsAndMarks) {
  SetDisk(1, 100 * kGiB);
  DiskBarItem c = Box(100, 304, 'C', 7, kFsNtfs, 0xFF00); // inner width 200
  BarItemLook look = DescribeBarItem(&c, 0, 0, "", nullptr);
  EXPECT_EQ(look.fill, 0xFF00u);
  EXPECT_EQ(look.usedWidth, 50); // 10 of 40 GiB
  EXPECT_TRUE(look.freeBand);
  EXPECT_EQ(look.usedColour, 0x66CCFFu);
  EXPECT_EQ(look.freeColour, 0xCCFFFFu);
  EXPECT_EQ(look.bandTop, 80 + 55 / 6);
  EXPECT_EQ(look.bandHeight, 55 * 2 / 3);
  EXPECT_EQ(look.markPicture, 0);

  // Selected on the target: another fill and the mark picture in the bottom right corner.
  look = DescribeBarItem(&c, 0, 1, "", nullptr);
  EXPECT_EQ(look.fill, 0x33D6u);
  EXPECT_EQ(look.markPicture, 248);
  EXPECT_EQ(look.markLeft, 304 - 16);
  EXPECT_EQ(look.markTop, 135 - 16);
  // Greyed (not copied).
  look = DescribeBarItem(&c, 1, 1, "", nullptr);
  EXPECT_EQ(look.fill, 0x6D6D6Du);
  EXPECT_EQ(look.usedColour, 0x8B8B8Bu);
  EXPECT_EQ(look.freeColour, 0xC7C7C7u);
  EXPECT_EQ(look.markPicture, 249);

  // Too small for its data: one band over the whole width.
  c.NewSectorCount = 5 * kGiB;
  look = DescribeBarItem(&c, 0, 0, "", nullptr);
  EXPECT_EQ(look.usedWidth, 200);
  EXPECT_EQ(look.usedColour, 0x88CAu);
  EXPECT_FALSE(look.freeBand);

  // No band and no mark on free space.
  DiskBarItem gap = Box(100, 304, 0, 0, 0, 0xCCFFFF);
  look = DescribeBarItem(&gap, 0, 1, "", nullptr);
  EXPECT_EQ(look.bandHeight, 0);
  EXPECT_EQ(look.markPicture, 0);
}

// Painting: the pixels show the boxes' fills and bands where the geometry puts them.
TEST_F(DiskBarsTest, PaintedBarShowsTheLayout) {
  SetDisk(1, 64 * kGiB);
  std::vector<LogicDRIVE> list = {Rec(1, 2048, 32 * kGiB, 'C', 7, kFsNtfs),
                                  Rec(1, 32 * kGiB + 2048, 32 * kGiB - 4096, 0, 0)};
  list[0].UsedSectors = 0;
  QImage image(800, 200, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    DrawTargetDiskBar(painter, 1, 45, 80, 2, list.data());
  }
  const DiskBarItem &c = g_TargetBarItems[0];
  const DiskBarItem &gap = g_TargetBarItems[1];
  EXPECT_EQ(+c.Left, 45);
  // Outside the band: the volume's green; in the band (empty volume): the free band.
  EXPECT_EQ(image.pixelColor(+c.Left + 40, +c.Top + 4), QColor(0, 255, 0));
  EXPECT_EQ(image.pixelColor(+c.Right - 10, +c.Top + 40), QColor(255, 255, 0xCC));
  EXPECT_EQ(image.pixelColor(+gap.Right - 10, +gap.Bottom - 4), QColor(255, 255, 0xCC));
  EXPECT_EQ(image.pixelColor(+c.Right + 2, +c.Top + 20), QColor(Qt::white)); // the gap

  // An empty target is one box over the whole bar.
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    DrawTargetDiskBar(painter, 1, 45, 80, 0, list.data());
  }
  EXPECT_EQ(image.pixelColor(45 + 300, 80 + 40), QColor(0xCC, 0xCC, 0));
  EXPECT_EQ(image.pixelColor(45 + 700, 80 + 50), QColor(0xCC, 0xCC, 0));
  EXPECT_EQ(image.pixelColor(45 - 3, 80 - 3), QColor(0xCC, 0xCC, 0));
}

} // namespace

namespace {

// A window that paints disk bars as the layout page does: a grey ground per bar, its caption
// and the bar.
class BarsWindow : public QWidget {
public:
  struct Bar {
    int disk;
    bool source;
    std::vector<LogicDRIVE> list;
    std::string caption;
  };
  explicit BarsWindow(std::vector<Bar> bars) : bars_(std::move(bars)) {
    setObjectName(QStringLiteral("bars"));
    resize(800, 40 + 100 * static_cast<int>(bars_.size()));
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0xEC, 0xE9, 0xD8));
    QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
    font.setPixelSize(14);
    for (size_t i = 0; i < bars_.size(); ++i) {
      const int y = 10 + 100 * static_cast<int>(i);
      painter.setFont(font);
      painter.setPen(Qt::black);
      painter.drawText(40, y + 16, QString::fromStdString(bars_[i].caption));
      FillRectWithColor(painter, QRect(40, y + 25, 720, 65), 0xB3B3B3);
      const Bar &b = bars_[i];
      if (b.source)
        DrawSourceDiskBar(painter, b.disk, 45, y + 30, static_cast<int>(b.list.size()),
                          b.list.data());
      else
        DrawTargetDiskBar(painter, b.disk, 45, y + 30, static_cast<int>(b.list.size()),
                          b.list.data());
    }
  }

private:
  std::vector<Bar> bars_;
};

class DiskBarPictures : public dvtest::MachineTest {
protected:
  static void SetBigDisk(int disk) {
    LogicDISK &d = g_LogicDiskTable[disk];
    d.DiskByte = static_cast<uint16_t>(0x80 + disk);
    d.TotalSectors = 3ull << 31; // 3 TiB
    d.BytesPerSector = 512;
  }
};

std::vector<LogicDRIVE> DiskRecords(int disk) {
  std::vector<LogicDRIVE> out(kMaxLogicDrives);
  out.resize(static_cast<size_t>(GetDiskPartitions(disk, out.data())));
  return out;
}

TEST_F(DiskBarPictures, BarsOfFixtureDisks) {
  using dvtest::Content;
  using dvtest::Part;
  dvtest::FixtureDisk gpt;
  gpt.image.size_mib = 256;
  gpt.image.partitions = {Part(100, "ef00"), Part(16, "0c01"), Part(96, "0700"), Part(20, "2700")};
  gpt.contents = {{0, Content::Fat32}, {2, Content::Ntfs}, {3, Content::Ntfs}};
  dvtest::FixtureDisk mbr;
  mbr.image.style = fixture::TableStyle::Mbr;
  mbr.image.size_mib = 256;
  mbr.image.partitions = {Part(50, "07"), Part(120, "05")};
  for (uint64_t start : {52, 80, 110, 140}) {
    fixture::PartitionSpec logical = Part(24, start == 110 ? "0c" : "07");
    logical.logical = true;
    logical.start_mib = start;
    mbr.image.partitions.push_back(logical);
  }
  mbr.contents = {{0, Content::Ntfs}, {2, Content::Ntfs}, {3, Content::Ntfs}, {4, Content::Fat32}};
  dvtest::FixtureDisk big = dvtest::GptDataDisk(512, 4096);
  Build({gpt, mbr, big});

  std::vector<LogicDRIVE> target = DiskRecords(0);
  ASSERT_GE(target.size(), 4u);
  // The planned target: the data volume shrunk below its data, the recovery one selected.
  for (auto &d : target) {
    if (d.DriveLetter != 0) {
      d.UsedSectors = d.SectorCount / 2;
      d.NewSectorCount = d.SectorCount / 3;
    }
    if (d.PartitionType == 0x27 || d.Kind == kDriveRecovery)
      d.Reserved245 = 1;
  }
  std::vector<LogicDRIVE> source = DiskRecords(1);
  for (auto &d : source)
    if (d.DriveLetter != 0)
      d.UsedSectors = d.SectorCount / 4;
  source[source.size() - 1].LayoutFlags = 1; // not copied: greyed
  std::vector<LogicDRIVE> large = DiskRecords(2);
  // A 3 TiB MBR target: the sectors past 2^32 cannot be used.
  SetBigDisk(9);
  std::vector<LogicDRIVE> mbrTarget = {dvtest::Rec(9, 2048, 0x100000000ull - 2048, 'D', 7)};
  mbrTarget[0].UsedSectors = 0x40000000;

  g_LayoutOverflow = 0;
  BarsWindow window({{1, true, source, "コピー元 (MBR, 論理ドライブ)"},
                     {0, false, target, "コピー先 (GPT, 容量不足と選択)"},
                     {2, true, large, "4096バイトセクターのディスク"},
                     {9, false, mbrTarget, "MBRの制限を超えるディスク"},
                     {1, false, {}, "パーティションのないコピー先"}});
  auto shot = fixture::grab_window(window, "diskviews_disk_bars", {});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  EXPECT_EQ(g_LayoutOverflow, 1); // the shrunk data volume
}

} // namespace
