// CDiskInspectorNeoDlg: DiskInspector's main window (dialog 102): the disk combo box, the shown
// disk's fields, its partition list and the menus that open the disk commands.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "tools/diskinspector/drive_list_model.h"
#include "tools/diskinspector/startup_options.h"

class CDiskReadCheckDlg;
class CDiskViewDlg;
class QAction;
class QComboBox;
class QContextMenuEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// A file the window asks the user for: save or open, with the dialog's filter.
struct FileRequest {
  bool save = true;
  std::string title;
  std::string filter;
  std::string defaultName;
};

class CDiskInspectorNeoDlg : public QDialog {
  Q_OBJECT
public:
  // `survey` is the survey made on opening; the window keeps it for its whole life.
  CDiskInspectorNeoDlg(DiskSurvey survey, StartupOptions options, QWidget *parent = nullptr);
  ~CDiskInspectorNeoDlg() override;

  const DriveListModel &model() const { return *model_; }
  // The disk number of the combo box's current item, -1 when there is none.
  int CurrentDisk() const;
  // Selection change in the combo box: the fields and the partition list of that disk.
  void ShowDiskInfo();
  // Enables the disk commands after the combo box's current item.
  void UpdateCommands();
  // A double click on a partition row: the boot sector view's target, when its boot sector is
  // recognised (the row's index in the list).
  std::optional<BootSectorTarget> BootSectorForRow(int row) const;

  // Menu commands.
  void OnSaveReport();    // 32785 and button 1131
  void OnSaveMbr();       // 32776
  void OnRestoreMbr();    // 32778
  void OnEraseMbr();      // 32791
  void OnExportSectors(); // 32796
  // 32783: a modeless viewer of the shown disk, one more at every use.
  CDiskViewDlg *OnDiskViewer();
  // 32781: the sector read check of the shown disk, modal.
  void OnReadCheck();
  // 32789: the partition table editor of the shown disk, modal.
  void OnPartTableEdit();
  // 32793: the drive letter display policy, modal (not offered under Windows PE).
  void OnDriveLetterPolicy();
  // 32773 and the window menu's entry 16: the about box, modal.
  void OnAbout();
  // The window's own menu (what the system menu offers): a separator and the about box's entry
  // (object name "16"); a right click on the window's background opens it.
  QMenu *systemMenu() const { return systemMenu_; }

  // A double click on a partition row: the boot sector view of a recognised partition.
  void OnPartitionDoubleClicked(int row);

  // Where the window asks for files; a test replaces it. An empty answer is a cancel.
  std::function<std::string(const FileRequest &)> chooseFile;
  // How a modal sub-window runs (exec); a test replaces it to look at the window.
  std::function<int(QDialog &)> runModal;

protected:
  void contextMenuEvent(QContextMenuEvent *event) override;

signals:
  // The user asked for the boot sector view of a recognised partition.
  void bootSectorRequested(const BootSectorTarget &target);

private:
  void BuildControls();
  void BuildMenus();
  void FillDiskCombo();
  void FillPartitionList(int diskNumber);
  void ClearDiskFields();
  QAction *AddCommand(QMenu *menu, int id, const char *text);

  std::unique_ptr<DriveListModel> model_;
  StartupOptions options_;

  QComboBox *combo_ = nullptr;
  QLabel *capacity_ = nullptr, *totalSectors_ = nullptr, *bytesPerSector_ = nullptr;
  QLabel *cylinders_ = nullptr, *heads_ = nullptr, *sectorsPerTrack_ = nullptr;
  QLabel *busName_ = nullptr, *style_ = nullptr, *signature_ = nullptr;
  QLabel *vendorId_ = nullptr, *productId_ = nullptr, *diskType_ = nullptr;
  QLabel *deviceKind_ = nullptr, *features_ = nullptr;
  QLineEdit *identifyModel_ = nullptr;
  QTreeWidget *partitions_ = nullptr;
  QAction *diskCommands_[6] = {};
  QMenu *systemMenu_ = nullptr;
};

// The about box (dialog 100): the program's icon, its name and what it is, and OK.
class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(QWidget *parent = nullptr);
};
