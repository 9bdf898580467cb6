// CDiskViewDlg: the disk viewer (dialog 140), one sector of a disk as a hexadecimal and
// character dump, moved through sector by sector, by a hundredth of the disk, with the scroll
// bar or by a typed sector number. Modeless; it only reads the disk.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "tools/diskinspector/sector_search.h"
#include "tools/diskinspector/sector_view_model.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QScrollBar;
class SearchMessage;

class CDiskViewDlg : public QDialog {
  Q_OBJECT
public:
  CDiskViewDlg(int diskNumber, std::string modelText, uint32_t bytesPerSector,
               QWidget *parent = nullptr);

  const SectorViewModel &model() const { return model_; }
  // The dump box's text as shown.
  QString DumpText() const;
  // Shows the model's current sector: field, dump and scroll position.
  void ShowSector();
  // "検索開始": checks the search text and opens a result window whose search starts from the
  // current sector; null when the text is refused (its message has been shown).
  SearchMessage *OnStartSearch();
  // The radio group: "ascii" and "unicode" allow 64 characters, "Hex" 16.
  void SetSearchMode(SearchMode mode);

  // "ダンプを保存": the dump dialog over the range from the current sector to the last.
  void OnSaveDump();
  // How the modal dump dialog runs (exec); a test replaces it to drive the dialog.
  std::function<int(QDialog &)> runModal;

  // A paging key in the dump box (Page Up, Page Down, Home, End); true when handled.
  bool OnDumpKey(int key);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void Move(void (SectorViewModel::*step)());

  SectorViewModel model_;
  std::string modelText_;
  QLabel *disk_ = nullptr;
  QLineEdit *sector_ = nullptr;
  QLabel *last_ = nullptr;
  QPlainTextEdit *dump_ = nullptr;
  QScrollBar *scroll_ = nullptr;
  QLineEdit *searchText_ = nullptr;
  QRadioButton *modes_[3] = {};
  SearchMode mode_ = kSearchAscii;
  bool showing_ = false;
};
