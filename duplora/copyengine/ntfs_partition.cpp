// NTFS partition objects: geometry from the boot sector, the kept $MFT record, file records by
// number, and the protected form's byte transfers through the volume library's sector functions.
#include "duplora/copyengine/ntfs_partition.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kUnit = 512; // the unit of LibReadSectors and LibWriteSectors
constexpr uint32_t kMaxCluster = 2u << 20;
// Cluster numbers and counts beyond this are damage (as the attribute reader holds).
constexpr uint64_t kMaxClusters = 1ull << 40;

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

CNTFSPartition::CNTFSPartition() = default;

CNTFSPartition::~CNTFSPartition() { m_MFTRecord.reset(); }

uint32_t CNTFSPartition::FileRecordSizeFromByte(int8_t value, uint32_t bytesPerCluster) {
  uint64_t size = 0;
  if (value < 0) {
    const int shift = -static_cast<int>(value);
    if (shift > 16)
      return 0;
    size = 1ull << shift;
  } else {
    size = static_cast<uint64_t>(value) * bytesPerCluster;
  }
  return IsPowerOfTwo(size) && size >= 256 && size <= 65536 ? static_cast<uint32_t>(size) : 0;
}

int CNTFSPartition::TakeGeometry(const uint8_t *bootSector, uint32_t bytesPerSector) {
  if (bootSector == nullptr || !IsPowerOfTwo(bytesPerSector) || bytesPerSector < 512 ||
      bytesPerSector > 4096)
    return 0;
  // Values above 0x80 give the cluster as a power of two (clusters of 128 sectors or more).
  const uint32_t raw = bootSector[ntfs_boot::kSectorsPerCluster];
  uint64_t sectorsPerCluster = raw <= 0x80 ? raw : (256 - raw <= 20 ? 1ull << (256 - raw) : 0);
  const uint64_t cluster = sectorsPerCluster * bytesPerSector;
  if (!IsPowerOfTwo(sectorsPerCluster) || cluster > kMaxCluster)
    return 0;
  const uint32_t recordSize =
      FileRecordSizeFromByte(static_cast<int8_t>(bootSector[ntfs_boot::kClustersPerMftRecord]),
                             static_cast<uint32_t>(cluster));
  const uint64_t mftCluster = plat::le64(bootSector + ntfs_boot::kMftCluster);
  if (recordSize == 0 || mftCluster >= kMaxClusters)
    return 0;
  // The boot sector's count leaves out the backup boot sector behind the last cluster.
  uint64_t clusters = plat::le64(bootSector + ntfs_boot::kTotalSectors) / sectorsPerCluster;
  if (m_PartitionLength != 0)
    clusters = std::min(clusters, m_PartitionLength / cluster);
  if (clusters == 0 || clusters > kMaxClusters)
    return 0;
  m_BytesPerSector = bytesPerSector;
  m_SectorsPerCluster = static_cast<uint32_t>(sectorsPerCluster);
  m_BytesPerCluster = static_cast<uint32_t>(cluster);
  m_BytesPerFileRecord = recordSize;
  m_MFTCluster = mftCluster;
  m_ClusterCount = clusters;
  return 1;
}

int CNTFSPartition::Open(uint16_t letter) {
  if (!CPartition::Initialize(letter) || !CPartition::Open(letter))
    return 0;
  uint8_t boot[512] = {};
  if (!Read(0, sizeof boot, boot, sizeof boot))
    return 0;
  if (std::memcmp(boot + ntfs_boot::kOemId, "NTFS", 4) != 0 ||
      plat::le16(boot + ntfs_boot::kBytesPerSector) != m_BytesPerSector)
    return 0;
  if (!TakeGeometry(boot, m_BytesPerSector))
    return 0;
  return LoadMFTRecord();
}

int CNTFSPartition::LoadMFTRecord() {
  m_MFTRecord.reset();
  std::unique_ptr<CMFTFileRecord> record;
  try {
    record = std::make_unique<CMFTFileRecord>();
  } catch (const std::exception &) {
    return 0;
  }
  // $MFT's extension records are found through $MFT itself, so it is installed before they
  // are loaded; until then a record lookup would go through no (or another volume's) $MFT.
  record->SetLoadExtensions(false);
  if (!record->Initialize(this, static_cast<uint64_t>(m_BytesPerCluster) * m_MFTCluster,
                          uint64_t{0}))
    return 0;
  m_MFTRecord = std::move(record);
  m_MFTRecord->SetLoadExtensions(true);
  if (!m_MFTRecord->LoadExtendFileRecord()) {
    m_MFTRecord.reset();
    return 0;
  }
  return 1;
}

int CNTFSPartition::GetFileRecord(CMFTFileRecord *record, uint64_t index) {
  if (!m_MFTRecord || record == nullptr) {
    WriteLog(4, "FAILED: %s %d", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  const uint64_t size = m_BytesPerFileRecord;
  uint64_t byteOffset = 0;
  int64_t first = -1;
  if (!__builtin_mul_overflow(index, size, &byteOffset))
    first = m_MFTRecord->FindPartitionOffset(byteOffset);
  // The record is read in one piece: its last byte must lie where its first one says.
  if (first != -1 && m_MFTRecord->FindPartitionOffset(byteOffset + size - 1) !=
                         first + static_cast<int64_t>(size) - 1)
    first = -1;
  if (first == -1) {
    WriteLog(
        4, "CNTFSPartition::GetFileRecord: u64RecordByteOffset error (Index = %llu, Offset = %llu)",
        static_cast<unsigned long long>(index), static_cast<unsigned long long>(byteOffset));
    return 0;
  }
  if (!record->Initialize(this, static_cast<uint64_t>(first), index)) {
    WriteLog(4, "CNTFSPartition::GetFileRecord: Initialize error (Index = %llu)",
             static_cast<unsigned long long>(index));
    return 0;
  }
  return 1;
}

std::unique_ptr<CMFTFileRecord> CNTFSPartition::LoadFileRecord(uint64_t index) {
  std::unique_ptr<CMFTFileRecord> record;
  try {
    record = std::make_unique<CMFTFileRecord>();
  } catch (const std::exception &) {
    return nullptr;
  }
  if (!GetFileRecord(record.get(), index))
    return nullptr;
  return record;
}

void *DriveDiskHandle(const LogicDRIVE &drive) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(drive.DiskHandleRef));
}

namespace {

// The record's handle, or null for none (0, or all bits set in the empty record).
void *UsableHandle(const LogicDRIVE &drive) {
  if (drive.DiskHandleRef == 0 || drive.DiskHandleRef == UINT64_MAX)
    return nullptr;
  return DriveDiskHandle(drive);
}

void EmptyDrive(LogicDRIVE &drive) {
  std::memset(&drive, 0, sizeof drive);
  drive.DiskHandleRef = UINT64_MAX;
  drive.DiskByte = 0xFF;
}

} // namespace

CProtectedNTFSPartition::CProtectedNTFSPartition() { EmptyDrive(m_Drive); }

CProtectedNTFSPartition::~CProtectedNTFSPartition() = default;

int CProtectedNTFSPartition::Open(uint16_t) { return 0; }

int CProtectedNTFSPartition::Open(const LogicDRIVE *drive) {
  if (drive == nullptr)
    return 0;
  m_Drive = *drive;
  // The record's length bounds the volume as the partition length does for a lettered one.
  m_PartitionLength = m_Drive.SectorCount <= UINT64_MAX / kUnit ? m_Drive.SectorCount * kUnit : 0;
  if (!CheckBPB()) {
    WriteLog(4, "FALSE: %s %s %d", "ProtectedNTFSPartition", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  if (!LoadMFTRecord()) {
    WriteLog(4, "FALSE: %s %s %d", "ProtectedNTFSPartition", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  return 1;
}

void CProtectedNTFSPartition::Close() { std::memset(&m_Drive, 0, sizeof m_Drive); }

int CProtectedNTFSPartition::CheckBPB() {
  std::vector<uint8_t> sector(4096, 0);
  void *handle = UsableHandle(m_Drive);
  if (handle == nullptr ||
      !mainhost::LibReadSectors(handle, m_Drive.StartSector, 0, 1, sector.data())) {
    WriteLog(4, "CProtectedNTFSPartition::CheckBPB: read failed.");
    return 0;
  }
  if (std::memcmp(sector.data() + ntfs_boot::kOemId, "NTFS", 4) != 0)
    return 0;
  return TakeGeometry(sector.data(), plat::le16(sector.data() + ntfs_boot::kBytesPerSector));
}

// The 512-byte units that hold [offset, offset + n), read into `staging`; `lead` is where the
// range begins in it.
bool CProtectedNTFSPartition::ReadUnits(uint64_t offset, unsigned n, std::vector<uint8_t> &staging,
                                        uint64_t &lead) {
  lead = offset % kUnit;
  const uint64_t units = (lead + n + kUnit - 1) / kUnit;
  return AllocateZeroed(staging, units * kUnit) &&
         mainhost::LibReadSectors(UsableHandle(m_Drive), m_Drive.StartSector, offset / kUnit,
                                  static_cast<uint32_t>(units), staging.data());
}

int CProtectedNTFSPartition::Read(uint64_t offset, unsigned bufferSize, void *buffer,
                                  unsigned length) {
  void *handle = UsableHandle(m_Drive);
  const unsigned n = std::min(length, bufferSize);
  if (handle == nullptr || buffer == nullptr)
    return 0;
  if (n == 0)
    return 1;
  if (offset % kUnit == 0 && n % kUnit == 0)
    return mainhost::LibReadSectors(handle, m_Drive.StartSector, offset / kUnit, n / kUnit, buffer);
  std::vector<uint8_t> staging;
  uint64_t lead = 0;
  if (!ReadUnits(offset, n, staging, lead))
    return 0;
  std::memcpy(buffer, staging.data() + lead, n);
  return 1;
}

int CProtectedNTFSPartition::Write(uint64_t offset, unsigned bufferSize, const void *source,
                                   unsigned length) {
  void *handle = UsableHandle(m_Drive);
  const unsigned n = std::min(length, bufferSize);
  if (handle == nullptr || source == nullptr)
    return 0;
  if (n == 0)
    return 1;
  if (offset % kUnit == 0 && n % kUnit == 0)
    return mainhost::LibWriteSectors(handle, m_Drive.StartSector, offset / kUnit, n / kUnit,
                                     source);
  // Part of a unit: the bytes around the range keep what the volume holds.
  std::vector<uint8_t> staging;
  uint64_t lead = 0;
  if (!ReadUnits(offset, n, staging, lead))
    return 0;
  std::memcpy(staging.data() + lead, source, n);
  return mainhost::LibWriteSectors(handle, m_Drive.StartSector, offset / kUnit,
                                   static_cast<uint32_t>(staging.size() / kUnit), staging.data());
}
