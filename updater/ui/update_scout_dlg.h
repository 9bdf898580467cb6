// The update checker's windows: the update dialog CUpdateScoutDlg (query again, download,
// verify and start the updater; not today; update information; close after a question), its
// about box, the end dialog CEndDlg, and the application that shows them.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "tools/common/work_pace.h"
#include "updater/scout_app.h"
#include "updater/update_query.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Opens a web address in the user's browser; only http and https addresses are opened, and
// the address goes to the desktop as one URL, never through a shell. Whether it was handed on.
bool OpenWebPage(const std::string &address);

class CUpdateScoutDlg : public QDialog {
  Q_OBJECT
public:
  CUpdateScoutDlg(CUpdateScoutApp &app, QWidget *parent = nullptr);

  // The opening steps: texts, logs and, with confirm off, the update and the closing question.
  // False when the dialog has already ended (it is then not run).
  bool OnInitDialog();
  void OnUpdate();
  void OnBnClickedNotToday();
  void OnBnClickedUpdateInfo();
  void OnBnClickedProductSelect();
  void OnAbout();
  bool Ended() const { return m_Ended; }
  std::string StatusText() const { return m_StatusText; }
  std::string ResultText() const { return m_ResultText; }

  void reject() override; // "閉じる", Esc and the close box ask first

  // Opens the update information; tests record it.
  std::function<bool(const std::string &)> openPage = OpenWebPage;
  // Runs the about box (modal unless a test replaces it).
  std::function<void(QDialog &)> runAbout;
  // Hook for tests: runs each time the texts have been shown, so a stage that blocks the
  // dialog (the query, the download, the start of the updater) can be looked at.
  std::function<void()> onTextsShown;

  // The download's progress in the result text: the bytes received of the announced size, the
  // rate and the time left; shown at most four times a second, and at its end.
  void ShowDownloadProgress(uint64_t received, uint64_t total);

private:
  void UpdateData(); // members to controls, shown at once
  // Tells why a downloaded updater was not started, when its signature was the reason.
  void TellTrustRefusal(uint32_t refusal);
  void AskToClose();
  void Finish();

  CUpdateScoutApp &m_App;
  std::string m_ProductCode;
  std::string m_ProductName;
  std::string m_StatusText = "状況説明";
  std::string m_ResultText;
  bool m_Confirm;
  std::unique_ptr<CUpdateQuery> m_Query;
  std::string m_UpdateDescription;
  bool m_RunFlag = false;
  bool m_Ended = false;
  WorkPace m_Pace;
  uint64_t m_ProgressShownMs = 0;
  uint64_t m_DownloadStartMs = 0;
  bool m_ProgressShown = false;

  QLineEdit *m_Name = nullptr;
  QPushButton *m_Chooser = nullptr;
  QComboBox *m_Products = nullptr;
  QLabel *m_Status = nullptr;
  QLabel *m_Result = nullptr;
  QPushButton *m_NotToday = nullptr;
  QPushButton *m_Info = nullptr;
  QPushButton *m_Update = nullptr;
  QPushButton *m_Close = nullptr;
};

// "バージョン情報　更新確認ツール".
class CScoutAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CScoutAboutDlg(QWidget *parent = nullptr);
};

// "更新確認プログラム": one message, the link to the product page and OK.
class CEndDlg : public QDialog {
  Q_OBJECT
public:
  explicit CEndDlg(QWidget *parent = nullptr);
  void SetMessage(const std::string &text);
  void OnLink();
  std::function<bool(const std::string &)> openPage = OpenWebPage;

private:
  QLabel *m_Message = nullptr;
};

// The application with its windows. Where no display can be reached the engine's own
// behaviour stays (the end messages through the prompt layer, no update dialog).
class CUpdateScoutUiApp : public CUpdateScoutApp {
public:
  using CUpdateScoutApp::CUpdateScoutApp;
  // Hooks for tests: each window before it runs (the end dialog, the update dialog).
  std::function<void(CEndDlg &)> onEndDialog;
  std::function<void(CUpdateScoutDlg &)> onUpdateDialog;

protected:
  void ShowEndDialog(const std::string &message) override;
  int RunUpdateDialog() override;
};

// Whether windows can be shown: a platform is named or a display is reachable.
bool ScoutWindowsAvailable();
