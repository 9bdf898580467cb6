// Used-sector queries of exFAT, FAT32 and NTFS volumes, and clearing the NTFS dirty flag.
#pragma once

#include <cstdint>

extern "C" {

// Sectors in use of the exFAT volume at (handle, start): set bits of its allocation bitmap
// (found by entry type in the root directory; bits past the cluster count do not count) x
// host sectors per cluster + the cluster heap offset. 1 with both outputs set, or 0.
int exfat_get_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                           uint32_t *sectors_per_cluster);

// Sectors in use of the FAT32 volume at (handle, start): the area before the data (reserved
// sectors and FATs) + clusters whose FAT entry is neither free nor bad x host sectors per
// cluster (clusters that do not end inside the volume not counted). 1 with both outputs
// set, or 0.
int fat32_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                       uint32_t *sectors_per_cluster);

// By the volume's first sector: "FAT32" at byte 82 -> fat32_used_sectors, "NTFS" at byte 3
// -> the NTFS used clusters x host sectors per cluster; anything else 0.
int volume_get_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                            uint32_t *sectors_per_cluster);

// Clears the dirty flag of an NTFS 3.1 volume whose $Volume flags are exactly "dirty":
// 1 cleared (the record written to $MFT and $MFTMirr), 2 nothing to clear (other version or
// other flags), 0 failure (a handle of 0 or -1, not NTFS, $Volume unreadable).
int ntfs_clear_dirty_flag(void *handle, uint64_t start);

} // extern "C"
