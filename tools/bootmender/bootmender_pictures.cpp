// The repair wizard's banner, drawn with QPainter: a pale field that the page's texts and
// controls stand on, with a disk and a wrench in its lower right corner and a blue band at its
// left edge.
#include "tools/bootmender/bootmender_pictures.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

constexpr int kWidth = 610;
constexpr int kHeight = 420;

// A hard disk seen from above at (x, y), `size` pixels wide, in light tones so that it stays
// behind whatever the page places over it.
void DrawDisk(QPainter &p, qreal x, qreal y, qreal size) {
  const QRectF body(x, y, size, size * 1.25);
  p.setPen(QPen(QColor(150, 168, 196), 2));
  p.setBrush(QColor(222, 230, 242));
  p.drawRoundedRect(body, 10, 10);
  const QPointF centre(x + size / 2, y + size * 0.55);
  p.setBrush(QColor(236, 241, 249));
  p.drawEllipse(centre, size * 0.40, size * 0.40);
  p.setBrush(QColor(200, 212, 232));
  p.drawEllipse(centre, size * 0.08, size * 0.08);
  // The head arm from the lower right corner to the platter.
  p.setPen(QPen(QColor(150, 168, 196), size * 0.05, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(x + size * 0.85, y + size * 1.12), QPointF(x + size * 0.62, y + size * 0.74));
}

// An open-ended wrench laid across the disk's corner.
void DrawWrench(QPainter &p, QPointF from, QPointF to, qreal width) {
  p.setPen(QPen(QColor(120, 150, 200), width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(from, to);
  p.setPen(QPen(QColor(120, 150, 200), width * 0.5));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(to.x() - width * 1.2, to.y() - width * 1.2, width * 2.4, width * 2.4), 30 * 16,
            300 * 16);
}

QPixmap DrawBanner() {
  QImage image(kWidth, kHeight, QImage::Format_RGB888);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient field(0, 0, 0, kHeight);
  field.setColorAt(0.0, QColor(255, 255, 255));
  field.setColorAt(1.0, QColor(232, 239, 250));
  p.fillRect(image.rect(), field);
  QLinearGradient band(0, 0, 0, kHeight);
  band.setColorAt(0.0, QColor(38, 17, 233));
  band.setColorAt(1.0, QColor(90, 140, 230));
  p.fillRect(QRect(0, 0, 6, kHeight), band);
  p.setOpacity(0.55);
  DrawDisk(p, kWidth - 150, kHeight - 175, 110);
  DrawWrench(p, QPointF(kWidth - 190, kHeight - 30), QPointF(kWidth - 120, kHeight - 95), 12);
  p.end();
  return QPixmap::fromImage(image);
}

} // namespace

QPixmap LoadBootMenderBitmap(unsigned id) {
  if ((id & 0xFFFF) == kBannerBitmap)
    return DrawBanner();
  return {};
}
