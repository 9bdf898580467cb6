// The partition table editor's model.
#include "tools/diskinspector/part_table_edit.h"

#include <cinttypes>
#include <set>

#include "platform/prompt.h"
#include "platform/system_disks.h"
#include "tools/diskinspector/text_format.h"

namespace {

constexpr const char *kCaption = "パーティションテーブルの編集";
// Windows keeps at most 128 partitions in a layout; a longer chain is no real one.
constexpr size_t kMaxTables = 256;

// Gives -1 for a character that is no digit of the base: 'A' is 10, which base 16 takes and base
// 10 rejects.
int Digit(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d < base ? d : -1;
}

// The leading number of the text in the base, as the C library's unsigned conversion reads
// it: blanks skipped, 0 when no digit follows, the highest 32-bit value past it.
uint32_t Number(const std::string &text, int base) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = Digit(text[i], base);
    // The first other character ends the number, so "12x" gives 12, "-5" gives 0, and "0x07" in
    // base 16 gives 0 because the x stops it.
    if (d < 0)
      break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after every digit, so value fits in 32 bits before the next multiplication and the
    // 64-bit arithmetic cannot overflow.
    if (value > UINT32_MAX)
      return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

// The cylinder has ten bits: the top two of the sector byte become bits 8 and 9 above the cylinder
// byte. 0xC1 and 0xFF give 0x300 | 0xFF = 1023.
unsigned Cylinder(uint8_t sectorByte, uint8_t cylinderByte) {
  return static_cast<unsigned>((sectorByte & 0xC0) << 2) | cylinderByte;
}

// The reverse of Cylinder(). For cylinder 1023 and sector 63, 1023 >> 2 is 255, its top two bits
// 0xC0 join 0x3F to make sector byte 0xFF, and the cylinder byte is 0xFF. Values too large are
// masked, not clamped: cylinder 1024 becomes 0.
void PackChs(const std::string &cyl, const std::string &head, const std::string &sec,
             uint8_t &headByte, uint8_t &sectorByte, uint8_t &cylinderByte) {
  const uint32_t c = Number(cyl, 10) & 0x3FF;
  headByte = static_cast<uint8_t>(Number(head, 10) & 0xFF);
  sectorByte = static_cast<uint8_t>((Number(sec, 10) & 0x3F) | ((c >> 2) & 0xC0));
  cylinderByte = static_cast<uint8_t>(c & 0xFF);
}

} // namespace

PartEntryFields EntryFields(const PART_TABLE_ENTRY &e) {
  PartEntryFields f;
  f[kFieldType] = FormatText("%02X", e.PartitionType);
  f[kFieldBoot] = FormatText("%02X", e.BootFlag);
  f[kFieldStartCyl] = std::to_string(Cylinder(e.StartSector, e.StartCylinder));
  f[kFieldStartHead] = std::to_string(e.StartHead);
  f[kFieldStartSec] = std::to_string(e.StartSector & 0x3F);
  f[kFieldEndCyl] = std::to_string(Cylinder(e.EndSector, e.EndCylinder));
  f[kFieldEndHead] = std::to_string(e.EndHead);
  f[kFieldEndSec] = std::to_string(e.EndSector & 0x3F);
  f[kFieldStartLba] = std::to_string(e.StartLba);
  f[kFieldCount] = std::to_string(e.SectorCount);
  return f;
}

PART_TABLE_ENTRY EntryFromFields(const PartEntryFields &f) {
  PART_TABLE_ENTRY e{};
  e.PartitionType = static_cast<uint8_t>(Number(f[kFieldType], 16) & 0xFF);
  e.BootFlag = static_cast<uint8_t>(Number(f[kFieldBoot], 16) & 0xFF);
  PackChs(f[kFieldStartCyl], f[kFieldStartHead], f[kFieldStartSec], e.StartHead, e.StartSector,
          e.StartCylinder);
  PackChs(f[kFieldEndCyl], f[kFieldEndHead], f[kFieldEndSec], e.EndHead, e.EndSector,
          e.EndCylinder);
  e.StartLba = Number(f[kFieldStartLba], 10);
  e.SectorCount = Number(f[kFieldCount], 10);
  return e;
}

// loaded_ turns true only at the very end, so an early return leaves the model showing nothing.
// The methods that index chain_ test loaded_ first, and a loaded model has at least the table of
// sector 0.
PartTableEditModel::PartTableEditModel(int diskNumber) : disk_(diskNumber) {
  PartTableNode first;
  int signature = 0;
  if (GetPartitionTable(disk_, 0, first.entries.data(), &signature) != 1)
    return;
  chain_.push_back(first);
  if (signature) {
    // Sector 0 counts as seen, so a link back to the MBR ends the walk like any other loop.
    std::set<uint64_t> seen{0};
    uint64_t base = 0;
    uint64_t t = 0;
    while (chain_.size() < kMaxTables) {
      // base lives outside the loop because the call gets its address each time and can carry a
      // value from one step to the next. Getting t back is taken as the end of the chain.
      const uint64_t n = GetNextLogicalPartTableSector(disk_, t, &base);
      if (n == t || !seen.insert(n).second)
        break;
      PartTableNode node;
      node.sector = n;
      int more = 0;
      if (GetPartitionTable(disk_, n, node.entries.data(), &more) != 1)
        return; // what was read stays, but nothing is shown
      chain_.push_back(node);
      t = n;
      // A table without the signature is kept, but its links are not followed.
      if (!more)
        break;
    }
  }
  loaded_ = true;
}

void PartTableEditModel::Previous() {
  if (HasPrevious())
    --shown_;
}

void PartTableEditModel::Next() {
  if (HasNext())
    ++shown_;
}

std::string PartTableEditModel::SectorText() const {
  if (!loaded_)
    return {};
  return std::to_string(static_cast<uint32_t>(chain_[shown_].sector));
}

PartTableFields PartTableEditModel::Fields() const {
  PartTableFields fields{};
  if (loaded_)
    for (size_t e = 0; e < 4; ++e)
      fields[e] = EntryFields(chain_[shown_].entries[e]);
  return fields;
}

PartTableEditModel::WriteResult PartTableEditModel::Write(const PartTableFields &fields) {
  if (!loaded_)
    return WriteResult::Nothing;
  PartTableNode &node = chain_[shown_];
  // The running system's disk, one with a volume mounted outside the suite and a copy's source
  // keep their tables.
  if (const auto check = plat::system_disks::may_write_disk(disk_); !check.allowed()) {
    plat::message(check.why, kCaption, plat::Icon::None);
    return WriteResult::Failed;
  }
  const std::string question =
      FormatText("ディスク%d（セクター %" PRIu64 "）のパーティションテーブルの値を上書きしますか？",
                 disk_, node.sector);
  if (plat::ask(question, kCaption, plat::Buttons::YesNo, plat::Icon::Question, plat::Answer::No) !=
      plat::Answer::Yes)
    return WriteResult::Nothing;
  std::array<PART_TABLE_ENTRY, 4> entries{};
  int active = 0;
  for (size_t e = 0; e < 4; ++e) {
    entries[e] = EntryFromFields(fields[e]);
    // Any nonzero flag counts as active, 01 as well as 80. The test comes after the question, so a
    // table refused here has already been answered Yes.
    active += entries[e].BootFlag != 0 ? 1 : 0;
  }
  if (active > 1) {
    plat::message("アクティブフラグが複数設定されています。", kCaption, plat::Icon::None);
    return WriteResult::MultipleActive;
  }
  if (SetPartitionTable(disk_, node.sector, entries.data()) != 1) {
    plat::message("パーティションテーブルの書き込みに失敗しました。", kCaption, plat::Icon::None);
    return WriteResult::Failed;
  }
  // The table is shown as the disk now holds it, not as it was typed.
  std::array<PART_TABLE_ENTRY, 4> written{};
  // If the read back fails, the entries just written stand in. The other tables of the chain are
  // not read again here.
  node.entries =
      GetPartitionTable(disk_, node.sector, written.data(), nullptr) == 1 ? written : entries;
  plat::message("パーティションテーブルを書き換えました。", kCaption, plat::Icon::Info);
  return WriteResult::Written;
}
