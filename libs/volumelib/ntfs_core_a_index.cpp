// Directories, names and new records through the engine's second face.
#include "libs/volumelib/ntfs_core_a_index.h"

#include <cstring>

#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {

// Room for the entry that ntfs_index_find hands back when ntfs_add_file_name checks for a
// duplicate. That check uses just the yes or no, not the entry.
constexpr uint32_t kEntryBuffer = 1008;
// Upper limit in bytes for the directory's descriptor in ntfs_copy_security; a larger one is
// refused as unsupported.
constexpr uint32_t kMaxSecurity = 512;

// Index walks collate names through the upper-case table: without it a walk would take
// the wrong branch for names whose letters differ in case from their neighbours'.
int need_upcase(ntfs_vol *vol) {
  int err = ntfs_load_upcase(vol);
  // The load can succeed and still leave no table. That counts as out of memory, because the
  // callers go on to compare names.
  if (!err && !vol->upcase)
    err = NTFS_ENOMEM;
  // The face's record points at the same table as the engine and holds no copy, so both must be
  // updated together.
  if (!err && vol->owner) {
    auto *face = static_cast<ntfs_vol_a *>(vol->owner);
    face->upcase = vol->upcase;
    face->upcase_length = vol->upcase_length;
  }
  return err;
}

// Before a new record is made: the upper-case table for the index, and $MFTMirr, which
// takes record 0 again when $MFT grows.
int prepare_new_record(ntfs_vol *vol) {
  int err = need_upcase(vol);
  if (err)
    return err;
  auto *face = static_cast<ntfs_vol_a *>(vol->owner);
  return face ? ntfs_a_open_mirror(face) : 0;
}

// Codes other than these three pass through unchanged, so success stays 0.
int conv_to_a(int code) {
  switch (code) {
  case NTFS_CONV_NOMEM:
    return NTFS_A_CONV_NOMEM;
  case NTFS_CONV_BAD:
    return NTFS_A_CONV_BAD;
  case NTFS_CONV_NONE:
    return NTFS_A_CONV_NONE;
  default:
    return code;
  }
}

// End of the entries of a node: the root value (walk->block -1) or an index block.
uint32_t node_end(const ntfs_index_walk_a *walk, const uint8_t *record) {
  // The stored length counts from the node header, so the header's offset is added to get an
  // offset into the record. The sum is made in 64 bits so that a huge length cannot wrap round,
  // then cut to the room there is: a stored length of 0xFFFFFFF0 in a 4096-byte block gives 4096.
  // walk->block must already say which kind of node `record` is.
  if (walk->block == -1) {
    uint64_t end = ntfs_iroot::kNodeHeader + uint64_t{ntfs_get32(record, ntfs_iroot::kIndexLength)};
    uint32_t room = walk->dir->vol->mft_record_size;
    return static_cast<uint32_t>(end > room ? room : end);
  }
  uint64_t end = ntfs_indx::kNodeHeader + uint64_t{ntfs_get32(record, ntfs_indx::kIndexLength)};
  uint32_t room = walk->dir->index_record_size;
  return static_cast<uint32_t>(end > room ? room : end);
}

// Runs an engine operation that converts names with the face's widening of single bytes.
template <typename F> int with_byte_names(ntfs_vol *vol, F &&f) {
  // The setting belongs to the shared engine volume, so the old value goes back whether or not the
  // operation succeeded. 2 is the bit that ntfs_name_to_uni also reads as one byte per character.
  uint32_t saved = vol->name_conversion;
  vol->name_conversion = 2;
  int err = f();
  vol->name_conversion = saved;
  return err;
}

// Carries the caller's callback through the engine's listing. `stopped` records that the result
// came from the callback, since its values may coincide with engine codes.
struct ListTrampoline {
  ntfs_dir_callback callback;
  void *user;
  int stopped;
};

int list_step(const uint8_t *entry, void *user) {
  auto *t = static_cast<ListTrampoline *>(user);
  int r = t->callback(entry, t->user);
  if (r)
    t->stopped = 1;
  return r;
}

} // namespace

// Type 0 seeks a position and type 2 reports result codes, so both are translated. Other types get
// the engine's result untouched.
int ntfs_dir_walk(ntfs_index_walk_a *walk) {
  if (need_upcase(walk->dir->vol))
    return walk->type == 2 ? NTFS_A_NOMEM : 0;
  if (walk->type == 0)
    return ntfs_code_to_a(ntfs_index_walk_position(walk));
  // The walk starts again at the root, so a walk record that was used before must not bring its
  // old depth along.
  walk->depth = 0;
  int r = ntfs_index_walk_root(walk);
  return walk->type == 2 ? ntfs_code_to_a(r) : r;
}

// Nonzero means the name was found. 0 covers both an absent name and an upper-case table that
// could not be loaded.
int ntfs_dir_find_name(ntfs_index_walk_a *walk) {
  if (need_upcase(walk->dir->vol))
    return 0;
  return ntfs_index_find(walk);
}

// Leaves walk->type at 0 afterwards; set it again before using the same walk record for a search
// by name.
int ntfs_dir_find_position(ntfs_index_walk_a *walk) {
  walk->type = 0;
  return ntfs_dir_walk(walk);
}

// Continues a walk inside a node already in memory, from byte offset `first`. walk->block must
// match `record`, because node_end picks the layout and the size limit from it.
int ntfs_dir_walk_record(ntfs_index_walk_a *walk, uint8_t *record, uint32_t first) {
  if (walk->type == 0)
    return ntfs_dir_walk_position(walk, record, first);
  if (need_upcase(walk->dir->vol))
    return walk->type == 2 ? NTFS_A_NOMEM : 0;
  int r = ntfs_index_walk_node(walk, record, first, node_end(walk, record));
  return walk->type == 2 ? ntfs_code_to_a(r) : r;
}

int ntfs_dir_walk_position(ntfs_index_walk_a *walk, uint8_t *record, uint32_t first) {
  return ntfs_code_to_a(ntfs_index_walk_position_from(walk, record, first, node_end(walk, record)));
}

// `entry` must point into `record`: the engine takes a byte offset, and a pointer before the
// record would turn into a huge unsigned one.
int ntfs_dir_descend(ntfs_index_walk_a *walk, uint8_t *record, uint8_t *entry) {
  if (entry < record || need_upcase(walk->dir->vol))
    return walk->type == 2 ? NTFS_A_NOMEM : 0;
  int r = ntfs_descend(walk, record, static_cast<uint32_t>(entry - record));
  return walk->type == 2 ? ntfs_code_to_a(r) : r;
}

int ntfs_dir_read_block(ntfs_index_walk_a *walk, int32_t vcn) {
  if (need_upcase(walk->dir->vol))
    return walk->type == 2 ? NTFS_A_NOMEM : 0;
  int r = ntfs_index_read_block(walk, vcn);
  return walk->type == 2 ? ntfs_code_to_a(r) : r;
}

// Turns the pointer into the offset the engine expects: record + 96 becomes 96. A position before
// the record is refused because the difference would wrap.
int ntfs_dir_insert_entry(ntfs_index_walk_a *walk, uint8_t *record, uint8_t *position) {
  if (position < record)
    return NTFS_A_NOATTR;
  return ntfs_code_to_a(
      ntfs_index_insert_entry(walk, record, static_cast<uint32_t>(position - record)));
}

int ntfs_dir_split_block(ntfs_index_walk_a *walk, uint8_t *record, uint32_t length) {
  return ntfs_code_to_a(ntfs_split_index_block(walk, record, length));
}

int ntfs_dir_split_root(ntfs_ino_a *dir) {
  return ntfs_code_to_a(ntfs_split_index_root(&dir->ino));
}

// The engine call has no block argument and takes its target from walk->block. `vcn` is therefore
// put there for the one write and the old block restored, also after a failure, so the walk can go
// on where it stood.
int ntfs_dir_write_block(ntfs_index_walk_a *walk, uint8_t *record, int32_t vcn, uint32_t length) {
  int32_t saved = walk->block;
  walk->block = vcn;
  int err = ntfs_write_index_node(walk, record, length);
  walk->block = saved;
  return ntfs_code_to_a(err);
}

int ntfs_dir_alloc_block(ntfs_index_walk_a *walk) {
  return ntfs_code_to_a(ntfs_alloc_index_block(walk));
}

int ntfs_dir_alloc_block_twin(ntfs_index_walk_a *walk) { return ntfs_dir_alloc_block(walk); }

int ntfs_dir_list(ntfs_ino_a *dir, int64_t *cursor, uint32_t *count, ntfs_dir_callback callback,
                  void *user) {
  if (!dir->ino.vol)
    return NTFS_A_NOATTR;
  ListTrampoline t{callback, user, 0};
  int r = ntfs_list_dir_codes(&dir->ino, cursor, count, list_step, &t, NTFS_A_IO, -5);
  // A value from the callback goes back as it is, before the translation below. A callback that
  // returns the number of NTFS_ENOMEM thus gets that same number back.
  if (t.stopped)
    return r;
  // Just these two engine codes are translated. Other results are returned as they come, with
  // NTFS_A_IO and -5 having been handed to the engine as arguments.
  if (r == NTFS_ENOMEM)
    return NTFS_A_NOMEM;
  if (r == NTFS_EINVAL)
    return NTFS_A_NOATTR;
  return r;
}

// The entry's own 16-bit length field decides how much is copied, so the entry must have been
// checked before and `buffer` must have room for that length.
void ntfs_dir_copy_entry(uint8_t *buffer, const uint8_t *entry) {
  memcpy(buffer, entry, ntfs_get16(entry, ntfs_ientry::kLength));
}

int ntfs_dir_compare_name(ntfs_index_walk_a *walk, const uint8_t *entry) {
  need_upcase(walk->dir->vol);
  return ntfs_compare_index_name(walk, entry);
}

// Decoding works on the by-value parameter, so the caller's position is unchanged. -1 means that
// the position does not decode.
int32_t ntfs_pos_decode(uint64_t position) {
  uint32_t bits = 0, index = 0;
  return ntfs_position_decode(&position, &bits, &index) == 0 ? static_cast<int32_t>(index) : -1;
}

// Appends the code for `index` below the bits already in `position`. With a code of 0x34 that is 8
// bits wide, position 0x12 becomes 0x1234. If any of the top 8 bits were already set, the shift
// would drop them, so UINT64_MAX is returned instead.
uint64_t ntfs_pos_encode(uint64_t position, uint32_t index) {
  uint64_t code;
  uint32_t width;
  if (ntfs_position_encode(index, &code, &width) || (width < 64 && (position >> (64 - width))))
    return UINT64_MAX;
  return (position << width) | code;
}

// `file_name` is the complete file name value, as ntfs_add_file_name builds it, and `length` is
// its size in bytes, not in characters.
int ntfs_dir_add_entry(ntfs_ino_a *dir, ntfs_ino_a *file, const uint8_t *file_name,
                       uint32_t length) {
  if (need_upcase(dir->ino.vol))
    return NTFS_A_NOMEM;
  return ntfs_code_to_a(ntfs_add_dir_entry(&dir->ino, &file->ino, file_name, length));
}

int64_t ntfs_lookup_name(ntfs_ino_a *dir, const char *name) {
  auto *vol = static_cast<ntfs_vol_a *>(dir->ino.vol ? dir->ino.vol->owner : nullptr);
  if (!vol || !name || need_upcase(dir->ino.vol))
    return -1;
  // The engine's lookup with the face's name conversion.
  ntfs_vol *engine = dir->ino.vol;
  // The conversion kind is lent to the shared engine volume for this one lookup and must be put
  // back before returning.
  uint32_t saved = engine->name_conversion;
  engine->name_conversion = static_cast<uint32_t>(vol->name_conversion_kind);
  int64_t found = ntfs_dir_lookup(&dir->ino, name);
  engine->name_conversion = saved;
  return found;
}

// --- new records ---

namespace {

// Runs one of the engine's record makers for the face: byte-wide names, the face's codes,
// the new inode with no current attribute.
template <typename Make> int make_face_record(ntfs_ino_a *dir, ntfs_ino_a *file, Make &&make) {
  // The table and the mirror have to be ready before `make` runs, since making a record can grow
  // $MFT. Once `make` has run, the face's own fields are reset even if it failed, so `file` holds
  // no stale attribute pointer.
  ntfs_vol *vol = dir->ino.vol;
  if (int err = prepare_new_record(vol))
    return ntfs_code_to_a(err);
  int err = with_byte_names(vol, make);
  file->current = nullptr;
  file->position = 0;
  return ntfs_code_to_a(err);
}

} // namespace

int ntfs_new_record(ntfs_ino_a *dir, ntfs_ino_a *file, const char *name, int32_t length,
                    uint32_t flags) {
  return make_face_record(
      dir, file, [&] { return ntfs_get_empty_inode(&dir->ino, &file->ino, name, length, flags); });
}

int ntfs_make_file(ntfs_ino_a *dir, ntfs_ino_a *file, const char *name, int32_t length) {
  return make_face_record(dir, file,
                          [&] { return ntfs_create_file(&dir->ino, &file->ino, name, length); });
}

// The new inode is the last parameter here, whereas ntfs_new_record and ntfs_make_file take it
// second.
int ntfs_make_directory(ntfs_ino_a *dir, const char *name, int32_t length, ntfs_ino_a *file) {
  return make_face_record(dir, file,
                          [&] { return ntfs_create_dir(&dir->ino, &file->ino, name, length); });
}

int ntfs_add_file_name(ntfs_ino_a *file, ntfs_ino_a *dir, const char *name, int32_t length,
                       uint32_t flags) {
  // Gives an existing file a further name. The checks come first and change nothing; then the
  // attribute is added in memory, the record written and the directory entry inserted. A failure
  // in either of the last two steps undoes the name. An inode spread over more than one record is
  // refused, and 255 is the most that the one-byte length field and the fixed buffers can hold.
  ntfs_ino *f = &file->ino;
  if (!f->record || !name || length < 1 || length > 255 || f->record_count > 1)
    return NTFS_A_UNSUPPORTED;
  for (int32_t i = 0; i < length; ++i)
    if (name[i] == '\\' || name[i] == '/' || name[i] == 0)
      return NTFS_A_NOATTR;
  if (need_upcase(f->vol))
    return NTFS_A_NOMEM;
  uint32_t value_length = ntfs_fname::kName + 2u * static_cast<uint32_t>(length);
  // Sized for the longest name and zeroed, so the fields that are not filled in below go to disk
  // as 0.
  uint8_t value[ntfs_fname::kName + 2 * 255] = {};
  // A file reference: the record number in the low 48 bits and its sequence number in the top 16.
  // Record 5 with sequence 5 gives 0x0005000000000005.
  ntfs_put64(value, ntfs_fname::kParent,
             dir->ino.record_no | (static_cast<uint64_t>(dir->ino.sequence) << 48));
  uint64_t now = ntfs_now();
  // Four consecutive 8-byte times, beginning with the creation time, all receive the same moment.
  for (int k = 1; k <= 4; ++k)
    ntfs_put64(value, ntfs_fname::kCreationTime + 8 * (k - 1), now);
  ntfs_put32(value, ntfs_fname::kFileAttributes, flags);
  value[ntfs_fname::kNameLength] = static_cast<uint8_t>(length);
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 must become
  // 0x00E9, not 0xFFE9.
  for (int32_t i = 0; i < length; ++i)
    ntfs_put16(value, ntfs_fname::kName + 2 * i, static_cast<unsigned char>(name[i]));
  {
    // The name must not be in the directory yet.
    uint8_t result[kEntryBuffer];
    char16_t wide[255];
    for (int32_t i = 0; i < length; ++i)
      wide[i] = static_cast<unsigned char>(name[i]);
    ntfs_index_walk walk{};
    walk.dir = &dir->ino;
    walk.result = result;
    walk.result_size = sizeof result;
    walk.name = wide;
    walk.namelen = static_cast<uint32_t>(length);
    // Nothing has been allocated or changed yet, so there is nothing to undo.
    if (ntfs_index_find(&walk))
      return NTFS_A_EXISTS;
  }
  // One more name after those the record holds, with the record's next attribute id.
  uint32_t index;
  int exists;
  ntfs_attr_slot(f, f->vol->at_file_name, nullptr, 0, &index, &exists, 0);
  // The attribute owns its value and it is freed with ntfs_free, so the stack buffer cannot be
  // used. Allocating before the slot is inserted leaves the attribute list alone when memory runs
  // out.
  auto *copy = static_cast<uint8_t *>(ntfs_alloc_bytes(value_length));
  if (!copy)
    return NTFS_A_NOMEM;
  memcpy(copy, value, value_length);
  ntfs_attr_desc *a = ntfs_insert_attr_slot(f, index);
  if (!a) {
    ntfs_free(copy);
    return NTFS_A_NOMEM;
  }
  // Both old values are also kept for the undo: the id finds the new attribute again and the link
  // count is put back.
  uint16_t instance = ntfs_get16(f->record, ntfs_rec::kNextInstance);
  uint16_t links = ntfs_get16(f->record, ntfs_rec::kLinkCount);
  a->type = f->vol->at_file_name;
  a->instance = instance;
  a->resident = 1;
  a->indexed = 1;
  a->size = a->allocated = a->initialized = value_length;
  a->value = copy;
  ntfs_put16(f->record, ntfs_rec::kNextInstance, static_cast<uint16_t>(instance + 1));
  ntfs_put16(f->record, ntfs_rec::kLinkCount, static_cast<uint16_t>(links + 1));
  // The record first: the index never names a record that lacks the name.
  int err = ntfs_update_inode(file);
  if (!err)
    err = ntfs_dir_add_entry(dir, file, value, value_length);
  if (err) {
    // Take the name out again, in memory and on disk.
    for (uint32_t i = 0; i < f->attr_count; ++i) {
      // Found by type and id, not through `a`, so the undo does not rely on the slot still being
      // in the same place.
      ntfs_attr_desc *x = &f->attrs[i];
      if (x->type == f->vol->at_file_name && x->instance == instance && x->resident) {
        ntfs_free(x->value);
        // Closes the gap in the array: with 5 attributes and the name at index 2, the last 2
        // descriptors move down by one.
        memmove(x, x + 1, (f->attr_count - i - 1) * sizeof(ntfs_attr_desc));
        --f->attr_count;
        break;
      }
    }
    // The link count returns to its old value, while the next attribute id stays advanced. The
    // caller gets the code of the step that failed, not the result of this second write.
    ntfs_put16(f->record, ntfs_rec::kLinkCount, links);
    ntfs_update_inode(file);
  }
  return err;
}

int ntfs_copy_security(ntfs_ino_a *file, ntfs_ino_a *dir) {
  // The size is checked on the directory's descriptor before the engine adds one to the file; a
  // directory without a descriptor is refused too.
  ntfs_attr_desc *sd = ntfs_lookup_attr(dir, kNtfsAttrSecurityDescriptor, nullptr);
  if (!sd || sd->size > static_cast<int64_t>(kMaxSecurity))
    return NTFS_A_UNSUPPORTED;
  return ntfs_code_to_a(add_security(&dir->ino, &file->ino));
}

int ntfs_create_index_root(ntfs_ino_a *ino, int32_t indexed_type) {
  return ntfs_code_to_a(ntfs_add_index_root(&ino->ino, static_cast<uint32_t>(indexed_type)));
}

int ntfs_create_resident_attr(ntfs_ino_a *ino, int32_t type, const char *name, const void *value,
                              uint32_t length, ntfs_attr_desc_a **out) {
  return ntfs_code_to_a(
      ntfs_add_resident_attr(&ino->ino, static_cast<uint32_t>(type), name, value, length, out));
}

int ntfs_find_free_record(ntfs_vol_a *vol, int64_t *record_no) {
  uint32_t n;
  int err = ntfs_find_free_mft_record(vol->engine, &n);
  // The caller's variable is written just on success.
  if (!err)
    *record_no = n;
  return ntfs_code_to_a(err);
}

int ntfs_extend_mft(ntfs_vol_a *vol) {
  int err = ntfs_a_open_mirror(vol);
  // Opening the mirror already answers in this face's codes, so just the result of the growth is
  // translated.
  return err ? err : ntfs_code_to_a(ntfs_grow_mft(vol->engine));
}

int64_t ntfs_count_free_clusters(ntfs_ino_a *bitmap) {
  int64_t n = ntfs_count_free_in(&bitmap->ino);
  // Counts are never negative, so a value below 0 is an engine error code.
  return n < 0 ? ntfs_code_to_a(static_cast<int>(n)) : n;
}

// --- names ---

int ntfs_utf8_to_uni(const char *name, int32_t length, char16_t **out, int32_t *out_length) {
  return conv_to_a(utf8_to_utf16(name, length, out, out_length));
}

int ntfs_latin1_to_uni(const char *name, int32_t length, char16_t **out, int32_t *out_length) {
  if (length < 0)
    return NTFS_A_CONV_BAD;
  // One unit more than the name, for the terminating zero: 3 characters take 8 bytes. The size is
  // computed in 64 bits so that the largest length does not overflow. On success the buffer
  // belongs to the caller.
  auto *wide = static_cast<char16_t *>(ntfs_alloc_bytes((static_cast<uint64_t>(length) + 1) * 2));
  if (!wide)
    return NTFS_A_CONV_NOMEM;
  ntfs_ascii_to_uni(wide, name, static_cast<uint32_t>(length));
  *out = wide;
  *out_length = length;
  return 0;
}

int ntfs_name_to_uni(ntfs_vol_a *vol, const char *name, int32_t length, char16_t **out,
                     int32_t *out_length) {
  // The UTF-8 bit is tested first, so kind 3 converts as UTF-8; with neither bit set, as in 0 or
  // 4, no conversion is available.
  if (vol->name_conversion_kind & 1)
    return ntfs_utf8_to_uni(name, length, out, out_length);
  if (vol->name_conversion_kind & 2)
    return ntfs_latin1_to_uni(name, length, out, out_length);
  return NTFS_A_CONV_NONE;
}

int ntfs_uni_to_utf8(const char16_t *name, int32_t length, char **out, int32_t *out_length) {
  int err = conv_to_a(ntfs_utf16_to_utf8(name, length, out));
  // The length is measured because it can differ from the input's: the single unit U+20AC becomes
  // three bytes. On failure *out_length is left as it was.
  if (!err)
    *out_length = static_cast<int32_t>(strlen(*out));
  return err;
}

int ntfs_uni_to_latin1(const char16_t *name, int32_t length, char **out, int32_t *out_length) {
  int err = conv_to_a(ntfs_utf16_to_latin1(name, length, out));
  // One byte per unit, so the input length is also the output length.
  if (!err)
    *out_length = length;
  return err;
}

int ntfs_uni_to_name(int32_t conversion, const char16_t *name, int32_t length, char **out,
                     int32_t *out_length) {
  if (conversion & 1)
    return ntfs_uni_to_utf8(name, length, out, out_length);
  if (conversion & 2)
    return ntfs_uni_to_latin1(name, length, out, out_length);
  return NTFS_A_CONV_NONE;
}

int32_t ntfs_utf8_decode_char(const uint8_t *bytes, uint32_t avail, uint32_t *character) {
  return static_cast<int32_t>(ntfs_utf8_char(bytes, avail, character));
}

// `out` needs room for count + 1 units. Exactly `count` bytes are read, without stopping at a zero
// byte.
void ntfs_ascii_to_uni(char16_t *out, const char *ascii, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    out[i] = static_cast<unsigned char>(ascii[i]);
  out[count] = 0;
}

// --- lookups and queries ---

int ntfs_a_index_nodes(ntfs_ino_a *ino, const char *name, ntfs_node_visitor visit, void *user,
                       int skip_bad) {
  // Visits the root node and then the index blocks marked in use, in bitmap order and not in name
  // order. A negative result from the visitor ends the walk and is returned; 1 for a block means
  // that the visitor changed it and it must be written back. For the root, just the negative
  // result is acted on.
  ntfs_ino *dir = &ino->ino;
  if (!dir->record)
    return NTFS_A_NOATTR;
  ntfs_vol *vol = dir->vol;
  ntfs_attr_desc *root = ntfs_find_attr(dir, vol->at_index_root, name);
  if (!root || !root->resident || root->size < 48 ||
      root->size > static_cast<int64_t>(vol->mft_record_size))
    return NTFS_A_NOATTR;
  uint8_t *value = root->value;
  auto size = static_cast<uint32_t>(root->size);
  // Stored in the inode because the block helpers below work from the geometry of the index being
  // walked.
  dir->index_record_size = ntfs_get32(value, ntfs_iroot::kIndexRecordSize);
  dir->index_clusters = value[ntfs_iroot::kClustersPerIndex];
  uint32_t first, end;
  if (!ntfs_index_root_bounds(value, size, &first, &end))
    return NTFS_A_NOATTR;
  // Block number -1 stands for the root, as in walk->block.
  int r = visit(value, first, end, -1, user);
  if (r < 0)
    return r;
  ntfs_attr_desc *alloc = ntfs_find_attr(dir, vol->at_index_allocation, name);
  // A small index fits in its root and has no blocks.
  if (!alloc)
    return 0;
  // Bounds the size read from disk before blocks are loaded with it.
  if (dir->index_record_size < 512 || dir->index_record_size > 65536)
    return NTFS_A_NOATTR;
  uint64_t bitmap_length;
  uint8_t *bits = ntfs_index_bitmap_copy(ino, name, &bitmap_length);
  if (!bits)
    return NTFS_A_NOATTR;
  // Bit b stands for the block at VCN b * per. If index_clusters is 8 and a VCN covers 512 bytes,
  // bit 3 gives VCN 24 at byte 12288, and a 4096-byte block there needs an allocation of at least
  // 16384 bytes. A stored 0 counts as 1, otherwise all bits would map to VCN 0.
  uint64_t per = dir->index_clusters ? dir->index_clusters : 1;
  uint64_t vcn_bytes = ntfs_index_vcn_bytes(dir);
  int result = 0;
  for (uint64_t b = 0; b < bitmap_length * 8 && !result; ++b) {
    if (!(bits[b / 8] & (1u << (b % 8))))
      continue;
    uint64_t vcn = b * per;
    // Offsets rise with b, so once one block lies past the end of the allocation, the later ones
    // do too.
    if (vcn * vcn_bytes + dir->index_record_size > static_cast<uint64_t>(alloc->size))
      break;
    uint8_t *block;
    int err = ntfs_index_load_named(dir, name, static_cast<int64_t>(vcn), &block);
    // skip_bad passes over blocks that cannot be read or are damaged, but running out of memory
    // still ends the walk.
    if (err) {
      if (err == NTFS_ENOMEM)
        result = NTFS_A_NOMEM;
      else if (!skip_bad)
        result = err == NTFS_EIO ? NTFS_A_IO : -5;
      continue;
    }
    if (!ntfs_index_block_bounds(block, dir->index_record_size, &first, &end)) {
      if (!skip_bad)
        result = -5;
    } else {
      r = visit(block, first, end, static_cast<int64_t>(vcn), user);
      if (r < 0)
        result = r;
      else if (r == 1 && ntfs_index_store_named(dir, name, static_cast<int64_t>(vcn), block))
        result = NTFS_A_IO;
    }
    ntfs_free(block);
    // Looked up afresh because the visitor or the write-back may have changed the inode's
    // attributes, and the next pass reads alloc->size.
    alloc = ntfs_find_attr(dir, vol->at_index_allocation, name);
    if (!alloc && !result)
      result = NTFS_A_NOATTR;
  }
  ntfs_free(bits);
  return result;
}

namespace {

struct ChildSearch {
  const char16_t *name;
  uint32_t length;
  uint64_t found;
};

// Negative, so it stops ntfs_a_index_nodes at the first match, and different from the result
// codes, so the caller can tell a match from an error.
constexpr int kFound = -1000;

// Compares the units exactly, without case folding, so it looks through all entries of a node and
// does not rely on their order. Each entry is checked before its fields are read, which also stops
// the loop at a damaged length. The entry flagged last ends the node and is not compared.
int match_child(uint8_t *node, uint32_t first, uint32_t end, int64_t, void *user) {
  auto *search = static_cast<ChildSearch *>(user);
  for (uint32_t off = first; ntfs_index_entry_ok(node, off, end);
       off += ntfs_get16(node, off + ntfs_ientry::kLength)) {
    if (node[off + ntfs_ientry::kFlags] & ntfs_ientry::kLast)
      break;
    if (node[off + ntfs_ientry::kFileNameLength] == search->length &&
        memcmp(node + off + ntfs_ientry::kFileName, search->name, 2ull * search->length) == 0) {
      // An entry begins with the file reference; the mask keeps the record number and drops the
      // sequence number.
      search->found = ntfs_get64(node, off) & kNtfsRefRecordMask;
      return kFound;
    }
  }
  return 0;
}

} // namespace

ntfs_ino_a *ntfs_find_child(ntfs_ino_a *dir, const char16_t *name, uint32_t name_length,
                            int32_t want_directory) {
  // Damaged blocks are skipped, so a match elsewhere is still found. Record numbers above
  // 0x7FFFFFFF are refused because ntfs_read_inode takes a signed 32-bit number. The caller owns
  // the returned inode and must pass it to ntfs_release_inode and then ntfs_free.
  ChildSearch search{name, name_length, 0};
  if (name_length == 0 || name_length > 255 ||
      ntfs_a_index_nodes(dir, "$I30", match_child, &search, 1) != kFound ||
      search.found > 0x7FFFFFFF)
    return nullptr;
  auto *vol = static_cast<ntfs_vol_a *>(dir->ino.vol->owner);
  auto *child = static_cast<ntfs_ino_a *>(ntfs_alloc_bytes(sizeof(ntfs_ino_a)));
  if (!vol || !child) {
    ntfs_free(child);
    return nullptr;
  }
  if (ntfs_read_inode(child, vol, static_cast<int32_t>(search.found)) == 0) {
    bool is_dir = (ntfs_get16(child->ino.record, ntfs_rec::kFlags) & ntfs_rec::kDirectory) != 0;
    if (is_dir == (want_directory != 0))
      return child;
  }
  // Reached when the read failed or the child is of the other kind, a file where a directory was
  // wanted or the reverse.
  ntfs_release_inode(child);
  ntfs_free(child);
  return nullptr;
}

ntfs_ino_a *ntfs_find_root_dir(ntfs_vol_a *vol, const char16_t *name, uint32_t name_length) {
  ntfs_ino_a root{};
  if (ntfs_read_inode(&root, vol, kNtfsSysRoot)) {
    ntfs_release_inode(&root);
    return nullptr;
  }
  // The child is an allocation of its own, so the root inode on the stack can be released before
  // returning.
  ntfs_ino_a *found = ntfs_find_child(&root, name, name_length, 1);
  ntfs_release_inode(&root);
  return found;
}

uint8_t *ntfs_index_bitmap_copy(ntfs_ino_a *ino, const char *name, uint64_t *length) {
  ntfs_attr_desc *bitmap = ntfs_lookup_attr(ino, kNtfsAttrBitmap, name);
  // Refuses an empty bitmap and one above 64 MiB, which bounds the allocation made from a size
  // read from disk.
  if (!bitmap || bitmap->size <= 0 || bitmap->size > (64 << 20))
    return nullptr;
  auto size = static_cast<uint64_t>(bitmap->size);
  auto *bits = static_cast<uint8_t *>(ntfs_alloc_bytes(size));
  if (!bits)
    return nullptr;
  ntfs_io_req req = ntfs_make_req(1, bits, size);
  // A short transfer counts as a failure, since the unread part of the buffer would otherwise be
  // taken for block bits. On success the caller frees the copy.
  if (ntfs_attr_transfer(&ino->ino, bitmap, 0, &req) || req.count != size) {
    ntfs_free(bits);
    return nullptr;
  }
  *length = size;
  return bits;
}

int ntfs_load_attrdef(ntfs_ino_a *attrdef) {
  return ntfs_code_to_a(ntfs_check_attrdef(&attrdef->ino));
}

int ntfs_attrdef_check(const uint8_t *entry) {
  return ntfs_attrdef_entry_ok(entry) ? 0 : NTFS_A_NOATTR;
}

int32_t ntfs_volume_version(ntfs_ino_a *ino) {
  ntfs_attr_desc *info = ntfs_lookup_attr(ino, kNtfsAttrVolumeInformation, nullptr);
  if (!info || !info->resident || info->size < 10)
    return NTFS_A_NOATTR;
  // The major version goes in the high byte: 3.1 gives 0x0301. Failures are negative, so they
  // cannot be mistaken for a version.
  return (info->value[ntfs_vinfo::kMajorVersion] << 8) | info->value[ntfs_vinfo::kMinorVersion];
}

uint32_t ntfs_security_id(ntfs_ino_a *ino) {
  ntfs_attr_desc *si = ntfs_lookup_attr(ino, kNtfsAttrStandardInformation, nullptr);
  // 0 means no id: the attribute is missing, not resident or too short to hold the field.
  if (!si || !si->resident || si->size < static_cast<int64_t>(ntfs_sinfo::kSize))
    return 0;
  return ntfs_get32(si->value, ntfs_sinfo::kSecurityId);
}

int ntfs_volume_clusters(ntfs_vol_a *vol, uint64_t *count) {
  if (!count)
    return -10;
  auto *boot = static_cast<uint8_t *>(ntfs_alloc_bytes(512));
  if (!boot)
    return NTFS_A_NOMEM;
  ntfs_io_req req = ntfs_make_req(1, boot, 512);
  // The count is taken from the boot sector on disk at each call, and *count is set just when that
  // read succeeds.
  int err = ntfs_cluster_io(vol, 0, 0, &req);
  if (!err)
    *count = ntfs_boot_cluster_count(boot);
  ntfs_free(boot);
  return err;
}

int64_t ntfs_vcn_to_lcn(ntfs_ino_a *ino, int64_t vcn) {
  ntfs_attr_desc *data = ntfs_lookup_attr(ino, kNtfsAttrData, nullptr);
  // -1 means there is no plain cluster mapping: no data, data held in the record, or data with
  // attribute flags set.
  if (!data || data->resident || data->flags || vcn < 0)
    return -1;
  auto cs = static_cast<int64_t>(ino->ino.vol->cluster_size);
  // Rounds the size up to whole clusters. With 4096-byte clusters, 10000 bytes take 3, so VCN 2 is
  // the last one accepted.
  if (vcn >= (data->size + cs - 1) / cs)
    return -1;
  // Clusters from the initialized size on hold no written data and are answered with 0, not with
  // their place on disk. With 4096 bytes initialized, VCN 0 is looked up and VCN 1 gives 0.
  if (vcn * cs >= data->initialized)
    return 0;
  return ntfs_vcn_to_lcn(&ino->ino, vcn);
}

uint8_t *ntfs_find_raw_attr(ntfs_ino_a *ino, int32_t type, const char *name) {
  if (!ino->ino.record)
    return nullptr;
  uint32_t off = ntfs_find_attr_in_record(ino->ino.record, ino->ino.vol->mft_record_size,
                                          static_cast<uint32_t>(type), name);
  // Points into the inode's own record buffer, so it must not be freed or used after the record is
  // released. Offset 0 is the record header and can therefore mean not found.
  return off ? ino->ino.record + off : nullptr;
}

// 0 stands for a missing attribute as well as an empty one.
uint64_t ntfs_attr_size(ntfs_ino_a *ino, int32_t type, const char *name) {
  ntfs_attr_desc *a = ntfs_lookup_attr(ino, type, name);
  return a ? static_cast<uint64_t>(a->size) : 0;
}

int64_t ntfs_nt_to_unix_time(uint64_t nt_time) { return ntfs_nt_to_unix(nt_time); }

uint64_t ntfs_unix_to_nt_time(int64_t seconds) { return ntfs_unix_to_nt(seconds); }
