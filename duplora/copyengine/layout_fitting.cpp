// Target layout fitting: gap records, logical partition table sectors, recovery partitions.
#include "duplora/copyengine/layout_fitting.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "platform/machine.h"

namespace {

// A sum past 64 bits stays at the maximum, so a record with absurd numbers compares as ending far
// out instead of wrapping to a low sector.
uint64_t AddSaturated(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The end is exclusive: a record of 1000 sectors at 2048 ends at 3048, the first sector behind it.
uint64_t EndOf(const LogicDRIVE &d) { return AddSaturated(d.StartSector, d.SectorCount); }

bool IsZeroGuid(const uint8_t *guid) {
  return std::all_of(guid, guid + 16, [](uint8_t b) { return b == 0; });
}

// The gap test of the rebuild: no type byte and no unique GUID.
bool IsLayoutGap(const LogicDRIVE &d) { return d.PartitionType == 0 && IsZeroGuid(d.UniqueGuid); }

// The gap test of the merge: no type byte, and not both GUIDs.
bool IsMergeableGap(const LogicDRIVE &d) {
  // Wider than the rebuild's test: a record with a unique GUID but a zero type GUID is a gap here
  // and a partition there.
  return d.PartitionType == 0 && (IsZeroGuid(d.TypeGuid) || IsZeroGuid(d.UniqueGuid));
}

bool IsRecoveryType(const LogicDRIVE &d) { return GuidEquals(d.TypeGuid, kGuidRecovery); }

// A hole from `from` to `to` is shown as a gap.
bool IsShownHole(uint64_t from, uint64_t to) {
  // The comparison is strict, so a hole of exactly the minimum is not shown. It is also false when
  // `to` lies at or before `from`, so overlapping records yield no gap.
  return AddSaturated(from, kMinShownGapSectors) < to;
}

// The running Windows is version 6.0 or later; a machine that cannot be read counts as a
// current one.
bool IsWindowsVistaOrLater() {
  auto machine = plat::current_machine();
  if (!machine)
    return true;
  return (*machine)->windows_major() >= 6;
}

// Inserts fresh gaps into one layout while it is walked.
class GapWriter {
public:
  // The count is shared with the caller by reference, because the walk's loop bound has to take in
  // the records inserted on the way.
  GapWriter(LogicDRIVE *list, int &count) : list_(list), count_(count) {}

  // A gap at `index`; false when the layout is full (the gap is then left out).
  bool Insert(int index, uint64_t start, uint64_t length, bool logical, uint8_t diskByte) {
    // The type byte and both GUIDs stay zero, which is how IsLayoutGap recognises the record and
    // drops it at the next rebuild.
    LogicDRIVE gap{};
    gap.Kind = kDriveFreeSpace;
    gap.DiskByte = diskByte;
    gap.StartSector = start;
    gap.SectorCount = length;
    gap.NewSectorCount = length;
    gap.FreeSectors = length;
    gap.IsLogical = logical ? 1 : 0;
    return InsertDriveAt(list_, count_, gap, index) != 0;
  }

private:
  LogicDRIVE *list_;
  int &count_;
};

} // namespace

// Throws away the old gaps and derives new ones from the holes between the remaining records. The
// list must be in order of start sector, with the logical partitions directly behind their
// extended record. The answer is 1 even when a full list left gaps out.
int RebuildFreeSpaceEntries(LogicDRIVE *list, int *count, uint64_t diskEnd, int isGpt) {
  if (list == nullptr || count == nullptr)
    return 0;
  int n = std::clamp(*count, 0, kMaxLogicDrives);
  // Backwards, so that a removal does not shift records still to be tested.
  for (int i = n - 1; i >= 0; --i)
    if (IsLayoutGap(list[i]))
      RemoveDriveAt(list, n, i);

  GapWriter gaps(list, n);
  int j = 0;
  if (n > 0 && list[0].StartSector >= kLeadingGapFirstStart &&
      gaps.Insert(0, isGpt ? 34 : 2048, list[0].StartSector - 2048, false, list[0].DiskByte))
    j = 1;

  // Set from an extended record with logical partitions until the last of these; meanwhile new
  // gaps are marked logical.
  bool inContainer = false;
  uint64_t containerEnd = 0;
  // Where the record after index j starts, or the disk's end after the last record.
  auto followingStart = [&](int index) {
    return index + 1 < n ? list[index + 1].StartSector : diskEnd;
  };
  // The hole between the container's end and the record after index j, outside it.
  auto afterContainer = [&](int &index) {
    const uint64_t next = followingStart(index);
    if (IsShownHole(containerEnd, next) &&
        gaps.Insert(index + 1, containerEnd, next - containerEnd, false, list[index].DiskByte))
      ++index;
    // Cleared whether or not a gap was inserted, so that the records behind the container count as
    // primary again.
    inContainer = false;
  };

  for (; j < n; ++j) {
    const LogicDRIVE d = list[j];
    // The old gaps are gone by now, so a logical record here is a partition and not leftover free
    // space.
    const bool nextIsLogical = j + 1 < n && list[j + 1].IsLogical != 0;
    if (IsExtendedDrive(d)) {
      const uint64_t inner = AddSaturated(d.StartSector, kLogicalPartitionSpacing);
      containerEnd = EndOf(d);
      if (nextIsLogical) {
        const uint64_t next = list[j + 1].StartSector;
        if (IsShownHole(d.StartSector, next) &&
            gaps.Insert(j + 1, inner, next - inner, true, d.DiskByte))
          ++j;
        inContainer = true;
        continue;
      }
      // An empty container: one logical gap over all of it but the first table's room, then
      // the hole behind it, so the walk never takes the next primary record for a logical one.
      if (d.SectorCount > kLogicalPartitionSpacing &&
          gaps.Insert(j + 1, inner, d.SectorCount - kLogicalPartitionSpacing, true, d.DiskByte))
        ++j;
      afterContainer(j);
      continue;
    }
    const uint64_t end = EndOf(d);
    // Two holes can follow this partition: a logical one up to the container's end and a primary
    // one from there to the next record or the disk's end. They stay separate records.
    if (inContainer && !nextIsLogical) {
      // The container's last logical partition.
      if (IsShownHole(end, containerEnd) &&
          gaps.Insert(j + 1, end, containerEnd - end, true, d.DiskByte))
        ++j;
      afterContainer(j);
      continue;
    }
    const uint64_t next = followingStart(j);
    // Outside a container the gap fills the hole exactly: a partition of 100000 sectors at 2048
    // ends at 102048, and with the next one at 202048 the hole is 100000 sectors. Stepping j over
    // the inserted gap keeps the walk from treating it as a partition.
    if (IsShownHole(end, next)) {
      uint64_t length = next - end;
      if (inContainer && length > kLogicalPartitionSpacing)
        length -= kLogicalPartitionSpacing; // room for the next logical partition's table
      if (gaps.Insert(j + 1, end, length, inContainer, d.DiskByte))
        ++j;
    }
  }
  *count = n;
  return 1;
}

// Folds runs of neighbouring gaps into their first record. Lengths are added without comparing
// sectors, so neighbours in the list must also be neighbours on the disk. The answer is 1 only
// when something was merged.
int MergeAdjacentFreeSpace(LogicDRIVE *list, int *count) {
  if (list == nullptr || count == nullptr)
    return 0;
  int n = std::clamp(*count, 0, kMaxLogicDrives);
  bool merged = false;
  for (int i = 1; i < n;) {
    LogicDRIVE &first = list[i - 1];
    const LogicDRIVE &second = list[i];
    // A gap inside the extended partition must not grow into one outside it, so both have to be of
    // the same kind.
    if (!IsMergeableGap(first) || !IsMergeableGap(second) || first.IsLogical != second.IsLogical) {
      ++i;
      continue;
    }
    first.SectorCount = AddSaturated(first.SectorCount, second.SectorCount);
    first.NewSectorCount = first.SectorCount;
    first.FreeSectors = first.SectorCount;
    first.UsedSectors = 0;
    // A mergeable gap may still carry one of the two GUIDs; with both cleared the result is a gap
    // for the rebuild as well.
    std::memset(first.UniqueGuid, 0, sizeof first.UniqueGuid);
    std::memset(first.TypeGuid, 0, sizeof first.TypeGuid);
    // The index stays where it is, so the next record is compared with the grown gap: 100, 200 and
    // 50 sectors become one gap of 350.
    RemoveDriveAt(list, n, i);
    merged = true;
  }
  *count = n;
  return merged ? 1 : 0;
}

// Gives each logical partition behind the container the sector of its partition table. A layout
// without a container needs none and answers 1. The answer is 0 when some partition has no free
// sector before it, though the table sectors are filled in even then.
int AdjustLogicalTableSectors(LogicDRIVE *list, int *count) {
  if (list == nullptr || count == nullptr)
    return 0;
  const int n = std::clamp(*count, 0, kMaxLogicDrives);
  const uint64_t spacing =
      IsWindowsVistaOrLater() ? kLogicalPartitionSpacing : kLegacyLogicalPartitionSpacing;
  int container = -1;
  for (int i = 0; i < n && container < 0; ++i)
    if (IsExtendedDrive(list[i]))
      container = i;
  if (container < 0)
    return 1;

  bool roomForAll = true;
  const LogicDRIVE *previous = nullptr;
  for (int i = container + 1; i < n; ++i) {
    LogicDRIVE &d = list[i];
    // Gaps get no table and do not become `previous`, so the next table may lie in the free space.
    if (d.IsLogical == 0 || d.PartitionType == 0)
      continue;
    if (previous == nullptr) {
      // The chain of logical tables begins at the extended partition's first sector, so the first
      // table is fixed there.
      d.EbrSector = list[container].StartSector;
      roomForAll = roomForAll && d.EbrSector < d.StartSector;
    } else {
      const uint64_t previousEnd = EndOf(*previous);
      const uint64_t spaced = d.StartSector > spacing ? d.StartSector - spacing : 0;
      // The table lies one spacing before its partition unless the previous partition reaches into
      // that room. Were the spacing 2048, a start of 20000 would give 17952, but 19000 if the
      // previous partition ended there.
      d.EbrSector = (previousEnd >= spaced && previousEnd < d.StartSector) ? previousEnd : spaced;
      roomForAll = roomForAll && previousEnd < d.StartSector;
    }
    previous = &d;
  }
  return roomForAll ? 1 : 0;
}

// Moves the recovery partitions behind index `after` to the head of the list, keeping their order:
// A B R1 C R2 with `after` 1 becomes R1 R2 A B C.
int MoveRecoveryPartitionsToFront(LogicDRIVE *list, int *count, int after) {
  if (list == nullptr || count == nullptr)
    return 0;
  const int n = std::clamp(*count, 0, kMaxLogicDrives);
  if (after < 0 || after >= n - 1)
    return 0;
  bool moved = false;
  int front = 0;
  // A move pushes the records up to `after` one place back, and the search start moves along with
  // them. A recovery partition that stood at or before `after` is therefore not picked up.
  for (int search = after + 1; search < n; ++search) {
    int found = search;
    while (found < n && !IsRecoveryType(list[found]))
      ++found;
    if (found == n)
      break;
    if (MovePartitionEntry(list, front, found) != 0)
      moved = true;
    ++front;
  }
  return moved ? 1 : 0;
}

// Uses the same range and type test as MoveRecoveryPartitionsToFront, so it tells beforehand
// whether that call would find something to move. The record at `index` itself is not looked at.
int HasRecoveryPartitionAfter(const LogicDRIVE *list, const int *count, int index) {
  if (list == nullptr || count == nullptr)
    return 0;
  const int n = std::clamp(*count, 0, kMaxLogicDrives);
  if (index < 0 || index >= n - 1)
    return 0;
  for (int i = index + 1; i < n; ++i)
    if (IsRecoveryType(list[i]))
      return 1;
  return 0;
}

// The moved record takes the start of the one it displaces, and the records it passes shift up by
// its length. Lengths 100, 200 and 50 from 2048 on, with the last moved first, start at 2048, 2098
// and 2198 and still end at 2398. The caller must keep `from` within its record count.
int MovePartitionEntry(LogicDRIVE *list, int to, int from) {
  if (list == nullptr || to < 0 || from >= kMaxLogicDrives || to >= from)
    return 0;
  // Copied first, because the memmove overwrites its old place.
  LogicDRIVE kept = list[from];
  kept.StartSector = list[to].StartSector;
  std::memmove(&list[to + 1], &list[to], static_cast<size_t>(from - to) * sizeof(LogicDRIVE));
  for (int i = to + 1; i <= from; ++i)
    list[i].StartSector = AddSaturated(list[i].StartSector, kept.SectorCount);
  list[to] = kept;
  return 1;
}

// Reports the first fault found, with the index of its record in the list. Faults of single
// records are looked for first, then overlaps, then the relation to the extended partition. An
// empty or null list yields the default report.
LayoutFaultReport FindLayoutPlacementFault(const LogicDRIVE *list, int count, uint64_t firstUsable,
                                           uint64_t endSector, bool mbr) {
  struct Placed {
    int index;
    uint64_t start, end;
    bool logical;
  };
  std::vector<Placed> partitions;
  std::optional<Placed> container;
  const int n = list ? std::clamp(count, 0, kMaxLogicDrives) : 0;
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &d = list[i];
    if (d.SectorCount == 0 || IsMergeableGap(d))
      continue;
    uint64_t end = 0;
    // The saturating EndOf would hide a wrapped end, so the overflow is tested directly.
    if (__builtin_add_overflow(d.StartSector, d.SectorCount, &end))
      return {LayoutFault::EndWraps, i};
    if (mbr && (d.StartSector > UINT32_MAX || d.SectorCount > UINT32_MAX))
      return {LayoutFault::TooLargeForMbr, i};
    // Both ends are exclusive, so a partition may finish exactly at endSector.
    if (d.StartSector < firstUsable || end > endSector)
      return {LayoutFault::OutsideDisk, i};
    if (IsExtendedDrive(d) != 0) {
      // Kept apart from the partitions, since its logical partitions lie within it and would count
      // as overlaps.
      if (container)
        return {LayoutFault::SecondContainer, i};
      container = Placed{i, d.StartSector, end, false};
      continue;
    }
    partitions.push_back({i, d.StartSector, end, d.IsLogical != 0});
  }
  std::sort(partitions.begin(), partitions.end(),
            [](const Placed &a, const Placed &b) { return a.start < b.start; });
  // After sorting by start, comparing neighbours is enough, because an overlap between distant
  // records also shows up between adjacent ones. A partition may start exactly where the previous
  // one ends.
  for (size_t k = 1; k < partitions.size(); ++k)
    if (partitions[k].start < partitions[k - 1].end)
      return {LayoutFault::Overlap, partitions[k].index};
  for (const Placed &p : partitions) {
    // A partition that straddles the container's edge is neither inside nor apart, so it is a
    // fault for both kinds. Without a container, logical partitions fail and primary ones pass.
    const bool inside = container && p.start >= container->start && p.end <= container->end;
    const bool apart = !container || p.end <= container->start || p.start >= container->end;
    if (p.logical && !inside)
      return {LayoutFault::LogicalOutside, p.index};
    if (!p.logical && !apart)
      return {LayoutFault::PrimaryInContainer, p.index};
  }
  return {};
}

const char *LayoutFaultText(LayoutFault fault) {
  switch (fault) {
  case LayoutFault::None:
    return "sound";
  case LayoutFault::EndWraps:
    return "a partition's end does not fit 64 bits";
  case LayoutFault::TooLargeForMbr:
    return "a partition's start or length does not fit an MBR entry";
  case LayoutFault::OutsideDisk:
    return "a partition lies outside the disk's usable sectors";
  case LayoutFault::SecondContainer:
    return "a second extended partition";
  case LayoutFault::Overlap:
    return "two partitions overlap";
  case LayoutFault::LogicalOutside:
    return "a logical partition lies outside the extended partition";
  case LayoutFault::PrimaryInContainer:
    return "a primary partition reaches into the extended partition";
  }
  // Reached only by a value that has no case above.
  return "unknown";
}
