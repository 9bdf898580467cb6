// The disk card view: what a card shows, and its painting.
#include "duplora/app/diskviews/disk_view.h"

#include <QFontMetrics>
#include <QPainter>
#include <cstdio>
#include <vector>

#include "duplora/app/diskviews/disk_view_pictures.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/machine.h"

namespace {

// Icon resources of the disk pictures, by index.
constexpr unsigned kDiskIconIds[7] = {284, 280, 279, 282, 281, 285, 283};
constexpr unsigned kTickedBoxIcon = 133;
constexpr unsigned kEmptyBoxIcon = 148;

const QColor kBackground(153, 153, 153);
const QColor kSelectedCard(204, 232, 255);

// The size is given in pixels at 96 dots per inch and scaled here, so text grows together with the
// card measures, which go through ScaleByDpi too.
QFont CardFont(int pixels, bool bold) {
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(ScaleByDpi(pixels));
  font.setWeight(bold ? QFont::Bold : QFont::Normal);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

std::string Line(const char *name, const std::string &value) {
  return std::string(name) + " ： " + value;
}

} // namespace

CDiskView::CDiskView(QWidget *parent)
    : QAbstractScrollArea(parent), m_NormalFont(CardFont(16, false)),
      m_BoldFont(CardFont(18, true)), m_DarkPen(QColor(100, 100, 100), 1),
      m_LightPen(QColor(150, 150, 150), 1) {
  setFrameShape(QFrame::Box);
  setFrameShadow(QFrame::Plain);
  setLineWidth(1);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // paintEvent fills the whole viewport itself, so Qt need not fill it beforehand.
  viewport()->setAutoFillBackground(false);
  // The position in kDiskIconIds is the index GetDiskIconIndex returns, so the two must change
  // together: index 6 loads 283, the SSD picture, and index 0 loads 284, the one for an unknown
  // disk.
  for (int i = 0; i < 7; ++i)
    m_DiskIcons[i] = LoadDiskViewIcon(kDiskIconIds[i]);
  m_TickedBox = LoadDiskViewIcon(kTickedBoxIcon);
  m_EmptyBox = LoadDiskViewIcon(kEmptyBoxIcon);
}

CDiskView::~CDiskView() = default;

int CDiskView::CardHeight() const { return ScaleByDpi(m_CardHeight); }

std::string CDiskView::FormatDriveLetterList(int disk, int maxLetters) {
  // The sign is tested before the cast, which would turn -1 into a very large disk number.
  CLogicDiskInfo *info = disk < 0 ? nullptr : FindLogicDiskInfo(static_cast<unsigned>(disk));
  if (info == nullptr)
    return {};
  std::vector<CLogicPartitionInfo *> partitions;
  info->GetPartitionList(partitions);
  std::string out;
  int counted = 0;
  for (const CLogicPartitionInfo *p : partitions) {
    const char16_t c = p->m_DriveLetter;
    // Skips partitions without a letter. It also limits the value to ASCII, so the cast to char
    // below loses nothing.
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')))
      continue;
    if (counted < maxLetters) {
      if (counted > 0)
        out += ", ";
      out += static_cast<char>(c);
      out += ":";
    }
    // Counts letters beyond maxLetters too, as the total decides about the dots: with a limit of
    // 4, five letters C to G give "C:, D:, E:, F: ...", while exactly four give no dots.
    ++counted;
  }
  if (counted > maxLetters)
    out += " ...";
  return out;
}

int CDiskView::GetDiskIconIndex(int disk) {
  CLogicDiskInfo *info = disk < 0 ? nullptr : FindLogicDiskInfo(static_cast<unsigned>(disk));
  if (info == nullptr)
    return 0;
  // Tested before the bus, so an SSD on SATA or NVMe gets picture 6; the bus pictures are left for
  // disks without this flag.
  if (info->m_IsSsd != 0)
    return 6;
  switch (static_cast<plat::BusType>(info->m_BusType)) {
  case plat::BusType::Scsi:
  case plat::BusType::Ieee1394:
  case plat::BusType::Ssa:
  case plat::BusType::Fibre:
  case plat::BusType::Sas:
    return 1;
  case plat::BusType::Atapi:
  case plat::BusType::Ata:
    return 2;
  case plat::BusType::Sata:
    return 3;
  case plat::BusType::Nvme:
    return 4;
  case plat::BusType::Usb:
    return 5;
  case plat::BusType::Raid:
    return info->m_BusText.find("Serial ATA") != std::string::npos ? 3 : 1;
  default:
    return 0;
  }
}

std::optional<DiskCardLook> CDiskView::DescribeDiskCard(int disk, uint64_t diskBytes) {
  CLogicDiskInfo *info = disk < 0 ? nullptr : FindLogicDiskInfo(static_cast<unsigned>(disk));
  if (info == nullptr)
    return std::nullopt;
  DiskCardLook look;
  look.iconIndex = GetDiskIconIndex(disk);
  char title[32];
  // The buffer is large enough: twelve bytes of UTF-8 for the word, a space, at most ten digits
  // and the final zero make 24.
  std::snprintf(title, sizeof title, "ディスク %d", disk);
  look.title = title;
  // An error takes the place of the drive letters; they are looked up only when the state is below
  // 1.
  if (info->m_State >= 1) {
    look.status = "エラーあり";
    look.statusIsError = true;
  } else if (std::string letters = FormatDriveLetterList(disk, 4); !letters.empty()) {
    look.status = " (" + letters + ")";
  }
  std::string size;
  FormatByteSize(size, diskBytes);
  std::string used;
  // The cast makes the product 64 bits wide whatever the width of the factors: 512 bytes times
  // 10,000,000 sectors is 5,120,000,000, more than 32 bits hold.
  FormatByteSize(used, static_cast<uint64_t>(info->m_BytesPerSector) * info->GetUsedSectorTotal());
  look.model = Line("型番", info->m_Model);
  look.size = Line("ディスクサイズ", size);
  look.used = Line("使用領域", used);
  look.bus = Line("インターフェース", info->m_BusText);
  return look;
}

void CDiskView::DrawDiskCard(QPainter &dc, int top, int disk, uint64_t diskBytes) {
  DrawCard(dc, top, disk, diskBytes, false);
}

void CDiskView::DrawSelectedDiskCard(QPainter &dc, int top, int disk, uint64_t diskBytes) {
  DrawCard(dc, top, disk, diskBytes, true);
}

// Both public card functions end here and differ only in `selected`, which switches the fill, the
// frame and the check box. For a disk the model does not know nothing is painted, and the grey
// background shows in its place.
void CDiskView::DrawCard(QPainter &dc, int top, int disk, uint64_t diskBytes, bool selected) {
  const std::optional<DiskCardLook> look = DescribeDiskCard(disk, diskBytes);
  if (!look)
    return;
  auto S = [](int x) { return ScaleByDpi(x); };
  const int w = viewport()->width();
  // Pen, font and render hint are changed below; save and restore keep those changes from reaching
  // the caller's painter.
  dc.save();
  dc.setRenderHint(QPainter::Antialiasing, false);
  dc.fillRect(QRect(0, top, w, S(m_CardHeight)), selected ? kSelectedCard : QColor(Qt::white));
  // A raised frame for a normal card, a sunken one for the selected card.
  const QPen &first = selected ? m_DarkPen : m_LightPen;
  const QPen &second = selected ? m_LightPen : m_DarkPen;
  dc.setPen(first);
  dc.drawLine(0, top + S(selected ? 132 : 131), 0, top);
  dc.drawLine(0, top, w, top);
  dc.setPen(second);
  if (selected) {
    dc.drawLine(w - S(1), top + S(1), w - S(1), top + S(132));
    // With the default m_CardHeight this line lies just below the filled band, on the first pixel
    // row of the next card. OnDraw paints from top to bottom, so the next card covers it.
    dc.drawLine(w - S(1), top + S(132), 0, top + S(132));
  } else {
    dc.drawLine(w - S(1), top, w - S(1), top + S(132));
    dc.drawLine(w - S(1), top + S(132), S(1), top + S(132));
  }

  const QPixmap &icon = m_DiskIcons[look->iconIndex];
  // The disk picture is scaled into its rectangle, while the check box below is drawn at its own
  // size.
  dc.drawPixmap(QRect(w - S(80), top + S(4), S(64), S(64)), icon);
  const QPixmap &box = selected ? m_TickedBox : m_EmptyBox;
  dc.drawPixmap(w - S(45), top + S(90), box);

  // Text positions are the tops of the lines.
  auto text = [&](const QFont &font, int x, int y, const std::string &value, int room) {
    dc.setFont(font);
    const QFontMetrics metrics(font);
    QString shown = QString::fromStdString(value);
    // A room of 0 means the text is not shortened, as for the title.
    if (room > 0)
      shown = metrics.elidedText(shown, Qt::ElideRight, room);
    // drawText expects the baseline, so the ascent is added to the top of the line.
    dc.drawText(x, y + metrics.ascent(), shown);
  };
  dc.setPen(Qt::black);
  text(m_BoldFont, S(15), top + S(15), look->title, 0);
  if (!look->status.empty()) {
    dc.setPen(look->statusIsError ? QColor(255, 0, 0) : QColor(0, 0, 255));
    // The room ends 4 short of the picture: in a viewport 400 wide at 96 dots per inch it is 400 -
    // 80 - 110 - 4 = 206.
    text(m_NormalFont, S(110), top + S(17), look->status, w - S(80) - S(110) - S(4));
    dc.setPen(Qt::black);
  }
  // The two lines beside the picture stop short of it; the lower two may use the width up to
  // the check box.
  text(m_NormalFont, S(15), top + S(40), look->model, w - S(80) - S(15) - S(4));
  text(m_NormalFont, S(15), top + S(62), look->size, w - S(80) - S(15) - S(4));
  // Below the picture only the check box limits the line: at the same width of 400 the room is 400
  // - 45 - 15 - 4 = 336.
  text(m_NormalFont, S(15), top + S(84), look->used, w - S(45) - S(15) - S(4));
  text(m_NormalFont, S(15), top + S(106), look->bus, w - S(45) - S(15) - S(4));
  dc.restore();
}

void CDiskView::OnDraw(QPainter &dc) { (void)dc; }

void CDiskView::paintEvent(QPaintEvent *event) {
  (void)event;
  // In a scroll area the painter has to be opened on the viewport, not on the widget itself.
  QPainter dc(viewport());
  dc.fillRect(viewport()->rect(), kBackground);
  OnDraw(dc);
}
