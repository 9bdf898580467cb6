/*
 * Shows the partition tool's model in a Qt window and turns clicks into calls on it. The widgets
 * hold no state of their own: each handler changes the model and then calls Sync, which rebuilds
 * the controls from it. Disk operations go through Run, which disables the window, shows a waiting
 * box and works on a second thread; a queued call to OnOperationEnd brings control back to the
 * window's thread. InstallCheckDialog must have been called for questions to appear as the consent
 * dialog. The m_Syncing flag keeps Sync's own changes from being taken for the user's.
 */
#include "tools/sliceremover/slice_remover_dlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/prompt_bridge.h"
#include "tools/sliceremover/slice_remover_model.h"
#include "tools/sliceremover/slice_texts.h"

namespace {

QString Q(const std::string &text) { return QString::fromStdString(text); }
QString Q(const char *text) { return QString::fromUtf8(text); }

// Sets the control's numeric id as its object name and hands the widget back, so creation and
// naming fit into one expression.
template <class T> T *Named(T *widget, const char *id) {
  widget->setObjectName(QString::fromLatin1(id));
  return widget;
}

QLabel *Wrapped(const std::string &text, const char *id) {
  auto *label = Named(new QLabel(Q(text)), id);
  label->setWordWrap(true);
  return label;
}

} // namespace

// ---- confirmation ----

CCheckDlg::CCheckDlg(int mode, QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("操作を行う前の確認"));
  // The mode selects the four texts; the layout is the same for all operations.
  const CheckDlgTexts texts = CheckDlgTextsFor(mode);
  auto *layout = new QVBoxLayout(this);
  QFont textFont = font();
  textFont.setPixelSize(12);
  QFont headingFont = font();
  headingFont.setPixelSize(14);
  headingFont.setBold(true);
  auto *operation = Wrapped(texts.operation, "1010");
  operation->setFont(textFont);
  auto *heading = Wrapped(texts.heading, "1020");
  heading->setFont(headingFont);
  heading->setStyleSheet("color: rgb(255, 0, 0);");
  auto *warning = Wrapped(texts.warning, "1018");
  warning->setFont(textFont);
  warning->setStyleSheet("color: rgb(255, 0, 0);");
  auto *instruction = Wrapped(texts.instruction, "1019");
  instruction->setFont(textFont);
  layout->addWidget(operation);
  layout->addWidget(heading);
  layout->addWidget(warning);
  layout->addWidget(instruction);
  m_Check = Named(new QCheckBox(Q("上記内容を確認しました")), "1016");
  layout->addWidget(m_Check);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  m_Ok = Named(new QPushButton(Q("選択した操作を実行する")), "1");
  // Stays disabled until OnConsent sees the tick, so the operation cannot be confirmed unread.
  m_Ok->setEnabled(false);
  auto *cancel = Named(new QPushButton(Q("キャンセル")), "2");
  // Enter therefore cancels and does not start the operation.
  cancel->setDefault(true);
  buttons->addWidget(m_Ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // `clicked` comes from the user only, so the setChecked call in OnConsent does not trigger it
  // again.
  connect(m_Check, &QCheckBox::clicked, this, &CCheckDlg::OnConsent);
  connect(m_Ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  setMinimumWidth(520);
}

void CCheckDlg::OnConsent() {
  // The member holds the consent, and both the box and the button are set from it so that they
  // cannot disagree.
  m_Consent = m_Consent ? 0 : 1;
  m_Check->setChecked(m_Consent == 1);
  m_Ok->setEnabled(m_Consent == 1);
}

void InstallCheckDialog() {
  // Each question builds a new dialog, so a tick given for one operation does not carry over to
  // the next. Esc and the close button count as Cancel, like anything else but the OK button.
  SetConfirmAsker([](const plat::Question &question, int mode) {
    return AskWithDialog(question, [mode] {
      CCheckDlg dlg(mode);
      return dlg.exec() == QDialog::Accepted ? plat::Answer::Ok : plat::Answer::Cancel;
    });
  });
}

// ---- main window ----

CSliceRemoverDlg::CSliceRemoverDlg(SliceRemoverModel &model, QWidget *parent)
    : QDialog(parent), m_Model(model) {
  setWindowTitle(Q("パーティションツール"));
  auto *layout = new QVBoxLayout(this);
  auto *top = new QGridLayout;
  m_Disks = Named(new QComboBox, "1000");
  m_Disks->setIconSize(QSize(32, 32));
  m_Disks->setMinimumWidth(320);
  top->addWidget(m_Disks, 0, 0, 2, 1);
  top->addWidget(new QLabel(Q("容量 :")), 0, 1);
  m_Capacity = Named(new QLabel, "1004");
  top->addWidget(m_Capacity, 0, 2);
  top->addWidget(new QLabel(Q("セクター数 :")), 1, 1);
  m_Sectors = Named(new QLabel, "1005");
  top->addWidget(m_Sectors, 1, 2);
  top->setColumnStretch(2, 1);
  layout->addLayout(top);
  m_UsbOnly = Named(new QCheckBox(Q("USBディスクのみ表示")), "1016");
  m_SelectAll = Named(new QCheckBox(Q("全てのパーティションを選択する(&A)")), "1012");
  // Kept as a control so that Sync can show the model's state in it.
  m_SelectAll->hide(); // ticked from code for a whole-disk deletion only
  layout->addWidget(m_UsbOnly);

  m_List = Named(new QTreeWidget, "1003");
  m_List->setRootIsDecorated(false);
  m_List->setHeaderLabels(
      {Q("ボリューム"), Q("ファイルシステムとスタイル"), Q("容量(GB)"), Q("空き領域")});
  const int widths[4] = {180, 220, 90, 90};
  for (int c = 0; c < 4; ++c)
    m_List->setColumnWidth(c, widths[c]);
  // The size and free-space headers are aligned right like the cells that Sync fills in.
  m_List->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  m_List->headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
  m_List->setMinimumHeight(200);
  layout->addWidget(m_List, 1);

  auto *buttons = new QGridLayout;
  m_Delete = Named(new QPushButton(Q("パーティションの削除(&D)")), "1");
  m_DiskDelete = Named(new QPushButton(Q("ディスク全体の削除(&Z)")), "1014");
  m_Active = Named(new QPushButton(Q("アクティブとしてマーク(MBRディスクのみ(&M))")), "1013");
  m_Format = Named(new QPushButton(Q("フォーマット(&F)")), "1015");
  auto *exit = Named(new QPushButton(Q("終了(&X)")), "1008");
  // In a dialog, push buttons are auto-default, and Enter could press one of them. Here that might
  // start a deletion.
  for (auto *b : {m_Delete, m_DiskDelete, m_Active, m_Format, exit})
    b->setAutoDefault(false);
  buttons->addWidget(m_Delete, 0, 0);
  buttons->addWidget(m_DiskDelete, 0, 1);
  buttons->addWidget(m_Format, 1, 0);
  buttons->addWidget(m_Active, 1, 1);
  buttons->addWidget(exit, 1, 3);
  buttons->setColumnStretch(2, 1);
  layout->addLayout(buttons);

  // This signal also comes when code changes the box. Without the guard, the clear and refill in
  // Sync would select disks in the model and call Sync again from inside itself.
  connect(m_Disks, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (m_Syncing)
      return;
    m_Model.SelectDiskItem(index);
    Sync();
  });
  connect(m_List, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *item) {
    if (m_Syncing)
      return;
    // The row index is taken before Sync, which deletes all the items and leaves `item` dangling.
    m_Model.ClickRow(m_List->indexOfTopLevelItem(item));
    Sync();
  });
  // No guard is needed for the check boxes: `clicked` is not sent when Sync calls setChecked.
  connect(m_UsbOnly, &QCheckBox::clicked, this, [this] {
    m_Model.ToggleUsbOnly();
    Sync();
  });
  connect(m_SelectAll, &QCheckBox::clicked, this, [this](bool ticked) {
    m_Model.SetSelectAllPartitions(ticked);
    Sync();
  });
  connect(m_Delete, &QPushButton::clicked, this,
          [this] { Run(&SliceRemoverModel::OnPartitionDelete); });
  connect(m_DiskDelete, &QPushButton::clicked, this,
          [this] { Run(&SliceRemoverModel::OnDiskDelete); });
  connect(m_Active, &QPushButton::clicked, this, [this] { Run(&SliceRemoverModel::OnSetActive); });
  connect(m_Format, &QPushButton::clicked, this,
          [this] { Run(&SliceRemoverModel::OnPartitionFormat); });
  connect(exit, &QPushButton::clicked, this, &CSliceRemoverDlg::OnExit);

  // The About box is opened through this member, so the way it is run can be exchanged without
  // changing OnAbout.
  m_RunModal = [](QDialog &dialog) { return dialog.exec(); };
  m_SystemMenu = new QMenu(this);
  m_SystemMenu->addSeparator();
  QAction *about = m_SystemMenu->addAction(Q("バージョン情報(&A)..."));
  about->setObjectName("16");
  connect(about, &QAction::triggered, this, &CSliceRemoverDlg::OnAbout);
  resize(700, 480);
  // Fills the controls for the first time, so the model must be set up before the window is built.
  Sync();
}

CSliceRemoverDlg::~CSliceRemoverDlg() {
  // DiskPart cannot be stopped half way: the operation is waited for.
  if (m_Worker.joinable())
    m_Worker.join();
}

// Starts one of the model's operations on the worker thread. A second request while one runs is
// ignored, since assigning to a thread that is still joinable would end the program.
void CSliceRemoverDlg::Run(void (SliceRemoverModel::*operation)()) {
  if (Busy())
    return;
  // With the window disabled, the user cannot change the model through it while the worker uses
  // it.
  setEnabled(false);
  m_BusyBox = std::make_unique<CMessageDlg>();
  m_BusyBox->setWindowTitle(Q(slice_texts::kTitle));
  m_BusyBox->SetMessageText(Q("情報を取得中です。しばらくお待ちください..."));
  m_BusyBox->ShowModeless();
  SliceRemoverModel *model = &m_Model;
  CSliceRemoverDlg *window = this;
  m_Worker = std::thread([model, operation, window] {
    (model->*operation)();
    // Widgets may only be touched on the window's thread, so the worker posts the end of the
    // operation there and does not call it directly.
    QMetaObject::invokeMethod(
        window, [window] { window->OnOperationEnd(); }, Qt::QueuedConnection);
  });
}

void CSliceRemoverDlg::OnOperationEnd() {
  // The worker posted this call as its last step, so the join is short. It also makes all of its
  // changes to the model visible before Sync reads them, and leaves m_Worker free for the next
  // run.
  if (m_Worker.joinable())
    m_Worker.join();
  m_BusyBox.reset();
  setEnabled(true);
  Sync();
}

void CSliceRemoverDlg::Sync() {
  // Must be set before the first change and cleared after the last one; a return in between would
  // leave the disk box and the list without reaction.
  m_Syncing = true;
  m_Disks->clear();
  for (const auto &item : m_Model.comboItems)
    m_Disks->addItem(style()->standardIcon(QStyle::SP_DriveHDIcon), Q(item.label), item.diskNumber);
  // An index of -1 shows no choice.
  m_Disks->setCurrentIndex(m_Model.comboSelection);
  m_Disks->setEnabled(m_Model.comboEnabled);
  m_Capacity->setText(Q(m_Model.capacityText));
  m_Sectors->setText(Q(m_Model.sectorsText));
  m_UsbOnly->setChecked(m_Model.usbOnly != 0);
  m_SelectAll->setChecked(m_Model.selectAllTicked);
  m_List->clear();
  for (const auto &row : m_Model.rows) {
    auto *item = new QTreeWidgetItem(
        QStringList{Q(row.name), Q(row.fileSystem), Q(row.size), Q(row.freeSpace)});
    // Keeps the layout's partition number with the item, since it need not equal the row's
    // position.
    item->setData(0, Qt::UserRole, row.partitionNumber);
    item->setCheckState(0, row.checked ? Qt::Checked : Qt::Unchecked);
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    m_List->addTopLevelItem(item);
  }
  // The selection may be -1 or lie beyond the rows after a new listing; then no row is made
  // current.
  if (m_Model.selectedRow >= 0 && m_Model.selectedRow < m_List->topLevelItemCount())
    m_List->setCurrentItem(m_List->topLevelItem(m_Model.selectedRow));
  m_List->setEnabled(m_Model.listEnabled);
  m_Delete->setEnabled(m_Model.deleteButtonEnabled);
  m_Active->setEnabled(m_Model.activeButtonEnabled);
  m_DiskDelete->setEnabled(m_Model.diskDeleteButtonEnabled);
  m_Syncing = false;
}

// `accept` hides the dialog without passing through closeEvent, so the restart check is made here.
void CSliceRemoverDlg::OnExit() {
  if (Busy())
    return;
  m_Model.RestartCheck();
  QDialog::accept();
}

// Esc ends up here. It closes the window without the restart check, and does nothing while an
// operation runs.
void CSliceRemoverDlg::reject() {
  if (!Busy())
    QDialog::reject();
}

void CSliceRemoverDlg::closeEvent(QCloseEvent *event) {
  // The window stays while an operation runs.
  if (Busy()) {
    event->ignore();
    return;
  }
  // The event is accepted here without the base class, whose handler would go through reject. The
  // restart check therefore runs once on this path.
  m_Model.RestartCheck();
  event->accept();
}

void CSliceRemoverDlg::contextMenuEvent(QContextMenuEvent *event) {
  // The menu opens at the pointer on a right click and blocks until it is closed.
  m_SystemMenu->exec(event->globalPos());
}

void CSliceRemoverDlg::OnAbout() {
  // The box lives on the stack, so m_RunModal must not return before it is closed.
  CSliceAboutDlg about(this);
  m_RunModal(about);
}

// ---- About box ----

CSliceAboutDlg::CSliceAboutDlg(QWidget *parent) : QDialog(parent) {
  setObjectName("100");
  setWindowTitle(Q("バージョン情報"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(new QLabel(Q("SliceRemover Version 2.0.5.1")), 1);
  auto *ok = Named(new QPushButton("OK"), "1");
  layout->addWidget(ok, 0, Qt::AlignTop);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
