// The target-layout page's model: planned layouts, style conversion, selection, edit commands.
#include "duplora/app/layoutpage/layout_model.h"

#include <algorithm>
#include <cstring>

#include "duplora/app/command_line.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/exclude_config.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/boot_sector_queries.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"

// Plans how the partitions of the source disk will lie on the target disk and carries out the
// user's changes to that plan. Rebuild lets the copy mode choose a builder, which fills one of the
// global planned lists; BuildTargetLayout then fits that list to the target, converts it between
// MBR and GPT where needed and stores it in both `shown` and `working`. The commands change
// `working` first and then copy it to `shown`. In add mode the start is the target's present
// content, and the commands also keep the copy task list in step with the records. Rebuilding or
// merging free space can renumber the records, so an index is good only until the next change.
LogicDRIVE g_SameSizeLayout[kMaxLogicDrives];
int g_SameSizeLayoutCount = 0;
int g_ActivePartitionIndex = -1;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kColourFat32 = 0xFF3F7F;
constexpr uint32_t kColourOther = 0x00FF00;

// The first sector after the record: a start of 2048 with 1000 sectors gives 3048, while the last
// sector belonging to it is 3047.
uint64_t EndOf(const LogicDRIVE &r) { return r.StartSector + r.SectorCount; }

bool IsZero(const uint8_t *bytes) {
  return std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; });
}

// A neighbour is a partition when it has a type byte, or both a type and a unique GUID.
bool IsGapRecord(const LogicDRIVE &r) {
  return r.PartitionType == 0 && (IsZero(r.TypeGuid) || IsZero(r.UniqueGuid));
}

// Reserved partitions created here have no type byte, so without a unique GUID IsGapRecord would
// take them for free space.
void NewUniqueGuid(LogicDRIVE &r) {
  plat::Guid guid;
  GenerateGuid(&guid);
  std::memcpy(r.UniqueGuid, guid.bytes.data(), 16);
}

void SetType(LogicDRIVE &r, const GuidBytes &type) {
  std::copy(type.begin(), type.end(), r.TypeGuid);
}

// Keeps the three size fields in step. UsedSectors must already be right when this is called. With
// 300 used sectors a length of 1000 leaves 700 free, and a length of 200 leaves 0 instead of
// wrapping around.
void SetLength(LogicDRIVE &r, uint64_t length) {
  r.SectorCount = length;
  r.NewSectorCount = length;
  r.FreeSectors = length > r.UsedSectors ? length - r.UsedSectors : 0;
}

} // namespace

// The table is in bytes and the result in sectors of the given size: 8 sectors per cluster on
// 512-byte sectors gives 0x10300000 / 512 = 530432. A cluster size outside the table or a zero
// sector size gives 0, which callers must not take for a real minimum.
uint64_t GetFat32MinimumSectors(uint32_t sectorsPerCluster, uint32_t bytesPerSector) {
  uint64_t bytes = 0;
  switch (sectorsPerCluster) {
  case 1:
    bytes = 0x2700000;
    break;
  case 2:
    bytes = 0x4700000;
    break;
  case 4:
    bytes = 0x8500000;
    break;
  case 8:
    bytes = 0x10300000;
    break;
  case 16:
    bytes = 0x20600000;
    break;
  case 32:
    bytes = 0x40000000;
    break;
  case 64:
    bytes = 0x80400000;
    break;
  case 128:
    bytes = 0x100300000;
    break;
  default:
    return 0;
  }
  return bytesPerSector != 0 ? bytes / bytesPerSector : 0;
}

CTargetLayoutModel::CTargetLayoutModel() {
  std::memset(source, 0, sizeof source);
  std::memset(working, 0, sizeof working);
  std::memset(shown, 0, sizeof shown);
  // The model works directly on the global task list and its counter and owns neither, so each
  // edit of the tasks is at once visible to other users of those globals.
  tasks = g_CopyTaskList;
  taskCount = &g_CopyTaskCount;
  exclude = GetExcludeConfig();
}

int CTargetLayoutModel::targetGpt() const { return g_TargetIsGpt.load() != 0 ? 1 : 0; }

uint32_t CTargetLayoutModel::targetSectorSize() const {
  // Zero stands for an unknown sector size. Callers that divide by the result either raise it to 1
  // or refuse to go on.
  if (targetDisk < 0 || targetDisk >= kMaxLogicDisks)
    return 0;
  return g_LogicDiskTable[targetDisk].BytesPerSector;
}

bool CTargetLayoutModel::IsPartitionRecord(const LogicDRIVE &r) const { return !IsGapRecord(r); }

// ---- Building -------------------------------------------------------------------------------

LayoutMsg CTargetLayoutModel::Rebuild(bool warnShortage) {
  // Only the counter is reset here; the task list is left as it is, and UndoLayoutChanges is the
  // command that empties it.
  addedCount = 0;
  switch (copyMode) {
  case kModeSameSize:
    g_ResizeToTarget = 0;
    BuildSameSizeLayout();
    break;
  case kModeResize:
    g_ResizeToTarget = 1;
    BuildResizedLayout();
    break;
  case kModeCustom:
    // Set 3 keeps the sizes and set 0 asks for the resize. The other sets begin without a resize,
    // but BuildResizedLayout still turns it on when a partition does not fit.
    if (customSet == 3) {
      g_ResizeToTarget = 0;
      BuildSameSizeLayout();
    } else {
      g_ResizeToTarget = customSet == 0 ? 1 : 0;
      BuildResizedLayout();
    }
    break;
  default:
    PrepareAddLayout();
    break;
  }
  // Has to follow the builder, because it picks its input list by g_ResizeToTarget, which the
  // builder may have changed.
  const LayoutMsg built = BuildTargetLayout();
  if (built != LayoutMsg::None)
    return built;
  // A failed conversion was returned above and so takes precedence over a shortage, which is
  // reported only when the caller asked for it.
  return warnShortage && TargetSpaceShort() ? LayoutMsg::ShortageWarning : LayoutMsg::None;
}

namespace {

// The source list and the plan's common start: the target's usable sectors and the last
// boot-flagged record.
int LoadSource(int disk, LogicDRIVE *list) {
  // The whole array is cleared, not just the part about to be filled, so no record of an earlier,
  // longer list stays behind the new count.
  std::memset(list, 0, sizeof(LogicDRIVE) * kMaxLogicDrives);
  const int count = GetDiskPartitions(disk, list);
  g_ActivePartitionIndex = -1;
  for (int i = 0; i < count; ++i)
    if (IsActiveDrive(list[i]))
      g_ActivePartitionIndex = i;
  return count;
}

} // namespace

// Copies the source list and then adapts it in place. The recovery partitions are moved before the
// alignment, so that the alignment sees the final order. The count is stored only after the
// free-space entries are rebuilt, since that step can change it, and the source is flagged last,
// against the finished plan.
int CTargetLayoutModel::BuildSameSizeLayout() {
  sourceCount = LoadSource(sourceDisk, source);
  targetUsable = GetDiskSectorCount(targetDisk, targetGpt());
  std::memset(g_SameSizeLayout, 0, sizeof g_SameSizeLayout);
  std::copy(source, source + sourceCount, g_SameSizeLayout);
  int count = sourceCount;
  if (g_MoveRecoveryFirst)
    MoveRecoveryPartitionsToFront(g_SameSizeLayout, &count, g_WindowsPartitionIndex);
  if (g_AlignFirstPartition)
    AlignFirstDriveTo1MiB(g_SameSizeLayout, count);
  MergeDrivesForTarget(g_SameSizeLayout, count, targetUsable);
  ClearBootOnlyLetters(g_SameSizeLayout, count);
  RebuildFreeSpaceEntries(g_SameSizeLayout, &count, targetUsable, 0);
  g_SameSizeLayoutCount = count;
  // Clears what an earlier forced shrink may have left, so that BuildTargetLayout takes this list
  // and not the reduced one.
  g_ResizeToTarget = 0;
  g_ResizeForced = 0;
  FlagUncopiedSourceDrives(g_SameSizeLayout, count);
  return 1;
}

// Builds the unshrunk plan first and shrinks it only when that was requested or a partition would
// not fit. The return value is 0 when no shrink took place and the plan stays in g_SameSizeLayout;
// otherwise it is the result of the shrink, whose list is g_ReducedLayout.
int CTargetLayoutModel::BuildResizedLayout() {
  sourceCount = LoadSource(sourceDisk, source);
  targetUsable = GetDiskSectorCount(targetDisk, targetGpt());
  std::memset(g_SameSizeLayout, 0, sizeof g_SameSizeLayout);
  int count = sourceCount;
  for (int i = 0; i < sourceCount; ++i) {
    g_SameSizeLayout[i] = source[i];
    LogicDRIVE &r = g_SameSizeLayout[i];
    // A partition that cannot be resized and is larger than the whole target can never be placed,
    // so its record becomes free space and its source is marked as not copied.
    if (!IsGapRecord(r) && !IsExtendedDrive(r) && !IsResizableDrive(r) &&
        r.SectorCount > targetUsable) {
      MakeFreeSpaceDrive(r);
      // The same index is valid in both lists only because nothing has been moved yet;
      // MoveRecoveryPartitionsToFront may change the order below.
      source[i].LayoutFlags |= kLayoutNotCopied;
    }
  }
  if (g_MoveRecoveryFirst)
    MoveRecoveryPartitionsToFront(g_SameSizeLayout, &count, g_WindowsPartitionIndex);
  if (g_AlignFirstPartition)
    AlignFirstDriveTo1MiB(g_SameSizeLayout, count);
  ClearBootOnlyLetters(g_SameSizeLayout, count);
  g_SameSizeLayoutCount = count;

  // A partition reaching past the target's last usable sector forces the shrink.
  for (int i = 0; i < count; ++i) {
    const LogicDRIVE &r = g_SameSizeLayout[i];
    // The end is exclusive, so a partition ending exactly at the limit still fits. With 1,000,000
    // usable sectors, one that starts at 900,000 and has 200,000 sectors ends at 1,100,000 and
    // forces the shrink, even when no resize was chosen.
    if (!IsGapRecord(r) && r.SectorCount != 0 && EndOf(r) > targetUsable) {
      g_ResizeToTarget = 1;
      g_ResizeForced = 1;
    }
  }
  if (g_ResizeToTarget == 0) {
    FlagUncopiedSourceDrives(g_SameSizeLayout, count);
    return 0;
  }
  const uint64_t aligned = GetSizeAfterAlignment(g_SameSizeLayout, count, targetUsable);
  if (aligned != targetUsable)
    WriteLog(0, "InitializeOveredCopy: アライメント補正 (%llu -> %llu)",
             static_cast<unsigned long long>(targetUsable),
             static_cast<unsigned long long>(aligned));
  // The shrink aims at the size corrected for alignment, while the adjustment and the free-space
  // entries below use the full usable size. ReducePartitionSize is the second attempt, made with
  // the same input when the first calculation gives 0.
  int shrunk = CalculateReducedLayout(g_SameSizeLayout, count, aligned);
  if (!shrunk)
    shrunk = ReducePartitionSize(g_SameSizeLayout, count, aligned);
  int reduced = g_ReducedLayoutCount;
  AdjustPartitionList(g_ReducedLayout, reduced, 1, targetUsable);
  RebuildFreeSpaceEntries(g_ReducedLayout, &reduced, targetUsable, 0);
  g_ReducedLayoutCount = reduced;
  FlagUncopiedSourceDrives(g_ReducedLayout, reduced);
  return shrunk;
}

void CTargetLayoutModel::PrepareAddLayout() {
  sourceCount = LoadSource(sourceDisk, source);
  // LoadSource has just set this from the source's boot flags; in an add copy no source partition
  // is to count as the active one.
  g_ActivePartitionIndex = -1;
  targetUsable = GetDiskSectorCount(targetDisk, targetGpt());
  for (int i = 0; i < sourceCount; ++i) {
    LogicDRIVE &r = source[i];
    // Resizable partitions stay unmarked even when they are larger than the target; the size test
    // below concerns only those that must keep their size.
    if (IsResizableDrive(r) || IsExtendedDrive(r) || IsGapRecord(r))
      continue;
    if (r.SectorCount > targetUsable)
      r.LayoutFlags = kAddTooLarge;
    // The marks are assigned, not combined, so a later one replaces an earlier one: a reserved
    // partition that is also too large ends up as not allowed. ExcludeSelectedPartition compares
    // with equality and relies on that.
    if (!g_KeepPartitionStyle && !targetGpt() && (IsMsrDrive(r) || IsEfiSystemDrive(r)))
      r.LayoutFlags = kAddNotAllowed;
    if (ostraneMode && i == g_WindowsPartitionIndex)
      r.LayoutFlags = kAddNotAllowed;
  }
}

// Looks up each source partition in the plan by its Id, as position and size may have changed. A
// planned record that is empty or has become free space counts as missing. The flag is only ever
// set here, so the source list must be freshly loaded for a new plan.
void CTargetLayoutModel::FlagUncopiedSourceDrives(const LogicDRIVE *planned, int count) {
  for (int i = 0; i < sourceCount; ++i) {
    LogicDRIVE &r = source[i];
    if (!IsPartitionDrive(r) || r.Id <= 0)
      continue;
    bool found = false;
    for (int j = 0; j < count && !found; ++j)
      found = planned[j].Id == r.Id && planned[j].SectorCount != 0 && !IsGapRecord(planned[j]);
    if (!found)
      r.LayoutFlags |= kLayoutNotCopied;
  }
}

// Fills `shown` and `working` from the chosen plan, or in add mode from the partitions now on the
// target. It also sets the Windows partition index and the wish for an EFI partition, which the
// style conversion reads, so both come before it.
LayoutMsg CTargetLayoutModel::BuildTargetLayout() {
  std::memset(shown, 0, sizeof shown);
  shownCount = 0;
  conversionError = LayoutMsg::None;
  if (exclude)
    exclude->InitializeDriveSizes(source, sourceCount);
  ClearBootOnlyLetters(source, sourceCount);
  g_WindowsPartitionIndex = FindWindowsPartition(source, 0);
  g_CreateEfiSystemPartition = g_WindowsPartitionIndex != -1 ? 1 : 0;

  if (copyMode == kModeAdd) {
    addMode = 1;
    resource = source;
    resourceCount = sourceCount;
    // A negative result from reading the disk is treated as an empty target.
    shownCount = std::max(0, GetDiskPartitions(targetDisk, shown));
    if (exclude)
      exclude->ExclusionEnabled = 0;
    // Tells the partitions already on the disk from those added later.
    // DeleteAddedOrTargetPartition needs this to choose between undoing an add and planning a real
    // deletion.
    for (int i = 0; i < shownCount; ++i)
      shown[i].LayoutFlags |= kLayoutOnTarget;
    std::memcpy(working, shown, sizeof working);
    workingCount = shownCount;
    return LayoutMsg::None;
  }

  addMode = 0;
  if (g_ResizeToTarget) {
    resource = g_ReducedLayout;
    resourceCount = g_ReducedLayoutCount;
  } else {
    resource = g_SameSizeLayout;
    resourceCount = g_SameSizeLayoutCount;
  }
  int count = FitPartitionsToDisk(sourceDisk, targetDisk, resourceCount, resource, shown);
  if (count < 0)
    count = 0;
  if (!g_KeepPartitionStyle && count > 0) {
    LayoutMsg error = LayoutMsg::None;
    const int converted = ConvertPartitionStyle(shown, count, &error);
    if (error != LayoutMsg::None)
      conversionError = error; // the fitted layout stays; the copy cannot start
    else
      count = converted;
  }
  RebuildFreeSpaceEntries(shown, &count, targetUsable, targetGpt() && !g_AlignFirstPartition);
  shownCount = count;
  std::memcpy(working, shown, sizeof working);
  workingCount = shownCount;
  if (exclude)
    exclude->ApplyReducedUsedSectors(working, workingCount);
  return conversionError;
}

// ---- Style conversion -----------------------------------------------------------------------

int CTargetLayoutModel::ConvertPartitionStyle(LogicDRIVE *list, int count, LayoutMsg *error) {
  *error = LayoutMsg::None;
  const uint64_t b = targetSectorSize();
  // Decides, together with g_CreateEfiSystemPartition, whether an EFI partition is created on the
  // way to GPT or kept on the way to MBR.
  const bool windows = FindWindowsPartition(list, 0) != -1;
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + targetDisk);
  // The result is collected here and written over `list` only at the very end, so every error
  // return leaves the caller's fitted layout untouched.
  LogicDRIVE out[kMaxLogicDrives] = {};
  int n = 0;

  if (targetGpt()) {
    // The sector size is a divisor throughout, so zero must be refused before the first use.
    if (b == 0 || b > 4096) {
      *error = LayoutMsg::ToGptNoNewPartition;
      return 0;
    }
    auto made = [&](int kind, const GuidBytes &type, uint64_t start, uint64_t length) {
      LogicDRIVE &r = out[n++];
      r.Kind = kind;
      r.DiskByte = diskByte;
      r.StartSector = start;
      SetLength(r, length);
      SetType(r, type);
      NewUniqueGuid(r);
      // This value marks a record without a source partition; the exclude and delete commands
      // recognise it and refuse to remove the record.
      r.SourceStartSector = kCreatedByProgram;
      r.LayoutFlags = kLayoutFromConvert;
      return &r;
    };
    if (windows && g_CreateEfiSystemPartition) {
      // With 512-byte sectors the EFI partition starts at 2048 and has 204800 sectors, and the
      // reserved partition follows from 206848 to 239616.
      LogicDRIVE *esp = made(kDriveEfi, kGuidEfiSystem, kMiB / b, 100 * kMiB / b);
      esp->PartitionType = 0x0B;
      made(kDriveMsr, kGuidMsReserved, EndOf(*esp), 16 * kMiB / b);
    } else {
      // Without an EFI partition the reserved one begins right behind the protective MBR, the GPT
      // header and 16 KiB of entries, and ends at 16 MiB. With 512-byte sectors that is start 34
      // and length 32734, ending at 32768.
      const uint64_t start = 0x4000 / b + 2;
      made(kDriveMsr, kGuidMsReserved, start, 16 * kMiB / b - start);
    }
    const uint64_t newEnd = EndOf(out[n - 1]);
    uint64_t firstStart = 0;
    for (int i = 0; i < count; ++i)
      if (!IsExtendedDrive(list[i]) && list[i].SectorCount != 0) {
        firstStart = list[i].StartSector;
        break;
      }
    // The room the donor must give up. The EFI and reserved partitions at 512 bytes per sector
    // take 237568 sectors; if the old layout began at sector 63, the records behind move by 239616
    // - 63 = 239553, and that larger value is used.
    uint64_t d = 0;
    for (int i = 0; i < n; ++i)
      d += out[i].SectorCount;
    // The records behind move by the new partitions' end less the first start, which can be
    // more than their length when the layout began before 1 MiB: the donor gives all of it.
    d = std::max(d, newEnd > firstStart ? newEnd - firstStart : 0);

    // Free space is preferred because using it costs no partition any room; only then is the first
    // resizable partition with enough free sectors taken. The comparison is strict, so a gap that
    // gives room is never used up completely.
    int donor = -1;
    for (int i = 0; i < count && donor < 0; ++i)
      if (IsGapRecord(list[i]) && !IsExtendedDrive(list[i]) && list[i].SectorCount > d)
        donor = i;
    for (int i = 0; i < count && donor < 0; ++i)
      if (IsResizableDrive(list[i]) && list[i].FreeSectors > d + 204800 / b) // 200 KiB spare
        donor = i;
    if (donor < 0) {
      *error = LayoutMsg::ToGptNoDonor;
      return 0;
    }
    uint64_t at = newEnd;
    for (int i = 0; i < count && n < kMaxLogicDrives; ++i) {
      // GPT has no extended container. The container record is dropped and its logical drives
      // become ordinary partitions below, without a table sector of their own.
      if (IsExtendedDrive(list[i]))
        continue;
      LogicDRIVE r = list[i];
      r.StartSector = at;
      if (i == donor) {
        if (r.SectorCount <= d) {
          *error = LayoutMsg::ToGptBadDonor;
          return 0;
        }
        SetLength(r, r.SectorCount - d);
      }
      r.IsLogical = 0;
      r.EbrSector = 0;
      // Free space loses its GUIDs and partitions get a new unique one, as records from an MBR
      // layout need a GPT identity. Recovery and boot-only partitions keep their role through the
      // type GUID; those without a special case become basic data.
      if (IsGapRecord(r)) {
        std::memset(r.TypeGuid, 0, 16);
        std::memset(r.UniqueGuid, 0, 16);
      } else {
        if (r.PartitionType == 0x27 || IsBootOnlyDrive(r))
          SetType(r, kGuidRecovery);
        else if (r.PartitionType == 0xDE)
          SetType(r, kGuidFromTypeDE);
        else
          SetType(r, kGuidBasicData);
        NewUniqueGuid(r);
      }
      r.BootFlag = 0;
      out[n++] = r;
      at = EndOf(r);
    }
    // Records placed end to end keep their old lengths: overlaps are removed and every start
    // aligned here, as in the other direction. A trailing gap that reached the end of the
    // MBR-sized disk ends where the GPT's usable room ends (gaps are rebuilt afterwards).
    const uint64_t usable = GetDiskSectorCount(targetDisk, 1);
    // Gaps lying wholly behind the usable room are removed from the end first, so that at most one
    // gap crossing the limit is left to be cut. The subtraction below then cannot wrap around.
    while (n > 0 && IsGapRecord(out[n - 1]) && out[n - 1].StartSector >= usable)
      out[--n] = LogicDRIVE{};
    if (n > 0 && IsGapRecord(out[n - 1]) && EndOf(out[n - 1]) > usable)
      SetLength(out[n - 1], usable - out[n - 1].StartSector);
    if (!AdjustPartitionList(out, n, 0, usable)) {
      *error = LayoutMsg::ConversionFailed;
      return 0;
    }
  } else {
    // GPT to MBR.
    if (b == 0 || b > 4096) {
      *error = LayoutMsg::ConversionFailed;
      return 0;
    }
    const uint64_t espSize = 0x15E00000ull / b; // 350 MiB
    // The EFI partition becomes a 350 MiB boot partition, 716800 sectors of 512 bytes, but only
    // when a gap or a resizable partition can give the room; without a donor it keeps its size.
    int donor = -1;
    for (int i = 0; i < count && donor < 0; ++i)
      if (IsGapRecord(list[i]) && list[i].SectorCount > espSize)
        donor = i;
    for (int i = 0; i < count && donor < 0; ++i)
      if (IsResizableDrive(list[i]) && list[i].FreeSectors > espSize)
        donor = i;
    const bool dropEsp = !windows || !g_CreateEfiSystemPartition;
    int partitions = 0;
    for (int i = 0; i < count; ++i) {
      const LogicDRIVE &r = list[i];
      if (IsGapRecord(r) || IsMsrDrive(r) || (IsEfiSystemDrive(r) && dropEsp))
        continue;
      ++partitions;
    }
    // An MBR has four entries, so from four partitions on, three stay primary and the rest go into
    // a container in the fourth entry. Three partitions give no logical drive; five give two and a
    // reserve of 4096 sectors, 2048 in front of each.
    const int logicals = partitions >= 4 ? partitions - 3 : 0;
    const int64_t R = 2048ll * logicals;
    // The running distance by which the following records move. It is signed, because dropped
    // partitions move them towards the front and the grown boot partition moves them back.
    int64_t S = 0;
    int placed = 0;
    bool anyPlaced = false;
    bool extended = false;
    // MBR entries hold 32-bit sector numbers, so the container may not reach beyond 2^32 sectors
    // even on a larger disk.
    const uint64_t diskEnd = std::min<uint64_t>(GetDiskSectorCount(targetDisk, 0), 1ull << 32);
    for (int i = 0; i < count && n < kMaxLogicDrives; ++i) {
      LogicDRIVE r = list[i];
      if (IsMsrDrive(r) || (IsEfiSystemDrive(r) && dropEsp)) {
        S -= static_cast<int64_t>(r.SectorCount);
        continue;
      }
      // Keeps the first placed record off the first 2048 sectors. If a reserved partition of 32734
      // sectors is dropped and the next record starts at 32768, it would land on sector 34; the
      // shift becomes -30720 and the start 2048.
      if (!anyPlaced && static_cast<int64_t>(r.StartSector) + S < 2048)
        S = 2048 - static_cast<int64_t>(r.StartSector);
      // Taken before the GUIDs are cleared below, after which IsGapRecord can go by the type byte
      // alone.
      const bool gap = IsGapRecord(r);
      // Everything behind the container belongs to it, gaps included, but only partitions need the
      // 2048 sectors in front for their table sector.
      if (extended) {
        r.IsLogical = 1;
        if (!gap)
          S += 2048;
      }
      r.StartSector = static_cast<uint64_t>(static_cast<int64_t>(r.StartSector) + S);
      // The EFI partition turns into the active partition that an MBR start needs. It is marked as
      // created by the program and as holding no data. UsedSectors is zeroed before SetLength,
      // which derives the free sectors from it.
      if (IsEfiSystemDrive(r)) {
        r.BootFlag = 0x80;
        r.PartitionType = 0x07;
        r.SourceStartSector = kCreatedByProgram;
        r.UsedSectors = 0;
        if (donor >= 0) {
          S += static_cast<int64_t>(espSize) - static_cast<int64_t>(r.SectorCount);
          SetLength(r, espSize);
        }
      }
      if (i == donor) {
        // The donor absorbs the shift so far plus the reserve, so its end lies R sectors before
        // its old place. With R = 4096 and S = 512000 it loses 516096 sectors; a negative sum
        // makes it grow. The records behind start from -R, and each logical drive uses up 2048 of
        // that.
        const int64_t length = static_cast<int64_t>(r.SectorCount) - (R + S);
        if (length <= 0) {
          *error = LayoutMsg::ConversionFailed;
          return 0;
        }
        SetLength(r, static_cast<uint64_t>(length));
        S = -R;
      }
      std::memset(r.TypeGuid, 0, 16);
      std::memset(r.UniqueGuid, 0, 16);
      out[n++] = r;
      anyPlaced = true;
      // The container goes in directly behind the third partition, so later records in the list
      // are its logical drives. Other methods find a container's drives by this order.
      if (!gap && ++placed == 3 && logicals > 0 && !extended && n < kMaxLogicDrives) {
        LogicDRIVE &c = out[n++];
        c = LogicDRIVE{};
        c.DiskByte = diskByte;
        c.PartitionType = 0x0F;
        c.StartSector = EndOf(r);
        SetLength(c, diskEnd > c.StartSector ? diskEnd - c.StartSector : 0);
        c.UsedSectors = 0;
        extended = true;
      }
    }
    if (!AdjustPartitionList(out, n, 0, GetDiskSectorCount(targetDisk, 0))) {
      *error = LayoutMsg::ConversionFailed;
      return 0;
    }
  }
  // Clearing the full array removes old records behind the new count; the caller's array must
  // therefore have kMaxLogicDrives entries.
  std::memset(list, 0, sizeof(LogicDRIVE) * kMaxLogicDrives);
  std::copy(out, out + n, list);
  return n;
}

// ---- Selection ------------------------------------------------------------------------------

void CTargetLayoutModel::clearSelection() {
  for (int i = 0; i < kMaxLogicDrives; ++i)
    working[i].Reserved245 = 0;
}

// Pressing a record selects it, and pressing it again clears the selection; at most one record
// stays selected. Reserved245 holds the state: 0 is unselected, 1 selected, and 2 selected but a
// system partition that Controls does not let the user delete in that mode.
bool CTargetLayoutModel::PressTarget(int index) {
  if ((copyMode != kModeCustom && copyMode != kModeAdd) || index < 0 || index >= workingCount)
    return false;
  const LogicDRIVE &r = working[index];
  if (IsExtendedDrive(r))
    return false;
  if (addMode) {
    if (r.PartitionType == 0 && (r.Kind == 0 || r.Kind == kDriveFreeSpace))
      return false;
  } else if (r.PartitionType == 0 && r.Kind != kDriveMsr && r.Kind != kDriveUnknownFs &&
             r.Kind != kDriveBitLocker) {
    return false;
  }
  // Must be read before clearSelection, because r refers to the very record whose mark is about to
  // be cleared.
  const bool was = r.Reserved245 != 0;
  const bool system =
      ostraneMode && (IsMsrDrive(r) || IsEfiSystemDrive(r) ||
                      (IsActiveDrive(r) && r.DriveLetter == 0) || IsRunningWindowsDrive(r));
  clearSelection();
  working[index].Reserved245 = was ? 0 : (system ? 2 : 1);
  std::memcpy(shown, working, sizeof shown);
  shownCount = workingCount;
  return true;
}

int CTargetLayoutModel::SelectedIndex() const {
  for (int i = 0; i < workingCount; ++i)
    if (working[i].Reserved245 != 0)
      return i;
  return -1;
}

bool CTargetLayoutModel::CanDragSource(int index) const {
  return addMode && index >= 0 && index < sourceCount && !IsExtendedDrive(source[index]);
}

// ---- Commands -------------------------------------------------------------------------------

void CTargetLayoutModel::FinishEdit() {
  // An edit leaves the old gaps around the changed record, so they are rebuilt before the list is
  // shown. This can change workingCount and the position of records.
  RebuildFreeSpaceEntries(working, &workingCount, targetUsable,
                          targetGpt() && !g_AlignFirstPartition);
  std::memcpy(shown, working, sizeof shown);
  shownCount = workingCount;
}

// The start sector is the only link between a record and its task. Whoever moves an added record
// must therefore change the task's start too, as ApplyEdit does.
int CTargetLayoutModel::findTaskAt(uint64_t start, uint8_t operation) const {
  for (int i = 0; i < *taskCount; ++i)
    if (tasks[i].Operation == operation && tasks[i].Start == start)
      return i;
  return -1;
}

// Derives how far the record may reach to either side and how small it may become. The `last`
// values are inclusive, unlike EndOf, and the index must be valid, because it is not checked here.
SizeLimits CTargetLayoutModel::ComputeSizeLimits(int index) const {
  SizeLimits L;
  const LogicDRIVE &r = working[index];
  const uint64_t b = std::max<uint32_t>(targetSectorSize(), 1);
  L.start = r.StartSector;
  L.last = EndOf(r) - 1;
  L.gpt = targetGpt();
  L.colour = IsFat32Drive(r) ? kColourFat32 : kColourOther;
  // A partition can grow forwards only over a gap directly before it. The first record gets 2048
  // as its limit, and the minimum below keeps that limit from lying behind a partition that
  // already starts earlier, for example at 63.
  if (index == 0)
    L.lowestStart = 2048;
  else
    L.lowestStart =
        IsGapRecord(working[index - 1]) ? working[index - 1].StartSector : r.StartSector;
  L.lowestStart = std::min(L.lowestStart, uint64_t{r.StartSector});

  uint64_t end = EndOf(r);
  const bool last = index + 1 >= workingCount;
  if (!last) {
    const LogicDRIVE &next = working[index + 1];
    end = IsGapRecord(next) ? EndOf(next) : next.StartSector;
  }
  L.highestLast = std::max(end > 0 ? end - 1 : 0, L.last);

  // The room a partition keeps beyond its data, 200 MiB whatever the sector size; the running
  // Windows drive of the Windows build also keeps the write filter's temporary room.
  uint64_t keepMib = 200;
  if (!g_IsWindowsPE && IsRunningWindowsDrive(r)) {
    uint32_t ewf = 0;
    GetSettings()->GetEwfTempSize(&ewf);
    keepMib = std::max<uint64_t>(keepMib, uint64_t{ewf} + 200);
  }
  const uint64_t keep = keepMib * kMiB / b;
  // With 512-byte sectors 200 MiB is 409600 sectors. A partition with 1,000,000 used and 5,000,000
  // free may shrink to 1,409,600; with only 100,000 free it has to keep all 1,100,000.
  uint64_t minimum = r.UsedSectors + std::min(uint64_t{r.FreeSectors}, keep);
  if ((r.PartitionType == 0x0B || r.PartitionType == 0x0C) && r.FileSystem == kFsFat32) {
    // The lower limit assumes 8 sectors per cluster, not the volume's own value. At 512 bytes per
    // sector it is 530432 + 40960 = 571392 sectors.
    const uint64_t fat = GetFat32MinimumSectors(8, static_cast<uint32_t>(b)) + 20 * kMiB / b;
    minimum = std::max(minimum, fat);
  }
  // Keeps the minimum below the present size even when the rules above ask for more; the test
  // prevents a wrap-around for an empty record.
  if (r.SectorCount > 0)
    minimum = std::min(minimum, r.SectorCount - 1);
  L.minimumSize = minimum;
  return L;
}

// Chooses the editor for the selected record and computes its limits without changing the layout.
// The request goes back to ApplyEdit, which trusts its index and stretch start, so the list must
// not change in between.
EditRequest CTargetLayoutModel::PrepareEdit() {
  EditRequest q;
  const int i = SelectedIndex();
  if (i < 0) {
    q.message = LayoutMsg::NoSelectionForEdit;
    return q;
  }
  q.index = i;
  const LogicDRIVE &r = working[i];
  const uint8_t targetByte = static_cast<uint8_t>(0x80 + targetDisk);
  if (addMode) {
    q.taskIndex = findTaskAt(r.StartSector, kTaskCopy);
    // In add mode only a partition that was added from another disk and still has its copy task
    // can be edited.
    if (r.DiskByte == targetByte || q.taskIndex < 0) {
      q.message = LayoutMsg::ExistingNotEditable;
      return q;
    }
    q.editor = EditorKind::Inserted;
    q.limits = ComputeSizeLimits(i);
    const SizeLimits &L = q.limits;
    OffsetEditorInputs &in = q.inputs;
    in.front = r.StartSector - L.lowestStart;
    in.currentSize = r.SectorCount;
    const uint64_t highestEnd = L.highestLast + 1;
    // The total is the room in front, the partition and the room behind. With a lowest start of
    // 2048, a partition from 10240 to 60240 and a highest end of 70240, this is 8192 + 50000 +
    // 10000 = 68192.
    in.total = in.front + r.SectorCount + (highestEnd > EndOf(r) ? highestEnd - EndOf(r) : 0);
    in.minimumSize = std::min(in.total, L.minimumSize);
    in.stretchStart = L.lowestStart;
    in.gpt = L.gpt;
    in.bytesPerSector = targetSectorSize();
    in.fat32 = (r.PartitionType == 0x0B || r.PartitionType == 0x0C) ? 1 : 0;
    in.sectorsPerCluster = in.fat32 ? GetBpbSectorsPerCluster(r.Bpb, kFsFat32) : 0;
    in.fat16 = (r.PartitionType == 1 || r.PartitionType == 4 || r.PartitionType == 6 ||
                r.PartitionType == 0x0E)
                   ? 1
                   : 0;
    // A partition with no drive letter, with ReFS or with a type other than 0x07, 0x0B and 0x0C
    // may be moved but not resized.
    in.sizeLocked =
        (!HasDriveLetter(r) || IsRefsDrive(r) ||
         (r.PartitionType != 0x07 && r.PartitionType != 0x0B && r.PartitionType != 0x0C))
            ? 1
            : 0;
    return q;
  }

  if (IsExtendedDrive(r)) {
    q.editor = EditorKind::Container;
    uint64_t lowest = r.StartSector;
    if (i > 0 && IsGapRecord(working[i - 1]) && !working[i - 1].IsLogical)
      lowest = working[i - 1].StartSector;
    int lastLogical = i;
    uint64_t firstLogicalStart = 0, lastLogicalEnd = 0;
    bool anyLogical = false;
    // Logical drives follow their container directly in the list, so the first record that is not
    // logical ends it. Gaps inside do not limit the container; only real drives do.
    for (int j = i + 1; j < workingCount && working[j].IsLogical; ++j) {
      lastLogical = j;
      if (!IsGapRecord(working[j])) {
        if (!anyLogical)
          firstLogicalStart = working[j].StartSector;
        anyLogical = true;
        lastLogicalEnd = std::max(lastLogicalEnd, EndOf(working[j]));
      }
    }
    uint64_t highest = EndOf(r);
    if (lastLogical + 1 < workingCount && IsGapRecord(working[lastLogical + 1]) &&
        !working[lastLogical + 1].IsLogical)
      highest = EndOf(working[lastLogical + 1]);
    uint64_t startLimit = r.StartSector, endLimit = r.StartSector + 1;
    if (anyLogical) {
      // Leaves 2048 sectors between the container's start and its first logical drive. A container
      // at 1,000,000 with its first drive at 1,010,000 may start at 1,007,952 at the latest, and
      // it may not end before its last drive does.
      startLimit =
          firstLogicalStart >= r.StartSector + 2048 ? firstLogicalStart - 2048 : r.StartSector;
      endLimit = std::max(lastLogicalEnd, r.StartSector + 1);
    }
    startLimit = std::min(startLimit, EndOf(r) - 1);
    OffsetEditorInputs &in = q.inputs;
    in.total = highest - lowest;
    in.currentSize = r.SectorCount;
    in.minimumSize = r.SectorCount;
    in.front = r.StartSector - lowest;
    in.stretchStart = lowest;
    in.latestStart = startLimit;
    in.earliestEnd = endLimit;
    in.gpt = targetGpt();
    in.bytesPerSector = targetSectorSize();
    return q;
  }

  q.editor = EditorKind::Partition;
  q.limits = ComputeSizeLimits(i);
  OffsetEditorInputs &in = q.inputs;
  uint64_t front = 0, back = 0;
  if (i > 0) {
    const LogicDRIVE &prev = working[i - 1];
    // A gap counts only when it lies on the same side of the container's border, so a primary
    // partition cannot grow into the container or a logical drive out of it. Unlisted sectors
    // between the gap and the partition are added to the room.
    if (IsGapRecord(prev) && prev.IsLogical == r.IsLogical)
      front = prev.SectorCount + (r.StartSector > EndOf(prev) ? r.StartSector - EndOf(prev) : 0);
  }
  if (i + 1 < workingCount) {
    const LogicDRIVE &next = working[i + 1];
    if (IsGapRecord(next) && next.IsLogical == r.IsLogical)
      back = next.SectorCount + (next.StartSector > EndOf(r) ? next.StartSector - EndOf(r) : 0);
  }
  in.total = front + r.SectorCount + back;
  in.currentSize = r.SectorCount;
  in.minimumSize = std::min(in.total, q.limits.minimumSize);
  in.front = front;
  in.stretchStart = r.StartSector - std::min(front, uint64_t{r.StartSector});
  in.gpt = targetGpt();
  in.bytesPerSector = targetSectorSize();
  in.fat32 = (r.PartitionType == 0x0B || r.PartitionType == 0x0C) ? 1 : 0;
  in.sectorsPerCluster = in.fat32 ? GetBpbSectorsPerCluster(r.Bpb, kFsFat32) : 0;
  in.fat16 = (r.PartitionType == 1 || r.PartitionType == 4 || r.PartitionType == 6 ||
              r.PartitionType == 0x0E)
                 ? 1
                 : 0;
  in.sizeLocked = (!HasDriveLetter(r) || IsRefsDrive(r) ||
                   (r.PartitionType != 0x07 && r.PartitionType != 0x0B && r.PartitionType != 0x0C))
                      ? 1
                      : 0;
  return q;
}

// Takes the three distances of the editor: `front` counts from the stretch start and `back` is the
// room left behind the partition. An index outside the list is ignored without a message.
LayoutMsg CTargetLayoutModel::ApplyEdit(const EditRequest &q, uint64_t front, uint64_t size,
                                        uint64_t back) {
  if (q.index < 0 || q.index >= workingCount)
    return LayoutMsg::None;
  LogicDRIVE &r = working[q.index];
  if (q.editor == EditorKind::Container) {
    r.StartSector = q.inputs.stretchStart + front;
    r.SectorCount = size;
    r.NewSectorCount = size;
    // A container has no free room of its own, so it counts as fully used. It is not aligned
    // either; alignment concerns the partitions.
    r.UsedSectors = size;
    FinishEdit();
    return LayoutMsg::None;
  }
  // The partition begins the chosen distance into its stretch.
  r.StartSector = q.inputs.stretchStart + front;
  r.SectorCount = size;
  const uint32_t g = GetSectorsPer4K(static_cast<uint8_t>(targetDisk));
  if (g > 1) {
    const bool locked = q.inputs.sizeLocked != 0;
    // The room an alignment may need. With 8 sectors to 4 KiB that is 7 when the size is fixed and
    // 14 when it may change too.
    const uint64_t m = locked ? g - 1 : 2ull * g - 2;
    // With enough room behind, the partition is aligned where it stands. Otherwise it first moves
    // forward by the same margin, so that the alignment does not push it into its neighbour. With
    // neither, it stays unaligned and this is logged.
    if (back > m) {
      AlignDriveTo4K(r, locked ? 0 : 1);
    } else if (front > m) {
      r.StartSector -= m;
      AlignDriveTo4K(r, locked ? 0 : 1);
    } else {
      WriteLog(0, q.editor == EditorKind::Inserted
                      ? "ChangeInsertPartitionSize: アライメントを補正できません。"
                      : "ChangePartitionSize: アライメントを補正できません。");
    }
  }
  // Done after the alignment, so that the task gets the final position; with the old start
  // findTaskAt would no longer find it.
  if (q.editor == EditorKind::Inserted && q.taskIndex >= 0 && q.taskIndex < *taskCount) {
    tasks[q.taskIndex].Start = r.StartSector;
    tasks[q.taskIndex].Length = r.SectorCount;
  }
  SetLength(r, r.SectorCount);
  FinishEdit();
  return LayoutMsg::None;
}

// Turns the record into free space within `working` only; the callers bring `shown` up to date.
// Merging the gaps afterwards can remove or move records, so neither the index nor a reference to
// the record may be used after the call.
LayoutMsg CTargetLayoutModel::RemoveTargetDrive(int index) {
  if (index < 0 || index >= workingCount)
    return LayoutMsg::None;
  LogicDRIVE &r = working[index];
  if (IsExtendedDrive(r)) {
    for (int j = index + 1; j < workingCount && working[j].IsLogical; ++j)
      if (!IsGapRecord(working[j]))
        return LayoutMsg::ContainerRemoveFailed;
    MakeFreeSpaceDrive(r);
    r.PartitionType = 0;
    r.Reserved245 = 0;
    // The check above has shown that only gaps are left inside. Each removal moves the next record
    // to the same position, so the index does not advance.
    while (index + 1 < workingCount && working[index + 1].IsLogical)
      RemoveDriveAt(working, workingCount, index + 1);
    MergeAdjacentFreeSpace(working, &workingCount);
    return LayoutMsg::None;
  }
  MakeFreeSpaceDrive(r);
  r.PartitionType = 0;
  r.DriveLetter = 0;
  r.UsedSectors = 0;
  r.FreeSectors = r.SectorCount;
  r.NewSectorCount = r.SectorCount;
  r.Reserved245 = 0;
  r.BootFlag = 0;
  // The GUIDs have to go together with the type byte, otherwise IsGapRecord would still see a
  // partition.
  std::memset(r.TypeGuid, 0, 16);
  std::memset(r.UniqueGuid, 0, 16);
  MergeAdjacentFreeSpace(working, &workingCount);
  return LayoutMsg::None;
}

LayoutMsg CTargetLayoutModel::ExcludeSelectedPartition() {
  const int i = SelectedIndex();
  if (i < 0)
    return LayoutMsg::NoSelection;
  const LogicDRIVE &r = working[i];
  if (IsExtendedDrive(r)) {
    for (int j = i + 1; j < workingCount && working[j].IsLogical; ++j)
      if (!IsGapRecord(working[j]))
        return LayoutMsg::ContainerNotEmpty;
  }
  const LogicDRIVE *planned = nullptr;
  // The edited position says nothing about the origin, so the record is matched with the plan by
  // its source start and length. A record created by the program has no such origin and gets its
  // own message.
  for (int j = 0; resource && j < resourceCount && !planned; ++j)
    if (resource[j].StartSector == r.SourceStartSector &&
        resource[j].SectorCount == r.SourceSectorCount)
      planned = &resource[j];
  if (!planned)
    return r.SourceStartSector == kCreatedByProgram ? LayoutMsg::CreatedNotExcludable
                                                    : LayoutMsg::SourceNotFound;
  if (planned->LayoutFlags == kAddNotAllowed)
    return LayoutMsg::MarkedNotExcludable;
  // Gaps and containers hold no data of their own, so they do not count; at least one other
  // partition must remain to be copied.
  int others = 0;
  for (int j = 0; j < workingCount; ++j)
    if (j != i && !IsGapRecord(working[j]) && !IsExtendedDrive(working[j]))
      ++others;
  if (others == 0)
    return LayoutMsg::CannotExcludeAll;
  const LayoutMsg removed = RemoveTargetDrive(i);
  if (removed != LayoutMsg::None)
    return removed;
  FinishEdit();
  return LayoutMsg::None;
}

LayoutMsg CTargetLayoutModel::DeleteAddedOrTargetPartition(const LayoutAsk &ask) {
  for (int i = 0; i < workingCount; ++i) {
    if (working[i].Reserved245 == 0)
      continue;
    // A copy, not a reference: RemoveTargetDrive clears the record and may move the list, but its
    // old position is still needed for the task.
    const LogicDRIVE r = working[i];
    if (r.SourceStartSector == kCreatedByProgram)
      return LayoutMsg::AutoMsrNotRemovable;
    if (r.LayoutFlags & kLayoutOnTarget) {
      // Without a callback the questions are skipped and the deletion goes ahead. A declined
      // question leaves this record and its task unchanged.
      if (IsEfiSystemDrive(r) && ask && !ask(LayoutMsg::AskDeleteEfi))
        return LayoutMsg::None;
      if (!IsEfiSystemDrive(r) && HasWindowsInstallation(r) && ask &&
          !ask(LayoutMsg::AskDeleteWindows))
        return LayoutMsg::None;
    }
    const LayoutMsg removed = RemoveTargetDrive(i);
    if (removed != LayoutMsg::None)
      return removed;
    const int task = findTaskAt(r.StartSector, kTaskCopy);
    if (task >= 0 && !(r.LayoutFlags & kLayoutOnTarget)) {
      // The add is undone.
      std::copy(tasks + task + 1, tasks + *taskCount, tasks + task);
      --*taskCount;
      // Entries behind the count are kept in their empty form, with -1 as the source id.
      tasks[*taskCount] = CopyTaskEntry{};
      tasks[*taskCount].SourceId = -1;
      if (addedCount > 0)
        --addedCount;
    } else if (*taskCount < kMaxCopyTasks) {
      // Deletions run first, in the order they were made.
      int at = 0;
      while (at < *taskCount && tasks[at].Operation == kTaskDelete)
        ++at;
      // Makes room behind the earlier deletions: with two deletions and one copy the new entry
      // gets index 2 and the copy moves to 3. The ranges overlap towards the end, so the copying
      // has to run backwards.
      std::copy_backward(tasks + at, tasks + *taskCount, tasks + *taskCount + 1);
      CopyTaskEntry e{};
      e.Operation = kTaskDelete;
      // A deletion names the partition on the target through the source fields; its Start stays
      // zero.
      e.SourceStart = r.StartSector;
      e.SourceLength = r.SectorCount;
      e.DriveLetter = static_cast<char>(r.DriveLetter);
      e.SourceId = -1;
      tasks[at] = e;
      ++*taskCount;
    }
    // The loop goes on over the list as it is now: the removed record became a gap.
  }
  std::memcpy(shown, working, sizeof shown);
  shownCount = workingCount;
  return LayoutMsg::None;
}

LayoutMsg CTargetLayoutModel::DeleteAllTargetPartitions(const LayoutAsk &ask) {
  bool boot = false;
  for (int i = 0; i < workingCount; ++i)
    if ((working[i].LayoutFlags & kLayoutOnTarget) &&
        (IsEfiSystemDrive(working[i]) || HasWindowsInstallation(working[i])))
      boot = true;
  if (boot && ask && !ask(LayoutMsg::AskDeleteAllBoot))
    return LayoutMsg::None;
  const uint64_t b = std::max<uint32_t>(targetSectorSize(), 1);
  // The reserved partition at 1 MiB, 16 MiB long, in the disk's own sectors.
  const uint64_t start = kMiB / b, length = 16 * kMiB / b;
  for (int i = 0; i < kMaxCopyTasks; ++i) {
    tasks[i] = CopyTaskEntry{};
    tasks[i].SourceId = -1;
  }
  *taskCount = 0;
  addedCount = 0;
  // The order matters: the disk is erased first, then the reserved partition is created and
  // formatted. Only the last two need a position.
  const uint8_t ops[] = {kTaskEraseDisk, kTaskCreateReserved, kTaskFormatReserved};
  for (uint8_t op : ops) {
    CopyTaskEntry &e = tasks[(*taskCount)++];
    e.Operation = op;
    if (op != kTaskEraseDisk) {
      e.Start = start;
      e.Length = length;
      e.TypeCode = kTaskReservedType;
    }
  }
  std::memset(working, 0, sizeof working);
  LogicDRIVE &msr = working[0];
  msr.Kind = kDriveMsr;
  msr.DiskByte = static_cast<uint8_t>(0x80 + targetDisk);
  msr.StartSector = start;
  SetLength(msr, length);
  msr.UsedSectors = 0;
  msr.FreeSectors = length;
  SetType(msr, kGuidMsReserved);
  NewUniqueGuid(msr);
  // Marks the reserved partition as the program's own, so DeleteAddedOrTargetPartition refuses to
  // remove it.
  msr.SourceStartSector = kCreatedByProgram;
  workingCount = 1;
  FinishEdit();
  return LayoutMsg::None;
}

LayoutMsg CTargetLayoutModel::UndoLayoutChanges() {
  // The planned copy modes are built anew from the source disk. Add mode has no plan, so
  // BuildTargetLayout alone brings back the state on the target, and the marks on the source list
  // stay.
  if (!addMode) {
    switch (copyMode) {
    case kModeSameSize:
      g_ResizeToTarget = 0;
      BuildSameSizeLayout();
      break;
    case kModeCustom:
      if (customSet == 3) {
        g_ResizeToTarget = 0;
        BuildSameSizeLayout();
        break;
      }
      g_ResizeToTarget = customSet == 0 ? 1 : 0;
      BuildResizedLayout();
      break;
    default:
      g_ResizeToTarget = 1;
      BuildResizedLayout();
      break;
    }
  }
  for (int i = 0; i < kMaxCopyTasks; ++i) {
    tasks[i] = CopyTaskEntry{};
    tasks[i].SourceId = -1;
  }
  *taskCount = 0;
  addedCount = 0;
  return BuildTargetLayout();
}

LayoutMsg CTargetLayoutModel::AddSourcePartition(int gapIndex, int sourceIndex) {
  if (!addMode || sourceIndex < 0 || sourceIndex >= sourceCount || gapIndex < 0 ||
      gapIndex >= workingCount)
    return LayoutMsg::None;
  LogicDRIVE dragged = source[sourceIndex];
  if (IsMsrDrive(dragged))
    return LayoutMsg::MsrNotAddable;
  if (IsRefsDrive(dragged))
    return LayoutMsg::RefsNotCopyable;
  // The source position is saved before the start is overwritten with that of the gap; otherwise
  // the origin of the data would be lost.
  dragged.SourceStartSector = dragged.StartSector;
  dragged.SourceSectorCount = dragged.SectorCount;
  dragged.StartSector = working[gapIndex].StartSector;
  AlignDriveTo4K(dragged, 0);
  if (!insertPartition)
    return LayoutMsg::AddNotOnGpt;
  if (!insertPartition(working, &workingCount, &dragged, gapIndex))
    return LayoutMsg::None; // it showed its own reason
  ++addedCount;
  std::memcpy(shown, working, sizeof shown);
  shownCount = workingCount;
  return LayoutMsg::None;
}

void CTargetLayoutModel::SetExclusionApplied(bool enabled) {
  if (!exclude)
    return;
  // Switches the used sizes of both lists together. TargetSpaceShort and the size limits are
  // computed from them, so the exclusion can also end a shortage.
  exclude->ExclusionEnabled = enabled ? 1 : 0;
  if (enabled) {
    exclude->ApplyReducedUsedSectors(source, sourceCount);
    exclude->ApplyReducedUsedSectors(working, workingCount);
  } else {
    exclude->RestoreUsedSectors(source, sourceCount);
    exclude->RestoreUsedSectors(working, workingCount);
  }
  std::memcpy(shown, working, sizeof shown);
  shownCount = workingCount;
}

// ---- Page state -----------------------------------------------------------------------------

bool CTargetLayoutModel::TargetSpaceShort() const {
  for (int i = 0; i < workingCount; ++i) {
    const LogicDRIVE &r = working[i];
    if (!HasDriveLetter(r) || IsExtendedDrive(r) || r.SectorCount == 0)
      continue;
    // Only lettered NTFS, FAT32 and exFAT partitions are compared. One with 500,000 used sectors
    // and a new size of 400,000 is short; an equal size is enough.
    const bool sized = IsNtfsDrive(r) || IsFat32Drive(r) || r.FileSystem == kFsExfat;
    if (sized && r.NewSectorCount < r.UsedSectors)
      return true;
  }
  return false;
}

LayoutControls CTargetLayoutModel::Controls() const {
  LayoutControls c;
  const bool editing = copyMode == kModeCustom || copyMode == kModeAdd;
  c.exclusionStatusShown = editing;
  c.exclusionEnabled = exclude && exclude->ExclusionEnabled;
  c.excludedBytes = exclude ? exclude->GetTotalExcludedSize() : 0;
  c.deleteAllShown = addMode != 0;
  c.editButtonsShown = editing;
  c.hintShown = editing;
  const int i = SelectedIndex();
  // Follows the rule of PrepareEdit: in add mode a partition that is already on the target cannot
  // be edited.
  c.editEnabled = editing && i >= 0 &&
                  !(addMode && working[i].DiskByte == static_cast<uint8_t>(0x80 + targetDisk));
  // The sibling mode's system partitions (selection value 2) cannot be deleted.
  c.deleteEnabled = editing && !(ostraneMode && i >= 0 && working[i].Reserved245 == 2);
  c.shortageShown = TargetSpaceShort();
  // A layout whose conversion failed can still be viewed, but it must not be handed to the copy. A
  // shortage alone does not disable the button here.
  c.finishEnabled = conversionError == LayoutMsg::None;
  return c;
}
