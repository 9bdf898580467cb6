// Layouts for a target smaller than the source: every shrinkable partition gets its used size
// plus a margin (or the margin alone), every other partition keeps its size, and the target's
// remaining sectors are shared among the shrinkable ones in proportion to their sizes. The plan
// goes to g_ReducedLayout, from which the target layout is fitted.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

// Sectors a shrinkable partition gets beyond its used sectors (200 MiB of 512-byte sectors).
inline constexpr uint64_t kReduceMarginSectors = 409600;

// The source disk's records gathered for a size check, and their number.
extern LogicDRIVE g_SourceWorkList[kMaxLogicDrives];
extern int g_SourceWorkCount;
// The planned records; zeroed at the start of every planning run. A record after the counted
// ones may carry sectors the share-out could not hand out.
extern LogicDRIVE g_ReducedLayout[kMaxLogicDrives];
extern int g_ReducedLayoutCount;
// Position in g_SourceWorkList of the active record; -1 when none.
extern int g_SourceActiveIndex;
// 1 once the source was found not to fit the target (never cleared).
extern int g_ShrinkNeeded;
// 1 once ReducePartitionSize produced a layout.
extern int g_LayoutOverflow;
// The source disk is GPT (set by InitializeOveredCopy).
extern int g_SourceIsGpt;

// Partitions of the source that an unattended copy leaves out because they cannot fit the
// target (a partition that cannot shrink and is as large as the whole target); each is logged
// at level 4. Cleared by every InitializeOveredCopy; the job and the run report them.
extern LogicDRIVE g_DroppedPartitions[kMaxLogicDrives];
extern int g_DroppedPartitionCount;

// Plans the layout with every shrinkable record at its used size + margin plus its share of the
// spare. 1 when the list fits targetSectors (the plan is in g_ReducedLayout), 0 otherwise or
// when the list is empty after trailing gaps were dropped.
int CalculateReducedLayout(const LogicDRIVE *list, int count, uint64_t targetSectors);

// The fallback: shrinkable records get the margin alone. 0 also when no record is shrinkable;
// when even that does not fit, shows the error (logged) and answers 0. Sets g_LayoutOverflow.
int ReducePartitionSize(const LogicDRIVE *list, int count, uint64_t targetSectors);

// The planning of a command-line or scheduled copy onto an existing target: gathers the
// source's records, turns partitions that can neither shrink nor fit into free space (listed
// in g_DroppedPartitions) and, when the source does not fit, plans the reduced layout and
// aligns it. 1, or 0 when memory runs out.
int InitializeOveredCopy(uint8_t sourceDisk, uint8_t targetDisk);

// Largest start + length - 1 among the first `count` records of disk n (disk byte 0x80 + n).
uint64_t GetLastSectorOfDisk(uint8_t diskNumber, const LogicDRIVE *list, int count);
// The same over records with a type byte; count 0 means 50, a negative count answers 0.
uint64_t GetLastPartitionSectorOfDisk(uint8_t diskNumber, const LogicDRIVE *list, int count);
// Whether a logical record is the first / last of its run of logical partitions.
int IsFirstInLogicalRun(const LogicDRIVE *list, int index);
int IsLastInLogicalRun(const LogicDRIVE *list, int index);
