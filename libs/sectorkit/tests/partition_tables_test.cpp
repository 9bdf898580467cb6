// Partition tables, the extended chain, signatures and GUIDs, disk type and drive layout,
// checked against sfdisk and sgdisk where they can read the same image.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "platform/crc32.h"
#include "platform/guid.h"
#include "sk_test_machine.h"

namespace {

using nlohmann::json;
using sktest::part;
using sktest::read_bytes;
using sktest::TestMachine;
using sktest::write_bytes;

// Checks partition tables, the extended chain, GPT headers, disk type and drive layout on disk
// images, with sfdisk and sgdisk as independent readers of the same image. Each test adds images
// to a TestMachine, activates it and then calls the library by disk number or drive letter. Later
// library calls see what write_bytes or SetPartitionTable changed in the image, which is how tests
// damage a disk in place. walk_chain finds the EBR sectors, layout_block fetches a drive layout in
// two calls and as_layout views the resulting bytes; the GUID helpers bring both sides to the same
// spelling.
std::string guid_text(const SK_GUID &g) {
  plat::Guid p;
  std::memcpy(p.bytes.data(), &g, 16);
  return plat::format_guid(p, true, false);
}

// sfdisk's GUIDs are brought to the upper case that guid_text yields. The cast to unsigned char
// matters because toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The layout as a block of the size the callers allocate.
std::vector<uint8_t> layout_block(int disk, int *count) {
  *count = GetDriveLayoutInfo(disk, nullptr);
  // The first call, with a null buffer, only counts, and the block is sized from that. A count of
  // -1 skips the second call and leaves a block for zero entries. The 0xCD filler lets tests tell
  // a field the library cleared from one it never wrote.
  std::vector<uint8_t> block(SK_DRIVE_LAYOUT_BYTES(*count > 0 ? *count : 0), 0xCD);
  if (*count >= 0)
    *count =
        GetDriveLayoutInfo(disk, reinterpret_cast<SK_DRIVE_LAYOUT_INFORMATION_EX *>(block.data()));
  return block;
}
// The reference points into the vector, so the block has to outlive it and must not be resized
// meanwhile.
const SK_DRIVE_LAYOUT_INFORMATION_EX &as_layout(const std::vector<uint8_t> &block) {
  return *reinterpret_cast<const SK_DRIVE_LAYOUT_INFORMATION_EX *>(block.data());
}

// The EBR sectors of the disk's extended chain, walked as the callers walk it.
std::vector<uint64_t> walk_chain(int disk) {
  std::vector<uint64_t> ebrs;
  uint64_t base = 0, lba = 0;
  // The walk starts at sector 0, and the first step fills in base, which later steps need to
  // resolve their links. A step that returns the sector it was given marks the end. The bound of
  // 64 keeps a looping chain from hanging the test.
  for (int guard = 0; guard < 64; ++guard) {
    uint64_t next = GetNextLogicalPartTableSector(disk, lba, &base);
    if (next == lba)
      break;
    ebrs.push_back(next);
    lba = next;
  }
  return ebrs;
}

TEST(PartitionTable, PrimariesAndLogicalsMatchSfdisk) {
  TestMachine m("sk_pt_mbr");
  const int disk = m.add_image(sktest::mbr_with_logicals());
  ASSERT_GE(disk, 0);
  m.activate();
  // sfdisk lists the three used slots of sector 0 at indexes 0 to 2 and the logical partitions
  // from index 3 on, which is why the EBR loop below reads parts[3 + i].
  const json parts = sktest::sfdisk_json(m.image(disk))["partitiontable"]["partitions"];
  ASSERT_EQ(parts.size(), 6u);

  PART_TABLE_ENTRY table[4];
  int flag = -1;
  ASSERT_EQ(GetPartitionTable(disk, 0, table, &flag), 1);
  EXPECT_EQ(flag, 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].StartLba, parts[i]["start"].get<uint64_t>());
    EXPECT_EQ(table[i].SectorCount, parts[i]["size"].get<uint64_t>());
    // sfdisk gives the type as hex digits without a prefix, hence the explicit base 16.
    EXPECT_EQ(table[i].PartitionType, std::stoul(parts[i]["type"].get<std::string>(), nullptr, 16));
  }
  EXPECT_EQ(table[0].BootFlag, 0x80);
  EXPECT_EQ(table[3].PartitionType, 0);

  // Walking the chain reaches one EBR per logical drive; each one's first entry lies where
  // sfdisk puts the logical partition.
  const auto ebrs = walk_chain(disk);
  ASSERT_EQ(ebrs.size(), 3u);
  for (size_t i = 0; i < ebrs.size(); ++i) {
    SCOPED_TRACE(i);
    PART_TABLE_ENTRY ebr[4];
    ASSERT_EQ(GetPartitionTable(disk, ebrs[i], ebr, &flag), 1);
    EXPECT_EQ(flag, 1);
    // The first entry of an EBR counts its start from that EBR, whereas sfdisk reports absolute
    // sectors, so the EBR's own position is added.
    EXPECT_EQ(ebrs[i] + ebr[0].StartLba, parts[3 + i]["start"].get<uint64_t>());
    EXPECT_EQ(ebr[0].SectorCount, parts[3 + i]["size"].get<uint64_t>());
  }
}

TEST(PartitionTable, ReadsEntriesOfASectorWithoutBootSignature) {
  TestMachine m("sk_pt_nosig");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  std::vector<uint8_t> sector(512, 0);
  // The table starts at byte 446 with 16 bytes per entry; the type is at offset 4 of an entry and
  // the start sector at offset 8, lowest byte first. The second entry's type is therefore at 446 +
  // 16 + 4 = 466.
  sector[446 + 4] = 0x07;
  sector[446 + 8] = 0x3F;
  sector[446 + 16 + 4] = 0x83;
  write_bytes(m.image(disk), 7 * 512, sector);

  PART_TABLE_ENTRY table[4];
  int flag = -1;
  ASSERT_EQ(GetPartitionTable(disk, 7, table, &flag), 1);
  // A missing 55 AA is reported through the flag and is not a failure: the entries are delivered
  // all the same.
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(table[0].PartitionType, 0x07);
  EXPECT_EQ(table[0].StartLba, 0x3Fu);
  EXPECT_EQ(table[1].PartitionType, 0x83);
  EXPECT_EQ(GetPartitionTable(disk, 7, nullptr, &flag), 0);
  // The disk has 1 MiB / 512 = 2048 sectors, so sector 4096 can't be read.
  EXPECT_EQ(GetPartitionTable(disk, 4096, table, &flag), 0) << "past the end";
  EXPECT_EQ(GetPartitionTable(3, 0, table, &flag), 0) << "no such disk";
}

TEST(PartitionTable, SetKeepsEverythingButTheEntriesAndSignature) {
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    TestMachine m("sk_pt_set_" + std::to_string(ss));
    const int disk = m.add_blank(4 << 20, ss);
    m.activate();
    std::vector<uint8_t> before(ss);
    // Since 13 is odd, the pattern repeats only after 256 bytes, so moved data would show. It also
    // puts 0xE7 and 0xF4 at bytes 510 and 511, so a 55 AA found there later was really written by
    // the call.
    for (size_t i = 0; i < ss; ++i)
      before[i] = static_cast<uint8_t>(i * 13 + 1);
    write_bytes(m.image(disk), 3ull * ss, before);

    PART_TABLE_ENTRY table[4] = {};
    table[0].PartitionType = 0x0C;
    table[0].StartLba = 2048;
    table[0].SectorCount = 4096;
    table[2].BootFlag = 0x80;
    table[2].PartitionType = 0x07;
    ASSERT_EQ(SetPartitionTable(disk, 3, table), 1);
    const auto after = read_bytes(m.image(disk), 3ull * ss, ss);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 446, before.begin()));
    // The comparison works because four PART_TABLE_ENTRY structs have the same 64 bytes as the
    // table on disk; padding or reordered fields in the struct would break it.
    EXPECT_EQ(std::memcmp(after.data() + 446, table, 64), 0);
    EXPECT_EQ(after[510], 0x55);
    EXPECT_EQ(after[511], 0xAA);
    // The signature stays at byte 510 for large sectors too. With 512-byte sectors this range is
    // empty; with 4096 it covers the remaining 3584 bytes.
    EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), before.begin() + 512));
    EXPECT_EQ(SetPartitionTable(disk, 3, nullptr), 0);
  }
}

TEST(PartitionTable, SfdiskReadsATableWrittenBySet) {
  TestMachine m("sk_pt_set_sfdisk");
  const int disk = m.add_image(sktest::mbr_with_logicals());
  ASSERT_GE(disk, 0);
  m.activate();
  PART_TABLE_ENTRY table[4];
  ASSERT_EQ(GetPartitionTable(disk, 0, table, nullptr), 1);
  // The type of the second entry changes and the boot flag moves from the first to the second. The
  // container entry goes back as it was read, which keeps the logical drives reachable.
  table[1].PartitionType = 0x0E;
  table[1].BootFlag = 0x80;
  table[0].BootFlag = 0;
  ASSERT_EQ(SetPartitionTable(disk, 0, table), 1);
  const json pt = sktest::sfdisk_json(m.image(disk))["partitiontable"];
  EXPECT_EQ(pt["id"], "0x1234abcd") << "the disk signature stays";
  EXPECT_EQ(pt["partitions"][1]["type"], "e");
  EXPECT_EQ(pt["partitions"][1].value("bootable", false), true);
  EXPECT_EQ(pt["partitions"][0].value("bootable", false), false);
  EXPECT_EQ(pt["partitions"].size(), 6u) << "the logical drives are still reachable";
}

TEST(HiddenFlag, OnlyTypesWithAHiddenTwinChange) {
  struct Case {
    uint8_t type;
    int hide;
    uint8_t expected;
    int result;
  };
  // Hiding adds 0x10 to a type that has a hidden twin (0x07 becomes 0x17) and showing removes it.
  // Asking for the state a type already has succeeds without a change. A type without a twin, such
  // as 0x83 or the containers 0x05 and 0x0F, fails when hidden but succeeds when shown, and a hide
  // value of 2 leaves 0x07 alone and returns 1.
  const Case cases[] = {
      {0x07, 1, 0x17, 1}, {0x0C, 1, 0x1C, 1}, {0x0B, 1, 0x1B, 1}, {0x06, 1, 0x16, 1},
      {0x1C, 0, 0x0C, 1}, {0x17, 0, 0x07, 1}, {0x17, 1, 0x17, 1}, {0x07, 0, 0x07, 1},
      {0x83, 1, 0x83, 0}, {0x83, 0, 0x83, 1}, {0x05, 1, 0x05, 0}, {0x0F, 1, 0x0F, 0},
      {0xEE, 0, 0xEE, 1}, {0x00, 1, 0x00, 0}, {0x87, 0, 0x87, 1}, {0x07, 2, 0x07, 1},
  };
  TestMachine m("sk_hidden");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << " hide " << c.hide);
    std::vector<uint8_t> sector(512, 0);
    sector[446 + 16 + 4] = c.type; // entry 2
    sector[446 + 4] = 0x0C;        // entry 1, must not change
    sector[510] = 0x55;
    sector[511] = 0xAA;
    write_bytes(m.image(disk), 0, sector);
    // Entry numbers count from 1, so 2 means the slot at 446 + 16.
    EXPECT_EQ(SetHiddenFlag(disk, 0, 2, c.hide), c.result);
    const auto after = read_bytes(m.image(disk), 0, 512);
    EXPECT_EQ(after[446 + 16 + 4], c.expected);
    std::vector<uint8_t> expected = sector;
    expected[446 + 16 + 4] = c.expected;
    EXPECT_EQ(after, expected) << "nothing but the type byte changes";
  }
}

TEST(HiddenFlag, EntryNumbersOutsideTheTableTouchNothing) {
  TestMachine m("sk_hidden_range");
  const int disk = m.add_image(sktest::mbr_with_logicals());
  ASSERT_GE(disk, 0);
  m.activate();
  const auto before = read_bytes(m.image(disk), 0, 1024);
  // 0 and 5 are the nearest numbers outside the valid range 1 to 4.
  for (int entry : {0, 5, -1, 100})
    EXPECT_EQ(SetHiddenFlag(disk, 0, entry, 1), 0) << entry;
  EXPECT_EQ(read_bytes(m.image(disk), 0, 1024), before);
  // A hidden FAT32 primary is what fdisk and sfdisk then see.
  ASSERT_EQ(SetHiddenFlag(disk, 0, 2, 1), 1);
  EXPECT_EQ(sktest::sfdisk_json(m.image(disk))["partitiontable"]["partitions"][1]["type"], "1c");
}

TEST(ExtendedChain, StepsFromTheMbrThroughEveryEbr) {
  TestMachine m("sk_chain");
  const int disk = m.add_blank(200 << 20);
  m.activate();
  // Builds a table sector from pairs of type and start sector. Sizes stay 0, because following the
  // chain needs just the type and the start.
  auto table_sector = [](std::vector<std::pair<uint8_t, uint32_t>> entries) {
    std::vector<uint8_t> s(512, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      s[446 + 16 * i + 4] = entries[i].first;
      for (int b = 0; b < 4; ++b)
        s[446 + 16 * i + 8 + static_cast<size_t>(b)] =
            static_cast<uint8_t>(entries[i].second >> (8 * b));
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
  };
  // The links are relative to the container at 2048: the first EBR's link of 100000 leads to
  // sector 102048, where the second EBR is written. The disk of 200 MiB has 409600 sectors, so
  // both fit.
  write_bytes(m.image(disk), 0, table_sector({{0x07, 63}, {0x0F, 2048}}));
  write_bytes(m.image(disk), 2048ull * 512, table_sector({{0x07, 63}, {0x05, 100000}}));
  write_bytes(m.image(disk), 102048ull * 512, table_sector({{0x07, 63}}));

  uint64_t base = 0;
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 0, &base), 2048u);
  EXPECT_EQ(base, 2048u);
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 2048, &base), 102048u);
  EXPECT_EQ(base, 2048u) << "a 05 link keeps the base";
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 102048, &base), 102048u) << "end of chain";
  // Without a place for the base no step is possible, and the sector passed in comes back, just as
  // at the end of the chain.
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 0, nullptr), 0u);
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 999999999, &base), 999999999u) << "unreadable";

  // A container of type 05 in the MBR (what sfdisk and older systems write) is the base too,
  // and a link of type 0F in an EBR counts from the base, not from its own EBR.
  write_bytes(m.image(disk), 0, table_sector({{0x07, 63}, {0x05, 2048}}));
  write_bytes(m.image(disk), 2048ull * 512, table_sector({{0x07, 63}, {0x0F, 100000}}));
  // Clearing the base makes sure that the 2048 checked below comes from this call and is not left
  // over from the walk above.
  base = 0;
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 0, &base), 2048u);
  EXPECT_EQ(base, 2048u);
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 2048, &base), 102048u);
  EXPECT_EQ(base, 2048u) << "a link keeps the base, whatever its type";

  // A link of start 0 points back at the chain's first EBR: the walk ends instead of looping.
  write_bytes(m.image(disk), 102048ull * 512, table_sector({{0x07, 63}, {0x05, 0}}));
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, 102048, &base), 102048u);
}

TEST(DiskGuid, SignatureOfMbrAndGuidOfGpt) {
  TestMachine m("sk_guid");
  const int mbr = m.add_image(sktest::mbr_with_logicals());
  const int gpt = m.add_image(sktest::windows_gpt());
  const int gpt4k = m.add_image(sktest::windows_gpt(4096));
  ASSERT_GE(gpt4k, 0);
  m.activate();

  uint32_t signature = 0;
  SK_GUID guid;
  std::memset(&guid, 0x5A, sizeof guid);
  // A copy of the filled GUID serves to prove that the call on the MBR disk leaves the caller's
  // buffer alone.
  const SK_GUID untouched = guid;
  ASSERT_EQ(GetDiskGUID(mbr, &signature, &guid), 1);
  EXPECT_EQ(signature, 0x1234ABCDu);
  EXPECT_EQ(std::memcmp(&guid, &untouched, 16), 0) << "an MBR disk has no GUID to give";

  for (int disk : {gpt, gpt4k}) {
    SCOPED_TRACE(disk);
    ASSERT_EQ(GetDiskGUID(disk, nullptr, &guid), 1);
    EXPECT_EQ(guid_text(guid), "6E1F0C6B-6A0A-4D3A-9E4B-0123456789AB");
  }
  const json pt = sktest::sfdisk_json(m.image(gpt))["partitiontable"];
  // guid still holds the answer for the 4096-byte image, the last of the loop. The comparison is
  // valid because the loop showed that both images carry the same id.
  EXPECT_EQ(guid_text(guid), upper(pt["id"].get<std::string>()));
  EXPECT_EQ(GetDiskGUID(5, &signature, &guid), 0);
  EXPECT_EQ(GetDiskGUID(mbr, nullptr, nullptr), 1);
}

TEST(DiskGuid, DamagedGptHeaderGivesFailureAfterTheSignature) {
  struct Damage {
    const char *what;
    size_t offset;
    std::vector<uint8_t> bytes;
    // When set, the header CRC is recomputed after the damage, so that the call has to reject the
    // damaged field itself and can't pass the test merely by noticing a wrong CRC.
    bool fix_crc;
  };
  // Offsets count from the start of the header: 56 is in the disk GUID, 12 is the header size and
  // 0 the signature. The oversized value 58 02 reads as 0x0258 = 600, more than the 512-byte
  // sector.
  const Damage damages[] = {
      {"CRC mismatch", 56, {0xFF}, false},
      {"header size below 92", 12, {10, 0, 0, 0}, true},
      {"header size beyond the sector", 12, {0x58, 0x02, 0, 0}, true},
      {"no signature", 0, {'X'}, true},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    TestMachine m("sk_guid_damaged");
    const int disk = m.add_image(sktest::windows_gpt());
    ASSERT_GE(disk, 0);
    m.activate();
    write_bytes(m.image(disk), 440, {0x78, 0x56, 0x34, 0x12});
    auto header = read_bytes(m.image(disk), 512, 512);
    std::copy(d.bytes.begin(), d.bytes.end(), header.begin() + static_cast<long>(d.offset));
    if (d.fix_crc) {
      // The CRC covers as many bytes as the header claims, limited to what can be computed here:
      // 10 is raised to 20 so that the CRC field at 16 to 19 lies inside the copy, and 600 is cut
      // to 512.
      const uint32_t size = std::clamp<uint32_t>(header[12] | header[13] << 8, 20, 512);
      std::vector<uint8_t> copy(header.begin(), header.begin() + size);
      // The GPT header CRC is defined with its own field taken as zero.
      std::memset(copy.data() + 16, 0, 4);
      const uint32_t crc = plat::crc32(copy);
      for (int b = 0; b < 4; ++b)
        header[16 + static_cast<size_t>(b)] = static_cast<uint8_t>(crc >> (8 * b));
    }
    write_bytes(m.image(disk), 512, header);
    uint32_t signature = 0;
    SK_GUID guid{};
    EXPECT_EQ(GetDiskGUID(disk, &signature, &guid), 0);
    // The signature comes from sector 0 and is delivered even though the call fails on the GPT
    // header. Without a GUID buffer, as in the next check, the damaged header does not matter and
    // the call succeeds.
    EXPECT_EQ(signature, 0x12345678u);
    EXPECT_EQ(GetDiskGUID(disk, &signature, nullptr), 1);
  }
}

TEST(DiskGuid, DiskNumberFromSignature) {
  TestMachine m("sk_guid_number");
  for (uint32_t sig : {0x11111111u, 0x22222222u, 0x33333333u}) {
    auto spec = sktest::mbr_with_logicals();
    spec.mbr_signature = sig;
    spec.partitions = {part(8, "07")};
    ASSERT_GE(m.add_image(spec), 0);
  }
  m.activate();
  SK_HANDLE h = SK_INVALID_HANDLE_VALUE;
  // The last argument is the number of disks to search, from disk 0 on. On a match the caller may
  // also receive an open handle, which it has to close.
  EXPECT_EQ(GetDiskNumberFromGUID(0x22222222u, &h, 3), 1);
  ASSERT_NE(h, SK_INVALID_HANDLE_VALUE);
  std::vector<uint8_t> sector(512);
  ASSERT_EQ(ReadSectorByHandle(h, 0, 1, sector.data(), 512), 1);
  EXPECT_EQ(sector[440], 0x22) << "the handle is disk 1's";
  EXPECT_EQ(CloseHardDisk(h), 1);
  EXPECT_EQ(GetDiskNumberFromGUID(0x33333333u, nullptr, 3), 2);
  // A count of 2 covers disks 0 and 1, while this signature is on disk 2.
  EXPECT_EQ(GetDiskNumberFromGUID(0x33333333u, nullptr, 2), -1) << "beyond the count";
  EXPECT_EQ(GetDiskNumberFromGUID(0x44444444u, nullptr, 16), -1);
}

TEST(DiskType, EachKindOfDisk) {
  TestMachine m("sk_disk_type");
  auto ldm = sktest::windows_gpt();
  ldm.partitions = {part(1, "4201"), part(16, "4202")};
  auto dynamic_mbr = sktest::mbr_with_logicals();
  dynamic_mbr.partitions = {part(8, "07"), part(0, "42")};
  auto plain = sktest::mbr_with_logicals();
  struct Case {
    int disk;
    int expected;
  };
  // The answers are 3 for GPT, 2 for dynamic disks of either table style, 1 for a plain MBR and 0
  // for a disk without a table. A single entry of type 42 beside an ordinary one is enough to make
  // an MBR disk dynamic.
  std::vector<Case> cases = {
      {m.add_image(sktest::windows_gpt()), 3},
      {m.add_image(sktest::windows_gpt(4096)), 3},
      {m.add_image(ldm), 2},
      {m.add_image(dynamic_mbr), 2},
      {m.add_image(plain), 1},
      {m.add_image(sktest::mbr_with_logicals(4096)), 1},
      {m.add_blank(1 << 20), 0},
  };
  m.activate();
  for (const Case &c : cases) {
    ASSERT_GE(c.disk, 0);
    EXPECT_EQ(GetDiskType(c.disk), c.expected) << "disk " << c.disk;
  }
  EXPECT_EQ(GetDiskType(99), 0);
  // The 0x55AA signature decides before anything else.
  write_bytes(m.image(cases[4].disk), 510, {0, 0});
  // This is the plain MBR disk that answered 1 in the loop, so the two cleared bytes alone account
  // for the change.
  EXPECT_EQ(GetDiskType(cases[4].disk), 0);
}

TEST(DriveLayout, MbrReportsEveryTableSlotAsSfdiskPlacesThem) {
  TestMachine m("sk_layout_mbr");
  const int disk = m.add_image(sktest::mbr_with_logicals());
  ASSERT_GE(disk, 0);
  m.activate();
  int count = 0;
  const auto block = layout_block(disk, &count);
  // Four slots of sector 0 and four of each of the three EBRs.
  ASSERT_EQ(count, 16);
  const auto &layout = as_layout(block);
  EXPECT_EQ(layout.PartitionStyle, SK_PARTITION_STYLE_MBR);
  EXPECT_EQ(layout.PartitionCount, 16u);
  EXPECT_EQ(layout.Mbr.Signature, 0x1234ABCDu);

  const json parts = sktest::sfdisk_json(m.image(disk))["partitiontable"]["partitions"];
  // Sets make the comparison independent of order, since the layout has empty slots and link
  // entries between partitions and sfdisk's list does not.
  std::set<std::tuple<int64_t, int64_t, int, uint32_t>> ours, theirs;
  for (int i = 0; i < count; ++i) {
    const auto &e = layout.PartitionEntry[i];
    // Keeps numbered partitions plus the container, which has number 0 but a type and sits among
    // the first four slots. The links inside the EBRs have number 0 as well and are dropped by
    // their position.
    if (e.PartitionNumber != 0 || (i < 4 && e.Mbr.PartitionType != 0))
      ours.insert({e.StartingOffset, e.PartitionLength, e.Mbr.PartitionType, e.PartitionNumber});
  }
  for (const json &p : parts) {
    const int type = static_cast<int>(std::stoul(p["type"].get<std::string>(), nullptr, 16));
    const std::string node = p["node"];
    // The last character of the node name is enough because the numbers here go no higher than 6.
    uint32_t number = static_cast<uint32_t>(std::stoul(node.substr(node.size() - 1)));
    if (type == 0x0F)
      number = 0; // containers carry no partition number
    theirs.insert({p["start"].get<int64_t>() * 512, p["size"].get<int64_t>() * 512, type, number});
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(layout.PartitionEntry[0].Mbr.BootIndicator);
  EXPECT_TRUE(layout.PartitionEntry[0].Mbr.RecognizedPartition);
  EXPECT_EQ(layout.PartitionEntry[3].PartitionLength, 0) << "empty slot";
}

TEST(DriveLayout, OnePrimaryGivesFourEntries) {
  TestMachine m("sk_layout_one");
  auto spec = sktest::mbr_with_logicals(4096);
  spec.partitions = {part(8, "07")};
  const int disk = m.add_image(spec);
  ASSERT_GE(disk, 0);
  m.activate();
  int count = 0;
  const auto block = layout_block(disk, &count);
  // An MBR sector counts as four entries however many are used.
  EXPECT_EQ(count, 4);
  const auto &e = as_layout(block).PartitionEntry[0];
  EXPECT_EQ(e.PartitionNumber, 1u);
  EXPECT_EQ(static_cast<uint64_t>(e.StartingOffset), m.placed(disk)[0].offset);
  EXPECT_EQ(static_cast<uint64_t>(e.PartitionLength), m.placed(disk)[0].length);
}

TEST(DriveLayout, GptEntriesAndHeaderMatchSfdisk) {
  TestMachine m("sk_layout_gpt");
  const int disk = m.add_image(sktest::windows_gpt());
  const int disk4k = m.add_image(sktest::windows_gpt(4096));
  ASSERT_GE(disk4k, 0);
  m.activate();
  int count = 0;
  const auto block = layout_block(disk, &count);
  // For GPT just the used entries are counted, not the 128 slots that the table has room for.
  ASSERT_EQ(count, 4);
  const auto &layout = as_layout(block);
  const json pt = sktest::sfdisk_json(m.image(disk))["partitiontable"];
  EXPECT_EQ(layout.PartitionStyle, SK_PARTITION_STYLE_GPT);
  EXPECT_EQ(guid_text(layout.Gpt.DiskId), upper(pt["id"].get<std::string>()));
  EXPECT_EQ(layout.Gpt.StartingUsableOffset, pt["firstlba"].get<int64_t>() * 512);
  // lastlba is itself usable, hence the + 1: sectors 34 to 93 would be 60 sectors, not 59.
  EXPECT_EQ(layout.Gpt.UsableLength,
            (pt["lastlba"].get<int64_t>() - pt["firstlba"].get<int64_t>() + 1) * 512);
  EXPECT_EQ(layout.Gpt.MaxPartitionCount, 128u);
  if (fixture::have_tool("sgdisk")) {
    // sgdisk's own reading of the header agrees.
    auto run = fixture::run_tool({"sgdisk", "-p", m.image(disk).string()});
    EXPECT_NE(run.output.find("Disk identifier (GUID): " + guid_text(layout.Gpt.DiskId)),
              std::string::npos)
        << run.output;
    const int64_t first = layout.Gpt.StartingUsableOffset / 512;
    // The reverse of the length calculation above, as sgdisk prints an inclusive last sector.
    const int64_t last = first + layout.Gpt.UsableLength / 512 - 1;
    EXPECT_NE(run.output.find("First usable sector is " + std::to_string(first) +
                              ", last usable sector is " + std::to_string(last)),
              std::string::npos)
        << run.output;
  }
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const auto &e = layout.PartitionEntry[i];
    const json &p = pt["partitions"][static_cast<size_t>(i)];
    EXPECT_EQ(e.PartitionNumber, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(e.StartingOffset, p["start"].get<int64_t>() * 512);
    EXPECT_EQ(e.PartitionLength, p["size"].get<int64_t>() * 512);
    EXPECT_EQ(guid_text(e.Gpt.PartitionType), upper(p["type"].get<std::string>()));
    EXPECT_EQ(guid_text(e.Gpt.PartitionId), upper(p["uuid"].get<std::string>()));
    std::string name;
    // Names are 16-bit units padded with zeros. Narrowing each unit to a char is enough for plain
    // ASCII names like the ones compared here.
    for (uint16_t u : e.Gpt.Name)
      if (u)
        name += static_cast<char>(u);
    EXPECT_EQ(name, p["name"].get<std::string>());
  }
  // The block ends with one cleared entry after the last.
  const auto &after = layout.PartitionEntry[count];
  // The block was filled with 0xCD, so zeros here mean that the library cleared this entry.
  // Callers therefore have to allocate room for it beyond the count.
  EXPECT_EQ(after.StartingOffset, 0);
  EXPECT_EQ(after.PartitionStyle, 0u);

  const auto block4k = layout_block(disk4k, &count);
  ASSERT_EQ(count, 4);
  for (int i = 0; i < count; ++i) {
    // For 4096-byte sectors the reference is the byte position recorded when the image was built,
    // so no sector size enters the comparison.
    EXPECT_EQ(static_cast<uint64_t>(as_layout(block4k).PartitionEntry[i].StartingOffset),
              m.placed(disk4k)[static_cast<size_t>(i)].offset);
    EXPECT_EQ(static_cast<uint64_t>(as_layout(block4k).PartitionEntry[i].PartitionLength),
              m.placed(disk4k)[static_cast<size_t>(i)].length);
  }
}

TEST(DriveLayout, BlankDiskIsRawAndMissingDiskFails) {
  TestMachine m("sk_layout_raw");
  const int disk = m.add_blank(1 << 20);
  m.activate();
  int count = -5;
  const auto block = layout_block(disk, &count);
  // A readable disk without a table gives 0 entries and style RAW, whereas a missing disk gives
  // -1. Callers must not treat the two alike.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(as_layout(block).PartitionStyle, SK_PARTITION_STYLE_RAW);
  EXPECT_EQ(GetDriveLayoutInfo(7, nullptr), -1);
}

TEST(DamagedTables, LoopingEbrChainFailsTheLayout) {
  TestMachine m("sk_damaged_ebr");
  const int disk = m.add_image(sktest::mbr_with_logicals());
  ASSERT_GE(disk, 0);
  m.activate();
  const auto ebrs = walk_chain(disk);
  ASSERT_EQ(ebrs.size(), 3u);
  PART_TABLE_ENTRY first[4];
  ASSERT_EQ(GetPartitionTable(disk, 0, first, nullptr), 1);
  // The container is the third slot of sector 0, and its start is the base from which links in the
  // chain are counted.
  const uint64_t base = first[2].StartLba;
  // The last EBR links back to the second one.
  PART_TABLE_ENTRY last[4];
  ASSERT_EQ(GetPartitionTable(disk, ebrs[2], last, nullptr), 1);
  last[1].PartitionType = 0x05;
  // A link is stored relative to the base, so the base is subtracted from the absolute sector of
  // the second EBR.
  last[1].StartLba = static_cast<uint32_t>(ebrs[1] - base);
  last[1].SectorCount = 16;
  ASSERT_EQ(SetPartitionTable(disk, ebrs[2], last), 1);

  // The counting call and the filling call both follow the chain, so each has to detect the loop
  // and fail.
  EXPECT_EQ(GetDriveLayoutInfo(disk, nullptr), -1);
  std::vector<uint8_t> block(SK_DRIVE_LAYOUT_BYTES(128), 0);
  EXPECT_EQ(
      GetDriveLayoutInfo(disk, reinterpret_cast<SK_DRIVE_LAYOUT_INFORMATION_EX *>(block.data())),
      -1);
  // Starting in the middle of the chain requires the base to be supplied, since it is normally
  // picked up in the step from sector 0.
  uint64_t b = base;
  EXPECT_EQ(GetNextLogicalPartTableSector(disk, ebrs[2], &b), ebrs[1]) << "one step still answers";
  EXPECT_EQ(GetDiskType(disk), 1);

  // An EBR that lost its boot signature ends the layout with a failure too.
  write_bytes(m.image(disk), ebrs[2] * 512 + 510, {0, 0});
  EXPECT_EQ(GetDriveLayoutInfo(disk, nullptr), -1);
}

TEST(DamagedTables, GptWithBothHeadersBrokenFailsTheLayout) {
  TestMachine m("sk_damaged_gpt");
  const int disk = m.add_image(sktest::windows_gpt());
  ASSERT_GE(disk, 0);
  m.activate();
  ASSERT_EQ(GetDriveLayoutInfo(disk, nullptr), 4);
  // The primary alone broken: the backup still describes the disk, as Windows reads it.
  write_bytes(m.image(disk), 512 + 12, {0x58, 0x02, 0, 0});
  EXPECT_EQ(GetDriveLayoutInfo(disk, nullptr), 4);
  SK_GUID guid{};
  // GetDiskGUID fails with the primary header damaged, even though the layout call has just
  // succeeded through the backup.
  EXPECT_EQ(GetDiskGUID(disk, nullptr, &guid), 0);
  // Then the backup as well (its header is the last sector).
  const uint64_t last = (64ull << 20) - 512;
  auto backup = read_bytes(m.image(disk), last, 512);
  // Byte 16 is the first of the header CRC. Flipping its bits is certain to change it, whatever
  // value was stored.
  backup[16] ^= 0xFF;
  write_bytes(m.image(disk), last, backup);
  EXPECT_EQ(GetDriveLayoutInfo(disk, nullptr), -1);
  EXPECT_EQ(GetDiskType(disk), 3) << "the protective MBR still names a GPT disk";
}

TEST(PartitionByLetter, KindStyleAndDynamicOfEachVolume) {
  TestMachine m("sk_by_letter");
  const int mbr = m.add_image(sktest::mbr_with_logicals());
  const int gpt = m.add_image(sktest::windows_gpt());
  auto dyn = sktest::mbr_with_logicals();
  // The volume is on the second partition, an ordinary 07. It is still reported as dynamic because
  // of the 42 entry elsewhere on the same disk.
  dyn.partitions = {part(8, "42"), part(8, "07")};
  const int dynamic = m.add_image(dyn);
  ASSERT_GE(dynamic, 0);
  m.volume('M', mbr, 1);
  // Logical partitions are numbered from 5, so 6 is the second one.
  m.volume('L', mbr, 6);
  m.volume('G', gpt, 3);
  m.volume('D', dynamic, 2);
  m.folder_volume('X', "sysroot");
  m.activate();
  struct Case {
    char letter;
    int kind;
    int gpt;
    int dynamic;
  };
  // Kinds are 1 for a primary partition, 2 for a logical one, 3 for a volume on a dynamic disk, 4
  // for GPT and -1 if no disk partition stands behind the letter. That last group includes the
  // folder volume X; for it the GPT and dynamic questions answer 0, not -1.
  const Case cases[] = {
      {'M', 1, 0, 0},  {'m', 1, 0, 0},  {'L', 2, 0, 0},  {'G', 4, 1, 0},  {'D', 3, 0, 1},
      {'X', -1, 0, 0}, {'Q', -1, 0, 0}, {'1', -1, 0, 0}, {':', -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.letter);
    EXPECT_EQ(GetPartitionType(c.letter), c.kind);
    EXPECT_EQ(IsGPTDisk(c.letter), c.gpt);
    EXPECT_EQ(IsDynamicDisk(c.letter), c.dynamic);
  }
}

} // namespace
