// A picture control showing one of the program's bitmaps, sized by a scale factor.
#include "duplora/app/ui/bitmap_static.h"

#include <QPixmap>

#include "duplora/app/ui/ui_resources.h"

// Shows a program bitmap in a label whose contents stretch with it, so scaling the control scales
// the picture.
CBitmapStatic::CBitmapStatic(QWidget *parent) : QLabel(parent) {
  setScaledContents(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void CBitmapStatic::LoadAndScale(unsigned id, double scale) {
  const QPixmap pixmap = LoadBitmapResource(id & 0xFFFF);
  if (pixmap.isNull())
    return;
  setPixmap(pixmap);
  // A picture control takes the size of its picture.
  const QSize logical = (QSizeF(pixmap.size()) / pixmap.devicePixelRatio()).toSize();
  // Must precede the scaling, which starts from the current size; a repeated load thus starts
  // afresh from the bitmap.
  resize(logical);
  ScaleToFactor(scale);
  m_BitmapInfo = {logical.width(), logical.height(), pixmap.depth()};
}

// Calls on their own add up: a width of 100 scaled by 2 becomes 200, and 400 the second time.
void CBitmapStatic::ScaleToFactor(double scale) {
  const QRect client = rect();
  const int left = static_cast<int>(client.left() * scale);
  const int top = static_cast<int>(client.top() * scale);
  const int right = static_cast<int>((client.left() + client.width()) * scale);
  const int bottom = static_cast<int>((client.top() + client.height()) * scale);
  m_ScaledRect = QRect(left, top, right - left, bottom - top);
  setGeometry(m_ScaledRect);
  update();
}

void CBitmapStatic::GetScaledRect(QRect *out) const {
  if (out != nullptr)
    *out = m_ScaledRect;
}
