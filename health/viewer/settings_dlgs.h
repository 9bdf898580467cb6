// The viewer's two settings dialogs: the refresh interval (resource 130) and the evaluation and
// alarm options (resource 141). Each takes its values in, lets the user change them, and hands
// them back when closed with OK.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QLabel;

inline constexpr const char *kViewerCaption = "HealthView";

// "自動更新の設定": index 0 "自動更新なし", then 1 to 60 minutes.
class CUpdateSetDlg : public QDialog {
  Q_OBJECT
public:
  explicit CUpdateSetDlg(int interval, QWidget *parent = nullptr);
  int Interval() const { return m_Interval; }
  void OnDefault();
  // Takes the selected interval and closes, or says that none is selected and stays open.
  void OnOK();

private:
  int m_Interval;
  QComboBox *m_List = nullptr;
};

struct EvaluateValues {
  int evaluate_vendor = 0;
  int warning_msg = 1;
  int warning_exe = 1;
  int warning_temperature = 50;
  std::string path;    // up to 259 characters
  std::string options; // up to 519 characters
};

// "評価に関する設定".
class CEvaluateSet : public QDialog {
  Q_OBJECT
public:
  explicit CEvaluateSet(const EvaluateValues &values, QWidget *parent = nullptr);
  const EvaluateValues &Values() const { return m_Values; }
  void OnVendorClicked();
  void OnMessageClicked();
  void OnProgramClicked();
  void OnTemperatureChanged(int index);
  void OnBrowse();
  void OnOK();

  // Asks for the warning program (an open-file dialog); tests answer it.
  std::function<std::string(QWidget *)> chooseProgram;

private:
  void EnableProgramControls();

  EvaluateValues m_Values;
  QCheckBox *m_Vendor = nullptr;
  QCheckBox *m_Message = nullptr;
  QCheckBox *m_Program = nullptr;
  QComboBox *m_Temperature = nullptr;
  QLineEdit *m_Path = nullptr;
  QLineEdit *m_Options = nullptr;
  QPushButton *m_Browse = nullptr;
  QLabel *m_OptionsLabel = nullptr;
};
