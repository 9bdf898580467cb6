// Directories, names and new records through the engine's second face: the "$I30" index
// walk and its updates, lookups, new files and folders, name conversions and small queries.
// Results are the face's codes (ntfs_core_a.h); names compare through the volume's
// upper-case table, which these operations load on first use.
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core_a.h"

using ntfs_index_walk_a = ntfs_index_walk;

// Name conversion codes of this face.
enum : int { NTFS_A_CONV_NOMEM = 3, NTFS_A_CONV_BAD = 4, NTFS_A_CONV_NONE = 7 };

// --- the walk ---
// The walk's `dir` is the engine inode of an ntfs_ino_a (&ino->ino). Mode 1 answers 1
// found (the entry copied to `result`) or 0; mode 2 answers 0 or an error (-9 the name
// exists); mode 0 answers 1 (entry copied, position advanced), 0 at the end, or an error.
// Reads the index root, takes the index geometry into the directory and walks the root.
int ntfs_dir_walk(ntfs_index_walk_a *walk);
int ntfs_dir_find_name(ntfs_index_walk_a *walk);
int ntfs_dir_find_position(ntfs_index_walk_a *walk);
// Walks one node: the index root value (walk->block -1) or an index block, entries from
// byte `first`.
int ntfs_dir_walk_record(ntfs_index_walk_a *walk, uint8_t *record, uint32_t first);
int ntfs_dir_walk_position(ntfs_index_walk_a *walk, uint8_t *record, uint32_t first);
int ntfs_dir_descend(ntfs_index_walk_a *walk, uint8_t *record, uint8_t *entry);
int ntfs_dir_read_block(ntfs_index_walk_a *walk, int32_t vcn);
int ntfs_dir_insert_entry(ntfs_index_walk_a *walk, uint8_t *record, uint8_t *position);
int ntfs_dir_split_block(ntfs_index_walk_a *walk, uint8_t *record, uint32_t length);
// -8 when the inode has no index root or the root holds fewer than three entries.
int ntfs_dir_split_root(ntfs_ino_a *dir);
// Writes a node of `length` bytes: the root (vcn -1) into the directory's record, a block
// with its update sequence. -1 for a short transfer.
int ntfs_dir_write_block(ntfs_index_walk_a *walk, uint8_t *record, int32_t vcn, uint32_t length);
// -7 for a directory with an allocation but no bitmap, INT_MIN when the bitmap has no
// clear bit, -1 for a short transfer.
int ntfs_dir_alloc_block(ntfs_index_walk_a *walk);
int ntfs_dir_alloc_block_twin(ntfs_index_walk_a *walk);
typedef int (*ntfs_dir_callback)(const uint8_t *entry, void *user);
// Lists the entries of one node: cursor 0 the index root, else a block's VCN plus the
// clusters per index record; the first *count entries are skipped. Then the cursor steps
// to the next block in use (-1 after the last) and the count to 0. A non-zero callback
// result ends the call with it. -3, -7 (no volume, damaged entries), -1 (a block that
// cannot be read), -5 (a block that fails its checks), -20 (no index root).
int ntfs_dir_list(ntfs_ino_a *dir, int64_t *cursor, uint32_t *count, ntfs_dir_callback callback,
                  void *user);
void ntfs_dir_copy_entry(uint8_t *buffer, const uint8_t *entry);
// -1, 0 or 1: the entry sorts after, equal to or before the name sought.
int ntfs_dir_compare_name(ntfs_index_walk_a *walk, const uint8_t *entry);
// The entry index in the position's lowest code (-1 for the stop code or no code).
int32_t ntfs_pos_decode(uint64_t position);
// The position with the code of `index` pushed into its low bits (the earlier codes move
// up); UINT64_MAX for an index of 119 or more.
uint64_t ntfs_pos_encode(uint64_t position, uint32_t index);
// Enters the file under the name of its $FILE_NAME value (`length` bytes) into the
// directory: entry length = value length + 16 up to a multiple of 8.
int ntfs_dir_add_entry(ntfs_ino_a *dir, ntfs_ino_a *file, const uint8_t *file_name,
                       uint32_t length);
// Record number of `name` in the directory (the volume's name conversion kind), or -1.
int64_t ntfs_lookup_name(ntfs_ino_a *dir, const char *name);

// --- new records ---
// A new record named `name` (`length` bytes, each widened to one UTF-16 unit) in the
// directory, written and entered into its index; `file` is the open new record. On failure
// nothing of it stays on the volume. -9 when the name exists.
int ntfs_new_record(ntfs_ino_a *dir, ntfs_ino_a *file, const char *name, int32_t length,
                    uint32_t flags);
// As ntfs_new_record, with an empty unnamed $DATA.
int ntfs_make_file(ntfs_ino_a *dir, ntfs_ino_a *file, const char *name, int32_t length);
// As ntfs_new_record, with an empty "$I30" index root and the directory flags.
int ntfs_make_directory(ntfs_ino_a *dir, const char *name, int32_t length, ntfs_ino_a *file);
// Gives an open record one more name in `dir`: a $FILE_NAME value (parent `dir`, the name
// widened, `flags`), the record written with it and then the name entered into the index.
int ntfs_add_file_name(ntfs_ino_a *file, ntfs_ino_a *dir, const char *name, int32_t length,
                       uint32_t flags);
// Copies the directory's security descriptor into the record (in memory). INT_MIN when the
// directory has none or one longer than 512 bytes.
int ntfs_copy_security(ntfs_ino_a *file, ntfs_ino_a *dir);
// A 48-byte empty index root named "$I" and the type in hexadecimal, in memory.
int ntfs_create_index_root(ntfs_ino_a *ino, int32_t indexed_type);
// A resident attribute in memory. INT_MIN when longer than one record or the inode has
// several records, -9 when one of that type and name exists.
int ntfs_create_resident_attr(ntfs_ino_a *ino, int32_t type, const char *name, const void *value,
                              uint32_t length, ntfs_attr_desc_a **out);
// A free record of $MFT, or -2.
int ntfs_find_free_record(ntfs_vol_a *vol, int64_t *record_no);
// One more record in $MFT (its allocation grown when needed).
int ntfs_extend_mft(ntfs_vol_a *vol);
// Clear bits of the volume's cluster bitmap (the open $Bitmap record), inside the volume.
int64_t ntfs_count_free_clusters(ntfs_ino_a *bitmap);

// --- names ---
int ntfs_name_to_uni(ntfs_vol_a *vol, const char *name, int32_t length, char16_t **out,
                     int32_t *out_length);
// By `conversion` (bit 0x01 UTF-8, else 0x02 Latin-1, else 7).
int ntfs_uni_to_name(int32_t conversion, const char16_t *name, int32_t length, char **out,
                     int32_t *out_length);
int ntfs_utf8_to_uni(const char *name, int32_t length, char16_t **out, int32_t *out_length);
int ntfs_uni_to_utf8(const char16_t *name, int32_t length, char **out, int32_t *out_length);
int ntfs_latin1_to_uni(const char *name, int32_t length, char16_t **out, int32_t *out_length);
int ntfs_uni_to_latin1(const char16_t *name, int32_t length, char **out, int32_t *out_length);
// Bytes of one UTF-8 character at `bytes` (at most `avail`), its value in *character; 0
// for a stray continuation byte, a lead byte of 0xF8 or more, a bad or missing
// continuation.
int32_t ntfs_utf8_decode_char(const uint8_t *bytes, uint32_t avail, uint32_t *character);
// Widens `count` bytes (each one unit, 0 to 255) and appends a zero unit.
void ntfs_ascii_to_uni(char16_t *out, const char *ascii, uint32_t count);

// --- lookups and queries ---
// Visits the index root and every block in use of the index `name` of the inode: `visit`
// gets the node, the bounds of its entries and the block's VCN (-1 for the root) and
// answers 0 to go on, 1 to have a block written back (a changed root stays in the inode's
// memory for the caller to write), or a negative value that ends the walk with it. A block
// that cannot be read or fails its checks ends the walk with -1 or -5, or is passed over
// when `skip_bad`. -7 when the inode has no such index.
typedef int (*ntfs_node_visitor)(uint8_t *node, uint32_t first, uint32_t end, int64_t vcn,
                                 void *user);
int ntfs_a_index_nodes(ntfs_ino_a *ino, const char *name, ntfs_node_visitor visit, void *user,
                       int skip_bad);
// The record of the entry of `dir` whose name is exactly `name` (no case folding), opened
// into a new inode (the caller releases and frees it) when it is a directory (want_directory
// 1) or not one (0); null otherwise. The index root and every block in use are searched.
ntfs_ino_a *ntfs_find_child(ntfs_ino_a *dir, const char16_t *name, uint32_t name_length,
                            int32_t want_directory);
ntfs_ino_a *ntfs_find_root_dir(ntfs_vol_a *vol, const char16_t *name, uint32_t name_length);
// A copy of the inode's $BITMAP of that name (`*length` bytes; the caller frees it), or
// null.
uint8_t *ntfs_index_bitmap_copy(ntfs_ino_a *ino, const char *name, uint64_t *length);
// Checks the attribute definitions of an open $AttrDef record. 0 or -7.
int ntfs_load_attrdef(ntfs_ino_a *attrdef);
int ntfs_attrdef_check(const uint8_t *entry);
// major << 8 | minor of a resident $VOLUME_INFORMATION, or -7.
int32_t ntfs_volume_version(ntfs_ino_a *ino);
// Security id (byte 52) of a 72-byte resident $STANDARD_INFORMATION, else 0.
uint32_t ntfs_security_id(ntfs_ino_a *ino);
// Total sectors / sectors per cluster of the boot sector. 0, -3 or -10 (no out pointer).
int ntfs_volume_clusters(ntfs_vol_a *vol, uint64_t *count);
// Cluster of a VCN of the unnamed data: -1 when it is missing, resident, compressed, a
// hole or the VCN is at or past the data size; 0 past the initialized size.
int64_t ntfs_vcn_to_lcn(ntfs_ino_a *ino, int64_t vcn);
// The attribute header of that type and ASCII name in the inode's raw record, or null.
uint8_t *ntfs_find_raw_attr(ntfs_ino_a *ino, int32_t type, const char *name);
uint64_t ntfs_attr_size(ntfs_ino_a *ino, int32_t type, const char *name);
int64_t ntfs_nt_to_unix_time(uint64_t nt_time);
uint64_t ntfs_unix_to_nt_time(int64_t seconds);
