// The program's pictures, drawn with QPainter at the screen's pixel density.
#include "duplora/app/ui/ui_resources.h"

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>

namespace {

// Draws the program's bitmaps and icons in code and hands them out by numeric id.
// LoadBitmapResource and LoadIconResource pick a drawing; Picture makes the pixmap and a scaled
// painter and then runs the drawing, which can therefore work in normal-size coordinates whatever
// the scale or pixel density. The Draw helpers share that painter and leave its pen and brush
// changed, so a caller sets its own again afterwards.
const QColor kDeepBlue(29, 111, 184);
const QColor kSkyBlue(39, 189, 243);
const QColor kPaleBlue(236, 246, 252);

// The application's ratio is the highest among its screens; without a GUI application 1.0 is used.
qreal PixelRatio() {
  if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
    return app->devicePixelRatio();
  return 1.0;
}

// A pixmap of `size` logical pixels (times `scale` for the double-size pictures), drawn by
// `draw` in logical coordinates of the normal size.
template <typename Draw>
QPixmap Picture(QSize size, qreal scale, Draw draw, const QColor &ground = Qt::white) {
  const qreal ratio = PixelRatio();
  // For example, 800 x 560 at scale 2 and ratio 1.5 gives 2400 x 1680 device pixels, which count
  // as 1600 x 1120 logical ones once the ratio is set.
  QPixmap pixmap(size * scale * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(ground);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // The painter already applies the pixel ratio through the pixmap, so just the picture's own
  // scale is added here.
  painter.scale(scale, scale);
  draw(painter);
  return pixmap;
}

// A disk drawn as a rounded box with a light.
void DrawDisk(QPainter &p, QRectF box, const QColor &body) {
  QLinearGradient shade(box.topLeft(), box.bottomLeft());
  shade.setColorAt(0, body.lighter(130));
  shade.setColorAt(1, body.darker(115));
  p.setPen(QPen(body.darker(150), 1.5));
  p.setBrush(shade);
  p.drawRoundedRect(box, 6, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(120, 230, 140));
  p.drawEllipse(QPointF(box.right() - 12, box.bottom() - 10), 3.5, 3.5);
  p.setBrush(QColor(255, 255, 255, 90));
  p.drawRoundedRect(QRectF(box.left() + 8, box.top() + 6, box.width() - 16, 4), 2, 2);
}

// An arrow pointing down from `from` to `to`.
void DrawArrow(QPainter &p, QPointF from, QPointF to, const QColor &colour) {
  p.setPen(QPen(colour, 5, Qt::SolidLine, Qt::RoundCap));
  // The shaft stops 10 short of the tip, 4 inside the 14-high head, so its round end stays hidden
  // and the tip stays sharp.
  p.drawLine(from, to - QPointF(0, 10));
  QPainterPath head;
  head.moveTo(to);
  head.lineTo(to + QPointF(-11, -14));
  head.lineTo(to + QPointF(11, -14));
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(head);
}

// Title band across the top of a window picture.
void DrawTitleBand(QPainter &p, qreal width, qreal height, const QString &title,
                   const QString &subtitle) {
  QLinearGradient band(0, 0, width, 0);
  band.setColorAt(0, kDeepBlue);
  band.setColorAt(1, kSkyBlue);
  p.fillRect(QRectF(0, 0, width, height), band);
  p.setPen(Qt::white);
  QFont titleFont(QStringLiteral("ＭＳ Ｐゴシック"));
  titleFont.setPixelSize(30);
  titleFont.setBold(true);
  p.setFont(titleFont);
  p.drawText(QRectF(110, 16, width - 130, 40), Qt::AlignLeft | Qt::AlignVCenter, title);
  QFont subFont(QStringLiteral("ＭＳ Ｐゴシック"));
  subFont.setPixelSize(15);
  p.setFont(subFont);
  p.drawText(QRectF(112, 58, width - 130, 24), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
  // Two disks and the copy between them, small, at the band's left.
  DrawDisk(p, QRectF(28, 14, 56, 26), QColor(230, 240, 250));
  DrawDisk(p, QRectF(28, 58, 56, 26), QColor(230, 240, 250));
  // DrawDisk leaves the painter without a pen, so one must be set again or the line would not
  // show.
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(56, 42), QPointF(56, 54));
}

// The progress window's background (800 x 560 at its normal size).
QPixmap ProgressBackground(qreal scale, const QString &title) {
  const QSize size(800, 560);
  return Picture(size, scale, [&](QPainter &p) {
    // The gradient starts at y 100, where the title band ends; the fill covers the whole picture,
    // so the band has to be drawn after it.
    QLinearGradient body(0, 100, 0, size.height());
    body.setColorAt(0, kPaleBlue);
    body.setColorAt(1, Qt::white);
    p.fillRect(QRectF(0, 0, size.width(), size.height()), body);
    DrawTitleBand(p, size.width(), 100, title, QStringLiteral("ディスクのコピー"));
    // The copy road down the left margin: source, arrow, target.
    DrawDisk(p, QRectF(22, 160, 72, 36), QColor(120, 170, 215));
    // Runs from 10 below the source disk, which ends at 160 + 36 = 196, to 10 above the target
    // disk at 272.
    DrawArrow(p, QPointF(58, 206), QPointF(58, 262), kSkyBlue);
    DrawDisk(p, QRectF(22, 272, 72, 36), QColor(60, 140, 205));
    // A thin line under the band.
    p.fillRect(QRectF(0, 100, size.width(), 3), kSkyBlue.darker(110));
  });
}

// A wizard page banner (800 x 110 at its normal size).
QPixmap Banner(qreal scale, const QString &subtitle) {
  return Picture(QSize(800, 110), scale, [&](QPainter &p) {
    DrawTitleBand(p, 800, 110, QStringLiteral("Sorvane/Duplora"), subtitle);
  });
}

QPixmap ProgramIcon(int side) {
  return Picture(
      QSize(side, side), 1.0,
      [&](QPainter &p) {
        // Coordinates are on a 32-unit grid: side 48 gives u = 1.5, so the upper disk's box starts
        // at (7.5, 6).
        const qreal u = side / 32.0;
        p.setPen(Qt::NoPen);
        p.setBrush(kDeepBlue);
        p.drawRoundedRect(QRectF(0, 0, side, side), 6 * u, 6 * u);
        DrawDisk(p, QRectF(5 * u, 4 * u, 22 * u, 9 * u), QColor(230, 240, 250));
        DrawDisk(p, QRectF(5 * u, 19 * u, 22 * u, 9 * u), kSkyBlue);
      },
      Qt::transparent);
}

QPixmap WarningIcon(int side) {
  return Picture(
      QSize(side, side), 1.0,
      [&](QPainter &p) {
        // The same 32-unit grid as in ProgramIcon; pen width and corner radii are multiplied by u
        // too, so the sign keeps its proportions at each side.
        const qreal u = side / 32.0;
        QPainterPath triangle;
        triangle.moveTo(16 * u, 2 * u);
        triangle.lineTo(31 * u, 29 * u);
        triangle.lineTo(1 * u, 29 * u);
        triangle.closeSubpath();
        p.setPen(QPen(QColor(150, 110, 0), 1.2 * u));
        p.setBrush(QColor(255, 204, 0));
        p.drawPath(triangle);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(14.5 * u, 10 * u, 3 * u, 11 * u), 1.2 * u, 1.2 * u);
        p.drawEllipse(QPointF(16 * u, 25 * u), 1.8 * u, 1.8 * u);
      },
      Qt::transparent);
}

} // namespace

QPixmap LoadBitmapResource(unsigned id) {
  // Only the low 16 bits count, so 0x10127 selects 295; an unknown id gives a null pixmap.
  switch (id & 0xFFFF) {
  case 254:
    return ProgressBackground(1.0, QStringLiteral("Ostrane/USB"));
  case 294:
  case 295:
    // Id 295 is the banner of 294 at double size, 1600 x 220 logical pixels.
    return Banner((id & 0xFFFF) == 295 ? 2.0 : 1.0, QStringLiteral("コピー元とコピー先のディスク"));
  case 296:
  case 297:
    return Banner((id & 0xFFFF) == 297 ? 2.0 : 1.0, QStringLiteral("コピーの設定"));
  case 298:
    return ProgressBackground(1.0, QStringLiteral("Sorvane/Duplora"));
  case 299:
    return ProgressBackground(2.0, QStringLiteral("Sorvane/Duplora"));
  default:
    return {};
  }
}

QIcon LoadIconResource(unsigned id) {
  QIcon icon;
  switch (id & 0xFFFF) {
  case 128:
    // Each size is drawn on its own so that QIcon can choose a close match instead of stretching
    // one picture; an unknown id leaves the icon empty.
    for (int side : {16, 32, 48})
      icon.addPixmap(ProgramIcon(side));
    break;
  case 151:
    for (int side : {16, 32, 48})
      icon.addPixmap(WarningIcon(side));
    break;
  default:
    break;
  }
  return icon;
}
