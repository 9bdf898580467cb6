// CScheduleCountDownDlg: the start dialog of a command-line copy. It names the source and
// target disks, warns what the copy deletes on the target and counts 30 seconds down; at the
// end of the count or on "開始(&S)" it runs the copy, "キャンセル" aborts it.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>

#include "duplora/copyrun/copy_run.h"

class QLabel;
class QLineEdit;
class QTimer;

// How the command-line copy ended; the program's exit code follows it.
enum class ScheduleCopyStatus {
  NotRun,             // the dialog has not run the copy (yet)
  Cancelled,          // "キャンセル" before the copy
  RefusedInPe,        // the Windows PE build does not run command-line copies
  SettingsUnreadable, // the copy-settings file could not be read
  IdentityRefused,    // the disk identity check refused the copy
  PrepareFailed,      // the waiting note could not be made
  Completed,          // the copy ran and succeeded
  CopyFailed,         // the copy ran and did not succeed
};

// The steps of a command-line copy that the rest of the program provides. A missing check
// refuses the copy.
struct ScheduleCopySteps {
  // The copy-settings file named on the command line (settings-file mode).
  std::function<std::string()> settingsFilePath;
  // Reads the copy-settings file; 1 on success.
  std::function<int(const std::string &path)> inputConfigFile;
  // The disk identity check before an unattended copy; 1 lets the copy go on.
  std::function<int()> checkDiskIdBeforeCopy;
  // Runs the copy from source to target and answers its result. Unset: StartCopyJob with a
  // progress window as the run's host.
  std::function<CopyRunResult(int source, int target)> startCopyJob;
};
void SetScheduleCopySteps(const ScheduleCopySteps &steps);
ScheduleCopySteps GetScheduleCopySteps();

class CScheduleCountDownDlg : public QDialog {
  Q_OBJECT
public:
  explicit CScheduleCountDownDlg(QWidget *parent = nullptr);

  // Runs the dialog: kIdOk after the run (or the refusal), kIdCancel when cancelled.
  int DoModal();

  // Fills the texts and starts timer 1 (one second, time scale applied).
  void OnInitDialog();
  // Timer 1: below 1 second left the timer stops and OnOK runs; otherwise static 1177 shows the
  // seconds left and they go down by one.
  void OnTimer(int id);
  // "開始(&S)" or the end of the count: log, RunScheduleCopy, end with OK.
  void OnOK();
  // "キャンセル", Esc or closing: log and end with Cancel; nothing runs.
  void OnCancel();
  // The copy: refused in the Windows PE build (logged and shown); otherwise the settings file
  // (settings-file mode), the waiting note, the identity check and the copy (which gives the
  // target its disk signature once every check passed).
  void RunScheduleCopy();
  // The Windows PE build's refusal of a command-line copy: logged, shown, m_Status set. Whether
  // it refused.
  bool RefuseInPe();

  // "ディスク %d: %s" with the disk's model, or "(デバイス名を取得できません)" when the disk
  // model does not know the disk.
  static QString DiskText(int disk);
  // The disk's drive letters in partition order, each as "X: ".
  static QString DriveLettersOf(int disk);
  // Static 1178's text for those letters.
  static QString DeletionWarning(const QString &letters);
  // Static 1177's text.
  static QString RemainingText(int seconds);

  int m_SecondsLeft = 30;
  ScheduleCopyStatus m_Status = ScheduleCopyStatus::NotRun;
  CopyRunResult m_CopyResult; // of the copy, when it ran

protected:
  // Esc and the close box: OnCancel.
  void reject() override;

private:
  void endWith(int result);

  QLineEdit *m_Source = nullptr; // 1176
  QLineEdit *m_Target = nullptr; // 1134
  QLabel *m_Remaining = nullptr; // 1177
  QLabel *m_Warning = nullptr;   // 1178
  QTimer *m_Timer = nullptr;
  bool m_Ended = false;
};
