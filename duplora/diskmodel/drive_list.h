// Questions asked of one LogicDRIVE record and the edits that turn a disk's source list into
// the target list of a copy: fitting it to the target's size, 4 KiB and 1 MiB alignment,
// dropping what does not fit, turning records into gaps.
//
// A list is an array of LogicDRIVE records with a separate signed count, in ascending start
// sector. Callers provide room for kMaxLogicDrives (50) records; no operation here writes at
// or past index 50, so an operation that would have to append to a full list leaves the
// record out. Sector numbers are in the record's disk's sectors; the sector size is that of
// the list's first record (GetDriveSectorSize) unless said otherwise.
//
// Results are BOOL-like (1 TRUE, 0 FALSE) unless said otherwise. Operations refuse bad
// preconditions without changing the list.
#pragma once

#include <cstdint>

// g_TargetIsGpt and g_ResizeToTarget, which FitPartitionsToDisk reads.
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/logic_records.h"

// Sectors left after a disk's last partition below which no trailing gap is recorded by
// FitPartitionsToDisk.
inline constexpr uint64_t kMinTrailingGapSectors = 16384;

// ---- Predicates on one record -------------------------------------------------------------

int HasDriveLetter(const LogicDRIVE &d);    // 'A'..'Z' or 'a'..'z'
int IsActiveDrive(const LogicDRIVE &d);     // BootFlag 0x80
int IsKind16Drive(const LogicDRIVE &d);     // BitLocker volume
int IsEfiSystemDrive(const LogicDRIVE &d);  // Kind 9
int IsMsrDrive(const LogicDRIVE &d);        // Kind 8
int IsRecoveryDrive(const LogicDRIVE &d);   // Kind 11
int IsExtendedDrive(const LogicDRIVE &d);   // type 5 or 15
int IsHiddenTypeDrive(const LogicDRIVE &d); // type 0x10..0x1F
int IsLogicalDrive(const LogicDRIVE &d);
int IsFat32Drive(const LogicDRIVE &d); // FileSystem FAT32, or type 0x0B / 0x0C
int IsNtfsDrive(const LogicDRIVE &d);  // type 7 and FileSystem NTFS
int IsRefsDrive(const LogicDRIVE &d);  // type 7 and FileSystem ReFS
// A gap: a start, type 0 and both GUIDs zero.
int IsFreeSpaceDrive(const LogicDRIVE &d);
// A start and (a type or a unique GUID).
int IsPartitionDrive(const LogicDRIVE &d);
// Type 7, 0x0B or 0x0C with sectors in use.
int IsCopyableVolume(const LogicDRIVE &d);
// A lettered FAT32, NTFS or exFAT volume whose size a copy may change (not ReFS, not a boot-only,
// recovery, unrecognised or BitLocker record).
int IsResizableDrive(const LogicDRIVE &d);
// The letter is the drive of the running Windows (its Windows folder).
int IsRunningWindowsDrive(const LogicDRIVE &d);
// The running Windows' drive, or a lettered volume with "%c:\Windows\System32\Config\System".
int HasWindowsInstallation(const LogicDRIVE &d);
// Active, and without a letter or without a Windows installation.
int IsBootOnlyDrive(const LogicDRIVE &d);

// ---- List operations ----------------------------------------------------------------------

// Leading records whose start and length are both nonzero, at most 50.
int CountDrives(const LogicDRIVE *list);
// Index of the first record with that Id among the first `count` (stopping at a record without
// start or length); -1 for a null list, an id below 1 or no match.
int FindDriveById(const LogicDRIVE *list, int count, int id);
// Copies the partitions (IsPartitionDrive; with skipExtended not the extended container) among
// the first CountDrives records to out[0..], in order. Answers how many.
int CopyAllocatedDrives(const LogicDRIVE *list, LogicDRIVE *out, int skipExtended);
// Inserts `record` at `index` (0..count), shifting the rest up. FALSE for a bad index or a list
// that already holds 50 records.
int InsertDriveAt(LogicDRIVE *list, int &count, const LogicDRIVE &record, int index);
// Removes the record at `index` (0..count-1), shifting the rest down and clearing the freed
// last record.
int RemoveDriveAt(LogicDRIVE *list, int &count, int index);
// Clears the letter of every boot-only record; answers how many.
int ClearBootOnlyLetters(LogicDRIVE *list, int count);
// Turns the record into a gap (Kind 15); start, lengths and disk byte stay.
void MakeFreeSpaceDrive(LogicDRIVE &d);

// Rounds the start up to 4 KiB; with alignLength also the length of a gap, a resizable volume
// or an extended container (cutting FAT32 to its 2^32-sector limit), updating NewSectorCount
// and FreeSectors. FALSE for a sector size of 0 or above 4096.
int AlignDriveTo4K(LogicDRIVE &d, int alignLength);
// Moves the first partition (and everything after it) to 1 MiB, dropping the gaps before it.
// FALSE for an empty list, a list of gaps, or one that begins with a Microsoft reserved
// partition at or before 1 MiB.
int AlignFirstDriveTo1MiB(LogicDRIVE *list, int &count);
// The first partition does not start at 1 MiB (a Microsoft reserved one only when after it).
int IsFirstDriveMisaligned(const LogicDRIVE *list, int count);
// Removes overlaps and aligns every record to 4 KiB (see AlignDriveTo4K), fitting the extended
// container to its logical drives. FALSE (logged) without records, with a sector size that does
// not divide 4096, or when the result ends beyond `usableSectors`.
int AdjustPartitionList(LogicDRIVE *list, int &count, int alignLength, uint64_t usableSectors);
// `sectors` less the worst-case loss of aligning every record of the list to 4 KiB.
uint64_t GetSizeAfterAlignment(const LogicDRIVE *list, int &count, uint64_t sectors);
// Drops gaps and everything that does not fit below `targetSectors`, trimming (or emptying) an
// extended container that lost logical drives. Always TRUE.
int MergeDrivesForTarget(LogicDRIVE *list, int &count, uint64_t targetSectors);
// Builds the target list of a whole-disk copy of `sourceDisk` to `targetDisk` from the first
// `count` source records, adding or stretching a trailing gap to the target's size. Answers
// the length of the target list, 0 when the partitions do not fit, -1 when the source list
// has no record of nonzero length (or a disk number or count is out of range).
int FitPartitionsToDisk(int sourceDisk, int targetDisk, int count, const LogicDRIVE *source,
                        LogicDRIVE *target);
// Sorts the list's partitions by start, drops its gaps and records new ones of more than 8 MiB
// (logical gaps inside the extended container) for the disk `disk` in the given style.
void RebuildFreeSpaceRecords(LogicDRIVE *list, int &count, const LogicDISK &disk, int asGpt);
