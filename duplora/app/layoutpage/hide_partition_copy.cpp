// The copy wizard's target-layout page.
#include "duplora/app/layoutpage/hide_partition_copy.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>
#include <cstring>
#include <memory>

#include "duplora/app/command_line.h"
#include "duplora/app/layoutpage/layout_check.h"
#include "duplora/app/layoutpage/set_offset_dlg.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/progress_dlg.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyrun/add_copy_tasks.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/system_helpers.h"
#ifdef DUPLORA_HAVE_DISKVIEWS
#include "duplora/app/diskviews/disk_bars.h"
#endif
#ifdef DUPLORA_HAVE_EXCLUSION
#include "duplora/app/exclusion/calculate_reduction_dlg.h"
#include "duplora/app/exclusion/exclude_tree_dlg.h"
#endif

namespace {

// The drawing origin and the bars (logical pixels; Qt scales the page for the screen).
constexpr int kX = 40, kY = 150;
// The source bar starts at y 230 and the target bar at y 430. Painting, hit testing and tooltips
// share these values, so a bar that is moved takes its mouse areas with it. The grey strips in
// paintEvent begin 5 pixels above and left of the bars and have to be moved separately.
constexpr int kSourceBarY = kY + 80, kTargetBarY = kY + 280;
constexpr int kBarX = kX + 45;

QString Q(const std::string &text) { return QString::fromStdString(text); }

} // namespace

// Creates the controls as children of the page, so Qt deletes them with it and the destructor has
// nothing to do. Positions come from placeControls; which controls show and react comes from
// updateLayoutControls, run at the end before any plan has been read.
CHidePartitionCopy::CHidePartitionCopy(QWidget *parent) : CWizardPage(parent) {
  setObjectName("129");
  setMinimumSize(880, 620);
  setMouseTracking(true);
  // Without this Qt leaves a child widget's background to its parent, and the white Window colour
  // set below would not show.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  m_Title = new QLabel("ディスクの状態を確認してください", this);
  m_Title->setObjectName("1129");
  QFont title = m_Title->font();
  title.setBold(true);
  title.setPixelSize(22);
  m_Title->setFont(title);
  m_Hint = new QLabel(this);
  m_Hint->setObjectName("1128");
  m_Hint->setWordWrap(true);
  m_Shortage = new QLabel(
      "・コピー先ディスクで暗く表示されているパーティションは、容量が不足しています。", this);
  m_Shortage->setObjectName("1139");
  m_Shortage->setStyleSheet("color: rgb(255, 0, 0);");
  m_ExcludeStatus = new QLabel(this);
  m_ExcludeStatus->setObjectName("1167");
  m_ExcludeStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  m_EditButton = new QPushButton("位置・サイズを変更(&C)", this);
  m_EditButton->setObjectName("1140");
  m_DeleteButton = new QPushButton("削除(&D)", this);
  m_DeleteButton->setObjectName("1141");
  m_ExcludeButton = new QPushButton("ファイルの絞り込み(&E)", this);
  m_ExcludeButton->setObjectName("1142");
  m_UndoButton = new QPushButton("元に戻す(&R)", this);
  m_UndoButton->setObjectName("1135");
  m_DeleteAllButton = new QPushButton("全て削除(&A)", this);
  m_DeleteAllButton->setObjectName("1168");
  // The lambdas drop the checked flag that clicked carries. Passing the page as context object
  // ends the connections when the page is destroyed.
  connect(m_EditButton, &QPushButton::clicked, this, [this] { EditSelectedPartition(); });
  connect(m_DeleteButton, &QPushButton::clicked, this, [this] { DeleteSelectedPartition(); });
  connect(m_DeleteAllButton, &QPushButton::clicked, this, [this] { DeleteAllTargetPartitions(); });
  connect(m_UndoButton, &QPushButton::clicked, this, [this] { UndoLayoutChanges(); });
  connect(m_ExcludeButton, &QPushButton::clicked, this, [this] { EditFileExclusion(); });
  placeControls();
  // A dragged partition goes into the target's free space through the add copy's insertion,
  // which records its copy task.
  m_Model.insertPartition = [](LogicDRIVE *list, int *count, LogicDRIVE *record, int index) {
    return InsertPartition(list, count, record, index);
  };
  updateLayoutControls();
}

CHidePartitionCopy::~CHidePartitionCopy() = default;

void CHidePartitionCopy::placeControls() {
  m_Title->setGeometry(kX, 16, 760, 32);
  m_Hint->setGeometry(kX, 54, 800, 64);
  m_Shortage->setGeometry(kX, 124, 800, 22);
  m_ExcludeButton->setGeometry(kX + 45, kY + 150, 190, 30);
  // The status text takes what is left of the row: it starts at x 285 and is 515 wide, so its
  // right edge lies at 800, the same edge where the undo button ends (670 + 130).
  m_ExcludeStatus->setGeometry(kX + 245, kY + 150, kX + 760 - (kX + 245), 30);
  m_EditButton->setGeometry(kX + 45, kY + 360, 190, 30);
  m_DeleteButton->setGeometry(kX + 255, kY + 360, 110, 30);
  m_DeleteAllButton->setGeometry(kX + 385, kY + 360, 130, 30);
  m_UndoButton->setGeometry(kX + 760 - 130, kY + 360, 130, 30);
}

// Takes a snapshot of the wizard's global choices into the model. Later changes to the globals or
// options reach the model at the next call, which OnSetActive makes when a rebuild is due.
void CHidePartitionCopy::readPlan() {
  m_Model.sourceDisk = g_SourceDiskNumber;
  m_Model.targetDisk = g_TargetDiskNumber;
  const int mode = GetCopyOptions()->m_CopyMode;
  // The range test relies on kModeSameSize and kModeAdd being the ends of one unbroken run of
  // modes; a value outside it falls back to kModeResize.
  m_Model.copyMode = (mode >= kModeSameSize && mode <= kModeAdd) ? mode : kModeResize;
  m_Model.customSet = GetSettings()->GetCustomSet();
}

// Entering the page while the rebuild flag is clear keeps the layout with the user's edits and
// refreshes just the texts and controls. The plan has to be read before Rebuild, which works from
// the disks and mode stored in the model.
int CHidePartitionCopy::OnSetActive() {
  if (g_RebuildTargetLayout) {
    g_RebuildTargetLayout = 0;
    readPlan();
    static int showShortage = 1; // the shortage warning is shown once per run
    // The argument tells the model whether the shortage warning may still come up. Being static,
    // the flag is shared by all instances of the page.
    const LayoutMsg built = m_Model.Rebuild(showShortage != 0);
    if (built == LayoutMsg::ShortageWarning)
      showShortage = 0;
    if (built != LayoutMsg::None)
      showMessage(built);
  }
  // The mode is taken from the model, so it matches the layout on show even if the options changed
  // since. Modes other than custom and add leave the hint text as it was; Controls().hintShown
  // decides whether the label is visible.
  const int mode = m_Model.copyMode;
  if (mode == kModeCustom) {
    m_Hint->setText("・コピー元ディスクからファイルを除外することで、コピーする容量を減らすことが"
                    "できます。\n・削除、位置やサイズの変更を行うには、コピー先ディスクで対象パ"
                    "ーティションをクリックしてください。");
  } else if (mode == kModeAdd) {
    m_Hint->setText("・コピー元のパーティションをドラッグしてコピー先ディスクに追加できます。\n"
                    "・削除・位置やサイズの変更を行うには、コピー先のパーティションをクリックし"
                    "てください。");
  }
  updateLayoutControls();
  SetWizardButtons(g_Wizard, m_Model.Controls().finishEnabled ? 3u : 5u);
  update();
  return 1;
}

long CHidePartitionCopy::OnWizardBack() {
  WizardGoBack(g_Wizard);
  return -1;
}

long CHidePartitionCopy::OnWizardNext() {
  WizardGoNext(g_Wizard);
  return -1;
}

// Runs the check first, because StartCopyFromWizard reads the global target layout that a passed
// check has just filled in.
int CHidePartitionCopy::OnWizardFinish() {
  // Hands back the button the user pressed, so the check and the start can use the same callback
  // for plain notices and for questions.
  const LayoutShow show = [this](LayoutMsg id, const std::string &argument) {
    return UiMessageBox(FormatLayoutMessage(id, argument), GetLayoutMessage(id).style);
  };
  if (!CheckLayoutBeforeCopy(m_Model, show))
    return 0;
  CMessageDlg *note = nullptr;
  QWidget *sheet = window();
  // The copy runs under the progress window unless a host was given (tests).
  std::unique_ptr<CCProgressDlg> progress;
  CopyStartHooks hooks;
  hooks.host = m_Host;
  if (!hooks.host) {
    // Owned by this function, the progress window stays alive for the whole of
    // StartCopyFromWizard, which gets it as a raw pointer through the hooks.
    progress = std::make_unique<CCProgressDlg>();
    hooks.host = progress.get();
  }
  // Called after the questions of the start are settled, so the sheet is not hidden behind a
  // dialog the user may still refuse. The hooks capture locals by reference and must not be kept
  // beyond this call.
  hooks.preparing = [&] {
    note = new CMessageDlg(sheet);
    note->SetMessageText("コピーの準備中です。\nしばらくお待ちください・・・");
    note->ShowModeless();
    // A page without a parent is its own window(); hiding it then would hide the page itself,
    // hence the second test.
    if (sheet && sheet != this)
      sheet->hide();
  };
  // Removes the notice just before the job starts. Setting the pointer to null keeps the delete
  // after the start from freeing it twice.
  hooks.prepared = [&] {
    delete note;
    note = nullptr;
  };
  const int started = StartCopyFromWizard(m_Model, show, hooks);
  // Covers a start that ended with the notice still up. If the hooks did not run, or prepared has
  // already cleared the pointer, deleting null does nothing.
  delete note;
  // A start that was refused must leave the user a sheet to return to. After a result of 1 the
  // sheet's visibility is left alone.
  if (!started && sheet && sheet != this && !sheet->isVisible())
    sheet->show();
  return started;
}

void CHidePartitionCopy::showMessage(LayoutMsg id, const std::string &argument) {
  // Model commands report success as None, so callers can pass their result straight in without
  // testing it.
  if (id == LayoutMsg::None)
    return;
  UiMessageBox(FormatLayoutMessage(id, argument), GetLayoutMessage(id).style);
}

bool CHidePartitionCopy::ask(LayoutMsg id) {
  // Anything but an explicit yes counts as a refusal, including a box that is closed another way.
  return UiMessageBox(FormatLayoutMessage(id), GetLayoutMessage(id).style) == kIdYes;
}

// Brings the controls in line with the model. No control follows the model by itself, so each
// command that may change it has to call this afterwards, and update() for the bars.
void CHidePartitionCopy::updateLayoutControls() {
  const LayoutControls c = m_Model.Controls();
  m_ExcludeStatus->setVisible(c.exclusionStatusShown);
  if (c.exclusionEnabled) {
    std::string size;
    FormatByteSize(size, c.excludedBytes);
    m_ExcludeStatus->setText(Q("絞り込み: 有効 (除外サイズ: " + size + ")"));
  } else {
    m_ExcludeStatus->setText("絞り込み： 無効");
  }
  m_DeleteAllButton->setVisible(c.deleteAllShown);
  m_DeleteAllButton->setEnabled(c.deleteAllShown);
  // The four buttons get one common state first. The separate states of edit and delete must come
  // after the loop, which would otherwise overwrite them.
  for (QPushButton *b : {m_EditButton, m_DeleteButton, m_ExcludeButton, m_UndoButton}) {
    b->setVisible(c.editButtonsShown);
    b->setEnabled(c.editButtonsShown);
  }
  m_EditButton->setEnabled(c.editEnabled);
  m_DeleteButton->setEnabled(c.deleteEnabled);
  m_Hint->setVisible(c.hintShown);
  m_Shortage->setVisible(c.shortageShown);
}

// ---- Commands -------------------------------------------------------------------------------

void CHidePartitionCopy::EditSelectedPartition() {
  // PrepareEdit returns either a message, which ends the command, or the kind of editor with its
  // inputs. The same request goes back to ApplyEdit, so the answer is applied to the partition the
  // dialog was opened for.
  EditRequest q = m_Model.PrepareEdit();
  if (q.message != LayoutMsg::None) {
    showMessage(q.message);
    return;
  }
  std::unique_ptr<COffsetDlgBase> dlg;
  if (q.editor == EditorKind::Container)
    dlg = std::make_unique<CSetExtendOffsetDlg>(this);
  else
    dlg = std::make_unique<CSetRestoreOffsetDlg>(this);
  // The inputs must be in place before the dialog is initialised and run.
  dlg->m_Inputs = q.inputs;
  dlg->OnInitDialog();
  // Leaving before ApplyEdit means a cancelled dialog changes nothing in the layout.
  if (dlg->DoModal() != kIdOk)
    return;
  showMessage(m_Model.ApplyEdit(q, dlg->m_Front, dlg->m_Size, dlg->m_Back));
  updateLayoutControls();
  update();
}

// In add mode the model gets ask as a callback, so it can put its own question before deleting. In
// the other modes the partition is taken out of the plan without a question from this page.
void CHidePartitionCopy::DeleteSelectedPartition() {
  const LayoutMsg result =
      m_Model.addMode ? m_Model.DeleteAddedOrTargetPartition([this](LayoutMsg m) { return ask(m); })
                      : m_Model.ExcludeSelectedPartition();
  showMessage(result);
  updateLayoutControls();
  update();
}

void CHidePartitionCopy::DeleteAllTargetPartitions() {
  // The command is public and can be called without its button, so the mode is tested here as well
  // as through the button's visibility.
  if (!m_Model.addMode)
    return;
  showMessage(m_Model.DeleteAllTargetPartitions([this](LayoutMsg m) { return ask(m); }));
  updateLayoutControls();
  update();
}

void CHidePartitionCopy::UndoLayoutChanges() {
  showMessage(m_Model.UndoLayoutChanges());
  updateLayoutControls();
  // Undo can change whether the layout is convertible, so the Finish button is set again from the
  // new state.
  SetWizardButtons(g_Wizard, m_Model.Controls().finishEnabled ? 3u : 5u);
  update();
}

// Offers the source's lettered NTFS partitions in the exclusion tree, stores the chosen paths,
// then has the reduction calculated. The model learns the outcome last, and the controls are
// refreshed from it.
void CHidePartitionCopy::EditFileExclusion() {
  std::vector<std::string> roots;
  for (int i = 0; i < m_Model.sourceCount; ++i) {
    const LogicDRIVE &r = m_Model.source[i];
    // A partition without a letter has no root path to browse. A partition with letter C goes in
    // as C followed by a colon and a backslash.
    if (HasDriveLetter(r) && IsNtfsDrive(r))
      roots.push_back(std::string(1, static_cast<char>(r.DriveLetter)) + ":\\");
  }
  if (roots.empty()) {
    showMessage(LayoutMsg::NoExcludableDrive);
    return;
  }
  // Stays false when either dialog is cancelled, when the path list comes back empty, and in
  // builds without the exclusion dialogs.
  bool applied = false;
#ifdef DUPLORA_HAVE_EXCLUSION
  CExcludeConfig *config = GetExcludeConfig();
  CExcludeTreeDlg tree(this);
  tree.m_DriveRoots = roots;
  // Paths from an earlier choice are preloaded while exclusion is on, so the user continues from
  // them rather than from an empty tree.
  if (config->ExclusionEnabled)
    config->GetExcludePathList(tree.m_ExcludePaths);
  if (tree.DoModal() == kIdOk && !tree.m_ExcludePaths.empty()) {
    // The tree returns the full selection, earlier paths included, so the old list is cleared
    // first; appending alone would duplicate them and keep paths the user removed.
    config->ClearExcludePathList();
    config->AppendExcludePathList(tree.m_ExcludePaths);
    CCalculateReductionDlg count(this);
    for (const std::string &root : roots)
      count.AddDrive(root[0]);
    applied = count.DoModal() == kIdOk;
  }
#endif
  m_Model.SetExclusionApplied(applied);
  updateLayoutControls();
  update();
}

// ---- Mouse and drawing ----------------------------------------------------------------------

namespace {

// The record under `point` in the bar of `list` laid out at (kBarX, y); -1 for none. Nested boxes
// lie over their container: the last hit wins.
int SegmentAt(int disk, int count, const LogicDRIVE *list, int y, const QPoint &point) {
#ifdef DUPLORA_HAVE_DISKVIEWS
  DiskBarItem items[kMaxBarItems];
  // Builds the boxes with the same width and origin as the drawing, so a click is judged against
  // the layout on screen without storing any rectangles.
  const int n = BuildDiskBarItems(disk, kDiskBarWidth, count, list, items);
  OffsetBarItems(n, items, kBarX, y);
  int found = -1;
  // An item's index doubles as the index of its list record, so the search stops at count: a box
  // beyond that has no record to return. If items 1 (a container) and 2 (nested in it) both hold
  // the point, 2 wins; on the container's bare edge the result is 1.
  for (int i = 0; i < std::min(n, count); ++i)
    if (QRect(QPoint(items[i].Left, items[i].Top), QPoint(items[i].Right, items[i].Bottom))
            .contains(point) &&
        (found < 0 || items[i].Nested))
      found = i;
  return found;
#else
  (void)disk, (void)count, (void)list, (void)y, (void)point;
  // Without the bar views nothing can be hit, so mouse selection and dragging are off.
  return -1;
#endif
}

} // namespace

int CHidePartitionCopy::TargetSegmentAt(const QPoint &point) const {
  // The index belongs to m_Model.working, the list in which ReleaseAt looks up the drop target.
  return SegmentAt(m_Model.targetDisk, m_Model.workingCount, m_Model.working, kTargetBarY, point);
}

int CHidePartitionCopy::SourceSegmentAt(const QPoint &point) const {
  return SegmentAt(m_Model.sourceDisk, m_Model.sourceCount, m_Model.source, kSourceBarY, point);
}

// In add mode the source bar is tried first, and a press that starts a drag leaves the target
// selection untouched. In the other modes the source bar ignores clicks.
void CHidePartitionCopy::PressAt(const QPoint &point) {
  if (m_Model.addMode) {
    const int s = SourceSegmentAt(point);
    if (s >= 0 && m_Model.CanDragSource(s)) {
      m_DragSource = s;
      setCursor(Qt::DragCopyCursor);
      return;
    }
  }
  const int t = TargetSegmentAt(point);
  // The page is refreshed just when the model reports that it took the press.
  if (t >= 0 && m_Model.PressTarget(t)) {
    updateLayoutControls();
    update();
  }
}

void CHidePartitionCopy::ReleaseAt(const QPoint &point) {
  if (m_DragSource >= 0) {
    const int t = TargetSegmentAt(point);
    // A drop is accepted on free space alone. The Kind test also keeps out areas with partition
    // type 0 that are not usable, such as the part beyond the MBR limit.
    if (t >= 0 && m_Model.working[t].PartitionType == 0 &&
        m_Model.working[t].Kind == kDriveFreeSpace) {
      showMessage(m_Model.AddSourcePartition(t, m_DragSource));
      updateLayoutControls();
      update();
    }
  }
  // Runs for a drop anywhere, even outside the bars. A value left behind would keep tooltips
  // switched off and let a later release add the partition.
  m_DragSource = -1;
  unsetCursor();
}

#ifdef DUPLORA_HAVE_DISKVIEWS
// The segment's colour picks the group of texts first; kind, partition type and GUID then refine
// it. The order of the tests matters, since a special partition would also satisfy the later test
// for a nonzero type.
std::string BuildSegmentTip(const DiskBarItem &item, const std::string &label) {
  std::string size;
  FormatDiskSectorsText(size, item.SectorCount, item.DiskByte);
  // An all-zero unique GUID marks a partition that is not from a GPT. An EFI partition without one
  // therefore gets the text about MBR conversion.
  const bool guid =
      !std::all_of(item.UniqueGuid, item.UniqueGuid + 16, [](uint8_t b) { return !b; });
  const uint32_t colour = item.Colour;
  std::string first;
  if (colour == 0xFF4040) {
    switch (item.Kind) {
    case kDriveEfi:
      first = guid ? "EFIシステムパーティション" : "システムで予約済み\n(MBR変換により作成)";
      break;
    case kDriveMsr:
      first = "マイクロソフト予約パーティション";
      break;
    case kDriveRecovery:
      first = "回復パーティション";
      break;
    case kDriveBootNotWindows:
      first = "システムで予約済み";
      break;
    default:
      first = item.PartitionType == 0x27 ? "回復パーティション" : "不明な特殊パーティション";
      break;
    }
    return first + "\n" + size;
  }
  if (colour == 0x8000FF)
    return std::string(item.Kind == 12 ? "OEMパーティション" : "その他のパーティション") + "\n" +
           size;
  if (colour == 0x00CCCC) {
    first = item.Kind == kDriveUnknownFs   ? "未初期化のパーティション"
            : item.Kind == kDriveBitLocker ? "暗号化パーティション"
                                           : "不明なパーティション";
    return first + "\n" + size;
  }
  const bool letter = item.DriveLetter >= 'A';
  // Ordinary partitions get two or three lines: letter, kind and label; size and file system; and,
  // with a letter, the used space. A lettered NTFS volume C labelled Data reads "C: Data", then
  // its size followed by NTFS.
  if (item.PartitionType != 0 || colour == 0xFF3F7F) {
    if (letter)
      first = std::string(1, static_cast<char>(item.DriveLetter)) + ": ";
    if (item.Kind == kDriveRecovery)
      first += "回復パーティション ";
    else if (item.Kind == kDriveUnknownFs)
      first += "未初期化のパーティション ";
    else if (item.Kind == kDriveBitLocker && !letter)
      first += "暗号化パーティション";
    first += label;
    // Type 7 is shared by NTFS, exFAT and ReFS, so the file system field decides there. For the
    // FAT types the partition type itself is enough.
    std::string second = size;
    if (item.Kind == kDriveUnknownFs)
      second += " RAW";
    else if (item.Kind == kDriveBitLocker)
      second += " 暗号化";
    else if (item.PartitionType == 7)
      second += item.FileSystem == kFsExfat  ? " exFAT"
                : item.FileSystem == kFsRefs ? " ReFS"
                                             : " NTFS";
    else if (item.PartitionType == 0x0B || item.PartitionType == 0x0C)
      second += " FAT32";
    else if (item.PartitionType == 4 || item.PartitionType == 6 || item.PartitionType == 0x0E)
      second += " FAT16";
    if (letter) {
      // Used space in MB of the disk's own sectors.
      const int disk = item.DiskByte - 0x80;
      const uint64_t b = disk >= 0 && disk < kMaxLogicDisks && g_LogicDiskTable[disk].BytesPerSector
                             ? g_LogicDiskTable[disk].BytesPerSector
                             : 512;
      // The division rounds down: 2097152 used sectors of 512 bytes give 1024 MB, and less than 1
      // MB shows as 0.
      second += "\n (" + std::to_string(item.UsedSectors * b / (1u << 20)) + "MB 使用)";
    }
    return first + "\n" + second;
  }
  if (item.Kind == kDriveBeyondMbrLimit)
    return "利用不可\n" + size + "\n(MBRの制限)";
  return "空き領域\n" + size;
}
#endif

std::string CHidePartitionCopy::TipAt(const QPoint &point) const {
#ifdef DUPLORA_HAVE_DISKVIEWS
  struct Bar {
    int disk, y, count;
    const LogicDRIVE *list;
  };
  const Bar bars[2] = {{m_Model.sourceDisk, kSourceBarY, m_Model.sourceCount, m_Model.source},
                       {m_Model.targetDisk, kTargetBarY, m_Model.workingCount, m_Model.working}};
  for (int which = 0; which < 2; ++which) {
    const Bar &bar = bars[which];
    DiskBarItem items[kMaxBarItems];
    // Rebuilds the boxes as SegmentAt does but searches all n of them: the tip is made from the
    // item itself, so a box without a list record can have one too.
    const int n = BuildDiskBarItems(bar.disk, kDiskBarWidth, bar.count, bar.list, items);
    OffsetBarItems(n, items, kBarX, bar.y);
    int found = -1;
    for (int i = 0; i < n; ++i)
      if (QRect(QPoint(items[i].Left, items[i].Top), QPoint(items[i].Right, items[i].Bottom))
              .contains(point) &&
          (found < 0 || items[i].Nested))
        found = i;
    if (found < 0)
      continue;
    const DiskBarItem &item = items[found];
    // On the target bar the bare area of an extended partition (type 5 or 0x0F) gives no tip; on
    // the source bar it does.
    if (which == 1 && (item.PartitionType == 5 || item.PartitionType == 0x0F))
      return {};
    const std::string label =
        item.DriveLetter >= 'A' ? GetBarVolumeLabel(static_cast<char>(item.DriveLetter)) : "";
    return BuildSegmentTip(item, label);
  }
#else
  (void)point;
#endif
  return {};
}

// Draws the panel, the two disk captions, the grey strips and then the bars, each layer over the
// one before. It works from the model and the global disk table, so a change to either needs an
// update() to appear.
void CHidePartitionCopy::paintEvent(QPaintEvent *event) {
  CWizardPage::paintEvent(event);
  QPainter p(this);
  p.fillRect(QRect(kX, kY, 800, 400), QColor(0xEC, 0xE9, 0xD8));
  QFont font = p.font();
  font.setPixelSize(16);
  p.setFont(font);
  p.setPen(Qt::black);
  const struct {
    int disk, which, y, gpt;
  } disks[2] = {{m_Model.sourceDisk, 1, kY + 30, g_SourceIsGpt ? 1 : 0},
                {m_Model.targetDisk, 2, kY + 230, g_TargetIsGpt.load()}};
  for (const auto &d : disks) {
    // The number indexes g_LogicDiskTable below, so a disk that is not chosen or out of range is
    // skipped. Its caption is missing then, while the strips are still drawn.
    if (d.disk < 0 || d.disk >= kMaxLogicDisks)
      continue;
    std::string caption;
#ifdef DUPLORA_HAVE_DISKVIEWS
    FormatDiskCaption(caption, static_cast<unsigned>(d.disk), d.which);
#else
    caption = (d.which == 1 ? "コピー元ディスク ： ディスク " : "コピー先ディスク ： ディスク ") +
              std::to_string(d.disk);
#endif
    std::string model;
    if (CLogicDiskInfo *info = FindLogicDiskInfo(static_cast<unsigned>(d.disk)))
      model = info->m_Model;
    const LogicDISK &disk = g_LogicDiskTable[d.disk];
    std::string size;
    FormatByteSize(size, disk.TotalSectors * disk.BytesPerSector);
    p.drawText(QRect(kX + 40, d.y - 18, 380, 20), Qt::AlignLeft | Qt::AlignVCenter, Q(caption));
    p.drawText(QRect(kX + 40, d.y + 2, 380, 20), Qt::AlignLeft | Qt::AlignVCenter,
               Q("型番： " + model));
    p.drawText(QRect(kX + 420, d.y - 18, 360, 20), Qt::AlignLeft | Qt::AlignVCenter,
               Q("ディスクサイズ： " + size));
    p.drawText(QRect(kX + 420, d.y + 2, 360, 20), Qt::AlignLeft | Qt::AlignVCenter,
               d.gpt ? "ディスクタイプ： GPT" : "ディスクタイプ： MBR");
  }
  // A QRect made from two points includes both corners, so the strip is 721 pixels wide and 66
  // high.
  p.fillRect(QRect(QPoint(kX + 40, kY + 75), QPoint(kX + 760, kY + 140)), QColor(0xB3, 0xB3, 0xB3));
  p.fillRect(QRect(QPoint(kX + 40, kY + 275), QPoint(kX + 760, kY + 340)),
             QColor(0xB3, 0xB3, 0xB3));
#ifdef DUPLORA_HAVE_DISKVIEWS
  if (m_Model.sourceCount > 0)
    DrawSourceDiskBar(p, m_Model.sourceDisk, kBarX, kSourceBarY, m_Model.sourceCount,
                      m_Model.source);
  // Cleared ahead of the target bar so that an overflow noted in an earlier paint does not carry
  // over to this one.
  g_LayoutOverflow = 0;
  DrawTargetDiskBar(p, m_Model.targetDisk, kBarX, kTargetBarY, m_Model.shownCount, m_Model.shown);
#endif
}

void CHidePartitionCopy::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    PressAt(event->position().toPoint());
  CWizardPage::mousePressEvent(event);
}

void CHidePartitionCopy::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    ReleaseAt(event->position().toPoint());
  CWizardPage::mouseReleaseEvent(event);
}

void CHidePartitionCopy::mouseMoveEvent(QMouseEvent *event) {
  // Sets the copy cursor again on moves with the left button held, so it stays for the length of
  // the drag.
  if (m_DragSource >= 0 && (event->buttons() & Qt::LeftButton))
    setCursor(Qt::DragCopyCursor);
  CWizardPage::mouseMoveEvent(event);
}

// Qt delivers tooltip requests here, which lets the text depend on the segment under the pointer.
// They are passed on to the base class during a drag.
bool CHidePartitionCopy::event(QEvent *event) {
  if (event->type() == QEvent::ToolTip && m_DragSource < 0) {
    auto *help = static_cast<QHelpEvent *>(event);
    const std::string tip = TipAt(help->pos());
    // Moving from a segment to an empty spot has to take down the tip that is still showing.
    if (tip.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), Q(tip), this);
    return true;
  }
  return CWizardPage::event(event);
}
