// The boot-media maker's windows: the sheet with its one page (kit state, method, target,
// drivers, options and the start button) and the build progress window. The build runs on a
// worker thread; its reports reach the window through queued calls; a stop asks first, cancels
// the worker, waits for it and only then cleans up.
#pragma once

#include <QDialog>
#include <QWidget>
#include <atomic>
#include <memory>
#include <thread>

#include "rescueforge/app/build_report.h"
#include "rescueforge/app/main_page_model.h"
#include "rescueforge/app/start_build.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTextBrowser;
class CProgressScrean;

// The main page (dialog 102) over its model.
class CRescueForgeDlg : public QWidget {
  Q_OBJECT
public:
  CRescueForgeDlg(RescueForgeModel &model, QWidget *parent = nullptr);
  // Shows the model's state in the controls.
  void Refresh();
  RescueForgeModel &model() { return model_; }

private:
  RescueForgeModel &model_;
  QLabel *productLabel_ = nullptr, *reStatus_ = nullptr, *kitStatus_ = nullptr;
  QRadioButton *recovery_ = nullptr, *kit_ = nullptr, *iso_ = nullptr;
  QLineEdit *isoPath_ = nullptr;
  QPushButton *chooseIso_ = nullptr, *addDriver_ = nullptr, *removeDriver_ = nullptr;
  QComboBox *targets_ = nullptr;
  QCheckBox *single_ = nullptr, *smb1_ = nullptr, *keepKit_ = nullptr, *addDrivers_ = nullptr;
  QListWidget *drivers_ = nullptr;
  bool refreshing_ = false;
};

// The sheet: the page and the start and cancel buttons.
class CMainSheetDlg : public QDialog {
  Q_OBJECT
public:
  CMainSheetDlg(RescueForgeModel &model, StartBuildHooks hooks, QWidget *parent = nullptr);
  ~CMainSheetDlg() override;
  // The start button: 500 ms later the start command runs; a started build hides the sheet
  // and opens the progress window.
  void OnWizardFinish();
  void StartNow();
  // The worker's end: the work folders go, the progress window closes, the sheet ends.
  void OnWorkEnd();
  // The help request (F1; the sheet shows no help button): the settings' HelpFile in the
  // program's folder at topic HelpId. Nothing without a HelpFile, under Windows PE or when the
  // file is missing (null then).
  QTextBrowser *HtmlHelp();
  CRescueForgeDlg *page() { return page_; }
  CProgressScrean *progress() { return progress_.get(); }

protected:
  void reject() override;

private:
  RescueForgeModel &model_;
  StartBuildHooks hooks_;
  CRescueForgeDlg *page_ = nullptr;
  QPushButton *start_ = nullptr, *cancel_ = nullptr;
  std::unique_ptr<CProgressScrean> progress_;
};

// The build progress window (dialog 246).
class CProgressScrean : public QDialog, public BuildReportSink {
  Q_OBJECT
public:
  CProgressScrean(CMainSheet &job, std::function<void()> workEnd, QWidget *parent = nullptr);
  ~CProgressScrean() override;
  // Starts the worker (the window's initialisation).
  void StartWorker();
  // The close request: asks while the build runs; Yes cancels the worker, waits for it, cleans
  // up and ends the build as stopped.
  void StopBuild();
  // Waits for the worker to end, keeping the window's events going meanwhile.
  void WaitForWorker();
  bool workerRunning() const { return running_.load(); }
  // Whether a stop is under way: its wait keeps events going, so the build's end can arrive
  // inside it. Whoever owns the window must not end it then, but call EndAfterStop.
  bool stopping() const { return stopping_ > 0; }
  // Has the end handler called again once the stop under way has returned.
  void EndAfterStop() { endAfterStop_ = true; }

  // BuildReportSink, called on the worker thread.
  void StepText(const std::string &text, bool lineBreak) override;
  void StagePosition(int stage, int position) override;

  // What the messages do on the window's thread.
  void AppendStep(const QString &text, bool lineBreak);
  void SetStage(int stage, int position);
  QString stepText() const { return stepText_; }

signals:
  void stepPosted(const QString &text, bool lineBreak);
  void stagePosted(int stage, int position);

protected:
  void closeEvent(QCloseEvent *event) override;
  void reject() override;

private:
  QProgressBar *Bar(int stage) const;
  CMainSheet &job_;
  std::function<void()> workEnd_;
  QString stepText_;
  QPlainTextEdit *log_ = nullptr;
  QProgressBar *download_ = nullptr, *install_ = nullptr, *customize_ = nullptr, *media_ = nullptr,
               *uninstall_ = nullptr;
  std::thread worker_;
  std::atomic<bool> running_{false};
  int stopping_ = 0;
  bool endAfterStop_ = false;
};
