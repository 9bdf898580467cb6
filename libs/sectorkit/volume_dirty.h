// Marking a volume as needing a check, in the flag its file system keeps on disk.
//
// Where the flag lives:
//  - FAT12/16: bit 0 of byte 37 of the boot sector; FAT32: bit 0 of byte 65 (the flag
//    Windows and Linux both set while a volume is in use and fsck.fat reports).
//  - exFAT: bit 1 (VolumeDirty) of the u16 VolumeFlags at byte 106 of the main boot sector
//    (outside the boot checksum).
//  - NTFS: bit 0 of the flags of $VOLUME_INFORMATION in file record 3 ($Volume); the record
//    is written to $MFT and to its mirror, which must stay identical.
#pragma once

#include "platform/volume.h"

namespace sectorkit {

// Sets the flag of an open volume; false when its file system keeps none we know, or its
// structures cannot be read or written.
bool mark_volume_dirty(plat::storage::Volume &volume);

} // namespace sectorkit
