// Offline registry hive engine: the hive file format, an in-memory hive over a file image,
// key, value and cell operations, transaction-log replay and hive files on a volume.
//
// A hive is edited as one memory image: read whole, changed in place, written back at the same
// length. Cells are addressed by their file offset (the offset of the cell's length field);
// every reference stored in the file is that offset minus 4096. Every offset and length read
// from the image is checked against the image, so a damaged hive makes an operation fail and
// never reads or writes outside the image. Paths are ASCII key paths ("\Select\",
// "\ControlSet001\Services"); "@" names the unnamed value.
#pragma once

#include <cstdint>
#include <functional>

extern "C" {

constexpr uint32_t kHiveBaseBlockSize = 4096;
constexpr uint32_t kHiveModified = 4; // hive_image.flags: the image was changed
constexpr uint32_t kHiveReadOnly = 8; // hive_image.flags: cell allocation and freeing refused
// hive_image.flags: hive_check found the structure whole and the engine's edits since kept it
// so. hive_free_cell and hive_write_cell clear it; so must a caller that changes the image's
// structure by other means.
constexpr uint32_t kHiveChecked = 16;
// Data longer than this is kept in a big-data ("db") record of segments of this size.
constexpr uint32_t kHiveBigDataSegment = 16344;

// Registry data types the engine converts.
constexpr uint32_t kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7,
                   kRegQword = 11;

// One opened hive image. The engine never frees the image except in hive_free.
struct hive_image {
  uint32_t flags;     // kHiveModified, kHiveReadOnly
  int32_t hbin_count; // bins counted by hive_open
  uint32_t length;    // valid image bytes
  int32_t root;       // file offset of the root key's cell; 0 when the image is no hive
  uint8_t *image;
  uint32_t capacity; // bytes the image buffer holds (>= length); hive_add_bin grows into it
  uint32_t bins_end; // file offset where the last well-formed bin ends
};

// Cursor of hive_next_subkey and hive_next_value: start zeroed.
struct hive_cursor {
  uint32_t index;
};

// XOR of the 127 dwords at 0x000-0x1F8; 0xFFFFFFFF is answered as 0xFFFFFFFE and 0 as 1.
uint32_t hive_base_checksum(const uint8_t *base);
// Whether the base block is clean: "regf", equal sequence numbers and a right checksum.
int hive_base_block_clean(const uint8_t *image, uint32_t length);
// Makes both sequence numbers the larger one and recomputes the checksum; 0 when `length` is
// below 512 or the numbers are already equal, else 1. This discards whatever the logs hold:
// callers run hive_recover first, which replays them.
int hive_repair_base_block(uint8_t *image, uint32_t length);
// Stores a fresh checksum into the base block (no-op below 512 bytes).
void hive_update_checksum(uint8_t *image, uint32_t length);

// Replays transaction logs (.LOG1 first, then .LOG2; after a 512-byte base block either
// "HvLE" entries or a "DIRT" dirty vector with its pages) into a dirty primary image, as
// Windows does when it loads the hive. Answers 0
// when the image was clean (nothing done), 1 when it was replayed (sequence numbers equal,
// checksum fresh), -1 when it is dirty and cannot be made whole: no applicable entry, a page
// or a bins size beyond `length` (the file cannot grow in place), or a damaged base block
// without a log to restore it. Either log may be null. The image is unchanged on -1.
int hive_recover(uint8_t *image, uint32_t length, const uint8_t *log1, uint32_t log1_length,
                 const uint8_t *log2, uint32_t log2_length);
// Marvin32 of `length` bytes with a 64-bit seed: the hash of transaction-log entries.
uint64_t hive_marvin32(const uint8_t *data, uint32_t length, uint64_t seed);

// New hive over `length` bytes of `image` (capacity = length); null when out of memory.
hive_image *hive_open(uint8_t *image, uint32_t length);
// The same with a buffer that holds `capacity` bytes, room for hive_add_bin.
hive_image *hive_open_ex(uint8_t *image, uint32_t length, uint32_t capacity);
int hive_close(hive_image *hive);
// Frees the image (ntfs_free) and the object.
void hive_free(hive_image *hive);

// Whether the hive's structure is whole: the bins are tiled by cells, and every reference
// reachable from the root (subkey lists, keys, value lists, values and their data, security
// and class cells) names the start of an allocated cell of its kind that holds what the
// reference needs and that no other reference claims (security cells excepted); parent links,
// counts and the depth (at most 512 levels) agree. 1 whole (kHiveChecked set), 0 damaged.
// Every edit below runs it before its first change and refuses a damaged hive, so a damaged
// hive is never half-edited.
int hive_check(hive_image *hive);

// Cell of the key (or, in value mode, of the value named by the last element) that `path`
// names: from the root when the path begins with a single backslash and `relative` is 0,
// else from the key cell `start`. "\\" inside an element is one backslash; "." and ".." work.
// 0 when not found.
uint32_t hive_lookup(hive_image *hive, uint32_t start, const char *path, int value_mode,
                     int relative);
// Next subkey of `key` in stored order: its cell (name copied as UTF-8 into `name` of
// `name_capacity` bytes), 0 at the end, -1 when a reference is damaged.
int64_t hive_next_subkey(hive_image *hive, uint32_t key, hive_cursor *cursor, char *name,
                         uint32_t name_capacity);
// Next value of `key`: its cell, 0 at the end, -1 when damaged. Name ("@" when unnamed),
// type, data length and, for an inline REG_DWORD, its value.
int64_t hive_next_value(hive_image *hive, uint32_t key, hive_cursor *cursor, char *name,
                        uint32_t name_capacity, uint32_t *type, uint32_t *length, uint32_t *dword);
// Value cell of `name` under `key`, ignoring ASCII case; 0 when missing.
uint32_t hive_find_value(hive_image *hive, uint32_t key, const char *name);
// The N-th (1-based) subkey of the key at `path`: 1, its name, its stored name length, its
// subkey and value counts; 0 past the end or when the key has no subkeys.
int hive_enum_key(hive_image *hive, const char *path, uint32_t n, char *name,
                  uint32_t name_capacity, uint32_t *name_length, uint32_t *subkeys,
                  uint32_t *values);
// Reads a value: 1 with its type, length and data copied into `buffer`; for REG_DWORD also
// the value (-1 when it has none). When `capacity` is smaller than the data nothing is copied,
// *length answers the size needed and the result is 0. 0 too when key or value is missing.
int hive_get_value(hive_image *hive, const char *path, const char *name, void *buffer,
                   uint32_t capacity, uint32_t *dword, uint32_t *type, uint32_t *length);
// Replaces the data of an existing value. `type` selects how `data` is taken: 1, 2, 7 ASCII
// bytes widened to UTF-16LE; 4 the first four bytes replace the current ones; any other the
// bytes as given. The stored type is kept. 1 done, 0 when key or value is missing, the hive is
// damaged (hive_check) or no cell is free (the old data then stays).
int hive_set_value(hive_image *hive, const char *path, const char *name, uint32_t type,
                   const void *data, uint32_t length);
// Deletes the named value, or every value of the key when `name` is null. 1 done (also when
// there was nothing to delete), 0 when the key or the named value is missing.
int hive_delete_values(hive_image *hive, const char *path, const char *name);

// Lower cell operations. Results are file offsets of cells, 0 on failure.
uint32_t hive_bin_of(hive_image *hive, uint32_t offset);
uint32_t hive_find_free_cell_in_bin(hive_image *hive, uint32_t bin, uint32_t need);
uint32_t hive_find_free_cell(hive_image *hive, uint32_t need);
// Allocates a zeroed cell with room for `size` data bytes, first in the bin of `hint`.
uint32_t hive_alloc_cell(hive_image *hive, uint32_t hint, uint32_t size);
// Frees a cell and merges it with free neighbours; the length of the free cell that remains,
// 0 when refused. Clears kHiveChecked: the cell may be one the tree still names.
uint32_t hive_free_cell(hive_image *hive, uint32_t cell);
// Copies `length` bytes into the data of `cell`; 0 when they do not fit. Clears kHiveChecked.
int hive_write_cell(hive_image *hive, uint32_t cell, const void *data, uint32_t length);
// The calls below that take a key or value cell from their caller act only on one reached from
// the root of a whole hive, and run the whole check to know it.
// Gives the value new data storage for `length` bytes (single cell or big data); 1 or 0.
int hive_resize_value_data(hive_image *hive, uint32_t value, uint32_t length);
// Free a value's data cells, or the value with its data, while the value still names them
// or its key still lists it: they clear kHiveChecked.
void hive_free_value_data(hive_image *hive, uint32_t value);
void hive_free_value(hive_image *hive, uint32_t value);
int hive_delete_value(hive_image *hive, uint32_t key, const char *name);
int hive_delete_all_values(hive_image *hive, uint32_t key);
// Inline or stored REG_DWORD of a value; -1 when there is none.
uint32_t hive_get_dword(hive_image *hive, uint32_t value);
// Copies a value's data into `buffer` when it holds `capacity` bytes; the length, or
// 0xFFFFFFFF when the data is damaged.
uint32_t hive_copy_value_data(hive_image *hive, uint32_t value, void *buffer, uint32_t capacity);
// Pointer to a value's data when it lies in one place (inline or one cell); null for big data.
uint8_t *hive_value_data(hive_image *hive, uint32_t value);
uint32_t hive_value_length(hive_image *hive, uint32_t value);
uint32_t hive_value_type(hive_image *hive, uint32_t value);

// Edits no caller of the system makes; kept complete for the tools that may.
// Creates subkey `name` under the key at `path`, sorted into the parent's list; its cell or 0.
uint32_t hive_create_key(hive_image *hive, const char *path, const char *name);
uint32_t hive_add_key(hive_image *hive, uint32_t parent, const char *name);
// Creates an empty value (inline DWORD 0 for types 4 and 5); its cell or 0.
uint32_t hive_create_value(hive_image *hive, const char *path, const char *name, uint32_t type);
uint32_t hive_add_value(hive_image *hive, uint32_t key, const char *name, uint32_t type);
// Deletes subkey `name` of the key at `path` with everything under it; 1 or 0. In a whole hive
// a deletion needs no free cell and cannot stop half-way.
int hive_delete_key(hive_image *hive, const char *path, const char *name);
int hive_delete_key_tree(hive_image *hive, uint32_t key);
// Removes a key without subkeys or values from its parent's list and frees it; 1 or 0.
int hive_unlink_key(hive_image *hive, uint32_t key);
// "\a\b\c" of a key into `out` (at most `capacity` bytes, at most 2048); "(...)" leads a path
// that did not fit. 1 or 0.
int hive_key_path(hive_image *hive, uint32_t key, char *out, uint32_t capacity);
// The N-th value's name, type, length and display text (at most 4096 characters).
int hive_enum_value_text(hive_image *hive, const char *path, uint32_t n, char *name,
                         uint32_t name_capacity, uint32_t *type, uint32_t *length, char *text,
                         uint32_t text_capacity);
int hive_key_counts(hive_image *hive, const char *path, uint32_t *subkeys, uint32_t *values);
// File offset of the value's data (inline field or data cell data), 0 when missing.
uint32_t hive_value_data_offset(hive_image *hive, const char *path, const char *name);
// For a REG_SZ value of 2 or 4 data bytes: "1" (flag nonzero) or "0" with its terminator.
int hive_set_flag_string(hive_image *hive, const char *path, const char *name, int flag);
// Appends an empty 4096-byte bin when the buffer's capacity allows; 1 or 0.
int hive_add_bin(hive_image *hive);
// Writes `data` (a u32 length followed by the bytes) as the value's data; 1 or 0.
int hive_put_value_data(hive_image *hive, uint32_t value, const uint8_t *data);

// Text helpers. ascii_to_utf16 widens `length` bytes into `out` (2 x length bytes);
// utf16_to_ascii narrows `units` UTF-16LE units (non-ASCII become '?') into `out` of
// `capacity` bytes, terminated; utf16_narrow narrows a terminated UTF-16LE string in place.
void ascii_to_utf16(const char *text, uint32_t length, uint8_t *out);
uint32_t utf16_to_ascii(const uint8_t *utf16, uint32_t units, char *out, uint32_t capacity);
char *utf16_narrow(uint8_t *utf16, uint32_t capacity);
// First position of `pattern` in [begin, end), or end.
const uint8_t *mem_find(const uint8_t *begin, const uint8_t *end, const uint8_t *pattern,
                        uint32_t pattern_length);
// Copy of a string in an ntfs_malloc block.
char *lib_strdup(const char *text);

// Hive files on a volume: each sets the current volume to (handle, start), reads the file
// whole through volume_file_io, replays its logs when it is dirty (hive_recover; a dirty hive
// whose logs (.LOG1 and .LOG2, else .LOG) cannot be replayed is refused with a trace line and
// not written), refuses an edit of a damaged hive (hive_check) the same way, edits and writes
// the file back at its size with a fresh base-block checksum.
uint64_t volume_file_size(void *handle, uint64_t start, const char *path);
// volume_file_extend on the volume at (handle, start): 1 or 0.
int volume_file_grow(void *handle, uint64_t start, const char *path, uint64_t size);
// hive_set_value on the file; 1 or 0. Start 0xFFFFFFFF, no path, type and length -1: 1 at once.
int hive_file_set_value(void *handle, uint64_t start, const char *path, const char *key_path,
                        const char *name, uint32_t type, const void *data, uint32_t length);
// hive_get_value on the file (nothing written); `*length` holds the buffer's capacity.
int hive_file_get_value(void *handle, uint64_t start, const char *path, const char *key_path,
                        const char *name, void *data, uint32_t *type, uint32_t *length);
int hive_file_key_counts(void *handle, uint64_t start, const char *path, const char *key_path,
                         uint32_t *subkeys, uint32_t *values);
// Sets a REG_SZ value to "1" (flag 1) or "0".
int hive_file_set_flag(void *handle, uint64_t start, const char *path, const char *key_path,
                       const char *name, int flag);
// Replays the logs of a dirty hive file into it and writes it back; 1 also when it was clean.
int hive_file_repair(void *handle, uint64_t start, const char *path);
// Loads a hive file into a zeroed buffer of twice its size (room to grow) and opens it; the
// caller frees it with hive_free. Null when missing or dirty beyond repair.
hive_image *hive_load_file(void *handle, uint64_t start, const char *path);
int volume_file_exists(void *handle, uint64_t start, const char *path);
uint64_t volume_file_call(void *handle, uint64_t start, const char *path, void *buffer, int mode);

} // extern "C"

// Loads a hive file for an edit (see above): the image (ntfs_malloc, `*size` bytes) recovered
// from its logs, or null. Used by the BCD and SYSTEM editors.
uint8_t *hive_file_load_for_edit(void *handle, uint64_t start, const char *path, uint32_t *size);
// Writes an edited image back with a fresh checksum and frees it; 1 when the write moved the
// whole file.
int hive_file_write_back(const char *path, uint8_t *image, uint32_t size);
// Loads the hive file for an edit, opens it and runs `edit`; when that answers nonzero and
// `write` is set, writes the image back (hive_file_write_back's result). Otherwise `edit`'s
// answer, or 0 when the file cannot be loaded or is no hive. With `write` set, a hive that
// fails hive_check is refused with a trace line before `edit` runs, and is not written.
int hive_file_edit(void *handle, uint64_t start, const char *path, bool write,
                   const std::function<int(hive_image *)> &edit);
