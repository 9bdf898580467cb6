// Classification of a partition by its boot sector, its MBR type byte or the parameter-block
// copy a LogicDRIVE carries; pure functions on buffers the caller holds.
//
// Buffers named "sector" hold at least 512 bytes of a boot or table sector. A "copy" is the
// Bpb field of a LogicDRIVE: boot-sector bytes 11 to 90 (80 bytes); offsets in the comments
// below are boot-sector offsets.
#pragma once

#include <cstdint>

struct LogicDRIVE;

// FileSystemCode of a partition's first sector: 4 FAT12, 1 FAT16 ("FAT1" at 54 then '2' or
// '6'), 2 FAT32 ("FAT32" at 82), 5 NTFS, 7 exFAT, 8 ReFS (OEM name at 3); -1 otherwise.
int GetFileSystemCodeFromBootSector(const uint8_t *sector);

// Fields of a parameter-block copy for FAT16 (code 1) and FAT32 (code 2); 0 for other codes.
uint32_t GetBpbSectorsPerCluster(const uint8_t *copy, int code); // byte 13
uint32_t GetBpbReservedSectors(const uint8_t *copy, int code);   // u16 at 14
uint32_t GetBpbSectorsPerFat(const uint8_t *copy, int code);     // u16 at 22 / u32 at 36
// First data sector from the partition's start: reserved + FATs x sectors per FAT, plus the
// FAT16 root directory (entries / 16 rounded up).
uint64_t GetBpbFirstDataSector(const uint8_t *copy, int code);
// Entries one FAT holds.
uint64_t GetBpbFatEntryCount(const uint8_t *copy, int code);
// Bytes from byte 11 that form the parameter block: 51 FAT16, 79 FAT32, else 0.
uint32_t GetBpbCopyLength(int code);
// 1 when the text at 54 is "FAT16", 2 when the text at 82 is "FAT32", else -1.
int GetFatKindFromBpb(const uint8_t *copy);
// For drives[index]: 1 for MBR type 0x07; for FAT16/FAT32 records 1 when the copy names its
// FAT kind and 0 when not; -1 for anything else.
int IsCopyableFileSystemDrive(const LogicDRIVE *drives, int index);
// 1 FAT types (and their hidden forms), 2 extended (5, 15), 4 empty (0), 0 any other.
int GetMbrTypeClass(uint8_t type);
// Bytes 510 and 511 are 0x55 0xAA.
bool HasBootSignature(const uint8_t *sector);
// Signature present and the first entry's boot flag is 0 or 0x80.
bool IsPlausibleMbr(const uint8_t *sector);
// The second entry's sector count is not 0 (an EBR's link to the next EBR).
bool HasSecondTableEntry(const uint8_t *sector);
