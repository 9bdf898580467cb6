// CPartTableEditDlg: the partition table editor (dialog 152): the four entries of one table of
// the disk's MBR and extended chain in ten fields each, the table's sector, moves along the
// chain and "テーブル修正", which writes the table after asking.
#pragma once

#include <QDialog>
#include <array>

#include "tools/diskinspector/part_table_edit.h"

class QLineEdit;
class QPushButton;

class CPartTableEditDlg : public QDialog {
  Q_OBJECT
public:
  explicit CPartTableEditDlg(int diskNumber, QWidget *parent = nullptr);

  const PartTableEditModel &model() const { return model_; }
  // The field of entry row `row` (0..3) and column `field`.
  QLineEdit *Field(int row, PartField field) const { return fields_[row][field]; }
  // Shows the model's current table in the fields (what the disk holds).
  void ShowPartTable();
  // "テーブル修正".
  PartTableEditModel::WriteResult OnWrite();

private:
  PartTableEditModel model_;
  std::array<std::array<QLineEdit *, kPartFieldCount>, 4> fields_{};
  QLineEdit *sector_ = nullptr;
  QPushButton *previous_ = nullptr, *next_ = nullptr;
};
