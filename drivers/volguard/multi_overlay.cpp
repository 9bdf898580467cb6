// VolGuard's several-volume overlay: the volumes of one disk protected together as a table,
// sharing one overlay space held by the table's entry 0. Each request is cut into runs by the
// volume that holds them and each run served by the one-volume handlers; the table's slot
// sequence, its release, and its background flush and end.
#include <algorithm>
#include <array>
#include <cstring>

#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"

namespace volguard {
namespace {

constexpr NtStatus kPass = 2;

const char *ModeName(uint8_t mode) {
  return mode == kModeAllMemory ? "CopyData" : mode == kModeMemory ? "Memory" : "File";
}

} // namespace

int Driver::FindActiveTable(int disk) {
  if (!MultiDriveMode.load())
    return -1;
  const int table = FindMultDiskTable(disk);
  return table >= 0 && pMVolBox[size_t(table)][0]->Active.load() ? table : -1;
}

uint64_t Driver::TableSlotSectors(const VolBox &space) const {
  for (const auto &table : pMVolBox) {
    if (table.empty() || table[0].get() != &space)
      continue;
    uint64_t sectors = 0;
    const uint32_t n = std::min<uint32_t>(space.TableVolumes, uint32_t(table.size()));
    for (uint32_t i = 0; i < n; ++i)
      sectors += uint64_t(table[i]->dwUsedCluster.load()) * table[i]->SectorPerCluster;
    return sectors;
  }
  return 0;
}

uint64_t Driver::TableCapacitySectors(const VolBox &space) const {
  return space.StoreSectors + (space.EwfMode.load() == kModeAllMemory ? space.MemDataSectors : 0);
}

VolBox *Driver::FindTableVolume(size_t table, uint64_t start) {
  auto &entries = pMVolBox[table];
  const uint32_t n = std::min<uint32_t>(entries[0]->TableVolumes, uint32_t(entries.size()));
  for (uint32_t i = 0; i < n; ++i)
    if (entries[i]->InternalIoAllowed && entries[i]->PartitionStart == start)
      return entries[i].get();
  return nullptr;
}

// The volumes of a table never overlap (the enable refuses it), so every sector belongs to one
// volume or to none, whatever the order of the records: a request is served run by run, each
// run by the one-volume handler of its volume, and may span any number of volumes. Runs
// between volumes go through entry 0, which keeps the private copies of the boot track and of
// the extended partition tables; the other entries' copies are kept equal to them.
NtStatus Driver::TableReadWrite(size_t table, uint8_t *to, const uint8_t *from, uint64_t first,
                                uint32_t count) {
  const bool write = to == nullptr;
  auto &entries = pMVolBox[table];
  VolBox &head = *entries[0];
  const uint32_t n = std::min<uint32_t>(head.TableVolumes, uint32_t(entries.size()));
  const uint32_t bps = head.BytesPerSector;
  const uint8_t mode = head.EwfMode.load();
  Log(write ? "[VolGuard] : %s_MultiDriver_Mode_Write : WriteLBA = %llu, WriteSec = %u\n"
            : "[VolGuard] : %s_MultiDriver_Mode_Read : ReadLBA = %llu, ReadSec = %u\n",
      ModeName(mode), (unsigned long long)first, count);
  for (uint32_t i = 0; i < count;) {
    const uint64_t sector = first + i;
    VolBox *owner = nullptr;
    uint64_t run_end = first + count;
    for (uint32_t e = 0; e < n; ++e) {
      const VolBox &v = *entries[e];
      const uint64_t start = v.PartitionStart, end = start + v.VolumeLength;
      if (sector >= start && sector < end) {
        owner = entries[e].get();
        run_end = std::min(run_end, end);
      } else if (start > sector) {
        run_end = std::min(run_end, start);
      }
    }
    const uint32_t run = uint32_t(run_end - sector);
    VolBox &v = owner ? *owner : head;
    const uint64_t at = uint64_t(i) * bps;
    NtStatus result =
        write ? WriteHandler(v, from + at, sector, run) : ReadHandler(v, to + at, sector, run);
    if (result == kPass) {
      if (run == count)
        return kPass; // nothing of the request needs the overlay
      const bool done = write ? WriteDevSectors(head.ProtectDisk, sector, run, bps, from + at)
                              : ReadDevSectors(head.ProtectDisk, sector, run, bps, to + at);
      result = done ? 0 : kStatusUnsuccessful;
    }
    // Also after a failure: the sectors the run put into entry 0's copies before it failed are
    // what reads show from now on, and each entry's flush writes its own copies back.
    if (write && !owner) {
      for (uint32_t e = 1; e < n; ++e) {
        VolBox &copy = *entries[e];
        std::memcpy(copy.MbrIndex.data(), head.MbrIndex.data(), head.MbrIndex.size());
        std::memcpy(copy.MbrBuf.data(), head.MbrBuf.data(), head.MbrBuf.size());
        std::memcpy(copy.EptIndex.data(), head.EptIndex.data(), head.EptIndex.size());
        std::memcpy(copy.EptBuf.data(), head.EptBuf.data(), head.EptBuf.size());
      }
    }
    if (result != 0) {
      Log(write ? "[VolGuard] : %s_MultDriver_Mode_Write:WriteDevSectors Error!\n"
                : "[VolGuard] : %s_MultDriver_Mode_Read:ReadDevSectors Error!\n",
          ModeName(mode));
      return kStatusUnsuccessful;
    }
    i += run;
  }
  return 0;
}

void Driver::ReleaseTable(size_t table) {
  auto &entries = pMVolBox[table];
  // Entry 0 last: it holds the space whose write window goes out with its release.
  for (size_t i = entries.size(); i > 0; --i) {
    VolBox &v = *entries[i - 1];
    ReleaseVolumeIndex(v);
    ClearVolBox(v);
    // The fixed buffers are taken again by the next enable that puts the entry to use.
    for (PoolBlock *block : {&v.WriteIndexArr, &v.MbrIndex, &v.MbrBuf, &v.EptIndex, &v.EptBuf,
                             &v.EptLba, &v.ReadCache.buffer, &v.WriteCache.buffer})
      block->reset();
  }
  // The several-volume paths stay in use only while a table protects: the single entries'
  // background flush and routing are the plain ones again.
  bool other = false;
  for (auto &other_table : pMVolBox)
    other = other || (!other_table.empty() && other_table[0]->Active.load());
  if (!other)
    MultiDriveMode.store(false);
}

void Driver::ServeMultiFlushRequest() {
  if (!FlushRequested.load())
    return;
  int found = -1;
  for (size_t t = 0; t < pMVolBox.size() && found < 0; ++t)
    if (!pMVolBox[t].empty() && pMVolBox[t][0]->Active.load() &&
        pMVolBox[t][0]->EwfMode.load() == kModeAllMemory)
      found = int(t);
  if (found < 0) {
    FlushRequested.store(false);
    return;
  }
  auto &entries = pMVolBox[size_t(found)];
  VolBox &head = *entries[0];
  const uint32_t n = std::min<uint32_t>(head.TableVolumes, uint32_t(entries.size()));
  // Every volume is emptied before anything new is redirected: while FlushRequested stays set
  // no slot is given out, so the slots still waiting keep their places in the shared sequence.
  for (uint32_t i = 0; i < n; ++i) {
    VolBox &v = *entries[i];
    if (v.dwUsedCluster.load() == 0)
      continue;
    Log("[VolGuard] : dwUsedCluster = %u\n", v.dwUsedCluster.load());
    if (!BackgroundFlush(v))
      return; // tried again at the next turn of the worker
  }
  // Everything is on the disk. Without NoForceShutdown (as the enable found it) and with the
  // free flag the protection ends here, a table that cannot be ended asking again at the next
  // turn; else protection goes on with an empty overlay, slots from its start.
  if (NoForceShutdownCopy.load() == 0 && g_bFreeMemAtOFF.load() != 0) {
    if (EndMultiProtection(size_t(found)))
      FlushRequested.store(false);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    VolBox &v = *entries[i];
    if (v.FastFlushIndex)
      std::memset(v.FastFlushIndex.data(), 0, v.FastFlushIndex.size());
    for (PoolBlock &unit : v.IndexMemory)
      std::memset(unit.data(), 0, unit.size());
  }
  head.OverlayFull.store(false);
  if (EwfError.load() == kEwfErrorFlush || EwfError.load() == kEwfErrorOverlayFull)
    EwfError.store(kEwfErrorNone);
  FlushRequested.store(false);
}

bool Driver::EndMultiProtection(size_t table) {
  auto &entries = pMVolBox[table];
  VolBox &head = *entries[0];
  const uint32_t n = std::min<uint32_t>(head.TableVolumes, uint32_t(entries.size()));
  bool written = FlushWriteCache(head) && WriteBackBootSectors(head);
  for (uint32_t i = 0; i < n && written; ++i)
    written = WriteBackPreData(*entries[i]);
  if (!written) {
    // The overlay still serves what could not be written; the protection goes on.
    EwfError.store(kEwfErrorFlush);
    return false;
  }
  FlushDiskCache(head.ProtectDisk);
  ProtectOn.store(false);
  // The volumes allowed internal requests keep that for the next enable, as a single volume
  // does when its protection ends this way.
  std::array<bool, kMultiVolumes> internal{};
  for (size_t i = 0; i < kMultiVolumes; ++i)
    internal[i] = entries[i]->InternalIoAllowed;
  ReleaseTable(table);
  for (size_t i = 0; i < kMultiVolumes; ++i)
    entries[i]->InternalIoAllowed = internal[i];
  CurIndex.store(-1);
  g_ProtectDisk.store(-1);
  EptProtectOn.store(false);
  cipher_.clear();
  ProtectorOwned.store(false);
  // The failed pass before this one is made good: nothing is left unwritten.
  if (EwfError.load() == kEwfErrorFlush || EwfError.load() == kEwfErrorOverlayFull)
    EwfError.store(kEwfErrorNone);
  Log("[VolGuard] : protection ended after the background flush\n");
  return true;
}

} // namespace volguard
