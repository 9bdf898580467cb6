// Writing through the engine's second face: record layout and record writers, update
// sequences, raw MFT record transfers, attribute growth and conversion, cluster allocation
// and moving attributes between inodes. Results are the face's codes (ntfs_core_a.h).
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core_a.h"

using ntfs_record_store_a = ntfs_record_store;

// State of the running resize, relocation or merge, shared by its operations (one at a
// time per thread): the cluster bitmap of the volume being built (one bit per cluster, 1
// used), the new places of $MFT, $MFTMirr and $Bitmap, and the progress counters.
struct ntfs_resize_state {
  uint8_t *g_ResizeBitmap = nullptr;
  uint64_t resize_bitmap_bytes = 0; // length of g_ResizeBitmap
  int64_t g_TargetMftCluster = 2;
  int64_t g_TargetMirrorCluster = 0;
  int64_t g_TargetBitmapCluster = 0;
  uint64_t g_ResizeProgressDone = 0;
  uint64_t g_ResizeProgressTotal = 0;
};
ntfs_resize_state *ntfs_resize_globals();

// --- layout ---
// One attribute record at `at` within `room` bytes, its length field set. The full form
// writes `lowest_vcn` into a non-resident header and the compressed size of a compressed
// or sparse attribute's first extent; the plain form starts at VCN 0 and writes the
// compressed size of any attribute with flags. 0 or -8.
int ntfs_layout_attr(const ntfs_attr_desc_a *attr, uint8_t *at, uint32_t room, uint32_t *length,
                     uint64_t lowest_vcn);
int ntfs_layout_attr_plain(const ntfs_attr_desc_a *attr, uint8_t *at, uint32_t room,
                           uint32_t *length);
// The inode's base record rebuilt in the store (one record, its number the inode's). The
// full form takes each attribute's first VCN from the extent the inode holds. 0, -8, -3, -7
// or INT_MIN (an inode of several records).
int ntfs_layout_inode(ntfs_ino_a *ino, ntfs_record_store_a *store);
int ntfs_layout_inode_plain(ntfs_ino_a *ino, ntfs_record_store_a *store);
// Mapping pairs of the attribute at `record` + *position, within `room` bytes from there;
// *position advances past the closing zero byte. 0 or -8.
int ntfs_encode_runlist(const ntfs_attr_desc_a *attr, uint8_t *record, uint32_t *position,
                        uint32_t room);
// Lowest and highest VCN fields (16, 24) of a non-resident header.
void ntfs_attr_vcn_range(const ntfs_attr_desc_a *attr, uint8_t *header, uint64_t lowest_vcn);
void ntfs_attr_vcn_range_plain(const ntfs_attr_desc_a *attr, uint8_t *header);
int ntfs_store_grow(ntfs_vol_a *vol, ntfs_record_store_a *store, int32_t count);
void ntfs_store_free(ntfs_record_store_a *store);
// Lowest VCN of the non-resident attribute of that type and UTF-16 name in the inode's own
// record; 0 when there is none.
uint64_t ntfs_record_lowest_vcn(ntfs_ino_a *ino, int32_t type, const char16_t *name,
                                int32_t name_length);

// --- record writers ---
// Each lays the inode out (retrying after a split of a directory's index root, then after
// making its resident data and security descriptors non-resident; INT_MIN when it still
// does not fit, with those clusters given back), protects the record with its update
// sequence and writes it; the inode's record buffer takes the laid-out bytes.
// Through $MFT's data, plain layout (records 0-3 into $MFTMirr as well).
int ntfs_update_inode(ntfs_ino_a *ino);
// Through $MFT's data, full layout (records 0-3 into $MFTMirr as well); 1 without $MFT data.
int ntfs_update_inode_mft(ntfs_ino_a *ino);
// Straight to the sectors at the volume's MFT start cluster, full layout; the record must
// lie in $MFT's first run when $MFT is open. $MFTMirr is left to the caller.
int ntfs_update_inode_at_mft(ntfs_ino_a *ino);
// Straight to the sectors at g_TargetMftCluster, plain layout.
int ntfs_update_inode_to_target(ntfs_ino_a *ino);
// The inode's record buffer as it stands, through $MFT's data; 1 without $MFT data.
int ntfs_write_base_record(ntfs_ino_a *ino);

// --- update sequences and raw records ---
// Protects a record of `size` bytes before it is written: the update sequence number goes
// up (0xFFFE and above become 1) and the last word of each stride is saved into the array.
// The stride is `stride`, or 512 when `stride` x (count - 1) is not the record size. 0 or
// -7 for a record whose array does not fit.
int ntfs_apply_fixups(uint8_t *record, uint32_t size, uint32_t stride);
// 1 when the index block is good ("INDX", update sequence undone in place), 0 otherwise.
int ntfs_check_index_record(ntfs_ino_a *ino, uint8_t *record);
// 0 when the MFT record is good (update sequence undone in place), 7 otherwise.
int ntfs_check_record_code(ntfs_vol_a *vol, uint8_t *record);
// `count` whole records from `first` through $MFT's data as they lie on disk (update
// sequences not undone, nor applied on writing; a written record 0 refreshes the volume's
// copy). 0, 7 (short, no $MFT) or a transfer code. $MFTMirr is left to the caller.
int ntfs_read_mft_records(ntfs_vol_a *vol, int64_t first, uint8_t *buffer, int32_t count);
int ntfs_write_mft_record(ntfs_vol_a *vol, int64_t record_no, const uint8_t *buffer);
int ntfs_write_mft_records(ntfs_vol_a *vol, int64_t first, const uint8_t *buffer, int32_t count);
// An empty FILE record in a zeroed buffer: update sequence at 42, in use, link count 1,
// no attributes.
void ntfs_init_file_record(uint8_t *record, uint32_t size, uint32_t sector_size, uint16_t sequence);
// The inode's record buffer emptied, keeping its sequence number.
void ntfs_reset_inode_record(ntfs_ino_a *ino);
// A record of zeros over MFT record `record_no` (1 when the record cannot be read first,
// or the write fails; 0 done). The caller clears its bit in $MFT's bitmap.
int ntfs_wipe_mft_record(ntfs_vol_a *vol, int32_t record_no);
int ntfs_wipe_own_record(ntfs_ino_a *ino);

// --- attributes and clusters ---
int ntfs_resize_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t size);
int ntfs_extend_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t *size, int32_t flags);
int ntfs_make_nonresident(ntfs_ino_a *ino, ntfs_attr_desc_a *attr);
// 0, or INT_MIN unless the data size is 0.
int ntfs_make_resident(ntfs_ino_a *ino, ntfs_attr_desc_a *attr);
int ntfs_make_big_attrs_nonresident(ntfs_ino_a *ino);
// Claims a free run in the volume's $Bitmap (flags 1: it must start at *first, 2: it must
// have the full count); *first and *count take the run (-1 and 0 on failure).
int ntfs_allocate_clusters(ntfs_vol_a *vol, int64_t *first, int64_t *count, int32_t flags);
int ntfs_search_free_clusters(ntfs_ino_a *bitmap, int64_t *first, int64_t *count, int32_t flags);
int ntfs_deallocate_clusters(ntfs_vol_a *vol, int64_t first, int64_t count);
int ntfs_bitmap_set_range(ntfs_ino_a *bitmap, int64_t first, int64_t count, int32_t set);
void ntfs_bit_clear(uint8_t *bytes, uint64_t bit);
void ntfs_bit_set(uint8_t *bytes, uint64_t bit);
// The attribute's resident word (1 resident), 0 when it is non-resident or missing.
uint32_t ntfs_attr_is_resident(ntfs_ino_a *ino, int32_t type, const char *name);
// Removes the attribute from the inode in memory (its clusters stay allocated). 1 or 0.
int ntfs_remove_attr(ntfs_ino_a *ino, int32_t type, const char *name);
// Replaces the attribute of the same type and name, or inserts it at its sorted place; the
// source gives up its name and data. 1 or 0 (no memory).
int ntfs_put_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr);
// Moves `other`'s first file name into `ino` at its sorted place, with `attribute_id` as
// its attribute id. 1, or 0 when `other` has none or memory runs out.
int ntfs_take_file_name(ntfs_ino_a *ino, ntfs_ino_a *other, uint32_t attribute_id);

// Opens $MFTMirr into the volume record unless it is open. 0 or a read error.
int ntfs_a_open_mirror(ntfs_vol_a *vol);
