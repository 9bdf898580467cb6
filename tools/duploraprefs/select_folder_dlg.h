// CSelectFolderDlg: the options tool's own folder chooser for Windows PE: a tree of the
// computer's removable and fixed drives and their folders, in which a click chooses a folder
// and a folder can be renamed in place.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

// A typed folder name made fit for a folder: the characters * / : " < > \ | ? removed, blanks
// trimmed at both ends and trailing dots taken away (blanks trimmed again after each).
std::string CleanFolderName(std::string_view name);

class CSelectFolderDlg : public QDialog {
  Q_OBJECT
public:
  explicit CSelectFolderDlg(QWidget *parent = nullptr);
  // Set before the dialog is shown.
  void SetPrompt(const QString &prompt);
  // "C:\a\b\" from a click; empty when nothing was clicked.
  QString chosenPath() const { return chosen_; }

  // Builds the tree (the computer item, its drives) and opens the computer item.
  void BuildFolderTree();
  // "C:\Windows\System32\" of an item; empty for the computer item.
  QString FolderItemPath(QTreeWidgetItem *item) const;
  // Opening reads the item's subfolders; closing forgets them so the next opening reads anew.
  void OnExpanding(QTreeWidgetItem *item, bool opening);
  // A click on an item other than the computer item chooses it.
  void OnClick(QTreeWidgetItem *item);
  // Renaming: refused for the computer and drive items. Answers whether editing may begin.
  bool OnBeginRename(QTreeWidgetItem *item);
  // Ends a rename with the typed text; answers whether the folder was renamed.
  bool OnEndRename(QTreeWidgetItem *item, const QString &typed);

  QTreeWidget *tree() const { return tree_; }
  QTreeWidgetItem *computer() const { return computer_; }
  // The item of a drive ("C:\") or null.
  QTreeWidgetItem *DriveItem(char letter) const;
  // The child named `name` of an item, or null.
  static QTreeWidgetItem *Child(QTreeWidgetItem *item, const QString &name);

protected:
  void showEvent(QShowEvent *event) override;

private:
  void FillDriveItems();
  void FillFolderItems(const QString &path, QTreeWidgetItem *item);
  QTreeWidget *tree_;
  QLabel *prompt_;
  QLineEdit *path_;
  QTreeWidgetItem *computer_ = nullptr;
  QString chosen_;
  QString oldName_;
  bool renaming_ = false;
  bool built_ = false;
};

// Whether a folder holds anything: a drive root ("C:\", three characters) always counts.
bool HasFolderContent(const std::string &path);
