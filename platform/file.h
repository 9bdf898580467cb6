// Files and folders of the host by their host paths: an open file with whole transfers, its
// status, permissions and times, the file system's inode flags and FAT attribute byte, where
// its bytes lie on the device, and extended attributes.
//
// The shared libraries reach files through host paths (plat::fs::host_path turns a Windows
// path into one); this module is where they open, read, write and query them, so no library
// keeps descriptors or device-control requests of its own.
//
// Errors are Windows numbers mapped from errno (kFileNotFound, kAccessDenied, kDiskFull, ...);
// File::open answers as CreateFile does: kFileExists for a new file whose name is taken,
// kPathNotFound when the folder on the way is missing. As on Windows, a write that moves fewer
// bytes than asked is a failure (kDiskFull when the system wrote nothing more), and so is a
// positioned read that reaches the end of the file early (kHandleEof).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace plat {

// What File::open does with the file.
enum class FileAccess {
  Read,      // read an existing file
  Write,     // write: created when missing, emptied when present
  ReadWrite, // read and write an existing file
  CreateNew, // read and write a file that must not exist yet (kFileExists when it does)
  // Write at the end, created when missing. Never through a symbolic link in the last place
  // (a log in a folder others may write to) and never waiting on a FIFO.
  Append,
  // Read and write, created when missing, emptied when present; never through a symbolic link
  // in the last place (a file in a folder others may write to).
  Replace,
  // Neither read nor written: only queried or given flags. Never waits, also on a FIFO or a
  // device node, and works on folders.
  Query,
};

struct FileStatus {
  uint64_t size = 0;
  uint32_t mode = 0; // permission bits (07777)
  bool regular = false;
  bool directory = false;
  uint64_t device = 0; // the file system's device number: equal for files on one volume
  uint64_t inode = 0;  // with `device`, names the file: equal for hard links of one file
  uint64_t links = 0;  // number of names (hard links) of the file
  uint32_t uid = 0, gid = 0;
  timespec access_time{}, write_time{};
  timespec change_time{}; // of the inode: status, permissions or links changed
  // When the file was made, where the file system keeps it (ext4, NTFS, exFAT, FAT, ...).
  std::optional<timespec> creation_time;
};

// Status of what the path names; `follow_links` false describes a symbolic link itself.
Result<FileStatus> file_status(const std::filesystem::path &path, bool follow_links = true);

// Sets the permission bits (07777) of what the path names.
Status set_permissions(const std::filesystem::path &path, uint32_t mode);

// Gives the path a new owner and/or group; nullopt keeps that part.
Status set_owner(const std::filesystem::path &path, std::optional<uint32_t> uid,
                 std::optional<uint32_t> gid);

// The value of an extended attribute ("system.ntfs_attrib", "user.x"). kNotFound when the
// file has no such attribute (or its file system keeps none).
Result<std::vector<uint8_t>> get_xattr(const std::filesystem::path &path, const std::string &name);
Status set_xattr(const std::filesystem::path &path, const std::string &name,
                 std::span<const uint8_t> value);
// Takes the attribute away; kNotFound when the file has none of that name.
Status remove_xattr(const std::filesystem::path &path, const std::string &name);

// A new folder of a name no other folder has, "<prefix>XXXXXX" in `folder` (six letters or
// digits chosen here), which only its owner may enter (0700): its path.
Result<std::filesystem::path> make_unique_folder(const std::filesystem::path &folder,
                                                 const std::string &prefix);

// A run of a file's bytes on its device, in file order.
struct FileExtent {
  uint64_t logical = 0;  // offset in the file
  uint64_t physical = 0; // offset on the device
  uint64_t length = 0;
  bool last = false;  // the file's last run
  bool placed = true; // false: no place of its own yet (delayed, inline, encoded, unknown)
};

// An open file. Movable; closes itself (use close() to learn whether the close failed).
class File {
public:
  // Permissions of a created file: `create_mode` (masked by the process's umask).
  static Result<File> open(const std::filesystem::path &path, FileAccess access,
                           uint32_t create_mode = 0644);

  // A new file of a name no other file has, "<prefix>XXXXXX" in `folder` (six letters or
  // digits chosen here), opened for reading and writing with `mode` permissions (not masked by
  // the umask); `created` receives its path.
  static Result<File> create_unique(const std::filesystem::path &folder, const std::string &prefix,
                                    std::filesystem::path *created, uint32_t mode = 0600);

  File() = default;
  File(File &&other) noexcept;
  File &operator=(File &&other) noexcept;
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }

  // Reads at the current position up to buffer.size() bytes: the number read, 0 at the end.
  Result<size_t> read_some(std::span<uint8_t> buffer);
  // Writes the whole buffer at the current position.
  Status write_all(std::span<const uint8_t> buffer);
  // Reads at a byte offset up to buffer.size() bytes, fewer only where the file ends: the
  // number read (the position is left alone).
  Result<size_t> read_some_at(uint64_t offset, std::span<uint8_t> buffer) const;
  // Whole transfers at a byte offset (the position is left alone).
  Status read_at(uint64_t offset, std::span<uint8_t> buffer) const;
  Status write_at(uint64_t offset, std::span<const uint8_t> buffer);

  Result<FileStatus> status() const;
  Status set_permissions(uint32_t mode);
  Status set_times(const timespec &access_time, const timespec &write_time);
  // Everything written reaches the medium before it returns.
  Status sync();
  // Cuts or extends the file to `size` bytes (extended with zeros).
  Status truncate(uint64_t size);
  // Gives the file its first `size` bytes of space of their own without writing them: the file
  // is at least that long afterwards and the new bytes read as zeros. kNotSupported where the
  // file system cannot (the caller then writes them out).
  Status allocate(uint64_t size);
  // Closes the file and reports a failed write-back; closing again does nothing.
  Status close();

  // The file system's inode flags (FS_IOC_GETFLAGS: compressed 0x4, encrypted 0x800, ...).
  // kNotSupported where the file system keeps none.
  Result<uint32_t> inode_flags() const;
  Status set_inode_flags(uint32_t flags);
  // The FAT attribute byte (read-only 1, hidden 2, system 4, folder 0x10, archive 0x20) of a
  // file on a kernel-mounted FAT volume; kNotSupported on any other file system.
  Result<uint32_t> fat_attributes() const;
  Status set_fat_attributes(uint32_t attributes);
  // Where the file's bytes lie on its device (FIEMAP, after writing cached data out), in file
  // order; holes have no run. kNotSupported where the file system does not tell.
  Result<std::vector<FileExtent>> extents() const;

  // The descriptor, for a library that takes one (libburn, libisofs); it stays owned here.
  int descriptor() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();

private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace plat
