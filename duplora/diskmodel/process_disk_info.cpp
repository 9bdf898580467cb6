// CProcessDiskInfo and CProcessPartitionInfo: the rearrangeable target layout of a disk.
#include "duplora/diskmodel/process_disk_info.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "platform/bytes.h"
#include "platform/crc32.h"
#include "platform/prompt.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kEntryArrayBytes = 16384; // 128 entries of 128 bytes

// Copies at most 35 characters into the 36 units, so a terminating zero remains. Widening byte by
// byte is right for ASCII names only.
void PutName(char16_t (&out)[36], const char *ascii) {
  std::memset(out, 0, sizeof out);
  for (int i = 0; i < 35 && ascii[i] != 0; ++i)
    out[i] = static_cast<char16_t>(ascii[i]);
}

// The style is tested too, so a GUID in a record that is not GPT never counts as a match.
bool IsType(const CLogicPartitionInfo &p, const GuidBytes &type) {
  return p.m_Style == kStyleGpt && GuidEquals(p.m_TypeGuid, type);
}

void NewUniqueGuid(uint8_t *out) {
  plat::Guid guid;
  GenerateGuid(&guid);
  std::memcpy(out, guid.bytes.data(), 16);
}

} // namespace

// ---- CProcessPartitionInfo ----------------------------------------------------------------

CProcessPartitionInfo::~CProcessPartitionInfo() = default;

// Keeps a pointer to the source besides the copied fields. The source is not owned and has to
// outlive whatever use is made of m_Source.
int CProcessPartitionInfo::CopyFromLogical(const CLogicPartitionInfo *source) {
  if (source == nullptr)
    return 0;
  m_Source = source;
  CopyFrom(*source);
  return 1;
}

// The disk must be in the disk map, because the record is set up from that disk's object. On a bad
// number the record keeps its old contents, as Reset comes after the tests.
int CProcessPartitionInfo::InitAsFreeSpace(int disk, uint64_t start, uint64_t length,
                                           bool logical) {
  CLogicDiskInfo *owner = FindLogicDiskInfo(static_cast<unsigned>(disk));
  if (owner == nullptr || disk < 0 || disk > 255)
    return 0;
  Reset();
  return InitializeFreeSpace(owner, start, length, logical);
}

// Clears both GUIDs, so a test by GPT type has to be made before this call.
int CProcessPartitionInfo::SetMbrFields(int logical) {
  m_Style = kStyleMbr;
  m_IsLogical = logical ? 1 : 0;
  std::memset(m_UniqueGuid, 0, sizeof m_UniqueGuid);
  std::memset(m_TypeGuid, 0, sizeof m_TypeGuid);
  return 1;
}

// Moves the record and keeps its start fields in step: start 2048 with length 1000 gives last
// sector 3047. The length must be set first. m_MbrStart stops at the 32-bit limit instead of
// wrapping; m_MbrCount and m_EbrSector are left to the caller.
void CProcessPartitionInfo::PlaceAt(uint64_t start) {
  m_Start = start;
  m_FirstLba = start;
  m_LastLba = m_Length != 0 ? start + m_Length - 1 : start;
  m_MbrStart = static_cast<uint32_t>(std::min<uint64_t>(start, 0xFFFFFFFFull));
}

// With 512-byte sectors the unit is 8, so 2049 becomes 2056 and 2056 stays. Sectors of 4096 bytes
// or more need no rounding, and an unknown size of 0 returns the number unchanged.
uint64_t RoundUpTo4K(uint64_t sector, uint32_t bytesPerSector) {
  if (bytesPerSector == 0 || bytesPerSector >= 4096)
    return sector;
  const uint64_t unit = 4096 / bytesPerSector;
  const uint64_t rest = sector % unit;
  return rest == 0 ? sector : sector + (unit - rest);
}

// ---- CProcessDiskInfo ---------------------------------------------------------------------

CProcessDiskInfo::CProcessDiskInfo() = default;

CProcessDiskInfo::~CProcessDiskInfo() { Clear(); }

// m_IsGpt is not reset, so whoever refills the layout has to set it.
void CProcessDiskInfo::Clear() {
  m_Partitions.clear();
  m_DiskNumber = 255;
  m_Source = nullptr;
}

// Follows the present m_DiskNumber: once InitializeForConversion has switched to the target, this
// is the target's sector size. 0 when that disk is not in the map.
uint32_t CProcessDiskInfo::SectorSize() const {
  const CLogicDiskInfo *disk = FindLogicDiskInfo(m_DiskNumber);
  return disk != nullptr ? disk->m_BytesPerSector : 0;
}

// Copies the disk's records, so rearranging the layout does not touch the disk object. That object
// must stay alive, as m_Source and each copy point back into it. A failed allocation returns 0
// with the records copied so far still in the list.
int CProcessDiskInfo::Initialize(CLogicDiskInfo *disk) {
  Clear();
  if (disk == nullptr)
    return 0;
  m_Source = disk;
  m_DiskNumber = disk->m_DiskNumber;
  m_IsGpt = disk->m_PartitionStyle == kStyleGpt ? 1 : 0;
  std::vector<CLogicPartitionInfo *> parts;
  disk->GetPartitionList(parts);
  for (CLogicPartitionInfo *p : parts) {
    auto copy = std::unique_ptr<CProcessPartitionInfo>(new (std::nothrow) CProcessPartitionInfo);
    if (!copy)
      return 0;
    copy->CopyFromLogical(p);
    m_Partitions.push_back(std::move(copy));
  }
  return 1;
}

int CProcessDiskInfo::InitializeFromDisk(int disk) {
  if (disk < 0 || disk > 255)
    return 0;
  CLogicDiskInfo *info = FindLogicDiskInfo(static_cast<unsigned>(disk));
  if (info == nullptr)
    return 0;
  return Initialize(info);
}

int CProcessDiskInfo::HasWindowsPartition() const {
  for (const auto &p : m_Partitions)
    if (p->m_WindowsState != 0)
      return 1;
  return 0;
}

// Drops the old gap records and measures new ones by moving a position along the partitions, which
// must be in disk order. Sizes come from the disk m_DiskNumber names at the time of the call, and
// the style from m_IsGpt, so both have to be set before.
int CProcessDiskInfo::FillFreeSpace() {
  CLogicDiskInfo *disk = FindLogicDiskInfo(m_DiskNumber);
  if (disk == nullptr || disk->m_BytesPerSector == 0)
    return 0;
  const uint32_t b = disk->m_BytesPerSector;
  // With 512-byte sectors m is 2048 and g is 16384: a partition ending at 206848 and a next one at
  // 210000 get no gap between them, while a next one at 230000 leaves 23152 sectors and gets one.
  const uint64_t m = kMiB / b;
  const uint64_t g = 8 * kMiB / b; // gaps of this size or less are not recorded
  const uint64_t u = disk->GetUsableSectors(m_IsGpt, 1);

  std::vector<std::unique_ptr<CProcessPartitionInfo>> parts;
  for (auto &p : m_Partitions)
    if (!p->IsGap())
      parts.push_back(std::move(p));
  m_Partitions.clear();

  std::vector<std::unique_ptr<CProcessPartitionInfo>> out;
  bool failed = false;
  // A failure is only noted, so the remaining partitions are still carried over to the new list
  // and none is lost; the method then answers 0.
  auto addGap = [&](uint64_t start, uint64_t end, bool logical) {
    auto gap = std::unique_ptr<CProcessPartitionInfo>(new (std::nothrow) CProcessPartitionInfo);
    if (!gap || !gap->InitAsFreeSpace(m_DiskNumber, start, end - start, logical)) {
      failed = true;
      return;
    }
    // The layout's own style, which a conversion may have changed from the disk's.
    gap->m_Style = m_IsGpt ? kStyleGpt : kStyleMbr;
    out.push_back(std::move(gap));
  };
  auto wider = [&](uint64_t from, uint64_t to) { return to > from && to - from > g; };

  if (parts.empty()) {
    // On a disk without partitions the one gap is recorded whatever its size, as the 8 MiB limit
    // is not applied here.
    if (u > m)
      addGap(m, u, false);
  } else {
    uint64_t p = m;
    bool inContainer = false;
    uint64_t containerEnd = 0;
    for (auto &part : parts) {
      const uint64_t start = part->m_Start;
      const bool container = part->IsExtendedContainer() != 0;
      if (container) {
        if (wider(p, start)) {
          addGap(p, start, false);
          p = start;
        }
        // From here on gaps are marked as logical, until a primary partition or the end of the
        // list closes the container.
        inContainer = true;
        containerEnd = start + part->m_Length;
      } else if (part->m_IsLogical) {
        if (wider(p, start))
          addGap(p, start, true);
      } else {
        // The first primary partition after the logical drives: the rest of the container is
        // recorded as a logical gap first, then the position moves to the container's end so that
        // the next gap is a primary one.
        if (inContainer) {
          if (wider(p, containerEnd))
            addGap(p, containerEnd, true);
          p = std::max(p, containerEnd);
          inContainer = false;
        }
        if (wider(p, start))
          addGap(p, start, false);
      }
      const uint64_t end = start + part->m_Length;
      out.push_back(std::move(part));
      // A container does not move the position past its end, or free space between its logical
      // drives would not be seen. The maximum keeps the position from going back when partitions
      // overlap.
      if (!container)
        p = std::max(p, end);
    }
    // The container was the last thing on the disk, so no primary partition has closed it in the
    // loop.
    if (inContainer) {
      if (wider(p, containerEnd))
        addGap(p, containerEnd, true);
      p = std::max(p, containerEnd);
    }
    if (wider(p, u))
      addGap(p, u, false);
  }
  m_Partitions = std::move(out);
  return failed ? 0 : 1;
}

// Turns a free-space record into a GPT partition with a new unique GUID; setting the content is
// what stops it being a gap. `type` must point to 16 bytes. Null when memory or the disk object is
// lacking, which callers have to test.
std::unique_ptr<CProcessPartitionInfo>
CProcessDiskInfo::MakeSystemPartition(const uint8_t *type, uint64_t start, uint64_t length,
                                      uint8_t content, const char *name) {
  auto p = std::unique_ptr<CProcessPartitionInfo>(new (std::nothrow) CProcessPartitionInfo);
  if (!p || !p->InitAsFreeSpace(m_DiskNumber, start, length))
    return nullptr;
  p->m_Style = kStyleGpt;
  p->m_Content = content;
  p->m_FreeBytes = 0;
  std::memcpy(p->m_TypeGuid, type, 16);
  NewUniqueGuid(p->m_UniqueGuid);
  PutName(p->m_Name, name);
  p->PlaceAt(start);
  return p;
}

// Keeps the first start and closes up the rest: with 512-byte sectors, 1001 sectors at 2048 end at
// 3049, so the next record starts at 3056. Gap records keep their length, so the spacing they
// stand for survives. The end of the disk is not checked.
void CProcessDiskInfo::LayBackToBack() {
  if (m_Partitions.empty())
    return;
  const uint32_t b = SectorSize();
  uint64_t pos = m_Partitions.front()->m_Start;
  for (auto &p : m_Partitions) {
    p->PlaceAt(pos);
    pos = RoundUpTo4K(pos + p->m_Length, b);
  }
}

void CProcessDiskInfo::ConvertToGpt() {
  m_IsGpt = 1;
  const uint32_t b = SectorSize();
  std::vector<std::unique_ptr<CProcessPartitionInfo>> kept;
  for (auto &p : m_Partitions) {
    // An extended container only describes where its logical drives lie; on GPT it is
    // nothing, and keeping its length as free space would push everything after it away.
    if (!p->IsGap() && p->IsExtendedContainer())
      continue;
    if (!p->IsGap()) {
      // Type, name and attributes start afresh for all partitions kept, as an MBR record has none
      // to carry over.
      NewUniqueGuid(p->m_UniqueGuid);
      std::memcpy(p->m_TypeGuid, kGuidBasicData.data(), 16);
      p->m_Attributes = 0;
      PutName(p->m_Name, "Basic data partition");
    }
    p->m_Style = kStyleGpt;
    p->m_MbrType = p->m_MbrStatus = 0;
    p->m_MbrStart = p->m_MbrCount = 0;
    p->m_EbrSector = 0;
    p->m_IsLogical = 0;
    // Same start as before; the call brings the GPT sector fields into step with it.
    p->PlaceAt(p->m_Start);
    kept.push_back(std::move(p));
  }
  m_Partitions = std::move(kept);
  if (b != 0) {
    std::vector<std::unique_ptr<CProcessPartitionInfo>> front;
    // Asked after the kept records are back in m_Partitions, since it searches that list. With
    // Windows, the EFI partition takes 1 to 101 MiB and the reserved one 101 to 117 MiB.
    if (HasWindowsPartition()) {
      front.push_back(MakeSystemPartition(kGuidEfiSystem.data(), kMiB / b, 100 * kMiB / b,
                                          kContentFat32, "EFI system partition"));
      front.push_back(MakeSystemPartition(kGuidMsReserved.data(), 101 * kMiB / b, 16 * kMiB / b,
                                          kContentOther, "Microsoft reserved partition"));
    } else {
      // The first sector behind MBR, header and entry array: 34 for 512-byte sectors and 6 for
      // 4096. The reserved partition fills the space from there to 16 MiB, so its lengths are
      // 32734 and 4090.
      const uint64_t first = kEntryArrayBytes / b + 2;
      front.push_back(MakeSystemPartition(kGuidMsReserved.data(), first, 16 * kMiB / b - first,
                                          kContentOther, "Microsoft reserved partition"));
    }
    // Inserting at the front in reverse keeps the order of `front`. A record that could not be
    // made is null and is left out.
    for (auto it = front.rbegin(); it != front.rend(); ++it)
      if (*it)
        m_Partitions.insert(m_Partitions.begin(), std::move(*it));
  }
  // Moves the old partitions behind the new ones. It has to come before FillFreeSpace, which
  // replaces the gap records and needs final positions.
  LayBackToBack();
  FillFreeSpace();
}

void CProcessDiskInfo::ConvertToMbr() {
  m_IsGpt = 0;
  const uint32_t b = SectorSize();
  if (b == 0)
    return;
  std::vector<std::unique_ptr<CProcessPartitionInfo>> kept;
  for (auto &p : m_Partitions) {
    // Tested while the records are still GPT; SetMbrFields below wipes the type GUIDs.
    if (IsType(*p, kGuidEfiSystem) || IsType(*p, kGuidMsReserved))
      continue;
    if (!p->IsGap() && p->IsExtendedContainer())
      continue; // a fresh container is made below
    kept.push_back(std::move(p));
  }
  m_Partitions = std::move(kept);
  // Keeps 350 MiB free in front of a Windows layout. The record takes one of the three primary
  // places below; FillFreeSpace later drops it but finds the same space again, as the first
  // partition then starts at 351 MiB.
  if (HasWindowsPartition()) {
    auto gap = std::unique_ptr<CProcessPartitionInfo>(new (std::nothrow) CProcessPartitionInfo);
    if (gap && gap->InitAsFreeSpace(m_DiskNumber, kMiB / b, 350 * kMiB / b))
      m_Partitions.insert(m_Partitions.begin(), std::move(gap));
  }
  for (auto &p : m_Partitions) {
    // A type the record already has is kept; otherwise it follows the content: 0x06 for FAT16,
    // 0x0C for FAT32, and 0x07 for the rest, NTFS among them.
    if (!p->IsGap() && p->m_MbrType == 0) {
      switch (p->m_Content) {
      case kContentFat16:
        p->m_MbrType = 0x06;
        break;
      case kContentFat32:
        p->m_MbrType = 0x0C;
        break;
      default:
        p->m_MbrType = 0x07;
        break;
      }
    }
    p->SetMbrFields(0);
    p->m_FirstLba = p->m_LastLba = p->m_Attributes = 0;
    std::memset(p->m_Name, 0, sizeof p->m_Name);
    p->m_EbrSector = 0;
    p->m_MbrCount = static_cast<uint32_t>(std::min<uint64_t>(p->m_Length, 0xFFFFFFFFull));
  }
  if (m_Partitions.empty())
    return;
  const uint64_t m = kMiB / b;
  // The first record keeps its start and the others follow it. The first three records, gaps
  // included, stay primary; those after them become logical drives, since the container needs the
  // fourth table entry.
  uint64_t pos = m_Partitions.front()->m_Start;
  int containerAt = -1;
  uint64_t containerStart = 0, containerEnd = 0;
  for (size_t i = 0; i < m_Partitions.size(); ++i) {
    CProcessPartitionInfo &p = *m_Partitions[i];
    if (i < 3) {
      p.PlaceAt(pos);
    } else {
      if (containerAt < 0) {
        containerAt = static_cast<int>(i);
        containerStart = pos;
      }
      p.m_IsLogical = 1;
      if (p.IsGap()) {
        p.PlaceAt(pos);
      } else {
        // The extended boot record goes at `pos` and the data 1 MiB behind it: with 512-byte
        // sectors, pos 1000000 gives a start of 1002048. A gap needs no such record and starts at
        // `pos` itself.
        p.m_EbrSector = static_cast<uint32_t>(std::min<uint64_t>(pos, 0xFFFFFFFFull));
        p.PlaceAt(pos + m);
      }
      containerEnd = p.m_Start + p.m_Length;
    }
    pos = RoundUpTo4K(p.m_Start + p.m_Length, b);
  }
  if (containerAt >= 0) {
    // The extended container that holds the logical drives from the fourth record on.
    auto container =
        std::unique_ptr<CProcessPartitionInfo>(new (std::nothrow) CProcessPartitionInfo);
    if (container &&
        container->InitAsFreeSpace(m_DiskNumber, containerStart, containerEnd - containerStart)) {
      // The record was made as free space; these fields turn it into the container, which runs
      // from the first logical record's place to the end of the last one.
      container->SetMbrFields(0);
      container->m_Content = kContentOther;
      container->m_MbrType = 0x0F;
      container->m_FreeBytes = 0;
      container->m_MbrCount =
          static_cast<uint32_t>(std::min<uint64_t>(container->m_Length, 0xFFFFFFFFull));
      container->PlaceAt(containerStart);
      // Inserted just ahead of its logical drives, the order FillFreeSpace relies on to mark gaps
      // as logical.
      m_Partitions.insert(m_Partitions.begin() + containerAt, std::move(container));
    }
  }
  FillFreeSpace();
}

// Copies the source disk's layout and turns it into the other style for the target: GPT becomes
// MBR, anything else becomes GPT. Both disks must be in the disk map. With skipGapFill the list
// has no gap records but those the source already had.
int CProcessDiskInfo::InitializeForConversion(int sourceDisk, int targetDisk, int skipGapFill) {
  Clear();
  if (sourceDisk < 0 || sourceDisk > 255 || targetDisk < 0 || targetDisk > 255)
    return 0;
  CLogicDiskInfo *source = FindLogicDiskInfo(static_cast<unsigned>(sourceDisk));
  if (source == nullptr || FindLogicDiskInfo(static_cast<unsigned>(targetDisk)) == nullptr)
    return 0;
  m_Source = source;
  m_DiskNumber = static_cast<uint8_t>(sourceDisk);
  m_IsGpt = source->m_PartitionStyle == kStyleGpt ? 1 : 0;
  std::vector<CLogicPartitionInfo *> parts;
  source->GetPartitionList(parts);
  for (CLogicPartitionInfo *p : parts) {
    auto copy = std::unique_ptr<CProcessPartitionInfo>(new (std::nothrow) CProcessPartitionInfo);
    if (!copy)
      return 0;
    copy->CopyFromLogical(p);
    m_Partitions.push_back(std::move(copy));
  }
  if (!skipGapFill)
    FillFreeSpace(); // in the source's own style, on the source's sizes
  // Switched only after the gaps were measured on the source; from here on SectorSize and
  // FillFreeSpace go by the target.
  m_DiskNumber = static_cast<uint8_t>(targetDisk);
  for (auto &p : m_Partitions)
    p->m_DiskNumber = static_cast<uint8_t>(targetDisk);
  if (source->m_PartitionStyle == kStyleGpt)
    ConvertToMbr();
  else
    ConvertToGpt();
  return 1;
}

// Changes something only when neither the source nor this layout is GPT; the tests at the top
// answer the other cases without touching the list. m_IsGpt is not changed here.
int CProcessDiskInfo::AddSystemPartitionsIfNeeded() {
  const uint32_t style = m_Source != nullptr ? m_Source->m_PartitionStyle : kStyleUnset;
  if (style == kStyleGpt)
    return m_IsGpt == 0 ? 1 : 0;
  if (style == kStyleMbr && m_IsGpt)
    return 1;
  if (style != kStyleMbr && m_IsGpt)
    return 0;
  const uint32_t b = SectorSize();
  if (HasWindowsPartition()) {
    if (b == 0)
      return 0;
    auto it = std::find_if(m_Partitions.begin(), m_Partitions.end(),
                           [](const auto &p) { return p->m_WindowsState != 0; });
    // The search uses the same condition as HasWindowsPartition, so it has found a record.
    CProcessPartitionInfo &windows = **it;
    const uint64_t efi = 100 * kMiB / b, msr = 16 * kMiB / b;
    // The Windows partition must keep some room after giving up the two system partitions.
    if (windows.m_Length <= efi + msr)
      return 0;
    const uint64_t start = windows.m_Start;
    auto e = MakeSystemPartition(kGuidEfiSystem.data(), start, efi, kContentFat32,
                                 "EFI system partition");
    auto r = MakeSystemPartition(kGuidMsReserved.data(), start + efi, msr, kContentOther,
                                 "Microsoft reserved partition");
    // Both records exist before Windows is shortened, so running out of memory leaves the layout
    // unchanged.
    if (!e || !r)
      return 0;
    // The room is cut from the front of the Windows partition. With 512-byte sectors that is
    // 204800 + 32768 = 237568 sectors: 1000000 sectors at 718848 become 762432 at 956416, and the
    // end stays where it was.
    windows.m_Length -= efi + msr;
    windows.m_VolumeBytes = windows.m_Length * b;
    windows.PlaceAt(start + efi + msr);
    // Kept as an index because the first insert invalidates the iterator. Inserting the reserved
    // partition first and the EFI one at the same place gives the order EFI, reserved, Windows.
    const auto at = it - m_Partitions.begin();
    m_Partitions.insert(m_Partitions.begin() + at, std::move(r));
    m_Partitions.insert(m_Partitions.begin() + at, std::move(e));
    return 1;
  }
  uint64_t start, length;
  // Both cases fill the space between the entry array and 16 MiB: 34 + 32734 = 32768 sectors of
  // 512 bytes, and 6 + 4090 = 4096 sectors of 4096 bytes. The other records are not moved here.
  if (b == 512) {
    start = 34;
    length = 32734;
  } else if (b == 4096) {
    start = 6;
    length = 4090;
  } else {
    plat::message("セクターサイズが標準でないためGPTディスクに変換できません。", kAppTitle,
                  plat::Icon::Error);
    return 0;
  }
  auto r = MakeSystemPartition(kGuidMsReserved.data(), start, length, kContentOther,
                               "Microsoft reserved partition");
  if (!r)
    return 0;
  m_Partitions.insert(m_Partitions.begin(), std::move(r));
  return 1;
}

// In a GPT layout, brings the recovery partitions that lie behind the running Windows to the
// front, so EFI, reserved, Windows, recovery becomes recovery, EFI, reserved, Windows. The order
// inside each group stays. The new places are given by RelayoutPartitions, which runs in either
// case.
int CProcessDiskInfo::MoveRecoveryFirst() {
  if (m_IsGpt) {
    auto running = std::find_if(m_Partitions.begin(), m_Partitions.end(),
                                [](const auto &p) { return p->m_WindowsState == 2; });
    if (running != m_Partitions.end()) {
      std::vector<std::unique_ptr<CProcessPartitionInfo>> recovery, rest;
      const auto at = running - m_Partitions.begin();
      for (size_t i = 0; i < m_Partitions.size(); ++i) {
        auto &p = m_Partitions[i];
        if (static_cast<ptrdiff_t>(i) > at && IsType(*p, kGuidRecovery))
          recovery.push_back(std::move(p));
        else
          rest.push_back(std::move(p));
      }
      for (auto &p : rest)
        recovery.push_back(std::move(p));
      m_Partitions = std::move(recovery);
    }
  }
  return RelayoutPartitions();
}

// Gives the records new starts in list order, one behind the other, each on a 4 KiB boundary. A
// reserved partition in front starts soon after the entry array, otherwise the first record starts
// at 1 MiB. Lengths are kept and the end of the disk is not checked; WriteGptLayout refuses what
// does not fit.
int CProcessDiskInfo::RelayoutPartitions() {
  if (m_Partitions.empty())
    return 0;
  const uint32_t b = SectorSize();
  if (b == 0)
    return 0;
  uint64_t pos;
  size_t i = 0;
  if (IsType(*m_Partitions.front(), kGuidMsReserved)) {
    m_Partitions.front()->PlaceAt(kEntryArrayBytes / b + 3);
    pos = RoundUpTo4K(m_Partitions.front()->m_Start + m_Partitions.front()->m_Length, b);
    i = 1;
  } else {
    pos = kMiB / b;
  }
  for (; i < m_Partitions.size(); ++i) {
    m_Partitions[i]->PlaceAt(pos);
    pos = RoundUpTo4K(m_Partitions[i]->m_Start + m_Partitions[i]->m_Length, b);
  }
  return 1;
}

// Builds the whole GPT in memory and checks the partitions before the first write, so a layout
// that does not fit leaves the disk as it was. Gaps and empty records are left out.
int CProcessDiskInfo::WriteGptLayout() {
  CLogicDiskInfo *target = FindLogicDiskInfo(m_DiskNumber);
  if (!m_IsGpt || target == nullptr)
    return 0;
  const uint32_t b = target->m_BytesPerSector;
  if (b < 512 || b > 4096 || kEntryArrayBytes % b != 0)
    return 0;
  const uint64_t total = target->m_DiskSize / b;
  const uint64_t arraySectors = kEntryArrayBytes / b;
  // Room for two headers and two arrays, the MBR and at least one usable sector: 68 sectors of 512
  // bytes.
  if (total < 2 * (arraySectors + 1) + 2)
    return 0;
  // On 1000000 sectors of 512 bytes the usable range is 34 to 999966, the backup array takes
  // 999967 to 999998 and the backup header sits at 999999.
  const uint64_t last = total - 1;
  const uint64_t firstUsable = 2 + arraySectors;
  const uint64_t lastUsable = last - 1 - arraySectors;

  std::vector<uint8_t> sector0(b), header(b);
  // Read before anything is built, because the boot code in sector 0 and the disk GUID in the old
  // header may be kept.
  if (!target->ReadSectors(0, 1, sector0.data()) || !target->ReadSectors(1, 1, header.data()))
    return 0;

  std::vector<uint8_t> entries(kEntryArrayBytes, 0);
  int used = 0;
  for (const auto &p : m_Partitions) {
    if (p->IsGap() || p->m_Length == 0)
      continue;
    const uint64_t first = p->m_Start, end = p->m_Start + p->m_Length - 1;
    // Never let a partition overlap the header and arrays of either copy.
    if (first < firstUsable || end > lastUsable || used == 128)
      return 0;
    uint8_t *e = entries.data() + 128 * used++;
    std::memcpy(e, p->m_TypeGuid, 16);
    std::memcpy(e + 16, p->m_UniqueGuid, 16);
    plat::put_le64(e + 32, first);
    plat::put_le64(e + 40, end);
    uint64_t attributes = p->m_Attributes;
    // Bit 63 on a basic data partition tells Windows to give it no drive letter, so it is cleared
    // for the running Windows.
    if (p->m_WindowsState == 2)
      attributes &= ~(1ull << 63);
    plat::put_le64(e + 48, attributes);
    std::memcpy(e + 56, p->m_Name, 72);
  }

  uint8_t diskGuid[16] = {};
  // The GUID is chosen in steps: the one in the target's present header, replaced in clone mode by
  // that of a GPT source, and a new one if the result is still all zero.
  if (std::memcmp(header.data(), "EFI PART", 8) == 0)
    std::memcpy(diskGuid, header.data() + 56, 16);
  if (GetSettings()->IsCloneMode() && m_Source != nullptr &&
      m_Source->m_PartitionStyle == kStyleGpt)
    std::memcpy(diskGuid, m_Source->m_DiskGuid, 16);
  if (std::all_of(diskGuid, diskGuid + 16, [](uint8_t x) { return x == 0; }))
    NewUniqueGuid(diskGuid);

  // Builds one header; the two copies differ in their own place, the other's place and the place
  // of the array. The entries must be final, as their checksum goes in here.
  auto build = [&](uint64_t self, uint64_t other, uint64_t arrayLba) {
    std::vector<uint8_t> h(b, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    plat::put_le32(h.data() + 8, 0x00010000);
    plat::put_le32(h.data() + 12, 92);
    plat::put_le64(h.data() + 24, self);
    plat::put_le64(h.data() + 32, other);
    plat::put_le64(h.data() + 40, firstUsable);
    plat::put_le64(h.data() + 48, lastUsable);
    std::memcpy(h.data() + 56, diskGuid, 16);
    plat::put_le64(h.data() + 72, arrayLba);
    plat::put_le32(h.data() + 80, 128);
    plat::put_le32(h.data() + 84, 128);
    plat::put_le32(h.data() + 88, plat::crc32({entries.data(), kEntryArrayBytes}));
    // Comes last: the checksum covers the 92 header bytes with its own field still zero, so a
    // field set after this would make the header invalid.
    plat::put_le32(h.data() + 16, plat::crc32({h.data(), 92}));
    return h;
  };
  const auto primary = build(1, last, 2);
  const auto backup = build(last, 1, last - arraySectors);

  // A GPT is only read behind a protective MBR; keep one that is there.
  bool protective = sector0[510] == 0x55 && sector0[511] == 0xAA;
  if (protective) {
    protective = false;
    for (int i = 0; i < 4; ++i)
      if (sector0[446 + 16 * i + 4] == 0xEE)
        protective = true;
  }
  if (!protective) {
    // Clears just the four table entries, so the boot code in front of them stays.
    std::fill(sector0.begin() + 446, sector0.begin() + 510, 0);
    uint8_t *e = sector0.data() + 446;
    e[1] = 0x00;
    e[2] = 0x02;
    e[3] = 0x00;
    e[4] = 0xEE;
    e[5] = e[6] = e[7] = 0xFF;
    plat::put_le32(e + 8, 1);
    // The entry covers the disk from sector 1 on; a disk too large for the 32-bit count gets the
    // largest value.
    plat::put_le32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(total - 1, 0xFFFFFFFFull)));
    sector0[510] = 0x55;
    sector0[511] = 0xAA;
  }

  const uint32_t n = static_cast<uint32_t>(arraySectors);
  // The writes stop at the first failure, and sectors written before it stay changed, so a 0 from
  // here can mean a partly written table.
  return (target->WriteSectors(0, 1, sector0.data()) &&
          target->WriteSectors(1, 1, primary.data()) &&
          target->WriteSectors(2, n, entries.data()) &&
          target->WriteSectors(last - arraySectors, n, entries.data()) &&
          target->WriteSectors(last, 1, backup.data()))
             ? 1
             : 0;
}
