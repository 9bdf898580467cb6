// CDuploraDlg: the first page of the copy wizard. The user picks a source disk in the left list
// and a target disk in the right one; Next checks that the pair can be copied, writes the
// choice into the program-wide disk numbers and the copy options, gives the letterless data
// partitions of a GPT source temporary drive letters, and moves the wizard on (to the copy-mode
// page when the check box is ticked, else to the layout page).
//
// Its decisions are plain methods that tests call without drawing (OnSourceDiskSelected,
// OnTargetDiskSelected, OnWizardNext and the checks); the two disk lists are CSourceView and
// CTargetView.
#pragma once

#include <QColor>

#include "duplora/app/ui/wizard_page.h"

class CBitmapStatic;
class CSourceView;
class CTargetView;
class QCheckBox;
class QLabel;
class QPushButton;

// Page states given to SetWizardButtons: Back hidden and Next disabled, or Next enabled.
inline constexpr unsigned kFirstPageIncomplete = 7;
inline constexpr unsigned kFirstPageReady = 1;

class CDuploraDlg : public CWizardPage {
  Q_OBJECT
public:
  explicit CDuploraDlg(QWidget *parent = nullptr);
  ~CDuploraDlg() override;

  // The check box "オプションの設定画面を表示する(&D)" (1054) as last clicked: 1 shows the
  // copy-mode page after this one, 0 goes straight to the layout page.
  int GetShowOptionPage() const { return m_ShowOptionPage; }

  // ---- The wizard's calls ----
  // Sets the buttons for the page state; in the Windows build, the first time, selects the
  // disk of the running Windows as source. 1.
  int OnSetActive() override;
  // Checks the pair and moves the wizard (see the file comment). Always -1: the page moves the
  // sheet itself, or stays after a refusal.
  long OnWizardNext() override;
  // The quit question; 0 keeps the wizard open.
  int OnQueryCancel() override;

  // ---- The views' calls ----
  void OnSourceDiskSelected(int disk);
  void OnTargetDiskSelected(int disk);
  // Check box 1054 clicked.
  void OnShowOptionsClicked();

  // ---- Steps of Next (each shows its own message and answers FALSE to stay) ----
  int CheckSelectedDisks();
  int CheckDynamicSourceDisk();
  // A warning only.
  int WarnBitLockerDrives();
  // Gives letters to the GPT source's basic data partitions that carry the no-default-letter
  // attribute and have none, with DiskPart, then rebuilds the disk model. FALSE when the source
  // cannot be read or is not GPT.
  int AssignTemporaryLetters();

  int m_SourceDisk = -1;
  int m_TargetDisk = -1;
  unsigned m_ButtonState = kFirstPageIncomplete;
  // The page's help topic: 1000 when the copy replaces the target's layout, else 1010.
  int m_HelpContextId = 1010;

  CSourceView *SourceView() const { return m_SourceView; }
  CTargetView *TargetView() const { return m_TargetView; }

protected:
  void keyPressEvent(QKeyEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

private:
  void OnInitDialog();
  void CreateDiskViews();

  int m_ShowOptionPage = 0;
  int m_SystemDiskPreselected = 0;
  CBitmapStatic *m_Banner = nullptr;  // 1009
  QLabel *m_Title = nullptr;          // 1129
  QCheckBox *m_ShowOptions = nullptr; // 1054
  CSourceView *m_SourceView = nullptr;
  CTargetView *m_TargetView = nullptr;
  QColor m_BannerEdge; // continues the banner's band to the page's right edge
};
