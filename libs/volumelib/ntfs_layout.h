// The NTFS record layouts, field offsets, attribute type codes and system record numbers. They
// live in the platform layer, whose own NTFS reader needs them too; the volume library and the
// copy engine reach them through this header.
#pragma once

#include <cstdint>

#include "platform/ntfs_layout.h"

// The most bytes a bitmap of `bits` bits may take on a sound volume ($Bitmap over the clusters,
// $MFT's $BITMAP over the records): whole 8-byte words, plus one cluster of slack for an
// allocation rounded up by whoever wrote it. A size read from the disk above this is damage.
inline constexpr uint64_t ntfs_bitmap_bytes_allowed(uint64_t bits, uint64_t cluster_size) {
  return ((bits + 7) / 8 + 7) / 8 * 8 + cluster_size;
}
