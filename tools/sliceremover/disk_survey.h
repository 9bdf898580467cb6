// The partition tool's survey: the physical disks 0 to 9 with their geometry, model and drive
// layout, and every drive letter on them with its volume facts, all from SectorKit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/sectorkit/sectorkit.h"

// Writes one log line; stamp 1 prefixes the time.
using SliceLogger = std::function<void(const std::string &message, int stamp)>;

// A disk's drive layout as GetDriveLayoutInfo copied it: the head's partition style and the
// entries it copied, sorted by starting offset (entries starting at 0 keep their places).
struct DriveLayoutCopy {
  uint32_t style = SK_PARTITION_STYLE_MBR;
  std::vector<SK_PARTITION_INFORMATION_EX> entries;
};

struct DiskSlot {
  uint8_t diskNumber = 0;
  uint32_t cylinders = 0;
  uint32_t tracksPerCylinder = 0;
  uint32_t sectorsPerTrack = 0;
  uint32_t bytesPerSector = 0;
  uint64_t totalSectors = 0;
  std::string model; // vendor and product, UTF-8
  std::optional<DriveLayoutCopy> layout;
};

// Partition kinds of GetPartitionType.
inline constexpr int kKindPrimary = 1;
inline constexpr int kKindLogical = 2;
inline constexpr int kKindDynamic = 3;
inline constexpr int kKindGpt = 4;

struct LetterSlot {
  char letter = 0;
  std::string fileSystem; // "NTFS", "FAT32", ...
  uint8_t diskNumber = 0;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t startSector = 0;
  uint64_t length = 0; // sectors
  int32_t active = 0;  // 1: the partition carries the MBR boot flag
  int32_t kind = -1;   // kKind*, -1 when the query failed
};

class DiskSurvey {
public:
  static constexpr int kMaxDisks = 10;

  // Rebuilds both tables (CollectDiskInfo). The banners are written when `logSwitch` or
  // `afterUpdate` is set (then with "(更新後)"), the detail lines only with `logSwitch`; all
  // unstamped.
  void Collect(const SliceLogger &log, bool logSwitch, bool afterUpdate);

  const std::vector<DiskSlot> &disks() const { return disks_; }
  const std::vector<LetterSlot> &letters() const { return letters_; }

  // The first (or last) slot with the disk number; null when none has it.
  const DiskSlot *FirstDisk(int diskNumber) const;
  const DiskSlot *LastDisk(int diskNumber) const;

  // The letter of the layout entry: same disk, start sector = starting offset / bytes per
  // sector. Null when the partition has none.
  const LetterSlot *LetterOf(const DiskSlot &disk, const SK_PARTITION_INFORMATION_EX &entry) const;

private:
  std::vector<DiskSlot> disks_;
  std::vector<LetterSlot> letters_;
};

// Sorts entries by starting offset by adjacent exchange; an entry starting at 0 is neither
// moved nor passed.
void SortLayoutEntries(std::vector<SK_PARTITION_INFORMATION_EX> &entries);

// The disk's storage descriptor: TRUE (1) when it is on the USB bus; `product` gets its model
// and `removable` 1 for removable media. FALSE (0), outputs untouched, when the disk does not
// open. Either output may be null.
int QueryUsbDisk(int diskNumber, std::string *product, int *removable);
