// Tests of the on-disk partition tables: loading MBR chains and GPTs, GPT fallbacks, inserts
// and removals checked by sgdisk/sfdisk and by a re-read.
#include "duplora/diskmodel/partition_tables.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/tests/partition_fixture.h"

using coretest::MachineScope;
using coretest::TestDisk;
using fixture::DiskImageSpec;
using fixture::PartitionSpec;
using fixture::TableStyle;
using parttest::Boot;

namespace {

// The default arguments stand in these two declarations and may not be repeated in the definitions
// further down. The sample layouts between them already call Part with two or three arguments.
PartitionSpec Part(uint64_t mib, const char *type, const char *name = "", bool logical = false);
TestDisk Disk(uint64_t bytes, uint32_t sectorSize = 512);

// Ties the open drive to a scope: the constructor opens physical drive n and the destructor closes
// it. The tests declare it after their MachineScope, so it closes before the machine goes away,
// and inner braces end it before an outside tool reads the image.
struct Handle {
  DiskHandle h;
  explicit Handle(unsigned n) : h(OpenPhysicalDrive(n)) {}
  ~Handle() { ClosePhysicalDrive(h); }
};

// An 8 MiB primary, a 40 MiB container and two logicals inside it. The tests rely on this order:
// index 1 is the container, 2 and 3 are the logicals.
DiskImageSpec MbrWithLogicals() {
  DiskImageSpec spec;
  spec.style = TableStyle::Mbr;
  spec.size_mib = 64;
  spec.partitions = {Part(8, "07"), Part(40, "05"), Part(8, "07", "", true),
                     Part(8, "0c", "", true)};
  // The logicals get fixed starts so that each has room in front of it for its EBR. The first one
  // ends at 10 + 8 = 18 MiB and the second starts at 19, which leaves 1 MiB, or 2048 sectors of
  // 512 bytes.
  spec.partitions[2].start_mib = 10;
  spec.partitions[3].start_mib = 19;
  return spec;
}

// Five partitions whose indexes the tests use directly: 2 is "data", which gets a boot sector
// where a test needs one, 3 is "raw", which stays unformatted, and 4 is the last one on the disk.
DiskImageSpec GptSample(uint32_t sectorSize = 512) {
  DiskImageSpec spec;
  spec.style = TableStyle::Gpt;
  spec.size_mib = 64;
  spec.sector_size = sectorSize;
  spec.partitions = {Part(8, "ef00", "EFI"), Part(4, "0c01", "MSR"), Part(16, "0700", "data"),
                     Part(4, "0700", "raw"), Part(8, "2700", "WinRE")};
  return spec;
}

PartitionSpec Part(uint64_t mib, const char *type, const char *name, bool logical) {
  PartitionSpec p;
  p.size_mib = mib;
  p.type = type;
  p.name = name;
  p.logical = logical;
  return p;
}

TestDisk Disk(uint64_t bytes, uint32_t sectorSize) {
  TestDisk d;
  d.bytes = bytes;
  d.sectorSize = sectorSize;
  return d;
}

// Placed partitions are given in bytes while table entries count sectors of the disk's own size,
// so the tests convert before they compare.
uint64_t Sectors(uint64_t bytes, uint32_t size) { return bytes / size; }

} // namespace

TEST(PartitionTables, ChsEncodingAndBeyondCylinder1023) {
  uint8_t chs[3];
  // With 63 sectors per track, 2048 = 32 * 63 + 32. That gives head 32, sector 33 because sectors
  // count from one, and cylinder 0, stored in the order head, sector, cylinder.
  EncodeChs(2048, 63, 255, chs);
  EXPECT_EQ(chs[0], 32);
  EXPECT_EQ(chs[1], 33);
  EXPECT_EQ(chs[2], 0);
  // This sector lies in cylinder 1024, one more than the ten cylinder bits can hold. The encoder
  // then stores the fixed marker FE FF FF (head 254, sector 63, cylinder 1023) and not a wrapped
  // value.
  EncodeChs(1024ull * 255 * 63 + 5, 63, 255, chs);
  EXPECT_EQ(chs[0], 0xFE);
  EXPECT_EQ(chs[1], 0xFF);
  EXPECT_EQ(chs[2], 0xFF);
  // Cylinder 300: its bits 8-9 ride in the sector byte's top bits.
  EncodeChs(300ull * 255 * 63, 63, 255, chs);
  // 300 is 256 + 44, so bit 8 of the cylinder adds 0x40 to sector 1, and 44 is left for the low
  // byte.
  EXPECT_EQ(chs[1], 0x41);
  EXPECT_EQ(chs[2], 300 & 0xFF);
}

// Uses sfdisk's listing as an independent reference: the primary slots come first, then the
// logicals as the EBR chain is walked.
TEST(PartitionTables, MbrChainLoadsInWalkOrderAsSfdiskListsIt) {
  MachineScope m("pt_mbr_load", {Disk(64 << 20)});
  parttest::MakeImage(m, 0, MbrWithLogicals());
  auto ranges = parttest::SfdiskRanges(m.Image(0));
  ASSERT_EQ(ranges.size(), 4u);
  Handle d(0);
  ASSERT_NE(d.h, nullptr);
  // The count includes the container itself: one primary, the container and two logicals. The
  // entries land in global tables, so the next load replaces them.
  ASSERT_EQ(LoadDiskPartitionTable(d.h), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_RawPartitionTable[i].Start, ranges[i].first) << i;
    EXPECT_EQ(g_RawPartitionTable[i].Length, ranges[i].second) << i;
    EXPECT_EQ(g_RawPartitionTable[i].IsGpt, 0u);
  }
  EXPECT_EQ(g_RawPartitionTable[1].TypeCode, 0x05);
  EXPECT_EQ(g_RawPartitionTable[3].TypeCode, 0x0C);
  EXPECT_EQ(g_ExtendedStart, ranges[1].first);
  EXPECT_EQ(g_ExtendedLength, ranges[1].second);
  // The logical's entry lies in its EBR, right before it.
  const uint64_t ebr = g_RawPartitionTable[2].Position / 512;
  // Position is a byte offset, so the division drops the entry's place within its sector and
  // leaves the sector of the EBR. It must lie inside the container but before the logical it
  // describes.
  EXPECT_GE(ebr, ranges[1].first);
  EXPECT_LT(ebr, ranges[2].first);
}

// EBR links are relative to the container's start, so a link of 0 leads back to the first EBR. The
// loader has to notice this, or it would walk forever or list the logicals twice.
TEST(PartitionTables, LoopingEbrChainEnds) {
  MachineScope m("pt_mbr_loop", {Disk(64 << 20)});
  parttest::MakeImage(m, 0, MbrWithLogicals());
  auto ranges = parttest::SfdiskRanges(m.Image(0));
  ASSERT_EQ(ranges.size(), 4u);
  // The second EBR links back to the first one (relative start 0).
  const uint64_t secondEbr = ranges[3].first - 2048;
  auto ebr = m.ImageBytes(0, secondEbr * 512, 512);
  // 462 is 446 + 16, the second slot of the EBR, which holds the link. Byte 4 of a slot is the
  // type, bytes 8 to 11 the relative start and bytes 12 to 15 the length; a nonzero length keeps
  // the slot from counting as empty.
  ebr[462 + 4] = 0x05;
  std::memset(&ebr[462 + 8], 0, 4);
  ebr[462 + 12] = 0x40;
  m.PutImageBytes(0, secondEbr * 512, ebr);
  Handle d(0);
  EXPECT_EQ(LoadDiskPartitionTable(d.h), 4);
}

TEST(PartitionTables, GptLoadCountsRecognisedPartitionsOnly) {
  for (uint32_t size : {512u, 4096u}) {
    MachineScope m("pt_gpt_load_" + std::to_string(size), {Disk(64 << 20, size)});
    auto placed = parttest::MakeImage(m, 0, GptSample(size));
    ASSERT_EQ(placed.size(), 5u);
    parttest::StampBoot(m, 0, placed[0].offset, Boot::Fat32, size);
    parttest::StampBoot(m, 0, placed[2].offset, Boot::Ntfs, size);
    Handle d(0);
    // Five entries are in the array but four are loaded: "raw" has the ordinary data type and no
    // boot sector, while the MSR and WinRE partitions count without one.
    ASSERT_EQ(LoadDiskPartitionTable(d.h), 4) << size;
    const uint8_t codes[] = {0x30, 0x30, 0x07, 0x30};
    // Maps the loaded index to the placed one. Index 3 is left out, so the fourth loaded entry is
    // the WinRE partition at placed[4].
    const int order[] = {0, 1, 2, 4};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(g_RawPartitionTable[i].Start, Sectors(placed[order[i]].offset, size));
      EXPECT_EQ(g_RawPartitionTable[i].Length, Sectors(placed[order[i]].length, size));
      EXPECT_EQ(g_RawPartitionTable[i].TypeCode, codes[i]) << i;
      EXPECT_EQ(g_RawPartitionTable[i].IsGpt, 1u);
    }
    // The entry array starts at sector 2 with 128 bytes for each entry, so the third entry is at
    // byte 1280 with 512-byte sectors and at 8448 with 4096-byte ones.
    EXPECT_EQ(g_RawPartitionTable[2].Position, 2ull * size + 2 * 128);
  }
}

TEST(PartitionTables, GptHeaderFallsBackToBackupAndFailsWhenBothBreak) {
  struct Case {
    const char *name;
    uint64_t primaryByte; // byte to flip in the primary header sector or array
    bool breakBackup;
    // The "array" case leaves the header intact, so the damage shows only through the checksum
    // over the entries; the other cases break the header itself.
    bool valid;
  } cases[] = {{"header", 512 + 40, false, true},
               {"array", 1024 + 5, false, true},
               {"both", 512 + 40, true, false}};
  for (const auto &c : cases) {
    MachineScope m(std::string("pt_gpt_fallback_") + c.name, {Disk(64 << 20)});
    parttest::MakeImage(m, 0, GptSample());
    // XOR with a nonzero value changes the byte whatever it held before, so the checksum over it
    // no longer matches.
    auto flip = [&](uint64_t at) {
      auto b = m.ImageBytes(0, at, 1);
      b[0] ^= 0x5A;
      m.PutImageBytes(0, at, b);
    };
    flip(c.primaryByte);
    // The backup header sits in the disk's last sector, here 131072 - 1 = 131071.
    const uint64_t last = (64ull << 20) / 512 - 1;
    if (c.breakBackup)
      flip(last * 512 + 40);
    Handle d(0);
    uint8_t header[96];
    std::vector<uint8_t> entries(16384);
    EXPECT_EQ(ReadGptHeader(d.h, header, entries.data()), c.valid ? 1 : 0) << c.name;
    EXPECT_EQ(LoadGptHeader(d.h), c.valid ? 1 : 0) << c.name;
    if (c.valid) {
      // Offset 24 holds the sector the header says it lies in. The last sector there shows that
      // the backup was returned as it is, not turned into a primary.
      uint64_t mine = 0;
      std::memcpy(&mine, header + 24, 8);
      EXPECT_EQ(mine, last) << c.name;
      // The header's own checksum field comes back as zero, so a caller has to compute it before
      // writing this header to a disk.
      EXPECT_EQ(header[16] | header[17] | header[18] | header[19], 0);
    }
  }
}

TEST(PartitionTables, GptInsertAndRemoveKeepBothCopiesValid) {
  MachineScope m("pt_gpt_insert", {Disk(64 << 20)});
  auto placed = parttest::MakeImage(m, 0, GptSample());
  parttest::StampBoot(m, 0, placed[2].offset, Boot::Ntfs);
  // The first sector behind the last partition, so the new entry comes sixth in start order, which
  // is why sgdisk is asked about number 6 below.
  const uint64_t freeStart = (placed[4].offset + placed[4].length) / 512;
  CopyTaskEntry task{};
  task.Operation = kTaskCreateReserved;
  task.TypeCode = kTaskReservedType;
  task.Start = freeStart;
  task.Length = 8192;
  {
    Handle d(0);
    ASSERT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0, 0), 1);
    // The same start again, and a range overlapping the unformatted partition, are refused
    // without a write.
    auto before = m.ImageBytes(0, 0, 1 << 20);
    EXPECT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0, 0), 0);
    CopyTaskEntry overlap = task;
    // Sectors 100 to 163 of "raw". That partition is missing from the loaded table, so a check
    // against the loaded table alone would let this insert through; the entries in the GPT itself
    // must be compared.
    overlap.Start = placed[3].offset / 512 + 100;
    overlap.Length = 64;
    EXPECT_EQ(InsertPartitionToTable(d.h, &overlap, nullptr, nullptr, 0, 0), 0);
    // The first MiB holds the protective MBR, the primary header and its array. The snapshot was
    // taken after the successful insert, so it must match after both refusals.
    EXPECT_EQ(m.ImageBytes(0, 0, 1 << 20), before);
    EXPECT_EQ(m.ImageBytes(0, placed[3].offset, 512), std::vector<uint8_t>(512, 0));
  }
  parttest::ExpectSgdiskClean(m.Image(0));
  auto info = fixture::run_tool({"sgdisk", "-i", "6", m.Image(0).string()});
  EXPECT_NE(info.output.find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos)
      << info.output;
  EXPECT_NE(info.output.find("First sector: " + std::to_string(freeStart)), std::string::npos);
  EXPECT_NE(info.output.find("Microsoft reserved partition"), std::string::npos);
  {
    Handle d(0);
    RawPartitionEntry *found = FindPartitionEntryByStart(d.h, freeStart);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Length, 8192u);
    EXPECT_EQ(found->TypeCode, 0x30);
    // The unformatted partition is not in the table but is still removed by its entry.
    EXPECT_EQ(RemovePartitionFromTable(d.h, placed[3].offset / 512, placed[3].length / 512), 1);
    EXPECT_EQ(RemovePartitionFromTable(d.h, freeStart, 8192), 1);
    // The range was removed by the line before, so no entry matches any more and the answer is 0.
    EXPECT_EQ(RemovePartitionFromTable(d.h, freeStart, 8192), 0);
  }
  parttest::ExpectSgdiskClean(m.Image(0));
  auto listing = fixture::run_tool({"sgdisk", "-p", m.Image(0).string()});
  EXPECT_EQ(listing.output.find(std::to_string(freeStart)), std::string::npos) << listing.output;
  EXPECT_EQ(listing.output.find(" raw"), std::string::npos) << listing.output;
}

// Fills all 128 entries with partitions that touch but do not overlap, then tries one more.
TEST(PartitionTables, FullGptArrayRefusesAnInsert) {
  MachineScope m("pt_gpt_full", {Disk(32 << 20)});
  DiskImageSpec spec;
  spec.size_mib = 32;
  spec.partitions = {};
  parttest::MakeImage(m, 0, spec);
  Handle d(0);
  CopyTaskEntry task{};
  task.Operation = kTaskCreateReserved;
  task.TypeCode = 0x07;
  task.Length = 64;
  for (int i = 0; i < 128; ++i) {
    // The starts run down from 2048 + 64 * 127 = 10176 to 2048.
    task.Start = 2048 + 64ull * (127 - i); // from the end, so every insert shifts the array
    ASSERT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0, 0), 1) << i;
  }
  // Sector 10240 is free and inside the disk, so the refusal can come only from the array having
  // no empty entry.
  task.Start = 2048 + 64 * 128;
  EXPECT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0, 0), 0);
  uint8_t header[96];
  std::vector<uint8_t> entries(16384);
  ASSERT_EQ(ReadGptHeader(d.h, header, entries.data()), 1);
  for (int i = 0; i < 128; ++i) {
    uint64_t first = 0;
    // Each entry takes 128 bytes and holds its first sector at offset 32; 128 such entries fill
    // the 16384-byte buffer.
    std::memcpy(&first, &entries[i * 128 + 32], 8);
    EXPECT_EQ(first, 2048 + 64ull * i) << i; // in start order
  }
  parttest::ExpectSgdiskClean(m.Image(0));
}

TEST(PartitionTables, MbrLogicalInsertAndRemoveStayValidForSfdisk) {
  MachineScope m("pt_mbr_edit", {Disk(64 << 20)});
  parttest::MakeImage(m, 0, MbrWithLogicals());
  auto ranges = parttest::SfdiskRanges(m.Image(0));
  ASSERT_EQ(ranges.size(), 4u);
  // Leaves 2048 sectors behind the last logical for the new one's EBR, the same gap that is passed
  // to the insert below.
  const uint64_t afterLast = ranges[3].first + ranges[3].second + 2048;
  CopyTaskEntry task{};
  task.Operation = kTaskCreateReserved;
  task.TypeCode = 0x07;
  task.Start = afterLast;
  task.Length = 8192;
  {
    Handle d(0);
    ASSERT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0, 2048), 1);
  }
  parttest::ExpectSfdiskClean(m.Image(0));
  auto after = parttest::SfdiskRanges(m.Image(0));
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4], std::make_pair(afterLast, uint64_t{8192}));
  {
    // The first logical of three goes; the others stay where they are.
    Handle d(0);
    // The container's entry in the MBR points at the first EBR, so the chain must still begin at
    // the container's first sector after its first logical is gone.
    ASSERT_EQ(RemovePartitionFromTable(d.h, ranges[2].first, ranges[2].second), 1);
    ASSERT_EQ(LoadDiskPartitionTable(d.h), 4);
  }
  parttest::ExpectSfdiskClean(m.Image(0));
  auto left = parttest::SfdiskRanges(m.Image(0));
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[2], ranges[3]);
  EXPECT_EQ(left[3], after[4]);
  {
    // The middle one, then the last.
    Handle d(0);
    // afterLast is the tail of the chain; once it is gone, ranges[3] is the one logical left.
    ASSERT_EQ(RemovePartitionFromTable(d.h, afterLast, 8192), 1);
    ASSERT_EQ(RemovePartitionFromTable(d.h, ranges[3].first, ranges[3].second), 1);
    EXPECT_EQ(LoadDiskPartitionTable(d.h), 2);
  }
  parttest::ExpectSfdiskClean(m.Image(0));
  // An empty container keeps a first EBR with no entries, just the 0x55AA signature, so sfdisk and
  // the loader still find a valid chain. The load above counts the primary and the container.
  auto ebr = m.ImageBytes(0, ranges[1].first * 512, 512);
  std::vector<uint8_t> only(512, 0);
  only[510] = 0x55;
  only[511] = 0xAA;
  EXPECT_EQ(ebr, only);
}

TEST(PartitionTables, MbrPrimaryInsertGetsSignatureAndRefusesOverlap) {
  MachineScope m("pt_mbr_primary", {Disk(64 << 20)});
  DiskImageSpec spec;
  spec.style = TableStyle::Mbr;
  spec.size_mib = 64;
  // Starts without a disk signature, so the nonzero bytes at 440 to 443 further down must come
  // from the insert.
  spec.mbr_signature = 0;
  spec.partitions = {Part(8, "07")};
  parttest::MakeImage(m, 0, spec);
  Handle d(0);
  CopyTaskEntry task{};
  task.Operation = kTaskCreateReserved;
  task.TypeCode = 0x0C;
  task.Start = 20480;
  task.Length = 16384;
  EXPECT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0x80, 0), 1);
  // Sector 30000 lies inside the partition just made, which covers 20480 to 36863.
  task.Start = 30000;
  EXPECT_EQ(InsertPartitionToTable(d.h, &task, nullptr, nullptr, 0, 0), 0);
  auto s0 = m.ImageBytes(0, 0, 512);
  EXPECT_NE(s0[440] | s0[441] | s0[442] | s0[443], 0);
  // The status byte of the second MBR slot: the 0x80 passed to the insert marks the partition
  // active.
  EXPECT_EQ(s0[462], 0x80);
  parttest::ExpectSfdiskClean(m.Image(0));
  auto ranges = parttest::SfdiskRanges(m.Image(0));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1], std::make_pair(uint64_t{20480}, uint64_t{16384}));
}

TEST(PartitionTables, ImageInMemoryReadsLikeTheDisk) {
  struct Case {
    const char *name;
    DiskImageSpec layout;
    uint32_t size;
  } cases[] = {{"mbr", MbrWithLogicals(), 512},
               {"gpt512", GptSample(512), 512},
               {"gpt4096", GptSample(4096), 4096}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MachineScope m(std::string("pt_memory_") + c.name, {Disk(64 << 20, c.size)});
    auto placed = parttest::MakeImage(m, 0, c.layout);
    // A file system on a data partition, never on the container's first EBR.
    const size_t data = c.layout.style == TableStyle::Gpt ? 2 : 0;
    parttest::StampBoot(m, 0, placed[data].offset, Boot::Ntfs, c.size);
    const std::vector<uint8_t> image = m.ImageBytes(0, 0, 64 << 20);

    Handle d(0);
    const int count = LoadDiskPartitionTable(d.h);
    ASSERT_GT(count, 0);
    // Both loads write to the same globals, so the disk's results are copied before the memory
    // load replaces them.
    std::vector<RawPartitionEntry> fromDisk(g_RawPartitionTable, g_RawPartitionTable + count);
    const uint64_t extendedStart = g_ExtendedStart, extendedLength = g_ExtendedLength;
    uint8_t header[96] = {};
    std::vector<uint8_t> entries(16384);
    const int gpt = ReadGptHeader(d.h, header, entries.data());

    // The fill keeps entries left over from the disk load from passing for the result of the
    // memory load.
    std::memset(g_RawPartitionTable, 0xCC, sizeof g_RawPartitionTable);
    const SectorSource memory = MemorySectorSource(image.data(), image.size(), c.size);
    ASSERT_EQ(LoadPartitionTable(memory), count);
    EXPECT_EQ(std::memcmp(g_RawPartitionTable, fromDisk.data(), count * sizeof(RawPartitionEntry)),
              0);
    EXPECT_EQ(g_ExtendedStart, extendedStart);
    EXPECT_EQ(g_ExtendedLength, extendedLength);
    uint8_t header2[96] = {};
    std::vector<uint8_t> entries2(16384, 0xCC);
    ASSERT_EQ(ReadGptHeaderFrom(memory, header2, entries2.data()), gpt);
    EXPECT_EQ(std::memcmp(header, header2, 96), 0);
    // The MBR layout has no GPT, yet entries starts as zeroes and entries2 as 0xCC. They can match
    // only if a failed read overwrites the caller's buffer too.
    EXPECT_EQ(entries, entries2);

    // The wrong sector size finds no table, and sizes the readers do not handle are refused
    // before anything is read.
    const uint32_t other = c.size == 512 ? 4096 : 512;
    // The header is looked for in sector 1, so at byte 4096 in place of 512 or the other way
    // round. Neither place holds a header, and the last sector is off in the same way.
    EXPECT_EQ(ReadGptHeaderFrom(MemorySectorSource(image.data(), image.size(), other), header2,
                                entries2.data()),
              0);
    // 8192 is a power of two like the sizes that work, so that test alone would not be enough.
    for (uint32_t odd : {0u, 520u, 8192u}) {
      bool touched = false;
      SectorSource bad = memory;
      bad.sectorSize = odd;
      // The assignment records the call and also returns true, so a reader that came this far
      // would be told its read succeeded.
      bad.read = [&](uint64_t, uint32_t, uint8_t *) { return touched = true; };
      EXPECT_EQ(LoadPartitionTable(bad), 0) << odd;
      EXPECT_EQ(ReadGptHeaderFrom(bad, header2, entries2.data()), 0) << odd;
      EXPECT_FALSE(touched) << odd;
    }
  }
}

TEST(PartitionTables, MemoryImageEndsWhereItsBytesEnd) {
  // A GPT disk cut after its first MiB: the primary still reads, the backup is out of reach.
  MachineScope m("pt_memory_cut", {Disk(64 << 20)});
  parttest::MakeImage(m, 0, GptSample());
  std::vector<uint8_t> head = m.ImageBytes(0, 0, 1 << 20);
  uint8_t header[96];
  std::vector<uint8_t> entries(16384);
  // The first MiB ends after sector 2047 while the backup is at sector 131071. An intact primary
  // must be enough without reaching for the backup.
  EXPECT_EQ(
      ReadGptHeaderFrom(MemorySectorSource(head.data(), head.size(), 512), header, entries.data()),
      1);
  head[512 + 40] ^= 0xFF; // primary damaged: the backup would be needed
  EXPECT_EQ(
      ReadGptHeaderFrom(MemorySectorSource(head.data(), head.size(), 512), header, entries.data()),
      0);
  // The successful read before left real entries in this buffer, so the zeroes show that a failed
  // read clears it.
  EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [](uint8_t b) { return b == 0; }));
  // With a length of 0 not even the first sector can be read, which counts as no partitions.
  EXPECT_EQ(LoadPartitionTable(MemorySectorSource(head.data(), 0, 512)), 0);
}
