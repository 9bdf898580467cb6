// CDiskReadCheckDlg: the sector read check window (dialog 141): the partitions of one disk with
// check boxes, a log of unreadable sectors, the sector being read and a progress bar. The
// reading runs on a worker thread; the window ends only when no check runs.
#pragma once

#include <QDialog>
#include <memory>
#include <thread>
#include <vector>

#include "tools/diskinspector/read_check.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CDiskReadCheckDlg : public QDialog, private ReadCheckView {
  Q_OBJECT
public:
  // `survey` is the main window's; it outlives this modal window.
  CDiskReadCheckDlg(const DiskSurvey &survey, int diskNumber, QWidget *parent = nullptr);
  ~CDiskReadCheckDlg() override;

  const std::vector<ReadCheckRow> &rows() const { return rows_; }
  // Ticks or clears row `row` of the list.
  void SetTicked(int row, bool ticked);
  // "検査開始(&S)": box 142 when nothing is ticked, else the check starts after a second.
  void OnStart();
  // Whether a check runs (from the start until its end has been handled).
  bool Running() const { return waiting_ || worker_.joinable(); }
  QString LogText() const;

protected:
  // "キャンセル(&C)", Esc and the close box: the close handling.
  void reject() override;

private:
  void StartWorker();
  void OnWorkerEnd();
  // Runs the close handling; the dialog ends when it says so.
  void HandleClose();
  void SetIdle(bool idle);

  // ReadCheckView: any thread; the writes reach the controls on the window's thread.
  void AppendLog(const std::string &line) override;
  void SetProgress(int percent) override;
  void SetSectorText(const std::string &text) override;
  void SetTimeLeft(const std::string &text) override;

  const DiskSurvey &survey_;
  int diskNumber_;
  std::vector<ReadCheckRow> rows_;
  std::unique_ptr<ReadCheckParams> params_;
  std::thread worker_;
  bool waiting_ = false; // the start's one-second wait

  QTreeWidget *list_ = nullptr;
  QPushButton *start_ = nullptr;
  QPlainTextEdit *log_ = nullptr;
  QLabel *sector_ = nullptr, *percent_ = nullptr, *timeLeft_ = nullptr;
  QProgressBar *progress_ = nullptr;
};
