// The NTFS engine: mounted volume, open file records, attributes with run lists, data
// transfer, directory index and cluster allocation. Functions answer 0 or a negative error
// number (NTFS_E...) unless told otherwise.
#pragma once

#include <cstdint>

enum : int {
  NTFS_OK = 0,
  NTFS_ENOENT = -2,
  NTFS_EIO = -5,
  NTFS_E2BIG = -7, // a record does not fit
  NTFS_ENOMEM = -12,
  NTFS_EFAULT = -14,
  NTFS_EEXIST = -17,
  NTFS_ENOTDIR = -20,
  NTFS_EINVAL = -22, // invalid argument or missing attribute
  NTFS_ENOSPC = -28,
  NTFS_EOPNOTSUPP = -130,
};

// Name conversion codes (positive).
enum : int { NTFS_CONV_OK = 0, NTFS_CONV_NOMEM = 12, NTFS_CONV_NONE = 22, NTFS_CONV_BAD = 42 };

struct ntfs_vol;

// One run: first cluster (-1 for a hole) and length in clusters, in VCN order.
struct ntfs_run_entry {
  int64_t cluster;
  int64_t length;
};

struct ntfs_attr_desc {
  uint32_t type;
  char16_t *name; // owned; null when unnamed
  uint32_t namelen;
  uint32_t instance;
  int64_t size, allocated, initialized;
  uint64_t compsize;
  uint32_t flags; // non-zero: compressed path for every transfer
  uint32_t resident;
  uint32_t indexed;
  uint32_t cunit;
  uint8_t *value; // resident value (size bytes)
  ntfs_run_entry *runs;
  uint32_t run_count;
  // Set when the run list could not be decoded; transfers of the attribute fail.
  uint32_t damaged;
  // First VCN of the runs held: 0, except for an extent of a longer attribute read from
  // its extension record alone. Such an attribute can be laid out again but not
  // transferred or resized.
  int64_t lowest_vcn;
};

struct ntfs_ino {
  ntfs_vol *vol;
  uint32_t record_no;
  uint16_t sequence;
  uint8_t *record; // base record, fixups undone
  uint32_t attr_count;
  ntfs_attr_desc *attrs;
  uint32_t record_count;
  uint32_t *records; // base record first
  uint32_t index_record_size;
  uint32_t index_clusters;
  // Opened from its own record only (no attribute list followed).
  uint32_t base_only;
};

struct ntfs_vol {
  uint32_t name_conversion;
  uint32_t at_standard_information, at_attribute_list, at_file_name, at_volume_version,
      at_security_descriptor, at_volume_name, at_volume_information, at_data, at_index_root,
      at_index_allocation, at_bitmap, at_symlink;
  uint32_t sector_size;
  uint32_t sectors_per_cluster;
  uint32_t cluster_size;
  uint32_t mft_record_size;
  int32_t mft_clusters_per_record;
  uint32_t index_record_size;
  int32_t index_clusters_per_record;
  uint32_t mft_cluster;
  uint8_t *mft_record0;
  uint16_t *upcase;
  uint32_t upcase_length;
  ntfs_ino *mft_ino, *mirr_ino, *bitmap_ino; // one allocation of three
  uint32_t drive;
  void *disk_handle;
  uint64_t partition_start; // in 512-byte host sectors
  // Volume extent from the boot sector: no transfer goes past it.
  uint64_t total_sectors;
  uint64_t cluster_count;
  uint32_t raw_mode;
  // The record of the engine's second face that opened this volume, when one did.
  void *owner;
};

// One transfer: direction, copy functions and the caller's cursor.
struct ntfs_io_req {
  int do_read; // 1 read from the volume, 0 write to it
  void (*put)(ntfs_io_req *req, const void *src, uint64_t n); // volume -> cursor
  void (*get)(void *dst, ntfs_io_req *req, uint64_t n);       // cursor -> volume
  uint8_t *cursor;
  uint64_t count; // in: bytes wanted; out: bytes done
};

void ntfs_io_put(ntfs_io_req *req, const void *src, uint64_t n);
void ntfs_io_get(void *dst, ntfs_io_req *req, uint64_t n);
// A request over a plain buffer with the standard copy functions.
ntfs_io_req ntfs_make_req(int do_read, void *buffer, uint64_t count);

// What a mount loads besides the $MFT record.
enum : uint32_t {
  NTFS_MOUNT_MFT_ONLY = 0, // $MFT (and $Bitmap) only, no upcase, no attribute check
  NTFS_MOUNT_SYSTEM = 1,   // every system file the path lookup needs
  NTFS_MOUNT_NO_FILES = 2, // boot sector and record 0 only
};

// --- volume (ntfs_volume.cpp) ---
// Mounts the current volume of the installed context; only the path's first character is
// used (its upper-case code minus 64 becomes the drive number). Null on failure.
ntfs_vol *ntfs_mount_by_letter(const char *path);
// Mounts the volume at (handle, start) with the given loads; null on failure. The result
// is freed with ntfs_unmount and ntfs_free.
ntfs_vol *ntfs_mount_handle(void *handle, uint64_t start, uint32_t what, uint32_t drive);
int ntfs_mount_boot(ntfs_vol *vol, const uint8_t *boot);
void ntfs_unmount(ntfs_vol *vol);
int ntfs_check_boot_block(ntfs_vol *vol, const uint8_t *boot);
int ntfs_load_system_files(ntfs_vol *vol);
// 0, 22 (bad or short record, no $MFT) or a negative transfer error.
int ntfs_load_mft_record(ntfs_vol *vol, uint32_t record_no, uint8_t *buffer);
// 1 when the record is good (fixups undone in place), 0 otherwise.
int ntfs_check_fixups(const ntfs_vol *vol, uint8_t *record, uint32_t magic, uint32_t size);
// Applies the update sequence before writing; `stride` is the sector size.
int ntfs_set_fixups(uint8_t *record, uint32_t size, uint32_t stride);
// Writes one MFT record (fixups applied to a copy) through $MFT's data.
int ntfs_write_mft_record(ntfs_vol *vol, uint32_t record_no, const uint8_t *record);
// 0, 12, 22 or 42.
int ntfs_name_to_utf16(const ntfs_vol *vol, const char *name, int length, char16_t **out,
                       int *out_length);
int utf8_to_utf16(const char *name, int length, char16_t **out, int *out_length);
// One UTF-8 character of at most `avail` bytes: the bytes it takes (1 to 4) and its value,
// or 0 for a stray continuation byte, a lead byte of 0xF8 or more, or a bad or missing
// continuation byte.
uint32_t ntfs_utf8_char(const unsigned char *s, uint32_t avail, uint32_t *character);
// Loads the upper-case table from record 10 unless the volume has one; names compare
// through it in every index walk. 0 or an error of the record's transfer.
int ntfs_load_upcase(ntfs_vol *vol);
// True unless the 160-byte $AttrDef entry names a known attribute with another type.
bool ntfs_attrdef_entry_ok(const uint8_t *entry);
// Checks every entry of an open $AttrDef record's data. 0, -22 (a known name with another
// type, or no data) or a transfer error.
int ntfs_check_attrdef(ntfs_ino *ino);

// --- records and attributes (ntfs_attr.cpp) ---
int ntfs_open_inode(ntfs_ino *ino, ntfs_vol *vol, uint32_t record_no);
// As ntfs_open_inode but only the base record's own attributes.
int ntfs_open_inode_base(ntfs_ino *ino, ntfs_vol *vol, uint32_t record_no);
void ntfs_clear_inode(ntfs_ino *ino);
int load_attributes(ntfs_ino *ino);
int ntfs_add_record_attrs(ntfs_ino *ino, const uint8_t *record, uint32_t record_no);
int ntfs_attr_from_record(ntfs_ino *ino, const uint8_t *attr, uint32_t avail);
int ntfs_attr_slot(ntfs_ino *ino, uint32_t type, const char16_t *name, uint32_t namelen,
                   uint32_t *index, int *exists, int exact);
int ntfs_runlist_decode(ntfs_ino *ino, ntfs_attr_desc *attr, const uint8_t *header,
                        uint32_t length);
// Decodes one run at `p` (at most `avail` bytes). 0 ok, 1 end of list, -1 damaged. `used`
// takes the bytes consumed; `cluster` the location delta added to the running value.
int ntfs_decode_run(const uint8_t *p, uint32_t avail, uint32_t *used, int64_t *length,
                    int64_t *cluster, int *hole);
int ntfs_add_run(ntfs_attr_desc *attr, uint32_t index, int64_t cluster, int64_t length);
// Inserts a zeroed attribute at `index` of the sorted array (grown by 8 when full); null
// without memory or for an index past the end.
ntfs_attr_desc *ntfs_insert_attr_slot(ntfs_ino *ino, uint32_t index);
ntfs_attr_desc *ntfs_find_attr(ntfs_ino *ino, uint32_t type, const char *name);
int ntfs_read_named_attr(ntfs_ino *ino, uint32_t type, const char *name, uint64_t offset,
                         ntfs_io_req *req);
int ntfs_write_named_attr(ntfs_ino *ino, uint32_t type, const char *name, uint64_t offset,
                          ntfs_io_req *req);
int ntfs_attr_transfer(ntfs_ino *ino, ntfs_attr_desc *attr, uint64_t offset, ntfs_io_req *req);
int ntfs_cluster_rw(ntfs_vol *vol, int64_t cluster, uint64_t offset, ntfs_io_req *req);
int ntfs_put_zeros(ntfs_io_req *req, uint64_t count);
int ntfs_read_lznt1(ntfs_ino *ino, ntfs_attr_desc *attr, uint64_t offset, ntfs_io_req *req);
// Writes the on-disk header fields (sizes, resident value) of `attr` back into the record
// that holds its first extent, and that record to the volume.
int ntfs_store_attr_header(ntfs_ino *ino, ntfs_attr_desc *attr);

// --- directory index (ntfs_index.cpp) ---
struct ntfs_index_walk {
  int type; // 0 by position, 1 by name, 2 insert
  ntfs_ino *dir;
  uint64_t position;
  uint8_t *result;
  uint32_t result_size;
  const char16_t *name;
  uint32_t namelen;
  int32_t block;     // VCN of the block walked, -1 for the root
  int32_t new_block; // VCN made by the last allocation
  uint8_t *pending;
  uint32_t pending_size;
  int depth;
};
int ntfs_compare_index_name(const ntfs_index_walk *walk, const uint8_t *entry);
// The pieces of a walk. A node is the index root's value (walk->block -1) or an index
// block; its entries lie from `first` up to `end`. Lookups answer 1 found and 0 not
// found; inserts 0 or an error.
int ntfs_index_walk_root(ntfs_index_walk *walk);
int ntfs_index_walk_node(ntfs_index_walk *walk, uint8_t *node, uint32_t first, uint32_t end);
int ntfs_descend(ntfs_index_walk *walk, uint8_t *node, uint32_t off);
// Reads the block at `vcn` and walks it.
int ntfs_index_read_block(ntfs_index_walk *walk, int64_t vcn);
int ntfs_index_insert_entry(ntfs_index_walk *walk, uint8_t *node, uint32_t at);
int ntfs_split_index_block(ntfs_index_walk *walk, uint8_t *node, uint32_t used);
// Writes a node of `used` bytes: the root (walk->block -1) into the directory's record, a
// block with its update sequence into the index allocation.
int ntfs_write_index_node(ntfs_index_walk *walk, uint8_t *node, uint32_t used);
// The entry at `off` lies inside the node and is well formed.
bool ntfs_index_entry_ok(const uint8_t *node, uint32_t off, uint32_t end);
// The directory's "$I30" index root value (held in memory); -20 when there is none.
int ntfs_index_root_value(ntfs_ino *dir, uint8_t **value, uint32_t *size);
bool ntfs_index_root_bounds(const uint8_t *value, uint32_t size, uint32_t *first, uint32_t *end);
bool ntfs_index_block_bounds(const uint8_t *block, uint32_t size, uint32_t *first, uint32_t *end);
// Reads and checks one index block into a new buffer (the caller frees it). -5 when it
// cannot be read whole, -22 when it fails its update sequence or VCN check, -12.
int ntfs_index_load_block(ntfs_ino *dir, int64_t vcn, uint8_t **out);
// Writes one index block (update sequence applied to a copy).
int ntfs_index_store_block(ntfs_ino *dir, int64_t vcn, uint8_t *block);
// The same for the index of another name ("$SDH", "$R", ...); the inode's index geometry
// must be that index's.
int ntfs_index_load_named(ntfs_ino *dir, const char *name, int64_t vcn, uint8_t **out);
int ntfs_index_store_named(ntfs_ino *dir, const char *name, int64_t vcn, uint8_t *block);
// Bytes per index VCN: clusters, or 512-byte units when an index block is smaller than a
// cluster.
uint64_t ntfs_index_vcn_bytes(const ntfs_ino *dir);
int64_t ntfs_dir_lookup(ntfs_ino *dir, const char *name);
int ntfs_index_find(ntfs_index_walk *walk);
int ntfs_add_dir_entry(ntfs_ino *dir, ntfs_ino *file, const uint8_t *file_name, uint32_t len);
int ntfs_split_index_root(ntfs_ino *dir);
int ntfs_alloc_index_block(ntfs_index_walk *walk);
typedef int (*ntfs_list_callback)(const uint8_t *entry, void *user);
int ntfs_list_dir_unsorted(ntfs_ino *dir, int64_t *block, uint32_t *index,
                           ntfs_list_callback callback, void *user);
// As ntfs_list_dir_unsorted; a block that cannot be read answers `read_error`, one that
// fails its checks `check_error`.
int ntfs_list_dir_codes(ntfs_ino *dir, int64_t *block, uint32_t *index, ntfs_list_callback callback,
                        void *user, int read_error, int check_error);
// Walks by position: copies the entry at `walk->position` to `walk->result` and advances
// the position to the next entry in name order (sub-nodes before the entry that holds
// them). The position word is the path of entry indices from the root down, lowest bits
// first, each in a variable-width code (low bit 0: 4 bits, index 0-6; low bits 01: 6 bits,
// 7-22; 011: 8 bits, 23-54; 0111: 10 bits, 55-118), closed by the stop code 14. The word 0
// is the start of the directory, the word 14 its end. 1 entry copied, 0 end of directory,
// negative on error (a damaged index, a path that names no entry, an index above 118).
int ntfs_index_walk_position(ntfs_index_walk *walk);
// The same walk with `node` (the root value or a block) as its top level; the directory's
// index geometry must be set.
int ntfs_index_walk_position_from(ntfs_index_walk *walk, uint8_t *node, uint32_t first,
                                  uint32_t end);
// One code of a position word, from its low bits: 0 an index (the word shifts past it), 1
// the stop code, -1 not a code.
int ntfs_position_decode(uint64_t *word, uint32_t *bits_used, uint32_t *index);
// The code of one index and its width; -1 for an index above 118.
int ntfs_position_encode(uint32_t index, uint64_t *code, uint32_t *width);

// --- allocation and layout (ntfs_alloc.cpp) ---
struct ntfs_record_store {
  uint32_t capacity, count;
  struct entry {
    uint32_t record_no;
    uint8_t *record;
  } * entries;
};
int ntfs_claim_clusters(ntfs_vol *vol, int64_t *location, int64_t *count, int flags);
// ntfs_claim_clusters on the given bitmap record.
int ntfs_find_free_run(ntfs_ino *bitmap, int64_t *location, int64_t *count, int flags);
int ntfs_release_clusters(ntfs_vol *vol, int64_t first, int64_t count);
int ntfs_set_bitmap_range(ntfs_ino *bitmap, int64_t first, int64_t count, int value);
int ntfs_scan_free_bits(const uint8_t *window, int64_t *position, int64_t *count,
                        uint32_t window_length);
int ntfs_set_attr_size(ntfs_ino *ino, ntfs_attr_desc *attr, int64_t size);
int ntfs_grow_attr_alloc(ntfs_ino *ino, ntfs_attr_desc *attr, int64_t *allocated, int flags);
int ntfs_attr_to_nonresident(ntfs_ino *ino, ntfs_attr_desc *attr);
int ntfs_attr_to_resident(ntfs_ino *ino, ntfs_attr_desc *attr);
int ntfs_add_resident_attr(ntfs_ino *ino, uint32_t type, const char *name, const void *value,
                           uint32_t length, ntfs_attr_desc **out);
int layout_inode(ntfs_ino *ino, ntfs_record_store *store);
// Lays the record out in either form. The plain form (layout_inode) writes every
// non-resident header from VCN 0 and the compressed size of every attribute with flags;
// the full form starts each at the attribute's own first VCN and writes the compressed size
// of a compressed or sparse attribute's first extent only, and may fill the record to its
// last byte. 0, -7, -12, -22 or -130 (a file of several records).
int ntfs_layout_record(ntfs_ino *ino, ntfs_record_store *store, int full);
// Lays one attribute record out at `h` within `room` bytes; its length goes to *length
// (the length field itself is left to the caller). 0 or -7.
int ntfs_layout_attr_record(const ntfs_attr_desc *attr, uint8_t *h, uint32_t room, uint32_t *length,
                            int full);
// Makes the store hold at least `count` record buffers of `record_size` bytes.
int ntfs_record_store_grow(ntfs_record_store *store, uint32_t count, uint32_t record_size);
void ntfs_record_store_free(ntfs_record_store *store);
// Encodes the run list into dst (room `room`); the bytes used go to *used. 0 or -7.
int ntfs_runlist_encode(const ntfs_attr_desc *attr, uint8_t *dst, uint32_t room, uint32_t *used);
// Encodes one run: header byte, the length and (unless `hole`) the location delta, each in
// the fewest signed bytes. Bytes used, 0 when they do not fit `room`.
uint32_t ntfs_encode_run(uint8_t *dst, uint32_t room, int64_t length, int64_t delta, int hole);
int ntfs_relayout_inode(ntfs_ino *ino);

// --- new file records (ntfs_create.cpp) ---
// Creates a record in `dir` named `name` (`length` bytes in the volume's name conversion;
// 1 to 255 UTF-16 units, no '\\' or '/'): a free record of $MFT (from record 24 on; $MFT
// grows by one record when none is free), a 48-byte $STANDARD_INFORMATION, a $FILE_NAME
// with `flags` as its file attributes, the directory's security descriptor when it has one
// of at most 512 bytes, written to the volume and entered into the directory's index. On
// success `file` is the open new record (the caller clears it). On failure nothing of it
// stays on the volume. -17 when the name exists, -20 when `dir` is no directory.
int ntfs_get_empty_inode(ntfs_ino *dir, ntfs_ino *file, const char *name, int length,
                         uint32_t flags);
// As ntfs_get_empty_inode, with an empty resident unnamed $DATA.
int ntfs_create_file(ntfs_ino *dir, ntfs_ino *file, const char *name, int length);
// As ntfs_get_empty_inode, with an empty "$I30" index root and the directory flags.
int ntfs_create_dir(ntfs_ino *dir, ntfs_ino *file, const char *name, int length);
// Adds one record to $MFT's data (a fresh unused record header), growing its allocation
// by the larger of one record and a thousandth of the free space, and its bitmap by a byte
// when needed; record 0 and its mirror are written. -130 when $MFT has an attribute list.
int ntfs_grow_mft(ntfs_vol *vol);
// Free clusters of the volume by its $Bitmap; negative on a failed read.
int64_t ntfs_count_free_clusters(ntfs_vol *vol);
// The same over a given cluster-bitmap record of the volume.
int64_t ntfs_count_free_in(ntfs_ino *bitmap);
// Copies the directory's $SECURITY_DESCRIPTOR into the new record (0 when it has none);
// -130 when it is larger than 512 bytes.
int add_security(ntfs_ino *dir, ntfs_ino *file);
// An empty FILE record of `size` bytes: update sequence at 42 (strides of the sector size,
// or 512 when the record is smaller), `sequence`, `flags` (in use: link count 1), no
// attributes.
void ntfs_format_record(uint8_t *rec, uint32_t size, uint32_t sector_size, uint16_t sequence,
                        uint16_t flags);
// Adds an empty index root named "$I" and the type in hexadecimal ("$I30" for file
// names), with the volume's index record size, to the record in memory.
int ntfs_add_index_root(ntfs_ino *ino, uint32_t indexed_type);
// Lays the record out and writes it (records below 16 into $MFT and $MFTMirr alike); the
// open record takes the laid-out bytes.
int ntfs_store_record(ntfs_ino *ino);
// Writes one record (update sequence applied to a copy) into $MFT and, when the mirror is
// open and holds it, into $MFTMirr. Records 0-3 without an open mirror: -22.
int ntfs_write_system_record(ntfs_vol *vol, uint32_t record_no, const uint8_t *record);
// Sets or clears a record's bit in $MFT's bitmap.
int ntfs_set_mft_bit(ntfs_vol *vol, uint32_t record_no, bool value);
// A free record of $MFT (from record 24 on, within its data and the first 2048 bytes of
// its bitmap); -28 when there is none.
int ntfs_find_free_mft_record(ntfs_vol *vol, uint32_t *record_no);
// Makes every $SECURITY_DESCRIPTOR and $DATA attribute of the record non-resident (in
// memory; the record is not written).
int ntfs_make_attrs_nonresident(ntfs_ino *ino);
// Clears bit `bit` of a byte buffer.
void ntfs_clear_bit(uint8_t *bytes, uint64_t bit);

// --- small helpers (ntfs_misc.cpp) ---
// 1 when the attribute is resident (its data size in *size), 0 when not, -22 when missing.
int ntfs_attr_is_resident(ntfs_ino *ino, uint32_t type, const char *name, int64_t *size);
// major << 8 | minor from $Volume's resident $VOLUME_INFORMATION, or -22.
int ntfs_get_volume_version(ntfs_vol *vol);
// Clusters of the volume from its boot sector: total sectors / sectors per cluster.
uint64_t ntfs_boot_cluster_count(const uint8_t *boot);
// Cluster of a VCN of the uncompressed unnamed $DATA; -1 for a hole or outside the runs.
int64_t ntfs_vcn_to_lcn(ntfs_ino *ino, int64_t vcn);
// Offset of the attribute of `type` (and ASCII name, or unnamed) in a raw record; 0 if none.
uint32_t ntfs_find_attr_in_record(const uint8_t *record, uint32_t size, uint32_t type,
                                  const char *name);
int64_t ntfs_nt_to_unix(uint64_t nt_time);
uint64_t ntfs_unix_to_nt(int64_t seconds);
// "$I" and the type in hexadecimal, as UTF-16 into `out` (room 12); answers the length.
int ntfs_index_name(uint32_t type, char16_t *out);
// Reverse conversions: 0, 12 no memory, 42 a unit that does not convert.
int ntfs_utf16_to_latin1(const char16_t *name, int length, char **out);
int ntfs_utf16_to_utf8(const char16_t *name, int length, char **out);
