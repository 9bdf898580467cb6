// CDiskReCheck: the question shown when the disk check of source drives failed to run or found
// errors: restart and check them again (optionally the thorough check), or go on.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;

class CDiskReCheck : public QDialog {
  Q_OBJECT
public:
  explicit CDiskReCheck(QWidget *parent = nullptr);

  // Shown in control 1025: the drive letters and the explanation, set by the caller.
  QString m_MessageText;
  // Check box 1026 ("/R" thorough check); follows the box at every click.
  int m_ThoroughCheck = 0;

  // Runs the prompt: kIdOk for "はい(&Y)", kIdCancel for "いいえ(&N)" or closing it. The question
  // goes through the prompt layer: without a person it is answered by the machine's script
  // (yes/no) or its default (yes), and the thorough-check value stays as set.
  int DoModal();

  // Data exchange: save nonzero copies the controls into the members, 0 the members into the
  // controls.
  void UpdateData(int save);
  // The check box was clicked.
  void OnThoroughCheckClicked();

  QCheckBox *CheckBox() const { return m_Check; }

private:
  QLabel *m_Text = nullptr;     // 1025
  QCheckBox *m_Check = nullptr; // 1026
};
