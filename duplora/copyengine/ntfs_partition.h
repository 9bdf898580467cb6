// NTFS partition objects: CNTFSPartition, a volume by drive letter that knows its NTFS geometry
// and hands out file records, and CProtectedNTFSPartition, the same on a LogicDRIVE record of
// the copy run, reaching its sectors only through LibReadSectors and LibWriteSectors (so reads
// of a protected source see the frozen view and writes pass the installed CWriteIO).
//
// Both keep the $MFT record (record 0) loaded and find record n at byte n x record size of
// its $DATA. Results are BOOL-like (1 TRUE, 0 FALSE) or a null pointer; nothing throws and
// nothing is shown.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "duplora/copyengine/mft_file_record.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/partition_volume.h"

class CNTFSPartition : public CPartition {
public:
  CNTFSPartition();
  ~CNTFSPartition() override;

  // Opens the volume of the letter, checks its boot sector ("NTFS" at byte 3, bytes per
  // sector equal to the volume's) and loads the $MFT record.
  int Open(uint16_t letter) override;

  // Fills `record` with file record `index`. FALSE without a $MFT record or a record object,
  // when $MFT's runs do not map the record's bytes in one piece, or when it does not load.
  int GetFileRecord(CMFTFileRecord *record, uint64_t index);
  // A new record object holding file record `index`, owned by the caller; null on failure.
  std::unique_ptr<CMFTFileRecord> LoadFileRecord(uint64_t index);
  // Replaces the kept $MFT record by a freshly read record 0.
  int LoadMFTRecord();

  uint32_t GetBytesPerCluster() const { return m_BytesPerCluster; }
  uint32_t GetSectorsPerCluster() const { return m_SectorsPerCluster; }
  uint32_t GetBytesPerFileRecord() const { return m_BytesPerFileRecord; }
  uint64_t GetMFTCluster() const { return m_MFTCluster; }
  // Clusters of the volume: the boot sector's size, no more than the partition holds where its
  // length is known. Counts of clusters read from records are bounded by it before they size
  // a block or a walk; 0 (no geometry) lets no cluster be read.
  uint64_t GetClusterCount() const { return m_ClusterCount; }
  CMFTFileRecord *GetMFTRecord() const { return m_MFTRecord.get(); }

  // Bytes per file record from the boot sector's signed byte at 0x40: 2^-n bytes for a
  // negative n, n clusters otherwise. 0 when that is no power of two from 256 to 64 KiB.
  static uint32_t FileRecordSizeFromByte(int8_t value, uint32_t bytesPerCluster);

protected:
  // Takes the geometry from a boot sector whose bytes per sector are `bytesPerSector`, the
  // cluster count bounded by the partition length when that is known. FALSE (geometry
  // unchanged) for a sector size other than 512 to 4096, a cluster that is no power of two up
  // to 2 MiB, an unusable file record size, or a volume of no clusters.
  int TakeGeometry(const uint8_t *bootSector, uint32_t bytesPerSector);

  uint32_t m_BytesPerCluster = 0;
  uint32_t m_SectorsPerCluster = 0;
  uint32_t m_BytesPerFileRecord = 0;
  uint64_t m_MFTCluster = 0;
  uint64_t m_ClusterCount = 0;
  std::unique_ptr<CMFTFileRecord> m_MFTRecord;
};

// The disk handle a LogicDRIVE record carries during a copy (its field at byte 4).
void *DriveDiskHandle(const LogicDRIVE &drive);

class CProtectedNTFSPartition : public CNTFSPartition {
public:
  // Holds the empty record: handle all bits set, disk byte 0xFF, everything else zero.
  CProtectedNTFSPartition();
  ~CProtectedNTFSPartition() override;

  // This class opens only on a LogicDRIVE record: FALSE.
  int Open(uint16_t letter) override;
  // Opens on a copy of `drive`: its boot sector, then the $MFT record.
  int Open(const LogicDRIVE *drive);
  // Zeroes the record copy.
  void Close() override;
  // Byte transfers inside the partition through LibReadSectors / LibWriteSectors, in the
  // 512-byte units of that interface from the record's start sector. At most
  // min(length, bufferSize) bytes move; a range that is not whole 512-byte units is widened
  // to the units that hold it (a write reads them first). FALSE without a disk handle.
  int Read(uint64_t offset, unsigned bufferSize, void *buffer, unsigned length) override;
  int Write(uint64_t offset, unsigned bufferSize, const void *source, unsigned length) override;

  // Reads the boot sector and takes the geometry from it (bytes per sector included).
  int CheckBPB();

  const LogicDRIVE &GetDrive() const { return m_Drive; }

private:
  LogicDRIVE m_Drive;

  bool ReadUnits(uint64_t offset, unsigned n, std::vector<uint8_t> &staging, uint64_t &lead);
};
