// Tests of CMFTIndexOperator, CMFTDirectoryOperator and SetBits: B-trees built byte by byte in
// a memory volume, edited and read back, and the three-level directory index of a real volume
// emptied name by name under ntfsls and ntfsresize.
#include "duplora/copyengine/mft_index_operator.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"
#include "platform/text.h"

using namespace mfttest;

namespace {

using Bytes = std::vector<uint8_t>;
// A node's entries: name and sub-node VCN (kNoSubNode for none); the empty name is the end
// entry.
using Names = std::vector<std::pair<std::u16string, uint64_t>>;

constexpr uint64_t kNone = kNoSubNode;
constexpr uint64_t kDirRecord = 40;
constexpr uint64_t kAllocationCluster = 20;
constexpr uint32_t kNode = 4096;

uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

Bytes EntryBytes(const std::u16string &name, uint64_t sub) {
  const bool withSub = sub != kNone;
  if (name.empty()) {
    Bytes e(withSub ? 24 : 16, 0);
    plat::put_le16(&e[8], static_cast<uint16_t>(e.size()));
    e[12] = static_cast<uint8_t>(2 | (withSub ? 1 : 0));
    if (withSub)
      plat::put_le64(&e[16], sub);
    return e;
  }
  const Bytes key = FileNameValue(5, name);
  const uint32_t length = 16 + Align8(static_cast<uint32_t>(key.size())) + (withSub ? 8 : 0);
  Bytes e(length, 0);
  plat::put_le32(&e[0], 100 + name[0]);
  plat::put_le16(&e[6], 1);
  plat::put_le16(&e[8], static_cast<uint16_t>(length));
  plat::put_le16(&e[10], static_cast<uint16_t>(key.size()));
  e[12] = withSub ? 1 : 0;
  std::copy(key.begin(), key.end(), e.begin() + 16);
  if (withSub)
    plat::put_le64(&e[length - 8], sub);
  return e;
}

Bytes Join(const Names &names) {
  Bytes out;
  for (const auto &[name, sub] : names) {
    Bytes e = EntryBytes(name, sub);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

bool HasSub(const Names &names) { return !names.empty() && names.back().second != kNone; }

// An INDX node of 4,096 bytes, update sequence applied with a 512-byte stride.
Bytes IndxNode(uint64_t vcn, const Names &names, uint32_t allocated) {
  Bytes n(kNode, 0);
  const uint32_t count = kNode / 512 + 1;
  plat::put_le32(&n[0], 0x58444E49);
  plat::put_le16(&n[4], 0x28);
  plat::put_le16(&n[6], static_cast<uint16_t>(count));
  plat::put_le64(&n[16], vcn);
  const uint32_t first = Align8(0x28 + 2 * count);
  const Bytes entries = Join(names);
  plat::put_le32(&n[24], first - 24);
  plat::put_le32(&n[28], first - 24 + static_cast<uint32_t>(entries.size()));
  plat::put_le32(&n[32], allocated != 0 ? allocated : kNode - 24);
  n[36] = HasSub(names) ? 1 : 0;
  std::copy(entries.begin(), entries.end(), n.begin() + first);
  plat::put_le16(&n[0x28], 0x55);
  for (uint32_t block = 0; block + 1 < count; ++block) {
    const uint32_t end = (block + 1) * 512 - 2;
    n[0x28 + 2 * (block + 1)] = n[end];
    n[0x28 + 2 * (block + 1) + 1] = n[end + 1];
    plat::put_le16(&n[end], 0x55);
  }
  return n;
}

struct Tree {
  Names root;
  std::map<uint64_t, Names> nodes;        // VCN -> entries
  std::map<uint64_t, uint32_t> allocated; // VCN -> allocated size (default: the whole node)
};

// A tree written as Dump writes it: "R: c(0) End(1) | 0: a b End | 1: d End".
Tree Parse(const std::string &text) {
  Tree tree;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(" | ", at);
    if (end == std::string::npos)
      end = text.size();
    std::istringstream part(text.substr(at, end - at));
    std::string label, token;
    part >> label;
    Names &names = label == "R:" ? tree.root : tree.nodes[std::stoull(label)];
    while (part >> token) {
      const size_t open = token.find('(');
      const std::string name = token.substr(0, open);
      const uint64_t sub = open == std::string::npos ? kNone : std::stoull(token.substr(open + 1));
      names.emplace_back(name == "End" ? u"" : plat::text::utf8_to_utf16(name), sub);
    }
    at = end + 3;
  }
  return tree;
}

// A directory record (number 40) with the tree as its $I30 index on a memory volume.
class MemoryDirectory {
public:
  MemoryDirectory() : p(512, 4096, 1024, 64 * 4096) { EXPECT_EQ(p.InstallMft(4, 16), 1); }

  void Build(const Tree &tree, uint16_t flags = 3) {
    const Bytes entries = Join(tree.root);
    Bytes root(32, 0);
    plat::put_le32(&root[0], 0x30);
    plat::put_le32(&root[4], 1);
    plat::put_le32(&root[8], kNode);
    root[12] = 1;
    plat::put_le32(&root[16], 16);
    plat::put_le32(&root[20], 16 + static_cast<uint32_t>(entries.size()));
    plat::put_le32(&root[24], 16 + static_cast<uint32_t>(entries.size()));
    root[28] = HasSub(tree.root) ? 1 : 0;
    root.insert(root.end(), entries.begin(), entries.end());
    RecordBuilder r;
    r.number = kDirRecord;
    r.flags = flags;
    r.attributes.push_back(Resident(0x30, FileNameValue(5, u"dir"), 0));
    r.attributes.push_back(Resident(0x90, root, 1, u"$I30"));
    if (!tree.nodes.empty()) {
      const uint64_t count = tree.nodes.rbegin()->first + 1;
      Bytes runs = {0x11, static_cast<uint8_t>(count), static_cast<uint8_t>(kAllocationCluster), 0};
      r.attributes.push_back(NonResident(0xA0, runs, 0, count - 1, count * kNode, 2, u"$I30"));
      Bytes bitmap(8, 0);
      for (const auto &[vcn, names] : tree.nodes) {
        const auto alloc = tree.allocated.find(vcn);
        p.Put(kAllocationCluster * 4096 + vcn * kNode,
              IndxNode(vcn, names, alloc != tree.allocated.end() ? alloc->second : 0));
        bitmap[vcn / 8] |= static_cast<uint8_t>(1u << (vcn % 8));
      }
      r.attributes.push_back(Resident(0xB0, bitmap, 3, u"$I30"));
    }
    p.PutRecord(kDirRecord, r.Build());
  }

  std::unique_ptr<CMFTFileRecord> Load() { return p.LoadFileRecord(kDirRecord); }
  Bytes Node(uint64_t vcn) const { return p.Bytes(kAllocationCluster * 4096 + vcn * kNode, kNode); }
  Bytes Record() const { return p.Bytes(4 * 4096 + kDirRecord * 1024, 1024); }

  MemoryPartition p;
};

std::string Utf8(const std::u16string &s) { return plat::text::utf16_to_utf8(s); }

// The tree as text, node by node from the root: "R: a(0) End(1) | 0: x End | ...".
void DumpNode(CMFTIndexOperator &op, CMFTIndexRecord *node, std::string &out, int depth) {
  if (node == nullptr || depth > 8) {
    out += "?";
    return;
  }
  out += out.empty() ? "" : " | ";
  out += node->IsRoot() ? std::string("R") : std::to_string(node->GetVcn());
  out += ":";
  std::vector<uint64_t> children;
  for (const auto &e : node->GetEntries()) {
    out += " ";
    out += e->IsLastEntry() ? std::string("End")
                            : Utf8(static_cast<CMFTIndexEntryDirectory *>(e.get())->GetName());
    if (e->HasSubNode()) {
      out += "(" + std::to_string(e->GetSubNodeVcn()) + ")";
      children.push_back(e->GetSubNodeVcn());
    }
  }
  for (uint64_t vcn : children)
    DumpNode(op, op.GetIndexRecord(vcn), out, depth + 1);
}

std::string Dump(CMFTIndexOperator &op) {
  std::string out;
  DumpNode(op, op.GetRoot(), out, 0);
  return out;
}

// The tree as the volume now holds it, read by a fresh operator.
std::string Reread(MemoryDirectory &dir) {
  auto record = dir.Load();
  if (!record)
    return "no record";
  CMFTDirectoryOperator op;
  if (!op.Load(record.get(), u"$I30"))
    return "no index";
  return Dump(op);
}

TEST(MftIndexOperator, SetBitsSetsAndClearsRunsLeastSignificantFirst) {
  struct Case {
    uint64_t first, count;
    int set;
    Bytes start, want;
  };
  const Case cases[] = {
      {0, 1, 1, {0, 0, 0}, {0x01, 0, 0}},
      {3, 2, 1, {0, 0, 0}, {0x18, 0, 0}},
      {6, 12, 1, {0, 0, 0}, {0xC0, 0xFF, 0x03}},
      {8, 8, 1, {0, 0, 0}, {0, 0xFF, 0}},
      {5, 14, 0, {0xFF, 0xFF, 0xFF}, {0x1F, 0x00, 0xF8}},
      {0, 24, 0, {0xFF, 0xFF, 0xFF}, {0, 0, 0}},
      {4, 0, 1, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    Bytes b = c.start;
    SetBits(b.data(), c.first, c.count, c.set);
    EXPECT_EQ(b, c.want) << c.first << "+" << c.count;
  }
}

// The leaf keeps entries: only its node and the allocation change.
TEST(MftIndexOperator, RemovingFromALeafThatKeepsEntriesWritesOnlyThatNode) {
  MemoryDirectory dir;
  dir.Build(Parse("R: m(0) End(1) | 0: a b End | 1: n o End"));
  const Bytes node1 = dir.Node(1);
  auto record = dir.Load();
  ASSERT_NE(record, nullptr);
  CMFTDirectoryOperator op;
  ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
  ASSERT_EQ(op.RemoveEntryByName(u"A"), 1);
  EXPECT_FALSE(op.GetRoot()->IsModified());
  ASSERT_EQ(op.Flush(), 1);
  EXPECT_EQ(dir.Node(1), node1);
  EXPECT_EQ(Reread(dir), "R: m(0) End(1) | 0: b End | 1: n o End");
  // The bitmap still marks both nodes.
  auto again = dir.Load();
  CMFTAttribute *bitmap = again->FindAttribute(0xB0, u"$I30", true);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->GetData(again.get(), nullptr)[0], 0x03);
}

struct RemovalCase {
  const char *what;
  const char *tree;
  std::u16string remove;
  const char *want;       // the tree read back after Flush
  uint8_t wantBitmap = 0; // first byte of the index bitmap afterwards
};

TEST(MftIndexOperator, RemovalsRebalanceTheTree) {
  const RemovalCase cases[] = {
      {"rotation from the left sibling", "R: c(0) End(1) | 0: a b End | 1: d End", u"d",
       "R: b(0) End(1) | 0: a End | 1: c End", 0x03},
      {"rotation from the right sibling", "R: b(0) End(1) | 0: a End | 1: c d End", u"a",
       "R: c(0) End(1) | 0: b End | 1: d End", 0x03},
      {"merge of the leftmost leaf into its right sibling",
       "R: b(0) d(1) End(2) | 0: a End | 1: c End | 2: e End", u"a",
       "R: d(1) End(2) | 1: b c End | 2: e End", 0x06},
      {"merge into the left sibling", "R: b(0) d(1) End(2) | 0: a End | 1: c End | 2: e End", u"e",
       "R: b(0) End(1) | 0: a End | 1: c d End", 0x03},
      {"an internal entry takes its successor", "R: m(0) End(1) | 0: a b End | 1: n o End", u"m",
       "R: n(0) End(1) | 0: a b End | 1: o End", 0x03},
      // Three levels: the leaf merges, its parent underflows and merges in turn.
      {"a merge that empties the parent merges the parent",
       "R: d(4) End(5) | 4: b(0) End(1) | 0: a End | 1: c End | 5: f(2) End(3) | 2: e End | "
       "3: g End",
       u"a", "R: End(5) | 5: d(1) f(2) End(3) | 1: b c End | 2: e End | 3: g End", 0x2E},
      // The leaf merges; its parent then borrows through the root from a neighbour, whose
      // outermost child moves along.
      {"an inner node rotates from the left",
       "R: f(4) End(5) | 4: b(0) d(1) End(2) | 0: a End | 1: c End | 2: e End | "
       "5: h(3) End(7) | 3: g End | 7: i End",
       u"g",
       "R: d(4) End(5) | 4: b(0) End(1) | 0: a End | 1: c End | 5: f(2) End(7) | 2: e End | "
       "7: h i End",
       0xB7},
      {"an inner node rotates from the right",
       "R: c(4) End(5) | 4: b(0) End(1) | 0: a End | 1: ba End | 5: e(2) g(3) End(7) | "
       "2: d End | 3: f End | 7: h End",
       u"a",
       "R: e(4) End(5) | 4: c(1) End(2) | 1: b ba End | 2: d End | 5: g(3) End(7) | 3: f End | "
       "7: h End",
       0xBE},
      // The only leaf under the root may end up empty: it still routes every lookup.
      {"an only child is left empty", "R: End(0) | 0: a End", u"a", "R: End(0) | 0: End", 0x01},
  };
  for (const RemovalCase &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDirectory dir;
    const Tree tree = Parse(c.tree);
    ASSERT_FALSE(tree.nodes.empty());
    dir.Build(tree);
    auto record = dir.Load();
    ASSERT_NE(record, nullptr);
    CMFTDirectoryOperator op;
    ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
    std::vector<CMFTIndexEntry *> before;
    ASSERT_EQ(op.ListEntries(before), 1);
    ASSERT_EQ(op.RemoveEntryByName(c.remove), 1);
    EXPECT_EQ(op.FindDirectoryEntry(c.remove), nullptr);
    ASSERT_EQ(op.Flush(), 1);
    const std::string shape = Reread(dir);
    EXPECT_EQ(shape, c.want);
    // Whatever the shape, every other name is still found and listed in order.
    auto again = dir.Load();
    CMFTDirectoryOperator check;
    ASSERT_EQ(check.Load(again.get(), u"$I30"), 1) << shape;
    std::vector<CMFTIndexEntry *> after;
    ASSERT_EQ(check.ListEntries(after), 1);
    EXPECT_EQ(after.size() + 1, before.size()) << shape;
    for (size_t i = 0; i + 1 < after.size(); ++i)
      EXPECT_LT(after[i]->CompareEntry(after[i + 1]), 0) << shape;
    for (CMFTIndexEntry *e : after)
      EXPECT_NE(check.FindDirectoryEntry(static_cast<CMFTIndexEntryDirectory *>(e)->GetName()),
                nullptr)
          << shape;
    CMFTAttribute *bitmap = again->FindAttribute(0xB0, u"$I30", true);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->GetData(again.get(), nullptr)[0], c.wantBitmap) << shape;
  }
}

TEST(MftIndexOperator, ARootWithoutChildrenNeedsNoAllocation) {
  MemoryDirectory dir;
  dir.Build(Parse("R: only End"));
  auto record = dir.Load();
  CMFTDirectoryOperator op;
  ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
  EXPECT_EQ(op.GetIndexRecord(0), nullptr);
  EXPECT_EQ(op.RemoveEntryByName(u"missing"), 0);
  ASSERT_EQ(op.RemoveEntryByName(u"only"), 1);
  ASSERT_EQ(op.Flush(), 1);
  EXPECT_EQ(Reread(dir), "R: End");
}

TEST(MftIndexOperator, LoadRefusesWhatIsNoDirectoryIndex) {
  MemoryDirectory dir;
  dir.Build(Parse("R: x End"), 1); // in use, no directory flag
  auto record = dir.Load();
  ASSERT_NE(record, nullptr);
  CMFTDirectoryOperator directory;
  EXPECT_EQ(directory.Load(record.get(), u"$I30"), 0);
  EXPECT_EQ(directory.Load(nullptr, u"$I30"), 0);
  CMFTIndexOperator plain;
  EXPECT_EQ(plain.Load(record.get(), u"$SDH"), 0); // no root of that name
  ASSERT_EQ(plain.Load(record.get(), u"$I30"), 1); // the base form does not ask for a folder
  CMFTIndexRecord *node = nullptr;
  CMFTIndexEntry *entry = nullptr;
  EXPECT_EQ(plain.FindEntryByName(u"X", &node, &entry), 1);
  EXPECT_EQ(node, plain.GetRoot());
}

TEST(MftIndexOperator, DamagedSubNodeReferencesGiveNoNode) {
  MemoryDirectory dir;
  // VCN 9 lies past the allocation; VCN 1 holds a node that calls itself VCN 0.
  dir.Build(Parse("R: b(9) d(1) End(0) | 0: e End | 1: c End"));
  Bytes wrong = dir.Node(0);
  dir.p.Put(kAllocationCluster * 4096 + kNode, wrong);
  auto record = dir.Load();
  CMFTDirectoryOperator op;
  ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
  EXPECT_EQ(op.GetIndexRecord(9), nullptr);
  EXPECT_EQ(op.GetIndexRecord(1), nullptr);
  EXPECT_EQ(op.FindDirectoryEntry(u"a"), nullptr);
  EXPECT_EQ(op.FindDirectoryEntry(u"c"), nullptr);
  EXPECT_NE(op.FindDirectoryEntry(u"e"), nullptr);
}

TEST(MftIndexOperator, ListingNeedsATreeOfNodes) {
  struct Case {
    const char *tree;
    int listed;
    std::vector<std::u16string> names;
  } cases[] = {
      {"R: m(0) End(1) | 0: a b End | 1: n o End", 1, {u"a", u"b", u"m", u"n", u"o"}},
      // A node that names itself: the walk would go round it as deep as it may.
      {"R: a(0) End(1) | 0: b(0) End | 1: z End", 0, {}},
      // One node under two entries of the root: its names would be listed twice.
      {"R: a(0) End(0) | 0: b End", 0, {}},
      // A child naming its parent's sibling, each of them reached from two places.
      {"R: m(0) End(1) | 0: a(1) End | 1: n End", 0, {}},
  };
  for (const Case &c : cases) {
    MemoryDirectory dir;
    dir.Build(Parse(c.tree));
    auto record = dir.Load();
    ASSERT_NE(record, nullptr) << c.tree;
    CMFTDirectoryOperator op;
    ASSERT_EQ(op.Load(record.get(), u"$I30"), 1) << c.tree;
    std::vector<CMFTIndexEntry *> entries;
    EXPECT_EQ(op.ListEntries(entries), c.listed) << c.tree;
    std::vector<std::u16string> names;
    for (CMFTIndexEntry *e : entries)
      names.push_back(static_cast<CMFTIndexEntryDirectory *>(e)->GetName());
    EXPECT_EQ(names, c.names) << c.tree;
  }
}

TEST(MftIndexOperator, AMoveIntoAFullNodeFailsBeforeChangingAnything) {
  MemoryDirectory dir;
  // The middle node has no byte to spare; the successor of "m" is longer than "m".
  Tree t = Parse("R: End(2) | 2: m(0) End(1) | 0: a b End | 1: " + std::string(40, 'n') + " o End");
  const uint32_t first = Align8(0x28 + 2 * 9) - 24;
  t.allocated[2] = first + static_cast<uint32_t>(Join(t.nodes[2]).size());
  dir.Build(t);
  auto record = dir.Load();
  CMFTDirectoryOperator op;
  ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
  const std::string before = Dump(op);
  EXPECT_EQ(op.RemoveEntryByName(u"m"), 0);
  EXPECT_EQ(Dump(op), before);
  for (uint64_t vcn : {0, 1, 2})
    EXPECT_FALSE(op.GetIndexRecord(vcn)->IsModified()) << vcn;
  // A leaf entry needs no room elsewhere.
  EXPECT_EQ(op.RemoveEntryByName(u"o"), 1);
}

// --- the "deep" folder of the real volume: an index of three levels ---

int Depth(CMFTIndexOperator &op, CMFTIndexRecord *node) {
  int deepest = 0;
  for (const auto &e : node->GetEntries())
    if (e->HasSubNode())
      if (CMFTIndexRecord *child = op.GetIndexRecord(e->GetSubNodeVcn()))
        deepest = std::max(deepest, Depth(op, child));
  return deepest + 1;
}

TEST(MftIndexOperator, ARealThreeLevelIndexLosesNamesAsNtfslsAndNtfsresizeSee) {
  NtfsMachine m("mft_index_operator_real");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  const uint64_t folder = m.RecordOf("deep");
  ASSERT_NE(folder, UINT64_MAX);
  std::vector<std::string> remaining = m.Fixture().deepNames;
  {
    auto record = p.LoadFileRecord(folder);
    ASSERT_NE(record, nullptr);
    CMFTDirectoryOperator op;
    ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
    ASSERT_GE(Depth(op, op.GetRoot()), 3);
    std::vector<CMFTIndexEntry *> listed;
    ASSERT_EQ(op.ListEntries(listed), 1);
    ASSERT_EQ(listed.size(), remaining.size());
  }
  // Names leave in an order that empties leaves from both ends and from the middle, each with
  // its own load and flush, as the delete operation does it; the volume is checked on the way.
  std::vector<std::string> order;
  for (size_t i = 0; i < remaining.size(); i += 3)
    order.push_back(remaining[i]);
  for (size_t i = remaining.size(); i-- > 0;)
    if (i % 3 != 0 && i % 5 != 0)
      order.push_back(remaining[i]);
  size_t done = 0;
  for (const std::string &name : order) {
    auto record = p.LoadFileRecord(folder);
    ASSERT_NE(record, nullptr);
    CMFTDirectoryOperator op;
    ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
    ASSERT_EQ(op.RemoveEntryByName(plat::text::utf8_to_utf16(name)), 1) << name;
    ASSERT_EQ(op.Flush(), 1) << name;
    remaining.erase(std::find(remaining.begin(), remaining.end(), name));
    if (++done % 15 == 0 || done == order.size()) {
      std::vector<std::string> listed = m.List("/deep");
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
                std::set<std::string>(remaining.begin(), remaining.end()))
          << "after " << done;
      std::string report;
      EXPECT_TRUE(m.ResizeAccepts(&report)) << report;
    }
  }
  auto record = p.LoadFileRecord(folder);
  CMFTDirectoryOperator op;
  ASSERT_EQ(op.Load(record.get(), u"$I30"), 1);
  std::vector<CMFTIndexEntry *> listed;
  ASSERT_EQ(op.ListEntries(listed), 1);
  EXPECT_EQ(listed.size(), remaining.size());
  // ntfsls reads the nodes one by one; a lookup by path descends the tree, so every name left
  // must still be reachable from the root, by ntfscat and by our own search.
  for (const std::string &name : remaining) {
    EXPECT_NE(op.FindDirectoryEntry(plat::text::utf8_to_utf16(name)), nullptr) << name;
  }
  for (size_t i = 0; i < remaining.size(); i += 13) {
    std::string content;
    EXPECT_TRUE(m.Cat("deep/" + remaining[i], &content)) << remaining[i];
    EXPECT_EQ(content, "d");
  }
}

} // namespace
