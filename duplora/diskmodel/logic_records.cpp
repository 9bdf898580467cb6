// The program-wide disk and drive tables and their read-only accessors.
#include "duplora/diskmodel/logic_records.h"

#include <cstring>

// Holds the shared disk and drive tables and answers lookups without changing them. Partition
// lookups scan the drive table for 0x80 plus the disk number, while size lookups index the disk
// table directly. Both tables start zeroed, so until they are filled the scans end at once and the
// sizes come out as 0.
LogicDISK g_LogicDiskTable[kMaxLogicDisks] = {};
LogicDRIVE g_LogicDriveTable[kMaxLogicDrives] = {};

int GetDiskPartitions(int disk, LogicDRIVE *out) {
  if (out == nullptr || disk < 0 || disk >= 0x80)
    return 0;
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + disk);
  int copied = 0;
  // The index bound is tested first, since a full table has no end record to stop the scan.
  for (int i = 0; i < kMaxLogicDrives && g_LogicDriveTable[i].DiskByte != 0; ++i)
    if (g_LogicDriveTable[i].DiskByte == diskByte)
      std::memcpy(&out[copied++], &g_LogicDriveTable[i], sizeof(LogicDRIVE));
  return copied;
}

int GetDiskPartitionsByNumber(uint8_t disk, LogicDRIVE *out) {
  return GetDiskPartitions(disk, out);
}

int GetEfiDriveOfDisk(uint8_t disk, LogicDRIVE *out) {
  if (out == nullptr || disk >= 0x80)
    return 0;
  const uint8_t diskByte = static_cast<uint8_t>(0x80 + disk);
  for (int i = 0; i < kMaxLogicDrives && g_LogicDriveTable[i].DiskByte != 0; ++i) {
    const LogicDRIVE &drive = g_LogicDriveTable[i];
    if (drive.DiskByte == diskByte && drive.Kind == kDriveEfi) {
      std::memcpy(out, &drive, sizeof(LogicDRIVE));
      return 1;
    }
  }
  return 0;
}

uint32_t GetDriveSectorSize(const LogicDRIVE &drive) {
  if (drive.DiskByte < 0x80 || drive.DiskByte > 0xBF)
    return 0;
  return g_LogicDiskTable[drive.DiskByte - 0x80].BytesPerSector;
}

uint32_t GetSectorsPer4K(uint8_t disk) {
  if (disk >= kMaxLogicDisks)
    return 0;
  uint32_t size = g_LogicDiskTable[disk].BytesPerSector;
  if (size == 0)
    return 0;
  if (size >= 4096)
    return 1;
  // Sectors of 520 bytes end here with 0, while 512 goes on to give 8.
  if (4096 % size != 0)
    return 0;
  return 4096 / size;
}

uint64_t GetDiskSectorCount(int disk, int forGpt) {
  if (disk < 0 || disk >= kMaxLogicDisks)
    return 0;
  uint64_t total = g_LogicDiskTable[disk].TotalSectors;
  if (!forGpt)
    return total < (1ull << 32) ? total : (1ull << 32);
  uint64_t cut = total % 1024;
  uint64_t rounded = total - cut;
  // With 1,024,100 sectors, 100 are cut, so the result drops from 1,024,000 to 1,022,976; the
  // inner test keeps a total of 128 or less from wrapping below zero.
  if (cut <= 128)
    rounded = rounded >= 1024 ? rounded - 1024 : 0;
  return rounded;
}
