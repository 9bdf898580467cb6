// Opening and reading files that must be plain files, never waiting on a FIFO.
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
    const int err = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return not_regular(path, st.st_mode);
    errno = err;
    return fail_errno(path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = fail_errno(path.string());
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular(path, st.st_mode);
  }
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

} // namespace plat
