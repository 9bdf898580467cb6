// Used-sector query of an exFAT volume.
#pragma once

#include <cstdint>

extern "C" {

// Sectors in use of the exFAT volume at (handle, start): set bits of its allocation bitmap
// (found by entry type in the root directory; bits past the cluster count do not count) x
// host sectors per cluster + the cluster heap offset. 1 with both outputs set, or 0.
int exfat_get_used_sectors(void *handle, uint64_t start, uint64_t *used_sectors,
                           uint32_t *sectors_per_cluster);

} // extern "C"
