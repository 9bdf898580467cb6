// Target layout fitting: gap records rebuilt and merged, logical partition table sectors (also
// written through the partition-table inserts and checked by sfdisk), recovery partitions moved
// to the front.
#include "duplora/copyengine/layout_fitting.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/tests/partition_fixture.h"
#include "testing/machine_folder.h"

namespace {

// Not zero, so a rebuilt gap whose disk byte was never filled in is noticed by ExpectSoundGaps.
constexpr uint8_t kDisk = 0x81;

// Fills the letter, Id and used sectors with values other than zero, so that a gap made by copying
// a neighbour without clearing it fails the checks. Free is the remainder after used, so the two
// add up for odd lengths too.
LogicDRIVE Part(uint64_t start, uint64_t length, uint8_t type = 7) {
  LogicDRIVE d{};
  d.DiskByte = kDisk;
  d.StartSector = start;
  d.SectorCount = length;
  d.NewSectorCount = length;
  d.UsedSectors = length / 2;
  d.FreeSectors = length - d.UsedSectors;
  d.PartitionType = type;
  d.FileSystem = kFsNtfs;
  d.DriveLetter = 'D';
  d.Id = 1;
  return d;
}
// Type 0x0F is the MBR's extended partition with LBA addressing. It holds no file system of its
// own and so has no letter.
LogicDRIVE Extended(uint64_t start, uint64_t length) {
  LogicDRIVE d = Part(start, length, 0x0F);
  d.FileSystem = kFsNone;
  d.DriveLetter = 0;
  return d;
}
LogicDRIVE Logical(uint64_t start, uint64_t length) {
  LogicDRIVE d = Part(start, length);
  d.IsLogical = 1;
  return d;
}
// A gap left over from an earlier layout. It keeps the letter, Id and used sectors that Part sets,
// which a rebuild or merge has to get rid of.
LogicDRIVE OldGap(uint64_t start, uint64_t length, bool logical = false) {
  LogicDRIVE d = Part(start, length, 0);
  d.Kind = kDriveFreeSpace;
  d.IsLogical = logical ? 1 : 0;
  return d;
}
// The unique GUID counts up from the seed, so its first byte is enough to tell which record ended
// up where.
LogicDRIVE WithGuids(LogicDRIVE d, const GuidBytes &type, uint8_t seed) {
  std::memcpy(d.TypeGuid, type.data(), 16);
  for (int i = 0; i < 16; ++i)
    d.UniqueGuid[i] = static_cast<uint8_t>(seed + i);
  return d;
}
// Recognisable as a recovery partition by both its Kind and its type GUID; the type byte stays 7
// as in an ordinary partition.
LogicDRIVE Recovery(uint64_t start, uint64_t length, uint8_t seed = 0x40) {
  LogicDRIVE d = WithGuids(Part(start, length), kGuidRecovery, seed);
  d.Kind = kDriveRecovery;
  return d;
}

// A layout with room for 50 records and a canary record right behind them.
struct Layout {
  std::array<LogicDRIVE, kMaxLogicDrives + 1> records{};
  int count = 0;

  // Fills everything with 0xA5 first, then writes the list and zeroes the free records up to the
  // fiftieth, which leaves the pattern in the last one alone. The list must not hold more than 50
  // records, or it would overwrite the canary.
  explicit Layout(const std::vector<LogicDRIVE> &list) {
    for (LogicDRIVE &r : records)
      std::memset(&r, 0xA5, sizeof r);
    for (size_t i = 0; i < list.size(); ++i)
      records[i] = list[i];
    for (size_t i = list.size(); i < kMaxLogicDrives; ++i)
      std::memset(&records[i], 0, sizeof(LogicDRIVE));
    count = static_cast<int>(list.size());
  }
  // The functions under test take a bare pointer and a count, so nothing but the canary tells
  // them, or the test, where the array ends.
  LogicDRIVE *data() { return records.data(); }
  const LogicDRIVE &operator[](int i) const { return records[static_cast<size_t>(i)]; }

  // Checks both sides of the limit: the record behind the fiftieth is untouched, and those from
  // the count up to the limit are all zero bytes, so no old record remains past a count that
  // shrank.
  void ExpectCanaryAndClearTail() const {
    const auto *canary = reinterpret_cast<const uint8_t *>(&records[kMaxLogicDrives]);
    for (size_t i = 0; i < sizeof(LogicDRIVE); ++i)
      ASSERT_EQ(canary[i], 0xA5) << "written past record 50";
    static const LogicDRIVE zero{};
    for (int i = count; i < kMaxLogicDrives; ++i)
      EXPECT_EQ(std::memcmp(&records[static_cast<size_t>(i)], &zero, sizeof zero), 0)
          << "record " << i << " past the count is not cleared";
  }
};

// What a test expects of one record: start, length, a gap made here, logical flag.
using Shape = std::tuple<uint64_t, uint64_t, bool, bool>;
// The expected shape of a gap, outside the container unless told otherwise.
Shape GapAt(uint64_t start, uint64_t length, bool logical = false) {
  return {start, length, true, logical};
}
// The expected shape of a partition that must come through with its place and length unchanged.
Shape Kept(const LogicDRIVE &d) { return {d.StartSector, d.SectorCount, false, d.IsLogical != 0}; }

// Reduces the records up to the count to the four compared values. The unary plus copies the
// numbers, since emplace_back would otherwise take references to the record's fields.
std::vector<Shape> Shapes(const Layout &l) {
  std::vector<Shape> out;
  for (int i = 0; i < l.count; ++i) {
    const LogicDRIVE &d = l[i];
    out.emplace_back(+d.StartSector, +d.SectorCount, d.Kind == kDriveFreeSpace, d.IsLogical != 0);
  }
  return out;
}

// Every gap made here is a clean free-space record, and no two records other than the
// extended container share a sector.
void ExpectSoundGaps(const Layout &l, uint8_t diskByte) {
  static const uint8_t zeroGuid[16] = {};
  for (int i = 0; i < l.count; ++i) {
    const LogicDRIVE &d = l[i];
    // Partitions are told from gaps by the type byte, which works because the rebuild tests give
    // none of their partitions type 0.
    if (d.PartitionType != 0)
      continue;
    SCOPED_TRACE(testing::Message() << "gap at " << +d.StartSector);
    EXPECT_EQ(+d.Kind, kDriveFreeSpace);
    EXPECT_EQ(+d.NewSectorCount, +d.SectorCount);
    EXPECT_EQ(+d.FreeSectors, +d.SectorCount);
    EXPECT_EQ(+d.UsedSectors, 0u);
    EXPECT_EQ(+d.DriveLetter, 0);
    EXPECT_EQ(+d.BootFlag, 0);
    EXPECT_EQ(+d.Id, 0);
    EXPECT_EQ(+d.Reserved245, 0u);
    // A gap belongs to the same disk as the partitions around it.
    EXPECT_EQ(+d.DiskByte, diskByte);
    EXPECT_EQ(std::memcmp(d.UniqueGuid, zeroGuid, 16), 0);
    EXPECT_EQ(std::memcmp(d.TypeGuid, zeroGuid, 16), 0);
    EXPECT_GT(+d.SectorCount, 0u);
  }
  for (int i = 0; i < l.count; ++i)
    for (int k = i + 1; k < l.count; ++k) {
      const LogicDRIVE &a = l[i], &b = l[k];
      // The container covers its logical partitions and their gaps by design, so it is left out of
      // the comparison.
      if (IsExtendedDrive(a) || IsExtendedDrive(b))
        continue;
      // Ranges are compared with their ends exclusive: 2048 with length 100000 ends at 102048, and
      // a gap starting at 102048 only touches it.
      const bool apart = a.StartSector + a.SectorCount <= b.StartSector ||
                         b.StartSector + b.SectorCount <= a.StartSector;
      EXPECT_TRUE(apart) << "records " << i << " and " << k << " overlap";
    }
}

// ---- Gap records --------------------------------------------------------------------------

TEST(LayoutFitting, RebuildRecordsTheHolesOfMoreThan20480Sectors) {
  struct Case {
    const char *name;
    bool gpt;
    uint64_t diskEnd;
    std::vector<LogicDRIVE> input;
    std::vector<Shape> expected;
  };
  // p1 ends at 102048, so the hole before p2 is exactly 20480 sectors; p2 ends at 123528 and the
  // hole before p3 is 20481, one sector over the limit.
  const LogicDRIVE p1 = Part(2048, 100000), p2 = Part(122528, 1000), p3 = Part(144009, 1000);
  const LogicDRIVE e = Extended(102048, 400000);
  // The container runs to 502048. The gap between l1 and l2 ends at 247952, 2048 sectors before
  // l2, which keeps room for l2's partition table. The gap before l1 runs right up to it, because
  // the first table lies at the container's start.
  const LogicDRIVE l1 = Logical(150000, 50000), l2 = Logical(250000, 50000);
  // The leading hole goes by a different limit from the others: 14337 sectors before a partition
  // at 16385 are recorded, though a hole that size between partitions would not be. Inside an
  // empty container the first 2048 sectors are left out: 102048 + 2048 = 104096, and 400000 - 2048
  // = 397952 sectors remain.
  const Case cases[] = {
      {"first partition at 2048: no leading gap", false, 102048, {p1}, {Kept(p1)}},
      {"first partition at 16385: 14337 sectors from 2048",
       false,
       17385,
       {Part(16385, 1000)},
       {GapAt(2048, 14337), Kept(Part(16385, 1000))}},
      {"GPT: the leading gap starts at sector 34",
       true,
       41960,
       {Part(40960, 1000)},
       {GapAt(34, 38912), Kept(Part(40960, 1000))}},
      {"a hole of 20480 is no gap, one of 20481 is",
       false,
       145009,
       {p1, p2, p3},
       {Kept(p1), Kept(p2), GapAt(123528, 20481), Kept(p3)}},
      {"a gap up to the disk's end", false, 202048, {p1}, {Kept(p1), GapAt(102048, 100000)}},
      {"an empty container: one logical gap but its first 2048 sectors",
       false,
       502048,
       {p1, Extended(102048, 400000)},
       {Kept(p1), Kept(e), GapAt(104096, 397952, true)}},
      {"an empty container before a primary: gaps on both sides of the primary",
       false,
       1000000,
       {Extended(2048, 100000), Part(202048, 1000)},
       {Kept(Extended(2048, 100000)), GapAt(4096, 97952, true), GapAt(102048, 100000),
        Kept(Part(202048, 1000)), GapAt(203048, 796952)}},
      {"logical partitions: gaps clear of the next table, then behind the container",
       false,
       1000000,
       {p1, e, l1, l2},
       {Kept(p1), Kept(e), GapAt(104096, 45904, true), Kept(l1), GapAt(200000, 47952, true),
        Kept(l2), GapAt(300000, 202048, true), GapAt(502048, 497952)}},
      {"stale gaps are replaced",
       false,
       1000000,
       {OldGap(2048, 5), p1, OldGap(102048, 7), e, OldGap(102050, 9, true), l1, l2,
        OldGap(400000, 1)},
       {Kept(p1), Kept(e), GapAt(104096, 45904, true), Kept(l1), GapAt(200000, 47952, true),
        Kept(l2), GapAt(300000, 202048, true), GapAt(502048, 497952)}},
      {"a record reaching past the disk's end gets no gap", false, 50000, {p1}, {Kept(p1)}},
      {"a damaged length does not wrap",
       false,
       10000000,
       {Part(2048, std::numeric_limits<uint64_t>::max() - 100), Part(50000, 10)},
       {Kept(Part(2048, std::numeric_limits<uint64_t>::max() - 100)), Kept(Part(50000, 10)),
        GapAt(50010, 9949990)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout l(c.input);
    EXPECT_EQ(RebuildFreeSpaceEntries(l.data(), &l.count, c.diskEnd, c.gpt ? 1 : 0), 1);
    EXPECT_EQ(Shapes(l), c.expected);
    l.ExpectCanaryAndClearTail();
    // A second rebuild finds the same holes.
    const std::vector<Shape> once = Shapes(l);
    // The first result is now the input, its own gaps included; had those been taken for
    // partitions, the holes would be gone or split.
    EXPECT_EQ(RebuildFreeSpaceEntries(l.data(), &l.count, c.diskEnd, c.gpt ? 1 : 0), 1);
    EXPECT_EQ(Shapes(l), once);
    // The damaged record's end wraps to 1947, so the overlap check's sums say nothing about it.
    if (std::string(c.name).find("damaged") == std::string::npos)
      ExpectSoundGaps(l, kDisk);
  }
}

// A layout of 49 partitions with holes between them has room for one gap only.
TEST(LayoutFitting, RebuildNeverWritesPastFiftyRecords) {
  // Each partition takes 10000 sectors of a 40000 sector step, which leaves holes of 30000, well
  // over the limit. One more record fits after these 49.
  std::vector<LogicDRIVE> input;
  for (uint64_t i = 0; i < 49; ++i)
    input.push_back(Part(2048 + i * 40000, 10000));
  Layout l(input);
  // A disk end of 2 to the 40th sectors adds a large hole behind the last partition, one more gap
  // that has no room.
  EXPECT_EQ(RebuildFreeSpaceEntries(l.data(), &l.count, 1ull << 40, 0), 1);
  EXPECT_EQ(l.count, kMaxLogicDrives);
  l.ExpectCanaryAndClearTail();
  // The free record goes to the first hole: 2048 + 10000 = 12048, with 30000 sectors up to the
  // next partition at 42048.
  EXPECT_EQ(Shapes(l)[1], GapAt(12048, 30000));
  int gaps = 0;
  for (int i = 0; i < l.count; ++i)
    gaps += l[i].PartitionType == 0 ? 1 : 0;
  EXPECT_EQ(gaps, 1);

  Layout over(input);
  // The array holds 51 records, so believing this count would read and write far behind it.
  over.count = 1000; // a damaged count is taken as 50
  EXPECT_EQ(RebuildFreeSpaceEntries(over.data(), &over.count, 1ull << 40, 0), 1);
  EXPECT_LE(over.count, kMaxLogicDrives);
  over.ExpectCanaryAndClearTail();
  // A missing list is answered with 0 and nothing is read through the pointer.
  EXPECT_EQ(RebuildFreeSpaceEntries(nullptr, &over.count, 0, 0), 0);
}

TEST(LayoutFitting, MergeJoinsNeighbouringGapsOfOneLevel) {
  // Type byte 0 as on a GPT disk, where the GUIDs tell a partition from a gap. It starts at 5000,
  // right behind the gap it is paired with, so being adjacent cannot be what keeps them apart.
  const LogicDRIVE gpt = WithGuids(Part(5000, 100, 0), kGuidMsReserved, 0x10);
  LogicDRIVE typeOnly = Part(5100, 100, 0);
  // The unique GUID stays zero, and a type GUID without one does not make a partition.
  std::memcpy(typeOnly.TypeGuid, kGuidBasicData.data(), 16);
  struct Case {
    const char *name;
    std::vector<LogicDRIVE> input;
    // 1 when at least one pair was joined, 0 when the list stayed as it was.
    int answer;
    std::vector<Shape> expected;
  };
  const Case cases[] = {
      {"two gaps become one", {OldGap(100, 50), OldGap(150, 70)}, 1, {GapAt(100, 120)}},
      {"three in a row",
       {OldGap(100, 50), OldGap(150, 70), OldGap(220, 5), Part(225, 10)},
       1,
       {GapAt(100, 125), Kept(Part(225, 10))}},
      {"inside and outside the container stay apart",
       {OldGap(100, 50, true), OldGap(150, 70, false)},
       0,
       {GapAt(100, 50, true), GapAt(150, 70)}},
      {"a partition between them",
       {OldGap(100, 50), Part(150, 10), OldGap(160, 5)},
       0,
       {GapAt(100, 50), Kept(Part(150, 10)), GapAt(160, 5)}},
      {"a GPT partition with both GUIDs is no gap",
       {OldGap(4900, 100), gpt},
       0,
       {GapAt(4900, 100), Kept(gpt)}},
      {"a record with a type GUID alone counts as a gap",
       {OldGap(5000, 100), typeOnly},
       1,
       {GapAt(5000, 200)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Layout l(c.input);
    EXPECT_EQ(MergeAdjacentFreeSpace(l.data(), &l.count), c.answer);
    // A merge shortens the list, so the records freed at its end must be zeroed as well.
    l.ExpectCanaryAndClearTail();
    ASSERT_EQ(l.count, static_cast<int>(c.expected.size()));
    // Compares start, length and level; the gap flag of the shape is not looked at here.
    for (int i = 0; i < l.count; ++i) {
      EXPECT_EQ(+l[i].StartSector, std::get<0>(c.expected[static_cast<size_t>(i)])) << i;
      EXPECT_EQ(+l[i].SectorCount, std::get<1>(c.expected[static_cast<size_t>(i)])) << i;
      EXPECT_EQ(l[i].IsLogical != 0, std::get<3>(c.expected[static_cast<size_t>(i)])) << i;
    }
    // In the cases that merge, the joined gap is the first record. Its sizes must cover the whole
    // joined range, and a type GUID taken over from a swallowed record must not survive.
    if (c.answer == 1) {
      EXPECT_EQ(+l[0].NewSectorCount, +l[0].SectorCount);
      EXPECT_EQ(+l[0].FreeSectors, +l[0].SectorCount);
      EXPECT_EQ(+l[0].UsedSectors, 0u);
      static const uint8_t zero[16] = {};
      EXPECT_EQ(std::memcmp(l[0].TypeGuid, zero, 16), 0);
    }
  }
}

// ---- Logical partition table sectors ------------------------------------------------------

// Container at 102048; the second logical partition lies 2048 sectors past the first one's
// end, the third only 100.
std::vector<LogicDRIVE> LogicalLayout() {
  // The ends to compare with are 154096 for the first logical partition and 206144 for the second.
  return {Part(2048, 100000), Extended(102048, 400000), Logical(104096, 50000),
          Logical(156144, 50000), Logical(206244, 100000)};
}

TEST(LayoutFitting, TableSectorsOfLogicalPartitions) {
  coretest::MachineScope machine("layout_fitting_tables"); // Windows 10
  Layout l(LogicalLayout());
  // Puts each logical partition's table sector into EbrSector; the cases below give the rule, the
  // later of 2048 sectors before the start and the end of the previous logical partition.
  EXPECT_EQ(AdjustLogicalTableSectors(l.data(), &l.count), 1);
  EXPECT_EQ(+l[0].EbrSector, 0u);
  EXPECT_EQ(+l[1].EbrSector, 0u);
  EXPECT_EQ(+l[2].EbrSector, 102048u) << "the first one's table is the container's start";
  EXPECT_EQ(+l[3].EbrSector, 154096u) << "2048 before its start";
  // 206244 - 2048 = 204196 would lie inside the previous partition, so the table goes to that
  // one's end at 206144.
  EXPECT_EQ(+l[4].EbrSector, 206144u) << "the previous one's end is closer";

  // Gaps and logical records without a type byte are no logical partitions.
  Layout withGap({Extended(2048, 400000), OldGap(4096, 10000, true), Logical(20000, 1000),
                  Logical(30000, 1000)});
  EXPECT_EQ(AdjustLogicalTableSectors(withGap.data(), &withGap.count), 1);
  EXPECT_EQ(+withGap[1].EbrSector, 0u);
  // The gap stands before it in the list but does not count, so this is still the first logical
  // partition and takes the container's start.
  EXPECT_EQ(+withGap[2].EbrSector, 2048u);
  // 30000 - 2048 = 27952, well behind the previous end at 21000.
  EXPECT_EQ(+withGap[3].EbrSector, 27952u);

  // A layout without a container is no failure: the answer is 1 and no table sector is set.
  Layout none({Part(2048, 1000), Part(4096, 1000)});
  EXPECT_EQ(AdjustLogicalTableSectors(none.data(), &none.count), 1);
  EXPECT_EQ(+none[0].EbrSector, 0u);

  // No sector of its own before a logical partition: the layout must not be written.
  Layout touching({Extended(2048, 400000), Logical(4096, 1000), Logical(5096, 1000)});
  EXPECT_EQ(AdjustLogicalTableSectors(touching.data(), &touching.count), 0);
  // The container's first sector has to hold the table, but the partition itself begins there.
  Layout atStart({Extended(2048, 400000), Logical(2048, 1000)});
  EXPECT_EQ(AdjustLogicalTableSectors(atStart.data(), &atStart.count), 0);
}

TEST(LayoutFitting, TableSectorsBeforeWindowsVistaLie63SectorsBefore) {
  const auto dir = fixture::fresh_dir("layout_fitting_xp");
  plat::Machine xp;
  // The version of Windows XP, which aligned partitions to tracks of 63 sectors.
  xp.windows_version = "5.1.2600";
  ASSERT_TRUE(fixture::write_machine_folder(dir, xp).ok());
  fixture::OnMachine on(dir);
  // The second starts 63 sectors behind the first one's end, 50126, and the third 111 behind the
  // second's, 100189. Both leave room for the full distance of 63: 50189 - 63 = 50126 and 100300 -
  // 63 = 100237.
  Layout l(
      {Extended(63, 400000), Logical(126, 50000), Logical(50189, 50000), Logical(100300, 1000)});
  EXPECT_EQ(AdjustLogicalTableSectors(l.data(), &l.count), 1);
  EXPECT_EQ(+l[1].EbrSector, 63u);
  EXPECT_EQ(+l[2].EbrSector, 50126u);
  EXPECT_EQ(+l[3].EbrSector, 100237u);
}

// The table sectors written by the partition-table inserts give a chain that sfdisk reads
// without complaint, each EBR where the layout placed it.
TEST(LayoutFitting, TableSectorsMakeAValidEbrChain) {
  for (const char *tool : {"sfdisk"})
    if (!fixture::have_tool(tool))
      GTEST_SKIP() << tool << " is not installed";
  coretest::TestDisk disk;
  // 600000 sectors, more than the 502048 at which the container ends.
  disk.bytes = 600000ull * 512;
  coretest::MachineScope m("layout_fitting_ebr", {disk}, 0);
  Layout l(LogicalLayout());
  // Part gives records disk byte 0x81, but the image is disk 0 of this machine.
  for (int i = 0; i < l.count; ++i)
    l.records[static_cast<size_t>(i)].DiskByte = 0x80;
  // Must come before the inserts, which need the distance from table to partition.
  ASSERT_EQ(AdjustLogicalTableSectors(l.data(), &l.count), 1);

  fixture::ToolOptions label;
  // An empty MBR partition table with a fixed disk id, so the inserts have a table to add to.
  label.input = "label: dos\nlabel-id: 0x5eed0002\n";
  auto made = fixture::run_tool({"sfdisk", "--quiet", m.Image(0).string()}, label);
  ASSERT_EQ(made.status, 0) << made.output;
  // sfdisk changed the image outside the program, so the machine is reset before the drive is
  // opened.
  plat::reset_machine();
  DiskHandle h = OpenPhysicalDrive(0);
  ASSERT_NE(h, nullptr);
  // In list order, so the container is in the table before the first logical partition is inserted
  // into it.
  for (int i = 0; i < l.count; ++i) {
    const LogicDRIVE &d = l[i];
    CopyTaskEntry task{};
    task.Operation = kTaskCreateReserved;
    task.Start = d.StartSector;
    task.Length = d.SectorCount;
    task.TypeCode = d.PartitionType;
    // The distance from the table sector to the partition: 2048 for the first two logical
    // partitions and 100 for the third. Primary partitions and the container pass 0.
    const uint64_t gap = d.IsLogical ? d.StartSector - d.EbrSector : 0;
    EXPECT_EQ(InsertPartitionToTable(h, &task, nullptr, nullptr, 0, gap), 1) << i;
  }
  // Closed before sfdisk reads the image, so that it sees what the inserts wrote.
  ClosePhysicalDrive(h);

  parttest::ExpectSfdiskClean(m.Image(0));
  std::vector<std::pair<uint64_t, uint64_t>> expected;
  for (int i = 0; i < l.count; ++i)
    expected.emplace_back(+l[i].StartSector, +l[i].SectorCount);
  EXPECT_EQ(parttest::SfdiskRanges(m.Image(0)), expected);
  // Records 0 and 1 are the primary partition and the container, which have no table sector of
  // their own.
  for (int i = 2; i < l.count; ++i) {
    SCOPED_TRACE(testing::Message() << "logical partition at " << +l[i].StartSector);
    const auto ebr = m.ImageBytes(0, l[i].EbrSector * 512, 512);
    EXPECT_EQ(ebr[510], 0x55);
    EXPECT_EQ(ebr[511], 0xAA);
    // The first table entry starts at byte 446 and its start sector lies 8 bytes in,
    // little-endian. It is counted from the EBR itself, not from the start of the disk.
    const uint32_t relative = ebr[454] | ebr[455] << 8 | ebr[456] << 16 | ebr[457] << 24;
    EXPECT_EQ(relative, l[i].StartSector - l[i].EbrSector);
  }
}

// ---- Recovery partitions ------------------------------------------------------------------

TEST(LayoutFitting, RecoveryPartitionsMoveToTheFrontInTheirOrder) {
  // The records follow each other without a hole from 2048 to 2758, so a wrong shift would show as
  // an overlap or a hole.
  const LogicDRIVE p0 = Part(2048, 100), p1 = Part(2148, 200), p2 = Part(2398, 300);
  const LogicDRIVE r1 = Recovery(2348, 50), r2 = Recovery(2698, 60, 0x60);
  Layout l({p0, p1, r1, p2, r2});
  // r1 at index 2 lies behind index 1, which is the condition for the move to have work to do.
  EXPECT_EQ(HasRecoveryPartitionAfter(l.data(), &l.count, 1), 1);
  EXPECT_EQ(MoveRecoveryPartitionsToFront(l.data(), &l.count, 1), 1);
  // Each recovery partition takes the first displaced record's start; the displaced records
  // move behind it by its length.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {2048, 50}, {2098, 60}, {2158, 100}, {2258, 200}, {2458, 300}};
  ASSERT_EQ(l.count, 5);
  for (int i = 0; i < l.count; ++i) {
    EXPECT_EQ(+l[i].StartSector, expected[static_cast<size_t>(i)].first) << i;
    EXPECT_EQ(+l[i].SectorCount, expected[static_cast<size_t>(i)].second) << i;
  }
  // The first GUID bytes are 0x40 and 0x60, which shows that whole records moved and not just
  // their sizes, and that r1 stayed ahead of r2.
  EXPECT_EQ(l[0].UniqueGuid[0], r1.UniqueGuid[0]);
  EXPECT_EQ(l[1].UniqueGuid[0], r2.UniqueGuid[0]);
  l.ExpectCanaryAndClearTail();

  struct Refusal {
    const char *name;
    int after;
  };
  // Index 4 is the last record with nothing behind it, 70 is outside the array, and negative
  // indexes are refused although recovery partitions follow them.
  for (const Refusal r : {Refusal{"after -1", -1}, Refusal{"after the last", 4},
                          Refusal{"beyond the list", 70}, Refusal{"below -1", -5}}) {
    SCOPED_TRACE(r.name);
    Layout same({p0, p1, r1, p2, r2});
    EXPECT_EQ(MoveRecoveryPartitionsToFront(same.data(), &same.count, r.after), 0);
    // A refusal must leave the list as it was, with r1 still in its old place.
    EXPECT_EQ(+same[2].StartSector, 2348u);
  }
  Layout noRecovery({p0, p1, p2});
  // With no recovery partition behind the index there is nothing to move, and the answer is 0 as
  // for a refusal.
  EXPECT_EQ(MoveRecoveryPartitionsToFront(noRecovery.data(), &noRecovery.count, 0), 0);
}

TEST(LayoutFitting, RecoveryPartitionAfterAnIndex) {
  Layout l({Part(2048, 100), Recovery(2148, 50), Part(2198, 100), Part(2298, 100)});
  // The recovery partition is at index 1. Index 0 finds it, index 1 does not, because the search
  // begins behind the index given. Negative indexes answer 0 rather than searching from the start.
  const std::pair<int, int> cases[] = {{-1, 0}, {-2, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}, {9, 0}};
  for (const auto &[index, answer] : cases)
    EXPECT_EQ(HasRecoveryPartitionAfter(l.data(), &l.count, index), answer) << index;
  EXPECT_EQ(HasRecoveryPartitionAfter(nullptr, &l.count, 0), 0);
}

TEST(LayoutFitting, MovePartitionEntryOnlyMovesForward) {
  Layout l({Part(2048, 100), Part(2148, 200), Part(2348, 50)});
  // The first index is the destination and the second the source, which must be the larger of the
  // two. The function gets no count, so the array's limit is the only upper bound it can check.
  EXPECT_EQ(MovePartitionEntry(l.data(), 2, 2), 0);
  EXPECT_EQ(MovePartitionEntry(l.data(), 2, 0), 0);
  EXPECT_EQ(MovePartitionEntry(l.data(), -1, 2), 0);
  EXPECT_EQ(MovePartitionEntry(l.data(), 0, kMaxLogicDrives), 0);
  EXPECT_EQ(+l[0].StartSector, 2048u);
  // The 50 sectors from index 2 take over the start 2148, and the displaced record moves by their
  // length to 2198.
  EXPECT_EQ(MovePartitionEntry(l.data(), 1, 2), 1);
  EXPECT_EQ(+l[0].StartSector, 2048u);
  EXPECT_EQ(+l[1].StartSector, 2148u);
  EXPECT_EQ(+l[1].SectorCount, 50u);
  EXPECT_EQ(+l[2].StartSector, 2198u);
  EXPECT_EQ(+l[2].SectorCount, 200u);
  l.ExpectCanaryAndClearTail();
}

} // namespace

namespace {

// Placement of a planned layout on a disk of 100,000 sectors (usable 2048..99,967 on GPT).
TEST(LayoutFitting, PlacementFaultsOfAPlannedLayout) {
  const GuidBytes data = kGuidBasicData;
  struct Case {
    const char *name;
    // Not necessarily in disk order: the GPT and overlap cases include lists whose later record
    // starts first.
    std::vector<LogicDRIVE> list;
    bool mbr;
    // The first fault expected. Some lists break more than one rule, so the order of the checks
    // matters: a partition of 2 to the 32nd sectors is also past the disk's end, but must be
    // reported as too large for an MBR.
    LayoutFault fault;
    // The record to blame, as an index into the list as given. Of two overlapping records it is
    // the one that starts later on the disk, which is index 0 when the list is out of order; with
    // equal starts it is the later in the list. A sound layout has -1.
    int index;
  } cases[] = {
      {"sound mbr",
       {Part(2048, 20480), OldGap(22528, 30000), Extended(52528, 40000), Logical(54576, 10000),
        Logical(66624, 10000)},
       true,
       LayoutFault::None,
       -1},
      {"sound gpt, out of order",
       {WithGuids(Part(40000, 2048, 0), data, 2), WithGuids(Part(2048, 2048, 0), data, 1)},
       false,
       LayoutFault::None,
       -1},
      {"overlap", {Part(2048, 20480), Part(20000, 2048)}, true, LayoutFault::Overlap, 1},
      {"overlap out of order",
       {Part(20000, 2048), Part(2048, 20480)},
       true,
       LayoutFault::Overlap,
       0},
      {"same start", {Part(2048, 10), Part(2048, 10)}, true, LayoutFault::Overlap, 1},
      {"past the end", {Part(2048, 20480), Part(90000, 10000)}, false, LayoutFault::OutsideDisk, 1},
      {"before the first usable", {Part(10, 2048)}, false, LayoutFault::OutsideDisk, 0},
      {"wraps",
       {Part(std::numeric_limits<uint64_t>::max() - 10, 2048)},
       false,
       LayoutFault::EndWraps,
       0},
      {"too large for mbr", {Part(2048, uint64_t{1} << 32)}, true, LayoutFault::TooLargeForMbr, 0},
      {"logical without container",
       {Part(2048, 2048), Logical(8192, 2048)},
       true,
       LayoutFault::LogicalOutside,
       1},
      {"logical beyond its container",
       {Extended(2048, 8192), Logical(4096, 8192)},
       true,
       LayoutFault::LogicalOutside,
       1},
      {"primary in the container",
       {Extended(2048, 40000), Part(8192, 2048)},
       true,
       LayoutFault::PrimaryInContainer,
       1},
      {"two containers",
       {Extended(2048, 8192), Extended(20480, 8192)},
       true,
       LayoutFault::SecondContainer,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A GPT disk keeps its backup header and table in the last 33 sectors, so usable space ends at
    // 99967. The partition from 90000 to 100000 therefore does not fit.
    const uint64_t end = c.mbr ? 100000 : 100000 - 33;
    // The first usable sector is 1 on MBR, behind the table in sector 0, and 34 on GPT, behind the
    // protective MBR, the header and 32 sectors of entries.
    const LayoutFaultReport report = FindLayoutPlacementFault(
        c.list.data(), static_cast<int>(c.list.size()), c.mbr ? 1 : 34, end, c.mbr);
    EXPECT_EQ(report.fault, c.fault) << LayoutFaultText(report.fault);
    EXPECT_EQ(report.index, c.index);
  }
  // Empty records and gaps never count, wherever they lie.
  std::vector<LogicDRIVE> gaps = {Part(2048, 0), OldGap(0, 1u << 30), Part(4096, 2048)};
  EXPECT_EQ(FindLayoutPlacementFault(gaps.data(), 3, 1, 100000, true).fault, LayoutFault::None);
  // Without a list there is no fault to find, whatever the count says.
  EXPECT_EQ(FindLayoutPlacementFault(nullptr, 5, 1, 100000, true).fault, LayoutFault::None);
}

} // namespace
