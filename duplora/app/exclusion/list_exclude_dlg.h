// CListExcludeDlg (dialog 327): shows a list of exclusion paths for the user to confirm before
// the exclusion tree dialog saves them to "ExcludeList.txt".
#pragma once

#include <QDialog>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

class CListExcludeDlg : public QDialog {
  Q_OBJECT
public:
  explicit CListExcludeDlg(QWidget *parent = nullptr);

  // Set by the caller before DoModal.
  int m_SaveFlag = 0;
  std::vector<std::string> m_Paths;

  // Fills the text and the list; runs the dialog. kIdOk or kIdCancel, nothing else happens.
  int DoModal();
  void OnInitDialog();

  // The text of static 1040 with and without the save flag.
  static const char *SavedText();
  static const char *SaveText();

protected:
  void reject() override;

private:
  QLabel *m_Text = nullptr;        // 1040
  QTreeWidget *m_List = nullptr;   // 1172
  QPushButton *m_Ok = nullptr;     // IDOK
  QPushButton *m_Cancel = nullptr; // IDCANCEL
};
