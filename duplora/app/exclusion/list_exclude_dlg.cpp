// The confirmation list of exclusion paths before they are saved.
#include "duplora/app/exclusion/list_exclude_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"

// Builds a modal dialog that shows a message, a one-column list of paths and two buttons, and
// answers with kIdOk or kIdCancel. The constructor sets the "saved" text; DoModal runs
// OnInitDialog, which swaps in the "save" text when m_SaveFlag is set and fills the list from
// m_Paths, and only then enters exec. Both members must therefore be set before DoModal.
CListExcludeDlg::CListExcludeDlg(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("327"));
  setWindowTitle(QStringLiteral("Sorvane/Duplora - 除外するファイル・フォルダーの保存"));
  m_Text = new QLabel(QString::fromUtf8(SavedText()), this);
  m_Text->setObjectName(QStringLiteral("1040"));
  m_Text->setWordWrap(true);
  m_List = new QTreeWidget(this);
  m_List->setObjectName(QStringLiteral("1172"));
  m_List->setRootIsDecorated(false);
  m_List->setHeaderLabels({QStringLiteral("パス")});
  m_Ok = new QPushButton(QStringLiteral("OK"), this);
  m_Ok->setObjectName(QString::number(kIdOk));
  m_Ok->setDefault(true);
  m_Cancel = new QPushButton(QStringLiteral("キャンセル"), this);
  m_Cancel->setObjectName(QString::number(kIdCancel));
  connect(m_Ok, &QPushButton::clicked, this, [this] { done(kIdOk); });
  connect(m_Cancel, &QPushButton::clicked, this, [this] { done(kIdCancel); });
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_Ok);
  buttons->addWidget(m_Cancel);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(m_Text);
  layout->addWidget(m_List, 1);
  layout->addLayout(buttons);
  resize(480, 360);
}

const char *CListExcludeDlg::SavedText() {
  return "以下のパスが除外対象として保存されています。\n「OK」を押すと該当パスをコピー対象から除外"
         "します。";
}

const char *CListExcludeDlg::SaveText() {
  return "以下のパスを除外対象として保存します。以降は「除外設定の読み込み」を行うと\n以下のパスを"
         "コピー対象から外すことができます。";
}

void CListExcludeDlg::OnInitDialog() {
  if (m_SaveFlag)
    m_Text->setText(QString::fromUtf8(SaveText()));
  m_List->setColumnWidth(0, 400);
  // Cleared first so that a second DoModal on the same object does not list the paths twice.
  m_List->clear();
  for (const std::string &path : m_Paths)
    new QTreeWidgetItem(m_List, {QString::fromStdString(path)});
}

int CListExcludeDlg::DoModal() {
  OnInitDialog();
  return exec();
}

// Qt calls reject for Escape and the window's close button; ending with kIdCancel gives them the
// same result as the cancel button.
void CListExcludeDlg::reject() { done(kIdCancel); }
