// Mounted-device records ("MountedDevices") around a copy: the copied Windows' own records,
// cleared after a partition-style conversion so the copy builds them anew at its first start,
// and the running system's records, in which the boot set-up finds the drive letter of a target
// partition (by GPT unique GUID, or by MBR disk signature and byte offset).
//
// The running system's records are those of HKLM "SYSTEM\MountedDevices" together with the
// records the mount manager keeps for the volumes that have letters now (here taken from the
// machine's letter table), which win for their letter.
#pragma once

#include <cstdint>
#include <vector>

#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/guid.h"

// One drive-letter record in GPT form: the 8-byte prefix ("DMIO:ID:") and the partition GUID.
struct GptMountedLetter {
  char Letter;
  uint8_t Prefix[8];
  uint8_t PartitionGuid[16];
};
// One drive-letter record in MBR form: the disk signature and the partition's byte offset.
struct MbrMountedLetter {
  char Letter;
  uint32_t Signature;
  uint64_t Offset;
};

// Records kept by each list, at most.
inline constexpr int kMaxMountedLetters = 260;

// Clears every value under MountedDevices of the SYSTEM hive of the Windows copied to
// targetList[index] (nothing for index -1 or 50 and more, or a partition without
// "Windows\System32\config\SYSTEM"). Windows build: through the volume library on the target's
// handle; Windows PE build: the hive loaded as HKLM\1111 through the partition's drive letter.
// 1 when cleared or nothing to clear; 0 when the copy holds the hive but it could not be
// cleared (no letter appeared, the hive did not load, unload or write).
int ClearCopyMountedDevices(LogicDRIVE *targetList, int index);

// Letter of the list's boot partition (g_TargetIsGpt: the first EFI system record; else the
// first record with boot flag 0x80); the search stops at a record whose start is 0. 0 when
// there is none or it has no letter.
char FindTargetBootLetter(LogicDRIVE *list);

// Up to 10 attempts of: refresh the list's disk, wait 1 second, look the letter of
// list[index] up (by unique GUID when gpt, else by the disk's signature and the record's
// start), refresh again. The first letter found, or 0.
char WaitForPartitionLetter(LogicDRIVE *list, int index, int gpt);

// Letter whose GPT record names the partition GUID; 0 when none.
char FindLetterByPartitionGuid(const plat::Guid &partition);
// Letter whose MBR record names the disk's signature and the partition that starts at sector
// `start` of the disk (byte offset start x the disk's sector size); 0 when the disk's layout
// cannot be read, it has no partition, or no record matches.
char FindLetterByMbrOffset(DiskHandle disk, uint64_t start);

// The running system's drive-letter records (values named "\DosDevices\X:") in GPT (24 bytes)
// and MBR (12 bytes) form; the number written into out (at most kMaxMountedLetters).
int ListGptMountedLetters(GptMountedLetter *out);
int ListMbrMountedLetters(MbrMountedLetter *out);

// The first drive whose volume label is "EFI"; 0 when none.
char FindEfiLabelledDrive();

// Windows build: deletes the running system's records that name a partition of the target's
// disk (GPT: by one of its partition GUIDs; MBR: by its signature). The Windows PE build does
// nothing. Answers the number of values deleted.
int ForgetTargetMountedDevices(const LogicDRIVE *targetList);
