// The sector dump dialog's model.
#include "tools/diskinspector/dump_range_model.h"

#include <algorithm>
#include <cinttypes>

#include "tools/diskinspector/text_format.h"

namespace {

// The sector a slider position stands for: position × highest / 100, the highest at 100.
uint64_t PositionSector(int position, uint64_t highest) {
  // The right end returns the highest sector itself, with no rounding.
  if (position >= 100)
    return highest;
  if (position <= 0)
    return 0;
  // Here the product could pass 64 bits, so the division comes first at the cost of some
  // precision. Otherwise position 50 of highest 999 gives 49950 / 100 = 499.
  if (highest > UINT64_MAX / 100)
    return highest / 100 * static_cast<uint64_t>(position);
  return static_cast<uint64_t>(position) * highest / 100;
}

} // namespace

// The limits use the parameter, not highest_, which is initialised after start_ and end_. The
// slider positions need highest_ and so wait for the body.
DumpRangeModel::DumpRangeModel(std::string modelText, uint64_t start, uint64_t end,
                               uint64_t highest)
    : modelText_(std::move(modelText)), start_(start > highest ? highest : start),
      end_(end > highest ? highest : end), highest_(highest) {
  startSlider_ = SliderPosition(start_);
  endSlider_ = SliderPosition(end_);
}

std::string DumpRangeModel::RangeText() const {
  return FormatText("0～%" PRId64, static_cast<int64_t>(highest_));
}

int DumpRangeModel::SliderPosition(uint64_t sector) const {
  // A disk of a single sector has a highest sector of 0: both sliders stay at the left.
  if (highest_ == 0)
    return 0;
  // sector * 100 could pass 64 bits only on disks beyond any real size; divide first there.
  if (sector > UINT64_MAX / 100)
    return static_cast<int>(sector / (highest_ / 100 + 1));
  // Rounds down: sector 250 of highest 999 gives 25000 / 999 = 25.
  return static_cast<int>(sector * 100 / highest_);
}

// Reads the leading digits; empty text gives 0.
uint64_t DumpRangeModel::Number(const std::string &text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product would wrap. The callers cut the maximum returned
    // here down to the highest sector.
    if (value > (UINT64_MAX - digit) / 10)
      return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

void DumpRangeModel::OnStartText(const std::string &text) {
  start_ = std::min(Number(text), highest_);
  if (start_ > end_) {
    end_ = start_;
    endSlider_ = SliderPosition(start_);
  }
  startSlider_ = SliderPosition(start_);
}

void DumpRangeModel::OnEndText(const std::string &text) {
  // The end may lie below the start for now: typing 500 passes through 5 and 50. CheckSave settles
  // it.
  end_ = std::min(Number(text), highest_);
  endSlider_ = SliderPosition(end_);
}

void DumpRangeModel::OnStartSlider(int position) {
  startSlider_ = position;
  // Positions are compared, not sectors. On equal positions the other end's exact sector is taken:
  // with highest 999 and end 255 (position 25), position 25 gives start 255, not 249.
  if (endSlider_ < startSlider_) {
    startSlider_ = endSlider_;
    start_ = end_;
  } else if (endSlider_ == startSlider_) {
    start_ = end_;
  } else {
    start_ = PositionSector(position, highest_);
  }
}

void DumpRangeModel::OnEndSlider(int position) {
  endSlider_ = position;
  if (endSlider_ < startSlider_) {
    endSlider_ = startSlider_;
    end_ = start_;
  } else if (endSlider_ == startSlider_) {
    end_ = start_;
  } else {
    end_ = PositionSector(position, highest_);
  }
}

void DumpRangeModel::SetDumpType(int32_t type) {
  const char *from = type == kDumpText ? ".img" : ".txt";
  const char *to = type == kDumpText ? ".txt" : ".img";
  // Both extensions have four characters, which the replace relies on; a path with neither stays
  // as it is.
  if (const size_t at = path_.find(from); at != std::string::npos)
    path_.replace(at, 4, to);
  type_ = type;
}

std::string DumpRangeModel::ProposedName() const {
  return DumpFileName(modelText_, start_, end_, type_);
}

std::string DumpRangeModel::CheckSave() {
  // The end is corrected along with the refusal, so the next attempt passes this check.
  if (start_ > end_) {
    end_ = start_;
    endSlider_ = startSlider_;
    return kDumpRangeMessage;
  }
  if (path_.empty())
    return "保存先を設定してください。";
  return {};
}
