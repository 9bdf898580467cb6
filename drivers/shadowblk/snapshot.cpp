// ShadowBlk's snapshot engine: the sparse cluster index, the temporary file, the copy-on-write
// before a write and the point-in-time reads. Runs with the engine lock held.
#include <algorithm>
#include <cstring>
#include <limits>

#include "drivers/shadowblk/shadowblk_driver.h"

namespace shadowblk {

// --- Cluster index ---

bool Driver::BuildIndex(SnapVolume &v) {
  v.EWFIndexLen = v.BitMapLen / 30000 + 1;
  v.WriteIndexSizePer = v.EWFIndexLen * 32;
  auto *offsets = reinterpret_cast<uint64_t *>(v.WriteIndexArr.data());
  uint64_t running = 0;
  const uint8_t *bits = v.Bitmap.data();
  for (uint64_t u = 0; u < kIndexUnits; ++u) {
    offsets[u] = kNoUnit;
    const uint64_t from = u * v.EWFIndexLen;
    const uint64_t to = std::min<uint64_t>(from + v.EWFIndexLen, v.BitMapLen);
    // Units without a used cluster get no memory: their clusters are never saved.
    if (from < to && std::any_of(bits + from, bits + to, [](uint8_t b) { return b != 0; })) {
      offsets[u] = running;
      running += v.WriteIndexSizePer;
    }
  }
  Log("[ShadowBlk] IOCTL_START_VSS_SRV BitMapLen = %lu\n", (unsigned long)v.BitMapLen);
  return v.IndexMemory.empty() ? AllocIndexMemory(v, running) : true;
}

bool Driver::AllocIndexMemory(SnapVolume &v, uint64_t bytes) {
  Log("[ShadowBlk] EwfAllocIndexMemory() : ullTotalMemLen = %llu\n", (unsigned long long)bytes);
  v.IndexMemory.clear();
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t unit = std::min(UnitBytes, bytes - done);
    PoolBuffer block;
    if (!block.allocate(size_t(unit))) {
      v.IndexMemory.clear();
      return false;
    }
    v.IndexMemory.push_back(std::move(block));
    done += unit;
  }
  return true;
}

namespace {

// Where the index value of a cluster lies in the index memory; false when nowhere.
bool IndexPlace(const SnapVolume &v, uint64_t cluster, uint64_t unit_bytes, size_t &unit,
                size_t &within) {
  if (v.EWFIndexLen == 0 || (v.IndexMode != 1 && v.IndexMode != 4) || !v.WriteIndexArr)
    return false;
  const uint64_t per = uint64_t(v.EWFIndexLen) * 8;
  const uint64_t u = cluster / per;
  if (u >= kIndexUnits)
    return false;
  uint64_t offset;
  std::memcpy(&offset, v.WriteIndexArr.data() + u * 8, 8);
  if (offset == kNoUnit)
    return false;
  const uint64_t at = offset + (cluster % per) * 4;
  unit = size_t(at / unit_bytes);
  within = size_t(at % unit_bytes);
  return unit < v.IndexMemory.size() && within + 4 <= v.IndexMemory[unit].size();
}

} // namespace

uint32_t Driver::GetDriverCluIndexMem(const SnapVolume &v, uint64_t cluster) const {
  size_t unit, within;
  if (!IndexPlace(v, cluster, UnitBytes, unit, within))
    return kNoValue;
  uint32_t value;
  std::memcpy(&value, v.IndexMemory[unit].data() + within, 4);
  return value;
}

bool Driver::SetMultDriverCluIndexMem(SnapVolume &v, uint64_t cluster, uint32_t value) {
  size_t unit, within;
  if (!IndexPlace(v, cluster, UnitBytes, unit, within)) {
    Log("SetMultDriverCluIndexMem: ullUnitPos not setting!\n");
    return false;
  }
  std::memcpy(v.IndexMemory[unit].data() + within, &value, 4);
  return true;
}

// --- Temporary file ---

uint64_t Driver::RecomputeTempUsed() const {
  uint64_t used = PreDataTotal;
  for (const auto &entry : DiskTable)
    for (const auto &v : entry.slots)
      if (v.InUse)
        used += uint64_t(v.SectorsPerCluster) * v.CopiedClusters;
  return used;
}

namespace {

// Calls piece(disk sector, sectors, offset in the run, sectors left in the extent from that
// sector) for each extent piece of the run of positions [position, position + count); false
// when the run leaves the file.
template <typename Piece>
bool ForEachExtentPiece(const std::vector<TempExtent> &extents, uint64_t capacity,
                        uint64_t position, uint32_t count, Piece piece) {
  if (position > capacity || count > capacity - position)
    return false;
  uint64_t base = 0;
  uint32_t done = 0;
  for (const TempExtent &e : extents) {
    if (done == count)
      break;
    const uint64_t at = position + done;
    if (at < base + e.Length) {
      const uint64_t within = at - base;
      const uint32_t n = uint32_t(std::min<uint64_t>(e.Length - within, count - done));
      if (!piece(e.StartSector + within, n, done, e.Length - within))
        return false;
      done += n;
    }
    base += e.Length;
  }
  return done == count;
}

} // namespace

bool Driver::InTemporaryFile(uint64_t sector, uint64_t count) const {
  return std::any_of(TempExtentList.begin(), TempExtentList.end(), [&](const TempExtent &e) {
    return sector < e.StartSector + e.Length && e.StartSector < sector + count;
  });
}

void Driver::ForgetCachedSectors(int disk, uint64_t sector, uint64_t count) {
  if (disk != TempFileDisk || count == 0)
    return;
  for (auto &entry : DiskTable)
    for (auto &v : entry.slots)
      if (v.CacheCount != 0 && sector < v.CacheFirst + v.CacheCount &&
          v.CacheFirst < sector + count)
        v.CacheCount = 0;
}

bool Driver::ReadDevSectorsEx(SnapVolume &v, int disk, uint64_t sector, uint32_t count,
                              uint8_t *to) {
  if (disk != TempFileDisk || !v.ReadCache || count < kReadCacheMinimum ||
      count > kReadCacheSectors)
    return ReadDevSectors(disk, sector, count, to);
  if (!v.CacheHolds(sector, count)) {
    const uint64_t sectors = DiskSectors(disk);
    const uint32_t fill =
        uint32_t(std::min<uint64_t>(kReadCacheSectors, sectors > sector ? sectors - sector : 0));
    v.CacheCount = 0;
    if (fill < count || !ReadDevSectors(disk, sector, fill, v.ReadCache.data()))
      return ReadDevSectors(disk, sector, count, to);
    v.CacheFirst = sector;
    v.CacheCount = fill;
  }
  std::memcpy(to, v.ReadCache.data() + size_t(sector - v.CacheFirst) * kSectorBytes,
              size_t(count) * kSectorBytes);
  return true;
}

bool Driver::ReadVSSTemp(SnapVolume &v, uint64_t position, uint32_t count, uint8_t *to) {
  return ForEachExtentPiece(
      TempExtentList, TempCapacity.load(), position, count,
      [&](uint64_t sector, uint32_t n, uint32_t offset, uint64_t left) {
        uint8_t *into = to + size_t(offset) * kSectorBytes;
        if (v.ReadCache && !v.CacheHolds(sector, n) && n <= kReadCacheSectors) {
          // The cache takes what follows in the same extent, up to its size: the next
          // positions of the file are usually the next ones asked for.
          const uint32_t fill = uint32_t(std::min<uint64_t>(kReadCacheSectors, left));
          v.CacheCount = 0;
          if (ReadDevSectors(TempFileDisk, sector, fill, v.ReadCache.data())) {
            v.CacheFirst = sector;
            v.CacheCount = fill;
          }
        }
        if (v.CacheHolds(sector, n)) {
          std::memcpy(into, v.ReadCache.data() + size_t(sector - v.CacheFirst) * kSectorBytes,
                      size_t(n) * kSectorBytes);
          return true;
        }
        return ReadDevSectors(TempFileDisk, sector, n, into);
      });
}

bool Driver::WriteVSSTempCluster(uint64_t position, uint32_t count, const uint8_t *from) {
  return ForEachExtentPiece(TempExtentList, TempCapacity.load(), position, count,
                            [&](uint64_t sector, uint32_t n, uint32_t offset, uint64_t) {
                              // A cached copy of these sectors would hide what is saved now.
                              ForgetCachedSectors(TempFileDisk, sector, n);
                              return WriteDevSectors(TempFileDisk, sector, n,
                                                     from + size_t(offset) * kSectorBytes);
                            });
}

bool Driver::CopyPreData(SnapVolume &v) {
  for (uint32_t offset = 0; offset < v.PreData; offset += kPreDataChunk) {
    const uint32_t n = std::min(kPreDataChunk, v.PreData - offset);
    int disk = -1;
    for (const auto &entry : DiskTable)
      for (const auto &slot : entry.slots)
        if (&slot == &v)
          disk = entry.disk;
    if (!ReadDevSectors(disk, v.Start + offset, n, CopyBuffer.data()) ||
        !WriteVSSTempCluster(uint64_t(v.AreaStart) + offset, n, CopyBuffer.data()))
      return false;
  }
  return true;
}

// --- Copy-on-write ---

int Driver::ZelkShadowWriteSector(uint64_t first, uint32_t count, int entry) {
  if (!SnapshotActive.load() || entry < 0 || count == 0)
    return 2;
  DiskEntry &disk = DiskTable[size_t(entry)];
  const uint64_t end = first + count;
  int answer = 2;
  // Every registered volume the write touches is looked at, so a write that crosses a volume's
  // end is copied for the part inside each volume.
  for (SnapVolume &v : disk.slots) {
    if (!v.InUse || !v.Indexed)
      continue;
    const uint64_t area = v.Start + v.PreData;
    const uint64_t from = std::max(first, area), to = std::min(end, v.Start + v.Length);
    if (from >= to)
      continue;
    const uint64_t c0 = (from - area) / v.SectorsPerCluster;
    const uint64_t c1 = std::min((to - 1 - area) / v.SectorsPerCluster, v.ClusterCount());
    bool any_used = false;
    for (uint64_t c = c0; c <= c1 && !any_used; ++c)
      any_used = v.UsedCluster(c);
    if (!any_used)
      continue;
    answer = 0;
    for (uint64_t c = c0; c <= c1 && c < v.ClusterCount(); ++c) {
      const uint32_t x = GetDriverCluIndexMem(v, c);
      if (x != 0 && x != kNoValue)
        continue; // saved before: the view keeps the first saved content
      if (x == kNoValue) {
        if (!v.UsedCluster(c))
          continue; // a free cluster without index memory is read live, never from the file
        Log("[ShadowBlk] GetDriverCluIndexMem: pVolPara->WriteIndexArr[%lu] is -1.(dwIndexOffset "
            "= %lu) \n",
            (unsigned long)(c / (uint64_t(v.EWFIndexLen) * 8)), (unsigned long)c);
        SnapshotInvalid.store(true);
        return 1;
      }
      const uint64_t used = RecomputeTempUsed();
      TempUsed.store(uint32_t(used));
      const uint64_t capacity = TempCapacity.load();
      if (capacity == 0 || used * 100 / capacity >= 90 || used + v.SectorsPerCluster > capacity ||
          used + 1 >= std::numeric_limits<uint32_t>::max()) {
        Log("[ShadowBlk] ZelkShadowWriteSector: temporary file full (%llu of %llu).\n",
            (unsigned long long)used, (unsigned long long)capacity);
        SnapshotInvalid.store(true);
        return 1;
      }
      const uint64_t sector = area + c * v.SectorsPerCluster;
      if (!ReadDevSectors(disk.disk, sector, v.SectorsPerCluster, CopyBuffer.data())) {
        Log("[ShadowBlk] ZelkShadowWriteSector: ReadDevSectors error (%llu).\n",
            (unsigned long long)sector);
        SnapshotInvalid.store(true);
        return 1;
      }
      if (!WriteVSSTempCluster(used, v.SectorsPerCluster, CopyBuffer.data())) {
        Log("[ShadowBlk] ZelkShadowWriteSector: WriteVSSTempCluster error (%llu, %llu).\n",
            (unsigned long long)sector, (unsigned long long)used);
        SnapshotInvalid.store(true);
        return 1;
      }
      // The index names the copy only once it is in the file.
      if (!SetMultDriverCluIndexMem(v, c, uint32_t(used + 1))) {
        SnapshotInvalid.store(true);
        return 1;
      }
      ++v.CopiedClusters;
      TempUsed.store(uint32_t(used + v.SectorsPerCluster));
    }
  }
  return answer;
}

// --- Point-in-time reads ---

int Driver::ZelkShadowReadSector(uint8_t *buffer, uint64_t first, uint32_t count, int entry) {
  if (count == 0)
    return 0;
  if (!SnapshotActive.load() || entry < 0)
    return 2;
  if (SnapshotInvalid.load())
    return 1;
  DiskEntry &disk = DiskTable[size_t(entry)];
  const uint64_t end = first + count;
  auto to = [&](uint64_t sector) { return buffer + size_t(sector - first) * kSectorBytes; };
  // Each piece is read from where the view keeps it; a range that crosses a volume's end is
  // read in pieces, each from its own volume or plainly outside any.
  for (uint64_t at = first; at < end;) {
    SnapVolume *v = nullptr;
    uint64_t next_start = end;
    for (SnapVolume &slot : disk.slots) {
      if (!slot.InUse || !slot.Indexed)
        continue;
      if (slot.Start <= at && at < slot.Start + slot.Length) {
        v = &slot;
        break;
      }
      if (slot.Start > at)
        next_start = std::min(next_start, slot.Start);
    }
    if (!v) {
      const uint32_t n = uint32_t(next_start - at);
      if (!ReadDevSectors(disk.disk, at, n, to(at))) {
        Log("ReadVSSTemp:ReadDevSectors Error!\n");
        return 1;
      }
      at += n;
      continue;
    }
    const uint64_t area = v->Start + v->PreData;
    const uint64_t volume_end = std::min(end, v->Start + v->Length);
    if (at < area) {
      const uint32_t n = uint32_t(std::min(area, volume_end) - at);
      if (!ReadVSSTemp(*v, v->AreaStart + (at - v->Start), n, to(at))) {
        Log("[ShadowBlk] ZelkShadowReadSector:ReadVSSTemp Error!\n");
        return 1;
      }
      at += n;
      continue;
    }
    const uint64_t c = (at - area) / v->SectorsPerCluster;
    const uint64_t cluster_end = area + (c + 1) * v->SectorsPerCluster;
    const uint32_t n = uint32_t(std::min(volume_end, cluster_end) - at);
    uint32_t x = 0;
    if (v->UsedCluster(c)) {
      x = GetDriverCluIndexMem(*v, c);
      if (x == kNoValue) {
        // A used cluster always has index memory; a lookup that fails cannot tell the view.
        Log("[ShadowBlk] GetMultDriverCluIndexMem:Read Memory Error! (dwIndexOffset = %lu)\n",
            (unsigned long)c);
        return 1;
      }
    }
    if (x != 0) {
      if (!ReadVSSTemp(*v, uint64_t(x - 1) + (at - area) % v->SectorsPerCluster, n, to(at))) {
        Log("[ShadowBlk] ZelkShadowReadSector:ReadVSSTempCluster Error!\n");
        return 1;
      }
      at += n;
      continue;
    }
    // The following clusters whose view is the live disk are read with this one in one request.
    uint64_t run_end = at + n;
    while (run_end < volume_end) {
      const uint64_t next = (run_end - area) / v->SectorsPerCluster;
      if (v->UsedCluster(next) && GetDriverCluIndexMem(*v, next) != 0)
        break;
      run_end = std::min(volume_end, run_end + v->SectorsPerCluster);
    }
    if (!ReadDevSectorsEx(*v, disk.disk, at, uint32_t(run_end - at), to(at))) {
      Log("[ShadowBlk] ReadVSSTemp:ReadDevSectors Error!\n");
      return 1;
    }
    at = run_end;
  }
  // A copy-on-write that failed while this read ran cannot have happened: both run on the
  // worker. The check stays for reads served beside it.
  return SnapshotInvalid.load() ? 1 : 0;
}

// --- Transfers below the filters ---

bool Driver::ReadDevSectors(int disk, uint64_t sector, uint32_t count, uint8_t *to) {
  return succeeded(read_below_filters(disk, sector, kSectorBytes,
                                      std::span<uint8_t>(to, size_t(count) * kSectorBytes)));
}

bool Driver::WriteDevSectors(int disk, uint64_t sector, uint32_t count, const uint8_t *from) {
  return succeeded(write_below_filters(
      disk, sector, kSectorBytes, std::span<const uint8_t>(from, size_t(count) * kSectorBytes)));
}

uint64_t Driver::DiskSectors(int disk) {
  auto stack = disk_stack(disk);
  return stack ? stack.value()->size() / kSectorBytes : 0;
}

} // namespace shadowblk
