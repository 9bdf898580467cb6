// CRescueForgeREDlg: the recovery-environment mode's window (template 213). It shows the state
// of this computer's recovery boot entry, decides what Start does (a build, a boot setting
// alone, or a refusal), runs the build on its worker and ends itself when the build ends.
// RecoveryDlgModel holds that logic without drawing; the window only shows the model.
#pragma once

#include <QDialog>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rescueforge/builder/recovery_boot.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QPlainTextEdit;

// What the model runs outside itself; each defaults to the real operation (the build: the
// WIM mount driver's path set, WinREMaker, the path restored).
struct RecoveryDlgActions {
  std::function<int()> status;               // GetWinREStatus for the record and product
  std::function<uint64_t()> bootMenuTimeout; // GetBootMenuTimeout
  std::function<bool(const std::vector<std::string> &args, uint32_t &exitCode)> bcdedit;
  std::function<bool()> writeRecord; // WriteRecoveryIni of the record
  // A line of the program's log with its level (1 information, 4 error); default: stderr.
  std::function<void(int level, const std::string &line)> log;
  // The build on the worker: status lines and the percentage go through the two reporters.
  std::function<bool(const std::function<void(const std::string &)> &status,
                     const std::function<void(int)> &progress)>
      build;
};

class RecoveryDlgModel {
public:
  // What Start, Exit or the automatic start asks of the window.
  enum class Outcome { Stay, EndOk, EndCancel, Build };

  struct Inputs {
    rescueforge::RecoverySettings settings;
    std::string productName;
    rescueforge::RecoveryRecord *record = nullptr; // the settings' recovery record
    std::string programFolder;                     // the running program's folder
  };
  RecoveryDlgModel(Inputs inputs, RecoveryDlgActions actions);

  // OnInitDialog: the product line, the once-only flag, the first status line or the boot
  // state. Answers whether the automatic start's timer is to run.
  bool Init();
  // Determines and shows the state, the timeout controls and the title.
  void ShowBootState();
  void AppendStatus(const std::string &text);

  // Start with the timeout field's text: the decision by mode and state.
  Outcome OnOK(const std::string &timeoutField);
  // Exit, the close box and Escape.
  Outcome OnCancel();
  // The timer's automatic start. The boot state is determined first, and the manual path's
  // refusals and questions are followed, so an automatic run never overwrites another
  // product's entry or a registered next start unasked.
  Outcome StartAutoBuild();
  // Marks the build as started (busy, buttons off); the window then starts the worker.
  void BeginBuild();
  // The worker's body: runs the build, clears the busy flag. The build's result.
  bool RunBuild(const std::function<void(const std::string &)> &status,
                const std::function<void(int)> &progress);
  // The end of a build (on the window's thread): its message unless AutoStart is set.
  Outcome EndBuild(bool result);

  // What the window shows.
  bool busy() const { return busy_.load(); }
  int state() const { return state_; }
  int onceOnly() const { return onceOnly_; }
  const std::string &statusText() const { return status_; }
  std::string title;
  bool productVisible = false;
  std::string productLine;
  bool timeoutVisible = false, timeoutEnabled = false;
  int timeoutValue = 30;
  bool buttonsEnabled = true;
  // Multi-boot: the timeout field's value when the build started, which the build sets.
  int buildTimeout = 0;

private:
  bool Bcdedit(const std::vector<std::string> &args, int line);
  void Log(int level, const std::string &line) const { act_.log(level, line); }
  Outcome DecideOnceOnly(bool automatic);
  Outcome DecideMultiBoot(const std::string &timeoutField, bool automatic);

  Inputs in_;
  RecoveryDlgActions act_;
  std::atomic<bool> busy_{false};
  int state_ = 0;
  int onceOnly_ = 1;
  std::string status_;
};

class CRescueForgeREDlg : public QDialog {
  Q_OBJECT
public:
  CRescueForgeREDlg(RecoveryDlgModel::Inputs inputs, RecoveryDlgActions actions = {},
                    QWidget *parent = nullptr);
  ~CRescueForgeREDlg() override;

  // kIdOk or kIdCancel, as the mode's exit code needs it.
  int DoModal();
  // OnInitDialog: the model's start shown; the automatic start's timer (500 ms) started.
  void OnInitDialog();
  RecoveryDlgModel &Model() { return m_Model; }
  // Start and the automatic start as the timer runs it (tests call them directly).
  void OnStart();
  void OnAutoStart();
  // Waits for a running worker (tests).
  void WaitForWorker();

protected:
  void reject() override;

private:
  void Show();
  void Apply(RecoveryDlgModel::Outcome outcome);
  void StartWorker();
  void OnBuildEnd(bool result);

  RecoveryDlgModel m_Model;
  bool m_Initialised = false;
  std::thread m_Worker;
  QLabel *m_Product = nullptr;          // 1013
  QPlainTextEdit *m_Status = nullptr;   // 1017
  QProgressBar *m_Progress = nullptr;   // 1018
  QLabel *m_TimeoutLabel = nullptr;     // 1019
  QSpinBox *m_Timeout = nullptr;        // 1015 with its spin (1016)
  QPushButton *m_StartButton = nullptr; // 1
  QPushButton *m_ExitButton = nullptr;  // 2
};

// The real build of the worker: the WIM mount driver's path set, WinREMaker with the mode's
// settings, the path restored.
bool RunRecoveryBuild(const std::string &programFolder,
                      const rescueforge::RecoverySettings &settings, const std::string &productName,
                      rescueforge::RecoveryRecord &record, int timeout,
                      const std::function<void(const std::string &)> &status,
                      const std::function<void(int)> &progress);
