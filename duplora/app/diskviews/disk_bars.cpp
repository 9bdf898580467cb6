// The disk bars: box layout, colours, used bands, texts, and their painting.
#include "duplora/app/diskviews/disk_bars.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

#include "duplora/app/diskviews/disk_view_pictures.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/letters.h"

// Turns a disk's partition records into a row of boxes and paints them with Qt. DrawSourceDiskBar
// and DrawTargetDiskBar both go through DrawBar, which has the records copied into items, laid out
// from 0 and coloured, then shifts them to the bar's place. Each item shown is turned into a
// BarItemLook, and PaintItem draws from that alone. Colours must be set before an item is
// described, because the colour also selects its texts. The two global item arrays keep the last
// layout, volume labels are cached per letter, and describing an item can raise g_LayoutOverflow,
// which is not cleared here.
static_assert(offsetof(DiskBarItem, Colour) == 4);
// The offsets hold only with one-byte packing: LastSector sits at 28, which is not a multiple of
// 8. Reordering fields or losing the packing stops the build here.
static_assert(offsetof(DiskBarItem, Left) == 8);
static_assert(offsetof(DiskBarItem, Bottom) == 20);
static_assert(offsetof(DiskBarItem, DiskByte) == 24);
static_assert(offsetof(DiskBarItem, LastSector) == 28);
static_assert(offsetof(DiskBarItem, StartSector) == 36);
static_assert(offsetof(DiskBarItem, DriveLetter) == 44);
static_assert(offsetof(DiskBarItem, PartitionType) == 45);
static_assert(offsetof(DiskBarItem, SectorCount) == 46);
static_assert(offsetof(DiskBarItem, NewSectorCount) == 54);
static_assert(offsetof(DiskBarItem, UsedSectors) == 62);
static_assert(offsetof(DiskBarItem, FileSystem) == 70);
static_assert(offsetof(DiskBarItem, UniqueGuid) == 74);
static_assert(offsetof(DiskBarItem, Kind) == 90);
static_assert(offsetof(DiskBarItem, Mark) == 94);

// Overwritten by each draw of the matching bar. After a draw with at least one box they hold
// shifted coordinates, in the same system as the x and y given to the draw call.
DiskBarItem g_SourceBarItems[kMaxBarItems];
DiskBarItem g_TargetBarItems[kMaxBarItems];

namespace {

// MBR partition entries store start and length as 32-bit sector numbers, so 2^32 is the first
// sector they cannot address: 2 TiB with 512-byte sectors.
constexpr uint64_t kMbrLimitSectors = 0x100000000ull;

// Fill colours (COLORREF).
constexpr uint32_t kSpecialColour = 0xFF4040;
constexpr uint32_t kExtendedColour = 0x8000;
constexpr uint32_t kOtherVolumeColour = 0xFF3F7F;
constexpr uint32_t kLetterlessColour = 0x8000FF;
constexpr uint32_t kFatNtfsColour = 0xFF00;
constexpr uint32_t kOtherAreaColour = 0xCCCC;
constexpr uint32_t kFreeColour = 0xCCFFFF;
constexpr uint32_t kMarkedColour = 0x33D6;
constexpr uint32_t kUsedBandColour = 0x66CCFF;
constexpr uint32_t kFreeBandColour = 0xCCFFFF;
constexpr uint32_t kOverflowBandColour = 0x88CA;
constexpr uint32_t kGreyFill = 0x6D6D6D;
constexpr uint32_t kGreyUsed = 0x8B8B8B;
constexpr uint32_t kGreyFree = 0xC7C7C7;

// The frame takes two units on each side.
constexpr int kFrame = 2;

bool HasLetter(const DiskBarItem &item) {
  const uint8_t c = item.DriveLetter;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// 5 and 15 are the two MBR type bytes of an extended partition (CHS and LBA addressing).
bool IsContainer(const DiskBarItem &item) {
  return item.PartitionType == 5 || item.PartitionType == 15;
}

bool HasGuid(const uint8_t (&guid)[16]) {
  for (uint8_t b : guid)
    if (b != 0)
      return true;
  return false;
}

// COLORREF keeps red in the lowest byte, the reverse of the usual RRGGBB notation: 0xCCFFFF gives
// red 255, green 255, blue 204, a pale yellow.
QColor ToQColor(uint32_t colour) {
  return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                static_cast<int>((colour >> 16) & 0xFF));
}

void FillItem(DiskBarItem &item, const LogicDRIVE &d) {
  item.DiskByte = d.DiskByte;
  item.StartSector = d.StartSector;
  // With a length of 0 this is one below the start, and for start 0 it wraps to 2^64 - 1. The
  // layout therefore tests SectorCount before it relies on LastSector.
  item.LastSector = d.StartSector + d.SectorCount - 1;
  item.DriveLetter = d.DriveLetter;
  item.PartitionType = d.PartitionType;
  item.SectorCount = d.SectorCount;
  item.NewSectorCount = d.NewSectorCount;
  item.UsedSectors = d.UsedSectors;
  item.FileSystem = d.FileSystem;
  std::memcpy(item.UniqueGuid, d.UniqueGuid, sizeof item.UniqueGuid);
  item.Kind = d.Kind;
  item.Mark = static_cast<int32_t>(d.Reserved245);
}

// Units of `sectors` out of `total` on `room` units (room never below 0).
int64_t Share(uint64_t sectors, int64_t room, uint64_t total) {
  // Guards the division and keeps a crowded bar, whose room has gone negative, from producing
  // negative widths.
  if (total == 0 || room <= 0)
    return 0;
  // The product is formed in 128 bits because sectors times room may not fit in 64. The result
  // rounds down, so the shares of one bar never add up to more than the room: 1 of 3 sectors on
  // 650 units gives 216, and three such boxes take 648.
  return static_cast<int64_t>(static_cast<__int128>(sectors) * room / total);
}

// Number of code points of a UTF-8 text.
size_t CodePoints(const std::string &text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a text of three kana, 9
  // bytes long, counts as 3.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80)
      ++n;
  return n;
}

// The kind is tested first, so an unrecognised or BitLocker volume does not get a file system name
// from its type byte. Type 7 is shared by NTFS, exFAT and ReFS, which is why the file system code
// decides there, with NTFS as the fallback.
std::string FileSystemSuffix(const DiskBarItem &item) {
  if (item.Kind == kDriveUnknownFs)
    return " RAW";
  if (item.Kind == kDriveBitLocker)
    return " ";
  if (item.PartitionType == 7) {
    if (item.FileSystem == kFsExfat)
      return " exFAT";
    if (item.FileSystem == kFsRefs)
      return " ReFS";
    return " NTFS";
  }
  if (item.PartitionType == 0x0B || item.PartitionType == 0x0C || item.FileSystem == kFsFat32)
    return " FAT32";
  if (item.PartitionType == 4 || item.PartitionType == 6 || item.PartitionType == 0x0E ||
      item.FileSystem == kFsFat16)
    return " FAT16";
  return "";
}

void PaintItem(QPainter &dc, const BarItemLook &look) {
  const int width = look.right - look.left;
  const int height = look.bottom - look.top;
  if (width <= 0 || height <= 0)
    return;
  // Pairs with the restore at the end, so the font, pen, clip and render hint set here do not leak
  // into the caller's painting.
  dc.save();
  dc.setRenderHint(QPainter::Antialiasing, false);
  const QRect box(look.left, look.top, width, height);
  // Sunken frame: grey and dark lines at the top and left, white and light ones at the
  // bottom and right.
  dc.fillRect(box, ToQColor(0xFFFFFF));
  // Each fill covers all but one edge of the one before it, so the order matters: what stays
  // visible is one line of each colour, two units per side in total.
  dc.fillRect(QRect(look.left, look.top, width - 1, height - 1), ToQColor(0x808080));
  dc.fillRect(QRect(look.left + 1, look.top + 1, width - 2, height - 2), ToQColor(0xC8D0D4));
  dc.fillRect(QRect(look.left + 1, look.top + 1, width - 3, height - 3), ToQColor(0x404040));
  const QRect inner(look.left + kFrame, look.top + kFrame, width - 2 * kFrame, height - 2 * kFrame);
  if (inner.width() > 0 && inner.height() > 0) {
    dc.fillRect(inner, ToQColor(look.fill));
    if (look.bandHeight > 0) {
      // A band wider than the inner box would paint over the frame. The free band starts where
      // this one ends, so the two do not overlap.
      const int used = std::min(look.usedWidth, inner.width());
      if (used > 0)
        dc.fillRect(QRect(inner.left(), look.bandTop, used, look.bandHeight),
                    ToQColor(look.usedColour));
      if (look.freeBand && inner.width() > used)
        dc.fillRect(QRect(inner.left() + used, look.bandTop, inner.width() - used, look.bandHeight),
                    ToQColor(look.freeColour));
    }
  }
  if (!look.texts.empty()) {
    // A box under 5 units wide or high has no valid inner rectangle; its texts are clipped to the
    // whole box instead.
    dc.setClipRect(inner.isValid() ? inner : box);
    QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
    font.setPixelSize(ScaleByDpi(12));
    dc.setFont(font);
    dc.setPen(Qt::black);
    dc.setBackgroundMode(Qt::TransparentMode);
    const QFontMetrics metrics(font);
    // drawText takes the baseline, whereas BarText holds the top of the line, so the ascent is
    // added.
    for (const BarText &t : look.texts)
      dc.drawText(t.x, t.y + metrics.ascent(), QString::fromStdString(t.text));
    // The mark picture reaches to the box's outer corner and would lose its edge under the text
    // clip.
    dc.setClipping(false);
  }
  if (look.markPicture != 0) {
    const QPixmap picture = LoadDiskViewBitmap(static_cast<unsigned>(look.markPicture));
    dc.drawPixmap(QRect(look.markLeft, look.markTop, ScaleByDpi(16), ScaleByDpi(16)), picture);
  }
  dc.restore();
}

void DrawBar(QPainter &dc, int disk, int x, int y, int count, const LogicDRIVE *list,
             DiskBarItem *items, bool source) {
  // The layout always uses the full bar width, the same width at which OffsetBarItems cuts.
  const int n = BuildDiskBarItems(disk, kDiskBarWidth, count, list, items);
  if (n == 0) {
    // This box is local and does not enter the item array, which stays zeroed unless the disk
    // number was the only usable input missing. It reaches 5 units beyond a normal bar on each
    // side. Its colour makes DescribeBarItem choose the "他の領域" text, and having no letter it gets
    // no used band.
    DiskBarItem box{};
    box.Left = x - 5;
    box.Top = y - 5;
    box.Right = x + kDiskBarWidth + 5;
    box.Bottom = y + 60;
    box.Colour = kOtherAreaColour;
    box.PartitionType = kEmptyTargetType;
    box.DiskByte = 0x80 + disk;
    // A disk number outside the table leaves the size at 0 instead of reading past the table.
    if (disk >= 0 && disk < kMaxLogicDisks)
      box.SectorCount = box.NewSectorCount = g_LogicDiskTable[disk].TotalSectors;
    DrawBarItem(dc, &box, 0, 0);
    return;
  }
  OffsetBarItems(n, items, x, y);
  // Set once a marked container has been passed, so it affects only nested boxes that come later
  // in the list than their container.
  bool hideNested = false;
  for (int i = 0; i < n; ++i) {
    const DiskBarItem &item = items[i];
    if (item.Nested != 0 && hideNested)
      continue;
    // Empty records keep their slot in the array, so item i still belongs to record i, but they
    // are not drawn.
    if (item.SectorCount != 0) {
      if (source) {
        int state = 0;
        // The extra box past the MBR limit comes after the records and has no list entry to read
        // flags from.
        if (i < count)
          // Bit 0 (not copied, or too large to add) greys the box, and so does bit 1 (not
          // addable): the value of that bit, not the bit as a number.
          state = (list[i].LayoutFlags & 1) != 0 ? 1 : (list[i].LayoutFlags >> 1) & 1;
        // The mark is passed as 0, so a source box shows neither the marked fill nor the picture,
        // even if its record carries a mark.
        DrawBarItem(dc, &item, state, 0);
      } else {
        DrawBarItem(dc, &item, 0, item.Mark);
      }
    }
    if (!source && IsContainer(item) && item.Nested == 0 && item.Mark != 0)
      hideNested = true;
  }
}

// A function-local static, created at first use, so no initialisation order with other global
// objects matters.
std::map<char, std::string> &LabelCache() {
  static std::map<char, std::string> cache;
  return cache;
}

} // namespace

int BuildDiskBarItems(int disk, int width, int count, const LogicDRIVE *list, DiskBarItem *items) {
  if (items == nullptr)
    return 0;
  // `items` must have room for kMaxBarItems entries whatever `count` is. Clearing comes before the
  // checks on list and disk, so a bar that cannot be laid out leaves no stale boxes behind.
  std::memset(items, 0, sizeof(DiskBarItem) * kMaxBarItems);
  if (list == nullptr || count < 1 || disk < 0 || disk >= kMaxLogicDisks)
    return 0;
  const uint64_t diskSectors = g_LogicDiskTable[disk].TotalSectors;
  if (diskSectors == 0)
    return 0;
  count = std::min(count, kMaxBarItems);

  // Only the first non-empty extended record becomes the container; -1 means there is none.
  int container = -1;
  uint64_t lastOfList = 0;
  for (int i = 0; i < count; ++i) {
    FillItem(items[i], list[i]);
    if (container < 0 && IsExtendedDrive(list[i]) && list[i].SectorCount != 0)
      container = i;
    const uint64_t last = items[i].LastSector; // a copy: the record is packed
    // Empty records are left out because their LastSector may have wrapped to a huge value, which
    // would suppress the box past the MBR limit.
    if (list[i].SectorCount != 0 && last > lastOfList)
      lastOfList = last;
  }
  if (container >= 0) {
    // A record counts as nested when its sector range lies wholly inside the container's; the type
    // byte plays no part. The container itself is excluded, as it would otherwise match its own
    // range.
    const uint64_t first = items[container].StartSector;
    const uint64_t last = items[container].LastSector;
    for (int i = 0; i < count; ++i)
      if (i != container && items[i].SectorCount != 0 && items[i].StartSector >= first &&
          items[i].LastSector <= last)
        items[i].Nested = 1;
  }
  int n = count;
  // An MBR target cannot use the sectors past 2^32: they get a box of their own, unless the
  // list itself already reaches there (a source bar of a larger GPT disk).
  if (g_TargetIsGpt.load() == 0 && diskSectors > kMbrLimitSectors && n < kMaxBarItems &&
      lastOfList < kMbrLimitSectors) {
    // Appended after the records so that their indexes do not shift.
    DiskBarItem &rest = items[n++];
    rest.DiskByte = 0x80 + disk;
    rest.StartSector = kMbrLimitSectors;
    rest.LastSector = diskSectors - 1;
    rest.SectorCount = rest.NewSectorCount = diskSectors - kMbrLimitSectors - 1;
    rest.Kind = kDriveBeyondMbrLimit;
  }

  // The nested boxes and the extra box count towards n, so many logical drives also narrow the
  // gaps between top-level boxes.
  const int gap = n <= 5 ? 5 : n <= 10 ? 4 : n <= 20 ? 3 : 2;
  int64_t top = 0, topLettered = 0, nested = 0, nestedLettered = 0;
  for (int i = 0; i < n; ++i) {
    const bool lettered = items[i].DriveLetter >= 'A';
    if (items[i].Nested != 0) {
      ++nested;
      nestedLettered += lettered ? 1 : 0;
    } else {
      ++top;
      topLettered += lettered ? 1 : 0;
    }
  }
  // What is left to share by size once each top-level box has its fixed 10 units, lettered ones 10
  // more, and the gaps are taken. Three boxes, two of them lettered, on 710 units: 710 - 50 - 10 =
  // 650. Adding the same 10 or 20 to each share below brings the bar back to 710 at most.
  int64_t room = width - 10 * (top + topLettered) - gap * (top - 1);
  int64_t containerWidth = -1;
  if (container >= 0 && nested >= 1) {
    // The least width that holds the nested boxes: a gap before, between and after them, plus
    // their fixed units. Two lettered drives with gap 5 need 15 + 20 + 20 = 55.
    const int64_t needed = gap * (nested + 1) + 10 * nested + 10 * nestedLettered;
    const int64_t share = Share(items[container].SectorCount, room, diskSectors) + 10;
    if (needed > share) {
      containerWidth = needed;
      // The container's extra width is taken from the room shared by all, so the other boxes
      // shrink instead of the bar growing by the full amount.
      room -= needed - share;
    }
  }

  int64_t right = 0;
  bool first = true;
  for (int i = 0; i < n; ++i) {
    DiskBarItem &item = items[i];
    if (item.Nested != 0)
      continue;
    int64_t w = Share(item.SectorCount, room, diskSectors) + (item.DriveLetter >= 'A' ? 20 : 10);
    if (i == container && containerWidth >= 0)
      w = containerWidth;
    // The gap goes only between boxes; the first one starts at 0.
    const int64_t left = first ? 0 : right + gap;
    first = false;
    item.Left = static_cast<int32_t>(left);
    item.Right = static_cast<int32_t>(left + w);
    item.Top = 0;
    item.Bottom = kDiskBarHeight;
    right = left + w;
  }

  if (container >= 0 && nested >= 1) {
    const DiskBarItem &box = items[container];
    const int64_t u = box.Right - box.Left;
    int base = 10;
    int64_t innerGap = gap;
    // The container's width left to share among the nested boxes by size. A container widened to
    // exactly 55 for two lettered drives leaves 0, so each box gets its fixed 20: 5 + 20 + 5 + 20
    // + 5 = 55.
    int64_t v = u - 10 * nested - gap * (nested + 1) - 10 * nestedLettered;
    if (v < 0) {
      base = 5;
      innerGap = gap / 2;
      v = u - 5 * nested - (nested + 1) * innerGap - 15 * nestedLettered;
    }
    // Nested boxes are placed from the container's left edge, so this pass must come after the one
    // that places the top-level boxes.
    int64_t nestedRight = box.Left;
    for (int i = 0; i < n; ++i) {
      DiskBarItem &item = items[i];
      if (item.Nested == 0)
        continue;
      const int64_t w =
          Share(item.SectorCount, v, box.SectorCount) + (item.DriveLetter >= 'A' ? 20 : base);
      const int64_t left = nestedRight + innerGap;
      item.Left = static_cast<int32_t>(left);
      item.Right = static_cast<int32_t>(left + w);
      item.Top = 10;
      item.Bottom = 45;
      nestedRight = left + w;
    }
  }
  // Runs last, when the type, letter, kind and GUID it depends on are filled in for every item,
  // the extra one included.
  for (int i = 0; i < n; ++i)
    items[i].Colour = GetBarItemColour(&items[i]);
  return n;
}

void OffsetBarItems(int count, DiskBarItem *items, int x, int y) {
  if (items == nullptr)
    return;
  const int limit = x + kDiskBarWidth;
  for (int i = 0; i < std::min(count, kMaxBarItems); ++i) {
    DiskBarItem &item = items[i];
    // Both sides are cut, so a box lying wholly beyond the end collapses to width 0, which
    // PaintItem skips.
    item.Left = std::min(item.Left + x, limit);
    item.Right = std::min(item.Right + x, limit);
    item.Top += y;
    item.Bottom += y;
  }
}

// The order of the tests is the priority: a special kind wins over a container, and both win over
// the letter. The free colour is left for a box with no type byte, no GUID and no letter.
uint32_t GetBarItemColour(const DiskBarItem *item) {
  if (item == nullptr)
    return kFreeColour;
  const DiskBarItem &d = *item;
  if ((d.Kind >= kDriveMsr && d.Kind <= kDriveRecovery) || d.PartitionType == 0x27)
    return kSpecialColour;
  if (IsContainer(d))
    return kExtendedColour;
  if (d.Kind == kDriveUnknownFs || d.Kind == kDriveBitLocker)
    return kOtherVolumeColour;
  // Either sign is enough, since a planned partition may have its GUID but no type byte yet.
  const bool partition = HasGuid(d.UniqueGuid) || d.PartitionType != 0;
  if (partition && !HasLetter(d))
    return kLetterlessColour;
  if (HasLetter(d)) {
    if (d.PartitionType == 0x0B || d.PartitionType == 0x0C)
      return kFatNtfsColour;
    if (d.PartitionType == 7)
      return d.FileSystem == kFsRefs ? kOtherAreaColour : kFatNtfsColour;
    return kOtherVolumeColour;
  }
  return kFreeColour;
}

int ComputeUsedWidth(int width, const DiskBarItem *item, uint64_t extraSectors) {
  if (item == nullptr)
    return -1;
  const DiskBarItem &d = *item;
  const uint8_t type = d.PartitionType;
  if (IsContainer(d) || !HasLetter(d) || d.Kind == kDriveUnknownFs || d.Kind == kDriveBitLocker)
    return -1;
  if (d.FileSystem != kFsNtfs &&
      (type == 0 || type == 0x16 || type == 0x17 || type == 0x1B || type == 0x1C || type == 0x1E))
    return -1;
  if (d.FileSystem == kFsNtfs && type != 7)
    return -1;
  if (d.FileSystem == kFsFat16 || d.FileSystem == kFsRefs)
    return -1;
  // Zero is not the same as -1: the box still gets its band, drawn entirely as free space.
  if (d.UsedSectors == 0 && (d.FileSystem == kFsNone || d.FileSystem == kFsFat32))
    return 0;
  if (d.FileSystem == kFsFat32 || d.FileSystem == kFsNtfs || d.FileSystem == kFsExfat) {
    // Tested before the zero-size check, so a volume with data and a planned size of 0 reports an
    // overflow, not a missing band. The flag is only ever set here, so one box that is too small
    // marks the whole run of draws until the caller clears it.
    if (d.NewSectorCount < extraSectors + d.UsedSectors) {
      g_LayoutOverflow = 1;
      return -2;
    }
  }
  if (d.NewSectorCount == 0)
    return -1;
  if (width <= 0)
    return 0;
  const double units =
      static_cast<double>(d.UsedSectors) * width / static_cast<double>(d.NewSectorCount);
  // For example, 30 of 120 sectors used in a box with 200 inner units gives 50. The comparison is
  // made on the double, before the conversion to int.
  return units >= width ? width : static_cast<int>(units);
}

// A box without a partition: its record has no type byte and no identity. A partition that a
// style conversion plans (a reserved partition, say) has no type byte either, but it has its
// unique GUID already.
static bool IsFreeSpaceBox(const DiskBarItem &d) {
  for (uint8_t b : d.UniqueGuid)
    if (b != 0)
      return false;
  return true;
}

// Works out the whole look without a painter. It is not free of side effects, though:
// ComputeUsedWidth may set g_LayoutOverflow. The item must already have its colour.
BarItemLook DescribeBarItem(const DiskBarItem *item, int state, int mark, const std::string &label,
                            const BarTextWidth &measure) {
  BarItemLook look;
  if (item == nullptr)
    return look;
  const DiskBarItem &d = *item;
  look.left = d.Left;
  look.top = d.Top;
  look.right = d.Right;
  look.bottom = d.Bottom;
  const int width = d.Right - d.Left;
  const int height = d.Bottom - d.Top;
  const int innerWidth = std::max(0, width - 2 * kFrame);

  int used = ComputeUsedWidth(innerWidth, &d, 0);
  // Another negative value, handled below like -1: no band.
  if (d.PartitionType == 0 && d.Kind == kDriveBeyondMbrLimit)
    used = -3;
  if (state == 1) {
    look.fill = kGreyFill;
    look.usedColour = kGreyUsed;
    look.freeColour = kGreyFree;
  } else {
    look.fill = mark != 0 ? kMarkedColour : d.Colour;
    look.usedColour = kUsedBandColour;
    look.freeColour = kFreeBandColour;
  }
  // The band covers the middle two thirds of the box: for a height of 55 it starts 9 units down
  // and is 36 high.
  look.bandTop = d.Top + height / 6;
  look.bandHeight = height * 2 / 3;
  if (used == -2) {
    // An overflowing volume fills the whole inner width in the warning colour, without a free
    // band. This applies to greyed boxes too, because it replaces the colour chosen above.
    look.usedWidth = innerWidth;
    look.usedColour = kOverflowBandColour;
  } else if (used >= 0) {
    look.usedWidth = used;
    look.freeBand = true;
  } else {
    look.bandHeight = 0;
  }

  const int s6 = ScaleByDpi(6);
  // Two lines of 12 units; a low box (a logical drive inside its container) moves them up so
  // the second line is not cut off.
  const int lift = std::clamp((height - ScaleByDpi(26)) / 2, ScaleByDpi(2), ScaleByDpi(12));
  // With unscaled units, a box 55 high has its lines at 12 and 24; a nested one, 35 high, has them
  // at 4 and 16.
  const int line1 = d.Top + lift;
  const int line2 = line1 + ScaleByDpi(12);
  std::string size;
  FormatDiskSectorsText(size, d.SectorCount, d.DiskByte);
  auto text = [&](int y, std::string t) { look.texts.push_back({d.Left + s6, y, std::move(t)}); };
  const int wide = ScaleByDpi(50);
  if (d.Colour == kLetterlessColour) {
    if (width >= wide) {
      text(line1, "その他の領域");
      text(line2, size);
    }
  } else if (HasLetter(d)) {
    std::string name(1, static_cast<char>(d.DriveLetter));
    name += ":";
    // Up to 70 units only the letter fits, so it is placed near the middle; wider boxes get two
    // lines. Below 10 units there is no text at all.
    if (width >= ScaleByDpi(10) && width <= ScaleByDpi(70)) {
      look.texts.push_back({d.Left + width / 2 - s6, d.Top + height / 2 - ScaleByDpi(4), name});
    } else if (width > ScaleByDpi(70)) {
      if (!label.empty() && CodePoints(label) <= static_cast<size_t>(ScaleByDpi(50)))
        name += label;
      text(line1, name);
      std::string second = size + FileSystemSuffix(d);
      // The file system name is dropped when the full line would be wider than the box, so the
      // size stays readable. An empty `measure` skips the check.
      if (measure && measure(second) > width)
        second = size;
      text(line2, second);
    }
  } else if (d.Colour == kOtherAreaColour) {
    if (width >= wide) {
      text(line1, "他の領域");
      text(line2, size);
    }
  } else if (d.PartitionType == 0 && IsFreeSpaceBox(d) && width >= wide) {
    if (d.Kind == kDriveBeyondMbrLimit) {
      text(d.Top + s6, "利用不可");
      text(d.Top + ScaleByDpi(18), size);
      text(d.Top + ScaleByDpi(30), "(MBRの制限)");
    } else {
      text(line1, "空き領域");
      text(line2, size);
    }
  }

  // Free space can take the marked fill but gets no picture, nor does a box too narrow to show
  // one.
  if (mark != 0 && d.Colour != kFreeColour && width >= ScaleByDpi(10)) {
    look.markPicture = state == 1 ? 249 : 248;
    look.markLeft = d.Right - ScaleByDpi(16);
    look.markTop = d.Bottom - ScaleByDpi(16);
  }
  return look;
}

void DrawBarItem(QPainter &dc, const DiskBarItem *item, int state, int mark) {
  if (item == nullptr)
    return;
  std::string label;
  // Boxes without a letter skip the lookup, so no volume query is made for them.
  if (HasLetter(*item))
    label = GetBarVolumeLabel(static_cast<char>(item->DriveLetter));
  PaintItem(dc, DescribeBarItem(item, state, mark, label, BarFontMeasure()));
}

void DrawTargetDiskBar(QPainter &dc, int disk, int x, int y, int count, const LogicDRIVE *list) {
  DrawBar(dc, disk, x, y, count, list, g_TargetBarItems, false);
}

void DrawSourceDiskBar(QPainter &dc, int disk, int x, int y, int count, const LogicDRIVE *list) {
  DrawBar(dc, disk, x, y, count, list, g_SourceBarItems, true);
}

void FillRectWithColor(QPainter &dc, const QRect &rect, uint32_t colour) {
  dc.fillRect(rect, ToQColor(colour));
}

// Must use the same font and pixel size as PaintItem, or the width test in DescribeBarItem would
// not match what is drawn. The lambda holds its own copy of the metrics, since the local ones end
// with this call.
BarTextWidth BarFontMeasure() {
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(ScaleByDpi(12));
  const QFontMetrics metrics(font);
  return [metrics](const std::string &text) {
    return metrics.horizontalAdvance(QString::fromStdString(text));
  };
}

std::string GetBarVolumeLabel(char letter) {
  auto &cache = LabelCache();
  const auto found = cache.find(letter);
  if (found != cache.end())
    return found->second;
  std::string label;
  if (auto info = plat::letters::volume_information(letter))
    label = info->label;
  // A failed query is stored as an empty label too, so an unreadable drive is not queried again on
  // every repaint. A new label shows only after ForgetBarVolumeLabels.
  cache.emplace(letter, label);
  return label;
}

void ForgetBarVolumeLabels() { LabelCache().clear(); }

void FormatDiskCaption(std::string &out, unsigned disk, int which) {
  char text[80];
  std::snprintf(text, sizeof text,
                which == 1 ? "コピー元ディスク ： ディスク %d" : "コピー先ディスク ： ディスク %d",
                static_cast<int>(disk));
  out = text;
}

// Both parts round down. 2,097,152 sectors are 1024 MiB and give " 1.000 GB"; 3000 MiB gives 2 and
// 952 * 1000 / 1024 = 929, so " 2.929 GB". From 1001 MiB the GB form is used, so 1001 MiB reads "
// 0.977 GB".
void FormatSectorSizeText(std::string &out, uint64_t sectors) {
  const uint64_t mib = sectors / 2048;
  char text[64];
  if (mib <= 1000)
    std::snprintf(text, sizeof text, " %lluMB", static_cast<unsigned long long>(mib));
  else
    std::snprintf(text, sizeof text, " %d.%03d GB", static_cast<int>(mib / 1024),
                  static_cast<int>((mib % 1024) * 1000 / 1024));
  out = text;
}

void FormatDiskSectorsText(std::string &out, uint64_t sectors, int diskByte) {
  uint32_t bytesPerSector = 512;
  const int disk = diskByte - 0x80;
  // An unknown disk, or one with a recorded sector size below 512, is counted in 512-byte sectors;
  // otherwise the factor below could become 0. With 4096-byte sectors the factor is 8, so 262,144
  // sectors read " 1.000 GB".
  if (disk >= 0 && disk < kMaxLogicDisks && g_LogicDiskTable[disk].BytesPerSector >= 512)
    bytesPerSector = g_LogicDiskTable[disk].BytesPerSector;
  FormatSectorSizeText(out, sectors * (bytesPerSector / 512));
}

void ScaleRectForDpi(QRect *rect) {
  if (rect == nullptr)
    return;
  const int left = ScaleByDpi(rect->left());
  const int top = ScaleByDpi(rect->top());
  // QRect::right() is left + width - 1, so the exclusive edge is scaled and 1 is taken off
  // afterwards. Rectangles that touch before scaling still touch after it.
  const int right = ScaleByDpi(rect->left() + rect->width());
  const int bottom = ScaleByDpi(rect->top() + rect->height());
  rect->setCoords(left, top, right - 1, bottom - 1);
}
