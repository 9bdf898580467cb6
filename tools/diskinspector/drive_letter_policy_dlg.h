// CSetDriveLetterPolicy: the drive letter display policy window (dialog 154): the letters in
// use with a tick for each one the file browser hides; "OK" applies the changed ticks.
#pragma once

#include <QDialog>
#include <vector>

#include "tools/diskinspector/drive_letter_policy.h"

class QTreeWidget;

class CSetDriveLetterPolicy : public QDialog {
  Q_OBJECT
public:
  explicit CSetDriveLetterPolicy(QWidget *parent = nullptr);

  const std::vector<DriveLetterPolicyRow> &rows() const { return rows_; }
  void SetTicked(int row, bool ticked);
  // "OK": applies the changed ticks, says what happened and ends the dialog.
  void OnOk();

private:
  std::vector<DriveLetterPolicyRow> rows_;
  QTreeWidget *list_ = nullptr;
};
