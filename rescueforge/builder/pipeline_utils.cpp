// File operations the build steps share: shell-style move, copy and delete, tree searches,
// folder tree copies and folder paths.
#include "rescueforge/builder/pipeline_utils.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"

namespace rescueforge {

namespace {

namespace stdfs = std::filesystem;
using plat::fs::Access;

// Turns a file system error into the thread's last error and returns 0, so a caller can return its
// result directly. ENOSPC, ENOENT, EACCES and EPERM keep their meaning; any other value, an empty
// `ec` included, becomes kWriteFault.
int fail_code(const std::error_code &ec) {
  plat::set_last_error(ec.value() == ENOSPC                          ? plat::kDiskFull
                       : ec.value() == ENOENT                        ? plat::kFileNotFound
                       : ec.value() == EACCES || ec.value() == EPERM ? plat::kAccessDenied
                                                                     : plat::kWriteFault);
  return 0;
}

// A link to a folder does not count, which keeps the copy routines from descending through one.
bool is_real_folder(const stdfs::path &path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory;
}

bool exists_no_follow(const stdfs::path &path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

// Copies one entry (file, link or folder tree) to `to`, replacing files; links stay links.
bool copy_entry(const stdfs::path &from, const stdfs::path &to, std::error_code &ec) {
  const auto type = stdfs::symlink_status(from, ec).type();
  if (ec)
    return false;
  if (type == stdfs::file_type::symlink) {
    if (exists_no_follow(to))
      stdfs::remove(to, ec);
    stdfs::copy_symlink(from, to, ec);
    return !ec;
  }
  if (type == stdfs::file_type::directory) {
    // An existing real folder is merged into, not emptied first. A file or link in its place makes
    // create_directory give false, and the copy ends there.
    if (!is_real_folder(to) && !stdfs::create_directory(to, ec))
      return false;
    for (const auto &entry : stdfs::directory_iterator(from, ec)) {
      if (!copy_entry(entry.path(), to / entry.path().filename(), ec))
        return false;
    }
    return !ec;
  }
  if (type != stdfs::file_type::regular) {
    ec = std::make_error_code(std::errc::operation_not_supported);
    return false;
  }
  // A link standing at the target is replaced, never written through.
  if (stdfs::symlink_status(to, ec).type() == stdfs::file_type::symlink)
    stdfs::remove(to, ec);
  // Looking up a target that does not exist can leave `ec` set. Uncleared, it would survive a
  // successful copy and make the enclosing folder's final `!ec` report failure.
  ec.clear();
  return CopyFileData(from.string(), to.string(), ec);
}

// `host_root` is the folder really listed and `root` the same folder as the caller spells it. Both
// grow by the same name at each level, so the answer comes back in the caller's path style. Links
// are neither entered nor matched, and a folder that cannot be opened counts as empty.
std::string find_file(const stdfs::path &host_root, const std::string &root,
                      const std::string &wanted, bool upper) {
  std::error_code ec;
  const char sep = BuilderSeparator(root);
  for (const auto &entry : stdfs::directory_iterator(host_root, ec)) {
    const std::string name = entry.path().filename().string();
    const auto type = entry.symlink_status(ec).type();
    if (type == stdfs::file_type::directory) {
      std::string found =
          find_file(entry.path(), WithTrailingSeparator(root) + name, wanted, upper);
      if (!found.empty())
        return found;
    } else if (type == stdfs::file_type::regular &&
               (upper ? plat::text::to_upper_windows(name) == wanted : name == wanted)) {
      std::string path = root;
      if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += sep;
      return path + name;
    }
  }
  return {};
}

} // namespace

bool CopyFileData(const std::string &from, const std::string &to, std::error_code &ec) {
  // The callers tell a full disk, a missing file and a refusal apart by the POSIX number.
  auto failed = [&](const plat::Error &e) {
    // These numbers are what fail_code maps back later. A missing path thus goes kPathNotFound,
    // ENOENT, kFileNotFound, and anything unlisted goes EIO, kWriteFault.
    const int err = e.code == plat::kDiskFull                                        ? ENOSPC
                    : e.code == plat::kFileNotFound || e.code == plat::kPathNotFound ? ENOENT
                    : e.code == plat::kAccessDenied                                  ? EACCES
                                                                                     : EIO;
    ec = std::error_code(err, std::generic_category());
    return false;
  };
  auto in = plat::File::open(from, plat::FileAccess::Read);
  if (!in)
    return failed(in.error());
  auto st = in->status();
  // The owner's write bit is added so that the copy can be replaced or edited later: a source of
  // 0444 gives 0644, while 0755 stays as it is. The mask drops the set-id and sticky bits, and an
  // unreadable status falls back to 0644.
  const uint32_t mode = st ? (st->mode & 0777) | 0200 : 0644;
  auto out = plat::File::open(to, plat::FileAccess::Replace, mode);
  if (!out)
    return failed(out.error());
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = in->read_some(buf);
    if (!n)
      return failed(n.error());
    if (*n == 0)
      break;
    if (auto w = out->write_all({buf.data(), *n}); !w)
      return failed(w.error());
  }
  // Closing is checked because some file systems report a failed write only then.
  if (auto c = out->close(); !c)
    return failed(c.error());
  return true;
}

int ShellFileOperation(unsigned function, const std::string &from, const std::string &to) {
  if (from.size() > kShellPathLimit || to.size() > kShellPathLimit) {
    plat::set_last_error(plat::kFilenameExcedRange);
    return 0;
  }
  auto src = BuilderHostPath(from, Access::Write);
  if (!src)
    return 0;
  if (!exists_no_follow(*src)) {
    plat::set_last_error(plat::kFileNotFound);
    return 0;
  }
  std::error_code ec;
  if (function == kShellDelete) {
    // remove_all deletes links themselves, never what they point at.
    stdfs::remove_all(*src, ec);
    return ec ? fail_code(ec) : 1;
  }
  if (function != kShellMove && function != kShellCopy) {
    plat::set_last_error(plat::kInvalidParameter);
    return 0;
  }
  auto dst = BuilderHostPath(to, Access::Write);
  if (!dst)
    return 0;
  // With an existing folder as destination the source keeps its own name inside it: moving
  // "a/x.txt" to the folder "b" makes "b/x.txt". A link to a folder is taken as a plain target
  // name instead.
  stdfs::path target = is_real_folder(*dst) ? *dst / src->filename() : *dst;
  if (function == kShellMove) {
    // Renaming is tried only onto a free name. When the target exists, or the rename fails, as
    // between two file systems, the move becomes a copy followed by a delete.
    if (!exists_no_follow(target)) {
      stdfs::rename(*src, target, ec);
      if (!ec)
        return 1;
      ec.clear();
    }
    if (!copy_entry(*src, target, ec))
      return fail_code(ec);
    // The source is deleted only after the whole copy succeeded, so a failed copy leaves it in
    // place.
    stdfs::remove_all(*src, ec);
    return ec ? fail_code(ec) : 1;
  }
  return copy_entry(*src, target, ec) ? 1 : fail_code(ec);
}

std::string FindFileByUpperName(const std::string &root, const std::string &NAME) {
  auto host = BuilderHostPath(root, Access::Read);
  return host ? find_file(*host, root, NAME, true) : std::string();
}

std::string FindFileByName(const std::string &root, const std::string &name) {
  auto host = BuilderHostPath(root, Access::Read);
  return host ? find_file(*host, root, name, false) : std::string();
}

bool CopyFolderTree(const std::string &source, const std::string &target) {
  auto src = BuilderHostPath(source, Access::Read);
  auto dst = BuilderHostPath(target, Access::Write);
  if (!src || !dst || !is_real_folder(*src))
    return false;
  std::error_code ec;
  stdfs::create_directories(*dst, ec);
  if (ec || !is_real_folder(*dst))
    return false;
  // One failed entry does not stop the others. Each has its own error code, so `ec` tells only
  // whether the source folder could be opened.
  bool all = true;
  for (const auto &entry : stdfs::directory_iterator(*src, ec)) {
    std::error_code one;
    if (!copy_entry(entry.path(), *dst / entry.path().filename(), one))
      all = false;
  }
  return all && !ec;
}

int CreateFolderPath(const std::string &path) {
  auto host = BuilderHostPath(path, Access::Write);
  if (!host)
    return 0;
  std::error_code ec;
  stdfs::create_directories(*host, ec);
  // What stands at the path afterwards decides, not the error code. A file or link there without
  // an error is given not_a_directory, which fail_code reports as kWriteFault.
  if (is_real_folder(*host))
    return 1;
  if (!ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  return fail_code(ec);
}

// A link counts as present even when its target is gone.
int IsPathPresent(const std::string &path) {
  auto host = BuilderHostPath(path, Access::Read);
  return host && exists_no_follow(*host) ? 1 : 0;
}

stdfs::path PathWithoutCase(const stdfs::path &base, const std::string &relative) {
  stdfs::path at = base;
  std::string part;
  auto step = [&](const std::string &name) {
    if (name.empty())
      return;
    std::error_code ec;
    // The exact spelling wins, so with both "Boot" and "boot" in a folder the one asked for is
    // taken. Only then is the folder listed for a name differing in case: "sources\BOOT.WIM" finds
    // "Sources/boot.wim".
    if (stdfs::exists(at / name, ec)) {
      at /= name;
      return;
    }
    if (stdfs::is_directory(at, ec)) {
      for (const auto &e : stdfs::directory_iterator(at, ec)) {
        if (plat::text::iequals_windows(e.path().filename().string(), name)) {
          at = e.path();
          return;
        }
      }
    }
    at /= name;
  };
  for (char c : relative) {
    if (c == '\\' || c == '/') {
      step(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last component has no separator after it to trigger its step. After a trailing separator
  // `part` is empty and the step does nothing.
  step(part);
  return at;
}

} // namespace rescueforge
