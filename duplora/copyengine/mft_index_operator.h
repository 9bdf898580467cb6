// CMFTIndexOperator: one named index (B-tree) of an NTFS file record - lookup by name or key,
// removal of an entry with the tree rebalanced, listing in key order and write-back - with its
// directory form CMFTDirectoryOperator, and SetBits for bitmap buffers.
//
// Results are BOOL-like (1 TRUE, 0 FALSE) or a null pointer; nothing throws and the operator
// logs nothing itself. Nodes are loaded on demand and cached until Unload; removals edit the
// cached nodes only, and nothing reaches the volume before Flush. Entries found or listed stay
// owned by their nodes. Every move of an entry into another node is checked for room first: a
// removal that could only be done by overfilling a node fails before it changes anything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "duplora/copyengine/mft_index_record.h"

class CMFTAttribute;
class CMFTFileRecord;

// Sets (or clears) `count` bits from bit `first` of `bytes`; bit b is bit b mod 8 (least
// significant first) of byte b / 8.
void SetBits(uint8_t *bytes, uint64_t first, uint64_t count, int set);

class CMFTIndexOperator : public CMFTIndexContext {
public:
  CMFTIndexOperator();
  ~CMFTIndexOperator() override;
  CMFTIndexOperator(const CMFTIndexOperator &) = delete;
  CMFTIndexOperator &operator=(const CMFTIndexOperator &) = delete;

  virtual int WriteIndexRoot();
  virtual int WriteIndexRecords();
  virtual int WriteIndexBitmap();
  virtual int WriteFileRecord();
  std::unique_ptr<CMFTIndexEntry> CreateEntry() override;
  // Opens the index `indexName` of `record` (kept, not owned): its root node, the expanded
  // index allocation and the bitmap. FALSE for a null record, no root of that name, a root
  // that does not parse, or an allocation or bitmap that cannot be read.
  virtual int Load(CMFTFileRecord *record, std::u16string_view indexName);
  virtual void Unload();
  // WriteIndexRoot, WriteIndexRecords, WriteIndexBitmap, WriteFileRecord; stops at the first
  // failure.
  virtual int Flush();
  // The node of sub-node VCN `vcn` (kNoSubNode: the root), loaded on first use; null when the
  // root has no children, the node lies outside the allocation or does not load.
  virtual CMFTIndexRecord *GetIndexRecord(uint64_t vcn);
  virtual CMFTIndexRecordRoot *GetRoot() { return m_Root.get(); }

  // Looks a directory name up (compared as the directory entries compare): the node and the
  // entry found.
  int FindEntryByName(std::u16string_view name, CMFTIndexRecord **node, CMFTIndexEntry **entry);
  int FindEntryByKey(const uint8_t *key, uint32_t length, CMFTIndexRecord **node,
                     CMFTIndexEntry **entry);
  int RemoveEntryByName(std::u16string_view name);
  int RemoveEntryByKey(const uint8_t *key, uint32_t length);
  // Every directory entry in key order. FALSE (and nothing listed) when the root itself holds
  // an entry of another kind, or the nodes do not form a tree: one reached twice, or deeper
  // than any real index.
  int ListEntries(std::vector<CMFTIndexEntry *> &out);

  uint32_t GetIndexRecordSize() const override { return m_IndexRecordSize; }
  uint32_t GetSectorSize() const override;
  CMFTFileRecord *GetFileRecord() const { return m_Record; }
  const std::u16string &GetIndexName() const { return m_IndexName; }
  // Number of INDX nodes loaded so far.
  size_t GetLoadedNodeCount() const { return m_Nodes.size(); }

protected:
  CMFTFileRecord *m_Record = nullptr;
  std::unique_ptr<CMFTIndexRecordRoot> m_Root;
  std::u16string m_IndexName;
  uint32_t m_IndexedAttributeType = 0;
  uint32_t m_CollationRule = 0;
  uint32_t m_IndexRecordSize = 0;
  uint8_t m_ClustersPerIndexRecord = 0;
  CMFTAttribute *m_IndexRootAttribute = nullptr;
  CMFTAttribute *m_IndexAllocationAttribute = nullptr;
  CMFTAttribute *m_BitmapAttribute = nullptr;
  std::map<uint64_t, std::unique_ptr<CMFTIndexRecord>> m_Nodes;
  std::map<uint64_t, uint64_t> m_ParentMap;

private:
  // Byte offset of sub-node VCN `vcn` in the allocation data: VCNs count clusters when a node
  // is at least a cluster, 512-byte units otherwise.
  bool NodeOffset(uint64_t vcn, uint64_t &offset) const;
  int Remove(CMFTIndexRecord *node, CMFTIndexEntry *entry);
  int ReplaceWithSuccessor(CMFTIndexRecord *node, CMFTIndexEntry *entry, CMFTIndexRecord **leaf);
  int Rebalance(CMFTIndexRecord *node);
  int BorrowEntry(CMFTIndexRecord *node);
  int MergeRecord(CMFTIndexRecord *node);
  int RotateFromLeft(CMFTIndexRecord *parent, CMFTIndexRecord *node);
  int RotateFromRight(CMFTIndexRecord *parent, CMFTIndexRecord *node);
  int MergeIntoLeft(CMFTIndexRecord *parent, CMFTIndexRecord *node);
  int MergeIntoRight(CMFTIndexRecord *parent, CMFTIndexRecord *node);
  CMFTIndexRecord *ParentOf(CMFTIndexRecord *node);
  void BuildParentMap();
  void CollectParents(CMFTIndexRecord *node, int depth);
  // Whether `node` can take `grow` more bytes of entries (its allocated size, or for the root
  // the room left in the file record).
  bool HasRoom(const CMFTIndexRecord *node, int64_t grow) const;
  int ListNode(CMFTIndexRecord *node, std::vector<CMFTIndexEntry *> &out, int depth,
               std::set<uint64_t> &visited);
};

class CMFTDirectoryOperator : public CMFTIndexOperator {
public:
  ~CMFTDirectoryOperator() override;
  // Always a directory entry.
  std::unique_ptr<CMFTIndexEntry> CreateEntry() override;
  // FALSE unless the record is a directory and the name is "$I30" (any case).
  int Load(CMFTFileRecord *record, std::u16string_view indexName) override;
  // The directory entry of `name` (case-insensitive), or null.
  CMFTIndexEntryDirectory *FindDirectoryEntry(std::u16string_view name);
};
