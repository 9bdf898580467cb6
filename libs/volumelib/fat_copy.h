// FAT32 copy into a target of another size: a new empty file system of the target's size
// with the source's directory tree packed into it, and the FAT32 boot-sector builder.
#pragma once

#include <cstdint>

extern "C" {

// Copies the FAT32 volume at (source, source_start) into a new FAT32 volume of
// `target_sectors` host sectors at (target, target_start), every directory and file packed
// into consecutive clusters. Before anything is written the source tree is walked: a
// damaged chain, an entry naming a cluster outside the volume, or data that does not fit
// the target refuses the copy. `progress_total` is the denominator of the percentages
// (0: the target's size). Results: 1 done; 0 failed (different sector sizes, not FAT32,
// refused, a failed transfer, or a stop while a file was copied); -1 stopped at a
// directory's progress report.
int fat32_resize_copy(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_sectors, uint64_t progress_total);

// Writes the target boot sector (sector 0 and its backup at 6) built from the source's
// boot-sector image `image` for the running copy's target size, and a fresh FSInfo sector
// (1 and 7). The label (up to 11 characters, "NO NAME    " when empty) goes into the boot
// sector. 1 done, 0 when the target is too small for FAT32 or a write fails.
int fat32_build_boot_sector(const uint8_t *image, const char *label);

// Lays out the running copy's empty target: boot sectors (read from the source and rebuilt),
// zeroed FATs with their first entries, and a root directory cluster holding the volume
// label. Answers the target's first data sector (host sectors) or 0.
uint64_t fat32_init_target(const char *label);

// Support of the running copy, on its source and target:
// clusters in the source chain from `first` (0 for a broken or looping chain);
uint32_t fat32_chain_length(uint32_t first);
// reads `clusters` clusters of the source chain from `first` into `buffer` (1 or 0);
int fat32_read_chain(uint32_t first, uint8_t *buffer, uint32_t clusters);
// makes target clusters first .. first + count - 1 one chain in the first FAT and advances
// the next free cluster past them (1 or 0);
int fat32_write_run_chain(uint32_t first, uint32_t count);
// copies the file whose chain starts at `source_cluster` into the next free target clusters
// (as many as `size` bytes need) and chains them (1, or 0 on a failure or a stop).
int fat32_copy_chain(uint32_t source_cluster, uint32_t size);

// The boot-sector fields that fat32_bpb_set writes, by number.
enum Fat32BpbField {
  kFatBytesPerSector = 0, // u16 at 11
  kFatSectorsPerCluster,  // byte at 13
  kFatReservedSectors,    // u16 at 14
  kFatNumberOfFats,       // byte at 16
  kFatRootEntries,        // u16 at 17
  kFatTotalSectors16,     // u16 at 19
  kFatMedia,              // byte at 21
  kFatSize16,             // u16 at 22
  kFatSectorsPerTrack,    // u16 at 24
  kFatHeads,              // u16 at 26
  kFatHiddenSectors,      // u32 at 28
  kFatTotalSectors32,     // u32 at 32
  kFatSize32,             // u32 at 36
  kFatExtendedFlags,      // u16 at 40
  kFatVersion,            // u16 at 42
  kFatRootCluster,        // u32 at 44
  kFatFsInfoSector,       // u16 at 48
  kFatBackupBootSector,   // u16 at 50
  kFatDriveNumber,        // byte at 64
  kFatBootSignature,      // byte at 66
  kFatVolumeSerial,       // u32 at 67
};
// Sets one numeric field of a boot-sector image; 1, or 0 for an unknown field or a value
// that does not fit it.
int fat32_bpb_set(uint8_t *boot, int field, uint64_t value);
// Host sectors per cluster of a boot sector (0 when it is not FAT32).
uint32_t fat32_bpb_cluster_sectors(const uint8_t *boot);
// First host sector of the data area (0 when it is not FAT32).
uint64_t fat32_bpb_data_start(const uint8_t *boot);

// What fat32_count_allocated finds: host sectors of every file and directory taken up to
// whole clusters, and the bytes of those clusters past the files' ends.
struct Fat32AllocatedTotals {
  uint64_t allocated_sectors;
  uint64_t slack_bytes;
  uint64_t files;
  uint64_t directories;
};
// Walks every directory of the FAT32 volume at (disk, start) and sums what its files and
// directories take; `callback` (may be null) gets percentages. 1, or 0 when the volume is
// not FAT32, a chain is damaged or a read fails.
int fat32_count_allocated(void *disk, uint64_t start, Fat32AllocatedTotals *totals,
                          void (*callback)(int percent));

} // extern "C"
