// Shared pieces of the FAT32 and exFAT routines: little-endian fields, host-sector transfers
// with a volume bound, work buffers, checked FAT32 geometry, the exFAT checksums and the
// copy state with its progress rule.
#pragma once

#include <cstdint>

#include "libs/volumelib/volume_host.h"
#include "platform/bytes.h"

namespace fatvol {

// The little-endian field readers and writers of every on-disk parser, under this code's names.
inline constexpr auto get16 = plat::le16;
inline constexpr auto get32 = plat::le32;
inline constexpr auto get64 = plat::le64;
inline constexpr auto put16 = plat::put_le16;
inline constexpr auto put32 = plat::put_le32;
inline constexpr auto put64 = plat::put_le64;

// A zero-filled block from the host allocator, freed with the scope. Sizes above INT_MAX
// give no block.
class HostBuffer {
public:
  explicit HostBuffer(uint64_t bytes)
      : data_(static_cast<uint8_t *>(ntfs_alloc_bytes(bytes))), size_(data_ ? bytes : 0) {}
  ~HostBuffer() { ntfs_free(data_); }
  HostBuffer(const HostBuffer &) = delete;
  HostBuffer &operator=(const HostBuffer &) = delete;
  uint8_t *data() const { return data_; }
  uint64_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

private:
  uint8_t *data_;
  uint64_t size_;
};

// One side of a copy: a disk handle, the volume's start and its length, all in host
// sectors (512 bytes). Transfers that would reach past the length are refused, so no
// write ever lands beyond the volume.
struct VolumeSide {
  void *handle = nullptr;
  uint64_t start = 0;
  uint64_t length = 0;

  bool read(uint64_t sector, uint64_t count, void *buffer) const;
  bool write(uint64_t sector, uint64_t count, const void *buffer) const;
};

// The last of a volume's `total` host sectors is readable: the size its boot sector gives is
// on the disk, and may size what the caller allocates. False, with a trace line, when not.
bool volume_end_readable(const VolumeSide &side, uint64_t total);

// A FAT32 boot sector's layout, converted to host sectors.
struct Fat32Geometry {
  uint32_t bytes_per_sector = 0;
  uint32_t units = 0;    // host sectors per volume sector
  uint64_t reserved = 0; // host sectors
  uint32_t fats = 0;
  uint64_t fat_size = 0;        // host sectors per FAT
  uint32_t cluster_sectors = 0; // host sectors per cluster
  uint64_t total = 0;           // host sectors of the volume
  uint32_t root_cluster = 0;
  uint64_t data_start = 0;    // host sectors
  uint32_t cluster_count = 0; // data clusters, limited to what one FAT can describe

  uint64_t cluster_bytes() const { return uint64_t{cluster_sectors} * 512; }
  uint64_t cluster_sector(uint32_t cluster) const {
    return data_start + uint64_t{cluster - 2} * cluster_sectors;
  }
  bool valid_cluster(uint32_t cluster) const { return cluster >= 2 && cluster - 2 < cluster_count; }
};

// Reads and checks the layout fields of a FAT32 boot sector: sector size 512 to 4096, a
// power-of-two cluster size, non-zero reserved area and FATs, and a data area inside the
// volume. False for anything else (FAT12/16 included).
bool parse_fat32(const uint8_t *boot, Fat32Geometry *out);

// The next cluster of a FAT32 chain read through the first FAT, one FAT sector cached.
class Fat32Chain {
public:
  Fat32Chain(const VolumeSide &side, const Fat32Geometry &geo) : side_(side), geo_(geo) {}
  enum Step { kNext, kEnd, kBroken };
  // kNext with *next set, kEnd at an end-of-chain mark, kBroken for a free, bad or
  // out-of-range entry or a failed read.
  Step next(uint32_t cluster, uint32_t *next);
  // Clusters in the chain from `first`; 0 for a broken or looping chain (longer than the
  // volume's cluster count).
  uint32_t length(uint32_t first);

private:
  const VolumeSide &side_;
  const Fat32Geometry &geo_;
  uint64_t cached_ = UINT64_MAX;
  uint8_t sector_[512] = {};
};

// An exFAT boot sector's layout, converted to host sectors.
struct ExfatGeometry {
  uint32_t bytes_per_sector = 0;
  uint32_t units = 0;         // host sectors per volume sector
  uint64_t volume_length = 0; // host sectors
  uint64_t fat_offset = 0;    // host sectors
  uint64_t fat_length = 0;    // host sectors
  uint64_t heap_offset = 0;   // host sectors
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint32_t cluster_sectors = 0; // host sectors per cluster

  uint64_t cluster_bytes() const { return uint64_t{cluster_sectors} * 512; }
  uint64_t cluster_sector(uint32_t cluster) const {
    return heap_offset + uint64_t{cluster - 2} * cluster_sectors;
  }
  bool valid_cluster(uint32_t cluster) const { return cluster >= 2 && cluster - 2 < cluster_count; }
};

// Reads and checks an exFAT boot sector: "EXFAT   " name, sector size 512 to 4096, cluster
// size up to 32 MiB, FAT and cluster heap inside the volume, a FAT long enough for the
// clusters and a root cluster among them.
bool parse_exfat(const uint8_t *boot, ExfatGeometry *out);

// The next cluster of an exFAT chain read through the FAT, one FAT sector cached.
class ExfatChain {
public:
  ExfatChain(const VolumeSide &side, const ExfatGeometry &geo) : side_(side), geo_(geo) {}
  // kNext with *next set, kEnd at 0xFFFFFFFF, kBroken for anything else or a failed read.
  Fat32Chain::Step next(uint32_t cluster, uint32_t *next);
  // Clusters in the chain from `first`; 0 for a broken or looping chain.
  uint32_t length(uint32_t first);

private:
  const VolumeSide &side_;
  const ExfatGeometry &geo_;
  uint64_t cached_ = UINT64_MAX;
  uint8_t sector_[512] = {};
};

// Reads `clusters` clusters of an object from `first`: consecutive clusters when
// `contiguous`, else along its FAT chain. False for clusters outside the volume, a chain
// shorter than asked, or a failed read.
bool exfat_read_object(const VolumeSide &side, const ExfatGeometry &geo, uint32_t first,
                       uint32_t clusters, bool contiguous, uint8_t *buffer);
// The first entry of `type` in the root directory (read along its chain up to its end
// mark); false when there is none or the root cannot be read.
bool exfat_find_root_entry(const VolumeSide &side, const ExfatGeometry &geo, uint8_t type,
                           uint8_t *entry);

// exFAT boot-region checksum over sectors 0-10, leaving out volume flags and percent in use.
uint32_t exfat_boot_checksum_of(const uint8_t *region, uint32_t sector_size);
// exFAT entry-set checksum over `entries` 32-byte entries, leaving out the checksum field.
uint16_t exfat_set_checksum_of(const uint8_t *set, uint32_t entries);

// Directories still to copy, last in first out, in host-allocated nodes.
struct PendingDir {
  uint32_t source_cluster = 0;
  uint32_t parent = 0;       // the parent's new first cluster (0 under the root)
  uint64_t entry_offset = 0; // target byte offset in the volume of the directory's entry
  uint8_t stream_flags = 0;  // exFAT: the source's stream flags
  uint64_t data_length = 0;  // exFAT: the source's data length
  PendingDir *below = nullptr;
};
class PendingStack {
public:
  PendingStack() = default;
  ~PendingStack();
  PendingStack(const PendingStack &) = delete;
  PendingStack &operator=(const PendingStack &) = delete;
  bool push(const PendingDir &dir); // false when no memory
  bool pop(PendingDir *dir);        // false when empty
  bool empty() const { return top_ == nullptr; }

private:
  PendingDir *top_ = nullptr;
};

// State of the running FAT32 or exFAT copy (one per thread: a user's copies never meet).
struct FatCopyState {
  uint64_t g_FatTargetSectors = 0;
  uint32_t g_FatNextCluster = 0;
  uint64_t g_FatCopiedSectors = 0;
  uint64_t g_FatProgressTotal = 0;
  int32_t g_FatLastPercent = 0;
  uint8_t g_FatBootSector[4096] = {};
  VolumeSide source, target;
};
FatCopyState &fat_copy_state();

// Counts `sectors` as copied and reports the percentage when it rose (1 at the start, never
// 100 before the end). False when the user asked to stop.
bool fat_progress(uint64_t sectors);

} // namespace fatvol
