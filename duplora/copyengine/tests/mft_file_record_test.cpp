// Tests of CMFTFileRecord: update sequence, damaged records, extension records, edits and their
// rewrite, on records built in memory and on a real NTFS volume checked with the ntfs tools.
#include "duplora/copyengine/mft_file_record.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "duplora/copyengine/ntfs_partition.h"
#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/text.h"
#include "testing/volumes.h"

using namespace mfttest;

namespace {

// Volumes here are sized in these units: a memory volume of 1 << 20 bytes has 256 clusters, and
// cluster 20 starts at byte 81920.
constexpr uint32_t kCluster = 4096;

// A record with a standard-information value, a file name and a non-resident $DATA of two
// clusters at cluster 20.
RecordBuilder PlainRecord(uint32_t size = 1024) {
  RecordBuilder b;
  b.size = size;
  b.number = 42;
  b.sequence = 3;
  b.attributes.push_back(Resident(0x10, std::vector<uint8_t>(48, 0x11), 0));
  b.attributes.push_back(Resident(0x30, FileNameValue(5, u"plain.txt"), 1));
  // The run list reads as header 0x11 (one length byte, one offset byte), length 2, offset 0x14 =
  // 20, then the 0 that ends it. Several tests swap or edit this attribute as attributes[2], so it
  // has to stay third.
  b.attributes.push_back(NonResident(0x80, {0x11, 0x02, 0x14, 0x00}, 0, 1, 2 * kCluster, 2));
  return b;
}

// The bytes a record holds without its update sequence (block ends as laid out).
std::vector<uint8_t> Plain(const RecordBuilder &b) { return b.Build(false); }

// Loads the same record under different sector sizes and strides, then writes it out again. The
// cases with 4096-byte records on 4096-byte sectors share both sizes and differ just in the
// record's own bytes: the array count is 9 for stride 512 (4096 / 512 + 1) and 2 for stride 4096.
TEST(MftFileRecord, UpdateSequenceStrideFollowsRecordAndSectorSize) {
  struct Case {
    uint32_t record, sector, stride;
  } cases[] = {
      {1024, 512, 512}, {1024, 4096, 512}, {4096, 4096, 512}, {4096, 512, 512}, {4096, 4096, 4096}};
  for (const Case &c : cases) {
    MemoryPartition p(c.sector, kCluster, c.record, 1 << 20);
    RecordBuilder b = PlainRecord(c.record);
    b.stride = c.stride;
    CMFTFileRecord r;
    ASSERT_EQ(r.Initialize(&p, b.Build().data(), 42), 1) << c.record << "/" << c.sector;
    // Built without fixups, so its block ends hold the original words while its array stays zero.
    // That is why the loop compares the block ends and leaves the array alone.
    std::vector<uint8_t> want = Plain(b);
    // Every block end is the saved word again; the array keeps what it had.
    for (uint32_t end = c.stride - 2; end < c.record; end += c.stride)
      EXPECT_EQ(plat::le16(r.GetBuffer() + end), plat::le16(want.data() + end))
          << c.record << "/" << c.sector << " at " << end;
    // Written out unchanged, the record differs from what was read only in its sequence
    // number, which is one higher in the array and at every block end.
    std::vector<uint8_t> out(c.record);
    // OutputBuffer has to work on a copy: the block ends in out carry the new sequence number,
    // while the loaded buffer is checked again below and must still have its old header.
    ASSERT_EQ(r.OutputBuffer(out.data()), 1);
    // The builder's number is 7, as the log test below also shows, so one write makes it 8.
    b.usn = 8;
    EXPECT_EQ(out, b.Build());
    // Compares the 0x30 header bytes in front of the update sequence array; the array itself is
    // zero in want and would differ.
    EXPECT_EQ(std::memcmp(r.GetBuffer(), want.data(), 0x30), 0);
  }
}

TEST(MftFileRecord, DamagedRecordsFailToLoadWithTheirErrors) {
  using Runs = std::vector<uint8_t>;
  // Offset of the first attribute of PlainRecord.
  const size_t first = plat::le16(PlainRecord().Build().data() + 20);
  // Each case starts from a valid record and damages one thing. The array has three words for two
  // 512-byte blocks, so at offset 1020 it would end at 1026, past the 1024-byte record, and at
  // offset 508 it would cover bytes 508 to 513 and so the block end at 510. A count of 0 or 1
  // leaves no room for the two saved words.
  struct Case {
    const char *what;
    // With last VCN 1 the list must map two clusters. Lengths and offsets are signed: 0xF0 is -16,
    // which from cluster 0 lands before the volume, and 0xFE as a length is -2.
    Runs runs;                                        // $DATA's run list, when not empty
    // Offsets are relative to the first attribute: +4 is its length, +9 its name length in
    // characters, +16 its value length. That attribute is 24 + 48 = 72 bytes long, so 200
    // characters or a value of 500 bytes run out of it.
    std::function<void(std::vector<uint8_t> &)> edit; // on the finished record
    // A bad signature gives 1004, a broken update sequence 23, and attributes or run lists that do
    // not fit 1392.
    uint32_t error;
  } cases[] = {
      {"no FILE signature", {}, [](auto &r) { r[0] = 'X'; }, 1004},
      {"last block end", {}, [](auto &r) { r[1022] ^= 1; }, 23},
      {"array count 0", {}, [](auto &r) { r[6] = r[7] = 0; }, 23},
      {"array count 1", {}, [](auto &r) { r[6] = 1, r[7] = 0; }, 23},
      {"array past the record", {}, [](auto &r) { plat::put_le16(&r[4], 1020); }, 23},
      {"array over a block end", {}, [](auto &r) { plat::put_le16(&r[4], 508); }, 23},
      {"attribute past the record",
       {},
       [&](auto &r) { plat::put_le32(&r[first + 4], 2000); },
       1392},
      {"name past the attribute", {}, [&](auto &r) { r[first + 9] = 200; }, 1392},
      {"value past the attribute", {}, [&](auto &r) { plat::put_le32(&r[first + 16], 500); }, 1392},
      {"run size nibble 9", {0x19, 0}, nullptr, 1392},
      {"runs end before the last VCN", {0x11, 1, 20, 0}, nullptr, 1392},
      {"run before cluster 0", {0x11, 2, 0xF0, 0}, nullptr, 1392},
      {"negative run length", {0x11, 0xFE, 20, 0}, nullptr, 1392},
      {"run list as long as the attribute", {0x00}, nullptr, 1392},
  };
  for (const Case &c : cases) {
    MemoryPartition p(512, kCluster, 1024, 1 << 20);
    RecordBuilder b = PlainRecord();
    // An empty list means "keep the good runs", so the cases that edit bytes leave $DATA as it
    // was.
    if (!c.runs.empty())
      b.attributes[2].runs = c.runs;
    // Because empty already means "keep", the single byte 0x00 stands for no run list at all. The
    // attribute is then 64 bytes long with its run offset also 64, so the list would begin where
    // the attribute ends.
    if (c.runs == Runs{0x00})
      b.attributes[2].runs.clear();
    // Edits come after the fixups are applied, so a changed byte reaches the loader as it is. Run
    // lists are changed before the build and therefore sit in a record whose update sequence is
    // intact.
    std::vector<uint8_t> bytes = b.Build();
    if (c.edit)
      c.edit(bytes);
    CMFTFileRecord r;
    // Clears the error first, so a code left by the previous case cannot satisfy the check.
    plat::set_last_error(0);
    EXPECT_EQ(r.Initialize(&p, bytes.data(), 42), 0) << c.what;
    EXPECT_EQ(plat::last_error(), c.error) << c.what;
  }
}

// The bytes 0x34 0x12 at 1022 read as the little-endian word 0x1234 = 4660, the "last" in the
// message. "point" is the end of the failing block, 1024 for the second one, and "index" is the
// number handed to Initialize.
TEST(MftFileRecord, AFailedBlockEndIsLoggedWithItsPosition) {
  coretest::MachineScope machine("mft_record_fixup_line");
  MemoryPartition p(512, kCluster, 1024, 1 << 20);
  std::vector<uint8_t> bytes = PlainRecord().Build();
  bytes[1022] = 0x34;
  bytes[1023] = 0x12;
  CMFTFileRecord r;
  EXPECT_EQ(r.Initialize(&p, bytes.data(), 42), 0);
  EXPECT_EQ(machine.CountLog("CMFTFileRecord::UnFixupRecordBuffer: fixup failed. (index = 42, "
                             "seq = 7, last = 4660, point = 1024)"),
            1);
}

// The new sequence number goes into the header at offset 16 and skips 0 when it wraps, so 0xFFFF
// becomes 1. GetSequenceNumber still answers with the number from loading, so code that needs the
// new one has to read the buffer.
TEST(MftFileRecord, SetDeletedFreesTheRecordAndAdvancesItsSequence) {
  struct Case {
    uint16_t before, after;
  } cases[] = {{5, 6}, {0xFFFE, 0xFFFF}, {0xFFFF, 1}};
  for (const Case &c : cases) {
    MemoryPartition p(512, kCluster, 1024, 1 << 20);
    RecordBuilder b = PlainRecord();
    b.sequence = c.before;
    CMFTFileRecord r;
    ASSERT_EQ(r.Initialize(&p, b.Build().data(), 42), 1);
    EXPECT_EQ(r.SetDeleted(), 1);
    EXPECT_EQ(plat::le16(r.GetBuffer() + 16), c.after);
    EXPECT_FALSE(r.IsInUse());
    EXPECT_TRUE(r.IsModified());
    EXPECT_EQ(r.GetSequenceNumber(), c.before); // as loaded
  }
}

TEST(MftFileRecord, ARecordWithEveryAttributeDroppedIsMarkedFreeNotRebuilt) {
  MemoryPartition p(512, kCluster, 1024, 1 << 20);
  CMFTFileRecord r;
  ASSERT_EQ(r.Initialize(&p, PlainRecord().Build().data(), 42), 1);
  // A copy is taken because GetBuffer gives the record's live buffer, which the update below
  // changes.
  std::vector<uint8_t> before(r.GetBuffer(), r.GetBuffer() + 1024);
  std::vector<CMFTAttribute *> all;
  r.CollectAttributes(all, true);
  ASSERT_EQ(all.size(), 3u);
  // Dropping an attribute sets a flag on it; the record's bytes stay the same until the buffer is
  // updated.
  for (CMFTAttribute *a : all)
    a->SetDeleted(true);
  all[0]->SetModified(true);
  EXPECT_FALSE(r.HasLiveAttribute());
  ASSERT_EQ(r.UpdateRecordBuffer(), 1);
  ASSERT_EQ(r.UpdateRecordBuffer(), 1); // a second rebuild does not advance the sequence again
  EXPECT_TRUE(r.IsDeleted());
  EXPECT_FALSE(r.IsInUse());
  // The record was loaded with sequence 3. Two updates leave it at 4, so freeing counts once.
  EXPECT_EQ(plat::le16(r.GetBuffer() + 16), 4);
  // The comparison begins at the first attribute, since the header's sequence number and in-use
  // flag are meant to change. Behind it the old attribute bytes must survive.
  const uint32_t first = plat::le16(before.data() + 20);
  EXPECT_EQ(std::memcmp(r.GetBuffer() + first, before.data() + first, 1024 - first), 0);
}

// Covers both ways to read content: GetAttributeData returns the whole of it with its size,
// ReadAttributeData copies a byte range. They answer differently when the attribute is missing:
// the first returns 0, the second returns 1 and leaves the caller's buffer alone.
TEST(MftFileRecord, ReadsResidentAndNonResidentContent) {
  MemoryPartition p(512, kCluster, 1024, 1 << 20);
  std::vector<uint8_t> clusters(2 * kCluster);
  for (size_t i = 0; i < clusters.size(); ++i)
    clusters[i] = static_cast<uint8_t>(i * 13 + 1);
  p.Put(20 * kCluster, clusters);
  CMFTFileRecord r;
  ASSERT_EQ(r.Initialize(&p, PlainRecord().Build().data(), 42), 1);
  EXPECT_EQ(r.GetAttributeCount(), 3u);

  std::vector<uint8_t> data;
  uint64_t size = 0;
  ASSERT_EQ(r.GetAttributeData(0x10, u"", data, size), 1);
  EXPECT_EQ(data, std::vector<uint8_t>(48, 0x11));
  ASSERT_EQ(r.GetAttributeData(0x80, u"", data, size), 1);
  EXPECT_EQ(size, 2u * kCluster);
  EXPECT_EQ(data, clusters);
  // A byte range of the content, and a type the record does not have (success, untouched).
  uint8_t part[6] = {};
  // Bytes 4094 to 4099 cross from cluster 20 into cluster 21: two bytes come from the first and
  // four from the second.
  ASSERT_EQ(r.ReadAttributeData(0x80, u"", part, 4094, 6), 1);
  EXPECT_TRUE(std::equal(part, part + 6, clusters.begin() + 4094));
  uint8_t untouched[4] = {9, 9, 9, 9};
  EXPECT_EQ(r.ReadAttributeData(0xB0, u"", untouched, 0, 4), 1);
  EXPECT_EQ(untouched[0], 9);
  EXPECT_EQ(r.GetAttributeData(0xB0, u"", data, size), 0);
  EXPECT_EQ(r.GetAttributeData(0x80, u"named", data, size), 0);
  // A failed cluster read fails the content.
  p.failReads = {20 * kCluster + 100, 20 * kCluster + 101};
  // The failing byte is number 100 of the content. Bytes 0 to 5 must still read, which holds as
  // long as the read asks the partition for the range alone and not for the whole cluster; bytes
  // 98 to 103 include it and fail.
  EXPECT_EQ(r.ReadAttributeData(0x80, u"", part, 0, 6), 1);
  EXPECT_EQ(r.ReadAttributeData(0x80, u"", part, 98, 6), 0);
}

// The limit is on the content's size, not on the clusters it really uses, so a small sparse file
// with a huge hole is refused. Content of exactly 256 clusters is refused too; 255 clusters pass.
TEST(MftFileRecord, WholeContentsLargerThanTheVolumeAreNotRead) {
  using Bytes = std::vector<uint8_t>;
  // A 1 MiB volume of 256 clusters; $DATA of one real cluster and a hole up to the size.
  struct Case {
    const char *what;
    // The second run has header 0x02: two length bytes and no offset, which makes it a hole. 0xFF
    // 0x3F is 16383 clusters, and with the real one that gives 16384, or 64 MiB. The length 255
    // needs its second byte, because a lone 0xFF would read as -1.
    Bytes runs;
    uint64_t clusters;
    int read;
  } cases[] = {
      {"64 MiB, mostly a hole", {0x11, 0x01, 0x14, 0x02, 0xFF, 0x3F, 0x00}, 16384, 0},
      {"the volume's size", {0x11, 0x01, 0x14, 0x02, 0xFF, 0x00, 0x00}, 256, 0},
      {"one cluster less", {0x11, 0x01, 0x14, 0x02, 0xFE, 0x00, 0x00}, 255, 1},
  };
  for (const Case &c : cases) {
    coretest::MachineScope machine("mft_record_whole_content");
    MemoryPartition p(512, kCluster, 1024, 1 << 20);
    p.Put(20 * kCluster, Bytes(kCluster, 0x6B));
    RecordBuilder b;
    b.number = 42;
    b.attributes.push_back(Resident(0x10, Bytes(48, 0), 0));
    RawAttribute data = NonResident(0x80, c.runs, 0, c.clusters - 1, c.clusters * kCluster, 1);
    // Flag 0x8000 marks the attribute sparse. A nonzero flag also makes the builder use the longer
    // header with the compressed size, here the one cluster that is really on the volume.
    data.flags = 0x8000;
    data.compressed = kCluster;
    b.attributes.push_back(data);
    CMFTFileRecord r;
    ASSERT_EQ(r.Initialize(&p, b.Build().data(), 42), 1) << c.what;
    Bytes content;
    uint64_t size = 0;
    EXPECT_EQ(r.GetAttributeData(0x80, u"", content, size), c.read) << c.what;
    if (c.read) {
      ASSERT_EQ(content.size(), c.clusters * kCluster) << c.what;
      EXPECT_EQ(content[0], 0x6B);
      // The first byte behind the real cluster belongs to the hole and reads as zero.
      EXPECT_EQ(content[kCluster], 0x00);
    } else {
      // A refusal must leave the vector empty.
      EXPECT_TRUE(content.empty()) << c.what;
      EXPECT_EQ(machine.CountLog("more than the volume's 256 clusters hold"), 1) << c.what;
    }
  }
}

// Maps a byte offset within $DATA to one on the partition. A hole, an offset behind the last
// cluster and a resident value have no such place and give -1.
TEST(MftFileRecord, PartitionOffsetsComeFromRealDataRunsOnly) {
  MemoryPartition p(512, kCluster, 1024, 1 << 20);
  RecordBuilder b = PlainRecord();
  // $DATA: two clusters at 20, a sparse cluster, one cluster at 18.
  b.attributes[2] = NonResident(0x80, {0x11, 0x02, 0x14, 0x01, 0x01, 0x11, 0x01, 0xFE, 0x00}, 0, 3,
                                4 * kCluster, 2);
  CMFTFileRecord r;
  ASSERT_EQ(r.Initialize(&p, b.Build().data(), 42), 1);
  EXPECT_EQ(r.FindPartitionOffset(0), 20 * kCluster);
  EXPECT_EQ(r.FindPartitionOffset(kCluster + 5), 21 * kCluster + 5);
  EXPECT_EQ(r.FindPartitionOffset(2 * kCluster + 5), -1); // sparse
  // The last run's offset 0xFE is -2, counted from the last real run at 20 and not from the hole
  // between them, so VCN 3 is cluster 18.
  EXPECT_EQ(r.FindPartitionOffset(3 * kCluster), 18 * kCluster);
  EXPECT_EQ(r.FindPartitionOffset(4 * kCluster), -1);

  coretest::MachineScope machine("mft_record_resident_offset");
  RecordBuilder resident = PlainRecord();
  resident.attributes[2] = Resident(0x80, {1, 2, 3}, 2);
  CMFTFileRecord small;
  ASSERT_EQ(small.Initialize(&p, resident.Build().data(), 42), 1);
  EXPECT_EQ(small.FindPartitionOffset(0), -1);
  EXPECT_EQ(machine.CountLog("CMFTFileRecord::GetPartitionOffsetInData: Attribute(0x0080) is "
                             "regident."),
            1);
}

// Record 30 holds $DATA VCNs 0-1 and an attribute list naming record 31 for VCNs 2-3; record
// 32 is named too but belongs to another file.
struct ExtendedFile {
  // 512 clusters. The file table takes clusters 100 to 115, which is 64 records of 1024 bytes, so
  // the content at 40 and 60 stays clear of it.
  MemoryPartition p{512, kCluster, 1024, 2 << 20};
  std::vector<uint8_t> content = std::vector<uint8_t>(4 * kCluster);

  // Builds one unnamed attribute list entry: 26 bytes padded to 32, with 26 as the name offset.
  // The reference carries sequence number 1 in its upper 16 bits above the record number. The id
  // has to match that of the attribute it stands for.
  static std::vector<uint8_t> ListEntry(uint32_t type, uint64_t vcn, uint64_t record, uint16_t id) {
    std::vector<uint8_t> e(32, 0);
    plat::put_le32(&e[0], type);
    plat::put_le16(&e[4], 32);
    e[7] = 26;
    plat::put_le64(&e[8], vcn);
    plat::put_le64(&e[16], record | (1ull << 48));
    plat::put_le16(&e[24], id);
    return e;
  }

  ExtendedFile(uint64_t foreignBase = 99) {
    // InstallMft comes first because PutRecord places records relative to the table it sets up.
    // EXPECT is used since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(p.InstallMft(100, 16), 1);
    for (size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<uint8_t>(i * 7 + 3);
    // VCNs 0-1 go to clusters 40-41 (0x28 in the base's run list) and VCNs 2-3 to 60-61 (0x3C in
    // the extension's).
    p.Put(40 * kCluster, std::vector<uint8_t>(content.begin(), content.begin() + 2 * kCluster));
    p.Put(60 * kCluster, std::vector<uint8_t>(content.begin() + 2 * kCluster, content.end()));
    std::vector<uint8_t> list;
    for (auto e : {ListEntry(0x10, 0, 30, 0), ListEntry(0x30, 0, 32, 0), ListEntry(0x80, 0, 30, 2),
                   ListEntry(0x80, 2, 31, 0)})
      list.insert(list.end(), e.begin(), e.end());
    RecordBuilder base;
    base.number = 30;
    base.sequence = 1;
    base.attributes.push_back(Resident(0x10, std::vector<uint8_t>(48, 0), 0));
    base.attributes.push_back(Resident(0x20, list, 1));
    // The run list covers two clusters, yet the size is that of all four: the sizes of split
    // content are kept in the extent that starts at VCN 0.
    base.attributes.push_back(NonResident(0x80, {0x11, 0x02, 0x28, 0x00}, 0, 1, 4 * kCluster, 2));
    p.PutRecord(30, base.Build());
    RecordBuilder extension;
    extension.number = 31;
    extension.baseReference = 30 | (1ull << 48);
    // This extent starts at VCN 2 and gives its sizes as 0, so a reader must not take them from
    // here. Its run offsets start again from 0, which makes 0x3C an absolute cluster.
    extension.attributes.push_back(NonResident(0x80, {0x11, 0x02, 0x3C, 0x00}, 2, 3, 0, 0));
    p.PutRecord(31, extension.Build());
    RecordBuilder foreign;
    foreign.number = 32;
    foreign.baseReference = foreignBase | (1ull << 48);
    foreign.attributes.push_back(Resident(0x30, FileNameValue(5, u"other"), 0));
    p.PutRecord(32, foreign.Build());
  }
};

TEST(MftFileRecord, ExtensionRecordsJoinTheirBaseRecord) {
  coretest::MachineScope machine("mft_record_extensions");
  ExtendedFile f;
  auto r = f.p.LoadFileRecord(30);
  ASSERT_NE(r, nullptr);
  std::vector<CMFTFileRecord *> extensions;
  // Record 32 is left out because its base reference names another file. That is logged, but the
  // base record still loads.
  r->CollectExtendFileRecords(extensions);
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(extensions[0]->GetRecordNumber(), 31u);
  EXPECT_TRUE(extensions[0]->IsExtendRecord());
  EXPECT_EQ(extensions[0]->GetBaseRecordNumber(), 30u);
  EXPECT_EQ(machine.CountLog("LoadExtendFileRecord: FileRecord(30) includes invalid extend(32)."),
            1);

  uint64_t size = 0;
  ASSERT_EQ(r->GetAttributeSize(0x80, u"", size), 1);
  EXPECT_EQ(size, 4u * kCluster);
  std::vector<uint8_t> data;
  ASSERT_EQ(r->GetAttributeData(0x80, u"", data, size), 1);
  EXPECT_EQ(data, f.content);
  // Byte 1 of VCN 3 is in the second cluster of the extension's run, 60 + 1.
  EXPECT_EQ(r->FindPartitionOffset(3 * kCluster + 1), 61 * kCluster + 1);

  // Content split over two records is not written through the first extent alone.
  EXPECT_EQ(r->SetAttributeData(0x80, data.data(), data.size()), 0);
  // Put and PutRecord do not raise this counter, so 0 shows that the refused call wrote nothing at
  // all.
  EXPECT_EQ(f.p.writes, 0);
}

// A listed record of another file is skipped, but one that cannot be parsed makes the load of the
// whole file fail, since part of its attributes would be missing.
TEST(MftFileRecord, AListedRecordThatDoesNotLoadFailsItsBase) {
  ExtendedFile f;
  // Record 31 is found from the table's start at cluster 100 plus 31 records of 1024 bytes.
  std::vector<uint8_t> bad = f.p.Bytes(100 * kCluster + 31 * 1024, 1024);
  bad[0] = 'X';
  f.p.PutRecord(31, bad);
  EXPECT_EQ(f.p.LoadFileRecord(30), nullptr);
}

TEST(MftFileRecord, AListNamingABaseRecordDoesNotRecurse) {
  // Record 32 is a base record whose own list names 30 back.
  ExtendedFile f(0);
  RecordBuilder other;
  other.number = 32;
  std::vector<uint8_t> list = ExtendedFile::ListEntry(0x80, 0, 30, 0);
  other.attributes.push_back(Resident(0x20, list, 0));
  f.p.PutRecord(32, other.Build());
  // Following the list of 32 from here would lead back to 30 and on to 32 again without end. The
  // list of 30 still yields record 31 alone, and 32 can be loaded in its own right.
  auto r = f.p.LoadFileRecord(30);
  ASSERT_NE(r, nullptr);
  std::vector<CMFTFileRecord *> extensions;
  r->CollectExtendFileRecords(extensions);
  EXPECT_EQ(extensions.size(), 1u);
  EXPECT_NE(f.p.LoadFileRecord(32), nullptr);
}

// The list is in cluster 70 (0x46) and not in the base record, and the names are in the extension.
// Dropping a name therefore touches three places: the extension's attributes, the link count in
// the base, and the list's cluster together with its size.
TEST(MftFileRecord, ANonResidentAttributeListIsRewrittenInItsCluster) {
  MemoryPartition p(512, kCluster, 1024, 2 << 20);
  ASSERT_EQ(p.InstallMft(100, 16), 1);
  // Joins the entries in the order given; the checks rely on that order being kept.
  auto entries = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto &e : parts)
      all.insert(all.end(), e.begin(), e.end());
    return all;
  };
  const auto std0 = ExtendedFile::ListEntry(0x10, 0, 30, 0);
  const auto nameA = ExtendedFile::ListEntry(0x30, 0, 31, 0);
  const auto nameB = ExtendedFile::ListEntry(0x30, 0, 31, 1);
  const auto data2 = ExtendedFile::ListEntry(0x80, 0, 30, 2);
  const std::vector<uint8_t> list = entries({std0, nameA, nameB, data2});
  p.Put(70 * kCluster, list);
  RecordBuilder base;
  base.number = 30;
  base.links = 2;
  base.attributes.push_back(Resident(0x10, std::vector<uint8_t>(48, 0), 0));
  RawAttribute listAttribute = NonResident(0x20, {0x11, 0x01, 0x46, 0x00}, 0, 0, kCluster, 1);
  // The helper sets all sizes to the allocated cluster; the real list is 4 * 32 = 128 bytes, and a
  // reader has to stop there.
  listAttribute.dataSize = listAttribute.initialized = list.size();
  base.attributes.push_back(listAttribute);
  base.attributes.push_back(Resident(0x80, {1, 2, 3}, 2));
  p.PutRecord(30, base.Build());
  RecordBuilder extension;
  extension.number = 31;
  extension.baseReference = 30 | (1ull << 48);
  extension.attributes.push_back(Resident(0x30, FileNameValue(5, u"a"), 0));
  extension.attributes.push_back(Resident(0x30, FileNameValue(5, u"b"), 1));
  p.PutRecord(31, extension.Build());

  auto r = p.LoadFileRecord(30);
  ASSERT_NE(r, nullptr);
  // Returns 0 when no listed attribute was dropped, so 0 here means "nothing to do".
  EXPECT_EQ(r->UpdateAttributeList(), 0); // nothing dropped yet
  ASSERT_EQ(r->DeleteFileName(5, u"b"), 1);
  ASSERT_EQ(r->WriteFileRecord(), 1);
  // Three entries of 32 bytes remain, moved together with no gap where the dropped one was.
  EXPECT_EQ(p.Bytes(70 * kCluster, 96), entries({std0, nameA, data2}));

  auto again = p.LoadFileRecord(30);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetLinkCount(), 1);
  EXPECT_EQ(again->FindAttribute(0x20, u"", false)->GetRealDataSize(), 96u);
  std::vector<CMFTAttribute *> all;
  // With true the attributes of extension records are collected as well; the names are found
  // nowhere else in this file.
  again->CollectAttributes(all, true);
  int names = 0;
  for (CMFTAttribute *a : all)
    names += a->GetType() == 0x30;
  EXPECT_EQ(names, 1);
}

// Initialize with a buffer gives the record no place on the volume, so writing is refused even
// after an edit. OutputBuffer still works, and bit 0 of the flags at offset 22, the in-use bit, is
// clear in its result.
TEST(MftFileRecord, ARecordBuiltFromABufferIsNotWrittenToTheVolume) {
  MemoryPartition p(512, kCluster, 1024, 1 << 20);
  CMFTFileRecord r;
  ASSERT_EQ(r.Initialize(&p, PlainRecord().Build().data(), 42), 1);
  r.SetDeleted();
  EXPECT_EQ(r.WriteRecordBuffer(), 0);
  EXPECT_EQ(p.writes, 0);
  std::vector<uint8_t> out(1024);
  EXPECT_EQ(r.OutputBuffer(out.data()), 1);
  EXPECT_EQ(plat::le16(out.data() + 22) & 1, 0);
}

TEST(MftFileRecord, DroppedNamesRebuildTheRecordTheToolsRead) {
  MemoryPartition p(512, kCluster, 1024, 1 << 20);
  RecordBuilder b = PlainRecord();
  b.links = 2;
  // The extra name sits between the first name and $DATA with id 3. Taking it out must close the
  // gap and leave ids 0, 1 and 2, just what PlainRecord lays out.
  b.attributes.insert(b.attributes.begin() + 2, Resident(0x30, FileNameValue(7, u"Second.txt"), 3));
  CMFTFileRecord r;
  ASSERT_EQ(r.Initialize(&p, b.Build().data(), 42), 1);
  // Exactly the parent and the name, case and all.
  EXPECT_EQ(r.DeleteFileName(7, u"second.txt"), 0);
  EXPECT_EQ(r.DeleteFileName(5, u"Second.txt"), 0);
  ASSERT_EQ(r.DeleteFileName(7, u"Second.txt"), 1);
  EXPECT_EQ(r.GetLinkCount(), 1);
  EXPECT_TRUE(r.IsInUse());
  std::vector<uint8_t> out(1024);
  ASSERT_EQ(r.OutputBuffer(out.data()), 1);
  RecordBuilder expected = PlainRecord();
  expected.usn = 8;
  std::vector<uint8_t> want = expected.Build();
  // Same attributes in the same places; the header's attribute counter is the loaded one.
  plat::put_le16(&want[40], 4);
  // Compares up to the used size at offset 24; what follows it is not part of the record's
  // content.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + plat::le32(&want[24])),
            std::vector<uint8_t>(want.begin(), want.begin() + plat::le32(&want[24])));
  // A link count already 0 lowers nothing.
  CMFTFileRecord zero;
  b.links = 0;
  ASSERT_EQ(zero.Initialize(&p, b.Build().data(), 42), 1);
  EXPECT_EQ(zero.DeleteFileName(7, u"Second.txt"), 0);
}

// --- on the real volume ---

// Every record of the fixture volume that is in use rebuilds to the bytes it was read from.
TEST(MftFileRecord, RebuiltRecordsMatchWhatTheVolumeHolds) {
  NtfsMachine m("mft_record_rebuild");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  int checked = 0;
  for (uint64_t n = 0; n < 200; ++n) {
    auto r = p.LoadFileRecord(n);
    if (!r || !r->IsInUse())
      continue;
    std::vector<uint8_t> disk = m.VolumeBytes(static_cast<uint64_t>(r->GetByteOffset()), 1024);
    std::vector<CMFTAttribute *> own;
    // With false just the record's own attributes are returned; those of extension records live in
    // other buffers.
    r->CollectAttributes(own, false);
    ASSERT_FALSE(own.empty()) << n;
    own[0]->SetModified(true);
    std::vector<uint8_t> out(1024);
    ASSERT_EQ(r->OutputBuffer(out.data()), 1) << n;
    // The sequence number is one higher; everything else as on the volume.
    const uint16_t usn = static_cast<uint16_t>(plat::le16(&disk[0x30]) + 1);
    // The expected bytes are adjusted in three places: the number itself at 0x30 and the two block
    // ends at 510 and 1022. The saved words after 0x30 stay the same.
    plat::put_le16(&disk[0x30], usn);
    plat::put_le16(&disk[510], usn);
    plat::put_le16(&disk[1022], usn);
    EXPECT_EQ(out, disk) << "record " << n;
    ++checked;
  }
  // Records that do not load or are free are skipped, so this guards against a run that passes
  // with hardly anything compared.
  EXPECT_GT(checked, 150);
}

// A resident value is changed inside the record and reaches the volume with WriteFileRecord.
// Non-resident content is written straight to its clusters, so big.bin needs no such call.
TEST(MftFileRecord, ContentWrittenInPlaceIsWhatNtfscatReads) {
  NtfsMachine m("mft_record_set_data");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);

  auto small = p.LoadFileRecord(m.RecordOf("small.txt"));
  ASSERT_NE(small, nullptr);
  std::string text = m.Fixture().files.at("small.txt");
  std::reverse(text.begin(), text.end());
  // Only a value of the same length is taken.
  EXPECT_EQ(small->SetAttributeData(0x80, reinterpret_cast<const uint8_t *>(text.data()), 3), 0);
  ASSERT_EQ(
      small->SetAttributeData(0x80, reinterpret_cast<const uint8_t *>(text.data()), text.size()),
      1);
  ASSERT_EQ(small->WriteFileRecord(), 1);

  auto big = p.LoadFileRecord(m.RecordOf("big.bin"));
  ASSERT_NE(big, nullptr);
  CMFTAttribute *data = big->FindAttribute(0x80, u"", true);
  ASSERT_NE(data, nullptr);
  // Non-resident content is taken by its allocated size: 300000 bytes occupy 74 clusters, or
  // 303104 bytes. Passing the file's real size of 300000 is refused.
  std::string bytes = fixture::pattern_bytes(data->GetAllocatedSize(), 31);
  EXPECT_EQ(big->SetAttributeData(0x80, reinterpret_cast<const uint8_t *>(bytes.data()), 300000),
            0);
  ASSERT_EQ(
      big->SetAttributeData(0x80, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
      1);

  std::string got;
  ASSERT_TRUE(m.Cat("small.txt", &got));
  EXPECT_EQ(got, text);
  ASSERT_TRUE(m.Cat("big.bin", &got));
  // The size in the record did not change, so the tool returns the first 300000 bytes and not the
  // rest of the last cluster.
  EXPECT_EQ(got, bytes.substr(0, 300000));
  std::string report;
  EXPECT_TRUE(m.ResizeAccepts(&report)) << report;
}

TEST(MftFileRecord, AHardLinkDroppedFromExtensionRecordsLeavesAConsistentFile) {
  NtfsMachine m("mft_record_drop_link");
  MFT_ASSERT_MACHINE(m);
  CProtectedNTFSPartition p;
  ASSERT_EQ(m.Open(p), 1);
  const uint64_t number = m.RecordOf("links/target.dat");
  const uint64_t folder = m.RecordOf("links");
  auto r = p.LoadFileRecord(number);
  ASSERT_NE(r, nullptr);
  std::vector<CMFTFileRecord *> extensions;
  r->CollectExtendFileRecords(extensions);
  ASSERT_FALSE(extensions.empty()) << "the fixture file has no extension records";
  CMFTAttribute *list = r->FindAttribute(0x20, u"", false);
  ASSERT_NE(list, nullptr);
  // The list may be resident or not, depending on how the driver stored it, and each form keeps
  // its length in a different field.
  const uint64_t listLength =
      list->IsNonResident() ? list->GetRealDataSize() : list->GetValueLength();
  // The original name and the four hard links made by the fixture.
  EXPECT_EQ(r->GetLinkCount(), 5);

  const std::string dropped = m.Fixture().linkNames[2];
  // The folder is given as a bare record number, without the sequence number that a parent
  // reference on a real volume also carries.
  ASSERT_EQ(r->DeleteFileName(folder, plat::text::utf8_to_utf16(dropped)), 1);
  EXPECT_EQ(r->GetLinkCount(), 4);
  ASSERT_EQ(r->WriteFileRecord(), 1);

  // Read back: four names, the dropped one gone, the content intact.
  auto again = p.LoadFileRecord(number);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetLinkCount(), 4);
  std::vector<CMFTAttribute *> all;
  again->CollectAttributes(all, true);
  int names = 0;
  for (CMFTAttribute *a : all)
    names += a->GetType() == 0x30;
  EXPECT_EQ(names, 4);
  // The attribute list lost the dropped $FILE_NAME's entry (26 bytes, unnamed, aligned to 8).
  CMFTAttribute *newList = again->FindAttribute(0x20, u"", false);
  ASSERT_NE(newList, nullptr);
  EXPECT_EQ(newList->IsNonResident() ? newList->GetRealDataSize() : newList->GetValueLength(),
            listLength - 32);
  const std::string info = m.Info(number);
  EXPECT_NE(info.find("Number of Hard Links:\t 4"), std::string::npos) << info;
  EXPECT_EQ(info.find(dropped), std::string::npos);
  EXPECT_NE(info.find(m.Fixture().linkNames[3]), std::string::npos);
  std::string got;
  // The leading # makes Cat read by record number, so the check does not depend on a name.
  ASSERT_TRUE(m.Cat("#" + std::to_string(number), &got));
  EXPECT_EQ(got, m.Fixture().files.at("links/target.dat"));
  std::string report;
  EXPECT_TRUE(m.ResizeAccepts(&report)) << report;
}

} // namespace
