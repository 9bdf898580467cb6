// The options tool's folder chooser.
#include "tools/duploraprefs/select_folder_dlg.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <system_error>
#include <unistd.h>

#include "libs/sectorkit/sectorkit.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "tools/duploraprefs/prefs_app.h"

namespace {

namespace fs = std::filesystem;

// The name a folder item's folder has on disk, kept beside the label the user may edit.
constexpr int kFolderNameRole = Qt::UserRole + 1;

// The dialog has no caption of its own for messages: the options tool's.
constexpr const char *kRenameCaption = "Sorvane/Duplora - オプション設定";

// A placeholder child: an item that may hold folders but has not been opened yet.
void AddPlaceholder(QTreeWidgetItem *item) { new QTreeWidgetItem(item, {QString()}); }

// The host folder of a Windows path; empty when it cannot be reached.
fs::path HostFolder(const std::string &path) {
  // A failed lookup becomes an empty path. Listing an empty path only reports an error, so such a
  // folder shows no content, and OnEndRename tests for it by name.
  auto host = plat::fs::host_path(path);
  return host ? *host : fs::path();
}

std::string ComputerName() {
  // The zeroed buffer and the byte held back keep the name terminated even when it is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
    return "Computer";
  return name;
}

} // namespace

std::string CleanFolderName(std::string_view name) {
  std::string out;
  for (char c : name)
    if (std::string_view("*/:\"<>\\|?").find(c) == std::string_view::npos)
      out.push_back(c);
  auto trim = [](std::string &s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of(' ') - first + 1);
  };
  trim(out);
  // A dot may hide a blank and the blank another dot, so both go in turn: "newname .." becomes
  // "newname .", then "newname". A name of dots and blanks alone ends empty, which OnEndRename
  // refuses.
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
    trim(out);
  }
  return out;
}

bool HasFolderContent(const std::string &path) {
  if (path.size() == 3)
    return true;
  const fs::path host = HostFolder(path);
  std::error_code ec;
  // A folder that cannot be read counts as empty instead of throwing. Plain files count as
  // content, so an item may offer to open and then show no folders.
  fs::directory_iterator it(host, ec);
  return !ec && it != fs::directory_iterator();
}

CSelectFolderDlg::CSelectFolderDlg(QWidget *parent) : QDialog(parent) {
  setObjectName("135");
  setWindowTitle(QString::fromUtf8("フォルダーの参照"));
  auto *layout = new QVBoxLayout(this);
  prompt_ = new QLabel(this);
  prompt_->setObjectName("1074");
  prompt_->setWordWrap(true);
  layout->addWidget(prompt_);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("1073");
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setMinimumSize(300, 260);
  // The double click is not a trigger here; its handler below asks OnBeginRename first.
  tree_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
  layout->addWidget(tree_);
  auto *row = new QHBoxLayout;
  auto *pathLabel = new QLabel(QString::fromUtf8("フォルダー(&F) :"), this);
  row->addWidget(pathLabel);
  path_ = new QLineEdit(this);
  // The label's "&F" is a mnemonic only with a buddy; without one the ampersand shows as text.
  pathLabel->setBuddy(path_);
  path_->setObjectName("1075");
  path_->setReadOnly(true);
  path_->setEnabled(false);
  row->addWidget(path_, 1);
  layout->addLayout(row);
  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  auto *ok = new QPushButton("OK", this);
  ok->setObjectName("1");
  auto *cancel = new QPushButton(QString::fromUtf8("キャンセル"), this);
  cancel->setObjectName("2");
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(tree_, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem *i) { OnExpanding(i, true); });
  connect(tree_, &QTreeWidget::itemCollapsed, this,
          [this](QTreeWidgetItem *i) { OnExpanding(i, false); });
  connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem *i) { OnClick(i); });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *i, int) {
    if (OnBeginRename(i))
      tree_->editItem(i);
  });
  // However the edit began (a double click, F2, a click on the selected item), a folder's
  // label that no longer shows its name on disk is a rename: done on disk, or undone.
  connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *i, int) {
    // The computer and drive items carry no stored name, so their changes are ignored.
    const QVariant name = i->data(0, kFolderNameRole);
    if (name.isValid() && i->text(0) != name.toString())
      OnEndRename(i, i->text(0));
  });
}

void CSelectFolderDlg::SetPrompt(const QString &prompt) { prompt_->setText(prompt); }

void CSelectFolderDlg::showEvent(QShowEvent *event) {
  // Showing the dialog again keeps the tree and what is open in it; so does a tree built before
  // the first showing.
  if (!built_)
    BuildFolderTree();
  QDialog::showEvent(event);
}

void CSelectFolderDlg::BuildFolderTree() {
  built_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Deletes every item of an earlier tree, so item pointers kept from before are invalid.
  tree_->clear();
  computer_ = new QTreeWidgetItem(tree_, {QString::fromStdString(ComputerName())});
  computer_->setIcon(0, style()->standardIcon(QStyle::SP_ComputerIcon));
  FillDriveItems();
  computer_->setExpanded(true);
  tree_->setCurrentItem(computer_);
  QApplication::restoreOverrideCursor();
}

void CSelectFolderDlg::FillDriveItems() {
  const uint32_t drives = plat::letters::logical_drives();
  const bool pe = IsWindowsPE();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 is A:, so bit 2 set means C:.
    if ((drives & (1u << i)) == 0)
      continue;
    const char letter = static_cast<char>('A' + i);
    if (pe && letter == 'X')
      continue;
    // Floppy drives are removable media, so they are sorted out apart from the type test below.
    if (IsFloppyDisk(letter) == 1)
      continue;
    const auto type = plat::letters::drive_type(letter);
    if (type != plat::letters::DriveType::Removable && type != plat::letters::DriveType::Fixed)
      continue;
    // The label keeps its backslash: DriveItem searches for exactly this text, and FolderItemPath
    // adds no second one.
    auto *item = new QTreeWidgetItem(computer_, {QString(QChar(letter)) + ":\\"});
    item->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    AddPlaceholder(item);
  }
}

QString CSelectFolderDlg::FolderItemPath(QTreeWidgetItem *item) const {
  QString path;
  // Walks up and puts each label in front: "System32\", then "Windows\System32\", then
  // "C:\Windows\System32\". The path is only as true as the labels, which is why a refused rename
  // must restore its label.
  for (; item && item != computer_; item = item->parent()) {
    QString text = item->text(0);
    if (!text.endsWith('\\'))
      text += '\\';
    path = text + path;
  }
  return path;
}

QTreeWidgetItem *CSelectFolderDlg::DriveItem(char letter) const {
  // The comparison minds the case and the labels are upper case, so 'c' finds nothing.
  return computer_ ? Child(computer_, QString(QChar(letter)) + ":\\") : nullptr;
}

QTreeWidgetItem *CSelectFolderDlg::Child(QTreeWidgetItem *item, const QString &name) {
  for (int i = 0; item && i < item->childCount(); ++i)
    if (item->child(i)->text(0) == name)
      return item->child(i);
  return nullptr;
}

void CSelectFolderDlg::OnExpanding(QTreeWidgetItem *item, bool opening) {
  // The computer item has an empty path and is left alone; otherwise closing it would throw away
  // the drive items.
  const QString path = FolderItemPath(item);
  if (path.isEmpty())
    return;
  const QSignalBlocker block(tree_);
  if (opening) {
    // An empty label marks the placeholder. Children that are already real stay, since the folder
    // is read only when no child is left.
    if (item->childCount() > 0 && item->child(0)->text(0).isEmpty())
      delete item->takeChild(0);
    if (item->childCount() == 0)
      FillFolderItems(path, item);
  } else {
    // takeChild hands over ownership, so each child is deleted here with everything below it. The
    // new placeholder keeps the item openable.
    while (item->childCount() > 0)
      delete item->takeChild(0);
    AddPlaceholder(item);
  }
}

void CSelectFolderDlg::FillFolderItems(const QString &path, QTreeWidgetItem *item) {
  const fs::path host = HostFolder(path.toStdString());
  std::error_code ec;
  std::vector<std::string> names;
  // An error ends the loop, and the names read so far are still shown.
  for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // is_directory follows links, so links are turned away separately; one pointing to a parent
    // would let the tree go on without end.
    if (it->is_directory(kind) && !it->is_symlink(kind))
      names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified. This sorts by bytes, so "Z" comes before "a".
  std::sort(names.begin(), names.end());
  for (const auto &name : names) {
    auto *child = new QTreeWidgetItem(item, {QString::fromStdString(name)});
    child->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    child->setData(0, kFolderNameRole, QString::fromStdString(name));
    child->setFlags(child->flags() | Qt::ItemIsEditable);
    // Looks one level ahead so that an empty folder gets no expand mark. The path already ends in
    // a backslash: "C:\Data\" + "taken".
    if (HasFolderContent(path.toStdString() + name))
      AddPlaceholder(child);
  }
}

void CSelectFolderDlg::OnClick(QTreeWidgetItem *item) {
  if (!item || item == computer_)
    return;
  chosen_ = FolderItemPath(item);
  path_->setText(chosen_);
}

bool CSelectFolderDlg::OnBeginRename(QTreeWidgetItem *item) {
  // A direct child of the computer item is a drive.
  if (!item || item == computer_ || item->parent() == computer_)
    return false;
  renaming_ = true;
  oldName_ = item->text(0);
  return true;
}

bool CSelectFolderDlg::OnEndRename(QTreeWidgetItem *item, const QString &typed) {
  renaming_ = false;
  // The setText calls below would raise itemChanged while label and stored name differ, and its
  // handler would call this method again.
  const QSignalBlocker block(tree_);
  // The folder's name on disk, whatever the label shows by now.
  const QVariant stored = item->data(0, kFolderNameRole);
  const QString oldName = stored.isValid() ? stored.toString() : oldName_;
  const std::string name = CleanFolderName(typed.toStdString());
  // Puts the old label back; an empty reason does so without a message, as for an empty or
  // unchanged name.
  auto refuse = [&](const std::string &why) {
    item->setText(0, oldName);
    if (!why.empty())
      plat::message("フォルダー名を変更できませんでした。\n" + why, kRenameCaption,
                    plat::Icon::Error);
    return false;
  };
  if (name.empty() || !item->parent())
    return refuse("");
  QString parent = FolderItemPath(item->parent());
  const std::string newPath = parent.toStdString() + name;
  const std::string oldPath = parent.toStdString() + oldName.toStdString();
  // Compared after cleaning, so typing "old name." for "old name" only restores the label.
  if (name == oldName.toStdString())
    return refuse("");
  const fs::path newHost = HostFolder(newPath);
  const fs::path oldHost = HostFolder(oldPath);
  std::error_code ec;
  if (newHost.empty() || oldHost.empty())
    return refuse(oldPath + ": " + plat::error_message(plat::kPathNotFound));
  // Checked beforehand because a POSIX rename replaces an existing empty folder without an error.
  // symlink_status also finds a link whose target is gone.
  if (fs::exists(fs::symlink_status(newHost, ec)))
    return refuse(newPath + ": " + plat::error_message(plat::kAlreadyExists));
  // The disk comes first: label, stored name and chosen path change only once the folder has its
  // new name.
  fs::rename(oldHost, newHost, ec);
  if (ec)
    return refuse(oldPath + ": " + plat::error_message(plat::error_from_errno(ec.value())));
  item->setText(0, QString::fromStdString(name));
  item->setData(0, kFolderNameRole, QString::fromStdString(name));
  // A renamed folder becomes the chosen one even without a click, with the closing backslash that
  // FolderItemPath would give.
  chosen_ = QString::fromStdString(newPath) + "\\";
  path_->setText(chosen_);
  return true;
}
