// The DiskPart extension of copied partitions that are to grow: after the target's partition
// table is written, each target record with the pending operation 10 is extended to its planned
// length (SourceSectorCount) with DiskPart, by drive letter when its volume is mounted, else by
// disk and partition number, and the result is checked against the disk's layout.
//
// A failed extension leaves the partition usable at its copied size; it is reported in the
// progress window, warned about, and answered as FALSE so that the copy run reports the
// partition left at its copied size (g_CopyExtendFailed, set by the caller).
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"

// The pending operation of a target record that DiskPart is to extend after the copy.
inline constexpr uint32_t kPendingDiskpartExtend = 10;
// DiskPart's exit code when the disk has too little free space for the extension.
inline constexpr uint32_t kDiskpartNotEnoughSpace = 0x8004240F;
// Name of the script file in the program's folder.
inline constexpr const char *kDiskpartScriptName = "DiskPartTempScript";

// Extends records 0..count-1 that carry the pending operation 10. TRUE when every such
// extension ran and the partitions reached their planned size (also when there was none);
// FALSE for a null array or when one failed.
int ResizePartitionByDiskpart(LogicDRIVE *target, int count);

// One extension by volume letter / by disk and partition number. TRUE when DiskPart ran and
// exited with 0.
int RunDiskpartScriptByLetter(LogicDRIVE *record, char letter);
int RunDiskpartScriptByNumber(LogicDRIVE *record);

// TRUE when the partition that starts at the record's start has its planned size (the whole
// MiB of growth added); otherwise the warning (string 350) and FALSE. FALSE also when the
// layout cannot be read or no partition starts there.
int CheckPartitionExpand(LogicDRIVE *record);

// The attributes of the GPT entry that starts at startSector; all bits set when the GPT cannot
// be read or no entry starts there.
uint64_t GetGptAttributesByStart(DiskHandle disk, uint64_t startSector);
// The same for the first extent of the lettered volume.
uint64_t GetGptAttributesByLetter(DiskHandle disk, char letter);
