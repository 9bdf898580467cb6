// Growing or shrinking a FAT32 volume where it lies, and writing data along a cluster chain.
#pragma once

#include <cstdint>

extern "C" {

// Resizes the FAT32 volume at (disk, start) to `new_sectors` host sectors; the partition
// must already hold that many. Before anything is written the whole tree is checked (chains
// bounded, no cluster shared by two chains, no entry outside the volume) and the clusters in
// use must fit the new size while the volume stays FAT32 (65,525 clusters or more); otherwise
// the volume is left alone. Clusters at or past the new end move to free clusters below it,
// first clusters in the entries ("." and ".." included) and the boot sector's root cluster
// follow, then the data area moves when the FAT size changes, both FATs are rewritten, and
// the boot sector and its backup get the new total and FAT size. Nothing is written past
// the larger of the old and new sizes. 512-byte sectors only. Failed data reads are passed
// over (the clusters written as zeros) while the context's g_IgnoreIoErrors is 1. Progress
// counts against twice the sectors in use; a stop is honoured only while clusters are being
// copied to free space, before the volume's structures change. Results: 1 done, 0 refused
// or failed, -1 stopped.
int fat32_resize_in_place(void *disk, uint64_t start, uint64_t new_sectors);

// Writes `bytes` of `data` (whole clusters) along the chain from `first` of the FAT32 volume
// at (disk, start), following its first FAT on disk. 1, or 0 when the volume is not FAT32
// with 512-byte sectors, the chain is shorter than the data or damaged, or a write fails.
int fat32_write_chain_data(void *disk, uint64_t start, uint32_t first, const uint8_t *data,
                           uint64_t bytes);

} // extern "C"
