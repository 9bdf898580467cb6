// The machine's drive letters and the volume queries that go by letter: logical drives, drive
// type, disk extents, label, file system, serial, sizes, dirty flag, volume GUID paths, the
// system drive and the Windows folder; letter assignment and removal.
//
// The letter table is worked out afresh at every query, from four sources, in this order of
// precedence:
//   1. plain folders named by machine.json ({"letter": "X", "folder": ...}) and recorders with
//      a letter: fixed, never changed by the suite;
//   2. the suite's own letter changes (assign, remove) and the letters of mapped network
//      shares (a host folder where the share is mounted), kept in the machine's letters.json;
//   3. letters that machine.json fixes for partitions ({"letter", "disk", "partition"});
//   4. Windows' automount: every other volume with a recognised file system (NTFS, FAT,
//      exFAT, ReFS, BitLocker) on an MBR primary or logical of a type Windows mounts (01, 04,
//      06, 07, 0B, 0C, 0E) or on a GPT basic-data partition without the hidden (bit 62) or
//      no-default-letter (bit 63) attribute gets the next free letter from C:, in disk and
//      partition-table order. Such a letter is then kept in letters.json, as Windows keeps it,
//      so a volume that appears later on a lower-numbered disk does not move other letters.
// A letter a source asks for that an earlier source already gave away is not given; the
// volume then takes part in automount like one that asked for nothing.
//
// letters.json keys a volume by disk number, byte offset and identity (the GPT partition's
// unique GUID, or the MBR disk signature), so an entry never applies to a different partition
// that later starts at the same place. Entries of partitions that are gone are dropped at the
// next change. The file is replaced atomically and guarded by flock(), so several processes
// may query and change letters at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/storage.h"
#include "platform/volume.h"

namespace plat::letters {

// GetDriveType's answers.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1, // no volume has the letter
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

// One volume of the machine, lettered or not.
struct VolumeEntry {
  enum class Kind { Partition, Folder, Recorder };
  Kind kind = Kind::Partition;
  char letter = 0; // 'A'..'Z'; 0 when the volume has none

  // Partition: where it lies and what its table entry and boot sector say.
  int disk = -1;
  storage::PartitionStyle style = storage::PartitionStyle::Raw;
  uint32_t mbr_signature = 0;
  storage::PartitionEntry partition;
  storage::FileSystem file_system = storage::FileSystem::None;
  bool removable = false; // the disk is removable media
  bool automount = false; // Windows would give it a letter by itself

  // Folder: the host folder serving the letter.
  std::filesystem::path folder;
  // A mapped network share's name ("\\server\share"); empty for the machine's own folders.
  std::string remote;
  // Recorder: index in the machine's recorders.
  int recorder = -1;
};

// Every volume of the current machine: partitions (extended containers excepted) in disk and
// table order, then folders, then recorders, then mapped network shares. Disks whose layout
// cannot be read contribute
// nothing.
Result<std::vector<VolumeEntry>> volumes();

// The volume that has the letter (either case). kInvalidParameter when not a letter A-Z,
// kFileNotFound when no volume has it.
Result<VolumeEntry> volume_of_letter(char letter);
// The partition volume that starts at `offset` on `disk` (kFileNotFound when none).
Result<VolumeEntry> volume_at(int disk, uint64_t offset);

// GetLogicalDrives: bit n set when letter 'A' + n is in use. 0 when the machine cannot be
// loaded (with the last error set).
uint32_t logical_drives();
// The letters in use, in order ("CDE").
std::string logical_drive_letters();

// GetDriveType of a letter: Fixed for volumes of fixed disks and for folders, Remote for
// mapped network shares, Removable for volumes of removable disks, CdRom for recorders,
// NoRootDir for a letter nobody has.
DriveType drive_type(char letter);

// The volume's extents. Folders and recorders have none on a disk: kInvalidFunction.
Result<std::vector<storage::Extent>> disk_extents(char letter);

// GetVolumeInformation.
struct VolumeInformation {
  std::string label;       // UTF-8
  std::string file_system; // "NTFS", "FAT", "FAT32", "exFAT", "ReFS", "CDFS"
  uint32_t serial = 0;
  uint32_t max_component_length = 255;
};
// Folders report "NTFS" (they stand in for a system drive), an empty label and a serial made
// from the letter. A volume without a recognised file system fails with kUnrecognizedMedia;
// a recorder without a medium with kNotReady.
Result<VolumeInformation> volume_information(char letter);

// GetDiskFreeSpaceEx of the letter's root.
struct Space {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;      // all free bytes
  uint64_t available_bytes = 0; // free bytes this caller may use
};
// Totals are the file system's clusters times their size, as Windows counts them. FAT
// volumes are counted from their own FAT, so no mount is needed; NTFS and exFAT volumes are
// mounted (plat::fs, read-only unless mounted for writing already) for their free space;
// folders answer for the host folder; a recorder answers its disc's size with nothing free.
Result<Space> disk_space(char letter);

// FSCTL_IS_VOLUME_DIRTY of the letter's volume (false for folders and recorders).
Result<bool> is_dirty(char letter);

// "\\?\Volume{GUID}\" of the letter's volume.
Result<std::string> volume_guid_path(char letter);
// The same for any volume: a GPT partition's unique GUID; for an MBR partition a GUID built
// from the disk signature (bytes 0-3) and the byte offset (bytes 4-11) with the marker
// "MBRV" (bytes 12-15), which stays the same as long as the partition does; for folders and
// recorders a GUID built from the letter or recorder index.
std::string volume_guid_path(const VolumeEntry &volume);

// The system drive: the first folder letter whose folder holds Windows\System32, else the
// first NTFS volume of the system disk (all disks when the machine names none) that holds it.
// Windows PE runs from its own RAM drive, never from a disk partition: on a PE machine that names
// no system disk only folders count (on the host, which runs Linux, none), so the Windows of a
// disk to be copied is not taken for the running one. kFileNotFound when none holds System32.
Result<char> system_drive();
// The Windows folder on the system drive, "C:\Windows", with the folder name in the case the
// volume stores it.
Result<std::string> windows_folder();

// The first letter from C: that no volume has; kNotFound when all are taken.
Result<char> next_free_letter();

// Gives the partition at (disk, offset) the letter (0: the next free letter) and keeps the
// change. Answers the letter. Errors: kFileNotFound (no such partition), kInvalidParameter
// (not a letter, or an extended container or a Microsoft reserved partition, which have no
// volume), kAlreadyExists (the volume has a letter already), kFileExists (the letter is
// taken).
Result<char> assign_letter(int disk, uint64_t offset, char letter = 0);

// Takes the letter away from its volume and keeps the change; the volume's file-level mount
// is taken away first. Errors: kFileNotFound (nobody has it), kAccessDenied (files on the
// volume are open, or the letter is a folder or recorder that the machine fixes).
Status remove_letter(char letter);

// Moves a partition's volume from one letter to another, as a volume-manager letter change
// does: the old letter goes, a second passes, the new one comes and another second passes
// (scaled by the machine's time). When the new letter cannot be given, the volume gets its
// old letter back. Errors as remove_letter() and assign_letter(); kInvalidParameter when the
// old letter is not a partition's.
Status change_letter(char old_letter, char new_letter);

// Gives a letter to a network share that is mounted at the host folder `folder` (an absolute
// path to an existing folder), as a mapped network drive; `remote` is the share's name
// ("\\server\share"). The letter stays until remove_network_letter(). Errors:
// kInvalidParameter (not a letter, an empty name, a relative folder), kPathNotFound (no such
// folder), kFileExists (the letter is taken).
Status assign_network_letter(char letter, const std::string &remote,
                             const std::filesystem::path &folder);

// Takes a mapped network share's letter away (its mount is the caller's). Errors:
// kFileNotFound (nobody has the letter), kAccessDenied (the letter is no network share's).
Status remove_network_letter(char letter);

// Forgets the kept letters of every partition of a disk whose table was wiped, so they are
// not kept for partitions created there later.
Status forget_disk(int disk);

// letters.json of the current machine.
Result<std::filesystem::path> letters_file();

} // namespace plat::letters
