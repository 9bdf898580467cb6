// GPT reading and disk identity helpers.
#include "duplora/diskmodel/gpt_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/diskmodel/partition_tables.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/storage.h"

namespace {

// Closes a handle of OpenPhysicalDrive when it goes out of scope.
struct DriveCloser {
  DiskHandle handle;
  // Both users build the closer after their null check, so the destructor gets an open handle and
  // releases it on whichever early return follows.
  ~DriveCloser() { ClosePhysicalDrive(handle); }
};

// The text of the read-error message box (string 199).
constexpr const char *kDiskIoErrorText =
    "ディスクの読み込みエラー、または、書き込みエラーが\n発生しました。";

// Privileges a process of the system asks for; any other name has no identifier.
constexpr std::string_view kKnownPrivileges[] = {
    "SeSystemEnvironmentPrivilege", "SeShutdownPrivilege", "SeBackupPrivilege",
    "SeRestorePrivilege",           "SeDebugPrivilege",    "SeManageVolumePrivilege",
    "SeTakeOwnershipPrivilege",     "SeSecurityPrivilege",
};

} // namespace

// `bytes` must hold 16 bytes in on-disk order, the order GuidFromText produces, so the bytes of a
// GPT entry compare directly with no swapping.
bool GuidEquals(const uint8_t *bytes, const GuidBytes &guid) {
  return std::memcmp(bytes, guid.data(), guid.size()) == 0;
}

plat::Guid *GenerateGuid(plat::Guid *out) {
  if (out == nullptr)
    return out;
  if (auto guid = plat::new_guid()) {
    *out = *guid;
    return out;
  }
  // Reached when plat::new_guid answers nothing. Two calls within the same second share bytes 0-7,
  // so the two rand() values are what tells their results apart.
  uint8_t bytes[16];
  const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
  std::memcpy(bytes, &seconds, 8);
  const uint32_t a = static_cast<uint32_t>(std::rand());
  const uint32_t b = static_cast<uint32_t>(std::rand());
  std::memcpy(bytes + 8, &a, 4);
  std::memcpy(bytes + 12, &b, 4);
  static_assert(sizeof(plat::Guid) == 16);
  std::memcpy(out->bytes.data(), bytes, 16);
  return out;
}

// The sector size comes from g_LogicDiskTable, not from the handle, so the disk's table record
// must be filled before the call; ScanDisksLegacy sets BytesPerSector before it reads a layout.
int IsProtectiveMbrDisk(int disk) {
  if (disk < 0 || disk >= kMaxLogicDisks)
    return 0;
  DiskHandle handle = OpenPhysicalDrive(static_cast<unsigned>(disk));
  if (handle == nullptr)
    return 0;
  DriveCloser closer{handle};
  const uint32_t size = g_LogicDiskTable[disk].BytesPerSector;
  if (size == 0 || size > kMaxSectorBytes)
    return 0;
  std::vector<uint8_t> sector(size);
  if (!ReadDiskBytes(handle, 0, size, sector.data()))
    return 0;
  // Entries start at byte 446, are 16 bytes long and keep their type at offset 4, so the bytes
  // tested are 450, 466, 482 and 498.
  for (int i = 0; i < 4; ++i)
    if (sector[446 + 16 * i + 4] == 0xEE)
      return 1;
  return 0;
}

int LoadGptHeader(DiskHandle disk) {
  const uint32_t size = GetSectorSizeOfHandle(disk);
  if (size < 512 || size > kMaxSectorBytes)
    return 0;
  std::vector<uint8_t> sector(size);
  // The primary header is in sector 1, so its byte offset equals the sector size. If that read
  // fails the check ends, because the backup's position is taken from the same sector.
  if (!ReadDiskBytes(disk, static_cast<uint64_t>(size), size, sector.data()))
    return 0;
  uint8_t header[kGptHeaderBytes];
  std::memcpy(header, sector.data(), kGptHeaderBytes);
  if (IsGptHeaderCrcValid(header) && CheckPrimaryGptEntries(disk, header))
    return 1;
  // Bytes 32-39 give the sector of the backup header. Zero is no usable position, and the division
  // test keeps alternate * size from wrapping past 64 bits in the read below.
  const uint64_t alternate = plat::le64(header + 32);
  if (alternate == 0 || alternate > UINT64_MAX / size)
    return 0;
  if (!ReadDiskBytes(disk, alternate * size, size, sector.data()))
    return 0;
  std::memcpy(header, sector.data(), kGptHeaderBytes);
  return IsGptHeaderCrcValid(header) && CheckBackupGptEntries(disk, header) ? 1 : 0;
}

int GetGptPartitionInfo(uint8_t disk, LogicDRIVE *records, int firstIndex, int *count,
                        int capacity) {
  // The checks all come before the first write, so a failure leaves the records and *count as the
  // caller had them. The loop assigns only some fields of a record, so the caller should pass
  // zeroed records, as ScanDisksLegacy ensures by clearing the table first.
  DiskHandle handle = OpenPhysicalDrive(disk);
  if (handle == nullptr) {
    WriteLog(4, "GetGptPartitionInfo : オープンに失敗しました。");
    return 0;
  }
  DriveCloser closer{handle};
  const uint32_t size = disk < kMaxLogicDisks ? g_LogicDiskTable[disk].BytesPerSector : 0;
  if (size == 0 || size > kMaxSectorBytes) {
    WriteLog(4, "GetGptPartitionInfo :セクターサイズが取得できません。");
    return 0;
  }
  if (!IsProtectiveMbrDisk(disk)) {
    WriteLog(4, "GetGptPartitionInfo : 対象がGPTディスクではありません。");
    return 0;
  }
  if (!LoadGptHeader(handle)) {
    WriteLog(4, "GetGptPartitionInfo : GPTヘッダーのCRCが不正です。");
    return 0;
  }
  std::vector<uint8_t> header(kGptHeaderBytes), entries(kGptArrayBytes);
  if (!ReadGptHeader(handle, header.data(), entries.data())) {
    WriteLog(4, "GetGptPartitionInfo : GPTパーティションエントリの取得に失敗しました。");
    return 0;
  }
  uint32_t entryCount = 0;
  std::memcpy(&entryCount, header.data() + 80, 4);
  *count = 0;
  int out = firstIndex;
  std::vector<uint8_t> boot(size);
  // entryCount is what the header claims; kGptMaxEntries bounds the walk over the fixed-size entry
  // buffer whatever that number is.
  for (uint32_t i = 0; i < entryCount && i < kGptMaxEntries; ++i) {
    const uint8_t *e = entries.data() + static_cast<size_t>(i) * kGptEntryBytes;
    const uint64_t first = plat::le64(e + 32), last = plat::le64(e + 40);
    // Use is judged by the sector range, not by the type GUID. An entry with a range but an
    // all-zero type passes here and becomes a free-space record further down.
    if (first == 0 || last == 0 || last < first)
      continue;
    if (out < 0 || out >= capacity)
      break; // the caller's array is full
    LogicDRIVE &r = records[out++];
    *count += 1;
    std::memcpy(r.UniqueGuid, e + 16, 16);
    std::memcpy(r.TypeGuid, e, 16);
    r.StartSector = first;
    // The last sector is inclusive: 2048 to 4095 gives 2048 sectors.
    r.SectorCount = last - first + 1;
    r.DiskByte = static_cast<uint8_t>(0x80 + disk);
    r.BootFlag = 0;
    std::fill(boot.begin(), boot.end(), 0);
    // A failed read does not drop the record. The buffer is zeroed again, so no file-system name
    // matches and a basic data partition ends up as kDriveUnknownFs.
    if (first > UINT64_MAX / size || !ReadDiskBytes(handle, first * size, size, boot.data())) {
      std::fill(boot.begin(), boot.end(), 0);
      plat::message(kDiskIoErrorText, kAppTitle, plat::Icon::Error);
      WriteLog(4,
               "GetGptPartitionInfo : パーティションエントリ%d [%llu] の読み取りに失敗しました。",
               static_cast<int>(i), static_cast<unsigned long long>(first));
    }
    const bool zeroType = std::all_of(e, e + 16, [](uint8_t b) { return b == 0; });
    if (zeroType) {
      r.Kind = kDriveFreeSpace;
      r.PartitionType = 0;
      continue;
    }
    if (GuidEquals(e, kGuidMsReserved)) {
      r.Kind = kDriveMsr;
      r.PartitionType = 0;
      continue;
    }
    const bool efi = GuidEquals(e, kGuidEfiSystem);
    const bool recovery = GuidEquals(e, kGuidRecovery);
    const bool basic = GuidEquals(e, kGuidBasicData);
    if (!efi && !recovery && !basic) {
      // 12: a partition of a kind the copy treats as foreign (LDM or anything unknown).
      r.Kind = 12;
      r.PartitionType =
          GuidEquals(e, kGuidLdmMetadata) || GuidEquals(e, kGuidLdmData) ? 0x42 : 0x26;
      continue;
    }
    r.Kind = efi ? kDriveEfi : recovery ? kDriveRecovery : kDriveGptOther;
    const uint8_t *b = boot.data();
    // The name sits at byte 3 for NTFS, exFAT and ReFS, at 54 for FAT12 and FAT16, and at 82 for
    // FAT32. The FAT branches do not set FileSystem; in the legacy build
    // AssignFileSystemCodesLegacy fills it in later.
    if (std::memcmp(b + 3, "NTFS    ", 8) == 0) {
      r.PartitionType = 7;
      r.DriveLetter = 0;
      r.FileSystem = kFsNtfs;
    } else if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) {
      r.PartitionType = 7;
      r.DriveLetter = 0;
      r.FileSystem = kFsExfat;
    } else if (std::memcmp(b + 3, "ReFS", 4) == 0 && b[7] == 0) {
      r.PartitionType = 7;
      r.DriveLetter = 0;
      r.FileSystem = kFsRefs;
    } else if (std::memcmp(b + 54, "FAT12   ", 8) == 0) {
      r.PartitionType = 0x01;
      r.DriveLetter = 0;
    } else if (std::memcmp(b + 54, "FAT16   ", 8) == 0) {
      r.PartitionType = 0x06;
      r.DriveLetter = 0;
    } else if (std::memcmp(b + 82, "FAT32   ", 8) == 0) {
      r.PartitionType = 0x0B;
      r.DriveLetter = 0;
    } else if (basic) {
      // This replaces the Kind set above. An EFI or recovery partition without a known name keeps
      // its Kind and gets type 0 instead.
      r.Kind = kDriveUnknownFs;
      r.PartitionType = 6;
    } else {
      r.PartitionType = 0;
    }
  }
  return 1;
}

DiskHandle ListedDiskHandle(const LogicDRIVE *list) {
  // The walk covers kMaxLogicDrives records, so a list in which no record carries a handle must be
  // that long.
  for (int i = 0; list != nullptr && i < kMaxLogicDrives; ++i) {
    const uint64_t ref = list[i].DiskHandleRef;
    if (ref != 0 && ref != UINT64_MAX)
      return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(ref));
  }
  return nullptr;
}

std::array<uint8_t, 16> GetDiskIdentity(DiskHandle disk) {
  std::array<uint8_t, 16> identity{};
  if (disk == nullptr)
    return identity;
  // Called without a buffer, GetDriveLayoutInfo answers the partition count, which sizes the
  // buffer for the second call.
  const int count = GetDriveLayoutInfo(disk->number(), nullptr);
  if (count < 0)
    return identity;
  std::vector<uint8_t> layout(SK_DRIVE_LAYOUT_BYTES(static_cast<unsigned>(count)));
  if (GetDriveLayoutInfo(disk->number(),
                         reinterpret_cast<SK_DRIVE_LAYOUT_INFORMATION_EX *>(layout.data())) < 0)
    return identity;
  std::memcpy(identity.data(), layout.data() + 8, 16);
  return identity;
}

void UpdateDiskProperties(DiskHandle disk) {
  // A null handle skips the refresh but not the wait.
  if (disk != nullptr)
    (void)disk->reread_layout();
  // Callers rely on the pause for the system to settle after a table write.
  plat::sleep_ms(2000);
}

int SetPrivilege(const char *name, int enable) {
  (void)enable;
  if (name == nullptr || !plat::is_administrator())
    return 0;
  for (std::string_view known : kKnownPrivileges)
    if (known == name)
      return 1;
  return 0;
}
