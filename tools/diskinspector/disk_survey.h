// DiskInspector's survey of the physical disks: the disk table and the drive-letter table that
// the report, the sector images and the sector tools read, and the partition facts they share.
//
// The survey is made once, when the program starts, through SectorKit's exports; it is not
// repeated while the program runs, so changes made by the tools show only after a restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/sectorkit/sectorkit.h"

inline constexpr int kMaxSurveyDisks = 64;
inline constexpr int kMaxSurveyLetters = 26;

// DeviceKind of a disk record.
enum DeviceKind : int32_t {
  kDeviceUnknown = 0,
  kDeviceHdd = 1,
  kDeviceSsd = 2,
  kDeviceNvme = 3,
  kDeviceRemovable = 4,
  kDeviceUfs = 5,
};

// FeatureFlags of a disk record.
enum FeatureFlags : uint32_t {
  kFeatureTrim = 1u << 0,
  kFeatureSecureErase = 1u << 1,
  kFeatureFormatNvm = 1u << 2,
  kFeatureSanitize = 1u << 3,
  kFeatureCryptoErase = 1u << 4,
};

// A disk's drive layout as GetDriveLayoutInfo copied it: the style of the head and the entries
// it kept, sorted by starting offset (entries at offset 0 keep their places).
struct DiskLayout {
  uint32_t style = SK_PARTITION_STYLE_RAW;
  std::vector<SK_PARTITION_INFORMATION_EX> entries;
};

// One physical disk that answered its geometry request.
struct DiskInfoRecord {
  uint8_t diskNumber = 0;
  int32_t cylinders = 0;
  int32_t tracksPerCylinder = 0;
  int32_t sectorsPerTrack = 0;
  uint32_t bytesPerSector = 0;
  uint64_t totalSectors = 0;
  int32_t partitionStyle = 0; // DiskTypeCode: 0 unknown, 1 MBR, 2 dynamic, 3 GPT
  uint32_t diskSignature = 0; // bytes 440-443 of sector 0, little-endian
  std::optional<DiskLayout> layout;
  std::string modelText;     // vendor and product of the storage descriptor
  std::string busName;       // BusTypeName
  std::string identifyModel; // 40 characters from the identify data, blank-padded; or empty
  int32_t busType = 0;
  int32_t removable = 0;
  int32_t deviceKind = kDeviceUnknown;
  uint32_t featureFlags = 0;
};

// One drive letter of a surveyed disk.
struct DriveLetterRecord {
  char letter = 0;
  std::string fileSystemName;
  uint8_t diskNumber = 0;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t startSector = 0;
  uint64_t lengthSectors = 0;
};

// The two tables: disks in ascending number order, letters grouped by disk in that order and,
// within a disk, by start sector.
struct DiskSurvey {
  std::vector<DiskInfoRecord> disks;
  std::vector<DriveLetterRecord> letters;

  const DiskInfoRecord *FindDisk(int diskNumber) const;
  // The letter record of this disk whose volume starts at the sector, or null.
  const DriveLetterRecord *LetterAt(int diskNumber, uint64_t startSector) const;
  // The first letter record of the disk, or null.
  const DriveLetterRecord *FirstLetterOf(int diskNumber) const;
};

// Surveys disks 0 to 63 (those whose geometry cannot be read are left out).
DiskSurvey SurveyDisks();

// The disk's name in the disk list: "ディスク %d %s" with the model text, or "ディスク %d".
std::string DiskHeading(const DiskInfoRecord &disk);

// Facts of one layout entry that every view of the partitions uses.
uint64_t EntryStartSector(const SK_PARTITION_INFORMATION_EX &entry, uint32_t bytesPerSector);
uint64_t EntryLengthSectors(const SK_PARTITION_INFORMATION_EX &entry, uint32_t bytesPerSector);
// (starting offset + length) / bytes per sector - 1.
uint64_t EntryEndSector(const SK_PARTITION_INFORMATION_EX &entry, uint32_t bytesPerSector);
// An entry that is shown at all: its length or its starting offset is not zero.
bool EntryIsUsed(const SK_PARTITION_INFORMATION_EX &entry);
// An MBR entry of type 0x05 or 0x0F.
bool IsExtendedEntry(const SK_PARTITION_INFORMATION_EX &entry);
bool IsMbrEntry(const SK_PARTITION_INFORMATION_EX &entry);
bool IsGptEntry(const SK_PARTITION_INFORMATION_EX &entry);
// A GPT entry whose name equals the text, ignoring case.
bool GptNameIs(const SK_PARTITION_INFORMATION_EX &entry, const char *name);
// A GPT entry of the recovery partition type {DE94BBA4-06D1-4D40-A16A-BFD50179D6AC}.
bool IsRecoveryEntry(const SK_PARTITION_INFORMATION_EX &entry);

inline constexpr const char *kMsrName = "Microsoft reserved partition";
inline constexpr const char *kEspName = "EFI system partition";

// Names of the BootSectorFsCode values 1 to 6 ("NTFS" .. "ReFS"); null for any other code.
const char *BootSectorFsName(int code);
