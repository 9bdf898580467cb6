// The disk cards' and bars' pictures, drawn with QPainter at the screen's pixel density.
#include "duplora/app/diskviews/disk_view_pictures.h"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// Paints the disk, check box and tick pictures in code, chosen by resource number. The two Load
// functions map a number to a drawing function, which hands a lambda to Picture; Picture prepares
// a transparent pixmap at the density PixelRatio reports and runs the lambda on it. The drawing
// code therefore works in logical units from 0 to the side length, whatever the density. Nothing
// is cached, so each call paints again and the caller should keep the result.
qreal PixelRatio() {
  if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
    return app->devicePixelRatio();
  return 1.0;
}

template <typename Draw> QPixmap Picture(int side, Draw draw) {
  const qreal ratio = PixelRatio();
  // The pixmap is sized in device pixels: a side of 32 at ratio 1.5 gives 48 x 48. Setting the
  // ratio before the painter opens lets the drawing keep its 0..32 coordinates.
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap has undefined content, so it must be cleared before painting.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  draw(painter);
  return pixmap;
}

// Leaves its font and pen set on the painter, so a caller that draws outlines afterwards has to
// set its own pen again.
void Caption(QPainter &p, const QRectF &box, const QString &text, const QColor &colour) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(11);
  font.setBold(true);
  p.setFont(font);
  p.setPen(colour);
  p.drawText(box, Qt::AlignCenter, text);
}

// A 3.5-inch drive seen from above: a metal case with its platter and arm.
void HardDisk(QPainter &p, const QColor &body) {
  // The gradient runs in picture coordinates, not relative to the shape, so its ends are set close
  // to the top and bottom of the case.
  QLinearGradient shade(0, 6, 0, 58);
  shade.setColorAt(0, body.lighter(125));
  shade.setColorAt(1, body.darker(120));
  p.setPen(QPen(body.darker(170), 1.5));
  p.setBrush(shade);
  p.drawRoundedRect(QRectF(8, 4, 48, 56), 5, 5);
  p.setPen(QPen(QColor(90, 90, 90), 1));
  p.setBrush(QColor(215, 218, 222));
  p.drawEllipse(QPointF(32, 26), 17, 17);
  p.setBrush(QColor(150, 150, 155));
  p.drawEllipse(QPointF(32, 26), 4, 4);
  p.setPen(QPen(QColor(60, 60, 60), 3, Qt::SolidLine, Qt::RoundCap));
  // Painted last so that the arm lies over the platter.
  p.drawLine(QPointF(50, 46), QPointF(38, 30));
}

// A flat module with chips (solid-state and NVMe drives).
void Module(QPainter &p, const QRectF &board, const QColor &colour, int chips) {
  p.setPen(QPen(colour.darker(160), 1.2));
  p.setBrush(colour);
  p.drawRoundedRect(board, 3, 3);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 40, 45));
  // A margin of 4 at each end is left out before dividing: a board 56 wide with three chips gives
  // a step of 16, with chips 13 wide starting 5, 21 and 37 from its left edge. `chips` must be
  // above 0, and the step above 3 for a chip to have any width.
  const qreal step = (board.width() - 8) / chips;
  for (int i = 0; i < chips; ++i)
    p.drawRect(QRectF(board.left() + 4 + i * step + 1, board.top() + 4, step - 3, 12));
}

QPixmap DiskIcon(unsigned id) {
  return Picture(64, [id](QPainter &p) {
    switch (id) {
    case 280: // SCSI, SAS, Fibre Channel
      HardDisk(p, QColor(110, 130, 150));
      Caption(p, QRectF(8, 44, 48, 14), QStringLiteral("SCSI"), Qt::white);
      break;
    case 279: // ATA
      HardDisk(p, QColor(150, 150, 150));
      Caption(p, QRectF(8, 44, 48, 14), QStringLiteral("IDE"), Qt::white);
      break;
    case 282: // Serial ATA
      HardDisk(p, QColor(60, 120, 190));
      Caption(p, QRectF(8, 44, 48, 14), QStringLiteral("SATA"), Qt::white);
      break;
    case 281: // NVMe: an M.2 stick
      Module(p, QRectF(4, 22, 56, 22), QColor(30, 110, 60), 3);
      p.setBrush(QColor(210, 170, 60));
      p.setPen(Qt::NoPen);
      // Covers the last 4 units of the board, which ends at x = 60, so it has to come after
      // Module.
      p.drawRect(QRectF(56, 26, 4, 14));
      Caption(p, QRectF(4, 44, 56, 16), QStringLiteral("NVMe"), QColor(30, 80, 40));
      break;
    case 285: { // USB
      p.setPen(QPen(QColor(60, 60, 60), 1.2));
      p.setBrush(QColor(180, 185, 190));
      p.drawRect(QRectF(22, 4, 20, 14));
      p.setBrush(QColor(40, 40, 40));
      p.drawRect(QRectF(26, 8, 4, 4));
      p.drawRect(QRectF(34, 8, 4, 4));
      QLinearGradient shade(0, 18, 0, 60);
      shade.setColorAt(0, QColor(70, 140, 210));
      shade.setColorAt(1, QColor(30, 90, 160));
      p.setBrush(shade);
      p.drawRoundedRect(QRectF(16, 18, 32, 42), 5, 5);
      Caption(p, QRectF(16, 32, 32, 16), QStringLiteral("USB"), Qt::white);
      break;
    }
    case 283: // SSD
      p.setPen(QPen(QColor(50, 50, 60), 1.5));
      p.setBrush(QColor(70, 75, 90));
      p.drawRoundedRect(QRectF(6, 10, 52, 44), 4, 4);
      Module(p, QRectF(12, 16, 40, 20), QColor(200, 205, 215), 3);
      Caption(p, QRectF(6, 38, 52, 14), QStringLiteral("SSD"), Qt::white);
      break;
    // Of the numbers LoadDiskViewIcon lets through, only 284 arrives here.
    default: // unknown
      HardDisk(p, QColor(170, 170, 170));
      Caption(p, QRectF(8, 44, 48, 14), QStringLiteral("?"), Qt::white);
      break;
    }
  });
}

QPixmap CheckBox(bool ticked) {
  return Picture(32, [ticked](QPainter &p) {
    p.setPen(QPen(QColor(60, 90, 130), 2));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(4, 4, 24, 24), 3, 3);
    if (ticked) {
      QPainterPath tick;
      tick.moveTo(8, 16);
      tick.lineTo(14, 23);
      tick.lineTo(25, 8);
      p.setPen(QPen(QColor(0, 150, 60), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      // drawPath also fills with the current brush; the white one from the box would paint over
      // the area between the ends of the tick.
      p.setBrush(Qt::NoBrush);
      p.drawPath(tick);
    }
  });
}

QPixmap Mark(bool grey) {
  return Picture(13, [grey](QPainter &p) {
    // Smoothing is off while the square is filled, so its edges stay hard, and on again for the
    // slanted tick.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRect(0, 0, 13, 13), grey ? QColor(90, 90, 90) : QColor(160, 20, 20));
    QPainterPath tick;
    tick.moveTo(2.5, 6.5);
    tick.lineTo(5.5, 9.5);
    tick.lineTo(10.5, 3);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
  });
}

} // namespace

QPixmap LoadDiskViewIcon(unsigned id) {
  // Only the low 16 bits count: 0x1011B selects 283. The masked value is also what DiskIcon gets,
  // as its switch compares the whole number.
  switch (id & 0xFFFF) {
  case 279:
  case 280:
  case 281:
  case 282:
  case 283:
  case 284:
  case 285:
    return DiskIcon(id & 0xFFFF);
  case 133:
    return CheckBox(true);
  case 148:
    return CheckBox(false);
  default:
    // An unknown number gives a null pixmap, not an error; a caller can detect it with isNull().
    return {};
  }
}

QPixmap LoadDiskViewBitmap(unsigned id) {
  // These numbers are separate from the icon numbers: 248 is the tick on dark red, 249 the same
  // tick on grey.
  switch (id & 0xFFFF) {
  case 248:
    return Mark(false);
  case 249:
    return Mark(true);
  default:
    return {};
  }
}
