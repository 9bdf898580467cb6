// Target layout fitting: the edits that keep a planned target layout consistent after
// partitions were added, moved or resized (gap records rebuilt and merged, the table sector of
// each logical partition placed, Windows recovery partitions moved to the front).
//
// A layout is an array of LogicDRIVE records in disk order with a separate count, holding
// partitions and the unallocated gaps between them. Callers provide room for kMaxLogicDrives
// (50) records; counts are taken as 0..50, no operation writes at or past index 50 (a gap that
// would not fit is left out), and inserting or removing a record moves the following ones by
// one place, clearing the freed last record. Sector arithmetic saturates, so damaged records
// never make a start or a length wrap.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

// A hole between records is recorded as a gap only when it is larger than this.
inline constexpr uint64_t kMinShownGapSectors = 20480;
// A leading gap is recorded only when the first record starts at this sector or later.
inline constexpr uint64_t kLeadingGapFirstStart = 16385;
// Logical partitions lie this far inside the container (and after the previous logical one)
// to leave room for their partition-table sector.
inline constexpr uint64_t kLogicalPartitionSpacing = 2048;
// The spacing of logical partitions on systems older than Windows version 6.0.
inline constexpr uint64_t kLegacyLogicalPartitionSpacing = 63;

// Removes every gap record (type byte 0 and zero unique GUID) and records fresh ones for the
// holes of more than 20480 sectors: before the first record when it starts at sector 16385 or
// later (from sector 34 on GPT, 2048 on MBR), between records, inside an extended container
// (logical gaps, 2048 sectors clear of the container's start and of the next logical
// partition) and after the last record up to `diskEnd`. A new gap carries kind 15, its start
// and length (also as planned size and free sectors), the logical flag when it lies inside the
// container, and the disk byte of the record it follows (the first record's for a leading
// gap); every other field is zero. Answers 1; 0 for a null list or count.
int RebuildFreeSpaceEntries(LogicDRIVE *list, int *count, uint64_t diskEnd, int isGpt);

// Joins each gap (type byte 0, without both a type and a unique GUID) that directly follows
// another gap of the same logical flag into that one: lengths added, planned size and free
// sectors set to the new length, used sectors 0, GUIDs zero. TRUE when something was joined.
int MergeAdjacentFreeSpace(LogicDRIVE *list, int *count);

// Places the partition-table sector (EbrSector) of every logical partition (logical flag and a
// type byte) of the first extended container: the first one's is the container's start, every
// later one's lies the spacing (2048 sectors, 63 before Windows version 6.0) before its start,
// or at the previous logical partition's end when that lies closer. TRUE; FALSE when some
// logical partition has no sector of its own before it (it starts at or before the previous
// one's end, or the first one at the container's start): such a table sector would overwrite
// partition data, and the caller must not write the layout.
int AdjustLogicalTableSectors(LogicDRIVE *list, int *count);

// Moves every record after index `after` whose type GUID is the Windows recovery type to the
// front, in the order they had, each through MovePartitionEntry. TRUE when a record moved;
// FALSE also when `after` is -1 (or below) or the last index or beyond.
int MoveRecoveryPartitionsToFront(LogicDRIVE *list, int *count, int after);

// TRUE when a record after `index` has the Windows recovery type GUID; FALSE when index is -1
// (or below) or the last index or beyond.
int HasRecoveryPartitionAfter(const LogicDRIVE *list, const int *count, int index);

// Moves record `from` to index `to`: records to..from-1 move one place up, each start growing
// by the moved record's length, and the moved record takes the start that record `to` had.
// 1 when moved; 0 when `to` is not before `from` or an index lies outside 0..49.
int MovePartitionEntry(LogicDRIVE *list, int to, int from);

// What keeps a planned layout from being written as it stands.
enum class LayoutFault {
  None,
  EndWraps,           // start + length does not fit 64 bits
  TooLargeForMbr,     // start or length does not fit an MBR entry's 32 bits
  OutsideDisk,        // before the first usable sector or past the last
  SecondContainer,    // more than one extended partition
  Overlap,            // two partitions share a sector
  LogicalOutside,     // a logical partition outside the extended partition
  PrimaryInContainer, // a primary partition reaching into the extended partition
};
struct LayoutFaultReport {
  LayoutFault fault = LayoutFault::None;
  int index = -1; // the record at fault
};

// Whether a planned layout can be written to a disk as it stands: every partition (gaps and
// empty records left out) starts at `firstUsable` or later and ends, without its end wrapping
// past 64 bits, at `endSector` (exclusive) or before; on an MBR disk (`mbr`) its start and
// length also fit the table's 32-bit fields; no two partitions share a sector; there is at most
// one extended container, every logical partition lies inside it and no other partition
// reaches into it. The first fault found, or LayoutFault::None.
LayoutFaultReport FindLayoutPlacementFault(const LogicDRIVE *list, int count, uint64_t firstUsable,
                                           uint64_t endSector, bool mbr);
// A short English text of the fault, for the log.
const char *LayoutFaultText(LayoutFault fault);
