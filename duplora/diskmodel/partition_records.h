// CLogicPartitionInfo: one partition, or one unallocated gap, of a physical disk as the disk
// reader found it: its place, its table entry, what its first sector shows, its drive letter,
// how full it is and whether it holds Windows; and its export into a LogicDRIVE record.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

class CLogicDiskInfo;

// Partition style of a record.
enum PartitionStyleCode : uint32_t { kStyleMbr = 0, kStyleGpt = 1, kStyleUnset = 2 };

// What the partition's first sector shows.
enum ContentKind : uint8_t {
  kContentUnread = 0,
  kContentGap = 1,
  kContentOther = 2, // no recognised file system (also an extended container's EBR)
  kContentFat16 = 3,
  kContentFat32 = 4,
  kContentExfat = 5,
  kContentNtfs = 6,
  kContentRefs = 7,
  kContentBitLocker = 8,
};

class CLogicPartitionInfo {
public:
  CLogicPartitionInfo();
  virtual ~CLogicPartitionInfo();

  // Back to the unset values; the owner stays.
  virtual void Reset();
  // Reset, then every field of `other` (owner included; the layout-flag byte stays 0).
  virtual void CopyFrom(const CLogicPartitionInfo &other);
  // From a 128-byte GPT entry. FALSE for a null disk or entry, or an unreadable first sector.
  virtual int Initialize(CLogicDiskInfo *disk, const uint8_t *gptEntry);
  // From a start and a length in the disk's style (an MBR partition's first sector is read).
  virtual int Initialize(CLogicDiskInfo *disk, uint64_t start, uint64_t length);
  // From a 16-byte entry of sector 0: taken only with a nonzero type, a nonzero start and at
  // least 64 sectors.
  virtual int InitializePartitionTable(CLogicDiskInfo *disk, const uint8_t *mbrEntry);
  // The logical drive of the EBR at ebrSector (container at extendedStart). On return
  // ebrSector holds the next EBR of the chain, 0 at its end.
  virtual int InitializeExtendPartition(CLogicDiskInfo *disk, uint32_t extendedStart,
                                        uint32_t &ebrSector);

  // A free-space record [start, start + length) of the disk: content kind gap, volume size and
  // free bytes both length x bytes per sector.
  int InitializeFreeSpace(CLogicDiskInfo *disk, uint64_t start, uint64_t length, bool logical);

  // Not a GPT entry and MBR type 5 or 15.
  int IsExtendedContainer() const;
  // Bytes per sector x length - free bytes.
  uint64_t GetUsedBytes() const;
  int ReadBootSector();
  int FindDriveLetter();
  int ReadFreeSpace();
  // One-shot read of sectors of this partition's disk in its bytes per sector.
  int ReadSectors(uint64_t sector, uint32_t count, void *buffer) const;
  // Fills one record from this object and the owner's geometry; Id is left to the caller.
  void ExportLogicDrive(LogicDRIVE *out) const;
  int IsProtectedSystemPartition() const;
  int IsDynamicDiskPartition() const;

  CLogicDiskInfo *m_Owner = nullptr;
  uint8_t m_DiskNumber = 255;
  uint32_t m_Style = kStyleUnset;
  uint32_t m_BytesPerSector = 512;
  uint64_t m_Start = 0;
  uint64_t m_Length = 0;
  uint8_t m_IsLogical = 0;
  uint8_t m_Content = kContentUnread;
  char16_t m_DriveLetter = 0;
  uint8_t m_BootSector[512] = {};
  uint64_t m_VolumeBytes = 0;
  uint64_t m_FreeBytes = 0;
  uint8_t m_LayoutFlag = 0;
  // 2: the volume of the running Windows; 1: it holds \Windows\System32\Config\System.
  uint8_t m_WindowsState = 0;
  uint8_t m_UniqueGuid[16] = {};
  uint8_t m_TypeGuid[16] = {};
  uint64_t m_FirstLba = 0;
  uint64_t m_LastLba = 0;
  uint64_t m_Attributes = 0;
  char16_t m_Name[36] = {};
  uint8_t m_MbrType = 0;
  uint8_t m_MbrStatus = 0;
  uint32_t m_MbrStart = 0;
  uint32_t m_MbrCount = 0;
  uint32_t m_EbrSector = 0;

private:
  void TakeOwner(CLogicDiskInfo *disk);
};
