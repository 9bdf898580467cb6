// Volume probes by drive letter: file-system kind, disk number and start of a volume, sector
// size of a disk, raw volume reads and flushes, the used-cluster bitmaps of NTFS, FAT32 and
// exFAT volumes in the form the write filter takes, the layout of the volume that holds the
// protection's temporary file, and the sector extents of a file by its path.
//
// Results are BOOL-like (1 TRUE, 0 FALSE) unless said otherwise. The probes answer without a
// message, except ReadVolumeSectors and the FAT32 and exFAT bitmap fills, which show their
// message box before answering FALSE.
//
// Used-cluster bitmaps: one bit per cluster, bit n in byte n / 8, least significant bit first,
// 1 = in use; the bytes after the last cluster's bit are 0. A bit wrongly clear would leave a
// cluster unfrozen during a protected copy, so every damaged structure fails the bitmap
// instead of giving a partial one.
//   NTFS:  bit n is cluster n (cluster 0 starts at volume sector 0); clusters / 8 + 20 bytes.
//   FAT32: bit n is entry n of the first FAT (bits 0 and 1 stay 0); set unless the entry is
//          free (0) or a bad cluster (0x0FFFFFF7), the reserved top four bits ignored;
//          FAT sectors x bytes per sector / 32 + 100 bytes.
//   exFAT: the volume's allocation bitmap as stored (bit i is cluster i + 2), with the bits of
//          clusters that do not lie wholly inside the volume length cleared; the bitmap's data
//          length raised to a multiple of 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/volume.h"

class CLogicDiskInfo;

// Answers of GetFileSystemKind.
enum FileSystemKind : int {
  kFsKindUnknown = 0,
  kFsKindFat = 1,   // "FAT" (FAT12 and FAT16)
  kFsKindFat32 = 2, // "FAT32"
  kFsKindNtfs = 5,
  kFsKindExfat = 7,
  kFsKindBitLockerLocked = 10, // the volume information failed with FVE_E_LOCKED_VOLUME
  kFsKindAccessDenied = 100,   // the volume information was refused
};

// Texts of the probes' message boxes (string table 171, 176 and 177).
extern const char *const kProbeAllocFailedText;
extern const char *const kProbeOpenFailedText;
extern const char *const kProbeReadErrorText;

// The kind of the volume's file system, from its file-system name ("exFAT" 7, "NTFS" 5, "FAT"
// 1, "FAT32" 2, any other 0); when the name cannot be had: 100 access refused, 10 a locked
// BitLocker volume, 0 otherwise.
int GetFileSystemKind(char letter);

// The disk number of the volume's first extent; FALSE when the volume does not open or has
// more than one extent. `disk` may be null.
int GetVolumeDiskNumber(char letter, uint32_t *disk);

// The partition's starting byte offset / 512, whatever the disk's sector size. FALSE (and 0
// stored) when the volume does not open; FALSE for a null output.
int GetVolumeStartSector(char letter, uint64_t *start);

// Bytes per sector of disk `disk`; FALSE when it does not open, its geometry cannot be had, or
// the output is null.
int GetDiskBytesPerSector(uint32_t disk, uint32_t *bytes);

// The open volume (reading and writing), or null.
using VolumeHandle = std::unique_ptr<plat::storage::Volume>;
VolumeHandle OpenVolumeHandle(char letter);

// Reads count x unitBytes bytes at byte offset index x unitBytes of the volume. Shows string
// 176 when the volume does not open and string 177 when the read fails; FALSE in both cases.
int ReadVolumeSectors(char letter, uint32_t index, uint32_t count, uint32_t unitBytes,
                      void *buffer);

// Flush the volume, or the physical disk that holds it, three times in a row; nothing when it
// does not open.
void FlushVolume(char letter);
void FlushVolumeDisk(char letter);

// Reserved sectors (u16 at 14) + FAT count (byte 16) x FAT sectors (u32 at 36) of a FAT32 boot
// sector of at least 40 bytes; 0 for null and for a sum that does not fit 32 bits.
uint32_t GetFat32DataStart(const uint8_t *bootSector);

// The bitmap pairs: the size in bytes (0 on failure), and the fill into `out` of `outBytes`
// bytes (the size the pair's size function gave), answering that size or 0 on failure. A fill
// whose bitmap no longer fits `outBytes` fails. The FAT32 and exFAT fills show string 176 when
// the volume does not open and string 171 when their read buffer cannot be had.
uint64_t GetNtfsBitmapSize(char letter);
uint64_t GetNtfsVolumeBitmap(char letter, uint8_t *out, uint64_t outBytes);
uint64_t GetFat32BitmapSize(char letter);
uint64_t GetFat32VolumeBitmap(char letter, uint8_t *out, uint64_t outBytes);
uint64_t GetExfatBitmapSize(char letter);
uint64_t GetExfatVolumeBitmap(char letter, uint8_t *out, uint64_t outBytes);

// The used-cluster bitmap of the volume being protected, and its length in bytes.
extern std::unique_ptr<uint8_t[]> g_ProtectBitmap;
extern uint64_t g_ProtectBitmapLength;

// Builds the used-cluster bitmap of the volume by its kind (NTFS, FAT32 or exFAT), cleared
// before it is filled. FALSE for another kind or any failure, with the bitmap null and the
// length 0.
int BuildUsedClusterBitmap(char letter, std::unique_ptr<uint8_t[]> *bitmap, uint64_t *length);
// Builds g_ProtectBitmap and g_ProtectBitmapLength for the volume by its kind (NTFS, FAT32 or
// exFAT). FALSE for another kind or any failure, with the bitmap released and the length 0.
int BuildProtectBitmap(char letter);

// The volume of the path's drive (its first character), NTFS or FAT32 only: start := the
// partition's starting offset in the disk's own sectors, plus the data-area start on FAT32;
// sectors per cluster := the boot sector's. FALSE for other kinds, a volume that does not open
// or read, a cluster of more than 255 sectors, or null outputs.
int GetTempVolumeLayout(const std::string &tempPath, uint64_t *start, uint8_t *sectorsPerCluster);

// The sector extents of files: a count, then per extent its length in sectors and its first
// sector counted from the volume's first sector. The layout is the one the volume library
// fills (u32 count, then pairs of u32).
struct FileExtentEntry {
  uint32_t Length;
  uint32_t Start;
};
inline constexpr uint32_t kFileExtentCapacity = 4096;
struct FileExtentList {
  uint32_t Count;
  FileExtentEntry Entries[kFileExtentCapacity];
};
static_assert(sizeof(FileExtentEntry) == 8);
static_assert(offsetof(FileExtentList, Entries) == 4);
static_assert(sizeof(FileExtentList) == 4 + 8 * kFileExtentCapacity);

// Appends the extents of the file named by a full path ("E:\dir\file.ext") to the list, which
// may already hold other files' extents.
//   Kind 5 (NTFS): the volume library reads the volume; sectors are 512-byte units, a hole is
//   an extent whose start is 0xFFFFFFFF. `volumeContext` is the open disk (a DiskHandle) that
//   holds the path's volume, or null to have the disk opened here; the volume is found by the
//   path's drive letter.
//   Any other kind: the volume is read as FAT32 (sectors of the volume's own size). Each folder
//   level and the file name is looked up by the first entry whose 8-byte name field begins
//   with its short form: the upper-cased name when it has at most 8 characters, else its first
//   6 characters and "~1"; the file's extension field must equal the three characters after
//   its first point. Deleted entries are passed over and a folder ends at its end mark.
//   Clusters that follow one another form one extent. An empty file adds nothing and answers
//   TRUE.
// FALSE when the path is not "X:\...", the file is not found, the volume is not FAT32 (the
// FAT32 reading), a structure is damaged (a chain that loops or leaves the volume) or the
// list is full.
int GetFileExtents(void *volumeContext, int kind, const char *path, FileExtentList *list);

// start + length - 1 of the last entry of the disk's partition list; 0 for an empty list or
// no disk.
uint64_t GetLastPartitionEndSector(CLogicDiskInfo *disk);
