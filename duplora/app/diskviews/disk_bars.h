// The disk bars of the layout page: a disk drawn as a row of boxes 710 units wide, one per
// partition or free area, sized by sector count, logical drives as smaller boxes inside their
// extended container, each with a band of used space and its letter, label, size and file
// system; and the caption and size texts shown beside the bars.
//
// What is drawn where is worked out without drawing (BuildDiskBarItems, DescribeBarItem), so
// the geometry is tested as numbers; DrawBarItem only paints a description. Units are logical
// pixels at 96 dots per inch: Qt scales the window for the screen itself, and ScaleByDpi leaves
// sizes as they are.
//
// Both bar functions measure each box's used band, which sets g_LayoutOverflow
// (duplora/copyrun/reduced_layout.h) when a box of a resizable volume is smaller than its used
// sectors plus the reserve asked for: the layout page clears it before it draws the target bar
// and reads it afterwards to warn that the target lacks room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "duplora/diskmodel/logic_records.h"

class QPainter;
class QRect;

// Width of a bar in units; the boxes of one bar are 55 units high, nested ones 35.
inline constexpr int kDiskBarWidth = 710;
inline constexpr int kDiskBarHeight = 55;

// DriveKind of the box that stands for the sectors of an MBR target beyond 2^32.
inline constexpr int32_t kDriveBeyondMbrLimit = 255;
// Type byte of the single box of a target list without records.
inline constexpr uint8_t kEmptyTargetType = 222;

#pragma pack(push, 1)
// One box of a bar.
struct DiskBarItem {
  int32_t Nested;          // 0: 1 for a box inside the extended container
  uint32_t Colour;         // 4: fill colour, COLORREF (0x00BBGGRR)
  int32_t Left;            // 8: relative to the bar until OffsetBarItems
  int32_t Top;             // 12
  int32_t Right;           // 16
  int32_t Bottom;          // 20
  int32_t DiskByte;        // 24: the record's disk byte
  uint64_t LastSector;     // 28: start + length - 1
  uint64_t StartSector;    // 36
  uint8_t DriveLetter;     // 44
  uint8_t PartitionType;   // 45: MBR type byte
  uint64_t SectorCount;    // 46: length in sectors
  uint64_t NewSectorCount; // 54: planned length in sectors
  uint64_t UsedSectors;    // 62
  int32_t FileSystem;      // 70: FileSystemCode
  uint8_t UniqueGuid[16];  // 74
  int32_t Kind;            // 90: DriveKind, kDriveBeyondMbrLimit for the area past 2^32
  int32_t Mark;            // 94: the record's last 32-bit field, set by the layout page
  uint8_t Reserved98;      // 98
};
#pragma pack(pop)
static_assert(sizeof(DiskBarItem) == 99, "DiskBarItem is 99 bytes");

inline constexpr int kMaxBarItems = kMaxLogicDrives;
// The boxes of the last source and target bar drawn, for the layout page's mouse handlers.
extern DiskBarItem g_SourceBarItems[kMaxBarItems];
extern DiskBarItem g_TargetBarItems[kMaxBarItems];

// ---- Geometry (no drawing) --------------------------------------------------------------------

// Zeroes the 50 items and lays out one box per record of `list` (at most 50) on a bar of
// `width` units for disk `disk` (its total sectors from g_LogicDiskTable): top-level boxes
// side by side with a gap that narrows with the number of boxes, logical drives nested inside
// the extended container, which grows to the room its boxes need. When the target is MBR
// (g_TargetIsGpt clear), the disk has more than 2^32 sectors and no record reaches past sector
// 2^32 - 1, one more box of kind kDriveBeyondMbrLimit stands for the rest. Answers the number
// of items; 0 for a null list, a count below 1 or a disk of no known size. A list whose
// boxes need more than the bar even at their least width (some 50 boxes, many lettered) runs
// past the bar's end, where OffsetBarItems cuts it.
int BuildDiskBarItems(int disk, int width, int count, const LogicDRIVE *list, DiskBarItem *items);
// Moves the items by (x, y): left and right by x, no side beyond x + 710; top and bottom by y.
void OffsetBarItems(int count, DiskBarItem *items, int x, int y);
// The fill colour of a box (COLORREF), by its kind, type, letter and file system.
uint32_t GetBarItemColour(const DiskBarItem *item);
// Units of the used band in a box `width` units wide: -1 for a box without a band (extended
// container, no letter, unrecognised or BitLocker volume, a hidden or unknown type, FAT16,
// ReFS), 0 for an empty FAT32 or unformatted volume, -2 when the planned size of a FAT32,
// NTFS or exFAT volume is below its used sectors + extraSectors (g_LayoutOverflow := 1),
// else used x width / planned size, at most `width`.
int ComputeUsedWidth(int width, const DiskBarItem *item, uint64_t extraSectors);

// How one box is painted: its frame rectangle, fill, bands, texts and mark picture, in the
// bar's coordinates (after OffsetBarItems).
struct BarText {
  int x = 0; // top left of the text's line
  int y = 0;
  std::string text;
};
struct BarItemLook {
  int left = 0, top = 0, right = 0, bottom = 0;
  uint32_t fill = 0; // COLORREF
  int bandTop = 0;   // the bands' top and height, when there are any
  int bandHeight = 0;
  int usedWidth = 0;          // used band from the box's inner left; 0 none
  uint32_t usedColour = 0;    // COLORREF
  bool freeBand = false;      // the free band fills the rest of the inner width
  uint32_t freeColour = 0;    // COLORREF
  std::vector<BarText> texts; // clipped to the box when painted
  int markPicture = 0;        // 248 or 249 when the mark picture is drawn, else 0
  int markLeft = 0, markTop = 0;
};
// Measures a text line in the bar's font (units).
using BarTextWidth = std::function<int(const std::string &)>;
// The look of an item painted in `state` (1: not copied, grey) with `mark` (a planned change).
// `label` is the volume label of a lettered box (empty when it has none).
BarItemLook DescribeBarItem(const DiskBarItem *item, int state, int mark, const std::string &label,
                            const BarTextWidth &measure);

// ---- Drawing -----------------------------------------------------------------------------------

// Lays out and paints the bar of `list` at (x, y). The target bar of an empty list is one
// box "他の領域" over the whole bar; the target bar skips the logical drives of an extended
// container whose mark is set. The source bar paints a record whose layout flags have bit 0
// set (not copied) greyed.
void DrawTargetDiskBar(QPainter &dc, int disk, int x, int y, int count, const LogicDRIVE *list);
void DrawSourceDiskBar(QPainter &dc, int disk, int x, int y, int count, const LogicDRIVE *list);
// Paints one box (state 1 greyed) with its mark.
void DrawBarItem(QPainter &dc, const DiskBarItem *item, int state, int mark);
// Fills the rectangle with a solid colour (COLORREF).
void FillRectWithColor(QPainter &dc, const QRect &rect, uint32_t colour);

// The bar's font: "ＭＳ Ｐゴシック" 12 pixels.
BarTextWidth BarFontMeasure();
// The volume label of a lettered box as the bars show it; kept per letter until
// ForgetBarVolumeLabels (after the disk model was rebuilt).
std::string GetBarVolumeLabel(char letter);
void ForgetBarVolumeLabels();

// ---- Texts -------------------------------------------------------------------------------------

// "コピー元ディスク ： ディスク %d" for which = 1, else "コピー先ディスク ： ディスク %d".
void FormatDiskCaption(std::string &out, unsigned disk, int which);
// A count of 512-byte sectors as " %lluMB" up to 1000 MiB, else " %d.%03d GB" (GiB and
// thousandths of a GiB).
void FormatSectorSizeText(std::string &out, uint64_t sectors);
// The size of `sectors` sectors of the disk whose byte is `diskByte` (0x80 + number), as
// FormatSectorSizeText shows 512-byte sectors; so 4096-byte disks show their true size.
void FormatDiskSectorsText(std::string &out, uint64_t sectors, int diskByte);
// Scales the four sides with ScaleByDpi.
void ScaleRectForDpi(QRect *rect);
