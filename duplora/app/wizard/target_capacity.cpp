// The disk-capacity check of the copy-mode decisions.
#include "duplora/app/wizard/target_capacity.h"

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"

namespace {

// Byte sizes that a conversion and the backup table take from the target.
constexpr uint64_t kBackupGptBytes = 33 * 512;          // header and 128 entries
constexpr uint64_t kReservedPartitionBytes = 0x8000000; // 128 MiB
constexpr uint64_t kEfiPartitionBytes = 0x6400000;      // 100 MiB

// Rounds up, so a partly used sector counts whole. The backup table's 16896 bytes take 33 sectors
// of 512 bytes but 5 of 4096. The sector size must not be 0; the caller returns before that.
uint64_t SectorsOf(uint64_t bytes, uint32_t sectorSize) {
  return (bytes + sectorSize - 1) / sectorSize;
}

bool IsZeroGuid(const uint8_t *guid) {
  for (int i = 0; i < 16; ++i)
    if (guid[i] != 0)
      return false;
  return true;
}

} // namespace

// Reads the disk from g_LogicDiskTable and the planned styles from the globals, so the answer
// changes with them. An index outside the table or a sector size of 0 gives 0.
uint64_t GetTargetCapacitySectors(uint8_t targetDisk) {
  if (targetDisk >= kMaxLogicDisks)
    return 0;
  const LogicDISK &disk = g_LogicDiskTable[targetDisk];
  const uint32_t sectorSize = disk.BytesPerSector;
  if (sectorSize == 0)
    return 0;
  uint64_t usable = disk.TotalSectors;
  uint64_t reserve = 0;
  if (g_TargetIsGpt.load() != 0) {
    reserve = SectorsOf(kBackupGptBytes, sectorSize);
    // Only a source that is not GPT needs the added partitions. With 512-byte sectors the full
    // reserve is 33 + 262144 + 204800 = 466977 sectors.
    if (g_SourceIsGpt == 0) {
      reserve += SectorsOf(kReservedPartitionBytes, sectorSize);
      if (g_CreateEfiSystemPartition != 0)
        reserve += SectorsOf(kEfiPartitionBytes, sectorSize);
    }
  } else if (usable > (1ull << 32)) {
    usable = 1ull << 32;
  }
  // The comparison keeps the unsigned subtraction from wrapping to a huge capacity on a disk
  // smaller than the reserve.
  return usable > reserve ? usable - reserve : 0;
}

int CheckTargetCapacity(uint8_t sourceDisk, uint8_t targetDisk) {
  const uint64_t usable = GetTargetCapacitySectors(targetDisk);
  if (g_IsWindowsPE == 0 && g_NoCheckDetail != 0)
    return 1;
  // Drive records carry the disk as 0x80 plus its number, so disk 1 is looked up as 0x81.
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + sourceDisk);
  for (const LogicDRIVE &d : g_LogicDriveTable) {
    if (d.DiskByte != diskByte)
      continue;
    // A gap has neither an MBR type nor a type GUID; a record with either one is a partition.
    if (d.PartitionType == 0 && IsZeroGuid(d.TypeGuid))
      continue;
    if (IsExtendedDrive(d) || GuidEquals(d.TypeGuid, kGuidEfiSystem) ||
        GuidEquals(d.TypeGuid, kGuidMsReserved))
      continue;
    // One suitable partition is enough, so the search ends at the first. A source without a
    // candidate falls through to the refusal, as when it holds only a reserved partition.
    if (IsResizableDrive(d) || d.SectorCount <= usable)
      return 1;
  }
  UiMessageBox(kTargetTooSmallText, kMbOk);
  return 0;
}
