// Tests of CMFTAttribute and the run-list coder: encodings, malformed runs, serialisation,
// clipped and sparse reads, expansion and write-back over a partition in memory.
#include "duplora/copyengine/mft_attribute.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"

using namespace mfttest;

namespace {

// Offsets and sizes below are multiples of this, and the same value goes to the in-memory
// partition, so cluster n begins at byte n * kCluster.
constexpr uint32_t kCluster = 4096;

using Bytes = std::vector<uint8_t>;

// The low half of the first byte gives the size of the length field, the high half the size of the
// offset field. Both fields are little-endian and signed, so 0x7F fits one byte but 0x80 needs
// two, or its top bit would make it negative. A hole has no offset field, while a real run with
// delta 0 still spends one byte on it: that byte is what tells the two apart.
TEST(MftDataRuns, EncodeInTheShortestFormAndDecodeBack) {
  struct Case {
    uint64_t length;
    int64_t delta;
    bool sparse;
    Bytes bytes;
  } cases[] = {
      {0x7F, 0x7F, false, {0x11, 0x7F, 0x7F}},
      {0x80, 0x10, false, {0x12, 0x80, 0x00, 0x10}},
      {1, -1, false, {0x11, 0x01, 0xFF}},
      {0x100, -0x81, false, {0x22, 0x00, 0x01, 0x7F, 0xFF}},
      {5, 0, true, {0x01, 0x05}},
      {0x12345678,
       0x123456789A,
       false,
       {0x54, 0x78, 0x56, 0x34, 0x12, 0x9A, 0x78, 0x56, 0x34, 0x12}},
      {0x80000000, 0, false, {0x15, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}},
  };
  for (const Case &c : cases) {
    uint8_t out[32];
    const uint32_t n = EncodeDataRun(c.length, c.delta, c.sparse, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.length << "/" << c.delta;
    EXPECT_EQ(GetDataRunSize(c.length, c.delta, c.sparse), c.bytes.size());
    // With room for one byte less than the run needs, the encoder reports 0 instead of a shortened
    // run.
    EXPECT_EQ(EncodeDataRun(c.length, c.delta, c.sparse, out, n - 1), 0u);

    Bytes list = c.bytes;
    // The zero byte ends the list, so the second decode below has an end marker to find and
    // returns 1 rather than -1.
    list.push_back(0);
    const uint8_t *cursor = list.data();
    int64_t lcn = 0x100000; // a running cluster that a negative delta does not take below 0
    uint64_t length = 0;
    // Starts as the opposite of the expected value, so the check fails if the decoder leaves the
    // flag alone.
    bool sparse = !c.sparse;
    ASSERT_EQ(DecodeDataRun(cursor, list.data() + list.size(), lcn, length, sparse), 0);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(sparse, c.sparse);
    // The decoder adds the delta to the running cluster. A hole leaves it as it was, so the next
    // real run counts from the last real one.
    EXPECT_EQ(lcn, 0x100000 + (c.sparse ? 0 : c.delta));
    EXPECT_EQ(cursor, list.data() + c.bytes.size());
    EXPECT_EQ(DecodeDataRun(cursor, list.data() + list.size(), lcn, length, sparse), 1);
  }
}

// The decoder has three results: 0 for a run, 1 for the end marker and -1 for a list that cannot
// be used. Bytes that simply run out, even an empty list, count as -1 and not as an end.
TEST(MftDataRuns, MalformedRunsAreRefused) {
  struct Case {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"length field of 9 bytes", {0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"no length field", {0x10, 0x05}},
      {"offset field of 9 bytes", {0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"offset past the end", {0x21, 0x05, 0x01}},
      {"negative length", {0x11, 0xFF, 0x10}},
      {"before cluster 0", {0x11, 0x01, 0x80}},
      {"nothing at all", {}},
  };
  for (const Case &c : cases) {
    const uint8_t *cursor = c.bytes.data();
    // Starting at cluster 0 matters for the "before cluster 0" case: its offset byte 0x80 is -128,
    // which is wrong only because nothing lies below the running cluster.
    int64_t lcn = 0;
    uint64_t length = 0;
    bool sparse = false;
    EXPECT_EQ(DecodeDataRun(cursor, c.bytes.data() + c.bytes.size(), lcn, length, sparse), -1)
        << c.what;
  }
}

// An attribute loaded from its bytes through a record of a partition in memory.
struct Loaded {
  // 1 << 20 bytes in clusters of 4096 make 256 clusters. Declared ahead of the record, which is
  // given a pointer to it, so the partition is destroyed after the record.
  MemoryPartition partition{512, kCluster, 1024, 1 << 20};
  CMFTFileRecord record;
  CMFTAttribute attribute;
  Bytes raw;

  explicit Loaded(const RawAttribute &a) : raw(AttributeBytes(a)) { Init(); }
  explicit Loaded(Bytes bytes) : raw(std::move(bytes)) { Init(); }
  // Builds a small record numbered 9 to act as the owner. The attribute under test is not among
  // the record's own attributes; it is loaded separately from raw, with the record passed as its
  // owner.
  void Init() {
    RecordBuilder b;
    b.number = 9;
    b.attributes.push_back(Resident(0x10, Bytes(48, 0), 0));
    EXPECT_EQ(record.Initialize(&partition, b.Build().data(), 9), 1);
    loaded = attribute.Load(&record, raw.data(), static_cast<uint32_t>(raw.size()));
  }
  // Holds the result of Load for the test to assert on. This initialiser runs before the
  // constructor body, so it does not overwrite what Init stores.
  int loaded = 0;
};

TEST(MftAttribute, SerialisesBackToTheBytesItWasLoadedFrom) {
  RawAttribute named = Resident(0x30, FileNameValue(5, u"name.txt"), 3, u"$X");
  // The list reads: 2 clusters at 0x10, a hole of 3, then 1 cluster at 0x10 + 0x100 = 0x110. That
  // is 6 clusters, VCNs 0 to 5, which matches the last VCN and the allocated size.
  RawAttribute runs =
      NonResident(0xA0, {0x11, 0x02, 0x10, 0x01, 0x03, 0x21, 0x01, 0x00, 0x01, 0x00}, 0, 5,
                  6 * kCluster, 4, u"$I30");
  runs.dataSize = 5 * kCluster + 17;
  for (const RawAttribute &a : {named, runs}) {
    Loaded l(a);
    ASSERT_EQ(l.loaded, 1) << a.type;
    EXPECT_EQ(l.attribute.GetType(), a.type);
    EXPECT_EQ(l.attribute.GetName(), a.name);
    EXPECT_EQ(l.attribute.GetAttributeId(), a.id);
    EXPECT_EQ(l.attribute.GetOwnerRecordNumber(), 9u);
    // The 16 extra bytes make the attribute fit exactly when written at offset 16. At offset 17 it
    // would pass the end by one byte, and the write must return 0.
    Bytes out(l.raw.size() + 16, 0);
    ASSERT_EQ(l.attribute.WriteToRecord(out.data(), 16, static_cast<uint32_t>(out.size())), 1);
    EXPECT_EQ(Bytes(out.begin() + 16, out.end()), l.raw) << a.type;
    EXPECT_EQ(l.attribute.WriteToRecord(out.data(), 17, static_cast<uint32_t>(out.size())), 0);
  }
  Loaded l(runs);
  ASSERT_EQ(l.attribute.GetRuns().size(), 3u);
  EXPECT_EQ(l.attribute.GetRuns()[0].Lcn, 0x10);
  // A hole is kept as a run of its own with Lcn -1, so the VCNs of the runs after it stay right.
  EXPECT_EQ(l.attribute.GetRuns()[1].Lcn, -1);
  EXPECT_EQ(l.attribute.GetRuns()[1].Length, 3u);
  EXPECT_EQ(l.attribute.GetRuns()[2].Lcn, 0x110);
  EXPECT_EQ(l.attribute.GetRealDataSize(), 5u * kCluster + 17);
  // A deleted attribute writes nothing.
  l.attribute.SetDeleted(true);
  // The filler would show any stray write. The call still returns 1, since skipping a deleted
  // attribute counts as success.
  Bytes untouched(128, 0xCC);
  EXPECT_EQ(l.attribute.WriteToRecord(untouched.data(), 0, 128), 1);
  EXPECT_EQ(untouched, Bytes(128, 0xCC));
}

TEST(MftAttribute, AttributeLengthFollowsTheRuns) {
  // The length is the 64-byte header plus the runs with their terminator, rounded up to 8. The
  // first list gives 64 + 4 = 68, so 72; the lone terminator 65, so 72; the last list 64 + 10 =
  // 74, so 80.
  struct Case {
    Bytes runs;
    uint64_t lastVcn;
    uint32_t length;
  } cases[] = {{{0x11, 0x01, 0x05, 0x00}, 0, 72},
               {{0x00}, UINT64_MAX, 72}, // empty: last VCN -1
               {{0x11, 0x01, 0x05, 0x21, 0x01, 0x00, 0x01, 0x01, 0x02, 0x00}, 3, 80}};
  for (const Case &c : cases) {
    Loaded l(NonResident(0x80, c.runs, 0, c.lastVcn, 0));
    ASSERT_EQ(l.loaded, 1);
    l.attribute.UpdateAttributeLength();
    EXPECT_EQ(l.attribute.GetAttributeLength(), c.length);
  }
}

TEST(MftAttribute, RunsThatNoLongerFitTheAttributeAreNotWritten) {
  coretest::MachineScope machine("mft_attribute_runs_overflow");
  // 8 bytes of runs fill the attribute to its end: no room for the terminator.
  Bytes raw = AttributeBytes(NonResident(0x80, {}, 0, 1, 2 * kCluster));
  raw.resize(72);
  // The length field at offset 4 must agree with the resized buffer. The runs then take bytes 64
  // to 71, and Load accepts the list although no terminator follows.
  plat::put_le32(&raw[4], 72);
  const Bytes runs = {0x11, 0x01, 0x10, 0x31, 0x01, 0x00, 0x00, 0x01};
  std::copy(runs.begin(), runs.end(), raw.begin() + 64);
  Loaded l(raw);
  ASSERT_EQ(l.loaded, 1);
  Bytes out(200, 0xCC);
  // The writer adds a terminator, so it needs 64 + 8 + 1 = 73 bytes where the attribute has 72. It
  // must fail without touching the bytes behind the attribute.
  EXPECT_EQ(l.attribute.WriteToRecord(out.data(), 0, 200), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 72, out.end()), Bytes(128, 0xCC));
  EXPECT_EQ(machine.CountLog("WriteDataRuns: 属性サイズを超過 (72 <= 73)"), 1);
  // Recomputing the length rounds 73 up to 80, after which the same write succeeds. Code that
  // changes runs has to do this before writing them.
  l.attribute.UpdateAttributeLength();
  EXPECT_EQ(l.attribute.GetAttributeLength(), 80u);
  ASSERT_EQ(l.attribute.WriteToRecord(out.data(), 0, 200), 1);
  EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 73),
            Bytes({0x11, 0x01, 0x10, 0x31, 0x01, 0x00, 0x00, 0x01, 0x00}));
}

TEST(MftAttribute, ReadDataClipsToTheExtentItsRecordHolds) {
  coretest::MachineScope machine("mft_attribute_read_clip");
  // This extent holds VCNs 2-3 of its attribute, at cluster 10.
  Loaded l(NonResident(0x80, {0x11, 0x02, 0x0A, 0x00}, 2, 3, 0));
  ASSERT_EQ(l.loaded, 1);
  Bytes clusters(2 * kCluster);
  // Neighbouring bytes differ and the pattern repeats after 256 bytes, so a read that is off by a
  // few bytes shows up.
  for (size_t i = 0; i < clusters.size(); ++i)
    clusters[i] = static_cast<uint8_t>(i * 5 + 1);
  l.partition.Put(10 * kCluster, clusters);
  // The extent spans bytes 8192 to 16383 of the attribute's data; last is the first byte after it.
  const uint64_t first = 2 * kCluster, last = 4 * kCluster;
  // A request wholly outside the extent succeeds and leaves the count alone, while one that just
  // touches an edge sets it to 0. When the front is cut off, the data keeps its place in the
  // destination: reading 8 bytes from first - 4 puts 4 bytes at index 4, not at index 0.
  struct Case {
    uint64_t offset;
    uint32_t length;
    uint32_t count; // bytes placed (UINT32_MAX: count untouched)
    uint32_t skip;  // where they land in the destination
    uint64_t from;  // their place in the clusters
  } cases[] = {
      {first + 5, 10, 10, 0, 5},
      {0, 100, UINT32_MAX, 0, 0},            // ends before the extent
      {last + 1, 100, UINT32_MAX, 0, 0},     // starts after it
      {first - 10, 10, 0, 10, 0},            // touches its start
      {last, 10, 0, 0, 0},                   // touches its end
      {first - 4, 8, 4, 4, 0},               // straddles its start
      {last - 4, 8, 4, 0, 2 * kCluster - 4}, // straddles its end
  };
  for (const Case &c : cases) {
    Bytes out(128, 0xEE);
    // Goes in as the size of the destination and comes back as the number of bytes placed.
    uint32_t count = 128;
    ASSERT_EQ(l.attribute.ReadData(&l.record, out.data(), c.offset, c.length, &count), 1)
        << c.offset;
    if (c.count == UINT32_MAX) {
      EXPECT_EQ(count, 128u);
      continue;
    }
    EXPECT_EQ(count, c.count) << c.offset;
    for (uint32_t i = 0; i < c.count; ++i)
      EXPECT_EQ(out[c.skip + i], clusters[c.from + i]) << c.offset << "+" << i;
  }
  EXPECT_GE(machine.CountLog("CMFTAttribute::ReadData: 前方の読み取り範囲を切り詰め"), 2);
  EXPECT_GE(machine.CountLog("CMFTAttribute::ReadData: 後方の読み取り範囲を切り詰め"), 2);
  // A destination smaller than the request, or a failing read, fails.
  uint32_t small = 4;
  Bytes out(16);
  EXPECT_EQ(l.attribute.ReadData(&l.record, out.data(), first, 8, &small), 0);
  // Makes the partition fail at the first byte of cluster 10, where this read begins. The count is
  // null here, so the failure cannot come from the size check tested just before.
  l.partition.failReads = {10 * kCluster, 10 * kCluster + 1};
  EXPECT_EQ(l.attribute.ReadData(&l.record, out.data(), first, 8, nullptr), 0);
}

TEST(MftAttribute, SparseRunsReadAsZerosAndTakeNoRoomWhenExpanded) {
  // Flagged sparse: cluster 10, a hole, cluster 12; compressed size = the real clusters.
  RawAttribute a =
      NonResident(0x80, {0x11, 0x01, 0x0A, 0x01, 0x01, 0x11, 0x01, 0x02, 0x00}, 0, 2, 3 * kCluster);
  a.flags = 0x8000;
  a.compressed = 2 * kCluster;
  Loaded l(a);
  ASSERT_EQ(l.loaded, 1);
  EXPECT_EQ(l.attribute.GetCompressedSize(), 2u * kCluster);
  l.partition.Put(10 * kCluster, Bytes(kCluster, 0xA1));
  l.partition.Put(12 * kCluster, Bytes(kCluster, 0xC3));
  // Filled with a value other than zero, so the zeros expected for the hole must have been written
  // by ReadData.
  Bytes out(3 * kCluster, 0xEE);
  ASSERT_EQ(l.attribute.ReadData(&l.record, out.data(), 0, 3 * kCluster, nullptr), 1);
  EXPECT_EQ(out[0], 0xA1);
  EXPECT_EQ(out[kCluster], 0x00);
  EXPECT_EQ(out[2 * kCluster - 1], 0x00);
  EXPECT_EQ(out[2 * kCluster], 0xC3);

  uint32_t size = 0;
  const uint8_t *data = l.attribute.GetData(&l.record, &size);
  ASSERT_NE(data, nullptr);
  // Expanded content is packed, unlike what ReadData returns: cluster 12 follows cluster 10
  // directly, so its first byte is at 4096 instead of 8192. An index into this buffer is therefore
  // not an offset in the attribute's data once a hole has been passed.
  EXPECT_EQ(size, 2u * kCluster);
  EXPECT_EQ(data[kCluster - 1], 0xA1);
  EXPECT_EQ(data[kCluster], 0xC3);

  // Changed and written back, only the real clusters are written.
  uint8_t *content = l.attribute.GetData(&l.record, nullptr);
  std::memset(content, 0x5A, 2 * kCluster);
  // Editing the buffer does not mark it as changed. Without this call WriteNonResidentData would
  // return 1 and write nothing.
  l.attribute.SetModified(true);
  ASSERT_EQ(l.attribute.WriteNonResidentData(&l.record), 1);
  EXPECT_EQ(l.partition.Bytes(10 * kCluster, kCluster), Bytes(kCluster, 0x5A));
  EXPECT_EQ(l.partition.Bytes(11 * kCluster, kCluster), Bytes(kCluster, 0x00));
  EXPECT_EQ(l.partition.Bytes(12 * kCluster, kCluster), Bytes(kCluster, 0x5A));
  // One write for each of the two real runs, and none for the hole.
  EXPECT_EQ(l.partition.writes, 2);
}

TEST(MftAttribute, ContentThatCannotBeReadWholeIsNotExpanded) {
  // Above 4 GiB - 1.
  Loaded huge(NonResident(0x80, {0x41, 0x01, 0x00, 0x00, 0x10, 0x01, 0x00}, 0, 0, 0x100000000ull));
  ASSERT_EQ(huge.loaded, 1);
  EXPECT_EQ(huge.attribute.ExpandNonRegidentData(&huge.record), 0);
  EXPECT_EQ(huge.attribute.GetData(&huge.record, nullptr), nullptr);
  // A failed read drops what was read.
  Loaded failing(NonResident(0x80, {0x11, 0x02, 0x0A, 0x00}, 0, 1, 2 * kCluster));
  ASSERT_EQ(failing.loaded, 1);
  failing.partition.failReads = {10 * kCluster + 5, 10 * kCluster + 6};
  EXPECT_EQ(failing.attribute.GetData(&failing.record, nullptr), nullptr);
  EXPECT_EQ(failing.attribute.WriteNonResidentData(&failing.record), 1); // not modified
  failing.attribute.SetModified(true);
  // Shows that the failed read left no partly filled buffer behind: a modified attribute without
  // content must fail here, or stale bytes could reach the disk.
  EXPECT_EQ(failing.attribute.WriteNonResidentData(&failing.record), 0); // no data buffer
}

// The volume of Loaded has 256 clusters. Holes take no room on it, real clusters do. Lists
// naming more still load (a file left out of a smaller copy is deleted through its record),
// but their clusters are not read.
TEST(MftAttribute, RunListsHoldingMoreRealClustersThanTheVolumeAreNotExpanded) {
  // The limit applies to the sum of the real runs. In the second case 200 clusters at 10 and 100
  // at 11 would each fit the volume, but together they make 300. Exactly 256 is still accepted. In
  // the last case the hole is 0x100000 clusters of 4096 bytes, 4 GiB, and counts for nothing.
  struct Case {
    const char *what;
    Bytes runs;
    uint64_t lastVcn;
    uint64_t real;
    int expanded;
  } cases[] = {
      {"one run of 257 clusters", {0x12, 0x01, 0x01, 0x00, 0x00}, 256, 257, 0},
      {"200 and 100 clusters", {0x12, 0xC8, 0x00, 0x0A, 0x12, 0x64, 0x00, 0x01, 0x00}, 299, 300, 0},
      {"the whole volume", {0x12, 0x00, 0x01, 0x00, 0x00}, 255, 256, 1},
      {"one cluster and a 4 GiB hole",
       {0x11, 0x01, 0x0A, 0x03, 0x00, 0x00, 0x10, 0x00},
       0x100000,
       1,
       1},
  };
  for (const Case &c : cases) {
    coretest::MachineScope machine("mft_attribute_real_clusters");
    RawAttribute a = NonResident(0x80, c.runs, 0, c.lastVcn, (c.lastVcn + 1) * kCluster);
    a.flags = 0x8000;
    // Agrees with the runs, so that the size of the volume is what decides and not a mismatch in
    // the content length.
    a.compressed = c.real * kCluster;
    Loaded l(a);
    ASSERT_EQ(l.loaded, 1) << c.what;
    EXPECT_EQ(l.attribute.GetRealClusters(), c.real) << c.what;
    EXPECT_EQ(l.attribute.ExpandNonRegidentData(&l.record), c.expanded) << c.what;
    const std::string line =
        "runs hold " + std::to_string(c.real) + " clusters (the volume has 256)";
    EXPECT_EQ(machine.CountLog(line), c.expanded ? 0 : 1) << c.what;
  }
}

TEST(MftAttribute, AContentLengthOtherThanTheRealClustersIsRefusedBeforeItSizesABuffer) {
  // One real cluster and a hole of 16,383: 64 MiB allocated on a 1 MiB volume. Without a
  // compressed size the content would be the allocated size, which the runs cannot fill.
  struct Case {
    const char *what;
    uint16_t flags;
    uint64_t compressed;
    int expanded;
  } cases[] = {
      {"allocated size of a sparse range", 0, 0, 0},
      {"compressed size above the real clusters", 0x8000, 3 * kCluster, 0},
      {"compressed size equal to the real clusters", 0x8000, kCluster, 1},
  };
  for (const Case &c : cases) {
    coretest::MachineScope machine("mft_attribute_content_length");
    // The hole's length bytes FF 3F are 0x3FFF = 16383. With the one cluster at 10 that makes
    // 16384 clusters, VCNs 0 to 16383.
    RawAttribute a = NonResident(0x80, {0x11, 0x01, 0x0A, 0x02, 0xFF, 0x3F, 0x00}, 0, 16383,
                                 16384ull * kCluster);
    a.flags = c.flags;
    a.compressed = c.compressed;
    Loaded l(a);
    ASSERT_EQ(l.loaded, 1) << c.what;
    l.partition.Put(10 * kCluster, Bytes(kCluster, 0x3C));
    EXPECT_EQ(l.attribute.ExpandNonRegidentData(&l.record), c.expanded) << c.what;
    EXPECT_EQ(machine.CountLog("the attribute is damaged"), c.expanded ? 0 : 1) << c.what;
    if (c.expanded) {
      uint32_t size = 0;
      const uint8_t *data = l.attribute.GetData(&l.record, &size);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(Bytes(data, data + size), Bytes(kCluster, 0x3C));
    }
  }
}

// A resident attribute without a name has a 24-byte header. With 3 bytes of value it needs 27,
// rounded up to 32; with 11 bytes it needs 35, rounded up to 40.
TEST(MftAttribute, ResidentValuesKeepTheAttributeAligned) {
  Loaded l(Resident(0x80, {1, 2, 3}, 1));
  ASSERT_EQ(l.loaded, 1);
  EXPECT_EQ(l.attribute.GetAttributeLength(), 32u);
  const Bytes value = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1};
  ASSERT_EQ(l.attribute.SetResidentData(value.data(), 11), 1);
  EXPECT_EQ(l.attribute.GetAttributeLength(), 40u);
  EXPECT_EQ(l.attribute.GetValueLength(), 11u);
  EXPECT_TRUE(l.attribute.IsModified());
  uint32_t size = 0;
  // The range takes its two ends from separate calls, so it relies on GetData returning the same
  // buffer both times.
  EXPECT_EQ(
      Bytes(l.attribute.GetData(&l.record, &size), l.attribute.GetData(&l.record, nullptr) + 11),
      value);
  // Shrinking keeps the slack the record had, still a multiple of 8.
  ASSERT_EQ(l.attribute.SetResidentData(value.data(), 0), 1);
  EXPECT_EQ(l.attribute.GetAttributeLength(), 32u);
  // An empty value has no data pointer, so null from GetData does not by itself mean a failure.
  EXPECT_EQ(l.attribute.GetData(&l.record, &size), nullptr);
  Loaded n(NonResident(0x80, {0x11, 0x01, 0x0A, 0x00}, 0, 0, kCluster));
  // A non-resident attribute is not converted: setting a resident value on it is refused.
  EXPECT_EQ(n.attribute.SetResidentData(value.data(), 3), 0);
}

TEST(MftAttribute, NamesCompareWithoutRegardToCase) {
  Loaded index(Resident(0x90, Bytes(32, 0), 1, u"$I30"));
  EXPECT_TRUE(index.attribute.IsNameEqual(u"$I30"));
  EXPECT_TRUE(index.attribute.IsNameEqual(u"$i30"));
  EXPECT_FALSE(index.attribute.IsNameEqual(u"$I3"));
  EXPECT_FALSE(index.attribute.IsNameEqual(u""));
  Loaded unnamed(Resident(0x80, {1}, 1));
  EXPECT_TRUE(unnamed.attribute.IsNameEqual(u""));

  // The first case fixes the direction of the folding: '_' sorts below 'a' but above 'A', so -1
  // holds only when letters compare as lower case. The Cyrillic pair shows that folding goes
  // beyond ASCII.
  struct Case {
    std::u16string a, b;
    int sign;
  } cases[] = {{u"a_b", u"aab", -1},
               {u"ABC", u"abc", 0},
               {u"ab", u"abc", -1},
               {u"\u0430", u"\u0410", 0},
               {u"Z", u"a", 1}};
  for (const Case &c : cases) {
    // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1 before
    // comparing.
    const int r = CompareNoCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(MftAttribute, AttributesSortByTypeNameAndStartVcn) {
  Loaded data2(NonResident(0x80, {0x11, 0x01, 0x0A, 0x00}, 2, 2, 0));
  Loaded data0(NonResident(0x80, {0x11, 0x01, 0x0A, 0x00}, 0, 0, kCluster));
  Loaded named(Resident(0x80, {1}, 1, u"alt"));
  Loaded name(Resident(0x30, FileNameValue(5, u"x"), 1));
  EXPECT_TRUE(CompareAttributeOrder(&name.attribute, &data0.attribute));
  EXPECT_TRUE(CompareAttributeOrder(&data0.attribute, &data2.attribute));
  EXPECT_FALSE(CompareAttributeOrder(&data2.attribute, &data0.attribute));
  // The name is compared before the start VCN: data2 starts at VCN 2 and named is resident, yet
  // data2 comes first.
  EXPECT_TRUE(CompareAttributeOrder(&data2.attribute, &named.attribute)); // unnamed first
  // An attribute must not sort before itself; std::sort and similar algorithms need such a strict
  // order.
  EXPECT_FALSE(CompareAttributeOrder(&data0.attribute, &data0.attribute));
}

TEST(MftAttribute, FileNameValuesParseWithinTheirLength) {
  const Bytes value = FileNameValue(0x0003000000000123ull, u"readme.txt");
  std::u16string name;
  uint64_t parent = 0;
  ASSERT_EQ(ParseFileNameKey(value.data(), static_cast<uint32_t>(value.size()), name, parent), 1);
  EXPECT_EQ(name, u"readme.txt");
  EXPECT_EQ(parent, 0x123u); // the sequence number is not part of it
  // One byte less cuts into the last character of the name, so the value is refused and not
  // returned with a shortened name.
  EXPECT_EQ(ParseFileNameKey(value.data(), static_cast<uint32_t>(value.size()) - 1, name, parent),
            0);
  EXPECT_EQ(ParseFileNameKey(nullptr, 100, name, parent), 0);
  CMFTAttributeDataFileName parsed;
  ASSERT_EQ(parsed.Load(value.data(), static_cast<uint32_t>(value.size())), 1);
  EXPECT_EQ(parsed.m_FileName, u"readme.txt");
  // Load keeps the full 64-bit reference, with the sequence number 3 in the top 16 bits, whereas
  // ParseFileNameKey returns just the record number 0x123. The two must not be compared without
  // masking.
  EXPECT_EQ(parsed.m_ParentReference, 0x0003000000000123ull);
}

} // namespace
