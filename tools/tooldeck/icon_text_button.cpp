// Drawing of the launcher's picture-and-text button.
#include "tools/tooldeck/icon_text_button.h"

#include <QEnterEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>

#include "platform/process.h"

namespace {

const QColor kCardPressedFrame(182, 231, 250);
const QColor kCardPressedFill(218, 242, 252);
const QColor kCardHoverFrame(153, 222, 253);
const QColor kCardHoverFill(234, 247, 255);
const QColor kCaptionGreen(0, 110, 18);

// A ref of 0 counts as unset, so plain black cannot be chosen through it; the fallback is used
// instead.
QColor Or(uint32_t ref, const QColor &fallback) { return ref ? ColorOfRef(ref) : fallback; }

QFont LauncherFont(int pixels, bool bold) {
  QFont font(QStringLiteral("MS UI Gothic"));
  // setPixelSize() needs a size above 0, so a zero or negative size is raised to 1.
  font.setPixelSize(std::max(1, pixels));
  font.setBold(bold);
  return font;
}

// The button highlight and face colours of the system palette.
QColor Highlight(const QWidget &w) { return w.palette().color(QPalette::Light); }
QColor Face(const QWidget &w) { return w.palette().color(QPalette::Button); }

} // namespace

// Red sits in the lowest byte and the top byte is ignored: 0x00FF8000 gives red 0, green 128, blue
// 255.
QColor ColorOfRef(uint32_t ref) {
  return QColor(static_cast<int>(ref & 0xFF), static_cast<int>((ref >> 8) & 0xFF),
                static_cast<int>((ref >> 16) & 0xFF));
}

CIconTextButton::CIconTextButton(int captionSize, int textSize, QWidget *parent)
    : QAbstractButton(parent), captionFont_(LauncherFont(captionSize, true)),
      textFont_(LauncherFont(textSize, false)), labelFont_(LauncherFont(16, true)) {
  // With tracking on, moves arrive without a mouse button held, which mouseMoveEvent() needs to
  // restore the hover state.
  setMouseTracking(true);
  setFocusPolicy(Qt::TabFocus);
}

// A failed load returns before anything is assigned, so an earlier picture stays. Setting one kind
// does not clear the other; while an icon is present it wins over a bitmap in both PictureSize()
// and DrawPicture().
void CIconTextButton::SetPicture(const std::filesystem::path &file, PictureKind kind, SizePair size,
                                 bool pressed) {
  const QString path = QString::fromStdString(file.string());
  if (kind == PictureKind::Icon) {
    QIcon icon(path);
    // A QIcon built from a file name is not null even when the file cannot be read, so the list of
    // sizes is what tells whether it loaded.
    if (icon.availableSizes().isEmpty())
      return;
    QSize want(size.width, size.height);
    if (want.width() <= 0 && want.height() <= 0)
      want = icon.availableSizes().first(); // the icon's own size
    (pressed ? pressedIcon_ : icon_) = icon;
    // Only the normal icon sets the size. The pressed one is drawn into the same rectangle, so the
    // layout does not jump during a press.
    if (!pressed)
      iconSize_ = want;
  } else if (kind == PictureKind::Bitmap) {
    QPixmap bitmap(path);
    if (bitmap.isNull())
      return;
    (pressed ? pressedBitmap_ : bitmap_) = bitmap;
  }
}

QSize CIconTextButton::PictureSize() const {
  if (!icon_.isNull())
    return iconSize_;
  if (!bitmap_.isNull())
    return bitmap_.size();
  return {};
}

void CIconTextButton::SetHover(bool hover) {
  // The early return avoids a repaint for each mouse move, since mouseMoveEvent() calls this every
  // time the button is not down.
  if (hover_ == hover)
    return;
  hover_ = hover;
  update();
}

void CIconTextButton::enterEvent(QEnterEvent *) {
  // Hover is not switched on while the button is held down; the first move after the release does
  // that in mouseMoveEvent().
  if (!isDown())
    SetHover(true);
  if (parentWidget())
    parentWidget()->setFocus();
}

void CIconTextButton::leaveEvent(QEvent *) { SetHover(false); }

void CIconTextButton::mousePressEvent(QMouseEvent *event) {
  // The base class goes first because it sets the down state that painting and hover handling read
  // through isDown().
  QAbstractButton::mousePressEvent(event);
  if (!sound.isEmpty()) {
    lastSoundPlayed = sound;
    // Played on its own, the press never waits for it; a system without a player stays silent.
    auto player = plat::Process::start("aplay", {"-q", sound.toStdString()},
                                       plat::ProcessOptions{.hidden = true});
    (void)player;
  }
}

void CIconTextButton::mouseMoveEvent(QMouseEvent *event) {
  QAbstractButton::mouseMoveEvent(event);
  if (!isDown())
    SetHover(true);
  // The base class ignores moves made without the left button, which would pass them on to the
  // parent, so accepting has to come after its call.
  event->accept();
}

// The order of the tests is the priority: pressed, selected, hover, normal. A selected card
// therefore stays white under the mouse and shows the normal frame colour.
CIconTextButton::StateColors CIconTextButton::CardColors() const {
  const QColor light = Highlight(*this);
  if (isDown())
    return {Or(frameColors[2], kCardPressedFrame), Or(fillColors[2], kCardPressedFill)};
  if (selected)
    return {Or(frameColors[0], light), Qt::white};
  if (hover_)
    return {Or(frameColors[1], kCardHoverFrame), Or(fillColors[1], kCardHoverFill)};
  return {Or(frameColors[0], light), Or(fillColors[0], light)};
}

// Same priority as CardColors(), but the gradient style has its own defaults: the palette's button
// face when normal, its light colour for hover and pressed.
QColor CIconTextButton::GradientBase() const {
  const QColor light = Highlight(*this);
  if (isDown())
    return Or(fillColors[2], light);
  if (selected)
    return Qt::white;
  if (hover_)
    return Or(fillColors[1], light);
  return Or(fillColors[0], Face(*this));
}

// Each channel moves towards 255 in whole-number steps. At 96 dpi k 70 gives t 52, so a channel of
// 100 becomes 100 + 155 / 75 * 52 = 204. Large k overshoots, hence the limit at 255.
QColor CIconTextButton::Lighten(QColor base, int k, int dpiY) {
  const int t = (k * 96 / dpiY) * 75 / 100;
  auto step = [t](int c) { return std::min(255, c + (255 - c) / 75 * t); };
  return QColor(step(base.red()), step(base.green()), step(base.blue()));
}

// A pressed picture is used only when a normal one of the same kind exists; without a pressed one
// the normal picture stays during the press.
void CIconTextButton::DrawPicture(QPainter &p, QPoint at) const {
  const bool down = isDown();
  if (!icon_.isNull()) {
    const QIcon &icon = down && !pressedIcon_.isNull() ? pressedIcon_ : icon_;
    p.drawPixmap(QRect(at, iconSize_), icon.pixmap(iconSize_));
  } else if (!bitmap_.isNull()) {
    const QPixmap &bitmap = down && !pressedBitmap_.isNull() ? pressedBitmap_ : bitmap_;
    p.drawPixmap(at, bitmap);
  }
}

// Draws in layers: background first, then picture, then text. A label ends after its text, and the
// vertical layout returns before the memo code, so a memo shows only in the horizontal layout.
void CIconTextButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect r = rect();
  const bool down = isDown();
  const QString caption = text();
  const QColor captionColor = palette().color(QPalette::Active, QPalette::Highlight);

  if (label) {
    p.fillRect(r, fillColors[0] ? ColorOfRef(fillColors[0]) : QColor(Qt::black));
    p.setFont(labelFont_);
    p.setPen(captionColor);
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, caption);
    return;
  }

  // A pressed gradient button moves its content by one pixel to look pushed in; a card shows the
  // press by colour alone.
  const int shift = !card && down ? 1 : 0;
  if (card) {
    // The rounded frame leaves the corners uncovered, so the whole rectangle is filled first.
    p.fillRect(r, Highlight(*this));
    const StateColors colors = CardColors();
    p.setPen(QPen(colors.frame, 1));
    p.setBrush(colors.fill);
    // The half-pixel inset puts the one-pixel pen on pixel centres; on whole coordinates
    // antialiasing would smear the frame over two pixels.
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  } else {
    const QColor base = GradientBase();
    for (int y = 0; y < r.height(); ++y) {
      const int i = r.height() - 1 - y; // row 0 is the bottom edge
      // The bottom row keeps the base colour and rows get lighter upwards: 100 rows up k is 140,
      // and above row 180 it stays at 251.
      const int k = i <= 180 ? static_cast<int>(i * 1.4) : 251;
      p.setPen(Lighten(base, k));
      p.drawLine(0, y, r.width() - 1, y);
    }
    const QColor dark = palette().color(QPalette::Shadow);
    const QColor bright = palette().color(QPalette::Light);
    // Swapping the light and dark edges turns the raised border into a sunken one while pressed.
    p.setPen(down ? dark : bright);
    p.drawLine(0, 0, r.width() - 1, 0);
    p.drawLine(0, 0, 0, r.height() - 1);
    p.setPen(down ? bright : dark);
    p.drawLine(0, r.height() - 1, r.width() - 1, r.height() - 1);
    p.drawLine(r.width() - 1, 0, r.width() - 1, r.height() - 1);
  }

  const QSize picture = PictureSize();
  const bool hasIcon = !icon_.isNull();
  const int captionHeight = QFontMetrics(captionFont_).height();
  if (vertical) {
    p.setFont(captionFont_);
    p.setPen(palette().color(QPalette::ButtonText));
    if (!HasPicture()) {
      p.drawText(r.translated(shift, 0), Qt::AlignCenter | Qt::TextSingleLine, caption);
      return;
    }
    // Picture, an 8 pixel gap and caption are centred as one block: 32 + 8 + 16 = 56 in a height
    // of 72 leaves 8 above, so the caption starts at 48.
    const int block = picture.height() + 8 + captionHeight;
    const int top = (r.height() - block) / 2;
    const int left = hasIcon ? (r.width() - picture.width()) / 2 : 0;
    DrawPicture(p, QPoint(left + shift, top + shift));
    p.drawText(QRect(shift, top + picture.height() + 8, r.width(), captionHeight),
               Qt::AlignHCenter | Qt::TextSingleLine, caption);
    return;
  }

  // Horizontal: picture at the left, caption (and memo) beside it.
  const int textHeight = QFontMetrics(textFont_).height();
  QRect captionRect;
  if (HasPicture()) {
    const int left = hasIcon ? 6 : 8;
    const int top = card ? 8 : (r.height() - picture.height()) / 2;
    DrawPicture(p, QPoint(left + shift, top + shift));
    const int textLeft = left + picture.width() + (hasIcon ? 6 : 10);
    // Without a memo the caption is centred against the whole picture; with one it gets the upper
    // half, leaving the rest to the memo.
    const int bottom = memo.isEmpty() ? top + picture.height() : top + picture.height() / 2;
    captionRect = QRect(textLeft + shift, top + shift, r.width() - textLeft - 4,
                        std::max(captionHeight, bottom - top));
  } else if (memo.isEmpty()) {
    captionRect = r;
  } else {
    // The caption's line in the upper half, kept clear of the memo below it.
    captionRect = QRect(textHeight, std::max(0, r.height() / 4 - captionHeight / 2),
                        r.width() - textHeight, captionHeight);
  }
  p.setFont(captionFont_);
  p.setPen(kCaptionGreen);
  const int captionFlags = Qt::TextSingleLine | Qt::AlignVCenter |
                           (HasPicture() || !memo.isEmpty() ? Qt::AlignLeft : Qt::AlignHCenter);
  p.drawText(captionRect, captionFlags, caption);
  if (!memo.isEmpty()) {
    // The memo starts 8 pixels below one caption line, measured from the top of the caption's
    // rectangle, so it follows any shift made there.
    const int memoTop = captionRect.top() + 8 + captionHeight;
    QRect memoRect(captionRect.left(), memoTop, r.width() - captionRect.left() - textHeight,
                   r.bottom() - memoTop);
    p.setFont(textFont_);
    p.setPen(palette().color(QPalette::Text));
    p.drawText(memoRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, memo);
  }
}
