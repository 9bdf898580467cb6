/* SectorKit export header: raw disk, partition-table, volume, identity and device queries.
 *
 * Plain C (includable from C and C++). Every export opens the disk or volume it needs,
 * answers and closes it again; the library keeps no state. Only OpenHardDisk hands a handle
 * to the caller, who closes it with CloseHardDisk; the by-handle exports never close it.
 *
 * Results: SK_BOOL (nonzero success, 0 failure) for actions and yes/no questions; -1 where a
 * number cannot be found. Windows error codes are neither returned nor logged.
 *
 * Disk numbers are 0-255; any other number is refused (the export fails) rather than
 * wrapped onto another disk. Drive letters are narrow chars ('C' or 'c').
 */
#ifndef SECTORKIT_SECTORKIT_H
#define SECTORKIT_SECTORKIT_H

#include <stdint.h>

#define SK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define SK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define SK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef int SK_BOOL;
/* An open physical disk; SK_INVALID_HANDLE_VALUE when OpenHardDisk fails. */
typedef void *SK_HANDLE;
#define SK_INVALID_HANDLE_VALUE ((SK_HANDLE)(intptr_t)-1)

/* A GUID in Windows' in-memory and on-disk layout (Data1-3 little-endian). */
typedef struct SK_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} SK_GUID;
SK_STATIC_ASSERT(sizeof(SK_GUID) == 16, "SK_GUID is 16 bytes");

#pragma pack(push, 1)
/* One 16-byte MBR or EBR partition entry as it lies at bytes 446, 462, 478 and 494 of a
 * table sector. CHS bytes: head; sector in bits 0-5 with cylinder bits 8-9 in bits 6-7;
 * cylinder bits 0-7. */
typedef struct PART_TABLE_ENTRY {
  uint8_t BootFlag;      /* 0: 0x80 active, 0 otherwise */
  uint8_t StartHead;     /* 1 */
  uint8_t StartSector;   /* 2: sector bits 0-5, cylinder bits 8-9 in bits 6-7 */
  uint8_t StartCylinder; /* 3: cylinder bits 0-7 */
  uint8_t PartitionType; /* 4: 0 empty, 0x05/0x0F extended, 0x42 dynamic, 0xEE GPT */
  uint8_t EndHead;       /* 5 */
  uint8_t EndSector;     /* 6 */
  uint8_t EndCylinder;   /* 7 */
  uint32_t StartLba;     /* 8: first sector (in an EBR relative to its chain base) */
  uint32_t SectorCount;  /* 12 */
} PART_TABLE_ENTRY;
#pragma pack(pop)
SK_STATIC_ASSERT(sizeof(PART_TABLE_ENTRY) == 16, "PART_TABLE_ENTRY is 16 bytes");

/* The drive layout as Windows' IOCTL_DISK_GET_DRIVE_LAYOUT_EX reports it for 64-bit programs
 * (natural alignment): a 48-byte head followed by 144-byte partition entries. */
#define SK_PARTITION_STYLE_MBR 0u
#define SK_PARTITION_STYLE_GPT 1u
#define SK_PARTITION_STYLE_RAW 2u

typedef struct SK_PARTITION_INFORMATION_MBR {
  uint8_t PartitionType;
  uint8_t BootIndicator;
  uint8_t RecognizedPartition;
  uint8_t Reserved;
  uint32_t HiddenSectors;
  SK_GUID PartitionId;
} SK_PARTITION_INFORMATION_MBR;

typedef struct SK_PARTITION_INFORMATION_GPT {
  SK_GUID PartitionType;
  SK_GUID PartitionId;
  uint64_t Attributes;
  uint16_t Name[36]; /* UTF-16LE, not necessarily terminated */
} SK_PARTITION_INFORMATION_GPT;

typedef struct SK_PARTITION_INFORMATION_EX {
  uint32_t PartitionStyle;    /* 0 */
  uint32_t Reserved0;         /* 4 */
  int64_t StartingOffset;     /* 8: bytes */
  int64_t PartitionLength;    /* 16: bytes */
  uint32_t PartitionNumber;   /* 24: 0 for containers, links and empty slots */
  uint8_t RewritePartition;   /* 28 */
  uint8_t IsServicePartition; /* 29 */
  uint8_t Reserved1[2];       /* 30 */
  union {                     /* 32 */
    SK_PARTITION_INFORMATION_MBR Mbr;
    SK_PARTITION_INFORMATION_GPT Gpt;
  };
} SK_PARTITION_INFORMATION_EX;
SK_STATIC_ASSERT(sizeof(SK_PARTITION_INFORMATION_EX) == 144, "partition entry is 144 bytes");

typedef struct SK_DRIVE_LAYOUT_INFORMATION_MBR {
  uint32_t Signature;
  uint32_t CheckSum;
} SK_DRIVE_LAYOUT_INFORMATION_MBR;

typedef struct SK_DRIVE_LAYOUT_INFORMATION_GPT {
  SK_GUID DiskId;
  int64_t StartingUsableOffset;
  int64_t UsableLength;
  uint32_t MaxPartitionCount;
} SK_DRIVE_LAYOUT_INFORMATION_GPT;

typedef struct SK_DRIVE_LAYOUT_INFORMATION_EX {
  uint32_t PartitionStyle; /* 0 */
  uint32_t PartitionCount; /* 4 */
  union {                  /* 8 */
    SK_DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    SK_DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  SK_PARTITION_INFORMATION_EX PartitionEntry[1]; /* 48: PartitionCount entries */
} SK_DRIVE_LAYOUT_INFORMATION_EX;
SK_STATIC_ASSERT(sizeof(SK_DRIVE_LAYOUT_INFORMATION_EX) == 192, "layout head + 1 entry");

/* Bytes a caller allocates for GetDriveLayoutInfo's output of `count` entries. */
#define SK_DRIVE_LAYOUT_BYTES(count) ((count)*144u + 192u)

/* ---- Disk handles, sector I/O and geometry ---------------------------------------------- */

/* Opens a physical disk for reading and writing; SK_INVALID_HANDLE_VALUE on failure. */
SK_EXPORT SK_HANDLE OpenHardDisk(int disk);
/* Closes a handle from OpenHardDisk. 0 for a null or invalid handle. */
SK_EXPORT SK_BOOL CloseHardDisk(SK_HANDLE handle);
/* Reads count sectors of bytesPerSector bytes at lba. The caller's buffer is written only
 * when the whole read succeeds. A transfer of 4 GiB or more is refused. */
SK_EXPORT SK_BOOL ReadSector(int disk, uint64_t lba, uint64_t count, void *buffer,
                             uint32_t bytesPerSector);
SK_EXPORT SK_BOOL ReadSectorByHandle(SK_HANDLE handle, uint64_t lba, uint64_t count, void *buffer,
                                     uint32_t bytesPerSector);
/* Writes count sectors at lba straight from the caller's buffer. */
SK_EXPORT SK_BOOL WriteSector(int disk, uint64_t lba, int count, const void *buffer,
                              uint32_t bytesPerSector);
SK_EXPORT SK_BOOL WriteSectorByHandle(SK_HANDLE handle, uint64_t lba, int count, const void *buffer,
                                      uint32_t bytesPerSector);
/* Geometry and size; every output may be null (with all null it is a presence test).
 * probeEnd 1: on a disk that reports no size, reads past the last whole cylinder to find
 * the first unreadable sector. */
SK_EXPORT SK_BOOL GetDiskGeometry(int disk, int *cylinders, int *tracksPerCylinder,
                                  int *sectorsPerTrack, uint32_t *bytesPerSector,
                                  uint64_t *totalSectors, int probeEnd);
SK_EXPORT SK_BOOL GetDiskGeometryByHandle(SK_HANDLE handle, int *cylinders, int *tracksPerCylinder,
                                          int *sectorsPerTrack, uint32_t *bytesPerSector,
                                          uint64_t *totalSectors, int probeEnd);
/* GetDiskGeometry with probeEnd 1; 0 when either output is null. */
SK_EXPORT SK_BOOL GetDiskSectorInfo(int disk, uint32_t *bytesPerSector, uint64_t *totalSectors);
SK_EXPORT SK_BOOL GetDiskSectorInfoByHandle(SK_HANDLE handle, uint32_t *bytesPerSector,
                                            uint64_t *totalSectors);
/* Highest disk number below count (at most 256) whose device opens; -1 when none does. */
SK_EXPORT int GetMaxDiskNo(int count);
/* Gives sector 0 a fresh MBR disk signature and the 0x55AA boot signature, unless force is 0
 * and both are already there. Boot code and partition entries are kept. */
SK_EXPORT SK_BOOL InitializeHardDisk(int disk, int force);

/* ---- Partition tables, disk signatures and disk type ------------------------------------ */

/* The four entries of the table sector at lba; *hasBootSignature (optional) tells whether
 * bytes 510-511 hold 0x55AA. Succeeds also without the boot signature. */
SK_EXPORT SK_BOOL GetPartitionTable(int disk, uint64_t lba, PART_TABLE_ENTRY entries[4],
                                    int *hasBootSignature);
/* Puts the four entries and 0x55AA into the table sector at lba, keeping its other bytes. */
SK_EXPORT SK_BOOL SetPartitionTable(int disk, uint64_t lba, const PART_TABLE_ENTRY entries[4]);
/* Hides (hide 1) or unhides (any other value) entry 1-4 of the table at lba. Only the
 * FAT and NTFS types that have a hidden variant (01 04 06 07 0B 0C 0E and their 0x1_ forms)
 * change; other types are left as they are (unhiding them succeeds, hiding them fails). */
SK_EXPORT SK_BOOL SetHiddenFlag(int disk, uint64_t lba, int entry, int hide);
/* Next sector of the extended chain from the table at lba; lba itself at the end of the
 * chain, on failure, or when extendedBase is null. Start a walk with lba 0, *base 0. */
SK_EXPORT uint64_t GetNextLogicalPartTableSector(int disk, uint64_t lba, uint64_t *extendedBase);
/* MBR signature (byte 440 of sector 0) and, on a disk whose first entry is 0xEE, the GPT
 * disk GUID of a header that passes its checks. Both outputs optional. */
SK_EXPORT SK_BOOL GetDiskGUID(int disk, uint32_t *mbrSignature, SK_GUID *gptDiskGuid);
/* First disk below diskCount whose MBR signature matches; opens it into *opened when given
 * (the caller closes it). -1 when none matches. */
SK_EXPORT int GetDiskNumberFromGUID(uint32_t mbrSignature, SK_HANDLE *opened, int diskCount);
/* 0 unreadable (or no 0x55AA), 1 MBR, 2 dynamic, 3 GPT. */
SK_EXPORT int GetDiskType(int disk);
/* Partition count of the disk's layout; with out given, copies the layout into it (a block
 * of at least SK_DRIVE_LAYOUT_BYTES(count) bytes; MBR layouts leave out entries that have an
 * offset but neither length nor type) and gives the number copied. -1 on failure. */
SK_EXPORT int GetDriveLayoutInfo(int disk, SK_DRIVE_LAYOUT_INFORMATION_EX *out);
/* 1 primary MBR partition, 2 logical, 3 on a dynamic disk, 4 GPT partition; -1 failure. */
SK_EXPORT int GetPartitionType(char driveLetter);
SK_EXPORT SK_BOOL IsGPTDisk(char driveLetter);
SK_EXPORT SK_BOOL IsDynamicDisk(char driveLetter);

/* ---- Drive letters, volumes and boot sectors -------------------------------------------- */

SK_EXPORT int GetDiskNumberFromDriveLetter(char letter);
/* Writes the letters of the disk's volumes in order, no terminator (room for 26). */
SK_EXPORT int GetDriveLetterFromDiskNumber(int disk, char *letters);
SK_EXPORT int GetBootDiskNumber(void);
SK_EXPORT SK_BOOL GetDriveSectors(char letter, uint64_t *startSector, uint64_t *lengthSectors);
SK_EXPORT SK_BOOL GetDriveSize(char letter, uint64_t *totalBytes, uint64_t *freeBytes);
/* File-system name ("NTFS", "FAT32", "FAT", "exFAT", "ReFS") into a 32-byte buffer. */
SK_EXPORT SK_BOOL GetDriveFileSystem(char letter, char fsName[32]);
/* Letter with the most free bytes among the kinds whose flag is 1; 0 when none. */
SK_EXPORT char GetMostFreeDrive(int fixed, int removable, int remote);
SK_EXPORT SK_BOOL ChangeDriveLetter(char oldLetter, char newLetter);
SK_EXPORT SK_BOOL UnMountDriveLetter(char letter);
SK_EXPORT SK_BOOL GetDriveLetterHidePolicyOnExplorer(char letter);
SK_EXPORT SK_BOOL SetDriveLetterHidePolicyOnExplorer(char letter, int hide);
SK_EXPORT SK_BOOL IsDriveActive(char letter);
SK_EXPORT SK_BOOL IsDriveDirty(char letter);
SK_EXPORT SK_BOOL SetDirtyFlag(char letter);
SK_EXPORT SK_BOOL IsBitLockerDrive(char letter);
/* 0 unknown, 1 NTFS, 2 FAT32, 3 FAT16, 4 FAT12, 5 exFAT, 6 ReFS, from the boot sector at
 * lba. All outputs optional. */
SK_EXPORT int GetDrivefileSystemFromStartSec(int disk, uint64_t lba, uint64_t *volumeStart,
                                             uint64_t *volumeLength, int *isBitLocker);
/* 16-bit boot-sector checksum; 0 on failure. */
SK_EXPORT int GetBPBChecksum(char letter);
SK_EXPORT int GetBPBChecksumFromStartSec(int disk, uint64_t lba);
/* Has the system re-read the disk's layout. */
SK_EXPORT SK_BOOL RefreshDisk(int disk);

/* ---- Disk identity, bus type, SSD and NVMe features ------------------------------------- */

/* ATA IDENTIFY DEVICE data (512 bytes) with the two bytes of every word exchanged, so the
 * text fields read in order. */
SK_EXPORT SK_BOOL GetDiskIdentityAtaScsi(int disk, void *identify);
/* ATA major version (1-14) from IDENTIFY word 80; 0 when it cannot be read. */
SK_EXPORT int GetATAVersionFromDiskNumber(int disk);
/* NVMe Identify Controller data (4,096 bytes). */
SK_EXPORT SK_BOOL GetDiskIdentityNVMExpress(int disk, void *identify);
SK_EXPORT SK_BOOL IsNvMeDisk(int disk, void *identify);
/* Flags: 1 Dataset Management, 4 Format NVM, 8 sanitize block erase, 16 crypto erase. */
SK_EXPORT SK_BOOL GetNvMeFeature(int disk, int *flags);
SK_EXPORT SK_BOOL IsEnableNvMeTrim(int disk);
SK_EXPORT SK_BOOL IsSSDDisk(int disk, void *identify);
SK_EXPORT SK_BOOL IsEnableSSDTrim(int disk, uint16_t *word69);
SK_EXPORT SK_BOOL IsEnableSSDSecureErase(void);
/* STORAGE_BUS_TYPE number (ATA reported as 11 for a Serial ATA drive); 0 on failure. The
 * display name (at most 26 bytes with its terminator) goes into busName when given. */
SK_EXPORT int GetBusTypeFromDiskNumber(int disk, char *busName);
SK_EXPORT int GetBusTypeFromDriveDriveLetter(char letter, char *busName);
SK_EXPORT SK_BOOL IsUsbDevice(int disk);

/* ---- Device names, USB ids, media kinds and firmware type ------------------------------- */

/* "vendor product" (or the product alone) into a 260-byte buffer. */
SK_EXPORT SK_BOOL GetHardDiskTypeNumber(int disk, char model[260]);
SK_EXPORT SK_BOOL GetFloppyModel(char letter, char model[260]);
SK_EXPORT SK_BOOL GetUsbVidPid(char letter, int *vid, int *pid);
SK_EXPORT SK_BOOL IsFloppyDisk(char letter);
SK_EXPORT SK_BOOL IsRemovableDisk(int disk);
SK_EXPORT SK_BOOL IsUEFIEnvironment(void);

#ifdef __cplusplus
}
#endif

#endif /* SECTORKIT_SECTORKIT_H */
