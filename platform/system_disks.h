// The disks and partitions the running system lives on, which no tool of the suite may write.
//
// On a test machine (DUPLORA_MACHINE) the machine says it: machine.json's "system_disk" is
// the disk of the running system; under Windows PE ("pe": true) the system runs from memory
// and no disk holds it. The test machine names no partitions.
//
// On the host the running system is what is mounted for it: the file systems of "/",
// "/boot", "/boot/efi" and "/efi", and the one holding the program file that runs
// (/proc/self/exe), each the file system with the longest mount point that contains the path.
// Each is followed down the layers it stands on, as sysfs shows them, to partitions or whole
// disks of the machine: device-mapper and md devices through their "slaves", a loop device
// through the file system holding its backing file, an overlay (a live system's root) through
// the file systems holding its lower and upper folders. A file system with no block device
// underneath (tmpfs, a network file system) holds no disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::system_disks {

// One line of /proc/self/mountinfo, as far as it is used here.
struct MountInfo {
  std::string mount_point; // octal escapes ("\040" for a blank) decoded
  uint32_t major = 0;      // st_dev of the file system
  uint32_t minor = 0;
  std::string fs_type;       // "ext4", "overlay", ...
  std::string source;        // "/dev/sda2", "overlay", ...
  std::string super_options; // "rw,lowerdir=/a,upperdir=/b,workdir=/c"
};

// Parses mountinfo text in its order (a later mount at the same place covers an earlier one).
// Lines that do not have the fields are left out.
std::vector<MountInfo> parse_mountinfo(std::string_view text);

// A stretch of one disk that the running system uses.
struct Extent {
  int disk = -1;       // the machine's disk number
  uint64_t offset = 0; // bytes from the disk start
  uint64_t length = 0; // bytes
  bool operator==(const Extent &) const = default;
};

struct RunningSystem {
  std::vector<Extent> extents; // host: the partitions (or whole disks) it was found on
  std::vector<int> disks;      // the disks that hold any of it, ascending, each once

  bool holds_disk(int disk) const;
  // Whether bytes [offset, offset + length) of the disk share a byte with an extent.
  bool overlaps(int disk, uint64_t offset, uint64_t length) const;
};

// What the host query reads; a test hands in a view of its own.
struct HostView {
  std::string mountinfo;                // the text of /proc/self/mountinfo
  std::filesystem::path sysfs = "/sys"; // holds dev/block/<major>:<minor> and class/block/<name>
  std::filesystem::path program;        // the program file that runs
  std::vector<std::string> disk_names;  // the machine's disks by number ("sda", "nvme0n1")
  // The machine's disks by number as files (an image, "/dev/sda"): a loop device whose backing
  // file is one of them stands on that disk, at the loop's offset.
  std::vector<std::filesystem::path> disk_files;
};

// The running system as the view shows it. Partitions come with their sysfs start and size
// (512-byte units whatever the sector size); a file system on a whole disk covers the disk.
// Devices that are no disk of the machine (a loop device, zram) are left out.
RunningSystem find_running_system(const HostView &view);

// A mount of the machine and a stretch of one of its disks that it stands on.
struct MountedVolume {
  std::string mount_point;
  std::string source; // as mountinfo names it ("/dev/loop3", "/dev/sdb1")
  Extent extent;
};

// Every mount of the view that stands on a disk of the machine, once per disk stretch, in
// mountinfo order.
std::vector<MountedVolume> find_mounted_volumes(const HostView &view);

// The running system of the current machine: the test machine's "system_disk", or for the
// host find_running_system() over /proc/self/mountinfo, /sys and /proc/self/exe. Errors: the
// machine's load error, or the error reading /proc/self/mountinfo, since a running system that
// cannot be told must not be taken for none.
Result<RunningSystem> running_system();

// The mounts of the current machine (any mount of this host, not only the suite's) that stand
// on its disks. The suite's own mounts under the machine's mnt/ folder are left out: every
// writer takes them away itself before it writes (a volume lock does). Errors: the machine's
// load error or the error reading /proc/self/mountinfo.
Result<std::vector<MountedVolume>> mounted_volumes();

// Why a disk may not be written.
enum class WriteRefusal {
  None,          // it may be written
  RunningSystem, // the running system lives on it
  MountedVolume, // a volume of it is mounted (mount_point names the mount)
  GuardedSource, // it is a copy's guarded source (platform/source_guard.h)
  Unknown,       // the disk, the running system or the mounts cannot be told
};

struct WriteCheck {
  WriteRefusal refusal = WriteRefusal::None;
  std::string why;         // a sentence for the log and the user; empty when allowed
  std::string mount_point; // MountedVolume: the mount
  bool allowed() const { return refusal == WriteRefusal::None; }
};

// May the disk be written, and if not why: the one question every writer of the suite asks
// before it writes a disk. Refused: the guarded source, a disk of the running system, a disk
// one of whose volumes is mounted (outside the suite's own mounts), and any disk when the
// running system or the mounts cannot be told.
WriteCheck may_write_disk(int disk);

} // namespace plat::system_disks
