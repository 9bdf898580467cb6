// Volume-level operations over the engine's second face: used sectors, whole cluster and
// MFT bitmaps, taking a file out of a copy's bitmaps, bit and run helpers, and the record
// rebuilds that relocate or copy a record's clusters (shrinking a volume, copying one to
// new positions), shifting a volume's clusters and merging cluster bitmaps.
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core_a.h"
#include "libs/volumelib/ntfs_core_a_write.h"

// Files seen by the exclusion: record number and how many of its names were excluded.
struct ntfs_link_pair_a {
  uint64_t record;
  int16_t seen;
};
struct ntfs_link_table_a {
  uint64_t count = 0;
  ntfs_link_pair_a *pairs = nullptr;
};
// Counts one more name of `record`: the pair's index, or -1 without memory.
int64_t ntfs_link_table_add(ntfs_link_table_a *table, uint64_t record);
void ntfs_link_table_free(ntfs_link_table_a *table);

// --- volume-level entries (disk handle, volume start in host sectors) ---
// Used clusters (inside the volume) x host sectors per cluster. 1, or 0.
int ntfs_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                      uint32_t *sectors_per_cluster);
// $Bitmap's data in a zeroed block of its size plus one cluster (the caller frees it);
// *size takes the data size. Null on any failure, a short read included.
uint8_t *ntfs_load_volume_bitmap(void *handle, uint64_t start, uint64_t *size);
// Writes $Bitmap's data (its whole size, which `length` must cover) from `bytes`. 1 or 0.
int ntfs_put_volume_bitmap(void *handle, uint64_t start, const uint8_t *bytes, uint64_t length);
// $MFT's $BITMAP read whole (*length bytes), with host sectors per cluster and $MFT's
// data size. Null on failure.
uint8_t *ntfs_load_mft_bitmap(void *handle, uint64_t start, uint64_t *length,
                              uint32_t *sectors_per_cluster, uint64_t *mft_size);
// The first free run of `run_length` bits in a copy of `candidate` (`bit_count` bits) after
// every cluster that the volume at (handle, start) uses has been marked in it, that
// volume's cluster i counting as bit first_cluster + i. The run's first bit, or -1.
int64_t ntfs_find_free_run_outside(void *handle, uint64_t start, int64_t first_cluster,
                                   const uint8_t *candidate, uint64_t bit_count,
                                   uint64_t run_length);
// Takes the file at `path` ("C:\dir\file", UTF-8) out of a copy's bitmaps once every one of
// its names has been taken out (the link table counts them): the clusters of its
// non-resident attributes and its records' bits are cleared. 0 done (or a name counted),
// 1 the file is missing or cannot be read, 2 a directory on the path is missing, 11 no
// unnamed data, 19 not NTFS. Bits outside the bitmaps' lengths are never touched.
int ntfs_exclude_file(void *handle, uint64_t start, uint8_t *cluster_bitmap, uint64_t cluster_bytes,
                      uint8_t *mft_bitmap, uint64_t mft_bytes, const char *path,
                      ntfs_link_table_a *links);

// --- bits and runs ---
// The first clear run of at least `wanted` bits (its start and `wanted`), else the longest
// clear run (its start and length); 0 when no bit is clear.
uint64_t ntfs_bitmap_find_run(const uint8_t *bits, uint64_t bit_count, uint64_t wanted,
                              uint64_t *start);
// The first clear run of `wanted` bits that does not start at bit 0 (cluster 0 holds the
// boot sector), or -1.
int64_t ntfs_first_free_run(const uint8_t *bits, uint64_t bit_count, uint64_t wanted);
// Bytes up to the highest non-zero byte (1 for 0).
uint32_t ntfs_value_bytes(uint64_t value);
// Width of a run-list field: 0 for -1; otherwise by the unsigned value, 1 below 128, 2 up to
// 0x7FFF, ... 7 below 2^55, else 8 (a negative delta takes 8 bytes).
uint32_t ntfs_pair_field_bytes(uint64_t value);
// A mapping pair with the widths of ntfs_pair_field_bytes; a sparse run has no offset
// field, a real delta of -1 takes one byte. Bytes written (at most 17).
uint32_t ntfs_encode_run_pair_min(int64_t length, int64_t delta, uint8_t *out, int sparse);
// A mapping pair in the fewest signed bytes (length only when `length_only`). Bytes written
// (at most 17).
uint32_t ntfs_encode_run_pair(int64_t length, int64_t delta, uint8_t *out, int length_only);
// Adds to the progress done and reports done and total. 0 stop, 1 go on.
int ntfs_progress_add(uint64_t clusters);
// ntfs_fill_bit_range on g_ResizeBitmap, inside its length; a clear request that starts at
// bit 0 does nothing.
void ntfs_fill_new_bitmap(uint64_t first, uint64_t count, int value);

// --- record rebuilds ---
// Rebuilds the record (`source`, update sequence undone; `out` of the same size) for a
// volume that ends at cluster `limit`: every run or part of a run at or past the limit moves
// into clusters that g_ResizeBitmap shows free below it (at *cursor, which advances, when
// `keep_cursor`), its data copied on (handle, volume start in bytes); $LogFile's runs all
// move and get the 0xFF bytes of an empty log; $MFT's and $Bitmap's data move whole into one run
// (their new first cluster goes to g_TargetMftCluster / g_TargetBitmapCluster, $MFTMirr's to
// g_TargetMirrorCluster). The bitmap follows. 0, or -1 for a damaged record, no room, a
// failed transfer or a record that no longer fits; nothing of the volume's data is
// overwritten, so the source record stays valid on failure.
int ntfs_remap_record(uint32_t record_no, uint32_t cluster_size, const uint8_t *source,
                      uint8_t *out, int64_t *cursor, void *handle, uint64_t volume_start_bytes,
                      int64_t limit, int keep_cursor);
// The copy form: every located run of the record is copied from the source volume
// (g_LibSourcePartitionStart) to the target (g_LibPartitionStart), at the same clusters
// when `in_place`, else at *cursor (which advances), and marked in g_ResizeBitmap;
// $LogFile's clusters get the 0xFF
// bytes of an empty log; the data runs of $MFTMirr, $Bitmap, $Boot and $BadClus
// stay as they are and copy nothing ($BadClus's written as holes). Progress per cluster
// (in place) or per 4096-sector chunk; -1 when the user stops, for a damaged record, no
// room in g_ResizeBitmap, a failed transfer or a record that no longer fits.
int ntfs_copy_remap_record(uint32_t record_no, uint32_t cluster_size, const uint8_t *source,
                           uint8_t *out, int64_t *cursor, void *source_handle, void *target_handle,
                           int in_place, uint32_t sector_size);
// Gives the calling thread's context the transfer buffer the record copies share
// (g_CopySectorsBuffer), unless it has one: an operation that copies many records has it once,
// instead of one buffer made and cleared per record. The operation frees it at its end. 1, or 0
// without a context or memory.
int ntfs_keep_copy_buffer();
// Moves every used cluster of the volume (by `bitmap`, up to `sector_count`) down by
// `shift` host sectors, in ascending order and in transfers of at most 2 MiB plus one
// cluster; progress from 10 to 60 of 100. 1, or 0 (a failed transfer leaves the volume
// partly moved).
int ntfs_shift_used_clusters(ntfs_vol_a *vol, uint64_t start, uint64_t sector_count, uint64_t shift,
                             const uint8_t *bitmap, uint64_t bitmap_bytes);
// Sets in the target's $Bitmap bit offset + i for every set bit i of `bitmap` below the
// smallest of byte_count x 8, `cluster_count` (the merged volume's clusters) and the
// target's bits past the offset. 1 or 0.
int ntfs_merge_cluster_bitmap(ntfs_vol_a *target, uint64_t offset, const uint8_t *bitmap,
                              uint64_t cluster_count, uint64_t byte_count);
// Copies the record's unnamed data to the target volume (`handle`, g_LibPartitionStart)
// from cluster `start_cluster` on, in pieces of 4096 bytes (the last one in whole
// sectors). The data size, or 0 on failure.
uint64_t ntfs_copy_file_data(ntfs_vol_a *vol, int32_t record_no, void *handle,
                             int64_t start_cluster);
