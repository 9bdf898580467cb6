// The disk viewer's model: position, moves and the sector dump.
#include "tools/diskinspector/sector_view_model.h"

#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "tools/diskinspector/text_format.h"

// Formats a sector as hexadecimal and character lines and keeps track of which sector the viewer
// shows. The moves all end in Set, which caps the target at last_, so ReadCurrent asks for a
// sector within the known size and passes its bytes to SectorDumpText. bigStep_, a hundredth of
// the last sector number, links scroll bar positions to sectors. Bytes after the last full group
// of 16 are not shown.
std::u16string SectorDumpText(std::span<const uint8_t> sector) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  const size_t lines = sector.size() / 16;
  // 4 offset digits, 3 for " : ", 48 for the bytes, 2 for "| " and 16 characters make 73, plus CR
  // LF.
  out.reserve(lines * 75);
  for (size_t r = 0; r < lines; ++r) {
    if (r > 0)
      out += u"\r\n";
    const size_t offset = r * 16;
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kHex[(offset >> shift) & 0xF];
    out += u" : ";
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t b = sector[offset + i];
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      out += u' ';
    }
    out += u"| ";
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t b = sector[offset + i];
      if (b == 0x00)
        out += u'.';
      else if (b == 0x09 || b == 0x0D)
        out += u' ';
      else
        out += static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(b)));
    }
  }
  return out;
}

SectorViewModel::SectorViewModel(int diskNumber, uint32_t bytesPerSector)
    : disk_(diskNumber), bps_(bytesPerSector) {
  int cylinders = 0, heads = 0, perTrack = 0;
  uint32_t bps = 0;
  uint64_t total = 0;
  // Without the test for a total of 0, total - 1 would wrap to the highest 64-bit number.
  sizeKnown_ =
      GetDiskGeometry(disk_, &cylinders, &heads, &perTrack, &bps, &total, 1) == 1 && total > 0;
  last_ = sizeKnown_ ? total - 1 : 0;
  bigStep_ = last_ / 100;
}

std::string SectorViewModel::DiskText() const {
  return FormatText("表示中のディスク : ディスク%d", disk_);
}

std::string SectorViewModel::LastText() const { return FormatText("/ %" PRIu64, last_); }

std::string SectorViewModel::SectorFieldText() const { return FormatText("%" PRIu64, current_); }

int SectorViewModel::ScrollPosition() const {
  if (bigStep_ == 0)
    return 0;
  // Rounding the step down can push this past the range: with last_ 1050 the step is 10 and the
  // last sector gives 105, shown as 100.
  const uint64_t position = current_ / bigStep_;
  return position > kScrollRange ? kScrollRange : static_cast<int>(position);
}

void SectorViewModel::Next() { Set(current_ < last_ ? current_ + 1 : last_); }

void SectorViewModel::Previous() { Set(current_ > 0 ? current_ - 1 : 0); }

void SectorViewModel::BigForward() {
  const uint64_t next = current_ + bigStep_;
  // next < current_ catches a sum that wrapped. With a step of 0 the position stays where it is.
  Set(next >= last_ || next < current_ ? last_ : next);
}

void SectorViewModel::BigBack() { Set(current_ > bigStep_ ? current_ - bigStep_ : 0); }

void SectorViewModel::Track(int position) {
  if (position <= 0) {
    Set(0);
    return;
  }
  // The right end goes to the true last sector; multiplying would stop at 1000 on a disk whose
  // last_ is 1050.
  if (position >= kScrollRange) {
    Set(last_);
    return;
  }
  Set(static_cast<uint64_t>(position) * bigStep_);
}

void SectorViewModel::Type(std::string text) {
  // A signed 64-bit decimal conversion taken as unsigned: "-5" is far above the last sector.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Text without leading digits converts to 0 and shows the first sector; "12abc" shows sector 12.
  Set(static_cast<uint64_t>(value));
}

SectorViewModel::Dump SectorViewModel::ReadCurrent() const {
  Dump dump;
  // A dump needs at least one full line, and its four offset digits reach no further than 65,536
  // bytes. Other sizes return an empty dump with ok false.
  if (bps_ < 16 || bps_ > (1u << 16))
    return dump;
  std::vector<uint8_t> sector(bps_, 0);
  dump.ok = sizeKnown_ && ReadSector(disk_, current_, 1, sector.data(), bps_) == 1;
  dump.text = SectorDumpText(sector);
  dump.lines = static_cast<int>(bps_ / 16);
  return dump;
}

int PageUpLine(int caretLine) {
  return caretLine - kDumpPageLines > 0 ? caretLine - kDumpPageLines : 0;
}

int PageDownLine(int caretLine, int lineCount) {
  if (lineCount > caretLine + 2 * kDumpPageLines)
    return caretLine + kDumpPageLines;
  const int line = lineCount - 1 - (kDumpPageLines - 1);
  return line > 0 ? line : 0;
}
