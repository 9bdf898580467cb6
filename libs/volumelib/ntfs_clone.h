// The NTFS packing clone: a copy of an NTFS volume into a target of another size with every
// file's clusters packed towards the start, on the NTFS core's mount and the resize engine's
// packed copy. No program of the suite calls it.
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core.h"

extern "C" {

// Clones the NTFS volume at (source, source_start) into `target_length` host sectors at
// (target, target_start): $Boot, $MFTMirr, the new $Bitmap and the MFT from cluster 0 on, then
// the data of every record packed behind them (the resize engine's packed copy). 1 done; 0 for
// a source that does not open as NTFS (trace "open s_volume error!\n"), whose $Boot
// ("load bootmft error!\n") or $MFT bitmap ("error to load mft_bitmap attribure!\n") cannot be
// had, a target that cannot hold it, a failed transfer or a stop. A clone that fails after its
// first write leaves the target partly written.
int ntfs_clone_packed(void *source, void *target, uint64_t source_start, uint64_t target_start,
                      uint64_t target_length);

// Mounts the NTFS volume at (handle, start): the boot sector must name NTFS and the $MFT record
// must check; `skip` nonzero loads nothing more, else the system files. `value` is kept as the
// volume's drive number. `quiet` is accepted for the callers' sake (the mount traces nothing).
// Null on failure; the volume is freed with ntfs_unmount and ntfs_free.
ntfs_vol *ntfs_clone_open_volume(void *handle, uint64_t start, uint32_t value, int quiet, int skip);

} // extern "C"

// The first set bit above `after` and below `count` of a bitmap (bit i is bit i % 8 of byte
// i / 8); 0 when there is none.
uint64_t ntfs_next_set_bit(const uint8_t *bitmap, uint64_t after, uint64_t count);
