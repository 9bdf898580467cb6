// Tests of CMFTOperationDelete: records built byte by byte in a memory volume (names, sparse
// runs, object id and reparse keys, an $O index), and excluded files, links and a folder
// removed from a real volume under ntfsls, ntfsinfo and ntfsresize.
#include "duplora/copyengine/mft_operation_delete.h"

#include <set>

#include <gtest/gtest.h>

#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/mft_index_operator.h"
#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "testing/disk_image.h"

using namespace mfttest;

namespace {

using Bytes = std::vector<uint8_t>;

bool Bit(const Bytes &bitmap, uint64_t bit) { return (bitmap[bit / 8] >> (bit % 8)) & 1; }

// The copy's side: its partition, bitmaps and $ObjId / $Reparse records.
class TestCopy : public CMFTDeleteContext {
public:
  explicit TestCopy(CNTFSPartition *partition) : m_Partition(partition) {}
  CNTFSPartition *GetDeletePartition() override { return m_Partition; }
  uint8_t *GetMFTBitmap(uint64_t *length) override { return Give(mftBitmap, length); }
  uint8_t *GetVolumeBitmap(uint64_t *length) override { return Give(volumeBitmap, length); }
  uint64_t GetObjIdRecord() const override { return objId; }
  uint64_t GetReparseRecord() const override { return reparse; }
  void AddRecordToFree(uint64_t record) override { toFree.insert(record); }
  bool IsRecordReleased(uint64_t record) const override { return released.count(record) != 0; }

  Bytes mftBitmap, volumeBitmap;
  uint64_t objId = UINT64_MAX, reparse = UINT64_MAX;
  std::set<uint64_t> toFree, released;

private:
  CNTFSPartition *m_Partition;
  static uint8_t *Give(Bytes &b, uint64_t *length) {
    if (length != nullptr)
      *length = b.size();
    return b.empty() ? nullptr : b.data();
  }
};

// A directory entry naming `name` in directory `parent`.
CMFTIndexEntryDirectory Link(uint64_t parent, const std::u16string &name) {
  const Bytes key = FileNameValue(parent, name);
  Bytes e(16 + ((key.size() + 7) & ~size_t{7}), 0);
  plat::put_le16(&e[8], static_cast<uint16_t>(e.size()));
  plat::put_le16(&e[10], static_cast<uint16_t>(key.size()));
  std::copy(key.begin(), key.end(), e.begin() + 16);
  CMFTIndexEntryDirectory entry;
  EXPECT_EQ(entry.Load(e.data(), static_cast<uint32_t>(e.size())), 1);
  return entry;
}

constexpr uint64_t kFile = 30;
constexpr uint64_t kObjId = 31;

// A memory volume with file record 30: two names in the root, a $DATA of 3 clusters at 40, a
// sparse run of 2, and 1 cluster at 50; an object id and a reparse point.
struct MemoryVolume {
  MemoryPartition p{512, 4096, 1024, 64 * 4096};
  TestCopy copy{&p};

  MemoryVolume() {
    EXPECT_EQ(p.InstallMft(4, 16), 1);
    RecordBuilder r;
    r.number = kFile;
    r.sequence = 9;
    r.links = 2;
    r.attributes.push_back(Resident(0x30, FileNameValue(5, u"Long Name.txt"), 1));
    r.attributes.push_back(Resident(0x30, FileNameValue(5, u"LONGNA~1.TXT"), 2));
    Bytes objectId(64, 0);
    for (int i = 0; i < 16; ++i)
      objectId[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
    r.attributes.push_back(Resident(0x40, objectId, 3));
    // Runs: 3 clusters at 40, 2 sparse, 1 at 50 (delta +10 from 40).
    r.attributes.push_back(
        NonResident(0x80, {0x11, 3, 40, 0x01, 2, 0x11, 1, 10, 0}, 0, 5, 6 * 4096, 4));
    r.attributes.push_back(Resident(0xC0, {0x0C, 0, 0, 0xA0, 0, 0, 0, 0}, 5));
    p.PutRecord(kFile, r.Build());
    copy.mftBitmap.assign(8, 0xFF);
    copy.volumeBitmap.assign(8, 0xFF);
  }

  // An operation on record 30 holding `names` of its two names as links.
  std::unique_ptr<CMFTOperationDelete> Operation(int topLevel, int names = 2) {
    auto record = p.LoadFileRecord(kFile);
    auto op = std::make_unique<CMFTOperationDelete>();
    EXPECT_NE(record, nullptr);
    if (!record || !op->Initialize(&copy, record.get(), topLevel))
      return nullptr;
    const std::u16string both[] = {u"Long Name.txt", u"LONGNA~1.TXT"};
    for (int i = 0; i < names; ++i) {
      const CMFTIndexEntryDirectory link = Link(5, both[i]);
      EXPECT_EQ(op->AddLink(&link, "\\x\\" + plat::text::utf16_to_utf8(both[i])), 1);
    }
    return op;
  }
};

TEST(MftOperationDelete, InitializeTakesTheObjectIdAndReparseKeys) {
  MemoryVolume v;
  auto record = v.p.LoadFileRecord(kFile);
  ASSERT_NE(record, nullptr);
  CMFTOperationDelete op;
  ASSERT_EQ(op.Initialize(&v.copy, record.get(), 1), 1);
  EXPECT_EQ(op.GetRecordNumber(), kFile);
  ASSERT_EQ(op.GetObjectIdKey().size(), 16u);
  EXPECT_EQ(op.GetObjectIdKey()[0], 0xA0);
  EXPECT_EQ(op.GetObjectIdKey()[15], 0xAF);
  const Bytes want = {0x0C, 0, 0, 0xA0, 30, 0, 0, 0, 0, 0, 9, 0};
  EXPECT_EQ(op.GetReparseKey(), want);
  EXPECT_EQ(op.Initialize(&v.copy, nullptr, 1), 0);
}

TEST(MftOperationDelete, OneOfTwoNamesKeepsTheFileAndItsSpace) {
  MemoryVolume v;
  auto op = v.Operation(1, 1);
  ASSERT_NE(op, nullptr);
  const Bytes mft = v.copy.mftBitmap, volume = v.copy.volumeBitmap;
  EXPECT_EQ(op->ReleaseSpace(), 0);
  EXPECT_EQ(v.copy.mftBitmap, mft);
  EXPECT_EQ(v.copy.volumeBitmap, volume);
  // Not the whole file: the object id stays in $O.
  v.copy.objId = kObjId;
  EXPECT_EQ(op->RemoveObjectId(), 1);
  ASSERT_EQ(op->UpdateFileRecord(), 1);
  auto after = v.p.LoadFileRecord(kFile);
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->IsInUse());
  EXPECT_EQ(after->GetLinkCount(), 1);
  std::vector<CMFTAttribute *> attributes;
  after->CollectAttributes(attributes, true);
  std::vector<std::u16string> names;
  for (CMFTAttribute *a : attributes) {
    if (a->GetType() != 0x30 || a->IsDeleted())
      continue;
    uint32_t size = 0;
    const uint8_t *value = a->GetData(after.get(), &size);
    std::u16string name;
    uint64_t parent = 0;
    ASSERT_EQ(ParseFileNameKey(value, size, name, parent), 1);
    names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::u16string>{u"LONGNA~1.TXT"});
}

TEST(MftOperationDelete, EveryNameGoneFreesRecordAndClustersButNoSparseRun) {
  MemoryVolume v;
  auto op = v.Operation(0);
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->ReleaseSpace(), 1);
  EXPECT_EQ(op->IsWholeFile(), 1);
  for (uint64_t bit = 0; bit < 64; ++bit) {
    const bool freed = (bit >= 40 && bit < 43) || bit == 50;
    EXPECT_EQ(Bit(v.copy.volumeBitmap, bit), !freed) << bit;
    EXPECT_EQ(Bit(v.copy.mftBitmap, bit), bit != kFile) << bit;
  }
  // No $ObjId on this volume: nothing to do.
  EXPECT_EQ(op->RemoveObjectId(), 1);
  EXPECT_EQ(op->RemoveReparsePoint(), 1);
  // Its links lie in an excluded folder's index, which goes as a whole.
  v.copy.released.insert(5);
  EXPECT_EQ(op->RemoveIndexEntries(), 1);
  ASSERT_EQ(op->UpdateFileRecord(), 1);
  auto after = v.p.LoadFileRecord(kFile);
  ASSERT_NE(after, nullptr);
  EXPECT_FALSE(after->IsInUse());
  EXPECT_NE(after->GetSequenceNumber(), 9);
}

TEST(MftOperationDelete, ClearingStopsAtTheBitmapsEnd) {
  MemoryVolume v;
  auto op = v.Operation(1);
  ASSERT_NE(op, nullptr);
  // Bitmaps that end inside the file's clusters and before its record (a damaged volume).
  v.copy.volumeBitmap.assign(6, 0xFF);
  v.copy.mftBitmap.assign(3, 0xFF);
  ASSERT_EQ(op->ReleaseSpace(), 1);
  EXPECT_EQ(v.copy.volumeBitmap, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF8}));
  EXPECT_EQ(v.copy.mftBitmap, Bytes({0xFF, 0xFF, 0xFF}));
  // A missing bitmap changes nothing.
  v.copy.mftBitmap.clear();
  auto other = v.Operation(1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->ReleaseSpace(), 0);
  EXPECT_EQ(other->IsWholeFile(), 0);
}

// An $O index entry: the object id as key, the file's reference and three ids as data.
Bytes ObjIdEntry(uint8_t first, uint64_t reference) {
  Bytes e(88, 0);
  plat::put_le16(&e[0], 32);
  plat::put_le16(&e[2], 56);
  plat::put_le16(&e[8], 88);
  plat::put_le16(&e[10], 16);
  for (int i = 0; i < 16; ++i)
    e[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
  plat::put_le64(&e[32], reference);
  return e;
}

TEST(MftOperationDelete, TheWholeFileLeavesTheObjectIdIndex) {
  MemoryVolume v;
  // $ObjId (record 31): an $O root index holding two ids, the file's second.
  Bytes entries = ObjIdEntry(0x10, 99);
  const Bytes mine = ObjIdEntry(0xA0, kFile);
  entries.insert(entries.end(), mine.begin(), mine.end());
  const Bytes end = {0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0};
  entries.insert(entries.end(), end.begin(), end.end());
  Bytes root(32, 0);
  plat::put_le32(&root[4], 0x13);
  plat::put_le32(&root[8], 4096);
  root[12] = 1;
  plat::put_le32(&root[16], 16);
  plat::put_le32(&root[20], 16 + static_cast<uint32_t>(entries.size()));
  plat::put_le32(&root[24], 16 + static_cast<uint32_t>(entries.size()));
  root.insert(root.end(), entries.begin(), entries.end());
  RecordBuilder r;
  r.number = kObjId;
  r.attributes.push_back(Resident(0x90, root, 1, u"$O"));
  v.p.PutRecord(kObjId, r.Build());
  v.copy.objId = kObjId;

  auto op = v.Operation(1);
  ASSERT_NE(op, nullptr);
  ASSERT_EQ(op->ReleaseSpace(), 1);
  ASSERT_EQ(op->RemoveObjectId(), 1);
  // A second removal finds nothing left to remove.
  EXPECT_EQ(op->RemoveObjectId(), 0);

  auto objId = v.p.LoadFileRecord(kObjId);
  ASSERT_NE(objId, nullptr);
  CMFTIndexOperator index;
  ASSERT_EQ(index.Load(objId.get(), u"$O"), 1);
  const auto &left = index.GetRoot()->GetEntries();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(static_cast<CMFTIndexEntryObjId *>(left[0].get())->m_MftReference, 99u);
  EXPECT_TRUE(left[1]->IsLastEntry());
}

// --- the real volume ---

// The $MFT bitmap and the volume bitmap of the open partition, and their write-back.
bool ReadBitmaps(CNTFSPartition &p, TestCopy &copy) {
  uint64_t size = 0;
  if (!p.GetMFTRecord()->GetAttributeData(0xB0, u"", copy.mftBitmap, size))
    return false;
  auto bitmap = p.LoadFileRecord(6);
  return bitmap && bitmap->GetAttributeData(0x80, u"", copy.volumeBitmap, size);
}

bool WriteBitmaps(CNTFSPartition &p, TestCopy &copy) {
  auto bitmap = p.LoadFileRecord(6);
  return bitmap &&
         bitmap->SetAttributeData(0x80, copy.volumeBitmap.data(), copy.volumeBitmap.size()) &&
         p.GetMFTRecord()->SetAttributeData(0xB0, copy.mftBitmap.data(), copy.mftBitmap.size());
}

// The directory entry of `name` in the folder of record `folder`, copied.
std::unique_ptr<CMFTIndexEntryDirectory> EntryOf(CNTFSPartition &p, uint64_t folder,
                                                 const std::string &name) {
  auto record = p.LoadFileRecord(folder);
  CMFTDirectoryOperator op;
  if (!record || !op.Load(record.get(), u"$I30"))
    return nullptr;
  CMFTIndexEntryDirectory *e = op.FindDirectoryEntry(plat::text::utf8_to_utf16(name));
  return e != nullptr ? std::make_unique<CMFTIndexEntryDirectory>(*e) : nullptr;
}

TEST(MftOperationDelete, ExcludedItemsLeaveARealVolumeConsistent) {
  NtfsMachine m("mft_operation_delete_real");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  TestCopy copy(&p);
  ASSERT_TRUE(ReadBitmaps(p, copy));
  const uint64_t big = m.RecordOf("big.bin"), many = m.RecordOf("many"),
                 links = m.RecordOf("links"), target = m.RecordOf("links/target.dat");
  ASSERT_NE(big, UINT64_MAX);
  ASSERT_NE(many, UINT64_MAX);
  std::vector<MFTDataRun> bigRuns;
  {
    auto record = p.LoadFileRecord(big);
    ASSERT_NE(record, nullptr);
    bigRuns = record->FindAttribute(0x80, u"", true)->GetRuns();
    ASSERT_FALSE(bigRuns.empty());
  }
  // ntfscluster names the owner of big.bin's first run; ntfsinfo shows its record.
  auto owners = [&] {
    const MFTDataRun &run = bigRuns[0];
    return fixture::run_tool({"ntfscluster", "-f", "-c",
                              std::to_string(run.Lcn) + "-" +
                                  std::to_string(run.Lcn + static_cast<int64_t>(run.Length) - 1),
                              m.ExtractVolume().string()})
        .output;
  };
  ASSERT_NE(owners().find("big.bin"), std::string::npos) << owners();
  ASSERT_NE(m.Info(big).find("big.bin"), std::string::npos);

  // What the copy's analysis gathers: a file, a folder with everything in it, one of the five
  // names of a hard-linked file.
  std::map<uint64_t, std::unique_ptr<CMFTOperationDelete>> ops;
  auto add = [&](uint64_t folder, const std::string &name, int topLevel) {
    auto entry = EntryOf(p, folder, name);
    ASSERT_NE(entry, nullptr) << name;
    auto &op = ops[entry->GetRecordNumber()];
    if (!op) {
      auto record = p.LoadFileRecord(entry->GetRecordNumber());
      ASSERT_NE(record, nullptr) << name;
      op = std::make_unique<CMFTOperationDelete>();
      ASSERT_EQ(op->Initialize(&copy, record.get(), topLevel), 1);
    }
    ASSERT_EQ(op->AddLink(entry.get(), name), 1);
  };
  add(5, "big.bin", 1);
  add(5, "many", 1);
  for (const std::string &name : m.Fixture().manyNames)
    add(many, name, 0);
  add(links, m.Fixture().linkNames[1], 1);
  ASSERT_FALSE(HasFailure());

  for (auto &[number, op] : ops) {
    op->ReleaseSpace();
    if (op->IsWholeFile())
      copy.released.insert(number);
  }
  EXPECT_TRUE(ops.at(big)->IsWholeFile());
  EXPECT_TRUE(ops.at(many)->IsWholeFile());
  EXPECT_FALSE(ops.at(target)->IsWholeFile());
  for (auto &[number, op] : ops) {
    EXPECT_EQ(op->RemoveIndexEntries(), 1);
    EXPECT_EQ(op->RemoveObjectId(), 1);
    EXPECT_EQ(op->RemoveReparsePoint(), 1);
    EXPECT_EQ(op->UpdateFileRecord(), 1) << number;
  }
  ASSERT_TRUE(WriteBitmaps(p, copy));

  std::string report;
  EXPECT_TRUE(m.ResizeAccepts(&report)) << report;
  std::vector<std::string> root = m.List("/");
  std::set<std::string> rootNames(root.begin(), root.end());
  EXPECT_EQ(rootNames.count("big.bin"), 0u);
  EXPECT_EQ(rootNames.count("many"), 0u);
  for (const char *stays : {"small.txt", "links", "sparse.bin", "deep"})
    EXPECT_EQ(rootNames.count(stays), 1u) << stays;
  std::vector<std::string> linked = m.List("/links");
  std::set<std::string> wantLinks = {"target.dat"};
  for (size_t i = 0; i < m.Fixture().linkNames.size(); ++i)
    if (i != 1)
      wantLinks.insert(m.Fixture().linkNames[i]);
  EXPECT_EQ(std::set<std::string>(linked.begin(), linked.end()), wantLinks);
  std::string content;
  ASSERT_TRUE(m.Cat("links/" + m.Fixture().linkNames[3], &content));
  EXPECT_EQ(content, m.Fixture().files.at("links/target.dat"));

  // The freed records and clusters are free on the volume itself.
  EXPECT_EQ(m.Info(big).find("big.bin"), std::string::npos);
  EXPECT_EQ(m.Info(many).find("many"), std::string::npos);
  EXPECT_EQ(owners().find("big.bin"), std::string::npos) << owners();
  TestCopy reread(&p);
  ASSERT_EQ(p.LoadMFTRecord(), 1);
  ASSERT_TRUE(ReadBitmaps(p, reread));
  EXPECT_FALSE(Bit(reread.mftBitmap, big));
  EXPECT_FALSE(Bit(reread.mftBitmap, many));
  EXPECT_TRUE(Bit(reread.mftBitmap, target));
  for (const MFTDataRun &run : bigRuns)
    for (uint64_t c = 0; c < run.Length; ++c)
      EXPECT_FALSE(Bit(reread.volumeBitmap, static_cast<uint64_t>(run.Lcn) + c));
}

} // namespace
