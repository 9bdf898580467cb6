// The disk-capacity check that every copy-mode decision runs first: can any partition of the
// source be placed on the target at all.
#pragma once

#include <cstdint>

// Text of string 61259.
inline constexpr const char *kTargetTooSmallText =
    "コピー先ディスクの容量が不足しています。\n\nコピーを行うには、現在のディスクよりもサイズの大き"
    "い"
    "\nディスクを選択してください。";

// Sectors of the target that partitions may use for the copy planned by g_SourceIsGpt,
// g_TargetIsGpt and g_CreateEfiSystemPartition: a GPT target loses its backup table (33 sectors
// of 512 bytes), an MBR target is capped at 2^32 sectors, and a conversion from MBR to GPT keeps
// room for the partitions it adds (128 MiB reserved partition, 100 MiB EFI system partition
// when one is made). The reserves are byte sizes in the target's sectors, so disks of 4096-byte
// sectors keep the same room. 0 when the target disk is unknown.
uint64_t GetTargetCapacitySectors(uint8_t targetDisk);

// 1 when some partition of the source (not a gap, an extended container, the EFI system or the
// Microsoft reserved partition) can be resized or fits the target's usable sectors; otherwise
// shows string 61259 (OK, no icon) and answers 0. The Windows build's NoCheckDetail option
// passes every pair.
int CheckTargetCapacity(uint8_t sourceDisk, uint8_t targetDisk);
