// The NTFS engine seen through its second set of names and result codes (volume by handle
// and start sector, inodes with a current attribute and position, whole-attribute
// transfers), as the used-cluster bitmap and the resize operations use it.
#pragma once

#include <climits>
#include <cstdint>

#include "libs/volumelib/ntfs_core.h"

// Result codes of this face: 0 success, -3 out of memory, -7 attribute not found, 7 a bad
// MFT record, -1 a failed transfer or bad run list, INT_MIN not supported or no run covers
// the position, -2 no free clusters, -8 a record that does not fit, -9 a name already in
// an index.
enum : int {
  NTFS_A_OK = 0,
  NTFS_A_NOMEM = -3,
  NTFS_A_NOATTR = -7,
  NTFS_A_BADRECORD = 7,
  NTFS_A_IO = -1,
  NTFS_A_UNSUPPORTED = INT_MIN,
  NTFS_A_NOSPACE = -2,
  NTFS_A_TOOBIG = -8,
  NTFS_A_EXISTS = -9,
};

using ntfs_attr_desc_a = ntfs_attr_desc;
using ntfs_run_entry_a = ntfs_run_entry;
using ntfs_io_req_a = ntfs_io_req;

struct ntfs_ino_a;

struct ntfs_vol_a {
  int32_t name_conversion_kind;
  uint32_t name_space;
  uint64_t partition_start;
  int32_t at_standard_information, at_attribute_list, at_file_name, at_volume_version,
      at_security_descriptor, at_volume_name, at_volume_information, at_data, at_index_root,
      at_index_allocation, at_bitmap, at_symlink;
  int32_t sector_size;
  int32_t sectors_per_cluster;
  int32_t cluster_size;
  int32_t mft_record_size;
  int32_t mft_clusters_per_record;
  int32_t index_record_size;
  int32_t index_clusters_per_record;
  int32_t mft_cluster;
  uint8_t *mft_record0;
  uint16_t *upcase; // never loaded here: names compare without folding
  uint32_t upcase_length;
  ntfs_ino_a *mft_ino;
  ntfs_ino_a *bitmap_ino;
  void *disk_handle;
  ntfs_vol *engine; // the shared engine state behind this record
  // $MFTMirr, opened when a record that it mirrors is written.
  ntfs_ino_a *mirror_ino;
};

// An inode: the engine's open record plus the current attribute and position used by the
// piecewise transfers.
struct ntfs_ino_a {
  ntfs_ino ino;
  ntfs_attr_desc_a *current;
  uint64_t position;
};

// Trace switch (off; lines go to LibRegTrace while on) and the extension-record list that
// the resize engine switches on around one inode read.
struct ntfs_a_state {
  int32_t trace;
  int32_t ext_list_on;
  int32_t ext_count;
  int32_t ext_records[1002];
};
ntfs_a_state *ntfs_a_globals();

// An engine result in this face's codes: -12 -> -3, 22 -> 7, -130 -> INT_MIN, -28 -> -2,
// -7 -> -8, -5 -> -1, -17 -> -9 (already there), -22 -> -7 (missing or invalid).
int ntfs_code_to_a(int engine_code);

ntfs_vol_a *ntfs_open_volume(void *handle, uint64_t start, int32_t skip_special);
int ntfs_close_volume(ntfs_vol_a *vol);
int ntfs_parse_boot_sector(ntfs_vol_a *vol, const uint8_t *boot);
int ntfs_load_special_files(ntfs_vol_a *vol);
int ntfs_cluster_io(ntfs_vol_a *vol, int64_t cluster, uint64_t offset, ntfs_io_req_a *req);
int ntfs_read_mft_record(ntfs_vol_a *vol, uint64_t record_no, uint8_t *buffer);
int ntfs_check_file_record(ntfs_vol_a *vol, uint8_t *record);
int ntfs_read_inode(ntfs_ino_a *ino, ntfs_vol_a *vol, int32_t record_no);
int ntfs_read_inode_base(ntfs_ino_a *ino, ntfs_vol_a *vol, int32_t record_no);
void ntfs_release_inode(ntfs_ino_a *ino);
int ntfs_load_attributes(ntfs_ino_a *ino);
int ntfs_insert_mft_attributes(ntfs_ino_a *ino, const uint8_t *record, int32_t record_no);
int ntfs_insert_attribute(ntfs_ino_a *ino, const uint8_t *header, uint32_t length);
int ntfs_new_attr_slot(ntfs_ino_a *ino, int32_t type, const char16_t *name, int32_t namelen,
                       int32_t *index, int32_t *found, int32_t look_for_existing);
int ntfs_decode_runlist(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, const uint8_t *header,
                        uint32_t length);
int ntfs_decode_run_pair(const uint8_t **cursor, uint32_t avail, int64_t *length, int64_t *lcn,
                         int32_t *sparse);
int ntfs_insert_run(ntfs_attr_desc_a *attr, int32_t index, int64_t lcn, int64_t length);
int ntfs_process_attr_list(ntfs_ino_a *ino, const uint8_t *entries, uint32_t *count);
ntfs_attr_desc_a *ntfs_lookup_attr(ntfs_ino_a *ino, int32_t type, const char *name);
int ntfs_read_attr(ntfs_ino_a *ino, int32_t type, const char *name, uint64_t offset,
                   ntfs_io_req_a *req);
int ntfs_write_attr(ntfs_ino_a *ino, int32_t type, const char *name, uint64_t offset,
                    ntfs_io_req_a *req);
int ntfs_readwrite_attr(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t offset,
                        ntfs_io_req_a *req);
int ntfs_read_compressed(ntfs_ino_a *ino, ntfs_attr_desc_a *attr, uint64_t offset,
                         ntfs_io_req_a *req);
int ntfs_read_zero(ntfs_io_req_a *req, uint64_t count);
uint64_t ntfs_attr_read_next(ntfs_ino_a *ino, void *buffer, uint64_t count);
uint64_t ntfs_attr_write_next(ntfs_ino_a *ino, const void *buffer, uint64_t count);
void ntfs_fill_bit_range(uint8_t *bytes, uint64_t first, uint64_t count, int value);
uint64_t ntfs_attr_io(ntfs_vol_a *vol, int32_t record_no, int32_t type, void *buffer, int32_t mode);
uint64_t ntfs_named_attr_io(ntfs_vol_a *vol, int32_t record_no, int32_t type, const char *name,
                            void *buffer, int32_t mode);
int64_t ntfs_count_used_clusters(ntfs_vol_a *vol);

void *ntfs_calloc(uint64_t bytes);
void ntfs_zero(void *buffer, uint64_t bytes);
void ntfs_memcpy(void *dst, const void *src, uint64_t bytes);
void ntfs_memmove(void *dst, const void *src, uint64_t bytes);
int ntfs_uni_ascii_cmp(const char16_t *name, const char *ascii, uint32_t count);
int ntfs_uni_cmp(const char16_t *a, const char16_t *b, uint32_t count);
// As ntfs_attr_io, and `moved` takes the bytes actually transferred (short reads show).
uint64_t ntfs_attr_io_checked(ntfs_vol_a *vol, int32_t record_no, int32_t type, void *buffer,
                              int32_t mode, uint64_t *moved);

// Sizes read from the disk that size an allocation or a loop, checked against what the volume
// can hold before anyone trusts them. Each answers 0 with a trace line naming the fault when
// the size is absent or larger than the volume allows.
//
// The volume's last sector is readable: the size in the boot sector is what the disk holds.
bool ntfs_volume_on_disk(ntfs_vol_a *vol);
// $Bitmap's data: at most one bit per cluster, in whole 8-byte words, plus one cluster.
uint64_t ntfs_volume_bitmap_bytes(ntfs_vol_a *vol);
// $MFT's data: inside the volume.
uint64_t ntfs_mft_data_bytes(ntfs_vol_a *vol);
// $MFT's $BITMAP: at most one bit per record of $MFT's data, in whole 8-byte words, plus one
// cluster.
uint64_t ntfs_mft_bitmap_bytes(ntfs_vol_a *vol);
