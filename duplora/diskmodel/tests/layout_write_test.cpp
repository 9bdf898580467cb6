// Target layouts from the drive-list edits, written to disk images and checked by the tools.
// GPT goes through the target layout's writer, MBR entry by entry through the partition-table
// inserts; sgdisk -v / sfdisk --verify must find no problem and list the planned partitions.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/process_disk_info.h"
#include "duplora/diskmodel/tests/partition_fixture.h"

namespace {

using Range = std::pair<uint64_t, uint64_t>; // start, sectors

constexpr int kSourceDisk = 0;
constexpr int kTargetDisk = 1;

// Source records of disk 0.
LogicDRIVE Record(uint64_t start, uint64_t length, uint8_t type, int32_t fs, int32_t kind,
                  char letter = 0) {
  // Value-initialised, so every field not set here stays zero: a record has no logical flag, no
  // EBR sector and empty GUIDs until Logical or Gpt fills them in.
  LogicDRIVE d{};
  d.DiskByte = 0x80 + kSourceDisk;
  d.StartSector = start;
  d.SectorCount = length;
  d.NewSectorCount = length;
  d.PartitionType = type;
  d.FileSystem = fs;
  d.Kind = kind;
  d.DriveLetter = static_cast<uint8_t>(letter);
  d.UsedSectors = length / 4;
  d.FreeSectors = length - d.UsedSectors;
  return d;
}
LogicDRIVE Ntfs(uint64_t start, uint64_t length, char letter = 'D') {
  return Record(start, length, 0x07, kFsNtfs, kDriveMbr, letter);
}
LogicDRIVE Extended(uint64_t start, uint64_t length) {
  return Record(start, length, 0x0F, kFsNone, kDriveMbr);
}
LogicDRIVE Logical(uint64_t start, uint64_t length, char letter) {
  LogicDRIVE d = Ntfs(start, length, letter);
  d.IsLogical = 1;
  // The EBR sits 2048 sectors before its drive. For the drives used below that is 413696 - 2048 =
  // 411648, the container's first sector, and 825344 - 2048 = 823296, the first sector after the
  // logical drive before it.
  d.EbrSector = start - 2048;
  return d;
}
LogicDRIVE Recovery(uint64_t start, uint64_t length) {
  return Record(start, length, 0x27, kFsNtfs, kDriveRecovery);
}
LogicDRIVE Gpt(LogicDRIVE d, const GuidBytes &type, uint8_t seed) {
  std::memcpy(d.TypeGuid, type.data(), 16);
  // The records of a case get different seeds, so their GUIDs differ from the first byte on. Seed
  // 0x11 gives 0x11, 0x18, 0x1F and so on.
  for (int i = 0; i < 16; ++i)
    d.UniqueGuid[i] = static_cast<uint8_t>(seed + 7 * i);
  return d;
}

struct LayoutCase {
  const char *name;
  bool gpt;
  bool resize;          // g_ResizeToTarget
  bool unalignedSource; // moved to 1 MiB before the other edits
  uint64_t sourceSectors;
  uint64_t targetSectors;
  std::vector<LogicDRIVE> source;
  std::vector<Range> written; // the partitions the tools must list, in start order
};

// Case tests the bits one by one, so kFitToTarget and kUnalignedSource can be combined; kKeepSizes
// is merely the absence of both.
enum CaseFlags : unsigned { kKeepSizes = 0, kFitToTarget = 1, kUnalignedSource = 2 };

LayoutCase Case(const char *name, bool gpt, unsigned flags, uint64_t sourceSectors,
                uint64_t targetSectors, std::vector<LogicDRIVE> source,
                std::vector<Range> written) {
  return {
      name,          gpt,           (flags & kFitToTarget) != 0, (flags & kUnalignedSource) != 0,
      sourceSectors, targetSectors, std::move(source),           std::move(written)};
}
LayoutCase MbrCase(const char *name, unsigned flags, uint64_t sourceSectors, uint64_t targetSectors,
                   std::vector<LogicDRIVE> source, std::vector<Range> written) {
  return Case(name, false, flags, sourceSectors, targetSectors, std::move(source),
              std::move(written));
}
LayoutCase GptCase(const char *name, unsigned flags, uint64_t sourceSectors, uint64_t targetSectors,
                   std::vector<LogicDRIVE> source, std::vector<Range> written) {
  return Case(name, true, flags, sourceSectors, targetSectors, std::move(source),
              std::move(written));
}

// Fills one record of the global disk table with 512-byte sectors and a 255 by 63 geometry.
// Cylinders round down: 2000000 sectors give 124, and the 8192-sector disk gives 0.
void SetDisk(int n, uint64_t total) {
  LogicDISK &d = g_LogicDiskTable[n];
  std::memset(&d, 0, sizeof d);
  d.DiskByte = static_cast<uint16_t>(0x80 + n);
  d.BytesPerSector = 512;
  d.TotalSectors = total;
  d.TracksPerCylinder = 255;
  d.SectorsPerTrack = 63;
  d.Cylinders = static_cast<uint32_t>(total / 255 / 63);
}

// The edits of a whole-disk copy in the order the layout pages use them: first partition to
// 1 MiB, drop what cannot fit the target, 4 KiB alignment without overlaps, then fit the list
// to the target disk. Answers the target list.
std::vector<LogicDRIVE> PlanTarget(const LayoutCase &c, uint64_t usable) {
  // A full-size table rather than just the case's records: the entries after them are zero, and
  // the edits get the buffer together with the number of records in use.
  std::vector<LogicDRIVE> source(kMaxLogicDrives);
  std::copy(c.source.begin(), c.source.end(), source.begin());
  int count = static_cast<int>(c.source.size());
  if (c.unalignedSource) {
    // The check must answer misaligned before the move and aligned after it, so a move that
    // reports success without changing the start is caught here.
    EXPECT_EQ(IsFirstDriveMisaligned(source.data(), count), 1) << c.name;
    EXPECT_EQ(AlignFirstDriveTo1MiB(source.data(), count), 1) << c.name;
    EXPECT_EQ(IsFirstDriveMisaligned(source.data(), count), 0) << c.name;
  }
  EXPECT_EQ(MergeDrivesForTarget(source.data(), count, usable), 1) << c.name;
  EXPECT_EQ(AdjustPartitionList(source.data(), count, 1, usable), 1) << c.name;
  // Both switches are globals, so each case sets them, even to 0; otherwise it would inherit the
  // choice of the case before it in the same test.
  g_TargetIsGpt = c.gpt ? 1 : 0;
  g_ResizeToTarget = c.resize ? 1 : 0;
  std::vector<LogicDRIVE> target(kMaxLogicDrives);
  const int n = FitPartitionsToDisk(kSourceDisk, kTargetDisk, count, source.data(), target.data());
  EXPECT_GT(n, 0) << c.name;
  // ASSERT macros need a function returning void, so a failed fit is recorded above and answered
  // with an empty list, on which Run stops. Without this exit a negative n would become a huge
  // size in the cast below.
  if (n <= 0)
    return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

// Leaves out records that are no partitions but keeps the extended container, which the tools list
// too. Sorting makes the result comparable with LayoutCase::written. The unary plus copies a
// packed field, as a reference cannot bind to it.
std::vector<Range> Partitions(const std::vector<LogicDRIVE> &list) {
  std::vector<Range> out;
  for (const LogicDRIVE &d : list)
    if (IsPartitionDrive(d))
      out.push_back(Range{+d.StartSector, +d.SectorCount});
  std::sort(out.begin(), out.end());
  return out;
}

// The GPT through the target layout's writer.
void WriteGpt(const std::vector<LogicDRIVE> &list) {
  CProcessDiskInfo layout;
  layout.m_DiskNumber = kTargetDisk;
  layout.m_IsGpt = 1;
  for (const LogicDRIVE &d : list) {
    if (!IsPartitionDrive(d))
      continue;
    auto p = std::make_unique<CProcessPartitionInfo>();
    p->m_DiskNumber = kTargetDisk;
    p->m_Style = kStyleGpt;
    // All partitions get the same content value and name, the EFI and reserved ones included; they
    // differ in start, length and the two GUIDs.
    p->m_Content = kContentNtfs;
    p->m_Start = d.StartSector;
    p->m_Length = d.SectorCount;
    std::memcpy(p->m_TypeGuid, d.TypeGuid, 16);
    std::memcpy(p->m_UniqueGuid, d.UniqueGuid, 16);
    // std::end lies behind the array's closing zero character, so the copy puts the terminator
    // into m_Name as well.
    const char16_t name[] = u"copy";
    std::copy(std::begin(name), std::end(name), p->m_Name);
    layout.m_Partitions.push_back(std::move(p));
  }
  EXPECT_EQ(layout.WriteGptLayout(), 1);
}

// The MBR through the partition-table inserts: primaries and the container in sector 0,
// logical drives each behind its EBR in the sectors before it.
void WriteMbr(const coretest::MachineScope &m, const std::vector<LogicDRIVE> &list) {
  fixture::ToolOptions empty;
  // sfdisk first writes an empty MBR with a fixed disk id, so the inserts below add their entries
  // to an existing table.
  empty.input = "label: dos\nlabel-id: 0x5eed0001\n";
  auto label = fixture::run_tool({"sfdisk", "--quiet", m.Image(kTargetDisk).string()}, empty);
  // A failed ASSERT leaves only this function; Run still goes on to check the image with the
  // tools.
  ASSERT_EQ(label.status, 0) << label.output;
  plat::reset_machine();
  DiskHandle h = OpenPhysicalDrive(kTargetDisk);
  ASSERT_NE(h, nullptr);
  // The first sector after what the loop has placed so far. This relies on the plan being in start
  // order, with the container ahead of its logical drives.
  uint64_t previousEnd = 0;
  for (const LogicDRIVE &d : list) {
    if (!IsPartitionDrive(d))
      continue;
    CopyTaskEntry task{};
    task.Operation = kTaskCreateReserved;
    task.Start = d.StartSector;
    task.Length = d.SectorCount;
    task.TypeCode = d.PartitionType;
    // A logical drive's EBR lies in the room before it.
    uint64_t gap = 0;
    if (IsLogicalDrive(d)) {
      ASSERT_GT(+d.StartSector, previousEnd) << "no room for the EBR at " << +d.StartSector;
      // Cannot wrap, since the check above requires at least one free sector. The drive at 413696
      // follows the container's start at 411648 and the one at 825344 follows an end at 823296, so
      // both get the full 2048; a smaller room would be passed as it is.
      gap = std::min<uint64_t>(d.StartSector - previousEnd, 2048);
    }
    EXPECT_EQ(InsertPartitionToTable(h, &task, nullptr, nullptr, d.BootFlag, gap), 1)
        << "record at " << +d.StartSector;
    // Of a container only the start counts, because its logical drives lie inside it. With its end
    // here, the first logical drive would fail the room check.
    previousEnd = IsExtendedDrive(d) ? d.StartSector : d.StartSector + d.SectorCount;
  }
  ClosePhysicalDrive(h);
}

// The partitions sgdisk lists, as (start, sectors), in start order.
std::vector<Range> SgdiskRanges(const std::filesystem::path &image) {
  auto run = fixture::run_tool({"sgdisk", "-p", image.string()});
  // sgdisk gives the last sector inclusively, hence the + 1 below: 2048 to 206847 are 204800
  // sectors.
  std::vector<Range> out;
  for (const auto &entry : parttest::SgdiskEntries(run.output))
    out.emplace_back(entry.first, entry.last - entry.first + 1);
  std::sort(out.begin(), out.end());
  return out;
}

class LayoutWrite : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *tool : {"sgdisk", "sfdisk"})
      if (!fixture::have_tool(tool))
        GTEST_SKIP() << tool << " is not installed";
  }
  // The disk table, the two switches and the disk map are shared by the whole process, so they are
  // emptied here for whichever test runs next.
  void TearDown() override {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    g_TargetIsGpt = 0;
    g_ResizeToTarget = 0;
    GetLogicDiskMap().Clear();
  }

  void Run(const LayoutCase &c) {
    SCOPED_TRACE(c.name);
    coretest::TestDisk source, target;
    source.bytes = 1 << 20; // never read: the list stands for it
    target.bytes = c.targetSectors * 512;
    // The position in this list is the disk number, so the source must come first to match
    // kSourceDisk and kTargetDisk.
    coretest::MachineScope m("layout_write", {source, target}, 0);
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    SetDisk(kSourceDisk, c.sourceSectors);
    SetDisk(kTargetDisk, c.targetSectors);
    auto disk = std::make_unique<CLogicDiskInfo>();
    disk->m_DiskNumber = kTargetDisk;
    disk->m_BytesPerSector = 512;
    disk->m_DiskSize = c.targetSectors * 512;
    disk->m_PartitionStyle = c.gpt ? kStyleGpt : kStyleMbr;
    // Asked before the move below, which leaves the pointer null. The result bounds both the edits
    // and the checks on the plan.
    const uint64_t usable = disk->GetUsableSectors(c.gpt ? 1 : 0, 0);
    GetLogicDiskMap().m_Disks[kTargetDisk] = std::move(disk);

    const std::vector<LogicDRIVE> plan = PlanTarget(c, usable);
    ASSERT_FALSE(plan.empty());
    // The plan is compared before anything is written, so a wrong edit shows up apart from a wrong
    // writer: the tools' listing is held against the same ranges later.
    EXPECT_EQ(Partitions(plan), c.written);
    for (const LogicDRIVE &d : plan) {
      EXPECT_EQ(+d.DiskByte, 0x80 + kTargetDisk) << +d.StartSector;
      // The end is exclusive, so equality is allowed: an MBR partition ending at 2^32 has 2^32 - 1
      // as its last sector. The bound applies to gap records too.
      EXPECT_LE(d.StartSector + d.SectorCount, c.gpt ? c.targetSectors : (1ull << 32))
          << +d.StartSector;
      // The container is exempt from both checks; its logical drives are held to them one by one.
      if (IsPartitionDrive(d) && !IsExtendedDrive(d)) {
        EXPECT_EQ(d.StartSector % 8, 0u) << +d.StartSector; // 4 KiB
        EXPECT_LE(d.StartSector + d.SectorCount, usable) << +d.StartSector;
      }
    }

    if (c.gpt) {
      WriteGpt(plan);
      parttest::ExpectSgdiskClean(m.Image(kTargetDisk));
      EXPECT_EQ(SgdiskRanges(m.Image(kTargetDisk)), c.written);
    } else {
      WriteMbr(m, plan);
      parttest::ExpectSfdiskClean(m.Image(kTargetDisk));
      auto listed = parttest::SfdiskRanges(m.Image(kTargetDisk));
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, c.written);
    }
  }
};

TEST_F(LayoutWrite, MbrLayouts) {
  // In the first case drive F would end at 825344 + 800000 = 1625344, beyond 1200000, so it goes
  // and the container shrinks to 788352 sectors. In the legacy case 999937 rounds up to 999944, a
  // multiple of 8, so the second partition starts at 2048 + 999944 = 1001992.
  const LayoutCase cases[] = {
      MbrCase("smaller target: the logical drive beyond it goes, the container ends at the end",
              kKeepSizes, 2000000, 1200000,
              {Ntfs(2048, 409600, 'C'), Extended(411648, 1500000), Logical(413696, 409600, 'E'),
               Logical(825344, 800000, 'F')},
              {{2048, 409600}, {411648, 1200000 - 411648}, {413696, 409600}}),
      MbrCase("larger fitted target keeps the recovery partition at the end of the copied part",
              kFitToTarget, 1000000, 4000000, {Ntfs(2048, 500000, 'C'), Recovery(502048, 497952)},
              {{2048, 500000}, {502048, 497952}}),
      MbrCase("two logical drives on a larger target", kKeepSizes, 3000000, 6000000,
              {Ntfs(2048, 409600, 'C'), Extended(411648, 2500000), Logical(413696, 409600, 'E'),
               Logical(825344, 800000, 'F')},
              {{2048, 409600}, {411648, 2500000}, {413696, 409600}, {825344, 800000}}),
      MbrCase("a legacy layout at sector 63 moves to 1 MiB and to 4 KiB lengths", kUnalignedSource,
              2000000, 2000000, {Ntfs(63, 999937, 'C'), Ntfs(1000000, 500001, 'D')},
              {{2048, 999944}, {1001992, 500008}}),
      MbrCase("tiny disk: one partition up to its last sector", kKeepSizes, 8192, 8192,
              {Ntfs(2048, 6144, 'C')}, {{2048, 6144}}),
      MbrCase("disk beyond 2 TiB: the table stops at 2^32 sectors", kFitToTarget, 4200000000ull,
              6442450944ull, {Ntfs(2048, 4000000000ull, 'C')}, {{2048, 4000000000ull}}),
  };
  for (const LayoutCase &c : cases)
    Run(c);
}

// The edits keep an MBR partition whose last sector is 2^32 - 1: start and length both fit
// their 32-bit fields, so the insert must take it although start + length does not fit.
TEST_F(LayoutWrite, MbrPartitionUpToTheLastAddressableSector) {
  // The length is 4294965248, which fits 32 bits, while start + length is exactly 2^32 and would
  // become 0 in a 32-bit sum. The disk goes on for 100000 sectors, so its end is not what limits
  // the partition.
  Run(MbrCase("a partition up to the last sector an MBR entry can reach", kKeepSizes,
              (1ull << 32) + 100000, (1ull << 32) + 100000, {Ntfs(2048, (1ull << 32) - 2048, 'C')},
              {{2048, (1ull << 32) - 2048}}));
}

TEST_F(LayoutWrite, GptLayouts) {
  const auto esp = Gpt(Record(2048, 204800, 0x0C, kFsFat32, kDriveEfi), kGuidEfiSystem, 0x11);
  const auto msr = Gpt(Record(206848, 32768, 0, kFsNone, kDriveMsr), kGuidMsReserved, 0x22);
  const auto windows = Gpt(Ntfs(239616, 3000000, 'C'), kGuidBasicData, 0x33);
  const auto recovery = Gpt(Recovery(3239616, 1000000), kGuidRecovery, 0x44);
  // The four partitions follow each other without gaps and end at 3239616 + 1000000 = 4239616, the
  // sector that the two backup-table cases below build their disk sizes on.
  const std::vector<Range> all = {
      {2048, 204800}, {206848, 32768}, {239616, 3000000}, {3239616, 1000000}};
  const LayoutCase cases[] = {
      GptCase("smaller target: the recovery partition at the end no longer fits", kKeepSizes,
              5000000, 4000000, {esp, msr, windows, recovery},
              {{2048, 204800}, {206848, 32768}, {239616, 3000000}}),
      GptCase("larger fitted target keeps the recovery partition in place", kFitToTarget, 4300000,
              8000000, {esp, msr, windows, recovery}, all),
      // 33 sectors past the recovery partition: the backup entry array and header.
      GptCase("recovery partition ending right before the backup table", kKeepSizes, 4239616 + 34,
              4239616 + 33, {esp, msr, windows, recovery}, all),
      GptCase("one sector less: the recovery partition is left out", kKeepSizes, 4239616 + 34,
              4239616 + 32, {esp, msr, windows, recovery},
              {{2048, 204800}, {206848, 32768}, {239616, 3000000}}),
      GptCase("tiny disk of 8 MiB", kKeepSizes, 16384, 16384,
              {Gpt(Ntfs(2048, 12288, 'C'), kGuidBasicData, 0x55)}, {{2048, 12288}}),
      GptCase("huge disk beyond 2^32 sectors", kFitToTarget, 6000000000ull, 8589934592ull,
              {esp, Gpt(Ntfs(206848, 5000000000ull, 'C'), kGuidBasicData, 0x66)},
              {{2048, 204800}, {206848, 5000000000ull}}),
  };
  for (const LayoutCase &c : cases)
    Run(c);
}

} // namespace
