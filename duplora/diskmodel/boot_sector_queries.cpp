// Boot-sector and partition-type queries.
#include "duplora/diskmodel/boot_sector_queries.h"

#include <cstring>

#include "duplora/diskmodel/logic_records.h"
#include "platform/bytes.h"

namespace {

// The copy starts at boot-sector byte 11.
constexpr int kCopyBase = 11;

// A copy's byte at boot-sector offset `offset`.
const uint8_t *At(const uint8_t *copy, int offset) { return copy + (offset - kCopyBase); }

// FAT12 is not counted here, so the parameter-block getters below answer 0 for it.
bool IsFatCode(int code) { return code == kFsFat16 || code == kFsFat32; }

} // namespace

int GetFileSystemCodeFromBootSector(const uint8_t *sector) {
  if (sector == nullptr)
    return -1;
  // "FAT12" and "FAT16" share their first four characters, so byte 58 decides; any other digit
  // falls through to the later checks.
  if (std::memcmp(sector + 54, "FAT1", 4) == 0) {
    if (sector[58] == '2')
      return kFsFat12;
    if (sector[58] == '6')
      return kFsFat16;
  }
  if (std::memcmp(sector + 82, "FAT3", 4) == 0 && sector[86] == '2')
    return kFsFat32;
  if (std::memcmp(sector + 3, "NTFS", 4) == 0)
    return kFsNtfs;
  if (std::memcmp(sector + 3, "EXFA", 4) == 0 && sector[7] == 'T')
    return kFsExfat;
  if (std::memcmp(sector + 3, "ReFS", 4) == 0)
    return kFsRefs;
  return -1;
}

uint32_t GetBpbSectorsPerCluster(const uint8_t *copy, int code) {
  return IsFatCode(code) ? *At(copy, 13) : 0;
}

uint32_t GetBpbReservedSectors(const uint8_t *copy, int code) {
  return IsFatCode(code) ? plat::le16(At(copy, 14)) : 0;
}

uint32_t GetBpbSectorsPerFat(const uint8_t *copy, int code) {
  if (code == kFsFat16)
    return plat::le16(At(copy, 22));
  if (code == kFsFat32)
    return plat::le32(At(copy, 36));
  return 0;
}

uint64_t GetBpbFirstDataSector(const uint8_t *copy, int code) {
  if (!IsFatCode(code))
    return 0;
  // The cast makes the product 64-bit, since a byte times a 32-bit count could wrap. With 1
  // reserved sector, 2 FATs of 250 sectors and 512 root entries, the result is 1 + 500 + 32 = 533.
  uint64_t sectors = GetBpbReservedSectors(copy, code) +
                     static_cast<uint64_t>(*At(copy, 16)) * GetBpbSectorsPerFat(copy, code);
  if (code == kFsFat16) {
    // 16 directory entries of 32 bytes fill one 512-byte sector.
    uint32_t rootEntries = plat::le16(At(copy, 17));
    sectors += (rootEntries + 15) / 16;
  }
  return sectors;
}

uint64_t GetBpbFatEntryCount(const uint8_t *copy, int code) {
  // For FAT32 with 1000 sectors per FAT of 512 bytes, this gives 512,000 / 4 = 128,000 entries,
  // including the first two, which stand for no cluster.
  uint64_t fatBytes =
      static_cast<uint64_t>(GetBpbSectorsPerFat(copy, code)) * plat::le16(At(copy, 11));
  if (code == kFsFat16)
    return fatBytes / 2;
  if (code == kFsFat32)
    return fatBytes / 4;
  return 0;
}

// Both lengths reach just past the type text: 11 + 51 = 62 ends the eight characters at 54, and 11
// + 79 = 90 ends those at 82.
uint32_t GetBpbCopyLength(int code) {
  if (code == kFsFat16)
    return 51;
  if (code == kFsFat32)
    return 79;
  return 0;
}

int GetFatKindFromBpb(const uint8_t *copy) {
  if (std::memcmp(At(copy, 54), "FAT16", 5) == 0)
    return kFsFat16;
  if (std::memcmp(At(copy, 82), "FAT32", 5) == 0)
    return kFsFat32;
  return -1;
}

int IsCopyableFileSystemDrive(const LogicDRIVE *drives, int index) {
  const LogicDRIVE &drive = drives[index];
  // The type byte is tested first, so a 0x07 record gets 1 whatever its FileSystem or Bpb holds.
  if (drive.PartitionType == 0x07)
    return 1;
  if (IsFatCode(drive.FileSystem))
    return GetFatKindFromBpb(drive.Bpb) != -1 ? 1 : 0;
  // -1 is nonzero, so callers must compare with 1 rather than test for truth.
  return -1;
}

int GetMbrTypeClass(uint8_t type) {
  // A hidden form is the plain code plus 0x10, as 0x0B becomes 0x1B.
  switch (type) {
  case 0x01:
  case 0x04:
  case 0x06:
  case 0x0B:
  case 0x0C:
  case 0x0E:
  case 0x11:
  case 0x14:
  case 0x16:
  case 0x1B:
  case 0x1C:
  case 0x1E:
    return 1;
  case 0x05:
  case 0x0F:
    return 2;
  case 0x00:
    return 4;
  default:
    return 0;
  }
}

bool HasBootSignature(const uint8_t *sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

bool IsPlausibleMbr(const uint8_t *sector) {
  return HasBootSignature(sector) && (sector[446] == 0 || sector[446] == 0x80);
}

// Entries are 16 bytes from 446 with the sector count at byte 12 of each, so the second one's is
// at 446 + 16 + 12 = 474.
bool HasSecondTableEntry(const uint8_t *sector) { return plat::le32(sector + 474) != 0; }
