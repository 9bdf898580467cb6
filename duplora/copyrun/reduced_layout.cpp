// Layout planning for a target smaller than the source: needs, weights and the share-out of
// the target's remaining sectors; the unattended copy's planning onto an existing target.
#include "duplora/copyrun/reduced_layout.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"

// Shrinks a source disk's partition list to fit a smaller target, and answers where a disk's
// records or a run of logical partitions end. InitializeOveredCopy gathers records from
// g_LogicDriveTable into g_SourceWorkList, rebuilds the free-space records in a private buffer and
// plans that buffer, first with used sizes, then with the margin alone if those do not fit. Both
// attempts run through PlanLayout, which leaves its result in g_ReducedLayout for
// AdjustPartitionList. The results are program-wide, so a new planning run overwrites the last
// one. g_TargetIsGpt must be set beforehand, because it decides whether the 2^32-sector limit
// applies.
LogicDRIVE g_SourceWorkList[kMaxLogicDrives];
int g_SourceWorkCount = 0;
LogicDRIVE g_ReducedLayout[kMaxLogicDrives];
int g_ReducedLayoutCount = 0;
int g_SourceActiveIndex = -1;
int g_ShrinkNeeded = 0;
int g_LayoutOverflow = 0;
int g_SourceIsGpt = 0;
LogicDRIVE g_DroppedPartitions[kMaxLogicDrives];
int g_DroppedPartitionCount = 0;

namespace {

// Upper bound of the divisor that turns partition sizes into weights; a smaller divisor gives
// finer proportions.
constexpr uint64_t kMaxWeightBase = 200000;
constexpr uint64_t kDefaultShareUnit = 20000;
constexpr uint64_t kReserveSectors = 2048;
constexpr int kMaxStalls = 11;
// MBR entries hold 32-bit sector numbers, hence 2^32 sectors.
constexpr uint64_t kMbrLimit = 1ull << 32;

// The type byte alone is not enough: a record with type 0 but a nonzero unique GUID is still a
// partition.
bool IsGapRecord(const LogicDRIVE &d) {
  return d.PartitionType == 0 &&
         std::all_of(d.UniqueGuid, d.UniqueGuid + 16, [](uint8_t b) { return b == 0; });
}

bool IsFat32Type(uint8_t type) { return type == 0x0B || type == 0x0C; }

char UpperLetter(uint8_t letter) {
  return static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
}

// The largest size a FAT32 volume of the record's cluster size may reach.
uint64_t Fat32Cap(const LogicDRIVE &d) {
  // Bpb starts at byte 11 of the boot sector, so index 2 is byte 13, the sectors per cluster. With
  // 8 the cap is 8 x 0x8000000 - 12 = 1073741812 sectors; from 64 upwards the 2^32 limit wins.
  const uint64_t sectorsPerCluster = d.Bpb[13 - 11];
  if (sectorsPerCluster == 0)
    return kMbrLimit;
  const uint64_t byClusters = sectorsPerCluster * 0x8000000ull;
  return std::min(byClusters > 12 ? byClusters - 12 : 0, kMbrLimit);
}

// The shared planning of both entry points; `marginOnly` gives shrinkable volumes the margin
// alone (ReducePartitionSize).
int PlanLayout(const LogicDRIVE *list, int count, uint64_t targetSectors, bool marginOnly) {
  std::memset(g_ReducedLayout, 0, sizeof g_ReducedLayout);
  g_ReducedLayoutCount = 0;
  if (list == nullptr || count <= 0)
    return 0;
  // Keeps the writes to g_ReducedLayout below inside the array.
  count = std::min(count, kMaxLogicDrives);
  const char systemLetter = GetSystemDriveLetter();

  std::vector<uint64_t> need(count, 0);
  std::vector<bool> shrinkable(count, false);
  int extended = -1;
  uint64_t sumNeeds = 0, sumGaps = 0, previousEnd = 0;
  for (int i = 0; i < count; ++i) {
    const LogicDRIVE &d = list[i];
    g_ReducedLayout[i] = d;
    if (IsGapRecord(d)) {
      // A gap asks for the margin whatever its present length, and takes part in the share-out
      // like a volume.
      need[i] = kReduceMarginSectors;
      shrinkable[i] = true;
    } else if (d.PartitionType == 0x05 || d.PartitionType == 0x0F) {
      // The logical partitions inside count for themselves; giving the container a need as well
      // would count their sectors twice. Its length is worked out again at the end.
      need[i] = 0;
      extended = i;
    } else if (!HasDriveLetter(d)) {
      need[i] = d.SectorCount;
    } else if (IsResizableDrive(d) && d.FileSystem != kFsRefs &&
               (d.PartitionType == 0x07 || IsFat32Type(d.PartitionType))) {
      // A volume with 1000000 used sectors needs 1409600 here, but only 409600 with marginOnly.
      need[i] = (marginOnly ? 0 : d.UsedSectors) + kReduceMarginSectors;
      shrinkable[i] = true;
    } else {
      need[i] = d.SectorCount;
    }
    if (systemLetter != 0 && HasDriveLetter(d) && UpperLetter(d.DriveLetter) == systemLetter)
      need[i] += static_cast<uint64_t>(g_EwfTempSizeMB) * 2048;
    sumNeeds += need[i];
    sumGaps += d.StartSector > previousEnd ? d.StartSector - previousEnd : 0;
    // The container ends at its own start for this sum, so the space before its first logical
    // partition counts as a gap: container at 1000, logical at 1063, gap 63.
    previousEnd = i == extended ? d.StartSector : d.StartSector + d.SectorCount;
  }

  uint64_t limit = targetSectors;
  if (!g_TargetIsGpt)
    limit = std::min(limit, kMbrLimit);

  // Free space at the end of the source is not carried over.
  int n = count;
  // The dropped gap's need leaves the sum too, or space that is no longer planned would still be
  // demanded.
  while (n > 0 && IsGapRecord(g_ReducedLayout[n - 1]) && !g_ReducedLayout[n - 1].IsLogical) {
    sumNeeds -= need[n - 1];
    std::memset(&g_ReducedLayout[n - 1], 0, sizeof(LogicDRIVE));
    --n;
  }
  if (n == 0)
    return 0;
  g_ReducedLayoutCount = n;

  int smallest = -1;
  for (int i = 0; i < n; ++i)
    if (shrinkable[i] && (smallest < 0 || list[i].SectorCount < list[smallest].SectorCount))
      smallest = i;
  if (smallest < 0) {
    if (marginOnly)
      return 0;
    return limit >= sumNeeds ? 1 : 0;
  }

  // The divisor is at most the smallest shrinkable length, so each shrinkable record with a
  // nonzero length weighs at least 1. The lower bound of 1 prevents a division by zero when that
  // length is 0. Lengths 50000000 and 1000000 give base 200000 and weights 250 and 5.
  const uint64_t base =
      std::max<uint64_t>(1, std::min(uint64_t{list[smallest].SectorCount}, kMaxWeightBase));
  std::vector<uint64_t> weight(n, 0);
  uint64_t totalWeight = 0;
  for (int i = 0; i < n; ++i)
    if (shrinkable[i]) {
      weight[i] = list[i].SectorCount / base;
      totalWeight += weight[i];
    }

  const uint64_t required = sumGaps + kReserveSectors + sumNeeds;
  if (marginOnly)
    WriteLog(1, "ReducePartitionSize: 必要セクター = %llu, コピー先セクター = %llu",
             static_cast<unsigned long long>(required), static_cast<unsigned long long>(limit));
  if (limit < required) {
    if (marginOnly) {
      WriteLog(
          4, "縮小リサイズの計算でエラーが発生しました。必要な容量がコピー先ディスクの総サイズを超"
             "過しました。容量の大きいディスクを選択してください。");
      LogMessageBox("縮小リサイズの計算でエラーが発生しました。\n必要な容量がコピー先ディスクの総サ"
                    "イズを超過しました。\n容量の大きいディスクを選択してください。",
                    kMbIconError);
    }
    return 0;
  }
  // Happens only when the shrinkable records all have length 0; the division by totalWeight below
  // must not be reached then.
  if (totalWeight == 0) {
    if (marginOnly)
      g_LayoutOverflow = 1;
    return 1;
  }

  // Share the spare out in proportion to the weights, pass after pass.
  uint64_t spare = limit - required;
  // With spare 1000000 and weights 250 and 5, unit is 3921. The first pass hands out 980250 and
  // 19605, and the second gives the remaining 145 to the first record.
  uint64_t unit = spare / totalWeight;
  // A spare below totalWeight would give a unit of 0 and no progress. The default may ask for more
  // than is left, which the clamp to spare in the loop absorbs.
  if (unit == 0)
    unit = kDefaultShareUnit;
  int stalls = 0;
  while (spare > 0 && stalls < kMaxStalls) {
    const uint64_t before = spare;
    for (int i = 0; i < n && spare > 0; ++i) {
      if (!shrinkable[i])
        continue;
      uint64_t add = unit * weight[i];
      // What a capped FAT32 volume cannot take stays in spare, and later passes offer it to the
      // other records.
      if (COptionSettings::IsFat32SizeLimited() && IsFat32Type(list[i].PartitionType)) {
        const uint64_t cap = Fat32Cap(list[i]);
        add = need[i] < cap ? std::min(add, cap - need[i]) : 0;
      }
      add = std::min(add, spare);
      need[i] += add;
      spare -= add;
    }
    // Passes that hand out nothing occur once every weighted record sits at its FAT32 cap; the
    // count of such passes in a row ends the loop.
    stalls = spare == before ? stalls + 1 : 0;
  }

  int64_t shift = 0;
  for (int i = 0; i < n; ++i) {
    LogicDRIVE &d = g_ReducedLayout[i];
    // shift sums the length changes of the records before this one. If an earlier volume goes from
    // 1000000 to 600000 sectors, later starts move down by 400000 and the distances between
    // records stay the same. Records that are not shrinkable move but keep their length.
    d.StartSector = static_cast<uint64_t>(static_cast<int64_t>(d.StartSector) + shift);
    if (!shrinkable[i])
      continue;
    const uint64_t oldLength = d.SectorCount;
    d.SectorCount = need[i];
    d.NewSectorCount = need[i];
    // With the margin alone the new length can be below UsedSectors; the unsigned subtraction
    // would wrap.
    d.FreeSectors = need[i] >= d.UsedSectors ? need[i] - d.UsedSectors : 0;
    shift += static_cast<int64_t>(need[i]) - static_cast<int64_t>(oldLength);
  }

  // Sectors the share-out could not hand out become a record behind the counted ones, when the
  // list has room for it.
  if (spare > 0 && n < kMaxLogicDrives) {
    // g_ReducedLayoutCount is not raised for this record, so a reader that stops at the count does
    // not see it.
    const LogicDRIVE &last = g_ReducedLayout[n - 1];
    LogicDRIVE &rest = g_ReducedLayout[n];
    std::memset(&rest, 0, sizeof rest);
    rest.Kind = kDriveFreeSpace;
    rest.DiskByte = last.DiskByte;
    rest.StartSector = last.StartSector + last.SectorCount;
    rest.SectorCount = rest.NewSectorCount = rest.FreeSectors = spare;
  }

  if (extended >= 0 && extended < n) {
    LogicDRIVE &container = g_ReducedLayout[extended];
    int previous = -1;
    uint64_t previousOriginal = 0;
    for (int i = extended; i < n; ++i) {
      LogicDRIVE &d = g_ReducedLayout[i];
      if (!d.IsLogical || IsGapRecord(d))
        continue;
      // Saved before the field is overwritten, because the next record is compared with the
      // original value. The first logical partition gets the container's start, one that shares
      // its predecessor's original sector gets 0, and another gets the predecessor's new end:
      // start 10063 and length 50000 give 60063.
      const uint64_t original = d.EbrSector;
      if (previous < 0)
        d.EbrSector = container.StartSector;
      else if (original == previousOriginal)
        d.EbrSector = 0;
      else
        d.EbrSector = g_ReducedLayout[previous].StartSector + g_ReducedLayout[previous].SectorCount;
      previous = i;
      previousOriginal = original;
    }
    if (previous >= 0) {
      const LogicDRIVE &lastLogical = g_ReducedLayout[previous];
      const uint64_t end = lastLogical.StartSector + lastLogical.SectorCount;
      // The container now stops at its last logical partition, so logical free space behind that
      // falls outside it.
      container.SectorCount = end - container.StartSector;
      container.NewSectorCount = container.FreeSectors = container.SectorCount;
      container.UsedSectors = 0;
    }
  }
  if (marginOnly)
    g_LayoutOverflow = 1;
  return 1;
}

} // namespace

int CalculateReducedLayout(const LogicDRIVE *list, int count, uint64_t targetSectors) {
  return PlanLayout(list, count, targetSectors, false);
}

int ReducePartitionSize(const LogicDRIVE *list, int count, uint64_t targetSectors) {
  return PlanLayout(list, count, targetSectors, true);
}

int InitializeOveredCopy(uint8_t sourceDisk, uint8_t targetDisk) {
  if (sourceDisk >= kMaxLogicDisks || targetDisk >= kMaxLogicDisks)
    return 0;
  g_SourceIsGpt = IsProtectiveMbrDisk(sourceDisk);
  g_SourceActiveIndex = -1;
  std::memset(g_SourceWorkList, 0, sizeof g_SourceWorkList);
  g_SourceWorkCount = 0;
  std::memset(g_DroppedPartitions, 0, sizeof g_DroppedPartitions);
  g_DroppedPartitionCount = 0;

  uint64_t targetSize = g_LogicDiskTable[targetDisk].TotalSectors;
  if (!g_TargetIsGpt)
    targetSize = std::min(targetSize, kMbrLimit);

  const uint8_t sourceByte = static_cast<uint8_t>(0x80 + sourceDisk);
  uint64_t sourceEnd = 0;
  if (!g_NoCheckDetail) {
    // The first record counts here whatever its type, while the loop below lets only records with
    // a type byte extend sourceEnd.
    if (g_LogicDriveTable[0].DiskByte == sourceByte && g_LogicDriveTable[0].SectorCount != 0)
      sourceEnd = g_LogicDriveTable[0].StartSector + g_LogicDriveTable[0].SectorCount - 1;
    for (int i = 0; i < kMaxLogicDrives && g_LogicDriveTable[i].DiskByte != 0; ++i) {
      const LogicDRIVE &d = g_LogicDriveTable[i];
      if (d.DiskByte != sourceByte || (d.StartSector >= kMbrLimit && !g_SourceIsGpt))
        continue;
      if (d.PartitionType != 0 && d.SectorCount != 0)
        sourceEnd = std::max(sourceEnd, d.StartSector + d.SectorCount - 1);
      LogicDRIVE &w = g_SourceWorkList[g_SourceWorkCount];
      w = d;
      const bool copyableVolume =
          HasDriveLetter(d) && (d.PartitionType == 0x07 || IsFat32Type(d.PartitionType));
      if (!copyableVolume && !IsExtendedDrive(d) && !IsGapRecord(d) &&
          d.SectorCount >= targetSize) {
        // It can neither shrink nor fit: the copy leaves it out, and says so.
        WriteLog(4,
                 "InitializeOveredCopy: パーティション (開始 %llu, %llu セクター) はコピー先より"
                 "大きいため、コピーされません。",
                 static_cast<unsigned long long>(d.StartSector),
                 static_cast<unsigned long long>(d.SectorCount));
        // The untouched record d is kept for reporting, while its working copy w becomes free
        // space. The GUID has to be zeroed along with the type, or IsGapRecord would not recognise
        // it.
        g_DroppedPartitions[g_DroppedPartitionCount++] = d;
        w.FileSystem = kFsNone;
        w.DriveLetter = 0;
        w.BootFlag = 0;
        w.PartitionType = 0;
        w.UsedSectors = 0;
        w.FreeSectors = w.NewSectorCount;
        std::memset(w.UniqueGuid, 0, sizeof w.UniqueGuid);
      }
      // Tests w, not d, so a partition just left out cannot become the active one. If several
      // records carry the flag, the last wins.
      if (w.BootFlag == 0x80)
        g_SourceActiveIndex = g_SourceWorkCount;
      ++g_SourceWorkCount;
    }
  }
  ClearBootOnlyLetters(g_SourceWorkList, g_SourceWorkCount);

  LogicDRIVE *buffer = new (std::nothrow) LogicDRIVE[kMaxLogicDrives];
  if (buffer == nullptr)
    return 0;
  std::unique_ptr<LogicDRIVE[]> owner(buffer);
  // Free space is rebuilt in a copy, so g_SourceWorkList and the index in g_SourceActiveIndex keep
  // their positions.
  std::memcpy(buffer, g_SourceWorkList, sizeof g_SourceWorkList);
  int bufferCount = g_SourceWorkCount;
  RebuildFreeSpaceEntries(buffer, &bufferCount, sourceEnd, 0);
  for (int i = 0; i < bufferCount; ++i)
    buffer[i].DiskByte = sourceByte;

  // Turns resizing on even if it was not asked for. In the other case a plan is made only when
  // g_ResizeToTarget is already 1; otherwise the answer is 1 and g_ReducedLayout is left as it
  // was.
  if (targetSize < sourceEnd) {
    g_ResizeToTarget = 1;
    g_ShrinkNeeded = 1;
  } else if (g_ResizeToTarget != 1) {
    return 1;
  }
  const uint64_t size = GetSizeAfterAlignment(g_SourceWorkList, g_SourceWorkCount, targetSize);
  if (size != targetSize)
    WriteLog(0, "InitializeOveredCopy: アライメント補正 (%llu -> %llu)",
             static_cast<unsigned long long>(targetSize), static_cast<unsigned long long>(size));
  if (!CalculateReducedLayout(buffer, bufferCount, size))
    ReducePartitionSize(buffer, bufferCount, size);
  AdjustPartitionList(g_ReducedLayout, g_SourceWorkCount, 1, targetSize);
  return 1;
}

// The result is an inclusive sector number: start 2048 and length 1000 give 3047. Free-space
// records count too, and 0 also means that nothing matched.
uint64_t GetLastSectorOfDisk(uint8_t diskNumber, const LogicDRIVE *list, int count) {
  if (list == nullptr || count <= 0)
    return 0;
  uint64_t last = 0;
  for (int i = 0; i < std::min(count, kMaxLogicDrives); ++i)
    if (list[i].DiskByte == 0x80 + diskNumber && list[i].SectorCount != 0)
      last = std::max(last, list[i].StartSector + list[i].SectorCount - 1);
  return last;
}

uint64_t GetLastPartitionSectorOfDisk(uint8_t diskNumber, const LogicDRIVE *list, int count) {
  if (list == nullptr || count < 0)
    return 0;
  if (count == 0)
    count = kMaxLogicDrives;
  uint64_t last = 0;
  for (int i = 0; i < std::min(count, kMaxLogicDrives); ++i)
    if (list[i].DiskByte == 0x80 + diskNumber && list[i].PartitionType != 0 &&
        list[i].SectorCount != 0)
      last = std::max(last, list[i].StartSector + list[i].SectorCount - 1);
  return last;
}

// Walks back to the nearest record that is not logical. Free space inside the run is passed over,
// so a partition behind a leading logical gap still counts as first.
int IsFirstInLogicalRun(const LogicDRIVE *list, int index) {
  if (list == nullptr || index < 0 || index >= kMaxLogicDrives || !list[index].IsLogical)
    return 0;
  if (index == 0)
    return 1;
  for (int j = index - 1; j >= 1 && list[j].IsLogical; --j)
    if (list[j].PartitionType != 0)
      return 0;
  return 1;
}

// The forward counterpart: free space behind the last logical partition does not stop it from
// being last.
int IsLastInLogicalRun(const LogicDRIVE *list, int index) {
  if (list == nullptr || index < 0 || index >= kMaxLogicDrives || !list[index].IsLogical)
    return 0;
  for (int j = index + 1; j < kMaxLogicDrives && list[j].IsLogical; ++j)
    if (list[j].PartitionType != 0)
      return 0;
  return 1;
}
