// The index operator: open a named index of a file record, find, remove with rebalancing,
// list and write back; the directory form; SetBits.
#include "duplora/copyengine/mft_index_operator.h"

#include <algorithm>
#include <exception>
#include <set>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_attribute.h"
#include "duplora/copyengine/mft_file_record.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"

namespace {

// Edits the B-tree of an NTFS index in memory and writes it back on request. Load binds the
// operator to one file record and parses the root node; other nodes are read from the allocation
// when a walk first reaches them and stay cached by VCN. Lookups, removals and the rebalancing
// after them work on these cached nodes alone, so a change reaches the volume only through Flush.
// Load must have succeeded first, and node and entry pointers handed out belong to the operator.
// The directory form narrows this to the $I30 index.
constexpr uint32_t kRootValueHeader = ntfs_iroot::kNodeHeader;
// Deeper than any index can be: a walk that goes further follows a loop of damaged VCNs.
constexpr int kMaxDepth = 64;

// Rounds up to a multiple of 8, so 13 gives 16 and 16 stays 16.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// Entry length once the entry has (or has lost) a sub-node pointer.
int64_t LengthWith(const CMFTIndexEntry *entry, bool subNode) {
  // The pointer is first taken off if present, then added if wanted, so the current state doesn't
  // matter: an entry of 96 bytes without a pointer gives 104 with one, and one of 104 with a
  // pointer gives 96 without. The result is signed because callers subtract lengths from it and
  // may get a negative growth.
  constexpr int64_t kVcn = ntfs_ientry::kSubNodeVcnSize;
  return static_cast<int64_t>(entry->GetEntryLength()) - (entry->HasSubNode() ? kVcn : 0) +
         (subNode ? kVcn : 0);
}

// Builds the key form that the directory entry's CompareKey takes: little-endian UTF-16 units and
// a closing zero unit. "ab" becomes the 6 bytes 61 00 62 00 00 00.
std::vector<uint8_t> NameKey(std::u16string_view name) {
  std::vector<uint8_t> key(2 * (name.size() + 1), 0);
  for (size_t i = 0; i < name.size(); ++i)
    plat::put_le16(key.data() + 2 * i, name[i]);
  return key;
}

// Position of the entry of `parent` whose sub-node is `vcn`, or -1.
int ChildSlot(const CMFTIndexRecord *parent, uint64_t vcn) {
  for (size_t i = 0; i < parent->GetEntryCount(); ++i) {
    const CMFTIndexEntry *e = parent->GetEntry(i);
    if (e->HasSubNode() && e->GetSubNodeVcn() == vcn)
      return static_cast<int>(i);
  }
  return -1;
}

} // namespace

// Works in three steps: single bits up to a byte boundary, whole bytes at once, then the remaining
// bits. With first 5 and count 14 it sets bits 5-7, fills the byte of bits 8-15 and ends with bits
// 16-18. Bit 0 is the lowest bit of byte 0. The caller must make sure that the buffer covers first
// + count bits.
void SetBits(uint8_t *bytes, uint64_t first, uint64_t count, int set) {
  if (bytes == nullptr)
    return;
  uint64_t bit = first;
  uint64_t left = count;
  for (; left != 0 && bit % 8 != 0; ++bit, --left) {
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    bytes[bit / 8] = set ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
  }
  const uint64_t whole = left / 8;
  if (whole != 0)
    std::fill_n(bytes + bit / 8, whole, set ? 0xFF : 0x00);
  bit += whole * 8;
  left -= whole * 8;
  for (; left != 0; ++bit, --left) {
    const auto mask = static_cast<uint8_t>(1u << (bit % 8));
    bytes[bit / 8] = set ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
  }
}

CMFTIndexOperator::CMFTIndexOperator() = default;

CMFTIndexOperator::~CMFTIndexOperator() { CMFTIndexOperator::Unload(); }

// The kind follows m_IndexName, which Load sets before it parses the root; after Unload the name
// is empty and the result is null.
std::unique_ptr<CMFTIndexEntry> CMFTIndexOperator::CreateEntry() {
  return CreateIndexEntry(m_IndexName);
}

uint32_t CMFTIndexOperator::GetSectorSize() const {
  return m_Record != nullptr ? m_Record->GetSectorSize() : 0;
}

// A null record is refused before Unload, so the index loaded so far survives that call. Any later
// failure leaves the members read up to then in place until the next Load or Unload.
int CMFTIndexOperator::Load(CMFTFileRecord *record, std::u16string_view indexName) {
  if (record == nullptr)
    return 0;
  Unload();
  try {
    m_IndexName.assign(indexName);
  } catch (const std::exception &) {
    return 0;
  }
  m_Record = record;
  std::vector<CMFTAttribute *> attributes;
  record->CollectAttributes(attributes, true);
  // Matching by name as well as type matters because one record can hold several indexes, each
  // with its own root, allocation and bitmap. Attributes marked deleted are passed over.
  auto first = [&](uint32_t type) -> CMFTAttribute * {
    for (CMFTAttribute *a : attributes)
      if (a->GetType() == type && !a->IsDeleted() && a->IsNameEqual(indexName))
        return a;
    return nullptr;
  };
  m_IndexRootAttribute = first(kNtfsAttrIndexRoot);
  if (m_IndexRootAttribute == nullptr || m_IndexRootAttribute->IsNonResident())
    return 0;
  uint32_t size = 0;
  const uint8_t *value = m_IndexRootAttribute->GetData(record, &size);
  if (value == nullptr || size < kRootValueHeader)
    return 0;
  // These header fields are kept because WriteIndexRoot builds the whole root value anew and has
  // to put them back.
  m_IndexedAttributeType = plat::le32(value + ntfs_iroot::kIndexedType);
  m_CollationRule = plat::le32(value + ntfs_iroot::kCollationRule);
  m_IndexRecordSize = plat::le32(value + ntfs_iroot::kIndexRecordSize);
  m_ClustersPerIndexRecord = value[ntfs_iroot::kClustersPerIndex];
  try {
    m_Root = std::make_unique<CMFTIndexRecordRoot>();
  } catch (const std::exception &) {
    return 0;
  }
  if (!m_Root->Load(this, value + kRootValueHeader, size - kRootValueHeader))
    return 0;
  // A small index fits in its root and has neither allocation nor bitmap, so a missing one is no
  // error. One that exists must be readable now, so that a bad allocation fails here and not in
  // the middle of a removal.
  m_IndexAllocationAttribute = first(kNtfsAttrIndexAllocation);
  if (m_IndexAllocationAttribute != nullptr &&
      (!m_IndexAllocationAttribute->IsNonResident() ||
       m_IndexAllocationAttribute->GetData(record, nullptr) == nullptr))
    return 0;
  m_BitmapAttribute = first(kNtfsAttrBitmap);
  if (m_BitmapAttribute != nullptr && !m_BitmapAttribute->ExpandNonRegidentData(record))
    return 0;
  return 1;
}

// Destroys the nodes and with them the entries, so pointers from earlier lookups or lists become
// invalid, and changes not yet flushed are lost. The record and its attributes are not owned and
// are merely forgotten.
void CMFTIndexOperator::Unload() {
  m_Root.reset();
  m_Nodes.clear();
  m_ParentMap.clear();
  m_Record = nullptr;
  m_IndexName.clear();
  m_IndexedAttributeType = 0;
  m_CollationRule = 0;
  m_IndexRecordSize = 0;
  m_ClustersPerIndexRecord = 0;
  m_IndexRootAttribute = nullptr;
  m_IndexAllocationAttribute = nullptr;
  m_BitmapAttribute = nullptr;
}

// Turns a VCN into a byte offset in the allocation, and fails for one that can't name a node.
bool CMFTIndexOperator::NodeOffset(uint64_t vcn, uint64_t &offset) const {
  if (m_Record == nullptr || m_IndexAllocationAttribute == nullptr || m_IndexRecordSize == 0)
    return false;
  const uint64_t cluster = m_Record->GetClusterSize();
  // VCNs count clusters when a node is at least a cluster long, otherwise 512-byte units. With
  // 4096-byte nodes and clusters, VCN 3 lies at 12288. With 8192-byte clusters, VCN 8 lies at
  // 4096, while VCN 9 gives 4608, which is no node boundary, and is refused.
  const uint64_t unit = m_IndexRecordSize >= cluster ? cluster : 512;
  if (unit == 0 || vcn > UINT64_MAX / unit)
    return false;
  offset = vcn * unit;
  // A node lies on a node boundary; anything else would overlap two nodes.
  return offset % m_IndexRecordSize == 0;
}

// Returns the cached node or reads it from the allocation; null means it can't be reached or
// parsed. Repeated calls give the same object, so edits made through one pointer are seen by later
// walks.
CMFTIndexRecord *CMFTIndexOperator::GetIndexRecord(uint64_t vcn) {
  // kNoSubNode stands for the root here. ParentOf relies on it: the parent map holds VCNs, and the
  // root's must lead back to the root.
  if (vcn == kNoSubNode)
    return m_Root.get();
  if (!m_Root || !m_Root->HasChildren())
    return nullptr;
  if (auto found = m_Nodes.find(vcn); found != m_Nodes.end())
    return found->second.get();
  uint64_t offset = 0;
  if (!NodeOffset(vcn, offset))
    return nullptr;
  uint32_t size = 0;
  const uint8_t *data = m_IndexAllocationAttribute->GetData(m_Record, &size);
  // The offset is compared with the size before the subtraction, which would otherwise wrap
  // around.
  if (data == nullptr || offset > size || size - offset < m_IndexRecordSize)
    return nullptr;
  std::unique_ptr<CMFTIndexRecord> node;
  try {
    node = std::make_unique<CMFTIndexRecord>();
  } catch (const std::exception &) {
    return nullptr;
  }
  // A node must carry the VCN it is reached by, or edits would be written to the wrong place.
  if (!node->Load(this, data + offset, static_cast<uint32_t>(size - offset)) ||
      node->GetVcn() != vcn)
    return nullptr;
  CMFTIndexRecord *kept = node.get();
  try {
    m_Nodes.emplace(vcn, std::move(node));
  } catch (const std::exception &) {
    return nullptr;
  }
  return kept;
}

int CMFTIndexOperator::FindEntryByName(std::u16string_view name, CMFTIndexRecord **node,
                                       CMFTIndexEntry **entry) {
  const std::vector<uint8_t> key = NameKey(name);
  return FindEntryByKey(key.data(), static_cast<uint32_t>(key.size()), node, entry);
}

// Walks down from the root. In each node it skips the entries that sort before the key and stops
// at the first that doesn't: an equal one is the result, a greater one leads to its sub-node.
// Among entries a, c and end, looking for b skips a and goes down through c. The outputs are set
// only on success.
int CMFTIndexOperator::FindEntryByKey(const uint8_t *key, uint32_t length, CMFTIndexRecord **node,
                                      CMFTIndexEntry **entry) {
  if (key == nullptr || node == nullptr || entry == nullptr)
    return 0;
  CMFTIndexRecord *current = m_Root.get();
  for (int depth = 0; current != nullptr && depth < kMaxDepth; ++depth) {
    CMFTIndexEntry *descend = nullptr;
    for (size_t i = 0; i < current->GetEntryCount(); ++i) {
      CMFTIndexEntry *e = current->GetEntry(i);
      // The end entry has no key to compare, so it counts as greater than every key and catches
      // whatever sorts after the last real entry.
      const int order = e->IsLastEntry() ? 1 : e->CompareKey(key, length);
      if (order < 0)
        continue;
      if (order == 0) {
        *node = current;
        *entry = e;
        return 1;
      }
      descend = e;
      break;
    }
    if (descend == nullptr || !descend->HasSubNode())
      return 0;
    current = GetIndexRecord(descend->GetSubNodeVcn());
  }
  return 0;
}

int CMFTIndexOperator::RemoveEntryByName(std::u16string_view name) {
  CMFTIndexRecord *node = nullptr;
  CMFTIndexEntry *entry = nullptr;
  if (!FindEntryByName(name, &node, &entry))
    return 0;
  return Remove(node, entry);
}

int CMFTIndexOperator::RemoveEntryByKey(const uint8_t *key, uint32_t length) {
  CMFTIndexRecord *node = nullptr;
  CMFTIndexEntry *entry = nullptr;
  if (!FindEntryByKey(key, length, &node, &entry))
    return 0;
  return Remove(node, entry);
}

// A leaf entry can simply go. An entry in an inner node separates two subtrees, so another key
// must take its place; that key comes out of a leaf, and it is then this leaf, not the node, that
// may be too empty.
int CMFTIndexOperator::Remove(CMFTIndexRecord *node, CMFTIndexEntry *entry) {
  CMFTIndexRecord *rebalance = node;
  if (node->HasChildren()) {
    if (!ReplaceWithSuccessor(node, entry, &rebalance))
      return 0;
  } else if (!node->RemoveEntry(entry)) {
    return 0;
  }
  return Rebalance(rebalance);
}

// The successor is the smallest key after the entry: the first entry of the leftmost leaf under
// the next entry's sub-node. Removing d from d, m, end, where m's subtree starts with f, puts f in
// d's slot. All checks come before the first detach, so a refusal there leaves the tree as it was.
int CMFTIndexOperator::ReplaceWithSuccessor(CMFTIndexRecord *node, CMFTIndexEntry *entry,
                                            CMFTIndexRecord **leaf) {
  const int at = node->IndexOf(entry);
  if (!node->HasChildren() || at < 0 || static_cast<size_t>(at) + 1 >= node->GetEntryCount())
    return 0;
  const CMFTIndexEntry *next = node->GetEntry(static_cast<size_t>(at) + 1);
  if (!next->HasSubNode())
    return 0;
  CMFTIndexRecord *current = GetIndexRecord(next->GetSubNodeVcn());
  for (int depth = 0; current != nullptr && current->HasChildren(); ++depth) {
    const CMFTIndexEntry *firstEntry = current->GetEntry(0);
    if (depth >= kMaxDepth || firstEntry == nullptr || !firstEntry->HasSubNode())
      return 0;
    current = GetIndexRecord(firstEntry->GetSubNodeVcn());
  }
  if (current == nullptr || current->GetEntryCount() == 0 || current->GetEntry(0)->IsLastEntry())
    return 0;
  CMFTIndexEntry *successor = current->GetEntry(0);
  // The successor takes the removed entry's sub-node, so it grows by the pointer.
  const int64_t grow = LengthWith(successor, entry->HasSubNode()) - entry->GetEntryLength();
  if (!HasRoom(node, grow))
    return 0;
  std::unique_ptr<CMFTIndexEntry> moved = current->DetachEntry(successor);
  std::unique_ptr<CMFTIndexEntry> removed = node->DetachEntry(entry);
  if (!moved || !removed)
    return 0;
  // The removed entry's subtree holds the keys below it, which are also below the successor, so
  // the pointer passes over unchanged.
  moved->SetSubNodeVcn(removed->GetSubNodeVcn());
  size_t slot = static_cast<size_t>(at);
  if (!node->InsertEntryAt(slot, moved))
    return 0;
  *leaf = current;
  return 1;
}

// Tells whether the node can take `grow` more bytes; callers pass the net change, so an exchange
// for a shorter entry always fits.
bool CMFTIndexOperator::HasRoom(const CMFTIndexRecord *node, int64_t grow) const {
  if (grow <= 0)
    return true;
  if (node->IsRoot()) {
    // The root lives in the file record: it may grow into the record's unused bytes.
    const uint8_t *buffer = m_Record != nullptr ? m_Record->GetBuffer() : nullptr;
    if (buffer == nullptr)
      return false;
    const uint32_t inUse = plat::le32(buffer + ntfs_rec::kBytesInUse);
    const uint32_t size = m_Record->GetRecordSize();
    // With a 1024-byte record of which 1000 bytes are in use, growth by 20 rounds to 24 and just
    // fits; growth by 25 rounds to 32 and does not.
    return inUse <= size && Align8(static_cast<uint32_t>(grow)) <= size - inUse;
  }
  // The entries offset counts from the start of the record but the allocated size from
  // kIndxHeaderBase, so the base is taken off before the two are compared.
  const uint64_t used = static_cast<uint64_t>(node->GetEntriesOffset() - kIndxHeaderBase) +
                        node->GetEntriesLength() + static_cast<uint64_t>(grow);
  return used <= node->GetAllocatedSize();
}

// Borrowing is tried first because it keeps the number of entries in the parent; merging takes one
// away and may carry the underflow upwards. The climb ends at the latest at the root, which has no
// parent to borrow through or merge under.
int CMFTIndexOperator::Rebalance(CMFTIndexRecord *node) {
  if (!node->IsUnderflow())
    return 1;
  if (BorrowEntry(node) || MergeRecord(node))
    return 1;
  // A node left with its end entry alone still routes every lookup correctly (an empty leaf,
  // or a node with one child); failing here would leave the removal half-done and unwritten.
  return node->GetEndEntry() != nullptr ? 1 : 0;
}

CMFTIndexRecord *CMFTIndexOperator::ParentOf(CMFTIndexRecord *node) {
  if (node->IsRoot())
    return nullptr;
  BuildParentMap();
  auto found = m_ParentMap.find(node->GetVcn());
  return found != m_ParentMap.end() ? GetIndexRecord(found->second) : nullptr;
}

// Nodes don't store their parent, and rotations and merges change who points to whom, so the map
// is built anew for each question. The walk loads every node it can reach into the cache.
void CMFTIndexOperator::BuildParentMap() {
  m_ParentMap.clear();
  CollectParents(m_Root.get(), 0);
}

void CMFTIndexOperator::CollectParents(CMFTIndexRecord *node, int depth) {
  if (node == nullptr || !node->HasChildren() || depth >= kMaxDepth)
    return;
  for (size_t i = 0; i < node->GetEntryCount(); ++i) {
    const CMFTIndexEntry *e = node->GetEntry(i);
    // The first parent found for a VCN is kept and its subtree is walked once, which also stops a
    // loop of damaged pointers.
    if (!e->HasSubNode() || m_ParentMap.count(e->GetSubNodeVcn()) != 0)
      continue;
    m_ParentMap[e->GetSubNodeVcn()] = node->GetVcn();
    CollectParents(GetIndexRecord(e->GetSubNodeVcn()), depth + 1);
  }
}

int CMFTIndexOperator::BorrowEntry(CMFTIndexRecord *node) {
  CMFTIndexRecord *parent = ParentOf(node);
  if (parent == nullptr)
    return 0;
  return RotateFromLeft(parent, node) || RotateFromRight(parent, node);
}

// Moves one key through the parent: the left sibling's last real entry S goes up, and the
// separator R comes down to the front of the node. With R = k, left holding c, g, end and the node
// only its end entry, g becomes the separator and k the node's first entry. The key order is
// unchanged.
int CMFTIndexOperator::RotateFromLeft(CMFTIndexRecord *parent, CMFTIndexRecord *node) {
  const int q = ChildSlot(parent, node->GetVcn());
  if (q <= 0)
    return 0;
  CMFTIndexEntry *r = parent->GetEntry(static_cast<size_t>(q) - 1);
  if (!r->HasSubNode())
    return 0;
  CMFTIndexRecord *left = GetIndexRecord(r->GetSubNodeVcn());
  if (left == nullptr || left == node || !left->HasSpareEntries())
    return 0;
  CMFTIndexEntry *leftEnd = left->GetEndEntry();
  if (leftEnd == nullptr)
    return 0;
  CMFTIndexEntry *s = left->GetEntry(left->GetEntryCount() - 2);
  // R moves down with the left end entry's pointer; S moves up with a pointer to the left node.
  if (!HasRoom(node, LengthWith(r, leftEnd->HasSubNode())) ||
      !HasRoom(parent, LengthWith(s, true) - r->GetEntryLength()))
    return 0;
  // Both pointers are read before anything is detached or overwritten, since each ends up in
  // another entry.
  const uint64_t sSub = s->GetSubNodeVcn();
  const uint64_t endSub = leftEnd->GetSubNodeVcn();
  std::unique_ptr<CMFTIndexEntry> up = left->DetachEntry(s);
  std::unique_ptr<CMFTIndexEntry> down = parent->DetachEntry(r);
  // S's subtree holds the keys just below S, which is now the upper limit of the left node, so its
  // end entry takes it. The old end subtree lies between S and R and therefore goes with R.
  leftEnd->SetSubNodeVcn(sSub);
  down->SetSubNodeVcn(endSub);
  if (!node->InsertEntryAt(0, down))
    return 0;
  up->SetSubNodeVcn(left->GetVcn());
  return parent->InsertEntryAt(static_cast<size_t>(q) - 1, up);
}

// The mirror case: the separator QE goes down to the end of the node and the right sibling's first
// entry goes up. With QE = k and right holding p, t, end, the node gains k and p becomes the
// separator, now pointing to the node.
int CMFTIndexOperator::RotateFromRight(CMFTIndexRecord *parent, CMFTIndexRecord *node) {
  const int q = ChildSlot(parent, node->GetVcn());
  if (q < 0 || static_cast<size_t>(q) + 1 >= parent->GetEntryCount())
    return 0;
  CMFTIndexEntry *qe = parent->GetEntry(static_cast<size_t>(q));
  if (qe->IsLastEntry())
    return 0;
  const CMFTIndexEntry *next = parent->GetEntry(static_cast<size_t>(q) + 1);
  if (!next->HasSubNode())
    return 0;
  CMFTIndexRecord *right = GetIndexRecord(next->GetSubNodeVcn());
  CMFTIndexEntry *nodeEnd = node->GetEndEntry();
  if (right == nullptr || right == node || nodeEnd == nullptr || !right->HasSpareEntries())
    return 0;
  CMFTIndexEntry *s = right->GetEntry(0);
  if (s->IsLastEntry())
    return 0;
  if (!HasRoom(node, LengthWith(qe, nodeEnd->HasSubNode())) ||
      !HasRoom(parent, LengthWith(s, true) - qe->GetEntryLength()))
    return 0;
  const uint64_t sSub = s->GetSubNodeVcn();
  const uint64_t endSub = nodeEnd->GetSubNodeVcn();
  std::unique_ptr<CMFTIndexEntry> up = right->DetachEntry(s);
  std::unique_ptr<CMFTIndexEntry> down = parent->DetachEntry(qe);
  // The node's old end subtree sorts before the separator and goes with it; the end entry then
  // takes the subtree of S, whose keys lie between the separator and S.
  down->SetSubNodeVcn(endSub);
  if (!node->InsertEntryBeforeEnd(down))
    return 0;
  nodeEnd->SetSubNodeVcn(sSub);
  up->SetSubNodeVcn(node->GetVcn());
  return parent->InsertEntryAt(static_cast<size_t>(q), up);
}

int CMFTIndexOperator::MergeRecord(CMFTIndexRecord *node) {
  CMFTIndexRecord *parent = ParentOf(node);
  if (parent == nullptr)
    return 0;
  if (!MergeIntoLeft(parent, node) && !MergeIntoRight(parent, node))
    return 0;
  // The parent gave up a separator and may underflow in turn.
  return Rebalance(parent);
}

// Dissolves the node into its left sibling. In a parent with g pointing to left and n to the node,
// g moves down to the end of left and n points to left from then on. The room check counts both
// the separator and the pointer that left's end entry may gain or lose.
int CMFTIndexOperator::MergeIntoLeft(CMFTIndexRecord *parent, CMFTIndexRecord *node) {
  const int q = ChildSlot(parent, node->GetVcn());
  CMFTIndexEntry *nodeEnd = node->GetEndEntry();
  // Only a node that holds nothing but its end entry is merged away.
  if (q <= 0 || nodeEnd == nullptr || node->GetEntryCount() != 1)
    return 0;
  CMFTIndexEntry *qe = parent->GetEntry(static_cast<size_t>(q));
  CMFTIndexEntry *r = parent->GetEntry(static_cast<size_t>(q) - 1);
  if (!r->HasSubNode())
    return 0;
  CMFTIndexRecord *left = GetIndexRecord(r->GetSubNodeVcn());
  CMFTIndexEntry *leftEnd = left != nullptr ? left->GetEndEntry() : nullptr;
  if (left == nullptr || left == node || leftEnd == nullptr ||
      !HasRoom(left, LengthWith(r, leftEnd->HasSubNode()) +
                         (LengthWith(leftEnd, nodeEnd->HasSubNode()) - leftEnd->GetEntryLength())))
    return 0;
  node->SetFreed();
  // The separator after the node must lead to the merged node before R leaves the parent, or the
  // keys below it could no longer be reached.
  qe->SetSubNodeVcn(left->GetVcn());
  std::unique_ptr<CMFTIndexEntry> down = parent->DetachEntry(r);
  down->SetSubNodeVcn(leftEnd->GetSubNodeVcn());
  leftEnd->SetSubNodeVcn(nodeEnd->GetSubNodeVcn());
  // The freed node stays cached: Flush clears its bitmap bit.
  return left->InsertEntryBeforeEnd(down);
}

// Dissolves the node into its right sibling. The next entry already points there, so the parent
// only gives up QE, which becomes the first entry of the right node and carries the one subtree
// the emptied node may still have.
int CMFTIndexOperator::MergeIntoRight(CMFTIndexRecord *parent, CMFTIndexRecord *node) {
  const int q = ChildSlot(parent, node->GetVcn());
  CMFTIndexEntry *nodeEnd = node->GetEndEntry();
  if (q < 0 || static_cast<size_t>(q) + 1 >= parent->GetEntryCount() || nodeEnd == nullptr ||
      node->GetEntryCount() != 1)
    return 0;
  CMFTIndexEntry *qe = parent->GetEntry(static_cast<size_t>(q));
  const CMFTIndexEntry *next = parent->GetEntry(static_cast<size_t>(q) + 1);
  if (qe->IsLastEntry() || !next->HasSubNode())
    return 0;
  CMFTIndexRecord *right = GetIndexRecord(next->GetSubNodeVcn());
  if (right == nullptr || right == node || !HasRoom(right, LengthWith(qe, nodeEnd->HasSubNode())))
    return 0;
  node->SetFreed();
  std::unique_ptr<CMFTIndexEntry> down = parent->DetachEntry(qe);
  down->SetSubNodeVcn(nodeEnd->GetSubNodeVcn());
  return right->InsertEntryAt(0, down);
}

// Fills the list in key order with pointers to entries the index still owns. On failure the list
// is empty, never partial.
int CMFTIndexOperator::ListEntries(std::vector<CMFTIndexEntry *> &out) {
  out.clear();
  if (!m_Root)
    return 0;
  std::set<uint64_t> visited;
  if (!ListNode(m_Root.get(), out, 0, visited)) {
    out.clear();
    return 0;
  }
  return 1;
}

int CMFTIndexOperator::ListNode(CMFTIndexRecord *node, std::vector<CMFTIndexEntry *> &out,
                                int depth, std::set<uint64_t> &visited) {
  if (depth >= kMaxDepth)
    return 0;
  for (size_t i = 0; i < node->GetEntryCount(); ++i) {
    CMFTIndexEntry *e = node->GetEntry(i);
    // Only directory entries can be listed. An index of another kind fails at the root; in a lower
    // node such an entry just ends that node's part of the list.
    if (dynamic_cast<CMFTIndexEntryDirectory *>(e) == nullptr)
      return node->IsRoot() ? 0 : 1;
    if (e->HasSubNode()) {
      // A tree reaches each node once. A node named twice (or by itself) would have the walk
      // list its entries again and again: the index is damaged.
      if (!visited.insert(e->GetSubNodeVcn()).second) {
        WriteLog(4,
                 "CMFTIndexOperator::ListEntries: node %llu is reached twice: the index is "
                 "damaged",
                 static_cast<unsigned long long>(e->GetSubNodeVcn()));
        return 0;
      }
      // The sub-node sorts before its entry, so it is listed first. One that can't be loaded is
      // left out without failing the list.
      if (CMFTIndexRecord *child = GetIndexRecord(e->GetSubNodeVcn()))
        if (!ListNode(child, out, depth + 1, visited))
          return 0;
    }
    if (!e->IsLastEntry())
      out.push_back(e);
  }
  return 1;
}

// Builds the complete attribute value from the stored header fields and the root node. An
// unchanged root counts as success and leaves the attribute alone.
int CMFTIndexOperator::WriteIndexRoot() {
  if (!m_Root || m_IndexRootAttribute == nullptr)
    return 0;
  if (!m_Root->IsModified())
    return 1;
  const uint32_t capacity = Align8(m_Root->GetEntriesLength()) + ntfs_iroot::kSize;
  std::vector<uint8_t> value;
  if (!AllocateZeroed(value, capacity))
    return 0;
  plat::put_le32(value.data() + ntfs_iroot::kIndexedType, m_IndexedAttributeType);
  plat::put_le32(value.data() + ntfs_iroot::kCollationRule, m_CollationRule);
  plat::put_le32(value.data() + ntfs_iroot::kIndexRecordSize, m_IndexRecordSize);
  value[ntfs_iroot::kClustersPerIndex] = m_ClustersPerIndexRecord;
  if (!m_Root->Write(value.data() + kRootValueHeader, capacity - kRootValueHeader))
    return 0;
  // The value ends where the root's allocated entries end.
  const uint32_t length = kRootValueHeader + m_Root->GetAllocatedSize();
  return m_IndexRootAttribute->SetResidentData(value.data(), std::min(length, capacity));
}

// Copies the changed nodes into the allocation's data first and writes them to the volume in one
// go, so a node that doesn't fit fails the step before anything is written. Freed nodes are
// skipped; nothing refers to them any more.
int CMFTIndexOperator::WriteIndexRecords() {
  bool any = false;
  uint32_t size = 0;
  uint8_t *data = nullptr;
  for (auto &[vcn, node] : m_Nodes) {
    if (!node->IsModified() || node->IsFreed())
      continue;
    if (data == nullptr)
      data = m_IndexAllocationAttribute != nullptr
                 ? m_IndexAllocationAttribute->GetData(m_Record, &size)
                 : nullptr;
    uint64_t offset = 0;
    if (data == nullptr || !NodeOffset(vcn, offset) || offset > size ||
        !node->Write(data + offset, static_cast<uint32_t>(size - offset)))
      return 0;
    any = true;
  }
  if (!any)
    return 1;
  // Written through the attribute itself: a record may hold more than one allocation ($SDH and
  // $SII of $Secure), and only this index's must change.
  m_IndexAllocationAttribute->SetModified(true);
  return m_IndexAllocationAttribute->WriteNonResidentData(m_Record);
}

// Clears the bit of each node freed by a merge, which marks its place in the allocation as unused.
// An index without a bitmap has nothing to do here.
int CMFTIndexOperator::WriteIndexBitmap() {
  if (m_BitmapAttribute == nullptr)
    return 1;
  uint32_t size = 0;
  uint8_t *bits = m_BitmapAttribute->GetData(m_Record, &size);
  bool any = false;
  for (auto &[vcn, node] : m_Nodes) {
    uint64_t offset = 0;
    if (!node->IsFreed() || !NodeOffset(vcn, offset))
      continue;
    // One bit stands for one node: with 4096-byte nodes, offset 12288 is bit 3. The division can't
    // be by zero because NodeOffset fails for a record size of 0.
    const uint64_t bit = offset / m_IndexRecordSize;
    if (bits == nullptr || bit / 8 >= size)
      return 0;
    SetBits(bits, bit, 1, 0);
    any = true;
  }
  if (!any)
    return 1;
  if (!m_BitmapAttribute->IsNonResident()) {
    // The copy keeps the source apart from the attribute's own buffer while its value is being
    // replaced.
    const std::vector<uint8_t> copy(bits, bits + size);
    return m_BitmapAttribute->SetResidentData(copy.data(), size);
  }
  m_BitmapAttribute->SetModified(true);
  return m_BitmapAttribute->WriteNonResidentData(m_Record);
}

int CMFTIndexOperator::WriteFileRecord() {
  return m_Record != nullptr ? m_Record->WriteFileRecord() : 0;
}

// The file record goes last because the root value, and a resident bitmap, live inside it and are
// only changed in memory by the steps before. The chain stops at the first step that fails; steps
// already done are not undone.
int CMFTIndexOperator::Flush() {
  if (m_Record == nullptr || !m_Root)
    return 0;
  return WriteIndexRoot() && WriteIndexRecords() && WriteIndexBitmap() && WriteFileRecord() ? 1 : 0;
}

CMFTDirectoryOperator::~CMFTDirectoryOperator() = default;

// The fixed name matters because Load accepts the index name in any case, while CreateIndexEntry
// knows only the exact spelling.
std::unique_ptr<CMFTIndexEntry> CMFTDirectoryOperator::CreateEntry() {
  return CreateIndexEntry(u"$I30");
}

int CMFTDirectoryOperator::Load(CMFTFileRecord *record, std::u16string_view indexName) {
  if (record == nullptr || !record->IsDirectory() || CompareNoCase(indexName, u"$I30") != 0 ||
      indexName.size() != 4)
    return 0;
  return CMFTIndexOperator::Load(record, indexName);
}

// Null means that the name is absent or the walk failed. The name is matched without regard to
// case, and the entry stays owned by the index: the pointer must not be used after the entry is
// removed or the index unloaded.
CMFTIndexEntryDirectory *CMFTDirectoryOperator::FindDirectoryEntry(std::u16string_view name) {
  CMFTIndexRecord *node = nullptr;
  CMFTIndexEntry *entry = nullptr;
  if (!FindEntryByName(name, &node, &entry))
    return nullptr;
  return dynamic_cast<CMFTIndexEntryDirectory *>(entry);
}
