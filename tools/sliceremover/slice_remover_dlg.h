// SliceRemover's windows: the main window over SliceRemoverModel, the confirmation dialog
// CCheckDlg shown before an operation, and the About box. The view shows the model's fields
// and forwards clicks; every decision is the model's.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <thread>

class CMessageDlg;
class QCheckBox;
class QComboBox;
class QContextMenuEvent;
class QMenu;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class SliceRemoverModel;

class CCheckDlg : public QDialog {
  Q_OBJECT
public:
  explicit CCheckDlg(int mode, QWidget *parent = nullptr);
  void OnConsent(); // the check box 1016
  int Consent() const { return m_Consent; }

private:
  int m_Consent = 0;
  QCheckBox *m_Check = nullptr;
  QPushButton *m_Ok = nullptr;
};

// Puts CCheckDlg in as the confirmation of the partition operations (where a person answers;
// scripts and defaults answer otherwise, as for every question).
void InstallCheckDialog();

// The operations (DiskPart and the survey after it) run on a worker thread behind the waiting
// box, while the window takes no input; their questions reach the person through plat::prompt,
// which shows them on the window's thread. The model belongs to the worker until its end has
// been handled here.
class CSliceRemoverDlg : public QDialog {
  Q_OBJECT
public:
  explicit CSliceRemoverDlg(SliceRemoverModel &model, QWidget *parent = nullptr);
  ~CSliceRemoverDlg() override;
  // Shows the model's state in the controls.
  void Sync();
  void OnExit(); // 1008 and the window's close: the restart check, then the end
  // Whether an operation runs (from its button until its end has been handled).
  bool Busy() const { return m_Worker.joinable(); }
  // The waiting box while an operation runs, else null.
  CMessageDlg *BusyBox() const { return m_BusyBox.get(); }
  // The window's own menu (what the system menu offers): a separator and "バージョン情報(&A)..."
  // (object name "16"), which opens the about box; a right click on the window opens it.
  QMenu *SystemMenu() const { return m_SystemMenu; }
  void OnAbout();
  // How the about box runs (exec); a test replaces it to look at the box.
  std::function<int(QDialog &)> m_RunModal;

protected:
  void reject() override; // Esc: ends without the restart check
  void closeEvent(QCloseEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;

private:
  void Run(void (SliceRemoverModel::*operation)());
  void OnOperationEnd();

  SliceRemoverModel &m_Model;
  bool m_Syncing = false;
  QComboBox *m_Disks = nullptr;
  QLabel *m_Capacity = nullptr;
  QLabel *m_Sectors = nullptr;
  QTreeWidget *m_List = nullptr;
  QPushButton *m_Delete = nullptr;
  QPushButton *m_DiskDelete = nullptr;
  QPushButton *m_Active = nullptr;
  QPushButton *m_Format = nullptr;
  QCheckBox *m_UsbOnly = nullptr;
  QCheckBox *m_SelectAll = nullptr;
  std::unique_ptr<CMessageDlg> m_BusyBox;
  QMenu *m_SystemMenu = nullptr;
  std::thread m_Worker;
};

class CSliceAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CSliceAboutDlg(QWidget *parent = nullptr);
};
