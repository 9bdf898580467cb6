// CMFTFileRecord: load, inspect, edit and write back one NTFS file record and its extensions.
#include "duplora/copyengine/mft_file_record.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>

#include "duplora/base/log.h"
#include "duplora/copyengine/ntfs_partition.h"
#include "libs/volumelib/ntfs_fixup.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"
#include "platform/error.h"

// Keeps one NTFS file record in two forms: the raw bytes in m_Buffer and the parsed attribute
// objects in m_Attributes. Loading checks the magic, removes the update-sequence fixup, parses the
// attributes and then fetches the extension records named by an attribute list. Edits mark the
// record or an attribute as changed, and UpdateRecordBuffer lays the live attributes out in the
// buffer again. The fixup goes on just for a copy-out or a disk write and is then taken off,
// because the methods that read m_Buffer directly expect it without fixup.
#define LOG_FALSE() WriteLog(4, "FALSE: %s %s %d", "MFTFileRecord", __PRETTY_FUNCTION__, __LINE__)

namespace {

// Windows error codes. Here the first reports a null partition and the second a buffer that does
// not start with the file record magic.
constexpr uint32_t kErrorBadArguments = 160;
constexpr uint32_t kErrorInvalidFlags = 1004;
// An attribute list never exceeds 256 KiB.
constexpr uint64_t kMaxAttributeList = 0x40000;
constexpr uint32_t kListEntryHeader = ntfs_alist::kSize; // the name follows the header
// Both Initialize overloads enforce this minimum before LoadFromBuffer reads header fields at
// fixed offsets.
constexpr uint32_t kMinRecordSize = 48;

// Adding 7 and clearing the low three bits rounds up: 26 becomes 32, while 32 stays 32.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

} // namespace

CMFTFileRecord::CMFTFileRecord() = default;
CMFTFileRecord::~CMFTFileRecord() = default;

// Loads from the caller's memory. No length is passed, so recordBytes must hold a whole record of
// the partition's record size, and it must still carry its fixup, because LoadFromBuffer removes
// it.
int CMFTFileRecord::Initialize(CNTFSPartition *partition, const uint8_t *recordBytes,
                               uint64_t recordNumber) {
  if (partition == nullptr) {
    plat::set_last_error(kErrorBadArguments);
    LOG_FALSE();
    return 0;
  }
  m_Partition = partition;
  m_ClusterSize = partition->GetBytesPerCluster();
  m_SectorSize = partition->GetBytesPerSector();
  m_ByteOffset = 0;
  m_RecordNumber = recordNumber;
  m_RecordSize = partition->GetBytesPerFileRecord();
  m_FromVolume = false;
  // A record shorter than its header cannot be one; odd sizes cannot hold the update sequence.
  if (m_RecordSize < kMinRecordSize || (m_RecordSize & 1) || recordBytes == nullptr) {
    plat::set_last_error(plat::kInvalidParameter);
    LOG_FALSE();
    return 0;
  }
  m_Buffer.clear();
  if (!AllocateZeroed(m_Buffer, m_RecordSize)) {
    plat::set_last_error(plat::kNotEnoughMemory);
    LOG_FALSE();
    return 0;
  }
  std::memcpy(m_Buffer.data(), recordBytes, m_RecordSize);
  return LoadFromBuffer();
}

// Loads from the volume and keeps byteOffset, which is where WriteRecordBuffer later puts the
// record back.
int CMFTFileRecord::Initialize(CNTFSPartition *partition, uint64_t byteOffset,
                               uint64_t recordNumber) {
  if (partition == nullptr) {
    plat::set_last_error(kErrorBadArguments);
    LOG_FALSE();
    return 0;
  }
  m_ClusterSize = partition->GetBytesPerCluster();
  m_SectorSize = partition->GetBytesPerSector();
  m_Partition = partition;
  m_ByteOffset = byteOffset;
  m_RecordNumber = recordNumber;
  m_RecordSize = partition->GetBytesPerFileRecord();
  // Stays false until the whole load has succeeded, so an object whose read or parse failed is
  // refused by WriteRecordBuffer even if it is marked modified.
  m_FromVolume = false;
  if (m_RecordSize < kMinRecordSize || (m_RecordSize & 1)) {
    LOG_FALSE();
    return 0;
  }
  // A reused object keeps its buffer when the record size is unchanged; zeroing it removes the
  // bytes of the previous record before the read.
  if (m_Buffer.size() != m_RecordSize) {
    if (!AllocateZeroed(m_Buffer, m_RecordSize)) {
      plat::set_last_error(plat::kNotEnoughMemory);
      LOG_FALSE();
      return 0;
    }
  } else {
    std::fill(m_Buffer.begin(), m_Buffer.end(), 0);
  }
  if (!partition->Read(byteOffset, m_RecordSize, m_Buffer.data(), m_RecordSize)) {
    plat::set_last_error(plat::kReadFault);
    LOG_FALSE();
    return 0;
  }
  if (!LoadFromBuffer())
    return 0;
  m_FromVolume = true;
  return 1;
}

// The order matters. The magic is tested first because the fixup relies on header fields, the
// fixup comes off before parsing because it replaces the last two bytes of each block, and
// CheckRecordNumber must run before the extensions load, since they are matched against
// m_SequenceNumber.
int CMFTFileRecord::LoadFromBuffer() {
  // State of an earlier load is dropped here. The attribute objects themselves stay allocated for
  // reuse; setting m_AttributeCount to 0 is what hides them.
  m_Dirty = m_Deleted = 0;
  m_ExtendRecords.clear();
  m_AttributeCount = 0;
  // This exit sets the last error but writes no log line, unlike the other failures in this
  // method.
  if (plat::le32(m_Buffer.data()) != kNtfsFileMagic) {
    plat::set_last_error(kErrorInvalidFlags);
    return 0;
  }
  if (!UnFixupRecordBuffer()) {
    plat::set_last_error(plat::kCrc);
    LOG_FALSE();
    return 0;
  }
  CheckRecordNumber();
  // Attributes that do not parse, or extensions that cannot be read, would be missing from
  // what the record reads and from what it writes back.
  if (!InitializeAttributes() || !LoadExtendFileRecord()) {
    plat::set_last_error(plat::kFileCorrupt);
    LOG_FALSE();
    return 0;
  }
  return 1;
}

// Finds how many bytes each update-sequence entry protects, or 0 when no usable size results. The
// header's count includes the sequence number itself, so 3 means two blocks: a 1024-byte record
// with 512-byte sectors gives 512. The operation name only selects the log text.
uint32_t CMFTFileRecord::FixupStride(const char *operation) {
  const uint32_t count = plat::le16(m_Buffer.data() + ntfs_rec::kUsaCount);
  const uint32_t blocks = count == 0 ? 0 : count - 1;
  if (blocks == 0 || m_SectorSize == 0)
    return 0;
  if (m_RecordSize == blocks * m_SectorSize)
    return m_SectorSize;
  // Used when the sector size does not match the count. A 4096-byte record on 4096-byte sectors
  // with a count of 9 has 8 blocks, and 4096 / 8 gives a stride of 512.
  const uint32_t stride = m_RecordSize / blocks;
  // A count that does not divide the record sensibly ends here: 1024 bytes with 3 blocks would
  // give 341, which is no multiple of 512.
  if (stride == 0 || stride % 512 != 0) {
    if (std::strcmp(operation, "UnFixupRecordBuffer") == 0)
      WriteLog(
          4, "CMFTFileRecord::UnFixupRecordBuffer: block size failed. (index = %llu, block = %lu)",
          static_cast<unsigned long long>(m_RecordNumber), static_cast<unsigned long>(stride));
    else
      WriteLog(4, "CMFTFileRecord::FixupRecordBuffer: fixup failed. (index = %llu, block = %lu)",
               static_cast<unsigned long long>(m_RecordNumber), static_cast<unsigned long>(stride));
    return 0;
  }
  if (m_RecordSize < blocks * stride) {
    WriteLog(
        4,
        "CMFTFileRecord::%s: sequence failed. (index = %llu, block = %lu, count = %u, record = "
        "%lu)",
        operation, static_cast<unsigned long long>(m_RecordNumber),
        static_cast<unsigned long>(stride), count, static_cast<unsigned long>(m_RecordSize));
    return 0;
  }
  return stride;
}

// Both fixup directions pass through this check, because ntfs_fixup_remove and ntfs_fixup_apply
// are called without the record size and so depend on the layout having been checked against it
// first.
uint32_t CMFTFileRecord::CheckedStride(const char *operation) {
  if (m_Buffer.size() < 8 || m_Buffer.size() != m_RecordSize) {
    LOG_FALSE();
    return 0;
  }
  const uint32_t stride = FixupStride(operation);
  if (stride == 0 || !ntfs_fixup_layout_ok(m_Buffer.data(), m_RecordSize, stride)) {
    LOG_FALSE();
    return 0;
  }
  return stride;
}

int CMFTFileRecord::UnFixupRecordBuffer() {
  const uint32_t stride = CheckedStride("UnFixupRecordBuffer");
  if (stride == 0)
    return 0;
  uint32_t point = 0;
  uint16_t last = 0;
  // A block whose end does not carry the sequence number points to a write that did not reach the
  // whole record. The log shows the expected number, the one found and the position.
  if (!ntfs_fixup_remove(m_Buffer.data(), stride, &point, &last)) {
    WriteLog(
        4,
        "CMFTFileRecord::UnFixupRecordBuffer: fixup failed. (index = %llu, seq = %u, last = %u, "
        "point = %lu)",
        static_cast<unsigned long long>(m_RecordNumber),
        plat::le16(m_Buffer.data() + plat::le16(m_Buffer.data() + ntfs_rec::kUsaOffset)), last,
        static_cast<unsigned long>(point));
    return 0;
  }
  return 1;
}

// Turns the buffer into its on-disk form. Until UnFixupRecordBuffer runs, block ends hold the
// sequence number instead of record data, so nothing may parse or edit the buffer in between.
int CMFTFileRecord::FixupRecordBuffer() {
  const uint32_t stride = CheckedStride("FixupRecordBuffer");
  if (stride == 0)
    return 0;
  ntfs_fixup_apply(m_Buffer.data(), stride, NtfsUsnWrap::kAll16Bits);
  return 1;
}

// Caches the sequence number and the record number stored in the header. A number that differs
// from the requested one is logged but does not fail the load, and the answer is always 1.
int CMFTFileRecord::CheckRecordNumber() {
  m_SequenceNumber = plat::le16(m_Buffer.data() + ntfs_rec::kSequence);
  m_HeaderRecordNumber = m_RecordSize >= ntfs_rec::kHeaderSize31
                             ? plat::le32(m_Buffer.data() + ntfs_rec::kRecordNumber)
                             : 0;
  if (m_HeaderRecordNumber != m_RecordNumber)
    WriteLog(0, "MFTFileRecord: non matched file record number, mft = %llu, record = %lu.\n",
             static_cast<unsigned long long>(m_RecordNumber),
             static_cast<unsigned long>(m_HeaderRecordNumber));
  return 1;
}

// For a buffer too short to hold the field, UINT32_MAX makes the callers' bounds tests fail at
// once. Callers keep the result in 64 bits, so adding a header size to it cannot wrap to a small
// offset.
uint32_t CMFTFileRecord::FirstAttributeOffset() const {
  return m_Buffer.size() >= ntfs_rec::kAttrsOffset + 4
             ? plat::le16(m_Buffer.data() + ntfs_rec::kAttrsOffset)
             : UINT32_MAX;
}

// Walks the raw attributes and loads each into a slot. Type 0, the end marker, a zero length or
// too little room for a header ends the walk with success; an attribute that does not parse fails
// it.
int CMFTFileRecord::InitializeAttributes() {
  m_AttributeCount = 0;
  const uint64_t size = m_RecordSize;
  uint64_t offset = FirstAttributeOffset();
  while (offset + 4 <= size) {
    const uint8_t *raw = m_Buffer.data() + offset;
    const uint32_t type = plat::le32(raw);
    if (type == 0 || type == kNtfsAttrEnd || offset + ntfs_attr_hdr::kHeaderSize >= size)
      return 1;
    const uint32_t length = plat::le32(raw + ntfs_attr_hdr::kLength);
    // A zero length would leave the offset where it is and loop forever.
    if (length == 0)
      return 1;
    // Slots left from an earlier load are reused; Load replaces their fields, so nothing of the
    // previous record shows through.
    CMFTAttribute *attribute = GetAttributeSlot(m_AttributeCount);
    if (attribute == nullptr) {
      LOG_FALSE();
      return 0;
    }
    if (!attribute->Load(this, raw, static_cast<uint32_t>(size - offset))) {
      LOG_FALSE();
      return 0;
    }
    // Counted only after a successful Load, so a slot that failed to parse stays outside the range
    // the other methods walk.
    ++m_AttributeCount;
    offset += length;
    // Four bytes must remain after each attribute for the next type or the end marker: in a
    // 1024-byte record the offset may reach 1020 at most.
    if (offset > size - 4) {
      LOG_FALSE();
      return 0;
    }
  }
  return 1;
}

// Finds the attribute list in the raw bytes and loads the extension records it names. Extensions
// skip this step, either through their non-zero base reference or through m_NoExtensions; the
// latter also stops damaged records that list each other from recursing.
int CMFTFileRecord::LoadExtendFileRecord() {
  if (IsExtendRecord() || m_NoExtensions)
    return 1;
  m_ExtendRecords.clear();
  if (m_Partition == nullptr)
    return 1;
  const uint64_t size = m_RecordSize;
  const uint64_t inUse = plat::le32(m_Buffer.data() + ntfs_rec::kBytesInUse);
  uint64_t offset = FirstAttributeOffset();
  while (offset + 4 < size && offset < inUse) {
    const uint8_t *raw = m_Buffer.data() + offset;
    const uint32_t type = plat::le32(raw);
    // Attributes are stored in ascending type order, so a type above the attribute list's means
    // that the record has none. The end marker is larger still and stops the walk the same way.
    if (type > kNtfsAttrAttributeList || offset + 8 > size)
      break;
    const uint32_t length = plat::le32(raw + ntfs_attr_hdr::kLength);
    if (length == 0)
      break;
    if (type == kNtfsAttrAttributeList) {
      if (offset + length > size)
        break;
      std::vector<uint8_t> list;
      uint64_t listSize = 0;
      if (!ExtractDataBuffer(static_cast<uint32_t>(offset), list, listSize))
        return 0;
      uint64_t listLength = raw[ntfs_attr_hdr::kNonResident]
                                ? plat::le64(raw + ntfs_attr_hdr::kDataSize)
                                : plat::le32(raw + ntfs_attr_hdr::kValueLength);
      // The declared length is capped by the bytes actually extracted. A non-resident list with
      // 4096 bytes allocated and a data size of 300 is parsed for 300 bytes.
      listLength = std::min<uint64_t>(listLength, listSize);
      // An extension appears in the list once for each attribute it holds. Remembering the numbers
      // already tried keeps a rejected one from being read and logged again.
      std::set<uint64_t> tried;
      for (uint64_t at = 0; at + kListEntryHeader <= listLength;) {
        const uint8_t *entry = list.data() + at;
        const uint32_t entryType = plat::le32(entry);
        const uint32_t entryLength = plat::le16(entry + ntfs_alist::kLength);
        // An entry that cannot be real ends the parse without failing the load; testing for a zero
        // length also prevents an endless loop.
        if (entryType == 0 || entryType > kNtfsAttrLoggedUtilityStream || entryType % 16 != 0 ||
            entryLength == 0)
          break;
        // The low 48 bits of a reference are the record number; the upper 16 are a sequence
        // number, masked off here.
        const uint64_t number = plat::le64(entry + ntfs_alist::kReference) & kNtfsRefRecordMask;
        if (number != m_RecordNumber && m_ExtendRecords.count(number) == 0 &&
            tried.insert(number).second) {
          std::unique_ptr<CMFTFileRecord> extension;
          try {
            extension = std::make_unique<CMFTFileRecord>();
          } catch (const std::exception &) {
            return 0;
          }
          // Must be set before the record is fetched, so that loading the extension does not
          // follow a list of its own.
          extension->m_NoExtensions = true;
          // An extension that cannot be read fails the whole load, because its attributes would
          // otherwise be lost without notice.
          if (!m_Partition->GetFileRecord(extension.get(), number))
            return 0;
          // Both the base number and its sequence number must point back here. A record since
          // reused by another file fails this test and is left out with a log line, without
          // failing the load.
          if (extension->GetBaseRecordNumber() == m_RecordNumber &&
              extension->GetBaseSequenceNumber() == m_SequenceNumber)
            m_ExtendRecords[number] = std::move(extension);
          else
            WriteLog(0, "LoadExtendFileRecord: FileRecord(%llu) includes invalid extend(%llu).",
                     static_cast<unsigned long long>(m_RecordNumber),
                     static_cast<unsigned long long>(number));
        }
        at += entryLength;
      }
      break;
    }
    offset += length;
  }
  return 1;
}

// Copies the content of the attribute at a raw offset, without needing its parsed object. For a
// non-resident attribute, size is the number of bytes the runs covered, which is less than the
// allocated size when the list ends early.
int CMFTFileRecord::ExtractDataBuffer(uint32_t attributeOffset, std::vector<uint8_t> &buffer,
                                      uint64_t &size) {
  size = 0;
  const uint64_t recordSize = m_RecordSize;
  // 64 bytes cover the fixed part of a non-resident header, so the fields of either form can be
  // read after this test.
  if (static_cast<uint64_t>(attributeOffset) + 64 > recordSize)
    return 0;
  const uint8_t *raw = m_Buffer.data() + attributeOffset;
  const uint64_t length =
      std::min<uint64_t>(plat::le32(raw + ntfs_attr_hdr::kLength), recordSize - attributeOffset);
  if (raw[ntfs_attr_hdr::kNonResident] == 0) {
    const uint32_t valueLength = plat::le32(raw + ntfs_attr_hdr::kValueLength);
    const uint32_t valueOffset = plat::le16(raw + ntfs_attr_hdr::kValueOffset);
    if (static_cast<uint64_t>(valueOffset) + valueLength > length)
      return 0;
    if (!AllocateZeroed(buffer, valueLength)) {
      LOG_FALSE();
      return 0;
    }
    if (valueLength != 0)
      std::memcpy(buffer.data(), raw + valueOffset, valueLength);
    size = valueLength;
    return 1;
  }
  const uint64_t allocated = plat::le64(raw + ntfs_attr_hdr::kAllocatedSize);
  const uint32_t runOffset = plat::le16(raw + ntfs_attr_hdr::kRunsOffset);
  // The size limit is tested before the allocation, so a damaged allocated size cannot request a
  // huge buffer.
  if (allocated > kMaxAttributeList || runOffset >= length || m_Partition == nullptr ||
      !AllocateZeroed(buffer, allocated))
    return 0;
  const uint8_t *cursor = raw + runOffset;
  const uint8_t *end = raw + length;
  // Carried from run to run because each offset is relative to the previous real run: offsets 1000
  // and then -200 give clusters 1000 and 800.
  int64_t lcn = 0;
  uint64_t position = 0;
  const uint64_t cluster = m_ClusterSize;
  while (position < allocated) {
    uint64_t runLength = 0;
    bool sparse = false;
    const int r = DecodeDataRun(cursor, end, lcn, runLength, sparse);
    if (r == 1)
      break;
    if (r < 0)
      return 0;
    // The last run is clipped to the allocated size. A sparse run only advances the position, and
    // its range reads as zeros because the buffer was allocated zeroed.
    const uint64_t take = std::min(cluster * runLength, allocated - position);
    if (!sparse && take != 0 &&
        !m_Partition->Read(cluster * static_cast<uint64_t>(lcn),
                           static_cast<unsigned>(allocated - position), buffer.data() + position,
                           static_cast<unsigned>(take)))
      return 0;
    position += take;
  }
  size = position;
  return 1;
}

// Includes the attributes of the extension records, so the extents of one attribute come out in
// VCN order even when spread over several records. The pointers are not owned, and those into
// extensions end with the next load, which clears m_ExtendRecords.
std::vector<CMFTAttribute *> CMFTFileRecord::SortedAttributes() {
  std::vector<CMFTAttribute *> all;
  CollectAttributes(all, true);
  std::stable_sort(all.begin(), all.end(), CompareAttributeOrder);
  return all;
}

// Answers the room the content needs, which for a non-resident attribute is counted in whole
// clusters and not its data size. A resident match settles the size at once; otherwise the largest
// value over all extents wins.
int CMFTFileRecord::GetAttributeSize(uint32_t type, std::u16string_view name, uint64_t &size) {
  size = 0;
  bool matched = false;
  for (CMFTAttribute *a : SortedAttributes()) {
    if (a->GetType() != type || !a->IsNameEqual(name))
      continue;
    if (!a->IsNonResident()) {
      size = a->GetValueLength();
      return 1;
    }
    // The end of this extent in bytes. With 4096-byte clusters, extents 0-99 and 100-249 give
    // 409600 and then 1024000, so the later one decides. A last VCN of all ones wraps to 0 and
    // adds nothing.
    const uint64_t extent = static_cast<uint64_t>(m_ClusterSize) * (a->GetLastVcn() + 1);
    size = std::max({size, a->GetAllocatedSize(), extent});
    matched = true;
  }
  return matched ? 1 : 0;
}

// Reads a whole attribute into a buffer sized by GetAttributeSize. An absent attribute and an
// empty one both fail.
int CMFTFileRecord::GetAttributeData(uint32_t type, std::u16string_view name,
                                     std::vector<uint8_t> &buffer, uint64_t &size) {
  // The upper limit is there because ReadAttributeData takes a 32-bit length.
  if (!GetAttributeSize(type, name, size) || size == 0 || size > 0xFFFFFFFFull) {
    LOG_FALSE();
    return 0;
  }
  // Whole contents are read for the volume's own bookkeeping, which lies inside the volume; a
  // larger size (a sparse range, say) is damage and must not size the buffer.
  const uint64_t clusters = m_Partition != nullptr ? m_Partition->GetClusterCount() : 0;
  // Without a partition the cluster count is 0, so every size is refused here.
  if (m_ClusterSize == 0 || size / m_ClusterSize >= clusters) {
    WriteLog(4,
             "CMFTFileRecord::GetAttributeData: attribute 0x%X of record %llu is %llu bytes, "
             "more than the volume's %llu clusters hold: the volume is damaged",
             type, static_cast<unsigned long long>(m_RecordNumber),
             static_cast<unsigned long long>(size), static_cast<unsigned long long>(clusters));
    return 0;
  }
  buffer.clear();
  if (!AllocateZeroed(buffer, size)) {
    LOG_FALSE();
    return 0;
  }
  // Ranges that no extent covers keep the zeros from the allocation.
  return ReadAttributeData(type, name, buffer.data(), 0, static_cast<uint32_t>(size));
}

// Offers the range to every matching extent; each fills the part its VCNs cover and answers
// success for the rest. With no matching attribute the result is still 1 and the destination is
// untouched, so a caller must establish existence first. The destination must hold length bytes,
// as no capacity is passed on.
int CMFTFileRecord::ReadAttributeData(uint32_t type, std::u16string_view name, uint8_t *destination,
                                      uint64_t offset, uint32_t length) {
  for (CMFTAttribute *a : SortedAttributes()) {
    if (a->GetType() != type || !a->IsNameEqual(name))
      continue;
    if (!a->ReadData(this, destination, offset, length, nullptr)) {
      LOG_FALSE();
      return 0;
    }
  }
  return 1;
}

// Overwrites the content of the first attribute of this type, whatever its name, without changing
// its size. Once the type is found in this record, the result of WriteDataBuffer is final; the
// extensions are tried only when this record has no such attribute.
int CMFTFileRecord::SetAttributeData(uint32_t type, const uint8_t *value, uint64_t length) {
  const uint64_t size = m_RecordSize;
  uint64_t offset = FirstAttributeOffset();
  while (!m_Buffer.empty()) {
    if (offset + ntfs_attr_hdr::kHeaderSize > size) {
      WriteLog(4, "CMFTFileRecord::SetAttributeData: FileRecord size over. (%lu > %lu)",
               static_cast<unsigned long>(offset + ntfs_attr_hdr::kHeaderSize),
               static_cast<unsigned long>(size));
      break;
    }
    const uint32_t found = plat::le32(m_Buffer.data() + offset);
    const uint32_t attributeLength = plat::le32(m_Buffer.data() + offset + ntfs_attr_hdr::kLength);
    // Types ascend, so a larger one, the end marker included, means the wanted type is not in this
    // record.
    if (attributeLength == 0 || found > type)
      break;
    if (offset + attributeLength > size) {
      WriteLog(4, "CMFTFileRecord::SetAttributeData: Attribute size over. (%lu > %lu)",
               static_cast<unsigned long>(offset + attributeLength),
               static_cast<unsigned long>(size));
      break;
    }
    if (found == type)
      return WriteDataBuffer(static_cast<uint32_t>(offset), value, length);
    offset += attributeLength;
  }
  for (auto &[number, extension] : m_ExtendRecords)
    if (extension->SetAttributeData(type, value, length))
      return 1;
  return 0;
}

// The new content must match the existing size exactly: the value length when resident, the
// allocated size otherwise. A resident value changes only in memory and waits for the record to be
// written, while non-resident clusters go to the volume within this call.
int CMFTFileRecord::WriteDataBuffer(uint32_t attributeOffset, const uint8_t *value,
                                    uint64_t length) {
  const uint64_t size = m_RecordSize;
  // 24 bytes are the size of a resident header, enough for the fields read before the two forms
  // part ways.
  if (value == nullptr || static_cast<uint64_t>(attributeOffset) + 24 > size) {
    LOG_FALSE();
    return 0;
  }
  uint8_t *raw = m_Buffer.data() + attributeOffset;
  const uint32_t attributeLength = plat::le32(raw + ntfs_attr_hdr::kLength);
  if (attributeOffset + static_cast<uint64_t>(attributeLength) > size) {
    LOG_FALSE();
    return 0;
  }
  if (raw[ntfs_attr_hdr::kNonResident] == 0) {
    const uint32_t valueLength = plat::le32(raw + ntfs_attr_hdr::kValueLength);
    const uint32_t valueOffset = plat::le16(raw + ntfs_attr_hdr::kValueOffset);
    if (valueLength != length ||
        static_cast<uint64_t>(valueOffset) + valueLength > attributeLength) {
      LOG_FALSE();
      return 0;
    }
    std::memcpy(raw + valueOffset, value, valueLength);
    m_Dirty = 1;
    // The record is rebuilt from the attribute objects: the object must carry the new value.
    const uint16_t id = plat::le16(raw + ntfs_attr_hdr::kInstance);
    const uint32_t type = plat::le32(raw);
    // The attribute id tells apart attributes of the same type within one record, such as several
    // file names.
    for (uint32_t i = 0; i < m_AttributeCount; ++i)
      if (m_Attributes[i]->GetType() == type && m_Attributes[i]->GetAttributeId() == id &&
          !m_Attributes[i]->IsNonResident())
        m_Attributes[i]->PatchResidentValue(0, value, valueLength);
    return 1;
  }
  if (attributeLength < ntfs_attr_hdr::kNonResidentSize ||
      plat::le64(raw + ntfs_attr_hdr::kAllocatedSize) != length || m_Partition == nullptr) {
    LOG_FALSE();
    return 0;
  }
  const uint32_t runOffset = plat::le16(raw + ntfs_attr_hdr::kRunsOffset);
  if (runOffset >= attributeLength) {
    LOG_FALSE();
    return 0;
  }
  // The runs are decoded before anything is written: runs that end early (the rest of the
  // content lies in another extent), a sparse run (no clusters to take the bytes) or a
  // damaged list fail the call with the volume untouched.
  const uint8_t *cursor = raw + runOffset;
  const uint8_t *end = raw + attributeLength;
  const uint64_t cluster = m_ClusterSize;
  std::vector<MFTDataRun> runs;
  uint64_t covered = 0;
  // Stops as soon as the content is covered, so the terminator is not required. With 4096-byte
  // clusters and a length of 12288, runs of 2 and 1 clusters bring covered to 8192 and then 12288.
  for (int64_t lcn = 0; covered < length;) {
    uint64_t runLength = 0;
    bool sparse = false;
    const int r = DecodeDataRun(cursor, end, lcn, runLength, sparse);
    if (r != 0 || sparse) {
      LOG_FALSE();
      return 0;
    }
    runs.push_back({lcn, runLength});
    covered += cluster * runLength;
  }
  uint64_t written = 0;
  for (const MFTDataRun &run : runs) {
    // The last run may reach beyond the content; the minimum keeps the write within the caller's
    // bytes.
    const uint64_t n = std::min(cluster * run.Length, length - written);
    if (n != 0 && !m_Partition->Write(
                      cluster * static_cast<uint64_t>(run.Lcn),
                      static_cast<unsigned>(std::min<uint64_t>(length - written, 0xFFFFFFFFu)),
                      value + written, static_cast<unsigned>(n))) {
      LOG_FALSE();
      return 0;
    }
    written += n;
  }
  return 1;
}

// The record's own attributes are searched before those of the extensions. Attributes marked
// deleted are not filtered out, so callers must test IsDeleted where it matters. The record keeps
// ownership of the result.
CMFTAttribute *CMFTFileRecord::FindAttribute(uint32_t type, std::u16string_view name,
                                             bool withExtensions) {
  for (uint32_t i = 0; i < m_AttributeCount; ++i)
    if (m_Attributes[i]->GetType() == type && m_Attributes[i]->IsNameEqual(name))
      return m_Attributes[i].get();
  if (withExtensions)
    for (auto &[number, extension] : m_ExtendRecords)
      if (CMFTAttribute *a = extension->FindAttribute(type, name, false))
        return a;
  return nullptr;
}

// Bounded by m_AttributeCount and not by the vector's size, since slots beyond the count may still
// hold attributes of an earlier load. Deleted attributes are included.
void CMFTFileRecord::CollectAttributes(std::vector<CMFTAttribute *> &out, bool withExtensions) {
  out.clear();
  for (uint32_t i = 0; i < m_AttributeCount; ++i)
    out.push_back(m_Attributes[i].get());
  if (withExtensions)
    for (auto &[number, extension] : m_ExtendRecords)
      for (uint32_t i = 0; i < extension->m_AttributeCount; ++i)
        out.push_back(extension->m_Attributes[i].get());
}

void CMFTFileRecord::CollectExtendFileRecords(std::vector<CMFTFileRecord *> &out) {
  out.clear();
  for (auto &[number, extension] : m_ExtendRecords)
    out.push_back(extension.get());
}

// The vector only grows, so attribute pointers stay valid while slots are added. A failed
// allocation answers null here and lets no exception out.
CMFTAttribute *CMFTFileRecord::GetAttributeSlot(uint32_t index) {
  try {
    while (m_Attributes.size() <= index)
      m_Attributes.push_back(std::make_unique<CMFTAttribute>());
  } catch (const std::exception &) {
    return nullptr;
  }
  return m_Attributes[index].get();
}

// Translates a byte offset in the $DATA content into a byte offset in the partition, or -1 when no
// real cluster holds it. Each $DATA attribute is tried in turn, then the extensions, because a
// fragmented file can have its extents spread over several records.
int64_t CMFTFileRecord::FindPartitionOffset(uint64_t offset) {
  if (m_Buffer.size() < ntfs_rec::kBytesInUse + 4)
    return -1;
  const uint64_t size = m_RecordSize;
  const uint64_t inUse = plat::le32(m_Buffer.data() + ntfs_rec::kBytesInUse);
  uint64_t at = FirstAttributeOffset();
  while (at < inUse && at + 8 <= size) {
    const uint32_t type = plat::le32(m_Buffer.data() + at);
    const uint32_t length = plat::le32(m_Buffer.data() + at + ntfs_attr_hdr::kLength);
    if (type == kNtfsAttrEnd || length == 0)
      break;
    if (type == kNtfsAttrData) {
      const int64_t found = GetPartitionOffsetInData(static_cast<uint32_t>(at), offset);
      if (found != -1)
        return found;
    }
    at += length;
  }
  for (auto &[number, extension] : m_ExtendRecords) {
    const int64_t found = extension->FindPartitionOffset(offset);
    if (found != -1)
      return found;
  }
  return -1;
}

// Handles one extent. A resident value has no clusters of its own, so it has no partition offset
// to give and answers -1.
int64_t CMFTFileRecord::GetPartitionOffsetInData(uint32_t attributeOffset, uint64_t offset) {
  const uint64_t size = m_RecordSize;
  if (static_cast<uint64_t>(attributeOffset) + ntfs_attr_hdr::kHeaderSize > size)
    return -1;
  const uint8_t *raw = m_Buffer.data() + attributeOffset;
  if (raw[ntfs_attr_hdr::kNonResident] == 0) {
    WriteLog(4, "CMFTFileRecord::GetPartitionOffsetInData: Attribute(0x%04lX) is regident.",
             static_cast<unsigned long>(plat::le32(raw)));
    return -1;
  }
  const uint32_t length = plat::le32(raw + ntfs_attr_hdr::kLength);
  if (static_cast<uint64_t>(attributeOffset) + ntfs_attr_hdr::kNonResidentSize > size ||
      length < ntfs_attr_hdr::kNonResidentSize ||
      attributeOffset + static_cast<uint64_t>(length) > size)
    return -1;
  const uint32_t runOffset = plat::le16(raw + ntfs_attr_hdr::kRunsOffset);
  const uint64_t startVcn = plat::le64(raw + ntfs_attr_hdr::kLowestVcn);
  // The VCN limit keeps the multiplication below within 64 bits: even with 64 KiB clusters, 2^40
  // clusters come to 2^56 bytes.
  if (runOffset >= length || startVcn >= (1ull << 40))
    return -1;
  const uint64_t cluster = m_ClusterSize;
  uint64_t runStart = cluster * startVcn;
  const uint8_t *cursor = raw + runOffset;
  const uint8_t *end = raw + length;
  int64_t lcn = 0;
  for (;;) {
    uint64_t runLength = 0;
    bool sparse = false;
    // The terminator and a malformed run both mean that this extent does not hold the offset.
    if (DecodeDataRun(cursor, end, lcn, runLength, sparse) != 0)
      return -1;
    const uint64_t runEnd = runStart + cluster * runLength;
    // With 4096-byte clusters, start VCN 10 and a run of 5 clusters at LCN 1000, the run covers
    // bytes 40960 to 61439. Offset 45000 lies 4040 bytes into it and yields 4096000 + 4040 =
    // 4100040. An offset in a sparse run has no place on the volume.
    if (offset >= runStart && offset < runEnd)
      return sparse
                 ? -1
                 : static_cast<int64_t>(offset + cluster * static_cast<uint64_t>(lcn) - runStart);
    runStart = runEnd;
  }
}

// Marks the matching name as deleted and lowers the link count. The name must match exactly, case
// included, and the parent is compared by its 48-bit number without the sequence. Nothing reaches
// the volume until the record is written.
int CMFTFileRecord::DeleteFileName(uint64_t parentRecord, std::u16string_view name) {
  std::vector<CMFTAttribute *> all;
  CollectAttributes(all, true);
  for (CMFTAttribute *a : all) {
    if (a->GetType() != kNtfsAttrFileName || a->IsDeleted())
      continue;
    uint32_t valueLength = 0;
    const uint8_t *value = a->GetData(this, &valueLength);
    std::u16string found;
    uint64_t parent = 0;
    if (!ParseFileNameKey(value, valueLength, found, parent) || parent != parentRecord ||
        found != name)
      continue;
    // Both marks are needed: deleted makes the rebuild skip the attribute, and modified makes the
    // record that holds it, possibly an extension, count as changed.
    a->SetDeleted(true);
    a->SetModified(true);
    const uint16_t links = GetLinkCount();
    if (links != 0) {
      // The count is lowered in this record's header even when the name lay in an extension, so
      // this record needs its own dirty mark.
      plat::put_le16(m_Buffer.data() + ntfs_rec::kLinkCount, static_cast<uint16_t>(links - 1));
      m_Dirty = 1;
      return 1;
    }
    WriteLog(4, "CMFTFileRecord: リンクカウントの異常 (%lu)", 0ul);
  }
  return 0;
}

// Frees the record and its extensions in memory. The sequence number advances so that old
// references no longer match, and it goes from 0xFFFF to 1, skipping 0. Each call advances it
// again, so m_Deleted should be checked first, as UpdateRecordBuffer does.
int CMFTFileRecord::SetDeleted() {
  if (m_Buffer.size() >= ntfs_rec::kFlags + 2) {
    plat::put_le16(m_Buffer.data() + ntfs_rec::kFlags,
                   plat::le16(m_Buffer.data() + ntfs_rec::kFlags) & ~unsigned{ntfs_rec::kInUse});
    const uint16_t sequence = plat::le16(m_Buffer.data() + ntfs_rec::kSequence);
    plat::put_le16(m_Buffer.data() + ntfs_rec::kSequence,
                   sequence == 0xFFFF ? 1 : static_cast<uint16_t>(sequence + 1));
  }
  m_Dirty = 1;
  m_Deleted = 1;
  for (auto &[number, extension] : m_ExtendRecords)
    extension->SetDeleted();
  return 1;
}

// Rebuilds the attribute list from the attributes still alive here and in the extensions. The
// answer 0 also covers the case where there is nothing to do, with no list present or nothing
// deleted, so it does not by itself mean an error.
int CMFTFileRecord::UpdateAttributeList() {
  std::vector<CMFTAttribute *> all = SortedAttributes();
  CMFTAttribute *list = nullptr;
  bool anyDeleted = false;
  for (CMFTAttribute *a : all) {
    if (a->GetType() == kNtfsAttrAttributeList && list == nullptr)
      list = a;
    anyDeleted = anyDeleted || a->IsDeleted();
  }
  if (list == nullptr || !anyDeleted)
    return 0;
  uint32_t length = 0;
  // A first pass adds up the entry sizes so that the buffer can be allocated once; the list does
  // not describe itself. With a 26-byte header, an unnamed attribute takes 32 bytes and a
  // four-character name takes 34, rounded up to 40.
  for (CMFTAttribute *a : all)
    if (!a->IsDeleted() && a->GetType() != kNtfsAttrAttributeList)
      length += Align8(kListEntryHeader + 2u * a->GetNameLength());
  std::vector<uint8_t> entries;
  if (!AllocateZeroed(entries, length)) {
    LOG_FALSE();
    return 0;
  }
  uint32_t at = 0;
  for (CMFTAttribute *a : all) {
    if (a->IsDeleted() || a->GetType() == kNtfsAttrAttributeList)
      continue;
    const uint32_t entryLength = Align8(kListEntryHeader + 2u * a->GetNameLength());
    const uint32_t entryEnd = at + entryLength;
    if (entryEnd > length) {
      WriteLog(0, "CMFTFileRecord::UpdateAttributeList: Size over. (%lu > %lu)",
               static_cast<unsigned long>(entryEnd), static_cast<unsigned long>(length));
      return 0;
    }
    uint8_t *e = entries.data() + at;
    plat::put_le32(e, a->GetType());
    plat::put_le16(e + ntfs_alist::kLength, static_cast<uint16_t>(entryLength));
    e[ntfs_alist::kNameLength] = a->GetNameLength();
    e[ntfs_alist::kNameOffset] = kListEntryHeader;
    // The start VCN tells the extents of one attribute apart; a resident attribute has none and
    // gets 0.
    plat::put_le64(e + ntfs_alist::kLowestVcn, a->IsNonResident() ? a->GetStartVcn() : 0);
    plat::put_le32(e + ntfs_alist::kReference, static_cast<uint32_t>(a->GetOwnerRecordNumber()));
    // The reference: record number in six bytes, then the sequence number.
    plat::put_le16(e + ntfs_alist::kReference + 4,
                   static_cast<uint16_t>(a->GetOwnerRecordNumber() >> 32));
    plat::put_le16(e + ntfs_alist::kReference + 6, a->GetOwnerSequenceNumber());
    plat::put_le16(e + ntfs_alist::kInstance, a->GetAttributeId());
    const std::u16string name = a->GetName();
    for (size_t i = 0; i < name.size() && i < a->GetNameLength(); ++i)
      plat::put_le16(e + kListEntryHeader + 2 * i, name[i]);
    at += entryLength;
  }
  // A resident list changes its attribute length along with the value, so whether the record still
  // has room shows only in UpdateRecordBuffer.
  if (!list->IsNonResident())
    return list->SetResidentData(entries.data(), length);
  uint32_t size = 0;
  uint8_t *content = list->GetData(this, &size);
  if (content == nullptr) {
    LOG_FALSE();
    return 0;
  }
  // A non-resident list is rewritten within the clusters it already has and is never extended
  // here.
  if (size < length) {
    WriteLog(4, "UpdateAttributeList: バッファサイズエラー (%lu > %lu)",
             static_cast<unsigned long>(length), static_cast<unsigned long>(size));
    LOG_FALSE();
    return 0;
  }
  if (length != 0)
    std::memcpy(content, entries.data(), length);
  // The buffer may still hold old entries past the new length; the data size set here marks where
  // the list ends. The modified mark makes WriteNonResidentData write the clusters.
  list->SetNonResidentSizes(length, length);
  list->SetModified(true);
  return 1;
}

// Lays the live attributes out afresh from their objects, closing the gaps left by deleted ones.
// When none is alive, the record is freed instead, and only its header changes.
int CMFTFileRecord::UpdateRecordBuffer() {
  if (!IsModified())
    return 1;
  if (!HasLiveAttribute()) {
    // Marked once: a second rebuild must not advance the sequence number again.
    if (!m_Deleted)
      SetDeleted();
    return 1;
  }
  if (m_HeaderRecordNumber != static_cast<uint32_t>(m_RecordNumber))
    WriteLog(3, "UpdateRecordBuffer: mft index not matched. (%lu != %lu)\n",
             static_cast<unsigned long>(m_HeaderRecordNumber),
             static_cast<unsigned long>(static_cast<uint32_t>(m_RecordNumber)));
  // Laid out in a copy, so a record that no longer fits keeps its last good form.
  std::vector<uint8_t> rebuilt = m_Buffer;
  const uint64_t size = m_RecordSize;
  uint64_t offset = FirstAttributeOffset();
  for (uint32_t i = 0; i < m_AttributeCount; ++i) {
    CMFTAttribute *a = m_Attributes[i].get();
    if (a->IsDeleted())
      continue;
    // The room is tested with the attribute's own length before anything is written, and any
    // failure leaves m_Buffer as it was.
    if (offset + a->GetAttributeLength() > size ||
        !a->WriteToRecord(rebuilt.data(), static_cast<uint32_t>(offset), m_RecordSize)) {
      LOG_FALSE();
      return 0;
    }
    offset += a->GetAttributeLength();
  }
  // The end marker takes 4 bytes, and the used size is rounded up to 8: attributes ending at 416
  // give (416 + 11) & ~7 = 424.
  const uint64_t inUse = (offset + 4 + 7) & ~7ull;
  if (inUse > size) {
    LOG_FALSE();
    return 0;
  }
  plat::put_le32(rebuilt.data() + offset, kNtfsAttrEnd);
  plat::put_le32(rebuilt.data() + ntfs_rec::kBytesInUse, static_cast<uint32_t>(inUse));
  m_Buffer = std::move(rebuilt);
  return 1;
}

// Hands out the record in on-disk form, fixup included; the destination must hold m_RecordSize
// bytes. Extension records and changed non-resident contents are not part of it and need their own
// write.
int CMFTFileRecord::OutputBuffer(uint8_t *destination) {
  if (destination == nullptr || !UpdateRecordBuffer() || !FixupRecordBuffer()) {
    LOG_FALSE();
    return 0;
  }
  std::memcpy(destination, m_Buffer.data(), m_RecordSize);
  // Returns the object's own buffer to the form the other methods read.
  if (!UnFixupRecordBuffer()) {
    LOG_FALSE();
    return 0;
  }
  return 1;
}

// Can call every attribute without testing it first, because WriteNonResidentData succeeds at once
// for resident, unmodified and deleted ones.
int CMFTFileRecord::WriteNonResidentAttributes() {
  for (uint32_t i = 0; i < m_AttributeCount; ++i)
    if (!m_Attributes[i]->WriteNonResidentData(this))
      return 0;
  return 1;
}

// Writes this one record, without its extensions. Changed non-resident contents go out before the
// record itself, so the record on the volume does not describe contents that failed to be written.
int CMFTFileRecord::WriteRecordBuffer() {
  if (!IsModified())
    return 1;
  // A record made from a caller's buffer has no place on the volume (its offset 0 is the boot
  // sector); its owner writes it through OutputBuffer.
  if (!m_FromVolume || m_Partition == nullptr) {
    LOG_FALSE();
    return 0;
  }
  if (!UpdateRecordBuffer() || !FixupRecordBuffer() || !WriteNonResidentAttributes()) {
    LOG_FALSE();
    return 0;
  }
  // The result is held back until the fixup is off again, so the buffer is also restored after a
  // failed write.
  const int written = m_Partition->Write(m_ByteOffset, m_RecordSize, m_Buffer.data(), m_RecordSize);
  if (!UnFixupRecordBuffer()) {
    LOG_FALSE();
    return 0;
  }
  return written;
}

// Writes the extensions first and this record last, stopping at the first extension that fails, so
// the base record is then left unwritten.
int CMFTFileRecord::WriteFileRecord() {
  for (auto &[number, extension] : m_ExtendRecords)
    if (!extension->WriteRecordBuffer())
      return 0;
  // Must come before WriteRecordBuffer, which writes the rebuilt list along with the record.
  if (!m_ExtendRecords.empty())
    (void)UpdateAttributeList();
  return WriteRecordBuffer();
}

int CMFTFileRecord::IsInUse() const {
  return m_Buffer.size() >= ntfs_rec::kFlags + 2 &&
         (plat::le16(m_Buffer.data() + ntfs_rec::kFlags) & ntfs_rec::kInUse) != 0;
}

int CMFTFileRecord::IsDirectory() const {
  return m_Buffer.size() >= ntfs_rec::kFlags + 2 &&
         (plat::le16(m_Buffer.data() + ntfs_rec::kFlags) & ntfs_rec::kDirectory) != 0;
}

// Tests the whole reference, sequence number included, so an extension of record 0 is still
// recognised although its base number is 0.
int CMFTFileRecord::IsExtendRecord() const {
  return m_Buffer.size() >= ntfs_rec::kBaseRecord + 8 &&
         plat::le64(m_Buffer.data() + ntfs_rec::kBaseRecord) != 0;
}

// Looks at this record alone; WriteFileRecord lets each extension decide for itself through its
// own WriteRecordBuffer.
int CMFTFileRecord::IsModified() const {
  if (m_Dirty)
    return 1;
  for (uint32_t i = 0; i < m_AttributeCount; ++i)
    if (m_Attributes[i]->IsModified())
      return 1;
  return 0;
}

// Also 0 for a record without attributes, which UpdateRecordBuffer then frees if it is modified.
int CMFTFileRecord::HasLiveAttribute() const {
  for (uint32_t i = 0; i < m_AttributeCount; ++i)
    if (!m_Attributes[i]->IsDeleted())
      return 1;
  return 0;
}

uint16_t CMFTFileRecord::GetLinkCount() const {
  return m_Buffer.size() >= ntfs_rec::kLinkCount + 2
             ? plat::le16(m_Buffer.data() + ntfs_rec::kLinkCount)
             : 0;
}

// Answers 0 both for a record without a base and for an extension of record 0; IsExtendRecord
// tells them apart.
uint64_t CMFTFileRecord::GetBaseRecordNumber() const {
  return m_Buffer.size() >= ntfs_rec::kBaseRecord + 8
             ? plat::le64(m_Buffer.data() + ntfs_rec::kBaseRecord) & kNtfsRefRecordMask
             : 0;
}

uint16_t CMFTFileRecord::GetBaseSequenceNumber() const {
  // The sequence number of the base record, from its reference.
  return m_Buffer.size() >= ntfs_rec::kBaseRecord + 8
             ? plat::le16(m_Buffer.data() + ntfs_rec::kBaseRecord + ntfs_ref::kSequence)
             : 0;
}
