// The install-media menu's window CMediaStartDlg: the artwork with its picture buttons
// (CPicButton) that start the installer, open the manual folder or the maker's page, or end.
#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPixmap>
#include <filesystem>
#include <functional>

#include "setup/mediastart/media_start.h"

// An owner-drawn button shaped by its bitmap: the black around the shape is outside it.
class CPicButton : public QAbstractButton {
  Q_OBJECT
public:
  explicit CPicButton(QWidget *parent = nullptr);
  // Loads the state pictures (normal, hover, pressed, disabled) and shapes the button from the
  // normal one; false when a picture is missing (no button then).
  bool SetupPictureButton(int id, QPoint at, const QImage &shape, const QImage &normal,
                          const QImage &hover, const QImage &pressed, const QImage &disabled,
                          qreal pixelRatio);
  bool hot() const { return hot_; }
  // What the button shows now: 0 normal, 1 hover, 2 pressed, 3 disabled.
  int StateShown() const;
  void SetHot(bool hot);

protected:
  void paintEvent(QPaintEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;

private:
  QPixmap normal_, hover_, pressed_, disabled_;
  bool hot_ = false;
};

class CMediaStartDlg : public QDialog {
  Q_OBJECT
public:
  // `folder`: where the menu program lies on the media; `dpiFactor`: the display's scale.
  CMediaStartDlg(std::filesystem::path folder, double dpiFactor, QWidget *parent = nullptr);
  void OnStartInstaller();
  void OnOpenManual();
  void OnOpenMakerPage();
  void ShowAbout(const std::function<int(QDialog &)> &run = {});
  bool largeArtwork() const { return large_; }
  CPicButton *button(int id) const;

protected:
  void contextMenuEvent(QContextMenuEvent *event) override;

private:
  std::filesystem::path folder_;
  bool large_;
};
