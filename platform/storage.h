// Physical disks by number: byte-offset transfers, geometry, identity and partition layout.
//
// Disks are numbered 0-255 as the machine lists them (see machine.h). A transfer that moves
// fewer bytes than asked is a failure, as on Windows. Injected faults of a test machine
// fail the transfers that touch their LBA range with the configured Windows error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/caller.h"
#include "platform/error.h"
#include "platform/guid.h"
#include "platform/machine.h"

namespace plat::storage {

constexpr int kMaxDiskNumber = 255;

// "\\.\PhysicalDrive3" -> 3 (case-insensitive prefix); nullopt when not such a path or the
// number is outside 0-255.
std::optional<int> parse_physical_drive_path(std::string_view path);
// "\\.\C:" -> 'C' (upper-cased); nullopt otherwise.
std::optional<char> parse_volume_path(std::string_view path);

// Number of physical disks of the current machine (0 when the machine cannot be loaded).
int disk_count();

// Disk `number` of the current machine and that machine (valid while it stays loaded): the one
// lookup behind every use of a disk number. Errors: the machine's load error; kFileNotFound
// with the text `missing` gives (from the number of disks the machine has) when it has no disk
// of that number, a negative one included.
struct MachineDisk {
  const Machine *machine = nullptr;
  const DiskSpec *spec = nullptr;
};
Result<MachineDisk> machine_disk(int number, std::string (*missing)(int number, size_t count));

// DISK_GEOMETRY as Windows fills it.
struct Geometry {
  uint64_t cylinders = 0;
  uint32_t media_type = 12; // FixedMedia (11 RemovableMedia)
  uint32_t tracks_per_cylinder = 255;
  uint32_t sectors_per_track = 63;
  uint32_t bytes_per_sector = 512;
};

struct Identity {
  std::string model, serial, firmware_revision, vendor;
  BusType bus = BusType::Unknown;
  bool removable = false;
  bool ssd = false;
  uint16_t usb_vendor_id = 0, usb_product_id = 0;
};

enum class PartitionStyle { Raw, Mbr, Gpt };

struct PartitionEntry {
  int number = 0;      // 1-based, as the table numbers it (logicals from 5 on MBR)
  uint64_t offset = 0; // bytes from the disk start
  uint64_t length = 0; // bytes
  // MBR
  uint8_t mbr_type = 0;
  bool boot_indicator = false;
  bool logical = false;  // inside the extended partition
  bool extended = false; // the extended container itself (type 05/0F/85)
  // GPT
  Guid type_guid;
  Guid unique_guid;
  uint64_t attributes = 0;
  std::string name; // UTF-8
};

struct Layout {
  PartitionStyle style = PartitionStyle::Raw;
  uint32_t mbr_signature = 0;
  Guid disk_guid;
  uint64_t first_usable_lba = 0;          // GPT
  uint64_t last_usable_lba = 0;           // GPT
  uint32_t max_partitions = 0;            // GPT entries; 4 on MBR
  std::vector<PartitionEntry> partitions; // in table order; MBR: primaries then logicals
};

struct OpenOptions {
  bool write = false;         // open for writing too
  bool write_through = false; // every write reaches the medium before it returns
  // The device stack's own disk below the filters, which carries the running system's writes:
  // never guarded (platform/source_guard.h). For the device-stack model only.
  bool system_device = false;
};

// An open physical disk. Movable, closes itself.
class Disk {
public:
  // kInvalidParameter for a number outside 0-255, kFileNotFound for a disk the machine does
  // not have or a missing image (the path is named), kAccessDenied for a test machine's image
  // that resolves outside its folder, or the machine's own load error. A write-protected
  // disk opens for writing, as on Windows; its writes then fail. A guarded source
  // (platform/source_guard.h) opens too, read-only underneath: every write on it is refused with
  // kWriteProtect and logged with its caller; a flush or write-back on it has nothing to do.
  static Result<Disk> open(int number, OpenOptions options = {});
  // Opens by "\\.\PhysicalDriveN"; kFileNotFound when the path is not such a name.
  static Result<Disk> open_path(std::string_view path, OpenOptions options = {});

  Disk(Disk &&other) noexcept;
  Disk &operator=(Disk &&other) noexcept;
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;
  ~Disk();

  int number() const { return number_; }
  bool writable() const { return options_.write; }
  // Whether the disk is a guarded source, so writes on this handle are refused.
  bool guarded() const { return guarded_; }

  // Whole transfers at byte offsets; a short transfer or one past the end fails. Codes:
  // kInvalidParameter when offset or length is not a multiple of the sector size (Windows
  // demands that of raw disk I/O), kSectorNotFound past the end, an injected fault's own code
  // when the transfer touches its LBA range (nothing is transferred then), kAccessDenied for a
  // write on a handle opened for reading, kWriteProtect on a write-protected disk.
  Status read(uint64_t offset, std::span<uint8_t> buffer) const;
  Status write(uint64_t offset, std::span<const uint8_t> buffer,
               Caller caller = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()});
  // kAccessDenied on a handle opened for reading, as FlushFileBuffers answers.
  Status flush();
  // While disk filters are loaded (platform/kernel_disk.h), read, write and flush go to the top
  // of the disk's device stack, so the filters see them; a filter's failure comes back as its
  // Windows error. The _direct forms are the disk itself, below every filter: they are what the
  // disk's own device at the bottom of the stack does.
  Status read_direct(uint64_t offset, std::span<uint8_t> buffer) const;
  Status write_direct(uint64_t offset, std::span<const uint8_t> buffer,
                      Caller caller = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()});
  Status flush_direct();
  // Asks the system to read [offset, offset + length) into its cache ahead of the reads that
  // will want it, without waiting for it. A hint that changes no bytes and no answer of a later
  // read (injected faults still fail that read); only a closed handle is refused.
  Status prefetch(uint64_t offset, uint64_t length) const;
  // Starts writing [offset, offset + length) out of the system's cache to the medium without
  // waiting for it, so a long copy keeps the disk writing while it reads on. Durability still
  // comes only from flush(), which also reports what failed on the way. kAccessDenied on a
  // handle opened for reading; nothing to do on a write-protected disk.
  Status start_writeback(uint64_t offset, uint64_t length);

  uint64_t size() const { return size_; }
  uint32_t sector_size() const { return spec_.sector_size; }
  uint32_t physical_sector_size() const { return spec_.physical_sector_size; }
  uint64_t sector_count() const { return size_ / spec_.sector_size; }

  // Images: 255 heads, 63 sectors per track, cylinders from the size. Block devices: the
  // kernel's HDIO_GETGEO heads and sectors where it answers, cylinders from the size.
  // kInvalidFunction, as a refused IOCTL answers, when the machine says the request fails.
  Result<Geometry> geometry() const;
  Identity identity() const;
  // The raw IDENTIFY blobs (512 bytes ATA, 4096 bytes NVMe); kNotSupported when the disk
  // has none.
  Result<std::vector<uint8_t>> ata_identify() const;
  Result<std::vector<uint8_t>> nvme_identify() const;
  // SMART READ DATA / READ THRESHOLDS pages (512 bytes each); kNotSupported when absent.
  Result<std::vector<uint8_t>> smart_data() const;
  Result<std::vector<uint8_t>> smart_thresholds() const;
  // The NVMe SMART / health information log page (512 bytes); kNotSupported when absent.
  Result<std::vector<uint8_t>> nvme_health() const;
  // A test machine answers these from machine.json. A disk of the host is asked itself each
  // time (platform/disk_query.h): ATA commands through SAT pass-through on any bus but NVMe,
  // NVMe admin commands on NVMe; a disk that does not take them, or a user the system does not
  // let send them, gets kNotSupported, as a disk without S.M.A.R.T.

  // The partition table as it stands on the disk now (a GPT from its backup header when the
  // primary is damaged); Raw with no partitions when there is none. The MBR sector and the GPT
  // header and entries pass the fault injection, so an unreadable table sector fails with its code;
  // kDiskCorrupt when the header the probe accepted does not check out.
  Result<Layout> layout() const;
  // Tells the system the table changed (block device: BLKRRPART; image: nothing to do).
  Status reread_layout();

  // DeviceIoControl on the disk: the request passes the loaded disk filters first
  // (platform/device.h); one that none of them answers fails with kInvalidFunction. Answers
  // the number of output bytes written. While filters of the device-stack model are loaded
  // (platform/kernel_disk.h) it goes down the disk's stack first, buffered, from user mode; the
  // disk's own device hands what reaches it to the filters of platform/device.h.
  Result<uint32_t> control(uint32_t code, std::span<const uint8_t> input,
                           std::span<uint8_t> output) const;

  const DiskSpec &spec() const { return spec_; }
  int fd() const { return fd_; }

private:
  Disk() = default;
  Status check_faults(Fault::Op op, uint64_t offset, uint64_t length) const;

  int fd_ = -1;
  int number_ = -1;
  bool host_ = false; // a disk of the host machine, asked directly
  bool guarded_ = false;
  uint64_t size_ = 0;
  OpenOptions options_;
  DiskSpec spec_;
};

// The layout of a disk by number (opens and closes it).
Result<Layout> read_layout(int number);

} // namespace plat::storage
