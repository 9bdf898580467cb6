// Entries of the volume library that other subsystems call: whole-file I/O by path,
// used-cluster bitmap, file extents and sector-range copy.
#pragma once

#include <cstdint>

extern "C" {

// Reads ('R'), rewrites ('W') or sizes ('T', also any other value) one whole file named by
// "C:\dir\file" on the current volume (NTFS, else FAT32). Answers the file size in bytes,
// 0 when the file cannot be found or a transfer fails. On NTFS, 'W' rewrites the existing
// bytes in place (resident data inside its record too) and refuses compressed, encrypted
// and sparse files.
uint64_t volume_file_io(const char *path, void *buffer, int operation);

// Lengthens one file named by "C:\dir\file" on the current volume (NTFS, else FAT32) to
// `size` bytes, the new bytes zeros; a file of that size or longer is left as it is. NTFS
// takes the room the file system gives it; FAT32 only the room of the clusters the file
// already holds (no cluster is allocated). 1 done, 0 missing, refused or failed.
int volume_file_extend(const char *path, uint64_t size);

// Copies `count` host sectors (512 bytes) from source to target in chunks. 1 done, 0 error
// (different sector sizes, no memory, a failed transfer not ignored), -1 stopped by the
// user. With failures ignored an unreadable chunk is written as zeros.
int copy_sectors(void *source, uint64_t source_start, void *target, uint64_t target_start,
                 uint64_t count);

// The cluster bitmap of the NTFS volume at (handle, start) as ntfs_get_union_bitmap
// answers it, trimmed to `length` host sectors; bit i set when cluster i is in use. The
// cluster holding the partition's last sector (the backup boot sector) counts as used.
// Sectors per cluster and used sectors are in host sectors. Free the buffer with ntfs_free.
// Null on any failure, including a failed or short read of $Bitmap or of the MFT.
uint8_t *ntfs_get_volume_bitmap(void *handle, uint64_t start, uint64_t length, uint64_t *out_length,
                                uint64_t *out_sectors_per_cluster, uint64_t *out_used_sectors);

// The used clusters of the NTFS volume at (handle, start), trusting no single structure:
// $Bitmap's bits ORed with every cluster that a run of a non-resident attribute of an in-use
// MFT record names (base and extension records alike; holes name none). A cluster that a
// record uses but $Bitmap lacks, a run past the volume's clusters (clipped) and an in-use
// record that cannot be read (bad update sequence or attribute layout; $Bitmap alone
// speaks for its clusters) leave one trace line each kind saying that the volume needs a
// disk check. Bit i stands for cluster i; bits from the volume's cluster count on stay as
// $Bitmap stores them. The block holds $Bitmap's data size plus one cluster of zeros; free
// it with ntfs_free. Outputs, each optional: *out_bytes $Bitmap's data size, *out_clusters
// the volume's cluster count, *out_sectors_per_cluster in host sectors (512 bytes),
// *out_missing the clusters the records use that $Bitmap lacked. Null when the volume
// cannot be opened, memory runs out, or $Bitmap or the MFT cannot be read whole.
uint8_t *ntfs_get_union_bitmap(void *handle, uint64_t start, uint64_t *out_bytes,
                               uint64_t *out_clusters, uint64_t *out_sectors_per_cluster,
                               uint64_t *out_missing);

// Marks a hole in an extent list: no sectors on the volume.
constexpr uint32_t kNtfsExtentHole = 0xFFFFFFFF;

// Appends the extents of the unnamed data of the file at `path` to `record` (u32 count,
// then length and first sector per extent, host sectors relative to the volume), at most
// `capacity` extents in all. 0, 19 not NTFS, 5 no memory / unreadable / last element
// missing / record full, 2 a directory on the path missing, 21 no unnamed data.
int ntfs_get_file_extents(void *handle, uint64_t start, const char *path, uint32_t *record,
                          uint32_t capacity);

} // extern "C"
