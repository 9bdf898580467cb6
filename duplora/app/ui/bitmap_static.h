// CBitmapStatic: a picture control that shows one of the program's bitmaps and sizes itself by
// a scale factor, so that a banner drawn at one or two times the normal size fills the same
// share of its window. It sits in its parent's top left corner.
#pragma once

#include <QLabel>
#include <QRect>

class CBitmapStatic : public QLabel {
  Q_OBJECT
public:
  explicit CBitmapStatic(QWidget *parent = nullptr);

  // Shows bitmap `id` (low 16 bits) from the program's pictures, then ScaleToFactor(scale),
  // then fills the bitmap description. A missing bitmap leaves the control empty.
  void LoadAndScale(unsigned id, double scale);
  // Multiplies the control's client rectangle (0, 0, width, height) by `scale` (each side
  // truncated), keeps it as the scaled rectangle and moves the control there.
  void ScaleToFactor(double scale);
  // The scaled rectangle; empty (0, 0, 0, 0) before the first scaling.
  void GetScaledRect(QRect *out) const;

  // The loaded bitmap's description.
  struct BitmapInfo {
    int width = 0;
    int height = 0;
    int depth = 0;
  };
  BitmapInfo m_BitmapInfo;

private:
  QRect m_ScaledRect{0, 0, 0, 0};
};
