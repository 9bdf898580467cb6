// VolGuard's overlay engine for one volume: the entries and their lookups, the cluster index
// in memory or in the temporary file, the overlay store on the temporary file's extents, the
// read and write handlers, and the write-back.
#include <algorithm>
#include <cstring>

#include "drivers/volguard/update_window.h"
#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"
#include "platform/kernel_clock.h"
#include "platform/memory.h"

namespace volguard {
namespace {

// The first 32 KiB of the disk less its last sector: the boot track held privately.
uint32_t BootTrackSectors(uint32_t bps) { return bps ? 32768 / bps - 1 : 0; }

// Result of a handler that passes the request down.
constexpr NtStatus kPass = 2;

} // namespace

uint32_t VolBox::Capacity() const {
  const uint64_t store = ExtentListBuffer.size() >= sizeof(EwfExtentListHead)
                             ? plat::le32(ExtentListBuffer.data())
                             : 0;
  const uint64_t memory = EwfMode.load() == kModeAllMemory ? MemDataClusters : 0;
  return uint32_t(std::min<uint64_t>(store + memory, 0xFFFFFFFFu));
}

uint64_t VolBox::ClusterCount() const {
  const uint32_t s = ClusterSectors();
  if (s == 0 || Length() < DataStart)
    return 0;
  return (Length() - DataStart) / s + 1;
}

bool VolBox::UsedCluster(uint64_t cluster) const {
  if (!Bitmap || cluster / 8 >= BitMapLen)
    return false;
  return (Bitmap.data()[cluster / 8] >> (cluster % 8)) & 1;
}

// --- Entries ---

int Driver::GetUseableIndex() const {
  for (size_t i = 0; i < pVolBox.size(); ++i)
    if (pVolBox[i]->ProtectDisk < 0)
      return int(i);
  return -1;
}

int Driver::FindVolBoxByDisk(int disk) {
  if (disk < 0)
    return -1;
  const int cached = CurIndex.load();
  if (disk == g_ProtectDisk.load() && cached >= 0 && size_t(cached) < pVolBox.size() &&
      pVolBox[size_t(cached)]->ProtectDisk == disk)
    return cached;
  for (size_t i = 0; i < pVolBox.size(); ++i)
    if (pVolBox[i]->ProtectDisk == disk) {
      CurIndex.store(int(i));
      return int(i);
    }
  return -1;
}

int Driver::GetUseableMultIndex() const {
  for (size_t t = 0; t < pMVolBox.size(); ++t)
    if (!pMVolBox[t].empty() && pMVolBox[t][0]->ProtectDisk < 0)
      return int(t);
  return -1;
}

int Driver::FindMultDiskTable(int disk) {
  if (disk < 0)
    return -1;
  const int cached = CurIndex.load();
  if (disk == g_ProtectDisk.load() && cached >= 0 && size_t(cached) < pMVolBox.size() &&
      !pMVolBox[size_t(cached)].empty() && pMVolBox[size_t(cached)][0]->ProtectDisk == disk)
    return cached;
  for (size_t t = 0; t < pMVolBox.size(); ++t)
    if (!pMVolBox[t].empty() && pMVolBox[t][0]->ProtectDisk == disk) {
      CurIndex.store(int(t));
      return int(t);
    }
  return -1;
}

bool Driver::IsDiskProtected(int disk) const {
  if (ProtectOn.load() && ProtectorOwned.load())
    return true;
  return disk >= 0 && disk == g_ProtectDisk.load();
}

void Driver::ClearVolBox(VolBox &v) {
  v.Active.store(false);
  v.PreDataCopied = false;
  v.dwUsedCluster.store(0);
  v.FreeSlots.store(0);
  v.ProtectDisk = -1;
  v.EwfFileDisk = -1;
  v.EwfMode.store(0);
  v.IndexAreaSectors = 0;
  v.ProtectMbr.store(false);
  v.EptCount = 0;
  v.InternalIoAllowed = false;
  v.OverlayFull.store(false);
  v.BootStarted = false;
  v.ExFatLength = 0;
  v.SpaceOwner = nullptr;
  v.AreaStart = v.IndexBase = v.PreDataSectors = v.TableVolumes = 0;
  v.ReadCache.empty();
  v.WriteCache.empty();
  for (PoolBlock *block : {&v.MbrIndex, &v.MbrBuf, &v.EptBuf, &v.EptIndex, &v.EptLba})
    if (*block)
      std::memset(block->data(), 0, block->size());
}

bool Driver::KeepsMemoryAtEnd(const VolBox &v, uint8_t free_flag) const {
  return v.EwfMode.load() == kModeAllMemory && free_flag != 1 && g_dwNoForceShutdown != 0;
}

bool Driver::AnyProtectionActive(const VolBox *except) const {
  for (auto &box : pVolBox)
    if (box.get() != except && box->Active.load())
      return true;
  // A table protects through its entry 0, which also holds its volumes' shared space.
  for (auto &table : pMVolBox)
    if (!table.empty() && table[0].get() != except &&
        (except == nullptr || table[0].get() != except->SpaceOwner) && table[0]->Active.load())
      return true;
  return false;
}

void Driver::ReleaseVolumeIndex(VolBox &v, bool keep_memory) {
  FlushRequested.store(false);
  // What the write window still holds goes to the temporary file before its list goes.
  if (v.ExtentListBuffer && !FlushWriteCache(v))
    Log("[VolGuard] : the write window could not be written out\n");
  if (!AnyProtectionActive(&v))
    RedirectOn.store(false);
  if (v.WriteIndexArr)
    std::memset(v.WriteIndexArr.data(), 0, v.WriteIndexArr.size());
  if (!keep_memory) {
    v.IndexMemory.clear();
    v.TempMemory.clear();
  }
  v.MemDataSectors = 0;
  v.StoreSectors = 0;
  v.MemDataClusters = 0;
  v.ExtentListBuffer.reset();
  v.FastFlushIndex.reset();
  v.Bitmap.reset();
  v.BitMapLen = 0;
}

// --- Index memory ---

bool Driver::AllocIndexMemory(VolBox &v, uint64_t bytes) {
  const uint64_t units = (bytes + UnitBytes - 1) / UnitBytes;
  if (!KindAllows(IndexMemType, units, false))
    return false;
  return TakeUnits(units, v.IndexMemory);
}

bool Driver::KindAllows(uint32_t kind, uint64_t units, bool count_managed) const {
  // Memory outside the system's own ranges is never used, so the unmanaged kind has none: a
  // rule of unmanaged units only can give nothing, the mixed rule only the system's memory.
  const uint64_t managed = plat::available_physical_memory() / UnitBytes;
  switch (kind) {
  case 1:
    return !count_managed || units <= managed;
  case 2:
    return units == 0;
  case 3:
    return units <= managed;
  default:
    return false;
  }
}

bool Driver::TakeUnits(uint64_t units, std::vector<PoolBlock> &into) {
  std::vector<PoolBlock> taken;
  taken.resize(size_t(units));
  for (PoolBlock &unit : taken)
    if (!unit.allocate(size_t(UnitBytes), kUnitTag))
      return false;
  into = std::move(taken);
  return true;
}

bool Driver::SizeIndex(VolBox &v) {
  const uint64_t per = v.BitMapLen / 30000 + 1; // bitmap bytes per unit
  v.EWFIndexLen = uint32_t(per * 8);
  v.IndexUnitBytes = v.EWFIndexLen * 4;
  uint64_t running = 0;
  uint8_t *offsets = v.WriteIndexArr.data();
  std::memset(offsets, 0, v.WriteIndexArr.size());
  for (uint64_t u = 0; u < kIndexUnits; ++u) {
    const uint64_t begin = u * per, end = std::min<uint64_t>((u + 1) * per, v.BitMapLen);
    if (begin >= end)
      break;
    const uint8_t *bytes = v.Bitmap.data();
    if (std::any_of(bytes + begin, bytes + end, [](uint8_t b) { return b != 0; })) {
      std::memcpy(offsets + u * 8, &running, 8);
      running += v.IndexUnitBytes;
    }
  }
  // Index memory kept from the protection before serves again when it is large enough; it is
  // emptied, since no cluster of this protection has a slot yet.
  if (KeptUnitsFit(v.IndexMemory, (running + UnitBytes - 1) / UnitBytes, UnitBytes)) {
    for (PoolBlock &unit : v.IndexMemory)
      std::memset(unit.data(), 0, unit.size());
    return true;
  }
  v.IndexMemory.clear();
  return AllocIndexMemory(v, running);
}

namespace {

// Where a cluster's 4-byte entry lies in the index memory: unit and offset, or false.
bool IndexPlace(const VolBox &v, uint64_t unit_bytes, uint64_t cluster, size_t &unit,
                size_t &offset) {
  if (v.EWFIndexLen == 0)
    return false;
  const uint64_t u = cluster / v.EWFIndexLen;
  if (u >= kIndexUnits)
    return false;
  const uint64_t at = plat::le64(v.WriteIndexArr.data() + u * 8) + (cluster % v.EWFIndexLen) * 4;
  if (at / unit_bytes >= v.IndexMemory.size())
    return false;
  unit = size_t(at / unit_bytes);
  offset = size_t(at % unit_bytes);
  return true;
}

} // namespace

uint32_t Driver::GetCluIndexMem(VolBox &v, uint64_t cluster) {
  size_t unit, offset;
  if (!v.IndexInMemory() || !IndexPlace(v, UnitBytes, cluster, unit, offset)) {
    Log("[VolGuard] : GetCluIndexMem:Read Memory Error!");
    return kNoValue;
  }
  return plat::le32(v.IndexMemory[unit].data() + offset);
}

bool Driver::SetCluIndexMem(VolBox &v, uint64_t cluster, uint32_t value) {
  size_t unit, offset;
  if (!v.IndexInMemory() || !IndexPlace(v, UnitBytes, cluster, unit, offset)) {
    Log("[VolGuard] : SetCluIndexMem:Write Memory Error!");
    return false;
  }
  plat::put_le32(v.IndexMemory[unit].data() + offset, value);
  return true;
}

// --- Index in the temporary file ---

bool Driver::WriteIndexPage(VolBox &v) {
  // A page as it was read is not written again: the write window then keeps the slot data it
  // gathers instead of giving way to an unchanged index sector.
  if (IndexPageNo == kNoValue || !IndexPageDirty)
    return true;
  if (!StoreWrite(v, IndexPageNo, 1, ReadWriteBuf.data()))
    return false;
  IndexPageDirty = false;
  return true;
}

uint32_t Driver::GetCluIndexFile(VolBox &v, uint64_t cluster, bool write_back) {
  const uint64_t page = cluster * 4 / v.BytesPerSector;
  if (page >= v.IndexBytes / v.BytesPerSector)
    return kNoValue;
  // The page is named by its position, so the volumes of a table never take another's page.
  const uint64_t position = v.IndexStart() + page;
  if (position != IndexPageNo) {
    if (write_back && !WriteIndexPage(v))
      return kNoValue;
    IndexPageNo = kNoValue;
    IndexPageDirty = false;
    if (position >= kNoValue || !StoreRead(v, position, 1, ReadWriteBuf.data()))
      return kNoValue;
    IndexPageNo = uint32_t(position);
  }
  return plat::le32(ReadWriteBuf.data() + (cluster * 4) % v.BytesPerSector);
}

bool Driver::SetCluIndexFile(VolBox &v, uint64_t cluster, uint32_t value, bool write_out) {
  if (GetCluIndexFile(v, cluster, true) == kNoValue)
    return false;
  plat::put_le32(ReadWriteBuf.data() + (cluster * 4) % v.BytesPerSector, value);
  IndexPageDirty = true;
  return !write_out || WriteIndexPage(v);
}

uint32_t Driver::GetCluIndex(VolBox &v, uint64_t cluster, bool write_back) {
  switch (v.EwfMode.load()) {
  case kModeMemory:
  case kModeAllMemory:
    return GetCluIndexMem(v, cluster);
  case kModeHardDisk:
    return GetCluIndexFile(v, cluster, write_back);
  default:
    return kNoValue;
  }
}

bool Driver::ClearFileIndex(VolBox &v) {
  const uint32_t area = v.Space().IndexAreaSectors;
  if (area <= 8)
    return true;
  const uint32_t total = area - 8;
  const uint32_t chunk = uint32_t(FlushBuf.size() / v.BytesPerSector);
  std::memset(FlushBuf.data(), 0, FlushBuf.size());
  for (uint32_t done = 0; done < total;) {
    const uint32_t n = std::min(chunk, total - done);
    if (!StoreWrite(v, v.SpaceStart() + done, n, FlushBuf.data()))
      return false;
    done += n;
  }
  IndexPageNo = kNoValue;
  return FlushWriteCache(v);
}

bool Driver::CopyPreDataToOverlay(VolBox &v) {
  const uint32_t chunk = std::min<uint32_t>(2048, uint32_t(FlushBuf.size() / v.BytesPerSector));
  for (uint32_t done = 0; done < v.DataStart;) {
    const uint32_t n = std::min(chunk, v.DataStart - done);
    if (!ReadDevSectors(v.ProtectDisk, v.PartitionStart + done, n, v.BytesPerSector,
                        FlushBuf.data()) ||
        !StoreWrite(v, uint64_t(v.AreaStart) + done, n, FlushBuf.data()))
      return false;
    done += n;
  }
  v.PreDataCopied = true;
  return true;
}

// --- The overlay store: the temporary file's sectors through its extent list ---

namespace {

// Calls piece(disk sector, count, offset in sectors of the run) for each extent piece of the
// run of store sectors [first, first + count); false when the run passes the last extent.
template <typename Piece>
bool WalkExtents(const VolBox &v, uint64_t first, uint32_t count, Piece piece) {
  const uint8_t *list = v.ExtentListBuffer.data();
  const uint32_t extents = list ? uint32_t(list[4] | list[5] << 8) : 0;
  uint64_t base = 0; // store sectors before extent j
  uint32_t done = 0;
  for (uint32_t j = 0; j < extents && done < count; ++j) {
    const uint8_t *entry = list + sizeof(EwfExtentListHead) + j * sizeof(EwfExtent);
    const uint32_t length = plat::le32(entry);
    const uint64_t start = plat::le64(entry + 4);
    const uint64_t at = first + done;
    if (at < base + length) {
      const uint64_t into = at - base;
      const uint32_t n = uint32_t(std::min<uint64_t>(length - into, count - done));
      if (!piece(start + into, n, done))
        return false;
      done += n;
    }
    base += length;
  }
  return done == count;
}

} // namespace

// Reads and writes go through two windows: sectors held by the write window are newer than the
// disk and always come from it; the read window holds up to kReadWindowSectors sectors read
// ahead, never older than the disk or the write window. While an enable or a flush runs the
// windows are left aside: the write window is written out first, then the disk is used alone.

bool Driver::StoreReadSectors(VolBox &box, uint64_t position, uint32_t count, uint8_t *to) {
  VolBox &v = box.Space();
  const uint64_t first = position + (v.EwfMode.load() == kModeHardDisk ? 8 : 0);
  const uint32_t bps = v.BytesPerSector;
  const bool direct = EnableBusy.load() || FlushRequested.load();
  if (direct && !FlushWriteCache(v))
    return false;
  if (!WalkExtents(v, first, count, [&](uint64_t sector, uint32_t n, uint32_t done) {
        uint8_t *into = to + uint64_t(done) * bps;
        return direct ? ReadDevSectors(v.EwfFileDisk, sector, n, bps, into)
                      : ReadThroughWindows(v, sector, n, into);
      }))
    return false;
  return cipher_.decipher(std::span<uint8_t>(to, size_t(count) * bps), bps, first);
}

bool Driver::StoreWriteSectors(VolBox &box, uint64_t position, uint32_t count,
                               const uint8_t *from) {
  VolBox &v = box.Space();
  const uint64_t first = position + (v.EwfMode.load() == kModeHardDisk ? 8 : 0);
  const uint32_t bps = v.BytesPerSector;
  const bool direct = EnableBusy.load() || FlushRequested.load();
  if (direct && !FlushWriteCache(v))
    return false;
  const uint32_t chunk = uint32_t(CipherBuf.size() / bps);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(chunk, count - done);
    uint8_t *buffer = CipherBuf.data();
    std::memcpy(buffer, from + uint64_t(done) * bps, size_t(n) * bps);
    if (!cipher_.encipher(std::span<uint8_t>(buffer, size_t(n) * bps), bps, first + done))
      return false;
    if (!WalkExtents(v, first + done, n, [&](uint64_t sector, uint32_t pn, uint32_t pdone) {
          const uint8_t *piece = buffer + uint64_t(pdone) * bps;
          if (!direct)
            return WriteThroughWindows(v, sector, pn, piece);
          if (v.ReadCache.overlaps(sector, pn))
            v.ReadCache.empty();
          return WriteDevSectors(v.EwfFileDisk, sector, pn, bps, piece);
        }))
      return false;
    done += n;
  }
  return true;
}

// Overlay positions: in the all-memory mode those below the space's start + MemDataSectors live
// in the temporary memory, the rest in the store from its position 0 on; in the other modes
// every position is a store position.

bool Driver::StoreRead(VolBox &box, uint64_t position, uint32_t count, uint8_t *to) {
  VolBox &v = box.Space();
  if (v.EwfMode.load() == kModeAllMemory) {
    const uint64_t limit = v.SpaceStart() + v.MemDataSectors;
    const uint32_t bps = v.BytesPerSector;
    const uint32_t held =
        position < limit ? uint32_t(std::min<uint64_t>(count, limit - position)) : 0;
    if (held != 0 && !MemoryCopy(v.TempMemory, position * bps, uint64_t(held) * bps, to, false))
      return false;
    if (held == count)
      return true;
    return StoreReadSectors(v, position + held - limit, count - held, to + uint64_t(held) * bps);
  }
  return StoreReadSectors(v, position, count, to);
}

bool Driver::StoreWrite(VolBox &box, uint64_t position, uint32_t count, const uint8_t *from) {
  VolBox &v = box.Space();
  if (v.EwfMode.load() == kModeAllMemory) {
    const uint64_t limit = v.SpaceStart() + v.MemDataSectors;
    const uint32_t bps = v.BytesPerSector;
    const uint32_t held =
        position < limit ? uint32_t(std::min<uint64_t>(count, limit - position)) : 0;
    if (held != 0 && !MemoryCopy(v.TempMemory, position * bps, uint64_t(held) * bps,
                                 const_cast<uint8_t *>(from), true))
      return false;
    if (held == count)
      return true;
    return StoreWriteSectors(v, position + held - limit, count - held, from + uint64_t(held) * bps);
  }
  return StoreWriteSectors(v, position, count, from);
}

bool Driver::MemoryCopy(std::vector<PoolBlock> &units, uint64_t offset, uint64_t bytes,
                        uint8_t *data, bool write) {
  const uint64_t unit = UnitBytes;
  if (unit == 0 || offset / unit >= units.size() || bytes > uint64_t(units.size()) * unit - offset)
    return false;
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t at = offset + done, into = at % unit;
    PoolBlock &block = units[size_t(at / unit)];
    const uint64_t n = std::min(bytes - done, unit - into);
    if (!block || block.size() < into + n)
      return false;
    if (write)
      std::memcpy(block.data() + into, data + done, size_t(n));
    else
      std::memcpy(data + done, block.data() + into, size_t(n));
    done += n;
  }
  return true;
}

bool Driver::AllocTempMemory(VolBox &v, uint64_t bytes) {
  const uint64_t units = (bytes + UnitBytes - 1) / UnitBytes;
  // Only memory the system can give, of the kind the settings allow.
  if (units == 0 || !KindAllows(TempMemType, units, true))
    return false;
  return TakeUnits(units, v.TempMemory);
}

bool Driver::ReadThroughWindows(VolBox &v, uint64_t sector, uint32_t count, uint8_t *to) {
  const uint32_t bps = v.BytesPerSector;
  StoreWindow &rd = v.ReadCache, &wr = v.WriteCache;
  for (uint32_t i = 0; i < count;) {
    const uint64_t at = sector + i;
    uint8_t *into = to + uint64_t(i) * bps;
    if (wr.holds(at)) {
      std::memcpy(into, wr.buffer.data() + (at - wr.lba) * bps, bps);
      ++i;
      continue;
    }
    if (rd.holds(at)) {
      std::memcpy(into, rd.buffer.data() + (at - rd.lba) * bps, bps);
      ++i;
      continue;
    }
    // Neither holds it: the read window is filled again from here, stopping before the write
    // window so that it never holds an older copy of the write window's sectors.
    uint32_t ahead = kReadWindowSectors;
    if (wr.count != 0 && wr.lba > at && wr.lba - at < ahead)
      ahead = uint32_t(wr.lba - at);
    if (auto stack = disk_stack(v.EwfFileDisk); stack && stack.value()->size() / bps > at)
      ahead = uint32_t(std::min<uint64_t>(ahead, stack.value()->size() / bps - at));
    rd.empty();
    if (ReadDevSectors(v.EwfFileDisk, at, ahead, bps, rd.buffer.data())) {
      rd.lba = at;
      rd.count = ahead;
      continue;
    }
    // The read ahead failed (near the disk's end): the sectors still missing before the next
    // one a window holds are read straight into the destination.
    uint32_t n = 1;
    while (i + n < count && n < ahead && !wr.holds(at + n))
      ++n;
    if (!ReadDevSectors(v.EwfFileDisk, at, n, bps, into))
      return false;
    i += n;
  }
  return true;
}

bool Driver::WriteThroughWindows(VolBox &v, uint64_t sector, uint32_t count, const uint8_t *from) {
  const uint32_t bps = v.BytesPerSector;
  StoreWindow &rd = v.ReadCache, &wr = v.WriteCache;
  if (rd.overlaps(sector, count))
    rd.empty();
  // Overwrites of what the window holds and appends right after it, up to its size.
  if (wr.count != 0 && sector >= wr.lba && sector <= wr.lba + wr.count &&
      sector + count <= wr.lba + kWriteWindowSectors) {
    std::memcpy(wr.buffer.data() + (sector - wr.lba) * bps, from, size_t(count) * bps);
    wr.count = std::max(wr.count, uint32_t(sector + count - wr.lba));
    return true;
  }
  if (!FlushWriteCache(v))
    return false;
  if (count > kWriteWindowSectors) // longer than the window: straight to the disk
    return WriteDevSectors(v.EwfFileDisk, sector, count, bps, from);
  std::memcpy(wr.buffer.data(), from, size_t(count) * bps);
  wr.lba = sector;
  wr.count = count;
  return true;
}

bool Driver::FlushWriteCache(VolBox &box) {
  VolBox &v = box.Space();
  StoreWindow &wr = v.WriteCache;
  if (wr.count == 0)
    return true;
  if (!WriteDevSectors(v.EwfFileDisk, wr.lba, wr.count, v.BytesPerSector, wr.buffer.data())) {
    Log("[VolGuard] : FlushWriteCache : WriteDevSectors Error!\n");
    return false;
  }
  wr.empty();
  v.ReadCache.empty();
  return true;
}

bool Driver::WriteOutWindows(int disk, uint64_t offset, uint64_t length) {
  bool written = true;
  auto visit = [&](VolBox &v) {
    const StoreWindow &wr = v.WriteCache;
    if (wr.count == 0 || v.BytesPerSector == 0 || (disk >= 0 && v.EwfFileDisk != disk))
      return;
    if (disk >= 0 && length != 0) {
      const uint64_t bps = v.BytesPerSector;
      const uint64_t first = offset / bps;
      const uint64_t end =
          length > UINT64_MAX - offset ? UINT64_MAX : (offset + length - 1) / bps + 1;
      if (!(first < wr.lba + wr.count && wr.lba < end))
        return;
    }
    written = FlushWriteCache(v) && written;
  };
  for (auto &box : pVolBox)
    visit(*box);
  for (auto &table : pMVolBox)
    if (!table.empty())
      visit(*table[0]);
  return written;
}

// --- Read and write handlers ---

bool Driver::IsRangePassThrough(VolBox &v, uint64_t first, uint32_t count, bool write) {
  if (count == 0)
    return true;
  const uint64_t area = v.PartitionStart + v.DataStart, end = v.PartitionStart + v.Length();
  if (first < area || first + count > end)
    return false;
  const uint32_t s = v.ClusterSectors();
  for (uint64_t c = (first - area) / s; c <= (first + count - 1 - area) / s; ++c) {
    if (!v.UsedCluster(c))
      continue;
    if (write)
      return false;
    if (GetCluIndex(v, c, false) != 0) // redirected, or a lookup that failed
      return false;
  }
  return true;
}

namespace {

// The private copies of the boot track and the listed extended-partition-table sectors.
struct Private {
  VolBox &v;
  bool ept_on;
  int ept_slot(uint64_t sector) const {
    if (!ept_on)
      return -1;
    for (uint32_t k = 0; k < std::min(v.EptCount, kEptSlots); ++k)
      if (plat::le64(v.EptLba.data() + k * 8) == sector)
        return int(k);
    return -1;
  }
  bool boot(uint64_t sector) const {
    return v.ProtectMbr.load() && sector < BootTrackSectors(v.BytesPerSector);
  }
  // Whether a run wholly outside the volume touches any private copy.
  bool any(uint64_t first, uint32_t count) const {
    for (uint64_t i = 0; i < count; ++i)
      if (boot(first + i) || ept_slot(first + i) >= 0)
        return true;
    return false;
  }
};

} // namespace

NtStatus Driver::ReadHandler(VolBox &v, uint8_t *buffer, uint64_t first, uint32_t count) {
  const uint8_t mode = v.EwfMode.load();
  if (mode == kModeHardDisk)
    IndexPageNo = kNoValue;
  const uint32_t bps = v.BytesPerSector, s = v.ClusterSectors();
  const uint64_t start = v.PartitionStart, area = start + v.DataStart, end = start + v.Length();
  Private own{v, EptProtectOn.load()};
  // Requests wholly outside the volume: the private copies, or the disk.
  if (first >= end || first + count <= start) {
    if (!own.any(first, count))
      return kPass;
  } else {
    if (v.dwUsedCluster.load() == 0 && first >= area && first + count <= end)
      return kPass;
    if (IsRangePassThrough(v, first, count, false))
      return kPass;
  }
  for (uint32_t i = 0; i < count;) {
    const uint64_t sector = first + i;
    uint8_t *out = buffer + uint64_t(i) * bps;
    if (sector >= area && sector < end) {
      const uint64_t c = (sector - area) / s, o = (sector - area) % s;
      const uint32_t run = uint32_t(std::min<uint64_t>({s - o, count - i, end - sector}));
      uint32_t value = v.UsedCluster(c) ? GetCluIndex(v, c, false) : 0;
      if (value == kNoValue)
        return kStatusUnsuccessful;
      bool done;
      if (value == 0)
        done = ReadDevSectors(v.ProtectDisk, sector, run, bps, out);
      else
        done = StoreRead(v, value - (mode == kModeHardDisk ? 9 : 1) + o, run, out);
      if (!done) {
        Log("[VolGuard] : Memory_Mode_Read:ReadDevSectors Error!");
        return kStatusUnsuccessful;
      }
      i += run;
      continue;
    }
    bool done;
    int slot;
    // The private copies take every write, a flush's too, and go back to the disk only at its
    // end: until then they hold the latest sectors.
    if (sector >= start && sector < area && v.PreDataCopied)
      done = StoreRead(v, v.AreaStart + sector - start, 1, out);
    else if (own.boot(sector) && v.MbrIndex.data()[sector])
      done = (std::memcpy(out, v.MbrBuf.data() + sector * bps, bps), true);
    else if ((slot = own.ept_slot(sector)) >= 0 && v.EptIndex.data()[slot])
      done = (std::memcpy(out, v.EptBuf.data() + size_t(slot) * kMaxSectorSize, bps), true);
    else
      done = ReadDevSectors(v.ProtectDisk, sector, 1, bps, out);
    if (!done)
      return kStatusUnsuccessful;
    ++i;
  }
  return 0;
}

uint64_t Driver::SlotOf(const VolBox &v, uint32_t value) const {
  // A table's slots are of its volumes' sizes, in one sequence: a slot written back is never
  // given out again before the overlay is emptied.
  if (v.InTable())
    return UINT64_MAX;
  const bool hard_disk = v.EwfMode.load() == kModeHardDisk;
  const uint64_t first = hard_disk ? uint64_t(v.DataStart) + v.IndexAreaSectors - 8 : v.DataStart;
  const uint64_t position = value - (hard_disk ? 9 : 1);
  const uint32_t s = v.ClusterSectors();
  return position >= first && s != 0 ? (position - first) / s : UINT64_MAX;
}

NtStatus Driver::NewSlot(VolBox &v, uint64_t cluster, const uint8_t *data) {
  const uint32_t s = v.ClusterSectors();
  const uint32_t used = v.dwUsedCluster.load();
  VolBox &space = v.Space();
  // A slot a stopped flush has written back is taken again before the store grows.
  uint32_t k = used;
  if (v.FreeSlots.load() != 0 && v.FastFlushIndex && !v.InTable()) {
    for (uint32_t j = 0; j < used && uint64_t(j) * 4 + 4 <= v.FastFlushIndex.size(); ++j)
      if (plat::le32(v.FastFlushIndex.data() + uint64_t(j) * 4) == 0) {
        k = j;
        break;
      }
    if (k == used)
      v.FreeSlots.store(0); // none was left after all
  }
  // Slots follow the space's start (and the file index): one volume's numbered by k, a
  // table's in one sequence of sectors over all its volumes.
  uint64_t offset;
  bool full = space.OverlayFull.load();
  if (v.InTable()) {
    offset = TableSlotSectors(space);
    const uint64_t total = TableCapacitySectors(space);
    full = full || total == 0 || offset * 100 / total >= 98 || offset + s > total;
  } else {
    offset = uint64_t(k) * s;
    const uint32_t capacity = v.Capacity();
    full = full || capacity == 0 || (k == used && uint64_t(k) * 100 / capacity >= 98);
  }
  // A full overlay stays full until the flush: every write that needs a new slot fails, and
  // the state is read through the error and usage queries. Nothing resets the machine.
  if (full) {
    space.OverlayFull.store(true);
    EwfError.store(kEwfErrorOverlayFull);
    Log("[VolGuard] : overlay full\n");
    return kStatusDiskFull;
  }
  const uint64_t base = v.SpaceStart() + offset +
                        (v.EwfMode.load() == kModeHardDisk ? space.IndexAreaSectors - 8 : 0);
  const uint64_t value = base + (v.EwfMode.load() == kModeHardDisk ? 9 : 1);
  if (value >= kNoValue)
    return kStatusDiskFull;
  // The data first: an entry never points at a slot that was not written.
  if (!StoreWrite(v, base, s, data))
    return kStatusUnsuccessful;
  bool set = v.EwfMode.load() == kModeHardDisk ? SetCluIndexFile(v, cluster, uint32_t(value), false)
                                               : SetCluIndexMem(v, cluster, uint32_t(value));
  if (!set)
    return kStatusUnsuccessful;
  if (v.FastFlushIndex && uint64_t(k) * 4 + 4 <= v.FastFlushIndex.size())
    plat::put_le32(v.FastFlushIndex.data() + uint64_t(k) * 4, uint32_t(cluster + 1));
  if (k == used)
    v.dwUsedCluster.store(k + 1);
  else
    v.FreeSlots.store(v.FreeSlots.load() - 1);
  return kStatusSuccess;
}

NtStatus Driver::WriteHandler(VolBox &v, const uint8_t *buffer, uint64_t first, uint32_t count) {
  const uint8_t mode = v.EwfMode.load();
  // A volume in a mode this engine does not serve keeps its disk unchanged.
  if (mode != kModeMemory && mode != kModeHardDisk && mode != kModeAllMemory)
    return kStatusInvalidDeviceState;
  if (mode == kModeHardDisk)
    IndexPageNo = kNoValue;
  const uint32_t bps = v.BytesPerSector, s = v.ClusterSectors();
  const uint64_t start = v.PartitionStart, area = start + v.DataStart, end = start + v.Length();
  Private own{v, EptProtectOn.load()};
  if (first >= end || first + count <= start) {
    if (!own.any(first, count))
      return kPass;
  } else if (IsRangePassThrough(v, first, count, true)) {
    return kPass;
  }
  NtStatus result = 0;
  for (uint32_t i = 0; i < count && result == 0;) {
    const uint64_t sector = first + i;
    const uint8_t *in = buffer + uint64_t(i) * bps;
    if (sector >= area && sector < end) {
      const uint64_t c = (sector - area) / s, o = (sector - area) % s;
      const uint32_t run = uint32_t(std::min<uint64_t>({s - o, count - i, end - sector}));
      i += run;
      if (!v.UsedCluster(c)) {
        if (!WriteDevSectors(v.ProtectDisk, sector, run, bps, in))
          result = kStatusUnsuccessful;
        continue;
      }
      RaiseFlushRequest(v);
      const uint32_t value = GetCluIndex(v, c, true);
      if (value == kNoValue) {
        result = kStatusUnsuccessful;
      } else if (value == 0 && (FlushRequested.load() || EnableBusy.load())) {
        // A flush is emptying the overlay: nothing new is redirected. The disk already holds
        // this cluster's latest data (never redirected, or written back), so the write goes
        // there; a cluster whose slot still waits for its write-back is written in that slot
        // above, and the write-back carries it to the disk.
        if (!WriteDevSectors(v.ProtectDisk, sector, run, bps, in))
          result = kStatusUnsuccessful;
      } else if (value != 0) {
        if (!StoreWrite(v, value - (mode == kModeHardDisk ? 9 : 1) + o, run, in))
          result = kStatusUnsuccessful;
      } else {
        // First write of a used cluster: the whole cluster goes to a new slot, the part not
        // written taken from the disk.
        uint8_t *cluster = FlushBuf.data();
        if ((o != 0 || run != s) && !ReadDevSectors(v.ProtectDisk, area + c * s, s, bps, cluster)) {
          Log("[VolGuard] : Memory_Mode_Write:ReadDevSectors Error!");
          result = kStatusUnsuccessful;
          continue;
        }
        std::memcpy(cluster + o * bps, in, size_t(run) * bps);
        result = NewSlot(v, c, cluster);
      }
      continue;
    }
    int slot;
    if (sector >= start && sector < area && v.PreDataCopied) {
      // While a flush empties the overlay the disk takes the write too: a table's volume
      // whose pre-data went back before this write would otherwise keep it only in the
      // overlay that the end of the flush drops.
      if (!StoreWrite(v, v.AreaStart + sector - start, 1, in) ||
          (EnableBusy.load() && !WriteDevSectors(v.ProtectDisk, sector, 1, bps, in)))
        result = kStatusUnsuccessful;
    } else if (own.boot(sector)) {
      std::memcpy(v.MbrBuf.data() + sector * bps, in, bps);
      v.MbrIndex.data()[sector] = 1;
    } else if ((slot = own.ept_slot(sector)) >= 0) {
      std::memcpy(v.EptBuf.data() + size_t(slot) * kMaxSectorSize, in, bps);
      v.EptIndex.data()[slot] = 1;
    } else if (!WriteDevSectors(v.ProtectDisk, sector, 1, bps, in)) {
      result = kStatusUnsuccessful;
    }
    ++i;
  }
  // The index page of the file goes out with the request, also after a failure, so the
  // index always matches the slots given out. A single volume's write window goes to the disk
  // too, so the file is whole for the next boot that takes it over; a table's stays until a
  // write does not fit it, or the flush or the end of the protection writes it out.
  if (mode == kModeHardDisk && !WriteIndexPage(v) && result == 0)
    result = kStatusUnsuccessful;
  if (mode == kModeHardDisk && !v.InTable() && !FlushWriteCache(v) && result == 0)
    result = kStatusUnsuccessful;
  return result;
}

bool Driver::SaveClustersBeforeDirectWrite(uint64_t first, uint32_t count, VolBox &v) {
  const uint64_t area = v.PartitionStart + v.DataStart, end = v.PartitionStart + v.Length();
  if (count == 0 || first + count <= area || first >= end || FlushRequested.load())
    return true;
  if (v.EwfMode.load() == kModeHardDisk)
    IndexPageNo = kNoValue;
  const uint32_t s = v.ClusterSectors();
  const uint64_t from = first < area ? 0 : (first - area) / s;
  const uint64_t to = (std::min(first + count, end) - 1 - area) / s;
  for (uint64_t c = from; c <= to; ++c) {
    if (!v.UsedCluster(c))
      continue;
    const uint32_t value = GetCluIndex(v, c, true);
    if (value == kNoValue)
      return false;
    if (value != 0)
      continue;
    // A table's all-memory overlay asks for its background flush here too.
    if (v.InTable())
      RaiseFlushRequest(v);
    if (!ReadDevSectors(v.ProtectDisk, area + c * s, s, v.BytesPerSector, FlushBuf.data()) ||
        NewSlot(v, c, FlushBuf.data()) != kStatusSuccess)
      return false;
  }
  return v.EwfMode.load() != kModeHardDisk || WriteIndexPage(v);
}

// --- Write-back ---

bool Driver::WriteBackCluster(VolBox &v, uint64_t cluster, uint32_t value) {
  const uint32_t s = v.ClusterSectors();
  const uint64_t position = value - (v.EwfMode.load() == kModeHardDisk ? 9 : 1);
  return StoreRead(v, position, s, FlushBuf.data()) &&
         WriteDevSectors(v.ProtectDisk, v.PartitionStart + v.DataStart + cluster * s, s,
                         v.BytesPerSector, FlushBuf.data());
}

bool Driver::WriteBackBootSectors(VolBox &v) {
  const uint32_t bps = v.BytesPerSector;
  if (v.ProtectMbr.load())
    for (uint32_t sector = 0; sector < BootTrackSectors(bps); ++sector)
      if (v.MbrIndex.data()[sector] &&
          !WriteDevSectors(v.ProtectDisk, sector, 1, bps, v.MbrBuf.data() + sector * bps))
        return false;
  for (uint32_t k = 0; k < std::min(v.EptCount, kEptSlots); ++k)
    if (v.EptIndex.data()[k] &&
        !WriteDevSectors(v.ProtectDisk, plat::le64(v.EptLba.data() + k * 8), 1, bps,
                         v.EptBuf.data() + size_t(k) * kMaxSectorSize))
      return false;
  return true;
}

bool Driver::WriteBackPreData(VolBox &v) {
  if (!v.PreDataCopied)
    return true;
  for (uint32_t done = 0; done < v.DataStart;) {
    const uint32_t n = std::min<uint32_t>(256, v.DataStart - done);
    if (!StoreRead(v, uint64_t(v.AreaStart) + done, n, FlushBuf.data()) ||
        !WriteDevSectors(v.ProtectDisk, v.PartitionStart + done, n, v.BytesPerSector,
                         FlushBuf.data()))
      return false;
    done += n;
  }
  return true;
}

bool Driver::CompleteFlush(VolBox &v) {
  if (!v.Active.load()) {
    Log("[VolGuard] : not need flush!!!!!!!!!!!!!!!!!!!!!\n");
    return true;
  }
  plat::kernel::clock().delay(-10 * kTicksPerSecond); // lets writes in flight settle
  ProtectOn.store(false);
  Log("[VolGuard] : dwUsedCluster=%u\n", v.dwUsedCluster.load());
  const uint8_t mode = v.EwfMode.load();
  const uint32_t every = std::max<uint32_t>(1, FlushFreqClusters);
  bool ok = true;
  uint64_t served = 0;
  // Passes go on until one finds nothing left: requests served between clusters may give
  // clusters new slots, which a later pass writes back too.
  for (bool again = true; ok && again;) {
    again = false;
    if (mode == kModeHardDisk)
      IndexPageNo = kNoValue;
    auto one = [&](uint64_t c) {
      const uint32_t value = GetCluIndex(v, c, true);
      if (value == kNoValue)
        return false;
      if (value != 0) {
        if (!WriteBackCluster(v, c, value))
          return false;
        if (!(mode == kModeHardDisk ? SetCluIndexFile(v, c, 0, true) : SetCluIndexMem(v, c, 0)))
          return false;
        // The slot is free: should this flush stop, later writes take it again.
        const uint64_t k = SlotOf(v, value);
        if (v.FastFlushIndex && k < v.dwUsedCluster.load() &&
            k * 4 + 4 <= v.FastFlushIndex.size() &&
            plat::le32(v.FastFlushIndex.data() + k * 4) == uint32_t(c + 1)) {
          plat::put_le32(v.FastFlushIndex.data() + k * 4, 0);
          v.FreeSlots.store(v.FreeSlots.load() + 1);
        }
        again = true;
      }
      if (++served % every == 0)
        DrainQueue(every + 1);
      return true;
    };
    // The fast pass only when its index covers every slot taken; else every cluster is looked at.
    if (v.FastFlushIndex && uint64_t(v.dwUsedCluster.load()) * 4 <= v.FastFlushIndex.size()) {
      Log("[VolGuard] : Fast Flush System Working!!!\n");
      for (uint32_t k = 0; ok && k < v.dwUsedCluster.load(); ++k) {
        const uint32_t entry = plat::le32(v.FastFlushIndex.data() + uint64_t(k) * 4);
        if (entry != 0) // 0: a slot already written back
          ok = one(entry - 1);
      }
    } else {
      Log("[VolGuard] : Slow Flush System Working!!!\n");
      for (uint64_t c = 0; ok && c < v.ClusterCount(); ++c)
        if (v.UsedCluster(c))
          ok = one(c);
    }
    if (ok)
      DrainQueue(0);
  }
  ok = ok && WriteBackBootSectors(v) && WriteBackPreData(v);
  FlushDiskCache(v.ProtectDisk);
  if (!ok) {
    // What is not written back stays in the overlay, which keeps serving it; the flush can be
    // sent again.
    ProtectOn.store(true);
    EwfError.store(kEwfErrorFlush);
    Log("[VolGuard] : flush stopped: write-back failed\n");
    return false;
  }
  // A table's file index holds its other volumes' entries too: it stays.
  if (mode == kModeHardDisk && !v.InTable()) {
    ClearFileIndex(v);
    SetOverlayRecordFlag(v, 0);
  }
  return true;
}

void Driver::RaiseFlushRequest(VolBox &v) {
  if (v.EwfMode.load() != kModeAllMemory || g_dwNoForceShutdown != 1 || FlushRequested.load())
    return;
  uint64_t used = v.dwUsedCluster.load(), capacity = v.Capacity();
  if (v.InTable()) {
    used = TableSlotSectors(v.Space());
    capacity = TableCapacitySectors(v.Space());
  }
  if (capacity != 0 && used * 100 / capacity >= FlushPercent.load()) {
    Log("[VolGuard] : overlay at %u percent: background flush\n", FlushPercent.load());
    FlushRequested.store(true);
  }
}

bool Driver::BackgroundFlush(VolBox &v) {
  auto back = [&](uint64_t c) {
    const uint32_t value = GetCluIndexMem(v, c);
    if (value == kNoValue)
      return false;
    if (value != 0) {
      // A slot that cannot be written back stays, and so does the request to flush: nothing
      // is dropped, and the next turn tries again.
      if (!WriteBackCluster(v, c, value) || !SetCluIndexMem(v, c, 0)) {
        EwfError.store(kEwfErrorFlush);
        return false;
      }
    }
    return true;
  };
  if (v.FastFlushIndex) {
    Log("[VolGuard] : Fast Flush System Working!!!");
    for (uint32_t k = v.dwUsedCluster.load(); k > 0; k = v.dwUsedCluster.load()) {
      if (uint64_t(k) * 4 > v.FastFlushIndex.size())
        return false;
      const uint32_t entry = plat::le32(v.FastFlushIndex.data() + uint64_t(k - 1) * 4);
      if (entry != 0 && !back(entry - 1))
        return false;
      if (entry == 0 && v.FreeSlots.load() != 0)
        v.FreeSlots.store(v.FreeSlots.load() - 1);
      v.dwUsedCluster.store(k - 1);
    }
    return true;
  }
  Log("[VolGuard] : Low Flush System Working!!!");
  for (uint64_t c = v.ClusterCount(); c > 0 && v.dwUsedCluster.load() > 0; --c) {
    const uint32_t value = GetCluIndexMem(v, c - 1);
    if (value == kNoValue)
      return false;
    if (value == 0)
      continue;
    if (!back(c - 1))
      return false;
    v.dwUsedCluster.store(v.dwUsedCluster.load() - 1);
  }
  v.dwUsedCluster.store(0);
  v.FreeSlots.store(0);
  return true;
}

void Driver::ServeFlushRequest() {
  if (MultiDriveMode.load()) {
    ServeMultiFlushRequest();
    return;
  }
  if (!FlushRequested.load())
    return;
  const int index = CurIndex.load();
  if (index < 0 || size_t(index) >= pVolBox.size() || !pVolBox[size_t(index)]->Active.load() ||
      pVolBox[size_t(index)]->EwfMode.load() != kModeAllMemory) {
    FlushRequested.store(false);
    return;
  }
  VolBox &v = *pVolBox[size_t(index)];
  if (v.dwUsedCluster.load() != 0) {
    Log("[VolGuard] : dwUsedCluster = %u\n", v.dwUsedCluster.load());
    if (!BackgroundFlush(v))
      return; // tried again at the next turn of the worker
  }
  // Everything is on the disk. Without NoForceShutdown (as the enable found it) protection
  // ends here; with it, or when the free flag says nothing, protection goes on with an empty
  // overlay, slots from 0 again, so no write ever passes a volume that reads as protected.
  const uint8_t free_flag = g_bFreeMemAtOFF.load();
  if (NoForceShutdownCopy.load() == 0 && free_flag != 0) {
    if (EndProtection(v, free_flag))
      FlushRequested.store(false);
    return; // a failed write-back is tried again at the next turn
  }
  if (v.FastFlushIndex)
    std::memset(v.FastFlushIndex.data(), 0, v.FastFlushIndex.size());
  for (PoolBlock &unit : v.IndexMemory)
    std::memset(unit.data(), 0, unit.size());
  v.FreeSlots.store(0);
  v.OverlayFull.store(false);
  if (EwfError.load() == kEwfErrorFlush || EwfError.load() == kEwfErrorOverlayFull)
    EwfError.store(kEwfErrorNone);
  FlushRequested.store(false);
}

bool Driver::EndProtection(VolBox &v, uint8_t free_flag) {
  if (!FlushWriteCache(v) || !WriteBackBootSectors(v) || !WriteBackPreData(v)) {
    EwfError.store(kEwfErrorFlush);
    Log("[VolGuard] : the end of protection could not write back: protection goes on\n");
    return false;
  }
  FlushDiskCache(v.ProtectDisk);
  CurIndex.store(-1);
  ProtectOn.store(false);
  v.Active.store(false);
  v.PreDataCopied = false;
  // Reads and writes pass straight down again unless another entry still protects.
  ReleaseVolumeIndex(v, KeepsMemoryAtEnd(v, free_flag));
  const uint32_t ept_count = v.EptCount;
  const bool internal_io = v.InternalIoAllowed;
  ClearVolBox(v);
  v.EptCount = ept_count;
  v.InternalIoAllowed = internal_io;
  // Nothing is protected any more: the disk reads as unprotected (so a sender polling the state
  // learns it, and the next enable is taken), and the next flush or enable finds no owner.
  g_ProtectDisk.store(-1);
  ProtectorOwned.store(false);
  EptProtectOn.store(false);
  cipher_.clear();
  if (EwfError.load() == kEwfErrorFlush || EwfError.load() == kEwfErrorOverlayFull)
    EwfError.store(kEwfErrorNone);
  Log("[VolGuard] : protection ended after the background flush\n");
  return true;
}

std::optional<uint32_t> Driver::RebuildUsedClusters(VolBox &v) {
  const uint32_t s = v.ClusterSectors();
  const uint32_t capacity = v.Capacity();
  const uint64_t slots_in_list = v.FastFlushIndex.size() / 4;
  uint32_t held = 0;
  uint64_t next = 0; // one past the highest slot in use
  IndexPageNo = kNoValue;
  for (uint64_t c = 0; c < v.ClusterCount(); ++c) {
    const uint32_t value = GetCluIndexFile(v, c, false);
    if (value == kNoValue)
      return std::nullopt;
    if (value == 0)
      continue;
    // Every entry names the first sector of a slot of this overlay, each slot once.
    const uint64_t slot = SlotOf(v, value);
    const uint64_t first = uint64_t(v.DataStart) + v.IndexAreaSectors - 8;
    if (slot >= capacity || (uint64_t(value) - 9 - first) % s != 0)
      return std::nullopt;
    if (v.FastFlushIndex) {
      if (slot >= slots_in_list || plat::le32(v.FastFlushIndex.data() + slot * 4) != 0)
        return std::nullopt;
      plat::put_le32(v.FastFlushIndex.data() + slot * 4, uint32_t(c + 1));
    }
    ++held;
    next = std::max(next, slot + 1);
  }
  IndexPageNo = kNoValue;
  // New slots come after the highest one taken; the gaps below it (slots a stopped flush
  // emptied) are taken again first.
  v.dwUsedCluster.store(uint32_t(next));
  v.FreeSlots.store(v.FastFlushIndex ? uint32_t(next) - held : 0);
  return held;
}

bool Driver::SetOverlayRecordFlag(VolBox &v, uint8_t value) {
  // The record sits in the temporary file's first sector: the first sector of extent 0.
  const uint8_t *list = v.ExtentListBuffer.data();
  const uint32_t bps = v.BytesPerSector;
  if (v.ExtentListBuffer.size() < sizeof(EwfExtentListHead) + sizeof(EwfExtent) ||
      plat::le16(list + 4) == 0 || v.EwfFileDisk < 0 || bps < kConfigRecordBytes ||
      bps > kMaxSectorSize)
    return false;
  const uint64_t sector = plat::le64(list + 14);
  // The record tells the next boot whether the file's overlay is to be taken over: what the
  // write window holds goes to the file before the record says so.
  if (!FlushWriteCache(v))
    return false;
  std::array<uint8_t, kMaxSectorSize> record{};
  if (!ReadDevSectors(v.EwfFileDisk, sector, 1, bps, record.data()))
    return false;
  if (v.ReadCache.overlaps(sector, 1))
    v.ReadCache.empty();
  if (record[104] == 0) // not a record in use
    return true;
  record[106] = value;
  SetConfigChecksum(std::span<uint8_t, kConfigRecordBytes>(record.data(), kConfigRecordBytes));
  return WriteDevSectors(v.EwfFileDisk, sector, 1, bps, record.data()) &&
         succeeded(FlushDiskCache(v.EwfFileDisk));
}

} // namespace volguard
