// Tests of the copy job record: its bytes, its build from the drive tables, the job start.
#include "duplora/copyrun/copy_job.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_run.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"

namespace {

// Exercises the functions that turn the global drive, disk and target-plan tables into one packed
// copy job and then start it. Tests fill those globals directly, call the build, geometry,
// signature or start function, and check the record's raw bytes, its fields or the globals written
// back. Because that state is shared by the whole process, the fixture clears it around each test.
// The start tests pass in a host object whose run count shows whether the job got as far as
// running.
LogicDRIVE Record(uint8_t disk, int id, uint64_t start, uint64_t length, uint8_t letter = 0) {
  // Value-initialised so that fields not set here are zero; the tests compare whole records byte
  // by byte.
  LogicDRIVE r{};
  r.DiskByte = static_cast<uint8_t>(0x80 + disk);
  r.Id = id;
  r.StartSector = start;
  r.SectorCount = length;
  r.PartitionType = 7;
  r.DriveLetter = letter;
  return r;
}

// A packed field by value (gtest binds its arguments to references).
template <class T> T Value(T field) { return field; }

// Copies the bytes out because the record is packed: offsets such as 7, 11 and 84959 are not
// aligned for a 32-bit read.
uint32_t U32At(const CopyJobRecord &job, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t *>(&job) + offset, 4);
  return v;
}

class CopyJobTest : public ::testing::Test {
protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Called before and after each test, and again for each case of a table-driven test, so no
  // record, count or option leaks into the next build. A global that a new test changes should be
  // added here.
  static void Reset() {
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
    g_TargetLayoutCount = 0;
    g_GeometryDiffers = 0;
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
    // Matches no disk, since disk numbers start at 0; tests that need a target set their own.
    g_TargetDiskNumber = -1;
    g_DeadCopy = 0;
    g_IgnoreIoErrors = 0;
    g_ResizeToTarget = 0;
    g_GuidClear = 0;
    g_EwfTempSizeMB = 4096;
  }
};

// The record's bytes at the offsets the boot-time copy file relies on.
TEST_F(CopyJobTest, FieldsLandAtTheirOffsets) {
  g_LogicDriveTable[0] = Record(0, 1, 2048, 1000, 'C');
  g_LogicDriveTable[1] = Record(0, 2, 4096, 2000, 'D');
  g_LogicDriveTable[2] = Record(2, 3, 2048, 5000, 'E');
  g_LogicDriveTable[3] = Record(2, 4, 8192, 5000, 'F');
  g_LogicDiskTable[2].TotalSectors = 0x1122334455ull;
  g_LogicDiskTable[2].DiskByte = 0x82;
  g_TargetLayout[0] = Record(0, 1, 2048, 1500);
  g_TargetLayout[1] = Record(0, 2, 4096, 3000);
  g_TargetLayoutCount = 2;
  g_GeometryDiffers = 1;
  g_IgnoreIoErrors = 1;
  g_ResizeToTarget = 1;
  // Wider than the one byte the record keeps: 0x105 must arrive as 0x05 at offset 65.
  g_GuidClear = 0x105;
  g_EwfTempSizeMB = 0x01020304;

  CopyJobRecord job;
  // Filled with a non-zero pattern so that a byte the build leaves unwritten shows up as 0xEE in
  // the zero checks below.
  std::memset(&job, 0xEE, sizeof job);
  EXPECT_EQ(BuildCopyJob(0, 2, &job), 2);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&job);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(U32At(job, 2), 2u);
  EXPECT_EQ(bytes[6], 2);
  EXPECT_EQ(U32At(job, 7), 2u);
  EXPECT_EQ(U32At(job, 11), 2u);
  // The letters come from the drive table records already on target disk 2, in table order, not
  // from the new plan, whose records have no letter.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes + 15), 2), "EF");
  // The rest of the 50 letter slots, which span offsets 15 to 64.
  for (size_t i = 17; i < 65; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[65], 0x05);
  EXPECT_EQ(std::memcmp(bytes + 66, g_LogicDiskTable, sizeof g_LogicDiskTable), 0);
  for (size_t i = 35138; i < 35155; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[35155], 1);
  for (size_t i = 35156; i < 60056; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(std::memcmp(bytes + 60056, &g_LogicDriveTable[0], 2 * sizeof(LogicDRIVE)), 0);
  // A record takes 249 bytes and the list has 50 slots, so the unused part runs from 60056 + 498
  // up to 60056 + 12450 = 72506, where the target list starts.
  for (size_t i = 60056 + 2 * 249; i < 72506; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  // Target records carry the target's disk byte, also in the plan itself.
  EXPECT_EQ(bytes[72506 + 13], 0x82);
  EXPECT_EQ(g_TargetLayout[1].DiskByte, 0x82);
  // This must compare with the plan as it stands after the build. The plan was filled with disk
  // byte 0x80, and the build rewrote it to 0x82 in both places.
  EXPECT_EQ(std::memcmp(bytes + 72506, g_TargetLayout, 2 * sizeof(LogicDRIVE)), 0);
  for (size_t i = 72506 + 2 * 249; i < 84956; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[84956], 1);
  EXPECT_EQ(bytes[84957], 1);
  EXPECT_EQ(bytes[84958], 0);
  EXPECT_EQ(U32At(job, 84959), 0x01020304u);
  EXPECT_EQ(g_JobSourceDisk, 0);
  EXPECT_EQ(g_JobTargetDisk, 2);
  EXPECT_EQ(g_JobTargetCount, 2);
}

// The edge cases of the build: counts, letters, a full table, the same disk on both sides.
TEST_F(CopyJobTest, BuildCases) {
  // The expected target count is the larger of the source count and the plan's length: 4 and 2
  // give 4, 2 and 5 give 5, 50 and 3 give 50. The letter count follows the lettered records on the
  // target disk.
  struct Case {
    const char *name;
    int sourceRecords, targetRecords, layoutCount;
    bool sameDisk, targetLetters;
    int32_t sourceCount, targetCount, letterCount;
  } cases[] = {
      {"layout shorter than the source", 4, 1, 2, false, true, 4, 4, 1},
      {"layout longer than the source", 2, 0, 5, false, false, 2, 5, 0},
      {"a full table of source records", 50, 0, 3, false, false, 50, 50, 0},
      {"source equals target", 3, 0, 3, true, true, 3, 3, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const uint8_t target = c.sameDisk ? 0 : 1;
    int n = 0;
    // The index n runs on through both loops, so source records fill the front of the table and
    // get the Ids 1, 2, 3 and so on that the check at the end expects. The bound keeps the
    // 50-record case inside the table.
    for (int i = 0; i < c.sourceRecords && n < kMaxLogicDrives; ++i, ++n)
      g_LogicDriveTable[n] =
          Record(0, n + 1, 2048 + 4096ull * i, 4096, c.sameDisk && c.targetLetters ? 'C' + i : 0);
    for (int i = 0; i < c.targetRecords && n < kMaxLogicDrives; ++i, ++n)
      g_LogicDriveTable[n] =
          Record(1, n + 1, 2048 + 4096ull * i, 4096, c.targetLetters ? 'K' + i : 0);
    // Planned records start out with the source's disk byte, so the later check for 0x80 + target
    // proves the build replaced it whenever the disks differ.
    for (int i = 0; i < c.layoutCount; ++i)
      g_TargetLayout[i] = Record(0, i + 1, 2048 + 8192ull * i, 8192);
    g_TargetLayoutCount = c.layoutCount;

    CopyJobRecord job;
    // The job is deliberately passed in uninitialised; the build itself has to zero the unused
    // slots.
    BuildCopyJob(0, target, &job);
    EXPECT_EQ(Value(job.SourceCount), c.sourceCount);
    EXPECT_EQ(Value(job.TargetCount), c.targetCount);
    EXPECT_EQ(Value(job.TargetLetterCount), c.letterCount);
    for (int i = c.letterCount; i < 50; ++i)
      EXPECT_EQ(job.TargetLetters[i], 0);
    for (int i = 0; i < 50; ++i) {
      const LogicDRIVE zero{};
      // The limit is the plan's length, not the target count. With 4 source records and a plan of
      // 2, the count is 4 but slots 2 and 3 stay zero.
      if (i >= c.layoutCount) {
        EXPECT_EQ(std::memcmp(&job.Target[i], &zero, sizeof zero), 0) << i;
      } else {
        EXPECT_EQ(Value(job.Target[i].DiskByte), 0x80 + target);
      }
      if (i >= c.sourceCount) {
        EXPECT_EQ(std::memcmp(&job.Source[i], &zero, sizeof zero), 0) << i;
      } else {
        EXPECT_EQ(Value(job.Source[i].Id), i + 1);
      }
    }
  }
}

TEST_F(CopyJobTest, CompareDiskGeometry) {
  // Either a different head count or a different sectors-per-track count sets the flag, and the
  // dead copy option sets it even when both match.
  struct Case {
    int deadCopy;
    uint32_t heads, sectors;
    int32_t differs;
  } cases[] = {{0, 255, 63, 0}, {0, 16, 63, 1}, {0, 255, 32, 1}, {1, 255, 63, 1}};
  for (const Case &c : cases) {
    g_LogicDiskTable[0].TracksPerCylinder = 255;
    g_LogicDiskTable[0].SectorsPerTrack = 63;
    g_LogicDiskTable[1].TracksPerCylinder = c.heads;
    g_LogicDiskTable[1].SectorsPerTrack = c.sectors;
    g_DeadCopy = c.deadCopy;
    // Neither 0 nor 1, so a call that failed to write the flag would be caught. The function's
    // answer is 1 in all four cases; the comparison's result is in the global.
    g_GeometryDiffers = 7;
    EXPECT_EQ(CompareDiskGeometry(0, 1), 1);
    EXPECT_EQ(g_GeometryDiffers, c.differs) << c.heads << " " << c.sectors << " " << c.deadCopy;
  }
}

TEST_F(CopyJobTest, TargetSignatureIsGivenOnlyWhenMissing) {
  CopyJobRecord job{};
  job.TargetDisk = 3;
  EXPECT_EQ(EnsureJobTargetSignature(&job), 1);
  // Offset 440 of an MBR sector holds the four-byte disk signature. The pointer looks into the job
  // itself, so it also sees what the second call does.
  const uint8_t *signature = job.DiskTable[3].Sector0 + 440;
  const uint32_t given = plat::le32(signature);
  EXPECT_NE(given, 0u);
  EnsureJobTargetSignature(&job);
  EXPECT_EQ(plat::le32(signature), given);
  // The other disks' signatures must stay zero, which shows that only the target's sector was
  // filled in.
  for (int d = 0; d < kMaxLogicDisks; ++d) {
    if (d != 3) {
      EXPECT_EQ(plat::le32(job.DiskTable[d].Sector0 + 440), 0u) << d;
    }
  }
}

// A command-line copy whose checks refuse it is refused before anything is erased or run.
TEST_F(CopyJobTest, RefusedCommandLineCopyStartsNothing) {
  struct Host : CopyRunHost {
    int runs = 0;
    void SetCopyPercent(int) override {}
    void RunModal(CopyRunControl &) override { ++runs; }
  } host;
  g_LogicDriveTable[0] = Record(0, 1, 2048, 1000);
  g_TargetLayout[0] = Record(0, 1, 2048, 1000);
  g_TargetLayoutCount = 1;
  g_CommandLineMode = 1;
  g_TargetDiskNumber = 1;
  // The answer is 1 for a refused copy as well as for one that runs, so only the host's run count
  // tells them apart.
  EXPECT_EQ(StartCopyJob(0, 1, &host), 1);
  EXPECT_EQ(host.runs, 0);
  // A settings-file copy naming another disk for its erase than its target is refused too.
  g_SettingsFileMode = 1;
  g_TargetDiskNumber = 2;
  EXPECT_EQ(StartCopyJob(0, 1, &host), 1);
  EXPECT_EQ(host.runs, 0);
}

// A settings-file copy erases its target without a question, then runs; a reduced plan of an
// earlier check does not survive into the job.
TEST_F(CopyJobTest, SettingsFileCopyErasesTheTargetThenRuns) {
  coretest::TestDisk disk;
  disk.bytes = 16 << 20;
  coretest::MachineScope machine("copy_job_settings", {disk, disk}, 0.0);
  fixture::DiskImageSpec spec;
  spec.style = fixture::TableStyle::Mbr;
  spec.size_mib = 16;
  spec.partitions.resize(1);
  spec.partitions[0].size_mib = 8;
  spec.partitions[0].type = "0c";
  // The partitioned image has to be in place before the disks are enumerated and the drive tables
  // rebuilt from them.
  ASSERT_TRUE(fixture::make_disk_image(machine.Image(1), spec).ok());
  plat::reset_machine();
  ASSERT_TRUE(EnumerateDisks());
  ASSERT_TRUE(RebuildDriveTables());
  // Byte 4 of the first partition entry is its type. Checking it beforehand keeps the later
  // all-zero check from passing on a disk that was empty to begin with.
  ASSERT_NE(machine.ImageBytes(1, 446 + 4, 1)[0], 0); // a partition entry

  struct Host : CopyRunHost {
    std::function<void()> atRun;
    int runs = 0;
    void SetCopyPercent(int) override {}
    void RunModal(CopyRunControl &) override {
      ++runs;
      atRun();
    }
  } host;
  // Checked from inside the run, because looking only after the job returned could not show that
  // the erase came before it. It must be set before the start, as calling an empty std::function
  // throws.
  host.atRun = [&] {
    // The erase came first: no partition entry is left.
    EXPECT_EQ(machine.ImageBytes(1, 446, 64), std::vector<uint8_t>(64, 0));
  };
  // Leftovers that the start has to clear: both the record and its count are checked afterwards.
  g_ReducedLayout[0].StartSector = 77;
  g_ReducedLayoutCount = 1;
  g_TargetLayout[0] = Record(0, 1, 2048, 1000);
  g_TargetLayoutCount = 1;
  g_CommandLineMode = 1;
  g_SettingsFileMode = 1;
  g_TargetDiskNumber = 1;
  EXPECT_EQ(StartCopyJob(0, 1, &host), 1);
  // Also guards the check inside the callback, which would silently be skipped if the run never
  // happened.
  EXPECT_EQ(host.runs, 1);
  EXPECT_EQ(Value(g_ReducedLayout[0].StartSector), 0u);
  EXPECT_EQ(g_ReducedLayoutCount, 0);
  // The plan was made with disk byte 0x80; 0x81 shows that the pending job was built for target
  // disk 1.
  EXPECT_EQ(Value(g_PendingJob.Target[0].DiskByte), 0x81);
}

} // namespace
