// The exclusion tree window: a folder tree and a file list with tick boxes over
// CExcludeTreeModel, the save and load buttons, and OK with its empty-drive check.
#include "duplora/app/exclusion/exclude_tree_dlg.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTreeWidget>

#include "duplora/app/exclusion/list_exclude_dlg.h"
#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_sort_list_ctrl.h"
#include "duplora/app/ui/ui_splitter_ctrl.h"
#include "duplora/base/log.h"
#include "duplora/copyengine/exclude_config.h"

namespace {

// The two roles tie the views to CExcludeTreeModel: a tree widget keeps the address of its model
// item in column 0, and a list row keeps its index into the model's Rows(). Clicks and selections
// are turned back into model calls through them, after which Refresh copies the model's state into
// both views.
constexpr int kItemRole = Qt::UserRole + 1;
constexpr int kRowRole = Qt::UserRole + 2;

// A state other than kTicked or kPartly shows as an empty box.
Qt::CheckState CheckOf(int state) {
  return state == kTicked ? Qt::Checked : state == kPartly ? Qt::PartiallyChecked : Qt::Unchecked;
}

// Takes seconds since the Unix epoch and shows them in the machine's local time.
QString TimeText(int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss"));
}

// The type column of a file: "<EXT> ファイル", as the shell names a type it has no name for.
QString TypeText(const FolderEntry &entry) {
  // Links are sorted out before the name is looked at, so a link called "a.txt" is typed as a link
  // and not by its extension.
  if (entry.reparse)
    return entry.directory ? QStringLiteral("ジャンクション") : QStringLiteral("ショートカット");
  const size_t dot = entry.name.find_last_of('.');
  // The npos test must come first, because npos + 1 wraps to 0. Only the part after the last dot
  // counts: "a.tar.gz" gives "GZ", ".profile" gives "PROFILE", while "readme" and "readme." get
  // the bare type name.
  if (dot == std::string::npos || dot + 1 == entry.name.size())
    return QStringLiteral("ファイル");
  return QString::fromStdString(entry.name.substr(dot + 1)).toUpper() + QStringLiteral(" ファイル");
}

} // namespace

CExcludeTreeDlg::CExcludeTreeDlg(QWidget *parent) : QDialog(parent) {
  // The source must exist before init hands a reference to the model. The header declares
  // m_OwnSource before m_Model, so on destruction the model goes first and its reference does not
  // outlive the source.
  m_OwnSource = std::make_unique<CPlatformFolderSource>();
  init(*m_OwnSource);
}

// m_OwnSource stays null here, as the dialog does not own the source it is given.
CExcludeTreeDlg::CExcludeTreeDlg(CFolderSource &source, QWidget *parent) : QDialog(parent) {
  init(source);
}

CExcludeTreeDlg::~CExcludeTreeDlg() = default;

// Builds the model, the controls and their connections, but reads no drives; that waits for
// OnInitDialog, when the caller has set the inputs. The model comes first because the handlers use
// it without a null check, and the buttons must exist before a resize event reaches
// LayoutControls.
void CExcludeTreeDlg::init(CFolderSource &source) {
  m_Model = std::make_unique<CExcludeTreeModel>(source);
  setObjectName(QStringLiteral("320"));
  setWindowTitle(QStringLiteral("コピーするファイル・フォルダーを選択してください。"));
  // CustomizeWindowHint drops the default title bar buttons, so only the title and the maximize
  // button are asked for and there is no close button.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                 Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);
  m_Tree = new QTreeWidget(this);
  m_Tree->setObjectName(QStringLiteral("1163"));
  m_Tree->setHeaderHidden(true);
  m_Tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  m_Tree->header()->setStretchLastSection(false);
  m_Splitter = new CUISplitterCtrl(this);
  m_Splitter->setObjectName(QStringLiteral("1165"));
  m_Splitter->hide();
  m_List = new CUISortListCtrl(this);
  m_List->setObjectName(QStringLiteral("1164"));
  m_List->setRootIsDecorated(false);
  m_List->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_LoadButton = new QPushButton(QStringLiteral("除外設定の読み込み(&L)"), this);
  m_LoadButton->setObjectName(QStringLiteral("1166"));
  m_SaveButton = new QPushButton(QStringLiteral("除外設定の保存(&S)"), this);
  m_SaveButton->setObjectName(QStringLiteral("1140"));
  m_OkButton = new QPushButton(QStringLiteral("OK"), this);
  m_OkButton->setObjectName(QString::number(kIdOk));
  m_OkButton->setDefault(true);
  m_CancelButton = new QPushButton(QStringLiteral("キャンセル"), this);
  m_CancelButton->setObjectName(QString::number(kIdCancel));
  // Each button gets its hinted size but at least 100 pixels of width. LayoutControls only moves
  // the buttons and relies on the sizes set here.
  for (QPushButton *b : {m_LoadButton, m_SaveButton, m_OkButton, m_CancelButton})
    b->resize(b->sizeHint().expandedTo(QSize(100, 0)));

  connect(m_LoadButton, &QPushButton::clicked, this, [this] { OnLoadSettings(); });
  connect(m_SaveButton, &QPushButton::clicked, this, [this] { OnSaveSettings(); });
  connect(m_OkButton, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(m_CancelButton, &QPushButton::clicked, this, [this] { reject(); });
  // This signal and itemExpanded also fire when the code itself changes the tree, which is why
  // their handlers test m_Syncing.
  connect(m_Tree, &QTreeWidget::currentItemChanged, this, [this] { onTreeSelectionChanged(); });
  connect(m_Tree, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem *item) { onTreeExpanding(item); });
  // Mouse events arrive at a view's viewport and key events at the view itself, so eventFilter has
  // to be installed on both.
  m_Tree->viewport()->installEventFilter(this);
  m_Tree->installEventFilter(this);
  m_List->viewport()->installEventFilter(this);
  m_List->installEventFilter(this);
  setMinimumSize(880, 660);
  resize(880, 660);
}

int CExcludeTreeDlg::DoModal() {
  OnInitDialog();
  return exec();
}

// The work is done once: a second call returns at once and keeps the choice already in the model,
// even if the inputs have changed since.
void CExcludeTreeDlg::OnInitDialog() {
  if (m_Initialised)
    return;
  m_Initialised = true;
  // The order matters: the roots must be set before the drive tree is built from them, and the
  // excluded paths are applied to that tree.
  m_Model->m_DriveRoots = m_DriveRoots;
  m_Model->BuildDriveTree();
  m_Model->ApplyExcludePaths(m_ExcludePaths);
  m_Tree->clear();
  Refresh();
  // Done after Refresh, when m_Syncing is down again, so that opening the root reaches
  // onTreeExpanding, which loads it and shows its contents.
  if (QTreeWidgetItem *root = m_Tree->topLevelItem(0))
    root->setExpanded(true);
  LayoutControls();
  m_Tree->setFocus();
}

// ---- showing the model ---------------------------------------------------------------------

ExcludeTreeItem *CExcludeTreeDlg::modelItemOf(QTreeWidgetItem *widget) const {
  if (!widget)
    return nullptr;
  // The empty child that stands in for unloaded contents has no data under this role; it reads as
  // 0 and so gives null.
  return reinterpret_cast<ExcludeTreeItem *>(widget->data(0, kItemRole).value<quintptr>());
}

QTreeWidgetItem *CExcludeTreeDlg::TreeItemOf(const ExcludeTreeItem *item) const {
  // Walks the widgets at every depth, closed folders included. A model item below a folder that is
  // not loaded has no widget yet and is not found.
  QTreeWidgetItemIterator it(m_Tree);
  for (; *it; ++it)
    if (modelItemOf(*it) == item)
      return *it;
  return nullptr;
}

// Copies one model item into its widget, then brings the child widgets in line and calls itself
// for each of them. Existing widgets are reused where they still match, which keeps the expansion
// and scroll position steady across refreshes.
void CExcludeTreeDlg::syncItem(QTreeWidgetItem *widget, ExcludeTreeItem *item) {
  QStyle *style = m_Tree->style();
  // Without ItemIsUserCheckable Qt draws the box but does not toggle it, so a tick changes only
  // through the model.
  widget->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  widget->setText(0, QString::fromStdString(item->text));
  widget->setData(0, kItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(item)));
  widget->setData(0, Qt::CheckStateRole, CheckOf(item->state));
  // The icon follows the depth: the root is the computer, an item directly below it (or one with
  // no parent) a drive, and anything deeper a folder.
  if (item->data & kItemRoot)
    widget->setIcon(0, style->standardIcon(QStyle::SP_ComputerIcon));
  else if (!item->parent || (item->parent->data & kItemRoot))
    widget->setIcon(0, style->standardIcon(QStyle::SP_DriveHDIcon));
  else
    widget->setIcon(0, style->standardIcon(QStyle::SP_DirIcon));
  if (item->hidden)
    widget->setForeground(0, m_Tree->palette().color(QPalette::Disabled, QPalette::Text));

  bool same =
      (item->data & kItemLoaded) && widget->childCount() == static_cast<int>(item->children.size());
  for (int i = 0; same && i < widget->childCount(); ++i)
    same = modelItemOf(widget->child(i)) == item->children[static_cast<size_t>(i)].get();
  if (!(item->data & kItemLoaded)) {
    // Not loaded yet: one empty child gives the folder its expand button.
    if (item->hasEntries && widget->childCount() != 1) {
      qDeleteAll(widget->takeChildren());
      new QTreeWidgetItem(widget);
    } else if (!item->hasEntries) {
      qDeleteAll(widget->takeChildren());
    }
    return;
  }
  if (!same) {
    // The expansion is read before the children are replaced and put back afterwards, so a rebuild
    // does not close an open folder. The signal this may raise is ignored, since m_Syncing is set
    // during Refresh.
    const bool expanded = widget->isExpanded();
    qDeleteAll(widget->takeChildren());
    for (size_t i = 0; i < item->children.size(); ++i)
      widget->addChild(new QTreeWidgetItem);
    widget->setExpanded(expanded);
  }
  // Widget and model now have equally many children in the same order, so one index serves both.
  for (int i = 0; i < widget->childCount(); ++i)
    syncItem(widget->child(i), item->children[static_cast<size_t>(i)].get());
}

void CExcludeTreeDlg::syncTree() {
  ExcludeTreeItem *root = m_Model->Root();
  if (!root) {
    m_Tree->clear();
    return;
  }
  QTreeWidgetItem *top = m_Tree->topLevelItem(0);
  // A different root means that every widget below the old one is out of date, so the tree is
  // started again.
  if (!top || modelItemOf(top) != root) {
    m_Tree->clear();
    top = new QTreeWidgetItem(m_Tree);
  }
  syncItem(top, root);
  // The model decides which folder is current and the tree follows it. If the selected item has no
  // widget, the current one stays.
  if (QTreeWidgetItem *selected = TreeItemOf(m_Model->Selected())) {
    if (m_Tree->currentItem() != selected)
      m_Tree->setCurrentItem(selected);
  }
}

void CExcludeTreeDlg::setListColumns(bool drives) {
  if (drives) {
    m_List->setColumnCount(2);
    m_List->setHeaderLabels({QStringLiteral("ボリューム"), QStringLiteral("ボリューム ラベル")});
    m_List->setColumnWidth(0, 150);
    m_List->setColumnWidth(1, 150);
    m_List->m_KeyColumn = -1;
    return;
  }
  m_List->setColumnCount(5);
  m_List->setHeaderLabels({QStringLiteral("名前"), QStringLiteral("更新日時"),
                           QStringLiteral("種類"), QStringLiteral("サイズ"),
                           QStringLiteral("属性")});
  const int widths[] = {200, 150, 100, 100, 100};
  for (int c = 0; c < 5; ++c)
    m_List->setColumnWidth(c, widths[c]);
  // Size and attributes are aligned right, as fillRows does for their cells.
  m_List->headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
  m_List->headerItem()->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
  m_List->m_KeyColumn = 1;
}

// Throws away all rows and builds them anew from the model, so pointers to list items do not
// survive a Refresh.
void CExcludeTreeDlg::fillRows() {
  m_List->clear();
  const bool drives = m_Model->ShowsDrives();
  // The column count tells which layout is in place: 2 for drives, 5 for folder contents. Columns
  // are set up only when the layout changes, so widths the user has dragged last while moving
  // between folders.
  if ((drives && m_List->columnCount() != 2) || (!drives && m_List->columnCount() != 5))
    setListColumns(drives);
  QStyle *style = m_List->style();
  const auto &rows = m_Model->Rows();
  QList<QTreeWidgetItem *> items;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ExcludeListRow &row = rows[i];
    auto *item = new QTreeWidgetItem;
    // Ticks change only through the model: the view never toggles a box by itself.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // The index is stored with the item so that a click finds its model row wherever the item is
    // displayed.
    item->setData(0, kRowRole, static_cast<int>(i));
    item->setData(0, Qt::CheckStateRole, CheckOf(row.state));
    const QString name = QString::fromStdString(row.name);
    if (row.kind == kRowDrive) {
      item->setText(0, name);
      item->setText(1, name);
      item->setIcon(0, style->standardIcon(QStyle::SP_DriveHDIcon));
    } else {
      const FolderEntry &e = row.entry;
      item->setText(0, name);
      item->setText(1, TimeText(e.lastWrite));
      if (row.kind == kRowFolder) {
        item->setText(2, QStringLiteral("フォルダー"));
        item->setIcon(0, style->standardIcon(QStyle::SP_DirIcon));
      } else {
        item->setText(2, TypeText(e));
        // A row that is not kRowFolder can still be a directory, such as a junction; its size is
        // left blank.
        if (!e.directory)
          item->setText(3, QString::fromStdString(FormatSizeInKB(e.size)));
        item->setIcon(
            0, style->standardIcon(e.reparse ? QStyle::SP_FileLinkIcon : QStyle::SP_FileIcon));
      }
      item->setText(4, QString::fromStdString(AttributeLetters(e.attributes)));
      item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
      item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
      if (e.attributes & kFileHidden)
        item->setForeground(0, m_List->palette().color(QPalette::Disabled, QPalette::Text));
    }
    items.push_back(item);
  }
  m_List->addTopLevelItems(items);
  m_List->m_SortColumn = 0;
  m_List->m_Ascending = 1;
}

// Raises m_Syncing while the views are rewritten. Without it, setCurrentItem and setExpanded would
// call the selection and expansion handlers, which call Refresh again while syncItem is still
// walking the widgets. The flag is a plain bool, not a counter, so Refresh must not be nested.
void CExcludeTreeDlg::Refresh() {
  m_Syncing = true;
  syncTree();
  fillRows();
  m_Syncing = false;
}

// ---- input ---------------------------------------------------------------------------------

QRect CExcludeTreeDlg::CheckBoxRect(QTreeWidget *view, QTreeWidgetItem *item) {
  QStyleOptionViewItem option;
  option.initFrom(view->viewport());
  option.rect = view->visualItemRect(item);
  option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
  if (!item->icon(0).isNull())
    option.features |= QStyleOptionViewItem::HasDecoration;
  option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
  option.text = item->text(0);
  option.showDecorationSelected = true;
  // The first column of a tree starts after the branch indentation.
  const int column0 = view->columnViewportPosition(0);
  if (option.rect.left() < column0)
    option.rect.setLeft(column0);
  return view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
}

bool CExcludeTreeDlg::HitsCheckBox(QTreeWidget *view, const QPoint &pos) {
  QTreeWidgetItem *item = view->itemAt(pos);
  if (!item || view->columnAt(pos.x()) != 0)
    return false;
  // Only column 0 has boxes; the hit area is 2 pixels larger on each side than the box drawn.
  return CheckBoxRect(view, item).adjusted(-2, -2, 2, 2).contains(pos);
}

// Turns raw mouse and key events into model actions. Boxes react to the left button's release. A
// double click on a box sends two releases and so toggles it twice, while the double click event
// itself opens nothing.
bool CExcludeTreeDlg::eventFilter(QObject *watched, QEvent *event) {
  const auto type = event->type();
  if (watched == m_Tree->viewport() && type == QEvent::MouseButtonRelease) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPoint pos = mouse->position().toPoint();
    if (mouse->button() == Qt::LeftButton && HitsCheckBox(m_Tree, pos))
      onTreeStateClicked(m_Tree->itemAt(pos));
  } else if (watched == m_List->viewport() &&
             (type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick)) {
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPoint pos = mouse->position().toPoint();
    QTreeWidgetItem *item = m_List->itemAt(pos);
    if (mouse->button() == Qt::LeftButton && item) {
      // The row and the hit test are read before a handler runs, because both handlers may refill
      // the list and delete the item.
      const int row = item->data(0, kRowRole).toInt();
      const bool onBox = HitsCheckBox(m_List, pos);
      if (type == QEvent::MouseButtonRelease && onBox)
        onRowStateClicked(row);
      else if (type == QEvent::MouseButtonDblClick && !onBox)
        onRowDoubleClicked(row);
      // The double click is used up here, so the list's own reaction to it does not follow.
      if (type == QEvent::MouseButtonDblClick)
        return true;
    }
  } else if (type == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Space) {
    if (watched == m_Tree) {
      // Space is consumed even when the model toggles nothing, which keeps the tree's own key
      // handling out.
      if (m_Model->ToggleSelectedBySpace())
        Refresh();
      return true;
    }
    if (watched == m_List)
      return true; // the list's own space toggling is not used
  }
  return QDialog::eventFilter(watched, event);
}

void CExcludeTreeDlg::onTreeStateClicked(QTreeWidgetItem *widget) {
  ExcludeTreeItem *item = modelItemOf(widget);
  if (!item)
    return;
  // Override cursors stack up, so each set needs its restore; the early return therefore comes
  // before this line.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_Model->ClickTreeState(item);
  Refresh();
  QApplication::restoreOverrideCursor();
}

void CExcludeTreeDlg::onTreeSelectionChanged() {
  if (m_Syncing)
    return;
  ExcludeTreeItem *item = modelItemOf(m_Tree->currentItem());
  if (!item || item == m_Model->Selected())
    return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_Model->ShowFolder(item);
  Refresh();
  QApplication::restoreOverrideCursor();
}

void CExcludeTreeDlg::onTreeExpanding(QTreeWidgetItem *widget) {
  if (m_Syncing)
    return;
  ExcludeTreeItem *item = modelItemOf(widget);
  if (!item)
    return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_Model->EnsureLoaded(item);
  if (item != m_Model->Selected())
    m_Model->ShowFolder(item);
  Refresh();
  // Opens the folder once more in case the swap of its children left it closed.
  widget->setExpanded(true);
  QApplication::restoreOverrideCursor();
}

void CExcludeTreeDlg::onRowStateClicked(int row) {
  m_Model->ClickRowState(row);
  // A tick in the list can change the state of folders in the tree, so both views are shown again.
  Refresh();
}

void CExcludeTreeDlg::onRowDoubleClicked(int row) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Looked up before OpenRow, since Selected() is asked again below for the folder that was
  // opened.
  QTreeWidgetItem *parent = TreeItemOf(m_Model->Selected());
  if (m_Model->OpenRow(row)) {
    Refresh();
    if (parent)
      parent->setExpanded(true);
    if (QTreeWidgetItem *opened = TreeItemOf(m_Model->Selected())) {
      // If this fires onTreeExpanding, the item already is the model's selection, so its folder is
      // not shown a second time.
      opened->setExpanded(true);
      m_Tree->scrollToItem(opened);
    }
  }
  QApplication::restoreOverrideCursor();
}

// ---- buttons -------------------------------------------------------------------------------

bool CExcludeTreeDlg::OnOK() {
  if (m_Model->HasEmptyDrive()) {
    UiMessageBox("ファイル・フォルダーが選択されていないドライブがあります。\nドライブを空にして"
                 "コピーすることはできません。",
                 kMbOk | kMbIconError);
    return false;
  }
  // The dialog writes m_ExcludePaths only here, after the check has passed; a refused OK or a
  // cancel leaves the caller's list as it was.
  m_ExcludePaths = m_Model->CollectExcludePaths();
  done(kIdOk);
  return true;
}

// The Escape key and the cancel button both end here, so exec() returns kIdCancel and not
// QDialog's own Rejected value.
void CExcludeTreeDlg::reject() { done(kIdCancel); }

void CExcludeTreeDlg::OnSaveSettings() {
  if (m_Model->HasEmptyDrive()) {
    UiMessageBox(
        "ドライブ全体を空にすることはできません。\n設定を保存するには、各ドライブごとにファ"
        "イル\nまたはフォルダーを一つ以上選択してください。",
        kMbOk | kMbIconError);
    return;
  }
  // An empty list means that nothing is left out; saving it clears the stored setting, which is
  // why that case asks its own question further down.
  const std::vector<std::string> paths = m_Model->CollectExcludePaths();
  if (!paths.empty()) {
    // Starts as cancel, and only kIdOk from the hook or the dialog lets the list be written.
    // Saving neither closes this window nor changes m_ExcludePaths.
    int answer = kIdCancel;
    if (m_ConfirmSave) {
      answer = m_ConfirmSave(paths);
    } else {
      CListExcludeDlg confirm(this);
      confirm.m_Paths = paths;
      confirm.m_SaveFlag = 1;
      answer = confirm.DoModal();
    }
    if (answer != kIdOk)
      return;
    if (CExcludeConfig::SaveExcludePathList(paths))
      UiMessageBox("除外設定を保存しました。", kMbOk | kMbIconInformation);
    else
      UiMessageBox("除外設定の保存時にエラーが発生しました。", kMbOk | kMbIconError);
    return;
  }
  if (UiMessageBox("全てのファイル・フォルダーがコピー対象に選択されています。\nファイル・フォルダ"
                   "ーの除外設定をクリアしますか？",
                   kMbYesNo | kMbIconInformation) != kIdYes)
    return;
  if (CExcludeConfig::SaveExcludePathList({}))
    UiMessageBox("除外設定をクリアしました。", kMbOk | kMbIconInformation);
  else
    UiMessageBox("除外設定のクリア時にエラーが発生しました。", kMbOk | kMbIconError);
}

void CExcludeTreeDlg::OnLoadSettings() {
  std::vector<std::string> loaded;
  // A result of 0 is treated as nothing saved and ends the command before the user is asked to
  // give up the current choice.
  if (CExcludeConfig::LoadExcludePathList(loaded) == 0) {
    UiMessageBox("現在、除外するパスは保存されていません。", kMbOk | kMbIconWarning);
    return;
  }
  if (UiMessageBox("保存済みの除外設定を読み込みます。現在の設定は\n破棄されますがよろしいでしょう"
                   "か？",
                   kMbYesNo | kMbIconInformation) != kIdYes)
    return;
  // The model is reset first so that the loaded paths replace the current ticks and are not added
  // to them. m_ExcludePaths keeps its value until OK.
  m_Model->Reset();
  m_Model->ApplyExcludePaths(loaded);
  // The widgets still carry item addresses from before the reset. Clearing them makes syncTree
  // build new ones and not compare against old addresses.
  m_Tree->clear();
  Refresh();
  if (QTreeWidgetItem *root = m_Tree->topLevelItem(0))
    root->setExpanded(true);
}

// ---- layout --------------------------------------------------------------------------------

void CExcludeTreeDlg::LayoutControls() {
  const QRect r = rect();
  // The 24 pixels are the two outer margins of 10 and the gap of 4. At a width of 880 each view
  // gets 428: the tree starts at 10, the list at 442, and the list ends 10 pixels before the edge.
  // An odd width leaves its spare pixel on the right.
  const int w = (r.width() - 24) / 2;
  const int top = r.top() + 50;
  // Keeps 50 pixels free above and below the views. At a height of 660, bottom() is 659 and the
  // views are 559 high.
  const int height = r.bottom() - 50 - top;
  if (m_Tree && m_List) {
    m_Tree->setGeometry(r.left() + 10, top, w, height);
    m_List->setGeometry(r.left() + 10 + w + 4, top, w, height);
  }
  // The buttons share this lower edge. Load and cancel are placed first, because save is
  // positioned from load's right side and OK from cancel's left. With buttons 100 wide in a window
  // of 880, cancel starts at 759 and OK at 644.
  const int bottom = r.bottom() - 16;
  m_LoadButton->move(r.left() + 20, bottom - m_LoadButton->height());
  m_SaveButton->move(m_LoadButton->geometry().right() + 15, m_LoadButton->y());
  m_CancelButton->move(r.right() - 20 - m_CancelButton->width(), bottom - m_CancelButton->height());
  m_OkButton->move(m_CancelButton->x() - 15 - m_OkButton->width(), m_CancelButton->y());
}

void CExcludeTreeDlg::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  LayoutControls();
  update();
}
