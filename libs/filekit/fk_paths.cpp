// Paths, attributes and list nodes shared by the FileKit exports.
#include "libs/filekit/fk_paths.h"

#include <linux/fs.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace filekit {

namespace {

// NTFS attributes as ntfs-3g and the ntfs3 driver expose them.
constexpr const char *kNtfsAttrib = "system.ntfs_attrib";
// Hidden and system bits of files on file systems that have no such bits.
constexpr const char *kOwnAttrib = "user.duplora.attrib";

// A value that is not exactly four bytes long counts as absent, so callers fall through to their
// next source instead of decoding a partial word.
std::optional<uint32_t> read_word_xattr(const stdfs::path &path, const char *name) {
  auto b = plat::get_xattr(path, name);
  if (!b || b->size() != 4)
    return std::nullopt;
  return plat::le32(b->data());
}

bool write_word_xattr(const stdfs::path &path, const char *name, uint32_t value) {
  uint8_t b[4];
  plat::put_le32(b, value);
  return plat::set_xattr(path, name, b).ok();
}

// The FAT attribute byte of a file on a kernel-mounted FAT volume.
std::optional<uint32_t> fat_attributes(const stdfs::path &path) {
  auto file = plat::File::open(path, plat::FileAccess::Query);
  if (!file)
    return std::nullopt;
  auto attr = file->fat_attributes();
  if (!attr)
    return std::nullopt;
  return *attr;
}

std::optional<uint32_t> inode_flags(const stdfs::path &path) {
  auto file = plat::File::open(path, plat::FileAccess::Query);
  if (!file)
    return std::nullopt;
  auto flags = file->inode_flags();
  if (!flags)
    return std::nullopt;
  return *flags;
}

} // namespace

bool is_host_form(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool is_sep(char c) { return c == '\\' || c == '/'; }

char sep_of(std::string_view path) { return is_host_form(path) ? '/' : '\\'; }

// In a host path a backslash is an ordinary name character, so only '/' splits it; a drive path
// splits at whichever of the two separators comes last.
size_t last_sep(std::string_view path) {
  if (is_host_form(path))
    return path.rfind('/');
  return path.find_last_of("\\/");
}

bool ends_with_sep(std::string_view path) {
  if (path.empty())
    return false;
  return is_host_form(path) ? path.back() == '/' : is_sep(path.back());
}

// The size check keeps a lone "/" intact, while "X:\" becomes "X:" and "X:\dir\\" becomes
// "X:\dir".
std::string trim_trailing_seps(std::string path) {
  while (path.size() > 1 && ends_with_sep(path))
    path.pop_back();
  return path;
}

// Wildcards are refused in both path forms, before any lookup. A host path is passed through
// without checking that it exists; a drive path goes through the volume lookup with the requested
// access, and a failure there gives nullopt.
std::optional<stdfs::path> resolve(std::string_view path, plat::fs::Access access) {
  if (path.empty() || path.find_first_of("*?") != std::string_view::npos)
    return std::nullopt;
  if (is_host_form(path))
    return stdfs::path(std::string(path));
  auto host = plat::fs::host_path(path, access);
  if (!host)
    return std::nullopt;
  return *host;
}

// Sources are tried from most to least authoritative: the NTFS word, then the FAT byte, and only
// then a word assembled from mode bits, the own extended attribute and inode flags. The first two
// return at once, so the emulated bits never mix with real ones.
std::optional<uint32_t> read_attributes(const stdfs::path &host) {
  auto st = plat::file_status(host);
  if (!st)
    return std::nullopt;
  if (auto ntfs = read_word_xattr(host, kNtfsAttrib))
    return *ntfs;
  const uint32_t dir = st->directory ? kAttrDirectory : 0;
  if (auto fat = fat_attributes(host))
    return *fat | dir;
  uint32_t attr = dir;
  if (!(st->mode & S_IWUSR))
    attr |= kAttrReadOnly;
  if (auto own = read_word_xattr(host, kOwnAttrib))
    attr |= *own & (kAttrHidden | kAttrSystem);
  if (auto flags = inode_flags(host)) {
    if (*flags & FS_COMPR_FL)
      attr |= kAttrCompressed;
    if (*flags & FS_ENCRYPT_FL)
      attr |= kAttrEncrypted;
  }
  // The archive bit stands in for an otherwise empty word, so a plain writable file reports a
  // nonzero value. It is not combined with other bits here.
  if (attr == 0 && !st->directory)
    attr = kAttrArchive;
  return attr;
}

// Probes in the same order as read_attributes, so a change lands where the next read looks. Only
// read-only, hidden and system are taken from the argument; other stored bits survive. For
// example, a stored 0x21 with 0x2 requested becomes 0x22.
bool write_attributes(const stdfs::path &host, uint32_t attributes) {
  constexpr uint32_t kSettable = kAttrReadOnly | kAttrHidden | kAttrSystem;
  auto st = plat::file_status(host);
  if (!st)
    return false;
  if (auto ntfs = read_word_xattr(host, kNtfsAttrib))
    return write_word_xattr(host, kNtfsAttrib, (*ntfs & ~kSettable) | (attributes & kSettable));
  if (auto fat = fat_attributes(host)) {
    auto file = plat::File::open(host, plat::FileAccess::Query);
    return file && file->set_fat_attributes((*fat & ~kSettable) | (attributes & kSettable));
  }
  // Read-only is the write permission; hidden and system live in an extended attribute.
  uint32_t mode = st->mode;
  // Setting read-only turns mode 0664 into 0444; clearing it gives back the owner's bit alone, so
  // 0444 becomes 0644.
  mode = (attributes & kAttrReadOnly) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (mode != st->mode && !plat::set_permissions(host, mode))
    return false;
  const uint32_t own = attributes & (kAttrHidden | kAttrSystem);
  const auto old = read_word_xattr(host, kOwnAttrib);
  // A missing attribute counts as 0. With neither bit wanted nothing is written, so a read-only
  // change also succeeds where user extended attributes are unsupported.
  if (old.value_or(0) == own)
    return true;
  if (own == 0) {
    auto removed = plat::remove_xattr(host, kOwnAttrib);
    return removed || removed.error().code == plat::kNotFound;
  }
  return write_word_xattr(host, kOwnAttrib, own);
}

std::optional<uint32_t> attributes_of(std::string_view path) {
  auto host = resolve(path);
  if (!host)
    return std::nullopt;
  return read_attributes(*host);
}

// On success *tail moves to the new node, so repeated calls append in order; on failure the list
// and *tail stay unchanged. Nodes come from calloc because the list's owner releases them with
// free().
bool append_node(FILE_LIST_ITEM **tail, std::string_view path, uint32_t flags) {
  if (!tail || !*tail)
    return false;
  const std::u16string wide = plat::text::utf8_to_utf16(path);
  // At most 259 units fit, since the zeroed last unit is the terminator.
  if (wide.size() >= 260)
    return false;
  auto *node = static_cast<FILE_LIST_ITEM *>(std::calloc(1, sizeof(FILE_LIST_ITEM)));
  if (!node)
    return false;
  std::copy(wide.begin(), wide.end(), node->path);
  node->flags = flags;
  (*tail)->next = node;
  *tail = node;
  return true;
}

// The bound stops the scan at the array's end even if a node carries no terminator.
std::string node_path(const FILE_LIST_ITEM &node) {
  size_t n = 0;
  while (n < 260 && node.path[n])
    ++n;
  return plat::text::utf16_to_utf8(std::u16string_view(node.path, n));
}

bool iends_with(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size())
    return false;
  return plat::text::iequals_windows(text.substr(text.size() - suffix.size()), suffix);
}

// An empty folder gives an empty vector, whereas nullopt means the folder could not be opened.
// Entries are sorted by name because directory iteration has no defined order.
std::optional<std::vector<DirEntry>> list_folder(const stdfs::path &host) {
  std::error_code ec;
  stdfs::directory_iterator it(host, ec);
  if (ec)
    return std::nullopt;
  std::vector<DirEntry> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    DirEntry e;
    e.name = it->path().filename().string();
    // Type queries use their own error code, keeping the loop's for the iteration. A dangling link
    // is not a directory, so it stays in the list as a non-folder.
    std::error_code ec2;
    const bool link = it->is_symlink(ec2);
    e.folder = it->is_directory(ec2);
    e.link = link;
    // A link to a folder could lead back up the tree: walks do not follow it.
    if (link && e.folder)
      continue;
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
  return out;
}

// A link is resolved again from the caller's path form rather than joined to the host folder;
// ordinary entries need only the join.
std::optional<stdfs::path> entry_host(std::string_view folder, const stdfs::path &host,
                                      const DirEntry &entry) {
  if (!entry.link)
    return host / entry.name;
  return resolve(trim_trailing_seps(std::string(folder)) + sep_of(folder) + entry.name);
}

// Splits the filter at its dots and tests each piece as a suffix: ".log.txt" tries ".log", then
// ".txt". A filter without a dot, including an empty one, matches nothing, so the take-all case
// must be decided before calling.
bool matches_filter(std::string_view path, std::string_view filter) {
  std::string_view rest = filter;
  for (;;) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos)
      return false;
    rest = rest.substr(dot + 1);
    const size_t next = rest.find('.');
    const std::string candidate = "." + std::string(rest.substr(0, next));
    // Empty pieces, as from a doubled or trailing dot, are skipped; otherwise "." would match
    // names that merely end in a dot.
    if (candidate.size() > 1 && iends_with(path, candidate))
      return true;
  }
}

} // namespace filekit
