// Index nodes: INDX records and the index root's node - load, update sequence, entry vector
// edits, lookup by name and write-back.
#include "duplora/copyengine/mft_index_record.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_file_record.h"
#include "libs/volumelib/ntfs_fixup.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"

// Converts an index node between its on-disk bytes and a vector of owned entries. For an INDX
// node, loading copies the block, undoes its update sequence and then parses entries until the end
// entry; lookups and edits afterwards touch only the vector, and edits also set the modified flag.
// Writing goes the other way, laying header and entries out again from the vector and the fields
// kept at load, with the update sequence applied last. The root's node shares the parser and the
// vector, but reads and writes the index root value directly. Both forms rely on the end entry
// staying last, since loading and lookup depend on it.
#define LOG_FALSE() WriteLog(4, "FALSE: %s %s %d", "MFTIndexRecord", __PRETTY_FUNCTION__, __LINE__)

namespace {

constexpr uint32_t kIndxHeader = ntfs_indx::kUsaOffset; // the header before the update sequence
constexpr uint32_t kRootHeader = ntfs_node::kSize;
constexpr uint32_t kEntryHeader = ntfs_ientry::kKey;

// Rounds up to a multiple of 8: 132 becomes 136, and 136 stays 136.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

} // namespace

CMFTIndexRecord::CMFTIndexRecord() = default;
CMFTIndexRecord::~CMFTIndexRecord() = default;

int CMFTIndexRecord::Load(CMFTIndexContext *context, const uint8_t *bytes, uint32_t available) {
  if (context == nullptr || bytes == nullptr)
    return 0;
  const uint32_t size = context->GetIndexRecordSize();
  // The size tests come first, so the signature is read only when a whole node is available.
  if (size < kIndxHeader || available < size || plat::le32(bytes) != kNtfsIndexMagic)
    return 0;
  m_Context = context;
  m_UpdateSequenceOffset = plat::le16(bytes + ntfs_rec::kUsaOffset);
  m_UpdateSequenceCount = plat::le16(bytes + ntfs_rec::kUsaCount);
  m_LogSequenceNumber = plat::le64(bytes + ntfs_rec::kLsn);
  m_Vcn = plat::le64(bytes + ntfs_indx::kVcn);
  // On disk this offset counts from the node header; here it is kept from the start of the block,
  // so with a header base of 24 a stored 40 becomes 64. The total and allocated sizes stay
  // relative to the node header, which is why kIndxHeaderBase is added wherever they are compared
  // with block positions.
  m_EntriesOffset = plat::le32(bytes + ntfs_indx::kEntriesOffset) + kIndxHeaderBase;
  m_TotalSize = plat::le32(bytes + ntfs_indx::kIndexLength);
  m_AllocatedSize = plat::le32(bytes + ntfs_indx::kAllocatedSize);
  m_IndexFlags = bytes[ntfs_indx::kFlags];
  m_UpdateSequenceNumber = static_cast<uint64_t>(m_UpdateSequenceOffset) + 2 <= size
                               ? plat::le16(bytes + m_UpdateSequenceOffset)
                               : 0;
  if (m_AllocatedSize == 0)
    return 0;
  // The entries lie behind the update sequence array and inside the allocated part of the node.
  const uint64_t arrayEnd = m_UpdateSequenceOffset + 2ull * m_UpdateSequenceCount;
  // The order of these tests matters: once the allocated size is known to fit the block and the
  // total size to fit the allocated size, the 32-bit sum in the last test cannot wrap. Entries
  // starting exactly at the end of the used part pass here, but give an empty vector and fail at
  // the end entry test below.
  if (m_EntriesOffset < arrayEnd || m_EntriesOffset < kIndxHeader ||
      kIndxHeaderBase + static_cast<uint64_t>(m_AllocatedSize) > size ||
      m_TotalSize > m_AllocatedSize || m_EntriesOffset > kIndxHeaderBase + m_TotalSize)
    return 0;
  try {
    m_Buffer.assign(bytes, bytes + size);
  } catch (const std::exception &) {
    return 0;
  }
  // Must be set before the update sequence is undone, because FixupStride divides this length into
  // blocks.
  m_BufferLength = size;
  // Has to precede parsing: until it is undone, the last two bytes of each stride hold the
  // sequence number instead of the node's data, and an entry may lie across them.
  if (!RemoveFixupProtect())
    return 0;
  ExpandIndexEntry();
  // A node whose entries do not end with its end entry is damaged; written back it would lose
  // the entries that were not parsed.
  return GetEndEntry() != nullptr ? 1 : 0;
}

// The count includes the sequence number itself, so the node has one block fewer than the count
// says. A 4096-byte node with count 9 has 8 blocks, which matches 512-byte sectors; on a volume
// with 4096-byte sectors the first test fails (8 * 4096), and the second still yields 512. A count
// of 0 is treated as no blocks instead of wrapping.
uint32_t CMFTIndexRecord::FixupStride(uint32_t sectorSize, const char *operation) const {
  const uint32_t blocks = m_UpdateSequenceCount == 0 ? 0 : m_UpdateSequenceCount - 1u;
  if (blocks != 0 && sectorSize != 0 && m_BufferLength == blocks * sectorSize)
    return sectorSize;
  if (blocks != 0 && m_BufferLength % blocks == 0 && m_BufferLength / blocks == 512)
    return 512;
  // Any other stride would reach past the node.
  WriteLog(
      0,
      "CMFTIndexRecord::%s: フィックスアップのサイズエラー、サイズを補正できません。(%lu -> %lu)",
      operation, static_cast<unsigned long>(sectorSize),
      static_cast<unsigned long>(m_BufferLength));
  return 0;
}

int CMFTIndexRecord::RemoveFixupProtect() {
  if (m_Buffer.empty() || m_Context == nullptr)
    return 0;
  const uint32_t stride = FixupStride(m_Context->GetSectorSize(), "RemoveFixupProtect");
  if (stride == 0 || !ntfs_fixup_layout_ok(m_Buffer.data(), m_BufferLength, stride))
    return 0;
  return ntfs_fixup_remove(m_Buffer.data(), stride, nullptr, nullptr) ? 1 : 0;
}

// The output must already carry the update sequence's offset and count, because the fixup calls
// get only the block and the stride. Write therefore fills in the header before calling this.
int CMFTIndexRecord::ApplyFixupProtect(uint8_t *output, uint32_t sectorSize) {
  if (output == nullptr)
    return 0;
  const uint32_t stride = FixupStride(sectorSize, "ApplyFixupProtect");
  if (stride == 0 || !ntfs_fixup_layout_ok(output, m_BufferLength, stride))
    return 0;
  ntfs_fixup_apply(output, stride, NtfsUsnWrap::kAll16Bits);
  return 1;
}

// Stops quietly or with a log line, without returning a result; callers learn that the list was
// cut short from the absence of an end entry. m_Context must be set, as it creates the entries.
void CMFTIndexRecord::ParseEntries(const uint8_t *bytes, uint32_t first, uint32_t limit,
                                   bool rootForm) {
  ClearEntries();
  uint32_t position = first;
  while (position < limit) {
    std::unique_ptr<CMFTIndexEntry> entry = m_Context->CreateEntry();
    if (!entry)
      break;
    const uint32_t room = limit - position;
    // When too little is left for an entry header, the length field is not read; room + 1 stands
    // in for it and forces the overrun branch. With 10 bytes left and a 16-byte header, length is
    // 11 and parsing stops.
    const uint32_t length =
        room >= kEntryHeader ? plat::le16(bytes + position + ntfs_ientry::kLength) : room + 1;
    if (length > room) {
      if (rootForm)
        WriteLog(
            4,
            "CMFTIndexRecordRoot::Load：ファイルレコードアクセス違反(オフセット：%lu, サイズ：%lu, "
            "全サイズ：%lu)",
            static_cast<unsigned long>(position), static_cast<unsigned long>(length),
            static_cast<unsigned long>(m_TotalSize));
      else
        WriteLog(4, "CMFTIndexRecord::ExpandIndexEntry：ファイルレコードアクセス違反(%lu > %lu)",
                 static_cast<unsigned long>(position + length - kIndxHeaderBase),
                 static_cast<unsigned long>(m_TotalSize));
      break;
    }
    // A zero length would leave position where it is, and the loop would not advance.
    if (length == 0) {
      if (!rootForm)
        WriteLog(4, "CMFTIndexRecord::ExpandIndexEntry: インデックスエントリのサイズエラー");
      break;
    }
    if (!entry->Load(bytes + position, room))
      break;
    // Read before the move, which leaves `entry` null.
    const bool last = entry->IsLastEntry() != 0;
    m_Entries.push_back(std::move(entry));
    if (last)
      break;
    position += length;
  }
}

void CMFTIndexRecord::ExpandIndexEntry() {
  if (m_Buffer.empty() || m_Context == nullptr) {
    ClearEntries();
    return;
  }
  // The sum is made in 64 bits and capped at the buffer, so a large total size can neither wrap
  // nor lead the parser past the copy.
  const uint32_t limit = static_cast<uint32_t>(
      std::min<uint64_t>(kIndxHeaderBase + uint64_t{m_TotalSize}, m_BufferLength));
  ParseEntries(m_Buffer.data(), m_EntriesOffset, limit, false);
}

int CMFTIndexRecord::Write(uint8_t *output, uint32_t capacity) {
  // The 0 for an unmodified node looks the same as a failure, so callers have to ask IsModified to
  // tell them apart; the root's Write returns 1 in this case.
  if (!m_Modified)
    return 0;
  if (output == nullptr || m_Context == nullptr || m_BufferLength < kIndxHeader ||
      capacity < m_BufferLength) {
    LOG_FALSE();
    return 0;
  }
  // Laid out in a copy, so the place is left alone when the entries do not fit. The copy starts
  // from the node as loaded (update sequence undone): bytes where nothing is written stay as
  // they were, and the block ends behind the last entry keep their own words rather than the
  // old sequence number.
  std::vector<uint8_t> node = m_Buffer.size() == m_BufferLength
                                  ? m_Buffer
                                  : std::vector<uint8_t>(output, output + m_BufferLength);
  uint8_t *n = node.data();
  plat::put_le32(n, kNtfsIndexMagic);
  plat::put_le16(n + ntfs_rec::kUsaOffset, m_UpdateSequenceOffset);
  plat::put_le16(n + ntfs_rec::kUsaCount, m_UpdateSequenceCount);
  plat::put_le64(n + ntfs_rec::kLsn, m_LogSequenceNumber);
  plat::put_le64(n + ntfs_indx::kVcn, m_Vcn);
  plat::put_le32(n + ntfs_indx::kEntriesOffset, m_EntriesOffset - kIndxHeaderBase);
  plat::put_le32(n + ntfs_indx::kAllocatedSize, m_AllocatedSize);
  n[ntfs_indx::kFlags] = m_IndexFlags;
  if (static_cast<uint64_t>(m_UpdateSequenceOffset) + 2 <= m_BufferLength)
    plat::put_le16(n + m_UpdateSequenceOffset, m_UpdateSequenceNumber);
  // Entries may fill the allocated part only, even where the block itself is longer.
  const uint32_t end = static_cast<uint32_t>(
      std::min<uint64_t>(kIndxHeaderBase + uint64_t{m_AllocatedSize}, m_BufferLength));
  uint32_t position = m_EntriesOffset;
  for (const auto &entry : m_Entries) {
    // position is compared first because end - position is unsigned and would wrap to a huge
    // capacity.
    if (position > end || !entry->Write(n + position, end - position)) {
      LOG_FALSE();
      return 0;
    }
    position += entry->GetEntryLength();
  }
  // Counts from the node header, so it includes the gap before the first entry. With entries at
  // 64, lengths of 104 and 16 and a base of 24, position ends at 184 and the total is 160.
  const uint32_t total = position - kIndxHeaderBase;
  plat::put_le32(n + ntfs_indx::kIndexLength, total);
  // Runs after all entries are in place, since it overwrites the end of each stride; an entry
  // written later would destroy those marks.
  if (!ApplyFixupProtect(n, m_Context->GetSectorSize()))
    return 0;
  m_TotalSize = total;
  std::memcpy(output, n, m_BufferLength);
  return 1;
}

// Writes straight into the output, so a failure part-way leaves the earlier entries there. The
// root's Write checks the full length beforehand for this reason.
int CMFTIndexRecord::SerializeIndexEntry(uint8_t *output, uint32_t capacity) {
  if (output == nullptr)
    return 0;
  uint32_t position = 0;
  for (const auto &entry : m_Entries) {
    const uint32_t length = entry->GetEntryLength();
    if (static_cast<uint64_t>(position) + length > capacity) {
      WriteLog(4,
               "CMFTIndexRecordRoot::SerializeIndexEntry: バッファサイズエラー (%lu + %lu < %lu)",
               static_cast<unsigned long>(position), static_cast<unsigned long>(length),
               static_cast<unsigned long>(capacity));
      return 0;
    }
    if (!entry->Write(output + position, capacity - position))
      return 0;
    position += length;
  }
  return 1;
}

// Summed from the vector, not taken from m_TotalSize, so edits not yet written are counted, as is
// the end entry.
uint32_t CMFTIndexRecord::GetEntriesLength() const {
  uint32_t total = 0;
  for (const auto &entry : m_Entries)
    total += entry->GetEntryLength();
  return total;
}

void CMFTIndexRecord::ClearEntries() { m_Entries.clear(); }

// Compares addresses, not keys: an equal copy of an entry is not found.
int CMFTIndexRecord::IndexOf(const CMFTIndexEntry *entry) const {
  for (size_t i = 0; i < m_Entries.size(); ++i)
    if (m_Entries[i].get() == entry)
      return static_cast<int>(i);
  return -1;
}

CMFTIndexEntry *CMFTIndexRecord::GetEntry(size_t index) const {
  return index < m_Entries.size() ? m_Entries[index].get() : nullptr;
}

int CMFTIndexRecord::RemoveEntry(const CMFTIndexEntry *entry) {
  const int at = IndexOf(entry);
  if (at < 0)
    return 0;
  // Destroys the entry, so the caller's pointer to it is dangling from here on.
  m_Entries.erase(m_Entries.begin() + at);
  SetModified();
  return 1;
}

std::unique_ptr<CMFTIndexEntry> CMFTIndexRecord::DetachEntry(const CMFTIndexEntry *entry) {
  const int at = IndexOf(entry);
  if (at < 0)
    return nullptr;
  // Moved out before the erase, which then destroys only an empty pointer; the entry keeps its
  // address, and raw pointers to it stay valid while the new owner holds it.
  std::unique_ptr<CMFTIndexEntry> taken = std::move(m_Entries[static_cast<size_t>(at)]);
  m_Entries.erase(m_Entries.begin() + at);
  SetModified();
  return taken;
}

int CMFTIndexRecord::InsertEntryAt(size_t index, std::unique_ptr<CMFTIndexEntry> &entry) {
  if (!entry || index > m_Entries.size())
    return 0;
  try {
    // std::move is only a cast here: if the vector cannot grow, it throws before taking the entry,
    // and the caller still owns it.
    m_Entries.insert(m_Entries.begin() + static_cast<ptrdiff_t>(index), std::move(entry));
  } catch (const std::exception &) {
    return 0;
  }
  SetModified();
  return 1;
}

int CMFTIndexRecord::InsertEntryBeforeEnd(std::unique_ptr<CMFTIndexEntry> &entry) {
  // With two keys and an end entry the new entry goes to index 2, and the end entry moves to 3.
  const size_t at = GetEndEntry() != nullptr ? m_Entries.size() - 1 : m_Entries.size();
  return InsertEntryAt(at, entry);
}

CMFTIndexEntry *CMFTIndexRecord::GetEndEntry() const {
  if (m_Entries.empty() || !m_Entries.back()->IsLastEntry())
    return nullptr;
  return m_Entries.back().get();
}

// Walks the entries in key order and stops at the first one not below the name. For "d" among "b",
// "f" and the end entry, "b" is passed and "f" is greater, so the search goes on in the sub-node
// of "f".
int CMFTIndexRecord::FindEntry(std::u16string_view name, CMFTIndexEntry **entry,
                               int *descend) const {
  if (entry == nullptr || descend == nullptr)
    return 0;
  // The key is the name with its terminating zero.
  std::vector<uint8_t> key(2 * (name.size() + 1), 0);
  for (size_t i = 0; i < name.size(); ++i)
    plat::put_le16(key.data() + 2 * i, name[i]);
  for (const auto &candidate : m_Entries) {
    // The end entry has no key to compare and counts as greater than any name, so it leads to the
    // names above the last key.
    const int order = candidate->IsLastEntry()
                          ? 1
                          : candidate->CompareKey(key.data(), static_cast<uint32_t>(key.size()));
    if (order < 0)
      continue;
    if (order == 0) {
      *entry = candidate.get();
      *descend = 0;
      return 1;
    }
    // Without a sub-node nothing can lie between the previous entry and this one, so the name is
    // absent; the outputs are left unset.
    if (!candidate->HasSubNode())
      return 0;
    *entry = candidate.get();
    *descend = 1;
    return 1;
  }
  return 0;
}

int CMFTIndexRecordRoot::Load(CMFTIndexContext *context, const uint8_t *header,
                              uint32_t available) {
  if (context == nullptr)
    return 0;
  m_Context = context;
  m_Vcn = kNoSubNode;
  ClearEntries();
  if (header == nullptr || available < kRootHeader)
    return 0;
  // Offsets in the root count from the header, which is also where `header` points, so no base is
  // added as for INDX nodes.
  m_EntriesOffset = plat::le32(header + ntfs_node::kEntriesOffset);
  m_TotalSize = plat::le32(header + ntfs_node::kIndexLength);
  m_AllocatedSize = plat::le32(header + ntfs_node::kAllocatedSize);
  m_IndexFlags = header[ntfs_node::kFlags];
  if (m_EntriesOffset < kRootHeader)
    return 0;
  // An entries offset beyond this limit parses nothing, and the load then fails for lack of an end
  // entry.
  ParseEntries(header, m_EntriesOffset, std::min(m_TotalSize, available), true);
  // As for INDX nodes: a root whose entries stop before its end entry is not used.
  return GetEndEntry() != nullptr ? 1 : 0;
}

int CMFTIndexRecordRoot::Write(uint8_t *output, uint32_t capacity) {
  if (!m_Modified)
    return 1;
  if (output == nullptr || capacity < kRootHeader) {
    WriteLog(4, "CMFTIndexRecordRoot::Write: バッファサイズエラー (%lu < 0x10)",
             static_cast<unsigned long>(capacity));
    return 0;
  }
  const uint32_t length = GetEntriesLength();
  // Unlike an INDX node, the root has no fixed allocation: the size is worked out anew from the
  // current entries. An offset of 16 with 116 bytes of entries gives 132, rounded to 136.
  const uint32_t allocated = Align8(m_EntriesOffset + length);
  // Tested with the padding included and before the first byte is stored, so a value that is too
  // small stays as it was.
  if (capacity < allocated) {
    WriteLog(4, "CMFTIndexRecordRoot::Write: バッファサイズエラー (%lu < アロケート %lu)",
             static_cast<unsigned long>(capacity), static_cast<unsigned long>(allocated));
    return 0;
  }
  plat::put_le32(output + ntfs_node::kEntriesOffset, m_EntriesOffset);
  plat::put_le32(output + ntfs_node::kIndexLength, m_EntriesOffset + length);
  plat::put_le32(output + ntfs_node::kAllocatedSize, allocated);
  output[ntfs_node::kFlags] = m_IndexFlags;
  std::memset(output + ntfs_node::kFlags + 1, 0, 3);
  if (!SerializeIndexEntry(output + m_EntriesOffset, capacity - m_EntriesOffset))
    return 0;
  m_TotalSize = m_EntriesOffset + length;
  m_AllocatedSize = allocated;
  return 1;
}
