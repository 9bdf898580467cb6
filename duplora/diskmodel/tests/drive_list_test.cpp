// Tests of the drive-list predicates and the target-layout edits.
#include "duplora/diskmodel/drive_list.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/core_test_machine.h"
#include "testing/machine_folder.h"

namespace {

constexpr uint64_t kMiB512 = 2048; // sectors per MiB on 512-byte sectors

// Records of disk `disk`.
LogicDRIVE Part(int disk, uint64_t start, uint64_t length, uint8_t type = 7, int32_t fs = kFsNtfs,
                uint8_t letter = 0, int32_t kind = kDriveMbr) {
  // Starts from a zeroed record, so both GUIDs, BootFlag and IsLogical are 0 unless a test sets
  // them.
  LogicDRIVE d{};
  d.Kind = kind;
  d.DiskByte = static_cast<uint8_t>(0x80 + disk);
  d.StartSector = start;
  d.SectorCount = length;
  d.NewSectorCount = length;
  d.PartitionType = type;
  d.FileSystem = fs;
  d.DriveLetter = letter;
  // Half the length counts as used, rounded down, and free takes the rest, so the two always add
  // up: 1001 sectors give 500 used and 501 free.
  d.UsedSectors = length / 2;
  d.FreeSectors = length - d.UsedSectors;
  return d;
}
LogicDRIVE Gap(int disk, uint64_t start, uint64_t length, bool logical = false) {
  // Type 0, no file system and no GUIDs make the record a gap. Its kind stays kDriveMbr, so a test
  // that wants the GPT form sets kDriveFreeSpace itself.
  LogicDRIVE d = Part(disk, start, length, 0, kFsNone);
  d.UsedSectors = 0;
  d.FreeSectors = length;
  d.IsLogical = logical ? 1 : 0;
  return d;
}
LogicDRIVE Logical(int disk, uint64_t start, uint64_t length, uint8_t letter = 0) {
  LogicDRIVE d = Part(disk, start, length, 7, kFsNtfs, letter);
  d.IsLogical = 1;
  // The EBR is placed one 63-sector track before the data, so a logical drive at 110111 belongs to
  // an EBR at 110048. The start must be at least 63 or the subtraction wraps.
  d.EbrSector = start - 63;
  return d;
}
LogicDRIVE Extended(int disk, uint64_t start, uint64_t length) {
  return Part(disk, start, length, 0x0F, kFsNone);
}
LogicDRIVE Msr(int disk, uint64_t start, uint64_t length) {
  LogicDRIVE d = Part(disk, start, length, 6, kFsNone, 0, kDriveMsr);
  // Non-zero GUID bytes mark the record as a real GPT entry. The other helpers leave both GUIDs
  // zero.
  d.UniqueGuid[0] = 1;
  d.TypeGuid[0] = 0x16;
  return d;
}

// Disk 0: 512-byte sectors; disk 1: 4096; disk 2: 520; disk 3: 512 (target); disk 4: unknown.
class DriveListTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The disk table, the drive table and the two mode flags are globals that outlive a test, so
    // they are cleared here and again in TearDown.
    Clear();
    SetDisk(0, 512, 2000000);
    SetDisk(1, 4096, 250000);
    SetDisk(2, 520, 2000000);
    SetDisk(3, 512, 4000000);
    g_TargetIsGpt = 0;
    g_ResizeToTarget = 0;
  }
  void TearDown() override {
    Clear();
    g_TargetIsGpt = 0;
    g_ResizeToTarget = 0;
  }
  static void Clear() {
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  }
  static void SetDisk(int n, uint32_t size, uint64_t total) {
    LogicDISK &d = g_LogicDiskTable[n];
    d.DiskByte = static_cast<uint16_t>(0x80 + n);
    d.BytesPerSector = size;
    d.TotalSectors = total;
    d.TracksPerCylinder = 255;
    d.SectorsPerTrack = 63;
    // A cylinder has 255 * 63 = 16065 sectors and a partial one is dropped: 2000000 sectors give
    // 124 cylinders.
    d.Cylinders = static_cast<uint32_t>(total / (255 * 63));
  }
  // As a member it exists before SetUp runs, which lets a derived fixture use its folder there.
  coretest::MachineScope machine_{"drive_list"};
};

// ---- Predicates ---------------------------------------------------------------------------

TEST_F(DriveListTest, RecordPredicatesReadTheirFields) {
  LogicDRIVE bitlocker = Part(0, 2048, 100, 7, kFsNone, 'E', kDriveBitLocker);
  LogicDRIVE fat32ByType = Part(0, 2048, 100, 0x0B, kFsNone);
  // Carries a hidden type, 0x1C, together with a FAT32 file system, so one record serves the
  // hidden test and the detection by file system. The record above has only the type.
  LogicDRIVE fat32ByFs = Part(0, 2048, 100, 0x1C, kFsFat32);
  LogicDRIVE refs = Part(0, 2048, 100, 7, kFsRefs, 'R');
  LogicDRIVE gptGap = Gap(0, 2048, 100);
  gptGap.Kind = kDriveFreeSpace;
  LogicDRIVE typedGuidOnly = Gap(0, 2048, 100);
  typedGuidOnly.TypeGuid[3] = 1; // a GPT entry whose content gave type 0
  LogicDRIVE uniqueOnly = Gap(0, 2048, 100);
  uniqueOnly.UniqueGuid[15] = 1;
  // A start of 0 stands for no place on the disk, so such a record is neither a gap nor a
  // partition.
  LogicDRIVE noStart = Part(0, 0, 100);
  LogicDRIVE active = Part(0, 2048, 100);
  active.BootFlag = 0x80;
  LogicDRIVE lower = Part(0, 2048, 100, 7, kFsNtfs, 'd');
  LogicDRIVE digit = Part(0, 2048, 100, 7, kFsNtfs, '1');
  // Has no letter and nothing in use. The missing letter rules out resizing, and the zero used
  // count rules out copying.
  LogicDRIVE emptyNtfs = Part(0, 2048, 100);
  emptyNtfs.UsedSectors = 0;

  // Each row pairs one predicate with one record, and its name is printed on failure. The two GUID
  // rows differ on purpose: either GUID stops a record from being a gap, but only the unique GUID
  // makes it a partition.
  struct Case {
    const char *name;
    int (*predicate)(const LogicDRIVE &);
    const LogicDRIVE *record;
    int expected;
  } cases[] = {
      {"letter lower", HasDriveLetter, &lower, 1},
      {"letter digit", HasDriveLetter, &digit, 0},
      {"active", IsActiveDrive, &active, 1},
      {"active other", IsActiveDrive, &lower, 0},
      {"bitlocker", IsKind16Drive, &bitlocker, 1},
      {"msr", IsMsrDrive, &typedGuidOnly, 0},
      {"extended 0f", IsExtendedDrive, &fat32ByFs, 0},
      {"hidden 1c", IsHiddenTypeDrive, &fat32ByFs, 1},
      {"hidden 0b", IsHiddenTypeDrive, &fat32ByType, 0},
      {"fat32 by type", IsFat32Drive, &fat32ByType, 1},
      {"fat32 by fs", IsFat32Drive, &fat32ByFs, 1},
      {"ntfs", IsNtfsDrive, &lower, 1},
      {"ntfs refs", IsNtfsDrive, &refs, 0},
      {"refs", IsRefsDrive, &refs, 1},
      {"gap", IsFreeSpaceDrive, &gptGap, 1},
      {"gap with type guid", IsFreeSpaceDrive, &typedGuidOnly, 0},
      {"gap with unique guid", IsFreeSpaceDrive, &uniqueOnly, 0},
      {"gap without start", IsFreeSpaceDrive, &noStart, 0},
      {"partition by unique guid", IsPartitionDrive, &uniqueOnly, 1},
      {"partition by type guid only", IsPartitionDrive, &typedGuidOnly, 0},
      {"partition without start", IsPartitionDrive, &noStart, 0},
      {"copyable", IsCopyableVolume, &fat32ByType, 1},
      {"copyable empty", IsCopyableVolume, &emptyNtfs, 0},
      {"copyable hidden", IsCopyableVolume, &fat32ByFs, 0},
      {"resizable lettered ntfs", IsResizableDrive, &lower, 1},
      {"resizable without letter", IsResizableDrive, &emptyNtfs, 0},
      {"resizable refs", IsResizableDrive, &refs, 0},
      {"resizable bitlocker", IsResizableDrive, &bitlocker, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.predicate(*c.record), c.expected) << c.name;

  // These records have a letter and NTFS, which would allow resizing, so the kind alone must
  // refuse it.
  for (int32_t kind : {kDriveBootNotWindows, kDriveRecovery, kDriveUnknownFs}) {
    LogicDRIVE d = Part(0, 2048, 100, 7, kFsNtfs, 'F', kind);
    EXPECT_EQ(IsResizableDrive(d), 0) << kind;
  }
  // The partition type does not decide here: with the same type 0x83, exFAT can be resized and a
  // record without a known file system cannot.
  LogicDRIVE exfat = Part(0, 2048, 100, 0x83, kFsExfat, 'G');
  EXPECT_EQ(IsResizableDrive(exfat), 1);
  LogicDRIVE linux = Part(0, 2048, 100, 0x83, kFsNone, 'H');
  EXPECT_EQ(IsResizableDrive(linux), 0);
}

// A machine with C: (running Windows), D: (another Windows installation) and E: (data), all
// plain folders.
class WindowsDrivesTest : public DriveListTest {
protected:
  void SetUp() override {
    // The base set-up fills the disk table first; this one then adds the volumes.
    DriveListTest::SetUp();
    const auto dir = machine_.dir();
    // The folder is spelled WINDOWS/system32 on D: and Windows/System32 on E:, so the search has
    // to ignore case. Only D: gets the config/SYSTEM file that makes it an installation.
    std::filesystem::create_directories(dir / "d" / "WINDOWS" / "system32" / "config");
    std::ofstream(dir / "d" / "WINDOWS" / "system32" / "config" / "SYSTEM") << "hive";
    std::filesystem::create_directories(dir / "e" / "Windows" / "System32");
    plat::Machine m;
    m.time_scale = 0;
    for (auto [letter, folder] : {std::pair{'C', "sysroot"}, {'D', "d"}, {'E', "e"}}) {
      plat::VolumeSpec v;
      v.letter = letter;
      v.folder = dir / folder;
      m.volumes.push_back(v);
    }
    // machine_ has already set up a machine, so the new description is written first and the
    // platform state reset after it. In the other order the reset would come before the three
    // volumes were described.
    ASSERT_TRUE(fixture::write_machine_folder(dir, m).ok());
    plat::reset_machine();
  }
};

TEST_F(WindowsDrivesTest, WindowsInstallationsAndBootOnlyLetters) {
  // The lower-case letter is deliberate: the running Windows drive must be recognised in either
  // case, and the letter must later be kept as it was written.
  LogicDRIVE c = Part(0, 2048, 100, 7, kFsNtfs, 'c');
  LogicDRIVE d = Part(0, 4096, 100, 7, kFsNtfs, 'D');
  LogicDRIVE e = Part(0, 8192, 100, 7, kFsNtfs, 'E');
  LogicDRIVE none = Part(0, 9000, 100);
  EXPECT_EQ(IsRunningWindowsDrive(c), 1);
  EXPECT_EQ(IsRunningWindowsDrive(d), 0);
  EXPECT_EQ(HasWindowsInstallation(c), 1);
  EXPECT_EQ(HasWindowsInstallation(d), 1); // found without regard to case
  EXPECT_EQ(HasWindowsInstallation(e), 0); // System32 alone is no installation
  EXPECT_EQ(HasWindowsInstallation(none), 0);

  LogicDRIVE list[kMaxLogicDrives] = {c, d, e, none};
  // All four are active at first, so what separates them is whether they hold Windows. C: and D:
  // do and keep their letters.
  for (int i = 0; i < 4; ++i)
    list[i].BootFlag = 0x80;
  list[2].BootFlag = 0;                   // E: is not active: its letter stays
  EXPECT_EQ(IsBootOnlyDrive(list[3]), 1); // active without a letter
  EXPECT_EQ(ClearBootOnlyLetters(list, 4), 1);
  EXPECT_EQ(+list[0].DriveLetter, 'c');
  EXPECT_EQ(+list[1].DriveLetter, 'D');
  EXPECT_EQ(+list[2].DriveLetter, 'E');

  // Now E: is active, has a letter and holds no Windows, which together make its letter one to
  // clear.
  list[2].BootFlag = 0x80; // active data volume: boot only, letter cleared
  EXPECT_EQ(ClearBootOnlyLetters(list, 3), 1);
  EXPECT_EQ(+list[2].DriveLetter, 0);
}

// ---- Counting, lookup, insertion ----------------------------------------------------------

TEST_F(DriveListTest, CountFindCopyInsertRemove) {
  // One record more than the capacity, so that the checks at the end can see a write or a count
  // that runs over.
  LogicDRIVE list[kMaxLogicDrives + 1] = {};
  list[0] = Part(0, 2048, 1000);
  list[1] = Gap(0, 3048, 1000);
  list[2] = Extended(0, 4096, 10000);
  list[3] = Logical(0, 4159, 5000);
  list[0].Id = 4;
  list[1].Id = 7;
  list[2].Id = 9;
  // The same id as the container on purpose: a lookup returns the lowest index, 2.
  list[3].Id = 9;
  EXPECT_EQ(CountDrives(list), 4);
  EXPECT_EQ(FindDriveById(list, 4, 9), 2);
  EXPECT_EQ(FindDriveById(list, 4, 0), -1);
  EXPECT_EQ(FindDriveById(nullptr, 4, 4), -1);
  EXPECT_EQ(FindDriveById(list, 4, 5), -1);
  EXPECT_EQ(FindDriveById(list, 1, 7), -1); // beyond the count

  LogicDRIVE out[kMaxLogicDrives] = {};
  // With the last argument 0 only the gap is left out, so three records remain. With 1 the
  // container goes too, and the logical drive moves up to index 1.
  EXPECT_EQ(CopyAllocatedDrives(list, out, 0), 3);
  EXPECT_EQ(+out[1].StartSector, 4096u);
  EXPECT_EQ(CopyAllocatedDrives(list, out, 1), 2);
  EXPECT_EQ(+out[1].StartSector, 4159u);

  int count = 4;
  // Index 5 lies past the end of a list of four, and a refused call leaves both list and count as
  // they were.
  EXPECT_EQ(InsertDriveAt(list, count, list[3], 5), 0);
  EXPECT_EQ(InsertDriveAt(list, count, list[3], -1), 0);
  // Inserting a record of the list itself copies it before shifting.
  ASSERT_EQ(InsertDriveAt(list, count, list[3], 1), 1);
  EXPECT_EQ(count, 5);
  // After the shift, slot 3 holds the container that starts at 4096. Reading the source through
  // its reference at that point would insert 4096 here instead of 4159.
  EXPECT_EQ(+list[1].StartSector, 4159u);
  EXPECT_EQ(+list[2].StartSector, 3048u);
  EXPECT_EQ(+list[4].StartSector, 4159u);

  ASSERT_EQ(RemoveDriveAt(list, count, 1), 1);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(+list[1].StartSector, 3048u);
  EXPECT_EQ(+list[4].StartSector, 0u); // the freed record is cleared
  // Valid indexes end at count - 1, so with four records index 4 is refused.
  EXPECT_EQ(RemoveDriveAt(list, count, 4), 0);

  // A full list takes no more records, and a full table is counted up to 50 only.
  for (int i = 0; i < kMaxLogicDrives + 1; ++i)
    list[i] = Part(0, 2048 + 10 * static_cast<uint64_t>(i), 10);
  // The 51st record acts as a guard: it looks like a used record but must be neither counted nor
  // overwritten.
  list[kMaxLogicDrives].Id = 777;
  EXPECT_EQ(CountDrives(list), kMaxLogicDrives);
  count = kMaxLogicDrives;
  EXPECT_EQ(InsertDriveAt(list, count, list[0], 0), 0);
  EXPECT_EQ(count, kMaxLogicDrives);
  EXPECT_EQ(+list[kMaxLogicDrives].Id, 777);
}

TEST_F(DriveListTest, MakeFreeSpaceKeepsPlaceAndDisk) {
  LogicDRIVE d = Part(0, 2048, 1000, 7, kFsNtfs, 'C', kDriveGptOther);
  d.UniqueGuid[2] = 9;
  d.TypeGuid[2] = 9;
  d.Id = 3;
  // Differs from SectorCount so that the result shows which length the free figure takes: 1200,
  // the new one, and not 1000.
  d.NewSectorCount = 1200;
  d.Reserved245 = 5;
  MakeFreeSpaceDrive(d);
  EXPECT_EQ(+d.Kind, kDriveFreeSpace);
  EXPECT_EQ(IsFreeSpaceDrive(d), 1);
  EXPECT_EQ(+d.DriveLetter, 0);
  EXPECT_EQ(+d.Id, 0);
  EXPECT_EQ(+d.UsedSectors, 0u);
  EXPECT_EQ(+d.FreeSectors, 1200u);
  EXPECT_EQ(+d.Reserved245, 0u);
  EXPECT_EQ(+d.StartSector, 2048u);
  EXPECT_EQ(+d.SectorCount, 1000u);
  EXPECT_EQ(+d.DiskByte, 0x80);
}

// ---- Alignment ----------------------------------------------------------------------------

TEST_F(DriveListTest, AlignDriveTo4KCases) {
  // Expected values follow from how many whole sectors fit into 4096 bytes: 8 of 512, 1 of 4096
  // and 7 of 520. Starts and lengths are rounded up to a multiple of that number, so 63 becomes 64
  // and 1000001 becomes 1000008.
  struct Case {
    const char *name;
    LogicDRIVE in;
    // With 0 only the start moves. With 1 the length is rounded as well, but only for gaps,
    // containers and volumes that can be resized; the unlettered volume keeps its 1000001 sectors.
    int alignLength;
    int result;
    uint64_t start, length, newLength, freeSectors;
  };
  LogicDRIVE ntfs = Part(0, 63, 1000001, 7, kFsNtfs, 'C');
  ntfs.UsedSectors = 400000;
  LogicDRIVE unlettered = Part(0, 63, 1000001);
  LogicDRIVE gap = Gap(0, 1000, 1001);
  LogicDRIVE ext = Extended(0, 63, 1001);
  LogicDRIVE big = Part(1, 3, 1001, 7, kFsNtfs, 'C');
  LogicDRIVE odd = Part(2, 3, 1001, 7, kFsNtfs, 'C');
  LogicDRIVE unknown = Part(4, 3, 1001, 7, kFsNtfs, 'C');
  // For the 520-byte disk the start 3 goes to 7, while 1001 is already 7 * 143 and stays. Disk 4
  // has no sector size in the table, so the call returns 0 and changes nothing.
  const Case cases[] = {
      {"start only", ntfs, 0, 1, 64, 1000001, 1000001, ntfs.FreeSectors},
      {"ntfs with length", ntfs, 1, 1, 64, 1000008, 1000008, 1000008 - 400000},
      {"not resizable keeps length", unlettered, 1, 1, 64, 1000001, 1000001,
       unlettered.FreeSectors},
      {"gap with length", gap, 1, 1, 1000, 1008, 1008, 1008},
      {"container with length", ext, 1, 1, 64, 1008, 1008, 1008},
      {"4096-byte sectors", big, 1, 1, 3, 1001, 1001, 1001 - big.UsedSectors},
      {"520-byte sectors round to 7", odd, 1, 1, 7, 1001, 1001, 1001 - odd.UsedSectors},
      {"no sector size", unknown, 1, 0, 3, 1001, 1001, unknown.FreeSectors},
  };
  for (const Case &c : cases) {
    LogicDRIVE d = c.in;
    EXPECT_EQ(AlignDriveTo4K(d, c.alignLength), c.result) << c.name;
    EXPECT_EQ(+d.StartSector, c.start) << c.name;
    EXPECT_EQ(+d.SectorCount, c.length) << c.name;
    EXPECT_EQ(+d.NewSectorCount, c.newLength) << c.name;
    EXPECT_EQ(+d.FreeSectors, c.freeSectors) << c.name;
  }
  // A sector of 8192 bytes is larger than the 4096-byte unit, so no whole number of sectors makes
  // one and the call must refuse before it touches the record.
  SetDisk(5, 8192, 1000);
  LogicDRIVE huge = Part(5, 3, 1001, 7, kFsNtfs, 'C');
  EXPECT_EQ(AlignDriveTo4K(huge, 1), 0);
  EXPECT_EQ(+huge.StartSector, 3u);
}

TEST_F(DriveListTest, Fat32IsCutToItsLimitWithALogLine) {
  // The length 4294967396 is first rounded up to 4294967400, the figure in the log line, and then
  // cut to 4294967288. That is 2^32 - 8, the largest multiple of 8 below 2^32.
  LogicDRIVE d = Part(0, 2048, (1ull << 32) + 100, 0x0C, kFsFat32, 'F');
  d.UsedSectors = 1000;
  ASSERT_EQ(AlignDriveTo4K(d, 1), 1);
  EXPECT_EQ(+d.SectorCount, 4294967288ull);
  EXPECT_EQ(+d.NewSectorCount, 4294967288ull);
  EXPECT_EQ(+d.FreeSectors, 4294967288ull - 1000);
  EXPECT_EQ(
      machine_.CountLog("F ドライブが超過しているため切り詰めます。(4294967400 → 4294967288)"), 1);
  // More in use than the cut leaves: the free figure does not wrap.
  LogicDRIVE full = Part(0, 2048, (1ull << 32) + 100, 0x0C, kFsFat32, 'G');
  // The used count is 4294967346, 58 more than the cut length, so a plain unsigned subtraction
  // would give a huge free figure.
  full.UsedSectors = (1ull << 32) + 50;
  ASSERT_EQ(AlignDriveTo4K(full, 1), 1);
  EXPECT_EQ(+full.FreeSectors, 0u);
  // Just at the limit nothing is cut.
  LogicDRIVE edge = Part(0, 2048, 0xFFFFFFF8ull, 0x0C, kFsFat32, 'H');
  ASSERT_EQ(AlignDriveTo4K(edge, 1), 1);
  EXPECT_EQ(+edge.SectorCount, 0xFFFFFFF8ull);
}

TEST_F(DriveListTest, AdjustPartitionListPreconditions) {
  LogicDRIVE list[kMaxLogicDrives] = {Part(1, 3, 1001, 7, kFsNtfs, 'C')};
  int count = 1;
  // The target of 10 sectors is far too small for this list. The result 1 shows that the call
  // returns before it compares sizes.
  EXPECT_EQ(AdjustPartitionList(list, count, 1, 10), 1); // 4096-byte sectors: nothing to do
  EXPECT_EQ(+list[0].StartSector, 3u);
  list[0] = Part(2, 3, 1001, 7, kFsNtfs, 'C');
  // 4096 is not a multiple of 520, so the list is refused here, although AlignDriveTo4K accepts
  // such a disk.
  EXPECT_EQ(AdjustPartitionList(list, count, 1, 1u << 30), 0);
  EXPECT_EQ(+list[0].StartSector, 3u);
  EXPECT_EQ(machine_.CountLog("セクターサイズが4096の公約数ではありません。(520)"), 1);
  list[0] = Part(4, 3, 1001);
  EXPECT_EQ(AdjustPartitionList(list, count, 1, 1u << 30), 0);
  EXPECT_EQ(machine_.CountLog("AdjustPartitionList: セクターサイズが取得できません。"), 1);
  // An empty list is reported before any record is read, even though list[0] still has contents.
  count = 0;
  EXPECT_EQ(AdjustPartitionList(list, count, 1, 1u << 30), 0);
  EXPECT_EQ(machine_.CountLog("AdjustPartitionList: パーティションがありません。"), 1);
}

TEST_F(DriveListTest, AdjustPartitionListRemovesOverlapsAndFitsTheContainer) {
  // MSR at 34 stays; an overlapping primary is moved behind it and aligned; the container's
  // logical drives are aligned and the container grows to its last logical drive.
  LogicDRIVE msr = Msr(0, 34, 32734);
  LogicDRIVE list[kMaxLogicDrives] = {
      msr,
      Part(0, 32700, 100001, 7, kFsNtfs, 'C'),
      Extended(0, 200000, 50000),
      Logical(0, 200063, 49937, 'E'),
  };
  int count = 4;
  // The first record ends at 34 + 32734 = 32768, so the primary at 32700 overlaps it by 68 sectors
  // and moves to 32768, a multiple of 8. Its length is rounded up to 100008, and it then ends at
  // 132776, well before the container.
  ASSERT_EQ(AdjustPartitionList(list, count, 1, 400000), 1);
  EXPECT_EQ(+list[0].StartSector, 34u);
  EXPECT_EQ(+list[0].SectorCount, 32734u);
  EXPECT_EQ(+list[1].StartSector, 32768u); // moved to 32768 (end of MSR), already aligned
  EXPECT_EQ(+list[1].SectorCount, 100008u);
  EXPECT_EQ(+list[2].StartSector, 200000u);
  EXPECT_EQ(+list[3].StartSector, 200064u);
  // 49937 is rounded up to 49944, so the logical drive ends at 250008. The container grows from
  // 50000 to 50008 sectors to cover that end.
  EXPECT_EQ(+list[3].SectorCount, 49944u);
  EXPECT_EQ(+list[2].SectorCount, 200064u + 49944u - 200000u);
  EXPECT_EQ(+list[2].NewSectorCount, +list[2].SectorCount);
  EXPECT_EQ(machine_.CountLog("AdjustPartitionList: Changed at 1. From: (32700, 100001) To: "
                              "(32768, 100008)"),
            1);
  EXPECT_EQ(machine_.CountLog("Changed at 0."), 0);

  // The same list does not fit a smaller target.
  int again = 4;
  // Works on the list as already adjusted. Its last end, 250008, is 8 sectors past the new limit
  // of 250000.
  EXPECT_EQ(AdjustPartitionList(list, again, 1, 250000), 0);
  EXPECT_EQ(machine_.CountLog("コピー先ディスクの利用可能サイズを超過しました。(250008 > 250000)"),
            1);
}

TEST_F(DriveListTest, AlignFirstDriveTo1MiB) {
  {
    LogicDRIVE list[kMaxLogicDrives] = {Part(0, 2048, 1000), Part(0, 4096, 1000)};
    int count = 2;
    EXPECT_EQ(AlignFirstDriveTo1MiB(list, count), 1);
    EXPECT_EQ(+list[0].StartSector, 2048u);
    EXPECT_EQ(IsFirstDriveMisaligned(list, count), 0);
  }
  {
    // The leading gap is dropped and the first partition moves from 63 to 2048. The difference of
    // 1985 is added to the records after it, gaps included, so the distances between them stay the
    // same.
    LogicDRIVE list[kMaxLogicDrives] = {Gap(0, 1, 62), Part(0, 63, 1000), Gap(0, 1063, 5000),
                                        Part(0, 6063, 1000)};
    int count = 4;
    EXPECT_EQ(IsFirstDriveMisaligned(list, count), 1);
    EXPECT_EQ(AlignFirstDriveTo1MiB(list, count), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(+list[0].StartSector, 2048u);
    EXPECT_EQ(+list[1].StartSector, 1063u + 1985u);
    EXPECT_EQ(+list[2].StartSector, 6063u + 1985u);
    EXPECT_EQ(+list[3].StartSector, 0u); // the dropped gap's slot is cleared
  }
  {
    // Backwards on 4096-byte sectors (1 MiB = 256 sectors).
    LogicDRIVE list[kMaxLogicDrives] = {Part(1, 1024, 100), Part(1, 2000, 100)};
    int count = 2;
    EXPECT_EQ(AlignFirstDriveTo1MiB(list, count), 1);
    EXPECT_EQ(+list[0].StartSector, 256u);
    EXPECT_EQ(+list[1].StartSector, 1232u);
  }
  {
    // A list that starts with this MSR record is not moved, and its start at 34 does not count as
    // misaligned. Once the record starts at 4096 it does.
    LogicDRIVE list[kMaxLogicDrives] = {Msr(0, 34, 32734), Part(0, 32768, 100)};
    int count = 2;
    EXPECT_EQ(AlignFirstDriveTo1MiB(list, count), 0);
    EXPECT_EQ(+list[0].StartSector, 34u);
    EXPECT_EQ(IsFirstDriveMisaligned(list, count), 0);
    list[0].StartSector = 4096;
    EXPECT_EQ(IsFirstDriveMisaligned(list, count), 1);
  }
  {
    // A list with only gaps has no first partition to align, so it is treated like an empty one.
    LogicDRIVE list[kMaxLogicDrives] = {Gap(0, 2048, 100)};
    int count = 1;
    EXPECT_EQ(AlignFirstDriveTo1MiB(list, count), 0);
    EXPECT_EQ(IsFirstDriveMisaligned(list, count), 0);
    count = 0;
    EXPECT_EQ(AlignFirstDriveTo1MiB(list, count), 0);
  }
}

TEST_F(DriveListTest, SizeAfterAlignmentCountsTheWorstCase) {
  // Rounding up to a multiple of 8 adds at most 7 sectors. A record whose length can be rounded
  // too absorbs a moved start and loses 7, while the unlettered partition counts twice. The total
  // of 35 leaves 99965 of 100000.
  LogicDRIVE list[kMaxLogicDrives] = {Part(0, 2048, 1000), Part(0, 4096, 1000, 7, kFsNtfs, 'C'),
                                      Gap(0, 8192, 1000), Extended(0, 9200, 100)};
  int count = 4;
  // 7 for the gap, the lettered volume and the container; 14 for the unlettered partition.
  EXPECT_EQ(GetSizeAfterAlignment(list, count, 100000), 100000u - 14 - 7 * 3);
  // The loss of 35 is more than the 10 sectors available, so the result stops at 0 instead of
  // wrapping.
  EXPECT_EQ(GetSizeAfterAlignment(list, count, 10), 0u);
  for (int i = 0; i < 4; ++i)
    list[i].DiskByte = 0x81; // 4096-byte sectors: no loss
  EXPECT_EQ(GetSizeAfterAlignment(list, count, 100000), 100000u);
  for (int i = 0; i < 4; ++i)
    list[i].DiskByte = 0x82; // 520: unchanged
  EXPECT_EQ(GetSizeAfterAlignment(list, count, 100000), 100000u);
}

// ---- Merging and fitting ------------------------------------------------------------------

TEST_F(DriveListTest, MergeDropsWhatDoesNotFitAndTrimsTheContainer) {
  // The last logical drive would end at 410174, beyond T, and is dropped; the one before it ends
  // at 210111 and stays. The gap goes as well, which leaves three records.
  const uint64_t T = 300000;
  LogicDRIVE list[kMaxLogicDrives] = {
      Part(0, 2048, 100000, 7, kFsNtfs, 'C'),
      Gap(0, 102048, 8000),
      Extended(0, 110048, 400000),
      Logical(0, 110111, 100000),
      Logical(0, 210174, 200000),
  };
  int count = 5;
  ASSERT_EQ(MergeDrivesForTarget(list, count, T), 1);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(+list[0].StartSector, 2048u);
  EXPECT_EQ(+list[1].StartSector, 110048u);
  // The container would reach 510048, so it is cut to end at T, with a length of 300000 - 110048 =
  // 189952.
  EXPECT_EQ(+list[1].SectorCount, T - 110048u);
  EXPECT_EQ(+list[1].NewSectorCount, T - 110048u);
  EXPECT_EQ(IsExtendedDrive(list[1]), 1);
  EXPECT_EQ(+list[2].StartSector, 110111u);
  // The slots behind the shortened list must be cleared, because CountDrives and other readers
  // find the end by the first empty record.
  EXPECT_EQ(+list[3].StartSector, 0u);
  EXPECT_EQ(+list[4].StartSector, 0u);
}

TEST_F(DriveListTest, MergeTurnsAnEmptiedContainerIntoAGapEndingAtTheNextPrimary) {
  // The logical drive ends at 710063 and the last primary at 520000, both beyond T, so both are
  // dropped and the container is left without contents.
  const uint64_t T = 500000;
  LogicDRIVE list[kMaxLogicDrives] = {
      Part(0, 2048, 100000),  Extended(0, 110000, 200000), Logical(0, 110063, 600000),
      Part(0, 400000, 50000), Part(0, 460000, 60000), // the last one ends beyond T
  };
  int count = 5;
  ASSERT_EQ(MergeDrivesForTarget(list, count, T), 1);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(IsFreeSpaceDrive(list[1]), 1);
  EXPECT_EQ(+list[1].Kind, kDriveFreeSpace);
  EXPECT_EQ(+list[1].StartSector, 110000u);
  // The gap runs to the next primary, 290000 sectors, and not just over the container's own
  // 200000. This takes in the unused room that followed the container.
  EXPECT_EQ(+list[1].SectorCount, 400000u - 110000u);
  EXPECT_EQ(+list[2].StartSector, 400000u);

  // A container that starts at or beyond the target is dropped with its logical drives.
  LogicDRIVE beyond[kMaxLogicDrives] = {Part(0, 2048, 1000), Extended(0, 600000, 1000),
                                        Logical(0, 600063, 900)};
  count = 3;
  ASSERT_EQ(MergeDrivesForTarget(beyond, count, T), 1);
  EXPECT_EQ(count, 1);

  // Nothing dropped but a container reaching past the target: trimmed too.
  LogicDRIVE reach[kMaxLogicDrives] = {Part(0, 2048, 1000), Extended(0, 10000, 600000),
                                       Logical(0, 10063, 900)};
  count = 3;
  ASSERT_EQ(MergeDrivesForTarget(reach, count, T), 1);
  EXPECT_EQ(count, 3);
  // Nothing was dropped, but the container would end at 610000. Its own logical drive fits, so the
  // container is only shortened and not turned into a gap.
  EXPECT_EQ(reach[1].StartSector + reach[1].SectorCount, T);
}

struct FitCase {
  const char *name;
  // Copied into g_TargetIsGpt and g_ResizeToTarget before the call, because FitPartitionsToDisk
  // takes these modes from the globals and not as arguments.
  int32_t gpt, resize;
  uint64_t sourceTotal, targetTotal;
  std::vector<LogicDRIVE> source;
  // The number of records in the target list, 0 when the partitions do not fit, or -1 for input
  // that is refused.
  int result;
  // Expected last record of the target list (index result - 1) when result > 0.
  uint64_t lastStart, lastLength;
};

TEST_F(DriveListTest, FitPartitionsToDiskCases) {
  // A trailing gap is recorded only when it is larger than 16384 sectors, 8 MiB. A target of
  // 902048 + 16384 therefore gets none, and neither does one of 510000, where only 7952 sectors
  // are left after 502048. For an MBR target the last gap ends at 2^32 even if the disk is larger;
  // a GPT target is used to its end.
  const std::vector<FitCase> cases = {
      {"larger target, trailing gap appended",
       0,
       0,
       1000000,
       4000000,
       {Part(0, 2048, 500000), Part(0, 502048, 400000)},
       3,
       902048,
       4000000 - 902048},
      {"larger target, fitted: gap written but not counted",
       0,
       1,
       1000000,
       4000000,
       {Part(0, 2048, 500000), Part(0, 502048, 400000)},
       2,
       502048,
       400000},
      {"larger target, too little room for a gap",
       0,
       0,
       900000,
       902048 + 16384,
       {Part(0, 2048, 500000), Part(0, 502048, 400000)},
       2,
       502048,
       400000},
      {"larger target, last gap stretched",
       0,
       0,
       1000000,
       4000000,
       {Part(0, 2048, 500000), Gap(0, 502048, 497952)},
       2,
       502048,
       4000000 - 502048},
      {"larger target, container last: primary gap after it",
       0,
       0,
       1000000,
       4000000,
       {Part(0, 2048, 500000), Extended(0, 502048, 497952), Logical(0, 502111, 100000),
        Gap(0, 602111, 397889, true)},
       5,
       1000000,
       3000000},
      {"trailing empty records are not counted",
       0,
       0,
       1000000,
       4000000,
       {Part(0, 2048, 500000), LogicDRIVE{}, LogicDRIVE{}},
       2,
       502048,
       4000000 - 502048},
      {"smaller target, trailing gap cut",
       0,
       0,
       4000000,
       1000000,
       {Part(0, 2048, 500000), Gap(0, 502048, 3497952)},
       2,
       502048,
       1000000 - 502048},
      {"smaller target, trailing gap too small: removed",
       0,
       0,
       4000000,
       510000,
       {Part(0, 2048, 500000), Gap(0, 502048, 3497952)},
       1,
       2048,
       500000},
      {"smaller target, gap added after the partitions",
       0,
       0,
       4000000,
       1000000,
       {Part(0, 2048, 500000)},
       2,
       502048,
       1000000 - 502048},
      {"smaller target, partitions do not fit",
       0,
       0,
       4000000,
       1000000,
       {Part(0, 2048, 500000), Part(0, 502048, 600000)},
       0,
       0,
       0},
      {"fitted smaller target, last gap shrunk to the end",
       0,
       1,
       4000000,
       1000000,
       {Part(0, 2048, 500000), Gap(0, 502048, 3497952)},
       2,
       502048,
       1000000 - 502048},
      {"fitted, last partition beyond the end: no wrapped gap",
       0,
       1,
       4000000,
       1000000,
       {Part(0, 2048, 1500000)},
       1,
       2048,
       1500000},
      {"MBR target capped at 2^32",
       0,
       0,
       1000000,
       0x200000000ull,
       {Part(0, 2048, 500000)},
       2,
       502048,
       (1ull << 32) - 502048},
      {"GPT target uses its whole size",
       1,
       0,
       1000000,
       0x200000000ull,
       {Part(0, 2048, 500000)},
       2,
       502048,
       0x200000000ull - 502048},
  };
  for (const FitCase &c : cases) {
    // Both disks are set again for each case, because the sizes come from the disk table and their
    // relation selects the larger or the smaller path.
    SetDisk(0, 512, c.sourceTotal);
    SetDisk(3, 512, c.targetTotal);
    g_TargetIsGpt = c.gpt;
    g_ResizeToTarget = c.resize;
    LogicDRIVE target[kMaxLogicDrives] = {};
    const int result =
        FitPartitionsToDisk(0, 3, static_cast<int>(c.source.size()), c.source.data(), target);
    EXPECT_EQ(result, c.result) << c.name;
    // Guards the index below: with a result of 0 there is no last record, and result - 1 would
    // point before the array.
    if (result > 0) {
      const LogicDRIVE &last = target[result - 1];
      EXPECT_EQ(+last.StartSector, c.lastStart) << c.name;
      EXPECT_EQ(+last.SectorCount, c.lastLength) << c.name;
      // The copied records must name the target, disk 3, and no longer the source disk.
      EXPECT_EQ(+last.DiskByte, 0x83) << c.name;
      // The source extent is kept next to the target extent, since the target's start and length
      // may change later while the data still has to be read from its old place.
      EXPECT_EQ(+target[0].SourceStartSector, +c.source[0].StartSector) << c.name;
      EXPECT_EQ(+target[0].SourceSectorCount, +c.source[0].SectorCount) << c.name;
      // No record may end past the usable end of the target. The one exception is the fitted case
      // whose partition ends at 1502048 on a disk of 1000000 sectors, so it gets a limit of its
      // own.
      for (int i = 0; i < result; ++i)
        EXPECT_LE(target[i].StartSector + target[i].SectorCount,
                  c.name == std::string("fitted, last partition beyond the end: no wrapped gap")
                      ? 2048 + 1500000
                      : (c.gpt ? c.targetTotal : std::min<uint64_t>(c.targetTotal, 1ull << 32)))
            << c.name << " record " << i;
    }
  }
}

TEST_F(DriveListTest, FitPartitionsToDiskRefusals) {
  LogicDRIVE target[kMaxLogicDrives] = {};
  // Two empty records count as no partitions once trailing empty ones are ignored. That gives -1,
  // unlike the 0 for a list that does not fit.
  LogicDRIVE empty[2] = {};
  EXPECT_EQ(FitPartitionsToDisk(0, 3, 2, empty, target), -1);
  LogicDRIVE one[1] = {Part(0, 2048, 100)};
  // Disk numbers 64 and -1 lie outside the accepted range and are refused as well.
  EXPECT_EQ(FitPartitionsToDisk(0, 64, 1, one, target), -1);
  EXPECT_EQ(FitPartitionsToDisk(-1, 3, 1, one, target), -1);
  EXPECT_EQ(FitPartitionsToDisk(0, 3, 0, one, target), -1);
}

TEST_F(DriveListTest, FitPartitionsToDiskNeverWritesPastFiftyRecords) {
  // The 50 partitions end at 1002048, so almost 39 million sectors stay free. That would call for
  // a gap as record 51, which has no slot.
  SetDisk(3, 512, 40000000);
  std::vector<LogicDRIVE> source;
  for (int i = 0; i < kMaxLogicDrives; ++i)
    source.push_back(Part(0, 2048 + 20000 * static_cast<uint64_t>(i), 20000));
  // The extra record lies directly behind the array, so a write one record too far changes it and
  // the test sees it.
  struct Guarded {
    LogicDRIVE list[kMaxLogicDrives];
    LogicDRIVE sentinel;
  } out{};
  out.sentinel.Id = 4242;
  out.sentinel.StartSector = 99;
  EXPECT_EQ(FitPartitionsToDisk(0, 3, kMaxLogicDrives, source.data(), out.list), kMaxLogicDrives);
  EXPECT_EQ(+out.sentinel.Id, 4242);
  EXPECT_EQ(+out.sentinel.StartSector, 99u);
}

// ---- Gap rebuild --------------------------------------------------------------------------

TEST_F(DriveListTest, RebuildFreeSpaceRecordsMbrWithLogicals) {
  // G is 16384 sectors, 8 MiB. A hole between partitions has to be larger than this to get a
  // record; one of exactly this size gets none.
  const uint64_t G = 8 * kMiB512;
  LogicDISK disk = g_LogicDiskTable[0];
  disk.TotalSectors = 2000000;
  // Out of order, with an old gap to drop.
  LogicDRIVE list[kMaxLogicDrives] = {
      Logical(0, 400063, 100000), // logical gap after it: 500063 .. 800000
      Part(0, 2048, 100000),      // gap after it: 102048 .. 300000 (> G)
      Gap(0, 102048, 5),          Extended(0, 300000, 500000), // logical gap 300000 .. 400063 (> G)
      Part(0, 800000 + G, 1000), // hole of exactly G before it: no gap
  };
  int count = 5;
  RebuildFreeSpaceRecords(list, count, disk, 0);
  // The records come back sorted by start. The container and the logical gap inside it both start
  // at 300000, and the container comes first. Logical gaps end at the container's end, 800000, and
  // the last primary gap begins at 817384.
  struct Want {
    uint64_t start, length;
    bool gap, logical;
  } want[] = {
      {2048, 100000, false, false},
      {102048, 300000 - 102048, true, false},
      {300000, 500000, false, false},
      {300000, 400063 - 300000, true, true},
      {400063, 100000, false, true},
      {500063, 800000 - 500063, true, true},
      {800000 + G, 1000, false, false},
      {800000 + G + 1000, 2000000 - (800000 + G + 1000), true, false},
  };
  ASSERT_EQ(count, static_cast<int>(std::size(want)));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(+list[i].StartSector, want[i].start) << i;
    EXPECT_EQ(+list[i].SectorCount, want[i].length) << i;
    EXPECT_EQ(IsFreeSpaceDrive(list[i]), want[i].gap ? 1 : 0) << i;
    EXPECT_EQ(+list[i].IsLogical, want[i].logical ? 1 : 0) << i;
    EXPECT_EQ(+list[i].DiskByte, 0x80) << i;
  }
}

TEST_F(DriveListTest, RebuildFreeSpaceRecordsEnds) {
  {
    // Empty GPT disk: one gap from 1 MiB to the usable end (less 33 sectors, to 8 sectors).
    LogicDISK disk = g_LogicDiskTable[0];
    disk.TotalSectors = 1000005;
    LogicDRIVE list[kMaxLogicDrives] = {};
    int count = 0;
    RebuildFreeSpaceRecords(list, count, disk, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(+list[0].StartSector, 2048u);
    // 1000005 - 33 is 999972, rounded down to 999968 so that the gap ends on a multiple of 8. Less
    // the first 2048 sectors that makes 997920.
    EXPECT_EQ(+list[0].SectorCount, ((1000005u - 33) & ~7u) - 2048);
    EXPECT_EQ(+list[0].Kind, kDriveFreeSpace);
  }
  {
    // MBR disk beyond 2^32 sectors: the usable end stops below 2^32, plus one record beyond.
    LogicDISK disk = g_LogicDiskTable[0];
    // An MBR entry has 32-bit sector fields, so the room beyond 2^32 cannot simply extend the
    // first gap. It gets its own record of 0x80000000 sectors, and the first gap ends 8 sectors
    // before 2^32.
    disk.TotalSectors = 0x180000000ull;
    LogicDRIVE list[kMaxLogicDrives] = {Part(0, 2048, 100000)};
    int count = 1;
    RebuildFreeSpaceRecords(list, count, disk, 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(+list[1].StartSector, 102048u);
    EXPECT_EQ(list[1].StartSector + list[1].SectorCount, 0xFFFFFFF8ull);
    EXPECT_EQ(+list[2].StartSector, 1ull << 32);
    EXPECT_EQ(+list[2].SectorCount, 0x80000000ull);
  }
  {
    // 4096-byte sectors: usable end not rounded, 1 MiB is 256 sectors.
    LogicDISK disk = g_LogicDiskTable[1];
    disk.TotalSectors = 100005;
    LogicDRIVE list[kMaxLogicDrives] = {};
    int count = 0;
    RebuildFreeSpaceRecords(list, count, disk, 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(+list[0].StartSector, 256u);
    // At 4096 bytes the backup GPT takes 5 sectors, one for the header and four for the 16384
    // bytes of entries. The gap therefore has 100005 - 5 - 256 = 99744 sectors.
    EXPECT_EQ(+list[0].SectorCount, 100005u - 5 - 256);
  }
}

TEST_F(DriveListTest, RebuildFreeSpaceRecordsStopsAtFifty) {
  LogicDISK disk = g_LogicDiskTable[0];
  disk.TotalSectors = 100000000;
  struct Guarded {
    LogicDRIVE list[kMaxLogicDrives];
    LogicDRIVE sentinel;
  } g{};
  g.sentinel.Id = 31337;
  // 40 partitions with 40 holes of more than 8 MiB: 80 records would be needed.
  for (int i = 0; i < 40; ++i)
    g.list[i] = Part(0, 2048 + 40000 * static_cast<uint64_t>(i), 1000);
  int count = 40;
  RebuildFreeSpaceRecords(g.list, count, disk, 1);
  // The list is filled to its capacity and the gaps that find no slot are left out, without
  // touching the record behind the array.
  EXPECT_EQ(count, kMaxLogicDrives);
  EXPECT_EQ(+g.sentinel.Id, 31337);
}

} // namespace
