/*
 * Runs the cloning dialog from the disk survey to the end report, along with three small windows
 * for disk details, the notice at startup and the version information. Clicks go to m_Model, which
 * decides, and the widgets are then redrawn from it, so the model and not the check boxes holds
 * the choices. A start fills m_Job from the model and hands it to a worker thread; a one-second
 * timer then turns the job's counters and result into the progress display. A run is over only
 * when that timer has seen the result, joined the thread and cleared m_Running; until then the
 * lists, modes, browse buttons and start stay disabled.
 */
#include "tools/mirrorwizard/mirror_wizard_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <fstream>

#include "duplora/app/ui/message_dlg.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "tools/common/windows_pe.h"

namespace {

// Both overloads read the bytes as UTF-8, which the Japanese literals in the code below rely on.
QString Q(const std::string &text) { return QString::fromStdString(text); }
QString Q(const char *text) { return QString::fromUtf8(text); }

// The last component of a lettered path.
std::string LetteredFileName(const std::string &path) {
  // Either separator counts: "D:\img\a.dsk" gives "a.dsk". A path that ends in a separator gives
  // an empty name.
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// A proposed image name from a disk's model text: characters a file name cannot hold (path
// separators among them) become "_".
std::string ImageNameOf(const std::string &modelText) {
  // Without a model text there is still a usable name to propose.
  if (modelText.empty())
    return "disk.dsk";
  std::string name = modelText;
  // The c >= 0 test matters where char is signed: the bytes of UTF-8 characters beyond ASCII are
  // negative there and would otherwise pass for control characters. "AB/C:1" becomes "AB_C_1.dsk",
  // while Japanese text passes unchanged.
  for (char &c : name)
    if ((c >= 0 && c < 0x20) || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  return name + ".dsk";
}

// Stores the control number as decimal text in the object name and returns the widget with its own
// type, so a control can be created, numbered and assigned in one expression.
template <class T> T *Named(T *widget, int id) {
  widget->setObjectName(QString::number(id));
  return widget;
}

// The index is the clone mode itself: 0 disk to disk, 1 disk to image, 2 image to disk. The menu
// entries, the radio buttons and the choice of worker in OnStartClone use the same order.
const char *kModeTexts[3] = {"ディスクからディスクへクローン",
                             "ディスクからイメージファイルへクローン",
                             "イメージファイルからディスクへクローン"};
const char *kFilter = "ハードディスクイメージファイル(*.dsk)";

// Icons 149, 153 and 154 of the dialog: small marks beside the lists and paths.
QLabel *Mark(int id, QStyle::StandardPixmap picture, QWidget *parent) {
  // The parent only lends its style for the picture; the label gets its owner when it is added to
  // a layout.
  auto *mark = Named(new QLabel, id);
  mark->setPixmap(parent->style()->standardIcon(picture).pixmap(16, 16));
  mark->setFixedSize(16, 16);
  return mark;
}

} // namespace

// ---- main dialog ----

CMirrorWizardDlg::CMirrorWizardDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q(kMirrorWizardCaption));
  // Comes first because the log connection, the lists and both Set calls below use the widgets it
  // creates.
  BuildControls();
  m_Job.Reset();
  // This runs on whichever thread changed the log, so it must not touch a widget; it only emits
  // the text as a QString.
  m_Log.SetObserver([this](const std::string &text) { emit LogChanged(Q(text)); });
  // The worker changes the log on its own thread; the edit follows on this one.
  connect(this, &CMirrorWizardDlg::LogChanged, m_LogEdit, &QPlainTextEdit::setPlainText,
          Qt::QueuedConnection);

  QApplication::setOverrideCursor(Qt::WaitCursor);
  {
    CMessageDlg wait;
    wait.setWindowTitle(Q(kMirrorWizardCaption));
    wait.SetMessageText(Q("情報を取得中です。しばらくお待ちください..."));
    wait.ShowModeless();
    plat::sleep_ms(1000);
    // The survey is kept in the model, and the rows of both lists are built from it, so it has to
    // be stored before FillLists.
    m_Model.SetSurvey(SurveyCloneDisks());
    FillLists();
    wait.hide();
  }
  QApplication::restoreOverrideCursor();
  // Starts with errors only logged and with the disk-to-image mode. SetCloneMode ends in
  // SyncChecks, which reads a list item for each surveyed disk, so the lists must be filled by
  // now.
  SetErrorOption(0);
  SetCloneMode(1);

  // The two pickers are callable members, and the browse handlers rely only on their contract: a
  // start path goes in, the chosen path comes out, and an empty string means that the user
  // cancelled.
  PickImageToRead = [this](const std::string &startFolder) {
    return QFileDialog::getOpenFileName(this, Q("ディスクイメージファイルを選択してください"),
                                        Q(startFolder), Q(kFilter))
        .toStdString();
  };
  PickImageToWrite = [this](const std::string &start) {
    QFileDialog dialog(this, Q("ディスクイメージファイルの保存先を選択してください"), Q(start),
                       Q(kFilter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an extension gets ".dsk" added.
    dialog.setDefaultSuffix("dsk");
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()
               ? dialog.selectedFiles().front().toStdString()
               : std::string();
  };
}

CMirrorWizardDlg::~CMirrorWizardDlg() {
  // A run still going when the dialog is destroyed is cancelled and waited for: the worker
  // uses the job and the tables of this dialog.
  m_Job.cancelRequest = 1;
  JoinWorker();
  // The observer holds a pointer to this dialog. It is removed after the join, when no worker is
  // left that could be calling it.
  m_Log.SetObserver({});
}

// Does nothing when no thread was started or the last one was already joined, so callers need not
// know the state. A std::thread that is still joinable ends the program when it is destroyed or
// assigned over, which is why the destructor and OnStartClone both come through here.
void CMirrorWizardDlg::JoinWorker() {
  if (m_Worker.joinable())
    m_Worker.join();
}

// Creates the controls and connects them. Widgets whose visibility depends on the mode are also
// entered in m_ModeControls under their number, and SetCloneMode reaches them only through that
// map.
void CMirrorWizardDlg::BuildControls() {
  auto *layout = new QVBoxLayout(this);

  auto *menu = new QMenuBar(this);
  auto *file = menu->addMenu(Q("ファイル(&F)"));
  connect(file->addAction(Q("終了(&X)")), &QAction::triggered, this,
          &CMirrorWizardDlg::OnCancelOrExit);
  auto *settings = menu->addMenu(Q("設定(&S)"));
  auto *modes = settings->addMenu(Q("クローンモード"));
  const char *modeItems[3] = {"ディスク -> ディスク", "ディスク -> ファイル",
                              "ファイル -> ディスク"};
  for (int i = 0; i < 3; ++i) {
    m_ModeActions[i] = modes->addAction(Q(modeItems[i]));
    m_ModeActions[i]->setObjectName(QString::number(32778 + i));
    m_ModeActions[i]->setCheckable(true);
    // A click on the entry that is already checked unchecks it first; SetCloneMode then sets the
    // mark again. Its setChecked calls do not emit triggered, so this does not loop.
    connect(m_ModeActions[i], &QAction::triggered, this, [this, i] { SetCloneMode(i); });
  }
  auto *errors = settings->addMenu(Q("リード／ライトエラー処理"));
  // The index is the value of the error option, 0 to ignore and 1 to ask. The object names run the
  // other way: index 0 is 32785 and index 1 is 32784.
  m_ErrorActions[0] = errors->addAction(Q("無視する"));
  m_ErrorActions[0]->setObjectName("32785");
  m_ErrorActions[1] = errors->addAction(Q("メッセージで知らせる"));
  m_ErrorActions[1]->setObjectName("32784");
  for (int i = 0; i < 2; ++i) {
    m_ErrorActions[i]->setCheckable(true);
    connect(m_ErrorActions[i], &QAction::triggered, this, [this, i] { SetErrorOption(i); });
  }
  // The help item has no help to show here; only the version entry remains.
  auto *help = menu->addMenu(Q("ヘルプ(&H)"));
  connect(help->addAction(Q("バージョン情報(&A)")), &QAction::triggered, this, [this] {
    CAboutDlg about(this);
    about.exec();
  });
  layout->setMenuBar(menu);

  auto *modeGroup = new QGroupBox(Q("１.クローンモード"));
  auto *modeLayout = new QHBoxLayout(modeGroup);
  auto *radios = new QVBoxLayout;
  for (int i = 0; i < 3; ++i) {
    m_ModeButtons[i] = Named(new QRadioButton(Q(kModeTexts[i])), 1017 + i);
    // Uses clicked and not toggled, because SetCloneMode changes the buttons with setChecked,
    // which would emit toggled and call it again.
    connect(m_ModeButtons[i], &QRadioButton::clicked, this, [this, i] { SetCloneMode(i); });
    radios->addWidget(m_ModeButtons[i]);
  }
  modeLayout->addLayout(radios);
  m_Description = Named(new QLabel, 1025);
  m_Description->setWordWrap(true);
  m_Description->setFrameShape(QFrame::StyledPanel);
  m_Description->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_Description->setMinimumWidth(300);
  modeLayout->addWidget(m_Description, 1);
  layout->addWidget(modeGroup);

  // Builds the source and target lists alike, each with a context menu that opens the detail
  // window for its selected row.
  auto makeList = [this](int id) {
    auto *list = Named(new CListCtrl_Ex, id);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setMinimumSize(300, 150);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint &at) {
      auto *item = list->currentItem();
      if (!item || !item->isSelected())
        return;
      // The row carries its disk number, which need not equal the row index: with disks 0 and 2
      // present, row 1 is disk 2.
      const int disk = item->data(Qt::UserRole).toInt();
      QMenu context;
      context.addAction(Q("詳細情報(&D)"), this, [this, disk] { ShowDiskDetail(disk); })
          ->setObjectName("32791");
      context.exec(list->viewport()->mapToGlobal(at));
    });
    return list;
  };

  auto *lists = new QHBoxLayout;
  auto *sourceGroup = new QGroupBox(Q("２.クローン元"));
  auto *sourceLayout = m_SourceGrid = new QGridLayout(sourceGroup);
  m_Source = makeList(1001);
  sourceLayout->addWidget(m_Source, 0, 0, 1, 4);
  sourceLayout->addWidget(m_ModeControls[1023] = Mark(1023, QStyle::SP_FileIcon, this), 1, 0);
  sourceLayout->addWidget(m_ModeControls[1008] = Named(new QLabel(Q("イメージファイル")), 1008), 1,
                          1);
  m_ReadPath = Named(new QLineEdit, 1004);
  m_ReadPath->setReadOnly(true);
  sourceLayout->addWidget(m_ReadPath, 2, 0, 1, 3);
  auto *browseRead = Named(new QPushButton(Q("参照(&R)")), 1005);
  sourceLayout->addWidget(browseRead, 2, 3);
  m_FileSize = Named(new QLabel, 1020);
  sourceLayout->addWidget(m_FileSize, 3, 0, 1, 4);
  // Marks 1026 and 1028 share one grid cell, so the mode's table of controls has to show at most
  // one of them at a time.
  sourceLayout->addWidget(m_ModeControls[1026] = Mark(1026, QStyle::SP_ArrowDown, this), 4, 0);
  sourceLayout->addWidget(m_ModeControls[1028] = Mark(1028, QStyle::SP_DriveHDIcon, this), 4, 0);
  sourceLayout->setRowStretch(0, 1);
  sourceLayout->setColumnStretch(2, 1);
  lists->addWidget(sourceGroup, 1);

  auto *targetGroup = new QGroupBox(Q("３.クローン先"));
  auto *targetLayout = m_TargetGrid = new QGridLayout(targetGroup);
  m_Target = makeList(1002);
  targetLayout->addWidget(m_Target, 0, 0, 1, 4);
  targetLayout->addWidget(m_ModeControls[1024] = Mark(1024, QStyle::SP_FileIcon, this), 1, 0);
  targetLayout->addWidget(m_ModeControls[1009] = Named(new QLabel(Q("イメージファイル")), 1009), 1,
                          1);
  m_WritePath = Named(new QLineEdit, 1006);
  m_WritePath->setReadOnly(true);
  targetLayout->addWidget(m_WritePath, 2, 0, 1, 3);
  auto *browseWrite = Named(new QPushButton(Q("参照(&R)")), 1007);
  targetLayout->addWidget(browseWrite, 2, 3);
  m_FreeSpace = Named(new QLabel, 1021);
  targetLayout->addWidget(m_FreeSpace, 3, 0, 1, 4);
  targetLayout->addWidget(m_ModeControls[1027] = Mark(1027, QStyle::SP_DialogSaveButton, this), 4,
                          0);
  targetLayout->addWidget(m_ModeControls[1029] = Mark(1029, QStyle::SP_DriveHDIcon, this), 4, 0);
  targetLayout->addWidget(m_ModeControls[1031] = Mark(1031, QStyle::SP_DriveHDIcon, this), 4, 0);
  // Three marks share this cell. 1029 stays hidden unless the table from CloneModeControls turns
  // it on.
  m_ModeControls[1029]->hide();
  targetLayout->setRowStretch(0, 1);
  targetLayout->setColumnStretch(2, 1);
  lists->addWidget(targetGroup, 1);
  layout->addLayout(lists, 1);

  auto *progressGroup = new QGroupBox(Q("進行状況"));
  auto *progress = new QGridLayout(progressGroup);
  m_LogEdit = Named(new QPlainTextEdit, 1012);
  m_LogEdit->setReadOnly(true);
  m_LogEdit->setMinimumHeight(90);
  progress->addWidget(m_LogEdit, 0, 0, 1, 5);
  m_Bar = Named(new QProgressBar, 1013);
  // The bar counts whole percent, and OnCloneTimer passes its present value back to the model on
  // each tick.
  m_Bar->setRange(0, 100);
  m_Bar->setTextVisible(false);
  progress->addWidget(m_Bar, 1, 0, 1, 4);
  m_Percent = Named(new QLabel(Q("0 %")), 1014);
  m_Percent->setMinimumWidth(50);
  m_Percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  progress->addWidget(m_Percent, 1, 4);
  m_Counter = Named(new QLabel, 1015);
  progress->addWidget(m_Counter, 2, 0, 1, 2);
  progress->addWidget(new QLabel(Q("残り時間 :")), 2, 2, Qt::AlignRight);
  m_Remaining = Named(new QLabel(Q("00 : 00 : 00")), 1016);
  progress->addWidget(m_Remaining, 2, 3, 1, 2);
  progress->setColumnStretch(1, 1);
  layout->addWidget(progressGroup);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  m_Start = Named(new QPushButton(Q("４.クローン開始(&S)")), 1);
  auto *cancel = Named(new QPushButton(Q("キャンセル")), 2);
  // Keeps the Enter key from pressing start or cancel as the dialog's default button.
  m_Start->setAutoDefault(false);
  cancel->setAutoDefault(false);
  buttons->addWidget(m_Start);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // The remaining controls that depend on the mode. SetIdleControls looks up 1001, 1002, 1005 and
  // 1007 with operator[], which would insert a null pointer for a missing number and then use it,
  // so these entries must stay.
  m_ModeControls[1001] = m_Source;
  m_ModeControls[1002] = m_Target;
  m_ModeControls[1004] = m_ReadPath;
  m_ModeControls[1005] = browseRead;
  m_ModeControls[1020] = m_FileSize;
  m_ModeControls[1006] = m_WritePath;
  m_ModeControls[1007] = browseWrite;
  m_ModeControls[1021] = m_FreeSpace;

  // A click on a check box has already flipped it in the widget when this signal arrives; the
  // handler then sets the boxes again from the model.
  connect(m_Source, &QListWidget::itemClicked, this,
          [this](QListWidgetItem *item) { OnSourceRowClick(m_Source->row(item)); });
  connect(m_Target, &QListWidget::itemClicked, this,
          [this](QListWidgetItem *item) { OnTargetRowClick(m_Target->row(item)); });
  connect(browseRead, &QPushButton::clicked, this, [this] { OnBrowseImageToRead(); });
  connect(browseWrite, &QPushButton::clicked, this, [this] { OnBrowseImageToWrite(); });
  connect(m_Start, &QPushButton::clicked, this, &CMirrorWizardDlg::OnStartClone);
  connect(cancel, &QPushButton::clicked, this, &CMirrorWizardDlg::OnCancelOrExit);
  m_Timer = new QTimer(this);
  // Only the interval is set here. OnStartClone starts the timer and OnCloneTimer stops it when
  // the run has ended.
  m_Timer->setInterval(1000);
  connect(m_Timer, &QTimer::timeout, this, &CMirrorWizardDlg::OnCloneTimer);
  resize(760, 640);
}

void CMirrorWizardDlg::FillLists() {
  // Both lists get one row per surveyed disk in survey order. A row index is therefore also an
  // index into Survey().disks, which SyncChecks and the click handlers depend on; sorting a list
  // would break that.
  for (auto *list : {m_Source, m_Target}) {
    list->clear();
    for (const auto &disk : m_Model.Survey().disks) {
      auto *item = new QListWidgetItem(Q(CloneDiskRowText(disk, m_Model.Survey().volumes)));
      item->setData(Qt::UserRole, disk.diskNumber);
      item->setFlags((item->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsUserTristate);
      item->setIcon(
          style()->standardIcon(disk.removable ? QStyle::SP_DriveFDIcon : QStyle::SP_DriveHDIcon));
      list->addItem(item);
    }
  }
  // Stands after the loop because it touches the same row in both lists.
  SyncChecks();
}

// The check boxes show the model: the one source and the checked targets.
void CMirrorWizardDlg::SyncChecks() {
  const auto &disks = m_Model.Survey().disks;
  for (int row = 0; row < static_cast<int>(disks.size()); ++row) {
    // The source is matched by disk number, the targets by row. With disks 0 and 2 and source 2,
    // row 1 of the source list is checked.
    const bool source = disks[static_cast<size_t>(row)].diskNumber == m_Model.Source();
    m_Source->item(row)->setCheckState(source ? Qt::Checked : Qt::Unchecked);
    m_Source->item(row)->setSelected(source);
    const bool target = m_Model.TargetChecked(static_cast<size_t>(row));
    m_Target->item(row)->setCheckState(target ? Qt::Checked : Qt::Unchecked);
    m_Target->item(row)->setSelected(target);
  }
}

// The worker gets the address of m_ErrorOption through the job, and these menu entries stay
// enabled during a run, so a change here can reach a run that is going on.
void CMirrorWizardDlg::SetErrorOption(int value) {
  m_ErrorOption = value;
  m_ErrorActions[0]->setChecked(value == 0);
  m_ErrorActions[1]->setChecked(value == 1);
}

// Sets the model's mode and brings the buttons, menu, description, visible controls and grid into
// line with it. SetIdleControls also calls it to restore the controls after a run.
void CMirrorWizardDlg::SetCloneMode(int mode) {
  if (mode < 0 || mode > 2)
    return;
  m_Model.SetCloneMode(mode);
  for (int i = 0; i < 3; ++i) {
    m_ModeButtons[i]->setChecked(i == mode);
    m_ModeActions[i]->setChecked(i == mode);
  }
  m_Description->setText(Q(CloneModeDescription(mode)).replace("\r\n", "\n"));
  // The table gives shown and enabled by control number; a number without a widget in the map is
  // skipped. During a run nothing is enabled here, whatever the table says.
  for (const auto &[id, state] : CloneModeControls(mode)) {
    auto it = m_ModeControls.find(id);
    if (it == m_ModeControls.end())
      continue;
    it->second->setVisible(state.shown);
    it->second->setEnabled(state.enabled && !m_Running);
  }
  // Without its list a group keeps its path fields at the top.
  m_SourceGrid->setRowStretch(0, mode == 2 ? 0 : 1);
  // Row 5 holds no widget, as the controls end at row 4. Giving it the stretch takes up the space
  // the list leaves: in mode 2 for the source group, in mode 1 for the target group.
  m_SourceGrid->setRowStretch(5, mode == 2 ? 1 : 0);
  m_TargetGrid->setRowStretch(0, mode == 1 ? 0 : 1);
  m_TargetGrid->setRowStretch(5, mode == 1 ? 1 : 0);
  SyncChecks();
}

void CMirrorWizardDlg::Notice(const CloneNotice &notice) {
  plat::message(notice.text, kMirrorWizardCaption, notice.icon);
}

void CMirrorWizardDlg::OnSourceRowClick(int row) {
  // QListWidget::row gives -1 for an item it does not hold, which must not reach the cast to
  // size_t.
  if (row < 0 || m_Running)
    return;
  m_Model.SourceRowClick(static_cast<size_t>(row));
  SyncChecks();
}

void CMirrorWizardDlg::OnTargetRowClick(int row) {
  if (row < 0 || m_Running)
    return;
  auto notice = m_Model.TargetRowClick(static_cast<size_t>(row));
  // The boxes are set before the notice opens, so they already show what the model made of the
  // click while the user reads it.
  SyncChecks();
  if (notice)
    Notice(*notice);
}

void CMirrorWizardDlg::OnBrowseImageToRead() {
  // The second argument is the disk to keep away from, as in OnBrowseImageToWrite. Disk numbers
  // are unsigned, so -1 matches none.
  const std::filesystem::path start = BrowseStartFolder(m_Model.imageToRead, -1);
  const std::string host = PickImageToRead(start.string());
  if (host.empty())
    return;
  // The model keeps paths with a drive letter, while the picker returns a host path. If no letter
  // belongs to it, the choice is refused and the earlier one stays.
  const std::string lettered = LetteredPathOf(host);
  if (lettered.empty()) {
    Notice({"ドライブ文字のあるドライブ上のディスクイメージファイルを選択してください。\n\n[ " +
                host + " ]",
            plat::Icon::None});
    return;
  }
  SetImageToRead(lettered);
}

void CMirrorWizardDlg::OnBrowseImageToWrite() {
  // The proposal: the file chosen before, or the source's model name in a folder of a drive
  // that does not lie on the source.
  std::filesystem::path start = BrowseStartFolder(m_Model.imageToWrite, m_Model.Source());
  if (!m_Model.imageToWrite.empty()) {
    // Only the name is taken from the earlier choice; the folder is the one BrowseStartFolder
    // returned.
    start /= std::filesystem::path(LetteredFileName(m_Model.imageToWrite));
  } else {
    // If no surveyed disk is the source, nothing is appended and the picker starts in the bare
    // folder.
    for (const auto &d : m_Model.Survey().disks)
      if (d.diskNumber == m_Model.Source())
        start /= ImageNameOf(d.modelText);
  }
  const std::string host = PickImageToWrite(start.string());
  if (host.empty())
    return;
  // The file does not exist yet: its folder says which drive it goes to.
  const std::filesystem::path chosen(host);
  const std::string folder = LetteredPathOf(chosen.parent_path());
  if (folder.empty()) {
    Notice({"ドライブ文字のあるドライブ上の保存先を選択してください。\n\n[ " + host + " ]",
            plat::Icon::None});
    return;
  }
  // A drive root already ends in a backslash, other folders may not: "D:\" gives "D:\a.dsk" and
  // "D:\img" gives "D:\img\a.dsk".
  SetImageToWrite(folder + (folder.back() == '\\' ? "" : "\\") + chosen.filename().string());
}

// Stores the path only after the file has passed the checks, so after a failure the earlier path,
// its size text and the model still agree.
void CMirrorWizardDlg::SetImageToRead(const std::string &path) {
  auto host = plat::fs::host_path(path, plat::fs::Access::Read);
  std::error_code ec;
  // The overload with an error code reports a missing file through ec instead of throwing. A size
  // alone does not prove that the file can be read, so the condition below opens it too.
  const uint64_t size = host.ok() ? std::filesystem::file_size(*host, ec) : 0;
  if (!host.ok() || ec || !std::ifstream(*host, std::ios::binary)) {
    Notice({"ディスクイメージファイル [ " + path + " ] がオープンできません。", plat::Icon::None});
    return;
  }
  m_FileSize->setText(Q(ImageFileSizeText(size)));
  m_Model.imageToRead = path;
  m_ReadPath->setText(Q(path));
}

void CMirrorWizardDlg::SetImageToWrite(const std::string &path) {
  // With an empty path the drive is not queried and the free space is shown for 0 bytes. Otherwise
  // the first character is taken as the drive letter, so the path must be a lettered one.
  uint64_t total = 0, free = 0;
  if (!path.empty())
    GetDriveSize(static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))), &total,
                 &free);
  m_FreeSpace->setText(Q(ImageFreeSpaceText(free)));
  m_Model.imageToWrite = path;
  m_WritePath->setText(Q(path));
}

// Cancel and the error option are left alone, since both are meant to work during a run.
void CMirrorWizardDlg::SetIdleControls(bool idle) {
  for (auto *button : m_ModeButtons)
    button->setEnabled(idle);
  for (auto *action : m_ModeActions)
    action->setEnabled(idle);
  m_Start->setEnabled(idle);
  // Which controls are enabled depends on the mode, so they are not simply all switched on.
  // SetCloneMode works it out again, and needs m_Running to be false by then.
  if (idle) {
    SetCloneMode(m_Model.Mode());
  } else {
    for (int id : {1001, 1002, 1005, 1007})
      m_ModeControls[id]->setEnabled(false);
  }
}

void CMirrorWizardDlg::ResetProgress() {
  m_Bar->setValue(0);
  m_Percent->setText(Q("0 %"));
  m_Remaining->setText(Q("00 : 00 : 00"));
}

void CMirrorWizardDlg::OnStartClone() {
  if (m_Running)
    return;
  // Drops the pace of the last run, so its times do not enter the remaining time of this one.
  m_Pace = WorkPace();
  // The check yields either a refusal to show or the question to ask. Until the user answers Yes,
  // neither the job nor the controls are touched.
  const auto check = m_Model.CheckStart();
  if (check.refusal) {
    Notice(*check.refusal);
    return;
  }
  if (plat::ask(check.question, kMirrorWizardCaption, plat::Buttons::YesNo, plat::Icon::Question,
                plat::Answer::No) != plat::Answer::Yes)
    return;
  // Set before the controls change, so that a SetCloneMode call from here on enables nothing.
  m_Running = true;
  SetIdleControls(false);
  ResetProgress();
  // Has to come before FillJob: a former worker must be out of m_Job before it is filled again,
  // and m_Worker may only be assigned when it is not joinable.
  JoinWorker();
  m_Model.FillJob(m_Job, &m_Log, &m_ErrorOption);
  // A line of 40 dashes divides the runs, because the log is kept from one to the next.
  AppendLogLine(std::string(40, '-'), &m_Log);
  // Read here and captured by value, so the thread does not have to ask the model which worker to
  // run.
  const int mode = m_Model.Mode();
  m_Started = true;
  // std::thread throws when the system cannot start a thread. Uncaught, that would leave m_Running
  // set with no timer to clear it, and the dialog could neither start again nor close.
  try {
    m_Worker = std::thread([this, mode] {
      if (mode == 0)
        CloneDiskToDisk(&m_Job);
      else if (mode == 1)
        CloneDiskToImage(&m_Job);
      else
        CloneImageToDisk(&m_Job);
    });
  } catch (const std::system_error &) {
    m_Job.result = kCloneError; // the first tick ends the run
  }
  m_Timer->start();
}

void CMirrorWizardDlg::OnCloneTimer() {
  // Tick works out the display from the job's counters. Empty texts and a missing bar value mean
  // that the widget keeps what it shows.
  const CloneTick tick = m_Model.Tick(m_Job, m_Pace, m_Bar->value(), SteadyNowMs());
  if (!tick.counter.empty())
    m_Counter->setText(Q(tick.counter));
  if (tick.bar) {
    m_Bar->setValue(*tick.bar);
    m_Percent->setText(Q(tick.percent));
  }
  if (!tick.remaining.empty())
    m_Remaining->setText(Q(tick.remaining));
  if (!tick.ended)
    return;
  // Stopped first, so that no further tick can report the same end again while the box below is
  // open.
  m_Timer->stop();
  // The result can be set shortly before the worker function returns. The join makes sure the
  // thread is done with the job and the log before the controls come back.
  JoinWorker();
  AppendLogLine(tick.endText, &m_Log);
  // The line just appended reaches the edit through a queued signal, which would be handled later.
  // Setting the text directly makes it visible before the box opens.
  m_LogEdit->setPlainText(Q(m_Log.Text()));
  plat::message(tick.boxText, kMirrorWizardCaption, tick.endIcon);
  // Cleared only after the box is closed, so the dialog cannot be closed or started again behind
  // it, and before SetIdleControls, whose SetCloneMode call would otherwise leave the controls
  // disabled.
  m_Running = false;
  SetIdleControls(true);
  // A finished clone keeps its 100 % until the next start; a stopped one starts over.
  if (m_Job.result.load() != kCloneFinished)
    ResetProgress();
}

// Serves the cancel button, the exit entry, reject and the close event. While the worker runs it
// only asks and sets the request; the dialog stays open, and the timer reports the end once the
// worker has set its result.
void CMirrorWizardDlg::OnCancelOrExit() {
  if (m_Running && m_Job.result.load() == kCloneRunning) {
    if (plat::ask("クローンをキャンセルしますか？", kMirrorWizardCaption, plat::Buttons::YesNo,
                  plat::Icon::Question) == plat::Answer::Yes)
      m_Job.cancelRequest = 1;
    return;
  }
  if (m_Running)
    return; // the run has ended; the next tick reports it before the dialog may close
  JoinWorker();
  // Calls the base class by name. Plain reject() is the override below and would lead straight
  // back here without end.
  QDialog::reject();
}

// QDialog calls this for the Escape key, which would otherwise close the dialog in the middle of a
// run.
void CMirrorWizardDlg::reject() { OnCancelOrExit(); }

void CMirrorWizardDlg::closeEvent(QCloseEvent *event) {
  // The event itself closes nothing. If closing is allowed, OnCancelOrExit does it through
  // QDialog::reject, which also ends exec().
  event->ignore();
  OnCancelOrExit();
}

void CMirrorWizardDlg::ShowDiskDetail(int disk) {
  // The window takes its survey by value and works on a copy. It is modal and lives only for this
  // call.
  CDiskInfoDlg detail(disk, m_Model.Survey(), this);
  detail.exec();
}

// ---- detail window ----

CDiskInfoDlg::CDiskInfoDlg(int disk, CloneSurvey survey, QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("ディスク" + std::to_string(disk) + " の詳細情報"));
  auto *layout = new QVBoxLayout(this);
  auto *list = new QTreeWidget;
  list->setObjectName("1022");
  list->setRootIsDecorated(false);
  list->setHeaderLabels({Q("項目名"), Q("内容")});
  list->setColumnWidth(0, 190);
  list->setColumnWidth(1, 300);
  // The rows are built once, here in the constructor, so an open window does not follow later
  // changes.
  for (const auto &[label, content] : CloneDiskDetailRows(disk, survey))
    list->addTopLevelItem(new QTreeWidgetItem(QStringList{Q(label), Q(content)}));
  layout->addWidget(list);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  auto *cancel = new QPushButton(Q("キャンセル"));
  cancel->setObjectName("2");
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  // Both buttons just close the window, as ShowDiskDetail does not look at the result.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  resize(540, 300);
}

// ---- notice window ----

std::string CNotifyBeforeCloneDlg::PicturePath(const std::string &folder, bool windowsPe,
                                               double scale) {
  // The large picture is used from a scale of 2 upwards, so 1.5 still takes the small one. For
  // folder "C:/app" under Windows PE at scale 2 the result is
  // "C:/app/Icon/NotifyBeforeClone_x2.bmp".
  return folder + (windowsPe ? "/Icon/" : "/Resource/") +
         (scale >= 2 ? "NotifyBeforeClone_x2.bmp" : "NotifyBeforeClone.bmp");
}

namespace {
// Shows an image at its own size, one pixel of the widget to one of the image, without scaling.
class NoticePicture : public QWidget {
public:
  // The size is read from the member, because the parameter has already been moved from.
  explicit NoticePicture(QImage image) : image_(std::move(image)) { setFixedSize(image_.size()); }

protected:
  void paintEvent(QPaintEvent *) override { QPainter(this).drawImage(0, 0, image_); }

private:
  QImage image_;
};
} // namespace

CNotifyBeforeCloneDlg::CNotifyBeforeCloneDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("ご利用の際の注意点"));
  const std::string folder = plat::program_path().parent_path().string();
  // 96 dots per inch count as scale 1, so 192 give 2 and select the large picture. Without a
  // primary screen 1 is assumed.
  const double scale = QGuiApplication::primaryScreen()
                           ? QGuiApplication::primaryScreen()->logicalDotsPerInchX() / 96.0
                           : 1.0;
  QImage picture(Q(PicturePath(folder, IsRunningOnWindowsPE() != 0, scale)));
  if (picture.isNull()) {
    plat::message("イメージをロードできません。", kMirrorWizardCaption, plat::Icon::Error);
    // Leaves the dialog without layout or button and m_Loaded unset. Callers have to test Loaded()
    // before exec(), as Run does.
    return;
  }
  m_Loaded = true;
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->addWidget(new NoticePicture(picture));
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  move(0, 0);
}

// ---- About box ----

CAboutDlg::CAboutDlg(QWidget *parent) : QDialog(parent) {
  setWindowTitle(Q("バージョン情報 MirrorWizard"));
  auto *layout = new QHBoxLayout(this);
  auto *icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
  layout->addWidget(icon, 0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->addWidget(new QLabel(Q("MirrorWizard")));
  texts->addWidget(new QLabel(Q("ディスクのクローンツール")));
  layout->addLayout(texts, 1);
  auto *ok = new QPushButton("OK");
  ok->setObjectName("1");
  layout->addWidget(ok, 0, Qt::AlignTop);
  // The button ends the exec() call made from the version entry, where the box is a local object.
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
