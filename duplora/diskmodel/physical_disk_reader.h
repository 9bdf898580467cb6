// CLogicDiskInfo: one physical disk as the main program reads it at start-up: geometry, size,
// identity texts, sector 0, partition style and the partitions of its MBR chain or GPT; the
// size questions the wizard and the copy run ask; the optional layout check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "duplora/diskmodel/partition_records.h"

// State codes of a disk (DiskInfoError); kept in 16 bits as LogicDISK::DiskState.
enum DiskInfoError : uint32_t {
  kDiskValid = 0,
  kDiskBadNumber = 1,
  kDiskNoGeometry = 2,    // also: no such disk
  kDiskBootSectorAt0 = 3, // a file-system boot sector instead of a partition table
  kDiskNoMemory = 4,
  kDiskReadFailed = 5,
  kDiskUnknownLayout = 100, // nothing sets it
  kDiskGptDamaged = 101,
  kDiskOverlap = 102,
  kDiskBeyondEnd = 103,
  kDiskLogicalOutside = 104,
  kDiskPrimaryInExtended = 105,
};

// The text ReportError gives a state code ("%u" the disk number), or null for none.
const char *DiskInfoErrorText(uint32_t code);

class CLogicDiskInfo {
public:
  CLogicDiskInfo();
  virtual ~CLogicDiskInfo();
  CLogicDiskInfo(const CLogicDiskInfo &) = delete;
  CLogicDiskInfo &operator=(const CLogicDiskInfo &) = delete;

  // Reads disk `disk`. On FALSE the state code says why.
  int Initialize(uint8_t disk);
  // One-shot transfers on this disk in its bytes per sector.
  int ReadSectors(uint64_t sector, uint32_t count, void *buffer) const;
  int WriteSectors(uint64_t sector, uint32_t count, const void *source) const;
  // Replaces the vector's contents with this disk's partition objects (not the caller's).
  int GetPartitionList(std::vector<CLogicPartitionInfo *> &out) const;
  uint64_t GetUsedSectorTotal() const;
  uint64_t GetRequiredEndSector(int withReserve) const;
  uint64_t GetMinimumCopySectors(int withReserve) const;
  uint64_t GetUsableSectors(int asGpt, int alignTo512K) const;
  // Sets the state code to the first layout error found (102..105).
  void CheckPartitionLayout();
  // Logs the state code's text at level 4; with showBox also shows it.
  void ReportError(int showBox) const;
  // Replaces the free-space records by fresh ones between and after the partitions, by the
  // rules of CProcessDiskInfo::FillFreeSpace. FALSE (nothing changed) unless this object is
  // the disk map's disk of its number.
  int AddFreeSpaceRecords();
  int AddEmptyPartition();
  void Reset();

  bool IsWindowsDisk() const;

  uint32_t m_State = kDiskValid;
  std::unique_ptr<uint8_t[]> m_Sector0;
  CLogicPartitionInfo *m_SystemPartition = nullptr;
  std::vector<std::unique_ptr<CLogicPartitionInfo>> m_Partitions;
  uint8_t m_DiskNumber = 255;
  uint64_t m_DiskSize = 0;
  uint64_t m_Cylinders = 0;
  uint32_t m_MediaType = 0;
  uint32_t m_TracksPerCylinder = 0;
  uint32_t m_SectorsPerTrack = 0;
  uint32_t m_BytesPerSector = 0;
  uint32_t m_PartitionInfoSize = 0;
  uint32_t m_PartitionStyle = kStyleUnset;
  uint32_t m_MbrSignature = 0;
  uint32_t m_MbrChecksum = 0;
  uint8_t m_DiskGuid[16] = {};
  std::string m_Model;
  uint32_t m_IsUsb = 0;
  uint32_t m_IsRemovable = 0;
  uint32_t m_IsSsd = 0;
  uint32_t m_BusType = 0;
  std::string m_BusText;

protected:
  int InitDiskGeometry();
  int InitMbrPartitionTable();
  int InitGptPartitionTable();
  int CheckGPTHeader(uint8_t *header, uint8_t *entries);
  int CheckPartitionStartDrive();

private:
  void Append(std::unique_ptr<CLogicPartitionInfo> partition);
  void SortPartitions();
  // Whether a table entry (1-based `entry`, sectors [start, end)) reaches past the disk's last
  // sector; such an entry sets the state kDiskBeyondEnd (logged at level 4).
  bool EntryPastEnd(int entry, uint64_t start, uint64_t end);
  int QueryStorageDevice();
};
