// The packed disk and partition records (LogicDISK, LogicDRIVE), their program-wide tables and
// the read-only accessors of those tables.
//
// Both records are written byte for byte into the copy-settings file and the job file, so
// their layout is fixed: little-endian, no padding, fields back to back.
#pragma once

#include <cstddef>
#include <cstdint>

// Kind of a LogicDRIVE record.
enum DriveKind : int32_t {
  kDriveMbr = 0,             // MBR partition, also an MBR gap
  kDriveMsr = 8,             // GPT Microsoft reserved
  kDriveEfi = 9,             // GPT EFI system
  kDriveBootNotWindows = 10, // boot-flagged MBR partition that is not a lettered Windows volume
  kDriveRecovery = 11,       // GPT Windows recovery environment
  kDriveGptOther = 13,       // any other GPT partition
  kDriveUnknownFs = 14,      // file system not recognised
  kDriveFreeSpace = 15,      // gap on a GPT disk, or a record a target edit made a gap
  kDriveBitLocker = 16,      // BitLocker-encrypted volume
};

// The FileSystem field of a LogicDRIVE record; the boot-sector recognition also answers -1
// for an unrecognised boot sector.
enum FileSystemCode : int32_t {
  kFsNone = 0,
  kFsFat16 = 1,
  kFsFat32 = 2,
  kFsFat12 = 4,
  kFsNtfs = 5,
  kFsExfat = 7,
  kFsRefs = 8,
};

#pragma pack(push, 1)
// One partition or unallocated gap. Sizes in bytes, sectors in the disk's own sectors.
struct LogicDRIVE {
  int32_t Kind;                // 0: DriveKind
  uint64_t DiskHandleRef;      // 4: during a copy, address of the variable holding the disk
                               //    handle; 0 in the tables; all bits set in an empty record
  uint8_t DriveLetter;         // 12: 'A'..'Z' (or lower case); 0 when none
  uint8_t DiskByte;            // 13: 0x80 + disk number; 0 ends a table
  uint8_t Bpb[80];             // 14: bytes 11..90 of the partition's first sector
  uint8_t BootFlag;            // 94: MBR status byte (0x80 active); 0 on GPT
  uint32_t StartHead;          // 95
  uint32_t StartCylinder;      // 99
  uint32_t StartSectorInTrack; // 103: 1-based
  uint8_t PartitionType;       // 107: MBR type byte, or derived from the content on GPT
  uint32_t EndHead;            // 108
  uint32_t EndCylinder;        // 112
  uint32_t EndSectorInTrack;   // 116
  uint64_t StartSector;        // 120
  uint64_t SectorCount;        // 128
  uint64_t EbrSector;          // 136: EBR describing a logical drive; 0 otherwise
  uint64_t NewSectorCount;     // 144: planned length on the target
  uint64_t UsedSectors;        // 152
  uint64_t FreeSectors;        // 160
  uint64_t Reserved168;        // 168
  int32_t FileSystem;          // 176: FileSystemCode
  uint8_t IsLogical;           // 180: 1 inside an extended partition
  int32_t Id;                  // 181: 1-based position in g_LogicDriveTable when built
  int32_t LayoutFlags;         // 185: marks of the wizard's layouts; 0 from a disk
  uint64_t Reserved189;        // 189
  uint8_t UniqueGuid[16];      // 197: GPT unique partition GUID, on-disk byte order
  uint8_t TypeGuid[16];        // 213: GPT partition type GUID, on-disk byte order
  uint64_t SourceStartSector;  // 229: in a target layout, the source record's start
  uint64_t SourceSectorCount;  // 237: and its length
  uint32_t Reserved245;        // 245
};

// One physical disk.
struct LogicDISK {
  uint8_t Reserved0;          // 0
  uint16_t DiskState;         // 1: DiskInfoError code (0 valid, 100..105 layout errors kept)
  uint16_t DiskByte;          // 3: 0x80 + disk number; 0 for an absent disk
  uint32_t Cylinders;         // 5: low 32 bits
  uint32_t TracksPerCylinder; // 9
  uint32_t SectorsPerTrack;   // 13
  uint64_t TotalSectors;      // 17: disk bytes / bytes per sector
  uint32_t BytesPerSector;    // 25
  uint8_t Sector0[512];       // 29: first 512 bytes of sector 0 as read at start-up
  uint16_t Reserved541;       // 541
  uint16_t Reserved543;       // 543
  uint8_t Reserved545;        // 545
  uint16_t Reserved546;       // 546
};
#pragma pack(pop)

static_assert(sizeof(LogicDRIVE) == 249, "LogicDRIVE is 249 bytes");
static_assert(offsetof(LogicDRIVE, DiskHandleRef) == 4);
static_assert(offsetof(LogicDRIVE, DriveLetter) == 12);
static_assert(offsetof(LogicDRIVE, DiskByte) == 13);
static_assert(offsetof(LogicDRIVE, Bpb) == 14);
static_assert(offsetof(LogicDRIVE, BootFlag) == 94);
static_assert(offsetof(LogicDRIVE, StartHead) == 95);
static_assert(offsetof(LogicDRIVE, PartitionType) == 107);
static_assert(offsetof(LogicDRIVE, EndHead) == 108);
static_assert(offsetof(LogicDRIVE, StartSector) == 120);
static_assert(offsetof(LogicDRIVE, SectorCount) == 128);
static_assert(offsetof(LogicDRIVE, EbrSector) == 136);
static_assert(offsetof(LogicDRIVE, NewSectorCount) == 144);
static_assert(offsetof(LogicDRIVE, UsedSectors) == 152);
static_assert(offsetof(LogicDRIVE, FreeSectors) == 160);
static_assert(offsetof(LogicDRIVE, FileSystem) == 176);
static_assert(offsetof(LogicDRIVE, IsLogical) == 180);
static_assert(offsetof(LogicDRIVE, Id) == 181);
static_assert(offsetof(LogicDRIVE, LayoutFlags) == 185);
static_assert(offsetof(LogicDRIVE, UniqueGuid) == 197);
static_assert(offsetof(LogicDRIVE, TypeGuid) == 213);
static_assert(offsetof(LogicDRIVE, SourceStartSector) == 229);
static_assert(offsetof(LogicDRIVE, SourceSectorCount) == 237);
static_assert(offsetof(LogicDRIVE, Reserved245) == 245);

static_assert(sizeof(LogicDISK) == 548, "LogicDISK is 548 bytes");
static_assert(offsetof(LogicDISK, DiskState) == 1);
static_assert(offsetof(LogicDISK, DiskByte) == 3);
static_assert(offsetof(LogicDISK, Cylinders) == 5);
static_assert(offsetof(LogicDISK, TracksPerCylinder) == 9);
static_assert(offsetof(LogicDISK, SectorsPerTrack) == 13);
static_assert(offsetof(LogicDISK, TotalSectors) == 17);
static_assert(offsetof(LogicDISK, BytesPerSector) == 25);
static_assert(offsetof(LogicDISK, Sector0) == 29);
static_assert(offsetof(LogicDISK, Reserved543) == 543);
static_assert(offsetof(LogicDISK, Reserved546) == 546);

inline constexpr int kMaxLogicDisks = 64;
inline constexpr int kMaxLogicDrives = 50;

// Disks by number 0..63; an absent disk's record is all zero.
extern LogicDISK g_LogicDiskTable[kMaxLogicDisks];
// All partitions and gaps of all disks, disk by disk, each disk's in ascending start; the first
// record with DiskByte 0 ends the table, and a full table has no end record.
extern LogicDRIVE g_LogicDriveTable[kMaxLogicDrives];

static_assert(sizeof(g_LogicDiskTable) == 35072);
static_assert(sizeof(g_LogicDriveTable) == 12450);

// Copies the table's records of disk `disk` (DiskByte 0x80 + disk) into out[0..], in table
// order, stopping at the end record or after 50. Answers the number copied. `out` holds 50.
int GetDiskPartitions(int disk, LogicDRIVE *out);
int GetDiskPartitionsByNumber(uint8_t disk, LogicDRIVE *out);
// Copies the disk's first EFI system record. FALSE (0) when it has none.
int GetEfiDriveOfDisk(uint8_t disk, LogicDRIVE *out);
// BytesPerSector of the record's disk; 0 when its DiskByte is outside 0x80..0xBF.
uint32_t GetDriveSectorSize(const LogicDRIVE &drive);
// 4096 / BytesPerSector of the disk; 1 for sectors of 4096 bytes or more; 0 for a disk number
// of 64 or more, an unknown sector size or one that does not divide 4096.
uint32_t GetSectorsPer4K(uint8_t disk);
// TotalSectors of the disk: without forGpt capped at 2^32; with forGpt rounded down to a
// multiple of 1024, taking 1024 more off when 128 sectors or fewer were cut, so at least 129
// sectors stay free for the backup GPT. 0 for a disk number outside 0..63.
uint64_t GetDiskSectorCount(int disk, int forGpt);
