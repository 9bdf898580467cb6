// DiscBlanker's windows: the drive choice, the erase method and the progress window. The
// erase runs on a worker thread; OpticalWriter's progress reports and the worker's end reach
// the progress window only through queued calls, and the window does not close before the
// worker has ended.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <thread>

class QComboBox;
class QLabel;
class QProgressBar;
class QRadioButton;

// The drive choice. Initialises OpticalWriter and lists its recorders.
class CDeviceInfo : public QDialog {
  Q_OBJECT
public:
  explicit CDeviceInfo(QWidget *parent = nullptr);
  // OK: the selected drive must hold a medium that can be queried.
  void OnSelectDrive();
  char16_t DriveLetter() const { return m_Letter; }

private:
  QComboBox *m_Drives = nullptr;
  char16_t m_Letter = 0;
};

// The erase method for one drive; quick erase is the default.
class CDiscBlankerDlg : public QDialog {
  Q_OBJECT
public:
  explicit CDiscBlankerDlg(char16_t letter, QWidget *parent = nullptr);
  ~CDiscBlankerDlg() override;
  void OnStartErase();

private:
  char16_t m_Letter;
  QRadioButton *m_Full = nullptr;
  QRadioButton *m_Quick = nullptr;
};

// The progress of one erase; it cannot be cancelled and closes itself when the erase ends.
class CDiscBlankering : public QDialog {
  Q_OBJECT
public:
  CDiscBlankering(char16_t letter, bool fullErase, QWidget *parent = nullptr);
  ~CDiscBlankering() override;
  // Starts the worker (on opening).
  void Start();
  void OnEraseProgress(int32_t elapsed, int32_t total);
  bool EraseSucceeded() const { return m_Succeeded; }

protected:
  void reject() override; // Esc and the close box: only once the worker has ended
  void closeEvent(QCloseEvent *event) override;

private:
  void OnWorkerEnded();

  char16_t m_Letter;
  bool m_Full;
  std::atomic<int32_t> m_CloseAllowed{0};
  bool m_Succeeded = false;
  int32_t m_LastTotal = 0;
  std::thread m_Worker;
  QLabel *m_Method = nullptr;
  QLabel *m_Percent = nullptr;
  QProgressBar *m_Bar = nullptr;
};

class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(QWidget *parent = nullptr);
};
