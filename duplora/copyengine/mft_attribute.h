// CMFTAttribute: one attribute of an NTFS file record in memory (header fields, name, resident
// value or decoded run list, the attribute's clusters on demand), with the run-list coder, the
// order in which a record's attributes are sorted and the parser of a $FILE_NAME value.
//
// Results are BOOL-like (1 TRUE, 0 FALSE); nothing throws. Every parse of on-disk bytes is
// given the number of bytes it may read and fails rather than read past them; a run list that
// does not decode over the whole VCN range of its attribute makes the attribute fail to load,
// so a damaged list is never written back shortened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/volumelib/ntfs_layout.h"

class CMFTFileRecord;

// One decoded run: first cluster (-1 for a sparse run) and length in clusters.
struct MFTDataRun {
  int64_t Lcn;
  uint64_t Length;
};

// Decodes the run at `cursor` (never reading at or past `end`) and moves the cursor past it.
// A real run adds its offset field to `lcn`; a sparse run leaves `lcn` alone and sets
// `sparse`. Answers 0 for a run, 1 at the list's terminator, -1 for a malformed run (a size
// nibble out of range, a field past `end`, a negative length, or a run before cluster 0).
int DecodeDataRun(const uint8_t *&cursor, const uint8_t *end, int64_t &lcn, uint64_t &length,
                  bool &sparse);
// Bytes of the shortest encoding of one run (header, length field, offset field).
uint32_t GetDataRunSize(uint64_t length, int64_t delta, bool sparse);
// Writes that encoding to `out`; answers the bytes written, 0 when they exceed `room`.
uint32_t EncodeDataRun(uint64_t length, int64_t delta, bool sparse, uint8_t *out, uint32_t room);

// The string class's case-insensitive comparison: ASCII letters compare as lower case (so '_'
// sorts before letters), other units by their upper case under the Windows name rule.
// Negative, 0 or positive.
int CompareNoCase(std::u16string_view a, std::u16string_view b);

// Resizes to `size` zero bytes; false instead of an exception when that cannot be had.
bool AllocateZeroed(std::vector<uint8_t> &buffer, uint64_t size);

class CMFTAttribute {
public:
  CMFTAttribute();
  virtual ~CMFTAttribute();
  CMFTAttribute(const CMFTAttribute &) = delete;
  CMFTAttribute &operator=(const CMFTAttribute &) = delete;

  // Parses the attribute record at `raw`, of which `available` bytes belong to the record
  // buffer. Every field of an earlier load is replaced. FALSE for a null record or pointer, a
  // header, name, value or run-list offset outside the attribute's length, a run list that
  // does not cover the attribute's VCN range, or no memory for the value.
  int Load(CMFTFileRecord *record, const uint8_t *raw, uint32_t available);
  // Decodes the run list from `runs` (up to `end`) for the VCNs from the start VCN to the last
  // one; runs past the last VCN are not read. Always TRUE; IsRunListComplete tells whether the
  // runs cover the range.
  int LoadDataRuns(const uint8_t *runs, const uint8_t *end);
  // Attribute length := run-list offset + encoded runs and terminator, aligned up to 8.
  void UpdateAttributeLength();
  // Encodes the runs at the run-list offset of the attribute record at `attribute`, then the
  // terminating zero. When they do not fit in the attribute length, logs the overrun line,
  // writes nothing and answers FALSE.
  int WriteDataRuns(uint8_t *attribute);
  // Serialises the attribute record at `offset` of a record buffer of `recordSize` bytes; the
  // padding bytes keep what the buffer held. A deleted attribute writes nothing and answers
  // TRUE.
  int WriteToRecord(uint8_t *buffer, uint32_t offset, uint32_t recordSize);

  // The content: the resident value, or the clusters of a non-resident attribute (read on
  // first use). `size` (may be null) takes the content's length: the value length, or the
  // compressed size for a flagged attribute whose header holds one, the allocated size
  // otherwise. Null when a non-resident attribute cannot be read, and for an empty resident
  // value.
  uint8_t *GetData(CMFTFileRecord *record, uint32_t *size);
  // Non-resident: the allocated size's low 32 bits; resident: the value length.
  uint32_t GetDataSize() const;
  // Reads the real runs' clusters back to back into the data buffer (sparse runs take no
  // room). Resident attributes: TRUE at once. FALSE for a content above 4 GiB - 1, real runs
  // of more clusters than the volume has or of other than the content's length (both checked
  // before anything is allocated), no memory, or a failed read (the buffer is dropped).
  int ExpandNonRegidentData(CMFTFileRecord *record);
  // Reads [offset, offset + length) of the attribute's content into `destination`, clipped to
  // the VCN range this extent covers; sparse runs read as zeros. `count`, when given, holds the
  // destination's capacity on entry and the bytes placed on success. A range wholly outside
  // the extent answers TRUE without reading.
  int ReadData(CMFTFileRecord *record, uint8_t *destination, uint64_t offset, uint32_t length,
               uint32_t *count);
  // Replaces a resident value; the attribute length follows (aligned up to 8). FALSE for a
  // non-resident attribute.
  int SetResidentData(const uint8_t *value, uint32_t length);
  // Writes a modified non-resident attribute's data buffer back to its real runs (sparse runs
  // are skipped, as the buffer holds none). TRUE without writing when not modified, resident
  // or deleted; FALSE without a data buffer or on a failed write.
  int WriteNonResidentData(CMFTFileRecord *record);

  // Same length in units and equal under CompareNoCase; the unnamed attribute equals "".
  int IsNameEqual(std::u16string_view name) const;
  std::u16string GetName() const { return m_Name; }

  uint32_t GetAttributeLength() const { return m_AttributeLength; }
  uint32_t GetType() const { return m_Type; }
  bool IsNonResident() const { return m_NonResident != 0; }
  uint8_t GetNameLength() const { return m_NameLength; }
  uint16_t GetFlags() const { return m_Flags; }
  uint16_t GetAttributeId() const { return m_AttributeId; }
  uint32_t GetValueLength() const { return m_ValueLength; }
  uint16_t GetValueOffset() const { return m_ValueOffset; }
  uint64_t GetStartVcn() const { return m_StartVcn; }
  uint64_t GetLastVcn() const { return m_LastVcn; }
  uint16_t GetRunListOffset() const { return m_RunListOffset; }
  uint64_t GetAllocatedSize() const { return m_AllocatedSize; }
  uint64_t GetRealDataSize() const { return m_DataSize; }
  uint64_t GetInitializedSize() const { return m_InitializedSize; }
  uint64_t GetCompressedSize() const { return m_CompressedSize; }
  const std::vector<MFTDataRun> &GetRuns() const { return m_Runs; }
  // Clusters of the real (not sparse) runs: what the attribute takes on the volume.
  uint64_t GetRealClusters() const;
  bool IsRunListComplete() const { return m_RunsComplete; }
  uint16_t GetOwnerSequenceNumber() const { return m_OwnerSequence; }
  uint64_t GetOwnerRecordNumber() const { return m_OwnerRecord; }

  bool IsDeleted() const { return m_Deleted != 0; }
  void SetDeleted(bool deleted) { m_Deleted = deleted ? 1 : 0; }
  bool IsModified() const { return m_Modified != 0; }
  void SetModified(bool modified) { m_Modified = modified ? 1 : 0; }
  // Data size and initialized size of a non-resident attribute (the attribute list's rewrite).
  void SetNonResidentSizes(uint64_t dataSize, uint64_t initializedSize);
  // Replaces the run list of a non-resident attribute that covers VCNs startVcn..lastVcn and
  // allocates `allocatedSize` bytes (clusters moved on a resized copy); the attribute length
  // follows and the attribute is marked modified. FALSE for a resident attribute or runs that
  // do not cover the range exactly.
  int SetRunList(std::vector<MFTDataRun> runs, uint64_t startVcn, uint64_t lastVcn,
                 uint64_t allocatedSize);
  // Overwrites `length` bytes of a resident value at `offset` (a value written in place in the
  // record buffer). FALSE when the range is not inside the value.
  int PatchResidentValue(uint32_t offset, const uint8_t *bytes, uint32_t length);

private:
  uint32_t m_AttributeLength = 0;
  uint8_t m_Deleted = 0;
  std::u16string m_Name;
  uint32_t m_Type = 0;
  uint8_t m_NonResident = 0;
  uint8_t m_NameLength = 0;
  uint16_t m_NameOffset = 0;
  uint16_t m_Flags = 0;
  uint16_t m_AttributeId = 0;
  uint32_t m_ValueLength = 0;
  uint16_t m_ValueOffset = 0;
  uint8_t m_Indexed = 0;
  uint64_t m_StartVcn = 0;
  uint64_t m_LastVcn = 0;
  uint16_t m_RunListOffset = 0;
  uint16_t m_CompressionUnit = 0;
  uint64_t m_AllocatedSize = 0;
  uint64_t m_DataSize = 0;
  uint64_t m_InitializedSize = 0;
  uint64_t m_CompressedSize = 0;
  uint8_t m_Modified = 0;
  // Resident: the value (empty when the value is empty). Non-resident: the expanded clusters
  // once m_HasData is set.
  std::vector<uint8_t> m_Data;
  bool m_HasData = false;
  std::vector<MFTDataRun> m_Runs;
  bool m_RunsComplete = false;
  uint16_t m_OwnerSequence = 0;
  uint64_t m_OwnerRecord = 0;

  void Reset();
  bool HasCompressedSizeField() const;
};

// True when `a` sorts strictly before `b`: lower type, then name (CompareNoCase), then lower
// start VCN.
bool CompareAttributeOrder(const CMFTAttribute *a, const CMFTAttribute *b);

// The parent directory's 48-bit record number and the name of a $FILE_NAME value of `length`
// bytes. FALSE for a null value and for a value too short for its name.
int ParseFileNameKey(const uint8_t *value, uint32_t length, std::u16string &name, uint64_t &parent);

// A $FILE_NAME value's parent reference and name, as an index entry's key yields them.
class CMFTAttributeDataFileName {
public:
  CMFTAttributeDataFileName() = default;
  virtual ~CMFTAttributeDataFileName() = default;
  // Parses a $FILE_NAME value of `length` bytes; FALSE as ParseFileNameKey.
  int Load(const uint8_t *value, uint32_t length);

  uint64_t m_ParentReference = 0;
  std::u16string m_FileName;
};
