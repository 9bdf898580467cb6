// A disk's on-disk partition tables read and edited through an open disk handle: the MBR and
// its EBR chain, the GPT header and entry arrays with their CRC-32 checks, and the insertion
// and removal of one partition.
//
// All disk access is by byte range (ReadDiskBytes, WriteDiskBytes), one sector at a time, at
// sector x bytes per sector; sectors of 512 to 4096 bytes are handled. Every value read from
// the disk is checked before use: header size (92 to 96 bytes kept), entry size (128), entry
// count (at most 128), EBR chains (a sector is visited once, at most 100 partitions kept).
// GPT writes rewrite the primary and the backup header and entry array with fresh CRC-32s.
// Nothing here logs or shows anything; failures answer FALSE (0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "duplora/diskmodel/copy_task_entry.h"
#include "duplora/diskmodel/sector_io.h"

struct LogicDRIVE;

// One partition as its table lists it.
struct RawPartitionEntry {
  uint64_t Length;        // sectors
  uint64_t Start;         // absolute first sector
  uint64_t Position;      // byte position on the disk of the table entry describing it
  uint8_t TypeCode;       // MBR type byte; for GPT a code from the type GUID or boot sector
  uint8_t BootFlag;       // MBR entry's first byte; 0 on GPT
  uint8_t UniqueGuid[16]; // GPT unique partition GUID; zero on MBR
  uint32_t IsGpt;         // 1 for a GPT entry; entry 0's flag is the disk's style flag
};

inline constexpr int kRawPartitionEntries = 100;
inline constexpr uint32_t kGptHeaderBytes = 96;   // the part of the header sector kept
inline constexpr uint32_t kGptEntryBytes = 128;   // the only entry size handled
inline constexpr uint32_t kGptMaxEntries = 128;   // entries an array may hold here
inline constexpr uint32_t kGptArrayBytes = 16384; // 128 entries of 128 bytes
inline constexpr uint32_t kMaxSectorBytes = 4096;

// Type codes of GPT entries in RawPartitionEntry.
inline constexpr uint8_t kRawTypeSystem = 0x30; // Microsoft reserved, EFI system, recovery
inline constexpr uint8_t kRawTypeLdm = 0x42;

// One disk's partitions in walk order (sector 0's entries, then each EBR's; or the GPT's in
// array order), refilled by every LoadDiskPartitionTable.
extern RawPartitionEntry g_RawPartitionTable[kRawPartitionEntries];
// Absolute start and length of the extended container named in sector 0; 0 without one.
extern uint64_t g_ExtendedStart;
extern uint64_t g_ExtendedLength;

// Where the table readers take their sectors from: the sector size and a function that fills
// `bytes` bytes from byte `offset` of the disk, false when they cannot be had. The readers
// take the same path on an open disk and on an image held in memory.
struct SectorSource {
  uint32_t sectorSize = 512;
  std::function<bool(uint64_t offset, uint32_t bytes, uint8_t *out)> read;
};
// The disk behind the handle, in the sector size of its geometry (512 when it has none).
SectorSource HandleSectorSource(DiskHandle handle);
// `size` bytes at `image`, which the caller keeps alive; a range past their end cannot be had.
SectorSource MemorySectorSource(const uint8_t *image, size_t size, uint32_t sectorSize);

// Reloads g_RawPartitionTable from the source, as LoadDiskPartitionTable does (0 for a sector
// size outside 512..4096 or not a power of two).
int LoadPartitionTable(const SectorSource &source);
// ReadGptHeader from the source.
int ReadGptHeaderFrom(const SectorSource &source, uint8_t *header, uint8_t *entries);

// Reloads g_RawPartitionTable from the disk. Answers the number of entries stored; 0 when the
// geometry cannot be had (table untouched); -1 when a GPT partition's first sector cannot be
// read.
int LoadDiskPartitionTable(DiskHandle handle);

// The header fields that bound how the header and its array are read are usable: header size
// 92..96, entry size 128, at most 128 entries.
bool IsGptHeaderUsable(const uint8_t *header);
// The header's CRC-32 over its header-size bytes (with the CRC field taken as zero) matches,
// and its fields are usable.
bool IsGptHeaderCrcValid(const uint8_t *header);

// A valid GPT header (primary, else backup) into header[96] (CRC field returned as zero) and
// its entry array into entries[16384] (zero beyond the array). FALSE when neither is valid.
// The backup is looked for where the primary's alternate-LBA field points, never in sector 0.
int ReadGptHeader(DiskHandle handle, uint8_t *header, uint8_t *entries);
// The entry array next to the header (after a primary, before a backup header) matches the
// header's entry-array CRC.
int CheckPrimaryGptEntries(DiskHandle handle, const uint8_t *header);
int CheckBackupGptEntries(DiskHandle handle, const uint8_t *header);

// Reloads the table and answers its first entry starting at `start`, or null.
RawPartitionEntry *FindPartitionEntryByStart(DiskHandle handle, uint64_t start);

// Adds the task's partition (Start, Length, TypeCode, DriveLetter, saved GPT entry) to the
// disk's table. `source` set means a copy (the saved entry or the type code decides the GPT
// type); `target` gives the new entry's unique GUID. bootFlag and gap (sectors between an EBR
// and its logical partition, at least 1) serve the MBR path. Refused before anything is
// written when the range is empty, leaves the disk's usable area, overlaps any partition, or
// the GPT array has no free slot. Unless the task is a copy, the first 63 sectors of the new
// partition (never more than its length) are zeroed.
int InsertPartitionToTable(DiskHandle handle, const CopyTaskEntry *task, const LogicDRIVE *source,
                           const LogicDRIVE *target, uint8_t bootFlag, uint64_t gap);

// Removes the table entry of the partition that starts at `start` (on GPT: the entry with
// that start and length).
int RemovePartitionFromTable(DiskHandle handle, uint64_t start, uint64_t length);

// MBR CHS bytes of sector x with S sectors per track and H heads: head, sector byte (with
// cylinder bits 8-9 on top), cylinder byte; FE FF FF style beyond cylinder 1023.
void EncodeChs(uint64_t x, uint32_t sectorsPerTrack, uint32_t heads, uint8_t out[3]);

// The first of the four entries of a table sector in the class: 0 empty, 1 link (5, 15),
// 2 partition (any other type). Null when none.
uint8_t *FindMbrSlot(uint8_t *sector, int slotClass);
