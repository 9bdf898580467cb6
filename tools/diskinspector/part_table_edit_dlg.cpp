// CPartTableEditDlg: the partition table editor.
#include "tools/diskinspector/part_table_edit_dlg.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The first control id of each column; row e's control is the id + e.
constexpr struct {
  // The columns stand in PartField order, since one index picks the label here and the value in
  // PartEntryFields. The ids of a column step by one per row: 1087 + 3 = 1090 is the type of the
  // fourth entry, and 1091 the boot flag of the first.
  int id;
  const char *label;
  int width;
} kColumns[kPartFieldCount] = {{1087, "タイプ", 36},       {1091, "ブート", 36},
                               {1095, "シリンダー", 64},   {1099, "ヘッド", 48},
                               {1103, "セクター", 56},     {1107, "シリンダー", 64},
                               {1111, "ヘッド", 48},       {1115, "セクター", 56},
                               {1119, "開始セクター", 96}, {1123, "セクター数", 96}};

} // namespace

// model_ reads the disk in the initializer list, before the widgets exist. They are created
// without a parent and pass to the dialog through its layouts, so the member pointers own nothing.
// ShowPartTable() comes last because it touches the two move buttons, the sector box and the forty
// fields.
CPartTableEditDlg::CPartTableEditDlg(int diskNumber, QWidget *parent)
    : QDialog(parent), model_(diskNumber) {
  setObjectName("152");
  setWindowTitle(QString::fromUtf8("パーティションテーブルの編集"));
  auto *top = new QVBoxLayout(this);

  auto *head = new QHBoxLayout;
  head->addWidget(new QLabel(QString::fromUtf8("パーティションテーブル開始セクター :")));
  sector_ = new QLineEdit;
  sector_->setObjectName("1086");
  sector_->setReadOnly(true);
  sector_->setMaximumWidth(120);
  head->addWidget(sector_);
  head->addStretch(1);
  top->addLayout(head);

  auto *box = new QGroupBox;
  auto *grid = new QGridLayout(box);
  // Grid column 0 holds the entry number, so field c sits in column c + 1: the start CHS fields 2
  // to 4 lie in columns 3 to 5, the end fields 5 to 7 in columns 6 to 8.
  grid->addWidget(new QLabel(QString::fromUtf8("開始")), 0, 3, 1, 3, Qt::AlignCenter);
  grid->addWidget(new QLabel(QString::fromUtf8("終了")), 0, 6, 1, 3, Qt::AlignCenter);
  for (int c = 0; c < kPartFieldCount; ++c)
    grid->addWidget(new QLabel(QString::fromUtf8(kColumns[c].label)), 1, c + 1, Qt::AlignCenter);
  for (int e = 0; e < 4; ++e) {
    grid->addWidget(new QLabel(QString::number(e + 1)), e + 2, 0);
    for (int c = 0; c < kPartFieldCount; ++c) {
      auto *field = new QLineEdit;
      field->setObjectName(QString::number(kColumns[c].id + e));
      field->setMinimumWidth(kColumns[c].width);
      field->setAlignment(Qt::AlignRight);
      grid->addWidget(field, e + 2, c + 1);
      fields_[static_cast<size_t>(e)][static_cast<size_t>(c)] = field;
    }
  }
  top->addWidget(box);

  auto *buttons = new QHBoxLayout;
  previous_ = new QPushButton(QString::fromUtf8("＜  前へ"));
  previous_->setObjectName("1016");
  next_ = new QPushButton(QString::fromUtf8("次へ  ＞"));
  next_->setObjectName("1017");
  auto *write = new QPushButton(QString::fromUtf8("テーブル修正"));
  write->setObjectName("1");
  auto *close = new QPushButton(QString::fromUtf8("閉じる"));
  close->setObjectName("2");
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a field would
  // then press one.
  for (QPushButton *b : {previous_, next_, write, close})
    b->setAutoDefault(false);
  buttons->addWidget(previous_);
  buttons->addWidget(next_);
  buttons->addStretch(1);
  buttons->addWidget(write);
  buttons->addWidget(close);
  top->addLayout(buttons);

  // Moving refills the fields from the model, so text typed but not written is lost.
  connect(previous_, &QPushButton::clicked, this, [this] {
    model_.Previous();
    ShowPartTable();
  });
  connect(next_, &QPushButton::clicked, this, [this] {
    model_.Next();
    ShowPartTable();
  });
  connect(write, &QPushButton::clicked, this, [this] { OnWrite(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  ShowPartTable();
}

void CPartTableEditDlg::ShowPartTable() {
  previous_->setEnabled(model_.HasPrevious());
  next_->setEnabled(model_.HasNext());
  sector_->setText(QString::fromStdString(model_.SectorText()));
  const PartTableFields values = model_.Fields();
  for (size_t e = 0; e < 4; ++e)
    for (size_t c = 0; c < kPartFieldCount; ++c)
      fields_[e][c]->setText(model_.loaded() ? QString::fromStdString(values[e][c]) : QString());
}

PartTableEditModel::WriteResult CPartTableEditDlg::OnWrite() {
  PartTableFields typed{};
  for (size_t e = 0; e < 4; ++e)
    for (size_t c = 0; c < kPartFieldCount; ++c)
      typed[e][c] = fields_[e][c]->text().toStdString();
  const PartTableEditModel::WriteResult result = model_.Write(typed);
  // After a write the fields show what the model holds, so a type typed as "7" turns into "07".
  // After a refusal, a No or a failure the typed text stays for another try.
  if (result == PartTableEditModel::WriteResult::Written)
    ShowPartTable();
  return result;
}
