// Offscreen window pictures and the checks of what a window shows.
#include "duplora/app/ui/window_shots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>
#include <cstdlib>
#include <sstream>

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_app.h"
#include "platform/prompt.h"

namespace fixture {

namespace {

QString WithoutMnemonics(QString text) {
  // A doubled ampersand stands for a literal one and is parked as \x01 while the single marks are
  // removed: "A && &B" becomes "A & B".
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return text;
}

// Whether every ancestor up to the window is visible too.
bool ShownIn(const QWidget *widget, const QWidget *window) {
  // A control without area counts as not shown even if Qt calls it visible.
  if (widget->width() <= 0 || widget->height() <= 0)
    return false;
  for (const QWidget *w = widget; w != nullptr; w = w->parentWidget()) {
    if (!w->isVisible())
      return false;
    if (w == window)
      return true;
  }
  // The chain of parents ended without meeting `window`, so the widget does not belong to it.
  return false;
}

// Only button texts lose their mnemonic marks here; grab_window strips both sides again when it
// compares.
QString TextOf(const QWidget *widget) {
  if (auto *label = qobject_cast<const QLabel *>(widget))
    return label->text();
  if (auto *button = qobject_cast<const QAbstractButton *>(widget))
    return WithoutMnemonics(button->text());
  if (auto *edit = qobject_cast<const QLineEdit *>(widget))
    return edit->text();
  if (auto *plain = qobject_cast<const QPlainTextEdit *>(widget))
    return plain->toPlainText();
  if (auto *group = qobject_cast<const QGroupBox *>(widget))
    return group->title();
  if (auto *tree = qobject_cast<const QTreeWidget *>(widget)) {
    QStringList cells;
    // The iterator takes a non-const tree, though nothing is changed. It also visits the children
    // of collapsed items, so their texts count as shown.
    for (QTreeWidgetItemIterator it(const_cast<QTreeWidget *>(tree)); *it; ++it)
      for (int c = 0; c < tree->columnCount(); ++c)
        cells << (*it)->text(c);
    return cells.join(QLatin1Char('\n'));
  }
  // Other widgets give an empty text, which adds nothing to the search in grab_window.
  return {};
}

// The room the text needs when it needs more than the control has; an empty size otherwise.
QSize Clipped(const QWidget *widget) {
  const QFontMetrics metrics(widget->font());
  if (auto *label = qobject_cast<const QLabel *>(widget)) {
    // A label showing a picture has no text that could be cut off.
    if (label->text().isEmpty() || !label->pixmap().isNull())
      return {};
    // A label lays its text out in wrapped lines at its width, or on one line.
    const QSize needed = label->wordWrap()
                             ? QSize(label->width(), label->heightForWidth(label->width()))
                             : label->sizeHint();
    // For a wrapped label the needed width is its own width, so only the height can be too small;
    // a single line can fail in both.
    if (needed.width() > label->width() || needed.height() > label->height())
      return needed;
    return {};
  }
  if (auto *button = qobject_cast<const QAbstractButton *>(widget)) {
    if (button->text().isEmpty())
      return {};
    const QSize needed = button->sizeHint();
    // The width is held against the style's full size hint, the height only against one line of
    // text. A button flatter than its hint therefore passes as long as its letters fit.
    if (needed.width() > button->width() || metrics.height() > button->height())
      return needed;
    return {};
  }
  if (auto *edit = qobject_cast<const QLineEdit *>(widget)) {
    // The text's width plus 8 pixels must fit: a text 100 wide needs a field of 108. Height is not
    // checked, so the field's own is returned.
    const int needed = metrics.horizontalAdvance(edit->text()) + 8;
    if (needed > edit->width())
      return {needed, edit->height()};
  }
  return {};
}

} // namespace

void start_offscreen_ui() {
  // Qt reads this variable when the application object is created, so it has to be set before the
  // user interface starts. The last argument replaces a value already in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  InitUserInterface();
}

std::filesystem::path screenshot_dir() {
  std::filesystem::path dir = DUPLORA_SCREEN_DIR;
  std::error_code ec;
  // An error is not reported here; if the folder cannot be made, saving the picture fails and
  // WindowShot::ok() turns false through the empty path.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

bool WindowShot::ok() const {
  return !png.empty() && missing.empty() && hidden.empty() && absent.empty() && clipped.empty();
}

// Gives one line for each problem and an empty text exactly when ok() is true, since both look at
// the same five members.
std::string WindowShot::describe() const {
  std::ostringstream out;
  if (png.empty())
    out << "no picture written\n";
  for (const auto &name : missing)
    out << "control " << name << " is missing\n";
  for (const auto &name : hidden)
    out << "control " << name << " is not visible\n";
  for (const auto &text : absent)
    out << "text \"" << text << "\" is not shown\n";
  for (const auto &name : clipped)
    out << "control " << name << " cuts its text off\n";
  return out.str();
}

QWidget *find_visible(QWidget &window, const std::string &objectName) {
  // Several children may share an object name, for instance on different pages; the first one
  // really shown is returned, or null if none is.
  for (QWidget *child : window.findChildren<QWidget *>(QString::fromStdString(objectName)))
    if (ShownIn(child, &window))
      return child;
  return nullptr;
}

WindowShot grab_window(QWidget &window, const std::string &name,
                       const std::vector<std::string> &controls,
                       const std::vector<std::string> &texts) {
  WindowShot shot;
  // A window shown here stays shown on return; hiding or closing it is the caller's part, as
  // grab_box does.
  if (!window.isVisible())
    window.show();
  // Lets pending show and layout events run first, so the picture and the size checks below see
  // the final geometry.
  QApplication::processEvents();
  window.repaint();

  const std::filesystem::path png = screenshot_dir() / (name + ".png");
  // The path is set only after a successful save; an empty path is the sign of failure.
  if (window.grab().save(QString::fromStdString(png.string()), "PNG"))
    shot.png = png;

  for (const std::string &control : controls) {
    const QString id = QString::fromStdString(control);
    const auto found = window.findChildren<QWidget *>(id);
    // A control that does not exist is told apart from one that exists but is hidden, itself or
    // through a parent.
    if (found.isEmpty())
      shot.missing.push_back(control);
    else if (find_visible(window, control) == nullptr)
      shot.hidden.push_back(control);
  }

  // The title counts as shown text, so `texts` may name it too.
  QStringList shown = {window.windowTitle()};
  for (QWidget *child : window.findChildren<QWidget *>()) {
    // Hidden children neither supply text nor get reported as clipped.
    if (!ShownIn(child, &window))
      continue;
    shown << TextOf(child);
    if (const QSize needed = Clipped(child); !needed.isEmpty()) {
      const std::string name = child->objectName().isEmpty()
                                   ? std::string(child->metaObject()->className())
                                   : child->objectName().toStdString();
      // An entry reads like "1015 (needs 220x16, has 180x16)", with the class name in place of an
      // empty object name.
      shot.clipped.push_back(name + " (needs " + std::to_string(needed.width()) + "x" +
                             std::to_string(needed.height()) + ", has " +
                             std::to_string(child->width()) + "x" +
                             std::to_string(child->height()) + ")");
    }
  }
  for (const std::string &text : texts) {
    // Marks are dropped on both sides, so a wanted "(&S)" is found in a button whose text was
    // already reduced to "(S)". Part of a text is enough for a match.
    const QString wanted = WithoutMnemonics(QString::fromStdString(text));
    bool seen = false;
    for (const QString &s : shown)
      seen = seen || WithoutMnemonics(s).contains(wanted);
    if (!seen)
      shot.absent.push_back(text);
  }
  return shot;
}

// The box is built and shown but never run modally, so no answer is taken; `answers` only
// satisfies the builder. No texts are passed to grab_window because the question's text is
// compared whole below.
WindowShot grab_box(const plat::Question &question, const std::string &name) {
  std::map<QAbstractButton *, plat::Answer> answers;
  const std::unique_ptr<QMessageBox> box = BuildQuestionBox(question, answers);
  WindowShot shot = grab_window(*box, name, {});
  // The label shows the text with break opportunities after path separators, which draw
  // nothing; the text otherwise must be the question's own.
  const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
  // Without the label the shown text is empty, which reports any question that has a text as
  // absent.
  QString shown = label != nullptr ? label->text() : QString();
  shown.remove(QChar(0x200B));
  if (shown != QString::fromStdString(question.text))
    shot.absent.push_back(question.text);
  // right() is the last column inside the label: in a box 400 wide the columns end at 399, so 400
  // already runs over.
  if (label != nullptr && label->geometry().right() >= box->width())
    shot.clipped.push_back("qt_msgbox_label (runs past the box's edge)");
  if (const QScreen *screen = box->screen();
      screen != nullptr && box->width() > screen->availableGeometry().width())
    shot.clipped.push_back(name + " (wider than the screen)");
  box->hide();
  return shot;
}

std::vector<WindowShot> grab_asked_boxes(const std::string &prefix) {
  std::vector<WindowShot> shots;
  for (const auto &asked : plat::recorded())
    shots.push_back(grab_box(asked.question, prefix + "_box" + std::to_string(shots.size() + 1)));
  return shots;
}

} // namespace fixture
