// Used-cluster copies of FAT32, exFAT and NTFS volumes, the all-sector partition copy and the
// whole-disk sector copy, each reading the source straight into the slots of a private writer.
#include "duplora/copyengine/used_cluster_copy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/copyengine/boot_fixes.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyengine/target_table.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "duplora/diskmodel/write_io.h"
#include "libs/volumelib/volume_entries.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kUnit = 512;             // the volume library's sector
constexpr uint32_t kWriterBytes = 4u << 20; // slot buffers of the FAT, exFAT and sector copies
constexpr uint64_t kProgressEveryClusters = 4096;
// Units of the source asked for ahead of the copy's reads. The system reads them into its own
// cache, not into the copy's memory, so the disk keeps reading while the copy waits for its
// writer or takes a piece that has already arrived.
constexpr uint64_t kReadAheadUnits = 131072; // 64 MiB

uint32_t UnitsPerSector(DiskHandle handle) {
  uint32_t size = GetSectorSizeOfHandle(handle);
  return size >= kUnit ? size / kUnit : 1;
}

unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// The producer side of one copy: reads ranges of the source straight into the slots of its
// writer, which writes them to the same place of the target.
class SlotCopy {
public:
  SlotCopy(DiskHandle source, uint64_t sourceBase, DiskHandle target, uint64_t targetBase)
      : source_(source), sourceBase_(sourceBase), target_(target), targetBase_(targetBase) {}
  ~SlotCopy() { End(); }
  SlotCopy(const SlotCopy &) = delete;
  SlotCopy &operator=(const SlotCopy &) = delete;

  // 1 when the writer has buffers and its thread runs; -1 otherwise (no writer could be had).
  int Start(uint32_t bufferBytes) {
    writer_.reset(new (std::nothrow) CWriteIO(target_, targetBase_, bufferBytes));
    if (!writer_)
      return -1;
    if (writer_->GetBufferCount() == 0 || !writer_->StartThread()) {
      End();
      return -1;
    }
    slotUnits_ = writer_->GetBufferBytes() / kUnit;
    return 1;
  }

  // Queues units [unit, unit + count) of the partition, one slot per piece. 1 queued; 0 a read
  // failed while errors are not ignored, or the writer reported a write error; -1 the user
  // stopped the run while a slot was awaited. done/total are what the waits report.
  int Queue(uint64_t unit, uint64_t count, uint64_t done, uint64_t total) {
    while (count > 0) {
      while (!writer_->LockNextSlot()) {
        if (!mainhost::LibReportProgress(done, total))
          return -1;
        std::this_thread::yield();
      }
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(slotUnits_, count));
      const int read =
          mainhost::LibReadSectors(source_, sourceBase_, unit, n, writer_->SlotBuffer());
      if (!read && g_IgnoreIoErrors.load() != 1) {
        writer_->SetSlot(0, 0);
        writer_->ReleaseSlot();
        return 0;
      }
      // With errors ignored only the unreadable sectors are lost: the piece is read again sector
      // by sector, and what still fails is written as the zeros the read left.
      if (!read)
        RereadBySector(unit, n);
      writer_->SetSlot(unit, n);
      writer_->ReleaseSlot();
      if (writer_->IsError())
        return 0;
      unit += n;
      count -= n;
    }
    return 1;
  }

  // Lets the writer write what is queued, waits for it and deletes it. 1 when every slot was
  // written (and the target flushed) without an error; 0 otherwise. A write error of the last
  // slots fails the copy as any other does.
  int End() {
    if (!writer_)
      return 1;
    writer_->SetFinish();
    writer_->WaitThread();
    const int ok = writer_->IsError() ? 0 : 1;
    if (!ok)
      WriteLog(4, "Used-cluster copy: the target was not written completely.");
    writer_.reset();
    return ok;
  }

  // Asks for units [unit, unit + count) of the partition to be read ahead.
  void Prefetch(uint64_t unit, uint64_t count) {
    PrefetchUnits(source_, sourceBase_ + unit, count);
  }

private:
  void RereadBySector(uint64_t unit, uint32_t n) {
    const uint32_t step = UnitsPerSector(source_);
    uint8_t *buffer = writer_->SlotBuffer();
    for (uint32_t at = 0; at < n; at += step)
      mainhost::LibReadSectors(source_, sourceBase_, unit + at, std::min(step, n - at),
                               buffer + static_cast<uint64_t>(at) * kUnit);
  }

  DiskHandle source_;
  uint64_t sourceBase_;
  DiskHandle target_;
  uint64_t targetBase_;
  std::unique_ptr<CWriteIO> writer_;
  uint64_t slotUnits_ = 0;
};

// The answer of a copy whose loop ended with `result`: a good loop still fails when the writer
// could not write everything.
int Conclude(SlotCopy &copy, int result) {
  const int written = copy.End();
  if (result == 1 && !written)
    return 0;
  return result;
}

// Queues the used clusters of a bitmap (bit i = cluster firstCluster + i, `clusters` of them)
// in runs of at most kCopyRunUnits units; a cluster starts at heapUnit + i * clusterUnits.
int QueueClusterRuns(SlotCopy &copy, const uint8_t *bits, uint64_t clusters, uint64_t heapUnit,
                     uint64_t clusterUnits, uint64_t &done, uint64_t total) {
  auto used = [&](uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; };
  // The runs after the one about to be read are asked for until kReadAheadUnits of them are on
  // their way; `ahead` is the first cluster not yet looked at for that.
  uint64_t ahead = 0, asked = 0, queued = 0;
  auto readAhead = [&](uint64_t from) {
    ahead = std::max(ahead, from);
    while (ahead < clusters && asked < queued + kReadAheadUnits) {
      if (!used(ahead)) {
        ++ahead;
        continue;
      }
      const uint64_t first = ahead;
      uint64_t units = 0;
      while (ahead < clusters && used(ahead) && units < kCopyRunUnits) {
        units += clusterUnits;
        ++ahead;
      }
      copy.Prefetch(heapUnit + first * clusterUnits, units);
      asked += units;
    }
  };
  uint64_t steps = 0;
  for (uint64_t i = 0; i < clusters;) {
    if (!used(i)) {
      ++i;
      if (++steps % kProgressEveryClusters == 0 && !mainhost::LibReportProgress(done, total))
        return -1;
      continue;
    }
    uint64_t first = i, units = 0;
    // The cluster that reaches or passes the run limit is the run's last.
    while (i < clusters && used(i) && units < kCopyRunUnits) {
      units += clusterUnits;
      ++i;
    }
    readAhead(first);
    int r = copy.Queue(heapUnit + first * clusterUnits, units, done, total);
    if (r != 1)
      return r;
    queued += units;
    done += units;
    if (!mainhost::LibReportProgress(done, total))
      return -1;
  }
  return 1;
}

// Queues units [0, count) in pieces of kCopyRunUnits, reporting after each.
int QueueRange(SlotCopy &copy, uint64_t first, uint64_t count, uint64_t &done, uint64_t total) {
  uint64_t asked = 0;
  for (uint64_t at = 0; at < count;) {
    for (; asked < count && asked < at + kReadAheadUnits;) {
      const uint64_t ask = std::min<uint64_t>(kCopyRunUnits, count - asked);
      copy.Prefetch(first + asked, ask);
      asked += ask;
    }
    uint64_t n = std::min<uint64_t>(kCopyRunUnits, count - at);
    int r = copy.Queue(first + at, n, done, total);
    if (r != 1)
      return r;
    at += n;
    done += n;
    if (!mainhost::LibReportProgress(done, total))
      return -1;
  }
  return 1;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads `units` units at `unit` of the partition into a new buffer; empty on failure.
std::vector<uint8_t> ReadUnits(DiskHandle disk, uint64_t base, uint64_t unit, uint64_t units) {
  std::vector<uint8_t> data;
  try {
    data.assign(units * kUnit, 0);
  } catch (const std::bad_alloc &) {
    return {};
  }
  for (uint64_t at = 0; at < units;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kCopyRunUnits, units - at));
    if (!mainhost::LibReadSectors(disk, base, unit + at, n, data.data() + at * kUnit))
      return {};
    at += n;
  }
  return data;
}

void SetBit(std::vector<uint8_t> &bits, uint64_t i) {
  bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

} // namespace

uint64_t HostUnitsOf(uint64_t sectors, uint32_t sectorSize) {
  return sectorSize >= kUnit ? sectors * (sectorSize / kUnit) : sectors;
}

int CopyAllSectors(DiskHandle source, uint64_t sourceStart, DiskHandle target, uint64_t targetStart,
                   uint64_t count) {
  const uint32_t f = UnitsPerSector(source);
  SlotCopy copy(source, sourceStart * f, target, targetStart * UnitsPerSector(target));
  if (copy.Start(kWriterBytes) != 1)
    return -1;
  const uint64_t total = count * f;
  uint64_t done = 0;
  return Conclude(copy, QueueRange(copy, 0, total, done, total));
}

int CopyFat32UsedClusters(DiskHandle source, uint64_t sourceStart, DiskHandle target,
                          uint64_t targetStart) {
  const uint32_t f = UnitsPerSector(source);
  const uint64_t base = sourceStart * f, targetBase = targetStart * UnitsPerSector(target);
  std::vector<uint8_t> boot = ReadUnits(source, base, 0, f);
  if (boot.empty()) {
    WriteLog(4, "CopyFat32UsedClusters: the boot sector cannot be read.");
    return 0;
  }
  const uint32_t bps = plat::le16(&boot[11]);
  const uint32_t spc = boot[13];
  const uint32_t reserved = plat::le16(&boot[14]);
  const uint32_t fats = boot[16];
  const uint64_t totalSectors = plat::le32(&boot[32]);
  const uint64_t spf = plat::le32(&boot[36]);
  if (!IsPowerOfTwo(bps) || bps < kUnit || bps > 4096 || bps < f * kUnit || !IsPowerOfTwo(spc) ||
      reserved == 0 || fats == 0 || spf == 0 || totalSectors == 0) {
    WriteLog(4, "CopyFat32UsedClusters: the boot sector does not describe a FAT32 volume.");
    return 0;
  }
  const uint64_t fsUnits = bps / kUnit; // units of one file-system sector
  const uint64_t dataStart = reserved + fats * spf;
  if (dataStart + spc > totalSectors) {
    WriteLog(4, "CopyFat32UsedClusters: the boot sector does not describe a FAT32 volume.");
    return 0;
  }
  // Clusters whose first sector lies after total - spc would end past the volume.
  const uint64_t clusters = (totalSectors - dataStart) / spc;
  const uint64_t entries = std::min<uint64_t>(spf * bps / 4, clusters + 2);
  std::vector<uint8_t> bits;
  try {
    bits.assign(clusters / 8 + 1, 0);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  uint64_t usedClusters = 0;
  // The first FAT, in pieces of at most 8192 units; bit i is cluster i + 2.
  const uint64_t fatUnits = (entries * 4 + kUnit - 1) / kUnit;
  const uint64_t step = kCopyRunUnits;
  for (uint64_t at = 0; at < fatUnits; at += step) {
    const uint64_t n = std::min<uint64_t>(step, fatUnits - at);
    // Whole file-system sectors, so a 4096-byte disk is read in its own sectors.
    const uint64_t readUnits = (n + fsUnits - 1) / fsUnits * fsUnits;
    std::vector<uint8_t> piece = ReadUnits(source, base, reserved * fsUnits + at, readUnits);
    if (piece.empty()) {
      WriteLog(4, "CopyFat32UsedClusters: the FAT cannot be read.");
      return 0;
    }
    const uint64_t firstEntry = at * kUnit / 4;
    for (uint64_t e = 0; e < n * kUnit / 4 && firstEntry + e < entries; ++e) {
      const uint64_t cluster = firstEntry + e;
      if (cluster < 2)
        continue;
      const uint32_t value = plat::le32(&piece[e * 4]) & 0x0FFFFFFF;
      if (value != 0 && value != 0x0FFFFFF7) {
        SetBit(bits, cluster - 2);
        ++usedClusters;
      }
    }
  }
  const uint64_t clusterUnits = spc * fsUnits;
  const uint64_t dataUnits = dataStart * fsUnits;
  const uint64_t total = dataUnits + usedClusters * clusterUnits;

  // A probe of the target before the copy starts: the boot sector at its place.
  if (!mainhost::LibWriteSectors(target, targetBase, 0, f, boot.data()) &&
      g_IgnoreIoErrors.load() != 1)
    return 0;

  SlotCopy copy(source, base, target, targetBase);
  if (copy.Start(kWriterBytes) != 1)
    return -1;
  uint64_t done = 0;
  int r = QueueRange(copy, 0, dataUnits, done, total);
  if (r == 1)
    r = QueueClusterRuns(copy, bits.data(), clusters, dataUnits, clusterUnits, done, total);
  return Conclude(copy, r);
}

int CopyExfatUsedClusters(DiskHandle source, uint64_t sourceStart, DiskHandle target,
                          uint64_t targetStart) {
  const uint32_t f = UnitsPerSector(source);
  const uint64_t base = sourceStart * f, targetBase = targetStart * UnitsPerSector(target);
  std::vector<uint8_t> boot = ReadUnits(source, base, 0, f);
  if (boot.empty()) {
    WriteLog(4, "CopyExfatUsedClusters: the boot sector cannot be read.");
    return 0;
  }
  const uint32_t bpsShift = boot[108], spcShift = boot[109];
  const uint64_t fatOffset = plat::le32(&boot[80]);
  const uint64_t fatLength = plat::le32(&boot[84]);
  const uint64_t heap = plat::le32(&boot[88]);
  const uint64_t clusterCount = plat::le32(&boot[92]);
  const uint32_t root = plat::le32(&boot[96]);
  if (std::memcmp(&boot[3], "EXFAT   ", 8) != 0 || bpsShift < 9 || bpsShift > 12 ||
      (1u << bpsShift) < f * kUnit || bpsShift + spcShift > 25 || heap == 0 || root < 2 ||
      root >= clusterCount + 2 || fatLength == 0) {
    WriteLog(4, "CopyExfatUsedClusters: the boot sector does not describe an exFAT volume.");
    return 0;
  }
  const uint64_t fsUnits = (1u << bpsShift) / kUnit;
  const uint64_t clusterUnits = fsUnits << spcShift;
  const uint64_t heapUnits = heap * fsUnits;
  auto clusterUnit = [&](uint64_t c) { return heapUnits + (c - 2) * clusterUnits; };

  // The allocation bitmap's entry (type 0x81) among the root directory's first entries.
  const uint64_t rootUnits = std::min<uint64_t>(clusterUnits, 512);
  std::vector<uint8_t> dir = ReadUnits(source, base, clusterUnit(root), rootUnits);
  if (dir.empty()) {
    WriteLog(4, "CopyExfatUsedClusters: the root directory cannot be read.");
    return 0;
  }
  uint32_t bitmapCluster = 0;
  uint64_t bitmapBytes = 0;
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    if (dir[at] == 0)
      break;
    if (dir[at] == 0x81 && (dir[at + 1] & 1) == 0) {
      bitmapCluster = plat::le32(&dir[at + 20]);
      bitmapBytes = plat::le64(&dir[at + 24]);
      break;
    }
  }
  if (bitmapCluster < 2 || bitmapCluster >= clusterCount + 2 ||
      bitmapBytes < (clusterCount + 7) / 8 || bitmapBytes > (clusterCount + 7) / 8 + 4096) {
    WriteLog(4, "CopyExfatUsedClusters: the allocation bitmap is not found.");
    return 0;
  }
  // The bitmap's clusters along its FAT chain; a chain that ends early (a contiguous bitmap
  // whose FAT entries are not kept) goes on with the following clusters.
  const uint64_t bitmapClusters = (bitmapBytes + clusterUnits * kUnit - 1) / (clusterUnits * kUnit);
  std::vector<uint8_t> fat = ReadUnits(
      source, base, fatOffset * fsUnits,
      std::min<uint64_t>(fatLength, (clusterCount + 2) * 4 / (1u << bpsShift) + 1) * fsUnits);
  std::vector<uint8_t> bits;
  try {
    bits.reserve(bitmapClusters * clusterUnits * kUnit);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  uint64_t cluster = bitmapCluster;
  for (uint64_t i = 0; i < bitmapClusters; ++i) {
    if (cluster < 2 || cluster >= clusterCount + 2) {
      WriteLog(4, "CopyExfatUsedClusters: the allocation bitmap's chain is damaged.");
      return 0;
    }
    std::vector<uint8_t> part = ReadUnits(source, base, clusterUnit(cluster), clusterUnits);
    if (part.empty()) {
      WriteLog(4, "CopyExfatUsedClusters: the allocation bitmap cannot be read.");
      return 0;
    }
    bits.insert(bits.end(), part.begin(), part.end());
    uint32_t next = fat.size() >= (cluster + 1) * 4 ? plat::le32(&fat[cluster * 4]) : 0;
    cluster = next >= 2 && next < clusterCount + 2 ? next : cluster + 1;
  }
  bits.resize((clusterCount + 7) / 8);
  if (clusterCount % 8)
    bits.back() &= static_cast<uint8_t>((1u << (clusterCount % 8)) - 1);
  uint64_t usedClusters = 0;
  for (uint8_t b : bits)
    usedClusters += static_cast<uint64_t>(__builtin_popcount(b));
  const uint64_t total = heapUnits + usedClusters * clusterUnits;

  SlotCopy copy(source, base, target, targetBase);
  if (copy.Start(kWriterBytes) != 1)
    return -1;
  uint64_t done = 0;
  int r = QueueRange(copy, 0, heapUnits, done, total);
  if (r == 1)
    r = QueueClusterRuns(copy, bits.data(), clusterCount, heapUnits, clusterUnits, done, total);
  return Conclude(copy, r);
}

int CopyNtfsUsedClusters(DiskHandle source, uint64_t sourceStart, DiskHandle target,
                         uint64_t targetStart, uint64_t length) {
  MainContextScope context;
  const uint32_t sectorSize = GetSectorSizeOfHandle(source);
  const uint32_t f = UnitsPerSector(source);
  const uint64_t base = sourceStart * f, lengthUnits = length * f;
  // The used clusters are $Bitmap's together with every cluster a file record's runs name: a
  // cluster whose bit $Bitmap lost still holds file data and is copied.
  uint64_t bitmapBytes = 0, volumeClusters = 0, spc = 0, missing = 0;
  uint8_t *bitmap =
      ntfs_get_union_bitmap(source, base, &bitmapBytes, &volumeClusters, &spc, &missing);
  if (bitmap == nullptr || spc == 0) {
    ntfs_free(bitmap);
    WriteLog(4, "CopyNtfsUsedClusters: the volume's cluster bitmap cannot be read.");
    return 0;
  }
  std::unique_ptr<uint8_t, void (*)(void *)> owned(bitmap, &ntfs_free);
  if (missing != 0)
    WriteLog(2,
             "CopyNtfsUsedClusters: $Bitmap に記録されていないクラスター %llu 個がファイルレコー"
             "ドで使用されているため、コピーします。(chkdsk /f で修復してください)",
             U64(missing));
  // Clusters past the partition do not belong to it.
  const uint64_t clusters = std::min({lengthUnits / spc, volumeClusters, bitmapBytes * 8});
  uint64_t progressTotal = 0;
  for (uint64_t i = 0; i < clusters; ++i)
    progressTotal += (bitmap[i / 8] >> (i % 8)) & 1;
  progressTotal *= spc;
  // The backup boot sector in the partition's last sector lies outside every cluster when the
  // length is no whole number of clusters.
  const uint64_t lastUnit = lengthUnits - f;
  const bool lastCovered =
      lastUnit / spc < clusters && ((bitmap[lastUnit / spc / 8] >> (lastUnit / spc % 8)) & 1);
  if (!lastCovered)
    progressTotal += f;

  SlotCopy copy(source, base, target, targetStart * UnitsPerSector(target));
  if (copy.Start(kCopyRunUnits * sectorSize) != 1)
    return -1;
  uint64_t done = 0;
  int r = QueueClusterRuns(copy, bitmap, clusters, 0, spc, done, progressTotal);
  if (r == 1 && !lastCovered) {
    r = copy.Queue(lastUnit, f, done, progressTotal);
    done += f;
    if (r == 1 && !mainhost::LibReportProgress(done, progressTotal))
      r = -1;
  }
  return Conclude(copy, r);
}

int DeadCopyAll(LogicDRIVE *source, LogicDRIVE *target) {
  if (source == nullptr || target == nullptr) {
    WriteLog(4, "FALSE: %s %s %d", "CopyPartition", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  if (g_RunningJob.SourceCount <= 0) {
    const std::string text = CopyRunString(306);
    ShowMessageBox(text.c_str(), kMbIconError);
    return 0;
  }
  MainContextScope context;
  DiskHandle from = reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(source[0].DiskHandleRef));
  DiskHandle to = reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(target[0].DiskHandleRef));
  const LogicDISK &sourceDisk = g_RunningJob.DiskTable[g_RunningJob.SourceDisk % kMaxLogicDisks];
  const LogicDISK &targetDisk = g_RunningJob.DiskTable[g_RunningJob.TargetDisk % kMaxLogicDisks];
  char line[512];
  std::snprintf(line, sizeof line, CopyRunString(198).c_str(), source[0].DiskByte - 0x80,
                target[0].DiskByte - 0x80);
  AddProgressText(line);
  // A whole-disk copy writes the source's sectors at the same places: the target must have the
  // same sector size and room for all of them.
  const uint32_t fromSize = GetSectorSizeOfHandle(from), toSize = GetSectorSizeOfHandle(to);
  if (fromSize != toSize || targetDisk.TotalSectors < sourceDisk.TotalSectors) {
    std::snprintf(line, sizeof line,
                  "コピー先ディスクにコピー元ディスクの全セクターをコピーできません。"
                  "(コピー元: %u バイト × %llu セクター, コピー先: %u バイト × %llu セクター)",
                  fromSize, U64(sourceDisk.TotalSectors), toSize, U64(targetDisk.TotalSectors));
    ShowMessageBox(line, kMbIconError);
    g_CopyAbortedByIoError.store(1);
    return 0;
  }
  int method = 0, locked = 0;
  SetPerCopyInfomation('C', 0, &source[0], &method, &locked);
  const uint32_t f = UnitsPerSector(from);
  const uint64_t count = sourceDisk.TotalSectors > 63 ? sourceDisk.TotalSectors - 63 : 0;
  // With errors ignored the range copy passes over a failed write; a write that failed still
  // fails the copy.
  const uint32_t writeErrors = g_CopyWriteErrorCount.load();
  int result = copy_sectors(from, 63ull * f, to, 63ull * f, count * f);
  if (result == 1 && g_CopyWriteErrorCount.load() != writeErrors) {
    WriteLog(4, "DeadCopyAll: a write of the target failed.");
    result = 0;
  }
  // Queued writes of the target must be on the disk before its volumes are read and edited.
  if (CWriteIO *writer = g_ActiveWriteIO.load())
    writer->WaitAllWritten();
  if (result == 1 && g_ActiveWriteIO.load() != nullptr && g_ActiveWriteIO.load()->IsError()) {
    WriteLog(4, "DeadCopyAll: a queued write of the target failed.");
    CancelPerCopyInformation(&source[0], locked);
    if (g_CopyAbortedByIoError.load() == 0 && g_CopyCancelledByUser.load() == 0)
      ShowMessageBox(CopyRunString(199).c_str(), kMbIconError);
    return 0;
  }
  if (result != 1) {
    CancelPerCopyInformation(&source[0], locked);
    if (g_CopyAbortedByIoError.load() != 0 || g_CopyCancelledByUser.load() != 0)
      return 0;
    ShowMessageBox(CopyRunString(199).c_str(), kMbIconError);
    return 0;
  }
  SetCopyProgress(count, count);
  const int records = std::min(static_cast<int>(g_RunningJob.TargetCount), kMaxLogicDrives);
  int bootFailed = 0;
  for (int i = 0; i < records; ++i) {
    if (!IsPartitionDrive(source[i]) || IsExtendedDrive(source[i]))
      continue;
    const int k = FindDriveById(target, records, source[i].Id);
    if (k < 0)
      continue;
    if (FixCopiedBootReferences(source, target, i, k) < 0)
      bootFailed = 1;
  }
  FinishPerCopyInformation(&source[0], locked);
  // The table writer works on copies of the job's records, as the partition copy does.
  std::vector<LogicDRIVE> sourceList(source, source + kMaxLogicDrives);
  std::vector<LogicDRIVE> targetList(target, target + kMaxLogicDrives);
  if (!CopyMBRTable(sourceList.data(), targetList.data())) {
    WriteLog(4, "DeadCopyAll: the target's partition table could not be written.");
    bootFailed = 1;
  }
  if (bootFailed) {
    g_CopyBootSetupFailed.store(1);
    return 0;
  }
  return 1;
}

int DeadCopyAllWithWriter(LogicDRIVE *source, LogicDRIVE *target) {
  if (source == nullptr || target == nullptr) {
    WriteLog(4, "FALSE: %s %s %d", "CopyPartition", __PRETTY_FUNCTION__, __LINE__);
    return 0;
  }
  DiskHandle to = reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(target[0].DiskHandleRef));
  const uint32_t sectorSize = GetDriveSectorSize(target[0]);
  const uint32_t bytes = (sectorSize != 0 ? sectorSize : kUnit) * 4096;
  std::unique_ptr<CWriteIO> writer(
      new (std::nothrow) CWriteIO(to, HostUnitsOf(target[0].StartSector, sectorSize), bytes));
  if (!writer || writer->GetBufferCount() == 0)
    return 0;
  g_ActiveWriteIO.store(writer.get());
  int result = 0;
  if (writer->StartThread()) {
    result = DeadCopyAll(source, target);
    writer->SetFinish();
    writer->WaitThread();
    if (writer->IsError()) {
      WriteLog(4, "DeadCopyAllWithWriter: a queued write of the target failed.");
      if (result == 1 && g_CopyAbortedByIoError.load() == 0 && g_CopyCancelledByUser.load() == 0)
        ShowMessageBox(CopyRunString(199).c_str(), kMbIconError);
      result = 0;
    }
  }
  g_ActiveWriteIO.store(nullptr);
  writer.reset();
  return result;
}
