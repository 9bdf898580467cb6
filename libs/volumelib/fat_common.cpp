// Shared pieces of the FAT32 and exFAT routines: bounded transfers, FAT32 geometry and chains,
// exFAT checksums and the copy progress rule.
#include "libs/volumelib/fat_common.h"

#include <cstring>

namespace fatvol {

// `sector` counts from the volume's start, which the library call adds from `start`. A count of 0
// succeeds without touching the disk, even when `sector` lies outside the volume.
bool VolumeSide::read(uint64_t sector, uint64_t count, void *buffer) const {
  if (count == 0)
    return true;
  // The count must fit the 32-bit parameter of the library call. Testing `sector > length` first
  // keeps `length - sector` from wrapping: with length 100, sector 98 and count 3, 3 > 2 refuses
  // the transfer.
  if (count > UINT32_MAX || sector > length || count > length - sector)
    return false;
  return LibReadSectors(handle, start, sector, static_cast<uint32_t>(count), buffer) == 1;
}

bool volume_end_readable(const VolumeSide &side, uint64_t total) {
  uint8_t sector[512];
  // A total of 0 skips the read, since `total - 1` would wrap, and counts as damaged.
  if (total && side.read(total - 1, 1, sector))
    return true;
  ntfs_error("The volume's last sector (%llu) is not on the disk: the boot sector's size is "
             "damaged\n",
             static_cast<unsigned long long>(total ? total - 1 : 0));
  return false;
}

// Follows the same bounds as read(); a refused write leaves the disk untouched because the check
// precedes the library call.
bool VolumeSide::write(uint64_t sector, uint64_t count, const void *buffer) const {
  if (count == 0)
    return true;
  if (count > UINT32_MAX || sector > length || count > length - sector)
    return false;
  return LibWriteSectors(handle, start, sector, static_cast<uint32_t>(count), buffer) == 1;
}

// Works on a local copy and fills `*out` only on success, so a refused boot sector leaves the
// caller's layout as it was.
bool parse_fat32(const uint8_t *boot, Fat32Geometry *out) {
  Fat32Geometry g;
  g.bytes_per_sector = get16(boot + 11);
  uint32_t spc = boot[13];
  // `x & (x - 1)` is zero only for a power of two (or 0, tested apart): 512 & 511 is 0, but 768 &
  // 767 is 512.
  if (g.bytes_per_sector < 512 || g.bytes_per_sector > 4096 ||
      (g.bytes_per_sector & (g.bytes_per_sector - 1)) || spc == 0 || (spc & (spc - 1)))
    return false;
  g.units = g.bytes_per_sector / 512;
  uint64_t reserved = get16(boot + 14);
  g.fats = boot[16];
  uint64_t fat_size = get32(boot + 36);
  // The 16-bit sector count wins when it is set; otherwise the 32-bit field holds the size.
  uint64_t total = get16(boot + 19) ? get16(boot + 19) : get32(boot + 32);
  // A FAT32 BPB has no fixed root directory and no 16-bit FAT size.
  if (reserved == 0 || g.fats == 0 || fat_size == 0 || get16(boot + 17) != 0 ||
      get16(boot + 22) != 0)
    return false;
  g.reserved = reserved * g.units;
  g.fat_size = fat_size * g.units;
  g.cluster_sectors = spc * g.units;
  g.total = total * g.units;
  g.data_start = g.reserved + g.fats * g.fat_size;
  if (g.data_start >= g.total)
    return false;
  // The division drops a partial cluster at the volume's end.
  uint64_t clusters = (g.total - g.data_start) / g.cluster_sectors;
  uint64_t described = g.fat_size * 128 - 2; // entries of one FAT past the two reserved ones
  if (clusters > described)
    clusters = described;
  // With this limit the highest cluster number is 0x0FFFFFF6, so no valid number can be taken for
  // the bad mark 0x0FFFFFF7 or an end mark.
  if (clusters > 0x0FFFFFF5)
    clusters = 0x0FFFFFF5;
  if (clusters == 0)
    return false;
  g.cluster_count = static_cast<uint32_t>(clusters);
  // The root cluster is not range-checked here; the chain and cluster readers test it with
  // valid_cluster() when they use it.
  g.root_cluster = get32(boot + 44);
  *out = g;
  return true;
}

// A FAT sector holds 128 four-byte entries: cluster 300 is entry 44 of the third FAT sector (300 /
// 128 = 2, 300 % 128 = 44).
Fat32Chain::Step Fat32Chain::next(uint32_t cluster, uint32_t *next) {
  if (!geo_.valid_cluster(cluster))
    return kBroken;
  uint64_t sector = geo_.reserved + uint64_t{cluster} / 128;
  if (sector != cached_) {
    if (!side_.read(sector, 1, sector_)) {
      // A failed read may have changed the buffer, so the cache is forgotten and the next call
      // reads again.
      cached_ = UINT64_MAX;
      return kBroken;
    }
    cached_ = sector;
  }
  // FAT32 entries use 28 bits; the upper four are reserved and must not take part in the
  // comparisons.
  uint32_t value = get32(sector_ + (cluster % 128) * 4) & 0x0FFFFFFF;
  if (value >= 0x0FFFFFF8)
    return kEnd;
  if (!geo_.valid_cluster(value))
    return kBroken; // free, reserved, bad or past the volume: the chain is damaged
  *next = value;
  return kNext;
}

// The end mark is tested before the count, so a chain that uses exactly all clusters is still
// accepted. In a volume of 10 clusters, a tenth cluster that links onward proves a loop.
uint32_t Fat32Chain::length(uint32_t first) {
  if (!geo_.valid_cluster(first))
    return 0;
  uint32_t count = 1;
  for (uint32_t at = first;;) {
    uint32_t following = 0;
    Step step = next(at, &following);
    if (step == kEnd)
      return count;
    // A chain longer than the volume has clusters must come back on itself.
    if (step == kBroken || count >= geo_.cluster_count)
      return 0;
    ++count;
    at = following;
  }
}

bool parse_exfat(const uint8_t *boot, ExfatGeometry *out) {
  if (memcmp(boot + 3, "EXFAT   ", 8) != 0)
    return false;
  uint32_t bps_shift = boot[108], spc_shift = boot[109];
  // The limit on the sum also bounds the later shift: the cluster shift is at most 16.
  if (bps_shift < 9 || bps_shift > 12 || bps_shift + spc_shift > 25)
    return false;
  ExfatGeometry g;
  g.bytes_per_sector = 1u << bps_shift;
  g.units = g.bytes_per_sector / 512;
  uint64_t length = get64(boot + 72);
  // `units` is at most 8, so a length within this limit cannot overflow when it is multiplied
  // below.
  if (length > (UINT64_MAX >> 4))
    return false;
  g.volume_length = length * g.units;
  g.fat_offset = uint64_t{get32(boot + 80)} * g.units;
  g.fat_length = uint64_t{get32(boot + 84)} * g.units;
  g.heap_offset = uint64_t{get32(boot + 88)} * g.units;
  g.cluster_count = get32(boot + 92);
  g.root_cluster = get32(boot + 96);
  g.cluster_sectors = (1u << spc_shift) * g.units;
  // The sums are 64-bit, so large fields cannot wrap past the checks. The FAT needs two entries
  // more than there are clusters, because entries 0 and 1 are reserved.
  if (g.fat_offset == 0 || g.fat_length == 0 || g.fat_offset + g.fat_length > g.heap_offset ||
      g.cluster_count == 0 || g.cluster_count > 0xFFFFFFF5 ||
      g.heap_offset + uint64_t{g.cluster_count} * g.cluster_sectors > g.volume_length ||
      g.fat_length * 128 < uint64_t{g.cluster_count} + 2 || !g.valid_cluster(g.root_cluster))
    return false;
  *out = g;
  return true;
}

// Unlike FAT32, all 32 bits of the entry count, and just one value ends a chain.
Fat32Chain::Step ExfatChain::next(uint32_t cluster, uint32_t *next) {
  if (!geo_.valid_cluster(cluster))
    return Fat32Chain::kBroken;
  uint64_t sector = geo_.fat_offset + uint64_t{cluster} / 128;
  if (sector != cached_) {
    if (!side_.read(sector, 1, sector_)) {
      cached_ = UINT64_MAX;
      return Fat32Chain::kBroken;
    }
    cached_ = sector;
  }
  uint32_t value = get32(sector_ + (cluster % 128) * 4);
  if (value == 0xFFFFFFFF)
    return Fat32Chain::kEnd;
  if (!geo_.valid_cluster(value))
    return Fat32Chain::kBroken;
  *next = value;
  return Fat32Chain::kNext;
}

uint32_t ExfatChain::length(uint32_t first) {
  if (!geo_.valid_cluster(first))
    return 0;
  uint32_t count = 1;
  for (uint32_t at = first;;) {
    uint32_t following = 0;
    Fat32Chain::Step step = next(at, &following);
    if (step == Fat32Chain::kEnd)
      return count;
    if (step == Fat32Chain::kBroken || count >= geo_.cluster_count)
      return 0;
    ++count;
    at = following;
  }
}

// `buffer` must hold `clusters` whole clusters. A contiguous object is read in one transfer
// without consulting the FAT.
bool exfat_read_object(const VolumeSide &side, const ExfatGeometry &geo, uint32_t first,
                       uint32_t clusters, bool contiguous, uint8_t *buffer) {
  if (clusters == 0)
    return true;
  if (contiguous) {
    // The first test keeps `first - 2` from wrapping. Clusters 10 to 14 give 8 + 5 = 13, which
    // fits a volume of at least 13 clusters.
    if (!geo.valid_cluster(first) || uint64_t{first} - 2 + clusters > geo.cluster_count)
      return false;
    return side.read(geo.cluster_sector(first), uint64_t{clusters} * geo.cluster_sectors, buffer);
  }
  ExfatChain chain(side, geo);
  uint32_t at = first;
  for (uint32_t i = 0; i < clusters; ++i) {
    if (!geo.valid_cluster(at) ||
        !side.read(geo.cluster_sector(at), geo.cluster_sectors, buffer + i * geo.cluster_bytes()))
      return false;
    // The link after the last wanted cluster is not followed, so a longer chain is no error.
    if (i + 1 < clusters && chain.next(at, &at) != Fat32Chain::kNext)
      return false;
  }
  return true;
}

bool exfat_find_root_entry(const VolumeSide &side, const ExfatGeometry &geo, uint8_t type,
                           uint8_t *entry) {
  ExfatChain chain(side, geo);
  // Measuring the chain first refuses a broken or looping root before any directory data is read,
  // and bounds the loop below.
  uint32_t clusters = chain.length(geo.root_cluster);
  HostBuffer cluster(geo.cluster_bytes());
  if (clusters == 0 || !cluster)
    return false;
  uint32_t at = geo.root_cluster;
  for (uint32_t i = 0; i < clusters; ++i) {
    if (!side.read(geo.cluster_sector(at), geo.cluster_sectors, cluster.data()))
      return false;
    for (uint64_t off = 0; off < cluster.size(); off += 32) {
      const uint8_t *e = cluster.data() + off;
      if (e[0] == 0x00)
        return false;
      if (e[0] == type) {
        memcpy(entry, e, 32);
        return true;
      }
    }
    if (i + 1 < clusters && chain.next(at, &at) != Fat32Chain::kNext)
      return false;
  }
  return false;
}

uint32_t exfat_boot_checksum_of(const uint8_t *region, uint32_t sector_size) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < sector_size * 11; ++i) {
    if (i == 106 || i == 107 || i == 112)
      continue;
    // The low bit moves to the top before the byte is added: a sum of 3 and a byte of 5 give
    // 0x80000000 + 1 + 5 = 0x80000006.
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

uint16_t exfat_set_checksum_of(const uint8_t *set, uint32_t entries) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i < entries * 32; ++i) {
    if (i == 2 || i == 3)
      continue;
    // The sum is computed in a wider type; the cast drops a carry out of bit 15.
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000u : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

// Frees the directories still waiting when a copy or walk ends early.
PendingStack::~PendingStack() {
  PendingDir dir;
  while (pop(&dir)) {
  }
}

bool PendingStack::push(const PendingDir &dir) {
  auto *node = static_cast<PendingDir *>(ntfs_alloc_bytes(sizeof(PendingDir)));
  if (!node)
    return false;
  *node = dir;
  // The link is set after the assignment, which also copied the caller's `below`.
  node->below = top_;
  top_ = node;
  return true;
}

bool PendingStack::pop(PendingDir *dir) {
  if (!top_)
    return false;
  PendingDir *node = top_;
  top_ = node->below;
  *dir = *node;
  // The caller's copy keeps no pointer into the stack.
  dir->below = nullptr;
  ntfs_free(node);
  return true;
}

// The state outlives a copy, so each new copy on the thread must reset the counters.
FatCopyState &fat_copy_state() {
  thread_local FatCopyState state;
  return state;
}

bool fat_progress(uint64_t sectors) {
  FatCopyState &s = fat_copy_state();
  s.g_FatCopiedSectors += sectors;
  // A total of 0 would divide by zero.
  uint64_t total = s.g_FatProgressTotal ? s.g_FatProgressTotal : 1;
  uint64_t percent = s.g_FatCopiedSectors * 100 / total;
  if (percent <= 1) {
    s.g_FatLastPercent = 1;
    return LibReportProgress(1, 100) != 0;
  }
  if (percent >= 100)
    return LibReportProgress(99, 100) != 0;
  // Between 2 and 99 the host is asked only when the percentage rises, so a stop request is
  // noticed at the next rise: of 1000 sectors, 250 copied reports 25, and 255 reports nothing.
  if (static_cast<int64_t>(percent) > s.g_FatLastPercent) {
    s.g_FatLastPercent = static_cast<int32_t>(percent);
    return LibReportProgress(percent, 100) != 0;
  }
  return true;
}

} // namespace fatvol
