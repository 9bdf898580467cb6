// The disk viewer's model: the sector shown, the moves through the disk, the hexadecimal and
// character dump of a sector and the caret moves of the dump box's paging keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>

inline constexpr int kDumpPageLines = 32; // the dump of 512 bytes
inline constexpr int kScrollRange = 100;

// One line per 16 bytes: "%04X : ", each byte "%02X ", "| ", then one character per byte
// (0x00 ".", 0x09 and 0x0D a blank, any other byte the UTF-16 unit of the byte taken as a
// signed 8-bit value: 0x80 to 0xFF give U+FF80 to U+FFFF). Lines of 73 units, joined by CR LF.
std::u16string SectorDumpText(std::span<const uint8_t> sector);

class SectorViewModel {
public:
  // Reads the disk's size once (end probing); a disk whose size cannot be read is shown as
  // one of a single sector.
  SectorViewModel(int diskNumber, uint32_t bytesPerSector);

  int diskNumber() const { return disk_; }
  uint32_t bytesPerSector() const { return bps_; }
  uint64_t current() const { return current_; }
  uint64_t last() const { return last_; }
  uint64_t bigStep() const { return bigStep_; }
  bool sizeKnown() const { return sizeKnown_; }

  // "表示中のディスク : ディスク%d" and "/ %I64u".
  std::string DiskText() const;
  std::string LastText() const;
  // The sector field's text of the current sector.
  std::string SectorFieldText() const;
  // current / big step; 0 on a disk too small for a big step.
  int ScrollPosition() const;

  void Next();                 // "次のセクター >"
  void Previous();             // "< 前のセクター"
  void BigForward();           // ">>", scroll bar line or page right
  void BigBack();              // "<<", scroll bar line or page left
  void Track(int position);    // the thumb dragged to 0..100
  void Type(std::string text); // the sector field's text changed

  // Reads the current sector. `ok` false when the read failed; the dump is then of zeros.
  struct Dump {
    bool ok = false;
    std::u16string text;
    int lines = 0;
  };
  Dump ReadCurrent() const;

private:
  void Set(uint64_t sector) { current_ = sector > last_ ? last_ : sector; }

  const int disk_;
  const uint32_t bps_;
  uint64_t current_ = 0;
  uint64_t last_ = 0;
  uint64_t bigStep_ = 0;
  bool sizeKnown_ = false;
};

// The dump box's paging keys: the line the caret ends on. Page Up: L − 32 when above 0, else
// 0. Page Down: L + 32 when the text has more than L + 64 lines, else 31 lines above the last.
int PageUpLine(int caretLine);
int PageDownLine(int caretLine, int lineCount);
