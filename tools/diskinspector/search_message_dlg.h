// SearchMessage: the result window of one sector search (dialog 159): the search text, the
// sector reached, the last sector and the percentage, a progress bar, the hit list, pause,
// resume and saving the list. The search runs on its own worker; the window closes only once
// no search is running, and its end waits for the worker.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "tools/diskinspector/sector_search.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

class SearchMessage : public QDialog, private SearchView {
  Q_OBJECT
public:
  SearchMessage(int diskNumber, uint32_t bytesPerSector, uint64_t firstSector, uint64_t lastSector,
                std::string searchText, SearchMode mode, QWidget *parent = nullptr);
  ~SearchMessage() override;

  SectorSearch &search() { return *search_; }
  // The window has opened: the worker starts.
  void Start() { search_->Start(); }
  // Where "ファイルに出力" asks for the file; a test replaces it. Empty: cancelled.
  std::function<std::string()> chooseFile;
  QString ResultText() const;

protected:
  void reject() override;

private:
  // SearchView, called from the worker: each write is posted to the window's thread.
  void AppendResult(const std::string &text) override;
  void ShowFields(const SearchFields &fields) override;
  void SetButtons(bool pauseEnabled, bool resumeEnabled) override;

  QLabel *text_ = nullptr, *current_ = nullptr, *last_ = nullptr, *percent_ = nullptr;
  QLabel *timeLeft_ = nullptr;
  QProgressBar *progress_ = nullptr;
  QPlainTextEdit *results_ = nullptr;
  QPushButton *pause_ = nullptr, *resume_ = nullptr;
  std::unique_ptr<SectorSearch> search_;
};
