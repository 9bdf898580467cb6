// CProcessDiskInfo and CProcessPartitionInfo: a disk's partitions as a list of copies that can
// be rearranged without touching the disk object they came from: free-space records, a target
// disk number, conversion between MBR and GPT layouts, system partitions, re-layout, the GPT
// writer and the rewrite of the copy's identities.
//
// Results are BOOL-like (1 TRUE, 0 FALSE). Sector numbers are in the disk's own sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "duplora/diskmodel/partition_records.h"

class CLogicDiskInfo;

// A partition record of a target layout: a copy of a disk's partition, or a record the layout
// made itself (free space, system partitions).
class CProcessPartitionInfo : public CLogicPartitionInfo {
public:
  ~CProcessPartitionInfo() override;

  // Remembers `source` and copies it. FALSE for null.
  int CopyFromLogical(const CLogicPartitionInfo *source);
  // A free-space record [start, start + length) of disk `disk` (the disk map's object, which
  // must exist). The logical flag marks a gap inside the extended container.
  int InitAsFreeSpace(int disk, uint64_t start, uint64_t length, bool logical = false);
  // MBR style with the given logical flag, both GUIDs zero. TRUE.
  int SetMbrFields(int logical);

  // Moves the record to `start`, keeping its length: GPT first and last LBA and the MBR start
  // (capped at 0xFFFFFFFF) follow.
  void PlaceAt(uint64_t start);
  bool IsGap() const { return m_Content == kContentGap; }

  uint64_t m_Unused[3] = {};
  // The disk's partition this record was copied from; null for records made here.
  const CLogicPartitionInfo *m_Source = nullptr;
};

// `sector` rounded up to a multiple of 4096 / bytesPerSector (unchanged for 4096-byte sectors
// or larger, and for a size of 0).
uint64_t RoundUpTo4K(uint64_t sector, uint32_t bytesPerSector);

class CProcessDiskInfo {
public:
  // Disk number 255, MBR, no source, empty list, both handle fields all ones.
  CProcessDiskInfo();
  // Deletes every partition record.
  virtual ~CProcessDiskInfo();
  CProcessDiskInfo(const CProcessDiskInfo &) = delete;
  CProcessDiskInfo &operator=(const CProcessDiskInfo &) = delete;

  // Copies the disk's partitions (its number and style too). FALSE for null.
  virtual int Initialize(CLogicDiskInfo *disk);
  // Initialize with the disk map's object of that number; FALSE when there is none.
  virtual int InitializeFromDisk(int disk);
  // The source disk's partitions laid out for the target disk in the other style (GPT source
  // to MBR, any other to GPT). Unless skipGapFill, gaps are first filled in the source's own
  // style. FALSE when either disk is not in the map.
  virtual int InitializeForConversion(int sourceDisk, int targetDisk, int skipGapFill);
  // Replaces the free-space records by gaps of more than 8 MiB between and after the
  // partitions (logical gaps inside the extended container), from 1 MiB up to the disk's
  // usable end. FALSE when the disk is not in the map.
  virtual int FillFreeSpace();
  // Adds the EFI system and Microsoft reserved partitions a GPT layout needs (see the source
  // file for when). FALSE when nothing is to be added, the sector size is not 512 or 4096 (a
  // message is shown), or the Windows partition is too small to give up the room.
  virtual int AddSystemPartitionsIfNeeded();
  // On a GPT layout, moves the recovery partitions that follow the running Windows to the
  // front, then RelayoutPartitions.
  virtual int MoveRecoveryFirst();
  // Lays the records back to back from the start of the disk, each start rounded up to 4 KiB:
  // a leading Microsoft reserved partition just after the first usable sector, otherwise the
  // first record at 1 MiB. FALSE for an empty list.
  virtual int RelayoutPartitions();

  // Deletes every record; disk number 255, no source.
  void Clear();
  // Some record holds a Windows installation (Windows state nonzero).
  int HasWindowsPartition() const;
  // Writes the layout's GPT (protective MBR when sector 0 has none, primary and backup header
  // and entry array) to the target disk. The disk GUID is the target's own, or the source's
  // in clone mode. FALSE when the layout is not GPT, the disk is not in the map, a partition
  // reaches into the backup table's sectors, or a write fails.
  int WriteGptLayout();
  // Rewrites the copy's SYSTEM hive and BCD stores for the new partition identities of a GPT
  // layout through the volume library, on the disk handle in m_LibDiskHandle. TRUE.
  int UpdateIdentityReferences();

  // Bytes per sector of the layout's disk (the map's object), 0 when unknown.
  uint32_t SectorSize() const;

  uint8_t m_DiskNumber = 255;
  uint32_t m_IsGpt = 0;
  CLogicDiskInfo *m_Source = nullptr;
  std::vector<std::unique_ptr<CProcessPartitionInfo>> m_Partitions;
  uint64_t m_Handle = ~0ull;
  // The disk handle (DiskHandle) the identity rewrite hands to the volume library.
  uint64_t m_LibDiskHandle = ~0ull;

private:
  std::unique_ptr<CProcessPartitionInfo> MakeSystemPartition(const uint8_t *type, uint64_t start,
                                                             uint64_t length, uint8_t content,
                                                             const char *name);
  void ConvertToGpt();
  void ConvertToMbr();
  void LayBackToBack();
};
