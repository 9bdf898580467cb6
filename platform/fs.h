// File-level access by drive letter: "X:\dir\file" to a host path, mounting volumes under the
// machine's mnt/ folder on first use.
//
// A folder letter is served by its folder. A partition volume is mounted at mnt/<letter>:
// a loop device covers the partition's byte range of the disk (image or block device), then
// the kernel mounts it where it may (ntfs3, vfat, exfat) and otherwise a FUSE program does
// (ntfs-3g, fusefat, mount.exfat-fuse); a FUSE mount is used only once the program's background
// process has started the file system, and an unmount returns only once the program has let go
// of the volume, so what it writes then is on the disk. A mount is shared by every process of the
// machine; the process that made it takes it away when it exits, unless files on it are still open.
//
// Names inside a volume are matched as Windows matches them: each existing component of the
// path is looked up without regard to case (plat::text::iequals_windows); components that do
// not exist yet keep the case given, so new files and folders can be created.
//
// A path never leads out of its volume: a symbolic link stored on the volume (the disks being
// copied or repaired are outside data) is resolved with the volume's root as the root of the
// file system, so an absolute target starts again at the volume's root and ".." stops there.
// The host path answered holds no link, its last component included, so whatever opens, reads
// or lists it with the host's own rules stays on the volume. Only a caller that looks at the
// directory entry itself (Access::Entry), as a Windows listing shows a junction as an entry of
// its own, gets a last component that is a link: it tells it by its status (lstat) and never
// opens or lists through it.
//
// A volume is mounted read-only unless a write is asked for (Access::Write): the FUSE programs
// write to a volume mounted read-write even when nothing is written through them (dirty flags,
// the journal, access times), and the suite must never change a disk it only looks at, such
// as a copy's source. A read-write mount is made without access-time updates where the program
// offers that. A volume mounted read-only by the suite is taken down and mounted read-write
// when a write is asked for; a read-write mount already there serves reads as well. Volumes of
// a write-protected disk are always mounted read-only.
//
// A locked volume (plat::storage::Volume::lock) is never mounted: paths on it fail with
// kAccessDenied, as files of a locked volume cannot be opened on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace plat::fs {

// What the caller will do with what it reaches through a path.
enum class Access {
  Read,  // look only: status, open for reading, list a folder, free space, existence
  Write, // change: create, open for writing, delete, rename, make a folder, set attributes
  // Look at the directory entry the path names, not at what a link there leads to: its own
  // status (lstat), whether it exists, whether it is a link. Mounts as Read does.
  Entry,
};

// The host path for a Windows path on a lettered volume: "C:\Windows\System32", "c:/x",
// "C:" (the root), "\\?\C:\x"; or on any volume by its GUID path (letters.h),
// "\\?\Volume{GUID}\x", where a volume without a letter is mounted under mnt/Volume{GUID}
// and gets no letter. Forward and back slashes both separate; "." is dropped and
// ".." goes up, never above the root; trailing dots and blanks of a component are dropped as
// Windows drops them. Errors: kInvalidName (no drive letter, a UNC path, or a name holding
// < > : " | ? * or a control character), kPathNotFound (no volume has the letter),
// kNotSupported (the volume cannot be mounted here: no FUSE program, no loop device, or a
// recorder), kUnrecognizedMedia (no file system the suite mounts), kAccessDenied (the volume
// is locked), kSharingViolation (a write is asked for while files of the suite's read-only
// mount of the volume are open), kBadPathname (more than 40 links on the way), or the
// error of a failed mount.
Result<std::filesystem::path> host_path(std::string_view windows_path,
                                        Access access = Access::Read);

// The host folder that serves a letter's root, mounting the volume when it is not mounted (or
// mounted read-only and a write is asked for). Errors as host_path.
Result<std::filesystem::path> root_of(char letter, Access access = Access::Read);

// Whether the letter's volume is mounted now (always true for a folder letter).
bool is_mounted(char letter);
// Whether a host folder is where a file system is mounted: it lies on another device than its
// parent, or it is the root. False when either cannot be examined.
bool is_mount_point(const std::filesystem::path &folder);

// Takes the file-level mount of the letter's volume away. Nothing to do for a folder or an
// unmounted volume. kAccessDenied when files on it are open (the mount then stays).
Status unmount(char letter);

// Takes away the mount of the partition volume at (disk, offset), whatever letter it is
// mounted under, and waits until the mounting program has let go of the volume. The caller
// holds the volume's storage::VolumeGate. kAccessDenied when files on it are open.
Status unmount_volume_gated(int disk, uint64_t offset);

// Takes away every mount this process made (also done at process exit). Mounts with open
// files stay. Answers the number taken away.
int unmount_all();

// Takes away the mounts that processes of the suite made on this machine and left behind when
// they were killed: those in the machine's record of mounts (mount_records.h) whose process has
// ended and that are still the very mount recorded. No other mount is touched; one whose files
// another process holds open stays. Their loop devices let go with them. Answers the number
// taken away. Every program of the suite calls this as it starts (run_main).
int release_left_behind();

// A block device over a byte range of a disk (a loop device of its image or device), for
// programs that work only on whole devices, such as ntfsresize. The range must not be
// mounted. The device goes away when the object is destroyed and its last user closed it.
class RangeDevice {
public:
  // kNotSupported when this host has no loop devices.
  static Result<RangeDevice> attach(int disk, uint64_t offset, uint64_t length);

  RangeDevice(RangeDevice &&other) noexcept;
  RangeDevice &operator=(RangeDevice &&other) noexcept;
  RangeDevice(const RangeDevice &) = delete;
  RangeDevice &operator=(const RangeDevice &) = delete;
  ~RangeDevice();

  // "/dev/loopN".
  const std::string &path() const { return path_; }

private:
  RangeDevice() = default;
  int fd_ = -1;
  std::string path_;
};

// Whether this host can mount volumes through FUSE (/dev/fuse usable) and loop devices
// (/dev/loop-control usable). Tests that need mounts skip without them.
bool mounting_available(std::string *why = nullptr);

} // namespace plat::fs
