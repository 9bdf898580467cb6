// The options tool's windows: the sheet BrevaneOptionSheet with its three pages
// (DuploraOptionPage, DuploraOptionCustomPage, DuploraOptionOtherPage), the password prompt
// CPasswordAskDlg and the about box. Each page loads its values when it is first shown and
// writes, in its OK handler, only what differs from what it loaded.
#pragma once

#include <QDialog>
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "tools/duploraprefs/prefs_app.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

// What every page has: the title static 1005 and the reset button 1019.
class COptionPageBase : public QWidget {
  Q_OBJECT
public:
  COptionPageBase(const QString &caption, const QString &title, QWidget *parent);
  QString caption() const { return caption_; }
  // Loads the values once, at the first activation.
  void Activate();
  bool loaded() const { return loaded_; }
  virtual void OnOK() = 0;
  virtual void ResetToDefaults() = 0;

protected:
  virtual void Load() = 0;
  virtual void OnActivate() {}
  QWidget *body_;

private:
  QString caption_;
  bool loaded_ = false;
};

class DuploraOptionPage : public COptionPageBase {
  Q_OBJECT
public:
  explicit DuploraOptionPage(QWidget *parent = nullptr);
  void OnOK() override;
  void ResetToDefaults() override;
  // The text of 1003 kept within 1..100.
  void ClampSizeText();

protected:
  void Load() override;

private:
  QCheckBox *ewf_;
  QSpinBox *size_;
  bool loadedEwf_ = false;
  int loadedSize_ = 4;
};

class DuploraOptionCustomPage : public COptionPageBase {
  Q_OBJECT
public:
  explicit DuploraOptionCustomPage(QWidget *parent = nullptr);
  void OnOK() override;
  void ResetToDefaults() override;
  void UpdateCustomControls();
  uint32_t value() const { return value_; }
  // The clicks of 1068 and of the radio buttons 1069 to 1071.
  void OnClick(int id);

protected:
  void Load() override;
  void OnActivate() override;

private:
  QCheckBox *same_;
  QRadioButton *fit_, *exclude_, *none_;
  QLabel *text_;
  uint32_t value_ = 0, loaded_ = 0;
};

class DuploraOptionOtherPage : public COptionPageBase {
  Q_OBJECT
public:
  DuploraOptionOtherPage(const PrefsStart &start, QWidget *parent = nullptr);
  void OnOK() override;
  void ResetToDefaults() override;
  void UpdateOutputControls();
  void UpdateIntroCheck();
  void BrowseSettingsFile();
  void BrowseLogFolder();
  void ExportLogs();
  void ExportExcludeList();
  // Shows the two export buttons from the next activation on.
  bool revealExports = false;

  // Dialogs of the platform, replaced by tests: a save-file name ("" when cancelled), a folder
  // ("" when cancelled).
  std::function<std::string(const QString &title, const QString &filter, const QString &initial)>
      pickSaveFile;
  std::function<std::string(const QString &prompt)> pickFolder;

protected:
  void Load() override;
  void OnActivate() override;

private:
  void Refresh();
  const PrefsStart &start_;
  QCheckBox *writeFile_, *noIntro_;
  QLineEdit *settingsPath_, *logFolder_;
  QPushButton *browseFile_, *browseLog_, *exportLogs_, *exportExclude_;
  std::string defaultSettings_, defaultLog_;
  std::string settings_, log_, loadedSettings_, loadedLog_;
  bool write_ = false, loadedWrite_ = false, noShow_ = true, loadedNoShow_ = true;
};

class CPrefsAboutDlg : public QDialog {
  Q_OBJECT
public:
  explicit CPrefsAboutDlg(QWidget *parent = nullptr);
  void OnKey(int virtualKey);
  bool revealMarked() const { return reveal_; }
  int promptsOpened = 0;

protected:
  void keyPressEvent(QKeyEvent *event) override;

private:
  std::array<int, 10> keys_{};
  int count_ = 0;
  bool reveal_ = false;
};

// The two access sequences of the about box (virtual-key codes): the command prompt, and the
// reveal of the export buttons.
inline constexpr std::array<int, 10> kPromptKeys = {0x26, 0x26, 0x28, 0x28, 0x25,
                                                    0x27, 0x25, 0x27, 0x42, 0x41};
inline constexpr std::array<int, 10> kRevealKeys = {0x4C, 0x4F, 0x47, 0x45, 0x58,
                                                    0x50, 0x4F, 0x52, 0x54, 0x53};

class BrevaneOptionSheet : public QDialog {
  Q_OBJECT
public:
  explicit BrevaneOptionSheet(const PrefsStart &start, QWidget *parent = nullptr);
  // OK: every page that was shown writes its values; the sheet closes with OK.
  void OnOK();
  void ShowPage(int index);
  int pageCount() const;
  COptionPageBase *page(int index) const;
  DuploraOptionOtherPage *otherPage() const { return other_; }
  // The about box (the system menu's item); `run` lets tests drive it.
  void ShowAbout(const std::function<int(CPrefsAboutDlg &)> &run = {});
  void OnHelp();

protected:
  void contextMenuEvent(QContextMenuEvent *event) override;

private:
  const PrefsStart &start_;
  QListWidget *list_;
  QStackedWidget *stack_;
  std::vector<COptionPageBase *> pages_;
  DuploraOptionOtherPage *other_ = nullptr;
};

class CPasswordAskDlg : public QDialog {
  Q_OBJECT
public:
  explicit CPasswordAskDlg(std::string stored, QWidget *parent = nullptr);
  void OnOK();
  QLineEdit *edit() const { return edit_; }

private:
  void OnChanged(const QString &text);
  std::string stored_;
  QLineEdit *edit_;
};
