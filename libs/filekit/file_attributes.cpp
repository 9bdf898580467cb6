// File attribute, compression and security exports, and the empty exported class.
#include <linux/fs.h>

#include <cstdlib>
#include <cstring>

#include "libs/filekit/fk_paths.h"
#include "libs/filekit/security_descriptor.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/process.h"

using namespace filekit;

namespace {

// The whole NTFS descriptor, as ntfs-3g exposes it.
constexpr const char *kNtfsAcl = "system.ntfs_acl";

// A missing attribute and an empty one both give nullopt, so callers take a present value as the
// sign to use their NTFS branch.
std::optional<Bytes> ntfs_descriptor(const stdfs::path &host) {
  auto value = plat::get_xattr(host, kNtfsAcl);
  if (!value || value->empty())
    return std::nullopt;
  return Bytes(value->begin(), value->end());
}

// The file's descriptor: its own on NTFS, else the one made from its POSIX ownership.
std::optional<Bytes> descriptor_of(const stdfs::path &host) {
  auto st = plat::file_status(host);
  if (!st)
    return std::nullopt;
  if (auto own = ntfs_descriptor(host))
    return own;
  // The mask strips the file type, set-ID and sticky bits: a mode of 0104755 goes into the
  // descriptor as 0755.
  return posix_descriptor(st->uid, st->gid, st->mode & 0777);
}

// Writes the parts of `parts` that `mask` selects to the file.
bool apply_descriptor(const stdfs::path &host, const SecurityParts &parts, uint32_t mask) {
  // The attribute is stored as one value, so changing a single part must start from the current
  // descriptor. One that can't be parsed ends the call before anything is written.
  if (auto own = ntfs_descriptor(host)) {
    auto current = parse_descriptor(own->data(), own->size());
    if (!current)
      return false;
    SecurityParts merged = *current;
    // With kOwnerInfo alone, the owner changes while group, DACL and SACL are written back as they
    // were. A selected part is taken over even when `parts` has none.
    if (mask & kOwnerInfo)
      merged.owner = parts.owner;
    if (mask & kGroupInfo)
      merged.group = parts.group;
    if (mask & kDaclInfo)
      merged.dacl = parts.dacl;
    if (mask & kSaclInfo)
      merged.sacl = parts.sacl;
    const Bytes out = build_descriptor(merged);
    return plat::set_xattr(host, kNtfsAcl, std::span(out.data(), out.size())).ok();
  }
  auto st = plat::file_status(host);
  if (!st)
    return false;
  std::optional<uint32_t> uid, gid;
  // Both accounts are mapped before set_owner runs, so a group without a POSIX counterpart fails
  // the call while the owner is still untouched.
  if ((mask & kOwnerInfo) && parts.owner) {
    auto u = posix_uid(*parts.owner);
    if (!u)
      return false; // a Windows account has no POSIX owner here
    uid = *u;
  }
  if ((mask & kGroupInfo) && parts.group) {
    auto g = posix_gid(*parts.group);
    if (!g)
      return false;
    gid = *g;
  }
  // Ownership goes first because Linux can clear the set-ID bits when a file changes owner. The
  // mode step below restores them from `st`, read before the change.
  if ((uid || gid) && !plat::set_owner(host, uid, gid))
    return false;
  if ((mask & kDaclInfo) && parts.dacl) {
    auto mode = posix_mode(*parts.dacl, parts.owner, parts.group);
    // The set-ID and sticky bits come from the old mode, the rest from the DACL: an old 04755 with
    // a mapped 0640 becomes 04640.
    if (!mode || !plat::set_permissions(host, (st->mode & 07000) | *mode))
      return false;
  }
  // The SACL (auditing) has no counterpart outside NTFS; it is accepted and not kept.
  return true;
}

// Only the value 1 sets the bit; any other, such as 2 or -1, clears it. The other attributes are
// read first and written back with it.
FK_BOOL set_flag(const char *path, uint32_t bit, int on) {
  return guarded<FK_BOOL>(0, [&] {
    auto host = resolve(str(path), plat::fs::Access::Write);
    if (!host)
      return 0;
    auto attr = read_attributes(*host);
    if (!attr)
      return 0;
    return write_attributes(*host, on == 1 ? (*attr | bit) : (*attr & ~bit)) ? 1 : 0;
  });
}

// Sets or clears the file system's compression flag; NTFS volumes of ntfs-3g take it through
// their attribute word instead.
bool set_compression(const stdfs::path &host, bool compress) {
  if (auto file = plat::File::open(host, plat::FileAccess::Query)) {
    // The flags travel as one word, so the others must be read and kept. If reading or setting
    // fails, control falls through to the attribute word below.
    auto flags = file->inode_flags();
    bool ok = flags.ok();
    if (ok) {
      const uint32_t want = compress ? (*flags | FS_COMPR_FL) : (*flags & ~FS_COMPR_FL);
      ok = file->set_inode_flags(want).ok();
    }
    (void)file->close();
    // Success of the call is not taken as proof: the attribute is read back, and a mismatch
    // answers false without trying the attribute word.
    if (ok)
      return (read_attributes(host).value_or(0) & kAttrCompressed) ==
             (compress ? kAttrCompressed : 0);
  }
  auto b = plat::get_xattr(host, "system.ntfs_attrib");
  if (!b || b->size() != 4)
    return false;
  uint32_t attr = plat::le32(b->data());
  attr = compress ? (attr | kAttrCompressed) : (attr & ~kAttrCompressed);
  plat::put_le32(b->data(), attr);
  if (!plat::set_xattr(host, "system.ntfs_attrib", *b))
    return false;
  return (read_attributes(host).value_or(0) & kAttrCompressed) == (compress ? kAttrCompressed : 0);
}

} // namespace

extern "C" {

FK_BOOL GetFileProperty(const char *path, int *readOnly, int *compressed, int *hidden, int *system,
                        int *encrypted) {
  return guarded<FK_BOOL>(0, [&] {
    auto attr = attributes_of(str(path));
    if (!attr)
      return 0;
    auto set = [&](int *out, uint32_t bit) {
      if (out)
        *out = (*attr & bit) ? 1 : 0;
    };
    set(readOnly, kAttrReadOnly);
    set(compressed, kAttrCompressed);
    set(hidden, kAttrHidden);
    set(system, kAttrSystem);
    set(encrypted, kAttrEncrypted);
    return 1;
  });
}

// The null test is needed here because GetFileProperty skips a null pointer and still answers 1.
// The three getters below follow the same rule.
FK_BOOL GetReadOnlyFlag(const char *path, int *readOnly) {
  return readOnly ? GetFileProperty(path, readOnly, nullptr, nullptr, nullptr, nullptr) : 0;
}
FK_BOOL GetHiddenFlag(const char *path, int *hidden) {
  return hidden ? GetFileProperty(path, nullptr, nullptr, hidden, nullptr, nullptr) : 0;
}
FK_BOOL GetSystemFlag(const char *path, int *system) {
  return system ? GetFileProperty(path, nullptr, nullptr, nullptr, system, nullptr) : 0;
}
FK_BOOL GetCompressNtfs(const char *path, int *compressed) {
  return compressed ? GetFileProperty(path, nullptr, compressed, nullptr, nullptr, nullptr) : 0;
}

FK_BOOL SetReadOnlyFlag(const char *path, int on) { return set_flag(path, kAttrReadOnly, on); }
FK_BOOL SetHiddenFlag(const char *path, int on) { return set_flag(path, kAttrHidden, on); }
FK_BOOL SetSystemFlag(const char *path, int on) { return set_flag(path, kAttrSystem, on); }

FK_BOOL SetCompressNtfs(const char *path, int compress) {
  return guarded<FK_BOOL>(0, [&] {
    auto host = resolve(str(path), plat::fs::Access::Write);
    if (!host)
      return 0;
    auto attr = read_attributes(*host);
    if (!attr)
      return 0;
    const bool read_only = *attr & kAttrReadOnly;
    // The read-only flag is lifted so it can't block the change, and is put back whether or not
    // the change worked. `ok` is stored in between, so the answer speaks for compression alone.
    if (read_only)
      SetReadOnlyFlag(path, 0);
    const bool ok = set_compression(*host, compress == 1);
    if (read_only)
      SetReadOnlyFlag(path, 1);
    return ok ? 1 : 0;
  });
}

FK_BOOL GetAccessInfo(const char *path, void **descriptor, uint32_t *length) {
  if (!descriptor || !length)
    return 0;
  return guarded<FK_BOOL>(0, [&] {
    auto host = resolve(str(path));
    if (!host)
      return 0;
    auto sd = descriptor_of(*host);
    if (!sd || sd->empty())
      return 0;
    // The block passes to the caller, who must release it with free(). Both outputs are set only
    // after the copy, so a failed call leaves them untouched.
    void *block = std::malloc(sd->size());
    if (!block)
      return 0;
    std::memcpy(block, sd->data(), sd->size());
    *descriptor = block;
    *length = static_cast<uint32_t>(sd->size());
    return 1;
  });
}

FK_BOOL SetAccessInfo(const char *path, const void *descriptor) {
  return guarded<FK_BOOL>(0, [&] {
    auto host = resolve(str(path), plat::fs::Access::Write);
    if (!host || !descriptor)
      return 0;
    // A self-relative descriptor carries no length; its parts bound it. No descriptor is
    // larger than 64 KiB plus its header.
    const auto *bytes = static_cast<const uint8_t *>(descriptor);
    constexpr size_t kLimit = 20 + 4 * 65536;
    auto size = descriptor_size(bytes, kLimit);
    if (!size)
      return 0;
    // Parsing doubles as the check before any write: the NTFS branch doesn't use the parts, but
    // bytes that fail to parse never reach the attribute.
    auto parts = parse_descriptor(bytes, *size);
    if (!parts)
      return 0;
    if (auto own = ntfs_descriptor(*host)) {
      // The whole descriptor is being replaced, so the caller's bytes are stored as given, without
      // the merge and rebuild in apply_descriptor.
      const Bytes whole(bytes, bytes + *size);
      return plat::set_xattr(*host, kNtfsAcl, std::span(whole.data(), whole.size())).ok() ? 1 : 0;
    }
    return apply_descriptor(*host, *parts, kOwnerInfo | kGroupInfo | kDaclInfo | kSaclInfo) ? 1 : 0;
  });
}

FK_BOOL CopySecurityInfo(const char *from, const char *to, int owner, int group, int dacl,
                         int sacl) {
  return guarded<FK_BOOL>(0, [&] {
    if (!owner && !group && !dacl && !sacl)
      return 0;
    // Reading auditing data and taking ownership are administrator rights.
    if (!plat::is_administrator())
      return 0;
    const uint32_t mask = (owner == 1 ? kOwnerInfo : 0) | (group == 1 ? kGroupInfo : 0) |
                          (dacl == 1 ? kDaclInfo : 0) | (sacl == 1 ? kSaclInfo : 0);
    auto src = resolve(str(from));
    auto dst = resolve(str(to), plat::fs::Access::Write);
    if (!src || !dst)
      return 0;
    // descriptor_of gives one binary form for both kinds of file system, so a POSIX source can be
    // copied to an NTFS target and the reverse.
    auto sd = descriptor_of(*src);
    if (!sd)
      return 0;
    auto parts = parse_descriptor(sd->data(), sd->size());
    if (!parts)
      return 0;
    return apply_descriptor(*dst, *parts, mask) ? 1 : 0;
  });
}

} // extern "C"

CFileKit::CFileKit() = default;
CFileKit &CFileKit::operator=(const CFileKit &) { return *this; }
CFileKit &CFileKit::operator=(CFileKit &&) { return *this; }
