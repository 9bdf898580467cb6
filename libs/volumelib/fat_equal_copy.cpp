// Equal-size copies of FAT32 and exFAT volumes that move only the system area and the
// clusters in use.
#include "libs/volumelib/fat_equal_copy.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"

using namespace fatvol;

namespace {

constexpr uint64_t kPiece = 8192;

struct EqualCopy {
  VolumeSide source, target;
  uint8_t *buffer = nullptr; // kPiece sectors
  bool ignore_errors = false;
  uint64_t done = 0, total = 0;
};

// Copies a sector range in pieces, from its top down when `down`. 1, or 0 on a failure that
// is not ignored.
int copy_range(EqualCopy &c, uint64_t sector, uint64_t count, bool down) {
  while (count > 0) {
    uint64_t n = count < kPiece ? count : kPiece;
    uint64_t at = down ? sector + count - n : sector;
    if (!c.source.read(at, n, c.buffer)) {
      if (!c.ignore_errors)
        return 0;
      memset(c.buffer, 0, n * 512); // an unreadable piece is written as zeros
    }
    if (!c.target.write(at, n, c.buffer) && !c.ignore_errors)
      return 0;
    count -= n;
    if (!down)
      sector += n;
  }
  return 1;
}

bool bit_set(const uint8_t *bits, uint64_t n) { return bits[n / 8] & (1u << (n % 8)); }
void clear_bit(uint8_t *bits, uint64_t n) { bits[n / 8] &= static_cast<uint8_t>(~(1u << (n % 8))); }

// Copies the used clusters (bit i: the cluster at first_sector + i x cluster_sectors) and the
// system area below `system` in the order that keeps an overlapping move safe.
int copy_volume(EqualCopy &c, const uint8_t *bits, uint64_t nbits, uint64_t first_sector,
                uint32_t cluster_sectors, uint64_t system, bool down) {
  // Runs of adjacent used clusters, at most one piece long (or one cluster, if larger).
  uint64_t max_run = kPiece / cluster_sectors ? kPiece / cluster_sectors : 1;
  auto run_from = [&](uint64_t i) {
    uint64_t n = 1;
    if (down)
      while (n < max_run && i >= n && bit_set(bits, i - n))
        ++n;
    else
      while (n < max_run && i + n < nbits && bit_set(bits, i + n))
        ++n;
    return n;
  };
  auto copy_clusters = [&]() {
    for (uint64_t k = 0; k < nbits; ++k) {
      uint64_t i = down ? nbits - 1 - k : k;
      if (!bit_set(bits, i))
        continue;
      uint64_t n = run_from(i);
      uint64_t low = down ? i - (n - 1) : i;
      uint64_t sectors = n * cluster_sectors;
      if (!copy_range(c, first_sector + low * cluster_sectors, sectors, down))
        return 0;
      c.done += sectors;
      if (!LibReportProgress(c.done, c.total))
        return -1;
      k += n - 1;
    }
    return 1;
  };
  if (down) {
    int r = copy_clusters();
    if (r != 1)
      return r;
    if (!copy_range(c, 0, system, true))
      return 0;
    return LibReportProgress(c.total, c.total) ? 1 : -1;
  }
  if (!copy_range(c, 0, system, false))
    return 0;
  c.done = system;
  if (!LibReportProgress(system, c.total))
    return -1;
  return copy_clusters();
}

bool prepare(EqualCopy &c, void *source, uint64_t source_start, void *target, uint64_t target_start,
             uint32_t *bytes) {
  *bytes = GetSectorSizeOfHandle(source);
  VolumeLibContext *ctx = volumelib_context();
  c.ignore_errors = ctx && ctx->g_IgnoreIoErrors == 1;
  c.source = VolumeSide{source, source_start, UINT64_MAX};
  c.target = VolumeSide{target, target_start, UINT64_MAX};
  return *bytes == GetSectorSizeOfHandle(target) && *bytes % 512 == 0 && *bytes <= 4096;
}

} // namespace

extern "C" {

int fat32_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start,
                     uint64_t target_length) {
  EqualCopy c;
  uint32_t bytes = 0;
  uint8_t boot[4096];
  Fat32Geometry g;
  if (!prepare(c, source, source_start, target, target_start, &bytes) ||
      !c.source.read(0, bytes / 512, boot) || !parse_fat32(boot, &g) || target_length < g.total)
    return 0;
  c.source.length = g.total;
  c.target.length = target_length;
  // One bit per FAT entry; the FAT is read in pieces.
  const uint64_t entries = uint64_t{g.cluster_count} + 2;
  HostBuffer bits(entries / 8 + 100);
  HostBuffer work(kPiece * 512);
  if (!bits || !work)
    return 0;
  c.buffer = work.data();
  const uint64_t fat_sectors = (entries * 4 + 511) / 512;
  for (uint64_t at = 0; at < fat_sectors; at += kPiece) {
    uint64_t n = fat_sectors - at < kPiece ? fat_sectors - at : kPiece;
    if (!c.source.read(g.reserved + at, n, work.data()))
      return 0;
    for (uint64_t i = 0; i < n * 128; ++i) {
      uint64_t entry = at * 128 + i;
      if (entry < 2 || entry >= entries)
        continue;
      uint32_t value = get32(work.data() + i * 4);
      if (value != 0 && value != 0x0FFFFFF7)
        bits.data()[entry / 8] |= static_cast<uint8_t>(1u << (entry % 8));
    }
  }
  // A cluster that would end past the volume's last sector is not copied.
  uint64_t used = 0;
  for (uint64_t n = 2; n < entries; ++n) {
    if (!bit_set(bits.data(), n))
      continue;
    if (g.data_start + (n - 2) * g.cluster_sectors + g.cluster_sectors > g.total)
      clear_bit(bits.data(), n);
    else
      ++used;
  }
  c.total = g.data_start + used * g.cluster_sectors;
  if (!c.target.write(0, bytes / 512, boot) && !c.ignore_errors)
    return 0;
  bool down = source == target && source_start < target_start;
  // Bit n of the map stands for cluster n: the data area begins two clusters "early".
  clear_bit(bits.data(), 0);
  clear_bit(bits.data(), 1);
  return copy_volume(c, bits.data(), entries, g.data_start - 2 * uint64_t{g.cluster_sectors},
                     g.cluster_sectors, g.data_start, down);
}

int exfat_equal_copy(void *source, uint64_t source_start, void *target, uint64_t target_start) {
  EqualCopy c;
  uint32_t bytes = 0;
  uint8_t boot[4096];
  ExfatGeometry g;
  if (!prepare(c, source, source_start, target, target_start, &bytes) ||
      !c.source.read(0, bytes / 512, boot) || !parse_exfat(boot, &g))
    return 0;
  c.source.length = g.volume_length;
  c.target.length = g.volume_length;
  uint8_t entry[32];
  if (!exfat_find_root_entry(c.source, g, 0x81, entry))
    return 0;
  uint64_t length = get64(entry + 24);
  uint32_t first = get32(entry + 20);
  uint64_t sectors = (length + 511) / 512;
  if (length == 0 || length > (uint64_t{g.cluster_count} + 7) / 8 + 4096 || !g.valid_cluster(first))
    return 0;
  HostBuffer bits(sectors * 512);
  HostBuffer work(kPiece * 512);
  if (!bits || !work)
    return 0;
  c.buffer = work.data();
  // The bitmap is contiguous from its first cluster; read sector by sector.
  uint64_t base = g.cluster_sector(first);
  for (uint64_t i = 0; i < sectors; ++i)
    if (!c.source.read(base + i, 1, bits.data() + i * 512))
      return 0;
  uint64_t nbits = sectors * 512 * 8;
  uint64_t used = 0;
  for (uint64_t n = 0; n < nbits; ++n) {
    if (!bit_set(bits.data(), n))
      continue;
    if (n >= g.cluster_count ||
        g.heap_offset + n * g.cluster_sectors + g.cluster_sectors > g.volume_length)
      clear_bit(bits.data(), n);
    else
      ++used;
  }
  c.total = g.heap_offset + used * g.cluster_sectors;
  bool down = source == target && source_start < target_start;
  return copy_volume(c, bits.data(), nbits, g.heap_offset, g.cluster_sectors, g.heap_offset, down);
}

} // extern "C"
