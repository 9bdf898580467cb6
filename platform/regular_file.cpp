// Opening and reading files that must be plain files, never waiting on a FIFO; replacing them
// whole.
#include "platform/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  return "not a regular file";
}

Error not_regular(const std::filesystem::path &path, mode_t mode) {
  return fail(kAccessDenied, path.string() + " is " + kind_of(mode) + ", not a file");
}

} // namespace

Result<int> open_regular_file(const std::filesystem::path &path, int flags, mode_t mode) {
  // O_NONBLOCK makes the open of a FIFO return at once (or fail with ENXIO when writing with
  // no reader) instead of waiting; fstat then tells what was opened.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // The stat below may change errno, so the open's own error is kept aside first. The look by
    // name serves opens that fail because of the kind: a folder opened for writing gives EISDIR, a
    // socket ENXIO.
    const int err = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return not_regular(path, st.st_mode);
    errno = err;
    return fail_errno(path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may overwrite errno.
    Error e = fail_errno(path.string());
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular(path, st.st_mode);
  }
  // The caller gets a blocking descriptor even if its own flags held O_NONBLOCK. If the flags
  // cannot be read, the descriptor is handed over as it is.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0)
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path &path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd)
    return fd.error();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      Error e = fail_errno(path.string());
      ::close(*fd);
      return e;
    }
    if (n == 0)
      break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return data;
}

Status replace_regular_file(const std::filesystem::path &path, std::string_view data) {
  // A bare file name has an empty parent, so the current folder stands in. The temporary file
  // shares the target's folder because rename does not cross file systems. For conf/a.ini the
  // template is conf/.a.ini.XXXXXX, and mkostemp writes the real name into it.
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  std::string name = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return fail_errno(path.string());
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  Status s;
  // One write may take only part of the data: if 4 of 10 bytes are taken, the view moves on to the
  // last 6. Empty data skips the loop.
  while (s.ok() && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      s = fail_errno(name);
    else
      data.remove_prefix(static_cast<size_t>(n));
  }
  if (s.ok() && ::fchmod(fd, mode) != 0)
    s = fail_errno(name);
  // Content and mode must reach the disk before the rename, or a power cut could leave the name on
  // an incomplete file.
  if (s.ok() && ::fsync(fd) != 0)
    s = fail_errno(name);
  // Runs after a failure too, to release the descriptor, but the earlier error is the one kept.
  if (::close(fd) != 0 && s.ok())
    s = fail_errno(name);
  if (s.ok() && ::rename(name.c_str(), path.c_str()) != 0)
    s = fail_errno(path.string());
  if (!s.ok()) {
    ::unlink(name.c_str());
    return s;
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Status copy_regular_file_replacing(const std::filesystem::path &from,
                                   const std::filesystem::path &to) {
  // The source is read whole into memory first, so a failed read leaves `to` untouched.
  auto data = read_regular_file(from);
  if (!data)
    return data.error();
  return replace_regular_file(to, *data);
}

} // namespace plat
