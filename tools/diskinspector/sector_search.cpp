// DiskInspector's sector search: input checks, pattern, block scan with pause and resume, and
// the result file.
#include "tools/diskinspector/sector_search.h"

#include <algorithm>
#include <cstring>

#include "libs/sectorkit/sectorkit.h"
#include "platform/prompt.h"
#include "platform/text.h"
#include "tools/diskinspector/output_file.h"

namespace {

// Scans a range of disk sectors for a byte pattern on a worker thread and collects the hits as
// text lines. CheckSearchInput vets what was typed; Start launches Thread, which has
// BuildSearchPattern turn the text into bytes and then runs SearchSectors block by block. Both
// sides steer through running_: Pause only clears it, and the scan leaves its position in
// resumeSector_ and resumeOffset_. OnResume joins the old thread before starting another, so that
// position needs no lock, while results_ is shared during the scan and has a mutex.
constexpr const char *kCaption = "検索結果";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// The extension after the last dot of the file name, or empty.
std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  // A dot before the last separator belongs to a folder: "C:\a.b\out" has no extension.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return {};
  return std::string(path.substr(dot + 1));
}

} // namespace

SearchInput CheckSearchInput(std::string text, SearchMode mode) {
  SearchInput in;
  if (text.empty()) {
    in.message = "検索する文字/値を入力してください。";
    return in;
  }
  if (mode == kSearchHex) {
    // Cut by characters, as the viewer's edit counts them.
    std::u16string units = plat::text::utf8_to_utf16(text);
    // The cut comes before the digit check, so a bad character at position 17 or later is dropped,
    // not refused.
    if (units.size() > kMaxHexDigits)
      units.resize(kMaxHexDigits);
    text = plat::text::utf16_to_utf8(units);
    if (!std::all_of(text.begin(), text.end(), IsHexDigit)) {
      in.text = text;
      in.message = "入力文字が不正です。";
      return in;
    }
  }
  in.ok = true;
  in.text = std::move(text);
  return in;
}

// Returns an empty pattern when the text has no code page 932 form or a hex pair holds a
// non-digit; SearchSectors then returns without reading the disk.
std::vector<uint8_t> BuildSearchPattern(const std::string &text, SearchMode mode) {
  std::vector<uint8_t> out;
  switch (mode) {
  case kSearchAscii: {
    auto cp932 = plat::text::utf8_to_cp932(text);
    if (cp932)
      out.assign(cp932->begin(), cp932->end());
    break;
  }
  case kSearchUnicode:
    out = plat::text::utf8_to_utf16le(text);
    break;
  case kSearchHex: {
    std::string digits = text.substr(0, kMaxHexDigits);
    // "ABC" becomes "0ABC" and gives the bytes 0A BC.
    if (digits.size() % 2 != 0)
      digits.insert(digits.begin(), '0');
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      if (!IsHexDigit(digits[i]) || !IsHexDigit(digits[i + 1]))
        return {};
      out.push_back(static_cast<uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
    }
    break;
  }
  }
  return out;
}

SectorSearch::SectorSearch(int diskNumber, uint32_t bytesPerSector, uint64_t firstSector,
                           uint64_t lastSector, std::string searchText, SearchMode mode,
                           SearchView *view)
    : disk_(diskNumber), bps_(bytesPerSector), first_(firstSector), last_(lastSector),
      text_(std::move(searchText)), mode_(mode), view_(view), resumeSector_(firstSector) {}

// The worker uses this object's members, so it has to be joined before they are destroyed;
// clearing running_ first keeps that wait from lasting until the last sector.
SectorSearch::~SectorSearch() {
  running_ = 0;
  Wait();
}

void SectorSearch::Start() {
  // Set before the thread exists; a worker that found 0 here would take it for a pause.
  running_ = 1;
  resumed_ = false;
  lastPercent_ = 0;
  resumeOffset_ = 0;
  worker_ = std::thread([this] { Thread(); });
}

void SectorSearch::Wait() {
  if (worker_.joinable())
    worker_.join();
}

void SectorSearch::Show() {
  if (view_)
    view_->ShowFields(fields_);
}

void SectorSearch::Thread() {
  fields_.lastSector = last_;
  // Wraps to 0 when the range covers all 2^64 sectors, which is why the percentage below tests for
  // 0 before dividing.
  count_ = last_ - first_ + 1;
  fields_.currentSector = resumeSector_;
  if (!resumed_) {
    fields_.searchText = text_;
    pattern_ = BuildSearchPattern(text_, mode_);
  }
  pace_ = WorkPace(); // a resumed search is timed from its resumption, not across the pause
  pace_.Report(resumeSector_ - first_, SteadyNowMs());
  Show();
  if (view_)
    view_->SetButtons(true, false);
  SearchSectors();
  // The exchange reads and clears the flag in one step. A 1 means the scan ended by itself; a 0
  // means a pause or the destructor came first, so no end is announced and finished_ stays false,
  // which lets OnResume continue.
  if (running_.exchange(0) == 1) {
    finished_ = true;
    fields_.percent = 100;
    fields_.currentSector = last_;
    fields_.timeLeft = HoursMinutesSeconds(0);
    Show();
    // Sectors that could not be read were not searched: the end says so, or the lack of hits
    // there would pass for a clean result.
    std::string end = "検索が終了しました。";
    if (unreadable_ != 0)
      end += "\n読み込みエラーのため検索できなかったセクター : " + std::to_string(unreadable_);
    if (view_) {
      view_->SetButtons(false, false);
      view_->AppendResult(end);
    }
    plat::message(end, kCaption, unreadable_ == 0 ? plat::Icon::Info : plat::Icon::Warning);
  }
}

void SectorSearch::SearchSectors() {
  if (bps_ == 0 || pattern_.empty())
    return;
  std::vector<uint8_t> block(kSearchBlockSectors * bps_);
  const size_t plen = pattern_.size();
  while (resumeSector_ <= last_) {
    const uint64_t n = std::min<uint64_t>(kSearchBlockSectors, last_ - resumeSector_ + 1);
    const size_t bytes = static_cast<size_t>(n * bps_);
    // One failed read gives up the whole block: all n sectors count as unreadable and the scan
    // goes on with the next block. The byte offset is reset because it belonged to the block just
    // skipped.
    if (ReadSector(disk_, resumeSector_, n, block.data(), bps_) != 1) {
      unreadable_ += n;
      resumeOffset_ = 0;
      resumeSector_ += n;
      if (resumeSector_ == 0)
        return; // passed the last sector of a 2^64-sector range
      continue;
    }
    // A hit must lie wholly in this block; one crossing into the next block is not found.
    uint64_t lastExamined = bytes - 1;
    bool paused = false;
    if (plen <= bytes) {
      // Advances one byte at a time, so overlapping hits are all reported: 00 00 in the bytes 00
      // 00 00 is found at offsets 0 and 1.
      for (size_t i = static_cast<size_t>(resumeOffset_); i + plen <= bytes; ++i) {
        lastExamined = i;
        if (std::memcmp(block.data() + i, pattern_.data(), plen) == 0) {
          // With 512-byte sectors, i = 1300 is the third sector of the block, offset 276.
          const uint64_t sector = resumeSector_ + i / bps_;
          const std::string line = "セクター:" + std::to_string(sector) +
                                   ",オフセット:" + std::to_string(i % bps_) + "\r\n";
          {
            // Held only for the append, so results() copies whole lines and the view is called
            // without the lock.
            std::lock_guard lock(resultsMutex_);
            results_ += line;
          }
          if (view_)
            view_->AppendResult(line);
          // Further hits in the same sector add lines but do not refresh the fields again.
          if (!lastHitSector_ || sector > *lastHitSector_) {
            lastHitSector_ = sector;
            fields_.currentSector = sector;
            Show();
          }
        }
        // Tested after the comparison, so a hit at i is already recorded when the resume offset
        // moves past it.
        if (running_ == 0) {
          // The block keeps its place, so a resumed search meets the same block boundaries
          // and finds exactly the hits an uninterrupted one finds.
          resumeOffset_ = i + 1;
          paused = true;
          break;
        }
      }
    }
    const uint64_t examinedSector = resumeSector_ + lastExamined / bps_;
    const uint64_t done = examinedSector - first_;
    // Stays below 100, since done is at most count_ - 1; Thread sets 100 at the end. For 2048
    // sectors and a one-byte pattern, the first block ends at 1023 * 100 / 2048 = 49.
    const uint64_t percent = count_ == 0 ? 0 : done * 100 / count_;
    if (percent > lastPercent_) {
      lastPercent_ = static_cast<uint32_t>(percent);
      fields_.percent = static_cast<int>(percent);
    }
    fields_.currentSector = count_ > done ? examinedSector : last_;
    pace_.Report(done, SteadyNowMs());
    if (const auto left = pace_.LeftMs(count_))
      fields_.timeLeft = HoursMinutesSeconds(*left);
    Show();
    if (paused || running_ == 0)
      return;
    resumeOffset_ = 0;
    resumeSector_ += n;
    if (resumeSector_ == 0)
      return;
  }
}

void SectorSearch::Pause() {
  if (view_)
    view_->SetButtons(false, true);
  // The worker writes the fields into the controls when it notices the pause.
  running_ = 0;
  plat::message("検索を停止しました。", kCaption, plat::Icon::None);
}

void SectorSearch::OnPause() {
  if (running_ == 0) {
    plat::message("停止中です", kCaption, plat::Icon::None);
    return;
  }
  if (plat::ask("検索途中ですが、停止しますか？", kCaption, plat::Buttons::YesNo,
                plat::Icon::Question, plat::Answer::No) == plat::Answer::Yes)
    Pause();
}

void SectorSearch::OnResume() {
  if (running_ != 0 || finished_)
    return;
  // The paused worker may still be writing its last fields, and assigning to a std::thread that is
  // still joinable would end the program.
  Wait();
  if (view_)
    view_->SetButtons(true, false);
  running_ = 1;
  resumed_ = true;
  worker_ = std::thread([this] { Thread(); });
}

// Answering Yes does not close the window yet. The next close request finds running_ at 0, waits
// for the worker and returns true, so the view outlives the worker's last calls to it.
bool SectorSearch::OnClose() {
  if (running_ == 0) {
    Wait();
    return true;
  }
  if (plat::ask("検索途中ですが、停止しますか？", kCaption, plat::Buttons::YesNo,
                plat::Icon::Question, plat::Answer::No) == plat::Answer::Yes)
    Pause();
  return false;
}

std::string SectorSearch::results() const {
  std::lock_guard lock(resultsMutex_);
  return results_;
}

bool SectorSearch::SaveSearchResults(const std::string &chosenPath) const {
  if (!plat::text::iequals_windows(std::string_view(Extension(chosenPath)),
                                   std::string_view("txt"))) {
    plat::message("拡張子が間違っています。", kCaption, plat::Icon::None);
    return false;
  }
  // Written as a text-mode UTF-16 stream writes it: every line feed becomes CR LF.
  std::string text = "検索文字列 : " + text_ + "\n";
  // The hit lines already end in CR LF; without dropping the CR here, the loop below would produce
  // CR CR LF.
  for (char c : results())
    if (c != '\r')
      text += c;
  std::string crlf;
  for (char c : text) {
    if (c == '\n')
      crlf += '\r';
    crlf += c;
  }
  std::vector<uint8_t> bytes = {0xFF, 0xFE};
  const std::vector<uint8_t> body = plat::text::utf8_to_utf16le(crlf);
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (!WriteWholeFile(chosenPath, bytes)) {
    plat::message("保存先ファイルを開けませんでした。", kCaption, plat::Icon::None);
    return false;
  }
  plat::message("ファイルを出力しました。", kCaption, plat::Icon::Info);
  return true;
}
