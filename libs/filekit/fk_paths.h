// Paths, attributes and list nodes shared by the FileKit exports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/filekit/filekit.h"
#include "platform/fs.h"

namespace filekit {

namespace stdfs = std::filesystem;

// Runs an export body; anything thrown (a failed allocation) becomes the failure value, as no
// exception may cross the C boundary.
template <class T, class F> T guarded(T on_failure, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_failure;
  }
}
template <class F> void guarded_void(F &&body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

inline std::string str(const char *text) { return text ? std::string(text) : std::string(); }

// A host path ("/x") is used as it is; anything else must be a Windows path on a lettered
// volume. Paths in host form use '/' alone as separator; Windows paths '\' or '/'.
bool is_host_form(std::string_view path);
bool is_sep(char c);
// The separator new names are joined with: '/' for host paths, '\' for Windows paths.
char sep_of(std::string_view path);
// Position of the last (first) separator, npos when none.
size_t last_sep(std::string_view path);
// Whether the path ends with a separator.
bool ends_with_sep(std::string_view path);
// The path with its trailing separators removed.
std::string trim_trailing_seps(std::string path);

// The host path of a caller's path; nullopt when it cannot be had (no such letter, a name
// Windows refuses, a volume that cannot be mounted). Wildcards are refused. A caller that
// changes what the path names asks for Access::Write; a volume is otherwise mounted read-only.
std::optional<stdfs::path> resolve(std::string_view path,
                                   plat::fs::Access access = plat::fs::Access::Read);

// Windows file attribute bits.
inline constexpr uint32_t kAttrReadOnly = 0x1, kAttrHidden = 0x2, kAttrSystem = 0x4,
                          kAttrDirectory = 0x10, kAttrArchive = 0x20, kAttrCompressed = 0x800,
                          kAttrEncrypted = 0x4000;

// The attributes of a host file (following symbolic links); nullopt when it does not exist.
std::optional<uint32_t> read_attributes(const stdfs::path &host);
// Changes the read-only, hidden and system bits of a host file to those of `attributes`.
bool write_attributes(const stdfs::path &host, uint32_t attributes);
// Attributes of a caller's path.
std::optional<uint32_t> attributes_of(std::string_view path);

// Appends a node holding `path` after *tail and moves *tail to it. A path that does not fit
// 259 UTF-16 units is not listed (a cut path would name another file): false then, and when
// no memory.
bool append_node(FILE_LIST_ITEM **tail, std::string_view path, uint32_t flags = 0);
// The node's path as UTF-8.
std::string node_path(const FILE_LIST_ITEM &node);

// Case-insensitive (Windows rules) test whether `text` ends with `suffix`.
bool iends_with(std::string_view text, std::string_view suffix);

// The directory entries of a host folder ("." and ".." left out), sorted by name; nullopt
// when it cannot be read.
struct DirEntry {
  std::string name;
  bool folder = false; // a real folder (a link to a folder is not one)
  bool link = false;   // a symbolic link (or a junction as the mount shows it)
};
std::optional<std::vector<DirEntry>> list_folder(const stdfs::path &host);
// The host path of an entry of a listed folder, to open or query: `folder` is the caller's
// path of the folder, `host` the host folder it resolved to. A link is resolved as the
// caller's path of the entry is (a link on a volume inside that volume), never by its host
// path with the host's rules.
std::optional<stdfs::path> entry_host(std::string_view folder, const stdfs::path &host,
                                      const DirEntry &entry);

// The extension filter test of the walks: the filter is cut at its dots and the path matches
// when it ends, without regard to case, with one of the dot-led pieces.
bool matches_filter(std::string_view path, std::string_view filter);

// The host path of the first entry a path names; its last part may hold * and ?.
std::optional<stdfs::path> first_match(std::string_view path);
// A file's length as the directory search gives it (0 for a folder).
std::optional<uint64_t> length_of(std::string_view path);
// A file's last-write time in seconds since 1970.
std::optional<int64_t> last_write_of(std::string_view path);

} // namespace filekit
