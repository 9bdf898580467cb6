// The physical disk reader: geometry, identity, sector 0 and the partitions of one disk.
#include "duplora/diskmodel/physical_disk_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "duplora/base/log.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/process_disk_info.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/system_helpers.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/bytes.h"
#include "platform/crc32.h"
#include "platform/prompt.h"
#include "platform/storage.h"

// A macro and not a function, so that file, function and line are those of the place that failed.
#define LOG_FALSE() WriteLog(4, "FALSE: %s %s %d", __FILE__, __PRETTY_FUNCTION__, __LINE__)

namespace {

// Both the size of m_Sector0 and the largest sector Initialize accepts. The buffer starts zeroed,
// so the table offsets up to 511 can be read whatever the sector size.
constexpr size_t kSector0Bytes = 4096;

} // namespace

// ReportError uses these texts as printf formats with the disk number as the single argument. A
// text may leave the number out, but must not contain any other conversion.
const char *DiskInfoErrorText(uint32_t code) {
  switch (code) {
  case kDiskBadNumber:
    return "ディスク %u は無効です。";
  case kDiskNoGeometry:
    return "ディスク %u のジオメトリ情報が取得できません。";
  case kDiskBootSectorAt0:
    return "ディスク %u はリムーバブルです。リムーバブルディスクはコピーできません。";
  case kDiskNoMemory:
    return "メモリーの確保に失敗しました。";
  case kDiskReadFailed:
    return "ディスク %u の読み取りでエラーが発生しました。";
  case kDiskUnknownLayout:
    return "不明なパーティションの論理エラー";
  case kDiskGptDamaged:
    return "GPTヘッダーが破損しています。(CRCエラー)";
  case kDiskOverlap:
    return "範囲が重複するパーティションが存在します。";
  case kDiskBeyondEnd:
    return "パーティションがディスクの範囲外に存在します。";
  case kDiskLogicalOutside:
    return "拡張領域外に存在する論理ドライブが存在します。";
  case kDiskPrimaryInExtended:
    return "拡張領域内に存在する基本パーティションが存在します。";
  default:
    return nullptr;
  }
}

CLogicDiskInfo::CLogicDiskInfo() = default;
CLogicDiskInfo::~CLogicDiskInfo() { Reset(); }

// Back to the values of a fresh object. Disk number 255 cannot come from a successful Initialize,
// which refuses numbers from 128 up. Partition pointers handed out by GetPartitionList dangle
// afterwards.
void CLogicDiskInfo::Reset() {
  m_State = kDiskValid;
  m_Sector0.reset();
  m_SystemPartition = nullptr;
  m_Partitions.clear();
  m_DiskNumber = 255;
  m_DiskSize = 0;
  m_Cylinders = 0;
  m_MediaType = m_TracksPerCylinder = m_SectorsPerTrack = m_BytesPerSector = 0;
  m_PartitionInfoSize = 0;
  m_PartitionStyle = kStyleUnset;
  m_MbrSignature = m_MbrChecksum = 0;
  std::memset(m_DiskGuid, 0, 16);
  m_Model.clear();
  m_IsUsb = m_IsRemovable = m_IsSsd = m_BusType = 0;
  m_BusText.clear();
}

int CLogicDiskInfo::ReadSectors(uint64_t sector, uint32_t count, void *buffer) const {
  return TransferSectorsOnce(m_DiskNumber, false, sector, count, buffer, m_BytesPerSector,
                             kDiskObjectReadTexts);
}

// The transfer routine takes one non-const pointer for both directions, hence the cast; the second
// argument, true here and false in ReadSectors, chooses writing.
int CLogicDiskInfo::WriteSectors(uint64_t sector, uint32_t count, const void *source) const {
  return TransferSectorsOnce(m_DiskNumber, true, sector, count, const_cast<void *>(source),
                             m_BytesPerSector, kDiskObjectWriteTexts);
}

// Works in stages that build on each other: geometry gives the sector size, which reading sector 0
// needs, and sector 0 with the style chooses the table reader. A return of 1 does not mean a
// faultless disk: an entry past the end is skipped and leaves kDiskBeyondEnd in m_State, so
// callers have to look at both.
int CLogicDiskInfo::Initialize(uint8_t disk) {
  if (disk & 0x80) {
    m_State = kDiskBadNumber;
    return 0;
  }
  m_DiskNumber = disk;
  m_Sector0.reset(new (std::nothrow) uint8_t[kSector0Bytes]());
  if (!m_Sector0) {
    m_State = kDiskNoMemory;
    LOG_FALSE();
    return 0;
  }
  if (!InitDiskGeometry()) {
    m_State = kDiskNoGeometry;
    return 0;
  }
  if (!QueryStorageDevice()) {
    m_State = kDiskNoGeometry;
    LOG_FALSE();
    return 0;
  }
  // The size test comes first because the read fills the fixed 4096-byte buffer with one sector.
  if (m_BytesPerSector == 0 || m_BytesPerSector > kSector0Bytes ||
      !ReadSectors(0, 1, m_Sector0.get())) {
    m_State = kDiskReadFailed;
    LOG_FALSE();
    return 0;
  }
  const uint8_t *s0 = m_Sector0.get();
  if (s0[510] == 0x55 && s0[511] == 0xAA) {
    // A file system's boot sector ends in 55 AA as well. It has to be told apart first, or its
    // boot code at offset 446 would be taken for partition entries.
    if (!CheckPartitionStartDrive()) {
      m_State = kDiskBootSectorAt0;
      return 0;
    }
    // A protective MBR names a GPT disk even when the system could not read its GPT; the
    // GPT check then reports the damage.
    for (int i = 0; i < 4; ++i)
      if (s0[446 + 16 * i + 4] == 0xEE)
        m_PartitionStyle = kStyleGpt;
    if (m_PartitionStyle == kStyleGpt)
      return InitGptPartitionTable();
    if (m_PartitionStyle == kStyleMbr)
      return InitMbrPartitionTable();
  }
  // Reached without the 55 AA signature or with a style that is neither GPT nor MBR. The disk then
  // counts as readable with no partitions, even if the system had reported a style.
  m_PartitionStyle = kStyleUnset;
  return 1;
}

// Fills the geometry fields and a first guess at the partition style. A layout the system cannot
// give is no failure, since sector 0 is then inspected here directly.
int CLogicDiskInfo::InitDiskGeometry() {
  auto opened = plat::storage::Disk::open(m_DiskNumber);
  if (!opened)
    return 0; // the usual case for a number without a disk: nothing to say
  auto geometry = opened->geometry();
  if (!geometry) {
    LOG_FALSE();
    return 0;
  }
  m_DiskSize = opened->size();
  m_Cylinders = geometry->cylinders;
  m_MediaType = geometry->media_type;
  m_TracksPerCylinder = geometry->tracks_per_cylinder;
  m_SectorsPerTrack = geometry->sectors_per_track;
  m_BytesPerSector = geometry->bytes_per_sector;
  m_PartitionInfoSize = 8; // style and the MBR or GPT part that follows
  auto layout = opened->layout();
  if (layout) {
    m_PartitionStyle = layout->style == plat::storage::PartitionStyle::Gpt   ? kStyleGpt
                       : layout->style == plat::storage::PartitionStyle::Mbr ? kStyleMbr
                                                                             : kStyleUnset;
    m_MbrSignature = layout->mbr_signature;
    std::memcpy(m_DiskGuid, layout->disk_guid.bytes.data(), 16);
  } else {
    // A table the system cannot make sense of: a protective MBR still names a GPT disk,
    // whose damage the GPT check reports.
    std::vector<uint8_t> s0(m_BytesPerSector ? m_BytesPerSector : 512);
    m_PartitionStyle = kStyleUnset;
    if (opened->read(0, s0).ok() && s0.size() >= 512 && s0[510] == 0x55 && s0[511] == 0xAA) {
      m_PartitionStyle = kStyleMbr;
      for (int i = 0; i < 4; ++i)
        if (s0[446 + 16 * i + 4] == 0xEE)
          m_PartitionStyle = kStyleGpt;
    }
  }
  return 1;
}

int CLogicDiskInfo::QueryStorageDevice() {
  auto opened = plat::storage::Disk::open(m_DiskNumber);
  if (!opened)
    return 0;
  const plat::storage::Identity identity = opened->identity();
  if (identity.vendor.empty() || identity.vendor[0] == '(')
    m_Model = identity.model;
  else
    m_Model = identity.vendor + " " + identity.model;
  m_BusType = static_cast<uint32_t>(identity.bus);
  m_IsUsb = identity.bus == plat::BusType::Usb ? 1 : 0;
  m_IsRemovable = identity.removable ? 1 : 0;
  char bus[32] = {};
  GetBusTypeFromDiskNumber(m_DiskNumber, bus);
  m_BusText = bus;
  // Both renamings compare the whole text, so they must run before " (SSD)" is appended below.
  if (m_BusText == "RAID" && IsSerialAtaDisk(m_DiskNumber) != 0)
    m_BusText = "Serial ATA";
  if (strcasecmp(m_BusText.c_str(), "Unknown") == 0)
    m_BusText = "不明";
  if (IsSSDDisk(m_DiskNumber, nullptr)) {
    m_IsSsd = 1;
    m_BusText += " (SSD)";
  }
  return 1;
}

// Answers 0 when sector 0 belongs to a file system, as on a medium formatted without partitions.
// FAT keeps its type text at offset 54 or 82; the others are known by the name at offset 3.
int CLogicDiskInfo::CheckPartitionStartDrive() {
  const uint8_t *s = m_Sector0.get();
  if (std::memcmp(s + 54, "FAT16", 5) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0 ||
      std::memcmp(s + 3, "EXFAT", 5) == 0 || std::memcmp(s + 3, "NTFS", 4) == 0 ||
      std::memcmp(s + 3, "ReFS", 4) == 0)
    return 0;
  return 1;
}

// `end` is the sector after the last one, so on a disk of 1000000 sectors an end of 1000000 fits
// and 1000001 does not. With an unknown sector size the disk end is 0 and an entry with a non-zero
// end is refused.
bool CLogicDiskInfo::EntryPastEnd(int entry, uint64_t start, uint64_t end) {
  const uint64_t diskEnd = m_BytesPerSector ? m_DiskSize / m_BytesPerSector : 0;
  if (end <= diskEnd)
    return false;
  // Such a partition cannot be read, and leaving it out would copy the disk without it: the
  // disk is marked as faulty, so neither the wizard nor the command line copies it.
  WriteLog(
      4, "エラー：パーティションがディスク範囲外に出ています。(disk = %u, entry = %d, %llu, %llu)",
      static_cast<unsigned>(m_DiskNumber), entry, static_cast<unsigned long long>(start),
      static_cast<unsigned long long>(diskEnd));
  m_State = kDiskBeyondEnd;
  return true;
}

// m_SystemPartition points at the object and not at its slot, so it stays valid when the vector
// grows or is sorted. If several partitions have state 2, the last one appended is kept.
void CLogicDiskInfo::Append(std::unique_ptr<CLogicPartitionInfo> partition) {
  if (partition->m_WindowsState == 2)
    m_SystemPartition = partition.get();
  m_Partitions.push_back(std::move(partition));
}

// The layout check and the gap filler walk the list in disk order. The sort is stable, so an
// extended container, appended before its logical drives, stays ahead of one with the same start.
void CLogicDiskInfo::SortPartitions() {
  std::stable_sort(m_Partitions.begin(), m_Partitions.end(),
                   [](const auto &a, const auto &b) { return a->m_Start < b->m_Start; });
}

int CLogicDiskInfo::InitMbrPartitionTable() {
  for (int i = 0; i < 4; ++i) {
    auto partition = std::unique_ptr<CLogicPartitionInfo>(new (std::nothrow) CLogicPartitionInfo);
    if (!partition) {
      LOG_FALSE();
      return 0;
    }
    const uint8_t *entry = m_Sector0.get() + 446 + 16 * i;
    // Unused entries (type 0) are not tested. The sum is made in 64 bits, as start and count of 32
    // bits each could wrap and pass as a small end.
    if (entry[4] != 0 && EntryPastEnd(i + 1, plat::le32(entry + 8),
                                      uint64_t{plat::le32(entry + 8)} + plat::le32(entry + 12)))
      continue;
    if (!partition->InitializePartitionTable(this, entry))
      continue;
    const bool container = partition->IsExtendedContainer() != 0;
    // Read before the move below, which leaves `partition` null.
    const uint32_t containerStart = static_cast<uint32_t>(partition->m_Start);
    Append(std::move(partition));
    if (!container)
      continue;
    // Follow the chain; a sector is visited once and at most a table's worth of logical
    // drives is kept, so a looping chain ends.
    uint32_t ebr = containerStart;
    std::vector<uint32_t> visited;
    while (ebr != 0 && visited.size() < static_cast<size_t>(kRawPartitionEntries) &&
           std::find(visited.begin(), visited.end(), ebr) == visited.end()) {
      visited.push_back(ebr);
      auto logical = std::unique_ptr<CLogicPartitionInfo>(new (std::nothrow) CLogicPartitionInfo);
      if (!logical) {
        LOG_FALSE();
        return 0;
      }
      // The loop goes on only if this call has moved `ebr` to a sector not visited yet. A failure
      // ends the chain but keeps the logical drives already found, and the remaining primary
      // entries are still read.
      if (!logical->InitializeExtendPartition(this, containerStart, ebr))
        break;
      Append(std::move(logical));
    }
  }
  SortPartitions();
  return 1;
}

// Fills `header` and `entries` from the primary GPT, or from the backup when the primary fails a
// check. `header` must hold kGptHeaderBytes and `entries` kGptArrayBytes. On failure both may
// contain data that did not pass, so they are not to be used.
int CLogicDiskInfo::CheckGPTHeader(uint8_t *header, uint8_t *entries) {
  const uint32_t b = m_BytesPerSector;
  std::vector<uint8_t> sector(b);
  auto check = [&](const uint8_t *h, bool backup) {
    if (!IsGptHeaderCrcValid(h))
      return false;
    uint32_t count = plat::le32(h + 80), size = plat::le32(h + 84);
    // Widened before multiplying, since two large 32-bit values could wrap to a product that
    // passes the limit below.
    uint64_t bytes = static_cast<uint64_t>(count) * size;
    if (bytes > kGptArrayBytes)
      return false;
    const uint32_t sectors = static_cast<uint32_t>((bytes + b - 1) / b);
    // Clears what a failed primary attempt may have left before the backup's entries are read into
    // the same buffer.
    std::memset(entries, 0, kGptArrayBytes);
    const uint64_t own = plat::le64(h + 24);
    if (sectors != 0) {
      // Keeps the sector arithmetic below from wrapping: a backup header needs room for its array
      // in front of it, and a primary one needs a sector after it.
      if (backup ? own <= sectors : own == UINT64_MAX)
        return false;
      // The array is read right after a primary header and right before a backup one. With 128
      // entries of 128 bytes and 512-byte sectors it takes 32 sectors: 2 to 33 for a header at 1,
      // and 968 to 999 for a backup header at 1000.
      const uint64_t first = backup ? own - sectors : own + 1;
      if (!ReadSectors(first, sectors, entries))
        return false;
    }
    // The checksum covers count times size bytes, not the padding up to the sector end.
    return plat::crc32({entries, bytes}) == plat::le32(h + 88);
  };
  if (!ReadSectors(1, 1, sector.data())) {
    LOG_FALSE();
    return 0;
  }
  std::memcpy(header, sector.data(), kGptHeaderBytes);
  if (check(header, false))
    return 1;
  // The backup's place comes from the primary header, even though that one has just failed its
  // check. If this field is spoiled too, the read or the second check fails and the disk is
  // reported as damaged.
  const uint64_t alternate = plat::le64(header + 32);
  if (!ReadSectors(alternate, 1, sector.data())) {
    LOG_FALSE();
    return 0;
  }
  std::memcpy(header, sector.data(), kGptHeaderBytes);
  return check(header, true) ? 1 : 0;
}

int CLogicDiskInfo::InitGptPartitionTable() {
  std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
  // The sector size is tested first because CheckGPTHeader divides by it and copies a header out
  // of a one-sector buffer.
  if (m_BytesPerSector < 512 || m_BytesPerSector > kMaxSectorBytes ||
      !CheckGPTHeader(header.data(), entries.data())) {
    m_State = kDiskGptDamaged;
    WriteLog(4, "ディスク番号 %u のGPTヘッダーが破損しています。(CRCが一致しません)",
             static_cast<unsigned>(m_DiskNumber));
    return 0;
  }
  const uint32_t count = std::min<uint32_t>(plat::le32(header.data() + 80), kGptMaxEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = entries.data() + static_cast<size_t>(i) * kGptEntryBytes;
    const bool zeroType = std::all_of(e, e + 16, [](uint8_t v) { return v == 0; });
    if (zeroType || plat::le64(e + 32) == 0 || plat::le64(e + 40) == 0)
      continue;
    const uint64_t last = plat::le64(e + 40);
    // GPT stores the last sector itself, so 1 is added to get the end; the largest value is passed
    // as it is, because adding 1 would wrap to 0 and look harmless.
    if (EntryPastEnd(static_cast<int>(i) + 1, plat::le64(e + 32),
                     last == UINT64_MAX ? last : last + 1))
      continue;
    auto partition = std::unique_ptr<CLogicPartitionInfo>(new (std::nothrow) CLogicPartitionInfo);
    if (!partition) {
      LOG_FALSE();
      return 0;
    }
    if (partition->Initialize(this, e))
      Append(std::move(partition));
  }
  SortPartitions();
  return 1;
}

int CLogicDiskInfo::GetPartitionList(std::vector<CLogicPartitionInfo *> &out) const {
  out.clear();
  for (const auto &p : m_Partitions)
    out.push_back(p.get());
  return 1;
}

// Each partition is rounded down to whole sectors on its own, so the total can be a little below
// the used bytes divided once.
uint64_t CLogicDiskInfo::GetUsedSectorTotal() const {
  if (m_BytesPerSector == 0)
    return 0;
  uint64_t total = 0;
  for (const auto &p : m_Partitions)
    total += p->GetUsedBytes() / m_BytesPerSector;
  return total;
}

bool CLogicDiskInfo::IsWindowsDisk() const {
  return std::any_of(m_Partitions.begin(), m_Partitions.end(), [](const auto &p) {
    return p->m_WindowsState == 1 || p->m_WindowsState == 2;
  });
}

namespace {

// Sectors added to the size questions below when a reserve is asked for. With 512-byte sectors a
// disk that is not GPT gets 232 if it holds Windows and 32 if not; a GPT disk gets 1000 with
// Windows and none without.
uint64_t Reserve(const CLogicDiskInfo &disk) {
  const uint32_t b = disk.m_BytesPerSector;
  if (b == 0)
    return 0;
  if (disk.m_PartitionStyle != kStyleGpt)
    return (disk.IsWindowsDisk() ? 0x1D000u : 0x4000u) / b;
  return disk.IsWindowsDisk() ? 512000u / b : 0;
}

} // namespace

// The end of the furthest record, not a sum, so the space between partitions counts. Free-space
// records count too: after AddFreeSpaceRecords the answer can reach almost to the end of the disk.
uint64_t CLogicDiskInfo::GetRequiredEndSector(int withReserve) const {
  uint64_t end = 0;
  for (const auto &p : m_Partitions)
    end = std::max(end, p->m_Start + p->m_Length);
  return end + (withReserve ? Reserve(*this) : 0);
}

// Adds up contents, unlike GetRequiredEndSector, which goes by position. Containers are left out
// because their logical drives are counted themselves.
uint64_t CLogicDiskInfo::GetMinimumCopySectors(int withReserve) const {
  const uint32_t b = m_BytesPerSector;
  if (b == 0)
    return 0;
  uint64_t total = 0;
  for (const auto &p : m_Partitions) {
    if (p->IsExtendedContainer() || p->m_Content == kContentGap)
      continue;
    uint64_t bytes = p->GetUsedBytes();
    // Room for the file system to work in on the target.
    if (p->m_DriveLetter != 0 && (p->m_Content == kContentFat32 || p->m_Content == kContentExfat ||
                                  p->m_Content == kContentNtfs))
      bytes += 0xC800000ull;
    // For an NTFS volume with a drive letter and 1 GiB in use, the extra 200 MiB make 1224 MiB, or
    // 2506752 sectors of 512 bytes.
    total += bytes / b;
  }
  return total + (withReserve ? Reserve(*this) : 0);
}

uint64_t CLogicDiskInfo::GetUsableSectors(int asGpt, int alignTo512K) const {
  const uint32_t b = m_BytesPerSector;
  if (b == 0)
    return 0;
  const uint64_t total = m_DiskSize / b;
  // MBR entries hold 32-bit sector numbers, so nothing past 2^32 sectors counts: 2 TiB with
  // 512-byte sectors. alignTo512K has no effect on this path.
  if (!asGpt)
    return std::min<uint64_t>(total, 1ull << 32);
  const uint64_t tail = 16384 / b + 1; // the backup entry array and header
  // On 1000000 sectors of 512 bytes the tail is 33, leaving 999967; aligned to units of 1024
  // sectors that becomes 999424. A disk smaller than the tail has no usable sector.
  uint64_t usable = total > tail ? total - tail : 0;
  if (alignTo512K) {
    const uint64_t unit = 524288 / b;
    if (unit != 0)
      usable -= usable % unit;
  }
  return usable;
}

// Depends on the order made by SortPartitions, as each start is compared just with the end of what
// came before. Stops at the first error and leaves m_State alone when it finds none, so an error
// set while reading the table survives.
void CLogicDiskInfo::CheckPartitionLayout() {
  WriteLog(1, "オプション：ディスク %u のパーティションレイアウトの検証を実行",
           static_cast<unsigned>(m_DiskNumber));
  const uint64_t diskEnd = m_BytesPerSector ? m_DiskSize / m_BytesPerSector : 0;
  uint64_t lastEnd = 0;
  const CLogicPartitionInfo *container = nullptr;
  int index = 0;
  for (const auto &p : m_Partitions) {
    ++index;
    if (p->m_Content == kContentGap)
      continue;
    const uint64_t end = p->m_Start + p->m_Length;
    if (p->m_Start < lastEnd) {
      WriteLog(1, "エラー：パーティションの範囲が重複しています。(index = %d, %llu, %llu)", index,
               static_cast<unsigned long long>(lastEnd),
               static_cast<unsigned long long>(p->m_Start));
      m_State = kDiskOverlap;
      return;
    }
    if (p->IsExtendedContainer()) {
      if (end > diskEnd) {
        WriteLog(1, "エラー：拡張領域がディスク範囲外に出ています。(index = %d, %llu, %llu)", index,
                 static_cast<unsigned long long>(end), static_cast<unsigned long long>(diskEnd));
        m_State = kDiskBeyondEnd;
        return;
      }
      // `lastEnd` is not moved here: the logical drives lie inside the container and would
      // otherwise be reported as overlapping it.
      container = p.get();
      continue;
    }
    if (end > diskEnd) {
      WriteLog(1, "エラー：パーティションがディスク範囲外に出ています。(index = %d, %llu, %llu)",
               index, static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(diskEnd));
      m_State = kDiskBeyondEnd;
      return;
    }
    if (p->m_IsLogical) {
      if (container == nullptr || p->m_Start < container->m_Start) {
        WriteLog(1, "エラー：論理ドライブが拡張パーティションの範囲外に出ています。");
        m_State = kDiskLogicalOutside;
        return;
      }
    } else if (container != nullptr) {
      const uint64_t cFirst = container->m_Start;
      const uint64_t cLast = container->m_Start + container->m_Length - 1;
      const uint64_t last = end - 1;
      // Tests whether either end of the primary partition lies in the container. For a container
      // at 2048 with 10000 sectors, covering 2048 to 12047, a start of 12047 is refused and 12048
      // passes.
      if ((p->m_Start >= cFirst && p->m_Start <= cLast) || (last >= cFirst && last <= cLast)) {
        WriteLog(1, "エラー：基本ドライブが拡張パーティションと重複しています。");
        m_State = kDiskPrimaryInExtended;
        return;
      }
    }
    lastEnd = end;
  }
}

void CLogicDiskInfo::ReportError(int showBox) const {
  const char *text = DiskInfoErrorText(m_State);
  if (text == nullptr || m_State == kDiskValid)
    return;
  char line[512];
  // Texts without "%u" ignore the extra argument.
  std::snprintf(line, sizeof line, text, static_cast<unsigned>(m_DiskNumber));
  WriteLog(4, "%s", line);
  if (showBox)
    plat::message(line, kAppTitle, plat::Icon::Error);
}

// Lets CProcessDiskInfo work out the gaps on copies and takes the result back as plain records.
// Partition pointers handed out earlier dangle after a successful call.
int CLogicDiskInfo::AddFreeSpaceRecords() {
  // The gaps follow the target-layout gap filler, which sizes them from the disk map's object
  // of this number: only that object can be filled in.
  if (FindLogicDiskInfo(m_DiskNumber) != this)
    return 0;
  CProcessDiskInfo layout;
  if (!layout.Initialize(this) || !layout.FillFreeSpace())
    return 0;
  std::vector<std::unique_ptr<CLogicPartitionInfo>> filled;
  for (const auto &record : layout.m_Partitions) {
    auto copy = std::unique_ptr<CLogicPartitionInfo>(new (std::nothrow) CLogicPartitionInfo);
    if (!copy)
      return 0;
    copy->CopyFrom(*record);
    filled.push_back(std::move(copy));
  }
  // Up to here a failure leaves the disk unchanged, as the new list is complete before the old one
  // goes. The pointer is cleared because its object is about to be destroyed; Append sets it again
  // from the new records.
  m_SystemPartition = nullptr;
  m_Partitions.clear();
  for (auto &p : filled)
    Append(std::move(p));
  return 1;
}

// The record goes to the end without sorting and with its default values, so the caller has to
// fill it in and see to the order.
int CLogicDiskInfo::AddEmptyPartition() {
  auto partition = std::unique_ptr<CLogicPartitionInfo>(new (std::nothrow) CLogicPartitionInfo);
  if (!partition)
    return 0;
  m_Partitions.push_back(std::move(partition));
  return 1;
}
