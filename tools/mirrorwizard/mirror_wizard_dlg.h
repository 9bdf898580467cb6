// MirrorWizard's windows: the main dialog, the disk detail window, the notice shown before the
// main dialog and the About box. The dialog's logic is MirrorWizardModel; the clone runs on a
// worker thread of its own that talks to the dialog through the CloneJob, which the dialog's
// one-second timer polls. The dialog does not close while the worker runs.
#pragma once

#include <QDialog>
#include <QListWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tools/mirrorwizard/mirror_wizard_model.h"

class QAction;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;

inline constexpr const char *kMirrorWizardCaption = "MirrorWizard";

// The disk lists of the main dialog and the detail window.
class CListCtrl_Ex : public QListWidget {
  Q_OBJECT
public:
  using QListWidget::QListWidget;
};

class CMirrorWizardDlg : public QDialog {
  Q_OBJECT
public:
  // Surveys the disks behind the waiting window and fills the lists.
  explicit CMirrorWizardDlg(QWidget *parent = nullptr);
  ~CMirrorWizardDlg() override;

  MirrorWizardModel &Model() { return m_Model; }
  void SetCloneMode(int mode);
  void OnSourceRowClick(int row);
  void OnTargetRowClick(int row);
  // What the browse buttons do once a file was chosen (the file pickers are replaceable).
  void SetImageToRead(const std::string &path);
  void SetImageToWrite(const std::string &path);
  void OnStartClone();
  void OnCloneTimer();
  void OnCancelOrExit();
  void ShowDiskDetail(int disk);
  bool Running() const { return m_Running; }
  // True once a started worker has returned (the timer then ends the run).
  bool WorkerEnded() const { return m_Job.result.load() != kCloneRunning; }
  void SetErrorOption(int value);

  // The browse buttons: the file picker's host path becomes the machine's lettered path; a
  // file outside every lettered volume is refused with a notice.
  void OnBrowseImageToRead();
  void OnBrowseImageToWrite();
  // The file pickers, given the host folder (or proposed file) to start from; they answer a
  // host path, empty when cancelled. Tests replace them.
  std::function<std::string(const std::string &startFolder)> PickImageToRead;
  std::function<std::string(const std::string &start)> PickImageToWrite;

signals:
  void LogChanged(const QString &text);

protected:
  void reject() override;
  void closeEvent(QCloseEvent *event) override;

private:
  void BuildControls();
  void FillLists();
  void SyncChecks();
  void SetIdleControls(bool idle);
  void Notice(const CloneNotice &notice);
  void ResetProgress();
  void JoinWorker();

  MirrorWizardModel m_Model;
  std::atomic<int32_t> m_ErrorOption{0};
  CloneJob m_Job;
  CloneLog m_Log;
  std::thread m_Worker;
  WorkPace m_Pace;
  bool m_Running = false;
  bool m_Started = false;

  CListCtrl_Ex *m_Source = nullptr;
  CListCtrl_Ex *m_Target = nullptr;
  QPlainTextEdit *m_LogEdit = nullptr;
  QRadioButton *m_ModeButtons[3] = {};
  QLabel *m_Description = nullptr;
  QLineEdit *m_ReadPath = nullptr;
  QLineEdit *m_WritePath = nullptr;
  QLabel *m_FileSize = nullptr;
  QLabel *m_FreeSpace = nullptr;
  QProgressBar *m_Bar = nullptr;
  QLabel *m_Percent = nullptr;
  QLabel *m_Counter = nullptr;
  QLabel *m_Remaining = nullptr;
  QPushButton *m_Start = nullptr;
  QAction *m_ModeActions[3] = {};
  QAction *m_ErrorActions[2] = {};
  std::map<int, QWidget *> m_ModeControls;
  QTimer *m_Timer = nullptr;
  QGridLayout *m_SourceGrid = nullptr;
  QGridLayout *m_TargetGrid = nullptr;
};

// The detail window of one disk, over copies of the dialog's tables.
class CDiskInfoDlg : public QDialog {
  Q_OBJECT
public:
  CDiskInfoDlg(int disk, CloneSurvey survey, QWidget *parent = nullptr);
};

// The picture with the notes on cloning, shown once before the main dialog. Without its
// picture it says so and is not shown (Loaded() false).
class CNotifyBeforeCloneDlg : public QDialog {
  Q_OBJECT
public:
  explicit CNotifyBeforeCloneDlg(QWidget *parent = nullptr);
  bool Loaded() const { return m_Loaded; }
  // The picture's file for the program folder, Windows PE and the display scale.
  static std::string PicturePath(const std::string &folder, bool windowsPe, double scale);

private:
  bool m_Loaded = false;
};

class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(QWidget *parent = nullptr);
};
