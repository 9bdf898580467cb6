// The seven-pass builder of the disk and drive tables from raw sectors.
#include "duplora/diskmodel/legacy_drive_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/boot_sector_queries.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "duplora/diskmodel/volume_probes.h"
#include "libs/volumelib/volume_utils.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "platform/storage.h"

// BuildDriveTablesLegacy points this at its own buffer while the passes run and resets it before
// that buffer is freed.
uint8_t *g_LegacySectorBuffer = nullptr;
// Largest read in sectors. ScanDisksLegacy replaces the 48 with what the first disk accepts, and
// CountFatEntries reads a FAT in pieces of this size.
uint16_t g_LegacySectorsPerRead = 48;
// The placeholder letter handed out last; NextLetter raises it before use, so it starts one below
// the first letter to give.
uint8_t g_LegacyLetterCounter = 0;
int g_LegacyDiskCount = 0;

namespace {

constexpr uint32_t kUnit = 512;
constexpr uint32_t kMaxSector = 4096;
constexpr uint64_t kSmallDiskMiB = 180;
constexpr uint64_t kMinEntrySectors = 64;
// Counted in sectors, 8 MiB at 512 bytes each. Pass 7 makes no gap record between two partitions
// that are this close or closer.
constexpr uint64_t kGapThreshold = 16384;
constexpr uint8_t kNoLetter = 0;
// Values outside 'A' to 'Z' steer pass 2: 0xFF marks a record that stands for the next link of an
// extended chain, 0xFE asks for the next placeholder letter, and 1 marks a logical drive without a
// FAT type. Pass 4 clears them along with the placeholders.
constexpr uint8_t kLinkLetter = 0xFF;
constexpr uint8_t kPendingLetter = 0xFE;
constexpr uint8_t kOtherLogicalLetter = 1;
constexpr int kNoteWaitMs = 300;
constexpr size_t kMountedDataBytes = 400;
// Kinds this builder gives: a volume filling an unpartitioned disk; a kind a FAT record without
// a boot signature keeps.
constexpr int32_t kKindWholeDisk = 13;
constexpr int32_t kKindKeptWithoutSignature = 12;

LogicDRIVE *Table() { return g_LogicDriveTable; }

uint8_t NextLetter() { return ++g_LegacyLetterCounter; }

// The placeholder letter of a FAT partition found in sector 0: 'A' + disk number.
uint8_t DiskLetter(uint8_t diskByte) { return static_cast<uint8_t>(diskByte - 63); }

// A disk without a record, or with a size outside 512 to 4096, is taken as 512. The answer
// therefore fits the kMaxSector stack buffers that the passes read into.
uint32_t SectorSizeOf(uint8_t diskByte) {
  const int at = FindDiskRecordIndex(diskByte);
  uint32_t size = kUnit;
  if (at >= 0)
    size = g_LogicDiskTable[at].BytesPerSector;
  return size >= kUnit && size <= kMaxSector ? size : kUnit;
}

bool ReadOne(uint8_t diskByte, uint64_t sector, uint8_t *buffer, uint32_t size) {
  return ReadSectors(diskByte, sector, 1, buffer, static_cast<uint16_t>(size)) != 0;
}

bool IsFatType(uint8_t type) {
  switch (type) {
  case 0x01:
  case 0x04:
  case 0x06:
  case 0x0B:
  case 0x0C:
  case 0x0E:
    return true;
  default:
    return false;
  }
}

// A nonzero unique GUID marks a record that came from a GPT. Pass 2 skips such records and pass 4
// matches them by that GUID.
bool HasGuid(const LogicDRIVE &r) {
  static const uint8_t zero[16] = {};
  return std::memcmp(r.UniqueGuid, zero, sizeof zero) != 0;
}

bool IsUnlettered(const LogicDRIVE &r) {
  return r.DriveLetter == kNoLetter || r.DriveLetter == kLinkLetter;
}

// Appends a record after the table's records; FALSE when the table is full.
bool Append(const LogicDRIVE &record) {
  const int n = CountDriveRecords();
  if (n >= kMaxLogicDrives)
    return false;
  Table()[n] = record;
  return true;
}

LogicDRIVE Blank(uint8_t diskByte) {
  LogicDRIVE r{};
  r.DiskByte = diskByte;
  return r;
}

// An MBR entry of a table sector.
struct TableEntry {
  uint8_t boot, type;
  uint32_t start, count;
};
TableEntry EntryOf(const uint8_t *sector, int index) {
  // For index 1 the entry starts at byte 462, with its type at 466, its start sector at 470 and
  // its sector count at 474.
  const uint8_t *e = sector + 446 + 16 * index;
  return {e[0], e[4], plat::le32(e + 8), plat::le32(e + 12)};
}

// The type byte of a volume found in sector 0 itself; 0 when sector 0 is no boot sector.
uint8_t SuperfloppyType(const uint8_t *sector) {
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0 || std::memcmp(sector + 3, "EXFAT   ", 8) == 0)
    return 0x07;
  if (std::memcmp(sector + 54, "FAT12   ", 8) == 0)
    return 0x01;
  if (std::memcmp(sector + 54, "FAT16   ", 8) == 0)
    return 0x06;
  if (std::memcmp(sector + 82, "FAT32   ", 8) == 0)
    return 0x0C;
  return 0;
}

bool CanOpenVolume(char letter) {
  return plat::storage::Volume::open(letter, plat::storage::OpenOptions{.write = true}).ok();
}

// The usual start of a first partition: sector 2048 from Windows 6.0 on, sector 63 before. Passes
// 6 and 7 begin free space there, so that the start of the disk stays out of it.
uint64_t GapOffset() { return IsWindowsVersionOrLater(6, 0, 0) ? 2048 : 63; }

// The code the boot-sector helpers take for a FAT record's FileSystem.
int FatCodeOf(const LogicDRIVE &r) {
  if (r.FileSystem == kFsFat32)
    return kFsFat32;
  if (r.FileSystem == kFsFat12)
    return kFsFat12;
  // Everything else counts as FAT16, including the code 3 that pass 3 gives to types 0x04 and
  // 0x14.
  return kFsFat16;
}

// Counts the entries of one FAT read from its first sector on: used and bad ones. False when
// the FAT cannot be read.
bool CountFatEntries(const LogicDRIVE &r, const uint8_t *bpb, int code, uint64_t *used,
                     uint64_t *bad) {
  // *used and *bad are added to, not set, so the caller must start them at zero.
  const uint64_t reserved = GetBpbReservedSectors(bpb, code);
  const uint64_t fatStart = r.StartSector + reserved;
  const uint64_t fatSectors = GetBpbSectorsPerFat(bpb, code);
  const uint64_t entries = GetBpbFatEntryCount(bpb, code);
  // A damaged BPB may claim a FAT of up to 2^32 sectors: one that does not lie inside its
  // partition is not read (nor its buffer allocated), as if it could not be read.
  if (reserved + fatSectors > r.SectorCount)
    return false;
  // The lower bound of 1 keeps the read loop below moving forward even if the global were 0.
  const uint32_t chunk = std::max<uint32_t>(1, std::min<uint32_t>(g_LegacySectorsPerRead, 512));
  std::vector<uint8_t> fat;
  try {
    fat.resize(static_cast<size_t>(fatSectors) * kUnit);
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint64_t done = 0; done < fatSectors; done += chunk) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, fatSectors - done));
    if (!ReadSectors(r.DiskByte, fatStart + done, n, fat.data() + done * kUnit, kUnit))
      return false;
  }
  const uint64_t width = code == kFsFat32 ? 32 : code == kFsFat12 ? 12 : 16;
  // The number of entries the buffer can hold: one sector gives 256 entries for FAT16 and 341 for
  // FAT12. Taking the smaller of this and the BPB's count keeps the loop inside the buffer; a BPB
  // count of 0 means the whole FAT is counted.
  const uint64_t inFat = fat.size() * 8 / width;
  const uint64_t last = entries != 0 ? std::min(entries, inFat) : inFat;
  // Entries 0 and 1 are reserved and describe no cluster, so counting starts at 2.
  for (uint64_t i = 2; i < last; ++i) {
    uint32_t v = 0;
    uint32_t badValue = 0;
    if (width == 32) {
      v = plat::le32(fat.data() + i * 4) & 0x0FFFFFFF;
      badValue = 0x0FFFFFF7;
    } else if (width == 16) {
      v = plat::le16(fat.data() + i * 2);
      badValue = 0xFFF7;
    } else {
      // Two FAT12 entries share three bytes. Entry 2 is the low 12 bits of the pair at byte 3, and
      // entry 3 the high 12 bits of the pair at byte 4.
      const uint32_t pair = plat::le16(fat.data() + i * 3 / 2);
      v = (i & 1) ? pair >> 4 : pair & 0xFFF;
      badValue = 0xFF7;
    }
    if (v == 0)
      continue;
    // Links and end-of-chain marks alike count as used; only the one bad-cluster value is kept
    // apart.
    if (v == badValue)
      ++*bad;
    else
      ++*used;
  }
  return true;
}

} // namespace

// ---- Table helpers ----------------------------------------------------------------------------

int CountDriveRecords() {
  // The table has no stored length: the first record with DiskByte 0 ends it. Records must
  // therefore stay contiguous, and inserting and removing shift the rest to keep them so.
  int n = 0;
  while (n < kMaxLogicDrives && Table()[n].DiskByte != 0)
    ++n;
  return n;
}

int CountUsedDriveRecords() {
  // Differs from CountDriveRecords in that a record with a partition type but no disk byte still
  // counts as occupied, so AddBlankDiskRecords does not overwrite it.
  int n = 0;
  while (n < kMaxLogicDrives && (Table()[n].DiskByte != 0 || Table()[n].PartitionType != 0))
    ++n;
  return n;
}

int InsertBlankDriveRecord(int index) {
  // With 3 records and index 1, records 1 and 2 move to 2 and 3. Only the GUID of the slot is
  // cleared: its other fields still copy the record that was there, and WalkExtendedChainsLegacy
  // builds on that copy. A full table or an index past the end answers 0 and changes nothing.
  const int n = CountDriveRecords();
  if (index < 0 || index > n || n >= kMaxLogicDrives)
    return 0;
  std::memmove(&Table()[index + 1], &Table()[index], sizeof(LogicDRIVE) * (n - index));
  std::memset(Table()[index].UniqueGuid, 0, sizeof Table()[index].UniqueGuid);
  return 1;
}

int RemoveDriveRecord(int index) {
  if (index < 0 || index >= kMaxLogicDrives)
    return 0;
  // All slots behind the index move down, not just the used ones, and the last is zeroed, so the
  // table stays contiguous and keeps its end mark.
  std::memmove(&Table()[index], &Table()[index + 1],
               sizeof(LogicDRIVE) * (kMaxLogicDrives - index - 1));
  std::memset(&Table()[kMaxLogicDrives - 1], 0, sizeof(LogicDRIVE));
  return 1;
}

int FindDiskRecordIndex(uint8_t diskByte) {
  if (diskByte == 0)
    return -1;
  for (int i = 0; i < kMaxLogicDisks; ++i)
    if (g_LogicDiskTable[i].DiskByte == diskByte)
      return i;
  return -1;
}

// ---- Pass 1: disks ---------------------------------------------------------------------------

int ReadDiskLayoutLegacy(uint8_t diskByte) {
  // Answers 1 when the disk has no record or sector 0 cannot be read, and 0 otherwise, even if no
  // partition was found.
  const int at = FindDiskRecordIndex(diskByte);
  if (at < 0)
    return 1;
  const LogicDISK &disk = g_LogicDiskTable[at];
  const uint32_t size = SectorSizeOf(diskByte);
  uint8_t sector[kMaxSector] = {};
  if (!ReadOne(diskByte, 0, sector, size))
    return 1;
  // Tested before the MBR, because a volume boot sector ends in the same 55 AA signature as a
  // partition table and its code bytes could be taken for entries.
  if (const uint8_t type = SuperfloppyType(sector); type != 0) {
    LogicDRIVE r = Blank(diskByte);
    r.StartSector = 0;
    r.SectorCount = disk.TotalSectors;
    r.Kind = kKindWholeDisk;
    r.PartitionType = type;
    r.DriveLetter = DiskLetter(diskByte);
    Append(r);
    return 0;
  }
  if (!IsPlausibleMbr(sector))
    return 0;
  // Must come before the loop over the four entries, or the protective 0xEE entry would be listed
  // as a partition of its own.
  if (IsProtectiveMbrDisk(diskByte - 0x80)) {
    int count = 0;
    if (!GetGptPartitionInfo(static_cast<uint8_t>(diskByte - 0x80), Table(), CountDriveRecords(),
                             &count)) {
      char text[256];
      std::snprintf(text, sizeof text, kLegacyGptFailedText, diskByte - 0x80);
      plat::message(text, kAppTitle, plat::Icon::None);
    }
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    const TableEntry e = EntryOf(sector, i);
    if (e.type == 0 || e.start == 0 || e.count < kMinEntrySectors)
      continue;
    LogicDRIVE r = Blank(diskByte);
    r.BootFlag = e.boot;
    r.PartitionType = e.type;
    r.StartSector = e.start;
    r.SectorCount = e.count;
    r.Kind = kDriveMbr;
    // An extended container is no FAT type and so stays without a letter, which is how pass 2
    // recognises it.
    r.DriveLetter = IsFatType(e.type) ? DiskLetter(diskByte) : kNoLetter;
    if (!Append(r))
      break;
  }
  return 0;
}

int ScanDisksLegacy() {
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  g_LegacyDiskCount = 0;
  // Placeholders of logical drives follow those of the disks ('A' + disk number); pass 4 replaces
  // them all.
  g_LegacyLetterCounter = static_cast<uint8_t>('A' + kMaxLogicDisks - 1);
  // The read size: the first count of sectors the first disk refuses, less one.
  std::vector<uint8_t> probe(64 * kUnit);
  // The value that stands when all sizes up to 64 succeed. If 49 is the first count refused the
  // result is 48, and the lowest possible result is 29.
  g_LegacySectorsPerRead = 64;
  for (uint32_t n = 30; n <= 64; ++n)
    if (!ReadSectors(0x80, 0, n, probe.data(), kUnit)) {
      g_LegacySectorsPerRead = static_cast<uint16_t>(n - 1);
      break;
    }
  // No BIOS unit of a removable letter is known here: every disk byte up to 0xBF is probed.
  const bool extended = IsWindowsVersionOrLater(5, 1, 0) != 0;
  for (int i = 0; i < kMaxLogicDisks; ++i) {
    const auto diskByte = static_cast<uint8_t>(0x80 + i);
    uint32_t heads = 0, sectorsPerTrack = 0, bytesPerSector = 0;
    uint64_t cylinders = 0, total = 0;
    const int known = extended ? GetDiskGeometryByByteEx(diskByte, &heads, &sectorsPerTrack,
                                                         &cylinders, &bytesPerSector, &total)
                               : GetDiskGeometryByByte(diskByte, &heads, &sectorsPerTrack,
                                                       &cylinders, &bytesPerSector, &total);
    LogicDISK &disk = g_LogicDiskTable[i];
    std::memset(&disk, 0, sizeof disk);
    // The product counts 512-byte sectors and 2048 of them make 1 MiB. With 255 heads and 63
    // sectors per track, 23 cylinders give 180 and are skipped, while 24 give 188 and are kept. A
    // skipped disk leaves a zeroed record, which the later passes ignore.
    if (!known || cylinders * heads * sectorsPerTrack / 2048 <= kSmallDiskMiB)
      continue;
    disk.DiskByte = diskByte;
    disk.Cylinders = static_cast<uint32_t>(cylinders);
    disk.TracksPerCylinder = heads;
    disk.SectorsPerTrack = sectorsPerTrack;
    disk.TotalSectors = total;
    disk.BytesPerSector = bytesPerSector;
    uint8_t sector[kMaxSector] = {};
    // SectorSizeOf looks the size up in the record being filled, so DiskByte and BytesPerSector
    // must already be set. After a failed read Sector0 stays zero.
    if (ReadOne(diskByte, 0, sector, SectorSizeOf(diskByte)))
      std::memcpy(disk.Sector0, sector, sizeof disk.Sector0);
    ++g_LegacyDiskCount;
    if (g_NoCheckDetail == 0)
      ReadDiskLayoutLegacy(diskByte);
  }
  return 0;
}

// ---- Pass 2: extended chains -----------------------------------------------------------------

int WalkExtendedChainsLegacy() {
  uint64_t chainBase = 0;
  // The bound is counted afresh on each turn because the body inserts and removes records. A link
  // record is placed right behind the current one, so the next turn reads its table sector, and a
  // chain unrolls one link per turn.
  for (int i = 0; i < CountDriveRecords(); ++i) {
    LogicDRIVE *r = &Table()[i];
    if (HasGuid(*r))
      continue;
    if (r->DriveLetter == kPendingLetter)
      r->DriveLetter = NextLetter();
    const int kind = GetMbrTypeClass(r->PartitionType);
    const bool expand =
        (IsUnlettered(*r) && (kind == 1 || kind == 2) && r->PartitionType < 16) || r->IsLogical;
    if (!expand)
      continue;
    const uint8_t diskByte = r->DiskByte;
    const uint64_t ebr = r->StartSector;
    uint8_t sector[kMaxSector] = {};
    // A table sector that cannot be read or has no signature ends the whole pass, and the records
    // behind it stay as they are.
    if (!ReadOne(diskByte, ebr, sector, SectorSizeOf(diskByte)))
      return 1;
    if (!HasBootSignature(sector))
      return 2;
    if (r->DriveLetter == kNoLetter) {
      // A container of sector 0: it stays, and its copy becomes the first logical drive.
      if (!InsertBlankDriveRecord(i))
        return 0;
      // Links are relative to the first container, while a volume's start is relative to its own
      // table sector. With the container at 1000000, a link start of 500000 leads to the table
      // sector 1500000, and a volume start of 63 there gives 1500063.
      chainBase = ebr;
      ++i;
      r = &Table()[i];
    }
    const TableEntry first = EntryOf(sector, 0);
    // The link is normally the second entry; a first entry of type 5 is itself the link, and the
    // sector then describes no volume.
    const TableEntry link = first.type == 5 ? first : EntryOf(sector, 1);
    if (first.type == 0 || first.type == 5) {
      // No volume here, so the record goes. Stepping back makes i + 1 the freed position, where
      // the link record is put and visited next.
      RemoveDriveRecord(i);
      --i;
    } else {
      r->StartSector = ebr + first.start;
      r->SectorCount = first.count;
      r->PartitionType = first.type;
      r->BootFlag = first.boot;
      r->EbrSector = ebr;
      r->Kind = kDriveMbr;
      r->IsLogical = 1;
      r->DriveLetter =
          (IsFatType(first.type) || first.type == 0x0F) ? NextLetter() : kOtherLogicalLetter;
    }
    if (!HasSecondTableEntry(sector) && first.type != 5)
      continue;
    // A zero start would lead back to the chain's first table sector and the walk would not end.
    if (link.start == 0)
      continue;
    const int at = i + 1;
    LogicDRIVE next = Blank(diskByte);
    next.DriveLetter = kLinkLetter;
    next.BootFlag = link.boot;
    next.PartitionType = link.type;
    next.StartSector = chainBase + link.start;
    next.SectorCount = link.count;
    next.Kind = kDriveMbr;
    // The index is clamped so that the reference stays inside the table when i was the last slot.
    // Records already at the position are shifted up, and a full table ends the pass.
    const LogicDRIVE &occupant = Table()[at < kMaxLogicDrives ? at : kMaxLogicDrives - 1];
    if (at >= kMaxLogicDrives ||
        ((occupant.DiskByte != 0 || occupant.PartitionType != 0) && !InsertBlankDriveRecord(at)))
      return 0;
    Table()[at] = next;
  }
  return 0;
}

// ---- Pass 3: file-system codes ---------------------------------------------------------------

int AssignFileSystemCodesLegacy() {
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    LogicDRIVE &r = Table()[i];
    if (r.DiskByte == 0)
      continue;
    uint8_t sector[kMaxSector] = {};
    if (!ReadOne(r.DiskByte, r.StartSector, sector, SectorSizeOf(r.DiskByte)))
      return 1;
    // Where the partition type alone does not settle the file system, as with 0x06 or 0x07, this
    // code from the boot sector decides; a negative answer becomes kDriveUnknownFs.
    int bootCode = GetFileSystemCodeFromBootSector(sector);
    if (bootCode < 0)
      bootCode = kDriveUnknownFs;
    const int before = r.FileSystem;
    switch (r.PartitionType) {
    case 0x01:
    case 0x11:
      r.FileSystem = kFsFat12;
      break;
    case 0x04:
    case 0x14:
      r.FileSystem = 3;
      break;
    case 0x0B:
    case 0x0C:
    case 0x1B:
    case 0x1C:
      r.FileSystem = kFsFat32;
      break;
    case 0x06:
    case 0x07:
    case 0x0E:
    case 0x16:
    case 0x1E:
      r.FileSystem = bootCode;
      break;
    default:
      r.FileSystem = kFsNtfs;
      break;
    }
    // Tests the value FileSystem held before the switch, so a record already marked ReFS, or
    // marked NTFS under a FAT32 type, becomes type 0x07 with the boot sector's code.
    if (before == kFsRefs ||
        ((r.PartitionType == 0x0B || r.PartitionType == 0x0C) && before == kFsNtfs)) {
      r.PartitionType = 0x07;
      r.FileSystem = bootCode;
    }
  }
  return 0;
}

// ---- Pass 4: drive letters -------------------------------------------------------------------

int AssignLettersFromMountedDevices() {
  auto key =
      plat::registry::Key::open(plat::registry::Root::LocalMachine, "SYSTEM\\MountedDevices");
  if (!key)
    return 1;
  // Removes the placeholders and pass 2's marker values. It runs after the key has opened, so
  // without the key the placeholders remain.
  for (LogicDRIVE &r : g_LogicDriveTable)
    r.DriveLetter = kNoLetter;
  auto values = key->values();
  if (!values)
    return 1;
  for (const auto &v : *values) {
    // The prefix takes 12 characters, which puts the letter at index 12 and the colon at 13.
    if (v.name.size() != 14 || v.name.compare(0, 12, "\\DosDevices\\") != 0 || v.name[13] != ':')
      continue;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(v.name[12])));
    if (letter < 'B' || letter > 'Z' ||
        plat::letters::drive_type(letter) == plat::letters::DriveType::CdRom)
      continue;
    const std::vector<uint8_t> data(
        v.data.begin(),
        v.data.begin() + static_cast<std::ptrdiff_t>(std::min(v.data.size(), kMountedDataBytes)));
    // Three matches are tried in turn: the partition GUID, then disk signature and start offset,
    // then merely the disk that the letter's volume is on.
    LogicDRIVE *match = nullptr;
    if (data.size() >= 24)
      for (LogicDRIVE &r : g_LogicDriveTable)
        if (r.DiskByte != 0 && HasGuid(r) && std::memcmp(r.UniqueGuid, data.data() + 8, 16) == 0) {
          match = &r;
          break;
        }
    const bool opens = CanOpenVolume(letter);
    // An MBR partition's value holds the disk signature in bytes 0-3 and the byte offset in bytes
    // 4-11: offset 1048576 matches a record starting at sector 2048. The signature is compared
    // with byte 440 of the disk's sector 0.
    if (match == nullptr && data.size() >= 12 && opens) {
      for (LogicDRIVE &r : g_LogicDriveTable) {
        if (r.DiskByte == 0 || r.PartitionType == 0 ||
            r.StartSector * kUnit != plat::le64(data.data() + 4))
          continue;
        uint8_t sector[kUnit] = {};
        if (ReadOne(r.DiskByte, 0, sector, kUnit) &&
            std::memcmp(sector + 440, data.data(), 4) == 0) {
          match = &r;
          break;
        }
      }
    }
    uint32_t disk = 0;
    if (match == nullptr && opens && GetVolumeDiskNumber(letter, &disk))
      for (LogicDRIVE &r : g_LogicDriveTable)
        // A record another value already named keeps its letter.
        if (r.DiskByte == 0x80 + disk && r.PartitionType != 0 && r.DriveLetter == kNoLetter) {
          match = &r;
          break;
        }
    if (match != nullptr)
      match->DriveLetter = static_cast<uint8_t>(letter);
  }
  return 0;
}

// ---- Pass 5: used space ----------------------------------------------------------------------

int MeasureUsedSpaceLegacy() {
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    LogicDRIVE &r = Table()[i];
    if (r.DiskByte == 0 && r.StartSector == 0)
      break;
    if (GetMbrTypeClass(r.PartitionType) == 1) {
      uint8_t boot[kUnit] = {};
      if (!ReadOne(r.DiskByte, r.StartSector, boot, kUnit))
        return 1;
      if (HasBootSignature(boot)) {
        const int code = FatCodeOf(r);
        // The helpers take the BPB without the 11 bytes before it, and the copy is limited to what
        // the record's Bpb field holds.
        const uint32_t copy = std::min<uint32_t>(GetBpbCopyLength(code), sizeof r.Bpb);
        std::memcpy(r.Bpb, boot + 11, copy);
        uint64_t used = 0, bad = 0;
        if (!CountFatEntries(r, r.Bpb, code, &used, &bad))
          return 1;
        const uint64_t cluster = GetBpbSectorsPerCluster(r.Bpb, code);
        // Bad clusters count as occupied. With a first data sector of 600, 8 sectors per cluster,
        // 1000 used and 2 bad clusters, UsedSectors is 600 + 8 * 1002 = 8616 and Reserved168 is
        // 16.
        r.UsedSectors = GetBpbFirstDataSector(r.Bpb, code) + cluster * (used + bad);
        r.Reserved168 = cluster * bad;
      } else if (r.FileSystem != kFsRefs && r.Kind != kKindKeptWithoutSignature) {
        r.Kind = kDriveUnknownFs;
      }
    } else if (r.PartitionType == 0x07) {
      bool measured = false;
      // Needs the real letters of pass 4, because the free space is asked from the system by
      // letter. The comparison of total and free keeps the subtraction from wrapping.
      if (r.DriveLetter >= 'A' && r.DriveLetter <= 'Z') {
        if (auto space = plat::letters::disk_space(static_cast<char>(r.DriveLetter));
            space && space->total_bytes >= space->free_bytes) {
          r.UsedSectors = (space->total_bytes - space->free_bytes) / kUnit;
          measured = true;
        }
      }
      if (!measured && r.FileSystem == kFsExfat) {
        if (DiskHandle disk = OpenPhysicalDrive(r.DiskByte - 0x80)) {
          MainContextScope context;
          uint64_t used = 0;
          uint32_t cluster = 0;
          // The volume library counts 512-byte sectors: on a disk with 4096-byte sectors, start
          // 2048 becomes 16384.
          const uint64_t start = r.StartSector * (SectorSizeOf(r.DiskByte) / kUnit);
          if (exfat_get_used_sectors(disk, start, &used, &cluster))
            r.UsedSectors = used;
          ClosePhysicalDrive(disk);
        }
      }
    }
    r.NewSectorCount = r.SectorCount;
    r.FreeSectors = r.SectorCount > r.UsedSectors ? r.SectorCount - r.UsedSectors : 0;
  }
  return 0;
}

// ---- Pass 6: blank disks ---------------------------------------------------------------------

int AddBlankDiskRecords() {
  // Without such a record, pass 7 would cover a disk that has no partitions with one gap starting
  // at sector 0 instead of at the usual offset.
  const uint64_t start = GapOffset();
  for (const LogicDISK &disk : g_LogicDiskTable) {
    if (disk.DiskByte == 0)
      continue;
    bool has = false;
    for (const LogicDRIVE &r : g_LogicDriveTable)
      has = has || r.DiskByte == disk.DiskByte;
    if (has || disk.TotalSectors <= start)
      continue;
    LogicDRIVE r = Blank(static_cast<uint8_t>(disk.DiskByte));
    r.StartSector = start;
    r.SectorCount = disk.TotalSectors - start;
    r.FileSystem = kFsNtfs;
    const int at = CountUsedDriveRecords();
    if (at >= kMaxLogicDrives)
      break;
    Table()[at] = r;
  }
  return 0;
}

// ---- Pass 7: order and gaps ------------------------------------------------------------------

int SortAndFillGapsLegacy() {
  const uint64_t offset = GapOffset();
  std::vector<LogicDRIVE> rebuilt;
  // `to` is exclusive. An empty or reversed range adds nothing, so callers need not check it, and
  // neither does a list that is already full.
  const auto gap = [&](uint8_t diskByte, uint64_t from, uint64_t to) {
    if (to <= from || rebuilt.size() >= static_cast<size_t>(kMaxLogicDrives))
      return;
    LogicDRIVE g = Blank(diskByte);
    g.StartSector = from;
    g.SectorCount = to - from;
    g.NewSectorCount = g.FreeSectors = g.SectorCount;
    rebuilt.push_back(g);
  };
  for (const LogicDISK &disk : g_LogicDiskTable) {
    if (disk.DiskByte == 0)
      continue;
    const auto diskByte = static_cast<uint8_t>(disk.DiskByte);
    std::vector<LogicDRIVE> records;
    for (const LogicDRIVE &r : g_LogicDriveTable)
      if (r.DiskByte == diskByte)
        records.push_back(r);
    // The sort is stable, so records with the same start keep their table order.
    std::stable_sort(records.begin(), records.end(), [](const LogicDRIVE &a, const LogicDRIVE &b) {
      return a.StartSector < b.StartSector;
    });
    const size_t first = rebuilt.size();
    uint64_t end = 0;       // E: the sector after the previous partition
    uint64_t container = 0; // C: the extended container's last sector, 0 for none
    bool previous = false;
    for (size_t k = 0; k < records.size() && rebuilt.size() < static_cast<size_t>(kMaxLogicDrives);
         ++k) {
      const LogicDRIVE &r = records[k];
      // The record starts inside the previous partition: it is kept, but `end` does not move and
      // no gap is made.
      if (r.StartSector < end) {
        rebuilt.push_back(r);
        continue;
      }
      if (r.StartSector > end + kGapThreshold) {
        // With end at 1000000 and an offset of 2048 the gap starts at 1002047. If the previous
        // partition ended inside a container that closes before this record, the gap stops at the
        // container's end, so it does not straddle the border.
        const uint64_t from = previous ? end - 1 + offset : offset;
        if (previous && end - 1 < container && container < r.StartSector)
          gap(diskByte, from, container + 1);
        else
          gap(diskByte, from, r.StartSector);
      }
      if (rebuilt.size() >= static_cast<size_t>(kMaxLogicDrives))
        break;
      if (IsExtendedDrive(r)) {
        rebuilt.push_back(r);
        // `end` stays where it was, because the logical drives that follow lie inside the
        // container and must not look like overlaps.
        container = r.StartSector + r.SectorCount - 1;
        if (k + 1 < records.size() && records[k + 1].StartSector > end + kGapThreshold) {
          const uint64_t next = records[k + 1].StartSector;
          gap(diskByte, r.StartSector + offset, next <= container ? next : container + 1);
        }
        continue;
      }
      rebuilt.push_back(r);
      end = r.StartSector + r.SectorCount;
      previous = true;
    }
    // Trailing gaps: the container's tail, then the rest of the disk.
    if (disk.TotalSectors >= end + kGapThreshold) {
      // With end 1200000, the container's last sector 1499999 and a disk of 2000000 sectors, the
      // first gap is 1200000 to 1500000 and the second takes the remaining 500000.
      if (container != 0 && end - 1 < container) {
        gap(diskByte, end, container + 1);
        end = container + 1;
      }
      if (disk.TotalSectors >= end + kGapThreshold)
        gap(diskByte, end, disk.TotalSectors);
    }
    // Logical drives and their container's sums.
    for (size_t k = first; k < rebuilt.size(); ++k) {
      LogicDRIVE &c = rebuilt[k];
      if (!IsExtendedDrive(c))
        continue;
      const uint64_t last = c.StartSector + c.SectorCount - 1;
      uint64_t used = 0;
      for (size_t j = first; j < rebuilt.size(); ++j) {
        LogicDRIVE &l = rebuilt[j];
        // Skipping empty records also keeps the last-sector calculation below from wrapping.
        if (j == k || IsExtendedDrive(l) || l.SectorCount == 0)
          continue;
        const uint64_t lEnd = l.StartSector + l.SectorCount - 1;
        if (l.StartSector >= c.StartSector && lEnd <= last) {
          // Gaps inside the container become logical too, but only records with a partition type
          // add to its used sectors.
          l.IsLogical = 1;
          if (l.PartitionType != 0)
            used += l.SectorCount;
        }
      }
      c.UsedSectors = used;
      c.NewSectorCount = c.SectorCount;
      c.FreeSectors = c.SectorCount > used ? c.SectorCount - used : 0;
    }
  }
  // The size checks above hold `rebuilt` to kMaxLogicDrives records, so the copy fits. Records
  // whose disk is not in g_LogicDiskTable are dropped here.
  std::memset(g_LogicDriveTable, 0, sizeof g_LogicDriveTable);
  std::copy(rebuilt.begin(), rebuilt.end(), g_LogicDriveTable);
  return 0;
}

// ---- The entry -------------------------------------------------------------------------------

int RunLegacyDrivePasses() {
  // The order matters: pass 2 finds containers by their missing letter, pass 4 then wipes the
  // letters, pass 5 needs the codes of pass 3 and the letters of pass 4, and pass 7 fixes the
  // final order. The results are ignored, so a pass that stops early does not hold up the next.
  ScanDisksLegacy();
  WalkExtendedChainsLegacy();
  AssignFileSystemCodesLegacy();
  AssignLettersFromMountedDevices();
  MeasureUsedSpaceLegacy();
  AddBlankDiskRecords();
  SortAndFillGapsLegacy();
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    LogicDRIVE &r = Table()[i];
    // Ids are the positions after sorting, so they are set last, and empty slots get one too.
    r.Id = i;
    if (r.DiskByte != 0 && IsBootOnlyDrive(r))
      r.Kind = kDriveBootNotWindows;
  }
  return 1;
}

int BuildDriveTablesLegacy(const LegacyNoteShower &showNote) {
  std::function<void()> takeDown;
  if (showNote)
    takeDown = showNote(kLegacyReadingText);
  plat::sleep_ms(kNoteWaitMs);
  // A failed allocation gives null instead of throwing; the function then answers 0 without
  // touching the tables, and the note is still taken down.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kLegacySectorBufferBytes]);
  int answer = 0;
  if (buffer) {
    g_LegacySectorBuffer = buffer.get();
    // With g_NoCheckDetail set, the disks are listed but no partitions are read, and the drive
    // table stays empty.
    if (g_NoCheckDetail != 0) {
      ScanDisksLegacy();
      answer = 1;
    } else {
      answer = RunLegacyDrivePasses() == 1 ? 1 : 0;
    }
    plat::sleep_ms(kNoteWaitMs);
    g_LegacySectorBuffer = nullptr;
  }
  if (takeDown)
    takeDown();
  return answer;
}
