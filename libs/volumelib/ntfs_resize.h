// The NTFS resize engine: copies of a partition to a target of another or the same size
// (rebuilding the target's system files and packing every file's clusters behind the new
// MFT, or copying the used clusters), the file-system dispatcher, and the small record
// edits the copy makes on the target.
//
// Results of the entries: 1 done, 0 failed, -1 stopped by the host's progress answer or a
// target that cannot hold the volume. A disk handle of 0 or of all bits set is refused
// with 0. The source is only read. A copy that fails after its first write leaves the
// target partly written. Each refusal of the copies and of the record edits below leaves
// one trace line naming the check that failed (most read "Error : resize drive Failed:
// <check>.").
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core_a.h"

extern "C" {

// Copies one partition by its file system: NTFS at equal size by its used clusters, else
// packed; exFAT and FAT32 through the FAT copies. A done NTFS or FAT32 copy gets the
// target's start (low 32 bits, in the volume's own sectors) as the hidden sectors of its
// boot sector and of its backup (NTFS: the first sector written again over the backup);
// a target start that is no whole number of the volume's sectors is refused with 0 before
// anything is written.
int ntfs_resize_dispatch(void *source, void *target, uint64_t source_start, uint64_t target_start,
                         uint64_t source_length, uint64_t target_length);
// NTFS copy into `target_length` host sectors: $Boot, $MFTMirr, the new $Bitmap and the MFT
// from cluster 0 on, then every record's data packed in record order. The volume counts
// its sectors in the source volume's sector size and ends one such sector short of the
// target, which takes the backup boot sector.
int ntfs_resize_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                     uint64_t target_length);
// NTFS copy of the used clusters to the same offsets, and of the backup boot sector: the
// used clusters are $Bitmap's united with the runs of the in-use MFT records
// (ntfs_get_union_bitmap), and when $Bitmap lacked some the target's $Bitmap is written
// with the union. Clusters past the target's length are left out. 0 when the target is
// longer than the source's bitmap covers or its disk has another sector size (nothing
// written).
int ntfs_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                    uint64_t target_length);

// Called once as an in-place operation begins, with a zeroed block of the operation's own.
typedef void (*ntfs_start_callback)(void *block);

// Grows the volume at (handle, start) to `new_sectors` host sectors (the last one takes the
// backup boot sector): the new $Bitmap goes to the first free run of the grown volume, and
// $BadClus and the boot sectors follow. With `boundary` (an absolute sector past `start`)
// the grown area still holds the NTFS volume that starts there, and the new $Bitmap avoids
// that volume's clusters too. A FAT32 volume goes to the FAT32 in-place resize. 1 or 0
// (nothing written when the volume is not NTFS or FAT32, would shrink or has no room).
int ntfs_grow_in_place(void *handle, uint64_t start, uint64_t new_sectors,
                       ntfs_start_callback callback, uint64_t boundary);
// Shrinks the volume at (handle, start) to `new_sectors` host sectors: every run at or past
// the new end moves into free clusters below it ($MFT and $Bitmap whole, $LogFile emptied),
// then $Bitmap, $BadClus, both boot sectors and $MFTMirr follow. A FAT32 volume goes to the
// FAT32 in-place resize. 1 or 0 (nothing written when the volume is not NTFS or FAT32, would
// grow, or its data cannot fit; a failure after the first move leaves it partly moved).
int ntfs_shrink_in_place(void *handle, uint64_t start, uint64_t new_sectors,
                         ntfs_start_callback callback);
// Move the first run of $MFT's data, or of the root directory's "$I30" index allocation, to
// the first run of as many clusters that is free both in this volume and in the NTFS volume
// at `other_start` on the same disk (its cluster i being this volume's cluster i +
// (other_start - start) / sectors per cluster; pass `start` when there is no other). The
// $MFT move also rewrites the boot sector and $MFTMirr. 1 or 0 (no room: nothing written).
int ntfs_move_mft(void *handle, uint64_t start, uint64_t other_start);
int ntfs_move_root_index(void *handle, uint64_t start, uint64_t other_start);
// Merges the NTFS volume at `second_start` (`second_length` sectors) into the one at
// `first_start`, which must already span it, under the existing empty folder `folder`
// (UTF-16, zero-terminated) of the first's root. An empty second volume needs nothing. 1 or
// 0; a merge that fails after its first write leaves both volumes partly rewritten.
int ntfs_merge_volumes(void *handle, uint64_t second_start, uint64_t second_length,
                       uint64_t first_start, uint64_t unused, const char16_t *folder);

} // extern "C"

// Bitmap bytes for `clusters` clusters: one bit each, in whole 8-byte words.
uint64_t ntfs_resize_bitmap_bytes(uint64_t clusters);

// --- record edits on a volume opened on the target (records written at
// g_TargetMftCluster) ---
// Points the first run of the record's unnamed data at `cluster`. 0 in every case; the
// failures leave "Error : update MFT Failed 2.\n" (no memory), "... 3.\n" (record not read)
// or "... 4.\n" (no unnamed data) in the trace.
int ntfs_set_first_run(ntfs_vol_a *vol, int32_t record_no, int64_t cluster);
// Makes the record's unnamed data (record 8: "$Bad") one run of `clusters` at `cluster`
// (-1: a hole), `bytes` long, allocated clusters x cluster size. 1 done, 0 failed.
int ntfs_set_single_run(ntfs_vol_a *vol, int32_t record_no, int64_t cluster, uint64_t clusters,
                        uint64_t bytes);
// Copies the start of $MFT's data into $MFTMirr's data. The mirror's size, 0 on failure.
uint64_t ntfs_refresh_mirror(ntfs_vol_a *vol);
