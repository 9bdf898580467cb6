// Questions about the source protection while a copy runs: is a drive protected, must reads of a
// disk handle go through the protection, how full is the overlay. The answer comes from the
// method the settings choose: the write filter (device-control requests) or the snapshot
// service library. Only the Windows build asks; none of these keeps state of its own.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/sector_io.h"

// Write filter: the one-byte state request on the volume "\\.\X:"; TRUE when the request
// succeeds and answers nonzero, FALSE when the volume does not open or the request fails.
int IsEwfVolumeProtected(char volume);
// The same request on an open physical-disk handle.
int IsEwfDiskProtected(DiskHandle disk);

// TRUE while the drive's volume is protected (write filter or snapshot, by the settings).
int IsDriveProtected(char volume);
// TRUE when reads of this disk handle must be served through the protection.
int CheckDiskProtectEnable(DiskHandle disk);

// Percent of the snapshot's temporary area in use; 0 when the query fails or the total is 0.
uint32_t GetZelkShadowTempUsage();
// Percent of the overlay in use by the chosen method; 0 when it cannot be asked.
uint32_t GetProtectTempUsage(char volume);
