// The stretch model of the partition position and size editors: the free space before a target
// partition, its size and the free space after it inside the stretch it may occupy, changed by
// arrow steps, typed MB values and dragging the partition's block in a scale drawing.
//
// All quantities are sector counts of the target disk; one MB on screen is 1 MiB of that disk's
// sectors (2048 on a 512-byte disk, 256 on a 4096-byte disk), so typed and shown sizes are true
// on every disk. Every operation keeps front + size + back == total. The model neither aligns nor
// touches a layout: the page reads the three values after OK.
#pragma once

#include <cstdint>
#include <string>

// 512-byte sectors per arrow step (shown as 7.9 MB); the step is the same bytes on any disk.
inline constexpr uint64_t kOffsetStep = 0x3F00;
// 512-byte sectors of one MB as the editors show and take sizes.
inline constexpr uint64_t kEditorSectorsPerMb = 2048;
// An MBR disk describes no sector at or beyond 2^32.
inline constexpr uint64_t kMbrSectorLimit = 0x100000000ull;

struct OffsetEditorInputs {
  uint64_t total = 0;            // front + partition + back at opening
  uint64_t currentSize = 0;      // the partition's length at opening
  uint64_t minimumSize = 0;      // smallest length allowed
  uint64_t front = 0;            // free space before the partition at opening
  uint64_t stretchStart = 0;     // absolute sector where the stretch begins
  int gpt = 0;                   // nonzero on a GPT target
  uint32_t bytesPerSector = 512; // of the target disk
  // Container editor only: the partition must begin no later than latestStart and end no
  // earlier than earliestEnd (absolute sectors); used only when earliestEnd > latestStart.
  uint64_t latestStart = 0;
  uint64_t earliestEnd = 0;
  // Partition editor only.
  int fat32 = 0;
  uint32_t sectorsPerCluster = 0;
  int fat16 = 0;
  int sizeLocked = 0; // the copy cannot change the size: the partition can only move
};

// Which editor: the container editor (range, marker fixed at the range) or the partition editor
// (no range, marker moving with the block, size lock, file-system size limits).
enum class OffsetEditorKind { Extend, Restore };

// What lies under a point of the drawing.
enum class OffsetHit { None, Block, LeftHandle, RightHandle };

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

class COffsetStretchModel {
public:
  // Computes the opening values from the inputs; `areaLeft`..`areaRight` (pixels) is the
  // drawing area the block moves in.
  void Open(OffsetEditorKind kind, const OffsetEditorInputs &in, int areaLeft, int areaRight,
            int areaTop = 0, int areaBottom = 0);

  uint64_t Front() const { return front_; }
  uint64_t Size() const { return size_; }
  uint64_t Back() const { return back_; }
  uint64_t Total() const { return total_; }
  uint64_t MinimumSize() const { return min_; }
  uint64_t MaximumSize() const { return max_; }
  uint64_t MaximumFront() const { return maxFront_; }
  uint64_t EarliestEnd() const { return earliestEnd_; } // relative to the stretch
  bool SizeLocked() const { return locked_; }
  uint64_t SectorsPerPixel() const { return perPixel_; }

  // Arrows: one step of kOffsetStep sectors unless a bound stops it.
  void FrontLarger();
  void FrontSmaller();
  void SizeLarger();
  void SizeSmaller();
  void BackLarger();
  void BackSmaller();
  // The up-down notification: a proposed change of -1 makes the value larger, +1 smaller,
  // anything else does nothing. box: 0 front, 1 size, 2 back.
  void Step(int box, int delta);

  // Typed values: `text` read as a decimal number of MB (not a number: 0; negative: 0),
  // truncated to whole MB, then clamped into the bounds.
  void TypeFront(const std::string &text);
  void TypeSize(const std::string &text);
  void TypeBack(const std::string &text);
  // Leaving box `box` with `text`: processed only when the text differs from the last text
  // processed for that box (none at first). Answers whether it was processed; afterwards the
  // three shown texts are the last processed ones.
  bool LeaveBox(int box, const std::string &text);

  // The values at opening again.
  void Revert();
  // OK: false (the dialog stays open) on a non-GPT target when the partition would end beyond
  // sector 2^32.
  bool AcceptOk() const;

  // Texts: "%.1f" of the sectors as MB (32-bit float precision), and the labels "%.1f MB".
  static std::string FormatMb(uint64_t sectors, uint64_t sectorsPerMb = kEditorSectorsPerMb);
  std::string FrontText() const { return FormatMb(front_, mb_); }
  std::string SizeText() const { return FormatMb(size_, mb_); }
  std::string BackText() const { return FormatMb(back_, mb_); }
  std::string MinimumLabel() const { return FormatMb(min_, mb_) + " MB"; }
  std::string MaximumLabel() const { return FormatMb(max_, mb_) + " MB"; }
  // Reads a typed box text as sectors (whole MB); see TypeFront.
  static uint64_t ParseMbText(const std::string &text, uint64_t sectorsPerMb = kEditorSectorsPerMb);
  // Sectors of one step and of one MB on this disk.
  uint64_t StepSectors() const { return step_; }
  uint64_t SectorsPerMb() const { return mb_; }

  // ---- Drawing and dragging (pixels) ----
  PixelRect BlockRect() const;
  PixelRect MarkerRect() const;
  PixelRect LeftHandleRect() const;  // empty when the size is locked
  PixelRect RightHandleRect() const; // likewise
  OffsetHit HitTest(int x, int y) const;
  // A press on the block or a handle starts a drag at x; a release ends it.
  void Press(int x, int y);
  void Release();
  // A move with the button held.
  void MoveTo(int x);
  OffsetHit Dragging() const { return drag_; }

private:
  void rest();
  static uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
  static uint64_t add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
  void fitEnd();
  int px(uint64_t sectors) const { return static_cast<int>(sectors / perPixel_); }
  void dragBlock(int dx);
  void dragLeft(int x);
  void dragRight(int x);
  void storeTexts();

  OffsetEditorKind kind_ = OffsetEditorKind::Extend;
  uint64_t total_ = 0, front_ = 0, size_ = 0, back_ = 0;
  uint64_t min_ = 0, max_ = 0, maxFront_ = 0, earliestEnd_ = 0;
  uint64_t start_ = 0;
  int gpt_ = 0;
  bool locked_ = false;
  bool ranged_ = false; // the container editor's range is in force
  bool opened_ = false;
  uint64_t mb_ = kEditorSectorsPerMb, step_ = kOffsetStep;
  uint64_t openFront_ = 0, openSize_ = 0, openBack_ = 0;
  uint64_t perPixel_ = 1;
  int areaLeft_ = 0, areaRight_ = 0, areaTop_ = 0, areaBottom_ = 0;
  // The block's pixel edges while dragging (they may differ from the values' rounding).
  int blockLeft_ = 0, blockRight_ = 0;
  OffsetHit drag_ = OffsetHit::None;
  int lastX_ = 0;
  std::string lastText_[3];
};
