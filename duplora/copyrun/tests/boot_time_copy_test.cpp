// Tests of the boot-time copy hand-over: the job file's records byte for byte (a GPT source with
// its disk GUID, tasks, letters, the job's own records), a scheduled job from the schedule file,
// BootExecute edits, autostart values, the native program's refresh, CHS fields, the boot menu
// check, service operations and the result record read back.
#include "duplora/copyrun/boot_time_copy.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/bytes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "testing/disk_image.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

// Runs the boot-time copy functions against a simulated machine: registry, services and disk
// images live in a per-test scope, and expected bytes are read back from the files and keys that
// scope holds. The base fixture clears the global copy plan around each test, and a derived
// fixture adds a GPT source and an MBR target and fills the drive tables from them. Tests set the
// globals first, call the writer, then step through the resulting file with a running offset.
// Paths below System32 exist only after the machine has been created, so that call comes before
// any file access.
constexpr uint64_t kMiB = 1 << 20;

std::string TestName() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("BootTimeCopy_") + info->name();
}

// Takes the size first and reads in one go. The file_size overload used here throws when the file
// is missing, so a test that expects a file fails here instead of comparing an empty buffer.
std::vector<uint8_t> ReadFile(const fs::path &path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}
// A packed field by value (gtest binds its arguments to references).
template <class T> T V(T field) { return field; }

// Truncates on open, so a shorter content fully replaces a longer one; the result-record test
// relies on this when it writes 3 bytes over 16.
void WriteFile(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Shared base of the tests. The functions under test take their plan from process-wide globals, so
// a value left by one test would change the next one's job; hence the reset both before and after
// each test.
class BootTimeCopy : public ::testing::Test {
protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    Reset();
    // Does nothing for tests that never built a machine, such as the CHS and task slot tests.
    machine_.reset();
  }
  // Puts the plan into a neutral state: tables zeroed, -1 where 0 would be a valid disk number or
  // index, and 1 for the two switches that tests expect to be on. The job file test later reads
  // KeepPartitionStyle as 1 without having set it.
  static void Reset() {
    std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
    std::memset(g_LogicDiskTable, 0, sizeof g_LogicDiskTable);
    std::memset(g_TargetLayout, 0, sizeof g_TargetLayout);
    std::memset(g_CopyTaskList, 0, sizeof g_CopyTaskList);
    std::memset(g_LayoutReserve, 0, sizeof g_LayoutReserve);
    GetLogicDiskMap().Clear();
    g_CopyTaskCount = 0;
    g_TargetLayoutCount = 0;
    g_CommandLineMode = 0;
    g_SettingsFileMode = 0;
    g_TargetDiskNumber = -1;
    g_DeadCopy = 0;
    g_ResizeToTarget = 0;
    g_IgnoreIoErrors = 0;
    g_SourceIsGpt = 0;
    g_TargetIsGpt = 0;
    g_MultipleWindows = 0;
    g_WindowsFound = 0;
    g_WindowsPartitionIndex = -1;
    g_KeepPartitionStyle = 1;
    g_SearchWindows64 = 1;
    GetSettings()->dwGuidClear = 0;
  }

  // A machine with C: as the Windows folder and `disks` plain images.
  void Machine(std::vector<coretest::TestDisk> disks = {}) {
    // Each test gets a scope named after itself. A second call within one test would destroy the
    // first scope before building the new one.
    machine_.emplace(TestName(), disks, 0.0);
  }
  // Dereferences the optional machine, so Machine() must have run before.
  fs::path System32(const char *name) const {
    return machine_->dir() / "sysroot" / "Windows" / "System32" / name;
  }
  // Creates the key when it is absent. A check that needs the key to be missing therefore has to
  // run before the first call of this helper.
  static Key SessionManager() {
    auto key = Key::create(Root::LocalMachine, kSessionManagerKey);
    EXPECT_TRUE(key.ok());
    return *key;
  }
  // A missing value and an empty list both come back as an empty vector, so this cannot tell the
  // two apart.
  static std::vector<std::string> BootExecute() {
    auto list = SessionManager().get_multi_string("BootExecute");
    return list ? *list : std::vector<std::string>{};
  }

  std::optional<coretest::MachineScope> machine_;
};

TEST_F(BootTimeCopy, BootExecuteEntryIsRemovedAsAWholeEntryInAnyCase) {
  Machine();
  // Must stay ahead of any SessionManager() call, which would create the key. The answer here is
  // 1, while an existing list without the entry answers 0 in the cases below.
  EXPECT_EQ(RemoveBootExecuteEntry(), 1) << "no key: nothing to remove";
  struct Case {
    std::vector<std::string> before, after;
    int answer;
  };
  // Each case overwrites the same value, so they do not build on one another. They cover a plain
  // match, a match in other letter case, a duplicate entry that must go in both places, and lists
  // that stay unchanged with answer 0.
  for (const Case &c : {
           Case{{"autocheck autochk *", "NaDuplora.exe Pellucor"}, {"autocheck autochk *"}, 1},
           Case{{"a", "nADUPLORA.EXE pellucor", "b"}, {"a", "b"}, 1},
           Case{{"NaDuplora.exe Pellucor", "x", "NaDuplora.exe Pellucor"}, {"x"}, 1},
           Case{{"autocheck autochk *"}, {"autocheck autochk *"}, 0},
           // Another entry that holds the text is not ours.
           Case{{"xNaDuplora.exe Pellucor", "NaDuplora.exe Pellucor2"},
                {"xNaDuplora.exe Pellucor", "NaDuplora.exe Pellucor2"},
                0},
       }) {
    ASSERT_TRUE(SessionManager().set_multi_string("BootExecute", c.before).ok());
    EXPECT_EQ(RemoveBootExecuteEntry(), c.answer) << c.before.size();
    EXPECT_EQ(BootExecute(), c.after);
    // Reads the raw value as well, because the decoded list shows neither the value type nor the
    // terminators.
    auto raw = SessionManager().query_value("BootExecute");
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->type, plat::registry::kRegMultiSz);
    // The list keeps its closing empty string.
    ASSERT_GE(raw->data.size(), 4u);
    // The size check above also keeps the unsigned size() - 3 below from wrapping around.
    EXPECT_EQ(raw->data[raw->data.size() - 1], 0);
    EXPECT_EQ(raw->data[raw->data.size() - 3], 0);
  }
}

TEST_F(BootTimeCopy, EntryIsPutInFrontOfTheListWithinTheBuffer) {
  Machine();
  // There is no list to extend yet, and the function refuses instead of creating one that would
  // lack the system's own entries.
  EXPECT_EQ(PrependBootExecuteEntry(kBootExecuteEntry), 0) << "no value";
  ASSERT_TRUE(SessionManager().set_multi_string("BootExecute", {"autocheck autochk *"}).ok());
  EXPECT_EQ(PrependBootExecuteEntry(kBootExecuteEntry), 1);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{kBootExecuteEntry, "autocheck autochk *"}));
  // Removing right after prepending must give back the original list, which ties the two functions
  // to the same entry text.
  EXPECT_EQ(RemoveBootExecuteEntry(), 1);
  EXPECT_EQ(BootExecute(), (std::vector<std::string>{"autocheck autochk *"}));
  // A list that would pass 2,048 bytes is refused and left as it is.
  const std::vector<std::string> longList = {std::string(1000, 'a')};
  // In UTF-16 this list takes 1000 * 2 bytes, 2 for the string's terminator and 2 for the closing
  // one: 2004. The entry has 22 characters, so it adds 23 * 2 = 46 and the total of 2050 is just 2
  // bytes over the limit.
  ASSERT_TRUE(SessionManager().set_multi_string("BootExecute", longList).ok());
  EXPECT_EQ(PrependBootExecuteEntry(kBootExecuteEntry), 0);
  EXPECT_EQ(BootExecute(), longList);
}

TEST_F(BootTimeCopy, AutostartValuesAreWrittenToBothKeysAndOnlyRunIsCleaned) {
  Machine();
  EXPECT_EQ(WriteRunEntries("SCHEDULE"), 1);
  std::string folder;
  GetProgramFolder(folder);
  for (const char *path : {kRunKey, kRunOnceKey}) {
    auto key = Key::open(Root::LocalMachine, path);
    ASSERT_TRUE(key.ok()) << path;
    // Folder and program name are joined without a separator, so the expected value depends on
    // GetProgramFolder returning the folder in the form the writer uses.
    EXPECT_EQ(key->get_string("Duplora").value_or(""), folder + "Duplora SCHEDULE") << path;
  }
  EXPECT_EQ(DeleteStartupRunValue(), 1);
  EXPECT_FALSE(Key::open(Root::LocalMachine, kRunKey)->get_string("Duplora").ok());
  EXPECT_TRUE(Key::open(Root::LocalMachine, kRunOnceKey)->get_string("Duplora").ok());
  // Deleting is repeatable: an absent value counts as success, so callers need not check first.
  EXPECT_EQ(DeleteStartupRunValue(), 1) << "nothing left to delete";
}

TEST_F(BootTimeCopy, NativeProgramIsRefreshedFromTheProgramFolder) {
  Machine();
  std::string folder;
  GetProgramFolder(folder);
  const fs::path shipped = fs::path(folder) / "NaDuplora.exe";
  std::error_code ec;
  // Clears any leftover so that the next call really has no source; the error_code form keeps a
  // missing file from throwing.
  fs::remove(shipped, ec);
  EXPECT_EQ(InstallBootTimeCopy(), 0) << "nothing to copy";
  // The old content is one byte longer than the new one. A copy that overwrote without truncating
  // would leave "new!" and fail the comparison.
  WriteFile(System32("NaDuplora.exe"), {'o', 'l', 'd', '!'});
  WriteFile(shipped, {'n', 'e', 'w'});
  EXPECT_EQ(InstallBootTimeCopy(), 1);
  EXPECT_EQ(ReadFile(System32("NaDuplora.exe")), (std::vector<uint8_t>{'n', 'e', 'w'}));
  fs::remove(shipped, ec);
}

TEST_F(BootTimeCopy, ScheduleFileHoldsExactlyOneLayoutRecord) {
  Machine();
  CopyLayoutRecord record{};
  InitCopyLayoutRecord(&record);
  EXPECT_EQ(ReadScheduleFile(&record), 0) << "no file yet";
  record.Count = 3;
  // Needs more than 32 bits, so a start sector cut to 32 bits on the way to the file or back would
  // show up in the comparison.
  record.Layout[2].StartSector = 0x123456789ull;
  record.TargetIsGpt = 1;
  // A value other than 0 or 1 shows that the field is stored as it is and not reduced to a yes or
  // no.
  record.MultipleWindows = 7;
  ASSERT_EQ(WriteScheduleFile(&record), 1);
  EXPECT_EQ(fs::file_size(System32("DuploraSchedule.cfg")), 12682u);
  CopyLayoutRecord read{};
  ASSERT_EQ(ReadScheduleFile(&read), 1);
  // Compares every byte of the record, so fields not named in this test are covered too.
  EXPECT_EQ(std::memcmp(&read, &record, sizeof read), 0);
  // A short file is no record.
  fs::resize_file(System32("DuploraSchedule.cfg"), 12681);
  CopyLayoutRecord untouched{};
  // The file is one byte short and still begins with a record whose Count was 3. The 0 checked
  // next shows that a refused read does not hand over part of it.
  EXPECT_EQ(ReadScheduleFile(&untouched), 0);
  EXPECT_EQ(V(untouched.Count), 0);
}

TEST_F(BootTimeCopy, ChsFieldsFollowTheDiskGeometry) {
  g_LogicDiskTable[1].TracksPerCylinder = 255;
  g_LogicDiskTable[1].SectorsPerTrack = 63;
  LogicDRIVE r{};
  // The disk byte is 0x80 plus the disk number, so 0x81 selects entry 1 of the disk table, whose
  // geometry was set above.
  r.DiskByte = 0x81;
  r.StartSector = 2048;
  // One cylinder is 255 * 63 = 16065 sectors, so the partition spans exactly three cylinders'
  // worth, though it does not start on a cylinder boundary.
  r.SectorCount = 16065 * 3;
  EXPECT_EQ(UpdateRecordChs(&r), 1);
  // 2048 = 32 tracks and 32 sectors; the end 2048 + 48195 - 1 = 50242 is cylinder 3.
  EXPECT_EQ(V(r.StartHead), 32u);
  EXPECT_EQ(V(r.StartCylinder), 0u);
  // Sectors within a track count from 1, unlike heads and cylinders: remainder 32 becomes sector
  // 33.
  EXPECT_EQ(V(r.StartSectorInTrack), 33u);
  EXPECT_EQ(V(r.EndCylinder), 3u);
  // 50242 / 63 gives 797 whole tracks with 31 sectors left. 797 is 3 cylinders of 255 heads plus
  // 32, so the end lies at head 32, sector 32.
  EXPECT_EQ(V(r.EndHead), (50242u / 63) % 255);
  EXPECT_EQ(V(r.EndSectorInTrack), 50242u % 63 + 1);
  // A disk without geometry, or no disk at all, leaves the record alone.
  LogicDRIVE none = r;
  // Entry 2 was zeroed by the reset. With zero sectors per track the conversion would divide by
  // zero, so the function has to answer 0 before computing.
  none.DiskByte = 0x82;
  EXPECT_EQ(UpdateRecordChs(&none), 0);
  none.DiskByte = 0;
  EXPECT_EQ(UpdateRecordChs(&none), 0);
  EXPECT_EQ(V(none.StartHead), 32u);
}

TEST_F(BootTimeCopy, TaskSlotsArePreparedEmpty) {
  auto head = std::make_unique<BootTimeJobHead>();
  // Fills the head with a non-zero pattern first, so that a field the function forgets to clear is
  // visible.
  std::memset(head.get(), 0x77, sizeof *head);
  EXPECT_EQ(ClearJobVolumeRecords(head.get()), head.get());
  for (const CopyTaskEntry &slot : head->Tasks) {
    // An empty slot is marked by -1 because 0 could be taken for a record id.
    EXPECT_EQ(V(slot.SourceId), -1);
    EXPECT_EQ(V(slot.Operation), 0);
    // Byte 127 is the end of a 128-byte GPT entry, so this catches a clear that stops early.
    EXPECT_EQ(V(slot.SavedGptEntry[127]), 0);
  }
}

// Disk 0 a GPT source with two partitions, disk 1 an MBR target with one; the tables filled by
// the disk model.
class BootTimeJobFile : public BootTimeCopy {
protected:
  // Lays out both images and loads the global tables from them. False means a tool is missing, an
  // image could not be written or the enumeration failed; the tests then skip themselves.
  bool Build() {
    for (const char *tool : {"sgdisk", "sfdisk"})
      if (!fixture::have_tool(tool))
        return false;
    coretest::TestDisk sourceDisk, targetDisk;
    sourceDisk.bytes = 32 * kMiB;
    targetDisk.bytes = 48 * kMiB;
    // The blank images must exist before the partition tools write tables into them, and their
    // sizes match those in the specs below.
    Machine({sourceDisk, targetDisk});
    fixture::DiskImageSpec source;
    source.style = fixture::TableStyle::Gpt;
    source.size_mib = 32;
    // Every byte differs, so a swapped or shifted byte in the job file's GUID record cannot go
    // unnoticed.
    source.disk_guid = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
    fixture::PartitionSpec p;
    p.size_mib = 8;
    p.type = "0700";
    source.partitions = {p, p};
    fixture::DiskImageSpec target;
    target.style = fixture::TableStyle::Mbr;
    target.size_mib = 48;
    target.mbr_signature = 0xCAFEF00D;
    // The same 8 MiB partition is reused with a type code for the other table style: sgdisk takes
    // four digits, sfdisk two. The source already holds its own copies.
    p.type = "07";
    target.partitions = {p};
    if (!fixture::make_disk_image(machine_->Image(0), source) ||
        !fixture::make_disk_image(machine_->Image(1), target))
      return false;
    plat::reset_machine();
    // The order matters: the disks are enumerated first, and the drive tables are rebuilt only if
    // that succeeded.
    return EnumerateDisks() && RebuildDriveTables();
  }
  std::vector<uint8_t> JobFile() { return ReadFile(System32("Duplora.cfg")); }
};

TEST_F(BootTimeJobFile, RecordsLieBackToBackWithTheJobsOwnRecords) {
  if (!Build())
    GTEST_SKIP() << "sgdisk or sfdisk missing";
  // Letters on the target's partition, a layout of two records, two tasks, switches.
  for (LogicDRIVE &r : g_LogicDriveTable)
    if (r.DiskByte == 0x81 && r.PartitionType != 0)
      r.DriveLetter = 'T';
  // A local copy of disk 0's records, used both to build the layout and as the expected values
  // after the job has been written.
  LogicDRIVE source[kMaxLogicDrives];
  const int sourceCount = GetDiskPartitions(0, source);
  ASSERT_GE(sourceCount, 2);
  g_TargetLayoutCount = 2;
  g_TargetLayout[0] = source[0];
  g_TargetLayout[1] = source[1];
  g_CopyTaskCount = 2;
  g_CopyTaskList[0].Operation = kTaskDelete;
  g_CopyTaskList[0].SourceId = 4;
  g_CopyTaskList[1].Operation = kTaskCopy;
  g_CopyTaskList[1].SourceId = 2;
  g_SourceIsGpt = 1;
  g_MultipleWindows = 1;
  g_WindowsFound = 1;
  g_WindowsPartitionIndex = 1;
  g_ResizeToTarget = 1;
  g_DeadCopy = 1;
  g_IgnoreIoErrors = 1;
  // This setting has no global switch of its own; it comes back as ResetGuid in the tail.
  GetSettings()->dwGuidClear = 1;
  // Marks the first and last byte of the 200-byte reserve, so a copy that is shifted or too short
  // shows at one end.
  g_LayoutReserve[0] = 0xAB;
  g_LayoutReserve[199] = 0xCD;
  // An arbitrary marker: the writer fills the target count of its own job record and must leave
  // this global as it was.
  g_JobTargetCount = 77;

  ASSERT_EQ(WriteBootTimeCopyFile(0, 1), 1);
  EXPECT_EQ(g_JobTargetCount, 77) << "the job's target count is not taken over";
  // The writer leaves the job it built here. The test takes the variable counts from it and
  // compares the file's large blocks with its memory.
  const CopyJobRecord &job = g_PendingJob;
  const std::vector<uint8_t> file = JobFile();
  const int s = job.SourceCount, t = job.TargetCount, letters = job.TargetLetterCount;
  EXPECT_EQ(s, sourceCount);
  EXPECT_EQ(letters, 1);
  // The sum in file order: head, one byte per letter, two 16-byte GUIDs, flags, the fixed job
  // block, 249 bytes per partition record and the tail. Equality leaves no room for padding
  // between records.
  ASSERT_EQ(file.size(), 102423u + letters + 32 + 30 + 35091 + 249u * (s + t) + 214);

  BootTimeJobHead head;
  // Records start at whatever offset the previous ones end, so they are copied out instead of
  // being read through a cast pointer, which could be misaligned.
  std::memcpy(&head, file.data(), sizeof head);
  EXPECT_EQ(V(head.Version), 3);
  EXPECT_EQ(V(head.SourceDisk), 0);
  EXPECT_EQ(V(head.TargetDisk), 1);
  EXPECT_EQ(V(head.SourceCount), s);
  EXPECT_EQ(V(head.TargetCount), t);
  EXPECT_EQ(V(head.HasTaskList), 1);
  EXPECT_EQ(V(head.TaskCount), 2);
  EXPECT_EQ(V(head.Tasks[0].Operation), kTaskDelete);
  EXPECT_EQ(V(head.Tasks[1].SourceId), 2);
  // Slots beyond TaskCount keep the empty mark and do not hold leftovers.
  EXPECT_EQ(V(head.Tasks[2].SourceId), -1);
  EXPECT_EQ(V(head.Tasks[49].SourceId), -1);
  // Running offset into the file. It must be advanced by each record's exact size in file order,
  // since every later check depends on it.
  size_t at = sizeof head;
  EXPECT_EQ(file[at], 'T');
  at += letters;
  // Record 3: the GPT source's disk GUID in its on-disk byte order; record 4: zero (MBR).
  const std::vector<uint8_t> guid = {0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x61, 0x40,
                                     0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
  // The first three GUID fields are stored little-endian and the last eight bytes as written:
  // 0A1B2C3D becomes 3D 2C 1B 0A, while 8293 stays 82 93.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + at, file.begin() + at + 16), guid);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + at + 16, file.begin() + at + 32),
            std::vector<uint8_t>(16, 0));
  at += 32;
  BootTimeJobFlags flags;
  std::memcpy(&flags, file.data() + at, sizeof flags);
  EXPECT_EQ(V(flags.MultipleWindows), 1);
  EXPECT_EQ(V(flags.WindowsFound), 1);
  EXPECT_EQ(V(flags.WindowsCode), GetJobWindowsCode());
  EXPECT_EQ(V(flags.KeepPartitionStyle), 1);
  EXPECT_EQ(V(flags.SourceIsGpt), 1);
  EXPECT_EQ(V(flags.TargetIsGpt), 0);
  EXPECT_EQ(V(flags.WindowsPartitionIndex), 1);
  at += sizeof flags;
  const auto *jobBytes = reinterpret_cast<const uint8_t *>(&job);
  // This block is a plain copy of the job record's memory from byte 65 on, so changing the
  // record's layout changes the file format too.
  EXPECT_EQ(std::memcmp(file.data() + at, jobBytes + 65, 35091), 0);
  at += 35091;
  // Record 9: the job's own source records, then its target records (with the target's disk
  // byte and CHS fields worked out for the target's geometry).
  EXPECT_EQ(std::memcmp(file.data() + at, job.Source, 249u * s), 0);
  at += 249u * s;
  EXPECT_EQ(std::memcmp(file.data() + at, job.Target, 249u * t), 0);
  LogicDRIVE first;
  std::memcpy(&first, file.data() + at, sizeof first);
  // The layout record was copied from disk 0, so the writer must have replaced its disk byte with
  // 0x80 + 1 for the target.
  EXPECT_EQ(V(first.DiskByte), 0x81);
  EXPECT_EQ(V(first.StartSector), V(source[0].StartSector));
  EXPECT_EQ(V(first.StartSectorInTrack),
            V(source[0].StartSector) % V(g_LogicDiskTable[1].SectorsPerTrack) + 1);
  at += 249u * t;
  BootTimeJobTail tail;
  std::memcpy(&tail, file.data() + at, sizeof tail);
  EXPECT_EQ(V(tail.IgnoreIoErrors), 1);
  EXPECT_EQ(V(tail.ResetGuid), 1);
  EXPECT_EQ(V(tail.Resize), 1);
  EXPECT_EQ(V(tail.DeadCopy), 1);
  // An MBR disk signature is the little-endian 32-bit value at byte 440 of sector 0; a GPT disk
  // has a sector 0 as well, so the source is read the same way.
  EXPECT_EQ(V(tail.SourceSignature), plat::le32(g_LogicDiskTable[0].Sector0 + 440));
  EXPECT_EQ(V(tail.TargetSignature), 0xCAFEF00Du);
  EXPECT_EQ(V(tail.LayoutReserve[0]), 0xAB);
  EXPECT_EQ(V(tail.LayoutReserve[199]), 0xCD);
  // Closes the walk: the tail must end exactly where the file does.
  EXPECT_EQ(at + sizeof tail, file.size());
}

TEST_F(BootTimeJobFile, NoTasksNoLettersGiveZeroCountsAndEmptySlots) {
  if (!Build())
    GTEST_SKIP() << "sgdisk or sfdisk missing";
  // The plan is left at its reset state. Disk 0 does carry a GPT, but g_SourceIsGpt is 0, so its
  // GUID record stays zero: the plan's flag decides, not the disk's content.
  ASSERT_EQ(WriteBootTimeCopyFile(0, 1), 1);
  const std::vector<uint8_t> file = JobFile();
  BootTimeJobHead head;
  std::memcpy(&head, file.data(), sizeof head);
  EXPECT_EQ(V(head.HasTaskList), 0);
  EXPECT_EQ(V(head.TaskCount), 0);
  EXPECT_EQ(V(head.TargetLetterCount), 0);
  for (const CopyTaskEntry &slot : head.Tasks)
    EXPECT_EQ(V(slot.SourceId), -1);
  // Record 2 is empty: the GUIDs follow the head at once (both zero for MBR plans).
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + sizeof head, file.begin() + sizeof head + 32),
            std::vector<uint8_t>(32, 0));
  // A disk that does not open leaves no file.
  std::filesystem::remove(System32("Duplora.cfg"));
  // The machine has only disks 0 and 1. The earlier job file was removed first, so the check below
  // can only see a file made by this failed call.
  EXPECT_EQ(WriteBootTimeCopyFile(0, 5), 0);
  EXPECT_FALSE(fs::exists(System32("Duplora.cfg")));
}

TEST_F(BootTimeJobFile, ScheduledJobTakesItsLayoutFromTheScheduleFile) {
  if (!Build())
    GTEST_SKIP() << "sgdisk or sfdisk missing";
  // Command-line mode makes the writer take its layout from the schedule file and not from the
  // globals.
  g_CommandLineMode = 1;
  g_TargetDiskNumber = 1;
  // The target's first sector, kept to show that the refused calls below leave its partition table
  // untouched.
  const std::vector<uint8_t> before = machine_->ImageBytes(1, 0, 512);
  // Without a schedule file the job is refused before anything is erased.
  EXPECT_EQ(WriteBootTimeCopyFile(0, 1), 0);
  EXPECT_FALSE(fs::exists(System32("Duplora.cfg")));
  EXPECT_EQ(machine_->ImageBytes(1, 0, 512), before);
  // Another target than the command line's is refused as well.
  CopyLayoutRecord record{};
  InitCopyLayoutRecord(&record);
  LogicDRIVE source[kMaxLogicDrives];
  GetDiskPartitions(0, source);
  record.Count = 1;
  // Plans only the source's second partition, so a job that used the whole source layout would
  // differ in count and start sector.
  record.Layout[0] = source[1];
  record.WindowsFound = 1;
  record.SourceIsGpt = 1;
  ASSERT_EQ(WriteScheduleFile(&record), 1);
  // The call below still asks for disk 1, so the two target numbers disagree and the job must stop
  // even though a valid schedule file now exists.
  g_TargetDiskNumber = 0;
  EXPECT_EQ(WriteBootTimeCopyFile(0, 1), 0);
  EXPECT_EQ(machine_->ImageBytes(1, 0, 512), before);

  g_TargetDiskNumber = 1;
  ASSERT_EQ(WriteBootTimeCopyFile(0, 1), 1);
  // The record's fields have been loaded into the globals; the reset had left all three at 0.
  EXPECT_EQ(g_TargetLayoutCount, 1);
  EXPECT_EQ(g_WindowsFound, 1);
  EXPECT_EQ(g_SourceIsGpt, 1);
  EXPECT_EQ(V(g_PendingJob.Target[0].StartSector), V(source[1].StartSector));
  EXPECT_EQ(V(g_PendingJob.Target[0].DiskByte), 0x81);
  // The target was erased without a question: its partition table is gone.
  const std::vector<uint8_t> after = machine_->ImageBytes(1, 0, 512);
  // Bytes 446 to 461 are the first 16-byte entry of the MBR partition table, which held the
  // target's only partition.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 446, after.begin() + 462),
            std::vector<uint8_t>(16, 0));
}

TEST_F(BootTimeCopy, ResultRecordIsReadBackAndTheFileDeleted) {
  Machine();
  BootCopyResult result{};
  EXPECT_EQ(ReadBootCopyResult(&result), 0) << "no file";
  // The layout seen here: state, source disk byte, target disk byte, three bytes not checked, then
  // two little-endian signatures at offsets 6 and 10. So 44 33 22 11 reads as 0x11223344.
  std::vector<uint8_t> bytes = {2,    0x80, 0x81, 9,    9,    9,    0x44, 0x33,
                                0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 1,    0xEE};
  WriteFile(System32("Duplora.cfg"), bytes);
  ASSERT_EQ(ReadBootCopyResult(&result), 1);
  EXPECT_EQ(V(result.State), 2);
  EXPECT_EQ(V(result.SourceDiskByte), 0x80);
  EXPECT_EQ(V(result.TargetDiskByte), 0x81);
  EXPECT_EQ(V(result.SourceSignature), 0x11223344u);
  EXPECT_EQ(V(result.TargetSignature), 0x55667788u);
  EXPECT_TRUE(BootCopySucceeded(result));
  // Missing bytes count as 0: a short file tells of no finished copy.
  WriteFile(System32("Duplora.cfg"), {2, 0x80, 0x81});
  // Unlike the schedule file, a short result file is still read successfully; only the fields it
  // lacks are 0.
  ASSERT_EQ(ReadBootCopyResult(&result), 1);
  EXPECT_EQ(V(result.SourceSignature), 0u);
  // The state byte is 2 here as well, so success is judged by more than the state alone.
  EXPECT_FALSE(BootCopySucceeded(result));
  EXPECT_EQ(DeleteBootTimeCopyFile(), 1);
  EXPECT_FALSE(fs::exists(System32("Duplora.cfg")));
}

TEST_F(BootTimeCopy, BootMenuSpansDevicesWhenItsEntriesNameDifferentDevices) {
  Machine();
  EXPECT_EQ(BootMenuSpansDevices(), 0) << "no store";
  const std::string objects = "BCD00000000\\Objects\\";
  // Writes one boot store element under an object. The assertions inside return from the lambda
  // only, so after a failure the test itself goes on.
  const auto element = [&](const std::string &object, const char *id, uint32_t type,
                           const std::vector<uint8_t> &data) {
    auto key = Key::create(Root::LocalMachine, objects + object + "\\Elements\\" + id);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->set_value("Element", type, data).ok());
  };
  const std::string mgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  const std::string a = "{11111111-0000-0000-0000-000000000001}";
  const std::string b = "{11111111-0000-0000-0000-000000000002}";
  element(mgr, "12000004", plat::registry::kRegSz,
          plat::text::utf8_to_utf16le(std::string("Windows Boot Manager") + '\0'));
  // The two entries get identical 72-byte device data; the contents are filler, as only equality
  // between entries matters to this test.
  element(a, "11000001", plat::registry::kRegBinary, std::vector<uint8_t>(72, 1));
  element(b, "11000001", plat::registry::kRegBinary, std::vector<uint8_t>(72, 1));
  ASSERT_TRUE(Key::create(Root::LocalMachine, objects + mgr + "\\Elements\\24000001")
                  ->set_multi_string("Element", {a})
                  .ok());
  EXPECT_EQ(BootMenuSpansDevices(), 0) << "one entry";
  // The key exists by now, so it is opened for writing and its list replaced by one naming both
  // entries.
  ASSERT_TRUE(Key::open(Root::LocalMachine, objects + mgr + "\\Elements\\24000001",
                        plat::registry::Access::ReadWrite)
                  ->set_multi_string("Element", {a, b})
                  .ok());
  EXPECT_EQ(BootMenuSpansDevices(), 0) << "the same device";
  // Changes only the second entry's device data, so the new answer can come from nothing but that
  // difference.
  element(b, "11000001", plat::registry::kRegBinary, std::vector<uint8_t>(72, 2));
  EXPECT_EQ(BootMenuSpansDevices(), 1);
}

TEST_F(BootTimeCopy, ServiceOperationsByName) {
  Machine();
  namespace svc = plat::services;
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  ASSERT_TRUE(manager.ok());
  svc::Config config;
  config.type = svc::kKernelDriver;
  // Starts from another start type than the one set below, so the change can be seen.
  config.start_type = svc::kDemandStart;
  config.image_path = "\\SystemRoot\\System32\\drivers\\tessara.sys";
  ASSERT_TRUE(manager->create_service("Tessara", config).ok());
  EXPECT_EQ(SetServiceStartType("Tessara", svc::kBootStart), 1);
  // Read back through the manager's own handle, independent of the function that made the change.
  EXPECT_EQ(manager->open_service("Tessara", svc::kServiceQueryConfig)->query_config()->start_type,
            svc::kBootStart);
  EXPECT_EQ(SetServiceStartType("NoSuchService", svc::kBootStart), 0);
  EXPECT_EQ(ControlServiceByName("Tessara", svc::kControlStop), 0) << "not running";
  // This function returns an error code, so here non-zero means failure, the reverse of the 1 and
  // 0 answers of the two functions above.
  EXPECT_NE(StartServiceAndWait("Tessara"), 0u) << "a driver is not started here";
  EXPECT_EQ(StartServiceAndWait("NoSuchService"), svc::kErrorServiceDoesNotExist);
}

} // namespace
