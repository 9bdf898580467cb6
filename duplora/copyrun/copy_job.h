// The job start: builds the copy job record from the drive tables and the copy plan and runs
// the copy, and the target set-up of a job copied without the copy run.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/copy_job_record.h"

class CopyRunHost;

// ---- Job start ------------------------------------------------------------------------------

// Builds g_PendingJob from the drive tables and the plan and runs the copy to its end with
// StartCopyRun on `host` (null: the headless host, which starts the copy at once and only
// logs). Always 1, also when no run was started. In command-line mode a "/COPY" or "SCHEDULE"
// copy first passes CheckCommandLineCopy (a refusal is logged at level 4: nothing erased, no
// run), then the source's protection is started ahead (StartJobProtectionAhead) and only then
// is the target erased without a question.
int StartCopyJob(uint8_t sourceDisk, uint8_t targetDisk, CopyRunHost *host = nullptr);

// Before the target is first written: checks that the protection of every source volume the
// copy run protects (Windows build, a Windows running beside the copy; see CheckProtectionAhead)
// could start, and starts that of the volume it protects first (StartProtectionAhead), from the
// plan as it stands; the later volumes' protections start in the run, one at a time. 1 when
// started or none is needed; 0, logged at level 4 naming the volume, when one could not start:
// the copy must not go on, and nothing was started. The run takes the protection over; what no
// run took over is ended by ReleaseProtectionAhead (StartCopyJob calls it when it returns).
int StartJobProtectionAhead(uint8_t sourceDisk, uint8_t targetDisk);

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
