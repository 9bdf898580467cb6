// CExcludeTreeDlg (dialog 320): the user chooses, on the NTFS drives of the source disk, which
// folders and files are copied: a folder tree on the left and the selected folder's entries on
// the right, each with a tick box. Everything starts ticked; on OK the dialog hands back the
// paths to leave out. The choice can be saved to "ExcludeList.txt" (after CListExcludeDlg
// confirms it) and loaded back.
//
// The choice lives in CExcludeTreeModel; this window only shows it and hands it the clicks.
// The drives are read through the platform, read only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duplora/app/exclusion/exclude_tree_model.h"

class CUISortListCtrl;
class CUISplitterCtrl;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QPoint;
class QRect;

class CExcludeTreeDlg : public QDialog {
  Q_OBJECT
public:
  // Reads the machine's drives.
  explicit CExcludeTreeDlg(QWidget *parent = nullptr);
  // Reads the folders through `source` (kept by the caller for the dialog's life).
  CExcludeTreeDlg(CFolderSource &source, QWidget *parent);
  ~CExcludeTreeDlg() override;

  // Input: the roots "X:\" of the drives to show, in order.
  std::vector<std::string> m_DriveRoots;
  // Input: the paths excluded so far; after OK, the new exclusion list.
  std::vector<std::string> m_ExcludePaths;

  // Runs the dialog modally: kIdOk (m_ExcludePaths holds the choice) or kIdCancel
  // (m_ExcludePaths as given).
  int DoModal();
  // Controls filled from the inputs (the drive tree, the given paths applied).
  void OnInitDialog();
  // OK: refused with an error box while a drive is wholly unticked; otherwise the collected
  // paths go to m_ExcludePaths and the dialog ends with OK. Answers true when it ended.
  bool OnOK();
  // Button 1140: saves the current choice (after the confirmation dialog).
  void OnSaveSettings();
  // Button 1166: loads the saved choice (after a question).
  void OnLoadSettings();

  CExcludeTreeModel &Model() { return *m_Model; }
  // The tree item that shows a model item (null when none).
  QTreeWidgetItem *TreeItemOf(const ExcludeTreeItem *item) const;
  // Shows the model again (tree states, expansion and the rows).
  void Refresh();

  // Where an item's tick box is drawn in its view's viewport, and whether a viewport point
  // hits the tick box of the item under it.
  static QRect CheckBoxRect(QTreeWidget *view, QTreeWidgetItem *item);
  static bool HitsCheckBox(QTreeWidget *view, const QPoint &pos);

  CUISortListCtrl *List() const { return m_List; }
  QTreeWidget *Tree() const { return m_Tree; }

  // Test seam: the confirmation dialog of the save command (kIdOk or kIdCancel); by default
  // a CListExcludeDlg run modally.
  std::function<int(const std::vector<std::string> &)> m_ConfirmSave;

protected:
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void reject() override;

private:
  void init(CFolderSource &source);
  void LayoutControls();
  void syncTree();
  void syncItem(QTreeWidgetItem *widget, ExcludeTreeItem *item);
  void fillRows();
  ExcludeTreeItem *modelItemOf(QTreeWidgetItem *widget) const;
  void onTreeStateClicked(QTreeWidgetItem *widget);
  void onTreeSelectionChanged();
  void onTreeExpanding(QTreeWidgetItem *widget);
  void onRowStateClicked(int row);
  void onRowDoubleClicked(int row);

  std::unique_ptr<CFolderSource> m_OwnSource;
  std::unique_ptr<CExcludeTreeModel> m_Model;
  QTreeWidget *m_Tree = nullptr;         // 1163
  CUISplitterCtrl *m_Splitter = nullptr; // 1165 (hidden)
  CUISortListCtrl *m_List = nullptr;     // 1164
  QPushButton *m_LoadButton = nullptr;   // 1166
  QPushButton *m_SaveButton = nullptr;   // 1140
  QPushButton *m_OkButton = nullptr;     // IDOK
  QPushButton *m_CancelButton = nullptr; // IDCANCEL
  void setListColumns(bool drives);
  bool m_Syncing = false;
  bool m_Initialised = false;
};
