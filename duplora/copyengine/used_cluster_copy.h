// The sector copies of one partition and of a whole disk: used clusters of FAT32, exFAT and
// NTFS volumes, every sector of a partition, and the whole-disk sector copy, each reading the
// source while a private CWriteIO writes the target.
//
// Units: start sectors and counts are in the disk's own sectors, as the partition records hold
// them; the copies turn them into the volume library's 512-byte units themselves. Both disks
// must have the same logical sector size (the copy procedures refuse other pairs before
// anything is written).
//
// Answers of the four partition copies: 1 done; 0 a read failed while errors are not ignored,
// a write failed (also one of the last slots, written after the producer finished), or the
// volume's structures could not be read; -1 the user stopped the run, or no writer could be had.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"

// Runs of used clusters and pieces of a sector copy hold at most this many 512-byte units.
inline constexpr uint32_t kCopyRunUnits = 8192;

// The system area (sectors before the data area) and every cluster the first FAT marks used
// (neither free nor bad), without clusters that would end past the volume's total sectors.
int CopyFat32UsedClusters(DiskHandle source, uint64_t sourceStart, DiskHandle target,
                          uint64_t targetStart);
// The system area (sectors before the cluster heap) and every cluster the allocation bitmap
// marks used.
int CopyExfatUsedClusters(DiskHandle source, uint64_t sourceStart, DiskHandle target,
                          uint64_t targetStart);
// Every cluster in use (the volume's $Bitmap together with the clusters its file records' data
// runs use) and the partition's last sector, which holds the backup boot sector. `length` is
// the partition's length.
int CopyNtfsUsedClusters(DiskHandle source, uint64_t sourceStart, DiskHandle target,
                         uint64_t targetStart, uint64_t length);
// Sectors 0 .. count-1 of the partition, in pieces of 8192 units.
int CopyAllSectors(DiskHandle source, uint64_t sourceStart, DiskHandle target, uint64_t targetStart,
                   uint64_t count);

// The whole-disk sector copy of the running job: sectors 63 to the end of the source disk,
// then the boot references of every copied partition, then the target's partition table. The
// arrays are the job's two record arrays, their first records carrying the disk handles.
// 1 done, 0 failed (also when the copy's partition table could not be written:
// g_CopyBootSetupFailed is then set).
int DeadCopyAll(LogicDRIVE *source, LogicDRIVE *target);
// DeadCopyAll with a writer on the target installed for the volume library. 1 or 0.
int DeadCopyAllWithWriter(LogicDRIVE *source, LogicDRIVE *target);

// The volume library's start unit (512 bytes) of a disk-sector number on a disk of
// `sectorSize`-byte sectors.
uint64_t HostUnitsOf(uint64_t sectors, uint32_t sectorSize);
