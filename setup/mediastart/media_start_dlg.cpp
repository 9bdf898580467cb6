// The install-media menu's window.
#include "setup/mediastart/media_start_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "duplora/app/ui/ui_resources.h"
#include "platform/prompt.h"

namespace {

// Builds the menu window out of drawn pictures: the artwork fills a window of fixed size, and the
// buttons from kPicButtons are laid on it. A button chooses its picture at each paint from its
// enabled, down and hover state, and its mask keeps the black corners out of it. The constructor
// connects clicks by command id to handlers, which pass the stored media folder to the functions
// that start things. Those calls run in the window's own thread, so the handlers show a wait
// cursor around them.
QPixmap Pixmap(const QImage &image, qreal ratio) {
  QPixmap pixmap = QPixmap::fromImage(image);
  // At ratio 2 a picture of 520 x 120 pixels takes up 260 x 60 units of the window, so one layout
  // serves both picture sizes.
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

} // namespace

CPicButton::CPicButton(QWidget *parent) : QAbstractButton(parent) {
  setMouseTracking(true);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_TranslucentBackground);
}

bool CPicButton::SetupPictureButton(int id, QPoint at, const QImage &shape, const QImage &normal,
                                    const QImage &hover, const QImage &pressed,
                                    const QImage &disabled, qreal pixelRatio) {
  // Tested before anything is changed, so a refused button has no name, picture or mask yet and
  // the caller can simply delete it.
  if (shape.isNull() || normal.isNull() || hover.isNull() || pressed.isNull() || disabled.isNull())
    return false;
  // CMediaStartDlg::button finds the button again by this name.
  setObjectName(QString::number(id));
  normal_ = Pixmap(normal, pixelRatio);
  hover_ = Pixmap(hover, pixelRatio);
  pressed_ = Pixmap(pressed, pixelRatio);
  disabled_ = Pixmap(disabled, pixelRatio);
  const QSize size = normal_.deviceIndependentSize().toSize();
  // The region is taken from the shape at the window's own size.
  const QImage logical =
      pixelRatio == 1.0 ? shape : shape.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  setGeometry(QRect(at, size));
  // The mask is measured in window units, hence the shape reduced above at ratio 2. The fast
  // scaling blends no pixels, so black stays exactly black, which the region's exact colour test
  // needs.
  setMask(BuildButtonRegion(logical));
  show();
  return true;
}

// The first condition that holds wins: a disabled button shows 3 even under the pointer, and a
// held one shows pressed rather than hover. The result is also the index into the picture list in
// paintEvent.
int CPicButton::StateShown() const {
  if (!isEnabled())
    return 3;
  if (isDown())
    return 2;
  if (hot_)
    return 1;
  return 0;
}

void CPicButton::SetHot(bool hot) {
  if (hot_ == hot)
    return;
  hot_ = hot;
  update();
}

void CPicButton::enterEvent(QEnterEvent *) {
  // Entering with the left button already held, as in a drag from elsewhere, does not turn the
  // hover picture on.
  if (QApplication::mouseButtons() & Qt::LeftButton)
    return;
  SetHot(true);
}

void CPicButton::leaveEvent(QEvent *) { SetHot(false); }

void CPicButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  // The order must match the numbers StateShown returns.
  const QPixmap *pictures[] = {&normal_, &hover_, &pressed_, &disabled_};
  p.drawPixmap(rect(), *pictures[StateShown()]);
}

CMediaStartDlg::CMediaStartDlg(std::filesystem::path folder, double dpiFactor, QWidget *parent)
    : QDialog(parent), folder_(std::move(folder)), large_(UsesLargeArtwork(dpiFactor)) {
  setObjectName("102");
  setWindowTitle(QString::fromUtf8(kMediaStartTitle));
  setWindowIcon(LoadIconResource(128));
  const qreal ratio = large_ ? 2.0 : 1.0;
  auto *art = new QLabel(this);
  art->setObjectName("1005");
  const QPixmap artwork = Pixmap(MediaStartBitmap(large_ ? 254 : 253), ratio);
  art->setPixmap(artwork);
  const QSize size = artwork.deviceIndependentSize().toSize();
  art->setGeometry(QRect(QPoint(0, 0), size));
  // The 1280 x 900 artwork at ratio 2 measures 640 x 450 units, so the window has the same size
  // with either set.
  setFixedSize(size);
  for (const auto &entry : kPicButtons) {
    auto *button = new CPicButton(this);
    const int pick = large_ ? 1 : 0;
    const QImage normal = MediaStartBitmap(entry.normal[pick]);
    // `entry.small` fits both picture sets because positions are in window units. The normal
    // picture also serves as the shape and as the disabled picture.
    if (!button->SetupPictureButton(entry.id, entry.small, normal, normal,
                                    MediaStartBitmap(entry.hover[pick]),
                                    MediaStartBitmap(entry.pressed[pick]), normal, ratio)) {
      delete button;
      continue;
    }
    switch (entry.id) {
    case 1000:
      connect(button, &QAbstractButton::clicked, this, &CMediaStartDlg::OnStartInstaller);
      break;
    case 1003:
      connect(button, &QAbstractButton::clicked, this, &CMediaStartDlg::OnOpenManual);
      break;
    case 1002:
      connect(button, &QAbstractButton::clicked, this, &CMediaStartDlg::OnOpenMakerPage);
      break;
    default:
      // Id 2, the exit button, lands here, as would any table entry without a case of its own.
      connect(button, &QAbstractButton::clicked, this, &QDialog::reject);
      break;
    }
  }
}

// Returns null for an id whose button was not set up; the artwork's label is not found either,
// since it has another type.
CPicButton *CMediaStartDlg::button(int id) const {
  return findChild<CPicButton *>(QString::number(id));
}

void CMediaStartDlg::OnStartInstaller() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Blocks until the installer ends or the default 10000 ms have passed; the window stays open
  // afterwards in either case.
  const InstallerStart start = StartInstaller(folder_);
  // Restored ahead of the message, so that the box does not appear under a wait cursor.
  QApplication::restoreOverrideCursor();
  if (!start.found)
    plat::message("インストーラまたはアップデータが見つかりません。\n\n" + start.path.string(),
                  kMediaStartTitle, plat::Icon::Error);
}

void CMediaStartDlg::OnOpenManual() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  OpenManualFolder(folder_);
  QApplication::restoreOverrideCursor();
}

void CMediaStartDlg::OnOpenMakerPage() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  OpenMakerPage();
  QApplication::restoreOverrideCursor();
}

// `run` takes the place of the modal loop, which lets a caller inspect the finished box without
// blocking. Its result is ignored, and the dialog is gone when ShowAbout returns, so `run` must
// not keep the reference.
void CMediaStartDlg::ShowAbout(const std::function<int(QDialog &)> &run) {
  QDialog about(this);
  about.setObjectName("100");
  about.setWindowTitle(QString::fromUtf8("バージョン情報"));
  auto *layout = new QHBoxLayout(&about);
  auto *icon = new QLabel(&about);
  icon->setPixmap(LoadIconResource(128).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(new QLabel("Sorvane/Duplora\nVersion 8.1.1", &about), 1);
  auto *ok = new QPushButton("OK", &about);
  ok->setObjectName("1");
  layout->addWidget(ok, 0, Qt::AlignTop);
  QObject::connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
  if (run)
    run(about);
  else
    about.exec();
}

void CMediaStartDlg::contextMenuEvent(QContextMenuEvent *event) {
  // The window's own menu, as the system menu offers the about box.
  QMenu menu(this);
  QAction *about = menu.addAction(QString::fromUtf8("バージョン情報(&A)"));
  // Dismissing the menu gives a null action, which matches nothing, so no box opens.
  if (menu.exec(event->globalPos()) == about)
    ShowAbout();
}
