// CMFTFileRecord: one NTFS file record in memory - the record buffer with its update sequence
// undone, its attributes parsed into CMFTAttribute objects, and for a base record with an
// attribute list its extension records - and its rewrite onto the volume.
//
// A record reads and writes the volume only through its partition object (slots Read and
// Write of CNTFSPartition), which also gives the record, cluster and sector sizes. Results are
// BOOL-like (1 TRUE, 0 FALSE), a null pointer, or -1 for a missing position; nothing throws.
// Failures log the line "FALSE: %s %s %d" (unit MFTFileRecord) at level 4 unless said
// otherwise. Every walk over the raw record checks its offsets against the record size, and a
// record whose update sequence, attributes or attribute list cannot be read whole fails to
// load: a partial record would lose attributes when it is written back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "duplora/copyengine/mft_attribute.h"

class CNTFSPartition;

class CMFTFileRecord {
public:
  CMFTFileRecord();
  virtual ~CMFTFileRecord();
  CMFTFileRecord(const CMFTFileRecord &) = delete;
  CMFTFileRecord &operator=(const CMFTFileRecord &) = delete;

  // Loads the record from a copy of the caller's `recordBytes` (the partition's record size
  // of them); the byte offset becomes 0. Sets the thread's last error on failure:
  // 160 no partition, 87 a record size of 0 or odd, 8 no memory, 1004 no "FILE" signature
  // (no log line), 23 the update sequence does not check, 1392 damaged attributes.
  int Initialize(CNTFSPartition *partition, const uint8_t *recordBytes, uint64_t recordNumber);
  // Loads the record at partition byte offset `byteOffset`; as above, and 30 for a failed
  // read, 1392 also for an attribute list or an extension record that cannot be read.
  int Initialize(CNTFSPartition *partition, uint64_t byteOffset, uint64_t recordNumber);

  int UnFixupRecordBuffer();
  int FixupRecordBuffer();
  // Keeps the header's sequence and record numbers; a record number other than the one asked
  // for is logged at level 0. Always TRUE.
  int CheckRecordNumber();
  // Parses the attribute records into the attribute objects. FALSE for an attribute that does
  // not fit the record or does not parse.
  int InitializeAttributes();
  // Loads the extension records that the first attribute list names and that name this
  // record as their base. FALSE when the list or a listed record cannot be read.
  int LoadExtendFileRecord();
  // The whole content of the attribute record at `attributeOffset`, read from the raw record
  // and the volume (sparse runs as zeros). FALSE when the attribute does not fit the record,
  // its content is above 256 KiB, or a run cannot be read.
  int ExtractDataBuffer(uint32_t attributeOffset, std::vector<uint8_t> &buffer, uint64_t &size);

  // Size of the attribute's content over all its extents. FALSE when no attribute matches.
  virtual int GetAttributeSize(uint32_t type, std::u16string_view name, uint64_t &size);
  // The whole content into `buffer` (replaced); `size` takes its length. FALSE when nothing
  // matches, the size is 0, above 4 GiB - 1 or not inside the volume (holes counted: this
  // reads the volume's own bookkeeping, never sparse), or a read fails.
  virtual int GetAttributeData(uint32_t type, std::u16string_view name,
                               std::vector<uint8_t> &buffer, uint64_t &size);
  // Every extent of the type and name reads its part of [offset, offset + length). TRUE also
  // when nothing matches (the destination is untouched).
  virtual int ReadAttributeData(uint32_t type, std::u16string_view name, uint8_t *destination,
                                uint64_t offset, uint32_t length);
  // Overwrites the content of the first attribute of `type` (names not compared) of this
  // record, else of the first extension record that has one.
  virtual int SetAttributeData(uint32_t type, const uint8_t *value, uint64_t length);
  // Overwrites the content of the attribute record at `attributeOffset`: a resident value of
  // exactly `length` bytes in the record buffer, or the clusters of a non-resident one whose
  // allocated size is `length`. FALSE when any byte could not be placed.
  int WriteDataBuffer(uint32_t attributeOffset, const uint8_t *value, uint64_t length);

  CMFTAttribute *FindAttribute(uint32_t type, std::u16string_view name, bool withExtensions);
  // This record's attributes, then (when asked) each extension record's, in record order.
  void CollectAttributes(std::vector<CMFTAttribute *> &out, bool withExtensions);
  // The extension records in record-number order.
  void CollectExtendFileRecords(std::vector<CMFTFileRecord *> &out);
  // The attribute object at `index`, created when the vector is shorter; null without memory.
  CMFTAttribute *GetAttributeSlot(uint32_t index);

  // Volume byte offset of byte `offset` of the unnamed or named $DATA (this record's extents,
  // then the extension records'); -1 when no extent maps it (a sparse run included).
  int64_t FindPartitionOffset(uint64_t offset);
  int64_t GetPartitionOffsetInData(uint32_t attributeOffset, uint64_t offset);

  // Drops the $FILE_NAME whose parent and name (case-sensitive) match and lowers the link
  // count. FALSE when no link count was lowered.
  int DeleteFileName(uint64_t parentRecord, std::u16string_view name);
  // Marks this record and its extension records free (in-use flag cleared, sequence number
  // raised, 0 skipped). Always TRUE.
  int SetDeleted();
  int UpdateAttributeList();
  int UpdateRecordBuffer();
  // The rebuilt record with its update sequence applied, `recordSize` bytes into
  // `destination`; the object keeps the record without it.
  int OutputBuffer(uint8_t *destination);
  int WriteNonResidentAttributes();
  int WriteRecordBuffer();
  int WriteFileRecord();

  int IsInUse() const;
  int IsDirectory() const;
  int IsExtendRecord() const;
  int IsModified() const;
  int HasLiveAttribute() const;
  uint16_t GetLinkCount() const;
  uint16_t GetSequenceNumber() const { return m_SequenceNumber; }
  uint64_t GetBaseRecordNumber() const;
  uint16_t GetBaseSequenceNumber() const;

  CNTFSPartition *GetPartition() const { return m_Partition; }
  uint32_t GetRecordSize() const { return m_RecordSize; }
  uint32_t GetClusterSize() const { return m_ClusterSize; }
  uint32_t GetSectorSize() const { return m_SectorSize; }
  uint64_t GetByteOffset() const { return m_ByteOffset; }
  uint64_t GetRecordNumber() const { return m_RecordNumber; }
  uint32_t GetHeaderRecordNumber() const { return m_HeaderRecordNumber; }
  uint32_t GetAttributeCount() const { return m_AttributeCount; }
  const uint8_t *GetBuffer() const { return m_Buffer.empty() ? nullptr : m_Buffer.data(); }
  bool IsDeleted() const { return m_Deleted != 0; }
  // Off: Initialize follows no attribute list (the partition loads $MFT so, installs it, and
  // then has it load its extension records, which it finds through its own first extent).
  void SetLoadExtensions(bool on) { m_NoExtensions = !on; }

private:
  CNTFSPartition *m_Partition = nullptr;
  uint32_t m_RecordSize = 0;
  uint32_t m_ClusterSize = 0;
  uint32_t m_SectorSize = 0;
  uint64_t m_ByteOffset = 0;
  uint64_t m_RecordNumber = UINT64_MAX;
  uint16_t m_SequenceNumber = 0;
  std::vector<uint8_t> m_Buffer;
  uint32_t m_Dirty = 0;
  uint32_t m_Deleted = 0;
  uint32_t m_HeaderRecordNumber = 0;
  std::map<uint64_t, std::unique_ptr<CMFTFileRecord>> m_ExtendRecords;
  uint32_t m_AttributeCount = 0;
  std::vector<std::unique_ptr<CMFTAttribute>> m_Attributes;
  // Set on a record loaded as a candidate extension record: it follows no attribute list of
  // its own, so a list naming a base record that names this one back cannot recurse.
  bool m_NoExtensions = false;
  // Loaded from the volume (not from a caller's buffer): only then may it be written back.
  bool m_FromVolume = false;

  int LoadFromBuffer();
  // The fixup stride for this record, or 0 (after the block-size line) when none fits.
  uint32_t FixupStride(const char *operation);
  // The stride after the buffer and the update sequence array were checked; 0 (after the
  // FALSE line) when they do not fit.
  uint32_t CheckedStride(const char *operation);
  // The first attribute offset and the bound of the raw attribute walk.
  uint32_t FirstAttributeOffset() const;
  std::vector<CMFTAttribute *> SortedAttributes();
};
