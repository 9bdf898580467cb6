// The slide show's window.
#include "setup/welcomereel/welcome_reel_dlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include "duplora/app/ui/ui_resources.h"
#include "platform/process.h"
#include "platform/prompt.h"

// Shows the slides in a fixed-size dialog that steps by timer or arrow buttons and stores the
// logon choice when it closes. The constructor does the whole setup in order: widgets, settings,
// first slide, layout computed from that slide, then the timer, with ready_ set last. Next,
// Previous and the timer all go through ShowSlide, which loads picture_ for paintEvent to draw
// with layout_; a failed load ends the dialog through Fail. The close button, Escape, Enter and
// the close box meet in SaveIntroChoice, where saved_ keeps the choice from being written twice.
CWelcomeReelDlg::CWelcomeReelDlg(std::filesystem::path programFolder, std::string product,
                                 std::string title, QWidget *parent)
    : QDialog(parent), programFolder_(std::move(programFolder)), product_(std::move(product)) {
  setObjectName("102");
  setWindowTitle(QString::fromStdString(title));
  setWindowIcon(LoadIconResource(128));
  close_ = new QPushButton(QString::fromUtf8("閉じる(&C)"), this);
  close_->setObjectName("2");
  next_ = new QToolButton(this);
  next_->setText(">");
  next_->setObjectName("1001");
  previous_ = new QToolButton(this);
  previous_->setText("<");
  previous_->setObjectName("1002");
  noShow_ = new QCheckBox(
      QString::fromUtf8("ログオン（サインイン）時にスライド機能を表示しない(&S)"), this);
  noShow_->setObjectName("1004");
  counter_ = new QLabel(this);
  counter_->setObjectName("1009");
  link_ = new QLabel(this);
  link_->setObjectName("1010");
  // Enter is handled in keyPressEvent, so the button must not claim the key as an automatic
  // default.
  close_->setAutoDefault(false);
  connect(next_, &QToolButton::clicked, this, &CWelcomeReelDlg::OnNext);
  connect(previous_, &QToolButton::clicked, this, &CWelcomeReelDlg::OnPrevious);
  connect(close_, &QPushButton::clicked, this, &CWelcomeReelDlg::SaveIntroChoice);
  // The address carried by the signal is dropped; OnLink uses the homepage from the settings.
  connect(link_, &QLabel::linkActivated, this, [this] { OnLink(); });
  connect(&timer_, &QTimer::timeout, this, &CWelcomeReelDlg::OnTimer);

  int dpiX = 96, dpiY = 96;
  // Without a primary screen this size of 1048576 pixels each way stands in, so the layout keeps
  // its dpi for ordinary pictures.
  QSize screen(1 << 20, 1 << 20);
  if (const QScreen *s = QGuiApplication::primaryScreen()) {
    screen = s->availableGeometry().size();
    // Qt scales the window itself: the dpi seen here is that of a logical pixel.
    dpiX = dpiY = 96;
  }
  // Here the pixel ratio does count: a ratio of 2 gives 192 and selects the second set of slides,
  // while the layout below goes on with 96.
  settings_ = ReadSlideSettings(programFolder_, static_cast<int>(dpiX * devicePixelRatioF()));
  bool failed = false;
  for (const auto &error : settings_.errors) {
    plat::message(error, windowTitle().toStdString(), plat::Icon::Warning);
    failed = true;
  }
  link_->setText(QString::fromUtf8("<a href=\"%1\">製品のホームページ</a>")
                     .arg(QString::fromStdString(settings_.homepage).toHtmlEscaped()));
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  link_->adjustSize();
  // ShowSlide runs last in this test, only with error-free settings and at least one slide. It
  // reports its own failure through Fail, so the branch below adds a message only for a missing
  // slide count.
  if (failed || settings_.slideCount <= 0 || !ShowSlide(1, false)) {
    if (!failed && settings_.slideCount <= 0)
      plat::message(kReelLoadFailed, windowTitle().toStdString(), plat::Icon::Warning);
    done(QDialog::Rejected);
    return;
  }
  noShow_->adjustSize();
  close_->adjustSize();
  // The heights are valid only after the adjustSize calls above. The sum reserves room below the
  // picture for the counter, the check box and the button row.
  const int chrome = 2 * close_->height() + 2 * noShow_->height();
  layout_ = ComputeReelLayout(picture_.size(), settings_, chrome, screen, dpiX, dpiY);
  const int dx = layout_.dpiX, dy = layout_.dpiY;
  const QSize pic = layout_.picture;
  const auto &s = settings_;
  setFixedSize(ScaleDpi(layout_.window.width(), dx), ScaleDpi(layout_.window.height(), dy));
  move(0, 0);
  const int bottom = ScaleDpi(s.y + pic.height(), dy);
  counter_->setGeometry(ScaleDpi(s.x, dx), bottom, ScaleDpi(60, dx), noShow_->height());
  // The arrows are 24 pixels high, so taking off 12 centres them on the middle of the picture.
  const int arrowY = ScaleDpi(s.y + pic.height() / 2, dy) - 12;
  next_->setGeometry(ScaleDpi(s.x + pic.width() + s.addX, dx), arrowY, 24, 24);
  // The arrows touch the picture from outside. With x 10, addX 30, a 900-wide picture and 96 dpi,
  // the picture spans 40 to 940, this button 16 to 40, and the next button starts at 940.
  previous_->setGeometry(ScaleDpi(s.x + s.addX, dx) - 24, arrowY, 24, 24);
  noShow_->move(ScaleDpi(s.x, dx), bottom + noShow_->height());
  close_->move(ScaleDpi(s.x + s.addX + pic.width(), dx) - close_->width(),
               bottom + 2 * noShow_->height() + 4);
  // The link is placed from the right, half a button's width left of the close button, so close_
  // has to be positioned first.
  link_->move(close_->x() - link_->width() - close_->width() / 2,
              bottom + 2 * noShow_->height() + 8);
  noShow_->setChecked(ReadIntroUnchecked(product_));
  timer_.start(s.intervalMs);
  // From here on closeEvent stores the choice; a dialog that failed earlier closes without
  // touching it.
  ready_ = true;
}

void CWelcomeReelDlg::Fail(const char *message) {
  plat::message(message, windowTitle().toStdString(), plat::Icon::Warning);
  timer_.stop();
  // With ready_ cleared, a later close event goes straight to QDialog and does not store the check
  // box.
  ready_ = false;
  done(QDialog::Rejected);
}

bool CWelcomeReelDlg::ShowSlide(int slide, bool restartTimer) {
  current_ = slide;
  counter_->setText(QString("%1/%2").arg(current_).arg(settings_.slideCount));
  // Clearing the old picture first makes a slide without a map entry and an unreadable file end in
  // the same null test below.
  picture_ = QImage();
  const auto it = settings_.slides.find(slide);
  if (it != settings_.slides.end())
    picture_.load(QString::fromStdString(it->second.string()));
  if (picture_.isNull()) {
    Fail(kReelLoadFailed);
    return false;
  }
  // A step by button gives the new slide its full interval. OnTimer passes false because the
  // repeating timer is already counting, and the isActive test keeps a stopped timer stopped.
  if (restartTimer && timer_.isActive())
    timer_.start(settings_.intervalMs);
  repaint();
  return true;
}

void CWelcomeReelDlg::OnNext() { ShowSlide(NextSlide(current_, settings_.slideCount), true); }
void CWelcomeReelDlg::OnPrevious() {
  ShowSlide(PreviousSlide(current_, settings_.slideCount), true);
}
void CWelcomeReelDlg::OnTimer() { ShowSlide(NextSlide(current_, settings_.slideCount), false); }

void CWelcomeReelDlg::OnLink() {
  if (!settings_.homepage.empty())
    (void)plat::Process::start("xdg-open", {settings_.homepage});
}

void CWelcomeReelDlg::SaveIntroChoice() {
  if (!saved_) {
    // Set before the write, so a second call while the message is open neither writes nor reports
    // again. A failed write is reported once and the dialog still closes as accepted.
    saved_ = true;
    if (!::SaveIntroChoice(product_, noShow_->isChecked()))
      plat::message(kReelSaveFailed, windowTitle().toStdString(), plat::Icon::Warning);
  }
  timer_.stop();
  done(QDialog::Accepted);
}

void CWelcomeReelDlg::paintEvent(QPaintEvent *) {
  if (picture_.isNull())
    return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const auto &s = settings_;
  const int dx = layout_.dpiX, dy = layout_.dpiY;
  // A slide is normally drawn at its own size scaled by the dpi, even when it differs from the
  // first slide that set the window's size.
  QSize size(ScaleDpi(picture_.width(), dx), ScaleDpi(picture_.height(), dy));
  // Large slides take the layout's picture size instead: with a 900 x 600 layout, an 1800 x 1200
  // slide is drawn at 900 x 600 at 96 dpi.
  if (picture_.width() == 1800 || picture_.height() == 1200)
    size = QSize(ScaleDpi(layout_.picture.width(), dx), ScaleDpi(layout_.picture.height(), dy));
  p.drawImage(QRect(QPoint(ScaleDpi(s.x + s.addX, dx), ScaleDpi(s.y, dy)), size), picture_);
}

void CWelcomeReelDlg::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return ||
      event->key() == Qt::Key_Enter) {
    // The keys are not passed on, because QDialog would answer Escape by rejecting the dialog
    // without storing the choice.
    SaveIntroChoice();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CWelcomeReelDlg::closeEvent(QCloseEvent *event) {
  if (ready_ && !saved_) {
    // The event is refused because SaveIntroChoice closes the dialog itself through done.
    event->ignore();
    SaveIntroChoice();
    return;
  }
  QDialog::closeEvent(event);
}

void CWelcomeReelDlg::ShowAbout(const std::function<int(QDialog &)> &run) {
  // The box lives on the stack and owns its widgets, so they are gone when this method returns;
  // run must not keep the reference.
  QDialog about(this);
  about.setObjectName("100");
  about.setWindowTitle(QString::fromUtf8("WelcomeReelについて"));
  auto *layout = new QHBoxLayout(&about);
  auto *icon = new QLabel(&about);
  icon->setPixmap(LoadIconResource(128).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(new QLabel(windowTitle() + "\nVersion 1.0.1.1", &about), 1);
  auto *ok = new QPushButton("OK", &about);
  ok->setObjectName("1");
  layout->addWidget(ok, 0, Qt::AlignTop);
  connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
  if (run)
    run(about);
  else
    about.exec();
}

void CWelcomeReelDlg::contextMenuEvent(QContextMenuEvent *event) {
  // The window's own menu, as the system menu offers the about box.
  QMenu menu(this);
  QAction *about = menu.addAction(QString::fromUtf8("WelcomeReelについて(&A)..."));
  // A menu dismissed without a choice returns null, which never equals the action.
  if (menu.exec(event->globalPos()) == about)
    ShowAbout();
}
