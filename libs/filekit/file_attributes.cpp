// File attribute, compression and security exports, and the empty exported class.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libs/filekit/fk_paths.h"
#include "libs/filekit/security_descriptor.h"
#include "platform/process.h"

using namespace filekit;

namespace {

// The whole NTFS descriptor, as ntfs-3g exposes it.
constexpr const char *kNtfsAcl = "system.ntfs_acl";

std::optional<Bytes> ntfs_descriptor(const stdfs::path &host) {
  const ssize_t n = ::getxattr(host.c_str(), kNtfsAcl, nullptr, 0);
  if (n <= 0)
    return std::nullopt;
  Bytes b(static_cast<size_t>(n));
  const ssize_t got = ::getxattr(host.c_str(), kNtfsAcl, b.data(), b.size());
  if (got <= 0)
    return std::nullopt;
  b.resize(static_cast<size_t>(got));
  return b;
}

// The file's descriptor: its own on NTFS, else the one made from its POSIX ownership.
std::optional<Bytes> descriptor_of(const stdfs::path &host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0)
    return std::nullopt;
  if (auto own = ntfs_descriptor(host))
    return own;
  return posix_descriptor(st.st_uid, st.st_gid, st.st_mode & 0777);
}

// Writes the parts of `parts` that `mask` selects to the file.
bool apply_descriptor(const stdfs::path &host, const SecurityParts &parts, uint32_t mask) {
  if (auto own = ntfs_descriptor(host)) {
    auto current = parse_descriptor(own->data(), own->size());
    if (!current)
      return false;
    SecurityParts merged = *current;
    if (mask & kOwnerInfo)
      merged.owner = parts.owner;
    if (mask & kGroupInfo)
      merged.group = parts.group;
    if (mask & kDaclInfo)
      merged.dacl = parts.dacl;
    if (mask & kSaclInfo)
      merged.sacl = parts.sacl;
    const Bytes out = build_descriptor(merged);
    return ::setxattr(host.c_str(), kNtfsAcl, out.data(), out.size(), 0) == 0;
  }
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0)
    return false;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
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
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      ::chown(host.c_str(), uid, gid) != 0)
    return false;
  if ((mask & kDaclInfo) && parts.dacl) {
    auto mode = posix_mode(*parts.dacl, parts.owner, parts.group);
    if (!mode || ::chmod(host.c_str(), static_cast<mode_t>((st.st_mode & 07000) | *mode)) != 0)
      return false;
  }
  // The SACL (auditing) has no counterpart outside NTFS; it is accepted and not kept.
  return true;
}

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
  const int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = compress ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    if (ok)
      return (read_attributes(host).value_or(0) & kAttrCompressed) ==
             (compress ? kAttrCompressed : 0);
  }
  uint8_t b[4];
  if (::getxattr(host.c_str(), "system.ntfs_attrib", b, 4) != 4)
    return false;
  uint32_t attr = static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3])
                                                                             << 24;
  attr = compress ? (attr | kAttrCompressed) : (attr & ~kAttrCompressed);
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<uint8_t>(attr >> (8 * i));
  if (::setxattr(host.c_str(), "system.ntfs_attrib", b, 4, 0) != 0)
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
    auto parts = parse_descriptor(bytes, *size);
    if (!parts)
      return 0;
    if (auto own = ntfs_descriptor(*host)) {
      const Bytes whole(bytes, bytes + *size);
      return ::setxattr(host->c_str(), kNtfsAcl, whole.data(), whole.size(), 0) == 0 ? 1 : 0;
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
