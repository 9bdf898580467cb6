// Partition records: reading one partition's table entry and first sector, its drive letter
// and free space, and its export into a LogicDRIVE.
#include "duplora/diskmodel/partition_records.h"

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>

#include "duplora/base/log.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/physical_disk_reader.h"
#include "duplora/diskmodel/sector_io.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/letters.h"

// Builds partition records from table entries or plain ranges and turns them into LogicDRIVE
// records. An initializer first takes the disk number and sector size from the owner, then sets
// the place in sectors. Those that go on to the disk read the first sector, look for the drive
// letter and ask for free space in that order, since each step uses fields set before it. They do
// not call Reset, and a refused record stays partly filled. The export works from the stored
// fields and the owner's geometry without reading the disk.
#define LOG_FALSE() WriteLog(4, "FALSE: %s %s %d", __FILE__, __PRETTY_FUNCTION__, __LINE__)

namespace {

// Largest sector size handled here. One sector is read into a stack buffer of this size, so larger
// sizes are refused before the read.
constexpr size_t kBootBuffer = 4096;

} // namespace

CLogicPartitionInfo::CLogicPartitionInfo() = default;
CLogicPartitionInfo::~CLogicPartitionInfo() = default;

void CLogicPartitionInfo::Reset() {
  CLogicDiskInfo *owner = m_Owner;
  m_DiskNumber = 255;
  m_Style = kStyleUnset;
  m_BytesPerSector = 512;
  m_Start = m_Length = 0;
  m_IsLogical = 0;
  m_Content = kContentUnread;
  m_DriveLetter = 0;
  std::memset(m_BootSector, 0, sizeof m_BootSector);
  m_VolumeBytes = m_FreeBytes = 0;
  m_LayoutFlag = 0;
  m_WindowsState = 0;
  std::memset(m_UniqueGuid, 0, 16);
  std::memset(m_TypeGuid, 0, 16);
  m_FirstLba = m_LastLba = m_Attributes = 0;
  std::memset(m_Name, 0, sizeof m_Name);
  m_MbrType = m_MbrStatus = 0;
  m_MbrStart = m_MbrCount = m_EbrSector = 0;
  m_Owner = owner;
}

void CLogicPartitionInfo::CopyFrom(const CLogicPartitionInfo &other) {
  // `other` must be a different object: this clears the fields before they are read from it.
  Reset();
  m_Owner = other.m_Owner;
  m_DiskNumber = other.m_DiskNumber;
  m_Style = other.m_Style;
  m_BytesPerSector = other.m_BytesPerSector;
  m_Start = other.m_Start;
  m_Length = other.m_Length;
  m_IsLogical = other.m_IsLogical;
  m_Content = other.m_Content;
  m_DriveLetter = other.m_DriveLetter;
  std::memcpy(m_BootSector, other.m_BootSector, sizeof m_BootSector);
  m_VolumeBytes = other.m_VolumeBytes;
  m_FreeBytes = other.m_FreeBytes;
  m_WindowsState = other.m_WindowsState;
  std::memcpy(m_UniqueGuid, other.m_UniqueGuid, 16);
  std::memcpy(m_TypeGuid, other.m_TypeGuid, 16);
  m_FirstLba = other.m_FirstLba;
  m_LastLba = other.m_LastLba;
  m_Attributes = other.m_Attributes;
  std::memcpy(m_Name, other.m_Name, sizeof m_Name);
  m_MbrType = other.m_MbrType;
  m_MbrStatus = other.m_MbrStatus;
  m_MbrStart = other.m_MbrStart;
  m_MbrCount = other.m_MbrCount;
  m_EbrSector = other.m_EbrSector;
}

// Callers check `disk` for null first. The number and sector size are copied, but the pointer is
// kept too and ExportLogicDrive follows it for the geometry, so the disk object must outlive its
// use here.
void CLogicPartitionInfo::TakeOwner(CLogicDiskInfo *disk) {
  m_Owner = disk;
  m_DiskNumber = disk->m_DiskNumber;
  m_BytesPerSector = disk->m_BytesPerSector;
}

int CLogicPartitionInfo::Initialize(CLogicDiskInfo *disk, const uint8_t *gptEntry) {
  if (disk == nullptr || gptEntry == nullptr) {
    LOG_FALSE();
    return 0;
  }
  TakeOwner(disk);
  m_Style = kStyleGpt;
  std::memcpy(m_UniqueGuid, gptEntry + 16, 16);
  std::memcpy(m_TypeGuid, gptEntry, 16);
  m_FirstLba = plat::le64(gptEntry + 32);
  m_LastLba = plat::le64(gptEntry + 40);
  m_Attributes = plat::le64(gptEntry + 48);
  for (int i = 0; i < 36; ++i)
    m_Name[i] = static_cast<char16_t>(gptEntry[56 + 2 * i] | (gptEntry[57 + 2 * i] << 8));
  // The last LBA is inclusive, so equal values mean one sector and 2048 to 4095 gives 2,048.
  // Testing first keeps the subtraction below from wrapping.
  if (m_LastLba < m_FirstLba) {
    LOG_FALSE();
    return 0;
  }
  m_Start = m_FirstLba;
  m_Length = m_LastLba - m_FirstLba + 1;
  if (!ReadBootSector()) {
    LOG_FALSE();
    return 0;
  }
  FindDriveLetter();
  ReadFreeSpace();
  return 1;
}

// A GPT range is taken without reading its first sector, so on a fresh record the content stays
// unread and the type GUID zero. No drive letter is looked up for either style, so a fresh record
// counts as completely used.
int CLogicPartitionInfo::Initialize(CLogicDiskInfo *disk, uint64_t start, uint64_t length) {
  if (disk == nullptr) {
    LOG_FALSE();
    return 0;
  }
  TakeOwner(disk);
  m_Style = disk->m_PartitionStyle == kStyleGpt ? kStyleGpt : kStyleMbr;
  m_Start = start;
  m_Length = length;
  if (m_Style == kStyleGpt) {
    m_FirstLba = start;
    m_LastLba = start + length - 1;
  } else {
    m_MbrType = m_MbrStatus = 0;
    m_MbrStart = static_cast<uint32_t>(start);
    m_MbrCount = static_cast<uint32_t>(length);
    if (!ReadBootSector()) {
      LOG_FALSE();
      return 0;
    }
  }
  ReadFreeSpace();
  return 1;
}

// Nothing is read from the disk. With free bytes equal to the volume size, the used amount comes
// out as 0: 2,048 sectors of 512 bytes give 1,048,576 for both.
int CLogicPartitionInfo::InitializeFreeSpace(CLogicDiskInfo *disk, uint64_t start, uint64_t length,
                                             bool logical) {
  if (disk == nullptr)
    return 0;
  TakeOwner(disk);
  m_Style = disk->m_PartitionStyle == kStyleGpt ? kStyleGpt : kStyleMbr;
  m_Content = kContentGap;
  m_Start = start;
  m_Length = length;
  m_IsLogical = logical ? 1 : 0;
  m_VolumeBytes = m_FreeBytes = length * m_BytesPerSector;
  return 1;
}

int CLogicPartitionInfo::InitializePartitionTable(CLogicDiskInfo *disk, const uint8_t *mbrEntry) {
  if (disk == nullptr || mbrEntry == nullptr) {
    LOG_FALSE();
    return 0;
  }
  TakeOwner(disk);
  m_Style = kStyleMbr;
  const uint8_t type = mbrEntry[4];
  const uint32_t start = plat::le32(mbrEntry + 8);
  const uint32_t count = plat::le32(mbrEntry + 12);
  // An unused slot is ordinary, so this refusal is not logged, unlike a failed read. The start
  // needs no base added because entries of sector 0 count from the start of the disk.
  if (type == 0 || start == 0 || count < 64)
    return 0;
  m_Start = start;
  m_Length = count;
  m_MbrType = type;
  m_MbrStatus = mbrEntry[0];
  m_MbrStart = start;
  m_MbrCount = count;
  if (!ReadBootSector()) {
    LOG_FALSE();
    return 0;
  }
  FindDriveLetter();
  ReadFreeSpace();
  return 1;
}

int CLogicPartitionInfo::InitializeExtendPartition(CLogicDiskInfo *disk, uint32_t extendedStart,
                                                   uint32_t &ebrSector) {
  if (disk == nullptr) {
    LOG_FALSE();
    return 0;
  }
  TakeOwner(disk);
  m_Style = kStyleMbr;
  // The input is saved and then zeroed, so each later refusal also ends the caller's walk along
  // the chain. Only a valid link sets it again; a null disk returns earlier and leaves it
  // unchanged.
  const uint32_t ebr = ebrSector;
  m_EbrSector = ebr;
  ebrSector = 0;
  if (m_BytesPerSector == 0 || m_BytesPerSector > kBootBuffer) {
    LOG_FALSE();
    return 0;
  }
  uint8_t sector[kBootBuffer] = {};
  if (!ReadSectors(ebr, 1, sector)) {
    LOG_FALSE();
    return 0;
  }
  const uint8_t *first = sector + 446;
  if (sector[510] != 0x55 || sector[511] != 0xAA || first[4] == 0 || plat::le32(first + 8) == 0 ||
      plat::le32(first + 12) < 64)
    return 0;
  m_IsLogical = 1;
  // The partition's start is relative to its own EBR: an EBR at 206848 with a relative start of
  // 2048 gives 208896.
  m_Start = static_cast<uint32_t>(ebr + plat::le32(first + 8)); // MBR fields are 32-bit
  m_Length = plat::le32(first + 12);
  m_MbrType = first[4];
  m_MbrStatus = first[0];
  m_MbrStart = static_cast<uint32_t>(m_Start);
  m_MbrCount = static_cast<uint32_t>(m_Length);
  if (!ReadBootSector()) {
    LOG_FALSE();
    return 0;
  }
  const uint8_t *link = sector + 462;
  if (link[4] == 0x05 || link[4] == 0x0F) {
    // A link is relative to the container's start, not to this EBR: a container at 206848 and a
    // relative value of 204800 give 411648. A link with a zero start or under 64 sectors refuses
    // the whole record, although its partition fields are already filled.
    const uint32_t relative = plat::le32(link + 8);
    if (relative == 0 || plat::le32(link + 12) < 64)
      return 0;
    ebrSector = static_cast<uint32_t>(extendedStart + relative);
  }
  FindDriveLetter();
  ReadFreeSpace();
  return 1;
}

int CLogicPartitionInfo::IsExtendedContainer() const {
  return m_Style != kStyleGpt && (m_MbrType == 0x05 || m_MbrType == 0x0F) ? 1 : 0;
}

// Without a known drive letter the free bytes are 0, so the whole partition counts as used. With
// 2,048 sectors of 512 bytes and 1,000,000 bytes free, the answer is 48,576.
uint64_t CLogicPartitionInfo::GetUsedBytes() const {
  return static_cast<uint64_t>(m_BytesPerSector) * m_Length - m_FreeBytes;
}

// `sector` counts from the start of the disk, not of the partition, and `buffer` must hold `count`
// times m_BytesPerSector bytes.
int CLogicPartitionInfo::ReadSectors(uint64_t sector, uint32_t count, void *buffer) const {
  return TransferSectorsOnce(m_DiskNumber, false, sector, count, buffer, m_BytesPerSector,
                             kDiskObjectReadTexts);
}

int CLogicPartitionInfo::ReadBootSector() {
  if (m_BytesPerSector == 0 || m_BytesPerSector > kBootBuffer)
    return 0;
  uint8_t sector[kBootBuffer] = {};
  if (!ReadSectors(m_Start, 1, sector))
    return 0;
  // BitLocker is decided before the signatures and returns without filling m_BootSector. The
  // call's own answer is ignored: the flag starts at 0, so unless the call sets it, the signature
  // tests decide.
  int bitLocker = 0;
  GetDrivefileSystemFromStartSec(m_DiskNumber, m_Start, nullptr, nullptr, &bitLocker);
  if (bitLocker != 0) {
    m_Content = kContentBitLocker;
    return 1;
  }
  // The first match wins. FAT labels sit at offset 54 or 82, the other names at offset 3. FAT12
  // has no test and ends as kContentOther.
  if (std::memcmp(sector + 54, "FAT16", 5) == 0)
    m_Content = kContentFat16;
  else if (std::memcmp(sector + 82, "FAT32", 5) == 0)
    m_Content = kContentFat32;
  else if (std::memcmp(sector + 3, "EXFAT", 5) == 0)
    m_Content = kContentExfat;
  else if (std::memcmp(sector + 3, "NTFS", 4) == 0)
    m_Content = kContentNtfs;
  else if (std::memcmp(sector + 3, "ReFS", 4) == 0)
    m_Content = kContentRefs;
  else
    m_Content = kContentOther;
  // Only the first 512 bytes are kept, even of a 4,096-byte sector; the export takes its Bpb bytes
  // from them.
  std::memcpy(m_BootSector, sector, sizeof m_BootSector);
  return 1;
}

int CLogicPartitionInfo::FindDriveLetter() {
  const uint32_t mask = plat::letters::logical_drives();
  // Volume extents are given in bytes, so the start is converted: sector 2048 of 512 bytes is
  // offset 1,048,576. Disk number and offset must both match; the length is not compared, and the
  // lowest matching letter wins.
  const uint64_t offset = m_Start * m_BytesPerSector;
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0)
      continue;
    const char letter = static_cast<char>('A' + bit);
    auto extents = plat::letters::disk_extents(letter);
    // A volume of several extents never matches one partition.
    if (!extents || extents->size() != 1)
      continue;
    const auto &extent = extents->front();
    if (extent.disk != m_DiskNumber || extent.offset != offset)
      continue;
    m_DriveLetter = static_cast<char16_t>(letter);
    m_WindowsState = 0;
    auto windows = plat::letters::windows_folder();
    if (windows && !windows->empty() &&
        std::toupper(static_cast<unsigned char>((*windows)[0])) == letter) {
      m_WindowsState = 2;
    } else {
      std::string hive = std::string(1, letter) + ":\\Windows\\System32\\Config\\System";
      // With an error code, exists() does not throw on a volume that cannot be accessed; the hive
      // then counts as absent.
      std::error_code ec;
      auto path = plat::fs::host_path(hive);
      if (path && std::filesystem::exists(*path, ec))
        m_WindowsState = 1;
    }
    return 1;
  }
  return 0;
}

int CLogicPartitionInfo::ReadFreeSpace() {
  // The fallback is set first, so both early returns leave a full volume of the partition's size.
  // An answer of 0 means that this fallback stands.
  m_VolumeBytes = static_cast<uint64_t>(m_BytesPerSector) * m_Length;
  m_FreeBytes = 0;
  if (m_DriveLetter == 0)
    return 0;
  auto space = plat::letters::disk_space(static_cast<char>(
      std::toupper(static_cast<unsigned char>(static_cast<char>(m_DriveLetter)))));
  if (!space)
    return 0;
  m_VolumeBytes = space->total_bytes;
  m_FreeBytes = space->free_bytes;
  return 1;
}

void CLogicPartitionInfo::ExportLogicDrive(LogicDRIVE *out) const {
  // Fields not set below, Id among them, leave as 0.
  std::memset(out, 0, sizeof *out);
  const uint32_t s = m_Owner ? m_Owner->m_SectorsPerTrack : 0;
  const uint32_t h = m_Owner ? m_Owner->m_TracksPerCylinder : 0;
  const uint32_t b = m_BytesPerSector;
  out->DiskHandleRef = 0;
  out->DriveLetter = static_cast<uint8_t>(m_DriveLetter & 0xFF);
  // Disk 0 becomes 0x80 and disk 1 becomes 0x81; the unset number 255 wraps to 0x7F.
  out->DiskByte = static_cast<uint8_t>(m_DiskNumber + 0x80);
  std::memcpy(out->Bpb, m_BootSector + 11, sizeof out->Bpb);
  out->BootFlag = m_MbrStatus;
  struct Chs {
    uint32_t head, cylinder, sector;
  };
  // With 63 sectors per track and 255 heads, sector 2048 gives head 32, cylinder 0, sector 33.
  // Without an owner the geometry is 0, and the guards answer zeros instead of dividing by it.
  auto chs = [&](uint64_t x) {
    const uint32_t perCylinder = s * h; // 32-bit, as the record's fields are
    return Chs{s && h ? static_cast<uint32_t>((x / s) % h) : 0,
               perCylinder ? static_cast<uint32_t>(x / perCylinder) : 0,
               s ? static_cast<uint32_t>(x % s + 1) : 0};
  };
  const Chs first = chs(m_Start);
  // The end is the last sector inside the partition; an empty one uses its start.
  const Chs last = chs(m_Start + (m_Length ? m_Length - 1 : 0));
  out->StartHead = first.head;
  out->StartCylinder = first.cylinder;
  out->StartSectorInTrack = first.sector;
  out->EndHead = last.head;
  out->EndCylinder = last.cylinder;
  out->EndSectorInTrack = last.sector;
  out->PartitionType = m_MbrType;
  out->StartSector = m_Start;
  out->SectorCount = m_Length;
  out->EbrSector = m_IsLogical ? m_EbrSector : 0;
  out->NewSectorCount = m_Length;
  // Used sectors come from the volume size, and free sectors are the rest of the partition, so the
  // two add up to SectorCount. Space beyond a smaller volume therefore counts as free.
  out->UsedSectors = b ? (m_VolumeBytes - m_FreeBytes) / b : 0;
  out->FreeSectors = m_Length - out->UsedSectors;
  out->IsLogical = m_IsLogical;
  out->LayoutFlags = m_LayoutFlag;
  std::memcpy(out->UniqueGuid, m_UniqueGuid, 16);
  std::memcpy(out->TypeGuid, m_TypeGuid, 16);

  if (m_Style == kStyleGpt) {
    // The type GUID goes before the content, so an EFI partition holding FAT32 is still kDriveEfi.
    if (GuidEquals(m_TypeGuid, kGuidMsReserved))
      out->Kind = kDriveMsr;
    else if (GuidEquals(m_TypeGuid, kGuidEfiSystem))
      out->Kind = kDriveEfi;
    else if (GuidEquals(m_TypeGuid, kGuidRecovery))
      out->Kind = kDriveRecovery;
    else if (m_Content == kContentOther)
      out->Kind = kDriveUnknownFs;
    else if (m_Content == kContentBitLocker)
      out->Kind = kDriveBitLocker;
    else if (m_Content == kContentGap)
      out->Kind = kDriveFreeSpace;
    else
      out->Kind = kDriveGptOther;
    // A GPT entry has no MBR type byte, so one is chosen from the content; gaps and unread records
    // keep m_MbrType.
    switch (m_Content) {
    case kContentFat16:
      out->PartitionType = 4;
      break;
    case kContentFat32:
      out->PartitionType = 0x0C;
      break;
    case kContentExfat:
    case kContentNtfs:
    case kContentRefs:
      out->PartitionType = 7;
      break;
    case kContentOther:
    case kContentBitLocker:
      out->PartitionType = 6;
      break;
    default:
      break;
    }
  } else {
    const bool windowsVolume = m_DriveLetter != 0 && (m_WindowsState == 1 || m_WindowsState == 2);
    // A nonzero status on a volume not known to hold Windows outranks the content, so even a
    // BitLocker partition is then kDriveBootNotWindows.
    if (m_MbrStatus != 0 && !windowsVolume)
      out->Kind = kDriveBootNotWindows;
    else if (m_Content == kContentOther)
      out->Kind = kDriveUnknownFs;
    else if (m_Content == kContentBitLocker)
      out->Kind = kDriveBitLocker;
    else
      out->Kind = kDriveMbr;
  }
  switch (m_Content) {
  case kContentFat16:
    out->FileSystem = kFsFat16;
    break;
  case kContentFat32:
    out->FileSystem = kFsFat32;
    break;
  case kContentNtfs:
    out->FileSystem = kFsNtfs;
    break;
  case kContentExfat:
    out->FileSystem = kFsExfat;
    break;
  case kContentRefs:
    out->FileSystem = kFsRefs;
    break;
  default:
    out->FileSystem = kFsNone;
    break;
  }
}

int CLogicPartitionInfo::IsProtectedSystemPartition() const {
  if (m_Style == kStyleGpt)
    return GuidEquals(m_TypeGuid, kGuidMsReserved) || GuidEquals(m_TypeGuid, kGuidEfiSystem) ||
                   GuidEquals(m_TypeGuid, kGuidRecovery)
               ? 1
               : 0;
  // Both conditions are needed: an active partition apart from the running Windows volume is not
  // protected, nor is one holding another installation (state 1).
  return m_MbrStatus == 0x80 && m_WindowsState == 2 ? 1 : 0;
}

int CLogicPartitionInfo::IsDynamicDiskPartition() const {
  if (m_Style == kStyleGpt)
    return GuidEquals(m_TypeGuid, kGuidLdmMetadata) || GuidEquals(m_TypeGuid, kGuidLdmData) ? 1 : 0;
  return m_MbrType == 0x42 ? 1 : 0;
}
