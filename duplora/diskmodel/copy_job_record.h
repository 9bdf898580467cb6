// The copy job record (everything one copy needs, packed at the moment the copy starts) and the
// copy plan variables it is built from. The job start that builds it and runs the copy is in
// duplora/copyrun/copy_job.h.
//
// The record is written byte for byte into the boot-time copy file, so its layout is fixed:
// little-endian, no padding, fields back to back, 84,963 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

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
// The two disk identity values of the settings file's head (0xFFFFFFFF without a file).
extern uint32_t g_SettingsSourceSignature;
extern uint32_t g_SettingsTargetSignature;
// 1: the disk identity checks before a scheduled copy are skipped ("/COPY" always, "/F").
extern int32_t g_IgnoreDiskIds;
// "/MVREC": recovery partitions after the Windows partition move to the front.
extern int32_t g_MoveRecoveryFirst;
// "/ALIGN": the command-line layout aligns the first partition.
extern int32_t g_AlignFirstPartition;
// Shut the computer down after the copy: the progress window's check box, "/SHUTDOWN" on the
// command line, the settings file and the copy-mode page set it. User-interface thread only.
extern int32_t g_ShutdownAfterCopy;

// A Windows installation was found on the source (the option page and the settings file set
// it); the boot set-up of a partition-style conversion runs only then.
extern int32_t g_WindowsFound;
// Position of the source's Windows partition among its records; -1 when none was found.
extern int32_t g_WindowsPartitionIndex;
