// The slide show's window CWelcomeReelDlg: one picture at a time with next and previous
// buttons, a page counter, the product's web link and the "do not show at logon" box.
#pragma once

#include <QDialog>
#include <QImage>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>

#include "setup/welcomereel/welcome_reel.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;

class CWelcomeReelDlg : public QDialog {
  Q_OBJECT
public:
  CWelcomeReelDlg(std::filesystem::path programFolder, std::string product, std::string title,
                  QWidget *parent = nullptr);
  // Whether the window set itself up; false after a configuration error (the dialog closed).
  bool ready() const { return ready_; }
  int currentSlide() const { return current_; }
  const ReelSettings &settings() const { return settings_; }
  const ReelLayout &layout() const { return layout_; }
  void OnNext();
  void OnPrevious();
  void OnTimer();
  // Close, Escape, Enter and the close box: stores the box's choice, then closes.
  void SaveIntroChoice();
  // Opens the product's page (the link).
  void OnLink();
  QTimer &timer() { return timer_; }
  // The about box (the window menu's item); `run` lets tests drive it.
  void ShowAbout(const std::function<int(QDialog &)> &run = {});

protected:
  void paintEvent(QPaintEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;

private:
  bool ShowSlide(int slide, bool restartTimer);
  void Fail(const char *message);
  std::filesystem::path programFolder_;
  std::string product_;
  ReelSettings settings_;
  ReelLayout layout_;
  QImage picture_;
  int current_ = 1;
  bool ready_ = false;
  bool saved_ = false;
  QTimer timer_;
  QLabel *counter_;
  QToolButton *next_, *previous_;
  QPushButton *close_;
  QCheckBox *noShow_;
  QLabel *link_;
};
