// The erase of the target disk before a copy that replaces its layout (it holds the volume locks
// of duplora/copyengine/volume_locks.h while it writes), the removal of the product's firmware
// boot entries for the target, and the mounted-device name of a partition.
//
// An erase never touches the disk of the running system or the copy's source, and never a
// disk one of whose volumes stays mounted: the suite's own mounts are taken away by the locks,
// and a volume that still cannot be locked (mounted by the system or someone else, or files
// on it open) stops the erase before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "duplora/copyengine/volume_locks.h"
#include "duplora/diskmodel/logic_records.h"

namespace plat::storage {
class Disk;
class Volume;
struct Layout;
} // namespace plat::storage

// Local time "[%Y-%m-%d %H:%M:%S]" at which the last erase began; set only with the DebugMsg
// option.
extern std::string g_EraseStartTime;

// Wipes the target's layout after asking (unless noQuestion, or the disk has no partition):
// removes the product's firmware boot entries for its EFI system partition, then
// DeleteTargetHDD, then puts the old MBR disk signature back. 1 when the erase ran; 0 when the
// user declined or the erase was refused or failed before the disk was changed.
int EraseTargetDisk(int targetDisk, int noQuestion);
// EraseTargetDisk with `beforeWrite` run once the user agreed and the erase was not refused,
// before anything is written; when it answers 0 the erase stops there (0, nothing written).
int EraseTargetDiskAfter(int targetDisk, int noQuestion, const std::function<int()> &beforeWrite);

// Deletes the firmware boot options of the product ("Duplora") that point at the EFI system
// partition among the records, and drops them from BootOrder. 1 when the SetFirmwareEnv option
// is off, or when an option was deleted and the boot order rewritten; 0 otherwise.
int RemoveTargetUefiBootEntries(int targetDisk, int count, const LogicDRIVE *records);

// The wipe: locks every volume of the disk, zeroes its first 2048 and last 2048 sectors (the
// last sector, the backup GPT header, included), creates an empty layout in the style of
// g_TargetIsGpt (a fresh GUID and 128 entries for a disk that becomes GPT, else the current
// identity), releases the locks and has the system re-read the disk. 1 when it ran to its end;
// 0 when it was refused (running system's or source disk, a volume that stays mounted) or
// failed early.
int DeleteTargetHDD(uint8_t diskNumber, int count, const LogicDRIVE *records);

// Writes the erased disk's empty layout (CreateEmptyDiskLayout, 128 entries) and, for a disk
// that becomes GPT, logs whether it was written. Answers CreateEmptyDiskLayout's result.
int CreateErasedLayout(plat::storage::Disk *disk, bool gpt, const uint8_t identity[16]);

// Whether the erase must never touch the disk: it is the source of the copy
// (g_SourceDiskNumber, or the disk given to SetEraseSourceDisk), or the platform refuses it
// (plat::system_disks::may_write_disk: the running system's disk, a disk with a volume mounted
// outside the suite, a guarded source, or one that cannot be told). Logs the refusal at level 4.
int IsEraseRefusedDisk(int disk);
// Starts the guard over the copy's source (platform/source_guard.h: read-only to every layer
// for the rest of the process, its refused writes logged here) and asks whether the target may
// be written (platform/system_disks.h). Mounts of the source's volumes made before the guard
// are taken down (the suite's own, unless the source is the running system's disk) or refuse the
// copy (a read-write mount the host made, named). 1 when the copy may go on; 0 when the disks
// are one, the guard cannot start, a source mount stays writable or the target is refused: the
// reason is shown in a box and logged at level 4, so that neither the wizard nor a command-line
// copy ends without saying why. Nothing is written.
int GuardCopyDisks(int sourceDisk, int targetDisk);
// A further source disk of the copy being prepared, which no erase may touch; -1 for none.
void SetEraseSourceDisk(int disk);

// Locks every volume of the disk's layout that no lock held in g_VolumeLocks or `held` covers,
// keeping the new locks in `held`. A lock also takes the suite's own mount of the volume away.
// FALSE (each logged) when a volume cannot be locked: the system or someone else has it
// mounted, files on it are open, or another handle uses it.
int LockEveryVolumeOfDisk(int disk, const plat::storage::Layout &layout,
                          std::vector<std::unique_ptr<plat::storage::Volume>> &held);

// Windows build: deletes the running system's MountedDevices values of the disk's volumes (an
// MBR disk's by its signature, a GPT disk's by its partitions' GUIDs) and "\DosDevices\X:" of
// each given letter. Answers the number of values deleted.
int ForgetMountedDevicesOfDisk(const plat::storage::Layout &layout, const std::string &letters);

// The "\??\..." name of the MountedDevices value of the MBR partition that starts at
// startSector on the disk. 1 and the name when found, else 0.
int GetMountedVolumeName(uint8_t diskNumber, uint64_t startSector, std::string &name);
