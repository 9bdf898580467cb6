// Volumes by letter ("\\.\C:") or by partition: raw transfers inside the volume, lock, unlock,
// dismount, disk extents, and what a volume's boot sector says about its file system.
//
// A volume here is a partition of one of the machine's disks. Its transfers are the disk's
// transfers shifted by the partition's offset and bounded by its length, so they keep the
// disk's rules (whole sectors, a short transfer is a failure, injected faults apply).
//
// Locking keeps Windows' rules across every process of the machine:
//   - every open Volume is a handle on the volume; lock() succeeds only when no other handle
//     (in this or another process) is open and no file of a file-level mount is busy;
//   - lock() first takes away the file-level mount (plat::fs) of the volume; while the lock is
//     held nothing mounts the volume again and no other handle opens it;
//   - the lock ends with unlock(), with the handle, or with the process.
// Coordination uses flock() on files in the machine's run/ folder, so a crashed process never
// leaves a volume locked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/storage.h"

namespace plat::storage {

// What a boot sector holds, judged the way Windows' boot-sector queries do.
enum class FileSystem { None, Ntfs, Fat12, Fat16, Fat32, ExFat, Refs, BitLocker };

// ERROR_NOT_LOCKED, which FSCTL_UNLOCK_VOLUME answers for a volume that is not locked.
inline constexpr uint32_t kNotLocked = 158;

// The name Windows reports for it: "NTFS", "FAT" (FAT12 and FAT16), "FAT32", "exFAT", "ReFS";
// empty for None and BitLocker (a locked BitLocker volume reports no file system).
std::string_view file_system_name(FileSystem fs);

// The file system a boot sector describes. The tests come in this order, the first deciding:
// "FAT1" at byte 54 with '6' or '2' at byte 58 (FAT16, FAT12), "FAT3" at 82 with '2' at 86
// (FAT32), "NTFS" at 3, "EXFAT" at 3, "ReFS" at 3, the BitLocker identifier "-FVE-FS-" at 3.
// A sector shorter than 512 bytes is None.
FileSystem boot_sector_file_system(std::span<const uint8_t> sector);

// The volume serial number Windows reports (the low 32 bits of NTFS' 64-bit number; FAT's and
// exFAT's volume id); 0 for other file systems.
uint32_t boot_sector_serial(std::span<const uint8_t> sector, FileSystem fs);

// Reads the boot sector at `offset` of an open disk and judges it. A failed read fails.
Result<FileSystem> probe_file_system(const Disk &disk, uint64_t offset);

// One piece of a volume on a disk (VOLUME_DISK_EXTENTS).
struct Extent {
  int disk = -1;
  uint64_t offset = 0; // bytes from the disk start
  uint64_t length = 0; // bytes
  friend bool operator==(const Extent &, const Extent &) = default;
};

// Serialises mounting, unmounting and locking of one volume among all processes of the
// machine. Held for the duration of one such change. Movable, releases itself.
class VolumeGate {
public:
  // Waits for the gate of the volume at (disk, offset).
  static Result<VolumeGate> enter(int disk, uint64_t offset);

  VolumeGate(VolumeGate &&other) noexcept;
  VolumeGate &operator=(VolumeGate &&other) noexcept;
  VolumeGate(const VolumeGate &) = delete;
  VolumeGate &operator=(const VolumeGate &) = delete;
  ~VolumeGate();

  // Whether some handle (of any process, this one included) holds the volume locked.
  bool volume_locked() const;

private:
  VolumeGate() = default;
  int fd_ = -1;
  int disk_ = -1;
  uint64_t offset_ = 0;
};

// An open volume. Movable, closes itself (which also ends its lock).
class Volume {
public:
  // Opens the volume that carries a drive letter. Errors: kInvalidParameter (not a letter),
  // kFileNotFound (no volume has it), kNotSupported (the letter is a plain folder or a
  // recorder, which have no raw volume), kAccessDenied (another handle holds it locked), or
  // the disk's own open errors.
  static Result<Volume> open(char letter, OpenOptions options = {});
  // Opens by "\\.\C:" (any case); kFileNotFound for another form.
  static Result<Volume> open_path(std::string_view path, OpenOptions options = {});
  // Opens the partition that starts at `offset` bytes on `disk`, lettered or not.
  // kFileNotFound when no partition (other than an extended container) starts there.
  static Result<Volume> open_partition(int disk, uint64_t offset, OpenOptions options = {});

  Volume(Volume &&other) noexcept;
  Volume &operator=(Volume &&other) noexcept;
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;
  ~Volume();

  // The letter it was opened by (0 when opened by partition).
  char letter() const { return letter_; }
  int disk_number() const { return disk_->number(); }
  uint64_t disk_offset() const { return partition_.offset; }
  uint64_t size() const { return partition_.length; }
  uint32_t sector_size() const { return disk_->sector_size(); }
  PartitionStyle style() const { return style_; }
  // The partition table entry of the volume, as the disk's layout gives it.
  const PartitionEntry &partition() const { return partition_; }
  // Its one extent (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS).
  std::vector<Extent> extents() const;
  // The geometry of the disk it lies on (a volume answers the disk's geometry on Windows).
  Result<Geometry> geometry() const { return disk_->geometry(); }

  // Whole-sector transfers at byte offsets inside the volume. A transfer that passes the end
  // of the volume fails with kSectorNotFound. The first write after opening (or unlocking)
  // takes away the volume's file-level mount; when files on it are open the write fails with
  // kAccessDenied.
  Status read(uint64_t offset, std::span<uint8_t> buffer) const;
  Status write(uint64_t offset, std::span<const uint8_t> buffer,
               Caller caller = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()});
  Status flush();

  // FSCTL_LOCK_VOLUME. Fails with kAccessDenied when another handle is open on the volume
  // or a file of its mount is busy; the volume is then unchanged.
  Status lock();
  // FSCTL_UNLOCK_VOLUME. A handle that holds no lock fails with kNotLocked.
  Status unlock();
  bool locked() const { return locked_; }
  // FSCTL_DISMOUNT_VOLUME: takes away the file-level mount. When files on it are open this
  // fails with kAccessDenied instead of cutting them off, so no cached write is lost.
  Status dismount();

  // FSCTL_IS_VOLUME_DIRTY: NTFS' $Volume flag, FAT's dirty bits (the boot sector's and the
  // clean-shutdown bit of the second FAT entry), exFAT's VolumeDirty flag. False for other
  // file systems. Read from the volume as it stands on the disk.
  Result<bool> is_dirty() const;
  // The file system its boot sector describes.
  Result<FileSystem> file_system() const;

  // Total and free bytes of a FAT12/16/32 volume, counted from its first FAT: clusters times
  // cluster size, as Windows reports them. kInvalidFunction for other file systems,
  // kDiskCorrupt when the boot sector's numbers do not fit the volume.
  struct FatSpace {
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;
  };
  Result<FatSpace> fat_space() const;

  // DeviceIoControl on the volume: the disk filters below it see the request with the
  // volume's place on the disk (platform/device.h); unanswered, kInvalidFunction.
  Result<uint32_t> control(uint32_t code, std::span<const uint8_t> input,
                           std::span<uint8_t> output) const;

  const Disk &disk() const { return *disk_; }

private:
  Volume() = default;
  Status detach_mount();

  std::optional<Disk> disk_;
  PartitionStyle style_ = PartitionStyle::Raw;
  PartitionEntry partition_;
  char letter_ = 0;
  int lock_fd_ = -1;
  bool locked_ = false;
  bool detached_ = false;
};

} // namespace plat::storage
