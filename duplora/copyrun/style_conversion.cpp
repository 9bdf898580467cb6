// The converted partition table of a copy (MBR to GPT, GPT to MBR) and its start-up parts: the
// formatted ESP or boot partition, the boot files and our MBR boot program.
#include "duplora/copyrun/style_conversion.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/copyengine/gpt_table_writer.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyengine/target_table.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/boot_files.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/mbr_boot_code.h"
#include "duplora/copyrun/mounted_devices.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/fat_format.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "platform/volume.h"

namespace {

using plat::le32;
using plat::le64;
using plat::put_le16;
using plat::put_le32;
using plat::put_le64;

// The four 16-byte entries fill bytes 446 to 509, right before the 0x55 0xAA mark at 510 and 511.
// Clearing 64 bytes from here therefore leaves the boot code and the disk signature in front of
// them alone.
constexpr uint32_t kMbrEntryOffset = 446;
// Start and length are 32-bit fields in an MBR entry, so the limit counts sectors, not bytes; with
// 512-byte sectors it is 2 TiB.
constexpr uint64_t kMbrSectorLimit = uint64_t{1} << 32;

// GPT header and entry fields, by byte offset as UEFI lays them out.
constexpr uint32_t kFirstUsableOff = 40;
constexpr uint32_t kArrayLbaOff = 72;
constexpr uint32_t kEntryCountOff = 80;
constexpr uint32_t kEntrySizeOff = 84;
// From here on the offsets count from the start of one partition entry; the three above count from
// the start of the GPT header.
constexpr uint32_t kEntryUniqueOff = 16;
constexpr uint32_t kEntryFirstLbaOff = 32;
constexpr uint32_t kEntryLastLbaOff = 40;
constexpr uint32_t kEntryAttributesOff = 48;
constexpr uint32_t kEntryNameOff = 56;
constexpr uint32_t kEntryNameBytes = 72;

constexpr int kFormatTries = 5;
constexpr uint32_t kEspWaitMs = 5000;

unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Answers the first usable handle among the 50 records, so it is enough that one record carries
// it. Both 0 (a zeroed record) and all ones (EmptyRecord) mean no handle. The handle is borrowed:
// functions here that get it this way do not close it.
DiskHandle ListDisk(const LogicDRIVE *list) {
  if (list == nullptr)
    return nullptr;
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const uint64_t ref = list[i].DiskHandleRef;
    if (ref != 0 && ref != UINT64_MAX)
      return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(ref));
  }
  return nullptr;
}

// Disk byte 0x80 is index 0 of the disk table, so 0x81 reads g_LogicDiskTable[1]. A byte outside
// the table, a stored 0 or a value above 255 gives 255, the usual translated head count, so
// callers always get a usable number.
uint32_t HeadsOf(uint8_t diskByte) {
  if (diskByte < 0x80 || diskByte >= 0x80 + kMaxLogicDisks)
    return 255;
  const uint32_t heads = g_LogicDiskTable[diskByte - 0x80].TracksPerCylinder;
  return heads != 0 && heads <= 255 ? heads : 255;
}

// The same lookup for sectors per track; 63 is the largest value the six-bit CHS sector field can
// hold, and it doubles as the fallback.
uint32_t SectorsPerTrackOf(uint8_t diskByte) {
  if (diskByte < 0x80 || diskByte >= 0x80 + kMaxLogicDisks)
    return 63;
  const uint32_t spt = g_LogicDiskTable[diskByte - 0x80].SectorsPerTrack;
  return spt != 0 && spt <= 63 ? spt : 63;
}

// Records of a list up to the first without a start (at most 50).
int ListLength(const LogicDRIVE *list) {
  int n = 0;
  while (n < kMaxLogicDrives && list[n].StartSector != 0)
    ++n;
  return n;
}

bool IsZeroGuid(const uint8_t *g) {
  return std::all_of(g, g + 16, [](uint8_t b) { return b == 0; });
}

// Either test is enough, so a record that carries just the ESP type GUID is found as well.
bool IsEspRecord(const LogicDRIVE &r) {
  return IsEfiSystemDrive(r) || GuidEquals(r.TypeGuid, kGuidEfiSystem);
}

int FirstEsp(const LogicDRIVE *list) {
  for (int i = 0; i < ListLength(list); ++i)
    if (IsEspRecord(list[i]))
      return i;
  return -1;
}

// The answer is an index into the list, not a table slot; WriteMbrBootCode relies on the two being
// equal.
int FirstActive(const LogicDRIVE *list) {
  for (int i = 0; i < ListLength(list); ++i)
    if (list[i].BootFlag == 0x80)
      return i;
  return -1;
}

// The all-ones handle is one of the two values ListDisk passes over, so an emptied record cannot
// be taken for one with an open disk.
void EmptyRecord(LogicDRIVE &r) {
  std::memset(&r, 0, sizeof r);
  r.DiskHandleRef = UINT64_MAX;
  r.DiskByte = 0xFF;
}

// The buffer is at least kMaxSectorBytes long and cleared first, while just one sector of the
// disk's own size is read into it. WriteSector later takes that same size from the front of the
// buffer.
bool ReadSector(DiskHandle disk, uint64_t sector, std::vector<uint8_t> &out) {
  const uint32_t size = disk->sector_size();
  out.assign(std::max<uint32_t>(size, kMaxSectorBytes), 0);
  return ReadPhysicalDriverSector(disk, sector, 1, out.data(), size) != 0;
}

bool WriteSector(DiskHandle disk, uint64_t sector, const std::vector<uint8_t> &data) {
  return WritePhysicalDriverSector(disk, sector, 1, data.data(), disk->sector_size()) != 0;
}

void PutName(uint8_t *entry, const char *name) {
  std::memset(entry + kEntryNameOff, 0, kEntryNameBytes);
  std::u16string wide = plat::text::utf8_to_utf16(name);
  // 72 bytes hold 36 UTF-16 units; cutting at 35 leaves the last unit at the zero set above, so
  // the name stays terminated.
  wide.resize(std::min<size_t>(wide.size(), kEntryNameBytes / 2 - 1));
  for (size_t i = 0; i < wide.size(); ++i)
    put_le16(entry + kEntryNameOff + 2 * i, static_cast<uint16_t>(wide[i]));
}

const char *EntryName(const uint8_t *typeGuid) {
  if (GuidEquals(typeGuid, kGuidEfiSystem))
    return "EFI system partition";
  if (GuidEquals(typeGuid, kGuidMsReserved))
    return "Microsoft reserved partition";
  return "Basic data partition";
}

// An error shown in a box with its caption, and logged at level 4.
void ErrorBox(const char *text, const char *caption) {
  WriteLog(4, "%s", text);
  plat::message(text, caption, plat::Icon::Error);
}

// Whether the record lies wholly below 2^32 sectors, where an MBR entry can describe it.
bool FitsMbr(const LogicDRIVE &r) {
  // The first test must come first: it keeps the subtraction from wrapping. A start of 4294965248
  // with 2048 sectors ends exactly at 2^32 and fits; 2049 sectors do not.
  return r.StartSector < kMbrSectorLimit && r.SectorCount <= kMbrSectorLimit - r.StartSector;
}

// A Windows installation on the source whose boot the conversion must set up.
bool WindowsToSetUp(const LogicDRIVE *source) {
  // Both halves count: a Windows on the source, and g_WindowsFound set by the plan. If the first
  // holds without the second, BuildTargetPartitionTable builds the table alone and calls
  // ReportWindowsLeftUnbootable.
  return FindWindowsPartition(source, 0) >= 0 && g_WindowsFound != 0;
}

// A source Windows that the plan leaves without a boot set-up (the plan was made without it):
// its copy cannot start, so the run must not end as a success. The copied data stays.
void ReportWindowsLeftUnbootable(const LogicDRIVE *source) {
  if (FindWindowsPartition(source, 0) < 0)
    return;
  ReportBootSetUpNotPlanned("BuildTargetPartitionTable", "ブートパーティション");
}

// The GPT of the list's disk (the one on it supplies disk GUID and entry geometry), rebuilt from
// the list's records. *esp receives the ESP's unique GUID (zero without one).
bool WriteGptFromList(LogicDRIVE *list, int espAsBasicData, GuidBytes *esp) {
  *esp = GuidBytes{};
  // The disk is opened anew from the disk byte instead of using the list's handle, so each way out
  // from here on has to close it. Byte 0x80 is physical drive 0; a smaller byte would wrap in the
  // subtraction below.
  const uint8_t diskByte = list[0].DiskByte;
  if (diskByte < 0x80) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  DiskHandle disk = OpenPhysicalDrive(diskByte - 0x80u);
  if (disk == nullptr || !disk->geometry() || disk->sector_count() < 2) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    ClosePhysicalDrive(disk);
    return false;
  }
  const uint32_t sectorSize = disk->sector_size();
  const uint64_t lastLba = disk->sector_count() - 1;
  std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
  if (!ReadGptHeader(disk, header.data(), entries.data())) {
    WriteLog(4, "WriteConvertedGptTable: コピー先ディスクの GPT を読み込めません。");
    ClosePhysicalDrive(disk);
    return false;
  }
  const uint32_t entryCount = le32(header.data() + kEntryCountOff);
  const uint32_t entrySize = le32(header.data() + kEntrySizeOff);
  // Rounded up to whole sectors. 128 entries of 128 bytes are 16384 bytes: 32 sectors of 512
  // bytes, or 4 sectors of 4096.
  const uint64_t arraySectors = (uint64_t{entryCount} * entrySize + sectorSize - 1) / sectorSize;
  // Sector 0 holds the protective MBR, sector 1 the header, and the array starts at sector 2. With
  // 32 array sectors the first partition may start at 34.
  const uint64_t firstUsable = arraySectors + 2;
  // The end of the disk mirrors the start: the backup header in the last sector and the backup
  // array before it, so with 32 array sectors the limit is lastLba - 33. On a disk too small for
  // that the limit is 0, and the check below then refuses each partition.
  const uint64_t lastUsable = lastLba > arraySectors + 1 ? lastLba - arraySectors - 1 : 0;

  // The copy's Windows partition must get a letter when that Windows starts, also when the
  // source showed it without one: it never takes the no-letter or hidden attribute.
  const int windows = FindWindowsPartition(list, 0);
  bool ok = true;
  uint32_t n = 0;
  for (int i = 0; i < kMaxLogicDrives && ok; ++i) {
    LogicDRIVE &r = list[i];
    // Skipped records take no slot, so n can fall behind i; the position in the list does not tell
    // the position in the table.
    if (IsZeroGuid(r.UniqueGuid) || IsZeroGuid(r.TypeGuid) || r.StartSector == 0)
      continue;
    const uint64_t last = r.StartSector + r.SectorCount - 1;
    // The slot limit is tested before the entry is touched. An empty length needs its own test,
    // because last would then lie one sector before the start. One partition that does not fit
    // refuses the whole table, and nothing is written.
    if (n >= entryCount || r.SectorCount == 0 || r.StartSector < firstUsable || last > lastUsable) {
      WriteLog(4, "WriteConvertedGptTable: パーティション (%llu, %llu) を GPT に収められません。",
               U64(r.StartSector), U64(r.SectorCount));
      ok = false;
      break;
    }
    uint8_t *e = entries.data() + static_cast<size_t>(n) * entrySize;
    std::memset(e, 0, entrySize);
    const bool isEsp = GuidEquals(r.TypeGuid, kGuidEfiSystem);
    // With espAsBasicData the ESP is entered under the basic data type for the time being.
    // BuildTargetPartitionTable copies the boot files in that state, and RestoreEspPartitionType
    // then puts the real type back.
    std::memcpy(e, isEsp && espAsBasicData ? kGuidBasicData.data() : r.TypeGuid, 16);
    std::memcpy(e + kEntryUniqueOff, r.UniqueGuid, 16);
    put_le64(e + kEntryFirstLbaOff, r.StartSector);
    put_le64(e + kEntryLastLbaOff, last);
    uint64_t attributes = GetGptPartitionAttributes(r);
    if (i == windows)
      attributes &= ~(kGptAttrHidden | kGptAttrNoDriveLetter);
    put_le64(e + kEntryAttributesOff, attributes);
    // The name follows the record's own type, so an ESP entered as basic data already has its
    // final name and needs just its type changed later.
    PutName(e, EntryName(r.TypeGuid));
    // The first ESP wins; a second one does not replace the GUID handed back.
    if (isEsp && IsZeroGuid(esp->data()))
      std::memcpy(esp->data(), r.UniqueGuid, 16);
    ++n;
  }
  if (ok) {
    // The table read from the disk may have had its array elsewhere. The bounds checked above
    // assume sector 2, so the header has to say the same.
    put_le64(header.data() + kArrayLbaOff, 2);
    put_le64(header.data() + kFirstUsableOff, firstUsable);
    ok = WriteGptCopies(disk, header.data(), entries.data(), lastLba) != 0;
    // Sector 0 describes the disk as GPT alone: the boot code area and the disk signature stay,
    // any other entry goes (a leftover MBR entry would make the table a hybrid).
    std::vector<uint8_t> mbr;
    // Sector 0 is touched after both GPT copies are written, so a failed GPT write leaves the old
    // sector 0 in place.
    if (ok && ReadSector(disk, 0, mbr)) {
      std::memset(mbr.data() + kMbrEntryOffset, 0, 64);
      BuildProtectiveMbrEntry(mbr.data() + kMbrEntryOffset, lastLba);
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      ok = WriteSector(disk, 0, mbr);
    } else {
      ok = false;
    }
    if (!ok)
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
  }
  UpdateDiskProperties(disk);
  ClosePhysicalDrive(disk);
  // WriteConvertedGptTable's callers read a zero GUID as failure, so a GUID picked up before the
  // error must not get out.
  if (!ok)
    *esp = GuidBytes{};
  return ok;
}

// The ESP's label: string 261 of the program's table, "EFI" when the table has none.
std::string EspLabel() {
  std::string label = LoadStringResource(kEspLabelStringId);
  return label.empty() ? std::string(kEspLabel) : label;
}

// The partition's start and length in the volume library's 512-byte units.
uint64_t Units(DiskHandle disk, uint64_t sectors) {
  // On a disk with 4096-byte sectors the factor is 8: sector 256 becomes unit 2048. With 512-byte
  // sectors, or without a disk, the number stays as it is.
  const uint32_t size = disk != nullptr ? disk->sector_size() : 512;
  return sectors * (size >= 512 ? size / 512 : 1);
}

// The full path of a system program (PATH, then the system folders); empty when missing.
std::string FindProgram(const std::string &name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An unset PATH or a doubled colon yields an empty item, which would turn the candidate into a
    // name in the root folder.
    if (dir.empty())
      continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

} // namespace

// Rebuilds the list in place as the record order WriteConvertedEbrChain needs: extended, A, B
// becomes extended, A, link, B, the link standing for the way to B's EBR. The array must have room
// for all 50 records, since all of them are cleared before the new list is copied in. For a GPT
// target it changes nothing.
void BuildMbrLayoutFromGpt(LogicDRIVE *list, int count, int toGpt) {
  if (toGpt || list == nullptr || count <= 0)
    return;
  count = std::min(count, kMaxLogicDrives);
  std::vector<LogicDRIVE> out;
  uint64_t extendedStart = 0;
  for (int i = 0; i < count; ++i) {
    LogicDRIVE r = list[i];
    // Tested before the type byte, so an ESP record without an MBR type is kept and given one
    // instead of being dropped below.
    if (IsEspRecord(r)) {
      // The former ESP is the boot partition; it is formatted NTFS, so its type says NTFS.
      r.BootFlag = 0x80;
      r.PartitionType = 0x07;
      out.push_back(r);
      continue;
    }
    if (r.PartitionType == 0)
      continue;
    if (!r.IsLogical) {
      out.push_back(r);
      if (IsExtendedDrive(r)) {
        extendedStart = r.StartSector;
        // The first EBR of a chain lies in the first sector of the extended partition. The value
        // is put into the next record, which the next pass copies into r.
        if (i + 1 < count)
          list[i + 1].EbrSector = extendedStart;
      }
      continue;
    }
    // A logical drive with no extended partition before it has no container to hold its EBR, so it
    // is left out.
    if (extendedStart == 0)
      continue;
    out.push_back(r);
    // Links go between two neighbouring logical drives; the last drive of the chain gets none,
    // which ends the chain.
    if (i + 1 < count && list[i + 1].IsLogical && list[i + 1].PartitionType != 0 &&
        !IsExtendedDrive(list[i + 1])) {
      // The link to the next logical drive's EBR; it spans that EBR and the drive behind it.
      const LogicDRIVE &next = list[i + 1];
      LogicDRIVE link;
      EmptyRecord(link);
      link.DiskHandleRef = 0;
      link.IsLogical = 1;
      link.DiskByte = list[0].DiskByte;
      link.PartitionType = 0x05;
      link.StartSector = next.StartSector;
      link.EbrSector = next.EbrSector;
      link.SectorCount = next.SectorCount;
      out.push_back(link);
    }
  }
  if (out.empty())
    return;
  // The handle is saved before the clearing and put back into the first record, because the first
  // record kept need not be the old record 0, and ListDisk must still find the disk in the new
  // list.
  const uint64_t handle = list[0].DiskHandleRef;
  const size_t n = std::min<size_t>(out.size(), kMaxLogicDrives);
  std::memset(list, 0, sizeof(LogicDRIVE) * kMaxLogicDrives);
  std::copy(out.begin(), out.begin() + n, list);
  list[0].DiskHandleRef = handle;
}

// Basic data without a letter goes by its MBR type: 0x17 gives hidden and no letter, 0x07 no
// letter, 0x27 no letter through the default case, 0x0C nothing. Basic data that shows a letter
// gets 0, so Windows stays free to give the copy one.
uint64_t GetGptPartitionAttributes(const LogicDRIVE &record) {
  if (!HasDriveLetter(record) && GuidEquals(record.TypeGuid, kGuidBasicData)) {
    switch (record.PartitionType) {
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x1B:
    case 0x1C:
    case 0x1E:
      return kGptAttrHidden | kGptAttrNoDriveLetter;
    case 0x06:
    case 0x07:
    case 0x0B:
      return kGptAttrNoDriveLetter;
    default:
      return record.PartitionType >= 0x20 ? kGptAttrNoDriveLetter : 0;
    }
  }
  // These types get their attributes whether or not the record shows a letter; the
  // platform-required bit asks tools to leave the partition alone.
  if (GuidEquals(record.TypeGuid, kGuidRecovery) || GuidEquals(record.TypeGuid, kGuidFromTypeDE))
    return kGptAttrNoDriveLetter | kGptAttrPlatformRequired;
  if (GuidEquals(record.TypeGuid, kGuidMsReserved))
    return kGptAttrNoDriveLetter;
  return 0;
}

// A zero GUID stands for a failed write and also for a table without an ESP, so a caller that
// needs the ESP can treat both alike.
GuidBytes WriteConvertedGptTable(LogicDRIVE *list, int espAsBasicData) {
  GuidBytes esp{};
  if (list == nullptr || !WriteGptFromList(list, espAsBasicData, &esp))
    return GuidBytes{};
  return esp;
}

// Undoes the temporary type from WriteConvertedGptTable. It reads the table back from the disk,
// changes the 16 type bytes of one entry and writes both copies again, so the other entries stay
// as they are. The list must still hold the unique GUID the ESP was written with.
int RestoreEspPartitionType(LogicDRIVE *list) {
  DiskHandle disk = ListDisk(list);
  if (disk == nullptr || disk->sector_count() < 2)
    return 0;
  std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
  if (!ReadGptHeader(disk, header.data(), entries.data())) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  const int e = FirstEsp(list);
  if (e < 0)
    return 0;
  // The ESP's entry: the one with its unique GUID (entries of skipped records do not count).
  const uint32_t entryCount = std::min(le32(header.data() + kEntryCountOff), kGptMaxEntries);
  uint8_t *entry = nullptr;
  for (uint32_t k = 0; k < entryCount && entry == nullptr; ++k) {
    uint8_t *candidate = entries.data() + k * kGptEntryBytes;
    if (std::memcmp(candidate + kEntryUniqueOff, list[e].UniqueGuid, 16) == 0)
      entry = candidate;
  }
  // An unused entry is all zeros and would match a zero GUID, so a record without a GUID is
  // refused even when the search found something.
  if (entry == nullptr || IsZeroGuid(list[e].UniqueGuid)) {
    WriteLog(4, "RestoreEspPartitionType: EFI システムパーティションのエントリがありません。");
    return 0;
  }
  std::memcpy(entry, kGuidEfiSystem.data(), 16);
  if (!WriteGptCopies(disk, header.data(), entries.data(), disk->sector_count() - 1)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  return 1;
}

// Addresses the ESP by its sectors on the raw disk and not through a volume, which is why
// BuildTargetPartitionTable can call it before the new table is written. A failure is logged and
// answered with 0.
int FormatTargetEsp(LogicDRIVE *source, LogicDRIVE *list) {
  DiskHandle disk = ListDisk(list);
  if (disk == nullptr || source == nullptr || list[0].StartSector == 0)
    return 0;
  const int e = FirstEsp(list);
  if (e < 0)
    return 0;
  int typed = -1;
  for (int i = 0; i < ListLength(source) && typed < 0; ++i)
    if (source[i].PartitionType != 0)
      typed = i;
  // The default of 8 sectors stands unless the first typed source partition has a readable boot
  // sector with a non-zero byte 13, which holds the sectors per cluster in both FAT and NTFS. The
  // type check looks at the target record with the same index. A 4096-byte cluster on 512-byte
  // sectors is stored there as 8.
  uint32_t clusterSectors = 8;
  if (typed >= 0 && (list[typed].PartitionType == 0x06 || list[typed].PartitionType == 0x07 ||
                     list[typed].PartitionType == 0x0B)) {
    DiskHandle from = ListDisk(source);
    std::vector<uint8_t> boot(kMaxSectorBytes, 0);
    if (from != nullptr &&
        CheckedReadPhysicalSector(from, source[typed].StartSector, 1, boot.data(), 0) != 0 &&
        boot[13] != 0)
      clusterSectors = boot[13];
  }
  int ok;
  {
    MainContextScope scope;
    ok = fat32_format(disk, Units(disk, list[e].StartSector), Units(disk, list[e].SectorCount),
                      clusterSectors, EspLabel().c_str());
  }
  if (ok)
    UpdateDiskProperties(disk);
  else
    WriteLog(4,
             "FormatTargetEsp: EFI システムパーティション (%llu, %llu) をフォーマットできません。",
             U64(list[e].StartSector), U64(list[e].SectorCount));
  return ok ? 1 : 0;
}

// Collects and checks the entries first and writes sector 0 last, so a refusal leaves the old
// table on the disk. Since the sector is read before its table is replaced, the boot code and the
// disk signature survive. The logical drives are left to WriteConvertedEbrChain.
int WriteConvertedMbrEntries(LogicDRIVE *source, LogicDRIVE *list) {
  DiskHandle disk = ListDisk(list);
  if (disk == nullptr || source == nullptr)
    return 0;
  std::vector<int> primaries;
  for (int i = 0; i < ListLength(list); ++i) {
    const LogicDRIVE &r = list[i];
    if (r.PartitionType == 0)
      continue;
    // Records behind the first logical drive are not looked at, so the primaries and the extended
    // partition have to stand before it.
    if (r.IsLogical)
      break;
    if (!FitsMbr(r)) {
      WriteLog(4,
               "WriteConvertedMbrEntries: パーティション (%llu, %llu) は MBR の範囲 (2^32 "
               "セクター) を超えています。",
               U64(r.StartSector), U64(r.SectorCount));
      return 0;
    }
    primaries.push_back(i);
  }
  // A copied partition left out of the table would be lost from view.
  if (primaries.size() > 4) {
    WriteLog(4, "WriteConvertedMbrEntries: 基本パーティションが 4 つを超えています。");
    return 0;
  }
  std::vector<uint8_t> sector;
  if (!ReadSector(disk, 0, sector)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  std::memset(sector.data() + kMbrEntryOffset, 0, 64);
  // The head count comes from the source disk, not from the one being written;
  // WriteConvertedEbrChain uses the same, so the MBR and the EBRs agree.
  const uint32_t heads = HeadsOf(source[0].DiskByte);
  // Entries are packed without gaps in list order, at bytes 446, 462, 478 and 494; unused ones
  // stay zero.
  for (size_t k = 0; k < primaries.size(); ++k)
    BuildMbrEntry(list[primaries[k]], sector.data() + kMbrEntryOffset + 16 * k, heads);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  if (!WriteSector(disk, 0, sector)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  return 1;
}

// Each EBR is placed by the record before its drive. For extended, A, link, B: at A the record
// before is the container, so A's EBR goes to the container's first sector; at the link nothing is
// written; at B the link supplies the sector, and with no link behind B the chain ends. Without an
// extended partition nothing is written and the answer is 1.
int WriteConvertedEbrChain(LogicDRIVE *source, LogicDRIVE *list) {
  DiskHandle disk = ListDisk(list);
  if (disk == nullptr || source == nullptr)
    return 0;
  const uint32_t heads = HeadsOf(source[0].DiskByte);
  const int length = ListLength(list);
  uint64_t containerStart = 0, containerEnd = 0;
  // An all-zero record stands for no next drive in the last EBR of the chain.
  static const LogicDRIVE kNone{};
  for (int i = 1; i < length; ++i) {
    const LogicDRIVE &prev = list[i - 1];
    uint64_t ebr = 0;
    if (!prev.IsLogical && IsExtendedDrive(prev)) {
      containerStart = prev.StartSector;
      containerEnd = prev.StartSector + prev.SectorCount;
      ebr = containerStart;
    } else if (prev.IsLogical && prev.PartitionType == 0x05) {
      ebr = prev.EbrSector;
      if (ebr == 0)
        break;
    } else {
      continue;
    }
    // A copy, so that setting the EBR position does not alter the caller's list.
    LogicDRIVE r = list[i];
    r.EbrSector = ebr;
    // An EBR outside the container, or a drive MBR cannot describe, would damage the disk.
    if (!r.IsLogical || r.PartitionType == 0 || ebr < containerStart || ebr >= r.StartSector ||
        r.StartSector + r.SectorCount > containerEnd || !FitsMbr(r)) {
      WriteLog(4, "WriteConvertedEbrChain: 論理ドライブ (%llu, %llu) の EBR 位置が不正です。",
               U64(r.StartSector), U64(r.SectorCount));
      return 0;
    }
    const bool linked = i + 1 < length && r.PartitionType != 0x05 && list[i + 1].IsLogical &&
                        list[i + 1].PartitionType == 0x05;
    // Unlike sector 0, an EBR is built from zeros: it has no boot code or signature to keep, and
    // old contents of that sector must not show up in the chain.
    std::vector<uint8_t> sector(std::max<uint32_t>(disk->sector_size(), kMaxSectorBytes), 0);
    // In an EBR the drive's start counts from the EBR itself, while the link to the next EBR
    // counts from the start of the container. That is why both r.EbrSector and containerStart are
    // handed over.
    BuildEbrEntries(r, linked ? list[i + 1] : kNone, containerStart,
                    sector.data() + kMbrEntryOffset, heads);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    if (!WriteSector(disk, ebr, sector)) {
      WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
      return 0;
    }
  }
  return 1;
}

// Formats through mkntfs or mkfs.fat on a device that covers just the partition. The root needs a
// letter and a colon, such as "A:\", and the letter must already belong to a partition. The answer
// is 1 when the program ran and ended with exit code 0.
int FormatVolumeByFmifs(const char *root, const char *label, const char *fileSystem) {
  if (root == nullptr || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':' ||
      fileSystem == nullptr)
    return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  const std::string fs = fileSystem;
  const bool ntfs = plat::text::iequals_windows(fs, "NTFS");
  if (!ntfs && !plat::text::iequals_windows(fs, "FAT32")) {
    WriteLog(4, "FormatVolumeByFmifs: ファイルシステム %s には対応していません。", fileSystem);
    return 0;
  }
  auto volume = plat::letters::volume_of_letter(letter);
  if (!volume || volume->kind != plat::letters::VolumeEntry::Kind::Partition) {
    WriteLog(4, "FormatVolumeByFmifs: %c: のボリュームがありません。", letter);
    return 0;
  }
  const std::string program = FindProgram(ntfs ? "mkntfs" : "mkfs.fat");
  if (program.empty()) {
    WriteLog(4, "FormatVolumeByFmifs: %s がありません。", ntfs ? "mkntfs" : "mkfs.fat");
    return 0;
  }
  // The format owns the volume: no file-level mount and no other writer while it runs.
  auto handle = plat::storage::Volume::open(letter);
  if (!handle || !handle->lock()) {
    WriteLog(4, "FormatVolumeByFmifs: %c: をロックできません。", letter);
    return 0;
  }
  const int disk = volume->disk;
  const uint64_t offset = volume->partition.offset;
  const uint32_t sectorSize = handle->sector_size();
  uint32_t heads = 255, spt = 63;
  if (disk >= 0 && disk < kMaxLogicDisks) {
    heads = HeadsOf(static_cast<uint8_t>(0x80 + disk));
    spt = SectorsPerTrackOf(static_cast<uint8_t>(0x80 + disk));
  }
  // Starts out as a failure and is replaced by the real result in the block below. The block makes
  // the device go away before the volume is unlocked.
  plat::Result<plat::RunResult> run = plat::fail(plat::kNotSupported, "");
  {
    auto device = plat::fs::RangeDevice::attach(disk, offset, volume->partition.length);
    if (!device) {
      WriteLog(4, "FormatVolumeByFmifs: %c: のデバイスを用意できません (%lu)。", letter,
               static_cast<unsigned long>(device.error().code));
      return 0;
    }
    const std::string ss = std::to_string(sectorSize);
    // Sectors in front of the partition, which both file systems store in their boot sector and
    // boot code uses to find the volume. An offset of 1048576 bytes with 512-byte sectors gives
    // 2048.
    const std::string hidden = std::to_string(offset / sectorSize);
    std::vector<std::string> args;
    // The two programs use the same letters differently: -S is the sectors per track for mkntfs
    // but the sector size for mkfs.fat, and -F is force for the one and the FAT width for the
    // other. -Q makes a quick format, without zeroing the volume or looking for bad sectors.
    if (ntfs)
      args = {"-Q",
              "-F",
              "-q",
              "-s",
              ss,
              "-p",
              hidden,
              "-H",
              std::to_string(heads),
              "-S",
              std::to_string(spt),
              "-L",
              label ? label : "",
              device->path()};
    else
      args = {"-F",          "32", "-I", "-S", ss, "-h", hidden, "-n", label ? label : "NO NAME",
              device->path()};
    plat::ProcessOptions options;
    options.hidden = true;
    options.capture_output = true;
    options.merge_stderr = true;
    // The label reaches the program as UTF-8 text.
    options.env = {{"LC_ALL", "C.UTF-8"}};
    run = plat::run(program, args, options);
  }
  (void)handle->unlock();
  // A program that could not be started has an error and no exit code, so run is tested before its
  // result is used, here and in the log call.
  if (!run || run->exit_code != 0) {
    std::string said = run ? run->output : run.error().text();
    // Trailing line ends are cut off so that the program's output closes the log entry without
    // blank lines.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
      said.pop_back();
    WriteLog(4, "FormatVolumeByFmifs: %c: のフォーマットに失敗しました (%lu): %s", letter,
             static_cast<unsigned long>(run ? run->exit_code : run.error().code), said.c_str());
    return 0;
  }
  return 1;
}

// Formats the boot partition through a drive letter, so the new MBR must already be on the disk.
// If it has no letter, the active partition is lent A: for the time of the format.
int FormatSystemReservedPartition(LogicDRIVE *list) {
  if (list == nullptr)
    return 0;
  const uint8_t diskByte = list[0].DiskByte;
  char letter = static_cast<char>(FindTargetBootLetter(list));
  bool lent = false;
  if (letter == 0) {
    const int a = FirstActive(list);
    DiskHandle disk = ListDisk(list);
    if (a < 0 || disk == nullptr || diskByte < 0x80) {
      WriteLog(4, "FormatSystemReservedPartition: アクティブパーティションがありません。");
      return 0;
    }
    // The partition is named by disk index and byte offset: start sector 2048 with 512-byte
    // sectors is offset 1048576.
    auto given = plat::letters::assign_letter(diskByte - 0x80,
                                              list[a].StartSector * disk->sector_size(), 'A');
    if (!given) {
      WriteLog(4, "FormatSystemReservedPartition: A: を割り当てられません (%lu)。",
               static_cast<unsigned long>(given.error().code));
      return 0;
    }
    letter = 'A';
    // Remembers that the letter was given here; one the partition already had is not taken away at
    // the end.
    lent = true;
  }
  const char root[4] = {letter, ':', '\\', 0};
  int ok = 0;
  // Stops at the first success; after kFormatTries failures ok is still 0 and becomes the answer.
  for (int tries = 0; tries < kFormatTries && !ok; ++tries)
    ok = FormatVolumeByFmifs(root, kSystemReservedLabel, "NTFS");
  plat::sleep_ms(1000);
  if (lent)
    (void)plat::letters::remove_letter('A');
  if (diskByte >= 0x80) {
    DiskHandle disk = OpenPhysicalDrive(diskByte - 0x80u);
    if (disk != nullptr) {
      UpdateDiskProperties(disk);
      ClosePhysicalDrive(disk);
    }
  }
  return ok;
}

// Puts the boot program into sector 0 and sets the active flag. The partition table is taken from
// the disk as it is, so WriteConvertedMbrEntries has to run first.
int WriteMbrBootCode(LogicDRIVE *list) {
  DiskHandle disk = ListDisk(list);
  if (disk == nullptr)
    return 0;
  const int a = FirstActive(list);
  // The list index is used as the table slot below. This holds as long as each record before the
  // active one got its entry, in the same order, from WriteConvertedMbrEntries.
  if (a < 0 || a >= 4) {
    WriteLog(4, "WriteMbrBootCode: アクティブな基本パーティションがありません。");
    return 0;
  }
  std::vector<uint8_t> sector;
  if (!ReadSector(disk, 0, sector)) {
    ErrorBox("セクタを読み込み失敗", "エラー情報!");
    return 0;
  }
  std::memcpy(sector.data(), kMbrBootCode, kMbrBootCodeBytes);
  // Exactly one active entry: the boot program refuses a table with two.
  for (int k = 0; k < 4; ++k)
    sector[kMbrEntryOffset + 16 * k] = k == a ? 0x80 : 0x00;
  if (!WriteSector(disk, 0, sector)) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  return 1;
}

// Works on its own copy of the target list, so the temporary records and the changed types do not
// reach the caller. Success is 1; a failed step adds a progress message and gives 0, but what
// earlier steps wrote to the target stays there.
int BuildTargetPartitionTable(LogicDRIVE *source, LogicDRIVE *target, int toGpt) {
  if (source == nullptr || target == nullptr)
    return 0;
  std::vector<LogicDRIVE> work(kMaxLogicDrives);
  for (LogicDRIVE &r : work)
    EmptyRecord(r);
  LogicDRIVE *list = work.data();
  const int count = CopyAllocatedDrives(target, list, 0);
  DiskHandle disk = ListDisk(target);
  // Record 0 gets the handle because ListDisk finds it there at once and BuildMbrLayoutFromGpt
  // carries the handle of record 0 over into the rebuilt list.
  list[0].DiskHandleRef = reinterpret_cast<uintptr_t>(disk);
  BuildMbrLayoutFromGpt(list, count, toGpt);
  // Nothing has been written up to here, so a plan whose target is the source disk itself is
  // stopped before it can damage the source.
  if (list[0].DiskByte == source[0].DiskByte || disk == nullptr) {
    WriteLog(4, "BuildTargetPartitionTable: コピー先ディスクが正しくありません。");
    return 0;
  }
  const bool windows = WindowsToSetUp(source);

  if (toGpt) {
    // Without a boot set-up the ESP is not formatted and gets its real type straight away, so
    // there is nothing to restore afterwards.
    if (!windows) {
      GuidBytes esp{};
      const bool ok = WriteGptFromList(list, 0, &esp);
      UpdateDiskProperties(disk);
      if (!ok)
        AddProgressMessage("エラー: GPTパーティションテーブルの構築に失敗しました。\r\n");
      else
        ReportWindowsLeftUnbootable(source);
      return ok ? 1 : 0;
    }
    // The steps depend on each other: the ESP is formatted, the table then lists it as basic data,
    // the boot files go onto it, and its own type comes back last.
    if (!FormatTargetEsp(source, list)) {
      AddProgressMessage("エラー: EFIシステムパーティションのフォーマットに失敗しました。\r\n");
      return 0;
    }
    const GuidBytes esp = WriteConvertedGptTable(list, 1);
    if (IsZeroGuid(esp.data())) {
      AddProgressMessage("エラー: GPTパーティションテーブルの構築に失敗しました。\r\n");
      return 0;
    }
    const int copied = CopyDestSysFile(source, list);
    if (!copied)
      AddProgressMessage("エラー: ブートに必要なファイルのコピーに失敗しました。\r\n");
    // The ESP gets its own type back also after a failure: the table then describes the disk.
    plat::fs::unmount_all();
    (void)disk->flush();
    const int restored = RestoreEspPartitionType(list);
    (void)disk->flush();
    if (!restored)
      AddProgressMessage("エラー: EFIシステムパーティションの種類を戻せませんでした。\r\n");
    plat::sleep_ms(kEspWaitMs);
    UpdateDiskProperties(disk);
    return copied && restored ? 1 : 0;
  }

  // Sector 0 comes before the EBRs; if it fails, the chain is not written at all.
  int ok = WriteConvertedMbrEntries(source, list);
  ok = ok && WriteConvertedEbrChain(source, list);
  UpdateDiskProperties(disk);
  if (!ok) {
    AddProgressMessage("エラー: MBRパーティションテーブルの構築に失敗しました。\r\n");
    return 0;
  }
  if (!windows) {
    // The table itself is complete, hence the 1; the missing boot set-up is reported separately.
    ReportWindowsLeftUnbootable(source);
    return 1;
  }
  // Formatting finds the partition through the table just written, the files need the fresh file
  // system, and the boot program goes in last, once there is something for it to start.
  if (!FormatSystemReservedPartition(list)) {
    AddProgressMessage(
        "エラー: システムで予約済みパーティションのフォーマットに失敗しました。\r\n");
    return 0;
  }
  if (!CopyDestSysFile(source, list)) {
    AddProgressMessage("エラー: ブートに必要なファイルのコピーに失敗しました。\r\n");
    return 0;
  }
  plat::fs::unmount_all();
  (void)disk->flush();
  if (!WriteMbrBootCode(list)) {
    AddProgressMessage("エラー: ブートプログラムの書き込みに失敗しました。\r\n");
    return 0;
  }
  UpdateDiskProperties(disk);
  return 1;
}

// Enters just the ESP into an existing GPT. With g_WindowsPartitionIndex at -1 there is nothing to
// do, and that counts as success. All failures give 0 without a log entry from here.
int WriteEspOnlyGptTable(LogicDRIVE *list, int espAsBasicData) {
  if (g_WindowsPartitionIndex == -1)
    return 1;
  if (list == nullptr || list[0].DiskByte < 0x80)
    return 0;
  const int e = FirstEsp(list);
  if (e < 0)
    return 0;
  DiskHandle disk = OpenPhysicalDrive(list[0].DiskByte - 0x80u);
  if (disk == nullptr || !disk->geometry() || disk->sector_count() < 2) {
    ClosePhysicalDrive(disk);
    return 0;
  }
  std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
  if (!ReadGptHeader(disk, header.data(), entries.data())) {
    ClosePhysicalDrive(disk);
    return 0;
  }
  LogicDRIVE &r = list[e];
  // r refers to the caller's record, so a GUID made here stays in the list, and
  // RestoreEspPartitionType can find the entry by it later.
  if (IsZeroGuid(r.UniqueGuid)) {
    plat::Guid guid;
    GenerateGuid(&guid);
    std::memcpy(r.UniqueGuid, guid.bytes.data(), 16);
  }
  const uint64_t lastLba = disk->sector_count() - 1;
  const uint32_t arraySectors = (kGptArrayBytes + disk->sector_size() - 1) / disk->sector_size();
  // The ESP must lie between the two copies of the table. With 32 array sectors that means from
  // sector 34 to lastLba - 33; an empty length is refused first, since the end would otherwise
  // fall before the start.
  int ok = r.SectorCount != 0 && r.StartSector >= arraySectors + 2 &&
           r.StartSector + r.SectorCount - 1 <= lastLba - arraySectors - 1;
  if (ok) {
    // The ESP takes the first slot and replaces what was there; the other entries go back as they
    // were read.
    uint8_t *entry = entries.data();
    std::memset(entry, 0, kGptEntryBytes);
    std::memcpy(entry, espAsBasicData ? kGuidBasicData.data() : kGuidEfiSystem.data(), 16);
    std::memcpy(entry + kEntryUniqueOff, r.UniqueGuid, 16);
    put_le64(entry + kEntryFirstLbaOff, r.StartSector);
    put_le64(entry + kEntryLastLbaOff, r.StartSector + r.SectorCount - 1);
    put_le64(entry + kEntryAttributesOff, GetGptPartitionAttributes(r));
    PutName(entry, "EFI system partition");
    ok = WriteGptCopies(disk, header.data(), entries.data(), lastLba);
  }
  UpdateDiskProperties(disk);
  ClosePhysicalDrive(disk);
  return ok ? 1 : 0;
}

// Writes the primary table and, for a Windows to set up, the boot program; it does not format,
// copy boot files or write EBRs. The table has to go first, because WriteMbrBootCode reads sector
// 0 back from the disk and adds to it. Source and target on the same disk are refused.
int WriteConvertedMbrSector(LogicDRIVE *source, LogicDRIVE *list) {
  if (source == nullptr || list == nullptr || source[0].DiskByte == list[0].DiskByte)
    return 0;
  DiskHandle disk = ListDisk(list);
  int ok = WriteConvertedMbrEntries(source, list);
  UpdateDiskProperties(disk);
  if (ok && WindowsToSetUp(source)) {
    if (disk != nullptr)
      (void)disk->flush();
    ok = WriteMbrBootCode(list);
    UpdateDiskProperties(disk);
  }
  return ok;
}

// Reads each sector of the ESP and writes the same bytes back to the same place, so the contents
// do not change. The first failed read or write ends it with 0.
int RewriteEspSectors(LogicDRIVE *list) {
  DiskHandle disk = ListDisk(list);
  const int e = list != nullptr ? FirstEsp(list) : -1;
  if (disk == nullptr || e < 0)
    return 0;
  constexpr uint64_t kChunk = 2048;
  const uint32_t size = disk->sector_size();
  std::vector<uint8_t> buffer(kChunk * size);
  for (uint64_t done = 0; done < list[e].SectorCount;) {
    // The last piece may be shorter: 5000 sectors go as 2048, 2048 and 904.
    const uint64_t n = std::min(kChunk, list[e].SectorCount - done);
    const uint64_t at = list[e].StartSector + done;
    if (!ReadPhysicalDriverSector(disk, at, n, buffer.data(), size) ||
        !WritePhysicalDriverSector(disk, at, n, buffer.data(), size))
      return 0;
    done += n;
  }
  return 1;
}
