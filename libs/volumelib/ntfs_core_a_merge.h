// Merging the NTFS volume of a following partition into a preceding one under an empty
// folder of its root, through the engine's second face: the merge steps, record and index
// renumbering, and removing a directory tree or a file from a copy's bitmaps.
//
// The steps, in their order (the first volume must already span the second's clusters,
// the second being opened where its cluster i is the first's cluster i + cluster shift):
// ntfs_root_is_empty (an empty second volume needs no merge), ntfs_clear_logfile on both,
// ntfs_merge_mft_runs, ntfs_merge_volume_records with the record shift it answered,
// ntfs_merge_cluster_bitmap with the second's cluster bitmap as the records step left it,
// ntfs_update_mftmirr. Each answers 1 done or 0; the steps refuse what they cannot do
// before they write, but a merge that fails after its first write leaves both volumes
// partly rewritten.
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core_a.h"

// 1 when neither the root's index root nor any of its blocks in use names a record above
// 15; 0 otherwise, also when the root cannot be read.
int ntfs_root_is_empty(ntfs_vol_a *vol);
// Fills $LogFile's data with 0xFF bytes, the form of an empty log. 1 or 0.
int ntfs_clear_logfile(ntfs_vol_a *vol);
// Appends the source's $MFT data runs and $MFT bitmap runs, shifted by `cluster_shift`, to
// the target's, and writes the target's record 0 at its MFT start. The target's records
// first fill its allocation (the records between its data size and its allocation become
// empty records), so the source's record n becomes the target's record *record_shift + n.
// Refused (0, nothing written) when either $MFT has no non-resident data and bitmap or the
// target's record 0 cannot hold the runs.
int ntfs_merge_mft_runs(ntfs_vol_a *target, ntfs_vol_a *source, int64_t cluster_shift,
                        int64_t *record_shift);
// Moves the source's files under the empty folder `folder_name` of the target's root: the
// source's root becomes the folder (ntfs_graft_root), every other record in use is
// renumbered by `record_shift` with its clusters shifted by `cluster_shift` and written, the
// source's system files and its extension directory go (their clusters cleared in
// `cluster_bitmap`, the source's cluster bitmap of `bitmap_bytes` bytes, which the caller
// then merges), and the target's $MFT bitmap takes the records kept. 0 when the folder is
// missing or not empty, a record in use cannot be read, or a record or index cannot be
// written.
int ntfs_merge_volume_records(ntfs_vol_a *target, ntfs_vol_a *source, int64_t cluster_shift,
                              int64_t record_shift, uint8_t *cluster_bitmap, uint64_t bitmap_bytes,
                              const char16_t *folder_name, uint32_t folder_name_length);
// Copies the records that $MFTMirr holds from the start of $MFT into it. 1 or 0.
int ntfs_update_mftmirr(ntfs_vol_a *vol);

// --- renumbering (in memory unless told; clusters of dropped attributes are cleared in
// `bitmap`) ---
// Record references + r (attribute-list entries, the file name's parent, the record's own
// number and its base reference), located LCNs + c; object ids and security descriptors
// dropped, with their attribute-list entries. 1 or 0.
int ntfs_renumber_file(ntfs_ino_a *ino, int64_t c, int64_t r, uint8_t *bitmap, uint64_t bytes);
// As ntfs_renumber_file, also dropping reparse points, and renumbering the directory's index
// (root entries in memory; the blocks of a base record rewritten on disk, before the LCNs
// move). 1 or 0.
int ntfs_renumber_directory(ntfs_ino_a *ino, int64_t c, int64_t r, uint8_t *bitmap, uint64_t bytes);
// Index entries: file reference and the key's parent reference + r, the reparse flag and
// value of the key cleared. Root entries in memory; blocks in use rewritten. 1 or 0.
int ntfs_renumber_root_entries(ntfs_ino_a *ino, int64_t r);
int ntfs_renumber_block_entries(ntfs_ino_a *ino, int64_t r);
// Makes the source's root (read from its own record) the target's folder: its entries
// renumbered and those of records 0-15 dropped, its number r + 5, the folder's file name
// and security id, its LCNs shifted; written, the folder's entry in the target's root
// pointed at it, the folder's old record wiped and its clusters freed. The caller clears
// the folder's old bit in the target's $MFT bitmap. 1 or 0.
int ntfs_graft_root(ntfs_ino_a *folder, ntfs_ino_a *source_root, int64_t r, int64_t c,
                    uint8_t *bitmap, uint64_t bytes);
// Points the entry for `old_record` in the index of `dir` at `new_reference` (index root
// and every block in use; the directory's record is written when its root changed). 1 or 0.
int ntfs_repoint_root_entry(ntfs_ino_a *dir, uint64_t old_record, uint64_t new_reference);
// Standard information: the reparse flag cleared, the value grown to 72 bytes, owner id,
// quota charge and update sequence number zeroed, the security id set. 1 or 0.
int ntfs_fix_std_info(ntfs_ino_a *ino, uint32_t security_id);
void ntfs_reset_std_info_ids(uint8_t *value, uint32_t security_id);
// Sets the first run of the directory's "$I30" index allocation to `lcn` in the record that
// holds it and writes that record. 1 or 0.
int ntfs_set_dir_alloc_lcn(ntfs_ino_a *ino, int64_t lcn);
// Moves the source's reparse-point index ("$R" of $Reparse in $Extend) into the target's,
// whose index must be empty: keys' file references + r, runs + c. 1 done or nothing to
// move, 0 on failure.
int ntfs_move_reparse_index(ntfs_vol_a *target, ntfs_vol_a *source, int64_t r, int64_t c);
int ntfs_reparse_has_entries(ntfs_ino_a *reparse);
int ntfs_renumber_reparse_root(ntfs_ino_a *reparse, int64_t r);
int ntfs_renumber_reparse_blocks(ntfs_ino_a *reparse, int64_t r);
// Security id of the first "$SDH" entry of $Secure (record 9): from its first index block
// when it has an allocation, else from its index root; 0 when none.
uint32_t ntfs_sdh_first_security_id(ntfs_vol_a *vol);

// --- removal from a copy's bitmaps ---
// Clears the file's located clusters (inside `bytes`) and, with an attribute list, wipes its
// other records and clears their bits. 1 or 0.
int ntfs_drop_file(ntfs_ino_a *ino, uint8_t *cluster_bitmap, uint64_t bytes, uint8_t *mft_bitmap,
                   uint64_t mft_bytes);
// Drops every entry of the directory (recursing into directories), then wipes the
// directory itself and clears its bit. 1 or 0.
int ntfs_drop_subtree(ntfs_ino_a *dir, uint8_t *mft_bitmap, uint64_t mft_bytes,
                      uint8_t *cluster_bitmap, uint64_t bytes);
// Drops the extension directory (record 11) with its tree.
int ntfs_drop_extend(ntfs_vol_a *vol, uint8_t *mft_bitmap, uint64_t mft_bytes,
                     uint8_t *cluster_bitmap, uint64_t bytes);
// Wipes every record of [first, first + count) whose $MFT bitmap bit is clear. 1 or 0.
int ntfs_wipe_free_records(ntfs_vol_a *vol, int64_t first, int64_t count);
