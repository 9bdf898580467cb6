// Index entries: parse, write, sub-node pointer, key comparison and key text for each kind.
#include "duplora/copyengine/mft_index_entry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_attribute.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace {

// The key follows the fixed header directly, so its offset also serves as the header size in every
// bounds check below.
constexpr uint32_t kEntryHeader = ntfs_ientry::kKey;
constexpr uint32_t kSubNodeVcn = ntfs_ientry::kSubNodeVcnSize;

// Rounds up to a multiple of 8: 82 becomes 88, 88 stays 88.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// Compares instead of subtracting, since an unsigned difference wraps: 1 - 2 would come out as a
// large positive number.
template <class T> int Order(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Data1, Data2 and Data3 as numbers, then Data4 byte by byte.
int CompareGuid(const uint8_t *a, const uint8_t *b) {
  // The first three fields are stored little-endian, so a plain memcmp would order them by their
  // lowest byte: 01 00 00 00 (1) would land after 00 01 00 00 (256).
  if (int c = Order(plat::le32(a), plat::le32(b)); c != 0)
    return c;
  if (int c = Order(plat::le16(a + 4), plat::le16(b + 4)); c != 0)
    return c;
  if (int c = Order(plat::le16(a + 6), plat::le16(b + 6)); c != 0)
    return c;
  for (int i = 8; i < 16; ++i)
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Leaves `guid` as it was when `bytes` does not hold all 16 bytes at `offset`.
void TakeGuid(const std::vector<uint8_t> &bytes, uint32_t offset, plat::Guid &guid) {
  if (static_cast<size_t>(offset) + 16 <= bytes.size())
    std::memcpy(guid.bytes.data(), bytes.data() + offset, 16);
}

// Counterpart of TakeGuid. The vector is never grown: a GUID that does not fit whole is not stored
// at all.
void PutGuid(std::vector<uint8_t> &bytes, uint32_t offset, const plat::Guid &guid) {
  if (static_cast<size_t>(offset) + 16 <= bytes.size())
    std::memcpy(bytes.data() + offset, guid.bytes.data(), 16);
}

} // namespace

CMFTIndexEntry::CMFTIndexEntry() = default;
CMFTIndexEntry::~CMFTIndexEntry() = default;

// Little-endian read of `width` bytes: 34 12 gives 0x1234. `value` is touched only on success.
// `width` must not exceed 8, as a larger one would shift a 64-bit number by 64 or more.
bool CMFTIndexEntry::Field(const std::vector<uint8_t> &bytes, uint32_t offset, uint32_t width,
                           uint64_t &value) {
  // The sum is taken in 64 bits so that a large offset cannot wrap past the check.
  if (static_cast<uint64_t>(offset) + width > bytes.size())
    return false;
  value = 0;
  for (uint32_t i = 0; i < width; ++i)
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  return true;
}

// Stores the low `width` bytes of `value` and drops the higher ones; a field that does not fit
// whole is skipped without a report.
void CMFTIndexEntry::PutField(std::vector<uint8_t> &bytes, uint32_t offset, uint32_t width,
                              uint64_t value) {
  if (static_cast<uint64_t>(offset) + width > bytes.size())
    return;
  for (uint32_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Common first step of the Load methods. The lengths are read into locals and checked before a
// member changes, so an entry with bad lengths leaves the object as it was. `withData` is false
// for directory entries, whose header holds the file reference where other kinds keep data offset
// and length.
int CMFTIndexEntry::LoadHeader(const uint8_t *bytes, uint32_t available, bool withData) {
  if (bytes == nullptr || available < kEntryHeader)
    return 0;
  const uint16_t dataOffset = withData ? plat::le16(bytes + ntfs_ientry::kDataOffset) : 0;
  const uint16_t dataLength = withData ? plat::le16(bytes + ntfs_ientry::kDataLength) : 0;
  const uint16_t entryLength = plat::le16(bytes + ntfs_ientry::kLength);
  const uint16_t keyLength = plat::le16(bytes + ntfs_ientry::kKeyLength);
  const uint8_t flags = bytes[ntfs_ientry::kFlags];
  // The entry, its key, its data and its sub-node pointer all lie inside its length, and the
  // length inside the node.
  const uint32_t tail = (flags & ntfs_ientry::kSubNode) ? kSubNodeVcn : 0;
  // Example with the 16-byte header: a 10-byte key and a sub-node pointer need 16 + 10 + 8 = 34
  // bytes, so a length of 40 passes and 32 is refused. The first test also turns away a length of
  // 0, with which a walk from entry to entry would never advance. Data is checked only when it has
  // a length, so the offset of an entry without data does not matter.
  if (entryLength < kEntryHeader + tail || entryLength > available ||
      kEntryHeader + static_cast<uint32_t>(keyLength) + tail > entryLength ||
      (dataLength != 0 && static_cast<uint32_t>(dataOffset) + dataLength + tail > entryLength) ||
      (dataLength != 0 && dataOffset < kEntryHeader))
    return 0;
  m_DataOffset = dataOffset;
  m_DataLength = dataLength;
  m_EntryLength = entryLength;
  m_KeyLength = keyLength;
  m_Flags = flags;
  // Only the allocations can throw here; the exception becomes the same 0 as a damaged entry. The
  // header members are already set by then, so the entry is usable only after a return of 1.
  try {
    m_Key.assign(bytes + kEntryHeader, bytes + kEntryHeader + keyLength);
    if (dataLength != 0)
      m_Data.assign(bytes + dataOffset, bytes + dataOffset + dataLength);
    else
      m_Data.clear();
  } catch (const std::exception &) {
    return 0;
  }
  // The pointer is found from the end of the entry, past any padding: in an entry of 40 bytes it
  // takes bytes 32 to 39.
  m_SubNodeVcn = HasSubNode() ? plat::le64(bytes + entryLength - kSubNodeVcn) : kNoSubNode;
  return 1;
}

int CMFTIndexEntry::Load(const uint8_t *bytes, uint32_t available) {
  return LoadHeader(bytes, available, true);
}

// Every check comes before the first store, so a return of 0 leaves `output` untouched. On success
// exactly m_EntryLength bytes are written.
int CMFTIndexEntry::Write(uint8_t *output, uint32_t capacity) {
  if (output == nullptr)
    return 0;
  if (m_EntryLength > capacity) {
    WriteLog(0, "CMFTIndexEntry::Write: エントリサイズエラー (%u > %lu)", m_EntryLength,
             static_cast<unsigned long>(capacity));
    return 0;
  }
  // Key and data stay inside the entry, so a write never reaches the entry after it.
  const uint32_t limit = std::min<uint32_t>(capacity, m_EntryLength);
  // The vector's own size is tested as well, because the memcpy below reads m_KeyLength bytes from
  // it whatever it holds.
  if (kEntryHeader + static_cast<uint32_t>(m_KeyLength) > limit || m_Key.size() < m_KeyLength) {
    WriteLog(0, "CMFTIndexEntry::Write: キーサイズエラー (%u > %lu)", m_KeyLength + kEntryHeader,
             static_cast<unsigned long>(capacity));
    return 0;
  }
  if (m_DataLength != 0 && (static_cast<uint32_t>(m_DataOffset) + m_DataLength > limit ||
                            m_Data.size() < m_DataLength)) {
    WriteLog(0, "CMFTIndexEntry::Write: データサイズエラー (%u > %lu)",
             static_cast<unsigned>(m_DataOffset + m_DataLength),
             static_cast<unsigned long>(capacity));
    return 0;
  }
  // The pointer is stored at the entry length minus 8; in a shorter entry it would overwrite the
  // header or fall before the output.
  if (HasSubNode() && m_EntryLength < kEntryHeader + kSubNodeVcn)
    return 0;
  // Clears the padding between key, data and pointer, which would otherwise keep whatever the
  // output buffer held before.
  std::memset(output, 0, m_EntryLength);
  plat::put_le16(output + ntfs_ientry::kDataOffset, m_DataOffset);
  plat::put_le16(output + ntfs_ientry::kDataLength, m_DataLength);
  plat::put_le32(output + ntfs_ientry::kDataLength + 2, 0);
  plat::put_le16(output + ntfs_ientry::kLength, m_EntryLength);
  plat::put_le16(output + ntfs_ientry::kKeyLength, m_KeyLength);
  output[ntfs_ientry::kFlags] = m_Flags;
  if (m_KeyLength != 0)
    std::memcpy(output + kEntryHeader, m_Key.data(), m_KeyLength);
  if (m_DataLength != 0)
    std::memcpy(output + m_DataOffset, m_Data.data(), m_DataLength);
  if (HasSubNode())
    plat::put_le64(output + m_EntryLength - kSubNodeVcn, m_SubNodeVcn);
  return 1;
}

// Sets, replaces or (with kNoSubNode) removes the sub-node pointer and recomputes the entry
// length. With a 4-byte key and 20 bytes of data at offset 20, the length is 40 without a pointer
// and 48 with one. The entries behind it in a node must move by the difference. Passing the
// current VCN changes nothing, so a loaded length is then kept as it is.
void CMFTIndexEntry::SetSubNodeVcn(uint64_t vcn) {
  if (vcn == m_SubNodeVcn)
    return;
  m_SubNodeVcn = vcn;
  if (vcn != kNoSubNode)
    m_Flags |= ntfs_ientry::kSubNode;
  else
    m_Flags &= static_cast<uint8_t>(~ntfs_ientry::kSubNode);
  // The content ends with the data if there is any, else with the key; m_DataOffset says nothing
  // when the data length is 0.
  uint32_t length = m_DataLength == 0 ? kEntryHeader + m_KeyLength
                                      : static_cast<uint32_t>(m_DataOffset) + m_DataLength;
  // Rounding comes before the pointer is added, which puts the pointer on an 8-byte boundary and
  // leaves it the last 8 bytes, where LoadHeader and Write expect it.
  length = Align8(length) + (HasSubNode() ? kSubNodeVcn : 0);
  m_EntryLength = static_cast<uint16_t>(length);
}

// Hex dump for kinds without a text of their own; each byte is followed by a space, the last
// included: 0A FF gives "0A FF ".
std::string CMFTIndexEntry::FormatKey() const {
  std::string text;
  char one[4];
  for (uint8_t byte : m_Key) {
    std::snprintf(one, sizeof one, "%02X ", byte);
    text += one;
  }
  return text;
}

// Negative when this entry's key sorts before `key`. Bytes are compared over the shorter length,
// and a longer key wins only if its surplus holds a non-zero byte: 01 02 equals 01 02 00 but sorts
// before 01 02 00 05.
int CMFTIndexEntry::CompareKey(const uint8_t *key, uint32_t length) const {
  const uint32_t own = m_KeyLength;
  if (own == 0 && length == 0)
    return 0;
  if (key == nullptr && length != 0)
    return -1;
  const uint32_t shorter = std::min(own, length);
  // memcmp promises only the sign of its result, so it is brought to -1 or 1. The length test
  // keeps the null pointer of an empty key away from it.
  if (shorter != 0)
    if (int c = std::memcmp(m_Key.data(), key, shorter); c != 0)
      return c < 0 ? -1 : 1;
  if (own > length)
    return std::any_of(m_Key.begin() + shorter, m_Key.begin() + own, [](uint8_t b) { return b; })
               ? 1
               : 0;
  if (length > own)
    return std::any_of(key + shorter, key + length, [](uint8_t b) { return b != 0; }) ? -1 : 0;
  return 0;
}

// Compares with the other entry's raw key bytes, so kinds whose CompareKey expects something else
// override this too.
int CMFTIndexEntry::CompareEntry(const CMFTIndexEntry *other) const {
  if (other == nullptr)
    return -1;
  return CompareKey(other->m_Key.data(), other->m_KeyLength);
}

// The pointer leads into this entry's own storage and lasts only until the key is reloaded or the
// entry destroyed. An empty key gives null and length 0.
const uint8_t *CMFTIndexEntry::GetKey(uint32_t &length) const {
  length = m_KeyLength;
  return m_Key.empty() ? nullptr : m_Key.data();
}

// --- directory ---

int CMFTIndexEntryDirectory::Load(const uint8_t *bytes, uint32_t available) {
  // The data fields stay 0, as the header's first 8 bytes are the file reference here: a 48-bit
  // record number in two parts and a 16-bit sequence number. Low part 5 and high part 1 give
  // record 0x100000005.
  if (!LoadHeader(bytes, available, false))
    return 0;
  const uint8_t *reference = bytes + ntfs_ientry::kReference;
  m_RecordNumber = plat::le32(reference + ntfs_ref::kRecordLow) |
                   static_cast<uint64_t>(plat::le16(reference + ntfs_ref::kRecordHigh)) << 32;
  m_SequenceNumber = plat::le16(reference + ntfs_ref::kSequence);
  // Cleared first, so that reloading the object with an entry without a key does not keep the
  // previous name.
  m_Name.clear();
  if (m_KeyLength != 0) {
    CMFTAttributeDataFileName fileName;
    // A key too short for its name leaves the name empty, as the end entry's.
    if (fileName.Load(m_Key.data(), m_KeyLength))
      m_Name = fileName.m_FileName;
  }
  return 1;
}

// The reference has to be stored after the base Write, which zeroes the entry and puts its data
// fields into the same header bytes.
int CMFTIndexEntryDirectory::Write(uint8_t *output, uint32_t capacity) {
  if (!CMFTIndexEntry::Write(output, capacity))
    return 0;
  uint8_t *reference = output + ntfs_ientry::kReference;
  plat::put_le32(reference + ntfs_ref::kRecordLow, static_cast<uint32_t>(m_RecordNumber));
  plat::put_le16(reference + ntfs_ref::kRecordHigh, static_cast<uint16_t>(m_RecordNumber >> 32));
  plat::put_le16(reference + ntfs_ref::kSequence, m_SequenceNumber);
  return 1;
}

// Same effect as the base method, but the length comes from header and key alone. A key of 82
// bytes gives 88 + 16 = 104, or 112 with the pointer.
void CMFTIndexEntryDirectory::SetSubNodeVcn(uint64_t vcn) {
  if (vcn == m_SubNodeVcn)
    return;
  m_SubNodeVcn = vcn;
  if (vcn != kNoSubNode)
    m_Flags |= ntfs_ientry::kSubNode;
  else
    m_Flags &= static_cast<uint8_t>(~ntfs_ientry::kSubNode);
  m_EntryLength =
      static_cast<uint16_t>(Align8(m_KeyLength) + kEntryHeader + (HasSubNode() ? kSubNodeVcn : 0));
}

std::string CMFTIndexEntryDirectory::FormatKey() const { return plat::text::utf16_to_utf8(m_Name); }

// `key` is a bare UTF-16LE name, not the whole file name attribute that GetKey returns. It ends at
// the first zero unit or at `length`, and an odd last byte is ignored. Both names are upper-cased
// first, so "abc" matches "ABC"; a null key counts as the empty name.
int CMFTIndexEntryDirectory::CompareKey(const uint8_t *key, uint32_t length) const {
  std::u16string other;
  if (key != nullptr)
    for (uint32_t i = 0; i + 1 < length; i += 2) {
      const auto unit = static_cast<char16_t>(plat::le16(key + i));
      if (unit == 0)
        break;
      other.push_back(unit);
    }
  const std::u16string a = plat::text::to_upper_windows(m_Name);
  const std::u16string b = plat::text::to_upper_windows(other);
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Works on the decoded names, because the raw key starts with other fields of the file name
// attribute. A null or another kind gives -1.
int CMFTIndexEntryDirectory::CompareEntry(const CMFTIndexEntry *other) const {
  const auto *directory = dynamic_cast<const CMFTIndexEntryDirectory *>(other);
  if (directory == nullptr)
    return -1;
  return CompareNoCase(m_Name, directory->m_Name);
}

// --- object id ---

int CMFTIndexEntryObjId::Load(const uint8_t *bytes, uint32_t available) {
  if (!CMFTIndexEntry::Load(bytes, available))
    return 0;
  // The key is the object id; the data is an 8-byte file reference followed by three GUIDs at 8,
  // 24 and 40. Each part is taken only when the data reaches its end, so 24 bytes give the
  // reference and the first GUID, and the members for the rest keep their values.
  TakeGuid(m_Key, 0, m_ObjectId);
  uint64_t value = 0;
  if (m_DataLength > 7 && Field(m_Data, 0, 8, value))
    m_MftReference = value;
  if (m_DataLength > 23)
    TakeGuid(m_Data, 8, m_BirthVolumeId);
  if (m_DataLength >= 40)
    TakeGuid(m_Data, 24, m_BirthObjectId);
  if (m_DataLength > 55)
    TakeGuid(m_Data, 40, m_DomainId);
  return 1;
}

// Copies the members back into key and data, then lets the base method lay out the entry. The
// length tests mirror Load, so short data stays short. Key and data are updated even when the base
// method then refuses.
int CMFTIndexEntryObjId::Write(uint8_t *output, uint32_t capacity) {
  PutGuid(m_Key, 0, m_ObjectId);
  if (m_DataLength > 7)
    PutField(m_Data, 0, 8, m_MftReference);
  if (m_DataLength > 23)
    PutGuid(m_Data, 8, m_BirthVolumeId);
  if (m_DataLength >= 40)
    PutGuid(m_Data, 24, m_BirthObjectId);
  if (m_DataLength > 55)
    PutGuid(m_Data, 40, m_DomainId);
  return CMFTIndexEntry::Write(output, capacity);
}

std::string CMFTIndexEntryObjId::FormatKey() const { return plat::format_guid(m_ObjectId); }

// Takes exactly one 16-byte GUID and orders it field by field as CompareEntry does, so both give
// the same order.
int CMFTIndexEntryObjId::CompareKey(const uint8_t *key, uint32_t length) const {
  if (length != 16 || key == nullptr)
    return -1;
  return CompareGuid(m_ObjectId.bytes.data(), key);
}

int CMFTIndexEntryObjId::CompareEntry(const CMFTIndexEntry *other) const {
  const auto *objId = dynamic_cast<const CMFTIndexEntryObjId *>(other);
  if (objId == nullptr)
    return -1;
  return CompareGuid(m_ObjectId.bytes.data(), objId->m_ObjectId.bytes.data());
}

// --- reparse point ---

int CMFTIndexEntryReparse::Load(const uint8_t *bytes, uint32_t available) {
  if (!CMFTIndexEntry::Load(bytes, available))
    return 0;
  // Tag and file reference are both in the key. The end entry has no key, and its members keep
  // their earlier values.
  if (m_KeyLength >= ntfs_rkey::kSize && m_Key.size() >= ntfs_rkey::kSize) {
    const uint8_t *reference = m_Key.data() + ntfs_rkey::kReference;
    m_ReparseTag = plat::le32(m_Key.data() + ntfs_rkey::kTag);
    m_RecordNumber = plat::le32(reference + ntfs_ref::kRecordLow) |
                     static_cast<uint64_t>(plat::le16(reference + ntfs_ref::kRecordHigh)) << 32;
    m_SequenceNumber = plat::le16(reference + ntfs_ref::kSequence);
  }
  return 1;
}

// The members go into m_Key first, since the base method writes only the raw key. The record
// number is split again into its low 32 and high 16 bits.
int CMFTIndexEntryReparse::Write(uint8_t *output, uint32_t capacity) {
  if (m_KeyLength >= ntfs_rkey::kSize && m_Key.size() >= ntfs_rkey::kSize) {
    constexpr auto kReference = static_cast<uint32_t>(ntfs_rkey::kReference);
    PutField(m_Key, ntfs_rkey::kTag, 4, m_ReparseTag);
    PutField(m_Key, kReference + ntfs_ref::kRecordLow, 4, static_cast<uint32_t>(m_RecordNumber));
    PutField(m_Key, kReference + ntfs_ref::kRecordHigh, 2,
             static_cast<uint16_t>(m_RecordNumber >> 32));
    PutField(m_Key, kReference + ntfs_ref::kSequence, 2, m_SequenceNumber);
  }
  return CMFTIndexEntry::Write(output, capacity);
}

std::string CMFTIndexEntryReparse::FormatKey() const {
  if (IsLastEntry())
    return {};
  // The widths are minimums that pad but never cut: tag 0xA000000C, record 0x1234 and sequence 5
  // give "A000000C-001234-05".
  char text[64];
  std::snprintf(text, sizeof text, "%04lX-%06llX-%02X", static_cast<unsigned long>(m_ReparseTag),
                static_cast<unsigned long long>(m_RecordNumber),
                static_cast<unsigned>(m_SequenceNumber));
  return text;
}

// Orders by tag, then record number, then sequence number, each as a number; a memcmp of the
// little-endian key would order differently. Bytes beyond the key's size are ignored.
int CMFTIndexEntryReparse::CompareKey(const uint8_t *key, uint32_t length) const {
  if (length < ntfs_rkey::kSize || key == nullptr)
    return -1;
  if (int c = Order(m_ReparseTag, plat::le32(key + ntfs_rkey::kTag)); c != 0)
    return c;
  const uint8_t *reference = key + ntfs_rkey::kReference;
  const uint64_t record = plat::le32(reference + ntfs_ref::kRecordLow) |
                          static_cast<uint64_t>(plat::le16(reference + ntfs_ref::kRecordHigh))
                              << 32;
  // The number from the key has at most 48 bits, so the own one is masked before the comparison; a
  // higher bit in it would keep equal records from matching.
  if (int c = Order<uint64_t>(m_RecordNumber & kNtfsRefRecordMask, record); c != 0)
    return c;
  return Order(m_SequenceNumber, plat::le16(reference + ntfs_ref::kSequence));
}

// Reads the other entry's raw key, not its members, so a member changed there counts only once its
// Write has put it into the key. An entry without a key, such as the end entry, gives -1.
int CMFTIndexEntryReparse::CompareEntry(const CMFTIndexEntry *other) const {
  if (other == nullptr)
    return -1;
  uint32_t length = 0;
  const uint8_t *key = other->GetKey(length);
  return CompareKey(key, length);
}

// --- security ids ---

namespace {

// The security indexes take a 4-byte key (the hash, or the security id) as one number.
int CompareFourByteKey(uint32_t own, const uint8_t *key, uint32_t length) {
  if (length != 4 || key == nullptr)
    return -1;
  return Order(own, plat::le32(key));
}

// Entries of one kind by one of their fields; another kind sorts after.
template <class Kind>
int CompareSameKind(const Kind *self, const CMFTIndexEntry *other, uint32_t Kind::*field) {
  // The cast also yields null for a null `other`, so that case needs no test of its own.
  const auto *same = dynamic_cast<const Kind *>(other);
  if (same == nullptr)
    return -1;
  return Order(self->*field, same->*field);
}

} // namespace

// Takes each field only if the data reaches its end; fields beyond it keep their values. The limit
// is the smaller of the declared length and the bytes really held.
void MFTSecurityData::Read(const std::vector<uint8_t> &data, uint16_t dataLength) {
  const size_t n = std::min<size_t>(dataLength, data.size());
  if (n >= ntfs_secure::kHash + 4)
    Hash = plat::le32(data.data() + ntfs_secure::kHash);
  if (n >= ntfs_secure::kSecurityId + 4)
    SecurityId = plat::le32(data.data() + ntfs_secure::kSecurityId);
  if (n >= ntfs_secure::kOffset + 8)
    StreamOffset = plat::le64(data.data() + ntfs_secure::kOffset);
  if (n >= ntfs_secure::kLength + 4)
    StreamLength = plat::le32(data.data() + ntfs_secure::kLength);
}

// Overwrites in place under the same limits as Read and never lengthens the data.
void MFTSecurityData::Write(std::vector<uint8_t> &data, uint16_t dataLength) const {
  const size_t n = std::min<size_t>(dataLength, data.size());
  if (n >= ntfs_secure::kHash + 4)
    plat::put_le32(data.data() + ntfs_secure::kHash, Hash);
  if (n >= ntfs_secure::kSecurityId + 4)
    plat::put_le32(data.data() + ntfs_secure::kSecurityId, SecurityId);
  if (n >= ntfs_secure::kOffset + 8)
    plat::put_le64(data.data() + ntfs_secure::kOffset, StreamOffset);
  if (n >= ntfs_secure::kLength + 4)
    plat::put_le32(data.data() + ntfs_secure::kLength, StreamLength);
}

// Hash and security id are kept twice, in the key and in the data, each with its own member. Write
// stores each copy from its own member, so a change has to set both.
int CMFTIndexEntrySDH::Load(const uint8_t *bytes, uint32_t available) {
  if (!CMFTIndexEntry::Load(bytes, available))
    return 0;
  if (m_KeyLength >= ntfs_sdh::kSize && m_Key.size() >= ntfs_sdh::kSize) {
    m_KeyHash = plat::le32(m_Key.data() + ntfs_sdh::kHash);
    m_KeySecurityId = plat::le32(m_Key.data() + ntfs_sdh::kSecurityId);
  }
  m_DataFields.Read(m_Data, m_DataLength);
  return 1;
}

int CMFTIndexEntrySDH::Write(uint8_t *output, uint32_t capacity) {
  if (m_KeyLength >= ntfs_sdh::kSize && m_Key.size() >= ntfs_sdh::kSize) {
    plat::put_le32(m_Key.data() + ntfs_sdh::kHash, m_KeyHash);
    plat::put_le32(m_Key.data() + ntfs_sdh::kSecurityId, m_KeySecurityId);
  }
  m_DataFields.Write(m_Data, m_DataLength);
  return CMFTIndexEntry::Write(output, capacity);
}

std::string CMFTIndexEntrySDH::FormatKey() const {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(m_KeyHash));
  return text;
}

// `key` is the 4-byte hash alone; the full key of such an entry, hash and security id, is longer
// and gives -1.
int CMFTIndexEntrySDH::CompareKey(const uint8_t *key, uint32_t length) const {
  return CompareFourByteKey(m_KeyHash, key, length);
}

// Only the hashes are compared, so 0 means an equal hash and not necessarily the same security id.
int CMFTIndexEntrySDH::CompareEntry(const CMFTIndexEntry *other) const {
  return CompareSameKind(this, other, &CMFTIndexEntrySDH::m_KeyHash);
}

int CMFTIndexEntrySII::Load(const uint8_t *bytes, uint32_t available) {
  if (!CMFTIndexEntry::Load(bytes, available))
    return 0;
  // The key is the security id alone, and the data repeats it, so here too a change has to reach
  // both members.
  if (m_KeyLength > 3 && m_Key.size() >= 4)
    m_KeySecurityId = plat::le32(m_Key.data());
  m_DataFields.Read(m_Data, m_DataLength);
  return 1;
}

int CMFTIndexEntrySII::Write(uint8_t *output, uint32_t capacity) {
  if (m_KeyLength > 3 && m_Key.size() >= 4)
    plat::put_le32(m_Key.data(), m_KeySecurityId);
  m_DataFields.Write(m_Data, m_DataLength);
  return CMFTIndexEntry::Write(output, capacity);
}

std::string CMFTIndexEntrySII::FormatKey() const {
  char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(m_KeySecurityId));
  return text;
}

// Compares the id as a number: 256 (00 01 00 00) sorts after 1 (01 00 00 00), which a byte
// comparison would reverse.
int CMFTIndexEntrySII::CompareKey(const uint8_t *key, uint32_t length) const {
  return CompareFourByteKey(m_KeySecurityId, key, length);
}

int CMFTIndexEntrySII::CompareEntry(const CMFTIndexEntry *other) const {
  return CompareSameKind(this, other, &CMFTIndexEntrySII::m_KeySecurityId);
}

// Picks the entry class by the index name, compared exactly and with case. The caller owns the new
// entry, which has no content until Load. Null means an unknown name or no memory, and the two
// cannot be told apart.
std::unique_ptr<CMFTIndexEntry> CreateIndexEntry(std::u16string_view indexName) {
  try {
    if (indexName == u"$I30")
      return std::make_unique<CMFTIndexEntryDirectory>();
    if (indexName == u"$O")
      return std::make_unique<CMFTIndexEntryObjId>();
    if (indexName == u"$SDH")
      return std::make_unique<CMFTIndexEntrySDH>();
    if (indexName == u"$SII")
      return std::make_unique<CMFTIndexEntrySII>();
    if (indexName == u"$R")
      return std::make_unique<CMFTIndexEntryReparse>();
  } catch (const std::exception &) {
  }
  return nullptr;
}
