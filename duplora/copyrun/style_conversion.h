// The new partition table of a copy whose partition style changes (MBR to GPT, or GPT to MBR),
// and the start-up parts that the new style needs: a FAT32 EFI system partition with the boot
// files and the boot configuration on a GPT copy; an NTFS boot partition "システムで予約済み"
// with the boot files and our MBR boot program on an MBR copy.
//
// Lists are arrays of 50 LogicDRIVE records whose first record carries the disk handle of the
// copy run (DiskHandleRef). Functions answering BOOL answer TRUE (1) only when everything they
// had to do was done; a FALSE answer of BuildTargetPartitionTable makes the copy run report the
// copy as one whose boot set-up failed (the copied data stays).
#pragma once

#include <cstdint>

#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"

// GPT attribute bits.
inline constexpr uint64_t kGptAttrPlatformRequired = 1ull << 0;
inline constexpr uint64_t kGptAttrHidden = 1ull << 62;
inline constexpr uint64_t kGptAttrNoDriveLetter = 1ull << 63;

// The label of an EFI system partition made by a conversion, and of the NTFS boot partition of a
// copy converted to MBR.
inline constexpr const char *kEspLabel = "EFI";
// The string-table entry that holds the ESP's label (kEspLabel when the table lacks it).
inline constexpr unsigned kEspLabelStringId = 261;
inline constexpr const char *kSystemReservedLabel = "システムで予約済み";

// Writes the converted table of the target after all partitions were copied (toGpt: the target
// becomes GPT). To GPT with a Windows found (FindWindowsPartition and g_WindowsFound): the ESP is
// formatted FAT32, the GPT written with the ESP typed as basic data (so it takes a letter), the
// boot files and the boot configuration copied onto it, and its type put back. To GPT otherwise:
// the GPT alone. To MBR: primary entries and EBR chain; with a Windows found, the active
// partition formatted NTFS "システムで予約済み", the boot files copied and our boot program
// written. FALSE when the two lists name the same disk or any step failed (its progress message
// says which); what was written before stays.
int BuildTargetPartitionTable(LogicDRIVE *source, LogicDRIVE *target, int toGpt);

// To MBR only (toGpt 0): rewrites the first `count` records into MBR writing order. An EFI system
// partition becomes the active entry with type 0x07 (it is formatted NTFS); records without a
// type byte (the Microsoft reserved partition) are dropped; each logical drive after the first is
// preceded by a link record (type 5) whose EBR sector and place are those of that drive.
void BuildMbrLayoutFromGpt(LogicDRIVE *list, int count, int toGpt);

// Quick FAT32 format (label: string 261, "EFI") of the list's EFI system partition. The cluster
// size is that of the source's first typed partition when the list's record at its place is a FAT
// or NTFS volume, else 8 sectors. FALSE without a handle, a start, an ESP, or when the format
// failed.
int FormatTargetEsp(LogicDRIVE *source, LogicDRIVE *list);

// Writes both GPT copies from the list (records with a zero type or unique GUID or start 0 are
// skipped), keeping the disk GUID and entry geometry of the GPT on the disk (the empty one of the
// target erase). With espAsBasicData the ESP's entry carries the basic-data type. Answers the
// ESP's unique GUID; all zero on failure (no GPT on the disk, a partition outside the usable
// area, a failed write) or when the list has no ESP.
GuidBytes WriteConvertedGptTable(LogicDRIVE *list, int espAsBasicData);

// The GPT attributes a converted record gets (see the source for the table).
uint64_t GetGptPartitionAttributes(const LogicDRIVE &record);

// Gives the GPT entry of the list's first EFI system record the EFI system type again and
// rewrites both copies. FALSE when the GPT cannot be read, the list has no ESP or a write fails.
int RestoreEspPartitionType(LogicDRIVE *list);

// Sector 0's four primary entries from the list's typed primary records (up to the first
// logical drive), with the source disk's heads; the rest of sector 0 stays as the target holds
// it, with 55 AA. FALSE, nothing written, when more than four primaries are listed or a record
// reaches past 2^32 sectors (MBR cannot describe it), or on a failed read or write.
int WriteConvertedMbrEntries(LogicDRIVE *source, LogicDRIVE *list);
// The EBR of every logical drive of the list's extended container, links relative to the
// container's start. TRUE without a container.
int WriteConvertedEbrChain(LogicDRIVE *source, LogicDRIVE *list);

// Formats the list's boot partition (its letter from the mounted-device records, else the first
// active record lent the temporary letter A:) as NTFS "システムで予約済み", up to five tries.
// TRUE when the format succeeded.
int FormatSystemReservedPartition(LogicDRIVE *list);

// The quick format of the volume whose root is given ("A:\"): fileSystem "NTFS" (mkntfs) or
// "FAT32" (mkfs.fat), with the label. TRUE when the format program succeeded; FALSE for a root
// without a volume, a volume that cannot be locked, a missing program or its failure (logged
// with what the program said).
int FormatVolumeByFmifs(const char *root, const char *label, const char *fileSystem);

// Bytes 0-439 of target sector 0 := our boot program, and the first active record (which must
// be among the first four) marked active in its entry. FALSE without such a record or on a failed
// read ("セクタを読み込み失敗" shown) or write.
int WriteMbrBootCode(LogicDRIVE *list);

// Not used by the copy run.
// Both GPT copies with entry 0 alone rebuilt from the list's first ESP (a fresh unique GUID when
// it has none, written back into the record). TRUE at once when g_WindowsPartitionIndex is -1.
int WriteEspOnlyGptTable(LogicDRIVE *list, int espAsBasicData);
// WriteConvertedMbrEntries with a refresh, then, with a Windows found, our boot program.
int WriteConvertedMbrSector(LogicDRIVE *source, LogicDRIVE *list);
// Reads every sector of the list's ESP and writes it back in place.
int RewriteEspSectors(LogicDRIVE *list);
