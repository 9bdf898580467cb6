// The partition table of a same-style copy: protective MBR and both GPT copies, or sector 0,
// the sectors before the first partition and the EBR chain, built from the target records.
#include "duplora/copyengine/target_table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/gpt_table_writer.h"
#include "duplora/diskmodel/boot_sector_queries.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/partition_tables.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace {

using plat::le16;
using plat::le32;
using plat::le64;
using plat::put_le32;
using plat::put_le64;

// Gives the target disk a partition table of the source's style, built from the target records.
// CopyMBRTable leads: for a GPT source it gathers the allocated records into a working list, runs
// CopyGptTable and then this optional boot-settings hook; otherwise it runs CopyMbrSector and then
// WriteEbrChain. The disks are found through handles carried in the record lists, so both lists
// must hold an open one. CHS values take their geometry from the shared disk table, and
// PartitionHeads also looks at boot sectors on the target, so partition contents count only if
// they are already there.
std::atomic<TargetGptBcdRewrite> g_GptBcdRewrite{nullptr};

constexpr uint32_t kMbrEntryOffset = 446;
// Also the length of the boot code copied from the source, which ends where the disk signature
// begins.
constexpr uint32_t kSignatureOffset = 440;
constexpr uint64_t kMaxGapSectors = 2048;

// GPT header and entry fields used here, by byte offset as UEFI lays them out.
constexpr uint32_t kFirstUsableOff = 40;
constexpr uint32_t kDiskGuidOff = 56;
constexpr uint32_t kMyLbaOff = 24;
constexpr uint32_t kArrayLbaOff = 72;
constexpr uint32_t kEntryCountOff = 80;
constexpr uint32_t kEntrySizeOff = 84;
constexpr uint32_t kEntryFirstLbaOff = 32;
constexpr uint32_t kEntryLastLbaOff = 40;
constexpr uint32_t kEntryAttributesOff = 48;
constexpr uint32_t kEntryNameOff = 56;
constexpr uint32_t kEntryNameBytes = 72;
constexpr int kSourceEntriesSearched = 50;

// The open disk of a list: the first record that carries a handle.
DiskHandle ListDisk(const LogicDRIVE *list) {
  if (list == nullptr)
    return nullptr;
  // The scan does not stop at an empty record, so a list must have room for kMaxLogicDrives
  // records; a shorter array would be read past its end.
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const uint64_t ref = list[i].DiskHandleRef;
    if (ref != 0 && ref != UINT64_MAX)
      return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(ref));
  }
  return nullptr;
}

const LogicDISK *DiskRecord(uint8_t diskByte) {
  // Disk bytes count from 0x80, so 0x81 is table index 1; a byte outside the table gives null, and
  // the geometry helpers then fall back to 255 heads and 63 sectors.
  if (diskByte < 0x80 || diskByte >= 0x80 + kMaxLogicDisks)
    return nullptr;
  return &g_LogicDiskTable[diskByte - 0x80];
}

uint32_t HeadsOf(uint8_t diskByte) {
  const LogicDISK *d = DiskRecord(diskByte);
  return d && d->TracksPerCylinder ? d->TracksPerCylinder : 255;
}

uint32_t SectorsPerTrackOf(uint8_t diskByte) {
  const LogicDISK *d = DiskRecord(diskByte);
  return d && d->SectorsPerTrack ? d->SectorsPerTrack : 63;
}

bool ReadSector(DiskHandle disk, uint64_t sector, std::vector<uint8_t> &out) {
  const uint32_t size = disk->sector_size();
  // The buffer may be longer than the sector, with zeros behind it. WriteSector takes its length
  // from the disk, so its data must hold at least one sector of the disk being written.
  out.assign(std::max<uint32_t>(size, kMaxSectorBytes), 0);
  return ReadPhysicalDriverSector(disk, sector, 1, out.data(), size) != 0;
}

bool WriteSector(DiskHandle disk, uint64_t sector, const std::vector<uint8_t> &data) {
  return WritePhysicalDriverSector(disk, sector, 1, data.data(), disk->sector_size()) != 0;
}

// Heads for a partition's table entry: the BPB's heads of its boot sector on the target when
// that names a file system other than exFAT, else `fallback`.
uint32_t PartitionHeads(DiskHandle target, const LogicDRIVE &record, uint32_t fallback) {
  std::vector<uint8_t> boot;
  if (!ReadSector(target, record.StartSector, boot))
    return fallback;
  const int fs = GetFileSystemCodeFromBootSector(boot.data());
  if (fs == -1 || fs == kFsExfat)
    return fallback;
  const uint32_t heads = le16(boot.data() + 26);
  // Only 1 to 255 is accepted, the range that the entry builders use unchanged.
  return heads != 0 && heads <= 255 ? heads : fallback;
}

bool IsZeroGuid(const uint8_t *g) {
  return std::all_of(g, g + 16, [](uint8_t b) { return b == 0; });
}

void PutName(uint8_t *entry, const char *name) {
  std::u16string wide = plat::text::utf8_to_utf16(name);
  // The field holds 36 UTF-16 units; at most 35 are kept, so the last stays zero in the cleared
  // entry and ends the name.
  wide.resize(std::min<size_t>(wide.size(), kEntryNameBytes / 2 - 1));
  for (size_t i = 0; i < wide.size(); ++i)
    plat::put_le16(entry + kEntryNameOff + 2 * i, static_cast<uint16_t>(wide[i]));
}

const char *DefaultEntryName(const uint8_t *typeGuid) {
  if (GuidEquals(typeGuid, kGuidEfiSystem))
    return "EFI system partition";
  if (GuidEquals(typeGuid, kGuidMsReserved))
    return "Microsoft reserved partition";
  return "Basic data partition";
}

bool IsTypedLogical(const LogicDRIVE &d) { return d.IsLogical && d.PartitionType != 0; }

// Records of a list up to the first without a start (at most 50).
int ListLength(const LogicDRIVE *list) {
  int n = 0;
  while (n < kMaxLogicDrives && list[n].StartSector != 0)
    ++n;
  return n;
}

} // namespace

void SetTargetGptBcdRewrite(TargetGptBcdRewrite rewrite) { g_GptBcdRewrite = rewrite; }

// The start and length are exact only in the two 32-bit fields. The CHS end is not computed: with
// 255 heads it is FE FF FF, head 254, sector 63, cylinder 1023, the usual mark for "use the LBA
// fields". A start of 2048 is stored as 00 08 00 00.
void BuildMbrEntry(const LogicDRIVE &record, uint8_t entry[16], uint32_t heads) {
  if (heads == 0 || heads > 255)
    heads = 255;
  const uint32_t spt = SectorsPerTrackOf(record.DiskByte);
  std::memset(entry, 0, 16);
  entry[0] = record.BootFlag;
  EncodeChs(record.StartSector, spt, heads, entry + 1);
  entry[4] = record.PartitionType;
  entry[5] = static_cast<uint8_t>(heads - 1);
  entry[6] = 0xFF;
  entry[7] = 0xFF;
  put_le32(entry + 8, static_cast<uint32_t>(record.StartSector));
  put_le32(entry + 12, static_cast<uint32_t>(record.SectorCount));
}

// Fills the first two slots of an EBR: the drive itself and the link to the next one. Their starts
// have different bases, the first counting from this drive's own EBR and the second from the start
// of the extended partition.
void BuildEbrEntries(const LogicDRIVE &logical, const LogicDRIVE &next, uint64_t extendedStart,
                     uint8_t entries[32], uint32_t heads) {
  if (heads == 0 || heads > 255)
    heads = 255;
  std::memset(entries, 0, 32);
  const uint32_t spt = SectorsPerTrackOf(logical.DiskByte);
  uint8_t *e = entries;
  e[0] = logical.BootFlag;
  EncodeChs(logical.StartSector, spt, heads, e + 1);
  e[4] = logical.PartitionType;
  EncodeChs(logical.StartSector + logical.SectorCount - 1, spt, heads, e + 5);
  put_le32(e + 8, static_cast<uint32_t>(logical.StartSector - logical.EbrSector));
  put_le32(e + 12, static_cast<uint32_t>(logical.SectorCount));

  // The link stays all zero, which ends the chain.
  if (!next.IsLogical)
    return;
  uint8_t *link = entries + 16;
  const uint32_t nextHeads = HeadsOf(next.DiskByte);
  const uint32_t nextSpt = SectorsPerTrackOf(next.DiskByte);
  link[0] = logical.BootFlag;
  EncodeChs(next.StartSector, nextSpt, nextHeads, link + 1);
  link[4] = 0x05;
  EncodeChs(next.StartSector + next.SectorCount - 1, nextSpt, nextHeads, link + 5);
  // Example: with the extended partition at 1000000 and the next drive's EBR at 1502048, start at
  // 1504096 and length 300000, the link starts at 502048 and spans 302048 sectors, the EBR and its
  // gap included.
  put_le32(link + 8, static_cast<uint32_t>(next.EbrSector - extendedStart));
  put_le32(link + 12, static_cast<uint32_t>(next.StartSector + next.SectorCount - next.EbrSector));
}

// The target must already hold a readable GPT, because its header supplies the entry count, entry
// size and first usable sector. The whole table is built and checked in memory before the first
// write, so an early 0 leaves the target as it was.
int CopyGptTable(LogicDRIVE *source, LogicDRIVE *targetList) {
  DiskHandle src = ListDisk(source);
  DiskHandle dst = ListDisk(targetList);
  if (src == nullptr || dst == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  // A sector count of 0 would wrap lastLba round to the largest 64-bit number.
  if (!dst->geometry() || dst->sector_count() < 2) {
    WriteLog(4, "FAILED: %s %d (%lu)", __PRETTY_FUNCTION__, __LINE__,
             static_cast<unsigned long>(plat::last_error()));
    return 0;
  }
  const uint32_t sectorSize = dst->sector_size();
  const uint64_t lastLba = dst->sector_count() - 1;
  const bool clone = GetSettings()->IsCloneMode() != 0;

  // Sector 0: the source's boot code, the target's disk signature (the source's in clone
  // mode) and a protective entry that describes the target disk.
  std::vector<uint8_t> srcMbr, dstMbr;
  if (!ReadSector(src, 0, srcMbr) || !ReadSector(dst, 0, dstMbr)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  std::vector<uint8_t> mbr(sectorSize, 0);
  std::memcpy(mbr.data(), srcMbr.data(), kSignatureOffset);
  std::memcpy(mbr.data() + kSignatureOffset, (clone ? srcMbr : dstMbr).data() + kSignatureOffset,
              4);
  // These two bytes after the signature stay the target's own, in clone mode too.
  std::memcpy(mbr.data() + 444, dstMbr.data() + 444, 2);
  BuildProtectiveMbrEntry(mbr.data() + kMbrEntryOffset, lastLba);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  std::vector<uint8_t> srcHeader(kGptHeaderBytes), srcEntries(kGptArrayBytes);
  std::vector<uint8_t> header(kGptHeaderBytes), oldEntries(kGptArrayBytes);
  if (!ReadGptHeader(src, srcHeader.data(), srcEntries.data()) ||
      !ReadGptHeader(dst, header.data(), oldEntries.data())) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  // A header found only as the backup describes the primary's place through its own fields.
  if (le64(header.data() + kMyLbaOff) != 1)
    put_le64(header.data() + kArrayLbaOff, 2);

  const uint32_t entryCount = le32(header.data() + kEntryCountOff);
  const uint32_t entrySize = le32(header.data() + kEntrySizeOff);
  const uint32_t srcEntryCount = le32(srcHeader.data() + kEntryCountOff);
  // Rounded up to whole sectors: 128 entries of 128 bytes take 32 sectors of 512 bytes, or 4 of
  // 4096.
  const uint64_t arraySectors = (uint64_t{entryCount} * entrySize + sectorSize - 1) / sectorSize;
  const uint64_t firstUsable = le64(header.data() + kFirstUsableOff);
  // The backup array and header fill the end of the disk: with lastLba 999999 and 32 array
  // sectors, partitions may reach 999966. On a disk too small for them the limit is 0, which
  // refuses every partition.
  const uint64_t lastUsable = lastLba > arraySectors + 1 ? lastLba - arraySectors - 1 : 0;

  std::vector<uint8_t> entries(kGptArrayBytes, 0);
  uint32_t n = 0;
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const LogicDRIVE &r = targetList[i];
    // Skipped records leave no hole, since n advances only for entries written; the table follows
    // the order of the records.
    if (IsZeroGuid(r.UniqueGuid) || IsZeroGuid(r.TypeGuid) || r.StartSector == 0)
      continue;
    const uint64_t last = r.StartSector + r.SectorCount - 1;
    // A partition the table cannot hold would be lost from view: nothing is written.
    if (n >= entryCount || r.SectorCount == 0 || r.StartSector < firstUsable || last > lastUsable) {
      WriteLog(4, "CopyGptTable: パーティション (%llu, %llu) を GPT に収められません。",
               static_cast<unsigned long long>(r.StartSector),
               static_cast<unsigned long long>(r.SectorCount));
      return 0;
    }
    uint8_t *e = entries.data() + static_cast<size_t>(n) * entrySize;
    std::memcpy(e, r.TypeGuid, 16);
    std::memcpy(e + 16, r.UniqueGuid, 16);
    put_le64(e + kEntryFirstLbaOff, r.StartSector);
    put_le64(e + kEntryLastLbaOff, last);
    put_le64(e + kEntryAttributesOff, 0);
    const uint8_t *match = nullptr;
    // The Id leads from the target record to its source record, whose start then finds the source
    // entry. The target's own start would not do, because the partition may have moved.
    const int s = FindDriveById(source, kMaxLogicDrives, r.Id);
    if (s >= 0) {
      const int searched = std::min<int>(kSourceEntriesSearched, static_cast<int>(srcEntryCount));
      for (int k = 0; k < searched && match == nullptr; ++k) {
        const uint8_t *se = srcEntries.data() + static_cast<size_t>(k) * kGptEntryBytes;
        if (le64(se + kEntryFirstLbaOff) == source[s].StartSector)
          match = se;
      }
    }
    if (match != nullptr) {
      std::memcpy(e + kEntryAttributesOff, match + kEntryAttributesOff, 8);
      std::memcpy(e + kEntryNameOff, match + kEntryNameOff, kEntryNameBytes);
    } else {
      PutName(e, DefaultEntryName(r.TypeGuid));
    }
    ++n;
  }

  // Otherwise the target keeps its own disk GUID, so the two disks stay distinguishable.
  if (clone)
    std::memcpy(header.data() + kDiskGuidOff, srcHeader.data() + kDiskGuidOff, 16);
  int ok = WriteGptCopies(dst, header.data(), entries.data(), lastLba);
  if (!ok)
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
  // The protective MBR last: it then points at GPT copies that are already whole.
  if (!WriteSector(dst, 0, mbr)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    ok = 0;
  }
  if (!clone)
    UpdateDiskProperties(dst);
  return ok;
}

// Works on the source's sector 0, so the boot code comes along, and replaces the entries and,
// outside clone mode, the signature. A failed write of sector 0 does not stop the copy of the
// sectors behind it, but the answer stays 0.
int CopyMbrSector(LogicDRIVE *source, LogicDRIVE *target) {
  DiskHandle src = ListDisk(source);
  DiskHandle dst = ListDisk(target);
  if (src == nullptr || dst == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  std::vector<uint8_t> image, dstMbr;
  if (!ReadSector(src, 0, image) || !ReadSector(dst, 0, dstMbr)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  // The image was read at the source's sector size but is written at the target's, which may be
  // larger.
  image.resize(std::max<size_t>(image.size(), dst->sector_size()));
  if (!GetSettings()->IsCloneMode())
    std::memcpy(image.data() + kSignatureOffset, dstMbr.data() + kSignatureOffset, 4);

  // The slots the source's entries occupy, in the order of their starts.
  uint8_t sourceEntries[64];
  std::memcpy(sourceEntries, image.data() + kMbrEntryOffset, sizeof sourceEntries);
  std::array<int, 4> order = {0, 1, 2, 3};
  // Keeps partitions in their source slots, and so their numbers, provided the target records run
  // in disk order. With slot 0 starting at 206848, slot 1 at 2048 and the others empty, slots
  // becomes 1, 0, 2, 3: the first primary goes to slot 1.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return le32(sourceEntries + 16 * a + 8) < le32(sourceEntries + 16 * b + 8);
  });
  std::vector<int> slots;
  for (int slot : order)
    if (sourceEntries[16 * slot + 4] != 0)
      slots.push_back(slot);
  // Primaries beyond the source's slots go to the free ones, so no copied partition is left
  // out of the table.
  for (int slot = 0; slot < 4; ++slot)
    if (std::find(slots.begin(), slots.end(), slot) == slots.end())
      slots.push_back(slot);

  std::memset(image.data() + kMbrEntryOffset, 0, 64);
  const uint32_t sourceHeads = HeadsOf(source[0].DiskByte);
  size_t placed = 0;
  bool tooMany = false;
  const int length = ListLength(target);
  for (int i = 0; i < length; ++i) {
    const LogicDRIVE &r = target[i];
    if (r.PartitionType == 0 || r.IsLogical)
      continue;
    // All four slots are taken, so a fifth primary ends the method before anything is written.
    if (placed == slots.size()) {
      tooMany = true;
      break;
    }
    const uint32_t heads = PartitionHeads(dst, r, sourceHeads);
    BuildMbrEntry(r, image.data() + kMbrEntryOffset + 16 * slots[placed], heads);
    ++placed;
  }
  if (tooMany) {
    WriteLog(4, "CopyMbrSector: 基本パーティションが 4 つを超えています。");
    return 0;
  }
  // Without a single typed primary in the target records, the source's entries go back unchanged
  // instead of an empty table.
  if (placed == 0)
    std::memcpy(image.data() + kMbrEntryOffset, sourceEntries, sizeof sourceEntries);
  image[510] = 0x55;
  image[511] = 0xAA;

  int ok = 1;
  if (!WriteSector(dst, 0, image)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    ok = 0;
  }

  // The sectors between sector 0 and the first partition (a boot loader's second stage).
  // The field is read into a value first: std::min binds references, and a packed record's
  // field need not be aligned.
  const uint64_t firstStart = target[0].StartSector;
  const uint64_t n = std::min<uint64_t>(firstStart, kMaxGapSectors);
  // For a first partition at 63 this copies sectors 1 to 62; for one at 2048 or later, sectors 1
  // to 2047. Below 2 nothing lies between.
  if (n >= 2) {
    if (src->sector_size() != dst->sector_size()) {
      WriteLog(1, "CopyMbrSector: セクターサイズが異なるため先頭領域はコピーしません。");
      return ok;
    }
    const uint32_t size = dst->sector_size();
    std::vector<uint8_t> gap((n - 1) * size);
    if (!ReadPhysicalDriverSector(src, 1, n - 1, gap.data(), size) ||
        !WritePhysicalDriverSector(dst, 1, n - 1, gap.data(), size)) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      return 0;
    }
  }
  return ok;
}

// Rewrites each EBR in place, keeping the bytes before its table as they are on the target.
// Logical drives must follow their container in the list, because the walk starts there. When
// either disk has no extended partition there is nothing to do, and the answer is 1 even without
// an open target.
int WriteEbrChain(LogicDRIVE *source, LogicDRIVE *target) {
  DiskHandle dst = ListDisk(target);
  const int length = ListLength(target);
  int srcExt = -1, dstExt = -1;
  for (int i = 0; i < ListLength(source) && srcExt < 0; ++i)
    if (IsExtendedDrive(source[i]))
      srcExt = i;
  for (int i = 0; i < length && dstExt < 0; ++i)
    if (IsExtendedDrive(target[i]))
      dstExt = i;
  if (srcExt < 0 || dstExt < 0 || source[srcExt].StartSector == 0 ||
      target[dstExt].StartSector == 0)
    return 1;
  if (dst == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  const LogicDRIVE &container = target[dstExt];
  const uint64_t extendedStart = static_cast<uint32_t>(container.StartSector);
  const uint64_t containerEnd = container.StartSector + container.SectorCount;
  const uint32_t diskHeads = HeadsOf(container.DiskByte);
  static const LogicDRIVE kNone{};

  for (int i = dstExt; i < length; ++i) {
    const LogicDRIVE &r = target[i];
    if (!IsTypedLogical(r))
      continue;
    // An EBR outside the container would overwrite sector 0 or another partition.
    if (r.EbrSector < container.StartSector || r.EbrSector >= r.StartSector ||
        r.StartSector + r.SectorCount > containerEnd) {
      WriteLog(4, "WriteEbrChain: 論理ドライブ (%llu) の EBR 位置が不正です。",
               static_cast<unsigned long long>(r.StartSector));
      return 0;
    }
    // Logical records of type 0 get no EBR, so the link passes over them: with drives at records 3
    // and 5 and such a record at 4, drive 3 links to 5.
    int j = i + 1;
    while (j < length && target[j].IsLogical && target[j].PartitionType == 0)
      ++j;
    const LogicDRIVE &next = j < length ? target[j] : (i + 1 < length ? target[i + 1] : kNone);
    std::vector<uint8_t> ebr;
    if (!ReadSector(dst, r.EbrSector, ebr)) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      return 0;
    }
    BuildEbrEntries(r, next, extendedStart, ebr.data() + kMbrEntryOffset,
                    PartitionHeads(dst, r, diskHeads));
    // An EBR uses two slots; the other two may still hold whatever the target had in this sector.
    std::memset(ebr.data() + kMbrEntryOffset + 32, 0, 32);
    ebr[510] = 0x55;
    ebr[511] = 0xAA;
    if (!WriteSector(dst, r.EbrSector, ebr)) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      return 0;
    }
  }
  return 1;
}

// Puts the first active primary without a drive letter into slot 0 and leaves the rest of sector 0
// as read. When no primary is active, the sector is written back unchanged.
int WriteActiveMbrEntry(LogicDRIVE *source, LogicDRIVE *target) {
  DiskHandle dst = ListDisk(target);
  if (dst == nullptr || source == nullptr)
    return 0;
  std::vector<uint8_t> mbr;
  if (!ReadSector(dst, 0, mbr))
    return 0;
  for (int i = 0; i < ListLength(target); ++i) {
    const LogicDRIVE &r = target[i];
    if (r.PartitionType == 0 || r.IsLogical || r.BootFlag != 0x80)
      continue;
    // A lettered active partition counts as success without a write.
    if (HasDriveLetter(r))
      return 1;
    BuildMbrEntry(r, mbr.data() + kMbrEntryOffset, HeadsOf(source[0].DiskByte));
    break;
  }
  return WriteSector(dst, 0, mbr) ? 1 : 0;
}

int CopyMBRTable(LogicDRIVE *source, LogicDRIVE *target) {
  if (source == nullptr || target == nullptr)
    return 0;
  // With one disk on both sides, the source's own table would be overwritten.
  if (source[0].DiskByte == target[0].DiskByte) {
    WriteLog(1, "CopyMBRTable error : 同一のディスク番号が指定されました。");
    return 0;
  }
  int ok = 0;
  if (IsProtectiveMbrDisk(source[0].DiskByte - 0x80)) {
    std::vector<LogicDRIVE> list(kMaxLogicDrives);
    std::memset(list.data(), 0, list.size() * sizeof(LogicDRIVE));
    CopyAllocatedDrives(target, list.data(), 0);
    // The working list takes the target's disk with it.
    if (DiskHandle dst = ListDisk(target))
      list[0].DiskHandleRef = reinterpret_cast<uintptr_t>(dst);
    ok = CopyGptTable(source, list.data());
    TargetGptBcdRewrite rewrite = g_GptBcdRewrite.load();
    // The hook needs the finished table, so it is skipped after a failure; its own failure fails
    // the whole call.
    if (ok && rewrite != nullptr) {
      WriteLog(0, "ブート設定を更新(GPT)");
      if (!rewrite(source, list.data()))
        ok = 0;
    }
  } else {
    WriteLog(0, "ブート設定を更新(MBR)");
    ok = CopyMbrSector(source, target);
    // The chain comes first in the expression so that it is written even when sector 0 failed,
    // while the earlier failure still decides the result.
    ok = WriteEbrChain(source, target) && ok;
  }
  if (!GetSettings()->IsCloneMode())
    UpdateDiskProperties(ListDisk(target));
  return ok ? 1 : 0;
}
