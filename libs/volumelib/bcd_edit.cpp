// BCD store edits: device element moves, loader paths, default entry, identity replacement.
#include "libs/volumelib/bcd_edit.h"
#include "platform/bytes.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/volume_entries.h"
#include "libs/volumelib/volume_host.h"

namespace {

using plat::le32;
using plat::le64;
using plat::put_le32;
using plat::put_le64;

// Edits BCD stores: it moves device elements to new disk and partition identities, switches loader
// paths, picks the default entry and replaces raw identities throughout a store. Functions that
// edit by path load the store, change it in memory and write it back, while those given an image
// write no file themselves. Element edits go through walk, which hands each key to a callback that
// reads the value, compares bytes at fixed offsets and writes the value back at its old length.
// Default-entry work instead follows the boot manager's display order and looks up the partition
// identity of each listed object.
constexpr const char *kBootManager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr uint32_t kElementBuffer = 10001;
// Byte offsets inside a device element. The 16 bytes at kPart hold a partition GUID, or a 64-bit
// byte offset in their first half; kDisk holds a disk GUID or a 32-bit signature. The nested pair
// is the same layout 52 bytes further on: 32 + 52 = 84 and 56 + 52 = 108.
constexpr uint32_t kPart = 32, kStyle = 48, kDisk = 56, kNestedPart = 84, kNestedDisk = 108;
const uint8_t kZero[16] = {};

bool same16(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 16) == 0; }
bool zero16(const uint8_t *a) { return same16(a, kZero); }

bool is_device_type(const std::string &n) {
  return n == "11000001" || n == "21000001" || n == "31000003";
}

// An object GUID text as stores write it, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}". Only such
// texts are put into key paths, so a damaged store cannot steer a lookup elsewhere.
bool guid_text(const std::string &s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}')
    return false;
  // Position 0 and 37 are the braces. The dashes at 9, 14, 19 and 24 leave groups of 8, 4, 4, 4
  // and 12 hex digits.
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    char c = s[i];
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// Doubles each backslash so that one inside a key name is not taken for a path separator: a\b
// becomes a\\b.
std::string escape(const std::string &name) {
  std::string out;
  for (char c : name) {
    out.push_back(c);
    if (c == '\\')
      out.push_back('\\');
  }
  return out;
}

// One "Element" value read whole into a buffer.
struct Element {
  std::vector<uint8_t> data;
  uint32_t type = 0;
  uint32_t length = 0;
};

bool read_element(hive_image *h, const std::string &key, Element *e) {
  // The buffer has its full zeroed size whatever the value's length, so the fixed offsets, which
  // end at 108 + 16 = 124, stay inside it. Callers must still test length to know whether those
  // bytes came from the store.
  e->data.assign(kElementBuffer, 0);
  return hive_get_value(h, key.c_str(), "Element", e->data.data(), kElementBuffer, nullptr,
                        &e->type, &e->length) != 0;
}

// Reads a value of any size.
bool read_whole_value(hive_image *h, const std::string &key, const char *name,
                      std::vector<uint8_t> *out) {
  uint32_t length = 0, type = 0;
  // This first call passes no buffer and only asks for the length. If it fails, length stays 0 and
  // the second call decides the result.
  hive_get_value(h, key.c_str(), name, nullptr, 0, nullptr, &type, &length);
  // Two extra zero bytes end a UTF-16 text that was stored without a terminator. They also make
  // out->size() two larger than the value, so it must not be used as the length when writing back.
  out->assign(length + 2, 0);
  return hive_get_value(h, key.c_str(), name, out->data(), length, nullptr, &type, &length) != 0;
}

bool write_element(hive_image *h, const std::string &key, const Element &e) {
  return hive_set_value(h, key.c_str(), "Element", e.type, e.data.data(), e.length) != 0;
}

// Visits every key of the store once, depth first: `visit(path of the key, its name)`.
void walk(hive_image *h,
          const std::function<void(const std::string &, const std::string &)> &visit) {
  // Paths wait on an explicit stack, so a deeply nested store cannot exhaust the call stack. Each
  // path ends in a backslash, ready for a child name to be appended.
  std::vector<std::string> stack{"\\"};
  std::set<uint32_t> seen;
  while (!stack.empty()) {
    std::string current = stack.back();
    stack.pop_back();
    char name[512];
    uint32_t name_length = 0, subkeys = 0, values = 0;
    for (uint32_t n = 1;
         hive_enum_key(h, current.c_str(), n, name, sizeof name, &name_length, &subkeys, &values);
         ++n) {
      std::string child = current + escape(name) + "\\";
      // Keys are remembered by cell, not by path, so a subkey list that leads back to an ancestor
      // ends too instead of producing ever longer paths.
      uint32_t cell = hive_lookup(h, 0, child.c_str(), 0, 0);
      if (!cell || !seen.insert(cell).second)
        continue; // a damaged list naming a key twice is walked once
      // The callback runs in the middle of its parent's enumeration by index. Callbacks may change
      // values, but adding or removing keys would shift the index and make the walk skip or repeat
      // some.
      visit(child, name);
      stack.push_back(child);
    }
  }
}

// The GUID texts of the boot manager's display order.
std::vector<std::string> display_order(hive_image *h) {
  std::vector<std::string> out;
  std::vector<uint8_t> d;
  std::string key = std::string("\\Objects\\") + kBootManager + "\\Elements\\24000001\\";
  if (!read_whole_value(h, key, "Element", &d))
    return out;
  std::string cur;
  // The value is a run of UTF-16 strings, each ended by a zero unit. Empty strings are dropped,
  // which absorbs the closing zero and the two bytes read_whole_value adds.
  for (size_t i = 0; i + 1 < d.size(); i += 2) {
    uint16_t u = static_cast<uint16_t>(d[i] | d[i + 1] << 8);
    if (u == 0) {
      if (!cur.empty())
        out.push_back(cur);
      cur.clear();
    } else {
      // Characters outside ASCII become '?', which guid_text later refuses, so such an entry is
      // passed over and not looked up under a mangled name.
      cur.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    }
  }
  if (!cur.empty())
    out.push_back(cur);
  return out;
}

std::string app_device_key(const std::string &guid) {
  return "\\Objects\\" + guid + "\\Elements\\11000001\\";
}

// The 16 bytes at 32 of an object's application device.
bool app_partition(hive_image *h, const std::string &guid, uint8_t *out) {
  Element e;
  // The text is checked before it becomes part of a key path. The value must reach byte 48, the
  // end of the partition field; on failure out is left as it was.
  if (!guid_text(guid) || !read_element(h, app_device_key(guid), &e) || e.length < kPart + 16)
    return false;
  std::memcpy(out, e.data.data() + kPart, 16);
  return true;
}

// Writes the GUID text as the boot manager's default. The length counts characters: 38 for a GUID,
// 39 with its terminator. The image-based caller leaves the terminator out and the file-based one
// includes it.
int set_default(hive_image *h, const std::string &guid, bool with_terminator) {
  std::string key = std::string("\\Objects\\") + kBootManager + "\\Elements\\23000003\\";
  std::string text = guid;
  uint32_t length = static_cast<uint32_t>(text.size() + (with_terminator ? 1 : 0));
  return hive_set_value(h, key.c_str(), "Element", kRegSz, text.c_str(), length);
}

// Loads and opens a store for an edit; `edit` answers whether to write it back.
int edit_store(void *handle, uint64_t start, const char *path,
               const std::function<bool(hive_image *)> &edit) {
  // Callers whose edit returns true have the store written back even when no element matched.
  return hive_file_edit(handle, start, path, true, [&](hive_image *h) { return edit(h) ? 1 : 0; });
}

// Replaces every occurrence of `from` by `to` in [begin, end); the count.
uint32_t replace_all(uint8_t *begin, uint8_t *end, const uint8_t *from, const uint8_t *to) {
  uint32_t count = 0;
  // mem_find returns end when nothing is left. The search resumes 16 bytes after a hit, so bytes
  // just written are not examined again and the loop ends even if `to` equals `from`.
  for (const uint8_t *at = mem_find(begin, end, from, 16); at != end;
       at = mem_find(at + 16, end, from, 16)) {
    // Recomputing the address from begin gives a writable pointer, since at points to const.
    std::memcpy(begin + (at - begin), to, 16);
    ++count;
  }
  return count;
}

// Replaces identity pairs in a whole store file; `skip` decides which pairs are left out.
// The count, or -1 when the store cannot be loaded or written.
int64_t replace_in_file(void *handle, uint64_t start, const char *path,
                        const std::vector<std::pair<const uint8_t *, const uint8_t *>> &pairs,
                        bool skip_equal) {
  uint32_t size = 0;
  uint8_t *image = hive_file_load_for_edit(handle, start, path, &size);
  if (!image)
    return -1;
  uint32_t count = 0;
  // Pairs are applied one after another to the same image, so a later pair also sees what an
  // earlier one wrote: with A to B followed by B to C, every A ends up as C.
  for (const auto &[from, to] : pairs) {
    // An all-zero `from` would match ordinary zero filling all over the hive, so it is left out in
    // every case. With skip_equal a zero or unchanged target is left out as well; without it, a
    // zero identity may be written.
    if (!from || !to || zero16(from) || (skip_equal && (zero16(to) || same16(from, to))))
      continue;
    count += replace_all(image, image + size, from, to);
  }
  // The file is written even when the count is 0, so a return of 0 still means that loading and
  // writing worked.
  if (!hive_file_write_back(path, image, size))
    return -1;
  return count;
}

} // namespace

extern "C" {

int bcd_change_device(void *handle, uint64_t start, const char *path, uint32_t old_signature,
                      uint64_t old_offset, uint32_t new_signature, uint64_t new_offset) {
  // All-ones arguments mean there is nothing to move, which counts as success. The offsets are
  // 64-bit, so they are compared with 0x00000000FFFFFFFF and not with a 64-bit all-ones value. A
  // handle of -1 skips this shortcut.
  if (handle != reinterpret_cast<void *>(-1) && old_signature == 0xFFFFFFFF &&
      new_signature == 0xFFFFFFFF && old_offset == 0xFFFFFFFF && new_offset == 0xFFFFFFFF)
    return 1;
  return edit_store(handle, start, path, [&](hive_image *h) {
    walk(h, [&](const std::string &key, const std::string &name) {
      Element e;
      if (!is_device_type(name) || !read_element(h, key, &e))
        return;
      uint8_t *d = e.data.data();
      uint32_t part = 0, disk = 0;
      // The new signature is accepted as well as the old one, so an element whose disk was already
      // changed still gets its offset moved, and running the edit twice does no harm. The outer
      // layout is tried first, the nested one only when the outer does not match.
      if (e.length >= kDisk + 4 &&
          (le32(d + kDisk) == old_signature || le32(d + kDisk) == new_signature)) {
        part = kPart;
        disk = kDisk;
      } else if (e.length >= kNestedDisk + 4 && (le32(d + kNestedDisk) == old_signature ||
                                                 le32(d + kNestedDisk) == new_signature)) {
        part = kNestedPart;
        disk = kNestedDisk;
      } else {
        return;
      }
      // Only the partition that moved gets the new offset, while the signature is set for every
      // matching element. With old offset 1048576, an element at 105906176 keeps its offset but
      // still points to the new disk.
      if (le64(d + part) == old_offset)
        put_le64(d + part, new_offset);
      put_le32(d + disk, new_signature);
      write_element(h, key, e);
    });
    return true;
  });
}

uint32_t hive_replace_guid_pairs(void *handle, uint64_t start, const char *path,
                                 const uint8_t *old_a, const uint8_t *old_b, const uint8_t *new_a,
                                 const uint8_t *new_b) {
  // Here zero identities are allowed one by one, since skip_equal is off below; only a call in
  // which all four are zero is dropped.
  if (!old_a || !old_b || !new_a || !new_b ||
      (zero16(old_a) && zero16(old_b) && zero16(new_a) && zero16(new_b)))
    return 0;
  int64_t n = replace_in_file(handle, start, path, {{old_a, new_a}, {old_b, new_b}}, false);
  // Failure and "nothing replaced" both come back as 0.
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint32_t bcd_get_display_devices(void *handle, uint64_t start, const char *path, uint8_t *out,
                                 uint32_t capacity) {
  uint32_t size = 0;
  if (!out)
    return 0;
  uint8_t *image = hive_file_load_for_edit(handle, start, path, &size);
  if (!image)
    return 0;
  uint32_t n = 0;
  if (hive_image *h = hive_open(image, size)) {
    // Results are packed in display order: an entry without a readable partition takes no slot.
    // capacity counts 16-byte slots, so out needs 16 * capacity bytes.
    for (const auto &guid : display_order(h))
      if (n < capacity && app_partition(h, guid, out + 16 * n))
        ++n;
    hive_close(h);
  }
  ntfs_free(image);
  return n;
}

// Nothing is returned, and out is written only when the default entry and its partition are both
// found, so the caller must preset it to notice a failure.
void bcd_get_default_device(uint8_t *image, uint32_t length, uint8_t *out) {
  hive_image *h = hive_open(image, length);
  if (!h)
    return;
  std::vector<uint8_t> d;
  std::string key = std::string("\\Objects\\") + kBootManager + "\\Elements\\23000003\\";
  if (read_whole_value(h, key, "Element", &d)) {
    std::string guid = utf16_narrow(d.data(), static_cast<uint32_t>(d.size()));
    uint8_t part[16];
    if (app_partition(h, guid, part))
      std::memcpy(out, part, 16);
  }
  hive_close(h);
}

int bcd_set_default_by_device(uint8_t *image, uint32_t length, const uint8_t *identity) {
  hive_image *h = hive_open(image, length);
  if (!h)
    return 0;
  int result = 0;
  for (const auto &guid : display_order(h)) {
    uint8_t part[16];
    // The first match in display order wins when several entries boot the same partition.
    if (app_partition(h, guid, part) && same16(part, identity)) {
      result = set_default(h, guid, false);
      break;
    }
  }
  hive_close(h);
  return result;
}

int bcd_repair_boot_entries(uint8_t *image, uint32_t length, const uint8_t *old_disk,
                            const uint8_t *old_partition, const uint8_t *new_disk,
                            const uint8_t *new_partition, int mode, int sdi_only) {
  // A zero new identity means there is nothing to repair to, and this is reported as success with
  // the image unchanged.
  if (zero16(new_disk) || zero16(new_partition))
    return 1;
  hive_image *h = hive_open(image, length);
  if (!h)
    return 0;
  if (h->root == 0) {
    hive_close(h);
    return 0;
  }
  static const char *const kEfi[3] = {"\\Windows\\system32\\winload.efi",
                                      "\\Windows\\system32\\winresume.efi",
                                      "\\EFI\\Microsoft\\Boot\\memtest.efi"};
  static const char *const kBios[3] = {"\\Windows\\system32\\winload.exe",
                                       "\\Windows\\system32\\winresume.exe", "\\Boot\\memtest.exe"};
  // Paths at the same index are counterparts. kBcdModeBios turns .efi names into .exe names, and
  // modes other than the two named here do the reverse. For kBcdModeMbrUefi both tables are kEfi,
  // so a matching path only gets the table's spelling.
  const char *const *from = mode == kBcdModeBios || mode == kBcdModeMbrUefi ? kEfi : kBios;
  const char *const *to = mode == kBcdModeBios ? kBios : kEfi;
  walk(h, [&](const std::string &key, const std::string &name) {
    Element e;
    if (name == "12000002") {
      if (!read_element(h, key, &e))
        return;
      char text[260];
      // Half the byte length is the number of UTF-16 units; the cap of 259 leaves room for the
      // terminator in text.
      utf16_to_ascii(e.data.data(), std::min<uint32_t>(e.length / 2, 259), text, sizeof text);
      for (int i = 0; i < 3; ++i)
        if (strcasecmp(text, from[i]) == 0) {
          hive_set_value(h, key.c_str(), "Element", e.type, to[i],
                         static_cast<uint32_t>(std::strlen(to[i]) + 1));
          break;
        }
      return;
    }
    if (!is_device_type(name) || !read_element(h, key, &e))
      return;
    uint8_t *d = e.data.data();
    if (e.length >= kDisk + 16 && (same16(d + kDisk, old_disk) || same16(d + kDisk, new_disk))) {
      // With sdi_only, only 31000003 elements get the new partition; the disk identity below is
      // replaced in all matching elements either way.
      if (same16(d + kPart, old_partition) && (!sdi_only || name == "31000003"))
        std::memcpy(d + kPart, new_partition, 16);
      std::memcpy(d + kDisk, new_disk, 16);
      // Eight bytes are written at 48. For the two modes named here they are 00 00 00 00 01 00 00
      // 00, so the 32-bit field at 52 becomes 1; for the others both halves become 0.
      put_le64(d + kStyle, mode == kBcdModeBios || mode == kBcdModeMbrUefi ? 1ull << 32 : 0);
      write_element(h, key, e);
    } else if (e.length >= kNestedDisk + 16 &&
               (same16(d + kNestedDisk, old_disk) || same16(d + kNestedDisk, new_disk))) {
      // The nested layout follows neither sdi_only nor the style field: its partition is replaced
      // whenever it matches.
      if (same16(d + kNestedPart, old_partition))
        std::memcpy(d + kNestedPart, new_partition, 16);
      std::memcpy(d + kNestedDisk, new_disk, 16);
      write_element(h, key, e);
    }
  });
  hive_close(h);
  return 1;
}

int bcd_set_disk_signature(void *handle, uint64_t start, const char *path, uint32_t signature) {
  if (signature == 0xFFFFFFFF)
    return 1;
  return edit_store(handle, start, path, [&](hive_image *h) {
    walk(h, [&](const std::string &key, const std::string &name) {
      Element e;
      // There is no old signature to match: any nonzero value at kDisk is overwritten, and zero is
      // taken as no signature to replace. 31000003 elements and nested devices are left alone.
      if ((name != "11000001" && name != "21000001") || !read_element(h, key, &e) ||
          e.length < kDisk + 4 || le32(e.data.data() + kDisk) == 0)
        return;
      put_le32(e.data.data() + kDisk, signature);
      write_element(h, key, e);
    });
    return true;
  });
}

int bcd_replace_gpt_partition(void *handle, uint64_t start, const char *path,
                              const uint8_t *old_identity, const uint8_t *new_identity) {
  if (!old_identity || !new_identity)
    return 0;
  return edit_store(handle, start, path, [&](hive_image *h) {
    walk(h, [&](const std::string &key, const std::string &name) {
      // The partition identity can sit in two places: at the start of a Description key's
      // FirmwareVariable value, handled here, and in the application device element, handled
      // below.
      if (strcasecmp(name.c_str(), "Description") == 0) {
        std::vector<uint8_t> d;
        uint32_t type = 0, length = 0;
        if (!read_whole_value(h, key, "FirmwareVariable", &d))
          return;
        // The true length is asked for again because d is two bytes longer than the value; writing
        // d.size() bytes would make the value grow on every edit.
        hive_get_value(h, key.c_str(), "FirmwareVariable", nullptr, 0, nullptr, &type, &length);
        if (length >= 16 && same16(d.data(), old_identity)) {
          std::memcpy(d.data(), new_identity, 16);
          hive_set_value(h, key.c_str(), "FirmwareVariable", kRegBinary, d.data(), length);
        }
        return;
      }
      Element e;
      if (name != "11000001" || !read_element(h, key, &e) || e.length < kPart + 16 ||
          !same16(e.data.data() + kPart, old_identity))
        return;
      // Only the partition field changes; the disk identity at kDisk stays as it was.
      std::memcpy(e.data.data() + kPart, new_identity, 16);
      write_element(h, key, e);
    });
    return true;
  });
}

int bcd_change_device_gpt(void *handle, uint64_t start, const char *path, uint32_t n1, uint32_t n2,
                          uint32_t n3, uint32_t n4, const uint8_t *old_set,
                          const uint8_t *new_set) {
  // The four numbers serve only for this test: all-ones in each means there is nothing to change.
  if (n1 == 0xFFFFFFFF && n2 == 0xFFFFFFFF && n3 == 0xFFFFFFFF && n4 == 0xFFFFFFFF)
    return 1;
  if (!old_set || !new_set)
    return 0;
  return edit_store(handle, start, path, [&](hive_image *h) {
    walk(h, [&](const std::string &key, const std::string &name) {
      Element e;
      if (!is_device_type(name) || !read_element(h, key, &e))
        return;
      uint8_t *d = e.data.data();
      // Each set is 48 bytes: the disk GUID at 0, then two partition GUIDs at 16 and 32. The outer
      // layout is tried before the nested one, and only the first that matches is changed.
      for (auto [part, disk] : {std::pair{kPart, kDisk}, std::pair{kNestedPart, kNestedDisk}}) {
        if (e.length < disk + 16 || (!same16(d + disk, old_set) && !same16(d + disk, new_set)))
          continue;
        std::memcpy(d + disk, new_set, 16);
        // Stopping at the first match matters when identities overlap: a partition just set to a
        // new GUID that equals the second old one would otherwise be replaced again.
        for (int i = 1; i <= 2; ++i)
          if (same16(d + part, old_set + 16 * i)) {
            std::memcpy(d + part, new_set + 16 * i, 16);
            break;
          }
        write_element(h, key, e);
        break;
      }
    });
    return true;
  });
}

int bcd_has_device(void *handle, uint64_t start, uint32_t signature, uint64_t offset,
                   const uint8_t *disk_guid, const uint8_t *partition_guids) {
  const char *path = nullptr;
  bool efi = false;
  // The EFI store is preferred. The other store counts only when bootmgr lies beside it on the
  // volume.
  if (volume_file_exists(handle, start, "C:\\efi\\microsoft\\boot\\BCD")) {
    path = "C:\\efi\\microsoft\\boot\\BCD";
    efi = true;
  } else if (volume_file_exists(handle, start, "C:\\boot\\BCD") &&
             volume_file_exists(handle, start, "C:\\bootmgr")) {
    path = "C:\\boot\\BCD";
  } else {
    return 0;
  }
  // An EFI store is matched by GUIDs, so both pointers are required; the other kind uses signature
  // and offset and ignores them.
  if (efi && (!disk_guid || !partition_guids))
    return 0;
  uint32_t size = 0;
  uint8_t *image = hive_file_load_for_edit(handle, start, path, &size);
  if (!image)
    return 0;
  int found = 0;
  if (hive_image *h = hive_open(image, size)) {
    walk(h, [&](const std::string &key, const std::string &name) {
      Element e;
      // walk cannot be stopped early, so once a match is found the remaining keys are passed over
      // without reading their values.
      if (found || !is_device_type(name) || !read_element(h, key, &e))
        return;
      const uint8_t *d = e.data.data();
      for (auto [part, disk] : {std::pair{kPart, kDisk}, std::pair{kNestedPart, kNestedDisk}}) {
        if (e.length < disk + 16)
          continue;
        // For EFI the disk must match together with either of the two 16-byte partition GUIDs.
        // Otherwise the signature and the partition's byte offset must both match.
        if (efi ? same16(d + disk, disk_guid) &&
                      (same16(d + part, partition_guids) || same16(d + part, partition_guids + 16))
                : le32(d + disk) == signature && le64(d + part) == offset)
          found = 1;
      }
    });
    hive_close(h);
  }
  ntfs_free(image);
  return found;
}

int bcd_find_foreign_display_device(void *handle, uint64_t start, const char *path,
                                    const uint8_t *identities, uint32_t count, uint8_t *out) {
  hive_image *h = hive_load_file(handle, start, path);
  if (!h)
    return 0;
  int found = 0;
  for (const auto &guid : display_order(h)) {
    uint8_t part[16];
    if (!app_partition(h, guid, part))
      continue;
    bool listed = false;
    // With a null list or a count of 0 nothing is listed, so the first entry with a readable
    // partition is reported as foreign.
    for (uint32_t i = 0; i < count && identities && !listed; ++i)
      listed = same16(part, identities + 16 * i);
    if (!listed) {
      if (out)
        std::memcpy(out, part, 16);
      found = 1;
      break;
    }
  }
  hive_free(h);
  return found;
}

int hive_file_replace_ids3(void *handle, uint64_t start, const char *path, const uint8_t *old1,
                           const uint8_t *new1, const uint8_t *old2, const uint8_t *new2,
                           const uint8_t *old3, const uint8_t *new3) {
  // Success means the file was loaded and written, not that an identity was found.
  return replace_in_file(handle, start, path, {{old1, new1}, {old2, new2}, {old3, new3}}, true) < 0
             ? 0
             : 1;
}

int hive_file_replace_ids(void *handle, uint64_t start, const char *path, const uint8_t *olds,
                          const uint32_t *count, const uint8_t *news) {
  if (!olds || !count || !news)
    return 0;
  std::vector<std::pair<const uint8_t *, const uint8_t *>> pairs;
  // olds and news are parallel arrays of 16-byte identities: entry i of one is replaced by entry i
  // of the other.
  for (uint32_t i = 0; i < *count; ++i)
    pairs.push_back({olds + 16 * i, news + 16 * i});
  return replace_in_file(handle, start, path, pairs, true) < 0 ? 0 : 1;
}

namespace {

int set_default_in_file(void *handle, uint64_t start, const char *path,
                        const std::function<bool(const uint8_t *)> &matches) {
  hive_image *h = hive_load_file(handle, start, path);
  if (!h)
    return 0;
  int result = 0;
  for (const auto &guid : display_order(h)) {
    uint8_t part[16];
    if (app_partition(h, guid, part) && matches(part)) {
      result = set_default(h, guid, true);
      break;
    }
  }
  if (result) {
    // The checksum must be renewed after the edit and before the write, or the file would carry
    // the one from before the change.
    hive_update_checksum(h->image, h->length);
    uint64_t size = volume_file_io(path, nullptr, 'T');
    // The size reported for the file decides how much is written. It must fit in the image's
    // capacity, or the write would read past the buffer, and a short write counts as failure.
    result = size != 0 && size <= h->capacity && volume_file_io(path, h->image, 'W') == size;
  }
  hive_free(h);
  return result;
}

} // namespace

int bcd_set_default_by_guid_file(void *handle, uint64_t start, const char *path,
                                 const uint8_t *identity) {
  if (!identity)
    return 0;
  return set_default_in_file(handle, start, path,
                             [&](const uint8_t *part) { return same16(part, identity); });
}

int bcd_set_default_by_offset_file(void *handle, uint64_t start, const char *path,
                                   uint64_t start_sector) {
  // Only the first 8 of the 16 partition bytes are compared, as a byte offset. start_sector is in
  // 512-byte units whatever the disk uses, so sector 2048 matches an offset of 1048576.
  return set_default_in_file(handle, start, path,
                             [&](const uint8_t *part) { return le64(part) == start_sector * 512; });
}

} // extern "C"
