// Quick FAT32 format of a partition by writing its sectors, and the format dispatcher.
#pragma once

#include <cstdint>

extern "C" {

// Lays a fresh FAT32 file system onto `count` host sectors from `start` of `handle`: boot
// sector, FSInfo and a third sector at 0-2 and again at 6-8, two zeroed FATs after 36
// reserved sectors, and a root directory cluster whose first entry is the volume label
// (up to 11 characters; 12 or more count as none). The cluster size follows the volume size
// and is lowered where needed to keep the volume at 65,525 clusters or more. `cluster_hint`
// is not used. 1 done; 0 for a handle of 0 or -1, a count of 0 or one too small for FAT32's
// layout, no memory or a failed write (which leaves a partly written volume).
int fat32_format(void *handle, uint64_t start, uint64_t count, uint32_t cluster_hint,
                 const char *label);

// Kind 0: fat32_format. Kind 1: ntfs_format_from_template over `count - 1` sectors (the last
// one stays for the backup boot sector) with the label taken as UTF-8. Other kinds: 0.
int volume_format(void *handle, int kind, uint64_t start, uint64_t count, uint32_t cluster_hint,
                  const char *label, const uint8_t *template_image);

} // extern "C"
