// The viewer's icons, drawn with QPainter.
#include "health/viewer/health_resources.h"

#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace {

// A hard disk with a thermometer in front of it.
QPixmap ProgramIcon(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // All shapes are given on a 32 by 32 grid and scaled to the wanted side. At 48 the factor is
  // 1.5, so the 24 by 18 disk body covers 36 by 27 pixels.
  p.scale(side / 32.0, side / 32.0);
  QLinearGradient shade(0, 6, 0, 26);
  shade.setColorAt(0, QColor(150, 160, 175));
  shade.setColorAt(1, QColor(90, 100, 115));
  p.setPen(QPen(QColor(60, 66, 76), 1));
  p.setBrush(shade);
  p.drawRoundedRect(QRectF(2, 8, 24, 18), 3, 3);
  p.setBrush(QColor(120, 230, 140));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(21, 22), 1.8, 1.8);
  // thermometer
  p.setPen(QPen(QColor(120, 20, 20), 1));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(24, 3, 5, 20), 2.5, 2.5);
  p.setBrush(QColor(220, 30, 30));
  // The bulb's centre at 26.5 is the middle of the tube, which runs from 24 to 29.
  p.drawEllipse(QPointF(26.5, 25), 4, 4);
  p.setPen(Qt::NoPen);
  // The column reaches down to 24, into the bulb that starts at 21, and has no outline, so the two
  // reds join without a line between them.
  p.drawRect(QRectF(25.5, 10, 2, 14));
  return pixmap;
}

// A round state light of the attribute list.
QPixmap StateIcon(const QColor &colour) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient light(QPointF(6, 6), 8);
  // The light's centre lies up and left of the circle's centre at (8, 8), which gives the rounded
  // look.
  light.setColorAt(0, colour.lighter(160));
  light.setColorAt(1, colour);
  p.setPen(QPen(colour.darker(160), 1));
  p.setBrush(light);
  p.drawEllipse(QRectF(2, 2, 12, 12));
  return pixmap;
}

} // namespace

QIcon LoadHealthIcon(unsigned id) {
  switch (id) {
  case 128: {
    QIcon icon;
    // Each size is painted on its own, so that QIcon need not stretch one picture for these three
    // sizes.
    for (int side : {16, 32, 48})
      icon.addPixmap(ProgramIcon(side));
    return icon;
  }
  case 134:
    return QIcon(StateIcon(QColor(170, 170, 170)));
  case 135:
    return QIcon(StateIcon(QColor(30, 90, 230)));
  case 136:
    return QIcon(StateIcon(QColor(230, 200, 20)));
  case 137:
    return QIcon(StateIcon(QColor(255, 140, 0)));
  case 138:
    return QIcon(StateIcon(QColor(230, 20, 20)));
  default:
    return {};
  }
}
