// exFAT copy into a target of another size: a new layout of the target's size with the
// source's directory tree packed into contiguous clusters; and the exFAT checksums.
#pragma once

#include <cstdint>

extern "C" {

// Copies the exFAT volume at (source, source_start) into a new exFAT volume of
// `target_sectors` host sectors at (target, target_start) with the source's cluster size.
// Files and directories below the root end up contiguous (stream flags 3, set checksums
// recomputed); the root keeps a FAT chain. The source tree is walked first: damaged chains,
// clusters outside the volume or data that does not fit the target refuse the copy before
// anything is written. `progress_total` is the percentage denominator (0: the target size).
// Results: 1 done; 0 failed (different sector sizes, not exFAT, refused, a failed transfer,
// or a stop while a file was copied); -1 stopped at a directory's progress report.
int exfat_resize_copy(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_sectors, uint64_t progress_total);

// Support of the running copy:
// copies `length` bytes of the source object at `source_cluster` (along its FAT chain unless
// `flags` has the no-chain bit 0x02) into the next free target clusters and marks them in
// the bitmap (1, or 0 on a failure or a stop);
int exfat_copy_chain(uint8_t flags, uint32_t source_cluster, uint64_t length);
// marks target clusters first .. first + count - 1 in the bitmap and, unless `kind` is 3,
// chains them in the FAT; advances the next free cluster past them (1 or 0);
int exfat_allocate_run(uint32_t first, uint32_t count, int kind);
// bytes of the source FAT chain from `first` (0 for a broken or looping chain).
uint64_t exfat_chain_bytes(uint32_t first);

// The boot checksum over sectors 0-10 of a boot region of `sector_size`-byte sectors: each
// byte is added to the sum rotated right by one; bytes 106, 107 and 112 are left out.
uint32_t exfat_boot_checksum(const uint8_t *region, uint32_t sector_size);
// The checksum of an entry set of `entries` 32-byte entries (bytes 2-3 of the first left
// out): each byte added to the 16-bit sum rotated right by one.
uint16_t exfat_entry_checksum(const uint8_t *set, uint32_t entries);

} // extern "C"
