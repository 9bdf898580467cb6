// File operations the build steps share: shell-style move, copy and delete, searching a tree
// for a file, copying a folder tree and creating a folder path.
//
// Paths are builder paths (builder_paths.h): host paths or Windows paths on lettered volumes.
// None of these follows a symbolic link out of the tree it works on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace rescueforge {

// The operations of ShellFileOperation.
inline constexpr unsigned kShellMove = 1;
inline constexpr unsigned kShellCopy = 2;
inline constexpr unsigned kShellDelete = 3;

// The longest path the shell operation takes (its buffers held 259 characters and a
// terminator); a longer one is refused with error 206.
inline constexpr size_t kShellPathLimit = 259;

// One file operation without questions: move or copy `from` (a file or a folder tree) to
// `to` (into it when `to` is an existing folder, else to that name, replacing files), or
// delete `from` with all it holds (`to` empty). Links are moved, copied or deleted as links.
// TRUE (1) when done; FALSE (0) with the thread's last error set otherwise, without a message
// (a missing source: 2).
int ShellFileOperation(unsigned function, const std::string &from, const std::string &to);

// The first file below `root` (searched depth first, in the order the file system lists
// entries) whose upper-cased name equals `NAME`, which is given in upper case; its path is
// `root` joined with the names below it. Empty when none.
std::string FindFileByUpperName(const std::string &root, const std::string &NAME);
// As FindFileByUpperName, with names compared exactly.
std::string FindFileByName(const std::string &root, const std::string &name);

// Copies the tree below `source` into `target` (which ends with a separator), overwriting
// files and creating `target` and its subfolders as needed. Answers whether every entry was
// copied.
bool CopyFolderTree(const std::string &source, const std::string &target);

// Copies a file's data to `to` (host paths), replacing a file there and never writing through
// a link; the copy gets the source's permission bits at creation, so no later change of
// permissions is needed (a mounted image may refuse one). False with `ec` set on failure.
bool CopyFileData(const std::string &from, const std::string &to, std::error_code &ec);

// Creates each missing folder of `path`. TRUE when the whole path is a folder afterwards.
int CreateFolderPath(const std::string &path);

// `base` (a host path) joined with the '\\'- or '/'-separated `relative`, each existing
// component found without regard to case as Windows finds it; components that do not exist
// keep the case given.
std::filesystem::path PathWithoutCase(const std::filesystem::path &base,
                                      const std::string &relative);

// Whether something exists at the path.
int IsPathPresent(const std::string &path);

} // namespace rescueforge
