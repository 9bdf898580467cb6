// The repair wizard's windows: the sheet CWizardDlg with its selection record, the busy window
// CDialogMsg, the disk page CSelectHardDiskPage with CSelectOSDlg, the driver page
// CSelectQMXFile and the last page CFinish. They show the page models' states and forward
// clicks to them; the repair run itself runs on a worker thread behind the busy window.
#pragma once

#include <QDialog>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "duplora/app/ui/wizard_page.h"
#include "tools/bootmender/wizard_models.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QTreeWidget;
class CBitmapStatic;

// 137: the busy window during the repair run.
inline constexpr const char *kTextApplyingDrivers =
    "デバイスドライバを適用中です。しばらくお待ちください...";
inline constexpr const char *kPageCaption = "環境修復ツール";
inline constexpr const char *kPageTitle = "●環境修復ツール";
// The help file beside the program and the help topics of the three pages (disk, driver, last).
inline constexpr const char *kHelpFileName = "環境修復ツールのヘルプ.chm";
inline constexpr int kFirstHelpContext = 20000;

// The help file of a program in `programFolder`.
std::filesystem::path BootMenderHelpFile(const std::filesystem::path &programFolder);

// The busy window: caption "BootMender", one text (control 1001).
class CDialogMsg : public QDialog {
  Q_OBJECT
public:
  explicit CDialogMsg(const QString &text, QWidget *parent = nullptr);
  void SetText(const QString &text);

private:
  QLabel *m_Text;
};

// Runs `work` on a worker thread while the busy window shows `text` and `blocked` takes no
// input; answers once the work has ended. `work` must not touch a widget.
void RunBehindBusyWindow(const char *text, QWidget *blocked, const std::function<void()> &work);

class CWizardDlg;

// The choice of the installation's generation when its registry does not tell.
class CSelectOSDlg : public QDialog {
  Q_OBJECT
public:
  explicit CSelectOSDlg(QWidget *parent = nullptr);
  int m_nOSType = 1;
  // The radio of the generation code checked, as its click does.
  void Choose(int generation);
};

class CSelectHardDiskPage : public CWizardPage {
  Q_OBJECT
public:
  CSelectHardDiskPage(CWizardDlg *sheet, bool autoMode);
  int OnSetActive() override;
  long OnWizardNext() override;
  int OnQueryCancel() override { return 1; }

  DiskPageModel &Model() { return m_Model; }
  // Shows the model's state in the controls.
  void ShowState();
  // How the generation is asked when it cannot be read; tests may answer it themselves
  // (0 for Cancel).
  std::function<int()> m_AskGeneration;

private:
  void OpenOnce();
  CWizardDlg *m_Sheet;
  bool m_AutoMode;
  bool m_Opened = false;
  bool m_TimerArmed = false;
  bool m_Updating = false;
  DiskPageModel m_Model;
  QComboBox *m_Disk, *m_Volume;
  QLineEdit *m_ModelText, *m_Size, *m_OsName, *m_Controller;
};

class CSelectQMXFile : public CWizardPage {
  Q_OBJECT
public:
  CSelectQMXFile(CWizardDlg *sheet, bool autoMode);
  int OnSetActive() override;
  long OnWizardNext() override;
  int OnQueryCancel() override { return 1; }

  // Adds a chosen INF file to the list, as the add button's file dialog does.
  void AddInf(const std::string &path);
  const DriverPageModel &Model() const { return m_Model; }
  // How the add button picks a file; tests may answer it themselves (empty for Cancel).
  std::function<std::string()> m_PickInf;

private:
  void OnAdd();
  CWizardDlg *m_Sheet;
  bool m_AutoMode;
  bool m_Opened = false;
  bool m_TimerArmed = false;
  DriverPageModel m_Model;
  QTreeWidget *m_List;
};

class CFinish : public CWizardPage {
  Q_OBJECT
public:
  explicit CFinish(CWizardDlg *sheet);
  int OnSetActive() override;
  // The per-driver results of the run, shown below the message.
  void SetDriverResults(const std::vector<DriverAddition> &drivers);

private:
  CWizardDlg *m_Sheet;
  QListWidget *m_Results;
  QLabel *m_ResultsTitle;
};

class CWizardDlg : public CWizardSheet {
  Q_OBJECT
public:
  explicit CWizardDlg(bool autoMode, QWidget *parent = nullptr);
  ~CWizardDlg() override;

  void GoBack() override;
  void GoNext() override;
  // Bits: 1 Back enabled, 2 Next enabled, 4 Finish shown (Back, Next and Cancel then hidden),
  // 8 Back hidden.
  void ApplyButtonState(unsigned state) override;
  int GetActiveIndex() const override { return m_Active; }
  bool SetActivePage(int index) override;
  void SetNextEnabled(bool enabled);

  // The selection record the pages fill.
  int m_nOSType = -1;
  int m_nDiskNumber = -1;
  char m_chDrive = 0;
  bool m_bGptDisk = false;
  bool m_bAutoMode = false;

  CSelectHardDiskPage *m_DiskPage;
  CSelectQMXFile *m_DriverPage;
  CFinish *m_FinishPage;

  // The folder the program runs from, where its help file lies.
  std::filesystem::path m_ProgramFolder;
  // The help topic of page `index`: 20000, 20001, 20002; 0 for no page.
  static int HelpContextOfPage(int index);
  // The help request (F1): the help file's topic of the active page in a help window; null when
  // no page is active or the help file is missing.
  QTextBrowser *OnHelp();

  // The sheet's buttons, as a click on them.
  void PressBack();
  void PressNext();
  void PressFinish();
  void PressCancel();

protected:
  void reject() override { PressCancel(); }

private:
  std::vector<CWizardPage *> m_Pages;
  QStackedWidget *m_Stack;
  QPushButton *m_Back, *m_Next, *m_Finish, *m_Cancel;
  int m_Active = -1;
};

// A page's heading and banner, shared by the three pages.
QWidget *MakePageHeader(QWidget *page);
