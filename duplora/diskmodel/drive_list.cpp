// Drive-list predicates and the edits that turn a source list into a copy's target list.
#include "duplora/diskmodel/drive_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/diskmodel/system_helpers.h"
#include "platform/fs.h"
#include "platform/letters.h"

namespace {

constexpr uint64_t kMbrSectorLimit = 0x100000000ull; // 2^32 sectors: what an MBR entry can hold
// One less than kMbrSectorLimit: the largest sector count that still fits in 32 bits.
constexpr uint64_t kFat32MaxSectors = 0xFFFFFFFFull;

bool AllZero(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0)
      return false;
  return true;
}

// Rounds up to a multiple of unit: 63 with unit 8 leaves rest 7 and gives 64, while 64 stays 64.
// Units 0 and 1 return the value unchanged, which also keeps the modulo from dividing by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
  if (unit <= 1)
    return value;
  const uint64_t rest = value % unit;
  return rest == 0 ? value : value + (unit - rest);
}

// The end is exclusive, the first sector after the record: start 2048 with 1000 sectors ends at
// 3048. Code that needs the last occupied sector subtracts 1.
uint64_t EndOf(const LogicDRIVE &d) { return d.StartSector + d.SectorCount; }

// The drive letter of the running Windows, upper case; 0 when it cannot be had.
int ClampCount(int count) { return std::clamp(count, 0, kMaxLogicDrives); }

} // namespace

// ---- Predicates ---------------------------------------------------------------------------

int HasDriveLetter(const LogicDRIVE &d) {
  const uint8_t c = d.DriveLetter;
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ? 1 : 0;
}
int IsActiveDrive(const LogicDRIVE &d) { return d.BootFlag == 0x80 ? 1 : 0; }
int IsKind16Drive(const LogicDRIVE &d) { return d.Kind == kDriveBitLocker ? 1 : 0; }
int IsEfiSystemDrive(const LogicDRIVE &d) { return d.Kind == kDriveEfi ? 1 : 0; }
int IsMsrDrive(const LogicDRIVE &d) { return d.Kind == kDriveMsr ? 1 : 0; }
int IsRecoveryDrive(const LogicDRIVE &d) { return d.Kind == kDriveRecovery ? 1 : 0; }
int IsExtendedDrive(const LogicDRIVE &d) {
  return (d.PartitionType == 0x05 || d.PartitionType == 0x0F) ? 1 : 0;
}
int IsHiddenTypeDrive(const LogicDRIVE &d) {
  return (d.PartitionType >= 0x10 && d.PartitionType <= 0x1F) ? 1 : 0;
}
int IsLogicalDrive(const LogicDRIVE &d) { return d.IsLogical != 0 ? 1 : 0; }
int IsFat32Drive(const LogicDRIVE &d) {
  return (d.FileSystem == kFsFat32 || d.PartitionType == 0x0B || d.PartitionType == 0x0C) ? 1 : 0;
}
int IsNtfsDrive(const LogicDRIVE &d) {
  return (d.PartitionType == 7 && d.FileSystem == kFsNtfs) ? 1 : 0;
}
int IsRefsDrive(const LogicDRIVE &d) {
  return (d.PartitionType == 7 && d.FileSystem == kFsRefs) ? 1 : 0;
}
// The nonzero start matters: a zeroed record is neither a gap nor a partition (see
// IsPartitionDrive), so unused slots of a list match neither test.
int IsFreeSpaceDrive(const LogicDRIVE &d) {
  return (d.StartSector != 0 && d.PartitionType == 0 && AllZero(d.UniqueGuid, 16) &&
          AllZero(d.TypeGuid, 16))
             ? 1
             : 0;
}
// A GPT partition may carry type 0, so a unique GUID alone is enough. TypeGuid is not consulted
// here, although IsFreeSpaceDrive requires it to be zero.
int IsPartitionDrive(const LogicDRIVE &d) {
  return (d.StartSector != 0 && (d.PartitionType != 0 || !AllZero(d.UniqueGuid, 16))) ? 1 : 0;
}
int IsCopyableVolume(const LogicDRIVE &d) {
  const bool type = d.PartitionType == 7 || d.PartitionType == 0x0B || d.PartitionType == 0x0C;
  return (type && d.UsedSectors != 0) ? 1 : 0;
}
// The exclusions come first: no letter, ReFS, or one of the four kinds below refuses the record
// whatever its type. After that either a known file system or a matching partition type is enough,
// so a lettered type 7 record passes even when its FileSystem is not one of the three listed.
int IsResizableDrive(const LogicDRIVE &d) {
  if (d.DriveLetter == 0 || d.FileSystem == kFsRefs)
    return 0;
  switch (d.Kind) {
  case kDriveBootNotWindows:
  case kDriveRecovery:
  case kDriveUnknownFs:
  case kDriveBitLocker:
    return 0;
  default:
    break;
  }
  const bool fs = d.FileSystem == kFsFat32 || d.FileSystem == kFsNtfs || d.FileSystem == kFsExfat;
  const bool type = d.PartitionType == 7 || d.PartitionType == 0x0B || d.PartitionType == 0x0C;
  return (fs || type) ? 1 : 0;
}
int IsRunningWindowsDrive(const LogicDRIVE &d) {
  if (!HasDriveLetter(d))
    return 0;
  const char windows = GetSystemDriveLetter();
  // Only the record's letter is raised to upper case, so the comparison relies on
  // GetSystemDriveLetter answering in upper case. A 0 from it means unknown and matches nothing.
  return (windows != 0 && std::toupper(d.DriveLetter) == windows) ? 1 : 0;
}
int HasWindowsInstallation(const LogicDRIVE &d) {
  if (!HasDriveLetter(d))
    return 0;
  // The running Windows is recognised by its letter alone, which saves the file lookup below.
  if (IsRunningWindowsDrive(d))
    return 1;
  std::string path = "C:\\Windows\\System32\\Config\\System";
  path[0] = static_cast<char>(d.DriveLetter);
  auto host = plat::fs::host_path(path);
  if (!host)
    return 0;
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, so a volume that cannot be read
  // counts as one without Windows.
  return std::filesystem::exists(*host, ec) ? 1 : 0;
}
int IsBootOnlyDrive(const LogicDRIVE &d) {
  if (!IsActiveDrive(d))
    return 0;
  // The letter is tested first, so an active record without one is answered without a file lookup.
  return (!HasDriveLetter(d) || !HasWindowsInstallation(d)) ? 1 : 0;
}

// ---- List operations ----------------------------------------------------------------------

int CountDrives(const LogicDRIVE *list) {
  if (!list)
    return 0;
  int n = 0;
  // Counting stops at the first record with a zero start or length, so anything behind such a hole
  // is not seen. CopyAllocatedDrives inherits this limit.
  while (n < kMaxLogicDrives && list[n].StartSector != 0 && list[n].SectorCount != 0)
    ++n;
  return n;
}

int FindDriveById(const LogicDRIVE *list, int count, int id) {
  if (!list || id < 1)
    return -1;
  const int n = ClampCount(count);
  for (int i = 0; i < n; ++i) {
    if (list[i].StartSector == 0 || list[i].SectorCount == 0)
      break;
    if (list[i].Id == id)
      return i;
  }
  return -1;
}

int CopyAllocatedDrives(const LogicDRIVE *list, LogicDRIVE *out, int skipExtended) {
  if (!list || !out)
    return 0;
  const int n = CountDrives(list);
  int copied = 0;
  for (int i = 0; i < n; ++i) {
    if (!IsPartitionDrive(list[i]))
      continue;
    if (skipExtended && IsExtendedDrive(list[i]))
      continue;
    // copied never runs ahead of i, so out may be the same array as list. Slots of out past the
    // returned count keep their old contents.
    out[copied++] = list[i];
  }
  return copied;
}

int InsertDriveAt(LogicDRIVE *list, int &count, const LogicDRIVE &record, int index) {
  // Requiring count below kMaxLogicDrives leaves one free slot for the shift: with 49 records,
  // index 49 is the highest one written.
  if (!list || index < 0 || index > count || count < 0 || count >= kMaxLogicDrives)
    return 0;
  const LogicDRIVE copy = record; // the record may live inside the list itself
  std::memmove(&list[index + 1], &list[index],
               static_cast<size_t>(count - index) * sizeof(LogicDRIVE));
  list[index] = copy;
  ++count;
  return 1;
}

int RemoveDriveAt(LogicDRIVE *list, int &count, int index) {
  if (!list || count <= 0 || count > kMaxLogicDrives || index < 0 || index >= count)
    return 0;
  std::memmove(&list[index], &list[index + 1],
               static_cast<size_t>(count - index - 1) * sizeof(LogicDRIVE));
  // After the shift the old last slot still holds a duplicate of its neighbour, or the removed
  // record itself if that was the last. Zeroing it lets CountDrives stop there.
  std::memset(&list[count - 1], 0, sizeof(LogicDRIVE));
  --count;
  return 1;
}

int ClearBootOnlyLetters(LogicDRIVE *list, int count) {
  if (!list)
    return 0;
  const int n = ClampCount(count);
  int cleared = 0;
  for (int i = 0; i < n; ++i) {
    if (IsBootOnlyDrive(list[i])) {
      list[i].DriveLetter = 0;
      ++cleared;
    }
  }
  return cleared;
}

void MakeFreeSpaceDrive(LogicDRIVE &d) {
  d.Kind = kDriveFreeSpace;
  d.DriveLetter = 0;
  d.PartitionType = 0;
  d.FileSystem = kFsNone;
  d.Id = 0;
  d.UsedSectors = 0;
  d.Reserved245 = 0;
  std::memset(d.UniqueGuid, 0, sizeof d.UniqueGuid);
  std::memset(d.TypeGuid, 0, sizeof d.TypeGuid);
  // The free figure comes from NewSectorCount, so a caller that changes the length must set that
  // field first, as MergeDrivesForTarget does. IsLogical is left alone, so a gap made from a
  // logical drive stays logical.
  d.FreeSectors = d.NewSectorCount;
}

int AlignDriveTo4K(LogicDRIVE &d, int alignLength) {
  const uint32_t size = GetDriveSectorSize(d);
  if (size == 0 || size > 4096)
    return 0;
  // Sectors per 4 KiB: 8 for 512-byte sectors, 1 for 4096-byte ones, where the rounding below
  // changes nothing.
  const uint64_t s = 4096 / size;
  // The start moves up without shortening the record, so its end moves by the same amount and may
  // run into the next record. AdjustPartitionList resolves that by pushing the next start.
  d.StartSector = RoundUp(d.StartSector, s);
  const bool resizable = IsResizableDrive(d) != 0;
  // Other partitions keep their exact length, because their contents are not to be resized.
  if (!alignLength || !(IsFreeSpaceDrive(d) || resizable || IsExtendedDrive(d)))
    return 1;
  uint64_t length = RoundUp(d.SectorCount, s);
  if (IsFat32Drive(d) && length > kFat32MaxSectors) {
    // The cut is the highest multiple of s below the limit. With 512-byte sectors a length of
    // 4294967290 rounds up to 4294967296, which no longer fits in 32 bits, and becomes 4294967288.
    const uint64_t cut = kMbrSectorLimit - s;
    WriteLog(0,
             "FAT32ドライブの上限は2TBです。%c ドライブが超過しているため切り詰めます。(%llu → "
             "%llu)",
             d.DriveLetter != 0 ? d.DriveLetter : ' ', static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(cut));
    length = cut;
  }
  d.SectorCount = length;
  d.NewSectorCount = length;
  // A cut FAT32 volume may hold more than its new length; never let the free figure wrap.
  d.FreeSectors = resizable ? (length > d.UsedSectors ? length - d.UsedSectors : 0) : length;
  return 1;
}

// Walks the list once in start order, carrying in end the first sector not yet taken. Each record
// is pushed up to end if it overlaps, then aligned, and its new end is handed on. With 512-byte
// sectors and alignLength 0, a record at 63 of 1000 sectors moves to 64 and ends at 1064, so a
// neighbour at 1063 moves to 1064.
int AdjustPartitionList(LogicDRIVE *list, int &count, int alignLength, uint64_t usableSectors) {
  if (!list || count <= 0) {
    WriteLog(4, "AdjustPartitionList: パーティションがありません。");
    return 0;
  }
  const uint32_t size = GetDriveSectorSize(list[0]);
  if (size == 0) {
    WriteLog(4, "AdjustPartitionList: セクターサイズが取得できません。");
    return 0;
  }
  // With 4096-byte sectors each start is on a 4 KiB boundary already, so the list is left as it
  // is.
  if (size == 4096)
    return 1;
  if (4096 % size != 0) {
    WriteLog(4, "AdjustPartitionList: セクターサイズが4096の公約数ではありません。(%lu)",
             static_cast<unsigned long>(size));
    return 0;
  }
  const int n = ClampCount(count);
  uint64_t end = 0;
  int container = -1;
  uint64_t containerEnd = 0;
  for (int i = 0; i < n; ++i) {
    LogicDRIVE &d = list[i];
    // A leading Microsoft reserved partition is not moved or aligned; it only sets where the next
    // record may start.
    if (i == 0 && IsMsrDrive(d)) {
      end = EndOf(d);
      continue;
    }
    const uint64_t oldStart = d.StartSector, oldLength = d.SectorCount;
    if (d.StartSector < end)
      d.StartSector = end;
    if (IsExtendedDrive(d)) {
      // The container does not advance end, because its logical drives lie inside it and would
      // otherwise be pushed past it. Its own length is settled after the loop, when the final ends
      // of those drives are known.
      container = i;
      containerEnd = EndOf(d);
      continue;
    }
    AlignDriveTo4K(d, alignLength);
    if (d.StartSector != oldStart || d.SectorCount != oldLength)
      WriteLog(0, "AdjustPartitionList: Changed at %d. From: (%llu, %llu) To: (%llu, %llu)", i,
               static_cast<unsigned long long>(oldStart),
               static_cast<unsigned long long>(oldLength),
               static_cast<unsigned long long>(d.StartSector),
               static_cast<unsigned long long>(d.SectorCount));
    end = EndOf(d);
    // Aligning can push a logical drive over the container's old end, so the container grows with
    // it. It is never shrunk here.
    if (container >= 0 && IsLogicalDrive(d) && end > containerEnd)
      containerEnd = end;
  }
  if (container >= 0) {
    LogicDRIVE &c = list[container];
    if (containerEnd != EndOf(c) && containerEnd > c.StartSector) {
      const uint64_t length = containerEnd - c.StartSector;
      c.SectorCount = length;
      c.NewSectorCount = length;
      c.FreeSectors = length;
    }
  }
  // The edits are already in the list at this point, so after this refusal the caller holds the
  // changed records, not the ones it passed in.
  if (end > usableSectors) {
    WriteLog(4,
             "AdjustPartitionList: コピー先ディスクの利用可能サイズを超過しました。(%llu > %llu)",
             static_cast<unsigned long long>(end), static_cast<unsigned long long>(usableSectors));
    return 0;
  }
  return 1;
}

int AlignFirstDriveTo1MiB(LogicDRIVE *list, int &count) {
  if (!list || count <= 0)
    return 0;
  const int n = ClampCount(count);
  const uint32_t size = GetDriveSectorSize(list[0]);
  if (size == 0)
    return 0;
  const uint64_t mib = 1048576 / size;
  int first = -1;
  for (int i = 0; i < n; ++i) {
    // Gaps ahead of the first partition do not count towards its position. IsFirstDriveMisaligned
    // picks its record in the same way, so both functions judge the same one.
    if (!IsFreeSpaceDrive(list[i])) {
      first = i;
      break;
    }
  }
  if (first < 0)
    return 0;
  const uint64_t start = list[first].StartSector;
  if (IsMsrDrive(list[first]) && start <= mib)
    return 0;
  // Returns before the compaction below, so gaps in front of an already aligned partition stay in
  // the list.
  if (start == mib)
    return 1;
  // A list out of order could make a backward move wrap a start below zero: refuse it.
  if (start > mib)
    for (int i = first; i < n; ++i)
      if (list[i].StartSector < start - mib)
        return 0;
  // Every record shifts by the same distance, which keeps the spacing between them. With 512-byte
  // sectors, a first start of 63 becomes 2048 and a later start of 1063 becomes 3048. Lengths
  // stay, so the end of the list moves too.
  for (int i = first; i < n; ++i)
    list[i].StartSector = list[i].StartSector - start + mib;
  if (first > 0) {
    std::memmove(&list[0], &list[first], static_cast<size_t>(n - first) * sizeof(LogicDRIVE));
    // Clears the slots vacated at the end, which would otherwise hold second copies of the last
    // records.
    std::memset(&list[n - first], 0, static_cast<size_t>(first) * sizeof(LogicDRIVE));
  }
  count = n - first;
  return 1;
}

int IsFirstDriveMisaligned(const LogicDRIVE *list, int count) {
  if (!list || count <= 0)
    return 0;
  const int n = ClampCount(count);
  const uint32_t size = GetDriveSectorSize(list[0]);
  if (size == 0)
    return 0;
  const uint64_t mib = 1048576 / size;
  for (int i = 0; i < n; ++i) {
    if (IsFreeSpaceDrive(list[i]))
      continue;
    // A reserved partition at or before 1 MiB is accepted, matching the case that
    // AlignFirstDriveTo1MiB refuses to move.
    if (IsMsrDrive(list[i]))
      return list[i].StartSector > mib ? 1 : 0;
    return list[i].StartSector != mib ? 1 : 0;
  }
  return 0;
}

uint64_t GetSizeAfterAlignment(const LogicDRIVE *list, int &count, uint64_t sectors) {
  if (!list || count <= 0)
    return sectors;
  const uint32_t size = GetDriveSectorSize(list[0]);
  if (size == 0 || size >= 4096 || 4096 % size != 0)
    return sectors;
  const uint64_t s = 4096 / size;
  uint64_t loss = 0;
  const int n = ClampCount(count);
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &d = list[i];
    // These are the kinds whose length AlignDriveTo4K may round, charged s - 1 sectors; the rest
    // are charged twice that. With 512-byte sectors, two resizable volumes and one other partition
    // cost 7 + 7 + 14 = 28 sectors.
    if (IsFreeSpaceDrive(d) || IsResizableDrive(d) || IsExtendedDrive(d))
      loss += s - 1;
    else
      loss += 2 * s - 2;
  }
  // Stops at 0 instead of wrapping when the loss exceeds the size.
  return sectors > loss ? sectors - loss : 0;
}

// Filters the list into kept, then corrects the extended container once it is known which logical
// drives survived, and writes the result back. The container is judged by its start alone, as it
// can be trimmed; other partitions must fit whole. Relies on the container standing before its
// logical drives in the list.
int MergeDrivesForTarget(LogicDRIVE *list, int &count, uint64_t targetSectors) {
  if (!list || count <= 0)
    return 1;
  const int n = ClampCount(count);
  std::vector<LogicDRIVE> kept;
  kept.reserve(static_cast<size_t>(n));
  bool dropped = false;
  int container = -1;
  bool containerEndSet = false;
  uint64_t containerEnd = targetSectors;
  int logicalsKept = 0;
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &d = list[i];
    if (IsFreeSpaceDrive(d))
      continue;
    if (IsExtendedDrive(d)) {
      if (d.StartSector >= targetSectors) {
        dropped = true;
        continue;
      }
      // An index into kept, not into list: dropped records make the two differ.
      container = static_cast<int>(kept.size());
      kept.push_back(d);
      continue;
    }
    if (EndOf(d) > targetSectors) {
      dropped = true;
      continue;
    }
    kept.push_back(d);
    if (container >= 0 && !containerEndSet) {
      if (IsLogicalDrive(d)) {
        ++logicalsKept;
      } else {
        // The first kept partition after the container that is not logical bounds it. Without one,
        // the bound stays at targetSectors.
        containerEnd = d.StartSector;
        containerEndSet = true;
      }
    }
  }
  if (container >= 0) {
    LogicDRIVE &c = kept[static_cast<size_t>(container)];
    // A kept container must not reach past the target either, even when nothing was dropped.
    if ((dropped || EndOf(c) > targetSectors) && containerEnd >= c.StartSector) {
      // For a target of 1000000 sectors, a container at 500000 with 800000 sectors would end at
      // 1300000; with no partition after it, its length becomes 500000.
      const uint64_t length = containerEnd - c.StartSector;
      c.SectorCount = length;
      c.NewSectorCount = length;
      // A container left without logical drives becomes a gap. NewSectorCount has to be set before
      // that call, which derives the free figure from it.
      if (logicalsKept > 0)
        c.FreeSectors = length;
      else
        MakeFreeSpaceDrive(c);
    }
  }
  std::memset(list, 0, static_cast<size_t>(n) * sizeof(LogicDRIVE));
  for (size_t i = 0; i < kept.size(); ++i)
    list[i] = kept[i];
  count = static_cast<int>(kept.size());
  return 1;
}

int FitPartitionsToDisk(int sourceDisk, int targetDisk, int count, const LogicDRIVE *source,
                        LogicDRIVE *target) {
  if (!source || !target || sourceDisk < 0 || sourceDisk >= kMaxLogicDisks || targetDisk < 0 ||
      targetDisk >= kMaxLogicDisks || count <= 0)
    return -1;
  int n = std::min(count, kMaxLogicDrives);
  // Both disks are read from g_LogicDiskTable, so RebuildDriveTables must have filled it
  // beforehand.
  const LogicDISK &sd = g_LogicDiskTable[sourceDisk];
  const LogicDISK &td = g_LogicDiskTable[targetDisk];
  uint64_t total = td.TotalSectors;
  uint64_t targetCylinders = td.Cylinders;
  if (!g_TargetIsGpt) {
    total = std::min(total, kMbrSectorLimit);
    const uint64_t heads = td.TracksPerCylinder, spt = td.SectorsPerTrack;
    // The cylinder count is recomputed from the capped size so that the later comparison with the
    // source uses reachable sectors only. With 255 tracks and 63 sectors, 4294967296 sectors give
    // 267349 cylinders. A zero geometry gives 0 instead of a division by zero.
    targetCylinders = (heads != 0 && spt != 0) ? total / heads / spt : 0;
  }
  const uint64_t sourceCylinders = sd.Cylinders;

  // The last record is the one that reaches furthest; trailing empty records are not counted.
  const int given = n;
  int last = -1;
  uint64_t highest = 0;
  for (int i = 0; i < given; ++i) {
    const LogicDRIVE &d = source[i];
    if (d.SectorCount != 0) {
      const uint64_t lastSector = EndOf(d) - 1;
      // On a tie the earlier record stays, so a container is preferred to a logical drive that
      // ends on the same sector.
      if (last < 0 || lastSector > highest) {
        highest = lastSector;
        last = i;
      }
    } else if (d.StartSector == 0 || d.StartSector - 1 > highest) {
      --n;
    }
  }
  if (last < 0)
    return -1;
  // Empty records before the last one must not cut the last record itself off the list.
  n = std::max(n, last + 1);

  const uint8_t diskByte = static_cast<uint8_t>(0x80 + targetDisk);
  for (int i = 0; i < n; ++i) {
    target[i] = source[i];
    target[i].DiskByte = diskByte;
    // The original position is saved with each record before any length below is changed.
    target[i].SourceStartSector = source[i].StartSector;
    target[i].SourceSectorCount = source[i].SectorCount;
  }

  // Appends a gap record in slot n when the list has room for it.
  auto appendGap = [&](uint64_t start, uint64_t length) {
    if (n >= kMaxLogicDrives)
      return false;
    LogicDRIVE &g = target[n];
    g.DiskByte = diskByte;
    g.StartSector = start;
    g.SectorCount = length;
    g.NewSectorCount = length;
    g.FreeSectors = length;
    g.UsedSectors = 0;
    g.DriveLetter = 0;
    g.PartitionType = 0;
    g.FileSystem = kFsNone;
    g.IsLogical = 0;
    std::memset(g.UniqueGuid, 0, sizeof g.UniqueGuid);
    std::memset(g.TypeGuid, 0, sizeof g.TypeGuid);
    return true;
  };
  auto stretchGap = [&](LogicDRIVE &g) {
    const uint64_t length = total > g.StartSector ? total - g.StartSector : 0;
    g.SectorCount = length;
    g.NewSectorCount = length;
    g.FreeSectors = length;
    g.UsedSectors = 0;
  };

  LogicDRIVE &lastRecord = target[last];
  const bool lastIsGap = IsFreeSpaceDrive(lastRecord) != 0;
  const uint64_t lastEnd = EndOf(lastRecord);
  // Zero when the last record reaches past the target, where the plain subtraction would wrap to a
  // huge value.
  const uint64_t room = total > lastEnd ? total - lastEnd : 0;
  const bool fitted = g_ResizeToTarget != 0;
  int result = 0;

  if (fitted) {
    if (!lastIsGap) {
      result = (room > kMinTrailingGapSectors && appendGap(lastEnd, room)) ? n + 1 : n;
    } else {
      stretchGap(lastRecord);
      result = n;
    }
  }
  // The comparison is in cylinders, not sectors. This branch handles a target at least as large as
  // the source, where no partition needs to be checked for fit.
  if (targetCylinders >= sourceCylinders) {
    if (!lastIsGap) {
      if (room > kMinTrailingGapSectors && appendGap(lastEnd, room))
        result = fitted ? n : n + 1;
      else
        result = n;
    } else {
      const LogicDRIVE &tail = target[n - 1];
      if (IsLogicalDrive(tail) && IsFreeSpaceDrive(tail)) {
        const uint64_t tailEnd = EndOf(tail);
        result = (total > tailEnd && appendGap(tailEnd, total - tailEnd)) ? n + 1 : n;
      } else {
        stretchGap(lastRecord);
        result = n;
      }
    }
  } else if (!fitted) {
    bool anyPartition = false;
    uint64_t highestPartition = 0;
    for (int i = 0; i < n; ++i) {
      const LogicDRIVE &d = target[i];
      if (d.SectorCount == 0 || IsFreeSpaceDrive(d))
        continue;
      // Holds the last occupied sector, so a partition fits when this is below total: with a total
      // of 1000000, one ending on sector 999999 still does. If it does not fit, result keeps its
      // initial 0.
      highestPartition = std::max(highestPartition, EndOf(d) - 1);
      anyPartition = true;
    }
    if (!anyPartition || highestPartition < total) {
      LogicDRIVE &tail = target[n - 1];
      if (n > 1 && IsFreeSpaceDrive(tail)) {
        const uint64_t before = EndOf(target[n - 2]);
        const uint64_t length = total > before ? total - before : 0;
        // A trailing gap that has become too small is dropped by answering one record fewer; its
        // slot is not cleared.
        if (length < kMinTrailingGapSectors) {
          result = n - 1;
        } else {
          tail.SectorCount = length;
          tail.NewSectorCount = length;
          tail.FreeSectors = length > tail.UsedSectors ? length - tail.UsedSectors : 0;
          result = n;
        }
      } else if (highestPartition + kMinTrailingGapSectors < total &&
                 appendGap(highestPartition + 1, total - 1 - highestPartition)) {
        result = n + 1;
      } else {
        result = n;
      }
    }
  }
  return result;
}

void RebuildFreeSpaceRecords(LogicDRIVE *list, int &count, const LogicDISK &disk, int asGpt) {
  if (!list)
    return;
  const uint32_t size = disk.BytesPerSector;
  if (size == 0)
    return;
  const int n = ClampCount(count);
  const uint64_t mib = 1048576 / size;
  const uint64_t minGap = 8 * mib; // gaps of this size or less are not recorded
  const uint64_t total = disk.TotalSectors;
  uint64_t usable;
  bool beyondMbr = false;
  if (asGpt) {
    // A GPT disk ends with its backup partition array (16384 bytes) and one header sector: 33
    // sectors at 512 bytes, 5 at 4096.
    const uint64_t reserve = 16384 / size + 1;
    usable = total > reserve ? total - reserve : 0;
  } else {
    usable = std::min<uint64_t>(total, 0xFFFFFFFFull);
    beyondMbr = total > kMbrSectorLimit;
  }
  if (size == 512)
    usable &= ~uint64_t{7};

  std::vector<LogicDRIVE> parts;
  for (int i = 0; i < n; ++i)
    if (!IsFreeSpaceDrive(list[i]) && list[i].SectorCount != 0)
      parts.push_back(list[i]);
  // The sort is stable, so a container listed before a logical drive with the same start remains
  // ahead of it, which the walk below depends on.
  std::stable_sort(parts.begin(), parts.end(), [](const LogicDRIVE &a, const LogicDRIVE &b) {
    return a.StartSector < b.StartSector;
  });

  std::vector<LogicDRIVE> out;
  auto gap = [&](uint64_t start, uint64_t end, bool logical) {
    LogicDRIVE g{};
    g.Kind = asGpt ? kDriveFreeSpace : kDriveMbr;
    g.DiskByte = static_cast<uint8_t>(disk.DiskByte);
    g.StartSector = start;
    g.SectorCount = end - start;
    g.NewSectorCount = end - start;
    g.FreeSectors = end - start;
    g.IsLogical = logical ? 1 : 0;
    out.push_back(g);
  };
  // The order test comes first because the unsigned difference would wrap for overlapping records
  // and look like a huge gap.
  auto wider = [&](uint64_t from, uint64_t to) { return to > from && to - from > minGap; };

  // pos is the first sector not yet accounted for. It begins at 1 MiB, so the space in front of
  // that is never recorded as a gap.
  uint64_t pos = mib;
  bool inContainer = false;
  uint64_t containerEnd = 0;
  for (const LogicDRIVE &d : parts) {
    if (IsExtendedDrive(d)) {
      if (wider(pos, d.StartSector)) {
        gap(pos, d.StartSector, false);
        pos = d.StartSector;
      }
      inContainer = true;
      containerEnd = EndOf(d);
      out.push_back(d);
      continue;
    }
    if (IsLogicalDrive(d)) {
      if (wider(pos, d.StartSector))
        gap(pos, d.StartSector, true);
    } else {
      // The first partition that is not logical closes the container. Space left at the
      // container's end is recorded as a logical gap before pos moves beyond it.
      if (inContainer) {
        if (wider(pos, containerEnd))
          gap(pos, containerEnd, true);
        pos = std::max(pos, containerEnd);
        inContainer = false;
      }
      if (wider(pos, d.StartSector))
        gap(pos, d.StartSector, false);
    }
    out.push_back(d);
    // Taking the larger value keeps pos from moving back when a record lies inside an earlier one.
    pos = std::max(pos, EndOf(d));
  }
  // Closes a container that no other partition follows, so that its unused end is still recorded
  // as logical.
  if (inContainer) {
    if (wider(pos, containerEnd))
      gap(pos, containerEnd, true);
    pos = std::max(pos, containerEnd);
  }
  if (wider(pos, usable))
    gap(pos, usable, false);
  // On an MBR disk the sectors from 2^32 upward form a gap of their own, whatever its size,
  // because no MBR entry can start a partition that covers them together with the space below.
  if (beyondMbr)
    gap(kMbrSectorLimit, total, false);

  const int kept = std::min<int>(static_cast<int>(out.size()), kMaxLogicDrives);
  // Clears the longer of the old and new lists, so no old record survives behind a shorter result.
  // Records beyond kMaxLogicDrives are cut from the end.
  std::memset(list, 0, static_cast<size_t>(std::max(n, kept)) * sizeof(LogicDRIVE));
  for (int i = 0; i < kept; ++i)
    list[i] = out[static_cast<size_t>(i)];
  count = kept;
}
