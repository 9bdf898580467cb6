// Used-sector queries of exFAT, FAT32 and NTFS volumes, and clearing the NTFS dirty flag.
#include "libs/volumelib/volume_utils.h"

#include <cstring>

#include "libs/volumelib/fat_common.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"

using namespace fatvol;

namespace {

// The volume's first sector, in the disk's own sector size (at most 4096 bytes).
bool read_boot(const VolumeSide &side, uint8_t *boot) {
  uint32_t bytes = GetSectorSizeOfHandle(side.handle);
  // A 4096-byte sector is read as 8 host sectors. The upper limit keeps the read inside the
  // callers' 4096-byte buffers.
  return bytes % 512 == 0 && bytes <= 4096 && side.read(0, bytes / 512, boot);
}

} // namespace

extern "C" int exfat_get_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                                      uint32_t *sectors_per_cluster) {
  if (!used_sectors || !sectors_per_cluster)
    return 0;
  uint8_t boot[4096];
  ExfatGeometry g;
  // The length is unknown until the boot sector is parsed; the real one replaces this value before
  // any further read.
  VolumeSide side{handle, start, UINT64_MAX};
  if (!read_boot(side, boot) || !parse_exfat(boot, &g))
    return 0;
  side.length = g.volume_length;
  uint8_t entry[32];
  // Type 0x81 is the allocation bitmap entry, with its first cluster at byte 20 and its length in
  // bytes at byte 24.
  if (!exfat_find_root_entry(side, g, 0x81, entry))
    return 0;
  uint32_t first = get32(entry + 20);
  uint64_t sectors = (get64(entry + 24) + 511) / 512;
  // Bounds the loop when the entry's length is damaged. With 100000 clusters the bitmap takes
  // 12500 bytes, or 25 sectors, and up to 24 + 8 = 32 are accepted.
  if (!g.valid_cluster(first) || sectors > (uint64_t{g.cluster_count} + 7) / 8 / 512 + 8)
    return 0;
  uint8_t sector[512];
  uint64_t used = 0;
  for (uint64_t i = 0; i < sectors; ++i) {
    if (!side.read(g.cluster_sector(first) + i, 1, sector))
      return 0;
    for (uint32_t b = 0; b < 4096; ++b) {
      uint64_t bit = i * 4096 + b;
      // Bits run from the lowest of each byte: bit 4105 is sector 1, byte 1, mask 0x02. The first
      // test drops the padding after the last cluster.
      if (bit < g.cluster_count && (sector[b / 8] & (1u << (b % 8))))
        ++used;
    }
  }
  *used_sectors = used * g.cluster_sectors + g.heap_offset;
  *sectors_per_cluster = g.cluster_sectors;
  return 1;
}

extern "C" int fat32_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                                  uint32_t *sectors_per_cluster) {
  if (!used_sectors || !sectors_per_cluster)
    return 0;
  uint8_t boot[4096];
  Fat32Geometry g;
  VolumeSide side{handle, start, UINT64_MAX};
  if (!read_boot(side, boot) || !parse_fat32(boot, &g))
    return 0;
  side.length = g.total;
  // The first FAT in chunks of up to 8192 host sectors: entries 0 and 1 are not clusters.
  constexpr uint64_t kChunk = 8192;
  HostBuffer chunk(kChunk * 512);
  if (!chunk)
    return 0;
  uint64_t entries = uint64_t{g.cluster_count} + 2;
  // Four bytes per entry, rounded up: 1000 clusters make 1002 entries, 4008 bytes, 8 sectors.
  uint64_t fat_sectors = (entries * 4 + 511) / 512;
  if (fat_sectors > g.fat_size)
    fat_sectors = g.fat_size;
  uint64_t used = 0;
  for (uint64_t at = 0; at < fat_sectors; at += kChunk) {
    uint64_t n = fat_sectors - at < kChunk ? fat_sectors - at : kChunk;
    if (!side.read(g.reserved + at, n, chunk.data()))
      return 0;
    for (uint64_t i = 0; i < n * 128; ++i) {
      // A sector holds 128 entries, so the second chunk, at sector 8192, starts with cluster
      // 1048576.
      uint64_t cluster = at * 128 + i;
      if (cluster < 2 || cluster >= entries)
        continue;
      // The top four bits of an entry are reserved.
      uint32_t entry = get32(chunk.data() + i * 4) & 0x0FFFFFFF;
      // Compared after masking, so an entry of 0xF0000000 still counts as free.
      if (entry == 0 || entry == 0x0FFFFFF7)
        continue;
      // Only clusters that end inside the volume count.
      if (g.cluster_sector(static_cast<uint32_t>(cluster)) + g.cluster_sectors > g.total)
        continue;
      ++used;
    }
  }
  *used_sectors = g.data_start + used * g.cluster_sectors;
  *sectors_per_cluster = g.cluster_sectors;
  return 1;
}

// Has no branch for exFAT; such volumes need exfat_get_used_sectors called directly.
extern "C" int volume_get_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                                       uint32_t *sectors_per_cluster) {
  uint8_t first[512];
  if (LibReadSectors(handle, start, 0, 1, first) != 1)
    return 0;
  if (memcmp(first + 82, "FAT32", 5) == 0)
    return fat32_used_sectors(handle, start, used_sectors, sectors_per_cluster);
  if (memcmp(first + 3, "NTFS", 4) == 0)
    return ntfs_used_sectors(handle, start, used_sectors, sectors_per_cluster);
  return 0;
}

extern "C" int ntfs_clear_dirty_flag(void *handle, uint64_t start) {
  // -1 is the invalid handle value of Windows, refused before any transfer.
  if (!handle || handle == reinterpret_cast<void *>(-1))
    return 0;
  uint8_t first[512];
  if (LibReadSectors(handle, start, 0, 1, first) != 1 || memcmp(first + 3, "NTFS", 4) != 0)
    return 0;
  ntfs_vol_a *vol = ntfs_open_volume(handle, start, 0);
  if (!vol)
    return 0;
  int result = 0;
  // Zeroed because ntfs_release_inode below also runs when the volume has no $MFT inode and
  // nothing was read into it.
  ntfs_ino_a ino{};
  // MFT record 3 is $Volume; its attribute 0x70, the volume information, holds the version and the
  // flags.
  if (vol->mft_ino && ntfs_read_inode(&ino, vol, 3) == 0) {
    ntfs_attr_desc_a *info = ntfs_lookup_attr(&ino, 0x70, nullptr);
    // The value must lie in the record itself and reach through the flags: major version at byte
    // 8, minor at 9, 16-bit flags at 10.
    if (info && info->resident && info->size >= 12) {
      // Stands unless the test below matches; a missing or short attribute leaves 0.
      result = 2;
      // Version 3.1 with the dirty flag and nothing else in the flags' low byte.
      if (info->value[8] == 3 && info->value[9] == 1 && info->value[10] == 1) {
        // Changes only the loaded record; the update on the next line writes it out, and its
        // failure turns the result into 0.
        info->value[10] = 0;
        result = ntfs_update_inode_mft(&ino) == 0 ? 1 : 0;
      }
    }
  }
  // The inode goes before the volume it was read from, and the volume structure itself is freed
  // last.
  ntfs_release_inode(&ino);
  ntfs_close_volume(vol);
  ntfs_free(vol);
  return result;
}
