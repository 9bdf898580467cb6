// The NTFS packing clone: a copy of an NTFS volume into a target of another size with every
// file's clusters packed towards the start, on the NTFS core's mount. No program of the suite
// calls it.
#pragma once

#include <cstdint>

#include "libs/volumelib/ntfs_core.h"

extern "C" {

// Clones the NTFS volume at (source, source_start) into `target_length` host sectors at
// (target, target_start): $Boot from cluster 0, $MFTMirr, the new $Bitmap, the MFT's own bitmap
// and the MFT, then the clusters of every other record packed one after another behind them.
// The volume ends one of its sectors short of the target, whose last sector takes the backup
// boot sector. 1 done; 0 for a source that does not open as NTFS (trace "open s_volume
// error!\n"), whose $Boot ("load bootmft error!\n") or $MFT bitmap ("error to load mft_bitmap
// attribure!\n") cannot be had, a target too small or overlapping the source, a record whose
// new run list would not fit it or that cannot be read, a failed transfer or a stop. Every
// check that can be made on the source alone is made before the first write; a clone that
// fails later leaves the target partly written. The source is never written.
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

// The clone's run-list encoding: per run a header byte (low half the length's byte count, high
// half the delta's, 0 for a hole), the length, then the delta to the previous located run's
// first cluster. Lengths take 1 byte below 0x80, 2 below 0x8000, 3 below 0x800000, else 4;
// deltas 1 byte for 0 to 126, 2 for 127 to 0x7FFE, 3 for 0x7FFF to 0x7FFFFE, else 4 (every
// negative delta too); values past 32 bits take what they need. A 0 byte ends the list. Answers
// the bytes the list takes; it is written to `dst` only when `dst` is given and it fits `room`,
// and `extra_units` takes how many 8-byte units it exceeds `room` by.
uint32_t ntfs_clone_encode_runs(const ntfs_run_entry *runs, uint32_t count, uint8_t *dst,
                                uint32_t room, uint32_t *extra_units);
// Writes `runs` as the run list of the non-resident attribute record at `offset` of an MFT record
// buffer (`size` bytes, update sequence undone). When the list needs more room the attribute
// grows by whole 8-byte units and the rest of the record moves up. 0, or -7 when the record
// cannot take it (nothing changed).
int ntfs_clone_update_runlist(uint8_t *record, uint32_t size, uint32_t offset,
                              const ntfs_run_entry *runs, uint32_t count);
// Lays a non-resident attribute record out again at `header` within its `room` bytes (the length
// it keeps): lowest VCN 0, the sizes and runs of `attr`, the compressed size when it has flags,
// the name and the run list behind it. 0, or -7 for a resident attribute or one that does not
// fit.
int ntfs_clone_layout_nonresident(const ntfs_attr_desc *attr, uint8_t *header, uint32_t room);
