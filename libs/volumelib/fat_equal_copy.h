// Copies of a FAT32 or exFAT volume to a target of the same size that move the system area
// and the clusters in use, each at its own sector offset.
#pragma once

#include <cstdint>

extern "C" {

// Copies the FAT32 volume at (source, source_start) to (target, target_start): sectors below
// the data area, then every cluster whose FAT entry is neither free nor bad and that ends
// inside the volume. When both lie on one disk handle and the target starts later, the
// clusters go from the highest down and the system area last, so nothing is overwritten
// before it was read. `target_length` (host sectors) must hold the source volume. Transfers
// in pieces of at most 8192 sectors. 1 done; 0 different sector sizes, not FAT32, a target
// too short, no memory or a failed transfer (passed over while the context's
// g_IgnoreIoErrors is 1, unreadable pieces then written as zeros); -1 stopped by the user.
int fat32_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                     uint64_t target_length);

// The same for an exFAT volume, with the clusters in use taken from its allocation bitmap
// (found by its entry type in the root directory). The target is taken to be as long as the
// source volume.
int exfat_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start);

} // extern "C"
