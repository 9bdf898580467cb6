// CCProgressDlg: the modal window of one copy run. It starts the copy worker three seconds
// after it opens, shows the run's lines and two bars (the copy, and in the Windows build the
// fill of the source protection's temporary file), asks before cancelling, keeps the computer
// awake, and when the worker has ended reports the result and offers the shutdown countdown or
// a restart.
//
// The worker reaches the window only through the run's host interface (CopyRunHost and its
// progress sink) and the thread-safe setters below: they post queued signals, and every
// control is touched on the user-interface thread alone.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "duplora/app/ui/progress_end.h"
#include "duplora/app/ui/progress_report.h"
#include "duplora/copyrun/copy_run.h"

class CBitmapStatic;
class CMyEdit;
class CTextProgressCtrl;
class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

class CCProgressDlg : public QDialog, public CopyRunHost, public CProgressEndModel {
  Q_OBJECT
public:
  explicit CCProgressDlg(QWidget *parent = nullptr);
  ~CCProgressDlg() override;

  // ---- The run's host (user-interface thread) ----
  // Opens the window modally; timer 0 starts the worker 3 s later; when the worker has ended
  // its outcome is taken (JoinWorker) and the end handling runs; then the window closes.
  void RunModal(CopyRunControl &run) override;

  // ---- From the worker (any thread) ----
  void OnWorkerFinished() override;
  void SetCopyPercent(int percent) override;
  void AppendMessage(const std::string &line) override;
  // The model keeps the letter and the state in atomics, which the timer reads.
  void SetProtectedDrive(char letter) override { CProgressEndModel::SetProtectedDrive(letter); }
  void UpdateProtectionState() override { CProgressEndModel::UpdateProtectionState(); }
  void SetCopyResult(int result);
  void SetCopyFinished();

  // ---- User-interface thread ----
  // Initialisation: flags cleared, bars 0..100 at 0, the version line, the shutdown check box
  // (hidden temporary-file bar in the Windows PE build), size from the background picture,
  // controls placed, timers started.
  void OnInitDialog();
  // Timers: 0 starts the worker; 1 refreshes the bars; 2 answers system pop-ups; 3 keeps the
  // computer awake.
  void OnTimer(int id);
  // Cancel button, Esc, and the close box while the copy runs: the cancel question.
  void OnCancel();
  // The worker's close: end handling (CProgressEndModel::OnClose) and the dialog's end.
  void OnClose();
  // Check box 1054.
  void OnShutdownCheckClicked(bool checked);
  // The temporary-file bar (timer 1 and the end handling).
  void SetTempFilePercent(int percent);
  // Adds a line to the message box and logs it (">> " at level 1).
  void AppendMessageNow(const QString &line);

  // The state the Part's members hold.
  int Result() const { return m_Result.load(); }
  bool Finished() const { return m_Finished.load(); }
  int CopyPercent() const { return m_CopyPercent.load(); }
  QString MessageText() const { return m_MessageText; }
  const CopyRunResult &RunResult() const { return m_RunResult; }
  bool WorkerStarted() const;

  // The copy bar's text: the percentage, the time since the worker started and, when known, the
  // time left of the drive the percentage counts ("42%  経過 0:02:13  残り 約 0:03:04").
  static QString CopyBarText(int percent, uint64_t elapsedMs,
                             std::optional<uint64_t> leftMs = std::nullopt);
  // The copy bar's text as shown now.
  QString CopyBarTextNow() const;

  // Whether the window tells what it shows on stderr: a command-line copy where no screen shows
  // it. Decided when the window opens.
  bool EchoesToStderr() const { return m_Echo != nullptr; }

  // How the last modal run ended: kIdOk or kIdCancel.
  int EndCode() const { return m_EndCode; }

signals:
  void linePosted(const QString &line);
  void percentPosted(int percent);
  void closePosted();

protected:
  // CProgressEndModel's steps on this window.
  int RunShutdownCountdown(int seconds) override;
  void AppendLine(const std::string &line) override;
  void SetCopyBar(int percent) override;
  void SetTempFileBar(int percent) override;
  void StopTempFileTimer() override;

  void paintEvent(QPaintEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void reject() override;

private:
  void placeControls();
  void showCopyPercent(int percent);
  void answerPopups();

  CMyEdit *m_MessageBox = nullptr;        // 1001
  CBitmapStatic *m_Picture = nullptr;     // 1019
  CTextProgressCtrl *m_CopyBar = nullptr; // 1004
  CTextProgressCtrl *m_TempBar = nullptr; // 1003
  QLabel *m_ProgressLabel = nullptr;      // 1040
  QLabel *m_CopyLabel = nullptr;          // 1015
  QLabel *m_TempLabel = nullptr;          // 1016
  QCheckBox *m_ShutdownCheck = nullptr;   // 1054
  QPushButton *m_CancelButton = nullptr;  // 1021
  QTimer *m_Timers[4] = {};

  QPixmap m_Background; // drawn once, at the first paint
  QString m_MessageText;
  std::atomic<int> m_CopyPercent{0};
  std::atomic<int> m_Result{0};
  std::atomic<bool> m_Finished{false};
  CopyRunControl *m_Run = nullptr;
  CopyRunResult m_RunResult;
  bool m_Closing = false;
  std::atomic<uint64_t> m_WorkerStartMs{0}; // machine clock at the worker's start; 0 before it
  CCopyPace m_Pace;
  std::unique_ptr<CProgressEcho> m_Echo;
  int m_EndCode = 0;
};
