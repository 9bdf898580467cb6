// The end probe of a disk that reports only its cylinder geometry.
#pragma once

#include <cstdint>

namespace sectorkit {

// Reads single sectors from `whole` (the end of the last whole cylinder) on, at most one
// cylinder's worth, and gives the LBA of the first sector that does not read: the real end
// of the disk. When the whole extra cylinder reads, the count stays at `whole`, as a disk
// never ends beyond the cylinder it reports.
template <class ReadOne>
uint64_t probe_readable_end(uint64_t whole, uint64_t per_cylinder, ReadOne &&read_one) {
  for (uint64_t lba = whole; lba - whole < per_cylinder; ++lba) {
    if (!read_one(lba))
      return lba;
  }
  return whole;
}

} // namespace sectorkit
