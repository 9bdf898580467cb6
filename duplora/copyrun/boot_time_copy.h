// The boot-time copy's hand-over (Windows build): the job file "Duplora.cfg" that the native
// boot-time copy program reads at the next system start, the schedule file, the BootExecute
// entry and autostart values that start things at the next start, the clean-ups run at every
// start, and the read-back of the result record the native program leaves.
//
// The native program "NaDuplora.exe" and its driver are no part of this suite: this side only
// writes the job file in the layout below, registers "NaDuplora.exe Pellucor" in BootExecute
// and reads the 15-byte result record back. Registry and file failures are reported through
// the answers only; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/settings_file.h"
#include "duplora/diskmodel/copy_task_entry.h"
#include "duplora/diskmodel/logic_records.h"

// Task slots of the job head.
inline constexpr int kBootJobTaskSlots = kMaxCopyTasks;

#pragma pack(push, 1)
// Record 1 of the job file: what the job is and its add-copy task list.
struct BootTimeJobHead {
  uint8_t Version;                        // 0: 3
  uint8_t SourceDisk;                     // 1: 0-based disk number
  int32_t SourceCount;                    // 2: source records in record 9
  uint8_t TargetDisk;                     // 6: 0-based disk number
  int32_t TargetCount;                    // 7: target records in record 9
  int32_t TargetLetterCount;              // 11: bytes of record 2
  int32_t HasTaskList;                    // 15: 1 when there are add-copy tasks, else 0
  int32_t TaskCount;                      // 19: tasks copied into Tasks; 0 when none
  CopyTaskEntry Tasks[kBootJobTaskSlots]; // 23: the first TaskCount tasks, then empty slots
};

// Records 5 to 7: the Windows search results, the running Windows' code and the style flags.
struct BootTimeJobFlags {
  int32_t MultipleWindows;       // 0: g_MultipleWindows
  int32_t WindowsFound;          // 4: g_WindowsFound
  uint8_t WindowsCode;           // 8: GetJobWindowsCode: 1, 2, 3 or 4
  uint8_t Zero9;                 // 9: 0
  int32_t KeepPartitionStyle;    // 10: g_KeepPartitionStyle
  int32_t SearchWindows64;       // 14: g_SearchWindows64
  int32_t SourceIsGpt;           // 18: g_SourceIsGpt
  int32_t TargetIsGpt;           // 22: g_TargetIsGpt
  int32_t WindowsPartitionIndex; // 26: g_WindowsPartitionIndex
};

// Record 10: the job's last switches and both disks' MBR signatures.
struct BootTimeJobTail {
  uint8_t IgnoreIoErrors;     // 0: the job's ignore-I/O-errors byte
  uint8_t ResetGuid;          // 1: the GUID-clear option ("dwGuidClear")
  uint8_t Zero2[2];           // 2: 0
  uint8_t Resize;             // 4: low byte of g_ResizeToTarget
  uint8_t DeadCopy;           // 5: low byte of g_DeadCopy
  uint32_t SourceSignature;   // 6: bytes 440..443 of the source's sector 0 in the job's table
  uint32_t TargetSignature;   // 10: the same of the target
  uint8_t LayoutReserve[200]; // 14: g_LayoutReserve
};

// What the native program leaves at the start of the job file once it has run.
struct BootCopyResult {
  uint8_t State;            // 0: 2 when a boot-time copy ran
  uint8_t SourceDiskByte;   // 1: 0x80 + source disk number
  uint8_t TargetDiskByte;   // 2: 0x80 + target disk number
  uint8_t Unused3[3];       // 3: not read
  uint32_t SourceSignature; // 6: the source's MBR disk signature
  uint32_t TargetSignature; // 10: the target's new MBR disk signature
  uint8_t Result;           // 14: 1 when the copy succeeded
};
#pragma pack(pop)

static_assert(sizeof(BootTimeJobHead) == 102423, "the job head is 102,423 bytes");
static_assert(offsetof(BootTimeJobHead, SourceCount) == 2);
static_assert(offsetof(BootTimeJobHead, TargetDisk) == 6);
static_assert(offsetof(BootTimeJobHead, TargetCount) == 7);
static_assert(offsetof(BootTimeJobHead, TargetLetterCount) == 11);
static_assert(offsetof(BootTimeJobHead, HasTaskList) == 15);
static_assert(offsetof(BootTimeJobHead, TaskCount) == 19);
static_assert(offsetof(BootTimeJobHead, Tasks) == 23);
static_assert(sizeof(BootTimeJobFlags) == 30);
static_assert(offsetof(BootTimeJobFlags, WindowsCode) == 8);
static_assert(offsetof(BootTimeJobFlags, KeepPartitionStyle) == 10);
static_assert(offsetof(BootTimeJobFlags, WindowsPartitionIndex) == 26);
static_assert(sizeof(BootTimeJobTail) == 214, "the job tail is 214 bytes");
static_assert(offsetof(BootTimeJobTail, Resize) == 4);
static_assert(offsetof(BootTimeJobTail, DeadCopy) == 5);
static_assert(offsetof(BootTimeJobTail, SourceSignature) == 6);
static_assert(offsetof(BootTimeJobTail, TargetSignature) == 10);
static_assert(offsetof(BootTimeJobTail, LayoutReserve) == 14);
static_assert(sizeof(BootCopyResult) == 15, "the result record is 15 bytes");
static_assert(offsetof(BootCopyResult, SourceSignature) == 6);
static_assert(offsetof(BootCopyResult, TargetSignature) == 10);
static_assert(offsetof(BootCopyResult, Result) == 14);

// Record 8: bytes 65 to 35,155 of the job (GUID-clear byte, disk table, reserved fields,
// geometry-differs byte).
inline constexpr size_t kBootJobMiddleOffset = offsetof(CopyJobRecord, GuidClear);
inline constexpr size_t kBootJobMiddleBytes =
    offsetof(CopyJobRecord, Reserved35156) - kBootJobMiddleOffset;
static_assert(kBootJobMiddleBytes == 35091);

// The state and result bytes of a finished boot-time copy.
inline constexpr uint8_t kBootCopyStateRan = 2;
inline constexpr uint8_t kBootCopyResultSuccess = 1;

// The BootExecute entry that starts the native program, and where it goes.
inline constexpr const char *kBootExecuteEntry = "NaDuplora.exe Pellucor";
inline constexpr const char *kSessionManagerKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// The program's own autostart value "Duplora" lives in these keys of HKLM.
inline constexpr const char *kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char *kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Paths below the Windows folder ("C:\Windows" + the name): the job file, the schedule file, the
// native program and its driver.
inline constexpr const char *kBootJobFileName = "\\system32\\Duplora.cfg";
inline constexpr const char *kScheduleFileName = "\\system32\\DuploraSchedule.cfg";
inline constexpr const char *kNativeProgramName = "\\system32\\NaDuplora.exe";
inline constexpr const char *kNativeDriverName = "\\system32\\Drivers\\tessara.sys";

// The Windows path of one of the files above under the running Windows folder; FALSE when the
// machine has no Windows folder.
int GetBootTimeCopyPath(const char *name, std::string &out);

// ---- Run at every start of the Windows build ----------------------------------------------

// Removes "NaDuplora.exe Pellucor" (any case) from BootExecute. 1 when it was removed, and also
// when the key or the value cannot be read or written back; 0 when the list holds no such
// entry.
int RemoveBootExecuteEntry();
// Deletes the value "Duplora" of HKLM's Run key. Always 1.
int DeleteStartupRunValue();
// Copies "NaDuplora.exe" of the program's folder over the one in the system32 folder. 1 when
// the copy succeeded.
int InstallBootTimeCopy();

// ---- The hand-over, built but not started by any flow --------------------------------------

// Builds the job (BuildBootTimeJob) and writes "Duplora.cfg": records 1 to 10 (head, target
// letters, both disks' GPT GUIDs, flags, the job's middle, the job's own source and target
// records, tail). 1 on success; 0 when the job is refused, a disk does not open or the file
// cannot be written (no partial file is left).
int WriteBootTimeCopyFile(uint8_t sourceDisk, uint8_t targetDisk);
// Fills g_PendingJob as StartCopyJob does, without a run: source records with their CHS fields
// worked out anew; in command-line mode the target layout comes from the schedule file and the
// target is erased without a question; target records take the target's disk byte and fresh
// CHS fields. g_JobTargetCount keeps its value. 1; 0 when a command-line job has no readable
// schedule file or names another target disk than g_TargetDiskNumber (nothing erased then).
int BuildBootTimeJob(uint8_t sourceDisk, uint8_t targetDisk);
// Prepares the 50 task slots of a job head: zero, SourceId -1. Answers its argument.
BootTimeJobHead *ClearJobVolumeRecords(BootTimeJobHead *jobHead);

// Write ("wb+") or read ("rb") exactly 12,682 bytes of "DuploraSchedule.cfg". 1 on success;
// 0 when the file cannot be opened, or is written or read short.
int WriteScheduleFile(const CopyLayoutRecord *record);
int ReadScheduleFile(CopyLayoutRecord *record);

// Puts `entry` in front of the existing BootExecute list. 1 when written; 0 when the key cannot
// be opened, the value is missing or empty, the new list exceeds 2,048 bytes or the write
// fails.
int PrependBootExecuteEntry(const std::string &entry);
// Asks for the system's disk check of a drive at the next start, as the system's own disk
// checker schedules one: the BootExecute entry "autocheck autochk \??\X:" ("autocheck autochk
// /r \??\X:" for the thorough check, which also looks for bad sectors) goes in front of the
// list, and an earlier such entry for the same drive is taken out; a missing list is made with
// the system's standing entry "autocheck autochk *" after it. 1 when written; 0 for a letter
// outside A-Z, a key that cannot be opened, a list over 2,048 bytes or a failed write.
int ScheduleDiskCheckAtRestart(char letter, bool thorough);
// Writes "Duplora" = the program's path + " " + arguments into HKLM's Run and RunOnce keys.
// 1 when both were written.
int WriteRunEntries(const std::string &arguments);

// Works the record's start and end CHS fields out from its start sector and length with the
// heads and sectors per track of its disk in g_LogicDiskTable. 1; 0 (record unchanged) when the
// disk byte names no disk of the table or the disk has no geometry.
int UpdateRecordChs(LogicDRIVE *record);

// 1 when the entries of the running system's boot menu (the display order of the "Windows Boot
// Manager" object in HKLM "BCD00000000\Objects") do not all name the same device; 0 when they do,
// for one entry, or when the store cannot be read.
int BootMenuSpansDevices();

// Services by name. ControlServiceByName: 1 when the control was delivered. SetServiceStartType:
// 1 when the start type was changed. StartServiceAndWait: 0 when the service ends up running,
// else the Windows error.
int ControlServiceByName(const std::string &name, uint32_t control);
int SetServiceStartType(const std::string &name, uint32_t startType);
uint32_t StartServiceAndWait(const std::string &name);

// ---- After the restart ----------------------------------------------------------------------

// Reads the result record at the start of "Duplora.cfg" (missing bytes count as 0). 1 when the
// file was opened; 0 when there is none.
int ReadBootCopyResult(BootCopyResult *out);
// Whether a result record tells of a boot-time copy that ran and succeeded.
inline bool BootCopySucceeded(const BootCopyResult &r) {
  return r.State == kBootCopyStateRan && r.Result == kBootCopyResultSuccess;
}
// Deletes "Duplora.cfg" (a second try when the first fails). 1 when it is gone.
int DeleteBootTimeCopyFile();
