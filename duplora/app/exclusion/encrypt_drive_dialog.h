// CEncryptDriveDialog (dialog 1002): encrypts, with the platform's file encryption, the files
// and folders of a copied system drive, leaving out what the exclusion section of
// "EncryptList.dat" beside the program names and adding what its must section names. The
// window shows the current path and a bar, and can be stopped between two files.
//
// The platform here offers no Windows file encryption (no encrypting file system on the
// volumes the suite mounts), so the encryption step of every file reports "not available";
// the dialog says so plainly and ends with Cancel instead of reporting an encrypted drive.
#pragma once

#include <QDialog>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class CTextProgressCtrl;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The two sections of "EncryptList.dat".
struct EncryptList {
  std::vector<std::string> Exclusions; // upper-case suffixes (a leading "*" dropped)
  std::vector<std::string> Musts;      // paths as written (expanded)
};

// Reads the list file: "[Must Files]" and "[Exclude Files]" start their sections, lines before
// either header are ignored, the first empty line ends the reading. A line beginning with "%"
// is "%NAME%rest": the environment value of NAME with its first character replaced by
// `letter`, then the rest. False when the file cannot be read.
bool ReadEncryptList(const std::filesystem::path &file, char letter, EncryptList &out);
// Whether a path, upper-cased, ends with one of the (upper-case) exclusions.
bool IsEncryptionExcluded(const std::string &path, const std::vector<std::string> &exclusions);

// What the platform offers for file encryption: answers false (and the reason) when the
// platform has no file encryption, as here.
bool FileEncryptionAvailable(std::string *why = nullptr);

class CEncryptDriveDialog : public QDialog {
  Q_OBJECT
public:
  explicit CEncryptDriveDialog(QWidget *parent = nullptr);

  // Set by the opener: the letter of the copied system drive.
  char m_DriveLetter = 'C';

  // kIdOk when the encryption ran to its end or was stopped; kIdCancel when it failed.
  int DoModal();
  void OnInitDialog();
  // Timer 1: runs the job; answers the dialog's result.
  int OnTimer(int id);
  // The cancel button: asks, and on Yes stops the job before its next file.
  void OnCancel();

  // The job for the drive: builds the file list and encrypts it. False when the list file is
  // missing or the platform cannot encrypt.
  bool RunEncryptionJob(char letter);
  // The list the job built (upper-case paths).
  const std::vector<std::string> &FileList() const { return m_FileList; }
  int ProgressPos() const;
  // Encrypts one path; by default the platform's (which has none here). Tests may replace it.
  std::function<bool(const std::string &)> m_EncryptFile;
  std::atomic<int> m_Stop{0};

  static const char *FailureText();
  static const char *UnavailableText();
  // Whether the last job failed because the platform cannot encrypt.
  bool Unavailable() const { return m_Unavailable; }

protected:
  void reject() override;

private:
  void walk(const std::string &folder, const std::vector<std::string> &exclusions);
  void addBelow(const std::string &folder);
  void addUnique(const std::string &path);

  std::vector<std::string> m_FileList;
  bool m_Unavailable = false;
  QPlainTextEdit *m_Path = nullptr;        // 1018
  CTextProgressCtrl *m_Progress = nullptr; // 1020
  QPushButton *m_Cancel = nullptr;         // 1023
  QTimer *m_Timer = nullptr;
};
