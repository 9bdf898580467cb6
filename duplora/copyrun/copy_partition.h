// The partition copy procedures of a whole-layout job: CopyAllPartition walks the target layout,
// pairs each target partition with its source, prepares the source, copies it by the best
// method its file system allows, fits the copy's boot sector and boot references to its new
// place, and at the end writes the target's partition table and extends the partitions that
// are to grow. Zelk_CopyPatition copies one partition into a target of the same size,
// Zelk_ShortCopyPatition into one of another size, CopyTaskPartition is the add-copy task's
// single partition.
//
// Runs on the copy worker. Records are LogicDRIVE with the open disk handle in DiskHandleRef;
// the running job (g_RunningJob) supplies the disk table and the record counts.
#pragma once

#include <atomic>
#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

// 1 when the copy keeps the source's partition style, 0 when the wizard converts MBR and GPT.
// Written by the wizard, the settings file and the command-line checks before a copy; 1 by
// default.
extern int32_t g_KeepPartitionStyle;
// The records being copied (null between copies); read by the progress window.
extern std::atomic<LogicDRIVE *> g_CurrentSourceDrive;
extern std::atomic<LogicDRIVE *> g_CurrentTargetDrive;

// Copies every partition of the running job: the job's two arrays of 50 records. 1 when every
// partition and the partition table were done; 0 otherwise. When the data was copied but the
// table or a boot reference failed, g_CopyBootSetupFailed is set (the copied data stays) and the
// answer is 0. An extension that failed leaves its partition at the copied size and sets
// g_CopyExtendFailed; the answer stays 1. A target whose sector size differs from the
// source's, or that is too small for a partition's used data, is refused before anything is
// written.
int CopyAllPartition(LogicDRIVE *source, LogicDRIVE *target);
// Same-size copy of one partition by `method` (0 every sector, 1 through the file system).
// 1 or 0.
int Zelk_CopyPatition(LogicDRIVE *source, LogicDRIVE *target, int method);

// The RawGate filter of the target disk, when the outside driver is there: it must sit right
// after the partition manager among the disk class's upper filters, and is told the target.
// Without the driver a line is logged and nothing else happens.
void PrepareRawGate(int targetDisk);
// Copy into a target of another size (FAT32 and exFAT resize copies; a growing NTFS volume is
// copied at its size and marked for the DiskPart extension). 1 or 0.
int Zelk_ShortCopyPatition(LogicDRIVE *source, LogicDRIVE *target, int method);
// One partition of an add-copy task. 1 or 0.
int CopyTaskPartition(LogicDRIVE *source, LogicDRIVE *target, int method);
