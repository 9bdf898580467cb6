// CDiskInspectorNeoDlg: DiskInspector's main window.
#include "tools/diskinspector/disk_inspector_dlg.h"

#include <algorithm>

#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "tools/common/windows_pe.h"
#include "tools/diskinspector/boot_sector_dlg.h"
#include "tools/diskinspector/disk_view_dlg.h"
#include "tools/diskinspector/drive_letter_policy_dlg.h"
#include "tools/diskinspector/drive_report.h"
#include "tools/diskinspector/part_table_edit_dlg.h"
#include "tools/diskinspector/read_check_dlg.h"
#include "tools/diskinspector/sector_images.h"

namespace {

// Builds the main window's widgets and menus in code and fills them from the model that holds the
// disk survey. The constructor makes the controls and menus first, because filling the combo box
// and showing a disk write to those widgets and actions. After that, a change of the combo box's
// index leads through ShowDiskInfo to the command states, the fields and the partition list.
// Commands that act on one disk look up the combo box's current disk when they run. File questions
// and modal windows go through the replaceable chooseFile and runModal.
QString Q(const std::string &text) { return QString::fromStdString(text); }

// A cancelled Qt file dialog returns a null string, which becomes the empty path that the callers
// test for.
std::string AskFileWithQt(QWidget *parent, const FileRequest &r) {
  const QString name =
      r.save ? QFileDialog::getSaveFileName(parent, Q(r.title), Q(r.defaultName), Q(r.filter))
             : QFileDialog::getOpenFileName(parent, Q(r.title), Q(r.defaultName), Q(r.filter));
  return name.toStdString();
}

// A value static beside its label in the grid of disk fields.
QLabel *AddField(QGridLayout *grid, int row, int column, const char *label, const char *id,
                 const char *initial) {
  auto *caption = new QLabel(QString::fromUtf8(label));
  auto *value = new QLabel(QString::fromUtf8(initial));
  value->setObjectName(id);
  // Lets the user mark a value with the mouse and copy it.
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(caption, row, column);
  // A field takes two grid columns, so fields placed at columns 0 and 2 fill a four-column grid
  // without overlapping.
  grid->addWidget(value, row, column + 1);
  return value;
}

// Indexed by list column, in the same order as PartitionRow::cells; a change of order here has to
// be made in the model's cells too.
constexpr struct {
  const char *heading;
  int width;
  bool right;
} kColumns[kPartitionColumns] = {{"ドライブ", 56, false},    {"ファイルシステム", 119, false},
                                 {"サイズ(MB)", 84, true},   {"使用領域", 91, true},
                                 {"開始セクター", 91, true}, {"終了セクター", 91, true},
                                 {"セクター数", 91, true}};

// The designed column widths add up to 623 (56 + 119 + 84 + 4 * 91), which leaves 37 pixels beside
// the columns.
constexpr int kPartitionListMinWidth = 660;

} // namespace

CDiskInspectorNeoDlg::CDiskInspectorNeoDlg(DiskSurvey survey, StartupOptions options,
                                           QWidget *parent)
    : QDialog(parent), model_(std::make_unique<DriveListModel>(std::move(survey))),
      options_(std::move(options)) {
  setObjectName("102");
  setWindowTitle("DiskInspector");
  // The handlers read chooseFile and runModal at the moment of use, so a replacement set after
  // construction takes effect at once.
  chooseFile = [this](const FileRequest &r) { return AskFileWithQt(this, r); };
  // The modal windows are locals of their handlers. A replacement must be done with the dialog
  // when it returns, since the reference ends with the handler.
  runModal = [](QDialog &dialog) { return dialog.exec(); };
  BuildControls();
  BuildMenus();
  FillDiskCombo();
  // Has to be called by hand: FillDiskCombo blocks the combo box's signals, so the index change
  // does not trigger it.
  ShowDiskInfo();
}

CDiskInspectorNeoDlg::~CDiskInspectorNeoDlg() = default;

void CDiskInspectorNeoDlg::BuildControls() {
  auto *top = new QVBoxLayout(this);

  auto *diskBox = new QGroupBox(QString::fromUtf8("ディスク情報"));
  auto *diskLayout = new QVBoxLayout(diskBox);
  auto *comboRow = new QHBoxLayout;
  combo_ = new QComboBox;
  combo_->setObjectName("1000");
  combo_->setMinimumWidth(320);
  comboRow->addWidget(combo_, 1);
  deviceKind_ = new QLabel(QString::fromUtf8("デバイス"));
  deviceKind_->setObjectName("1175");
  QFont kindFont = deviceKind_->font();
  kindFont.setFamily("MS UI Gothic");
  kindFont.setPixelSize(18);
  kindFont.setBold(true);
  deviceKind_->setFont(kindFont);
  deviceKind_->setStyleSheet("color: rgb(0, 0, 255);");
  deviceKind_->setMinimumWidth(110);
  deviceKind_->setAlignment(Qt::AlignCenter);
  comboRow->addWidget(deviceKind_);
  diskLayout->addLayout(comboRow);

  auto *grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  // The initial texts here are the ones ClearDiskFields puts back when there is no disk to show;
  // keep both in step.
  capacity_ = AddField(grid, 0, 0, "容量 :", "1001", "-- MB");
  totalSectors_ = AddField(grid, 1, 0, "全セクター数 :", "1002", "--");
  bytesPerSector_ = AddField(grid, 2, 0, "1セクターのバイト数 :", "1132", "--");
  busName_ = AddField(grid, 3, 0, "バスタイプ :", "1003", "");
  cylinders_ = AddField(grid, 0, 2, "シリンダー数 :", "1004", "--");
  heads_ = AddField(grid, 1, 2, "ヘッド数 :", "1005", "--");
  sectorsPerTrack_ = AddField(grid, 2, 2, "セクター数 :", "1006", "--");
  style_ = AddField(grid, 3, 2, "管理方式 :", "1008", "");
  signature_ = AddField(grid, 4, 0, "GUID :", "1009", "");
  vendorId_ = AddField(grid, 4, 2, "Vendor ID :", "1011", "");
  productId_ = AddField(grid, 5, 2, "Product ID :", "1012", "");
  features_ = AddField(grid, 5, 0, "対応機能 :", "1176", "");
  // The removable-or-fixed field stays hidden with its label.
  diskType_ = new QLabel;
  diskType_->setObjectName("1007");
  diskType_->hide();
  grid->addWidget(new QLabel(QString::fromUtf8("内部モデル名 :")), 6, 0);
  identifyModel_ = new QLineEdit;
  identifyModel_->setObjectName("1177");
  identifyModel_->setReadOnly(true);
  // Spans columns 1 to 3, so the model name gets the width of both value columns and the caption
  // between them.
  grid->addWidget(identifyModel_, 6, 1, 1, 3);
  // Only the value columns stretch; the caption columns keep the width of their texts.
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
  diskLayout->addLayout(grid);
  top->addWidget(diskBox);

  auto *partBox = new QGroupBox(QString::fromUtf8("パーティション情報"));
  auto *partLayout = new QVBoxLayout(partBox);
  partitions_ = new QTreeWidget;
  partitions_->setObjectName("1010");
  partitions_->setRootIsDecorated(false);
  // All rows are single lines of text, so Qt may take the height of one row for all instead of
  // measuring each.
  partitions_->setUniformRowHeights(true);
  partitions_->setAllColumnsShowFocus(true);
  partitions_->setSelectionBehavior(QAbstractItemView::SelectRows);
  partitions_->setColumnCount(kPartitionColumns);
  QStringList headings;
  for (const auto &c : kColumns)
    headings << QString::fromUtf8(c.heading);
  partitions_->setHeaderLabels(headings);
  // A stretched last section would fill the list's width, and FillPartitionList could no longer
  // take header()->length() as the width the columns really need.
  partitions_->header()->setStretchLastSection(false);
  for (int i = 0; i < kPartitionColumns; ++i) {
    // The widths are those of a 96-dots-per-inch screen; Qt scales them itself.
    partitions_->setColumnWidth(i, kColumns[i].width);
    // Headings of number columns are right-aligned like the cells FillPartitionList puts below
    // them.
    if (kColumns[i].right)
      partitions_->headerItem()->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
  }
  partitions_->setMinimumSize(kPartitionListMinWidth, 180);
  partLayout->addWidget(partitions_);
  // The stretch factor gives extra window height to the partition list, not to the disk fields.
  top->addWidget(partBox, 1);

  auto *buttons = new QHBoxLayout;
  auto *save = new QPushButton(QString::fromUtf8("ファイルに出力(&S)"));
  save->setObjectName("1131");
  auto *exit = new QPushButton(QString::fromUtf8("終了(&X)"));
  exit->setObjectName("2");
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  // The user does not see this button, but a click() from code still accepts the dialog.
  ok->hide();
  buttons->addWidget(save);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(exit);
  top->addLayout(buttons);

  connect(save, &QPushButton::clicked, this, [this] { OnSaveReport(); });
  // This button ends the dialog as rejected, whereas the exit entry of the file menu ends it as
  // accepted.
  connect(exit, &QPushButton::clicked, this, &QDialog::reject);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(combo_, &QComboBox::currentIndexChanged, this, [this] { ShowDiskInfo(); });
  // Qt hands over the item, while the handler works with row numbers, so the item is turned into
  // its top-level index here.
  connect(partitions_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *item) {
    OnPartitionDoubleClicked(partitions_->indexOfTopLevelItem(item));
  });
}

// Stores the command number as the action's object name, by which findChild can reach it, and
// leaves connecting to the caller.
QAction *CDiskInspectorNeoDlg::AddCommand(QMenu *menu, int id, const char *text) {
  QAction *action = menu->addAction(QString::fromUtf8(text));
  action->setObjectName(QString::number(id));
  return action;
}

void CDiskInspectorNeoDlg::BuildMenus() {
  auto *bar = new QMenuBar(this);
  bar->setObjectName("129");
  QMenu *file = bar->addMenu(QString::fromUtf8("ファイル(&F)"));
  connect(AddCommand(file, 32785, "情報をファイルに出力(&S)"), &QAction::triggered, this,
          [this] { OnSaveReport(); });
  connect(AddCommand(file, 32787, "終了(&X)"), &QAction::triggered, this, &QDialog::accept);
  QMenu *tools = bar->addMenu(QString::fromUtf8("ツール(&T)"));
  // The six actions kept in diskCommands_ work on the shown disk, and UpdateCommands switches them
  // together. The sector export and the drive letter policy do not depend on the current disk, so
  // they are left out of the array.
  diskCommands_[0] = AddCommand(tools, 32776, "MBRをイメージファイルへ保存(&S)");
  diskCommands_[1] = AddCommand(tools, 32778, "MBRをイメージファイルから復元(&O)");
  diskCommands_[2] = AddCommand(tools, 32791, "MBRを消去(&Z)");
  connect(diskCommands_[0], &QAction::triggered, this, [this] { OnSaveMbr(); });
  connect(diskCommands_[1], &QAction::triggered, this, [this] { OnRestoreMbr(); });
  connect(diskCommands_[2], &QAction::triggered, this, [this] { OnEraseMbr(); });
  diskCommands_[3] = AddCommand(tools, 32781, "セクター読み取り検査(&C)");
  diskCommands_[4] = AddCommand(tools, 32789, "パーティションテーブルエディタ(&P)");
  diskCommands_[5] = AddCommand(tools, 32783, "ディスクビューア(&V)");
  connect(diskCommands_[3], &QAction::triggered, this, [this] { OnReadCheck(); });
  connect(diskCommands_[4], &QAction::triggered, this, [this] { OnPartTableEdit(); });
  connect(diskCommands_[5], &QAction::triggered, this, [this] { OnDiskViewer(); });
  connect(AddCommand(tools, 32796, "セクター情報を出力(&B)"), &QAction::triggered, this,
          [this] { OnExportSectors(); });
  // Windows PE has no file browser whose drive letters could be hidden.
  if (!IsRunningOnWindowsPE())
    connect(AddCommand(tools, 32793, "ドライブレターの表示設定(&L)"), &QAction::triggered, this,
            [this] { OnDriveLetterPolicy(); });
  QMenu *help = bar->addMenu(QString::fromUtf8("ヘルプ(&H)"));
  connect(AddCommand(help, 32773, "バージョン情報(&A)"), &QAction::triggered, this,
          [this] { OnAbout(); });
  // Needs the layout that BuildControls installed, so BuildMenus must run after it.
  layout()->setMenuBar(bar);
  // Belongs to the window but hangs on no menu bar; contextMenuEvent is what pops it up.
  systemMenu_ = new QMenu(this);
  systemMenu_->addSeparator();
  connect(AddCommand(systemMenu_, 16, "バージョン情報(&A)..."), &QAction::triggered, this,
          [this] { OnAbout(); });
}

// Qt passes a right click on to the window only when the child under the pointer ignores it; the
// read-only line edit, for one, opens its own edit menu instead.
void CDiskInspectorNeoDlg::contextMenuEvent(QContextMenuEvent *event) {
  systemMenu_->exec(event->globalPos());
}

void CDiskInspectorNeoDlg::OnAbout() {
  CAboutDlg about(this);
  runModal(about);
}

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
  setObjectName("100");
  setWindowTitle(QString::fromUtf8("バージョン情報"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->addWidget(new QLabel(QString::fromUtf8("DiskInspector")));
  texts->addWidget(new QLabel(QString::fromUtf8("ドライブ情報・セクタービューアー")));
  layout->addLayout(texts, 1);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  // Makes the Enter key close the about box.
  ok->setDefault(true);
  layout->addWidget(ok, 0, Qt::AlignTop);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// Adding the first item to an empty combo box makes it current and would emit currentIndexChanged,
// running ShowDiskInfo in the middle of the fill. Signals are therefore blocked, and the caller
// has to refresh the window afterwards. Each item carries its disk number as data because numbers
// may have gaps: with disks 0 and 2 listed, index 1 yields disk 2.
void CDiskInspectorNeoDlg::FillDiskCombo() {
  combo_->blockSignals(true);
  combo_->clear();
  for (const DiskComboItem &item : model_->ComboItems())
    combo_->addItem(Q(item.text), item.diskNumber);
  combo_->setEnabled(combo_->count() > 0);
  if (combo_->count() > 0)
    combo_->setCurrentIndex(0);
  combo_->blockSignals(false);
}

int CDiskInspectorNeoDlg::CurrentDisk() const {
  // Without this test the empty item data would convert to 0, which is a real disk number.
  if (combo_->currentIndex() < 0)
    return -1;
  return combo_->currentData().toInt();
}

void CDiskInspectorNeoDlg::UpdateCommands() {
  // An empty combo box passes -1 here, so the model's rule also decides the case without a disk.
  const bool open = DriveListModel::DiskCommandsEnabled(CurrentDisk());
  for (QAction *action : diskCommands_)
    action->setEnabled(open);
}

void CDiskInspectorNeoDlg::ClearDiskFields() {
  for (QLabel *l : {capacity_})
    l->setText("-- MB");
  for (QLabel *l : {totalSectors_, bytesPerSector_, cylinders_, heads_, sectorsPerTrack_})
    l->setText("--");
  for (QLabel *l : {busName_, style_, signature_, vendorId_, productId_, features_, diskType_})
    l->clear();
  identifyModel_->clear();
  partitions_->clear();
}

void CDiskInspectorNeoDlg::ShowDiskInfo() {
  // Comes before the early return below, so the commands are also updated when there is nothing to
  // show.
  UpdateCommands();
  const int disk = CurrentDisk();
  // The model is not asked about disk -1; having no disk and having no information about a disk
  // both end in the cleared fields.
  const std::optional<DiskInfoTexts> t = disk < 0 ? std::nullopt : model_->DiskInfo(disk);
  if (!t) {
    ClearDiskFields();
    return;
  }
  capacity_->setText(Q(t->capacity));
  totalSectors_->setText(Q(t->totalSectors));
  bytesPerSector_->setText(Q(t->bytesPerSector));
  cylinders_->setText(Q(t->cylinders));
  heads_->setText(Q(t->heads));
  sectorsPerTrack_->setText(Q(t->sectorsPerTrack));
  busName_->setText(Q(t->busName));
  diskType_->setText(Q(t->diskType));
  style_->setText(Q(t->style));
  signature_->setText(Q(t->signature));
  vendorId_->setText(Q(t->vendorId));
  productId_->setText(Q(t->productId));
  // The ID fields are greyed or enabled anew for every disk shown, so the state of the previous
  // disk does not linger.
  vendorId_->setEnabled(t->usbIdsEnabled);
  productId_->setEnabled(t->usbIdsEnabled);
  deviceKind_->setText(Q(t->deviceKind));
  features_->setText(Q(t->features));
  identifyModel_->setText(Q(t->identifyModel));
  FillPartitionList(disk);
}

void CDiskInspectorNeoDlg::FillPartitionList(int diskNumber) {
  partitions_->clear();
  for (const PartitionRow &row : model_->PartitionRows(diskNumber)) {
    auto *item = new QTreeWidgetItem(partitions_);
    for (int i = 0; i < kPartitionColumns; ++i) {
      item->setText(i, Q(row.cells[static_cast<size_t>(i)]));
      if (kColumns[i].right)
        item->setTextAlignment(i, Qt::AlignRight | Qt::AlignVCenter);
    }
    // The row remembers its index in the disk's layout, which need not equal its position in the
    // list. BootSectorForRow reads it back with toULongLong, so role and type must match there.
    item->setData(0, Qt::UserRole, static_cast<qulonglong>(row.layoutIndex));
  }
  // File-system names are read whole ("マイクロソフト予約パーティション", a BitLocker or dirty
  // mark after the type): their column grows past its designed width when a name needs it.
  partitions_->resizeColumnToContents(1);
  // Fitting to the contents can also shrink the column, so anything below the designed 119 is put
  // back: a fitted width of 90 becomes 119, one of 200 stays.
  if (partitions_->columnWidth(1) < kColumns[1].width)
    partitions_->setColumnWidth(1, kColumns[1].width);
  // The window widens with the column, so the columns after it stay in sight as well.
  const int columns = partitions_->header()->length() + 2 * partitions_->frameWidth() +
                      partitions_->verticalScrollBar()->sizeHint().width();
  // Worked out again for every disk, so the minimum can also fall back to 660. With a type column
  // of 219 the sections add up to 723; a 1-pixel frame and a 17-pixel scroll bar then make the
  // minimum 742.
  partitions_->setMinimumWidth(std::max(kPartitionListMinWidth, columns));
}

std::optional<BootSectorTarget> CDiskInspectorNeoDlg::BootSectorForRow(int row) const {
  QTreeWidgetItem *item = partitions_->topLevelItem(row);
  // topLevelItem returns null for a row outside the list, including the -1 that
  // indexOfTopLevelItem gives for an item it does not find.
  if (!item)
    return std::nullopt;
  return model_->BootSectorAt(CurrentDisk(),
                              static_cast<size_t>(item->data(0, Qt::UserRole).toULongLong()));
}

void CDiskInspectorNeoDlg::OnPartitionDoubleClicked(int row) {
  const std::optional<BootSectorTarget> target = BootSectorForRow(row);
  if (!target)
    return;
  // Directly connected slots run before the view opens, since runModal below blocks until the view
  // is closed.
  emit bootSectorRequested(*target);
  CBootSectorDlg view(target->diskNumber, target->startSector, target->bytesPerSector, this);
  runModal(view);
}

// Writes the whole survey, not just the shown disk, so it needs no current disk and stays
// available with an empty combo box.
void CDiskInspectorNeoDlg::OnSaveReport() {
  const std::string path =
      chooseFile({true, "情報をファイルに出力", "HTML (*.html)", "DiskInspector.html"});
  if (!path.empty())
    SaveReportAs(model_->survey(), path);
}

void CDiskInspectorNeoDlg::OnSaveMbr() {
  // Without a current item the lookup is for -1, finds no disk, and the user is not asked for a
  // file.
  const DiskInfoRecord *disk = model_->survey().FindDisk(CurrentDisk());
  if (!disk)
    return;
  // The record pointer stays usable while the file dialog runs, because the window never replaces
  // the model that owns the survey.
  const std::string path =
      chooseFile({true, "MBRをイメージファイルへ保存", "Image (*.img);;All (*)", "MBR.img"});
  if (!path.empty())
    SaveMbrImage(*disk, path);
}

void CDiskInspectorNeoDlg::OnRestoreMbr() {
  const DiskInfoRecord *disk = model_->survey().FindDisk(CurrentDisk());
  if (!disk)
    return;
  // Asks for an existing file to open, hence save is false and no name is suggested.
  const std::string path =
      chooseFile({false, "MBRをイメージファイルから復元", "Image (*.img);;All (*)", ""});
  if (!path.empty())
    RestoreMbrImage(*disk, path);
}

void CDiskInspectorNeoDlg::OnEraseMbr() {
  // No file is involved, so the handler goes straight from the lookup to EraseMbr.
  if (const DiskInfoRecord *disk = model_->survey().FindDisk(CurrentDisk()))
    EraseMbr(*disk);
}

// Exports from the whole survey. The last argument is true only when the startup options name no
// image path.
void CDiskInspectorNeoDlg::OnExportSectors() {
  const std::string path =
      chooseFile({true, "セクター情報を出力", "Image (*.img);;All (*)", "Disk.img"});
  if (!path.empty())
    ExportSectorImages(model_->survey(), ExportTargetFromPath(path), options_.imagePath.empty());
}

CDiskViewDlg *CDiskInspectorNeoDlg::OnDiskViewer() {
  const DiskInfoRecord *disk = model_->survey().FindDisk(CurrentDisk());
  if (!disk)
    return nullptr;
  // The viewer owns itself: it lives on after this window's other viewers close.
  auto *viewer = new CDiskViewDlg(disk->diskNumber, disk->modelText, disk->bytesPerSector, this);
  // Closing the viewer deletes it, so the returned pointer must not be used after that. As a child
  // of this window it is destroyed with the window at the latest.
  viewer->setAttribute(Qt::WA_DeleteOnClose);
  viewer->show();
  return viewer;
}

void CDiskInspectorNeoDlg::OnReadCheck() {
  const int disk = CurrentDisk();
  // The menu action is disabled in this case, but the method is public and can be called without
  // it.
  if (!DriveListModel::DiskCommandsEnabled(disk))
    return;
  CDiskReadCheckDlg check(model_->survey(), disk, this);
  runModal(check);
}

void CDiskInspectorNeoDlg::OnPartTableEdit() {
  const int disk = CurrentDisk();
  if (!DriveListModel::DiskCommandsEnabled(disk))
    return;
  CPartTableEditDlg editor(disk, this);
  // The survey is not made again after the editor closes, so the window goes on showing the
  // partitions as they were read on opening.
  runModal(editor);
}

void CDiskInspectorNeoDlg::OnDriveLetterPolicy() {
  CSetDriveLetterPolicy policy(this);
  runModal(policy);
}
