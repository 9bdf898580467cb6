// The copy's boot configuration data stores: device elements moved from the source's disk and
// partition identities to the target's, for a same-style GPT copy (the stores on the copied
// EFI system partition) and for a partition-style conversion (the source boot partition's
// store rewritten for the target's style and written into the target's boot folder).
//
// Stores are edited as hive images through the volume library; nothing here loads them into
// the running registry. Stores on the source are only read. A failed rewrite or write of a
// store marks the run's boot set-up as failed (g_CopyBootSetupFailed): the copied data stays,
// but the run does not count as done.
#pragma once

#include <cstdint>
#include <string>

#include "duplora/diskmodel/logic_records.h"

// Volume-library paths of the two stores an EFI system partition may hold (the first three
// characters are skipped when the path is looked up).
inline constexpr const char *kEspMicrosoftStorePath = "C:\\EFI\\Microsoft\\Boot\\BCD";
inline constexpr const char *kEspNecStorePath = "C:\\EFI\\NEC\\Boot\\BCD";
// The source holds more than one Windows installation: the copy's default boot entry is then
// checked (FixBcdDefaultEntry). A copy-plan variable of the user-interface thread.
extern int32_t g_MultipleWindows;

// Description of the firmware boot option made for the copy.
inline constexpr const char *kCopyBootEntryDescription = "Duplora: Boot Device";

// The source's Windows needs a boot set-up that the copy's plan leaves out (`lacking` names
// it in the log): the copy cannot start, so the run is marked as failed (g_CopyBootSetupFailed)
// with a progress message saying so. The copied data stays.
void ReportBootSetUpNotPlanned(const char *caller, const char *lacking);

// Same-style GPT copy: in both stores of the copied EFI system partition every (source disk
// GUID, source partition GUID) pair becomes the target's pair (a partition that was not copied
// gets a zero identity), the default entry is fixed when the source holds several Windows,
// then a firmware boot option is made for the target's EFI system partition. In clone mode
// nothing changes and the answer is TRUE. FALSE when the source has no Windows partition with
// a target record, no EFI system partition on either side, or a store could not be rewritten;
// otherwise the firmware entry's answer (CreateUefiBootEntry). A copied Windows whose source
// EFI system partitions are all left out of the copy is reported (ReportBootSetUpNotPlanned).
int RepairTargetGPTDiskBCD(LogicDRIVE *source, LogicDRIVE *targetList);

// What the target table writer calls after a same-style GPT table was written: nothing to do
// (TRUE) when the source holds no Windows or no EFI system partition; FALSE when a store could
// not be rewritten, or when the source's Windows is copied but none of its EFI system
// partitions is (reported by ReportBootSetUpNotPlanned). A firmware boot option that the firmware
// refuses is logged and does not fail the copy.
int RewriteTargetGptBcd(LogicDRIVE *source, LogicDRIVE *targetList);
// Installs RewriteTargetGptBcd as the target table writer's BCD rewrite.
void InstallTargetGptBcdRewrite();

// Style conversion: loads the store of the source's boot partition (GPT source: its first EFI
// system partition; MBR source: its first active partition) at sourceStorePath (a
// volume-library path), rewrites it for the target's style (RepairConvertedBcdForGpt or
// RepairConvertedBcdForMbr), fixes its default entry when the source holds several Windows,
// and writes it as a new file at targetFilePath ("X:\Boot\BCD" on a lettered target volume).
// FALSE when there is no boot partition, the store does not load, the target file cannot be
// created or written, or the rewrite answered FALSE (the file is still written then).
int BuildTargetBcd(LogicDRIVE *source, LogicDRIVE *targetList, const std::string &sourceStorePath,
                   const std::string &targetFilePath);

// GPT source, MBR target: in the store image every device on a source partition moves to the
// target's signature and the byte offset of that partition's copy (the EFI system partition's
// devices to the target's active partition; the recovery partition's to its copy, or to the
// active partition); the copied Windows' mounted-device records are cleared. FALSE when the
// Windows partition has no typed target record, the target has no active partition, the image
// is no hive, or a mounted-device record could not be cleared.
int RepairConvertedBcdForMbr(uint8_t *store, uint32_t size, LogicDRIVE *source,
                             LogicDRIVE *targetList, int windowsIndex);
// MBR source, GPT target: devices on a source partition (signature, offset) move to the target
// disk GUID and the unique GUID of the partition's copy; the former active boot partition's
// devices move to the EFI system partition (recovery entries to the recovery partition); the
// copied Windows' mounted-device records are cleared; a firmware boot option is made for the
// EFI system partition (its answer does not change this one). FALSE when windowsIndex is -1,
// the image is no hive, or a mounted-device record could not be cleared.
int RepairConvertedBcdForGpt(uint8_t *store, uint32_t size, LogicDRIVE *source,
                             LogicDRIVE *targetList, int windowsIndex);

// Makes the store image's default entry the one on the copied Windows partition when the
// current default names no target partition; otherwise leaves it.
void FixBcdDefaultEntry(LogicDRIVE *source, LogicDRIVE *targetList, uint8_t *store, uint32_t size);
// FixBcdDefaultEntry on a store file of the target's partition targetList[targetEspIndex],
// written back when it changed. TRUE also when the store is missing; FALSE when the changed
// store could not be written.
int FixEspBcdDefaultEntry(LogicDRIVE *source, LogicDRIVE *targetList, const char *storePath,
                          int targetEspIndex);
