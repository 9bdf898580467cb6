// Questions about the source protection while a copy runs: is a drive protected, must reads of a
// disk handle go through the protection, how full is the overlay. The answer comes from the
// method the settings choose: the write filter (device-control requests) or the snapshot
// service library. Only the Windows build asks; none of these keeps state of its own.
#pragma once

#include <cstdint>
#include <string>

#include "duplora/diskmodel/sector_io.h"

// Write filter: the one-byte state request on the volume "\\.\X:"; TRUE when the request
// succeeds and answers nonzero, FALSE when the volume does not open or the request fails.
int IsEwfVolumeProtected(char volume);
// The same request on an open physical-disk handle.
int IsEwfDiskProtected(DiskHandle disk);

// Write filter: TRUE when the protection of this disk's volume has run out of overlay room
// (the driver's sticky "overlay full" error byte): the running system's writes that need a new
// overlay slot fail from then on.
int IsEwfOverlayFull(DiskHandle disk);
// Stops the run as a full temporary file does (error code 1, the abort flag, the line of string
// 161); a run already stopped is left as it is.
void StopCopyForFullOverlay();
// The copy's poll of a protected source: when the overlay ran full, stops the run
// (StopCopyForFullOverlay) and answers TRUE.
int StopCopyOnFullOverlay(DiskHandle disk);

// TRUE while the drive's volume is protected (write filter or snapshot, by the settings).
int IsDriveProtected(char volume);
// TRUE when reads of this disk handle must be served through the protection.
int CheckDiskProtectEnable(DiskHandle disk);

// Percent of the snapshot's temporary area in use; 0 when the query fails or the total is 0.
uint32_t GetZelkShadowTempUsage();
// Percent of the overlay in use by the chosen method; 0 when it cannot be asked.
uint32_t GetProtectTempUsage(char volume);

// Bytes of index the protection needs for a used-cluster bitmap: the bitmap is cut into 30,001
// blocks of length / 30000 + 1 bytes, and every block holding a used cluster costs 32 bytes per
// byte of block (4 bytes per cluster).
uint64_t EstimateProtectIndexBytes(const uint8_t *bitmap, uint64_t length);

// Before a live copy: TRUE when protecting the volume cannot start for want of physical memory
// (or, with the write filter, of room for its temporary file), after logging why and showing
// the memory message; FALSE when it can, or when the volume's file system is not one that is
// protected. partitionBytes is the partition's size in bytes.
int CheckProtectResources(char volume, uint64_t partitionBytes);

// The memory message for the write filter (writeFilter) or the snapshot method.
std::string ProtectMemoryMessage(bool writeFilter, char volume, uint64_t needed,
                                 uint64_t available);
