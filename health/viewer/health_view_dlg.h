// The viewer's main window CHealthViewDlg: the drive list, the selected drive's temperature,
// hours, health and attribute table, the log box, the refresh timer, the text report, the
// start-up registration, the settings and graph commands, and the tray icon it lives on in
// when closed. What it shows comes from HealthViewModel; this class only presents it.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QIcon>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "health/viewer/health_evaluation.h"
#include "platform/clock.h"
#include "platform/sync.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTreeWidget;
class QWidget;
class CTrayIcon;

// The drive list: items with icons; icon-size mode 1 gives large icons.
class CDriveComboBoxEx : public QComboBox {
  Q_OBJECT
public:
  explicit CDriveComboBoxEx(QWidget *parent = nullptr);
  // A drive entry ("ディスク ...") gets a fixed drive's icon and the first text; anything else
  // is a path whose icon is asked and shows the second text. 1 when appended, 0 without icon.
  int AddDriveItem(const std::string &first, const std::string &second);
  int m_IconSizeMode = 0;
};

// The names of the objects by which a second start reaches the running window: restore and
// show it, or end the program. They exist while the main window does.
inline constexpr const char *kViewerRestoreEvent = "HealthView.Restore";
inline constexpr const char *kViewerEndEvent = "HealthView.End";

// The proposed report name: "HealthView_<maker>-<model>" (or "HealthView") with the characters
// a file name cannot hold replaced by blanks.
std::string ProposedReportName(const std::string &maker, const std::string &model);
// The text report of the drive table in the list's order, UTF-8 with CR LF line ends.
std::string HealthReportText(const HealthViewModel &model, const std::string &maker,
                             const std::string &computer_model, const plat::SystemTime &now);
// Writes the report as CP932 when the chosen name's extension is "txt" in any case: whether
// a file was written.
bool WriteHealthReport(const std::filesystem::path &file, const std::string &text);

class CHealthViewDlg : public QDialog {
  Q_OBJECT
public:
  // data_folder: empty for the default data folder; program_path: the viewer's program file.
  CHealthViewDlg(std::filesystem::path data_folder, bool start_minimised,
                 std::filesystem::path program_path, QWidget *parent = nullptr);
  ~CHealthViewDlg() override;

  // The commands of the menus, the tray and the timers.
  void OnSaveReport();       // 32788
  void OnHide();             // 32772 and Escape
  void OnRefresh();          // 32773
  void OnTemperatureGraph(); // 32784
  void OnToggleDetail();     // 32782
  void OnEvaluateSettings(); // 32791
  void OnUpdateSettings();   // 32776
  void OnStartupEntry();     // 32793
  void OnAbout();            // 32786
  void OnShowWindow();       // 32780, WM_APP of a second start
  void OnExitApp();          // 32778, the close request of a "DISABLE" start
  void OnRefreshTimer();     // timer 0
  void OnDriveSelected(int index);
  // Looks at the hand-over events of a second start.
  void PollHandOver();

  HealthViewModel &Model() { return *m_Model; }
  ViewerFiles &Files() { return *m_Files; }
  CTrayIcon *Tray() const { return m_Tray; }
  const QTimer &RefreshTimer() const { return m_RefreshTimer; }
  int RefreshInterval() const { return m_Interval; }
  bool DetailShown() const { return m_Detail; }
  QAction *Action(int id) const;
  // Runs the enable and check rules of the menu items (menu-popup initialisation).
  void UpdateMenuStates();

  // Hooks that stand for the modal windows the commands open; tests replace them.
  std::function<std::string(QWidget *, const std::string &proposed)> chooseReportFile;
  std::function<void(QDialog &)> runDialog;

  void reject() override; // Escape hides

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void BuildWindow();
  void ShowSelectedDrive();
  void UpdateTrayTip();
  void ApplyDetail(bool show);
  void StartRefreshTimer();

  std::unique_ptr<ViewerFiles> m_Files;
  std::unique_ptr<HealthViewModel> m_Model;
  std::filesystem::path m_ProgramPath;
  bool m_StartMinimised;
  bool m_Detail = true;
  bool m_Ending = false;
  int m_Interval = 5;
  std::string m_Maker, m_ComputerModel;
  QTimer m_RefreshTimer;
  QTimer m_HandOverTimer;
  plat::NamedEvent m_RestoreEvent, m_EndEvent;
  QIcon m_MainIcon;

  CDriveComboBoxEx *m_Drives = nullptr;
  QLabel *m_Temperature = nullptr;
  QLabel *m_Hours = nullptr;
  QLabel *m_Updated = nullptr;
  QLabel *m_Health = nullptr;
  QLabel *m_Percent = nullptr;
  QLabel *m_NoTray = nullptr;
  QPlainTextEdit *m_Log = nullptr;
  QWidget *m_ListArea = nullptr;
  QTreeWidget *m_List = nullptr;
  QMenu *m_ViewMenu = nullptr;
  QMenu *m_SettingsMenu = nullptr;
  CTrayIcon *m_Tray = nullptr;
};

// "HealthView のバージョン情報".
class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(QWidget *parent = nullptr);
};
