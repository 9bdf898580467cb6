// Used-sector query of an exFAT volume.
#include "duplora/volumelib/volume_utils.h"

#include "duplora/volumelib/fat_common.h"

using namespace fatvol;

extern "C" int exfat_get_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                                      uint32_t *sectors_per_cluster) {
  if (!used_sectors || !sectors_per_cluster)
    return 0;
  uint32_t bytes = GetSectorSizeOfHandle(handle);
  uint8_t boot[4096];
  ExfatGeometry g;
  // The volume's length is unknown until the boot sector is parsed, so this first read is not
  // bounded by it.
  VolumeSide side{handle, start, UINT64_MAX};
  if (bytes % 512 || bytes > sizeof boot || !side.read(0, bytes / 512, boot) ||
      !parse_exfat(boot, &g))
    return 0;
  side.length = g.volume_length;
  uint8_t entry[32];
  if (!exfat_find_root_entry(side, g, 0x81, entry))
    return 0;
  uint32_t first = get32(entry + 20);
  uint64_t sectors = (get64(entry + 24) + 511) / 512;
  // One bit per cluster plus 8 spare sectors is the limit: 1,000,000 clusters need 125,000 bytes,
  // so up to 244 + 8 = 252 sectors pass.
  if (!g.valid_cluster(first) || sectors > (uint64_t{g.cluster_count} + 7) / 8 / 512 + 8)
    return 0;
  uint8_t sector[512];
  uint64_t used = 0;
  // The bitmap is read as one contiguous run from its first cluster; a failed read returns 0 with
  // the outputs untouched.
  for (uint64_t i = 0; i < sectors; ++i) {
    if (!side.read(g.cluster_sector(first) + i, 1, sector))
      return 0;
    for (uint32_t b = 0; b < 4096; ++b) {
      uint64_t bit = i * 4096 + b;
      if (bit < g.cluster_count && (sector[b / 8] & (1u << (b % 8))))
        ++used;
    }
  }
  *used_sectors = used * g.cluster_sectors + g.heap_offset;
  *sectors_per_cluster = g.cluster_sectors;
  return 1;
}
