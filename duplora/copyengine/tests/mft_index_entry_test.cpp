// Tests of the index entry kinds: parse and write-back, sub-node changes, key orders, key text,
// damaged entries.
#include "duplora/copyengine/mft_index_entry.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "duplora/copyengine/tests/mft_fixture.h"
#include "platform/bytes.h"

using namespace mfttest;

namespace {

using Bytes = std::vector<uint8_t>;

// Rounds up to the next multiple of 8: 86 becomes 88, and 88 stays 88.
uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }

// A directory entry: file reference, $FILE_NAME key, optional sub-node.
Bytes DirectoryEntry(const std::u16string &name, uint64_t record, uint16_t sequence,
                     uint64_t subNode = kNoSubNode, bool last = false) {
  // An end entry carries no key, so `name` is ignored when `last` is set and the entry is 16 bytes
  // long, or 24 with a sub-node.
  const Bytes key = last ? Bytes{} : FileNameValue(5, name);
  // "readme.txt" gives a key of 66 + 20 = 86 bytes, padded to 88. With the header that makes 104
  // bytes, and 112 with a sub-node.
  const uint32_t length =
      16 + Align8(static_cast<uint32_t>(key.size())) + (subNode != kNoSubNode ? 8 : 0);
  Bytes e(length, 0);
  // The record number takes 48 bits, split into a low 32-bit and a high 16-bit part. The sequence
  // number fills the last two bytes of the reference.
  plat::put_le32(&e[0], static_cast<uint32_t>(record));
  plat::put_le16(&e[4], static_cast<uint16_t>(record >> 32));
  plat::put_le16(&e[6], sequence);
  plat::put_le16(&e[8], static_cast<uint16_t>(length));
  plat::put_le16(&e[10], static_cast<uint16_t>(key.size()));
  // Bit 0 marks a sub-node and bit 1 the end entry. An end entry may carry both.
  e[12] = static_cast<uint8_t>((subNode != kNoSubNode ? 1 : 0) | (last ? 2 : 0));
  std::copy(key.begin(), key.end(), e.begin() + 16);
  // The sub-node VCN sits in the last 8 bytes, so its place follows from the entry length and not
  // from the key.
  if (subNode != kNoSubNode)
    plat::put_le64(&e[length - 8], subNode);
  return e;
}

// An entry with a key and data (the security, object id and reparse indexes).
Bytes KeyDataEntry(const Bytes &key, const Bytes &data, uint64_t subNode = kNoSubNode) {
  // Data starts at the first 8-byte boundary behind the key. A 4-byte key puts it at 24, and 20
  // bytes of data then end at 44, which rounds to 48, or 56 with a sub-node.
  const uint32_t dataOffset = 16 + Align8(static_cast<uint32_t>(key.size()));
  const uint32_t length =
      Align8(dataOffset + static_cast<uint32_t>(data.size())) + (subNode != kNoSubNode ? 8 : 0);
  Bytes e(length, 0);
  // Bytes 0 to 3 hold data offset and length here, where a directory entry has its file reference.
  // Without data both stay zero.
  plat::put_le16(&e[0], static_cast<uint16_t>(data.empty() ? 0 : dataOffset));
  plat::put_le16(&e[2], static_cast<uint16_t>(data.size()));
  plat::put_le16(&e[8], static_cast<uint16_t>(length));
  plat::put_le16(&e[10], static_cast<uint16_t>(key.size()));
  e[12] = subNode != kNoSubNode ? 1 : 0;
  std::copy(key.begin(), key.end(), e.begin() + 16);
  std::copy(data.begin(), data.end(), e.begin() + dataOffset);
  if (subNode != kNoSubNode)
    plat::put_le64(&e[length - 8], subNode);
  return e;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Serialises an entry and cuts the buffer to the entry length, so results compare directly with
// the builders' bytes. The 0xCC fill makes padding that Write leaves unset show up as a
// difference. A refused write gives an empty vector.
Bytes Written(CMFTIndexEntry &e, uint32_t capacity = 512) {
  Bytes out(capacity, 0xCC);
  if (!e.Write(out.data(), capacity))
    return {};
  out.resize(e.GetEntryLength());
  return out;
}

TEST(MftIndexEntry, DirectoryEntriesLoadAndWriteBack) {
  // The record number needs more than 32 bits: 0x3456789A goes into the low part and 0x12 into the
  // high one, so losing either half fails the test.
  const Bytes bytes = DirectoryEntry(u"readme.txt", 0x0000123456789AULL, 5, 7);
  CMFTIndexEntryDirectory e;
  ASSERT_EQ(e.Load(bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
  EXPECT_EQ(e.GetRecordNumber(), 0x123456789Au);
  EXPECT_EQ(e.GetSequenceNumber(), 5);
  EXPECT_EQ(e.GetName(), u"readme.txt");
  EXPECT_EQ(e.FormatKey(), "readme.txt");
  EXPECT_TRUE(e.HasSubNode());
  EXPECT_EQ(e.GetSubNodeVcn(), 7u);
  // Bytes 2 and 3 hold 0x3456 of the record number here. Reading them as a data length, as the
  // key-and-data kinds do, would give a wrong result.
  EXPECT_EQ(e.GetDataLength(), 0);
  EXPECT_EQ(Written(e), bytes);

  // A deep copy: the copy keeps its key when the original goes.
  auto original = std::make_unique<CMFTIndexEntryDirectory>(e);
  CMFTIndexEntryDirectory copy(*original);
  original.reset();
  EXPECT_EQ(Written(copy), bytes);

  const Bytes end = DirectoryEntry(u"", 0, 0, kNoSubNode, true);
  CMFTIndexEntryDirectory last;
  ASSERT_EQ(last.Load(end.data(), 16), 1);
  EXPECT_TRUE(last.IsLastEntry());
  EXPECT_FALSE(last.HasSubNode());
  // Starts at 1 so that the zero checked below must have come from GetKey.
  uint32_t keyLength = 1;
  EXPECT_EQ(last.GetKey(keyLength), nullptr);
  EXPECT_EQ(keyLength, 0u);
  const Bytes endWithChild = DirectoryEntry(u"", 0, 0, 3, true);
  // Loads into the object that already held an end entry without a child, so a second Load has to
  // replace the earlier state.
  ASSERT_EQ(last.Load(endWithChild.data(), 24), 1);
  EXPECT_EQ(last.GetSubNodeVcn(), 3u);
  EXPECT_EQ(Written(last), endWithChild);
}

TEST(MftIndexEntry, SubNodeChangesMoveFlagAndLength) {
  const Bytes withChild = DirectoryEntry(u"a.txt", 40, 1, 9);
  const Bytes leaf = DirectoryEntry(u"a.txt", 40, 1);
  CMFTIndexEntryDirectory e;
  ASSERT_EQ(e.Load(withChild.data(), 512), 1);
  // Removing the sub-node clears bit 0 and drops the 8 VCN bytes, from 104 to 96. The result must
  // equal an entry built as a leaf, and setting VCN 9 again must restore the first bytes exactly.
  e.SetSubNodeVcn(kNoSubNode);
  EXPECT_EQ(e.GetFlags() & 1, 0);
  EXPECT_EQ(e.GetEntryLength(), withChild.size() - 8);
  EXPECT_EQ(Written(e), leaf);
  e.SetSubNodeVcn(9);
  EXPECT_EQ(Written(e), withChild);

  // With data the length counts to the data's end.
  const Bytes sii = KeyDataEntry(Le(0x105, 4), Bytes(20, 0x44));
  CMFTIndexEntrySII s;
  ASSERT_EQ(s.Load(sii.data(), 512), 1);
  EXPECT_EQ(s.GetEntryLength(), 48);
  s.SetSubNodeVcn(2);
  EXPECT_EQ(s.GetEntryLength(), 56);
  EXPECT_EQ(s.GetFlags() & 1, 1);
  EXPECT_EQ(Written(s), KeyDataEntry(Le(0x105, 4), Bytes(20, 0x44), 2));
}

// The shorter side counts as padded with zeros, and the result is the sign of entry against key.
// Stored 41 42 therefore equals 41 42 00 00, is below 41 42 01, and is above a lone 41.
TEST(MftIndexEntry, RawKeysCompareBytewiseWithZeroTails) {
  const Bytes bytes = KeyDataEntry({0x41, 0x42}, {});
  CMFTIndexEntry e;
  ASSERT_EQ(e.Load(bytes.data(), 512), 1);
  struct Case {
    Bytes key;
    int result;
  } cases[] = {{{0x41, 0x42, 0x00, 0x00}, 0},
               {{0x41, 0x42, 0x01}, -1},
               {{0x41, 0x41}, 1},
               {{0x41, 0x43}, -1},
               {{0x41}, 1},
               {{0x41, 0x42}, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(e.CompareKey(c.key.data(), static_cast<uint32_t>(c.key.size())), c.result);
  CMFTIndexEntry empty;
  EXPECT_EQ(empty.CompareKey(nullptr, 0), 0);
  EXPECT_EQ(e.FormatKey(), "41 42 ");
}

TEST(MftIndexEntry, DirectoryNamesCompareUpperCasedForKeysAndWithoutCaseForEntries) {
  // Lookup keys are UTF-16 little-endian names with a terminating zero unit, hence the size of 2 *
  // (length + 1) bytes.
  auto key = [](const std::u16string &name) {
    Bytes k(2 * (name.size() + 1), 0);
    for (size_t i = 0; i < name.size(); ++i)
      plat::put_le16(&k[2 * i], name[i]);
    return k;
  };
  auto entry = [](const std::u16string &name) {
    auto e = std::make_unique<CMFTIndexEntryDirectory>();
    const Bytes b = DirectoryEntry(name, 30, 1);
    EXPECT_EQ(e->Load(b.data(), 512), 1);
    return e;
  };
  auto readme = entry(u"readme.txt");
  Bytes k = key(u"README.TXT");
  EXPECT_EQ(readme->CompareKey(k.data(), static_cast<uint32_t>(k.size())), 0);
  k = key(u"readme.txu");
  EXPECT_LT(readme->CompareKey(k.data(), static_cast<uint32_t>(k.size())), 0);
  // Between 'Z' and 'a' the two orders differ: upper-cased, "AAB" < "A_B".
  auto underscore = entry(u"a_b");
  auto plain = entry(u"aab");
  k = key(u"aab");
  // The key is lower case, so a positive result needs both sides upper-cased: '_' (0x5F) lies
  // above 'A' (0x41). CompareEntry gives the opposite sign below, because '_' lies under 'a'
  // (0x61).
  EXPECT_GT(underscore->CompareKey(k.data(), static_cast<uint32_t>(k.size())), 0);
  EXPECT_LT(underscore->CompareEntry(plain.get()), 0);
  CMFTIndexEntrySII other;
  EXPECT_EQ(underscore->CompareEntry(&other), -1);
}

TEST(MftIndexEntry, SecurityObjectIdAndReparseEntriesParseTheirFields) {
  // $SDH: key hash + id, data hash, id, offset, length.
  Bytes sdhData = Concat({Le(0xAABBCCDD, 4), Le(0x101, 4), Le(0x2000, 8), Le(0x78, 4), Le(0, 4)});
  const Bytes sdhBytes = KeyDataEntry(Concat({Le(0xAABBCCDD, 4), Le(0x101, 4)}), sdhData);
  CMFTIndexEntrySDH sdh;
  ASSERT_EQ(sdh.Load(sdhBytes.data(), 512), 1);
  EXPECT_EQ(sdh.m_KeyHash, 0xAABBCCDDu);
  EXPECT_EQ(sdh.m_KeySecurityId, 0x101u);
  EXPECT_EQ(sdh.m_DataFields.StreamOffset, 0x2000u);
  EXPECT_EQ(sdh.m_DataFields.StreamLength, 0x78u);
  EXPECT_EQ(sdh.FormatKey(), "0xAABBCCDD");
  Bytes hash = Le(0xAABBCCDD, 4), eight = Concat({Le(0xAABBCCDD, 4), Le(0x101, 4)});
  EXPECT_EQ(sdh.CompareKey(hash.data(), 4), 0);
  // Only a 4-byte hash can match. The full 8-byte key answers -1 even though it equals the stored
  // key, so lookups must pass the hash alone.
  EXPECT_EQ(sdh.CompareKey(eight.data(), 8), -1);
  Bytes lower = Le(0x10, 4);
  EXPECT_EQ(sdh.CompareKey(lower.data(), 4), 1);
  EXPECT_EQ(Written(sdh), sdhBytes);

  const Bytes siiBytes = KeyDataEntry(Le(0x101, 4), sdhData);
  CMFTIndexEntrySII sii;
  ASSERT_EQ(sii.Load(siiBytes.data(), 512), 1);
  // The id is printed in decimal: 0x101 is 257.
  EXPECT_EQ(sii.FormatKey(), "257");
  Bytes id = Le(0x102, 4);
  EXPECT_EQ(sii.CompareKey(id.data(), 4), -1);
  EXPECT_EQ(sii.CompareEntry(&sdh), -1);

  // $O: Data1 compares as a number, not byte by byte.
  const Bytes guidA = {0x00, 0x01, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes guidB = {0x01, 0x00, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes objData = Concat({Le(0x0001000000000040ull, 8), Bytes(48, 0x22)});
  const Bytes objBytes = KeyDataEntry(guidA, objData);
  CMFTIndexEntryObjId obj;
  ASSERT_EQ(obj.Load(objBytes.data(), 512), 1);
  EXPECT_EQ(obj.m_MftReference, 0x0001000000000040u);
  EXPECT_EQ(obj.m_DomainId.bytes[0], 0x22);
  EXPECT_EQ(obj.FormatKey(), "{00000100-0000-0000-0102-030405060708}");
  EXPECT_EQ(obj.CompareKey(guidB.data(), 16), 1); // 0x100 > 0x001
  EXPECT_EQ(obj.CompareKey(guidB.data(), 15), -1);
  // A changed field must reach the written data. The check finds it through the data offset in the
  // entry's first two bytes, which is 32 for a 16-byte key.
  obj.m_MftReference = 0x0002000000000041ull;
  Bytes written = Written(obj);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(plat::le64(&written[plat::le16(&written[0])]), 0x0002000000000041ull);

  // $R: tag, 48-bit record, sequence.
  const Bytes reparseKey = Concat({Le(0xA000000C, 4), Le(0x40, 4), Le(0, 2), Le(3, 2)});
  const Bytes reparseBytes = KeyDataEntry(reparseKey, {});
  CMFTIndexEntryReparse reparse;
  ASSERT_EQ(reparse.Load(reparseBytes.data(), 512), 1);
  EXPECT_EQ(reparse.FormatKey(), "A000000C-000040-03");
  EXPECT_EQ(reparse.CompareKey(reparseKey.data(), 12), 0);
  // Record 0x41 with sequence 0 still sorts behind record 0x40 with sequence 3, since the record
  // number is compared before the sequence.
  Bytes later = Concat({Le(0xA000000C, 4), Le(0x41, 4), Le(0, 2), Le(0, 2)});
  EXPECT_EQ(reparse.CompareKey(later.data(), 12), -1);
  EXPECT_EQ(reparse.CompareKey(later.data(), 11), -1);
  EXPECT_EQ(reparse.CompareEntry(&reparse), 0);
  // The directory builder serves here too, because an end entry has no key and looks alike for
  // both kinds.
  const Bytes reparseEnd = DirectoryEntry(u"", 0, 0, kNoSubNode, true);
  CMFTIndexEntryReparse end;
  ASSERT_EQ(end.Load(reparseEnd.data(), 16), 1);
  EXPECT_EQ(end.FormatKey(), "");
}

// Names match with case, and an unknown or empty name gives no object. Each cast runs while the
// temporary owner is still alive.
TEST(MftIndexEntry, KindsAreMadeByTheirExactIndexName) {
  EXPECT_NE(dynamic_cast<CMFTIndexEntryDirectory *>(CreateIndexEntry(u"$I30").get()), nullptr);
  EXPECT_NE(dynamic_cast<CMFTIndexEntryObjId *>(CreateIndexEntry(u"$O").get()), nullptr);
  EXPECT_NE(dynamic_cast<CMFTIndexEntrySDH *>(CreateIndexEntry(u"$SDH").get()), nullptr);
  EXPECT_NE(dynamic_cast<CMFTIndexEntrySII *>(CreateIndexEntry(u"$SII").get()), nullptr);
  EXPECT_NE(dynamic_cast<CMFTIndexEntryReparse *>(CreateIndexEntry(u"$R").get()), nullptr);
  EXPECT_EQ(CreateIndexEntry(u"$i30"), nullptr);
  EXPECT_EQ(CreateIndexEntry(u"$Q"), nullptr);
  EXPECT_EQ(CreateIndexEntry(u""), nullptr);
}

TEST(MftIndexEntry, DamagedEntriesDoNotLoad) {
  // The intact entry is 56 bytes: header 16, key padded to 8, data padded to 24, VCN 8. Each case
  // breaks one bound, for example data of 40 bytes at offset 24 would end at 64.
  const Bytes good = KeyDataEntry(Le(7, 4), Bytes(20, 1), 5);
  struct Case {
    const char *what;
    std::function<void(Bytes &)> edit;
    uint32_t available;
  } cases[] = {
      {"longer than the node", [](Bytes &) {}, 40},
      {"shorter than its header", [](Bytes &e) { plat::put_le16(&e[8], 8); }, 512},
      {"key past its length", [](Bytes &e) { plat::put_le16(&e[10], 60); }, 512},
      {"data past its length", [](Bytes &e) { plat::put_le16(&e[2], 40); }, 512},
      {"data inside the header", [](Bytes &e) { plat::put_le16(&e[0], 8); }, 512},
      {"sub-node flag without room",
       [](Bytes &e) {
         // With length 16 and neither key nor data, the sub-node flag is the only thing left that
         // claims more room.
         plat::put_le16(&e[8], 16);
         plat::put_le16(&e[10], 0);
         plat::put_le16(&e[2], 0);
       },
       512},
  };
  for (const Case &c : cases) {
    Bytes e = good;
    c.edit(e);
    // Padding to 512 bytes makes the stated room real, so a rejection comes from the entry's own
    // fields.
    e.resize(512, 0);
    CMFTIndexEntrySII entry;
    EXPECT_EQ(entry.Load(e.data(), c.available), 0) << c.what;
  }
  CMFTIndexEntryDirectory directory;
  EXPECT_EQ(directory.Load(nullptr, 512), 0);
  const Bytes shortName = DirectoryEntry(u"abc", 1, 1);
  // The entry is 88 bytes long, and 31 bytes cover its header but not its key.
  EXPECT_EQ(directory.Load(shortName.data(), 31), 0);
}

TEST(MftIndexEntry, WritesRefuseTooLittleRoom) {
  coretest::MachineScope machine("mft_index_entry_room");
  const Bytes bytes = DirectoryEntry(u"name", 1, 1);
  CMFTIndexEntryDirectory e;
  ASSERT_EQ(e.Load(bytes.data(), 512), 1);
  // The entry needs 96 bytes and gets 88. The untouched 0xCC fill shows that the size is checked
  // before anything is written.
  Bytes out(bytes.size() - 8, 0xCC);
  EXPECT_EQ(e.Write(out.data(), static_cast<uint32_t>(out.size())), 0);
  EXPECT_EQ(out, Bytes(bytes.size() - 8, 0xCC));
  // Counted before the null-buffer call, so nothing that call may log can enter the count.
  EXPECT_EQ(machine.CountLog("CMFTIndexEntry::Write: エントリサイズエラー"), 1);
  EXPECT_EQ(e.Write(nullptr, 512), 0);
}

} // namespace
