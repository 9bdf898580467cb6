// Hive engine on hive images made by hivexregedit: lookups, reads, writes, cell allocation and
// freeing, key and value creation, damaged images; every edit checked by hivex.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "hive_test_util.h"
#include "image_host.h"
#include "libs/volumelib/hive_engine.h"
#include "platform/bytes.h"
#include "testing/gtest_helpers.h"

namespace {

using hivetest::Bytes;

// `var` is declared outside the do block so that the test can use it afterwards, while why_ and
// skip_ stay private to the block. That makes the macro two statements, so it cannot be the body
// of an if without braces. An empty result is the sign that no hive was made.
#define NEED_HIVE(var, name, prefix, reg)                                                          \
  Bytes var;                                                                                       \
  do {                                                                                             \
    std::string why_;                                                                              \
    bool skip_ = false;                                                                            \
    var = hivetest::make_hive(name, prefix, reg, &why_, &skip_);                                   \
    DUPLORA_NEED(!var.empty(), why_, skip_);                                                       \
  } while (0)

// A hive image opened for the scope; `extra` bytes of room after it.
struct Open {
  // The image belongs to this object and `h` works directly on its memory, so the vector must not
  // be resized once the constructor is done. Since it is a copy, edits do not reach the hive
  // passed in.
  Bytes bytes;
  hive_image *h = nullptr;
  explicit Open(const Bytes &b, uint32_t extra = 0) : bytes(b) {
    // The room is added before opening, because a resize may move the buffer. hive_open_ex then
    // gets two sizes: the length of the hive itself and the capacity it may grow to, which are
    // equal when `extra` is 0.
    bytes.resize(b.size() + extra);
    h = hive_open_ex(bytes.data(), static_cast<uint32_t>(b.size()),
                     static_cast<uint32_t>(bytes.size()));
  }
  ~Open() {
    if (h)
      hive_close(h);
  }
  // Cuts off the room that is still unused: h->length covers the hive plus the bins added by
  // hive_add_bin, so hivex gets a file that ends where its last bin does.
  Bytes image() const { return Bytes(bytes.begin(), bytes.begin() + h->length); }
};

// Gives the raw data bytes, not decoded text, so a string value would come back in its stored
// encoding. The 70000 byte buffer holds the largest value read through here, the 40000 bytes of
// the big data test.
std::string value_text(hive_image *h, const char *key, const char *name) {
  std::vector<uint8_t> buf(70000);
  uint32_t type = 0, len = 0;
  if (!hive_get_value(h, key, name, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, &type,
                      &len))
    return "<missing>";
  return std::string(reinterpret_cast<char *>(buf.data()), len);
}

// The registry path that the hive's root stands for: [HKEY_LOCAL_MACHINE\SYSTEM\Big] in the reg
// text is found as "\Big" in the hive.
const std::string kPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM";
const std::string kRoot = ""; // hivexregedit exports key names from the root: "\\Select"

class HiveEngine : public ::testing::Test {
protected:
  // As a fixture member it is built before the test body runs and destroyed after it, so it
  // outlives each Open in the body, including the hive_close in that destructor.
  voltest::HostScope host;
};

// The checksum is the XOR of the dwords before offset 0x1FC, except that 0 is stored as 1 and
// 0xFFFFFFFF as 0xFFFFFFFE. The third case shows that other results are stored as they are.
TEST_F(HiveEngine, ChecksumKeepsItsTwoReservedResults) {
  struct Case {
    uint32_t xor_wanted, stored;
  } cases[] = {{0, 1}, {0xFFFFFFFF, 0xFFFFFFFE}, {0x12345678, 0x12345678}};
  for (const auto &c : cases) {
    Bytes base(512, 0);
    std::memcpy(base.data(), "regf", 4);
    // 0x66676572 is "regf" read as a little-endian dword. The rest of the block is zero, so the
    // XOR is 0x66676572 ^ x, which is the wanted value; for a wanted 0, x is 0x66676572 itself.
    uint32_t x = 0x66676572 ^ c.xor_wanted; // makes the XOR of all dwords the wanted value
    std::memcpy(base.data() + 8, &x, 4);
    EXPECT_EQ(hive_base_checksum(base.data()), c.stored);
    // The helper has to agree on the reserved results too, because the repair test below uses it
    // as its reference.
    EXPECT_EQ(hivetest::checksum_of(base), c.stored);
  }
  NEED_HIVE(hive, "sum", kPrefix, hivetest::system_reg());
  uint32_t stored;
  std::memcpy(&stored, hive.data() + 0x1FC, 4);
  EXPECT_EQ(hive_base_checksum(hive.data()), stored); // as hivex wrote it
}

TEST_F(HiveEngine, RepairEqualisesSequenceNumbersOnlyWhenTheyDiffer) {
  NEED_HIVE(hive, "repair", kPrefix, hivetest::system_reg());
  Bytes b = hive;
  // With equal sequence numbers the answer is 0 and, as the next comparison shows, not one byte
  // changes.
  EXPECT_EQ(hive_repair_base_block(b.data(), static_cast<uint32_t>(b.size())), 0);
  EXPECT_EQ(b, hive);
  // The two numbers at offsets 4 and 8 differ after a write that was not finished. The repair
  // brings the second, 7, up to the first, so both read 9 afterwards.
  uint32_t seq1 = 9, seq2 = 7;
  std::memcpy(b.data() + 4, &seq1, 4);
  std::memcpy(b.data() + 8, &seq2, 4);
  EXPECT_EQ(hive_base_block_clean(b.data(), static_cast<uint32_t>(b.size())), 0);
  EXPECT_EQ(hive_repair_base_block(b.data(), static_cast<uint32_t>(b.size())), 1);
  uint32_t a, c, sum;
  std::memcpy(&a, b.data() + 4, 4);
  std::memcpy(&c, b.data() + 8, 4);
  std::memcpy(&sum, b.data() + 0x1FC, 4);
  EXPECT_EQ(a, 9u);
  EXPECT_EQ(c, 9u);
  EXPECT_EQ(sum, hivetest::checksum_of(b));
  // The base block fields end at byte 512 with the checksum, so a buffer of 511 bytes is refused
  // with 0.
  EXPECT_EQ(hive_repair_base_block(b.data(), 511), 0);
}

TEST_F(HiveEngine, LookupFormsReachTheSameKey) {
  NEED_HIVE(hive, "lookup", kPrefix, hivetest::system_reg());
  Open o(hive);
  ASSERT_NE(o.h->root, 0);
  // Start cell 0 with a path that begins with a backslash means a search from the root. The result
  // is the key's offset in the image, and 0 stands for not found.
  uint32_t key = hive_lookup(o.h, 0, "\\ControlSet001\\Services\\disk", 0, 0);
  ASSERT_NE(key, 0u);
  // Covers a trailing backslash, other letter case, "." and ".." elements. A ".." at the root
  // stays at the root, so "\..\..\ControlSet001" is the same as "\ControlSet001".
  for (const char *path :
       {"\\ControlSet001\\Services\\disk\\", "\\controlset001\\SERVICES\\Disk",
        "\\ControlSet001\\.\\Services\\disk", "\\ControlSet001\\Services\\Tcpip\\..\\disk",
        "\\..\\..\\ControlSet001\\Services\\disk",
        "\\ControlSet002\\..\\ControlSet001\\Services\\disk"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(hive_lookup(o.h, 0, path, 0, 0), key);
  }
  uint32_t services = hive_lookup(o.h, 0, "\\ControlSet001\\Services", 0, 0);
  // Here the search starts at the given key, and the path has no leading backslash.
  EXPECT_EQ(hive_lookup(o.h, services, "disk", 0, 1), key);
  EXPECT_EQ(hive_lookup(o.h, 0, "\\ControlSet001\\Services\\nothere", 0, 0), 0u);
  EXPECT_EQ(hive_lookup(o.h, 0, "\\", 0, 0), static_cast<uint32_t>(o.h->root));
  // Value mode; "\\" inside an element is one backslash of the value's name.
  uint32_t mounted = hive_lookup(o.h, 0, "\\MountedDevices", 0, 0);
  // The C++ literal stands for \\DosDevices\\C: with doubled backslashes, which the lookup reads
  // as the name \DosDevices\C:. hive_find_value takes the name as it is, without that escaping,
  // and ignores case, so both must give the same value cell.
  uint32_t v = hive_lookup(o.h, mounted, "\\\\DosDevices\\\\C:", 1, 1);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(v, hive_find_value(o.h, mounted, "\\dosdevices\\c:"));
  EXPECT_EQ(hive_lookup(o.h, mounted, "\\\\DosDevices\\\\C:", 0, 1), 0u); // not a key
}

TEST_F(HiveEngine, ReadsValuesWithinTheCallersCapacity) {
  NEED_HIVE(hive, "read", kPrefix, hivetest::system_reg());
  Open o(hive);
  uint32_t dword = 0, type = 0, len = 0;
  uint8_t buf[64];
  ASSERT_EQ(hive_get_value(o.h, "\\Select", "LastKnownGood", buf, sizeof buf, &dword, &type, &len),
            1);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(dword, 2u);
  ASSERT_EQ(hive_get_value(o.h, "\\MountedDevices", "\\DosDevices\\D:", buf, sizeof buf, &dword,
                           &type, &len),
            1);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(type, kRegBinary);
  // A buffer too small: nothing copied past it, the size needed answered.
  uint8_t small[16];
  std::memset(small, 0xEE, sizeof small);
  len = 0;
  // The capacity passed is 8 although the buffer has 16 bytes, so the other 8 act as guard bytes.
  // The loop below checks all 16: when the 24 bytes of data do not fit, not even a first part is
  // copied.
  EXPECT_EQ(
      hive_get_value(o.h, "\\MountedDevices", "\\DosDevices\\C:", small, 8, nullptr, &type, &len),
      0);
  EXPECT_EQ(len, 24u);
  for (uint8_t b : small)
    EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(hive_get_value(o.h, "\\Select", "Nope", buf, sizeof buf, nullptr, &type, &len), 0);
  EXPECT_EQ(hive_get_value(o.h, "\\ControlSet001", "Start", buf, sizeof buf, nullptr, &type, &len),
            0);
  char name[64];
  uint32_t name_len = 0, subkeys = 0, values = 0;
  // Subkeys are counted from 1, so 3 is the third name. With four services, 5 is past the end and
  // gives 0, which is how callers find the end of the list.
  ASSERT_EQ(hive_enum_key(o.h, "\\ControlSet001\\Services", 3, name, sizeof name, &name_len,
                          &subkeys, &values),
            1);
  EXPECT_STREQ(name, "Tcpip"); // in stored order: DiffLedger, disk, Tcpip, volguard
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(name_len, 5u);
  EXPECT_EQ(hive_enum_key(o.h, "\\ControlSet001\\Services", 5, name, sizeof name, &name_len,
                          &subkeys, &values),
            0);
}

TEST_F(HiveEngine, SetValueChangesExactlyThatValue) {
  NEED_HIVE(hive, "set", kPrefix, hivetest::system_reg());
  std::map<std::string, std::string> before, after;
  ASSERT_TRUE(hivetest::export_hive(hive, &before));
  Open o(hive);
  // The path ends in a backslash and the value is named "label", though it is stored as "Label".
  // Both must still reach it, and the export must keep the stored spelling.
  const char *key = "\\ControlSet001\\Services\\volguard\\Parameters\\";
  std::string text = "a label that is longer than before";
  // A string is handed over as 8-bit characters with its ending zero counted, here 34 + 1 = 35
  // bytes. The export is then compared with the wide form of the text.
  ASSERT_EQ(hive_set_value(o.h, key, "label", kRegSz, text.c_str(),
                           static_cast<uint32_t>(text.size() + 1)),
            1);
  // Same length REG_DWORD, kept inline.
  uint32_t three = 3;
  ASSERT_EQ(hive_set_value(o.h, "\\ControlSet002\\Services\\Tcpip", "Start", kRegDword, &three, 4),
            1);
  Bytes edited = o.image();
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(edited, &after, &out)) << out;
  EXPECT_TRUE(hivetest::hivexsh_clean(edited, &out)) << out;
  auto changed = hivetest::changed_keys(before, after);
  // Exactly the two edited keys differ, so no neighbour was damaged when the longer label had to
  // find a place.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_NE(
      after[kRoot + "\\ControlSet001\\Services\\volguard\\Parameters"].find(hivetest::export_line(
          "Label", kRegSz, hivetest::wide("a label that is longer than before"))),
      std::string::npos)
      << after[kRoot + "\\ControlSet001\\Services\\volguard\\Parameters"];
  EXPECT_NE(after[kRoot + "\\ControlSet002\\Services\\Tcpip"].find("dword:00000003"),
            std::string::npos);
  // The base block is untouched by the edit.
  EXPECT_TRUE(std::equal(hive.begin(), hive.begin() + 4096, edited.begin()));
  // A missing value is not created.
  EXPECT_EQ(hive_set_value(o.h, key, "NewOne", kRegBinary, "x", 1), 0);
}

TEST_F(HiveEngine, DataThatCannotFindRoomLeavesTheHiveAlone) {
  NEED_HIVE(hive, "full", kPrefix, hivetest::system_reg());
  // Opened without extra room, so the capacity equals the length and 3 MiB of data have nowhere to
  // go. The image must then match byte for byte, which means that the old data may not be given up
  // before the new data has a place.
  Open o(hive);
  Bytes huge(3 * 1024 * 1024, 0x42);
  EXPECT_EQ(hive_set_value(o.h, "\\ControlSet001\\Services\\volguard\\Parameters",
                           "ProtectorConfig", kRegBinary, huge.data(),
                           static_cast<uint32_t>(huge.size())),
            0);
  EXPECT_EQ(o.image(), hive);
}

TEST_F(HiveEngine, BigDataValuesAreReadAndWrittenAsSegments) {
  // Room to grow: a large filler value made by hivex and removed again leaves free cells.
  std::string reg = hivetest::system_reg();
  Bytes big(40000);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<uint8_t>(i * 7 + 1);
  reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Big]\r\n\"Filler\"=" + hivetest::reg_hex(Bytes(120000, 1)) +
         "\r\n\"Data\"=" + hivetest::reg_hex(Bytes(20000, 9)) + "\r\n\r\n";
  // "=-" removes a value in reg syntax. This section has to follow the one that creates Filler,
  // and the space it frees is what the 40000 bytes go into, since the hive is opened without extra
  // room.
  reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Big]\r\n\"Filler\"=-\r\n\r\n";
  NEED_HIVE(hive, "bigdata", kPrefix, reg);
  Open o(hive);
  EXPECT_EQ(value_text(o.h, "\\Big", "Data"), std::string(20000, '\x09'));
  ASSERT_EQ(hive_set_value(o.h, "\\Big", "Data", kRegBinary, big.data(),
                           static_cast<uint32_t>(big.size())),
            1);
  // Stored as a "db" record.
  uint32_t v = hive_lookup(o.h, 0, "\\Big\\Data", 1, 0);
  ASSERT_NE(v, 0u);
  uint32_t ref;
  // `v` is the offset of the value's cell in the image: 4 bytes of cell size, then the record,
  // whose data offset is at 8. That offset counts from the first bin at 4096, and the data cell
  // starts with its own 4 byte size, hence 4096 + ref + 4.
  std::memcpy(&ref, o.bytes.data() + v + 4 + 8, 4);
  EXPECT_EQ(std::memcmp(o.bytes.data() + 4096 + ref + 4, "db", 2), 0);
  EXPECT_EQ(value_text(o.h, "\\Big", "Data"), std::string(big.begin(), big.end()));
  std::map<std::string, std::string> after;
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(o.image(), &after, &out)) << out;
  // Compares the whole section of the key and not just one line, so a leftover Filler would fail
  // it too.
  EXPECT_TRUE(after[kRoot + "\\Big"] == hivetest::export_line("Data", kRegBinary, big) + "\n");
  EXPECT_TRUE(hivetest::hivexsh_clean(o.image(), &out)) << out;
  // Back to a small value: the segments are freed.
  ASSERT_EQ(hive_set_value(o.h, "\\Big", "Data", kRegBinary, "abc", 3), 1);
  EXPECT_EQ(value_text(o.h, "\\Big", "Data"), "abc");
  ASSERT_TRUE(hivetest::export_hive(o.image(), &after, &out)) << out;
}

TEST_F(HiveEngine, FreedCellsMergeWithFreeNeighbours) {
  NEED_HIVE(hive, "merge", kPrefix, hivetest::system_reg());
  // One page of room lets exactly one bin be added. It is empty, so the cell sizes below can be
  // worked out to the byte.
  Open o(hive, 4096);
  ASSERT_EQ(hive_add_bin(o.h), 1);
  uint32_t bin = o.h->length - 4096;
  EXPECT_EQ(hive_bin_of(o.h, bin + 100), bin);
  // A cell takes the requested bytes plus 4 for its size, rounded up to a multiple of 8: 100
  // becomes 104, 200 becomes 208 and 300 becomes 304. The first cell starts right after the 32
  // byte header of the bin.
  uint32_t a = hive_alloc_cell(o.h, bin + 32, 100);
  uint32_t b = hive_alloc_cell(o.h, bin + 32, 200);
  uint32_t c = hive_alloc_cell(o.h, bin + 32, 300);
  ASSERT_EQ(a, bin + 32);
  ASSERT_EQ(b, a + 104);
  ASSERT_EQ(c, b + 208);
  // The answer is the size of the free cell that results. Nothing joins here: the bin's header
  // lies before this cell and `b`, still in use, lies after it.
  EXPECT_EQ(hive_free_cell(o.h, a), 104u);
  // 4096 - 32 - 104 - 208 - 304 leaves a free tail of 3448 bytes, so the joined cell has 3752.
  // Freeing `b` then closes the gap: 104 + 208 + 3752 = 4064, the whole bin without its header.
  EXPECT_EQ(hive_free_cell(o.h, c), 304u + (4096 - 32 - 104 - 208 - 304)); // with the tail
  EXPECT_EQ(hive_free_cell(o.h, b), 4096u - 32);                           // all three joined
  EXPECT_EQ(hive_free_cell(o.h, b), 0u);                                   // not allocated any more
  std::map<std::string, std::string> keys;
  std::string out;
  EXPECT_TRUE(hivetest::export_hive(o.image(), &keys, &out)) << out;
  EXPECT_TRUE(hivetest::hivexsh_clean(o.image(), &out)) << out;
  // The bin is entirely free at this point, so it is the flag and not a lack of space that makes
  // the allocation fail.
  o.h->flags |= kHiveReadOnly;
  EXPECT_EQ(hive_alloc_cell(o.h, 0, 8), 0u);
}

TEST_F(HiveEngine, DeletesOneValueOrAll) {
  NEED_HIVE(hive, "delete", kPrefix, hivetest::system_reg());
  std::map<std::string, std::string> before, after;
  ASSERT_TRUE(hivetest::export_hive(hive, &before));
  Open o(hive);
  const char *key = "\\ControlSet001\\Services\\volguard\\Parameters";
  ASSERT_EQ(hive_delete_values(o.h, key, "Enabled"), 1);
  // Deleting a named value that is gone fails, while deleting all values of a key that has none
  // succeeds; a missing key fails in either form.
  EXPECT_EQ(hive_delete_values(o.h, key, "Enabled"), 0);
  ASSERT_EQ(hive_delete_values(o.h, "\\MountedDevices", nullptr), 1);
  EXPECT_EQ(hive_delete_values(o.h, "\\MountedDevices", nullptr), 1); // nothing left: done
  EXPECT_EQ(hive_delete_values(o.h, "\\Nope", nullptr), 0);
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(o.image(), &after, &out)) << out;
  EXPECT_TRUE(hivetest::hivexsh_clean(o.image(), &out)) << out;
  // The exports are compared before the after[...] reads below, because operator[] on a map adds
  // an empty entry for a key that it lacks.
  auto changed = hivetest::changed_keys(before, after);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(after[kRoot + "\\MountedDevices"], "");
  std::string params = after[kRoot + "\\ControlSet001\\Services\\volguard\\Parameters"];
  EXPECT_EQ(params.find("Enabled"), std::string::npos);
  EXPECT_NE(params.find("Label"), std::string::npos);
  EXPECT_NE(params.find("ProtectorConfig"), std::string::npos);
}

TEST_F(HiveEngine, CreatesAndRemovesKeysAndValues) {
  NEED_HIVE(hive, "create", kPrefix, hivetest::system_reg());
  std::map<std::string, std::string> before, after;
  ASSERT_TRUE(hivetest::export_hive(hive, &before));
  Open o(hive, 3 * 4096);
  ASSERT_EQ(hive_add_bin(o.h), 1);
  ASSERT_EQ(hive_add_bin(o.h), 1);
  // The names are added out of order and in mixed case, so each one has to be sorted into the list
  // instead of appended to it.
  for (const char *n : {"Beta", "alpha", "Zulu"})
    ASSERT_NE(hive_create_key(o.h, "\\ControlSet001\\Services", n), 0u) << n;
  EXPECT_EQ(hive_create_key(o.h, "\\ControlSet001\\Services", "ALPHA"), 0u);
  ASSERT_NE(hive_create_key(o.h, "\\ControlSet001\\Services\\Beta", "Inner"), 0u);
  ASSERT_NE(hive_create_value(o.h, "\\ControlSet001\\Services\\Beta", "Start", kRegDword), 0u);
  // "@" names the key's default value, which has an empty name.
  ASSERT_NE(hive_create_value(o.h, "\\ControlSet001\\Services\\Beta", "@", kRegSz), 0u);
  EXPECT_EQ(hive_create_value(o.h, "\\ControlSet001\\Services\\Beta", "start", kRegDword), 0u);
  uint32_t two = 2;
  // hive_set_value does not create values, so each value is first made by hive_create_value and
  // then given its data.
  ASSERT_EQ(hive_set_value(o.h, "\\ControlSet001\\Services\\Beta", "Start", kRegDword, &two, 4), 1);
  ASSERT_EQ(hive_set_value(o.h, "\\ControlSet001\\Services\\Beta", "@", kRegSz, "hi", 3), 1);
  char name[32];
  uint32_t nl, sk, vc;
  std::vector<std::string> order;
  // The enumeration ends by returning 0 for the first number past the last subkey.
  for (uint32_t n = 1;
       hive_enum_key(o.h, "\\ControlSet001\\Services", n, name, sizeof name, &nl, &sk, &vc); ++n)
    order.push_back(name);
  // The order ignores case. By plain byte values "Zulu" would come before "alpha" and "disk".
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "Beta", "DiffLedger", "disk", "Tcpip",
                                             "volguard", "Zulu"}));
  char path[2048];
  ASSERT_EQ(hive_key_path(o.h, hive_lookup(o.h, 0, "\\ControlSet001\\Services\\Beta\\Inner", 0, 0),
                          path, sizeof path),
            1);
  EXPECT_STREQ(path, "\\ControlSet001\\Services\\Beta\\Inner");
  char text[4097];
  uint32_t type, len;
  ASSERT_EQ(hive_enum_value_text(o.h, "\\ControlSet001\\Services\\Beta", 1, name, sizeof name,
                                 &type, &len, text, sizeof text),
            1);
  EXPECT_STREQ(text, "0x00000002(2)");
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(o.image(), &after, &out)) << out;
  EXPECT_TRUE(hivetest::hivexsh_clean(o.image(), &out)) << out;
  std::string beta = after[kRoot + "\\ControlSet001\\Services\\Beta"];
  EXPECT_NE(beta.find("\"Start\"=dword:00000002"), std::string::npos) << beta;
  // The first three characters of the expected line are dropped, so the match rests on the type
  // and data and not on how the name of the default value is written.
  EXPECT_NE(beta.find(hivetest::export_line("", kRegSz, hivetest::wide("hi")).substr(3)),
            std::string::npos)
      << beta;
  EXPECT_TRUE(after.count(kRoot + "\\ControlSet001\\Services\\Beta\\Inner"));
  // Removing them gives the hive's first content back.
  for (const char *n : {"Beta", "alpha", "Zulu"})
    ASSERT_EQ(hive_delete_key(o.h, "\\ControlSet001\\Services", n), 1) << n;
  ASSERT_TRUE(hivetest::export_hive(o.image(), &after, &out)) << out;
  // This compares the exported content and not the bytes: the image stays two bins longer than the
  // hive it came from.
  EXPECT_TRUE(hivetest::changed_keys(before, after).empty());
}

TEST_F(HiveEngine, IndexRootListsReachEverySubkey) {
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n";
  // The names run from Key100 to Key139, all with three digits, so their sorted order is also
  // their numeric order. The value is padded to eight hex digits: i = 10 gives 0000000a and i = 39
  // gives 00000027.
  for (int i = 0; i < 40; ++i)
    reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Many\\Key" + std::to_string(100 + i) +
           "]\r\n\"N\"=dword:" + "000000" + (i < 16 ? "0" : "") +
           [&] {
             char b[4];
             std::snprintf(b, sizeof b, "%x", i);
             return std::string(b);
           }() +
           "\r\n\r\n";
  NEED_HIVE(hive, "ri", kPrefix, reg);
  Open o(hive, 4096);
  ASSERT_EQ(hive_add_bin(o.h), 1);
  // The key's one leaf list split into two under an index root, as Windows does for big keys.
  ASSERT_TRUE(hivetest::split_into_index_root(o.h, "\\Many"));
  std::map<std::string, std::string> keys;
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(o.image(), &keys, &out)) << out; // hivex reads it as well
  EXPECT_TRUE(keys.count(kRoot + "\\Many\\Key139"));
  char name[32];
  uint32_t nl, sk, vc;
  for (uint32_t n = 1; n <= 40; ++n) {
    ASSERT_EQ(hive_enum_key(o.h, "\\Many", n, name, sizeof name, &nl, &sk, &vc), 1) << n;
    // Enumeration counts from 1 across both leaf lists: n = 1 is Key100 and n = 40 is Key139, with
    // no gap or repeat where one list ends and the next begins.
    EXPECT_EQ(std::string(name), "Key" + std::to_string(99 + n));
    EXPECT_NE(hive_lookup(o.h, 0, ("\\Many\\key" + std::to_string(99 + n)).c_str(), 0, 0), 0u);
  }
  EXPECT_EQ(hive_enum_key(o.h, "\\Many", 41, name, sizeof name, &nl, &sk, &vc), 0);
  // Keys added and removed under the index root keep hivex content.
  ASSERT_NE(hive_create_key(o.h, "\\Many", "Key1000"), 0u);
  ASSERT_EQ(hive_delete_key(o.h, "\\Many", "Key100"), 1);
  ASSERT_TRUE(hivetest::export_hive(o.image(), &keys, &out)) << out;
  EXPECT_TRUE(keys.count(kRoot + "\\Many\\Key1000"));
  EXPECT_FALSE(keys.count(kRoot + "\\Many\\Key100"));
}

TEST_F(HiveEngine, SoftwareLikeHiveWithWideNames) {
  const std::string k = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n";
  reg += k + "]\r\n\"ProductName\"=\"Windows 10 Pro\"\r\n\"CurrentBuild\"=\"19045\"\r\n"
             "\"InstallDate\"=dword:5f000000\r\n\r\n";
  // A key whose name is not ASCII is stored in UTF-16.
  reg += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\"
         "\xCE\xA9"
         "mega]\r\n\"Path\"=\"C:\\\\x\"\r\n\r\n";
  reg += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Zeta]\r\n\"Path\"=\"C:\\\\z\"\r\n\r\n";
  NEED_HIVE(hive, "software", "HKEY_LOCAL_MACHINE\\SOFTWARE", reg);
  std::map<std::string, std::string> before, after;
  ASSERT_TRUE(hivetest::export_hive(hive, &before));
  Open o(hive);
  char name[64];
  uint32_t nl, sk, vc;
  ASSERT_EQ(hive_enum_key(o.h, "\\Vendor", 2, name, sizeof name, &nl, &sk, &vc), 1);
  EXPECT_STREQ(name, "\xCE\xA9"
                     "mega");
  // The length counts the bytes as stored in the hive, not those of the UTF-8 name handed back,
  // which has six.
  EXPECT_EQ(nl, 10u); // five UTF-16 units
  EXPECT_EQ(hive_lookup(o.h, 0, "\\Vendor\\zeta", 0, 0) != 0, true);
  const char *cv = "\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_EQ(hive_set_value(o.h, cv, "CurrentBuild", kRegSz, "22631", 6), 1);
  std::string out;
  ASSERT_TRUE(hivetest::export_hive(o.image(), &after, &out)) << out;
  // Only the edited key differs, so the key with the wide name came through the edit unchanged.
  EXPECT_EQ(hivetest::changed_keys(before, after),
            std::vector<std::string>{"\\Microsoft\\Windows NT\\CurrentVersion"});
  EXPECT_NE(after["\\Microsoft\\Windows NT\\CurrentVersion"].find(
                hivetest::export_line("CurrentBuild", kRegSz, hivetest::wide("22631"))),
            std::string::npos);
}

uint32_t get32(const Bytes &b, uint32_t at) { return plat::le32(b.data() + at); }
void put32(Bytes &b, uint32_t at, uint32_t v) { plat::put_le32(b.data() + at, v); }

// The offset of entry `index` of a key's one leaf list (lf or lh).
uint32_t leaf_entry(const Open &o, uint32_t key, uint32_t index) {
  // `key` is an offset in the image. Past its 4 byte cell size, the field at 0x1C holds the list's
  // offset from the first bin at 4096. In the list come 4 bytes of cell size, 4 of signature and
  // count, then 8 per entry, counted from 0: entry 2 is 24 bytes into the list's cell.
  return 4096 + get32(o.bytes, key + 4 + 0x1C) + 4 + 4 + 8 * index;
}

// Lays a well-formed key node ("Zzz") 8 bytes into the free cell that the allocator would hand
// out first for `need` bytes near `hint`, and points entry `index` of `key`'s leaf list at it:
// a subkey entry that names no cell of the hive, but looks like a key.
bool plant_key_in_free_cell(Open &o, uint32_t key, uint32_t index, uint32_t hint, uint32_t need) {
  uint32_t free = hive_find_free_cell_in_bin(o.h, hive_bin_of(o.h, hint), need);
  if (!free)
    return false;
  // Starting 8 bytes in leaves the size field of the free cell alone. The cell therefore still
  // counts as free, and a later allocation there overwrites the planted key while the list points
  // at it. The cell must have at least 8 + 88 bytes.
  uint32_t fake = free + 8;
  // A negative size marks a cell in use. The node needs 4 + 0x4C + 3 = 83 bytes for size field,
  // fixed part and name, which rounds up to 88.
  put32(o.bytes, fake, static_cast<uint32_t>(-88));
  std::memcpy(o.bytes.data() + fake + 4, "nk\x20\x00", 4); // a compressed name
  // Writes the name length 3 and a class length of 0 at 0x48, followed by the name itself at 0x4C.
  std::memcpy(o.bytes.data() + fake + 4 + 0x48, "\x03\x00\x00\x00Zzz", 7);
  put32(o.bytes, leaf_entry(o, key, index), fake - 4096);
  return true;
}

// Damaged hives that once crashed the editor or left it half-done, one case each: the damage,
// and the edit that met it.
struct DamageCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *id;
  // Answers false when the damage could not be placed; the test then fails instead of running the
  // edit on a whole hive.
  bool (*damage)(Open &);
  // Answers 0 when the edit is refused. The int results of the engine are cast so that all cases
  // share this type.
  uint32_t (*edit)(hive_image *);
};

const char *const kServices = "\\ControlSet001\\Services";
const char *const kParams = "\\ControlSet001\\Services\\volguard\\Parameters";

const DamageCase kDamageCases[] = {
    // The new key's cell is taken from under a listed "subkey" (MountedDevices' entry).
    {"NewKeyOverListedSubkey",
     [](Open &o) {
       uint32_t root = static_cast<uint32_t>(o.h->root);
       // 88 is the cell size of a key with a three letter name, as both "Aaa" here and "New" in
       // the next case have, so the search finds the cell that the new key would take.
       return plant_key_in_free_cell(o, root, 2, root, 88);
     },
     [](hive_image *h) { return hive_create_key(h, "\\", "Aaa"); }},
    // The same under the last entry (Select's), which the sorting of the new name reads.
    {"NewKeySortedAgainstOverwrittenSubkey",
     [](Open &o) {
       uint32_t root = static_cast<uint32_t>(o.h->root);
       return plant_key_in_free_cell(o, root, 3, root, 88);
     },
     [](hive_image *h) { return hive_create_key(h, "\\", "New"); }},
    // The shorter leaf list of a deletion is written over a listed "subkey".
    {"ShorterLeafOverListedSubkey",
     [](Open &o) {
       uint32_t key = hive_lookup(o.h, 0, kServices, 0, 0);
       uint32_t leaf = 4096 + get32(o.bytes, key + 4 + 0x1C);
       // With "Empty" added by the test, Services has five subkeys and volguard is entry 4. The
       // list left after the deletion has four entries: 4 bytes of cell size, 8 * 4 for the
       // entries and 4 of list header make 40.
       return plant_key_in_free_cell(o, key, 4, leaf, 4 + 8 * 4 + 4); // volguard's entry
     },
     [](hive_image *h) { return static_cast<uint32_t>(hive_delete_key(h, kServices, "Empty")); }},
    // A value's data is the value's own cell: freeing the data frees the value.
    {"ValueDataIsItsOwnCell",
     [](Open &o) {
       return hivetest::point_value_data(
           o.h, kParams, "Label",
           hive_find_value(o.h, hive_lookup(o.h, 0, kParams, 0, 0), "Label"));
     },
     [](hive_image *h) {
       return static_cast<uint32_t>(
           hive_set_value(h, kParams, "Label", kRegSz, "a much longer label", 20));
     }},
    // A value's data lies over another key, which the deletion frees before it unlinks.
    {"ValueDataOverAnotherKey",
     [](Open &o) {
       return hivetest::point_value_data(o.h, "\\ControlSet001\\Services\\DiffLedger",
                                         "BrevaneDriver_Info",
                                         hive_lookup(o.h, 0, "\\Select", 0, 0));
     },
     [](hive_image *h) {
       return static_cast<uint32_t>(hive_delete_key(h, "\\", "ControlSet001"));
     }},
    // A subkey names another parent: its unlinking fails after its values went.
    {"SubkeyNamesAnotherParent",
     [](Open &o) {
       uint32_t tcpip = hive_lookup(o.h, 0, "\\ControlSet001\\Services\\Tcpip", 0, 0);
       if (!tcpip)
         return false;
       // The parent field at 0x10 holds an offset from the first bin, while h->root is an offset
       // in the image, hence the 4096 taken off.
       put32(o.bytes, tcpip + 4 + 0x10, static_cast<uint32_t>(o.h->root) - 4096);
       return true;
     },
     [](hive_image *h) {
       return static_cast<uint32_t>(hive_delete_key(h, "\\", "ControlSet001"));
     }},
};

class DamagedHive : public ::testing::TestWithParam<DamageCase> {
protected:
  voltest::HostScope host;
};

// The check finds the damage, the edit is refused and the image stays as it was; the same edit
// on the undamaged hive succeeds and keeps it whole, so it is the damage that is refused.
TEST_P(DamagedHive, IsRefusedUnchanged) {
  std::string reg = hivetest::system_reg();
  // Gives the deletion case a key without values or subkeys. It also shifts the entry numbers, and
  // that case counts on this.
  reg += "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Empty]\r\n\r\n";
  NEED_HIVE(hive, "refused", kPrefix, reg);
  {
    // Open works on its own copy, so the edit made here does not touch the `hive` that is damaged
    // below.
    Open intact(hive);
    EXPECT_EQ(hive_check(intact.h), 1);
    EXPECT_NE(GetParam().edit(intact.h), 0u);
    EXPECT_EQ(hive_check(intact.h), 1);
  }
  Open o(hive);
  ASSERT_TRUE(GetParam().damage(o));
  // Taken after the damage and before the edit, so the last comparison catches any byte that the
  // check or the refused edit wrote.
  Bytes damaged = o.image();
  EXPECT_EQ(hive_check(o.h), 0);
  EXPECT_EQ(GetParam().edit(o.h), 0u);
  EXPECT_EQ(o.image(), damaged);
}

INSTANTIATE_TEST_SUITE_P(HiveEngine, DamagedHive, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.id); });

TEST_F(HiveEngine, DamagedImagesFailWithoutReadingOutside) {
  NEED_HIVE(hive, "damage", kPrefix, hivetest::system_reg());
  {
    Bytes b = hive;
    std::memcpy(b.data(), "xxxx", 4);
    Open o(b);
    // A bad signature still gives a usable handle, but its root is 0 and lookups in it find
    // nothing.
    EXPECT_EQ(o.h->root, 0);
    EXPECT_EQ(hive_lookup(o.h, 0, "\\Select", 0, 0), 0u);
  }
  {
    // A cell of length 0: the bin walk stops there, nothing hangs.
    Bytes b = hive;
    std::memset(b.data() + 4096 + 32, 0, 4);
    Open o(b);
    EXPECT_GE(o.h->hbin_count, 1);
    EXPECT_EQ(hive_lookup(o.h, 0, "\\Select", 0, 0), 0u); // the root cell is gone
  }
  {
    Bytes b = hive;
    // The root cell's offset at 0x24 now points far past the end. Adding the 4096 of the base
    // block gives 0x80000FF0, which no longer fits a signed 32-bit number, so the range check has
    // to cope with that as well.
    uint32_t far = 0x7FFFFFF0;
    std::memcpy(b.data() + 0x24, &far, 4);
    Open o(b);
    EXPECT_EQ(o.h->root, 0);
  }
  // Random damage anywhere in the bins: every operation answers, nothing reads outside.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    Bytes b = hive;
    for (int k = 0; k < 8; ++k)
      b[4096 + rng() % (b.size() - 4096)] = static_cast<uint8_t>(rng());
    Open o(b);
    uint8_t buf[256];
    uint32_t t, l, d;
    // The results are ignored, since damage may or may not hit what a call needs. Reads come
    // first, then edits, and the enumeration last, so it also walks what the edits left behind.
    hive_get_value(o.h, "\\Select", "Current", buf, sizeof buf, &d, &t, &l);
    hive_get_value(o.h, "\\MountedDevices", "\\DosDevices\\C:", buf, sizeof buf, &d, &t, &l);
    // The 26 letters are passed without their ending zero, so the engine may not count on finding
    // one.
    hive_set_value(o.h, "\\ControlSet001\\Services\\volguard\\Parameters", "Label", kRegSz,
                   "abcdefghijklmnopqrstuvwxyz", 26);
    hive_delete_values(o.h, "\\MountedDevices", nullptr);
    char name[64];
    for (uint32_t n = 1; n < 5; ++n)
      hive_enum_key(o.h, "\\ControlSet001\\Services", n, name, sizeof name, &t, &l, &d);
  }
}

} // namespace
