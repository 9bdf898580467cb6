// The driver installer's status window.
#include "setup/kmodplacer/status_window.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <cstdlib>
#include <string_view>

#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_resources.h"
#include "platform/process.h"

namespace {

// Shows the run's status texts through Qt where a display is named and the start is not hidden.
// Create() asks StatusWindowPossible(), which treats an empty variable like an unset one, and then
// builds the dialog and its label. Without a window line_ stays null, and SetProgressText() goes
// by that null to skip the drawing, so Create() has to run before the first text that should be
// seen.
bool EnvSet(const char *name) {
  const char *value = std::getenv(name);
  return value && *value;
}

} // namespace

bool StatusWindowPossible() {
  if (const char *hidden = std::getenv(plat::kHiddenEnv); hidden && std::string_view(hidden) == "1")
    return false;
  return EnvSet("QT_QPA_PLATFORM") || EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
}

// Constructor and destructor are defined here because the header only forward-declares QDialog,
// and the unique_ptr needs the complete type to delete it.
CKmodPlacerStatusDlg::CKmodPlacerStatusDlg() = default;
CKmodPlacerStatusDlg::~CKmodPlacerStatusDlg() = default;

bool CKmodPlacerStatusDlg::Create() {
  if (!StatusWindowPossible())
    return true; // the text lines stand in for the window
  InitUserInterface();
  // Qt aborts the process when a widget is made without an application object, so this case is
  // answered as a failure.
  if (!QApplication::instance())
    return false;
  window_ = std::make_unique<QDialog>(nullptr, Qt::Dialog | Qt::CustomizeWindowHint);
  QDialog &w = *window_;
  w.setObjectName("102");
  w.setWindowTitle(kKmodPlacerCaption);
  w.setWindowIcon(LoadIconResource(128));
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPointSize(9);
  w.setFont(font);
  const QSize size = DialogUnitsToPixels(font, 215, 50);
  // The status texts are wider than the template's line in this font: the window grows to
  // hold the longest of them.
  const QFontMetrics metrics(font);
  const int longest = metrics.horizontalAdvance(
      QString::fromUtf8("デバイスドライバのアンインストールが完了しました。"));
  // Only the width grows: the longest text plus 24 pixels in all, or the template's 215 units if
  // that is wider.
  w.setFixedSize(std::max(size.width(), longest + 24), size.height());
  // The dialog is the label's parent and deletes it; line_ is a plain pointer that must not be
  // used after window_ is gone.
  line_ = new QLabel(&w);
  line_->setObjectName("1000");
  line_->setAlignment(Qt::AlignCenter);
  const QSize lineSize = DialogUnitsToPixels(font, 205, 8);
  const QPoint lineAt(DialogUnitsToPixels(font, 5, 20).width(),
                      DialogUnitsToPixels(font, 5, 20).height());
  line_->setGeometry(lineAt.x(), lineAt.y() - 2, w.width() - 2 * lineAt.x(), lineSize.height() + 4);
  for (const char *id : {"1", "2"}) {
    auto *button =
        new QPushButton(std::string_view(id) == "1" ? "OK" : QString::fromUtf8("キャンセル"), &w);
    button->setObjectName(id);
    button->setEnabled(false);
    button->hide();
  }
  w.move(0, 0);
  w.show();
  QApplication::processEvents();
  return true;
}

void CKmodPlacerStatusDlg::SetProgressText(const std::string &text) {
  if (line_) {
    line_->setText(QString::fromStdString(text));
    window_->repaint();
    QApplication::processEvents();
  }
  CKmodPlacerDlg::SetProgressText(text);
}
