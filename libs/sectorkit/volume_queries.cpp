// Drive letters, volume extents, sizes and flags, boot-sector queries and disk refresh.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "libs/sectorkit/boot_sector.h"
#include "libs/sectorkit/disk_access.h"
#include "libs/sectorkit/volume_dirty.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/volume.h"

using namespace sectorkit;

namespace {

// Answers questions about drive letters, volumes and disks, and makes a few changes to them, such
// as moving letters, setting the Explorer hide policy and marking a volume dirty. Each exported
// function runs its body inside guarded, giving it the same fallback value that the body returns
// on failure, so a failed query looks like a plain "no" or "none". A letter is resolved through
// its volume's disk extents, and volume_boot combines the disk number and start sector to read the
// boot sector that the BitLocker and checksum queries examine. Nothing is kept in memory between
// calls.
bool alpha(char letter) { return std::isalpha(static_cast<unsigned char>(letter)) != 0; }

// The sector size GetDriveSectors divides by: the disk's own, 512 when it cannot be had.
uint32_t sector_size_or_512(int disk) {
  uint32_t bps = 0;
  // A geometry call that succeeds but reports 0 is refused as well, because GetDriveSectors
  // divides by this result.
  if (disk < 0 || !GetDiskGeometry(disk, nullptr, nullptr, nullptr, &bps, nullptr, 0) || bps == 0)
    return 512;
  return bps;
}

// The boot sector of the volume behind a letter, and where it is.
struct VolumeBoot {
  int disk = -1;
  // Counted in the disk's own sectors, the unit GetDriveSectors returns, not in fixed 512-byte
  // units.
  uint64_t lba = 0;
  std::vector<uint8_t> sector;
};
std::optional<VolumeBoot> volume_boot(char letter) {
  uint64_t start = 0;
  // This call also turns away non-letters and volumes with several extents, so start is a sector
  // number on a single disk.
  if (!GetDriveSectors(letter, &start, nullptr))
    return std::nullopt;
  const int disk = GetDiskNumberFromDriveLetter(letter);
  if (disk < 0)
    return std::nullopt;
  auto sector = read_one_sector(disk, start);
  if (!sector)
    return std::nullopt;
  return VolumeBoot{disk, start, std::move(*sector)};
}

constexpr const char *kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies";
constexpr const char *kNoDrives = "NoDrives";

// The NoDrives mask: the value (missing counts as 0); nullopt when the keys cannot be made or
// the value cannot be read.
struct HidePolicy {
  plat::registry::Key explorer;
  uint32_t mask = 0;
};
// Both keys are opened for writing and made when missing, so even a pure query needs write access
// to the user's Policies key.
std::optional<HidePolicy> read_hide_policy() {
  using namespace plat::registry;
  auto policies = Key::create(Root::CurrentUser, kPolicyKey, Access::ReadWrite);
  if (!policies)
    return std::nullopt;
  auto explorer = policies->create_subkey("Explorer", Access::ReadWrite);
  if (!explorer)
    return std::nullopt;
  HidePolicy p{std::move(*explorer), 0};
  auto value = p.explorer.query_value(kNoDrives, 4);
  if (value) {
    // At most four bytes are used; a shorter value supplies just the low bytes of the mask.
    p.mask = static_cast<uint32_t>(
        plat::le_n(value->data.data(), std::min<size_t>(value->data.size(), 4)));
  } else if (value.error().code != plat::kFileNotFound) {
    // Only a missing value may count as 0. If other errors did too,
    // SetDriveLetterHidePolicyOnExplorer would build its mask from 0 and wipe the bits of the
    // other letters.
    return std::nullopt;
  }
  return p;
}

} // namespace

extern "C" {

int GetDiskNumberFromDriveLetter(char letter) {
  return guarded<int>(-1, [&] {
    if (!alpha(letter))
      return -1;
    // Room for one extent: a volume spanning several disks has no single disk number.
    auto extents = plat::letters::disk_extents(letter);
    if (!extents || extents->size() != 1)
      return -1;
    return extents->front().disk;
  });
}

// Returns how many letters lie on the disk and, when letters is not null, stores them in
// alphabetical order without a terminator. With C and E on disk 0 it writes 'C', 'E' and returns
// 2. The array needs room for up to 26 entries, or a first call with null can get the count.
int GetDriveLetterFromDiskNumber(int disk, char *letters) {
  return guarded<int>(0, [&] {
    // Negative numbers must stop here: GetDiskNumberFromDriveLetter answers -1 for unused letters,
    // so a search for -1 would match them.
    if (disk < 0 || disk > plat::storage::kMaxDiskNumber)
      return 0;
    int found = 0;
    for (char l = 'A'; l <= 'Z'; ++l) {
      if (GetDiskNumberFromDriveLetter(l) == disk) {
        if (letters)
          letters[found] = l;
        ++found;
      }
    }
    return found;
  });
}

int GetBootDiskNumber(void) {
  return guarded<int>(-1, [] {
    auto folder = plat::letters::windows_folder();
    if (!folder || folder->empty())
      return -1;
    const char letter = (*folder)[0];
    const int disk = GetDiskNumberFromDriveLetter(letter);
    if (disk >= 0)
      return disk;
    // A test machine's system drive may be a plain folder standing in for the system
    // volume; the machine then says which disk holds the running system.
    auto v = plat::letters::volume_of_letter(letter);
    auto m = plat::current_machine();
    // The fallback is limited to folder volumes. A real system volume spanning several disks also
    // has no single disk number and still gets -1.
    if (v && v->kind == plat::letters::VolumeEntry::Kind::Folder && m && (*m)->system_disk)
      return *(*m)->system_disk;
    return -1;
  });
}

SK_BOOL GetDriveSectors(char letter, uint64_t *startSector, uint64_t *lengthSectors) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto extents = plat::letters::disk_extents(letter);
    if (!extents || extents->size() != 1)
      return 0;
    const plat::storage::Extent &e = extents->front();
    const uint32_t bps = sector_size_or_512(e.disk);
    // Extents are in bytes. An offset of 1048576 is sector 2048 on a disk with 512-byte sectors
    // and sector 256 with 4096-byte ones.
    if (startSector)
      *startSector = e.offset / bps;
    if (lengthSectors)
      *lengthSectors = e.length / bps;
    return 1;
  });
}

SK_BOOL GetDriveSize(char letter, uint64_t *totalBytes, uint64_t *freeBytes) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto space = plat::letters::disk_space(letter);
    if (!space)
      return 0;
    if (totalBytes)
      *totalBytes = space->total_bytes;
    if (freeBytes)
      *freeBytes = space->free_bytes;
    return 1;
  });
}

SK_BOOL GetDriveFileSystem(char letter, char fsName[32]) {
  return guarded<SK_BOOL>(0, [&] {
    if (!fsName)
      return 0;
    auto info = plat::letters::volume_information(letter);
    if (!info)
      return 0;
    char buffer[32] = {};
    // At most 31 characters are copied, so the zero-filled buffer keeps its terminator. All 32
    // bytes then go to fsName, which must really be that large.
    info->file_system.copy(buffer, sizeof buffer - 1);
    std::memcpy(fsName, buffer, sizeof buffer);
    return 1;
  });
}

// Each drive type takes part only when its flag is exactly 1; other nonzero values leave it out.
char GetMostFreeDrive(int fixed, int removable, int remote) {
  return guarded<char>(0, [&] {
    using plat::letters::DriveType;
    char best = 0;
    uint64_t best_free = 0;
    for (char l : plat::letters::logical_drive_letters()) {
      uint64_t total = 0, free = 0;
      if (!GetDriveSize(l, &total, &free))
        continue;
      const DriveType type = plat::letters::drive_type(l);
      const bool counts = (type == DriveType::Fixed && fixed == 1) ||
                          (type == DriveType::Removable && removable == 1) ||
                          (type == DriveType::Remote && remote == 1);
      // Testing best == 0 lets a drive with no free space win when it is the first candidate. On a
      // tie the drive listed earlier stays.
      if (counts && (best == 0 || free > best_free)) {
        best = l;
        best_free = free;
      }
    }
    return best;
  });
}

SK_BOOL ChangeDriveLetter(char oldLetter, char newLetter) {
  return guarded<SK_BOOL>(
      0, [&] { return plat::letters::change_letter(oldLetter, newLetter) ? 1 : 0; });
}

SK_BOOL UnMountDriveLetter(char letter) {
  return guarded<SK_BOOL>(0, [&] { return plat::letters::remove_letter(letter) ? 1 : 0; });
}

SK_BOOL GetDriveLetterHidePolicyOnExplorer(char letter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto policy = read_hide_policy();
    if (!policy)
      return 0;
    // Bit 0 stands for A in either case, so 'c' gives bit 2 and a mask of 0x4 hides C.
    const int bit = std::toupper(static_cast<unsigned char>(letter)) - 'A';
    return (policy->mask >> bit) & 1u ? 1 : 0;
  });
}

SK_BOOL SetDriveLetterHidePolicyOnExplorer(char letter, int hide) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto policy = read_hide_policy();
    if (!policy)
      return 0;
    const uint32_t bit = 1u << (std::toupper(static_cast<unsigned char>(letter)) - 'A');
    // Only hide == 1 sets the bit; any other value clears it. The other letters' bits are carried
    // over from the mask just read.
    const uint32_t mask = hide == 1 ? policy->mask | bit : policy->mask & ~bit;
    const uint8_t bytes[4] = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                              static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)};
    return policy->explorer.set_value(kNoDrives, plat::registry::kRegDword, bytes) ? 1 : 0;
  });
}

SK_BOOL IsDriveActive(char letter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto v = plat::letters::volume_of_letter(letter);
    // The legacy partition query answers only for MBR partitions.
    return v && v->kind == plat::letters::VolumeEntry::Kind::Partition &&
                   v->style == plat::storage::PartitionStyle::Mbr && v->partition.boot_indicator
               ? 1
               : 0;
  });
}

SK_BOOL IsDriveDirty(char letter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto dirty = plat::letters::is_dirty(letter);
    return dirty && *dirty ? 1 : 0;
  });
}

SK_BOOL SetDirtyFlag(char letter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto volume = plat::storage::Volume::open(letter, {.write = true, .write_through = false});
    // The volume is opened without write-through, so success is reported only once the flush after
    // the marking has worked too.
    return volume && mark_volume_dirty(*volume) && volume->flush() ? 1 : 0;
  });
}

SK_BOOL IsBitLockerDrive(char letter) {
  return guarded<SK_BOOL>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto boot = volume_boot(letter);
    return boot && is_bitlocker_boot_sector(boot->sector) ? 1 : 0;
  });
}

int GetDrivefileSystemFromStartSec(int disk, uint64_t lba, uint64_t *volumeStart,
                                   uint64_t *volumeLength, int *isBitLocker) {
  return guarded<int>(0, [&] {
    auto sector = read_one_sector(disk, lba);
    if (!sector || sector->size() < 512)
      return 0;
    const BootSectorInfo info = recognise_boot_sector(*sector);
    // The two size outputs stay untouched when the boot sector does not give its sizes, and no
    // output is written when the sector cannot be read, so callers should preset them.
    if (info.sizes_known) {
      if (volumeStart)
        *volumeStart = info.volume_start;
      if (volumeLength)
        *volumeLength = info.volume_length;
    }
    if (isBitLocker)
      *isBitLocker = is_bitlocker_boot_sector(*sector) ? 1 : 0;
    return info.fs;
  });
}

int GetBPBChecksum(char letter) {
  return guarded<int>(0, [&] {
    if (!alpha(letter))
      return 0;
    auto boot = volume_boot(letter);
    return boot ? bpb_checksum(boot->sector) : 0;
  });
}

int GetBPBChecksumFromStartSec(int disk, uint64_t lba) {
  return guarded<int>(0, [&] {
    auto sector = read_one_sector(disk, lba);
    return sector ? bpb_checksum(*sector) : 0;
  });
}

SK_BOOL RefreshDisk(int disk) {
  return guarded<SK_BOOL>(0, [&] {
    auto d = open_disk(disk);
    return d && d->reread_layout() ? 1 : 0;
  });
}

} // extern "C"
