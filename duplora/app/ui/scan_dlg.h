// CScanDlg: the disk check dialog of the source drives. One object serves the whole process; it
// is made before the program starts and has no window of its own. When the disk check of some
// source drives failed to run or found errors, it offers to restart the computer and check them
// again at the next start.
#pragma once

#include <functional>
#include <string>

class CDiskReCheck;
class QWidget;

class CScanDlg {
public:
  explicit CScanDlg(QWidget *parent = nullptr) : m_Parent(parent) {}

  // `letters`: the source drives whose disk check did not go well, one letter each;
  // `foundErrors`: the check ran on each and found errors (string 61256), otherwise it could not
  // run on some or found errors (string 111). The Windows build asks with CDiskReCheck, the
  // Windows PE build with a Yes/No box. On yes: a disk check of each drive at the next start
  // (the thorough "/R" check when the prompt's box was ticked), the temporary drive letters
  // taken away, and the restart requested. 1 when the restart was requested; 0 when the program
  // goes on without a check (also when no drive is named, or no check could be recorded).
  int OfferRecheck(const std::string &letters, bool foundErrors);

  // The drive letters of the last offer as the prompt names them ("C: D:").
  const std::string &DriveList() const { return m_DriveList; }

  // Hook for tests: sees the Windows build's prompt before it runs (a person ticking its box).
  std::function<void(CDiskReCheck &)> onPrompt;

private:
  QWidget *m_Parent;
  std::string m_DriveList;
};

// The process-wide disk check dialog.
extern CScanDlg g_ScanDlg;
