// On-disk partition tables: loading the MBR chain or GPT, GPT checks, inserting and removing
// one partition.
#include "duplora/diskmodel/partition_tables.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "duplora/diskmodel/boot_sector_queries.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "platform/bytes.h"
#include "platform/crc32.h"
#include "platform/gpt_header.h"
#include "platform/storage.h"

RawPartitionEntry g_RawPartitionTable[kRawPartitionEntries];
uint64_t g_ExtendedStart = 0;
uint64_t g_ExtendedLength = 0;

namespace {

constexpr uint32_t kEntryOffset = 446; // first of the four table entries
constexpr uint32_t kSignatureOffset = 510;
constexpr uint32_t kDiskSignatureOffset = 440;

// GPT header fields.
uint32_t HeaderSize(const uint8_t *h) { return plat::le32(h + 12); }
uint64_t MyLba(const uint8_t *h) { return plat::le64(h + 24); }
uint64_t AlternateLba(const uint8_t *h) { return plat::le64(h + 32); }
uint64_t FirstUsable(const uint8_t *h) { return plat::le64(h + 40); }
uint64_t LastUsable(const uint8_t *h) { return plat::le64(h + 48); }
uint32_t EntryCount(const uint8_t *h) { return plat::le32(h + 80); }
uint32_t EntrySize(const uint8_t *h) { return plat::le32(h + 84); }
uint32_t ArrayBytes(const uint8_t *h) { return EntryCount(h) * EntrySize(h); }

// GPT entry fields.
uint64_t FirstLba(const uint8_t *e) { return plat::le64(e + 32); }
uint64_t LastLba(const uint8_t *e) { return plat::le64(e + 40); }
bool IsZero(const uint8_t *p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}
bool IsFreeGptSlot(const uint8_t *e) {
  return IsZero(e, 16) && FirstLba(e) == 0 && LastLba(e) == 0;
}

bool UsableSectorSize(uint32_t size) {
  return size >= 512 && size <= kMaxSectorBytes && (size & (size - 1)) == 0;
}

uint32_t SectorSize(DiskHandle handle) { return GetSectorSizeOfHandle(handle); }

// Sectors that hold `bytes`, rounded up.
uint64_t SectorsFor(uint64_t bytes, uint32_t sectorSize) {
  return (bytes + sectorSize - 1) / sectorSize;
}

bool ByteOffset(uint64_t sector, uint32_t sectorSize, uint64_t count, uint64_t *offset) {
  if (sector > std::numeric_limits<uint64_t>::max() / sectorSize - count)
    return false;
  *offset = sector * sectorSize;
  return true;
}

bool ReadSectorsAt(DiskHandle handle, uint64_t sector, uint32_t count, uint32_t size,
                   uint8_t *buffer) {
  uint64_t offset = 0;
  if (!ByteOffset(sector, size, count, &offset))
    return false;
  return ReadDiskBytes(handle, offset, count * size, buffer) != 0;
}

bool ReadSectorsAt(const SectorSource &source, uint64_t sector, uint32_t count, uint8_t *buffer) {
  uint64_t offset = 0;
  if (!source.read || !ByteOffset(sector, source.sectorSize, count, &offset))
    return false;
  return source.read(offset, count * source.sectorSize, buffer);
}

// The disk behind the handle in the given sector size.
SectorSource SourceOnHandle(DiskHandle handle, uint32_t sectorSize) {
  SectorSource source;
  source.sectorSize = sectorSize;
  source.read = [handle](uint64_t offset, uint32_t bytes, uint8_t *out) {
    return ReadDiskBytes(handle, offset, bytes, out) != 0;
  };
  return source;
}

bool WriteSectorsAt(DiskHandle handle, uint64_t sector, uint32_t count, uint32_t size,
                    const uint8_t *buffer) {
  uint64_t offset = 0;
  if (!ByteOffset(sector, size, count, &offset))
    return false;
  return WriteDiskBytes(handle, offset, count * size, buffer) != 0;
}

using SectorBuffer = std::array<uint8_t, kMaxSectorBytes>;
using ArrayBuffer = std::array<uint8_t, kGptArrayBytes>;

// The entry array of a header, from the sector after it (primary) or ending before it
// (backup). False when it cannot be read or its place is impossible.
bool ReadArrayOf(const SectorSource &source, const uint8_t *header, bool backup, uint8_t *entries) {
  const uint32_t size = source.sectorSize;
  if (!IsGptHeaderUsable(header) || !UsableSectorSize(size))
    return false;
  const uint32_t sectors = static_cast<uint32_t>(SectorsFor(ArrayBytes(header), size));
  std::memset(entries, 0, kGptArrayBytes);
  if (sectors == 0)
    return true;
  uint64_t first = 0;
  if (backup) {
    if (MyLba(header) <= sectors)
      return false;
    first = MyLba(header) - sectors;
  } else {
    if (MyLba(header) == std::numeric_limits<uint64_t>::max())
      return false;
    first = MyLba(header) + 1;
  }
  // 16 KiB holds the array in whole sectors for every sector size handled.
  return ReadSectorsAt(source, first, sectors, entries);
}

// The header's entry array into entries[16384], and whether it matches the header's CRC-32.
bool ReadCheckedArray(const SectorSource &source, const uint8_t *header, bool backup,
                      uint8_t *entries) {
  return ReadArrayOf(source, header, backup, entries) &&
         plat::crc32({entries, ArrayBytes(header)}) == plat::le32(header + 88);
}

int CheckEntries(DiskHandle handle, const uint8_t *header, bool backup) {
  if (header == nullptr)
    return 0;
  ArrayBuffer entries{};
  return ReadCheckedArray(HandleSectorSource(handle), header, backup, entries.data()) ? 1 : 0;
}

// A valid GPT of the disk, kept in its primary form: header fields of the primary, the array.
struct GptImage {
  uint32_t sectorSize = 512;
  std::array<uint8_t, kGptHeaderBytes> header{};
  ArrayBuffer entries{};
};

bool LoadGptImage(DiskHandle handle, GptImage &gpt) {
  gpt.sectorSize = SectorSize(handle);
  if (!UsableSectorSize(gpt.sectorSize))
    return false;
  if (!ReadGptHeader(handle, gpt.header.data(), gpt.entries.data()))
    return false;
  uint8_t *h = gpt.header.data();
  if (MyLba(h) > AlternateLba(h)) {
    // The backup answered: turn it into the primary's form.
    uint64_t backupLba = MyLba(h);
    plat::put_le64(h + 24, AlternateLba(h));
    plat::put_le64(h + 32, backupLba);
    plat::put_le64(h + 72, AlternateLba(h) + 1);
  }
  return true;
}

// Writes the entry array and the header of both copies with fresh CRC-32s: primary array,
// primary header, backup array, backup header.
bool WriteGptImage(DiskHandle handle, GptImage &gpt) {
  const uint32_t size = gpt.sectorSize;
  uint8_t *h = gpt.header.data();
  const uint32_t arraySectors = static_cast<uint32_t>(SectorsFor(ArrayBytes(h), size));
  const uint64_t primaryLba = MyLba(h);
  const uint64_t backupLba = AlternateLba(h);
  if (backupLba <= primaryLba + arraySectors || backupLba - arraySectors <= LastUsable(h))
    return false;
  plat::put_le32(h + 88, plat::crc32({gpt.entries.data(), ArrayBytes(h)}));

  auto writeHeader = [&](uint64_t lba, uint64_t alternate, uint64_t arrayLba) {
    SectorBuffer sector{};
    std::memcpy(sector.data(), h, kGptHeaderBytes);
    plat::put_le64(sector.data() + 24, lba);
    plat::put_le64(sector.data() + 32, alternate);
    plat::put_le64(sector.data() + 72, arrayLba);
    plat::put_le32(sector.data() + 16, 0);
    plat::put_le32(sector.data() + 16, plat::crc32({sector.data(), HeaderSize(h)}));
    return WriteSectorsAt(handle, lba, 1, size, sector.data());
  };
  const uint64_t backupArray = backupLba - arraySectors;
  return WriteSectorsAt(handle, primaryLba + 1, arraySectors, size, gpt.entries.data()) &&
         writeHeader(primaryLba, backupLba, primaryLba + 1) &&
         WriteSectorsAt(handle, backupArray, arraySectors, size, gpt.entries.data()) &&
         writeHeader(backupLba, primaryLba, backupArray);
}

uint8_t *SlotOf(GptImage &gpt, uint32_t index) {
  return gpt.entries.data() + static_cast<size_t>(index) * kGptEntryBytes;
}

bool Overlaps(uint64_t aFirst, uint64_t aLast, uint64_t bFirst, uint64_t bLast) {
  return aFirst <= bLast && bFirst <= aLast;
}

// The basic-data entry every new GPT entry starts from.
std::array<uint8_t, kGptEntryBytes> BasicDataTemplate() {
  std::array<uint8_t, kGptEntryBytes> e{};
  std::memcpy(e.data(), kGuidBasicData.data(), 16);
  const char *name = "Basic data partition";
  for (size_t i = 0; name[i] != 0; ++i)
    e[56 + 2 * i] = static_cast<uint8_t>(name[i]);
  return e;
}

void SetReservedType(uint8_t *e) {
  std::memcpy(e, kGuidMsReserved.data(), 16);
  plat::put_le64(e + 48, 0);
  std::memset(e + 56, 0, 72);
  const char *name = "Microsoft reserved partition";
  for (size_t i = 0; name[i] != 0; ++i)
    e[56 + 2 * i] = static_cast<uint8_t>(name[i]);
}

// A unique GUID that no slot of the array carries yet.
void NewUniquePartitionGuid(uint8_t *out, const GptImage &gpt) {
  for (;;) {
    plat::Guid guid;
    GenerateGuid(&guid);
    std::memcpy(out, guid.bytes.data(), 16);
    bool taken = false;
    for (uint32_t i = 0; i < kGptMaxEntries && !taken; ++i)
      taken = std::memcmp(gpt.entries.data() + i * kGptEntryBytes + 16, out, 16) == 0;
    if (!taken)
      return;
  }
}

// Does the range [first, last] stay inside the usable area and clear of every used slot?
bool GptRangeFree(GptImage &gpt, uint64_t first, uint64_t last) {
  const uint8_t *h = gpt.header.data();
  if (first < FirstUsable(h) || last > LastUsable(h) || last < first)
    return false;
  for (uint32_t i = 0; i < EntryCount(h); ++i) {
    const uint8_t *e = SlotOf(gpt, i);
    if (IsFreeGptSlot(e))
      continue;
    if (Overlaps(first, last, FirstLba(e), LastLba(e)))
      return false;
  }
  return true;
}

// Puts the entry into the array in start order without pushing any entry out. False when
// every slot is in use.
bool PlaceGptEntry(GptImage &gpt, const uint8_t *entry) {
  const uint32_t n = EntryCount(gpt.header.data());
  const uint64_t start = FirstLba(entry);
  uint32_t slot = n;
  for (uint32_t i = 0; i < n && slot == n; ++i)
    if (!IsFreeGptSlot(SlotOf(gpt, i)) && FirstLba(SlotOf(gpt, i)) > start)
      slot = i;
  if (slot == n) {
    for (uint32_t i = 0; i < n && slot == n; ++i)
      if (IsFreeGptSlot(SlotOf(gpt, i)))
        slot = i;
    if (slot == n)
      return false;
    std::memcpy(SlotOf(gpt, slot), entry, kGptEntryBytes);
    return true;
  }
  // A free slot after `slot`: move the run up by one. Else the last free one before it: move
  // the run down by one and take the slot before.
  for (uint32_t free = slot; free < n; ++free) {
    if (IsFreeGptSlot(SlotOf(gpt, free))) {
      std::memmove(SlotOf(gpt, slot + 1), SlotOf(gpt, slot),
                   static_cast<size_t>(free - slot) * kGptEntryBytes);
      std::memcpy(SlotOf(gpt, slot), entry, kGptEntryBytes);
      return true;
    }
  }
  for (uint32_t free = slot; free-- > 0;) {
    if (IsFreeGptSlot(SlotOf(gpt, free))) {
      std::memmove(SlotOf(gpt, free), SlotOf(gpt, free + 1),
                   static_cast<size_t>(slot - 1 - free) * kGptEntryBytes);
      std::memcpy(SlotOf(gpt, slot - 1), entry, kGptEntryBytes);
      return true;
    }
  }
  return false;
}

// Builds the new GPT entry of an insert.
bool BuildGptEntry(const CopyTaskEntry &task, const LogicDRIVE *source, const LogicDRIVE *target,
                   const GptImage &gpt, uint8_t *e) {
  auto tmpl = BasicDataTemplate();
  std::memcpy(e, tmpl.data(), kGptEntryBytes);
  if (source != nullptr) {
    if (task.HasSavedGptEntry != 0) {
      std::memcpy(e, task.SavedGptEntry, 16);
      std::memcpy(e + 48, task.SavedGptEntry + 48, 8 + 72);
    } else {
      uint64_t attributes = 0;
      if (task.DriveLetter == 0)
        attributes |= 1ull << 63; // no drive letter
      if (task.TypeCode >= 0x10 && task.TypeCode <= 0x1F)
        attributes |= 1ull << 62; // hidden
      if (task.TypeCode == 0x27) {
        std::memcpy(e, kGuidRecovery.data(), 16);
        attributes |= 1; // platform-required
      } else if (task.TypeCode == 0xDE) {
        std::memcpy(e, kGuidFromTypeDE.data(), 16);
        attributes |= 1;
      }
      plat::put_le64(e + 48, attributes);
      if (task.TypeCode == kTaskReservedType)
        SetReservedType(e);
    }
  } else {
    if (task.TypeCode == 0)
      return false;
    if (task.TypeCode == kTaskReservedType)
      SetReservedType(e);
  }
  plat::put_le64(e + 32, task.Start);
  plat::put_le64(e + 40, task.Start + task.Length - 1);
  if (target != nullptr)
    std::memcpy(e + 16, target->UniqueGuid, 16);
  else
    NewUniquePartitionGuid(e + 16, gpt);
  return true;
}

// ---- MBR ---------------------------------------------------------------------------------

struct Geometry {
  uint32_t sectorSize = 512;
  uint32_t sectorsPerTrack = 63;
  uint32_t heads = 255;
};

bool QueryGeometry(DiskHandle handle, Geometry &g) {
  uint32_t spt = 0, heads = 0, size = 0;
  if (!GetDiskGeometry(handle, nullptr, &heads, &spt, &size, nullptr))
    return false;
  if (!UsableSectorSize(size) || spt == 0 || heads == 0)
    return false;
  g.sectorSize = size;
  g.sectorsPerTrack = spt;
  g.heads = heads;
  return true;
}

// Fills one 16-byte table entry: boot flag, type, CHS of the absolute first and last sector,
// the LBA field as given and the count.
void FillEntry(uint8_t *entry, uint8_t boot, uint8_t type, uint64_t absStart, uint32_t lbaField,
               uint32_t count, const Geometry &g) {
  entry[0] = boot;
  EncodeChs(absStart, g.sectorsPerTrack, g.heads, entry + 1);
  entry[4] = type;
  EncodeChs(absStart + (count ? count - 1 : 0), g.sectorsPerTrack, g.heads, entry + 5);
  plat::put_le32(entry + 8, lbaField);
  plat::put_le32(entry + 12, count);
}

bool Fits32(uint64_t v) { return v <= 0xFFFFFFFFull; }

// A logical partition as the raw table lists it, with the EBR that describes it.
struct Logical {
  uint64_t start, length, ebr;
  uint8_t type;
};

bool IsLink(uint8_t type) { return type == 0x05 || type == 0x0F; }

// An EBR sector holding the partition entry and, when given, a link.
struct EbrContent {
  bool hasPartition = false;
  uint8_t boot = 0, type = 0;
  uint64_t partStart = 0, partCount = 0; // absolute start
  bool hasLink = false;
  uint64_t linkEbr = 0, linkCount = 0; // absolute sector of the next EBR
};

bool WriteEbr(DiskHandle handle, uint64_t sector, const EbrContent &c, const Geometry &g) {
  if (sector < g_ExtendedStart)
    return false;
  SectorBuffer buffer{};
  if (c.hasPartition) {
    if (c.partStart <= sector || !Fits32(c.partStart - sector) || !Fits32(c.partCount))
      return false;
    FillEntry(buffer.data() + kEntryOffset, c.boot, c.type, c.partStart,
              static_cast<uint32_t>(c.partStart - sector), static_cast<uint32_t>(c.partCount), g);
  }
  if (c.hasLink) {
    if (c.linkEbr <= g_ExtendedStart || !Fits32(c.linkEbr - g_ExtendedStart) ||
        !Fits32(c.linkCount))
      return false;
    FillEntry(buffer.data() + kEntryOffset + 16, 0, 0x0F, c.linkEbr,
              static_cast<uint32_t>(c.linkEbr - g_ExtendedStart),
              static_cast<uint32_t>(c.linkCount), g);
  }
  buffer[kSignatureOffset] = 0x55;
  buffer[kSignatureOffset + 1] = 0xAA;
  return WriteSectorsAt(handle, sector, 1, g.sectorSize, buffer.data());
}

// Reads an EBR into its partition entry and its link.
bool ReadEbr(DiskHandle handle, uint64_t sector, const Geometry &g, EbrContent &c) {
  SectorBuffer buffer{};
  if (!ReadSectorsAt(handle, sector, 1, g.sectorSize, buffer.data()) ||
      !HasBootSignature(buffer.data()))
    return false;
  c = {};
  for (int i = 0; i < 4; ++i) {
    const uint8_t *e = buffer.data() + kEntryOffset + 16 * i;
    if (e[4] == 0)
      continue;
    if (IsLink(e[4])) {
      if (!c.hasLink) {
        c.hasLink = true;
        c.linkEbr = g_ExtendedStart + plat::le32(e + 8);
        c.linkCount = plat::le32(e + 12);
      }
    } else if (!c.hasPartition) {
      c.hasPartition = true;
      c.boot = e[0];
      c.type = e[4];
      c.partStart = sector + plat::le32(e + 8);
      c.partCount = plat::le32(e + 12);
    }
  }
  return true;
}

// The partition an insertion adds: its boot flag, type, absolute start and length.
struct NewEntry {
  uint8_t boot, type;
  uint64_t start, length;
};

// `c` with its partition entry describing `n`.
EbrContent WithPartition(EbrContent c, const NewEntry &n) {
  c.hasPartition = true;
  c.boot = n.boot;
  c.type = n.type;
  c.partStart = n.start;
  c.partCount = n.length;
  return c;
}

// A primary entry in a free slot of sector 0; a new container gets an empty first EBR. No
// second container while one exists.
int InsertPrimaryEntry(DiskHandle handle, const NewEntry &n, const Geometry &g) {
  SectorBuffer sector0{};
  if (!ReadSectorsAt(handle, 0, 1, g.sectorSize, sector0.data()))
    return 0;
  uint8_t *slot = FindMbrSlot(sector0.data(), 0);
  if (slot == nullptr || (IsLink(n.type) && g_ExtendedLength != 0))
    return 0;
  FillEntry(slot, n.boot, n.type, n.start, static_cast<uint32_t>(n.start),
            static_cast<uint32_t>(n.length), g);
  if (!WriteSectorsAt(handle, 0, 1, g.sectorSize, sector0.data()))
    return 0;
  if (IsLink(n.type)) {
    SectorBuffer ebr{};
    ebr[kSignatureOffset] = 0x55;
    ebr[kSignatureOffset + 1] = 0xAA;
    return WriteSectorsAt(handle, n.start, 1, g.sectorSize, ebr.data()) ? 1 : 0;
  }
  return 1;
}

// The logical partitions of the raw table (the first `count` entries), in table order.
std::vector<Logical> ListLogicals(int count, const Geometry &g) {
  std::vector<Logical> logicals;
  for (int i = 0; i < count; ++i) {
    const RawPartitionEntry &r = g_RawPartitionTable[i];
    if (r.Position / g.sectorSize != 0)
      logicals.push_back({r.Start, r.Length, r.Position / g.sectorSize, r.TypeCode});
  }
  return logicals;
}

// The new partition becomes the first logical one while the first EBR describes `x`: x moves to
// an EBR of its own `gap` sectors before it. When the first EBR only linked on to x's EBR, the
// new partition simply takes the first EBR's empty entry.
int MoveFirstLogicalBehind(DiskHandle handle, const NewEntry &n, uint64_t gap,
                           const EbrContent &first, const Logical &x, const Geometry &g) {
  const uint64_t E = g_ExtendedStart;
  if (x.start < gap || x.start - gap < n.start + n.length)
    return 0;
  if (x.ebr != E) {
    if (n.start + n.length > x.ebr)
      return 0;
    return WriteEbr(handle, E, WithPartition(first, n), g) ? 1 : 0;
  }
  const uint64_t m = x.start - gap;
  EbrContent moved = first;
  moved.hasPartition = true;
  moved.type = x.type;
  moved.partStart = x.start;
  moved.partCount = x.length;
  EbrContent c = WithPartition({}, n);
  c.hasLink = true;
  c.linkEbr = m;
  c.linkCount = x.start + x.length - m;
  if (n.start <= E)
    return 0;
  return WriteEbr(handle, m, moved, g) && WriteEbr(handle, E, c, g) ? 1 : 0;
}

// A logical partition before every other one (or the first of all). An empty first EBR takes
// it when it lies within 2,048 sectors of the container's start, or links to a new EBR `gap`
// sectors before it when nothing follows; otherwise the old first logical partition moves.
int InsertFirstLogical(DiskHandle handle, const NewEntry &n, uint64_t gap, const EbrContent &first,
                       const std::vector<Logical> &logicals, const Geometry &g) {
  const uint64_t E = g_ExtendedStart, EL = g_ExtendedLength;
  const uint64_t S = n.start, L = n.length;
  if (!first.hasPartition) {
    const uint64_t limit = first.hasLink ? first.linkEbr : E + EL;
    if (S + L > limit)
      return 0;
    if (S - E <= 2048)
      return WriteEbr(handle, E, WithPartition(first, n), g) ? 1 : 0;
    if (!first.hasLink) {
      if (gap == 0 || S - gap <= E)
        return 0;
      EbrContent c = first;
      c.hasLink = true;
      c.linkEbr = S - gap;
      c.linkCount = gap + L;
      return WriteEbr(handle, S - gap, WithPartition({}, n), g) && WriteEbr(handle, E, c, g) ? 1
                                                                                             : 0;
    }
  }
  if (logicals.empty())
    return 0; // a first EBR that links on without any logical partition behind it
  if (gap == 0)
    return 0;
  return MoveFirstLogicalBehind(handle, n, gap, first, logicals.front(), g);
}

// A logical partition after logical k (the last one starting before it): a new EBR `gap`
// sectors before it, linked from k's EBR and on to the next one, whose EBR moves out of the
// new partition's way when it lies inside it.
int InsertLogicalAfter(DiskHandle handle, const NewEntry &n, uint64_t gap,
                       const std::vector<Logical> &logicals, const Geometry &g) {
  const uint64_t S = n.start, L = n.length;
  size_t k = 0;
  while (k + 1 < logicals.size() && logicals[k + 1].start < S)
    ++k;
  const Logical &prev = logicals[k];
  if (S < gap || S - gap < prev.start + prev.length)
    return 0;
  EbrContent prevEbr;
  if (!ReadEbr(handle, prev.ebr, g, prevEbr) || !prevEbr.hasPartition)
    return 0;
  EbrContent fresh = WithPartition({}, n);
  if (k + 1 < logicals.size()) {
    const Logical &next = logicals[k + 1];
    if (S + L > next.start)
      return 0;
    fresh.hasLink = true;
    fresh.linkEbr = next.ebr;
    if (S + L > next.ebr) {
      const uint64_t m = std::max(next.start >= gap ? next.start - gap : 0, S + L);
      if (m >= next.start)
        return 0;
      EbrContent nextEbr;
      if (!ReadEbr(handle, next.ebr, g, nextEbr))
        return 0;
      nextEbr.partStart = next.start;
      if (!WriteEbr(handle, m, nextEbr, g))
        return 0;
      fresh.linkEbr = m;
    }
    fresh.linkCount = next.start + next.length - fresh.linkEbr;
  }
  prevEbr.hasLink = true;
  prevEbr.linkEbr = S - gap;
  prevEbr.linkCount = gap + L;
  return WriteEbr(handle, S - gap, fresh, g) && WriteEbr(handle, prev.ebr, prevEbr, g) ? 1 : 0;
}

int InsertMbrEntry(DiskHandle handle, const CopyTaskEntry &task, uint8_t boot, uint64_t gap,
                   int count) {
  Geometry g;
  if (!QueryGeometry(handle, g))
    return 0;
  const NewEntry n{boot, task.TypeCode, task.Start, task.Length};
  const uint64_t S = n.start, L = n.length;
  const uint64_t E = g_ExtendedStart, EL = g_ExtendedLength;
  // The last sector must be addressable in 32 bits; the end one past it need not be.
  if (!Fits32(S) || !Fits32(L) || !Fits32(S + (L ? L - 1 : 0)))
    return 0;
  if (EL == 0 || S <= E || S + L > E + EL)
    return InsertPrimaryEntry(handle, n, g);
  // A logical partition: the EBR that describes it lies `gap` sectors before it (at least one
  // sector, so it never falls on the partition's own first sector), unless the first EBR at
  // the container's start describes it.
  if (IsLink(n.type))
    return 0;
  const std::vector<Logical> logicals = ListLogicals(count, g);
  EbrContent first;
  if (!ReadEbr(handle, E, g, first))
    return 0;
  if (logicals.empty() || S < logicals.front().start)
    return InsertFirstLogical(handle, n, gap, first, logicals, g);
  if (gap == 0)
    return 0;
  return InsertLogicalAfter(handle, n, gap, logicals, g);
}

int DeleteGptEntry(DiskHandle handle, uint64_t start, uint64_t length) {
  GptImage gpt;
  if (length == 0 || !LoadGptImage(handle, gpt))
    return 0;
  const uint32_t n = EntryCount(gpt.header.data());
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t *e = SlotOf(gpt, i);
    if (!IsFreeGptSlot(e) && FirstLba(e) == start && LastLba(e) == start + length - 1) {
      std::memmove(e, e + kGptEntryBytes, static_cast<size_t>(n - 1 - i) * kGptEntryBytes);
      std::memset(SlotOf(gpt, n - 1), 0, kGptEntryBytes);
      return WriteGptImage(handle, gpt) ? 1 : 0;
    }
  }
  // Nothing to remove: the table is left as it is, and the caller learns it.
  return 0;
}

int DeleteMbrEntry(DiskHandle handle, int index, int count) {
  Geometry g;
  if (!QueryGeometry(handle, g))
    return 0;
  const RawPartitionEntry &entry = g_RawPartitionTable[index];
  const uint64_t table = entry.Position / g.sectorSize;
  if (table == 0) {
    SectorBuffer sector0{};
    if (!ReadSectorsAt(handle, 0, 1, g.sectorSize, sector0.data()))
      return 0;
    const uint32_t at = static_cast<uint32_t>(entry.Position % g.sectorSize);
    if (at < kEntryOffset || at > kEntryOffset + 48 || (at - kEntryOffset) % 16 != 0)
      return 0;
    std::memmove(sector0.data() + at, sector0.data() + at + 16, kEntryOffset + 64 - at - 16);
    std::memset(sector0.data() + kEntryOffset + 48, 0, 16);
    return WriteSectorsAt(handle, 0, 1, g.sectorSize, sector0.data()) ? 1 : 0;
  }
  const bool hasNext = index + 1 < count && g_RawPartitionTable[index + 1].Position != 0;
  const bool prevInSector0 =
      index == 0 || g_RawPartitionTable[index - 1].Position / g.sectorSize == 0;
  EbrContent own;
  if (!ReadEbr(handle, table, g, own))
    return 0;
  if (!hasNext && prevInSector0) {
    EbrContent empty;
    return WriteEbr(handle, g_ExtendedStart, empty, g) ? 1 : 0;
  }
  if (!hasNext) {
    const uint64_t prevTable = g_RawPartitionTable[index - 1].Position / g.sectorSize;
    EbrContent prev;
    if (!ReadEbr(handle, prevTable, g, prev))
      return 0;
    prev.hasLink = false;
    return WriteEbr(handle, prevTable, prev, g) ? 1 : 0;
  }
  const RawPartitionEntry &next = g_RawPartitionTable[index + 1];
  const uint64_t nextTable = next.Position / g.sectorSize;
  EbrContent nextEbr;
  if (!ReadEbr(handle, nextTable, g, nextEbr) || !nextEbr.hasPartition)
    return 0;
  if (prevInSector0) {
    // The first of several: the next logical partition's entry moves into this (the first)
    // EBR, so every reader still finds a partition entry at the chain's head.
    return WriteEbr(handle, table, nextEbr, g) ? 1 : 0;
  }
  const uint64_t prevTable = g_RawPartitionTable[index - 1].Position / g.sectorSize;
  EbrContent prev;
  if (!ReadEbr(handle, prevTable, g, prev) || !prev.hasLink || !own.hasLink)
    return 0;
  prev.linkEbr = own.linkEbr;
  prev.linkCount = own.linkCount;
  return WriteEbr(handle, prevTable, prev, g) ? 1 : 0;
}

// The count of the last load, kept so that the helpers above know where the table ends.
int g_RawPartitionCount = 0;

} // namespace

void EncodeChs(uint64_t x, uint32_t sectorsPerTrack, uint32_t heads, uint8_t out[3]) {
  const uint64_t perCylinder = static_cast<uint64_t>(sectorsPerTrack) * heads;
  const uint64_t c = perCylinder ? x / perCylinder : 0;
  if (sectorsPerTrack == 0 || heads == 0 || c >= 1024) {
    out[0] = static_cast<uint8_t>(heads ? heads - 1 : 0);
    out[1] = static_cast<uint8_t>(sectorsPerTrack | 0xC0);
    out[2] = 0xFF;
    return;
  }
  out[0] = static_cast<uint8_t>((x / sectorsPerTrack) % heads);
  out[1] = static_cast<uint8_t>(((x % sectorsPerTrack) + 1) | ((c >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(c & 0xFF);
}

uint8_t *FindMbrSlot(uint8_t *sector, int slotClass) {
  for (int i = 0; i < 4; ++i) {
    uint8_t *e = sector + kEntryOffset + 16 * i;
    int cls = e[4] == 0 ? 0 : IsLink(e[4]) ? 1 : 2;
    if (cls == slotClass)
      return e;
  }
  return nullptr;
}

bool IsGptHeaderUsable(const uint8_t *header) {
  const uint32_t size = HeaderSize(header);
  return size >= 92 && size <= kGptHeaderBytes && EntrySize(header) == kGptEntryBytes &&
         EntryCount(header) <= kGptMaxEntries;
}

bool IsGptHeaderCrcValid(const uint8_t *header) {
  return IsGptHeaderUsable(header) &&
         plat::gpt_header_sealed({header, kGptHeaderBytes}, plat::GptSignature::kUnchecked);
}

int CheckPrimaryGptEntries(DiskHandle handle, const uint8_t *header) {
  return CheckEntries(handle, header, false);
}

int CheckBackupGptEntries(DiskHandle handle, const uint8_t *header) {
  return CheckEntries(handle, header, true);
}

SectorSource HandleSectorSource(DiskHandle handle) {
  SectorSource source;
  source.sectorSize = SectorSize(handle);
  source.read = SourceOnHandle(handle, source.sectorSize).read;
  return source;
}

SectorSource MemorySectorSource(const uint8_t *image, size_t size, uint32_t sectorSize) {
  SectorSource source;
  source.sectorSize = sectorSize;
  source.read = [image, size](uint64_t offset, uint32_t bytes, uint8_t *out) {
    if (image == nullptr || offset > size || bytes > size - offset)
      return false;
    std::memcpy(out, image + offset, bytes);
    return true;
  };
  return source;
}

int ReadGptHeader(DiskHandle handle, uint8_t *header, uint8_t *entries) {
  return ReadGptHeaderFrom(HandleSectorSource(handle), header, entries);
}

int ReadGptHeaderFrom(const SectorSource &source, uint8_t *header, uint8_t *entries) {
  if (!UsableSectorSize(source.sectorSize) || header == nullptr || entries == nullptr)
    return 0;
  SectorBuffer sector{};
  std::array<uint8_t, kGptHeaderBytes> primary{};
  if (ReadSectorsAt(source, 1, 1, sector.data())) {
    std::memcpy(primary.data(), sector.data(), kGptHeaderBytes);
    if (IsGptHeaderCrcValid(primary.data()) &&
        ReadCheckedArray(source, primary.data(), false, entries)) {
      std::memcpy(header, primary.data(), kGptHeaderBytes);
      plat::put_le32(header + 16, 0);
      return 1;
    }
  }
  // The backup header lies where the primary's alternate-LBA field says, even when the
  // primary's own CRC is wrong; an unreadable primary leaves nothing to find it by, and sector
  // 0 holds the MBR, never a backup.
  std::array<uint8_t, kGptHeaderBytes> backup{};
  if (IsZero(primary.data(), kGptHeaderBytes) || AlternateLba(primary.data()) == 0 ||
      !ReadSectorsAt(source, AlternateLba(primary.data()), 1, sector.data())) {
    std::memset(entries, 0, kGptArrayBytes);
    return 0;
  }
  std::memcpy(backup.data(), sector.data(), kGptHeaderBytes);
  if (!IsGptHeaderCrcValid(backup.data()) ||
      !ReadCheckedArray(source, backup.data(), true, entries)) {
    std::memset(entries, 0, kGptArrayBytes);
    return 0;
  }
  std::memcpy(header, backup.data(), kGptHeaderBytes);
  plat::put_le32(header + 16, 0);
  return 1;
}

int LoadDiskPartitionTable(DiskHandle handle) {
  uint32_t size = 0;
  if (!GetDiskGeometry(handle, nullptr, nullptr, nullptr, &size, nullptr))
    return 0;
  return LoadPartitionTable(SourceOnHandle(handle, size));
}

int LoadPartitionTable(const SectorSource &source) {
  const uint32_t size = source.sectorSize;
  if (!UsableSectorSize(size) || !source.read)
    return 0;
  std::memset(g_RawPartitionTable, 0, sizeof g_RawPartitionTable);
  g_ExtendedStart = 0;
  g_ExtendedLength = 0;
  g_RawPartitionCount = 0;
  int count = 0;
  uint64_t table = 0, base = 0;
  std::set<uint64_t> visited;
  SectorBuffer sector{};
  while (count < kRawPartitionEntries && visited.insert(table).second) {
    if (!ReadSectorsAt(source, table, 1, sector.data()) || !HasBootSignature(sector.data()))
      break;
    if (table == 0 && sector[kEntryOffset + 4] == 0xEE) {
      // A protective MBR: the GPT lists the partitions.
      std::array<uint8_t, kGptHeaderBytes> header{};
      ArrayBuffer entries{};
      if (!ReadGptHeaderFrom(source, header.data(), entries.data()))
        break;
      g_RawPartitionTable[0].IsGpt = 1;
      const uint64_t primaryLba = std::min(MyLba(header.data()), AlternateLba(header.data()));
      SectorBuffer boot{};
      for (uint32_t i = 0; i < EntryCount(header.data()) && count < kRawPartitionEntries; ++i) {
        const uint8_t *e = entries.data() + static_cast<size_t>(i) * kGptEntryBytes;
        const uint64_t first = FirstLba(e), last = LastLba(e);
        if (first == 0 || last == 0 || last < first)
          continue;
        uint8_t code = 0;
        if (GuidEquals(e, kGuidMsReserved) || GuidEquals(e, kGuidEfiSystem) ||
            GuidEquals(e, kGuidRecovery)) {
          code = kRawTypeSystem;
        } else if (GuidEquals(e, kGuidLdmMetadata) || GuidEquals(e, kGuidLdmData)) {
          code = kRawTypeLdm;
        }
        if (!ReadSectorsAt(source, first, 1, boot.data())) {
          g_RawPartitionCount = count;
          return -1;
        }
        if (code == 0) {
          if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0 ||
              std::memcmp(boot.data() + 3, "EXFAT   ", 8) == 0)
            code = 0x07;
          else if (std::memcmp(boot.data() + 54, "FAT12   ", 8) == 0)
            code = 0x01;
          else if (std::memcmp(boot.data() + 54, "FAT16   ", 8) == 0)
            code = 0x06;
          else if (std::memcmp(boot.data() + 82, "FAT32   ", 8) == 0)
            code = 0x0B;
        }
        if (code == 0)
          continue; // not counted
        RawPartitionEntry &r = g_RawPartitionTable[count++];
        r.Length = last - first + 1;
        r.Start = first;
        r.Position = (primaryLba + 1) * size + static_cast<uint64_t>(i) * kGptEntryBytes;
        r.TypeCode = code;
        r.BootFlag = 0;
        std::memcpy(r.UniqueGuid, e + 16, 16);
        r.IsGpt = 1;
      }
      g_RawPartitionCount = count;
      return count;
    }
    bool linked = false;
    uint32_t link = 0;
    for (int i = 0; i < 4 && count < kRawPartitionEntries; ++i) {
      const uint8_t *e = sector.data() + kEntryOffset + 16 * i;
      const uint8_t type = e[4];
      if (type == 0)
        continue;
      const uint64_t position = table * size + kEntryOffset + 16 * i;
      if (IsLink(type)) {
        linked = true;
        link = plat::le32(e + 8);
        if (table != 0)
          continue;
        g_ExtendedStart = plat::le32(e + 8);
        g_ExtendedLength = plat::le32(e + 12);
      }
      RawPartitionEntry &r = g_RawPartitionTable[count++];
      r.Length = plat::le32(e + 12);
      r.Start = static_cast<uint32_t>(table + plat::le32(e + 8)); // MBR fields are 32-bit
      r.Position = position;
      r.TypeCode = type;
      r.BootFlag = e[0];
    }
    if (!linked)
      break;
    if (table == 0) {
      base = link;
      table = link;
    } else {
      table = base + link;
    }
  }
  g_RawPartitionCount = count;
  return count;
}

RawPartitionEntry *FindPartitionEntryByStart(DiskHandle handle, uint64_t start) {
  int count = LoadDiskPartitionTable(handle);
  for (int i = 0; i < count; ++i)
    if (g_RawPartitionTable[i].Start == start)
      return &g_RawPartitionTable[i];
  return nullptr;
}

int InsertPartitionToTable(DiskHandle handle, const CopyTaskEntry *task, const LogicDRIVE *source,
                           const LogicDRIVE *target, uint8_t bootFlag, uint64_t gap) {
  if (task == nullptr || task->Length == 0 ||
      task->Start > std::numeric_limits<uint64_t>::max() - task->Length)
    return 0;
  if (FindPartitionEntryByStart(handle, task->Start) != nullptr)
    return 0;
  const int count = g_RawPartitionCount;
  const bool gpt = g_RawPartitionTable[0].IsGpt != 0;
  const uint32_t size = SectorSize(handle);
  if (!UsableSectorSize(size))
    return 0;
  const uint64_t first = task->Start, last = task->Start + task->Length - 1;

  // Everything is checked before the first write.
  GptImage gpt_image;
  std::array<uint8_t, kGptEntryBytes> entry{};
  if (gpt) {
    if (!LoadGptImage(handle, gpt_image) || !GptRangeFree(gpt_image, first, last))
      return 0;
    if (!BuildGptEntry(*task, source, target, gpt_image, entry.data()))
      return 0;
    GptImage trial = gpt_image;
    if (!PlaceGptEntry(trial, entry.data()))
      return 0; // the entry array is full
  } else {
    if (first == 0 || (handle != nullptr && last >= handle->size() / size))
      return 0;
    const bool logical = g_ExtendedLength != 0 && first > g_ExtendedStart &&
                         last < g_ExtendedStart + g_ExtendedLength;
    // A logical partition's EBR lies before it and must be free too.
    const uint64_t guard = logical && gap <= first ? first - gap : first;
    if (!logical) {
      SectorBuffer sector0{};
      if (!ReadSectorsAt(handle, 0, 1, size, sector0.data()) ||
          FindMbrSlot(sector0.data(), 0) == nullptr)
        return 0; // four primary entries in use
    }
    for (int i = 0; i < count; ++i) {
      const RawPartitionEntry &r = g_RawPartitionTable[i];
      if (r.Length == 0)
        continue;
      if (IsLink(r.TypeCode) && logical)
        continue; // inside the container is the point
      if (Overlaps(guard, last, r.Start, r.Start + r.Length - 1))
        return 0;
    }
  }

  if (task->Operation != kTaskCopy) {
    // Old boot sectors at the start of the new partition must not be found there.
    const uint64_t taskLength = task->Length; // packed field: read by value
    const uint64_t clear = std::min<uint64_t>(63, taskLength);
    std::vector<uint8_t> zeros(static_cast<size_t>(clear) * size, 0);
    (void)WriteSectorsAt(handle, first, static_cast<uint32_t>(clear), size, zeros.data());
  }

  SectorBuffer sector0{};
  if (!ReadSectorsAt(handle, 0, 1, size, sector0.data()))
    return 0;
  bool dirty = false;
  if (!HasBootSignature(sector0.data())) {
    sector0[kSignatureOffset] = 0x55;
    sector0[kSignatureOffset + 1] = 0xAA;
    dirty = true;
  }
  if (plat::le32(sector0.data() + kDiskSignatureOffset) == 0) {
    plat::Guid guid;
    GenerateGuid(&guid);
    uint32_t data1 = 0;
    std::memcpy(&data1, guid.bytes.data(), 4);
    if (data1 == 0)
      data1 = 1;
    // Stored high byte first.
    for (int i = 0; i < 4; ++i)
      sector0[kDiskSignatureOffset + i] = static_cast<uint8_t>(data1 >> (24 - 8 * i));
    dirty = true;
  }
  if (dirty)
    (void)WriteSectorsAt(handle, 0, 1, size, sector0.data());

  if (gpt) {
    if (!PlaceGptEntry(gpt_image, entry.data()))
      return 0;
    return WriteGptImage(handle, gpt_image) ? 1 : 0;
  }
  return InsertMbrEntry(handle, *task, bootFlag, gap, count);
}

int RemovePartitionFromTable(DiskHandle handle, uint64_t start, uint64_t length) {
  RawPartitionEntry *entry = FindPartitionEntryByStart(handle, start);
  const bool gpt = g_RawPartitionTable[0].IsGpt != 0;
  if (entry == nullptr)
    // A GPT partition the table does not count (no recognised file system) is still removed
    // by its entry.
    return gpt ? DeleteGptEntry(handle, start, length) : 0;
  if (entry->IsGpt)
    return DeleteGptEntry(handle, start, length);
  return DeleteMbrEntry(handle, static_cast<int>(entry - g_RawPartitionTable), g_RawPartitionCount);
}
