// CMyEdit: the progress window's message box. Its text is set by the program only: typing,
// Backspace and Delete change nothing; Ctrl+A selects everything and Ctrl+C copies it.
#pragma once

#include <QPlainTextEdit>

class CMyEdit : public QPlainTextEdit {
  Q_OBJECT
public:
  explicit CMyEdit(QWidget *parent = nullptr);

  // What a key press does.
  enum class KeyAction {
    SelectAll, // Ctrl+A, first press, no other modifier
    Copy,      // Ctrl+C, first press, no other modifier
    Drop,      // every character and Delete: nothing happens
    Default,   // navigation keys (arrows, Page Up/Down, Home, End): the edit's own handling
  };
  static KeyAction KeyActionFor(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat,
                                const QString &text);

  // Replaces the whole text ("\r\n" line ends become line breaks) and scrolls to the last line.
  void SetTextAndScrollToEnd(const QString &text);

protected:
  void keyPressEvent(QKeyEvent *event) override;
  void inputMethodEvent(QInputMethodEvent *event) override;
  void insertFromMimeData(const QMimeData *source) override;
  bool canInsertFromMimeData(const QMimeData *source) const override;
};
