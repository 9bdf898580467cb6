// DiskInspector's sector search: every occurrence of a byte pattern from a start sector to a
// disk's last sector, as sector number and byte offset, with pause and resume and a result file.
//
// Each search is one SectorSearch with its own worker thread and its own copies of disk number,
// bytes per sector, text and mode, so several searches may run at once. The result window's
// controls are reached through SearchView; the window must outlive the search.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/work_pace.h"

// The viewer's radio group.
enum SearchMode : int32_t { kSearchAscii = 0, kSearchUnicode = 1, kSearchHex = 2 };

inline constexpr uint64_t kSearchBlockSectors = 1024;
inline constexpr size_t kMaxHexDigits = 16;

// The viewer's checks before a search window opens. In "Hex" mode the text is cut to its first
// 16 characters (the viewer keeps the cut text). `message` is the box to show when refused:
// "検索する文字/値を入力してください。" for an empty text, "入力文字が不正です。" for a character
// that is not a hexadecimal digit in "Hex" mode.
struct SearchInput {
  bool ok = false;
  std::string text;
  std::string message;
};
SearchInput CheckSearchInput(std::string text, SearchMode mode);

// The bytes searched for: "ascii" the text in code page 932, "unicode" its UTF-16LE units, "Hex"
// the digits two by two from the left with a "0" put in front of an odd count (at most 8 bytes).
// No terminator in any mode.
std::vector<uint8_t> BuildSearchPattern(const std::string &text, SearchMode mode);

// What the result window shows above its result box.
struct SearchFields {
  std::string searchText;
  uint64_t currentSector = 0;
  uint64_t lastSector = 0;
  int percent = 0;      // 100 only once the search has passed the last sector
  std::string timeLeft; // "hh : mm : ss" at the rate so far; empty until there is one
};

// The result window's controls, written by the worker from its thread.
class SearchView {
public:
  virtual ~SearchView() = default;
  // Appends text at the end of the result box and scrolls it into view.
  virtual void AppendResult(const std::string &text) = 0;
  virtual void ShowFields(const SearchFields &fields) = 0;
  virtual void SetButtons(bool pauseEnabled, bool resumeEnabled) = 0;
};

class SectorSearch {
public:
  // Captures the viewer's values: first sector = the viewer's current sector.
  SectorSearch(int diskNumber, uint32_t bytesPerSector, uint64_t firstSector, uint64_t lastSector,
               std::string searchText, SearchMode mode, SearchView *view);
  // Stops a running worker (as a pause would) and waits for it.
  ~SectorSearch();
  SectorSearch(const SectorSearch &) = delete;
  SectorSearch &operator=(const SectorSearch &) = delete;

  // The window has opened: the worker starts.
  void Start();
  // "一時停止": asks "検索途中ですが、停止しますか？" while searching and pauses on Yes ("検索を
  // 停止しました。"); says "停止中です" when not searching.
  void OnPause();
  // "再開": while paused, starts the worker again from where it stopped; nothing otherwise.
  void OnResume();
  // Esc or the close box: true when the window may close (no search running; the worker has
  // ended); while searching, the pause question, and false.
  bool OnClose();
  // Waits until the worker has returned.
  void Wait();

  bool running() const { return running_ != 0; }
  bool finished() const { return finished_; }
  // Every hit line so far, each "セクター:%llu,オフセット:%u" and CR LF.
  std::string results() const;
  const std::vector<uint8_t> &pattern() const { return pattern_; }

  // "ファイルに出力" after its file dialog: the extension must be "txt" (any case), else
  // "拡張子が間違っています。". Writes a UTF-16LE file with a byte-order mark: "検索文字列 : " and
  // the search text, then the hit lines, every line ending in CR LF; then "ファイルを出力しまし
  // た。", or "保存先ファイルを開けませんでした。" when the file cannot be written.
  bool SaveSearchResults(const std::string &chosenPath) const;

private:
  void Thread();
  // Scans from the resume point; returns when the last sector is passed or running is 0.
  void SearchSectors();
  void Pause();
  void Show();

  const int disk_;
  const uint32_t bps_;
  const uint64_t first_;
  const uint64_t last_;
  const std::string text_;
  const SearchMode mode_;
  SearchView *const view_;

  std::vector<uint8_t> pattern_;
  std::atomic<int32_t> running_{0};
  bool resumed_ = false;
  std::atomic<bool> finished_{false};
  // Where the next scan starts: the first sector of its block and the byte offset in it.
  uint64_t resumeSector_ = 0;
  uint64_t resumeOffset_ = 0;
  uint64_t count_ = 0;
  uint32_t lastPercent_ = 0;
  std::optional<uint64_t> lastHitSector_;
  WorkPace pace_;
  uint64_t unreadable_ = 0; // sectors of blocks that could not be read, so were not searched
  SearchFields fields_;
  mutable std::mutex resultsMutex_;
  std::string results_;
  std::thread worker_;
};
