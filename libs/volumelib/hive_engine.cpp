// Offline registry hive engine: base block, bins and cells, keys, values and their data.
#include "libs/volumelib/hive_engine.h"
#include "platform/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libs/volumelib/volume_host.h"

namespace {

using plat::le16;
using plat::le32;
using plat::put_le16;
using plat::put_le32;

// Reads and edits a registry hive held in one memory image, with no handle on the file behind it.
// Opening walks the bins and finds the root key; lookups then follow stored references, which
// count from the end of the base block, and each one passes through cell_data or a record check
// before use. Edits first need the whole tree checked, a result cached as kHiveChecked in the
// handle's flags, then allocate new cells before they release old ones. Cells never move, so a
// cell's offset in the image serves as its handle, with 0 for none. The engine's own edits keep
// the cached check; raw cell writes and frees from callers drop it.
constexpr uint32_t kBinHeader = 0x20;
constexpr uint32_t kNone = 0xFFFFFFFF;
// Key node and value record fields.
constexpr uint32_t kNkFlags = 0x02, kNkParent = 0x10, kNkSubkeyCount = 0x14, kNkSubkeys = 0x1C,
                   kNkValueCount = 0x24, kNkValues = 0x28, kNkSecurity = 0x2C, kNkClass = 0x30,
                   kNkNameLength = 0x48, kNkClassLength = 0x4A, kNkName = 0x4C;
// These offsets, like the key node ones, count from the record's signature, which lies 4 bytes
// into the cell, past its size word.
constexpr uint32_t kVkNameLength = 0x02, kVkDataLength = 0x04, kVkData = 0x08, kVkType = 0x0C,
                   kVkFlags = 0x10, kVkName = 0x14;
// Top bit of a value's data length: the data then sits in the kVkData field itself and not in a
// cell. A length word of 0x80000004 means four inline bytes.
constexpr uint32_t kInline = 0x80000000u;
constexpr uint16_t kKeyHiveEntry = 0x0004, kKeyCompName = 0x0020;

// Rounds up to the 8-byte cell grain: 13 gives 16, and 16 stays 16.
uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

// Cell offset of a stored reference, or 0 when it cannot name a cell of this image.
uint32_t ref_to_cell(const hive_image *h, uint32_t ref) {
  // A reference equal to the bins' size passes here and is turned down by cell_data, which wants
  // four bytes of room. The result 0 can stand for "no cell" because offset 0 lies in the base
  // block.
  if (ref == kNone || ref > h->bins_end - kHiveBaseBlockSize)
    return 0;
  return ref + kHiveBaseBlockSize;
}
uint32_t cell_to_ref(uint32_t cell) { return cell - kHiveBaseBlockSize; }

// Data of the allocated cell at `cell` when the cell lies within the bins and its data holds
// at least `need` bytes; `*size` gets the data size. Null for anything else.
uint8_t *cell_data(const hive_image *h, uint32_t cell, uint32_t need, uint32_t *size = nullptr) {
  // Offsets inside the first bin's header and offsets off the 8-byte grid are refused before the
  // size word is read. The last term leaves room to read those four bytes.
  if (!h || h->root == 0 || cell < kHiveBaseBlockSize + kBinHeader || (cell & 7) != 0 ||
      cell > h->bins_end - 4)
    return nullptr;
  // A cell's size is signed: negative while allocated, positive while free. 0xFFFFFFF0 is -16, an
  // allocated cell of 16 bytes with 12 for data. INT32_MIN is refused since it has no positive
  // counterpart.
  int32_t len = static_cast<int32_t>(le32(h->image + cell));
  if (len >= 0 || len == INT32_MIN)
    return nullptr;
  uint32_t abs = static_cast<uint32_t>(-len);
  // The test for at least 8 bytes comes first, so abs - 4 cannot wrap in the last comparison.
  if (abs < 8 || abs > h->bins_end - cell || need > abs - 4)
    return nullptr;
  if (size)
    *size = abs - 4;
  return h->image + cell + 4;
}

// Returns a pointer to the key record in `cell`, or null unless the signature matches and the
// whole stored name fits in the cell. Callers can therefore read the fixed fields and the name
// without more bounds checks.
uint8_t *key_node(const hive_image *h, uint32_t cell) {
  uint32_t size = 0;
  uint8_t *nk = cell_data(h, cell, kNkName, &size);
  if (!nk || nk[0] != 'n' || nk[1] != 'k' || kNkName + le16(nk + kNkNameLength) > size)
    return nullptr;
  return nk;
}

// The value counterpart of key_node: the fixed part and the full name are known to lie inside the
// cell when the result is not null.
uint8_t *value_node(const hive_image *h, uint32_t cell) {
  uint32_t size = 0;
  uint8_t *vk = cell_data(h, cell, kVkName, &size);
  if (!vk || vk[0] != 'v' || vk[1] != 'k' || kVkName + le16(vk + kVkNameLength) > size)
    return nullptr;
  return vk;
}

// Folds ASCII letters only; other bytes come back unchanged.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// A stored name as UTF-16 units: compressed names hold one byte per unit.
std::u16string stored_name(const uint8_t *p, uint32_t bytes, bool compressed) {
  std::u16string out;
  if (compressed) {
    for (uint32_t i = 0; i < bytes; ++i)
      out.push_back(p[i]);
  } else {
    // An odd last byte is dropped, since a unit needs two.
    for (uint32_t i = 0; i + 1 < bytes; i += 2)
      out.push_back(static_cast<char16_t>(le16(p + i)));
  }
  return out;
}

// Compares without regard to ASCII case. A stored name with a unit of 0x80 or more never matches,
// so such keys and values can be listed but not found by name.
bool name_equals(const std::u16string &stored, const std::string &want) {
  if (stored.size() != want.size())
    return false;
  for (size_t i = 0; i < want.size(); ++i) {
    char16_t a = stored[i];
    if (a >= 0x80)
      return false;
    if (fold(static_cast<char>(a)) != fold(want[i]))
      return false;
  }
  return true;
}

// Orders names by folded units, and a name that is a prefix of the other sorts first: "ab" comes
// before "ABC". add_key uses this order to place a new entry.
int compare_names(const std::u16string &a, const std::u16string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i] < 0x80 ? static_cast<char16_t>(fold(static_cast<char>(a[i]))) : a[i];
    char16_t y = b[i] < 0x80 ? static_cast<char16_t>(fold(static_cast<char>(b[i]))) : b[i];
    if (x != y)
      return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string to_utf8(const std::u16string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. A surrogate without its partner goes on as a plain unit and becomes
    // three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string key_name(const uint8_t *nk) {
  return stored_name(nk + kNkName, le16(nk + kNkNameLength), le16(nk + kNkFlags) & kKeyCompName);
}
std::u16string value_name(const uint8_t *vk) {
  return stored_name(vk + kVkName, le16(vk + kVkNameLength), le16(vk + kVkFlags) & 1);
}

// Cuts the name to capacity - 1 bytes and always ends it with a zero. The cut counts bytes, so it
// can fall inside a multi-byte character. A null buffer or zero capacity is passed over, which
// lets callers leave the name out.
void copy_name(const std::string &name, char *out, uint32_t capacity) {
  if (!out || capacity == 0)
    return;
  size_t n = std::min<size_t>(name.size(), capacity - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

// One leaf list of a key's subkeys: its cell, entry references and their hash words.
struct Leaf {
  // Image offset of the list's cell; add_key uses 0 for a key that has no list yet.
  uint32_t cell;
  // Kept in stored order, and parallel to `hashes`: an insertion must touch both at the same
  // index.
  std::vector<uint32_t> keys;   // key cells
  std::vector<uint32_t> hashes; // the entries' second words (lf, lh); 0 in an li list
};

// Reads one leaf list (li, lf, lh); false when damaged.
bool read_leaf(const hive_image *h, uint32_t cell, Leaf *leaf) {
  uint32_t size = 0;
  uint8_t *p = cell_data(h, cell, 4, &size);
  if (!p)
    return false;
  uint32_t step;
  // An li entry is a bare 4-byte key reference; lf and lh entries add a 4-byte hash word.
  if (p[0] == 'l' && p[1] == 'i')
    step = 4;
  else if (p[0] == 'l' && (p[1] == 'f' || p[1] == 'h'))
    step = 8;
  else
    return false;
  uint32_t count = le16(p + 2);
  // Checked in 64 bits against the cell's data size, so the entry loop cannot leave the cell. Ten
  // lh entries need 4 + 10 * 8 = 84 bytes.
  if (4 + static_cast<uint64_t>(count) * step > size)
    return false;
  leaf->cell = cell;
  leaf->keys.clear();
  leaf->hashes.clear();
  for (uint32_t i = 0; i < count; ++i) {
    // One entry that does not lead to a key record fails the whole list, so callers can use
    // key_node on these cells without testing for null.
    uint32_t key = ref_to_cell(h, le32(p + 4 + i * step));
    if (!key_node(h, key))
      return false;
    leaf->keys.push_back(key);
    leaf->hashes.push_back(step == 8 ? le32(p + 8 + i * step) : 0);
  }
  return true;
}

// All leaf lists under a key; `ri` tells whether an index root holds them. False when damaged.
bool read_subkeys(const hive_image *h, uint32_t key, std::vector<Leaf> *leaves,
                  uint32_t *ri = nullptr) {
  leaves->clear();
  if (ri)
    *ri = 0;
  uint8_t *nk = key_node(h, key);
  if (!nk)
    return false;
  // With a count of zero the list reference is not looked at, whatever it holds.
  if (le32(nk + kNkSubkeyCount) == 0)
    return true;
  uint32_t list = ref_to_cell(h, le32(nk + kNkSubkeys));
  uint32_t size = 0;
  uint8_t *p = cell_data(h, list, 4, &size);
  if (!p)
    return false;
  // An index root holds references to leaf lists and no keys itself. Its entries must be leaves: a
  // root inside a root is refused, so there is no recursion here.
  if (p[0] == 'r' && p[1] == 'i') {
    uint32_t count = le16(p + 2);
    if (4 + static_cast<uint64_t>(count) * 4 > size)
      return false;
    // The root's cell is handed back because add_key and unlink_key must patch its entries; their
    // index is the leaf's index in `leaves`.
    if (ri)
      *ri = list;
    for (uint32_t i = 0; i < count; ++i) {
      Leaf leaf;
      uint32_t at = ref_to_cell(h, le32(p + 4 + 4 * i));
      uint8_t *lp = cell_data(h, at, 2);
      if (!lp || (lp[0] == 'r' && lp[1] == 'i') || !read_leaf(h, at, &leaf))
        return false;
      leaves->push_back(std::move(leaf));
    }
    return true;
  }
  Leaf leaf;
  if (!read_leaf(h, list, &leaf))
    return false;
  leaves->push_back(std::move(leaf));
  return true;
}

// Joins the leaves into one list of key cells in stored order, for callers that do not care how
// the lists are split.
bool flat_subkeys(const hive_image *h, uint32_t key, std::vector<uint32_t> *out) {
  std::vector<Leaf> leaves;
  out->clear();
  if (!read_subkeys(h, key, &leaves))
    return false;
  for (const auto &l : leaves)
    out->insert(out->end(), l.keys.begin(), l.keys.end());
  return true;
}

// The value cells of a key; false when damaged.
bool read_values(const hive_image *h, uint32_t key, std::vector<uint32_t> *out) {
  out->clear();
  uint8_t *nk = key_node(h, key);
  if (!nk)
    return false;
  uint32_t count = le32(nk + kNkValueCount);
  // A key without values may carry any list reference, so it is not followed.
  if (count == 0)
    return true;
  uint32_t size = 0;
  uint8_t *p = cell_data(h, ref_to_cell(h, le32(nk + kNkValues)), 0, &size);
  // The list cell has no header: it is a bare array of 4-byte references, and its cell may be
  // larger than the count needs.
  if (!p || static_cast<uint64_t>(count) * 4 > size)
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = ref_to_cell(h, le32(p + 4 * i));
    if (!value_node(h, v))
      return false;
    out->push_back(v);
  }
  return true;
}

// "@" names the value whose stored name is empty, the same sign that the listing calls give back
// for it.
bool value_matches(const uint8_t *vk, const char *name) {
  std::string want = name ? name : "";
  if (want == "@")
    want.clear();
  return name_equals(value_name(vk), want);
}

// Either sign is enough: the cell found at opening, or the hive entry flag in the record. Upward
// walks and deletions stop here.
bool is_root(const hive_image *h, uint32_t key, const uint8_t *nk) {
  return key == static_cast<uint32_t>(h->root) || (le16(nk + kNkFlags) & kKeyHiveEntry);
}

// Describes where a value's data lies.
struct DataPlace {
  // True when the data lies in the value record; no cells are listed then, so nothing is freed for
  // it.
  bool inline_data = false;
  // Byte count with the inline bit removed.
  uint32_t length = 0;
  // The pointers lead into the image, so they serve for reading and for writing in place, and they
  // go stale in meaning once the cells are freed.
  std::vector<std::pair<uint8_t *, uint32_t>> chunks; // pointer and bytes, in order
  uint32_t db = 0;                                    // big-data record cell
  uint32_t db_list = 0;                               // its segment list cell
  std::vector<uint32_t> cells;                        // data cells (single or segments)
};

// Finds a value's data; false when its cells are damaged.
bool place_of(const hive_image *h, uint32_t value, DataPlace *dp) {
  uint8_t *vk = value_node(h, value);
  if (!vk)
    return false;
  uint32_t raw = le32(vk + kVkDataLength);
  dp->length = raw & ~kInline;
  // At most four bytes fit the field. The chunk points into the record itself, so put_data can
  // overwrite inline data in the same way as data in cells.
  if (raw & kInline) {
    dp->inline_data = true;
    if (dp->length > 4)
      return false;
    dp->chunks.push_back({vk + kVkData, dp->length});
    return true;
  }
  // Empty data needs no cell, and the reference is not followed.
  if (dp->length == 0)
    return true;
  uint32_t cell = ref_to_cell(h, le32(vk + kVkData));
  uint32_t size = 0;
  uint8_t *p = cell_data(h, cell, 0, &size);
  if (!p)
    return false;
  // The record form counts only for data longer than one segment, the same limit that alloc_data
  // uses. Longer data in a single cell without the "db" signature is still accepted below.
  if (dp->length > kHiveBigDataSegment && size >= 8 && p[0] == 'd' && p[1] == 'b') {
    uint32_t segments = le16(p + 2);
    uint32_t list_size = 0;
    uint32_t list = ref_to_cell(h, le32(p + 4));
    uint8_t *lp = cell_data(h, list, 0, &list_size);
    if (!lp || static_cast<uint64_t>(segments) * 4 > list_size)
      return false;
    dp->db = cell;
    dp->db_list = list;
    uint32_t left = dp->length;
    for (uint32_t i = 0; i < segments; ++i) {
      uint32_t seg = ref_to_cell(h, le32(lp + 4 * i));
      uint32_t seg_size = 0;
      uint8_t *sp = cell_data(h, seg, 0, &seg_size);
      if (!sp)
        return false;
      // Each segment gives the least of what is still wanted, what its cell holds and the segment
      // limit, because a cell may be larger than its share through rounding.
      uint32_t take = std::min({left, seg_size, kHiveBigDataSegment});
      dp->chunks.push_back({sp, take});
      dp->cells.push_back(seg);
      left -= take;
    }
    // Segments that together hold less than the stated length make the value damaged.
    return left == 0;
  }
  if (dp->length > size)
    return false;
  dp->chunks.push_back({p, dp->length});
  dp->cells.push_back(cell);
  return true;
}

void mark(hive_image *h) { h->flags |= kHiveModified; }

// hive_free_cell without clearing kHiveChecked: for the engine's own edits, which keep the
// structure whole.
uint32_t release_cell(hive_image *hive, uint32_t cell);
// Declared ahead because store_value_data calls it, while its body stands with the other edits.
bool resize_value_data(hive_image *hive, uint32_t value, uint32_t length);

// Windows refuses keys nested deeper than this; a deeper chain is a damaged or looping tree.
constexpr uint32_t kMaxKeyDepth = 512;

// The structure check behind hive_check: the cells that tile the bins, and the one role each
// allocated cell plays in the tree. A cell claimed twice means two references share it (a loop,
// or a value's data lying over a key), which an edit would turn into a use after free.
class StructureCheck {
public:
  explicit StructureCheck(const hive_image *h) : h_(h) {}

  // Maps the cells first, then visits keys from an explicit stack, so depth in a damaged image
  // costs heap and not call stack. Each key is claimed before it is pushed, which makes a loop
  // fail at its second claim and bounds the work by the number of cells.
  bool run() {
    if (!h_ || h_->root == 0 || !tile_bins())
      return false;
    uint32_t root = static_cast<uint32_t>(h_->root);
    if (!claim(root, kKeyRole))
      return false;
    // The root starts at depth 0; its parent entry is a filler, since key_whole does not compare
    // the parent for the root.
    std::vector<Pending> pending{{root, 0, 0}};
    while (!pending.empty()) {
      Pending p = pending.back();
      pending.pop_back();
      if (!key_whole(p, &pending))
        return false;
    }
    return true;
  }

  // After a successful run: whether `cell` is a key or a value reached from the root.
  bool is_key(uint32_t cell) const { return role_of(cell) == kKeyRole; }
  bool is_value(uint32_t cell) const { return role_of(cell) == kValueRole; }

private:
  enum Role : uint8_t {
    kInside = 0, // not the start of a cell
    kFree,
    // Cells still in this state after a run are allocated but unreachable. That does not fail the
    // check, and is_key and is_value answer false for them.
    kUnclaimed, // allocated, not (yet) reached from the root
    kKeyRole,
    kListRole,
    kValueListRole,
    kValueRole,
    kDataRole,
    kSecurityRole, // the one role many keys share
  };
  struct Pending {
    // `parent` is the key whose list led here, compared later with the parent the record names;
    // `depth` counts steps from the root.
    uint32_t key, parent, depth;
  };

  // Cells of every bin follow one another from the bin header to its end exactly, each an
  // 8-byte multiple; the bins end where the base block says.
  bool tile_bins() {
    // Opening stops at the first bad bin, so a bins_end short of the length in the base block
    // means that part of the hive could not be read.
    if (h_->bins_end != kHiveBaseBlockSize + le32(h_->image + 0x28))
      return false;
    // One slot for each 8 bytes, since cells start on 8-byte boundaries. Slots in the middle of a
    // cell or in a bin header keep kInside, which claim refuses.
    roles_.assign((h_->bins_end - kHiveBaseBlockSize) / 8, kInside);
    for (uint32_t bin = kHiveBaseBlockSize; bin < h_->bins_end;) {
      // The bin sizes were proved non-zero and within the image when the hive was opened, so this
      // loop advances and ends.
      uint32_t end = bin + le32(h_->image + bin + 8);
      uint32_t cell = bin + kBinHeader;
      while (cell < end) {
        if (cell > end - 4)
          return false;
        int32_t len = static_cast<int32_t>(le32(h_->image + cell));
        if (len == 0 || len == INT32_MIN)
          return false;
        uint32_t abs = static_cast<uint32_t>(len < 0 ? -len : len);
        // A cell must be a multiple of 8 and end within its bin. Since sizes step exactly, the
        // walk can finish only at the bin's end.
        if (abs < 8 || (abs & 7) != 0 || abs > end - cell)
          return false;
        roles_[(cell - kHiveBaseBlockSize) / 8] = len < 0 ? kUnclaimed : kFree;
        cell += abs;
      }
      bin = end;
    }
    return true;
  }

  // Accepts any number, as callers' cells come through here. For one below the base block the
  // index wraps, but the first test turns it down before the array is read.
  uint8_t role_of(uint32_t cell) const {
    size_t at = (cell - kHiveBaseBlockSize) / 8;
    if (cell < kHiveBaseBlockSize || (cell & 7) != 0 || at >= roles_.size())
      return kInside;
    return roles_[at];
  }

  // Gives an allocated cell its one role. A free cell, the middle of a cell or one already claimed
  // fails; the exception is a security cell claimed again as security, which many keys may name.
  bool claim(uint32_t cell, Role role) {
    if (cell < kHiveBaseBlockSize || cell >= h_->bins_end || (cell & 7) != 0)
      return false;
    uint8_t &r = roles_[(cell - kHiveBaseBlockSize) / 8];
    if (r == kUnclaimed) {
      r = role;
      return true;
    }
    return r == kSecurityRole && role == kSecurityRole;
  }

  // One leaf list (li, lf, lh) of `key`'s subkeys: its entries become pending keys.
  bool leaf_whole(uint32_t cell, const Pending &key, std::vector<Pending> *pending,
                  uint64_t *listed) {
    uint32_t size = 0;
    const uint8_t *p = cell_data(h_, cell, 4, &size);
    // Claiming the list as well as its keys catches two keys that point at the same list.
    if (!p || p[0] != 'l' || (p[1] != 'i' && p[1] != 'f' && p[1] != 'h') || !claim(cell, kListRole))
      return false;
    uint32_t step = p[1] == 'i' ? 4 : 8;
    uint32_t count = le16(p + 2);
    if (4 + static_cast<uint64_t>(count) * step > size)
      return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t sub = ref_to_cell(h_, le32(p + 4 + i * step));
      // The record is verified before the claim, and the claim fails if another list, or this one,
      // has already named the key.
      if (!key_node(h_, sub) || !claim(sub, kKeyRole))
        return false;
      pending->push_back({sub, key.key, key.depth + 1});
    }
    *listed += count;
    return true;
  }

  bool subkeys_whole(const uint8_t *nk, const Pending &key, std::vector<Pending> *pending) {
    uint32_t count = le32(nk + kNkSubkeyCount);
    if (count == 0)
      return true;
    // The root has depth 0, so the deepest key accepted is at kMaxKeyDepth - 1 = 511, and it must
    // have no subkeys. delete_tree relies on this bound for its recursion.
    if (key.depth + 1 >= kMaxKeyDepth)
      return false;
    uint32_t list = ref_to_cell(h_, le32(nk + kNkSubkeys));
    uint32_t size = 0;
    const uint8_t *p = cell_data(h_, list, 4, &size);
    if (!p)
      return false;
    // Entries are summed over the leaves and must equal the key's own count, because add_key and
    // unlink_key adjust that count by one and trust it.
    uint64_t listed = 0;
    if (p[0] == 'r' && p[1] == 'i') {
      uint32_t leaves = le16(p + 2);
      if (4 + static_cast<uint64_t>(leaves) * 4 > size || !claim(list, kListRole))
        return false;
      for (uint32_t i = 0; i < leaves; ++i)
        if (!leaf_whole(ref_to_cell(h_, le32(p + 4 + 4 * i)), key, pending, &listed))
          return false;
    } else if (!leaf_whole(list, key, pending, &listed)) {
      return false;
    }
    return listed == count;
  }

  // Claims the value list, each value and each cell of its data. Inline and empty data add no
  // cells, so those values claim just their own record.
  bool values_whole(const uint8_t *nk) {
    uint32_t count = le32(nk + kNkValueCount);
    if (count == 0)
      return true;
    uint32_t list = ref_to_cell(h_, le32(nk + kNkValues));
    uint32_t size = 0;
    const uint8_t *p = cell_data(h_, list, 0, &size);
    if (!p || static_cast<uint64_t>(count) * 4 > size || !claim(list, kValueListRole))
      return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t v = ref_to_cell(h_, le32(p + 4 * i));
      DataPlace dp;
      if (!value_node(h_, v) || !claim(v, kValueRole) || !place_of(h_, v, &dp))
        return false;
      // The big-data record and its list are claimed apart from the segments, since
      // free_value_data releases all three kinds.
      if ((dp.db && !claim(dp.db, kDataRole)) || (dp.db_list && !claim(dp.db_list, kDataRole)))
        return false;
      for (uint32_t c : dp.cells)
        if (!claim(c, kDataRole))
          return false;
    }
    return true;
  }

  bool key_whole(const Pending &key, std::vector<Pending> *pending) {
    const uint8_t *nk = key_node(h_, key.key);
    if (!nk)
      return false;
    // The root is told by its cell and not by its flag, so a second key that carries the hive
    // entry flag is caught below.
    bool root = key.key == static_cast<uint32_t>(h_->root);
    // Only the root is the hive's entry, and every other key names the key that lists it.
    if (!root && ((le16(nk + kNkFlags) & kKeyHiveEntry) ||
                  ref_to_cell(h_, le32(nk + kNkParent)) != key.parent))
      return false;
    uint32_t sk = ref_to_cell(h_, le32(nk + kNkSecurity));
    uint32_t sk_size = 0;
    // The security cell must hold its 0x14-byte head plus the length stored at 0x10. With a stored
    // length of 0x80 it needs at least 0x94 data bytes.
    const uint8_t *sp = cell_data(h_, sk, 0x14, &sk_size);
    if (!sp || sp[0] != 's' || sp[1] != 'k' ||
        0x14 + static_cast<uint64_t>(le32(sp + 0x10)) > sk_size || !claim(sk, kSecurityRole))
      return false;
    // The class reference is followed only when a length is stored; unlink_key frees the class
    // cell on the same condition.
    if (uint32_t class_length = le16(nk + kNkClassLength)) {
      uint32_t cls = ref_to_cell(h_, le32(nk + kNkClass));
      if (!cell_data(h_, cls, class_length) || !claim(cls, kDataRole))
        return false;
    }
    return values_whole(nk) && subkeys_whole(nk, key, pending);
  }

  const hive_image *h_;
  // Holds Role values, at index (cell - kHiveBaseBlockSize) / 8.
  std::vector<uint8_t> roles_; // one per 8 bytes of the bins
};

// Whether edits may go ahead: the structure was found whole, now or since the last change the
// engine's own edits did not make.
bool whole(hive_image *h) {
  // A successful check is remembered in the handle, so a run of edits by path pays for it once. A
  // failed one is not remembered and runs again at the next edit.
  if (!h || h->root == 0)
    return false;
  if (h->flags & kHiveChecked)
    return true;
  if (!StructureCheck(h).run())
    return false;
  h->flags |= kHiveChecked;
  return true;
}

// Splits a path element at single backslashes; "\\" gives one backslash.
std::string next_element(const char *&p) {
  // Advances `p` past the element and one separator. From A\B it returns A and leaves `p` at B;
  // a\\b\c gives a\b and then c. At the end of the text it returns an empty element, which
  // hive_lookup takes as the end of the path.
  std::string el;
  while (*p) {
    if (*p == '\\') {
      if (p[1] == '\\') {
        el.push_back('\\');
        p += 2;
        continue;
      }
      ++p;
      break;
    }
    el.push_back(*p++);
  }
  return el;
}

// Looks through the entries in order without using their hashes. `*damaged` is set only when the
// lists cannot be read, so that 0 with it unset means the name is absent; add_key needs that
// difference before it adds one.
uint32_t find_subkey(const hive_image *h, uint32_t key, const std::string &name, bool *damaged) {
  std::vector<uint32_t> keys;
  if (!flat_subkeys(h, key, &keys)) {
    *damaged = true;
    return 0;
  }
  for (uint32_t k : keys)
    if (name_equals(key_name(key_node(h, k)), name))
      return k;
  return 0;
}

// Storage for `length` bytes of value data: one cell, or a big-data record with its list
// and segments. Everything is freed again when any allocation fails.
bool alloc_data(hive_image *h, uint32_t hint, uint32_t length, uint32_t *ref) {
  // hive_alloc_cell adds the size word itself, so the plain data length is passed on.
  if (length <= kHiveBigDataSegment) {
    uint32_t c = hive_alloc_cell(h, hint, length);
    if (!c)
      return false;
    *ref = cell_to_ref(c);
    return true;
  }
  // Rounds up: one byte more than a full segment takes two segments. The count must fit the
  // record's 16-bit field.
  uint32_t segments = (length + kHiveBigDataSegment - 1) / kHiveBigDataSegment;
  if (segments > 0xFFFF)
    return false;
  // Freeing what was taken would still merge and clear cells: a failed attempt puts the
  // bins back as they were instead.
  std::vector<uint8_t> saved(h->image + kHiveBaseBlockSize, h->image + h->bins_end);
  // The flags are saved with the bins so that a failed attempt does not leave the hive marked as
  // modified.
  uint32_t saved_flags = h->flags;
  std::vector<uint32_t> got;
  auto undo = [&] {
    std::memcpy(h->image + kHiveBaseBlockSize, saved.data(), saved.size());
    h->flags = saved_flags;
    return false;
  };
  // The record takes 8 bytes: signature, 16-bit segment count and the reference to the list. If
  // this first allocation fails nothing has changed yet, so no undo is needed.
  uint32_t db = hive_alloc_cell(h, hint, 8);
  if (!db)
    return false;
  got.push_back(db);
  uint32_t list = hive_alloc_cell(h, db, segments * 4);
  if (!list)
    return undo();
  got.push_back(list);
  for (uint32_t i = 0; i < segments; ++i) {
    // Every segment is full except perhaps the last, which takes the remainder; place_of reads
    // them back by the same rule.
    uint32_t n = std::min(kHiveBigDataSegment, length - i * kHiveBigDataSegment);
    uint32_t seg = hive_alloc_cell(h, list, n);
    if (!seg)
      return undo();
    got.push_back(seg);
    put_le32(h->image + list + 4 + 4 * i, cell_to_ref(seg));
  }
  uint8_t *p = h->image + db + 4;
  p[0] = 'd';
  p[1] = 'b';
  put_le16(p + 2, static_cast<uint16_t>(segments));
  put_le32(p + 4, cell_to_ref(list));
  *ref = cell_to_ref(db);
  return true;
}

// Writes `length` bytes over a value's existing storage of the same length.
bool put_data(hive_image *h, uint32_t value, const uint8_t *data, uint32_t length) {
  DataPlace dp;
  // Storage of another length is refused; store_value_data resizes first, so this holds when it
  // calls here.
  if (!place_of(h, value, &dp) || dp.length != length)
    return false;
  uint32_t done = 0;
  for (auto &[p, n] : dp.chunks) {
    uint32_t take = std::min(n, length - done);
    std::memcpy(p, data + done, take);
    done += take;
  }
  mark(h);
  return true;
}

// Sets the data of a value (resizing when needed); false leaves the old data.
bool store_value_data(hive_image *h, uint32_t value, const uint8_t *data, uint32_t length) {
  // Data of unchanged length is overwritten in place and needs no free cell. Any other length goes
  // through resize_value_data, which leaves the value alone if there is no room.
  uint32_t current = hive_value_length(h, value);
  if (current == 0xFFFFFFFF)
    return false;
  if (length != current && !resize_value_data(h, value, length))
    return false;
  return put_data(h, value, data, length);
}

// Multiplies by 37 and adds each folded character, wrapping at 32 bits. "AB" and "ab" both give 65
// * 37 + 66 = 2471.
uint32_t lh_hash(const std::string &name) {
  uint32_t x = 0;
  for (char c : name)
    x = x * 37 + static_cast<uint8_t>(fold(c));
  return x;
}

// The hash word of a new key's entry in an "lf" (its first four name units) or "lh" list.
uint32_t leaf_hash(char like, const std::string &name) {
  if (like == 'h')
    return lh_hash(name);
  // Shorter names are padded with zeros and case is kept: "Run" gives the bytes 52 75 6E 00, read
  // as 0x006E7552.
  uint8_t four[4] = {0, 0, 0, 0};
  for (size_t j = 0; j < 4 && j < name.size(); ++j)
    four[j] = static_cast<uint8_t>(name[j]);
  return le32(four);
}

// Writes a leaf list of `keys` with their hash words in the form `like` ('f', 'h' or 'i')
// into a new cell; its cell or 0.
uint32_t write_leaf(hive_image *h, uint32_t hint, char like, const std::vector<uint32_t> &keys,
                    const std::vector<uint32_t> &hashes) {
  uint32_t step = like == 'i' ? 4 : 8;
  // The list's count field has 16 bits, so a leaf that is already full makes the addition fail
  // instead of wrapping the count.
  if (keys.size() > 0xFFFF || hashes.size() != keys.size())
    return 0;
  uint32_t cell = hive_alloc_cell(h, hint, 4 + step * static_cast<uint32_t>(keys.size()));
  if (!cell)
    return 0;
  // Skips the cell's size word. The 4-byte list header follows, then the entries at 4 + step * i.
  uint8_t *p = h->image + cell + 4;
  p[0] = 'l';
  p[1] = static_cast<uint8_t>(like);
  put_le16(p + 2, static_cast<uint16_t>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    put_le32(p + 4 + step * i, cell_to_ref(keys[i]));
    if (step == 8)
      put_le32(p + 8 + step * i, hashes[i]);
  }
  return cell;
}

// Frees a value's data cells (the value keeps naming them).
void free_value_data(hive_image *hive, uint32_t value) {
  // All cells are collected before the first is released, because release_cell zeroes them and the
  // segment list could no longer be read.
  DataPlace dp;
  if (!place_of(hive, value, &dp) || dp.inline_data)
    return;
  for (uint32_t c : dp.cells)
    release_cell(hive, c);
  if (dp.db_list)
    release_cell(hive, dp.db_list);
  if (dp.db)
    release_cell(hive, dp.db);
}

// Frees a value and its data (its key keeps listing it).
void free_value(hive_image *hive, uint32_t value) {
  // The data goes first: finding it needs the value record, which the second call wipes.
  free_value_data(hive, value);
  release_cell(hive, value);
}

std::string value_text(hive_image *h, uint32_t value) {
  uint32_t type = hive_value_type(h, value);
  uint32_t len = hive_value_length(h, value);
  if (len == 0xFFFFFFFF)
    return {};
  // Two spare bytes keep the buffer non-empty for a value without data.
  std::vector<uint8_t> d(len + 2, 0);
  if (hive_copy_value_data(h, value, d.data(), len) == 0xFFFFFFFF)
    return {};
  char buf[64];
  std::string out;
  switch (type) {
  case kRegSz:
  case kRegExpandSz:
  case kRegMultiSz: {
    // Trailing zero units are dropped. Zeros between strings become spaces, so a multi-string
    // shows as one line, and units outside ASCII become question marks.
    uint32_t units = len / 2;
    while (units > 0 && le16(&d[2 * (units - 1)]) == 0)
      --units;
    for (uint32_t i = 0; i < units; ++i) {
      uint16_t u = le16(&d[2 * i]);
      out.push_back(u == 0 ? ' ' : (u < 0x80 ? static_cast<char>(u) : '?'));
    }
    break;
  }
  case kRegDword:
    std::snprintf(buf, sizeof buf, "0x%08x(%u)", hive_get_dword(h, value),
                  hive_get_dword(h, value));
    out = buf;
    break;
  case kRegQword: {
    // A short value is read from the bytes it has, eight at most.
    const uint64_t q = plat::le_n(d.data(), std::min<size_t>(len, 8));
    std::snprintf(buf, sizeof buf, "0x%08llx(%llu)", static_cast<unsigned long long>(q),
                  static_cast<unsigned long long>(q));
    out = buf;
    break;
  }
  default:
    // Each byte adds three characters, so the loop ends at 1366 * 3 = 4098 for long data and the
    // cut below brings that to 4096.
    for (uint32_t i = 0; i < len && out.size() < 4096; ++i) {
      std::snprintf(buf, sizeof buf, "%02X ", d[i]);
      out += buf;
    }
  }
  if (out.size() > 4096)
    out.resize(4096);
  return out;
}

} // namespace

extern "C" {

// XORs the 127 little-endian words before offset 0x1FC, where the sum itself is kept. Results of
// all ones and zero are replaced by 0xFFFFFFFE and 1, so neither of those ever appears as a
// computed sum.
uint32_t hive_base_checksum(const uint8_t *base) {
  uint32_t sum = 0;
  for (uint32_t at = 0; at < 0x1FC; at += 4)
    sum ^= le32(base + at);
  if (sum == 0xFFFFFFFFu)
    return 0xFFFFFFFEu;
  if (sum == 0)
    return 1;
  return sum;
}

// Holds when the two sequence numbers agree and the stored checksum matches. A writer that stopped
// halfway leaves the numbers different.
int hive_base_block_clean(const uint8_t *image, uint32_t length) {
  if (!image || length < 512 || std::memcmp(image, "regf", 4) != 0)
    return 0;
  return le32(image + 4) == le32(image + 8) && le32(image + 0x1FC) == hive_base_checksum(image);
}

// Brings both sequence numbers to the larger one, 7 and 6 becoming 7 and 7, then renews the
// checksum that covers them. Returns 1 only if it changed the block; equal numbers are left alone,
// with their checksum unexamined.
int hive_repair_base_block(uint8_t *image, uint32_t length) {
  if (!image || length < 512)
    return 0;
  uint32_t a = le32(image + 4), b = le32(image + 8);
  if (a == b)
    return 0;
  uint32_t m = std::max(a, b);
  put_le32(image + 4, m);
  put_le32(image + 8, m);
  put_le32(image + 0x1FC, hive_base_checksum(image));
  return 1;
}

void hive_update_checksum(uint8_t *image, uint32_t length) {
  if (image && length >= 512)
    put_le32(image + 0x1FC, hive_base_checksum(image));
}

// Returns a handle even for an image that is no hive; its root is then 0, which the lookups, edits
// and cell access test for. Null means the handle could not be allocated. The image is used where
// it lies, not copied.
hive_image *hive_open_ex(uint8_t *image, uint32_t length, uint32_t capacity) {
  auto *h = static_cast<hive_image *>(ntfs_malloc(sizeof(hive_image)));
  if (!h)
    return nullptr;
  std::memset(h, 0, sizeof *h);
  h->length = length;
  h->image = image;
  // Capacity is the room behind `image` that hive_add_bin may grow into; it is never taken as less
  // than the length.
  h->capacity = std::max(capacity, length);
  if (!image || length < kHiveBaseBlockSize + kBinHeader || std::memcmp(image, "regf", 4) != 0)
    return h;
  // Bins: each starts with "hbin", records its own offset and a length that is a whole
  // number of 4096-byte blocks; the walk ends at the first block that breaks this.
  uint32_t bin = kHiveBaseBlockSize;
  uint32_t end = kHiveBaseBlockSize;
  // The bins' length from the base block limits the walk when it is non-zero and fits the image.
  // Otherwise the whole image is tried.
  uint32_t declared = le32(image + 0x28);
  uint32_t limit = length;
  if (declared != 0 && declared <= length - kHiveBaseBlockSize)
    limit = kHiveBaseBlockSize + declared;
  while (bin <= limit - kBinHeader) {
    const uint8_t *b = image + bin;
    uint32_t size = le32(b + 8);
    if (std::memcmp(b, "hbin", 4) != 0 || size == 0 || (size & 0xFFF) != 0 || size > limit - bin ||
        le32(b + 4) != bin - kHiveBaseBlockSize)
      break;
    // Count the cells; a zero length or one crossing the bin ends this bin's walk.
    uint32_t cell = bin + kBinHeader;
    while (cell <= bin + size - 4) {
      int32_t len = static_cast<int32_t>(le32(image + cell));
      if (len == 0 || len == INT32_MIN)
        break;
      uint32_t abs = static_cast<uint32_t>(len < 0 ? -len : len);
      if (abs > bin + size - cell)
        break;
      cell += abs;
    }
    ++h->hbin_count;
    bin += size;
    end = bin;
  }
  // Set before the root is looked up, since key_node depends on it for its bounds.
  h->bins_end = end;
  uint32_t root = le32(image + 0x24);
  if (end > kHiveBaseBlockSize && root < end - kHiveBaseBlockSize) {
    // The root is stored first because cell_data refuses everything while it is 0, and withdrawn
    // if the cell turns out to be no key.
    h->root = static_cast<int32_t>(root + kHiveBaseBlockSize);
    if (!key_node(h, static_cast<uint32_t>(h->root)))
      h->root = 0;
  }
  return h;
}

hive_image *hive_open(uint8_t *image, uint32_t length) {
  return hive_open_ex(image, length, length);
}

// Drops the remembered result first, so this always walks the tree again, also after the caller
// has changed the image directly.
int hive_check(hive_image *hive) {
  if (!hive)
    return 0;
  hive->flags &= ~kHiveChecked;
  return whole(hive) ? 1 : 0;
}

// Releases the handle and leaves the image to the caller; hive_free releases both.
int hive_close(hive_image *hive) {
  ntfs_free(hive);
  return 1;
}

void hive_free(hive_image *hive) {
  if (!hive)
    return;
  // The image goes back through ntfs_free, so this suits images obtained from the matching
  // allocator.
  ntfs_free(hive->image);
  ntfs_free(hive);
}

// Walks `path` from `start`, or from the root when the path opens with a single backslash and
// `relative` is 0. Calls that pass a start of 0 therefore need the leading backslash: without it
// there is no key to begin at and the result is 0. An empty element ends the walk with the key
// reached so far.
uint32_t hive_lookup(hive_image *hive, uint32_t start, const char *path, int value_mode,
                     int relative) {
  if (!hive || !path || hive->root == 0)
    return 0;
  const char *p = path;
  uint32_t key = start;
  if (!relative && p[0] == '\\' && p[1] != '\\') {
    ++p;
    key = static_cast<uint32_t>(hive->root);
  }
  while (true) {
    uint8_t *nk = key_node(hive, key);
    if (!nk)
      return 0;
    std::string el = next_element(p);
    if (el.empty())
      return key;
    if (el.size() > 255)
      return 0;
    if (el == ".")
      continue;
    // At the root ".." stays where it is.
    if (el == "..") {
      if (!is_root(hive, key, nk))
        key = ref_to_cell(hive, le32(nk + kNkParent));
      continue;
    }
    // Only the last element may name a value. A value is preferred there, and a subkey of the same
    // name is tried if none is found.
    if (value_mode && *p == '\0') {
      if (uint32_t v = hive_find_value(hive, key, el.c_str()))
        return v;
    }
    bool damaged = false;
    key = find_subkey(hive, key, el, &damaged);
    if (!key)
      return 0;
  }
}

// Returns the next subkey's cell, 0 at the end or -1 when the lists are damaged. The cursor is
// just an index and the lists are read again on each call, so deleting entries between calls
// shifts what comes next.
int64_t hive_next_subkey(hive_image *hive, uint32_t key, hive_cursor *cursor, char *name,
                         uint32_t name_capacity) {
  std::vector<uint32_t> keys;
  if (!hive || !cursor || !flat_subkeys(hive, key, &keys))
    return -1;
  if (cursor->index >= keys.size())
    return 0;
  uint32_t k = keys[cursor->index++];
  copy_name(to_utf8(key_name(key_node(hive, k))), name, name_capacity);
  return k;
}

// Works like hive_next_subkey over the values. The outputs may be null, and an unnamed value is
// reported as "@".
int64_t hive_next_value(hive_image *hive, uint32_t key, hive_cursor *cursor, char *name,
                        uint32_t name_capacity, uint32_t *type, uint32_t *length, uint32_t *dword) {
  std::vector<uint32_t> values;
  if (!hive || !cursor || !read_values(hive, key, &values))
    return -1;
  if (cursor->index >= values.size())
    return 0;
  uint32_t v = values[cursor->index++];
  uint8_t *vk = value_node(hive, v);
  std::string n = to_utf8(value_name(vk));
  copy_name(n.empty() ? "@" : n, name, name_capacity);
  if (type)
    *type = le32(vk + kVkType);
  if (length)
    *length = le32(vk + kVkDataLength) & ~kInline;
  if (dword)
    *dword = hive_get_dword(hive, v);
  return v;
}

uint32_t hive_find_value(hive_image *hive, uint32_t key, const char *name) {
  std::vector<uint32_t> values;
  if (!hive || !read_values(hive, key, &values))
    return 0;
  for (uint32_t v : values)
    if (value_matches(value_node(hive, v), name))
      return v;
  return 0;
}

// `n` counts from 1 in stored order; 0 and numbers past the last subkey give 0.
int hive_enum_key(hive_image *hive, const char *path, uint32_t n, char *name,
                  uint32_t name_capacity, uint32_t *name_length, uint32_t *subkeys,
                  uint32_t *values) {
  uint32_t key = hive_lookup(hive, 0, path, 0, 0);
  std::vector<uint32_t> keys;
  if (!key || n == 0 || !flat_subkeys(hive, key, &keys) || n > keys.size())
    return 0;
  uint8_t *nk = key_node(hive, keys[n - 1]);
  copy_name(to_utf8(key_name(nk)), name, name_capacity);
  // This is the stored name's size in bytes, which can differ from the UTF-8 text in `name`.
  if (name_length)
    *name_length = le16(nk + kNkNameLength);
  if (subkeys)
    *subkeys = le32(nk + kNkSubkeyCount);
  if (values)
    *values = le32(nk + kNkValueCount);
  return 1;
}

// 0xFFFFFFFF means the value or its data cells are damaged, so a zero here is a true empty value.
uint32_t hive_value_length(hive_image *hive, uint32_t value) {
  DataPlace dp;
  if (!place_of(hive, value, &dp))
    return 0xFFFFFFFF;
  return dp.length;
}

uint32_t hive_value_type(hive_image *hive, uint32_t value) {
  uint8_t *vk = value_node(hive, value);
  return vk ? le32(vk + kVkType) : 0xFFFFFFFF;
}

// Gives a pointer into the image, for data that lies in one piece. Null for big data, which is
// split over segments, and for non-inline empty data; hive_copy_value_data handles both.
uint8_t *hive_value_data(hive_image *hive, uint32_t value) {
  DataPlace dp;
  if (!place_of(hive, value, &dp) || dp.db || dp.chunks.empty())
    return nullptr;
  return dp.chunks[0].first;
}

uint32_t hive_copy_value_data(hive_image *hive, uint32_t value, void *buffer, uint32_t capacity) {
  DataPlace dp;
  if (!place_of(hive, value, &dp))
    return 0xFFFFFFFF;
  // With too little room nothing is copied and the needed size is returned, so a caller must
  // compare the result with its capacity before it uses the buffer.
  if (dp.length > capacity)
    return dp.length;
  uint32_t done = 0;
  for (auto &[p, n] : dp.chunks) {
    std::memcpy(static_cast<uint8_t *>(buffer) + done, p, n);
    done += n;
  }
  return dp.length;
}

// Reads the first four data bytes whatever the value's type is. 0xFFFFFFFF is returned for failure
// and for data of length 0, and equally for a stored number of that size.
uint32_t hive_get_dword(hive_image *hive, uint32_t value) {
  uint8_t *vk = value_node(hive, value);
  if (!vk)
    return 0xFFFFFFFF;
  uint32_t raw = le32(vk + kVkDataLength);
  // An inline value of length 0 keeps its number in the type word.
  if (raw == kInline)
    return le32(vk + kVkType);
  uint8_t four[4];
  uint32_t len = hive_value_length(hive, value);
  if (len < 4 || len == 0xFFFFFFFF) {
    if (len == 0xFFFFFFFF || len == 0)
      return 0xFFFFFFFF;
  }
  // Values of one to three bytes are extended with zeros: the bytes 01 02 read as 0x0201.
  std::vector<uint8_t> d(std::max<uint32_t>(len, 4), 0);
  if (hive_copy_value_data(hive, value, d.data(), static_cast<uint32_t>(d.size())) == 0xFFFFFFFF)
    return 0xFFFFFFFF;
  std::memcpy(four, d.data(), 4);
  return le32(four);
}

int hive_get_value(hive_image *hive, const char *path, const char *name, void *buffer,
                   uint32_t capacity, uint32_t *dword, uint32_t *type, uint32_t *length) {
  uint32_t key = hive_lookup(hive, 0, path, 0, 0);
  uint8_t *nk = key ? key_node(hive, key) : nullptr;
  if (!nk || le32(nk + kNkValueCount) == 0)
    return 0;
  uint32_t v = hive_find_value(hive, key, name);
  if (!v)
    return 0;
  uint8_t *vk = value_node(hive, v);
  uint32_t raw = le32(vk + kVkDataLength);
  uint32_t t = le32(vk + kVkType);
  uint32_t len = hive_value_length(hive, v);
  if (len == 0xFFFFFFFF)
    return 0;
  if (raw == kInline) {
    // Read as a 4-byte REG_DWORD whose value is the type word.
    t = kRegDword;
    len = 4;
  }
  // Type and length are given out before the capacity test, so a call with too small a buffer
  // still tells the caller how much to provide.
  if (type)
    *type = t;
  if (length)
    *length = len;
  if (len > capacity || (len > 0 && !buffer))
    return 0;
  if (raw == kInline) {
    put_le32(static_cast<uint8_t *>(buffer), le32(vk + kVkType));
  } else if (len > 0 && hive_copy_value_data(hive, v, buffer, capacity) != len) {
    return 0;
  }
  // For other types the number is set to 0xFFFFFFFF.
  if (dword)
    *dword = t == kRegDword ? hive_get_dword(hive, v) : 0xFFFFFFFF;
  return 1;
}

// Replaces the data of an existing value; it creates none. `type` decides how the input is
// converted, and the type stored in the record stays as it was.
int hive_set_value(hive_image *hive, const char *path, const char *name, uint32_t type,
                   const void *data, uint32_t length) {
  if (!whole(hive))
    return 0;
  uint32_t key = hive_lookup(hive, 0, path, 0, 0);
  uint8_t *nk = key ? key_node(hive, key) : nullptr;
  if (!nk || le32(nk + kNkValueCount) == 0 || (length > 0 && !data))
    return 0;
  uint32_t v = hive_find_value(hive, key, name);
  if (!v)
    return 0;
  uint32_t current = hive_value_length(hive, v);
  if (current == 0xFFFFFFFF)
    return 0;
  std::vector<uint8_t> bytes;
  const auto *in = static_cast<const uint8_t *>(data);
  switch (type) {
  case kRegSz:
  case kRegExpandSz:
  case kRegMultiSz:
    if (length > 0x7FFFFFFF)
      return 0;
    // Each input character becomes two bytes, and the limit above keeps the doubled size within 32
    // bits. No terminator is added, so `length` has to include one if it is wanted.
    bytes.resize(2ull * length);
    ascii_to_utf16(static_cast<const char *>(data), length, bytes.data());
    break;
  case kRegDword: {
    // A dword keeps its present size: up to four leading bytes are replaced and the rest is
    // preserved, so no allocation is needed.
    bytes.resize(current);
    if (current > 0 && hive_copy_value_data(hive, v, bytes.data(), current) != current)
      return 0;
    for (uint32_t i = 0; i < 4 && i < length && i < current; ++i)
      bytes[i] = in[i];
    break;
  }
  default:
    bytes.assign(in, in + length);
  }
  if (!store_value_data(hive, v, bytes.data(), static_cast<uint32_t>(bytes.size())))
    return 0;
  mark(hive);
  return 1;
}

// Bins are found by walking their sizes from the first one; the result is the bin's image offset,
// or 0 for an offset outside the bins.
uint32_t hive_bin_of(hive_image *hive, uint32_t offset) {
  if (!hive || hive->root == 0 || offset < kHiveBaseBlockSize || offset >= hive->bins_end)
    return 0;
  uint32_t bin = kHiveBaseBlockSize;
  while (bin < hive->bins_end) {
    uint32_t size = le32(hive->image + bin + 8);
    if (offset < bin + size)
      return bin;
    bin += size;
  }
  return 0;
}

// Returns the first free run of at least `need` bytes, size word included, or 0. It may join
// neighbours but does not mark the cell as taken; hive_alloc_cell does that.
uint32_t hive_find_free_cell_in_bin(hive_image *hive, uint32_t bin, uint32_t need) {
  if (!hive || bin < kHiveBaseBlockSize || bin >= hive->bins_end)
    return 0;
  uint32_t size = le32(hive->image + bin + 8);
  uint32_t end = bin + size;
  uint32_t cell = bin + kBinHeader;
  // A run of neighbouring free cells counts as one: it is merged when chosen.
  uint32_t run = 0, run_len = 0;
  while (cell <= end - 4) {
    int32_t len = static_cast<int32_t>(le32(hive->image + cell));
    if (len == 0 || len == INT32_MIN)
      break;
    uint32_t abs = static_cast<uint32_t>(len < 0 ? -len : len);
    if (abs > end - cell || (abs & 7) != 0)
      break;
    if (len > 0) {
      if (run_len == 0)
        run = cell;
      run_len += abs;
      if (run_len >= need) {
        // The run's total replaces its first size word: free cells of 16 and 24 bytes become one
        // of 40 when 32 are needed. Nothing is written for a run that is too small.
        if (run_len != abs)
          put_le32(hive->image + run, run_len);
        return run;
      }
    } else {
      run_len = 0;
    }
    cell += abs;
  }
  return 0;
}

// First fit over the bins in image order. A run never spans two bins, because each bin is searched
// on its own.
uint32_t hive_find_free_cell(hive_image *hive, uint32_t need) {
  if (!hive)
    return 0;
  for (uint32_t bin = kHiveBaseBlockSize; bin < hive->bins_end; bin += le32(hive->image + bin + 8))
    if (uint32_t c = hive_find_free_cell_in_bin(hive, bin, need))
      return c;
  return 0;
}

// Returns a zeroed cell with at least `size` data bytes, or 0 when no free run is large enough; it
// does not add a bin. The size limit keeps the rounding below and the negated size within 32 bits.
uint32_t hive_alloc_cell(hive_image *hive, uint32_t hint, uint32_t size) {
  if (!hive || hive->root == 0 || (hive->flags & kHiveReadOnly) || size > 0x7FFFFF00)
    return 0;
  // The size word counts as part of the cell: 10 data bytes need round8(14) = 16.
  uint32_t need = round8(size + 4);
  uint32_t cell = 0;
  // The bin of the hint is tried first, which keeps related cells close together; the search then
  // widens to all bins.
  if (hint)
    if (uint32_t bin = hive_bin_of(hive, hint))
      cell = hive_find_free_cell_in_bin(hive, bin, need);
  if (!cell)
    cell = hive_find_free_cell(hive, need);
  if (!cell)
    return 0;
  uint32_t have = le32(hive->image + cell);
  uint32_t rest = have - need;
  if (rest < 8) { // too small to be a cell of its own
    need += rest;
    rest = 0;
  }
  put_le32(hive->image + cell, static_cast<uint32_t>(-static_cast<int32_t>(need)));
  // Callers count on the zeros: add_key, for one, never writes the new key's subkey count, value
  // count or class length.
  std::memset(hive->image + cell + 4, 0, need - 4);
  if (rest > 0)
    put_le32(hive->image + cell + need, rest);
  mark(hive);
  return cell;
}

} // extern "C"

namespace {

// Frees a cell and joins it with a free neighbour on either side inside the same bin. Returns the
// size of the resulting free cell, or 0 when nothing was freed.
uint32_t release_cell(hive_image *hive, uint32_t cell) {
  if (!hive || (hive->flags & kHiveReadOnly) || !cell_data(hive, cell, 0))
    return 0;
  uint32_t bin = hive_bin_of(hive, cell);
  if (!bin)
    return 0;
  uint32_t end = bin + le32(hive->image + bin + 8);
  // A cell does not record what precedes it, so the bin is walked from its start to find the
  // previous cell. The walk must land exactly on `cell`, which also proves that it is a real cell
  // start.
  uint32_t prev = 0, at = bin + kBinHeader;
  while (at < cell) {
    int32_t len = static_cast<int32_t>(le32(hive->image + at));
    if (len == 0 || len == INT32_MIN)
      return 0;
    uint32_t abs = static_cast<uint32_t>(len < 0 ? -len : len);
    if (abs > end - at)
      return 0;
    prev = at;
    at += abs;
  }
  if (at != cell)
    return 0;
  uint32_t len = static_cast<uint32_t>(-static_cast<int32_t>(le32(hive->image + cell)));
  uint32_t next = cell + len;
  // Only a following cell within this bin is joined; the last cell of a bin has none.
  if (next <= end - 4) {
    int32_t nlen = static_cast<int32_t>(le32(hive->image + next));
    if (nlen > 0 && static_cast<uint32_t>(nlen) <= end - next)
      len += static_cast<uint32_t>(nlen);
  }
  // Old contents and the neighbour's size word are cleared, so a reference left behind finds no
  // signature there.
  std::memset(hive->image + cell, 0, len);
  put_le32(hive->image + cell, len);
  mark(hive);
  if (prev) {
    int32_t plen = static_cast<int32_t>(le32(hive->image + prev));
    if (plen > 0) {
      uint32_t total = static_cast<uint32_t>(plen) + len;
      std::memset(hive->image + prev, 0, total);
      put_le32(hive->image + prev, total);
      return total;
    }
  }
  return len;
}

} // namespace

extern "C" {

// The caller may be freeing a cell that the tree still names, so the remembered check is dropped
// and the next edit examines the structure again.
uint32_t hive_free_cell(hive_image *hive, uint32_t cell) {
  if (hive)
    hive->flags &= ~kHiveChecked;
  return release_cell(hive, cell);
}

int hive_write_cell(hive_image *hive, uint32_t cell, const void *data, uint32_t length) {
  uint8_t *p = cell_data(hive, cell, length);
  if (!p)
    return 0;
  // The bytes may change references or counts, so the earlier check no longer holds. Data that
  // does not fit the cell is refused before this point.
  hive->flags &= ~kHiveChecked;
  std::memcpy(p, data, length);
  mark(hive);
  return 1;
}

} // extern "C"

namespace {

// The edits proper. Each expects a whole hive (whole()) and a key or value reached from its
// root; everything that can fail is checked before its first change.

bool resize_value_data(hive_image *hive, uint32_t value, uint32_t length) {
  DataPlace old;
  if (!value_node(hive, value) || !place_of(hive, value, &old))
    return false;
  uint32_t ref = kNone;
  // New storage is taken before the old is given up, so a failure leaves the value intact. It also
  // means that both must fit in the hive at the same time.
  if (length > 0 && !alloc_data(hive, value, length, &ref))
    return false;
  free_value_data(hive, value);
  // The value's own cell is none of its data cells (hive_check), so it outlives their freeing.
  uint8_t *vk = value_node(hive, value);
  if (!vk)
    return false;
  // The length is stored without the inline bit, so after a resize even four bytes lie in a cell
  // of their own. A length of 0 gets the kNone reference. The new storage holds zeros until
  // put_data fills it.
  put_le32(vk + kVkDataLength, length);
  put_le32(vk + kVkData, ref);
  mark(hive);
  return true;
}

bool delete_all_values(hive_image *hive, uint32_t key) {
  std::vector<uint32_t> values;
  if (!read_values(hive, key, &values))
    return false;
  uint8_t *nk = key_node(hive, key);
  // The list's cell is noted while the key still names it.
  uint32_t list = values.empty() ? 0 : ref_to_cell(hive, le32(nk + kNkValues));
  for (uint32_t v : values)
    free_value(hive, v);
  if (list)
    release_cell(hive, list);
  nk = key_node(hive, key);
  put_le32(nk + kNkValues, kNone);
  put_le32(nk + kNkValueCount, 0);
  mark(hive);
  return true;
}

bool delete_value(hive_image *hive, uint32_t key, const char *name) {
  std::vector<uint32_t> values;
  if (!read_values(hive, key, &values))
    return false;
  auto it = std::find_if(values.begin(), values.end(),
                         [&](uint32_t v) { return value_matches(value_node(hive, v), name); });
  if (it == values.end())
    return false;
  uint32_t victim = *it;
  values.erase(it);
  uint8_t *nk = key_node(hive, key);
  uint32_t old_list = ref_to_cell(hive, le32(nk + kNkValues));
  uint32_t new_list = 0;
  // The shorter list is built in a new cell before anything is freed, so lack of room leaves the
  // key unchanged. Removing the last value needs no list, and the key then gets kNone and a count
  // of 0.
  if (!values.empty()) {
    new_list = hive_alloc_cell(hive, old_list, static_cast<uint32_t>(values.size() * 4));
    if (!new_list)
      return false;
    for (size_t i = 0; i < values.size(); ++i)
      put_le32(hive->image + new_list + 4 + 4 * i, cell_to_ref(values[i]));
  }
  free_value(hive, victim);
  release_cell(hive, old_list);
  nk = key_node(hive, key);
  put_le32(nk + kNkValues, new_list ? cell_to_ref(new_list) : kNone);
  put_le32(nk + kNkValueCount, static_cast<uint32_t>(values.size()));
  mark(hive);
  return true;
}

uint32_t add_key(hive_image *hive, uint32_t parent, const char *name) {
  std::string n = name ? name : "";
  // A backslash separates path elements, so it is not allowed inside a name; the length limit
  // matches the one in hive_lookup.
  if (!key_node(hive, parent) || n.empty() || n.size() > 255 || n.find('\\') != std::string::npos)
    return 0;
  bool damaged = false;
  // A name that differs only in ASCII case counts as present. Unreadable lists stop the addition
  // as well.
  if (find_subkey(hive, parent, n, &damaged) || damaged)
    return 0;
  std::vector<Leaf> leaves;
  uint32_t ri = 0;
  if (!read_subkeys(hive, parent, &leaves, &ri))
    return 0;
  // Sorted place, found before anything changes: the leaf in which the name sorts, before the
  // first greater name.
  std::u16string wide(n.begin(), n.end());
  auto greater = [&](uint32_t k) { return compare_names(wide, key_name(key_node(hive, k))) < 0; };
  size_t li = 0;
  if (!leaves.empty()) {
    // The last leaf is the default, for a name that sorts after all others. With leaves ending in
    // F and M, adding G picks the second, and adding Z also picks the second, at its end.
    li = leaves.size() - 1;
    for (size_t i = 0; i < leaves.size(); ++i)
      if (!leaves[i].keys.empty() && greater(leaves[i].keys.back())) {
        li = i;
        break;
      }
  }
  // A copy: the old leaf stays linked and unchanged until the new one has been written.
  Leaf target = leaves.empty() ? Leaf{0, {}, {}} : leaves[li];
  size_t pos = std::find_if(target.keys.begin(), target.keys.end(), greater) - target.keys.begin();
  // Reads the second signature letter, past the size word and the "l", so the new leaf keeps the
  // old one's form. A first subkey starts an lf list.
  char like = leaves.empty() ? 'f' : static_cast<char>(hive->image[target.cell + 5]);
  uint32_t cell = hive_alloc_cell(hive, parent, kNkName + static_cast<uint32_t>(n.size()));
  if (!cell)
    return 0;
  target.keys.insert(target.keys.begin() + static_cast<std::ptrdiff_t>(pos), cell);
  target.hashes.insert(target.hashes.begin() + static_cast<std::ptrdiff_t>(pos),
                       like == 'i' ? 0 : leaf_hash(like, n));
  uint32_t leaf =
      write_leaf(hive, leaves.empty() ? parent : target.cell, like, target.keys, target.hashes);
  if (!leaf) {
    // The new key cell is not linked anywhere yet, so releasing it is all the undoing needed.
    release_cell(hive, cell);
    return 0;
  }
  // Cells never move and allocation takes only free ones: the parent is where it was.
  uint8_t *pk = key_node(hive, parent);
  uint8_t *nk = hive->image + cell + 4;
  nk[0] = 'n';
  nk[1] = 'k';
  put_le16(nk + kNkFlags, kKeyCompName);
  std::memcpy(nk + 4, pk + 4, 8); // the parent's last write time
  put_le32(nk + kNkParent, cell_to_ref(parent));
  put_le32(nk + kNkSubkeys, kNone);
  put_le32(nk + 0x20, kNone);
  put_le32(nk + kNkValues, kNone);
  put_le32(nk + kNkSecurity, le32(pk + kNkSecurity));
  put_le32(nk + kNkClass, kNone);
  put_le16(nk + kNkNameLength, static_cast<uint16_t>(n.size()));
  std::memcpy(nk + kNkName, n.data(), n.size());
  // The security descriptor gains a user.
  if (uint8_t *sk = cell_data(hive, ref_to_cell(hive, le32(pk + kNkSecurity)), 0x10))
    put_le32(sk + 0x0C, le32(sk + 0x0C) + 1);
  // Under an index root just the entry for this leaf changes; it lies after the size word and the
  // 4-byte list header. Otherwise the key itself names the leaf.
  if (ri)
    put_le32(hive->image + ri + 4 + 4 + 4 * li, cell_to_ref(leaf));
  else
    put_le32(pk + kNkSubkeys, cell_to_ref(leaf));
  // The old leaf is released only now that nothing refers to it.
  if (!leaves.empty())
    release_cell(hive, target.cell);
  put_le32(pk + kNkSubkeyCount, le32(pk + kNkSubkeyCount) + 1);
  // Longest subkey name, in bytes as Windows keeps it (UTF-16 units x 2).
  uint32_t longest = static_cast<uint32_t>(n.size() * 2);
  if (le32(pk + 0x34) < longest)
    put_le32(pk + 0x34, longest);
  mark(hive);
  return cell;
}

uint32_t add_value(hive_image *hive, uint32_t key, const char *name, uint32_t type) {
  std::vector<uint32_t> values;
  // An existing value of the same name is not replaced; the result is then 0.
  if (!read_values(hive, key, &values) || !name || hive_find_value(hive, key, name))
    return 0;
  std::string n = std::string(name) == "@" ? "" : name;
  if (n.size() > 255)
    return 0;
  uint32_t v = hive_alloc_cell(hive, key, kVkName + static_cast<uint32_t>(n.size()));
  if (!v)
    return 0;
  uint8_t *nk = key_node(hive, key);
  uint32_t old_list = values.empty() ? 0 : ref_to_cell(hive, le32(nk + kNkValues));
  // The list is copied to a larger cell and the old one freed later, so until both allocations
  // succeed the key is unchanged.
  uint32_t list = hive_alloc_cell(hive, old_list ? old_list : key,
                                  static_cast<uint32_t>((values.size() + 1) * 4));
  if (!list) {
    release_cell(hive, v);
    return 0;
  }
  uint8_t *vk = hive->image + v + 4;
  vk[0] = 'v';
  vk[1] = 'k';
  put_le16(vk + kVkNameLength, static_cast<uint16_t>(n.size()));
  // Types 4 and 5 start as four inline zero bytes, so they can be given a number without taking a
  // cell. Other types start empty.
  put_le32(vk + kVkDataLength, (type == 4 || type == 5) ? (kInline | 4) : 0);
  put_le32(vk + kVkData, 0);
  put_le32(vk + kVkType, type);
  // Marks the name as stored one byte per character, which is how value_name reads it.
  put_le16(vk + kVkFlags, 1);
  std::memcpy(vk + kVkName, n.data(), n.size());
  values.push_back(v);
  for (size_t i = 0; i < values.size(); ++i)
    put_le32(hive->image + list + 4 + 4 * i, cell_to_ref(values[i]));
  if (old_list)
    release_cell(hive, old_list);
  nk = key_node(hive, key);
  put_le32(nk + kNkValues, cell_to_ref(list));
  put_le32(nk + kNkValueCount, static_cast<uint32_t>(values.size()));
  // Raises the key's record of its longest value name, counted as two bytes per character.
  // Deleting a value does not lower it.
  if (le32(nk + 0x38) < n.size() * 2)
    put_le32(nk + 0x38, static_cast<uint32_t>(n.size() * 2));
  mark(hive);
  return v;
}

// Removes an empty key from its parent. Subkeys and values must be gone already, or their cells
// would be left with nothing naming them; delete_tree sees to that.
bool unlink_key(hive_image *hive, uint32_t key) {
  uint8_t *nk = key_node(hive, key);
  if (!nk || le32(nk + kNkSubkeyCount) != 0 || le32(nk + kNkValueCount) != 0 ||
      is_root(hive, key, nk))
    return false;
  uint32_t parent = ref_to_cell(hive, le32(nk + kNkParent));
  std::vector<Leaf> leaves;
  uint32_t ri = 0;
  if (!read_subkeys(hive, parent, &leaves, &ri))
    return false;
  // After the loop `li` and `pos` name the leaf and the entry. The key is found by its cell and
  // not by its name.
  size_t li = 0, pos = 0;
  for (; li < leaves.size(); ++li) {
    pos = std::find(leaves[li].keys.begin(), leaves[li].keys.end(), key) - leaves[li].keys.begin();
    if (pos < leaves[li].keys.size())
      break;
  }
  if (li == leaves.size())
    return false;
  // The entry leaves its list in place, so removing a key never needs a free cell.
  uint8_t *leaf = hive->image + leaves[li].cell + 4;
  uint32_t step = leaf[1] == 'i' ? 4 : 8;
  uint32_t count = le16(leaf + 2);
  // Closes the gap, then clears the freed last slot. With three 8-byte entries and pos 1, eight
  // bytes move from offset 20 to 12 and offset 20 is zeroed.
  std::memmove(leaf + 4 + step * pos, leaf + 4 + step * (pos + 1), step * (count - pos - 1));
  std::memset(leaf + 4 + step * (count - 1), 0, step);
  put_le16(leaf + 2, static_cast<uint16_t>(count - 1));
  uint8_t *pk = key_node(hive, parent);
  if (count == 1) {
    // The emptied leaf goes; under an index root it leaves the root, and an empty root goes too.
    release_cell(hive, leaves[li].cell);
    uint32_t roots = ri ? le16(hive->image + ri + 4 + 2) : 0;
    if (ri && roots > 1) {
      // The index root's entries start at +8, after the size word and list header; the same
      // closing of the gap is done there with 4-byte entries.
      std::memmove(hive->image + ri + 8 + 4 * li, hive->image + ri + 8 + 4 * (li + 1),
                   4 * (roots - li - 1));
      put_le16(hive->image + ri + 4 + 2, static_cast<uint16_t>(roots - 1));
    } else {
      if (ri)
        release_cell(hive, ri);
      put_le32(pk + kNkSubkeys, kNone);
    }
  }
  // The class cell belongs to this key alone and must go before the record that names it is wiped.
  if (le16(nk + kNkClassLength) != 0)
    release_cell(hive, ref_to_cell(hive, le32(nk + kNkClass)));
  uint8_t *sk = cell_data(hive, ref_to_cell(hive, le32(nk + kNkSecurity)), 0x10);
  // The security cell is shared between keys, so its use count goes down and the cell stays. The
  // count is not taken below 1.
  if (sk && le32(sk + 0x0C) > 1)
    put_le32(sk + 0x0C, le32(sk + 0x0C) - 1);
  // Last use of the key's record: everything read through `nk` has to come before this line.
  release_cell(hive, key);
  put_le32(pk + kNkSubkeyCount, le32(pk + kNkSubkeyCount) - 1);
  mark(hive);
  return true;
}

// Deletes a key with everything under it. Nothing in it allocates and the check bounds the
// depth, so in a whole hive every step succeeds.
bool delete_tree(hive_image *hive, uint32_t key, uint32_t depth) {
  // The child cells are copied out first, because each deletion edits the parent's lists. Children
  // go before their parent, and the values before unlink_key, which insists on an empty key.
  std::vector<uint32_t> keys;
  if (depth > kMaxKeyDepth || !flat_subkeys(hive, key, &keys))
    return false;
  for (uint32_t k : keys)
    if (!delete_tree(hive, k, depth + 1))
      return false;
  return delete_all_values(hive, key) && unlink_key(hive, key);
}

// Whether `cell` is a key (or, with `value`, a value) reached from the root of a whole hive: for
// the calls that take a cell from their caller. Runs the whole check.
bool reached(hive_image *hive, uint32_t cell, bool value) {
  if (!hive)
    return false;
  // A remembered check is not enough here, since the role of each cell is known only inside a run.
  // Calls by cell therefore cost a full walk each time, while calls by path can reuse the flag
  // through whole().
  StructureCheck check(hive);
  if (!check.run())
    return false;
  hive->flags |= kHiveChecked;
  return value ? check.is_value(cell) : check.is_key(cell);
}

} // namespace

extern "C" {

void hive_free_value_data(hive_image *hive, uint32_t value) {
  if (!reached(hive, value, true))
    return;
  free_value_data(hive, value);
  hive->flags &= ~kHiveChecked; // the value still names the freed cells
}

// Keeps the remembered check: the value gets valid new storage, zero-filled, and its old contents
// are not carried over.
int hive_resize_value_data(hive_image *hive, uint32_t value, uint32_t length) {
  return reached(hive, value, true) && resize_value_data(hive, value, length) ? 1 : 0;
}

void hive_free_value(hive_image *hive, uint32_t value) {
  if (!reached(hive, value, true))
    return;
  free_value(hive, value);
  hive->flags &= ~kHiveChecked; // its key still lists it
}

int hive_delete_all_values(hive_image *hive, uint32_t key) {
  return reached(hive, key, false) && delete_all_values(hive, key) ? 1 : 0;
}

int hive_delete_value(hive_image *hive, uint32_t key, const char *name) {
  return reached(hive, key, false) && delete_value(hive, key, name) ? 1 : 0;
}

// A null `name` deletes all values of the key; otherwise just the named one goes.
int hive_delete_values(hive_image *hive, const char *path, const char *name) {
  uint32_t key = whole(hive) ? hive_lookup(hive, 0, path, 0, 0) : 0;
  if (!key)
    return 0;
  return (name ? delete_value(hive, key, name) : delete_all_values(hive, key)) ? 1 : 0;
}

uint32_t hive_add_key(hive_image *hive, uint32_t parent, const char *name) {
  return reached(hive, parent, false) ? add_key(hive, parent, name) : 0;
}

uint32_t hive_create_key(hive_image *hive, const char *path, const char *name) {
  // A path is followed from the root, so the key it finds is known to be in the tree and whole()
  // is enough; the calls that take a cell use reached() instead.
  uint32_t parent = whole(hive) ? hive_lookup(hive, 0, path, 0, 0) : 0;
  return parent ? add_key(hive, parent, name) : 0;
}

uint32_t hive_add_value(hive_image *hive, uint32_t key, const char *name, uint32_t type) {
  return reached(hive, key, false) ? add_value(hive, key, name, type) : 0;
}

uint32_t hive_create_value(hive_image *hive, const char *path, const char *name, uint32_t type) {
  uint32_t key = whole(hive) ? hive_lookup(hive, 0, path, 0, 0) : 0;
  return key ? add_value(hive, key, name, type) : 0;
}

int hive_unlink_key(hive_image *hive, uint32_t key) {
  return reached(hive, key, false) && unlink_key(hive, key) ? 1 : 0;
}

int hive_delete_key_tree(hive_image *hive, uint32_t key) {
  uint8_t *nk = reached(hive, key, false) ? key_node(hive, key) : nullptr;
  // The root is refused before anything is deleted. unlink_key would refuse it too, but only after
  // its contents were gone.
  if (!nk || is_root(hive, key, nk))
    return 0;
  return delete_tree(hive, key, 0) ? 1 : 0;
}

int hive_delete_key(hive_image *hive, const char *path, const char *name) {
  uint32_t parent = whole(hive) ? hive_lookup(hive, 0, path, 0, 0) : 0;
  bool damaged = false;
  // The key is a child taken from a parent's list, and in a whole hive that cannot be the root.
  uint32_t key = parent && name ? find_subkey(hive, parent, name, &damaged) : 0;
  if (!key)
    return 0;
  return delete_tree(hive, key, 0) ? 1 : 0;
}

// Builds the path from the key up to the root by putting each name in front. The root's own name
// is left out, so the root gives an empty path.
int hive_key_path(hive_image *hive, uint32_t key, char *out, uint32_t capacity) {
  if (!out || capacity == 0)
    return 0;
  uint32_t limit = std::min<uint32_t>(capacity, 2048);
  std::string path;
  bool cut = false;
  // The depth limit ends the climb if the parent references form a loop.
  for (int depth = 0; depth < 512; ++depth) {
    uint8_t *nk = key_node(hive, key);
    if (!nk)
      return 0;
    if (is_root(hive, key, nk))
      break;
    std::string part = "\\" + to_utf8(key_name(nk));
    // The 6 is room for the mark "(...)" and the final zero. When the next name would not fit, the
    // leading part is dropped and the mark stands for it, so the end nearest the key is kept.
    if (part.size() + path.size() + 6 >= limit) {
      cut = true;
      break;
    }
    path = part + path;
    key = ref_to_cell(hive, le32(nk + kNkParent));
  }
  copy_name(cut ? "(...)" + path : path, out, limit);
  return 1;
}

// Value number `n`, counted from 1, with its data as printable text. The text is cut to
// `text_capacity`, while `*length` gives the size of the stored data.
int hive_enum_value_text(hive_image *hive, const char *path, uint32_t n, char *name,
                         uint32_t name_capacity, uint32_t *type, uint32_t *length, char *text,
                         uint32_t text_capacity) {
  uint32_t key = hive_lookup(hive, 0, path, 0, 0);
  std::vector<uint32_t> values;
  if (!key || n == 0 || !read_values(hive, key, &values) || n > values.size())
    return 0;
  uint32_t v = values[n - 1];
  std::string nm = to_utf8(value_name(value_node(hive, v)));
  copy_name(nm.empty() ? "@" : nm, name, name_capacity);
  if (type)
    *type = hive_value_type(hive, v);
  if (length)
    *length = hive_value_length(hive, v);
  copy_name(value_text(hive, v), text, text_capacity);
  return 1;
}

int hive_key_counts(hive_image *hive, const char *path, uint32_t *subkeys, uint32_t *values) {
  // A failed lookup gives 0, which key_node turns into null, so one test covers both cases.
  uint8_t *nk = key_node(hive, hive_lookup(hive, 0, path, 0, 0));
  if (!nk)
    return 0;
  if (subkeys)
    *subkeys = le32(nk + kNkSubkeyCount);
  if (values)
    *values = le32(nk + kNkValueCount);
  return 1;
}

// Offset of the data from the start of the image, for a caller that patches it there. 0 means that
// the value is missing or that its data does not lie in one piece.
uint32_t hive_value_data_offset(hive_image *hive, const char *path, const char *name) {
  uint32_t key = hive_lookup(hive, 0, path, 0, 0);
  uint32_t v = key ? hive_find_value(hive, key, name) : 0;
  uint8_t *d = v ? hive_value_data(hive, v) : nullptr;
  return d ? static_cast<uint32_t>(d - hive->image) : 0;
}

int hive_set_flag_string(hive_image *hive, const char *path, const char *name, int flag) {
  if (!whole(hive))
    return 0;
  uint32_t key = hive_lookup(hive, 0, path, 0, 0);
  uint32_t v = key ? hive_find_value(hive, key, name) : 0;
  uint8_t *vk = value_node(hive, v);
  if (!vk || le32(vk + kVkType) != kRegSz)
    return 0;
  uint32_t len = le32(vk + kVkDataLength) & ~kInline;
  // Only a string of one character is accepted, with or without its terminator: 2 or 4 bytes.
  if (len != 2 && len != 4)
    return 0;
  // One character and its terminator fit the inline field.
  if (!(le32(vk + kVkDataLength) & kInline))
    free_value_data(hive, v);
  // UTF-16 little-endian digit and terminator: a set flag gives 31 00 00 00. It always goes
  // inline, so the call needs no free cell and cannot run out of room.
  const uint8_t text[4] = {static_cast<uint8_t>(flag ? '1' : '0'), 0, 0, 0};
  put_le32(vk + kVkDataLength, kInline | 4);
  std::memcpy(vk + kVkData, text, 4);
  mark(hive);
  return 1;
}

int hive_add_bin(hive_image *hive) {
  // A new bin can only follow directly on the last one, so the bins must fill the image exactly,
  // and the buffer must have 4096 bytes to spare.
  if (!hive || hive->root == 0 || (hive->flags & kHiveReadOnly) || hive->bins_end != hive->length ||
      hive->capacity - hive->length < 4096)
    return 0;
  uint8_t *b = hive->image + hive->length;
  std::memset(b, 0, 4096);
  std::memcpy(b, "hbin", 4);
  put_le32(b + 4, hive->length - kHiveBaseBlockSize);
  put_le32(b + 8, 4096);
  // One free cell covers the rest of the bin, 4096 - 32 = 4064 bytes; the positive size marks it
  // as free.
  put_le32(b + kBinHeader, 4096 - kBinHeader);
  hive->length += 4096;
  hive->bins_end = hive->length;
  ++hive->hbin_count;
  // The base block's bins length has to grow too, or the next structure check would find it
  // different from bins_end. It is covered by the checksum, which is renewed after it.
  put_le32(hive->image + 0x28, hive->length - kHiveBaseBlockSize);
  hive_update_checksum(hive->image, hive->length);
  mark(hive);
  return 1;
}

int hive_put_value_data(hive_image *hive, uint32_t value, const uint8_t *data) {
  if (!data || !reached(hive, value, true))
    return 0;
  // `data` starts with its own length as a 4-byte little-endian number, and the bytes to store
  // follow it.
  uint32_t len = le32(data);
  if (!store_value_data(hive, value, data + 4, len))
    return 0;
  mark(hive);
  return 1;
}

// Widens each byte to a unit with a zero high byte. `out` needs 2 * length bytes, and no
// terminator is written beyond what `text` itself holds.
void ascii_to_utf16(const char *text, uint32_t length, uint8_t *out) {
  for (uint32_t i = 0; i < length; ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = 0;
  }
}

uint32_t utf16_to_ascii(const uint8_t *utf16, uint32_t units, char *out, uint32_t capacity) {
  if (!out || capacity == 0)
    return 0;
  uint32_t n = 0;
  // Converts up to `units` units and keeps one byte free for the zero. It does not stop at a zero
  // unit; the result is the number of characters written before the terminator.
  for (; n < units && n + 1 < capacity; ++n) {
    uint16_t u = le16(utf16 + 2 * n);
    out[n] = u < 0x80 ? static_cast<char>(u) : '?';
  }
  out[n] = '\0';
  return n;
}

char *utf16_narrow(uint8_t *utf16, uint32_t capacity) {
  uint32_t n = 0;
  // Converts in place: unit n is read from 2n and written at n, so writing never overtakes
  // reading. It stops at a zero unit or when no full unit is left in `capacity` bytes.
  for (; 2 * n + 1 < capacity; ++n) {
    uint16_t u = le16(utf16 + 2 * n);
    if (u == 0)
      break;
    utf16[n] = static_cast<uint8_t>(u < 0x80 ? u : '?');
  }
  if (n < capacity)
    utf16[n] = 0;
  return reinterpret_cast<char *>(utf16);
}

// Returns `end` when the pattern is not found, when it is empty and when it is longer than the
// range, so callers have one value to test.
const uint8_t *mem_find(const uint8_t *begin, const uint8_t *end, const uint8_t *pattern,
                        uint32_t pattern_length) {
  if (pattern_length == 0 || static_cast<size_t>(end - begin) < pattern_length)
    return end;
  const uint8_t *hit = std::search(begin, end, pattern, pattern + pattern_length);
  return hit;
}

char *lib_strdup(const char *text) {
  size_t n = std::strlen(text);
  // The allocator is given an int, so the length plus its terminator has to fit in one.
  if (n >= 0x7FFFFFFF)
    return nullptr;
  auto *copy = static_cast<char *>(ntfs_malloc(static_cast<int>(n + 1)));
  if (copy)
    std::memcpy(copy, text, n + 1);
  return copy;
}

} // extern "C"
