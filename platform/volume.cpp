// Volumes: raw transfers inside a partition, cross-process locks, and boot-sector facts.
#include "platform/volume.h"
#include "platform/bytes.h"
#include "platform/device.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/ntfs_fixup.h"
#include "platform/ntfs_layout.h"

namespace plat::storage {

namespace {

using plat::le16;
using plat::le32;
using plat::le64;

// The length test runs before memcmp, so a span too short for the text gives false and is not read
// past its end.
bool bytes_at(std::span<const uint8_t> s, size_t at, std::string_view text) {
  return s.size() >= at + text.size() && std::memcmp(s.data() + at, text.data(), text.size()) == 0;
}

std::string volume_name(int disk, uint64_t offset) {
  return "volume at byte " + std::to_string(offset) + " of disk " + std::to_string(disk);
}

// The run/ files that coordinate one volume among processes: the gate serialises mount,
// unmount and lock changes; the lock file carries a shared flock per open handle and the
// exclusive flock of a locked volume.
Result<std::filesystem::path> coordination_file(int disk, uint64_t offset, const char *suffix) {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  return (*machine)->run_dir() /
         ("volume-" + std::to_string(disk) + "-" + std::to_string(offset) + suffix);
}

Result<int> open_coordination_file(int disk, uint64_t offset, const char *suffix) {
  auto path = coordination_file(disk, offset, suffix);
  if (!path)
    return path.error();
  // Each call makes its own open file description, so flocks conflict even between two handles of
  // one process. Without O_CLOEXEC a child program would inherit the descriptor and keep the lock
  // alive after this process closed it.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail_errno(path->string());
  return fd;
}

// Repeats the call only when a signal interrupted it. On any other failure errno still holds the
// reason for the caller, such as EWOULDBLOCK with LOCK_NB.
bool flock_retry(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

// Reads whole sectors covering [offset, offset + length) of a volume and returns the bytes
// asked for.
Result<std::vector<uint8_t>> read_bytes(const Disk &disk, uint64_t volume_offset,
                                        uint64_t volume_length, uint64_t offset, size_t length) {
  const uint64_t ss = disk.sector_size();
  // Rounds the start down and the end up to sector borders. With 512-byte sectors, 100 bytes at
  // offset 1000 become a read from 512 to 1536, of which the first 488 bytes are dropped and 100
  // kept.
  uint64_t first = offset / ss * ss;
  uint64_t end = (offset + length + ss - 1) / ss * ss;
  // The second comparison catches an offset so large that the sum wrapped around. The first also
  // refuses a last sector that lies only partly inside the volume.
  if (end > volume_length || end < first)
    return fail(kDiskCorrupt,
                "volume structure at byte " + std::to_string(offset) + " lies outside the volume");
  std::vector<uint8_t> buf(end - first);
  if (auto st = disk.read(volume_offset + first, buf); !st)
    return st.error();
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(offset - first));
  buf.resize(length);
  return buf;
}

// NTFS keeps its dirty flag in the flags of $Volume's $VOLUME_INFORMATION attribute. $Volume is
// file record 3, which lies in the first, contiguous run of $MFT that the boot sector points at.
Result<bool> ntfs_dirty(const Disk &disk, uint64_t vol_offset, uint64_t vol_length,
                        std::span<const uint8_t> boot) {
  uint32_t bps = le16(boot.data() + ntfs_boot::kBytesPerSector);
  // For example, 0x08 means 8 sectors per cluster, while 0xF8 is 248 and means 2 to the power of
  // 8, which is 256 sectors.
  uint8_t spc_code = boot[ntfs_boot::kSectorsPerCluster];
  // A count up to 128, above that 2 to the power of (256 - byte); a power past any real
  // cluster is refused below rather than shifted out of range.
  uint64_t spc = spc_code <= 0x80 ? spc_code : 256 - spc_code < 32 ? 1ull << (256 - spc_code) : 0;
  if (bps < 256 || (bps & (bps - 1)) != 0 || spc == 0 || spc > 65536 * 16)
    return fail(kDiskCorrupt, "NTFS boot sector: bad cluster geometry");
  uint64_t cluster = bps * spc;
  // A positive value counts clusters, a negative one is a power of two in bytes: 0xF6 is -10 and
  // gives 1024. Powers above 31 become 0 and fail the size check below.
  int8_t rec_code = static_cast<int8_t>(boot[ntfs_boot::kClustersPerMftRecord]);
  uint64_t record_size = rec_code < 0 ? (rec_code < -31 ? 0 : 1ull << -rec_code)
                                      : static_cast<uint64_t>(rec_code) * cluster;
  if (record_size < 512 || record_size > 65536 || record_size % 512 != 0)
    return fail(kDiskCorrupt, "NTFS boot sector: bad file record size");
  uint64_t mft_lcn = le64(boot.data() + ntfs_boot::kMftCluster);
  // Compares by division, because multiplying an arbitrary 64-bit cluster number by the cluster
  // size could overflow. Whether the record's end fits is left to read_bytes.
  if (mft_lcn > vol_length / cluster)
    return fail(kDiskCorrupt, "NTFS boot sector: $MFT lies outside the volume");
  // Records lie one after another from the start of $MFT. With 4096-byte clusters, 1024-byte
  // records and $MFT at cluster 786432, record 3 starts at 3221225472 + 3072 = 3221228544.
  uint64_t at = mft_lcn * cluster + kNtfsSysVolume * record_size;
  auto rec = read_bytes(disk, vol_offset, vol_length, at, record_size);
  if (!rec)
    return rec.error();
  std::vector<uint8_t> &r = *rec;
  if (le32(r.data() + ntfs_rec::kMagic) != kNtfsFileMagic)
    return fail(kDiskCorrupt, "NTFS: $Volume record has no FILE signature");
  // Update sequence: the last two bytes of every 512-byte block hold the sequence number;
  // the array keeps what belongs there.
  const auto size = static_cast<uint32_t>(record_size);
  // The count includes the sequence number itself, so a 1024-byte record with two blocks must have
  // 3. A count of 0 wraps to a huge value in the unsigned subtraction and is refused too.
  if (le16(r.data() + ntfs_rec::kUsaCount) - 1u != size / kNtfsFixupStride ||
      !ntfs_fixup_layout_ok(r.data(), size, kNtfsFixupStride))
    return fail(kDiskCorrupt, "NTFS: $Volume record has a bad update sequence");
  // Must run before the attributes are read, since until then the last two bytes of each block are
  // not the record's own data. A block whose ending does not match was written only in part.
  if (!ntfs_fixup_remove(r.data(), kNtfsFixupStride))
    return fail(kDiskCorrupt, "NTFS: $Volume record is torn");
  size_t pos = le16(r.data() + ntfs_rec::kAttrsOffset);
  // Eight bytes are enough for the type and length fields that are read first.
  while (pos + 8 <= r.size()) {
    uint32_t type = le32(r.data() + pos);
    if (type == kNtfsAttrEnd)
      break;
    uint32_t len = le32(r.data() + pos + ntfs_attr_hdr::kLength);
    // The lower limit makes each step move forward, so a zero length cannot loop for ever; the
    // upper one keeps the attribute inside the buffer.
    if (len < ntfs_attr_hdr::kHeaderSize || pos + len > r.size())
      return fail(kDiskCorrupt, "NTFS: $Volume attribute runs past its record");
    // Only a resident attribute holds its value within the record, and the length test ensures
    // that the resident header fields exist before they are read.
    if (type == kNtfsAttrVolumeInformation && r[pos + ntfs_attr_hdr::kNonResident] == 0 &&
        len >= ntfs_attr_hdr::kResidentSize) {
      uint32_t value_len = le32(r.data() + pos + ntfs_attr_hdr::kValueLength);
      uint16_t value_off = le16(r.data() + pos + ntfs_attr_hdr::kValueOffset);
      // The sum is made in 64 bits so that a huge value length cannot wrap and pass. After this
      // test the flags are known to lie inside the attribute.
      if (value_len < sizeof(NTFS_VOLUME_INFORMATION) ||
          value_off + static_cast<uint64_t>(value_len) > len)
        return fail(kDiskCorrupt, "NTFS: $VOLUME_INFORMATION is too short");
      uint16_t flags = le16(r.data() + pos + value_off + ntfs_vinfo::kFlags);
      return (flags & ntfs_vinfo::kDirty) != 0;
    }
    pos += len;
  }
  return fail(kDiskCorrupt, "NTFS: $Volume has no $VOLUME_INFORMATION");
}

// Filled by fat_geometry from the boot sector. is_dirty needs only fat_offset, while fat_space
// uses all the fields.
struct FatGeometry {
  uint32_t bps = 0;
  uint32_t spc = 0;
  uint64_t fat_offset = 0; // bytes from the volume start
  uint64_t fat_bytes = 0;
  uint64_t clusters = 0;
  int bits = 0; // 12, 16 or 32, by the cluster count as FAT's own rule has it
};

// Reads fixed offsets up to byte 39 without checking the span, so the caller must pass a whole
// boot sector.
Result<FatGeometry> fat_geometry(std::span<const uint8_t> b, uint64_t vol_length) {
  FatGeometry g;
  g.bps = le16(b.data() + 0x0B);
  g.spc = b[0x0D];
  uint32_t reserved = le16(b.data() + 0x0E);
  uint32_t nfats = b[0x10];
  uint32_t root_entries = le16(b.data() + 0x11);
  // The 16-bit total is 0 when the count is kept in the 32-bit field; the FAT size below has the
  // same pair of fields.
  uint64_t total = le16(b.data() + 0x13);
  if (total == 0)
    total = le32(b.data() + 0x20);
  uint64_t fat_size = le16(b.data() + 0x16);
  if (fat_size == 0)
    fat_size = le32(b.data() + 0x24);
  if (g.bps < 512 || g.bps > 4096 || (g.bps & (g.bps - 1)) != 0 || g.spc == 0 ||
      (g.spc & (g.spc - 1)) != 0 || reserved == 0 || nfats == 0 || fat_size == 0)
    return fail(kDiskCorrupt, "FAT boot sector: bad geometry");
  // A root directory entry takes 32 bytes, rounded up to whole sectors: 224 entries fill 14
  // sectors of 512 bytes. FAT32 has 0 entries here and so no fixed root area.
  uint64_t root_sectors = (root_entries * 32ull + g.bps - 1) / g.bps;
  uint64_t overhead = reserved + nfats * fat_size + root_sectors;
  // The first test keeps the subtraction below from wrapping, since the numbers are unsigned.
  if (total <= overhead || total * g.bps > vol_length)
    return fail(kDiskCorrupt, "FAT boot sector: sizes do not fit the volume");
  // A 1.44 MB floppy has 2880 sectors, less 1 reserved, 2 FATs of 9 and 14 for the root: 2847
  // clusters, hence FAT12.
  g.clusters = (total - overhead) / g.spc;
  g.bits = g.clusters < 4085 ? 12 : g.clusters < 65525 ? 16 : 32;
  g.fat_offset = static_cast<uint64_t>(reserved) * g.bps;
  g.fat_bytes = fat_size * g.bps;
  // Clusters are numbered from 2, so the table needs two more entries than there are clusters.
  // fat_space relies on this check to read the last entry without leaving the FAT.
  if ((g.clusters + 2) * g.bits > g.fat_bytes * 8)
    return fail(kDiskCorrupt, "FAT boot sector: the FAT is too small for the clusters");
  return g;
}

} // namespace

// FAT12 and FAT16 share one name. A volume with no recognised file system and a BitLocker volume
// both give the empty string.
std::string_view file_system_name(FileSystem fs) {
  switch (fs) {
  case FileSystem::Ntfs:
    return "NTFS";
  case FileSystem::Fat12:
  case FileSystem::Fat16:
    return "FAT";
  case FileSystem::Fat32:
    return "FAT32";
  case FileSystem::ExFat:
    return "exFAT";
  case FileSystem::Refs:
    return "ReFS";
  case FileSystem::None:
  case FileSystem::BitLocker:
    break;
  }
  return "";
}

// The FAT type texts are tested before the name at byte 3, because on FAT that field holds
// whatever the formatting program wrote. The size test covers all the fixed offsets used below.
FileSystem boot_sector_file_system(std::span<const uint8_t> s) {
  if (s.size() < 512)
    return FileSystem::None;
  if (bytes_at(s, 54, "FAT1") && s[58] == '6')
    return FileSystem::Fat16;
  if (bytes_at(s, 54, "FAT1") && s[58] == '2')
    return FileSystem::Fat12;
  if (bytes_at(s, 82, "FAT3") && s[86] == '2')
    return FileSystem::Fat32;
  if (bytes_at(s, 3, "NTFS"))
    return FileSystem::Ntfs;
  if (bytes_at(s, 3, "EXFAT"))
    return FileSystem::ExFat;
  if (bytes_at(s, 3, "ReFS"))
    return FileSystem::Refs;
  if (bytes_at(s, 3, "-FVE-FS-"))
    return FileSystem::BitLocker;
  return FileSystem::None;
}

// Returns the 32-bit serial number, which each format keeps at a different offset. NTFS stores 8
// bytes and only the low 4 are returned; kinds without a case here give 0.
uint32_t boot_sector_serial(std::span<const uint8_t> s, FileSystem fs) {
  if (s.size() < 512)
    return 0;
  switch (fs) {
  case FileSystem::Ntfs:
    return le32(s.data() + 0x48);
  case FileSystem::Fat12:
  case FileSystem::Fat16:
    return le32(s.data() + 0x27);
  case FileSystem::Fat32:
    return le32(s.data() + 0x43);
  case FileSystem::ExFat:
    return le32(s.data() + 0x64);
  default:
    return 0;
  }
}

// The offset counts bytes from the start of the disk, not of a volume, so no Volume handle or lock
// is needed.
Result<FileSystem> probe_file_system(const Disk &disk, uint64_t offset) {
  std::vector<uint8_t> sector(disk.sector_size());
  if (auto st = disk.read(offset, sector); !st)
    return st.error();
  return boot_sector_file_system(sector);
}

// ---- VolumeGate ----

Result<VolumeGate> VolumeGate::enter(int disk, uint64_t offset) {
  auto fd = open_coordination_file(disk, offset, ".gate");
  if (!fd)
    return fd.error();
  VolumeGate gate;
  // The descriptor goes into the gate before the lock is taken, so a failed flock still closes it.
  // The flock waits without LOCK_NB until the current holder leaves.
  gate.fd_ = *fd;
  gate.disk_ = disk;
  gate.offset_ = offset;
  if (!flock_retry(gate.fd_, LOCK_EX))
    return fail_errno("gate of the " + volume_name(disk, offset));
  return gate;
}

// Leaves -1 behind so that only one object closes the descriptor, since closing it is what opens
// the gate to others.
VolumeGate::VolumeGate(VolumeGate &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), disk_(other.disk_), offset_(other.offset_) {}

VolumeGate &VolumeGate::operator=(VolumeGate &&other) noexcept {
  if (this != &other) {
    // A gate already held by this object is given up before the other one is taken over.
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    disk_ = other.disk_;
    offset_ = other.offset_;
  }
  return *this;
}

VolumeGate::~VolumeGate() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Takes a shared lock for a moment just to see whether it can. Volume::lock also enters the gate,
// so while this gate is held that brief lock cannot make its exclusive attempt fail. A lock file
// that cannot be opened and any error but EWOULDBLOCK count as not locked.
bool VolumeGate::volume_locked() const {
  auto fd = open_coordination_file(disk_, offset_, ".lock");
  if (!fd)
    return false;
  // A shared lock can be had unless some handle holds the exclusive one.
  bool locked = false;
  while (::flock(*fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    locked = errno == EWOULDBLOCK;
    break;
  }
  ::close(*fd);
  return locked;
}

// ---- Volume ----

Result<Volume> Volume::open(char letter, OpenOptions options) {
  auto entry = letters::volume_of_letter(letter);
  if (!entry)
    return entry.error();
  if (entry->kind != letters::VolumeEntry::Kind::Partition)
    return fail(kNotSupported, std::string("\\\\.\\") + entry->letter +
                                   ": is not a volume on a disk of this machine");
  // All the work of opening is done by partition offset; the letter is only recorded afterwards,
  // so a volume opened through open_partition directly has none set here.
  auto v = open_partition(entry->disk, entry->partition.offset, options);
  if (!v)
    return v.error();
  v->letter_ = entry->letter;
  return v;
}

Result<Volume> Volume::open_path(std::string_view path, OpenOptions options) {
  auto letter = parse_volume_path(path);
  if (!letter)
    return fail(kFileNotFound, std::string(path) + ": not a volume path");
  return open(*letter, options);
}

Result<Volume> Volume::open_partition(int disk, uint64_t offset, OpenOptions options) {
  auto d = Disk::open(disk, options);
  if (!d)
    return d.error();
  auto layout = d->layout();
  if (!layout)
    return layout.error();
  // Points into layout, so the entry is copied into the volume before layout goes away. Extended
  // containers and entries of zero length are passed over even when they start at the right byte.
  const PartitionEntry *found = nullptr;
  for (const auto &p : layout->partitions)
    if (p.offset == offset && !p.extended && p.length > 0)
      found = &p;
  if (!found)
    return fail(kFileNotFound, volume_name(disk, offset) + ": no partition starts there");
  Volume v;
  v.style_ = layout->style;
  v.partition_ = *found;
  v.disk_.emplace(std::move(*d));
  auto fd = open_coordination_file(disk, offset, ".lock");
  if (!fd)
    return fd.error();
  // Stored in the volume before the lock is tried, so each failure below closes the descriptor
  // through the destructor.
  v.lock_fd_ = *fd;
  // The shared lock stays for the life of the handle and is what makes lock() fail on any other
  // handle. It is refused at once, without waiting, while some handle holds the exclusive lock.
  while (::flock(v.lock_fd_, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      return fail(kAccessDenied, volume_name(disk, offset) + " is locked by another handle");
    return fail_errno(volume_name(disk, offset));
  }
  return v;
}

Volume::Volume(Volume &&other) noexcept
    : disk_(std::move(other.disk_)), style_(other.style_), partition_(std::move(other.partition_)),
      letter_(other.letter_), lock_fd_(std::exchange(other.lock_fd_, -1)),
      locked_(std::exchange(other.locked_, false)), detached_(other.detached_) {
  // A moved-from optional still counts as holding a value, so it is emptied explicitly.
  other.disk_.reset();
}

Volume &Volume::operator=(Volume &&other) noexcept {
  if (this != &other) {
    // Closing the old descriptor first drops whatever lock this handle had on its previous volume.
    if (lock_fd_ >= 0)
      ::close(lock_fd_);
    disk_ = std::move(other.disk_);
    other.disk_.reset();
    style_ = other.style_;
    partition_ = std::move(other.partition_);
    letter_ = other.letter_;
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    locked_ = std::exchange(other.locked_, false);
    detached_ = other.detached_;
  }
  return *this;
}

Volume::~Volume() {
  if (lock_fd_ >= 0)
    ::close(lock_fd_); // ends the handle's shared or exclusive lock
}

std::vector<Extent> Volume::extents() const {
  return {Extent{disk_->number(), partition_.offset, partition_.length}};
}

Status Volume::read(uint64_t offset, std::span<uint8_t> buffer) const {
  // Written as a subtraction so that a large offset cannot overflow the sum. In a volume of 1000
  // bytes, 20 bytes at 990 are refused because only 10 remain.
  if (offset > partition_.length || buffer.size() > partition_.length - offset)
    return fail(kSectorNotFound, volume_name(disk_->number(), partition_.offset) + ": read at " +
                                     std::to_string(offset) + " of " +
                                     std::to_string(buffer.size()) + " bytes passes its end");
  return disk_->read(partition_.offset + offset, buffer);
}

// The range and access checks come before the unmount, so a refused write leaves the mount in
// place. After one successful detach further writes skip that step until unlock clears detached_.
Status Volume::write(uint64_t offset, std::span<const uint8_t> buffer, Caller caller) {
  if (offset > partition_.length || buffer.size() > partition_.length - offset)
    return fail(kSectorNotFound, volume_name(disk_->number(), partition_.offset) + ": write at " +
                                     std::to_string(offset) + " of " +
                                     std::to_string(buffer.size()) + " bytes passes its end");
  if (!disk_->writable())
    return fail(kAccessDenied,
                volume_name(disk_->number(), partition_.offset) + ": opened for reading only");
  // A guarded source's volume keeps its mount too: the write is refused before anything moves.
  if (disk_->guarded())
    return disk_->write(partition_.offset + offset, buffer, caller);
  // Raw writes under a mounted file system would be overwritten by its cache, or corrupt it.
  if (!detached_) {
    if (auto st = detach_mount(); !st)
      return st;
  }
  return disk_->write(partition_.offset + offset, buffer, caller);
}

Status Volume::flush() { return disk_->flush(); }

// Holds the gate while unmounting, so others who use the gate cannot mount in between. detached_
// is set only after success, so a failed attempt is tried again by the next write.
Status Volume::detach_mount() {
  auto gate = VolumeGate::enter(disk_->number(), partition_.offset);
  if (!gate)
    return gate.error();
  if (auto st = fs::unmount_volume_gated(disk_->number(), partition_.offset); !st)
    return st;
  detached_ = true;
  return {};
}

// Locking twice is harmless. The gate is held over both the unmount and the lock change, so a
// process that respects it cannot mount the volume between the two.
Status Volume::lock() {
  const std::string name = volume_name(disk_->number(), partition_.offset);
  if (locked_)
    return {};
  auto gate = VolumeGate::enter(disk_->number(), partition_.offset);
  if (!gate)
    return gate.error();
  if (auto st = fs::unmount_volume_gated(disk_->number(), partition_.offset); !st)
    return fail(kAccessDenied, name + ": files on it are open");
  // Turns the handle's own shared lock into the exclusive one, which works only when no other
  // handle has its shared lock on the file.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because taking the shared lock back can overwrite errno, which fail_errno needs
    // further down.
    int err = errno;
    // Converting a shared flock gives it up first; take the handle's shared one back.
    flock_retry(lock_fd_, LOCK_SH | LOCK_NB);
    if (err == EWOULDBLOCK)
      return fail(kAccessDenied, name + ": another handle is open on it");
    errno = err;
    return fail_errno(name);
  }
  locked_ = true;
  // The mount is already gone, so write need not call detach_mount while the lock is held.
  detached_ = true;
  return {};
}

Status Volume::unlock() {
  if (!locked_)
    return fail(kNotLocked, volume_name(disk_->number(), partition_.offset) + " is not locked");
  // Goes back to the shared lock instead of dropping it, because the handle is still open and must
  // keep others from locking.
  flock_retry(lock_fd_, LOCK_SH | LOCK_NB);
  locked_ = false;
  // Others may mount the volume again from now on, so the next write has to unmount it once more.
  detached_ = false;
  return {};
}

// Unlike detach_mount this does not set detached_: the volume may be mounted again afterwards, and
// a later write then unmounts it itself.
Status Volume::dismount() {
  if (locked_)
    return {}; // a locked volume has no mount
  auto gate = VolumeGate::enter(disk_->number(), partition_.offset);
  if (!gate)
    return gate.error();
  if (auto st = fs::unmount_volume_gated(disk_->number(), partition_.offset); !st)
    return st;
  return {};
}

Result<FileSystem> Volume::file_system() const {
  return probe_file_system(*disk_, partition_.offset);
}

// Reads the mark from the disk on each call, in the place each file system keeps it. File systems
// without a case here are reported as not dirty.
Result<bool> Volume::is_dirty() const {
  std::vector<uint8_t> boot(disk_->sector_size());
  if (auto st = read(0, boot); !st)
    return st.error();
  FileSystem fs = boot_sector_file_system(boot);
  switch (fs) {
  case FileSystem::Ntfs:
    return ntfs_dirty(*disk_, partition_.offset, partition_.length, boot);
  case FileSystem::ExFat:
    // VolumeFlags at byte 106, bit 1 VolumeDirty.
    return (le16(boot.data() + 106) & 0x0002) != 0;
  case FileSystem::Fat12:
  case FileSystem::Fat16:
  case FileSystem::Fat32: {
    bool fat32 = fs == FileSystem::Fat32;
    // The boot sector's reserved byte (37 on FAT12/16, 65 on FAT32), bit 0: dirty.
    if (boot[fat32 ? 65 : 37] & 0x01)
      return true;
    if (fs == FileSystem::Fat12)
      return false; // FAT12 has no clean-shutdown bit
    // On FAT16 and FAT32 a clear bit in the boot sector is not enough; the table's own bit is
    // checked as well, and either one makes the volume dirty.
    auto g = fat_geometry(boot, partition_.length);
    if (!g)
      return g.error();
    auto entry =
        read_bytes(*disk_, partition_.offset, partition_.length, g->fat_offset, fat32 ? 8 : 4);
    if (!entry)
      return entry.error();
    // FAT[1]: the clean-shutdown bit (15 on FAT16, 27 on FAT32) is cleared while dirty.
    if (fat32)
      return (le32(entry->data() + 4) & 0x08000000u) == 0;
    // For example, 0xFFFF has bit 15 set and means clean, while 0x7FFF means dirty.
    return (le16(entry->data() + 2) & 0x8000u) == 0;
  }
  default:
    return false;
  }
}

Result<Volume::FatSpace> Volume::fat_space() const {
  std::vector<uint8_t> boot(disk_->sector_size());
  if (auto st = read(0, boot); !st)
    return st.error();
  FileSystem fs = boot_sector_file_system(boot);
  if (fs != FileSystem::Fat12 && fs != FileSystem::Fat16 && fs != FileSystem::Fat32)
    return fail(kInvalidFunction, "not a FAT volume");
  // The type text only admits the volume as FAT; the width of the entries comes from the cluster
  // count in g->bits.
  auto g = fat_geometry(boot, partition_.length);
  if (!g)
    return g.error();
  uint64_t cluster_bytes = static_cast<uint64_t>(g->bps) * g->spc;
  // Count the entries of clusters 2..clusters+1 that are 0, reading the FAT a chunk at a time.
  constexpr uint64_t kChunk = 1 << 20;
  const uint64_t width = g->bits == 32 ? 4 : 2; // bytes that hold one entry (12 bits: 2)
  std::vector<uint8_t> window;
  uint64_t window_start = 0; // FAT byte offset of window[0]
  uint64_t free = 0;
  for (uint64_t cluster = 2; cluster <= g->clusters + 1; ++cluster) {
    // Two 12-bit entries share three bytes. Cluster 4 starts at byte 6 and uses the low 12 bits
    // there; cluster 5 starts at byte 7 and uses the high 12 bits.
    uint64_t byte = g->bits == 12 ? cluster * 3 / 2 : cluster * width;
    // The window starts out empty, so the first pass loads it. Each new one begins at the current
    // entry's own byte, so an entry that straddles the old window's end is read whole.
    if (byte + width > window_start + window.size()) {
      // The last chunk is cut at the end of the FAT; the size check in fat_geometry guarantees
      // that the entry itself still fits.
      uint64_t len = std::min(std::max(kChunk, width), g->fat_bytes - byte);
      auto chunk = read_bytes(*disk_, partition_.offset, partition_.length, g->fat_offset + byte,
                              static_cast<size_t>(len));
      if (!chunk)
        return chunk.error();
      window = std::move(*chunk);
      window_start = byte;
    }
    const uint8_t *p = window.data() + (byte - window_start);
    // A FAT32 entry uses only 28 bits. The top 4 are reserved and masked off, since a free cluster
    // may have them set.
    uint32_t value;
    if (g->bits == 12)
      value = (cluster & 1) ? le16(p) >> 4 : le16(p) & 0x0FFF;
    else if (g->bits == 16)
      value = le16(p);
    else
      value = le32(p) & 0x0FFFFFFF;
    if (value == 0)
      ++free;
  }
  // Both sizes count the cluster area only, without the reserved sectors, the FATs and a fixed
  // root directory.
  return FatSpace{g->clusters * cluster_bytes, free * cluster_bytes};
}

Result<uint32_t> Volume::control(uint32_t code, std::span<const uint8_t> input,
                                 std::span<uint8_t> output) const {
  // While filters of the device-stack model are loaded the request goes down the partition's
  // volume device, which passes it to the top of its disk's stack.
  if (kernel::filters_loaded()) {
    // The stack object must outlive the request, because the device the request is sent to comes
    // from it.
    auto volume = kernel::VolumeStack::open(disk_->number(), partition_.offset, partition_.length);
    if (!volume)
      return volume.error();
    // A handle opened for reading only passes on read access alone, so the request carries no more
    // rights than the handle has.
    kernel::IoStatus done =
        kernel::send_control(volume.value()->device(), code, input, output, kernel::Mode::User,
                             false, disk_->writable() ? kernel::kAccessAll : kernel::kAccessRead);
    if (!kernel::succeeded(done.status))
      return fail(kernel::to_windows_error(done.status));
    return uint32_t(done.information);
  }
  // Without filters the request goes straight to the device layer, with the volume described by
  // its disk, start and length.
  device::Target target;
  target.kind = device::Target::Kind::Volume;
  target.disk = disk_->number();
  target.offset = partition_.offset;
  target.length = partition_.length;
  return device::control(target, code, input, output);
}

} // namespace plat::storage
