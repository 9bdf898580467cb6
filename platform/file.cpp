// Files of the host by their host paths: open files, status, flags, extents, extended attributes.
#include "platform/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace plat {

namespace {

// Converts the kernel's fixed-width time to the timespec that FileStatus holds and futimens takes.
timespec time_of(const struct statx_timestamp &t) {
  return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// statx(2) of a path (or, with an empty path and AT_EMPTY_PATH, of a descriptor).
Result<FileStatus> status_at(int dirfd, const char *path, int flags, const std::string &what) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return fail_errno(what);
  FileStatus s;
  s.size = sx.stx_size;
  // Keeps the permission bits with set-uid, set-gid and sticky, and drops the file type, which
  // goes into the two flags below. A link looked at without following it is neither regular nor a
  // directory.
  s.mode = sx.stx_mode & 07777;
  s.regular = S_ISREG(sx.stx_mode);
  s.directory = S_ISDIR(sx.stx_mode);
  s.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  s.inode = sx.stx_ino;
  s.links = sx.stx_nlink;
  s.uid = sx.stx_uid;
  s.gid = sx.stx_gid;
  s.access_time = time_of(sx.stx_atime);
  s.write_time = time_of(sx.stx_mtime);
  s.change_time = time_of(sx.stx_ctime);
  // Not every file system records a creation time. The mask tells whether the kernel filled the
  // field in; if not, creation_time keeps its initial value.
  if (sx.stx_mask & STATX_BTIME)
    s.creation_time = time_of(sx.stx_btime);
  return s;
}

// Shared answer of the File methods that need a descriptor when they are called after close,
// release or a move.
Error closed() { return fail(kInvalidHandle, "file not open"); }

// A device-control request the file system may not know: ENOTTY and EOPNOTSUPP are "the file
// system does not offer this", not a fault of the file.
Error ioctl_failure(const char *what) {
  // Saved because errno is tested here and read again by fail_errno, which must see the ioctl's
  // own value.
  const int err = errno;
  if (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS)
    return fail(kNotSupported, what);
  errno = err;
  return fail_errno(what);
}

} // namespace

Result<FileStatus> file_status(const std::filesystem::path &path, bool follow_links) {
  return status_at(AT_FDCWD, path.c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW, path.string());
}

// The mask drops bits that are not permissions. Unlike the mode given to open, a mode set by chmod
// is not reduced by the process's umask.
Status set_permissions(const std::filesystem::path &path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
    return fail_errno(path.string());
  return {};
}

Status set_owner(const std::filesystem::path &path, std::optional<uint32_t> uid,
                 std::optional<uint32_t> gid) {
  // An id of -1 tells chown to leave that owner as it is, so either one can be changed alone.
  if (::chown(path.c_str(), uid ? static_cast<uid_t>(*uid) : static_cast<uid_t>(-1),
              gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1)) != 0)
    return fail_errno(path.string());
  return {};
}

// Reads in two steps, size then value, since the length is not known beforehand. A missing
// attribute and a file system without attributes both give kNotFound.
Result<std::vector<uint8_t>> get_xattr(const std::filesystem::path &path, const std::string &name) {
  // The value may grow between asking its size and reading it: ask again then.
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA || errno == ENOTSUP)
        return fail(kNotFound, path.string() + ": " + name);
      return fail_errno(path.string() + ": " + name);
    }
    std::vector<uint8_t> value(static_cast<size_t>(n));
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      // The value may also have become shorter since its size was asked; the length actually read
      // decides.
      value.resize(static_cast<size_t>(got));
      return value;
    }
    // ERANGE means that the value outgrew the buffer, and only this starts another round; after
    // four rounds the caller gets kMoreData.
    if (errno != ERANGE)
      return fail_errno(path.string() + ": " + name);
  }
  return fail(kMoreData, path.string() + ": " + name);
}

Status set_xattr(const std::filesystem::path &path, const std::string &name,
                 std::span<const uint8_t> value) {
  // Flags of 0 create the attribute or replace an existing one.
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    return fail_errno(path.string() + ": " + name);
  return {};
}

Status remove_xattr(const std::filesystem::path &path, const std::string &name) {
  if (::removexattr(path.c_str(), name.c_str()) != 0) {
    if (errno == ENODATA)
      return fail(kNotFound, path.string() + ": " + name);
    return fail_errno(path.string() + ": " + name);
  }
  return {};
}

Result<std::filesystem::path> make_unique_folder(const std::filesystem::path &folder,
                                                 const std::string &prefix) {
  // mkdtemp replaces the six X characters in place, so the same string afterwards holds the name
  // of the new folder, which only its owner may enter.
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return fail_errno(pattern);
  return std::filesystem::path(pattern);
}

// Turns the access kind into open flags, retries when a signal interrupts, and refines two errors.
// create_mode matters only for the kinds that carry O_CREAT, and the umask reduces it.
Result<File> File::open(const std::filesystem::path &path, FileAccess access,
                        uint32_t create_mode) {
  int flags = O_CLOEXEC | O_NOCTTY;
  switch (access) {
  case FileAccess::Read:
    flags |= O_RDONLY;
    break;
  case FileAccess::Write:
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
    break;
  case FileAccess::ReadWrite:
    flags |= O_RDWR;
    break;
  case FileAccess::CreateNew:
    // O_EXCL makes the test and the creation one step, so of two callers only one gets the file. A
    // symbolic link of that name counts as existing, even a dangling one.
    flags |= O_RDWR | O_CREAT | O_EXCL;
    break;
  case FileAccess::Replace:
    // Empties an existing file but refuses a symbolic link as the last part of the path; links in
    // the folders above are still followed.
    flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
    break;
  case FileAccess::Append:
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails with ENXIO
    // instead.
    flags |= O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
    break;
  case FileAccess::Query:
    // O_NONBLOCK lets a FIFO, or a drive without a medium, be opened for questions without
    // waiting.
    flags |= O_RDONLY | O_NONBLOCK;
    break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(create_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // CreateFile's own answers: an existing file for a new one, a missing folder on the way.
    if (err == EEXIST)
      return fail(kFileExists, path.string());
    std::error_code ec;
    // ENOENT does not say which part is missing. For /a/b/c.txt the answer is kPathNotFound if
    // /a/b is no folder, otherwise kFileNotFound. A bare name has no parent to test.
    if (err == ENOENT && path.has_parent_path() &&
        !std::filesystem::is_directory(path.parent_path(), ec))
      return fail(kPathNotFound, path.string());
    // The folder test above may have changed errno, so the value from open is put back.
    errno = err;
    return fail_errno(path.string());
  }
  return File(fd);
}

// mkostemp picks a free name and creates the file in one step, readable and writable by its owner
// alone; `mode` is applied afterwards, free of the umask. `created` is written only on success.
Result<File> File::create_unique(const std::filesystem::path &folder, const std::string &prefix,
                                 std::filesystem::path *created, uint32_t mode) {
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    return fail_errno(pattern);
  // From here the object owns the descriptor, so the early return below closes it as well.
  File file(fd);
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) {
    // The error is built before unlink, which may overwrite errno.
    Error e = fail_errno(pattern);
    ::unlink(pattern.c_str());
    return e;
  }
  if (created)
    *created = pattern;
  return file;
}

File::File(File &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes the descriptor held so far, then takes over the other's and leaves -1 behind, so that one
// descriptor never has two owners. The self test keeps an object from closing its own file.
File &File::operator=(File &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A close failure is lost here; call close() first where it matters.
File::~File() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Hands the descriptor to the caller, who has to close it; this object then counts as closed.
int File::release() { return std::exchange(fd_, -1); }

// Closing twice is allowed: the second call finds -1 and succeeds, and the destructor then has
// nothing to do.
Status File::close() {
  if (fd_ < 0)
    return {};
  // The descriptor is gone after close(2) whatever it answers, also on EINTR.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
    return fail_errno("close");
  return {};
}

// One read from the current position, repeated only on EINTR. It may return less than the buffer
// holds; 0 for a non-empty buffer means the end of the file.
Result<size_t> File::read_some(std::span<uint8_t> buffer) {
  if (fd_ < 0)
    return closed();
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno != EINTR)
      return fail_errno("read");
  }
}

// write may take only part of the buffer, so the loop goes on from `done` until everything is out.
// After an error part of the data may already be written.
Status File::write_all(std::span<const uint8_t> buffer) {
  if (fd_ < 0)
    return closed();
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd_, buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail_errno("write");
    // No progress without an error would loop forever, so it is reported as a full disk.
    if (n == 0)
      return fail(kDiskFull, "write");
    done += static_cast<size_t>(n);
  }
  return {};
}

// Goes on until the buffer is full or the file ends, so a short count means the end: 4096 bytes
// asked at offset 1000 of a 1500-byte file give 500. pread leaves the position used by read_some
// alone.
Result<size_t> File::read_some_at(uint64_t offset, std::span<uint8_t> buffer) const {
  if (fd_ < 0)
    return closed();
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail_errno("read");
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The strict form: a short read becomes kHandleEof, though the bytes that were there are already
// in the buffer.
Status File::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  auto n = read_some_at(offset, buffer);
  if (!n)
    return n.error();
  if (*n != buffer.size())
    return fail(kHandleEof, "read past the end");
  return {};
}

Status File::write_at(uint64_t offset, std::span<const uint8_t> buffer) {
  if (fd_ < 0)
    return closed();
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pwrite(fd_, buffer.data() + done, buffer.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail_errno("write");
    if (n == 0)
      return fail(kDiskFull, "write");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<FileStatus> File::status() const {
  if (fd_ < 0)
    return closed();
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer stays right
  // after the file is renamed or deleted.
  return status_at(fd_, "", AT_EMPTY_PATH, "status");
}

Status File::set_permissions(uint32_t mode) {
  if (fd_ < 0)
    return closed();
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0)
    return fail_errno("permissions");
  return {};
}

Status File::set_times(const timespec &access_time, const timespec &write_time) {
  if (fd_ < 0)
    return closed();
  const timespec times[2] = {access_time, write_time};
  if (::futimens(fd_, times) != 0)
    return fail_errno("times");
  return {};
}

Status File::sync() {
  if (fd_ < 0)
    return closed();
  if (::fsync(fd_) != 0)
    return fail_errno("flush");
  return {};
}

Status File::truncate(uint64_t size) {
  if (fd_ < 0)
    return closed();
  // off_t is signed; a larger size would turn negative in the cast below.
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(kInvalidParameter, "the size is too large");
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    return fail_errno("size change");
  return {};
}

// Reserves space from offset 0 up to `size`. Mode 0 also raises the file size if it was smaller,
// but never shrinks the file or changes existing data.
Status File::allocate(uint64_t size) {
  if (fd_ < 0)
    return closed();
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(kInvalidParameter, "the size is too large");
  // fallocate rejects a length of 0, so nothing to reserve is answered as success here.
  if (size == 0)
    return {};
  while (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS)
      return fail(kNotSupported, "the file system allocates no space ahead");
    return fail_errno("space allocation");
  }
  return {};
}

Result<uint32_t> File::inode_flags() const {
  if (fd_ < 0)
    return closed();
  int flags = 0; // the kernel passes an int, whatever the request's name says
  if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0)
    return ioctl_failure("inode flags");
  return static_cast<uint32_t>(flags);
}

// Replaces the whole set of flags. To change one, read inode_flags(), alter that bit and write the
// result back, or the others are lost.
Status File::set_inode_flags(uint32_t flags) {
  if (fd_ < 0)
    return closed();
  int value = static_cast<int>(flags);
  if (::ioctl(fd_, FS_IOC_SETFLAGS, &value) != 0)
    return ioctl_failure("inode flags");
  return {};
}

Result<uint32_t> File::fat_attributes() const {
  if (fd_ < 0)
    return closed();
  uint32_t attr = 0;
  if (::ioctl(fd_, FAT_IOCTL_GET_ATTRIBUTES, &attr) != 0)
    return ioctl_failure("FAT attributes");
  return attr;
}

Status File::set_fat_attributes(uint32_t attributes) {
  if (fd_ < 0)
    return closed();
  if (::ioctl(fd_, FAT_IOCTL_SET_ATTRIBUTES, &attributes) != 0)
    return ioctl_failure("FAT attributes");
  return {};
}

// Asks for the file's extents in batches of 128 and continues each time where the last extent
// ended; 300 extents take three requests. Holes are not reported, so logical offsets may jump, and
// a file without extents gives an empty list.
Result<std::vector<FileExtent>> File::extents() const {
  if (fd_ < 0)
    return closed();
  constexpr unsigned kBatch = 128;
  // The header and its trailing extent array have to lie in one block, since the kernel writes the
  // extents straight after the header.
  std::vector<uint8_t> raw(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto *map = reinterpret_cast<fiemap *>(raw.data());
  std::vector<FileExtent> runs;
  uint64_t from = 0;
  for (;;) {
    std::memset(raw.data(), 0, raw.size());
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    // Has the kernel write out pending data first, so that fewer extents are still waiting for
    // their place on the disk.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (::ioctl(fd_, FS_IOC_FIEMAP, map) != 0)
      return ioctl_failure("extents");
    if (map->fm_mapped_extents == 0)
      return runs;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent &e = map->fm_extents[i];
      // With one of these flags the physical offset is unknown, not yet assigned, or no plain
      // block address of the data, so the run is marked as not placed.
      constexpr uint32_t kNoPlace = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                    FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
                                    FIEMAP_EXTENT_ENCODED;
      FileExtent run;
      run.logical = e.fe_logical;
      run.physical = e.fe_physical;
      run.length = e.fe_length;
      run.last = (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
      run.placed = (e.fe_flags & kNoPlace) == 0;
      runs.push_back(run);
      // The zero-length test guards progress: such an extent would leave `from` where it is and
      // could repeat the same request for ever.
      if (run.last || e.fe_length == 0)
        return runs;
      from = e.fe_logical + e.fe_length;
    }
  }
}

} // namespace plat
