// The copy step's time left and the stderr report of a window nobody sees.
#include "duplora/app/ui/progress_report.h"

#include <utility>

void CCopyPace::Start(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  baseMs_ = nowMs;
  basePercent_ = 0;
  percent_ = 0;
  estimateMs_.reset();
}

void CCopyPace::Report(int percent, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (percent < percent_) {
    // The next drive: its own rate is not known yet. Its first percentage may come at once
    // (the writer's buffers take the first data without waiting), so the rate is measured
    // from there.
    baseMs_ = nowMs;
    basePercent_ = percent;
    estimateMs_.reset();
    percent_ = percent;
    return;
  }
  if (percent > percent_ && percent < 100 && percent > basePercent_) {
    // At the drive's rate so far, the rest of it.
    estimateMs_ = (nowMs - baseMs_) * static_cast<uint64_t>(100 - percent) /
                  static_cast<uint64_t>(percent - basePercent_);
    estimateAtMs_ = nowMs;
  } else if (percent >= 100) {
    estimateMs_.reset();
  }
  percent_ = percent;
}

std::optional<uint64_t> CCopyPace::LeftMs(uint64_t nowMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!estimateMs_)
    return std::nullopt;
  const uint64_t since = nowMs > estimateAtMs_ ? nowMs - estimateAtMs_ : 0;
  return *estimateMs_ > since ? *estimateMs_ - since : 0;
}

CProgressEcho::CProgressEcho(std::FILE *out, std::string program)
    : out_(out), program_(std::move(program)) {}

void CProgressEcho::Line(const std::string &line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  for (char &c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  if (!text.empty())
    tell(text);
}

void CProgressEcho::Progress(const std::string &barText, uint64_t nowMs, bool force) {
  if (barText.empty() || barText == lastBar_)
    return;
  if (!force && lastBarMs_ && nowMs < *lastBarMs_ + 1000)
    return;
  lastBar_ = barText;
  lastBarMs_ = nowMs;
  tell("[ドライブのコピー] " + barText);
}

void CProgressEcho::Result(const std::string &text) { tell(text); }

void CProgressEcho::tell(const std::string &text) {
  const std::string line = program_ + ": " + text + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}
