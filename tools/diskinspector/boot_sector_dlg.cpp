// CBootSectorDlg: the boot sector view.
#include "tools/diskinspector/boot_sector_dlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// k counts from 1, so 28 rows take 1027 to 1054 for the labels and 1056 to 1083 for the values,
// and the two ranges do not meet.
constexpr int kLabelBase = 1026; // label of row k: 1026 + k
constexpr int kValueBase = 1055; // value of row k: 1055 + k
constexpr int kRowsPerColumn = 14;
} // namespace

CBootSectorDlg::CBootSectorDlg(int diskNumber, uint64_t startSector, uint32_t bytesPerSector,
                               QWidget *parent)
    : QDialog(parent) {
  setObjectName("151");
  setWindowTitle(QString::fromUtf8("ブートセクターの情報"));
  auto *top = new QVBoxLayout(this);
  auto *grid = new QGridLayout;
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  for (int k = 1; k <= kBootSectorRows; ++k) {
    const int row = (k - 1) % kRowsPerColumn;
    // The integer division comes first: row 14 gives 13 / 14 × 3 = 0 and row 15 gives 14 / 14 × 3
    // = 3. Each block spans three columns: label, value and a gap.
    const int column = (k - 1) / kRowsPerColumn * 3;
    auto *label = new QLabel;
    label->setObjectName(QString::number(kLabelBase + k));
    label->setMinimumWidth(260);
    auto *value = new QLineEdit;
    value->setObjectName(QString::number(kValueBase + k));
    value->setMinimumWidth(150);
    grid->addWidget(label, row, column);
    grid->addWidget(value, row, column + 1);
    labels_[static_cast<size_t>(k - 1)] = label;
    values_[static_cast<size_t>(k - 1)] = value;
  }
  // Column 2 holds no controls and only keeps the two blocks apart.
  grid->setColumnMinimumWidth(2, 16);
  top->addLayout(grid);

  // The error field and the cancel button of the template are never shown.
  auto *errorLabel = new QLabel(QString::fromUtf8("エラー :"));
  errorLabel->hide();
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル"));
  cancel->setObjectName("2");
  cancel->hide();
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  ok->setDefault(true);
  ok->setFocus();
  auto *buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  top->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  // Comes last because ShowPage writes to every label and value, and because the fields have the
  // dialog as parent only once the grid is in its layout. Showing a field without a parent would
  // open it as a window of its own.
  ShowPage(ShowBootSector(diskNumber, startSector, bytesPerSector));
}

void CBootSectorDlg::ShowPage(const BootSectorPage &page) {
  page_ = page;
  for (size_t i = 0; i < labels_.size(); ++i) {
    labels_[i]->setText(QString::fromStdString(page.labels[i]));
    values_[i]->setText(QString::fromStdString(page.values[i]));
    // Only the value field is hidden for a row without a value; its label stays in the grid with
    // whatever text the page gives.
    values_[i]->setVisible(page.valueShown[i]);
  }
}
