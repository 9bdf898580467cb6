// Tests of CMFTIndexRecord and CMFTIndexRecordRoot: INDX nodes built byte by byte and the
// directory index of a real volume, edited, written back and listed with ntfsls.
#include "duplora/copyengine/mft_index_record.h"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"
#include "platform/text.h"

using namespace mfttest;

namespace {

using Bytes = std::vector<uint8_t>;

// Rounds up to the next multiple of 8 and leaves multiples as they are: 58 becomes 64, 64 stays
// 64. Index entries and the first entry's offset both need this alignment.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// The context a node asks for its geometry and for new entries. Entries come from CreateIndexEntry
// with $I30, which is why Names may cast them to directory entries.
class TestIndex : public CMFTIndexContext {
public:
  TestIndex(uint32_t recordSize = 4096, uint32_t sectorSize = 512)
      : m_RecordSize(recordSize), m_SectorSize(sectorSize) {}
  std::unique_ptr<CMFTIndexEntry> CreateEntry() override { return CreateIndexEntry(u"$I30"); }
  uint32_t GetIndexRecordSize() const override { return m_RecordSize; }
  uint32_t GetSectorSize() const override { return m_SectorSize; }

private:
  uint32_t m_RecordSize, m_SectorSize;
};

// Builds one directory entry: a 16-byte header, the file name key padded to 8 bytes and, for an
// inner node, the child's VCN in the last 8 bytes. The key of b.txt takes 76 bytes, padded to 80,
// so the entry has 96 bytes, or 104 with a child.
Bytes Entry(const std::u16string &name, uint64_t subNode = kNoSubNode) {
  const Bytes key = FileNameValue(5, name);
  const uint32_t length =
      16 + Align8(static_cast<uint32_t>(key.size())) + (subNode != kNoSubNode ? 8 : 0);
  Bytes e(length, 0);
  // The low part of the file reference follows from the first letter, so b.txt refers to record
  // 198. The sequence number goes into the top two bytes, at offset 6.
  plat::put_le32(&e[0], 100 + name[0]);
  plat::put_le16(&e[6], 1);
  plat::put_le16(&e[8], static_cast<uint16_t>(length));
  // The key length is stored without its padding, while the entry length above includes it.
  plat::put_le16(&e[10], static_cast<uint16_t>(key.size()));
  e[12] = subNode != kNoSubNode ? 1 : 0;
  std::copy(key.begin(), key.end(), e.begin() + 16);
  if (subNode != kNoSubNode)
    plat::put_le64(&e[length - 8], subNode);
  return e;
}

// The entry that closes each node. It has no key, so a child's VCN follows the 16-byte header
// directly. Flag 2 marks the end and flag 1 a child, giving 3 for the last entry of an inner node.
Bytes EndEntry(uint64_t subNode = kNoSubNode) {
  Bytes e(subNode != kNoSubNode ? 24 : 16, 0);
  plat::put_le16(&e[8], static_cast<uint16_t>(e.size()));
  e[12] = static_cast<uint8_t>(2 | (subNode != kNoSubNode ? 1 : 0));
  if (subNode != kNoSubNode)
    plat::put_le64(&e[16], subNode);
  return e;
}

// An INDX node of `size` bytes holding the entries, its update sequence applied.
struct NodeBuilder {
  uint32_t size = 4096;
  uint32_t stride = 512;
  uint64_t vcn = 3;
  uint8_t flags = 0;
  uint16_t usn = 0x21;
  std::vector<Bytes> entries;

  // Lays the node out as it looks in memory, before block ends are replaced. For 4096 bytes at
  // stride 512 the update sequence array has 9 words, the number itself and one per block, ends at
  // 58, and the first entry starts at 64.
  Bytes Plain() const {
    Bytes n(size, 0);
    const uint32_t count = size / stride + 1;
    plat::put_le32(&n[0], 0x58444E49);
    plat::put_le16(&n[4], 0x28);
    plat::put_le16(&n[6], static_cast<uint16_t>(count));
    plat::put_le64(&n[8], 0x1234);
    plat::put_le64(&n[16], vcn);
    const uint32_t first = Align8(0x28 + 2 * count);
    // Offsets and sizes in the node header count from byte 24, where that header starts. With the
    // default sizes the first entry is at 40 and the allocated size is 4072.
    plat::put_le32(&n[24], first - 24);
    plat::put_le32(&n[32], size - 24);
    n[36] = flags;
    uint32_t at = first;
    for (const Bytes &e : entries) {
      std::copy(e.begin(), e.end(), n.begin() + at);
      at += static_cast<uint32_t>(e.size());
    }
    // The total size is known only after the last entry is placed. ThreeNames ends at 64 + 3 * 96
    // + 16 = 368, so 344 is stored.
    plat::put_le32(&n[28], at - 24);
    return n;
  }
  // Turns the plain node into its disk form by moving the last word of each block into the array
  // and putting the update sequence number in its place.
  Bytes Build() const {
    Bytes n = Plain();
    plat::put_le16(&n[0x28], usn);
    for (uint32_t block = 0; block < size / stride; ++block) {
      const uint32_t end = (block + 1) * stride - 2;
      // The original word must be saved before the number overwrites it, or it could not be
      // restored on load.
      n[0x2A + 2 * block] = n[end];
      n[0x2B + 2 * block] = n[end + 1];
      plat::put_le16(&n[end], usn);
    }
    return n;
  }
};

// Collects the names in entry order, so tests can check the order as well as the content. The end
// entry is skipped because it carries no key.
std::vector<std::u16string> Names(const CMFTIndexRecord &node) {
  std::vector<std::u16string> names;
  for (const auto &e : node.GetEntries())
    if (!e->IsLastEntry())
      names.push_back(static_cast<const CMFTIndexEntryDirectory *>(e.get())->GetName());
  return names;
}

NodeBuilder ThreeNames() {
  NodeBuilder b;
  b.entries = {Entry(u"b.txt"), Entry(u"d.txt"), Entry(u"f.txt"), EndEntry()};
  return b;
}

TEST(MftIndexRecord, LoadsAnIndxNodeAndWritesItBackOnlyWhenModified) {
  TestIndex index;
  NodeBuilder b = ThreeNames();
  const Bytes disk = b.Build();
  CMFTIndexRecord node;
  ASSERT_EQ(node.Load(&index, disk.data(), static_cast<uint32_t>(disk.size())), 1);
  EXPECT_EQ(node.GetVcn(), 3u);
  EXPECT_EQ(node.IsRoot(), 0);
  EXPECT_EQ(Names(node), (std::vector<std::u16string>{u"b.txt", u"d.txt", u"f.txt"}));
  EXPECT_NE(node.GetEndEntry(), nullptr);
  const Bytes plain = b.Plain();
  // Plain leaves the update sequence array at zero, so the comparison starts at 64, behind the
  // array.
  EXPECT_EQ(Bytes(node.GetBuffer().begin() + 64, node.GetBuffer().end()),
            Bytes(plain.begin() + 64, plain.end()));

  Bytes out = disk;
  // An unmodified node returns 0 and leaves the target bytes alone. Only after SetModified does
  // Write produce output.
  EXPECT_EQ(node.Write(out.data(), static_cast<uint32_t>(out.size())), 0);
  EXPECT_EQ(out, disk);
  node.SetModified();
  ASSERT_EQ(node.Write(out.data(), static_cast<uint32_t>(out.size())), 1);
  // Writing advances the update sequence number by one, from 0x21 to 0x22. The rest must match a
  // freshly built node byte for byte.
  b.usn = 0x22;
  EXPECT_EQ(out, b.Build());
  // A place smaller than the node is refused.
  EXPECT_EQ(node.Write(out.data(), 4000), 0);
}

TEST(MftIndexRecord, UpdateSequenceStrideFollowsNodeAndSectorSize) {
  coretest::MachineScope machine("mft_index_stride");
  struct Case {
    // The stride shapes the node on disk, while the sector size is what the context reports. The
    // two may differ: 512-byte strides load on 4096-byte sectors, but a stride of 2048 on 512-byte
    // sectors does not.
    uint32_t size, stride, sector;
    int loads;
  } cases[] = {{4096, 512, 4096, 1},
               {4096, 512, 512, 1},
               {4096, 4096, 4096, 1},
               {2048, 512, 4096, 1},
               {4096, 2048, 512, 0}};
  for (const Case &c : cases) {
    TestIndex index(c.size, c.sector);
    NodeBuilder b = ThreeNames();
    b.size = c.size;
    b.stride = c.stride;
    const Bytes disk = b.Build();
    CMFTIndexRecord node;
    ASSERT_EQ(node.Load(&index, disk.data(), c.size), c.loads) << c.size << "/" << c.stride;
    if (!c.loads)
      continue;
    // The words at every block end (510, 1022, ... for a 512-byte stride) are restored.
    const Bytes plain = b.Plain();
    // The entries end well before byte 510, so these words are zero in the plain node. A block
    // that was not restored would still show 0x21 here.
    for (uint32_t end = c.stride - 2; end < c.size; end += c.stride)
      EXPECT_EQ(plat::le16(&node.GetBuffer()[end]), plat::le16(&plain[end])) << end;
  }
  EXPECT_EQ(machine.CountLog("CMFTIndexRecord::RemoveFixupProtect: フィックスアップのサイズエラー、"
                             "サイズを補正できません。(512 -> 4096)"),
            1);
}

TEST(MftIndexRecord, DamagedNodesDoNotLoad) {
  coretest::MachineScope machine("mft_index_damaged");
  // Offset of the first entry, 64 for the default node. The edits of an entry's length use it.
  const uint32_t first = Align8(0x28 + 2 * 9);
  struct Case {
    const char *what;
    // Each edit is applied to the disk form. For example, byte 2046 is the last word of the fourth
    // block, so changing it breaks the match with the update sequence number. Lowering the total
    // by 16 cuts off exactly the end entry.
    std::function<void(Bytes &)> edit;
  } cases[] = {
      {"no INDX signature", [](Bytes &n) { n[0] = 'X'; }},
      {"allocated size 0", [](Bytes &n) { plat::put_le32(&n[32], 0); }},
      {"allocated past the node", [](Bytes &n) { plat::put_le32(&n[32], 4096); }},
      {"total above allocated", [](Bytes &n) { plat::put_le32(&n[28], 4080); }},
      {"entries inside the array", [](Bytes &n) { plat::put_le32(&n[24], 0x10); }},
      {"block end changed", [](Bytes &n) { n[2046] ^= 1; }},
      {"entry past the total", [&](Bytes &n) { plat::put_le16(&n[first + 8], 2000); }},
      {"entry of length 0", [&](Bytes &n) { plat::put_le16(&n[first + 8], 0); }},
      {"no end entry", [](Bytes &n) { plat::put_le32(&n[28], plat::le32(&n[28]) - 16); }},
  };
  TestIndex index;
  for (const Case &c : cases) {
    // A fresh node for each case keeps one damage from hiding another.
    Bytes n = ThreeNames().Build();
    c.edit(n);
    CMFTIndexRecord node;
    EXPECT_EQ(node.Load(&index, n.data(), static_cast<uint32_t>(n.size())), 0) << c.what;
  }
  EXPECT_EQ(machine.CountLog("CMFTIndexRecord::ExpandIndexEntry：ファイルレコードアクセス違反"), 1);
  EXPECT_EQ(
      machine.CountLog("CMFTIndexRecord::ExpandIndexEntry: インデックスエントリのサイズエラー"), 1);
  Bytes n = ThreeNames().Build();
  CMFTIndexRecord node;
  // One byte less than the context's record size is enough for a refusal, as is a missing context.
  EXPECT_EQ(node.Load(&index, n.data(), 4095), 0);
  EXPECT_EQ(node.Load(nullptr, n.data(), 4096), 0);
}

// A root has no INDX header and no update sequence. Its buffer starts with the 16-byte node
// header, so offsets count from byte 0 and the smallest root, holding just an end entry, takes 32
// bytes.
TEST(MftIndexRecord, TheRootWritesItsHeaderAndEntries) {
  coretest::MachineScope machine("mft_index_root");
  TestIndex index;
  const Bytes end = EndEntry();
  Bytes header(16 + end.size(), 0);
  plat::put_le32(&header[0], 0x10);
  plat::put_le32(&header[4], 0x20);
  plat::put_le32(&header[8], 0x20);
  std::copy(end.begin(), end.end(), header.begin() + 16);
  CMFTIndexRecordRoot root;
  ASSERT_EQ(root.Load(&index, header.data(), static_cast<uint32_t>(header.size())), 1);
  EXPECT_EQ(root.GetVcn(), kNoSubNode);
  EXPECT_EQ(root.IsRoot(), 1);
  // A root with nothing but its end entry does not count as underflow, whereas an ordinary node in
  // that state does.
  EXPECT_EQ(root.IsUnderflow(), 0);
  EXPECT_EQ(root.GetEntryCount(), 1u);

  // The 0xCC filling makes a stray write visible.
  Bytes out(64, 0xCC);
  EXPECT_EQ(root.Write(out.data(), 64), 1); // not modified: nothing written
  EXPECT_EQ(out, Bytes(64, 0xCC));
  root.SetModified();
  ASSERT_EQ(root.Write(out.data(), 32), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), header);
  EXPECT_EQ(root.GetTotalSize(), 32u);
  EXPECT_EQ(root.GetAllocatedSize(), 32u);
  EXPECT_EQ(root.Write(out.data(), 31), 0);
  EXPECT_EQ(root.Write(out.data(), 15), 0);
  EXPECT_EQ(
      machine.CountLog("CMFTIndexRecordRoot::Write: バッファサイズエラー (31 < アロケート 32)"), 1);
  EXPECT_EQ(machine.CountLog("CMFTIndexRecordRoot::Write: バッファサイズエラー (15 < 0x10)"), 1);

  // A root whose header does not fit, or whose entries lack their end entry, is not used.
  EXPECT_EQ(root.Load(&index, header.data(), 15), 0);
  // A total of 0x18 leaves 8 bytes behind the header, too few for the 16-byte end entry.
  plat::put_le32(&header[4], 0x18);
  EXPECT_EQ(root.Load(&index, header.data(), static_cast<uint32_t>(header.size())), 0);
}

TEST(MftIndexRecord, EntryVectorEditsAndUnderflow) {
  TestIndex index;
  NodeBuilder b;
  b.entries = {Entry(u"b.txt"), Entry(u"d.txt"), EndEntry()};
  const Bytes disk = b.Build();
  CMFTIndexRecord node;
  ASSERT_EQ(node.Load(&index, disk.data(), 4096), 1);
  EXPECT_TRUE(node.HasSpareEntries());
  EXPECT_FALSE(node.IsUnderflow());

  // Detaching hands the entry to the caller and marks the node modified. With one name left there
  // is nothing to spare, yet underflow begins only when no name is left.
  std::unique_ptr<CMFTIndexEntry> taken = node.DetachEntry(node.GetEntry(0));
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(node.IsModified());
  EXPECT_FALSE(node.HasSpareEntries());
  EXPECT_FALSE(node.IsUnderflow());
  // The entry no longer belongs to the node, so both detaching and removing it again find nothing.
  EXPECT_EQ(node.DetachEntry(taken.get()), nullptr);
  EXPECT_EQ(node.RemoveEntry(taken.get()), 0);

  // Put back before the end entry: second to last.
  ASSERT_EQ(node.InsertEntryBeforeEnd(taken), 1);
  EXPECT_EQ(taken, nullptr);
  // The insert does not sort: b.txt now follows d.txt. Keeping the name order is up to the caller.
  EXPECT_EQ(Names(node), (std::vector<std::u16string>{u"d.txt", u"b.txt"}));
  std::unique_ptr<CMFTIndexEntry> extra = CreateIndexEntry(u"$I30");
  // The node holds three entries, so position 4 is out of range. A refused insert leaves the entry
  // with the caller, while a successful one empties the pointer.
  EXPECT_EQ(node.InsertEntryAt(4, extra), 0);
  EXPECT_NE(extra, nullptr);
  // Index 0 is removed twice because the second name moves to the front after the first removal.
  ASSERT_EQ(node.RemoveEntry(node.GetEntry(0)), 1);
  ASSERT_EQ(node.RemoveEntry(node.GetEntry(0)), 1);
  EXPECT_TRUE(node.IsUnderflow());
  EXPECT_EQ(node.GetEntriesLength(), 16u);
}

TEST(MftIndexRecord, FindEntryTellsFoundOrWhereToDescend) {
  TestIndex index;
  NodeBuilder leaf;
  leaf.entries = {Entry(u"b.txt"), Entry(u"d.txt"), EndEntry()};
  NodeBuilder inner;
  inner.flags = 1;
  // Each child holds the names that sort before its entry, and the end entry's child those after
  // the last name. So c.txt leads to the child of d.txt, and z to that of the end entry.
  inner.entries = {Entry(u"b.txt", 4), Entry(u"d.txt", 5), EndEntry(6)};
  const Bytes leafBytes = leaf.Build(), innerBytes = inner.Build();
  CMFTIndexRecord l, n;
  ASSERT_EQ(l.Load(&index, leafBytes.data(), 4096), 1);
  ASSERT_EQ(n.Load(&index, innerBytes.data(), 4096), 1);
  struct Case {
    const CMFTIndexRecord *node;
    std::u16string name;
    // 1 means that an entry was given back, either the match itself or the one to descend from;
    // descend tells them apart. 0 occurs in a leaf, which has nowhere to go on. B.TXT finds b.txt,
    // as case is ignored.
    int found;
    int entry; // index of the entry given back
    int descend;
  } cases[] = {{&l, u"B.TXT", 1, 0, 0}, {&l, u"c.txt", 0, -1, 0}, {&l, u"z", 0, -1, 0},
               {&n, u"d.txt", 1, 1, 0}, {&n, u"c.txt", 1, 1, 1},  {&n, u"z", 1, 2, 1},
               {&n, u"a", 1, 0, 1}};
  for (const Case &c : cases) {
    CMFTIndexEntry *entry = nullptr;
    int descend = -1;
    ASSERT_EQ(c.node->FindEntry(c.name, &entry, &descend), c.found)
        << plat::text::utf16_to_utf8(c.name);
    if (!c.found)
      continue;
    EXPECT_EQ(entry, c.node->GetEntry(static_cast<size_t>(c.entry)));
    EXPECT_EQ(descend, c.descend);
  }
}

TEST(MftIndexRecord, ANodeThatNoLongerFitsLeavesItsPlaceUntouched) {
  TestIndex index(1024, 512);
  NodeBuilder b;
  b.size = 1024;
  b.entries = {Entry(u"b.txt"), EndEntry()};
  const Bytes disk = b.Build();
  CMFTIndexRecord node;
  ASSERT_EQ(node.Load(&index, disk.data(), 1024), 1);
  // 1000 bytes of allocated space take only a few entries of 96 bytes.
  for (int i = 0; i < 12; ++i) {
    std::unique_ptr<CMFTIndexEntry> e = CreateIndexEntry(u"$I30");
    const Bytes bytes = Entry(u"c.txt");
    ASSERT_EQ(e->Load(bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
    // Inserting does not check the space. The 13 names and the end entry need 13 * 96 + 16 = 1264
    // bytes, and it is Write that refuses them.
    ASSERT_EQ(node.InsertEntryBeforeEnd(e), 1);
  }
  Bytes out = disk;
  EXPECT_EQ(node.Write(out.data(), 1024), 0);
  EXPECT_EQ(out, disk);
}

// --- the "many" folder of the real volume ---

class DirectoryIndex : public CMFTIndexContext {
public:
  // Keeps a plain pointer, so the record must outlive this context.
  explicit DirectoryIndex(CMFTFileRecord *record) : m_Record(record) {}
  std::unique_ptr<CMFTIndexEntry> CreateEntry() override { return CreateIndexEntry(u"$I30"); }
  uint32_t GetIndexRecordSize() const override { return m_RecordSize; }
  uint32_t GetSectorSize() const override { return m_Record->GetSectorSize(); }
  // Zero until the test reads the real size from the index root attribute; it must be set before a
  // node is loaded.
  uint32_t m_RecordSize = 0;

private:
  CMFTFileRecord *m_Record;
};

TEST(MftIndexRecord, TheDirectoryIndexOfARealVolumeEditsAsNtfslsReadsIt) {
  NtfsMachine m("mft_index_real");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  auto record = p.LoadFileRecord(m.RecordOf("many"));
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(record->IsDirectory());
  CMFTAttribute *rootAttribute = record->FindAttribute(0x90, u"$I30", true);
  CMFTAttribute *allocation = record->FindAttribute(0xA0, u"$I30", true);
  ASSERT_NE(rootAttribute, nullptr);
  ASSERT_NE(allocation, nullptr);
  uint32_t rootSize = 0, dataSize = 0;
  uint8_t *rootValue = rootAttribute->GetData(record.get(), &rootSize);
  uint8_t *data = allocation->GetData(record.get(), &dataSize);
  ASSERT_NE(rootValue, nullptr);
  ASSERT_NE(data, nullptr);
  DirectoryIndex index(record.get());
  // The attribute value begins with 16 bytes of its own, with the index record size at offset 8.
  // The node header that the root loads comes after them.
  index.m_RecordSize = plat::le32(rootValue + 8);
  ASSERT_EQ(index.m_RecordSize, 4096u);

  CMFTIndexRecordRoot root;
  ASSERT_EQ(root.Load(&index, rootValue + 16, rootSize - 16), 1);
  EXPECT_TRUE(root.HasChildren());
  // Names lie in the root and inner nodes as well as in leaves, so all of them are gathered. A
  // name that turns up twice fails the insert below.
  std::set<std::u16string> seen;
  for (auto &n : Names(root))
    seen.insert(n);
  std::vector<std::unique_ptr<CMFTIndexRecord>> nodes;
  for (uint32_t at = 0; at + 4096 <= dataSize; at += 4096) {
    auto node = std::make_unique<CMFTIndexRecord>();
    // A block that does not load is passed over here. If it held names, the comparison with the
    // fixture's list would show them missing.
    if (!node->Load(&index, data + at, dataSize - at))
      continue;
    EXPECT_EQ(node->GetVcn(), at / 4096u);
    for (auto &n : Names(*node))
      EXPECT_TRUE(seen.insert(n).second) << plat::text::utf16_to_utf8(n);
    nodes.push_back(std::move(node));
  }
  ASSERT_GE(nodes.size(), 2u);
  std::set<std::u16string> want;
  for (const std::string &name : m.Fixture().manyNames)
    want.insert(plat::text::utf8_to_utf16(name));
  EXPECT_EQ(seen, want);

  // Drop one name from a leaf that keeps others, write the node into the allocation's data
  // and the data to the volume: ntfsls no longer lists it, nothing else changes.
  CMFTIndexRecord *leaf = nullptr;
  // A leaf has no child to take a replacement from, and spare entries mean the removal causes no
  // underflow. The tree above therefore needs no change. The last node that qualifies is taken.
  for (auto &node : nodes)
    if (!node->HasChildren() && node->HasSpareEntries())
      leaf = node.get();
  ASSERT_NE(leaf, nullptr);
  CMFTIndexEntry *victim = leaf->GetEntry(1);
  // The name is copied first, because the entry must not be used after its removal.
  const std::u16string gone = static_cast<CMFTIndexEntryDirectory *>(victim)->GetName();
  ASSERT_EQ(leaf->RemoveEntry(victim), 1);
  // The node goes back to the place its VCN gives, 4096 bytes per step, which the loop above
  // confirmed for each loaded node.
  ASSERT_EQ(leaf->Write(data + leaf->GetVcn() * 4096, 4096), 1);
  ASSERT_EQ(record->SetAttributeData(0xA0, data, allocation->GetAllocatedSize()), 1);

  std::vector<std::string> listed = m.List("/many");
  want.erase(gone);
  std::set<std::string> expected;
  for (const auto &n : want)
    expected.insert(plat::text::utf16_to_utf8(n));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  std::string report;
  EXPECT_TRUE(m.ResizeAccepts(&report)) << report;
}

} // namespace
