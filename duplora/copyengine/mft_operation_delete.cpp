// The delete operation of one file record of an NTFS copy: bitmaps, index entries, record.
#include "duplora/copyengine/mft_operation_delete.h"

#include <algorithm>
#include <exception>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_attribute.h"
#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/mft_index_operator.h"
#include "duplora/copyengine/ntfs_partition.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"

// Deletes one file, or just some of its names, in steps that share the links and keys gathered
// beforehand. Initialize copies the object ID and reparse keys out of the record, and AddLink
// collects the names to remove. ReleaseSpace then decides whether all names are covered; only in
// that case does it set m_WholeFile and clear the bitmap bits. The object ID, reparse and record
// steps read that flag, so they have to run after it. Index entries are removed link by link in
// either case, and UpdateFileRecord finally marks the record deleted or drops just the listed
// names.
#define LOG_FALSE()                                                                                \
  WriteLog(4, "FALSE: %s %s %d", "MFTOperationDelete", __PRETTY_FUNCTION__, __LINE__)

namespace {

constexpr uint64_t kNoRecord = UINT64_MAX;

// Clears bits [first, first + count) of a bitmap of `length` bytes; the part of the range that
// lies past the bitmap (a damaged run) is left alone rather than written past its end.
void ClearBits(uint8_t *bitmap, uint64_t length, uint64_t first, uint64_t count) {
  // Keeps length * 8 from overflowing.
  if (bitmap == nullptr || length > UINT64_MAX / 8)
    return;
  const uint64_t bits = length * 8;
  if (first >= bits)
    return;
  // first is below bits here, so the subtraction cannot wrap. For a 4-byte bitmap, a range of 10
  // bits from bit 30 is cut to 2.
  SetBits(bitmap, first, std::min(count, bits - first), 0);
}

} // namespace

CMFTOperationDelete::CMFTOperationDelete() = default;
CMFTOperationDelete::~CMFTOperationDelete() = default;

int CMFTOperationDelete::Initialize(CMFTDeleteContext *copy, CMFTFileRecord *record, int topLevel) {
  if (record == nullptr) {
    LOG_FALSE();
    return 0;
  }
  m_Copy = copy;
  m_RecordNumber = record->GetRecordNumber();
  m_TopLevel = topLevel;
  // Stays 0 until ReleaseSpace finds every name covered; until then the later steps treat the file
  // as one that remains.
  m_WholeFile = 0;
  m_ObjectIdKey.clear();
  m_ReparseKey.clear();
  try {
    if (CMFTAttribute *objectId = record->FindAttribute(kNtfsAttrObjectId, u"", true)) {
      uint32_t size = 0;
      const uint8_t *data = objectId->GetData(record, &size);
      if (data == nullptr || size < 16) {
        LOG_FALSE();
        return 0;
      }
      // The "$O" index is keyed by the 16-byte object ID alone, so any data after it is left out.
      // Keeping a copy means RemoveObjectId does not need the attribute again.
      m_ObjectIdKey.assign(data, data + 16);
    }
    CMFTAttribute *reparse = record->FindAttribute(kNtfsAttrReparsePoint, u"", true);
    // No reparse point is a success; the key stays empty, and RemoveReparsePoint then has nothing
    // to do.
    if (reparse == nullptr)
      return 1;
    uint32_t size = 0;
    const uint8_t *data = reparse->GetData(record, &size);
    if (data == nullptr || size < 4) {
      LOG_FALSE();
      return 0;
    }
    // The "$R" key: reparse tag, then the file's 48-bit record number and sequence number.
    m_ReparseKey.assign(ntfs_rkey::kSize, 0);
    uint8_t *reference = m_ReparseKey.data() + ntfs_rkey::kReference;
    plat::put_le32(m_ReparseKey.data() + ntfs_rkey::kTag, plat::le32(data));
    // The record number is split into 32 low and 16 high bits: 0x123456789 is stored as 0x23456789
    // and 0x0001.
    plat::put_le32(reference + ntfs_ref::kRecordLow, static_cast<uint32_t>(m_RecordNumber));
    plat::put_le16(reference + ntfs_ref::kRecordHigh, static_cast<uint16_t>(m_RecordNumber >> 32));
    plat::put_le16(reference + ntfs_ref::kSequence, record->GetSequenceNumber());
  } catch (const std::exception &) {
    LOG_FALSE();
    return 0;
  }
  return 1;
}

int CMFTOperationDelete::AddLink(const CMFTIndexEntryDirectory *entry, const std::string &path) {
  if (entry == nullptr)
    return 0;
  uint32_t length = 0;
  const uint8_t *key = entry->GetKey(length);
  // A link already kept, with the same parent record number and exactly the same name, is accepted
  // but not stored twice. ReleaseSpace compares the number of links with the number of names, so a
  // duplicate could make a file with another remaining name look fully covered.
  for (const auto &kept : m_Links) {
    uint32_t keptLength = 0;
    const uint8_t *keptKey = kept->GetKey(keptLength);
    std::u16string name, keptName;
    uint64_t parent = 0, keptParent = 0;
    if (ParseFileNameKey(key, length, name, parent) &&
        ParseFileNameKey(keptKey, keptLength, keptName, keptParent) &&
        (parent & kNtfsRefRecordMask) == (keptParent & kNtfsRefRecordMask) && name == keptName)
      return 1;
  }
  try {
    m_Links.push_back(std::make_unique<CMFTIndexEntryDirectory>(*entry));
    m_LinkPaths.push_back(path);
  } catch (const std::exception &) {
    // Links and paths are kept in step: if storing the path fails after the link went in, the link
    // is taken out again.
    if (m_Links.size() > m_LinkPaths.size())
      m_Links.pop_back();
    return 0;
  }
  return 1;
}

// Each step loads its own copy of the record through here. A null context, kNoRecord or a missing
// partition gives null, which callers report as failure.
std::unique_ptr<CMFTFileRecord> CMFTOperationDelete::LoadRecord(uint64_t number) const {
  if (m_Copy == nullptr || number == kNoRecord)
    return nullptr;
  CNTFSPartition *partition = m_Copy->GetDeletePartition();
  return partition != nullptr ? partition->LoadFileRecord(number) : nullptr;
}

int CMFTOperationDelete::ReleaseSpace() {
  std::unique_ptr<CMFTFileRecord> record = LoadRecord(m_RecordNumber);
  if (!record)
    return 0;
  uint64_t mftLength = 0, volumeLength = 0;
  // m_Copy needs no test of its own, because LoadRecord returns null without it.
  uint8_t *mftBitmap = m_Copy->GetMFTBitmap(&mftLength);
  uint8_t *volumeBitmap = m_Copy->GetVolumeBitmap(&volumeLength);
  if (mftBitmap == nullptr || volumeBitmap == nullptr)
    return 0;
  std::vector<CMFTAttribute *> attributes;
  record->CollectAttributes(attributes, true);
  size_t names = 0;
  for (const CMFTAttribute *a : attributes)
    if (a->GetType() == kNtfsAttrFileName)
      ++names;
  // A file with 3 name attributes and 2 links keeps a name, so nothing is released. Up to this
  // point no bit has been changed, whichever way the method returned.
  if (m_Links.size() < names)
    return 0;
  m_WholeFile = 1;
  for (const CMFTAttribute *a : attributes) {
    if (!a->IsNonResident())
      continue;
    for (const MFTDataRun &run : a->GetRuns())
      if (run.Lcn >= 0)
        ClearBits(volumeBitmap, volumeLength, static_cast<uint64_t>(run.Lcn), run.Length);
  }
  ClearBits(mftBitmap, mftLength, m_RecordNumber, 1);
  std::vector<CMFTFileRecord *> extensions;
  record->CollectExtendFileRecords(extensions);
  for (const CMFTFileRecord *extension : extensions) {
    ClearBits(mftBitmap, mftLength, extension->GetRecordNumber(), 1);
    // Only extension records are handed over to be freed; the base record is marked deleted by
    // UpdateFileRecord.
    m_Copy->AddRecordToFree(extension->GetRecordNumber());
  }
  return 1;
}

int CMFTOperationDelete::RemoveIndexEntries() {
  if (m_Copy == nullptr)
    return m_Links.empty() ? 1 : 0;
  int result = 1;
  // Every link is removed where its parent stays, whatever found it: a name inside an excluded
  // folder that is itself kept (one of its names stays), or a second name of a file that an
  // excluded folder holds, would otherwise stay in an index naming a freed record.
  for (const auto &link : m_Links) {
    uint32_t length = 0;
    const uint8_t *key = link->GetKey(length);
    std::u16string name;
    uint64_t parent = 0;
    if (!ParseFileNameKey(key, length, name, parent)) {
      // A failed link makes the result 0 but does not stop the loop, so the remaining links are
      // still tried.
      result = 0;
      continue;
    }
    // A released parent takes its whole index with it, so editing that index would be wasted work.
    if (m_Copy->IsRecordReleased(parent & kNtfsRefRecordMask))
      continue;
    std::unique_ptr<CMFTFileRecord> parentRecord = LoadRecord(parent & kNtfsRefRecordMask);
    // Declared after parentRecord, so it is destroyed first; it keeps a pointer to that record
    // without owning it.
    CMFTDirectoryOperator index;
    // Flush is reached only when the removal succeeded, so a failed lookup or removal writes
    // nothing to the volume.
    if (!parentRecord || !index.Load(parentRecord.get(), u"$I30") ||
        !index.RemoveEntryByName(name) || !index.Flush())
      result = 0;
  }
  return result;
}

// Uses the plain operator and a raw key, since these indexes are not ordered by file name.
int CMFTOperationDelete::RemoveFromIndex(uint64_t indexRecord, const std::u16string &indexName,
                                         const std::vector<uint8_t> &key) const {
  std::unique_ptr<CMFTFileRecord> record = LoadRecord(indexRecord);
  if (!record)
    return 0;
  CMFTIndexOperator index;
  return index.Load(record.get(), indexName) &&
                 index.RemoveEntryByKey(key.data(), static_cast<uint32_t>(key.size())) &&
                 index.Flush()
             ? 1
             : 0;
}

int CMFTOperationDelete::RemoveObjectId() {
  // Having nothing to remove counts as success. A file that keeps one of its names also keeps its
  // object ID, so the entry must stay.
  if (m_Copy == nullptr || m_Copy->GetObjIdRecord() == kNoRecord || !m_WholeFile ||
      m_ObjectIdKey.empty())
    return 1;
  return RemoveFromIndex(m_Copy->GetObjIdRecord(), u"$O", m_ObjectIdKey);
}

int CMFTOperationDelete::RemoveReparsePoint() {
  if (m_Copy == nullptr || m_Copy->GetReparseRecord() == kNoRecord || !m_WholeFile ||
      m_ReparseKey.empty())
    return 1;
  return RemoveFromIndex(m_Copy->GetReparseRecord(), u"$R", m_ReparseKey);
}

int CMFTOperationDelete::UpdateFileRecord() {
  if (m_WholeFile) {
    // The attribute list is not followed: a copy leaves a freed file's clusters out, so its
    // list may not be there to read.
    CNTFSPartition *partition = m_Copy != nullptr ? m_Copy->GetDeletePartition() : nullptr;
    std::unique_ptr<CMFTFileRecord> base;
    try {
      base = std::make_unique<CMFTFileRecord>();
    } catch (const std::exception &) {
      return 0;
    }
    // Must be set before GetFileRecord, which does the loading.
    base->SetLoadExtensions(false);
    if (partition == nullptr || !partition->GetFileRecord(base.get(), m_RecordNumber))
      return 0;
    base->SetDeleted();
    return base->WriteFileRecord();
  }
  std::unique_ptr<CMFTFileRecord> record = LoadRecord(m_RecordNumber);
  if (!record)
    return 0;
  int dropped = 0;
  for (const auto &link : m_Links) {
    uint32_t length = 0;
    const uint8_t *key = link->GetKey(length);
    std::u16string name;
    uint64_t parent = 0;
    if (ParseFileNameKey(key, length, name, parent) &&
        record->DeleteFileName(parent & kNtfsRefRecordMask, name))
      dropped = 1;
  }
  // If no link matched a name in the record, nothing is written and the result is 0; one match is
  // enough to write it.
  const int result = dropped ? record->WriteFileRecord() : 0;
  uint64_t mftLength = 0;
  uint8_t *mftBitmap = m_Copy->GetMFTBitmap(&mftLength);
  std::vector<CMFTFileRecord *> extensions;
  record->CollectExtendFileRecords(extensions);
  // Extension records not in use after the names were dropped give up their bit in the MFT bitmap.
  // A null bitmap is tolerated, as ClearBits then does nothing.
  for (const CMFTFileRecord *extension : extensions)
    if (!extension->IsInUse())
      ClearBits(mftBitmap, mftLength, extension->GetRecordNumber(), 1);
  return result;
}
