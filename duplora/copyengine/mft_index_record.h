// Index nodes of an NTFS index in memory: CMFTIndexRecord, an INDX record of the index
// allocation with its update sequence undone and its entries parsed, and CMFTIndexRecordRoot,
// the node held in the index root value (no INDX header, no update sequence, VCN -1). Both
// belong to the index that made them, which gives them the entry factory, the node size and
// the sector size, edits their entry vectors and has them written back.
//
// Results are BOOL-like (1 TRUE, 0 FALSE); nothing throws. Loads check the header's offsets
// and sizes against the node and stop at the first entry that does not fit; writes are laid
// out completely before anything reaches the output, so a node that no longer fits its
// allocated size leaves the output untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "duplora/copyengine/mft_index_entry.h"
#include "libs/volumelib/ntfs_layout.h"

// What a node needs of the index that holds it (the index operator derives from this).
class CMFTIndexContext {
public:
  virtual ~CMFTIndexContext() = default;
  // A new entry of the index's kind; null when the index has no known kind.
  virtual std::unique_ptr<CMFTIndexEntry> CreateEntry() = 0;
  // Bytes per INDX node.
  virtual uint32_t GetIndexRecordSize() const = 0;
  // Sector size of the indexed file record's volume, the update sequence's stride.
  virtual uint32_t GetSectorSize() const = 0;
};

// Where the node header of an INDX block starts: its entries offset, total size and allocated
// size count from there.
inline constexpr auto kIndxHeaderBase = static_cast<uint32_t>(ntfs_indx::kNodeHeader);

class CMFTIndexRecord {
public:
  CMFTIndexRecord();
  virtual ~CMFTIndexRecord();
  CMFTIndexRecord(const CMFTIndexRecord &) = delete;
  CMFTIndexRecord &operator=(const CMFTIndexRecord &) = delete;

  // Loads the INDX record at `bytes` (`available` bytes readable, at least the node size).
  // FALSE without "INDX", with an allocated size of 0, header sizes outside the node, an
  // update sequence that does not check (no log line), or entries that stop before the end
  // entry (the entries parsed until then stay).
  virtual int Load(CMFTIndexContext *context, const uint8_t *bytes, uint32_t available);
  // Writes the node into its place in the index allocation's data (`capacity` bytes there),
  // update sequence applied. FALSE, writing nothing, when the node is not modified or its
  // entries do not fit its allocated size.
  virtual int Write(uint8_t *output, uint32_t capacity);
  virtual void SetModified() { m_Modified = 1; }
  // Fewer than 2 entries (at most the end entry left).
  virtual int IsUnderflow() const { return m_Entries.size() < 2; }
  virtual int IsRoot() const { return 0; }

  int ApplyFixupProtect(uint8_t *output, uint32_t sectorSize);
  int RemoveFixupProtect();
  // Parses the entries of the buffer into the vector (replacing it).
  void ExpandIndexEntry();
  // Writes the entries one after another; FALSE when one does not fit or fails to write.
  int SerializeIndexEntry(uint8_t *output, uint32_t capacity);
  uint32_t GetEntriesLength() const;
  void ClearEntries();
  // Takes the entry out of the vector and deletes it; FALSE when absent.
  int RemoveEntry(const CMFTIndexEntry *entry);
  // Takes the entry out and hands it over; null when absent.
  std::unique_ptr<CMFTIndexEntry> DetachEntry(const CMFTIndexEntry *entry);
  // Inserts at `index` (moving from `entry` only on success); FALSE beyond the count.
  int InsertEntryAt(size_t index, std::unique_ptr<CMFTIndexEntry> &entry);
  // Inserts before the end entry, or appends when the last entry is no end entry.
  int InsertEntryBeforeEnd(std::unique_ptr<CMFTIndexEntry> &entry);
  CMFTIndexEntry *GetEndEntry() const;
  // More than 2 entries.
  int HasSpareEntries() const { return m_Entries.size() > 2; }
  // Looks `name` up among this node's entries: the entry itself (descend 0) or the entry
  // whose sub-node holds where the name would be (descend 1). FALSE when it is not in this
  // subtree.
  int FindEntry(std::u16string_view name, CMFTIndexEntry **entry, int *descend) const;

  const std::vector<std::unique_ptr<CMFTIndexEntry>> &GetEntries() const { return m_Entries; }
  size_t GetEntryCount() const { return m_Entries.size(); }
  CMFTIndexEntry *GetEntry(size_t index) const;
  // Position of the entry in the vector, -1 when absent.
  int IndexOf(const CMFTIndexEntry *entry) const;

  uint64_t GetVcn() const { return m_Vcn; }
  uint8_t GetIndexFlags() const { return m_IndexFlags; }
  // Flag bit 0: the node has children.
  bool HasChildren() const { return (m_IndexFlags & 1) != 0; }
  uint32_t GetEntriesOffset() const { return m_EntriesOffset; }
  uint32_t GetTotalSize() const { return m_TotalSize; }
  uint32_t GetAllocatedSize() const { return m_AllocatedSize; }
  uint16_t GetUpdateSequenceNumber() const { return m_UpdateSequenceNumber; }
  bool IsModified() const { return m_Modified != 0; }
  bool IsFreed() const { return m_Freed != 0; }
  void SetFreed() { m_Freed = 1; }
  const std::vector<uint8_t> &GetBuffer() const { return m_Buffer; }

protected:
  CMFTIndexContext *m_Context = nullptr;
  std::vector<uint8_t> m_Buffer;
  uint32_t m_BufferLength = 0;
  uint32_t m_Modified = 0;
  uint32_t m_Freed = 0;
  uint16_t m_UpdateSequenceOffset = 0;
  uint16_t m_UpdateSequenceCount = 0;
  uint64_t m_LogSequenceNumber = 0;
  uint64_t m_Vcn = 0;
  uint32_t m_EntriesOffset = 0;
  uint32_t m_TotalSize = 0;
  uint32_t m_AllocatedSize = 0;
  uint8_t m_IndexFlags = 0;
  uint16_t m_UpdateSequenceNumber = 0;
  std::vector<std::unique_ptr<CMFTIndexEntry>> m_Entries;

  // Parses entries of `bytes` from position `first` while they end by `limit`, stopping after
  // the end entry; the root form logs the root's overrun line and nothing for a zero length.
  void ParseEntries(const uint8_t *bytes, uint32_t first, uint32_t limit, bool rootForm);

private:
  // The update sequence's stride for this node, or 0 after the size line.
  uint32_t FixupStride(uint32_t sectorSize, const char *operation) const;
};

class CMFTIndexRecordRoot : public CMFTIndexRecord {
public:
  // Loads from the index header inside the index root value (`available` bytes from the
  // header to the value's end). FALSE without a context, for a header that does not fit or
  // entries that stop before the end entry.
  int Load(CMFTIndexContext *context, const uint8_t *header, uint32_t available) override;
  // Writes the index header and the entries (not modified: TRUE, nothing written).
  int Write(uint8_t *output, uint32_t capacity) override;
  int IsUnderflow() const override { return 0; }
  int IsRoot() const override { return 1; }
};
