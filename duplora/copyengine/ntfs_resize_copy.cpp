// The NTFS copy into a target of another size: layout plan, relocation of every record's
// clusters, the new $MFT, $Bitmap, $BadClus and boot sectors.
#include "duplora/copyengine/ntfs_resize_copy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "duplora/base/log.h"
#include "duplora/copyengine/mft_attribute.h"
#include "duplora/copyengine/mft_file_record.h"
#include "duplora/copyengine/mft_index_operator.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/ntfs_layout.h"
#include "platform/bytes.h"

// Copies an NTFS volume into a target with another number of clusters of the same size by packing
// the used clusters at the front and rewriting the run lists that point to them. CopyUsedCluster
// drives it: ScanRecords counts the clusters to move, PlanNtfsResizeLayout places $Bitmap and $MFT
// behind them, then RelocateRecord queues each live record's data through PackClusters and changes
// its image, which goes into the new $MFT. The boot sectors come last. m_PackedCursor, the next
// free target cluster, links these steps, and UpdateVolumeBitmap later turns it into used bits,
// once m_Partition is open on the copy.
#define LOG_FALSE()                                                                                \
  WriteLog(4, "FALSE: %s %s %d", "NTFSResizeCopyWithExclusion", __PRETTY_FUNCTION__, __LINE__)

namespace {

// Offsets and counts for the sector functions are in this unit, also where the volume's own
// sectors are larger.
constexpr uint32_t kUnit = 512;
// $Boot first: it must stay at cluster 0.
constexpr uint64_t kSystemOrder[] = {kNtfsSysBoot,
                                     kNtfsSysMftMirr,
                                     kNtfsSysUpCase,
                                     kNtfsSysAttrDef,
                                     kNtfsSysVolume,
                                     kNtfsSysRoot,
                                     kNtfsSysBadClus,
                                     kNtfsSysSecure,
                                     kNtfsSysExtend,
                                     12,
                                     13,
                                     14,
                                     15, // reserved
                                     kNtfsSysMft,
                                     kNtfsSysLogFile,
                                     kNtfsSysBitmap};

unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Rounds up. b must not be zero, and a + b - 1 must fit in 64 bits.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

} // namespace

// Chooses where $MFT starts, with $Bitmap directly before it and the packed data below both. The
// candidates are 1/2, 3/4, 7/8 and 15/16 of the volume, and the first that fits wins. With 1000
// clusters, 600 packed, 1 for the bitmap and 50 for $MFT, 500 is below 601 and fails, so $MFT
// starts at 750 and the bitmap at 749.
NtfsResizeLayout PlanNtfsResizeLayout(uint64_t clusters, uint64_t packed, uint64_t bitmapClusters,
                                      uint64_t mftClusters) {
  NtfsResizeLayout layout;
  const uint64_t T = clusters;
  // Each part is compared with T before the sum is, which keeps the sum at 3T or less. A plan that
  // does not fit returns the layout without ok set.
  if (packed > T || bitmapClusters > T || mftClusters > T ||
      packed + bitmapClusters + mftClusters > T)
    return layout;
  for (uint64_t s : {T >> 1, (3 * T) >> 2, (7 * T) >> 3, (15 * T) >> 4}) {
    if (s >= packed + bitmapClusters && s + mftClusters <= T) {
      layout.ok = true;
      layout.mftStart = s;
      layout.bitmapStart = s - bitmapClusters;
      return layout;
    }
  }
  // No fraction fits, so the free clusters are halved: one half lies between the packed data and
  // the bitmap, the rest behind $MFT. With T = 1000, packed 900, bitmap 1 and $MFT 80, 19 are
  // free, $MFT starts at 901 + 9 = 910 and ends before 990, and the bitmap is at 909.
  const uint64_t free = T - packed - bitmapClusters - mftClusters;
  layout.ok = true;
  layout.lowSpace = true;
  layout.mftStart = packed + bitmapClusters + free / 2;
  layout.bitmapStart = layout.mftStart - bitmapClusters;
  return layout;
}

void NtfsBitmapSizes(uint64_t clusters, uint32_t clusterBytes, uint64_t *dataSize,
                     uint64_t *allocatedSize) {
  // One bit per cluster, rounded up to bytes and then to a multiple of 8 bytes: 1000 clusters need
  // 125 bytes and give 128. The allocated size rounds that up to whole clusters, so 4096 with
  // clusters of 4096 bytes.
  const uint64_t data = CeilDiv(CeilDiv(clusters, 8), 8) * 8;
  if (dataSize != nullptr)
    *dataSize = data;
  if (allocatedSize != nullptr)
    *allocatedSize = clusterBytes == 0 ? data : CeilDiv(data, clusterBytes) * clusterBytes;
}

CNTFSResizeCopyWithExclusion::CNTFSResizeCopyWithExclusion(uint64_t chunkBytes)
    : m_ChunkBytes(chunkBytes) {}

CNTFSResizeCopyWithExclusion::~CNTFSResizeCopyWithExclusion() {
  ReleaseResizeBuffers();
  Reset();
}

// Clearing a vector keeps its memory, hence the shrink requests for the two large buffers. After
// this CopyUsedCluster and UpdateVolumeBitmap refuse to run, since they test these buffers for
// being empty.
void CNTFSResizeCopyWithExclusion::ReleaseResizeBuffers() {
  m_MFTBuffer.clear();
  m_MFTBuffer.shrink_to_fit();
  m_PackBuffer.clear();
  m_PackBuffer.shrink_to_fit();
  m_WorkRecord.reset();
  m_HeldImages.clear();
  m_NearlyFull.clear();
  m_TargetBitmap.clear();
}

int CNTFSResizeCopyWithExclusion::Initialize(const LogicDRIVE *source, const LogicDRIVE *target) {
  if (!CNTFSEqualCopyWithExclusion::Initialize(source, target)) {
    LOG_FALSE();
    return 0;
  }
  // The work buffers are had once for the whole run: one record after another reuses them.
  if (!AllocateZeroed(m_MFTBuffer, m_ChunkBytes) || !AllocateZeroed(m_PackBuffer, m_ChunkBytes)) {
    LOG_FALSE();
    return 0;
  }
  try {
    m_WorkRecord = std::make_unique<CMFTFileRecord>();
  } catch (const std::exception &) {
    LOG_FALSE();
    return 0;
  }
  // Each record is relocated on its own: a base record's attribute list is not followed.
  m_WorkRecord->SetLoadExtensions(false);
  // CopyUsedCluster sets the cursor back to 0 itself but not the fill, so a run relies on the pack
  // buffer being empty from here.
  m_PackStart = m_PackFill = m_PackedCursor = 0;
  return 1;
}

// ---- Transfers ----------------------------------------------------------------------------------

int CNTFSResizeCopyWithExclusion::WriteToDestPartition(uint64_t offset, uint32_t length,
                                                       const void *data) {
  // The offset is in bytes from the start of the target partition. A range that is not made of
  // whole units is refused, not widened, so callers must pass aligned offsets and lengths.
  if (offset % kUnit != 0 || length % kUnit != 0)
    return 0;
  if (length == 0)
    return 1;
  if (!mainhost::LibWriteSectors(TargetHandle(), TargetBase(), offset / kUnit, length / kUnit,
                                 data)) {
    WriteLog(4, "WriteToDestPartition: 書き込みエラー (%llu, %lu)", U64(offset),
             static_cast<unsigned long>(length));
    return 0;
  }
  return 1;
}

// Writes the queued clusters in one transfer; an empty buffer counts as success. The fill drops to
// 0 even when the write fails, so the data cannot be flushed again and the caller has to end the
// copy.
int CNTFSResizeCopyWithExclusion::WriteToDestPartitionPackFlush() {
  if (m_PackFill == 0)
    return 1;
  const int ok =
      WriteToDestPartition(m_PackStart, static_cast<uint32_t>(m_PackFill), m_PackBuffer.data());
  m_PackStart += m_PackFill;
  m_PackFill = 0;
  return ok;
}

// Appends `count` source clusters from `lcn` to the packed area and moves the cursor past them.
// The data may still sit in the buffer on return, so the cursor can be ahead of what was handed to
// the sector writer. With 4096-byte clusters and an empty 1 MiB buffer, 300 clusters go in as 256,
// a flush, then 44 that wait for a later flush.
int CNTFSResizeCopyWithExclusion::PackClusters(int64_t lcn, uint64_t count, bool emptyFill) {
  const uint64_t cluster = m_Partition.GetBytesPerCluster();
  while (count > 0) {
    // The buffer maps to one contiguous target range, because the cursor advances together with
    // the fill. Its start therefore needs taking only when the buffer is empty.
    if (m_PackFill == 0)
      m_PackStart = m_PackedCursor * cluster;
    // Counts whole clusters, so a tail smaller than a cluster stays unused. The buffer must hold
    // at least one cluster, which CopyUsedCluster checks: otherwise room would stay 0 after each
    // flush and this loop would not end.
    const uint64_t room = (m_PackBuffer.size() - m_PackFill) / cluster;
    if (room == 0) {
      if (!WriteToDestPartitionPackFlush()) {
        LOG_FALSE();
        return 0;
      }
      continue;
    }
    const uint64_t n = std::min(count, room);
    uint8_t *at = m_PackBuffer.data() + m_PackFill;
    if (emptyFill) {
      // The source is not read for $LogFile: a log filled with 0xFF bytes is an empty one to NTFS,
      // and the old log would describe clusters at their former places.
      std::memset(at, 0xFF, n * cluster);
    } else if (!m_Partition.Read(static_cast<uint64_t>(lcn) * cluster,
                                 static_cast<unsigned>(n * cluster), at,
                                 static_cast<unsigned>(n * cluster))) {
      WriteLog(4, "CopyUsedCluster: LibReadSectors error: %llu, %llu, %llu.", U64(SourceBase()),
               U64(static_cast<uint64_t>(lcn) * cluster / kUnit), U64(n * cluster / kUnit));
      if (g_IgnoreIoErrors.load() != 1) {
        LOG_FALSE();
        return 0;
      }
      // With read errors ignored, the whole piece of n clusters becomes zeros, including parts
      // that could have been read. It still takes up its place, so the run lists and the planned
      // count stay right.
      std::memset(at, 0, n * cluster);
    }
    m_PackFill += n * cluster;
    m_PackedCursor += n;
    lcn += static_cast<int64_t>(n);
    count -= n;
    // A zero result from the progress call ends the copy. The total is raised to at least 1, so a
    // volume with nothing planned does not report against zero.
    if (!mainhost::LibReportProgress(m_PackedCursor, std::max<uint64_t>(m_PlannedClusters, 1))) {
      LOG_FALSE();
      return 0;
    }
  }
  return 1;
}

// Reads part of $MFT's data into m_MFTBuffer, replacing what it held; `length` must not exceed the
// buffer. The walks must therefore be done with one chunk before another read is made.
int CNTFSResizeCopyWithExclusion::ReadMFTChunk(uint64_t offset, uint32_t length) {
  std::memset(m_MFTBuffer.data(), 0, length);
  CMFTFileRecord *mft = m_Partition.GetMFTRecord();
  return mft != nullptr &&
                 mft->ReadAttributeData(kNtfsAttrData, u"", m_MFTBuffer.data(), offset, length)
             ? 1
             : 0;
}

// ---- Records ------------------------------------------------------------------------------------

CNTFSResizeCopyWithExclusion::Placement
CNTFSResizeCopyWithExclusion::Classify(CMFTFileRecord *record, CMFTAttribute *attribute) const {
  // An extension record counts as its base file, so pieces of $MFT's or $Bitmap's data described
  // outside the base record are recognised too.
  const uint64_t base =
      record->IsExtendRecord() ? record->GetBaseRecordNumber() : record->GetRecordNumber();
  if (attribute->GetType() == kNtfsAttrData && attribute->GetNameLength() == 0) {
    if (base == kNtfsSysMft)
      return Placement::MftData;
    if (base == kNtfsSysBitmap)
      return Placement::VolumeBitmap;
    if (base == kNtfsSysLogFile)
      return Placement::LogFile;
  }
  if (base == kNtfsSysBadClus && attribute->GetType() == kNtfsAttrData &&
      attribute->IsNameEqual(u"$Bad"))
    return Placement::BadClusters;
  // This includes $MFT's own bitmap, which has another attribute type than its data, and named
  // streams of the system files other than $Bad.
  return Placement::Packed;
}

bool CNTFSResizeCopyWithExclusion::IsLiveImage(const uint8_t *image, uint64_t number) const {
  // A record must have the file magic and the in-use flag, and must not belong to an excluded
  // item. Images refused here go into the new $MFT as they were read; their clusters are neither
  // counted nor packed.
  if (plat::le32(image + ntfs_rec::kMagic) != kNtfsFileMagic ||
      (plat::le16(image + ntfs_rec::kFlags) & ntfs_rec::kInUse) == 0)
    return false;
  return !IsRecordReleased(number) && m_RecordsToFree.count(number) == 0;
}

// The first walk over $MFT, which adds up the clusters the second one will pack and writes nothing
// to the target. Both must choose records and attributes by the same rules (IsLiveImage and
// Classify): a difference makes CheckProgress or the final comparison in CopyUsedCluster fail the
// copy.
int CNTFSResizeCopyWithExclusion::ScanRecords() {
  const uint64_t rs = m_Partition.GetBytesPerFileRecord();
  const uint64_t mftBytes = m_RecordCount * rs;
  // Whole records only, so none is split between two chunks: a buffer of 1,000,000 bytes with
  // 1024-byte records gives 976 records, or 999,424 bytes.
  const uint64_t perChunk = m_MFTBuffer.size() / rs * rs;
  m_PlannedClusters = 0;
  m_NearlyFull.clear();
  for (uint64_t offset = 0; offset < mftBytes; offset += perChunk) {
    const uint32_t length = static_cast<uint32_t>(std::min(perChunk, mftBytes - offset));
    if (!ReadMFTChunk(offset, length)) {
      LOG_FALSE();
      return 0;
    }
    for (uint64_t at = 0; at < length; at += rs) {
      const uint64_t number = (offset + at) / rs;
      const uint8_t *image = m_MFTBuffer.data() + at;
      if (!IsLiveImage(image, number))
        continue;
      if (!m_WorkRecord->Initialize(&m_Partition, image, number)) {
        WriteLog(4, "CNTFSResizeCopyWithExclusion: ファイルレコード %llu を読み取れません。",
                 U64(number));
        return 0;
      }
      // A record the relocation keeps must be marked in use in the copy's $MFT bitmap.
      if (number / 8 < m_MFTBitmap.size())
        m_MFTBitmap[number / 8] |= static_cast<uint8_t>(1u << (number % 8));
      std::vector<CMFTAttribute *> attributes;
      m_WorkRecord->CollectAttributes(attributes, false);
      for (CMFTAttribute *a : attributes) {
        if (!a->IsNonResident() || a->IsDeleted())
          continue;
        const Placement where = Classify(m_WorkRecord.get(), a);
        // $MFT's data and the volume bitmap get places of their own in the layout, and $Bad
        // becomes a hole. Counting them here would reserve their space twice.
        if (where != Placement::Packed && where != Placement::LogFile)
          continue;
        // Holes have a negative Lcn and take no clusters on the target either.
        for (const MFTDataRun &run : a->GetRuns())
          if (run.Lcn >= 0)
            m_PlannedClusters += run.Length;
      }
      // Records with 24 free bytes or fewer have their data packed first: low clusters keep
      // their rewritten run lists short.
      if (number >= kNtfsFirstUserRecord && plat::le32(image + ntfs_rec::kBytesInUse) + 24 >=
                                                plat::le32(image + ntfs_rec::kBytesAllocated))
        m_NearlyFull.push_back(number);
    }
    if (!mainhost::LibReportProgress(offset + length, mftBytes)) {
      LOG_FALSE();
      return 0;
    }
  }
  return 1;
}

// Queues the attribute's clusters and gives it a run list for their new places. Neighbouring data
// runs become one, as they are packed back to back, while holes stay. With the cursor at 100, runs
// of 10 and 6 clusters, a hole of 4 and a run of 3 become 16 at 100, the hole, and 3 at 116.
int CNTFSResizeCopyWithExclusion::RelocateAttribute(CMFTFileRecord *record,
                                                    CMFTAttribute *attribute, bool emptyFill) {
  std::vector<MFTDataRun> runs;
  bool pending = false;
  for (const MFTDataRun &run : attribute->GetRuns()) {
    if (run.Lcn < 0) {
      pending = false;
      runs.push_back(run);
      continue;
    }
    if (!pending) {
      // The cursor must be taken before PackClusters moves it: here it is still the cluster where
      // the first of the merged runs will land.
      runs.push_back({static_cast<int64_t>(m_PackedCursor), 0});
      pending = true;
    }
    if (!PackClusters(run.Lcn, run.Length, emptyFill))
      return 0;
    runs.back().Length += run.Length;
  }
  if (attribute->GetRuns().empty())
    return 1;
  // The first and last VCN and the allocated size stay the same, since the cluster size does and
  // only the places on the disk change.
  if (!attribute->SetRunList(std::move(runs), attribute->GetStartVcn(), attribute->GetLastVcn(),
                             attribute->GetAllocatedSize())) {
    WriteLog(4,
             "CNTFSResizeCopyWithExclusion: ファイルレコード %llu の属性 0x%lX を移動できません。",
             U64(record->GetRecordNumber()), static_cast<unsigned long>(attribute->GetType()));
    return 0;
  }
  return 1;
}

// Rewrites one record image in place for the new layout. It also queues the record's data and
// moves the cursor, so a record must pass through here once: a second pass would pack its clusters
// again and overrun the plan.
int CNTFSResizeCopyWithExclusion::RelocateRecord(uint8_t *image, uint64_t number) {
  CMFTFileRecord *record = m_WorkRecord.get();
  if (!record->Initialize(&m_Partition, image, number)) {
    WriteLog(4, "CNTFSResizeCopyWithExclusion: ファイルレコード %llu を読み取れません。",
             U64(number));
    return 0;
  }
  const uint64_t cluster = m_Partition.GetBytesPerCluster();
  std::vector<CMFTAttribute *> attributes;
  record->CollectAttributes(attributes, false);
  for (CMFTAttribute *a : attributes) {
    if (!a->IsNonResident() || a->IsDeleted())
      continue;
    // True when this one attribute describes the whole stream, from VCN 0 to its allocated size,
    // in the base record. $Bitmap and $Bad change length with the volume, and a single new run
    // list can replace theirs only in that case.
    const bool whole = a->GetStartVcn() == 0 && !record->IsExtendRecord() &&
                       (a->GetLastVcn() + 1) * cluster >= a->GetAllocatedSize();
    int ok = 1;
    switch (Classify(record, a)) {
    case Placement::Packed:
      ok = RelocateAttribute(record, a, false);
      // The runs are already the new ones here, so this is the mirror's cluster on the target,
      // which WriteBootSectors puts into the boot sector.
      if (ok && number == kNtfsSysMftMirr && a->GetType() == kNtfsAttrData &&
          a->GetNameLength() == 0 && !a->GetRuns().empty())
        m_MirrorCluster = static_cast<uint64_t>(a->GetRuns().front().Lcn);
      break;
    case Placement::LogFile:
      ok = RelocateAttribute(record, a, true);
      break;
    case Placement::MftData: {
      // The new $MFT is one contiguous range, so a hole in the old one has no counterpart and
      // fails the record.
      for (const MFTDataRun &run : a->GetRuns())
        if (run.Lcn < 0)
          ok = 0;
      const uint64_t length = a->GetLastVcn() - a->GetStartVcn() + 1;
      // A piece keeps its distance from the start of $MFT: with $MFT planned at cluster 500, a
      // piece for VCN 40 to 99 becomes 60 clusters at 540. Pieces held in different records thus
      // still join up.
      ok = ok &&
           a->SetRunList({{static_cast<int64_t>(m_MFTStartCluster + a->GetStartVcn()), length}},
                         a->GetStartVcn(), a->GetLastVcn(), a->GetAllocatedSize());
      break;
    }
    case Placement::VolumeBitmap: {
      // The new bitmap covers the target's cluster count, so its length comes from the plan and
      // not from the source's runs. UpdateVolumeBitmap fills in the contents later.
      const uint64_t clusters = m_BitmapAllocated / cluster;
      ok = whole && a->SetRunList({{static_cast<int64_t>(m_BitmapStartCluster), clusters}}, 0,
                                  clusters - 1, m_BitmapAllocated);
      if (ok)
        a->SetNonResidentSizes(m_BitmapDataSize, m_BitmapDataSize);
      // The sizes the record's own name carries.
      for (CMFTAttribute *name : attributes) {
        if (!ok || name->GetType() != kNtfsAttrFileName || name->IsNonResident() ||
            name->GetValueLength() < ntfs_fname::kFileAttributes)
          continue;
        // The allocated and data sizes, next to each other.
        static_assert(ntfs_fname::kDataSize == ntfs_fname::kAllocatedSize + 8);
        uint8_t sizes[16];
        // $FILE_NAME holds copies of both sizes, which the new run list does not touch. The two
        // fields are adjacent, so one 16-byte patch replaces them.
        plat::put_le64(sizes, m_BitmapAllocated);
        plat::put_le64(sizes + 8, m_BitmapDataSize);
        name->PatchResidentValue(ntfs_fname::kAllocatedSize, sizes, 16);
        name->SetModified(true);
      }
      break;
    }
    case Placement::BadClusters: {
      // The bad clusters of another disk mean nothing here: one hole over the whole volume.
      const uint64_t bytes = m_TargetClusters * cluster;
      // A negative Lcn makes the run a hole, so $Bad spans the new volume without taking clusters,
      // and the layout has no share for it.
      ok = whole && a->SetRunList({{-1, m_TargetClusters}}, 0, m_TargetClusters - 1, bytes);
      if (ok)
        a->SetNonResidentSizes(bytes, bytes);
      break;
    }
    }
    if (!ok) {
      WriteLog(
          4, "CNTFSResizeCopyWithExclusion: ファイルレコード %llu の属性 0x%lX を移動できません。",
          U64(number), static_cast<unsigned long>(a->GetType()));
      return 0;
    }
  }
  // A new run list can need more bytes than the old one, and a record without room for it fails
  // the copy.
  if (!record->OutputBuffer(image)) {
    WriteLog(4,
             "CNTFSResizeCopyWithExclusion: ファイルレコード %llu が移動後のランリストを収容でき"
             "ません。",
             U64(number));
    return 0;
  }
  return CheckProgress();
}

// Stops when more clusters were packed than planned. The layout keeps just the planned count free
// below $Bitmap and $MFT, so packing on could run into their clusters.
int CNTFSResizeCopyWithExclusion::CheckProgress() {
  if (m_PackedCursor > m_PlannedClusters) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "予定クラスター数を超えてクラスターがコピーされました。\n異常な動作のためコピー"
                  "を中止します。\n(想定値：%llu, 実体値：%llu)",
                  U64(m_PlannedClusters), U64(m_PackedCursor));
    ShowMessageBox(text, kMbIconError);
    WriteLog(4,
             "CNTFSResizeCopyWithExclusion::CopyUsedCluster: コピークラスターのオーバーラン。(予"
             "定値：%llu, コピー値：%llu)",
             U64(m_PlannedClusters), U64(m_PackedCursor));
    return 0;
  }
  // The packing reports as it goes; here every 128th record does.
  if (++m_ProgressCalls % 128 == 0 &&
      !mainhost::LibReportProgress(m_PackedCursor, std::max<uint64_t>(m_PlannedClusters, 1))) {
    LOG_FALSE();
    return 0;
  }
  return 1;
}

// Reuses the source's boot sector and changes three fields, so the cluster size, the record size
// and the rest carry over unchanged.
int CNTFSResizeCopyWithExclusion::WriteBootSectors() {
  const uint32_t bps = m_Partition.GetBytesPerSector();
  std::vector<uint8_t> boot(std::max<uint32_t>(bps, 4096), 0);
  if (!m_Partition.Read(0, bps, boot.data(), bps) ||
      std::memcmp(boot.data() + ntfs_boot::kOemId, "NTFS", 4) != 0) {
    LOG_FALSE();
    return 0;
  }
  plat::put_le64(boot.data() + ntfs_boot::kTotalSectors, m_TargetSectors);
  plat::put_le64(boot.data() + ntfs_boot::kMftCluster, m_MFTStartCluster);
  plat::put_le64(boot.data() + ntfs_boot::kMftMirrCluster, m_MirrorCluster);
  // The backup takes the sector just past the volume: the partition's last.
  if (!WriteToDestPartition(0, bps, boot.data()) ||
      !WriteToDestPartition(m_TargetSectors * bps, bps, boot.data())) {
    LOG_FALSE();
    return 0;
  }
  return 1;
}

int CNTFSResizeCopyWithExclusion::CopyUsedCluster() {
  if (m_MFTBuffer.empty() || m_PackBuffer.empty() || !m_WorkRecord) {
    LOG_FALSE();
    return 0;
  }
  const uint64_t rs = m_Partition.GetBytesPerFileRecord();
  const uint32_t cluster = m_Partition.GetBytesPerCluster();
  const uint32_t bps = m_Partition.GetBytesPerSector();
  CMFTFileRecord *mft = m_Partition.GetMFTRecord();
  CMFTAttribute *mftData = mft != nullptr ? mft->FindAttribute(kNtfsAttrData, u"", true) : nullptr;
  uint64_t mftAllocated = 0;
  if (mftData == nullptr || !mft->GetAttributeSize(kNtfsAttrData, u"", mftAllocated) || rs == 0 ||
      cluster == 0 || bps == 0 || cluster % bps != 0) {
    LOG_FALSE();
    return 0;
  }
  // A chunk holds whole records and the pack buffer whole clusters.
  if (m_MFTBuffer.size() < rs || m_PackBuffer.size() < cluster) {
    LOG_FALSE();
    return 0;
  }
  // The record count sizes the walks over $MFT below: a $MFT larger than the volume is damage.
  if (mftData->GetRealDataSize() / cluster >= m_Partition.GetClusterCount()) {
    WriteLog(4,
             "CNTFSResizeCopyWithExclusion::CopyUsedCluster: $MFT is %llu bytes, larger than the "
             "volume: the volume is damaged",
             U64(mftData->GetRealDataSize()));
    return 0;
  }
  m_RecordCount = mftData->GetRealDataSize() / rs;
  WriteLog(0, "CNTFSResizeCopyWithExclusion::CopyUsedCluster: $MFTのレコード数 = %llu.",
           U64(m_RecordCount));

  // The target volume: its sectors in the volume's own size, one left for the backup boot
  // sector; clusters of the source's size.
  const uint64_t targetBytes =
      m_TargetDrive.SectorCount * UnitsPerSector(m_TargetDrive) * static_cast<uint64_t>(kUnit);
  if (targetBytes / bps < 2) {
    LOG_FALSE();
    return 0;
  }
  // With 2,048,000 sectors of 512 bytes and 4096-byte clusters, 2,047,999 sectors belong to the
  // volume, which makes 255,999 whole clusters. Their bitmap has 32,000 bytes of data and 32,768
  // allocated.
  m_TargetSectors = targetBytes / bps - 1;
  m_TargetClusters = m_TargetSectors / (cluster / bps);
  NtfsBitmapSizes(m_TargetClusters, cluster, &m_BitmapDataSize, &m_BitmapAllocated);
  m_MFTClusters = CeilDiv(mftAllocated, cluster);
  if (m_TargetClusters == 0 || m_MFTClusters == 0 || m_RecordCount < kNtfsFirstUserRecord ||
      !AllocateZeroed(m_TargetBitmap, m_BitmapAllocated)) {
    LOG_FALSE();
    return 0;
  }
  // The bits past the volume's last cluster are set, as NTFS keeps them.
  SetBits(m_TargetBitmap.data(), m_TargetClusters, m_BitmapAllocated * 8 - m_TargetClusters, 1);

  AddProgressText("NTFSファイルシステムを解析しています...\r\n");
  // Must run before the layout is planned, which needs the cluster count, and before the
  // relocation, which uses the list of nearly full records.
  if (!ScanRecords()) {
    LOG_FALSE();
    return 0;
  }
  WriteLog(0,
           "CNTFSResizeCopyWithExclusion::CopyUsedCluster: コピー元パーティションの使用クラスター "
           "= %llu.",
           U64(m_PlannedClusters));
  const NtfsResizeLayout layout = PlanNtfsResizeLayout(m_TargetClusters, m_PlannedClusters,
                                                       m_BitmapAllocated / cluster, m_MFTClusters);
  if (!layout.ok) {
    AddProgressText("エラー：マスターファイルテーブルに必要な空き容量がありません。\r\n");
    AddProgressText("パーティションの空き容量を拡大して再度コピーを行ってください。\r\n");
    WriteLog(4,
             "マスターファイルテーブル エラー(使用値：%llu, MFTサイズ：%llu, パーティションサイズ"
             "：%llu)",
             U64(m_PlannedClusters), U64(m_MFTClusters), U64(m_TargetClusters));
    return 0;
  }
  if (layout.lowSpace)
    AddProgressText("警告：空き容量が少ないため適切にコピーできない恐れがあります。\r\n");
  m_MFTStartCluster = layout.mftStart;
  m_BitmapStartCluster = layout.bitmapStart;
  WriteLog(0,
           "マスターファイルテーブルのクラスターオフセット：%llu, クラスター数：%llu (パーティショ"
           "ンクラスター数：%llu)",
           U64(m_MFTStartCluster), U64(m_MFTClusters), U64(m_TargetClusters));

  AddProgressText("使用中クラスターを前詰めでコピーします...\r\n");
  WriteLog(1, "先頭16レコードのコピーを開始します...");
  m_PackedCursor = 0;
  // Stands for "not found" until the relocation of $MFTMirr's data replaces it.
  m_MirrorCluster = UINT64_MAX;
  m_HeldImages.clear();
  // Relocates a record ahead of its turn and keeps the finished image until the walk below reaches
  // its number. This lets the order of packing differ from the order of records in $MFT. A record
  // that is not live is passed over with success, and nothing is held for it.
  auto relocateHeld = [&](uint64_t number) {
    if (!AllocateZeroed(m_RecordImage, rs) ||
        !ReadMFTChunk(number * rs, static_cast<uint32_t>(rs))) {
      LOG_FALSE();
      return false;
    }
    std::memcpy(m_RecordImage.data(), m_MFTBuffer.data(), rs);
    if (!IsLiveImage(m_RecordImage.data(), number))
      return true;
    if (!RelocateRecord(m_RecordImage.data(), number))
      return false;
    try {
      m_HeldImages[number] = m_RecordImage;
    } catch (const std::exception &) {
      LOG_FALSE();
      return false;
    }
    return true;
  };
  for (uint64_t number : kSystemOrder)
    if (!relocateHeld(number))
      return 0;
  if (m_MirrorCluster == UINT64_MAX) {
    WriteLog(4, "CNTFSResizeCopyWithExclusion: $MFTMirr のデータが見つかりません。");
    return 0;
  }
  // In a record of 1024 bytes, 1000 in use puts it on this list and 999 does not. The list starts
  // at the first user record, so it does not repeat a system record relocated above.
  for (uint64_t number : m_NearlyFull)
    if (!relocateHeld(number))
      return 0;

  const uint64_t mftBytes = m_RecordCount * rs;
  const uint64_t perChunk = m_MFTBuffer.size() / rs * rs;
  for (uint64_t offset = 0; offset < mftBytes; offset += perChunk) {
    const uint32_t length = static_cast<uint32_t>(std::min(perChunk, mftBytes - offset));
    if (!ReadMFTChunk(offset, length)) {
      LOG_FALSE();
      return 0;
    }
    for (uint64_t at = 0; at < length; at += rs) {
      const uint64_t number = (offset + at) / rs;
      uint8_t *image = m_MFTBuffer.data() + at;
      auto held = m_HeldImages.find(number);
      // A held image replaces the one just read, whose run lists still give the source's places.
      // Erasing it lets the check after the walk see whether one was left unwritten.
      if (held != m_HeldImages.end()) {
        std::memcpy(image, held->second.data(), rs);
        m_HeldImages.erase(held);
      } else if (number >= kNtfsFirstUserRecord && IsLiveImage(image, number) &&
                 !RelocateRecord(image, number)) {
        return 0;
      }
    }
    // The new $MFT is contiguous, so a chunk's offset in the file is also its offset from the
    // start cluster. The images must have been relocated by now, as the chunk is not written again
    // here.
    if (!WriteToDestPartition(m_MFTStartCluster * cluster + offset, length, m_MFTBuffer.data())) {
      LOG_FALSE();
      return 0;
    }
    if (!CheckProgress())
      return 0;
  }
  // The last clusters packed usually do not fill the buffer and are still waiting in it.
  if (!WriteToDestPartitionPackFlush()) {
    LOG_FALSE();
    return 0;
  }
  WriteLog(0, "合計書き込みクラスター数：%llu", U64(m_PackedCursor));
  // Every planned cluster was packed, no more: the bitmap written from the plan is exact.
  if (m_PackedCursor != m_PlannedClusters || !m_HeldImages.empty()) {
    WriteLog(4,
             "CNTFSResizeCopyWithExclusion: 移動したクラスター数が計画と一致しません。(%llu, %llu)",
             U64(m_PlannedClusters), U64(m_PackedCursor));
    return 0;
  }
  // Has to follow the flush: $Boot's own data was packed at cluster 0, so a later flush could put
  // the source's boot sector over the new one.
  return WriteBootSectors();
}

// Marks the three used areas: the packed clusters, $Bitmap and $MFT. The clusters of excluded
// items were not packed and so get no bits of their own.
int CNTFSResizeCopyWithExclusion::UpdateVolumeBitmap() {
  const uint64_t cluster = m_Partition.GetBytesPerCluster();
  if (m_TargetBitmap.empty() || cluster == 0) {
    LOG_FALSE();
    return 0;
  }
  SetBits(m_TargetBitmap.data(), 0, m_PackedCursor, 1);
  SetBits(m_TargetBitmap.data(), m_BitmapStartCluster, m_BitmapAllocated / cluster, 1);
  SetBits(m_TargetBitmap.data(), m_MFTStartCluster, m_MFTClusters, 1);
  std::unique_ptr<CMFTFileRecord> bitmap = m_Partition.LoadFileRecord(kNtfsSysBitmap);
  CMFTAttribute *data = bitmap ? bitmap->FindAttribute(kNtfsAttrData, u"", true) : nullptr;
  // m_Partition must be open on the copy by now. Finding $Bitmap as a single run at the planned
  // cluster confirms that before the write below, which goes straight to that place.
  if (data == nullptr || !data->IsNonResident() || data->GetRuns().size() != 1 ||
      data->GetRuns()[0].Lcn != static_cast<int64_t>(m_BitmapStartCluster)) {
    LOG_FALSE();
    return 0;
  }
  for (uint64_t at = 0; at < m_TargetBitmap.size();) {
    const uint64_t n = std::min<uint64_t>(m_TargetBitmap.size() - at, m_ChunkBytes);
    if (!m_Partition.Write(m_BitmapStartCluster * cluster + at, static_cast<unsigned>(n),
                           m_TargetBitmap.data() + at, static_cast<unsigned>(n))) {
      LOG_FALSE();
      return 0;
    }
    at += n;
  }
  return 1;
}

// A failed Initialize skips Copy; in both cases the destructor releases the buffers and resets the
// object.
int ResizeCopyNTFSWithExclusion(LogicDRIVE *source, LogicDRIVE *target) {
  CNTFSResizeCopyWithExclusion copy;
  if (!copy.Initialize(source, target))
    return 0;
  return copy.Copy();
}
