// CSetDriveLetterPolicy: the drive letter display policy window.
#include "tools/diskinspector/drive_letter_policy_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/prompt.h"

// Shows the policy rows as a list with check boxes and hands the ticks back when OK is pressed.
// The constructor fills rows_ once and adds one item per row in the same order; OnOk reads the
// ticks in that order, so the list must not be sorted or lose items. Ticking alone changes no
// setting, and Cancel leaves everything as it was.
CSetDriveLetterPolicy::CSetDriveLetterPolicy(QWidget *parent) : QDialog(parent) {
  setObjectName("154");
  setWindowTitle(QString::fromUtf8("ドライブレターの表示設定"));
  auto *top = new QVBoxLayout(this);
  top->addWidget(new QLabel(
      QString::fromUtf8("エクスプローラー上に【表示しない】ドライブレターを選択してください。")));
  list_ = new QTreeWidget;
  list_->setObjectName("1133");
  list_->setRootIsDecorated(false);
  list_->setAllColumnsShowFocus(true);
  list_->setHeaderLabels({QString::fromUtf8("ドライブレター"), QString::fromUtf8("現在の設定")});
  list_->setColumnWidth(0, 200);
  list_->setColumnWidth(1, 76);
  list_->setMinimumSize(300, 200);
  top->addWidget(list_, 1);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル"));
  cancel->setObjectName("2");
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  top->addLayout(buttons);

  rows_ = FillDriveLetterPolicyList();
  for (const DriveLetterPolicyRow &row : rows_) {
    auto *item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(row.name));
    item->setText(1, QString::fromUtf8(DriveLetterPolicyState(row.hidden)));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, row.hidden ? Qt::Checked : Qt::Unchecked);
  }
  // A click on a row beside its check box toggles the box.
  connect(list_, &QTreeWidget::itemClicked, this, [](QTreeWidgetItem *item, int column) {
    // Column 0 is left to Qt, which flips the box itself when it is clicked; flipping it here as
    // well would undo that click.
    if (column != 0)
      item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  });
  connect(ok, &QPushButton::clicked, this, [this] { OnOk(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CSetDriveLetterPolicy::SetTicked(int row, bool ticked) {
  // topLevelItem gives null for a row outside the list, so such a call does nothing.
  if (QTreeWidgetItem *item = list_->topLevelItem(row))
    item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

void CSetDriveLetterPolicy::OnOk() {
  // Item i stands for rows_[i], and unchanged ticks are passed too, since the comparison is made
  // in ApplyDriveLetterPolicy.
  std::vector<bool> ticked;
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    ticked.push_back(list_->topLevelItem(i)->checkState(0) == Qt::Checked);
  plat::message(ApplyDriveLetterPolicy(rows_, ticked), "ドライブレターの表示設定",
                plat::Icon::Info);
  accept();
}
