// Quick NTFS format of a partition from a prepared image of its boot region and MFT.
#pragma once

#include <cstdint>

extern "C" {

// Sectors of the template image that are written as they stand (after patching): the boot
// region, the MFT at cluster 2 (32 records of 1 KiB) and the system files' data up to
// cluster 110.
constexpr uint32_t kNtfsTemplateSectors = 888;

// Lays a fresh NTFS volume of `sectors` host sectors (4 KiB clusters) onto (handle, start)
// from `image`, which must hold kNtfsTemplateSectors sectors laid out as follows: boot
// sector with 512-byte sectors, 8 sectors per cluster and 1 KiB records; $MFT data at
// cluster 2 (8 clusters); root security descriptor at clusters 10-11, root index block at
// 12, $AttrDef at 13, $Secure:$SDS at 14-78, $UpCase at 79-110; the records keep their
// attributes at the offsets a fresh format gives them. The image is patched for this volume
// (hidden sectors, size, run lists of the system files, log file and volume bitmap sizes,
// the label of up to 11 UTF-16 characters; a longer one counts as none) and written with
// the MFT bitmap (from the records in use) at cluster 111, the MFT mirror at 112, a zeroed
// log file from 113 and the volume bitmap behind it. `cluster_hint` is not used; `image` is
// only read. Nothing is written at or past `sectors`. 1 done; 0 for a handle of 0 or -1, a
// zero count, a template that is not laid out as above, a volume too small for the layout,
// no memory or a failed write.
int ntfs_format_from_template(void *handle, uint64_t start, uint64_t sectors, uint32_t cluster_hint,
                              const char16_t *label, const uint8_t *image);

// Log file bytes a volume of `sectors` host sectors gets.
uint64_t ntfs_format_log_size(uint64_t sectors);

} // extern "C"
