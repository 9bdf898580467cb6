// The partition table editor's model: the MBR table of a disk and the chain of extended boot
// records behind it, one table of four entries at a time, each entry's fields as the editor
// shows them, and the write of a table back to its sector.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/sectorkit/sectorkit.h"

// One table of the chain: the sector that holds it and its four entries as read.
struct PartTableNode {
  uint64_t sector = 0;
  std::array<PART_TABLE_ENTRY, 4> entries{};
};

// The ten fields of an entry, in the editor's column order.
enum PartField : int {
  kFieldType,      // two hexadecimal digits
  kFieldBoot,      // two hexadecimal digits
  kFieldStartCyl,  // decimal, 0..1023
  kFieldStartHead, // decimal, 0..255
  kFieldStartSec,  // decimal, 0..63
  kFieldEndCyl,    //
  kFieldEndHead,   //
  kFieldEndSec,    //
  kFieldStartLba,  // decimal, 32 bits
  kFieldCount,     // decimal, 32 bits
  kPartFieldCount
};
using PartEntryFields = std::array<std::string, kPartFieldCount>;
using PartTableFields = std::array<PartEntryFields, 4>;

// An entry's fields as shown, and the entry that fields give when written: hexadecimal type
// and boot flag (low 8 bits kept), CHS values cut to 10, 8 and 6 bits, LBA and count as 32-bit
// decimals; a field that is not a number gives 0.
PartEntryFields EntryFields(const PART_TABLE_ENTRY &entry);
PART_TABLE_ENTRY EntryFromFields(const PartEntryFields &fields);

// The tables of sector 0 and, when it carries 0x55 0xAA, of every extended boot record that
// GetNextLogicalPartTableSector leads to. A chain that loops back onto a table already read
// ends there. Empty when sector 0 cannot be read; a chain read that fails keeps nothing shown.
class PartTableEditModel {
public:
  explicit PartTableEditModel(int diskNumber);

  int diskNumber() const { return disk_; }
  // Whether a table is shown (false: the window stays empty and its buttons do nothing).
  bool loaded() const { return loaded_; }
  const std::vector<PartTableNode> &chain() const { return chain_; }
  size_t shownIndex() const { return shown_; }
  const PartTableNode *Shown() const { return loaded_ ? &chain_[shown_] : nullptr; }
  bool HasPrevious() const { return loaded_ && shown_ > 0; }
  bool HasNext() const { return loaded_ && shown_ + 1 < chain_.size(); }
  void Previous();
  void Next();

  // The shown table's sector as a 32-bit unsigned decimal, and its entries' fields.
  std::string SectorText() const;
  PartTableFields Fields() const;

  enum class WriteResult {
    Nothing,        // no table shown, or the question was answered No
    MultipleActive, // refused: more than one entry with a boot flag
    Failed,         // the sector could not be written
    Written,
  };
  // "テーブル修正": asks first, naming the disk and the sector; builds the entries from the
  // fields, refuses more than one active entry, writes them, and reads the table back, so the
  // shown table is what the disk now holds. Each outcome's box is shown.
  WriteResult Write(const PartTableFields &fields);

private:
  int disk_;
  std::vector<PartTableNode> chain_;
  size_t shown_ = 0;
  bool loaded_ = false;
};
