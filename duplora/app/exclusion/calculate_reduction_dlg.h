// CCalculateReductionDlg (dialog 319): counts, before the copy, the files and bytes that the
// exclusion paths of CExcludeConfig take on each source drive, lists them per path, and on
// closing stores each drive's excluded bytes in CExcludeConfig (0 for every drive when the user
// stops the count).
//
// The count runs on a worker thread (CReductionCounter) that reaches the window only through
// queued signals; the window never closes before the worker has ended.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "duplora/app/exclusion/reduction_counter.h"

class CTextProgressCtrl;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

class CCalculateReductionDlg : public QDialog, private CReductionSink {
  Q_OBJECT
public:
  explicit CCalculateReductionDlg(QWidget *parent = nullptr);
  ~CCalculateReductionDlg() override;

  // Before the dialog runs: enters the drive with 0 bytes (an entry already there goes back to
  // 0).
  void AddDrive(char letter);
  // Runs the dialog: kIdOk after a completed count (the sizes are stored), kIdCancel after a
  // stop (0 stored for every drive) or when the count could not start.
  int DoModal();

  // Initialisation: columns, the marquee, the worker started. False when no worker could be
  // started (the dialog then ends with kIdCancel).
  bool OnInitDialog();
  // Either button: after the count, stores the sizes and ends with OK; while counting, asks
  // whether to stop.
  void OnOK();
  // Timer 2: once the stopped worker has ended, stores 0 for every drive and ends with Cancel.
  // Answers true when it ended the dialog.
  bool OnTimer(int id);

  bool Finished() const { return m_Finished.load(); }
  bool Running() const { return m_Counter.m_Running.load() != 0; }
  const std::map<char, uint64_t> &DriveSizes() const { return m_Counter.m_DriveSizes; }
  // For tests: runs before each path on the worker thread.
  void SetBeforePathHook(std::function<void(const std::string &)> hook) {
    m_Counter.m_BeforePath = std::move(hook);
  }
  // Waits for the worker to end (tests; the dialog does it itself when it closes).
  void WaitForWorker();

signals:
  void folderPosted(const QString &folder);
  void rowPosted(const QString &path, const QString &files, const QString &size);
  void countEnded(bool completed);

protected:
  void reject() override;
  void closeEvent(QCloseEvent *event) override;

private:
  void OnFolder(const std::string &folder) override;
  void OnPathCounted(const std::string &path, bool found, uint64_t files, uint64_t bytes) override;
  void showEnd();
  void storeSizes(bool counted);
  void finishWith(int result);
  void stopWorker();

  CReductionCounter m_Counter;
  std::atomic<bool> m_Finished{false};
  std::atomic<bool> m_WorkerEnded{false};
  std::thread m_Worker;
  bool m_Initialised = false;

  QTreeWidget *m_List = nullptr;      // 1155
  QProgressBar *m_Progress = nullptr; // 1156
  QLabel *m_Folder = nullptr;         // 1157
  QLabel *m_Note = nullptr;           // 1171
  QLabel *m_Hint = nullptr;
  QPushButton *m_OkButton = nullptr;     // IDOK
  QPushButton *m_CancelButton = nullptr; // IDCANCEL
  QTimer *m_StopTimer = nullptr;         // timer 2
};
