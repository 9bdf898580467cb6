// The progress window's message box: text set by the program only, selectable and copyable.
#include "duplora/app/ui/my_edit.h"

#include <QKeyEvent>
#include <QScrollBar>

// Shows text that the program sets through SetTextAndScrollToEnd and leaves the user selecting and
// copying. keyPressEvent asks KeyActionFor what a key means and carries out the answer, while the
// input method and MIME overrides shut the other ways in which text could arrive. KeyActionFor is
// static and reads nothing but its arguments, so the decision needs no widget.
CMyEdit::CMyEdit(QWidget *parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

CMyEdit::KeyAction CMyEdit::KeyActionFor(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat,
                                         const QString &text) {
  const Qt::KeyboardModifiers relevant =
      modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  // Ctrl has to be the sole modifier of the four. Ctrl+Shift+C, or the repeats of a held Ctrl+A,
  // fall through to the last check and are dropped.
  if (relevant == Qt::ControlModifier && !autoRepeat) {
    if (key == Qt::Key_A)
      return KeyAction::SelectAll;
    if (key == Qt::Key_C)
      return KeyAction::Copy;
  }
  switch (key) {
  case Qt::Key_Left:
  case Qt::Key_Right:
  case Qt::Key_Up:
  case Qt::Key_Down:
  case Qt::Key_Home:
  case Qt::Key_End:
  case Qt::Key_PageUp:
  case Qt::Key_PageDown:
  case Qt::Key_Tab:
  case Qt::Key_Backtab:
    return KeyAction::Default;
  case Qt::Key_Delete:
  case Qt::Key_Backspace:
    return KeyAction::Drop;
  default:
    break;
  }
  // Every character (also one typed with Ctrl, such as Ctrl+V or Ctrl+X) is dropped.
  if (!text.isEmpty() || (relevant & Qt::ControlModifier))
    return KeyAction::Drop;
  return KeyAction::Default;
}

void CMyEdit::SetTextAndScrollToEnd(const QString &text) {
  QString shown = text;
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // One closing line break is cut, so "a\r\nb\r\n" is shown as "a\nb" and the view ends on "b",
  // not on an empty line.
  if (shown.endsWith(QLatin1Char('\n')))
    shown.chop(1);
  setPlainText(shown);
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  repaint();
}

void CMyEdit::keyPressEvent(QKeyEvent *event) {
  switch (KeyActionFor(event->key(), event->modifiers(), event->isAutoRepeat(), event->text())) {
  case KeyAction::SelectAll:
    selectAll();
    ensureCursorVisible();
    event->accept();
    return;
  case KeyAction::Copy:
    copy();
    event->accept();
    return;
  case KeyAction::Drop:
    // An accepted event does not travel on to the parent window.
    event->accept();
    return;
  case KeyAction::Default:
    QPlainTextEdit::keyPressEvent(event);
    return;
  }
}

void CMyEdit::inputMethodEvent(QInputMethodEvent *event) { event->accept(); }

void CMyEdit::insertFromMimeData(const QMimeData *) {}

bool CMyEdit::canInsertFromMimeData(const QMimeData *) const { return false; }
