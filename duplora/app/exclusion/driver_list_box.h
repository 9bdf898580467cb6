// CDriverListBox: a list of drive names drawn by the program: each line shows the drive icon
// and the item's text in capitals; a selected line is drawn in the complement of the window
// text colour on the highlight colour with a focus frame.
#pragma once

#include <QColor>
#include <QListWidget>
#include <QString>

class CDriverListBox : public QListWidget {
  Q_OBJECT
public:
  explicit CDriverListBox(QWidget *parent = nullptr);

  // Takes the place of the parent's child named `controlId` (its geometry and name); stores
  // the parent and the value. False when the parent has no such child.
  bool Attach(unsigned controlId, QWidget *parent, int value);
  // The selected item's text; empty when none is selected.
  virtual QString GetSelectedText() const;

  // The colours an item is drawn in: text and background.
  static QColor TextColour(const QPalette &palette, bool selected);
  static QColor BackgroundColour(const QPalette &palette, bool selected);

  QWidget *m_Parent = nullptr;
  int m_Value = 0;
};
