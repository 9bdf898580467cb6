// The launcher's main window CToolDeckDlg (one launcher file at a time: toolbar, logo, category
// column, tool buttons, footer and the menus), its about box CAboutDlg and its tooltip window
// CDialogMsg.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <filesystem>
#include <functional>
#include <vector>

#include "tools/tooldeck/launcher_commands.h"
#include "tools/tooldeck/launcher_files.h"

class QLabel;
class QMenu;
class QMenuBar;
class QAction;
class QFrame;
class QPlainTextEdit;
class QToolButton;
class CCategoryView;
class CLauncherBtnView;

// Command ids of the main window's menu.
namespace tooldeck_cmd {
inline constexpr int kExit = 32771;
inline constexpr int kViewHeader = 32788;
inline constexpr int kViewTooltip = 32790;
inline constexpr int kFontSmall = 32794;
inline constexpr int kFontMedium = 32798;
inline constexpr int kFontLarge = 32796;
} // namespace tooldeck_cmd

// The about box's access sequence: up, up, down, down, left, right, left, right, B, A.
inline constexpr std::array<int, 10> kAboutAccessKeys = {0x26, 0x26, 0x28, 0x28, 0x25,
                                                         0x27, 0x25, 0x27, 0x42, 0x41};

class CDialogMsg : public QDialog {
  Q_OBJECT
public:
  explicit CDialogMsg(QWidget *parent = nullptr);
  // Changes the text only when it differs.
  void SetText(const QString &text);
  QString text() const;
  void SetFontHeight(int pixels);
  // Called when the user closes the window (flag off, `ShowTooltip` 0).
  std::function<void()> onUserClose;

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  QLabel *static_;
};

// "CmdPrompt" and the about box's key sequence: a terminal, the first found of the Linux
// terminals; says so when there is none. Answers whether one started.
bool OpenCommandPrompt();

class CAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CAboutDlg(const std::filesystem::path &programFolder, QWidget *parent = nullptr);
  // One key press of the access sequence (a virtual-key code).
  void OnKey(int virtualKey);
  int promptsOpened = 0;

protected:
  void keyPressEvent(QKeyEvent *event) override;

private:
  AccessKeySequence keys_{kAboutAccessKeys};
};

class CToolDeckDlg : public QDialog {
  Q_OBJECT
public:
  // `argument`: the first command-line argument (empty when none).
  CToolDeckDlg(std::filesystem::path programFolder, std::string argument,
               QWidget *parent = nullptr);
  ~CToolDeckDlg() override;

  // Finds the launcher files, fills the launcher menu and toolbar, shows the chosen file.
  void LoadLauncherFiles(const std::string &argument);
  void SelectLauncher(int32_t id);
  void ShowLauncherFile(const std::filesystem::path &path);
  void BuildMenuMap();
  // Chooses a category (its slot), as a click on its button does.
  void ChooseCategory(int slot);
  // What a tool button (or its menu-map item) does.
  void RunButtonCommand(int32_t id);
  // A resolution item: the boot media's set-up program with the display answer file of that
  // size when both are there, else the X server's size change (xrandr -s), else a message why
  // it cannot be changed.
  void SetDisplayResolution(int width, int height);
  void OnCommand(int id);
  // Exit: asks first; on yes starts the restart command and closes. Answers whether it closed.
  bool OnExit();
  void OnHelp();
  void ShowAbout();
  // "InfInstall" with a chosen INF file: the driver loader with the file, then its waits with the
  // window painting; a computer without the driver loader says why no driver can be added.
  void InstallDriverFromInf(const std::filesystem::path &inf);
  // Waits `ms` (scaled by the machine's time) with the window painting but disabled.
  void WaitKeepingWindow(int ms);
  // Brings the window back (a second start asked for it).
  void ShowFromSecondStart();

  const std::vector<LauncherFileEntry> &files() const { return files_; }
  const LauncherTables &tables() const { return tables_; }
  int32_t shownFile() const { return shown_; }
  int chosenCategory() const { return chosenCategory_; }
  bool headerShown() const { return header_; }
  bool tooltipFlag() const { return tooltipFlag_; }
  CCategoryView *categoryView() const { return categoryView_; }
  CLauncherBtnView *buttonView() const { return buttonView_; }
  CDialogMsg *tooltipWindow() const { return tooltip_; }
  QAction *action(int id) const;
  QMenu *menuMap() const { return mapMenu_; }
  QSize clientSizeForFile() const { return clientSize_; }

  // How modal windows of the built-in commands run; tests replace it to drive them.
  std::function<int(QDialog &)> runModal;
  // Picks the INF file of "InfInstall" (an open-file dialog by default); empty: cancelled.
  std::function<std::filesystem::path()> pickInf;

protected:
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;

private:
  void BuildMenu();
  void RefreshChecks();
  void PlaceViews();
  void PlaceTooltipWindow();
  int RunModal(QDialog &dialog);

  std::filesystem::path programFolder_;
  std::vector<LauncherFileEntry> files_;
  std::vector<QToolButton *> toolbar_;
  LauncherTables tables_;
  int32_t shown_ = 0;
  bool header_ = true;
  bool tooltipFlag_ = true;
  bool closing_ = false;
  int chosenCategory_ = 0;
  QSize clientSize_;
  QPixmap logo_, footer_;
  int logoWidth_ = 682, logoHeight_ = 100, footerHeight_ = 25;
  IpSettings ipSettings_;

  QMenuBar *menuBar_;
  QMenu *launcherMenu_, *viewMenu_, *mapMenu_, *helpMenu_;
  QAction *exitAction_;
  QWidget *client_;
  QLabel *logoStatic_, *footerStatic_;
  QFrame *line_;
  CCategoryView *categoryView_ = nullptr;
  CLauncherBtnView *buttonView_ = nullptr;
  CDialogMsg *tooltip_ = nullptr;
};
