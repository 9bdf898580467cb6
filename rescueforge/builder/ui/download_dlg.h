// CDownloadDlg: the modal window of one download (template 128). The download engine fetches
// the file on its own worker; the window shows the percentage and the held and total sizes,
// asks before a cancel, and ends when the worker has ended. CWaikEulaDlg: the deployment kit's
// licence terms (template 176), agreed with OK.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rescueforge/builder/download_engine.h"
#include "rescueforge/builder/kit_install.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

class CDownloadDlg : public QDialog {
  Q_OBJECT
public:
  // `result` receives 1 finished or 0 failed; it is set to 0 when the dialog starts.
  CDownloadDlg(QString url, int *result, QWidget *parent = nullptr);
  ~CDownloadDlg() override;

  // Set by the caller before DoModal: the target folder (ending with a separator), whether
  // "download.log" is kept beside the file, and the engine's options (certificates, retries).
  QString m_Folder;
  int m_KeepLog = 1;
  rescueforge::DownloadOptions m_Options;
  // Set when the user confirmed a cancel (or closed the window); callers read it afterwards.
  int m_Cancel = 0;

  // Starts the download and runs the window: kIdOk when the worker reported (the result in
  // *result) or the file was complete at once, kIdCancel when it was cancelled (*result 0).
  int DoModal();
  // Opens the target, asks the size and starts the worker. Answers false when the dialog ended
  // here already (a refused start: its message shown; a complete file: result 1).
  bool OnInitDialog();
  // The target's path once the dialog has started.
  std::string TargetPath() const;
  // Why the download failed (for the log), once the dialog ended with result 0.
  QString FailureText() const { return m_Failure; }

  // The held and total sizes as the window shows them: "% 5d KB" up to 1,024,000 bytes, else
  // "% 3.2f MB", joined as "%s/%s".
  static QString SizeText(uint64_t held, uint64_t total);

protected:
  // Escape and the close box: the worker is stopped and waited for, then the dialog ends
  // cancelled.
  void reject() override;

private:
  void OnCancelButton();
  void OnDownloadDone(int result);
  void OnDownloadPercent(int percent);
  void OnDownloadBytes(uint64_t held, uint64_t total);
  void StopWorker();

  QString m_Url;
  QString m_Failure;
  int *m_Result;
  bool m_Initialised = false;
  bool m_Ended = false;
  QProgressBar *m_Progress = nullptr;    // 1006
  QLabel *m_SizeText = nullptr;          // 1007
  QPushButton *m_CancelButton = nullptr; // 1009
  std::unique_ptr<rescueforge::DownloadJob> m_Job;
};

// The kit steps' downloads through this window (run modally on the calling thread, which must
// be the window's thread), with `options` for the engine.
rescueforge::DownloadRunner DownloadWindowRunner(rescueforge::DownloadOptions options = {});

// The old kits' licence step through the licence window (run modally on the calling thread,
// which must be the window's thread): true when the user agreed to the file's terms.
std::function<bool(const std::string &licence)> LicenceWindowRunner();

class CWaikEulaDlg : public QDialog {
  Q_OBJECT
public:
  explicit CWaikEulaDlg(QWidget *parent = nullptr);

  // The licence file (RTF), set before DoModal; a builder path.
  QString m_LicencePath;

  // kIdOk when the user agreed ("同意する"), kIdCancel otherwise.
  int DoModal();
  // Reads the licence file into control 1034; a missing or unreadable file leaves it empty.
  void OnInitDialog();
  QString LicenceText() const;

protected:
  void reject() override;

private:
  bool m_Initialised = false;
  QTextEdit *m_Text = nullptr; // 1034
};
