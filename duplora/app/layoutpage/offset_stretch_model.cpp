// The stretch model of the partition position and size editors.
#include "duplora/app/layoutpage/offset_stretch_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint64_t kMaxMbrSize = 0xFFFFFFFFull; // 2^32 - 1 sectors
constexpr int kHandleWidth = 6;

} // namespace

// Sets limits first, then brings the given position inside them, and takes the snapshot for Revert
// last. Front, size and back are sector counts relative to the stretch's start, so the absolute
// sectors of the input lose start_ on the way in.
void COffsetStretchModel::Open(OffsetEditorKind kind, const OffsetEditorInputs &in, int areaLeft,
                               int areaRight, int areaTop, int areaBottom) {
  kind_ = kind;
  total_ = in.total;
  start_ = in.stretchStart;
  gpt_ = in.gpt;
  areaLeft_ = areaLeft;
  // At least one pixel of width keeps the division for perPixel_ from dividing by zero.
  areaRight_ = std::max(areaRight, areaLeft + 1);
  areaTop_ = areaTop;
  areaBottom_ = areaBottom;
  drag_ = OffsetHit::None;
  opened_ = false;
  for (auto &text : lastText_)
    text.clear();
  const uint64_t bytes = in.bytesPerSector != 0 ? in.bytesPerSector : 512;
  // Sectors per MB: 2048 for 512-byte sectors, 256 for 4096-byte ones. The floor of 1 matters
  // because ParseMbText divides by this value.
  mb_ = std::max<uint64_t>(1, (1ull << 20) / bytes);
  step_ = std::max<uint64_t>(1, kOffsetStep * 512 / bytes);
  const uint64_t width = static_cast<uint64_t>(areaRight_ - areaLeft_);
  // The division truncates, so pixels times perPixel_ can fall short of the total: 1,000,000
  // sectors over 300 pixels give 3333, and 300 * 3333 is 999,900. The drag methods make up the
  // difference.
  perPixel_ = std::max<uint64_t>(1, total_ / width);
  min_ = in.minimumSize;
  size_ = std::min(in.currentSize, total_);
  front_ = std::min(in.front, total_);
  locked_ = false;

  if (kind == OffsetEditorKind::Extend) {
    // The range from latestStart to earliestEnd must stay covered. With a stretch starting at
    // 1000, latestStart 5000 and earliestEnd 9000, maxFront_ is 4000, earliestEnd_ is 8000 and
    // min_ is 4000.
    ranged_ = in.earliestEnd > in.latestStart;
    if (ranged_) {
      earliestEnd_ = std::min(sub(in.earliestEnd, start_), total_);
      maxFront_ = std::min(sub(in.latestStart, start_), total_);
      min_ = in.earliestEnd - in.latestStart;
    } else {
      // Without a range the front is pinned to 0, so the partition begins at the stretch's start
      // and only its end can move.
      earliestEnd_ = 0;
      maxFront_ = 0;
    }
    // The partition keeps its end when it cannot begin as late as it did.
    if (front_ > maxFront_) {
      // Size grows by what the front loses: front 5000 and size 4000 with maxFront_ 4000 become
      // front 4000 and size 5000, both ending at 9000.
      size_ = std::min(add(size_, front_ - maxFront_), total_);
      front_ = maxFront_;
    }
    if (front_ + size_ < earliestEnd_)
      size_ = earliestEnd_ - front_;
    max_ = gpt_ ? total_ : kMaxMbrSize;
  } else {
    ranged_ = false;
    earliestEnd_ = 0;
    maxFront_ = total_;
    if (in.fat32) {
      // 8 sectors per cluster allow 8 * 2^27 - 12 = 1,073,741,812 sectors; at 64 the product
      // passes 2^32 and the MBR size caps it. The test against 12 prevents an unsigned wrap when
      // the cluster size is 0.
      const uint64_t fatMax = static_cast<uint64_t>(in.sectorsPerCluster) * (1ull << 27);
      max_ = std::min(fatMax > 12 ? fatMax - 12 : 0, kMaxMbrSize);
    } else if (in.fat16) {
      max_ = 0x400000;
    } else {
      max_ = gpt_ ? total_ : kMaxMbrSize;
    }
    if (in.sizeLocked) {
      locked_ = true;
      min_ = size_;
    }
  }
  max_ = std::min(max_, total_);
  fitEnd();
  // Must be set before rest(), which otherwise skips the range checks and only computes back_.
  opened_ = true;
  rest();
  openFront_ = front_;
  openSize_ = size_;
  openBack_ = back_;
}

// Keeps the partition inside the stretch: a front that leaves no room moves back.
void COffsetStretchModel::fitEnd() {
  if (front_ + size_ > total_)
    front_ = sub(total_, size_);
}

// After every change: the partition begins no later than the range allows, still covers the
// range's end, lies inside the stretch, and the free space behind it is the rest.
void COffsetStretchModel::rest() {
  // The order matters: capping the front can pull the end below earliestEnd_, which the size then
  // makes up for, and fitEnd() runs on the final size. Whatever a caller left in back_ is replaced
  // below.
  if (opened_) {
    front_ = std::min(front_, maxFront_);
    if (front_ + size_ < earliestEnd_)
      size_ = earliestEnd_ - front_;
    fitEnd();
  }
  back_ = sub(total_, add(front_, size_));
}

// Takes the step from the free space behind, which moves the partition; once that is 0, it shrinks
// the partition from its left side with the end fixed. The front is then whatever the other two
// leave.
void COffsetStretchModel::FrontLarger() {
  bool changedBack = true;
  if (back_ > 0) {
    back_ = back_ < step_ ? 0 : back_ - step_;
  } else {
    if (locked_)
      return;
    changedBack = false;
    // The inner minimum keeps a partition that is already below min_ from growing here: size 3000
    // with min_ 5000 stays 3000.
    size_ = std::max(sub(size_, step_), std::min(min_, size_));
  }
  // Gives back the excess to the value that was reduced. Total 10000, size 4000 and back 1000
  // would put the front at 5000; with maxFront_ 4500 the back becomes 1500.
  if (sub(total_, add(size_, back_)) > maxFront_) {
    if (changedBack)
      back_ = sub(total_, add(size_, maxFront_));
    else
      size_ = sub(total_, add(back_, maxFront_));
  }
  front_ = sub(total_, add(size_, back_));
  rest();
}

// Moves the partition left at constant size until its end reaches earliestEnd_; the space freed
// goes behind it.
void COffsetStretchModel::FrontSmaller() {
  front_ = sub(front_, step_);
  if (front_ + size_ < earliestEnd_)
    front_ = earliestEnd_ - size_;
  rest();
}

// Grows only to the right, so nothing changes when no free space lies behind the partition.
void COffsetStretchModel::SizeLarger() {
  if (locked_)
    return;
  size_ = std::min({add(size_, step_), max_, sub(total_, front_)});
  rest();
}

void COffsetStretchModel::SizeSmaller() {
  if (locked_)
    return;
  size_ = std::max(sub(size_, step_), std::min(min_, size_));
  if (front_ + size_ < earliestEnd_)
    size_ = earliestEnd_ - front_;
  rest();
}

// Mirror of FrontLarger: uses up the front first, then shrinks the partition from its right side.
// rest() turns the reduction into back_.
void COffsetStretchModel::BackLarger() {
  bool changedFront = true;
  if (front_ > 0) {
    front_ = sub(front_, step_);
  } else {
    if (locked_)
      return;
    changedFront = false;
    size_ = std::max(sub(size_, step_), std::min(min_, size_));
  }
  if (front_ + size_ < earliestEnd_) {
    if (changedFront)
      front_ = earliestEnd_ - size_;
    else
      size_ = earliestEnd_ - front_;
  }
  rest();
}

void COffsetStretchModel::BackSmaller() {
  front_ = std::min({add(front_, step_), sub(total_, size_), maxFront_});
  if (front_ + size_ < earliestEnd_)
    front_ = earliestEnd_ - size_;
  rest();
}

// A delta of -1 means larger and 1 means smaller; boxes 0, 1 and 2 are front, size and back.
void COffsetStretchModel::Step(int box, int delta) {
  if (delta != -1 && delta != 1)
    return;
  const bool larger = delta == -1;
  switch (box) {
  case 0:
    larger ? FrontLarger() : FrontSmaller();
    break;
  case 1:
    larger ? SizeLarger() : SizeSmaller();
    break;
  case 2:
    larger ? BackLarger() : BackSmaller();
    break;
  default:
    break;
  }
}

// Reads the leading number and ignores text after it. With 2048 sectors per MB, "1.9" gives 2048
// and "0.5" gives 0. sectorsPerMb must not be 0.
uint64_t COffsetStretchModel::ParseMbText(const std::string &text, uint64_t sectorsPerMb) {
  const char *begin = text.c_str();
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || !(value > 0)) // not a number, NaN, zero or negative
    return 0;
  // Whole MB, truncated toward zero; a value too large for a sector count saturates.
  const double maxMb = static_cast<double>(UINT64_MAX / sectorsPerMb);
  // Has to come before the cast, since converting a double beyond the integer's range is
  // undefined; infinity ends here too.
  if (value >= maxMb)
    return (UINT64_MAX / sectorsPerMb) * sectorsPerMb;
  return static_cast<uint64_t>(value) * sectorsPerMb;
}

// Size stays fixed. The lower bound is applied last, so covering earliestEnd_ wins; unreadable
// text counts as 0 and moves the front as far left as allowed.
void COffsetStretchModel::TypeFront(const std::string &text) {
  uint64_t v = ParseMbText(text, mb_);
  v = std::min({v, sub(total_, size_), maxFront_});
  v = std::max(v, sub(earliestEnd_, size_));
  front_ = v;
  rest();
}

void COffsetStretchModel::TypeSize(const std::string &text) {
  if (locked_) {
    rest();
    return;
  }
  uint64_t v = ParseMbText(text, mb_);
  v = std::min(v, max_);
  v = std::max(v, sub(earliestEnd_, front_));
  v = std::max(v, std::min(min_, total_));
  // May exceed the room behind the front; fitEnd() then moves the front left. With total 10000 and
  // front 3000, a size of 8000 gives front 2000.
  size_ = std::min(v, total_);
  fitEnd();
  rest();
}

void COffsetStretchModel::TypeBack(const std::string &text) {
  uint64_t v = ParseMbText(text, mb_);
  v = std::min(v, sub(total_, size_));
  // Size stays fixed, so the limits on the front become limits on the back: too little would push
  // the front past maxFront_, too much would pull the end before earliestEnd_.
  v = std::max(v, sub(total_, add(size_, maxFront_)));
  v = std::min(v, sub(total_, earliestEnd_));
  back_ = v;
  front_ = sub(total_, add(size_, back_));
  rest();
}

// Text equal to the stored text is not parsed, because parsing loses precision: 3000 sectors at
// 2048 per MB show as 1.5 but read back as 2048.
bool COffsetStretchModel::LeaveBox(int box, const std::string &text) {
  if (box < 0 || box > 2 || text == lastText_[box])
    return false;
  if (box == 0)
    TypeFront(text);
  else if (box == 1)
    TypeSize(text);
  else
    TypeBack(text);
  storeTexts();
  return true;
}

void COffsetStretchModel::storeTexts() {
  lastText_[0] = FrontText();
  lastText_[1] = SizeText();
  lastText_[2] = BackText();
}

// Needs no rest(), as the snapshot was taken after Open had applied the limits.
void COffsetStretchModel::Revert() {
  front_ = openFront_;
  size_ = openSize_;
  back_ = openBack_;
}

// Checks the absolute end, because a size within the MBR maximum can still end too far out when
// the stretch starts late.
bool COffsetStretchModel::AcceptOk() const {
  return gpt_ != 0 || add(add(start_, front_), size_) <= kMbrSectorLimit;
}

std::string COffsetStretchModel::FormatMb(uint64_t sectors, uint64_t sectorsPerMb) {
  // The value goes through a 32-bit float, as the editors have always shown it.
  const float mb = static_cast<float>(sectors) / static_cast<float>(sectorsPerMb);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(mb));
  return text;
}

// ---- Drawing and dragging -------------------------------------------------------------------

PixelRect COffsetStretchModel::BlockRect() const {
  PixelRect r;
  r.left = areaLeft_ + px(front_);
  r.right = std::max(r.left + px(size_), r.left + 1);
  r.top = areaTop_;
  r.bottom = areaBottom_;
  return r;
}

PixelRect COffsetStretchModel::MarkerRect() const {
  PixelRect r;
  // For Extend the marker stays on the range that must be covered; otherwise it shows the minimum
  // size from the block's left edge and moves with it.
  r.left = kind_ == OffsetEditorKind::Extend ? areaLeft_ + px(maxFront_) : BlockRect().left;
  r.right = std::min(r.left + px(min_), areaRight_);
  r.top = areaTop_;
  r.bottom = areaBottom_;
  return r;
}

PixelRect COffsetStretchModel::LeftHandleRect() const {
  if (locked_)
    return {};
  const PixelRect b = BlockRect();
  return {b.left - kHandleWidth, b.top + kHandleWidth, b.left, b.bottom - kHandleWidth};
}

PixelRect COffsetStretchModel::RightHandleRect() const {
  if (locked_)
    return {};
  const PixelRect b = BlockRect();
  return {b.right, b.top + kHandleWidth, b.right + kHandleWidth, b.bottom - kHandleWidth};
}

OffsetHit COffsetStretchModel::HitTest(int x, int y) const {
  if (LeftHandleRect().contains(x, y))
    return OffsetHit::LeftHandle;
  if (RightHandleRect().contains(x, y))
    return OffsetHit::RightHandle;
  if (BlockRect().contains(x, y))
    return OffsetHit::Block;
  return OffsetHit::None;
}

void COffsetStretchModel::Press(int x, int y) {
  drag_ = HitTest(x, y);
  // Only a block drag works from the distance since the last position; the handles use the
  // absolute x.
  lastX_ = x;
}

void COffsetStretchModel::Release() { drag_ = OffsetHit::None; }

void COffsetStretchModel::MoveTo(int x) {
  switch (drag_) {
  case OffsetHit::Block:
    dragBlock(x - lastX_);
    break;
  case OffsetHit::LeftHandle:
    dragLeft(x);
    break;
  case OffsetHit::RightHandle:
    dragRight(x);
    break;
  case OffsetHit::None:
    return;
  }
  lastX_ = x;
}

void COffsetStretchModel::dragBlock(int dx) {
  const PixelRect b = BlockRect();
  const int left = b.left + dx, right = b.right + dx;
  if (left < areaLeft_ || right > areaRight_)
    return;
  const PixelRect marker = MarkerRect();
  const uint64_t P = perPixel_;
  if (kind_ == OffsetEditorKind::Extend && left > marker.left) {
    // Snaps to the latest start the range allows, width kept.
    front_ = maxFront_;
    back_ = static_cast<uint64_t>(std::max(0, areaRight_ - (marker.left + (right - left)))) * P;
  } else if (kind_ == OffsetEditorKind::Extend && right < marker.right) {
    front_ = sub(earliestEnd_, size_);
    back_ = sub(total_, earliestEnd_);
  } else {
    // Both values are rounded to pixels. The steps below keep the size and recompute one side, so
    // a block touching the right edge ends exactly at the stretch's end.
    front_ = static_cast<uint64_t>(left - areaLeft_) * P;
    back_ = static_cast<uint64_t>(areaRight_ - right) * P;
  }
  // The three values add up again with the size unchanged.
  if (add(front_, size_) >= total_)
    front_ = sub(total_, size_);
  else if (front_ == 0)
    back_ = sub(total_, size_);
  else if (back_ != 0)
    back_ = sub(total_, add(size_, front_));
  else
    front_ = sub(total_, size_);
  if (front_ > maxFront_)
    front_ = maxFront_;
  rest();
}

void COffsetStretchModel::dragLeft(int x) {
  const PixelRect b = BlockRect();
  const int right = b.right;
  const int limit = kind_ == OffsetEditorKind::Extend ? MarkerRect().left : right;
  // The inner maximum keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  const int left = std::clamp(x, areaLeft_, std::max(areaLeft_, limit));
  if (right - left < px(min_))
    return;
  const uint64_t P = perPixel_;
  // The saved back holds the partition's end in exact sectors while size and front are recomputed
  // from pixels.
  const uint64_t back = back_;
  size_ = static_cast<uint64_t>(right - left) * P;
  front_ = std::min(static_cast<uint64_t>(left - areaLeft_) * P, maxFront_);
  if (front_ + size_ < earliestEnd_)
    size_ = earliestEnd_ - front_;
  if (front_ != 0)
    front_ = sub(total_, add(back, size_));
  else
    size_ = sub(total_, back);
  // Limiting the size recomputes the front from the saved back, so the left edge gives way and the
  // end stays.
  if (size_ <= min_) {
    size_ = std::min(min_, sub(total_, back));
    front_ = sub(total_, add(back, size_));
  } else if (size_ >= max_) {
    size_ = max_;
    front_ = sub(total_, add(back, size_));
  }
  front_ = std::min(front_, maxFront_);
  rest();
}

void COffsetStretchModel::dragRight(int x) {
  const PixelRect b = BlockRect();
  const int left = b.left;
  const PixelRect marker = MarkerRect();
  if (kind_ == OffsetEditorKind::Restore && x < marker.right)
    return; // the partition editor ignores an edge left of its minimum
  // For Extend the edge stops at the marker's right side, the end of the required range.
  const int right = std::clamp(x, std::min(marker.right, areaRight_), areaRight_);
  const uint64_t P = perPixel_;
  size_ = static_cast<uint64_t>(std::max(0, right - left)) * P;
  back_ = static_cast<uint64_t>(areaRight_ - right) * P;
  if (front_ + size_ < earliestEnd_) {
    size_ = earliestEnd_ - front_;
    back_ = sub(total_, earliestEnd_);
  }
  if (front_ == 0 || back_ == 0)
    size_ = sub(total_, add(front_, back_)); // an edge at the area's end takes the rounding
  else
    back_ = sub(total_, add(front_, size_));
  if (size_ <= min_)
    size_ = min_;
  else if (size_ >= max_)
    size_ = max_;
  // The minimum applied above could reach past the stretch, so the room behind the front has the
  // last word.
  size_ = std::min(size_, sub(total_, front_));
  rest();
}
