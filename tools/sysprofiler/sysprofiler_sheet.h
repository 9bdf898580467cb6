// The support collector's windows: the tabbed sheet SysProfilerWizard with its menu, the five
// information pages, the tools page, the wait message window and the About box.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/sysprofiler/sysprofiler_info.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

// The modeless wait message window "コンピューター情報の取得".
class CMessageDlg : public QDialog {
  Q_OBJECT
public:
  explicit CMessageDlg(QWidget *parent = nullptr);
  void SetMessageText(const std::string &text);

private:
  QLabel *m_Text = nullptr;
};

// A page with one two-column list.
class CInfoListPage : public QWidget {
  Q_OBJECT
public:
  CInfoListPage(const char *listId, const char *first, int firstWidth, const char *second,
                int secondWidth, QWidget *parent = nullptr);
  void Fill(const std::vector<InfoRow> &rows);
  QTreeWidget *List() const { return m_List; }

protected:
  QTreeWidget *m_List = nullptr;
};

class CComputerInfo : public CInfoListPage {
  Q_OBJECT
public:
  explicit CComputerInfo(QWidget *parent = nullptr);
};
class CInstalledAppPage : public CInfoListPage {
  Q_OBJECT
public:
  explicit CInstalledAppPage(QWidget *parent = nullptr);
};
class CServiceList : public CInfoListPage {
  Q_OBJECT
public:
  explicit CServiceList(QWidget *parent = nullptr);
};

// The products of the family with their installation folders.
class CSorvaneSeries : public QWidget {
  Q_OBJECT
public:
  explicit CSorvaneSeries(QWidget *parent = nullptr);
  void Fill(const std::vector<SorvaneProductRecord> &products);
  void OnRowClicked(int row);
  void OnOpenFolder();
  std::function<bool(const std::string &)> openFolder;

private:
  std::vector<SorvaneProductRecord> m_Products;
  QTreeWidget *m_List = nullptr;
  QLineEdit *m_Folder = nullptr;
};

// The start-menu shortcuts, with check boxes and the copy to the desktop.
class CShortCutPage : public QWidget {
  Q_OBJECT
public:
  explicit CShortCutPage(QWidget *parent = nullptr);
  void Fill(const std::vector<ShortcutItem> &items);
  // Copies the checked shortcuts into the desktop folder: how many were copied.
  int CopyCheckedShortcutsToDesktop(const std::filesystem::path &desktop);

private:
  QTreeWidget *m_Tree = nullptr;
};

// The tools page: system tools, the UAC switch with its restart question, Boot.ini. The system
// tools open the Linux program that does the same job where this computer has one (disk
// management, the device list, a terminal in the system drive's folder, a text editor for
// Boot.ini, the user accounts), the registry view shows the suite's options key; a button whose
// job has no program here says so.
class CToolsDlg : public QWidget {
  Q_OBJECT
public:
  explicit CToolsDlg(QWidget *parent = nullptr);
  int UacState() const { return m_Uac; }
  void OnOpenTool(int id);
  void OnSwitchUac();
  void OnBootIni();
  // Starts a program with its arguments in a working folder (empty: the page's own); not waited
  // for (tests record it).
  std::function<bool(const std::string &, const std::vector<std::string> &,
                     const std::filesystem::path &)>
      startProgram;
  // How the registry view runs (exec); a test replaces it to look at the view.
  std::function<void(QDialog &)> runDialog;

private:
  // Starts the first program found for `job` with `extra` after its own arguments; says so when
  // there is none. `what` names the tool for the message.
  void OpenCounterpart(int job, const char *what, const std::vector<std::string> &extra = {},
                       const std::filesystem::path &workingDir = {});
  int m_Uac = 0;
};

// The registry view of the options: the suite's key under HKLM "SOFTWARE\Pellucor" with its
// subkeys and values as registry-editor text, read only.
class CRegistryViewDlg : public QDialog {
  Q_OBJECT
public:
  explicit CRegistryViewDlg(QWidget *parent = nullptr);
};

class SysProfilerWizard : public QDialog {
  Q_OBJECT
public:
  // output: empty for an interactive run; program_folder: where "SysProfiler.ini" lies.
  SysProfilerWizard(std::string output, std::filesystem::path program_folder,
                    QWidget *parent = nullptr);

  void OnExit();
  void OnScreenshot();
  void OnSaveReport();
  void OnCollectLogs();
  void OnAbout();
  // The unattended work of timers 2 and 3.
  void OnTimer(int id);

  bool WriteInfoReport(const std::string &path, int unattended);
  CollectResult CollectLogs(const std::string &zip, int unattended);

  const SysProfilerPages &Pages() const { return m_Pages; }
  QTabWidget *Tabs() const { return m_Tabs; }
  CToolsDlg *ToolsPage() const { return m_Tools; }
  CSorvaneSeries *ProductsPage() const { return m_Products; }

  // Hooks for the modal windows: the file chooser (filter text) and each dialog run.
  std::function<std::string(QWidget *, const std::string &filter)> chooseFile;
  std::function<void(QDialog &)> runDialog;
  // The screenshot's two outside steps: the picture of the whole screen (a null pixmap when
  // the screen cannot be read) and the start of the paint program.
  std::function<QPixmap()> grabScreen;
  std::function<bool(const std::string &, const std::vector<std::string> &)> startProgram;
  // The paint programs that stand for the system's Paint, tried in order: the first one found
  // (in the program folder or on PATH) is started with the screenshot's picture file as its
  // one argument.
  std::vector<std::string> paintPrograms{"kolourpaint", "pinta", "drawing", "gimp"};

private:
  std::string m_Output;
  std::filesystem::path m_ProgramFolder;
  SysProfilerPages m_Pages;
  QTabWidget *m_Tabs = nullptr;
  CSorvaneSeries *m_Products = nullptr;
  CToolsDlg *m_Tools = nullptr;
};

class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(QWidget *parent = nullptr);
};

// Draws the program's icon (resource 138).
QIcon SysProfilerIcon();
