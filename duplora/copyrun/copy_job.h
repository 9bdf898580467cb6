// The copy job record (everything one copy needs, packed at the moment the copy starts), the
// copy plan variables it is built from, and the job start that builds it and runs the copy.
//
// The record is written byte for byte into the boot-time copy file, so its layout is fixed:
// little-endian, no padding, fields back to back, 84,963 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

class CopyRunHost;

#pragma pack(push, 1)
struct CopyJobRecord {
  uint8_t Version;                               // 0: 3
  uint8_t SourceDisk;                            // 1: 0-based disk number
  int32_t SourceCount;                           // 2: records in Source
  uint8_t TargetDisk;                            // 6: 0-based disk number
  int32_t TargetCount;                           // 7: max(SourceCount, g_TargetLayoutCount)
  int32_t TargetLetterCount;                     // 11: letters in TargetLetters
  char TargetLetters[50];                        // 15: letters of the target's partitions
  uint8_t GuidClear;                             // 65: low byte of g_GuidClear
  LogicDISK DiskTable[kMaxLogicDisks];           // 66: copy of g_LogicDiskTable
  uint8_t Reserved35138;                         // 35138
  uint64_t Reserved35139;                        // 35139
  uint64_t Reserved35147;                        // 35147
  uint8_t GeometryDiffers;                       // 35155: low byte of g_GeometryDiffers
  LogicDRIVE Reserved35156[2 * kMaxLogicDrives]; // 35156: all zero
  LogicDRIVE Source[kMaxLogicDrives];            // 60056: the source disk's records
  LogicDRIVE Target[kMaxLogicDrives];            // 72506: the planned target records
  uint8_t IgnoreIoErrors;                        // 84956: low byte of g_IgnoreIoErrors
  uint8_t Resize;                                // 84957: low byte of g_ResizeToTarget
  uint8_t Reserved84958;                         // 84958
  int32_t TempFileSizeMB;                        // 84959: g_EwfTempSizeMB
};
#pragma pack(pop)

static_assert(sizeof(CopyJobRecord) == 84963, "CopyJobRecord is 84,963 bytes");
static_assert(offsetof(CopyJobRecord, SourceDisk) == 1);
static_assert(offsetof(CopyJobRecord, SourceCount) == 2);
static_assert(offsetof(CopyJobRecord, TargetDisk) == 6);
static_assert(offsetof(CopyJobRecord, TargetCount) == 7);
static_assert(offsetof(CopyJobRecord, TargetLetterCount) == 11);
static_assert(offsetof(CopyJobRecord, TargetLetters) == 15);
static_assert(offsetof(CopyJobRecord, GuidClear) == 65);
static_assert(offsetof(CopyJobRecord, DiskTable) == 66);
static_assert(offsetof(CopyJobRecord, Reserved35138) == 35138);
static_assert(offsetof(CopyJobRecord, Reserved35139) == 35139);
static_assert(offsetof(CopyJobRecord, Reserved35147) == 35147);
static_assert(offsetof(CopyJobRecord, GeometryDiffers) == 35155);
static_assert(offsetof(CopyJobRecord, Reserved35156) == 35156);
static_assert(offsetof(CopyJobRecord, Source) == 60056);
static_assert(offsetof(CopyJobRecord, Target) == 72506);
static_assert(offsetof(CopyJobRecord, IgnoreIoErrors) == 84956);
static_assert(offsetof(CopyJobRecord, Resize) == 84957);
static_assert(offsetof(CopyJobRecord, Reserved84958) == 84958);
static_assert(offsetof(CopyJobRecord, TempFileSizeMB) == 84959);

// ---- Copy plan: plain variables of the user-interface thread --------------------------------

// The record being built; overwritten by every StartCopyJob. The run works on its own copy.
extern CopyJobRecord g_PendingJob;
// Disk numbers and target record count of the last job built (the whole-disk copy reads them).
extern uint8_t g_JobSourceDisk;
extern uint8_t g_JobTargetDisk;
extern int32_t g_JobTargetCount;

// The planned target layout: written by the wizard's layout page, the settings file and the
// command-line layout builder.
extern LogicDRIVE g_TargetLayout[kMaxLogicDrives];
extern int32_t g_TargetLayoutCount;
// 1 when a whole-disk sector copy is chosen or the two disks' heads or sectors per track
// differ (CompareDiskGeometry).
extern int32_t g_GeometryDiffers;

// Command-line choices, filled by the command-line parser: a copy started from the command
// line, from a settings file, the disks it names (-1: none given), "/DEADCOPY".
extern int32_t g_CommandLineMode;
extern int32_t g_SettingsFileMode;
extern int32_t g_SourceDiskNumber;
extern int32_t g_TargetDiskNumber;
extern int32_t g_DeadCopy;

// A Windows installation was found on the source (the option page and the settings file set
// it); the boot set-up of a partition-style conversion runs only then.
extern int32_t g_WindowsFound;
// Position of the source's Windows partition among its records; -1 when none was found.
extern int32_t g_WindowsPartitionIndex;

// ---- Job start ------------------------------------------------------------------------------

// Builds g_PendingJob from the drive tables and the plan and runs the copy to its end with
// StartCopyRun on `host` (null: the headless host, which starts the copy at once and only
// logs). Always 1, also when no run was started. In command-line mode a "/COPY" or "SCHEDULE"
// copy first passes CheckCommandLineCopy (a refusal is logged at level 4: nothing erased, no
// run), then the target is erased without a question.
int StartCopyJob(uint8_t sourceDisk, uint8_t targetDisk, CopyRunHost *host = nullptr);

// Fills `job` as StartCopyJob fills g_PendingJob (steps before the command-line checks and
// the target records included), without running anything. Answers the source record count.
int BuildCopyJob(uint8_t sourceDisk, uint8_t targetDisk, CopyJobRecord *job);

// Sets g_GeometryDiffers: 1 for a whole-disk sector copy (g_DeadCopy 1), or when the two
// disks' records in g_LogicDiskTable differ in heads or sectors per track; else 0. Always 1.
int CompareDiskGeometry(int sourceDisk, int targetDisk);

// Set up the target of g_PendingJob after a copy made without the copy run: its GPT with the ESP
// (FinishJobTargetGpt: ESP entry, format, boot files, ESP type) or its active MBR entry
// (FinishJobTargetMbr: entry, NTFS boot partition, boot files, the running system's records of
// the target forgotten). Nothing is done (1) when no Windows partition was found. 1 only when
// both disks opened and every step succeeded; the disks are closed again.
int FinishJobTargetGpt();
int FinishJobTargetMbr();

// Gives the target disk's copy in the job's disk table an MBR disk signature (the first 32
// bits of a fresh GUID, least significant byte first) when it has none. Always 1.
int EnsureJobTargetSignature(CopyJobRecord *job);
