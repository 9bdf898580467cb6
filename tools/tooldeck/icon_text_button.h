// CIconTextButton: the launcher's one button class, a category button (gradient style) or a
// tool button (card style) drawn from a picture, a bold caption, an optional memo and colours
// per state from the launcher file.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <cstdint>

#include "tools/tooldeck/launcher_files.h"

// A COLORREF of the launcher file (red + 256 green + 65536 blue) as a colour.
QColor ColorOfRef(uint32_t ref);

class CIconTextButton : public QAbstractButton {
  Q_OBJECT
public:
  // `captionSize` and `textSize` are pixel heights of the caption and memo fonts.
  CIconTextButton(int captionSize, int textSize, QWidget *parent = nullptr);

  // The command id reported by clicked().
  int32_t commandId = 0;
  bool selected = false;
  bool card = false;
  bool vertical = false;
  bool label = false;
  QString memo;
  QString sound;                // a ".wav" file, played when the button is pressed
  uint32_t fillColors[3] = {};  // normal, mouse-over, pressed; 0 = default
  uint32_t frameColors[3] = {}; // the same for the frame

  // Loads a picture by its value (".ico" an icon at `size` or its own size, ".bmp" a bitmap);
  // an unknown ending or a failed load leaves no picture. `pressed` sets the pressed picture.
  void SetPicture(const std::filesystem::path &file, PictureKind kind, SizePair size, bool pressed);
  bool HasPicture() const { return !icon_.isNull() || !bitmap_.isNull(); }
  QSize PictureSize() const;

  bool hovered() const { return hover_; }
  void SetHover(bool hover);

  // The colours a drawing uses for frame and fill in the current state.
  struct StateColors {
    QColor frame;
    QColor fill;
  };
  StateColors CardColors() const;
  QColor GradientBase() const;
  // The base colour lightened by k steps as the gradient rows are (k 100 gives white at 96 dpi).
  static QColor Lighten(QColor base, int k, int dpiY = 96);

  // What the button played last (for the start of a press); empty when none.
  QString lastSoundPlayed;

protected:
  void paintEvent(QPaintEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  // A move over the button stays with it: the view behind clears the tooltip text otherwise.
  void mouseMoveEvent(QMouseEvent *event) override;
  QSize sizeHint() const override { return {224, 72}; }

private:
  void DrawPicture(QPainter &p, QPoint at) const;
  QFont captionFont_, textFont_, labelFont_;
  QIcon icon_, pressedIcon_;
  QPixmap bitmap_, pressedBitmap_;
  QSize iconSize_;
  bool hover_ = false;
};
