// What Windows' file system answers about a mounted volume: the file-system name of a lettered
// volume (GetVolumeInformation, with its failures for locked and BitLocker volumes) and the
// used-cluster bitmap of an NTFS volume (FSCTL_GET_VOLUME_BITMAP), read from the volume's own
// $Bitmap file.
//
// The bitmap is read raw from the volume as it stands on the disk: the boot sector, the $MFT's
// data runs from MFT record 0, MFT record 6 ($Bitmap) and its data runs. Every field is checked
// against the record, the volume and the cluster count before it is used; a damaged structure
// fails with kDiskCorrupt, never with a read outside the buffers or the volume. A $Bitmap whose
// data is described through an attribute list (a volume resized many times) is not read here:
// kNotSupported. A file-level mount that writes through a cache may be ahead of the disk; the
// caller flushes or locks first when that matters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/volume.h"

namespace plat::storage {

// FVE_E_LOCKED_VOLUME: what GetVolumeInformation answers for a BitLocker volume that is locked.
inline constexpr uint32_t kFveLockedVolume = 0x80310000u;

// GetVolumeInformation's file-system name of the lettered volume ("NTFS", "FAT", "FAT32",
// "exFAT", "ReFS"; a folder letter "NTFS", a recorder's disc "CDFS" or "UDF"). Errors as
// Windows gives them: kFveLockedVolume for a BitLocker volume (its boot sector carries the
// BitLocker identifier, so it is locked here), kAccessDenied while some handle holds the volume
// locked, kUnrecognizedMedia for a volume without a file system, and the errors of
// letters::volume_information (kInvalidParameter, kFileNotFound, kNotReady).
Result<std::string> volume_file_system(char letter);

// The used-cluster bitmap of an NTFS volume from cluster 0: bit n (byte n / 8, least
// significant bit first) is cluster n, 1 in use. `bits` holds (clusters + 7) / 8 bytes as the
// $Bitmap file stores them; the bits after the last cluster in the last byte are left as
// stored (mkntfs sets them).
struct ClusterBitmap {
  uint64_t clusters = 0; // clusters of the volume: total sectors / sectors per cluster
  std::vector<uint8_t> bits;
};

// The cluster count of an NTFS volume, from its boot sector alone. kInvalidFunction when the
// volume is not NTFS, kDiskCorrupt when the boot sector's numbers do not fit the volume.
Result<uint64_t> ntfs_cluster_count(const Volume &volume);

// The whole used-cluster bitmap. Errors: kInvalidFunction (not NTFS), kDiskCorrupt (a damaged
// boot sector, MFT record or run list, or a $Bitmap shorter than the cluster count needs),
// kNotSupported ($Bitmap's data through an attribute list), or the failed read's own code.
Result<ClusterBitmap> ntfs_cluster_bitmap(const Volume &volume);

} // namespace plat::storage
