// Fitting a copied partition to its new place: its boot sector's hidden-sector count and disk
// geometry, and the boot references inside a copied Windows (BCD store, drive-letter records of
// its SYSTEM hive, boot.ini).
//
// The copy's file system is recognised from its boot sector (FileSystemOfBootSector). Records
// are LogicDRIVE with the open disk handle in DiskHandleRef.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

// The file system a partition's first sector names, tested in this order: FAT16 ("FAT16" at
// 54), FAT32 ("FAT32" at 82), exFAT ("EXFAT" at 3), NTFS ("NTFS" at 3), ReFS ("ReFS" at 3);
// kFsNone for anything else.
int FileSystemOfBootSector(const uint8_t *sector);

// Hidden sectors := the target's start (FAT16, FAT32, NTFS), written to the boot sector and its
// backup (FAT32: the sector the boot sector names, 6 by default; NTFS: the volume's last
// sector, the partition's last unless the volume is shorter); exFAT: bytes 11..62 cleared in the
// boot sector and its backup at 12. ReFS and unknown file systems are left alone. 1, or 0 when a
// read or write failed (logged).
int ChangeBPB(LogicDRIVE *target);
// Sectors per track and heads of the running job's source disk into the copy's boot sector
// (FAT16, FAT32, NTFS). 1, or 0 when the read or the write failed (logged).
int ChangeHead(LogicDRIVE *target);
// Grows "boot.ini" of the lettered volume to 1,024 bytes when it is shorter, clearing its
// read-only attribute. Never shortens it. Use it on a copy's volume only.
void SetBootIniSize(char letter);
// Rewrites the boot references inside the copied partition target[targetIndex] (its BCD store
// "\Boot\BCD", its SYSTEM hives' MountedDevices, its boot.ini when active) from the source
// disk's identities to the target disk's. A partition without a letter is examined by its
// content. 0 when the source record has neither a letter nor the boot flag and holds none of
// these files (nothing done); 1 when done (missing files are left alone); -1 when a file that
// exists could not be rewritten.
int FixCopiedBootReferences(LogicDRIVE *source, LogicDRIVE *target, int sourceIndex,
                            int targetIndex);
