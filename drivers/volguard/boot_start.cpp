// VolGuard's start at boot: the disks it is told of as they arrive, the one whose sector 49
// names the configured protection, and the protection begun or resumed from the temporary file
// a previous session left on that disk, with the used-cluster bitmap and the partition chain
// read from the disk itself.
#include <algorithm>
#include <cstring>

#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"

namespace volguard {
namespace {

// The boot-time records are laid out in 512-byte sectors: the marker in sector 49, the
// temporary file's extent list in sectors 50 to 59, the file's head (configuration record and
// volume records) in its first 8 sectors.
constexpr uint32_t kBootSector = 512;
constexpr uint64_t kMarkerSector = 49;
constexpr uint64_t kExtentListSector = 50;
constexpr uint32_t kExtentListBytes = 10 * kBootSector;
constexpr uint32_t kHeadBytes = 8 * kBootSector;
constexpr uint32_t kMarkerProtect = 0x55555555u;
constexpr uint32_t kMarkerStopped = 0x66666666u;
// Sectors of the FAT read at once, through FlushBuf.
constexpr uint32_t kFatRunSectors = 2048;
// Beyond this a bitmap is no bitmap of a volume this driver can protect.
constexpr uint64_t kBitmapLimit = 256ull << 20;

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F; }

// The first extended entry of the partition table in sector, or null.
const uint8_t *ExtendedEntry(const uint8_t *sector) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t *entry = sector + 446 + 16 * i;
    if (IsExtended(entry[4]))
      return entry;
  }
  return nullptr;
}

} // namespace

bool CheckConfig(std::span<const uint8_t, kConfigRecordBytes> record) {
  return std::memcmp(record.data() + 29, kConfigText.data(), kConfigText.size()) == 0 &&
         record[29 + kConfigText.size()] == 0 &&
         plat::le32(record.data() + 508) == ConfigChecksum(record);
}

// --- Looking for the disk ---

void Driver::WatchForProtectDisk(FilterExtension &ext) {
  const uint8_t mode = ProtectorMode.load(), update = WinUpdateState.load();
  if ((mode != 2 && mode != 3) || g_ProtectDisk.load() >= 0 || ForeignStopFound.load() ||
      AutoProtectStop.load() || (update != 0 && update != 3) || UpdateHold.load() != 0)
    return;
  {
    std::lock_guard<std::mutex> lock(lower_mutex_);
    const auto listed = LowerDisks.begin() + LowerDiskCount;
    if (auto found = std::find(LowerDisks.begin(), listed, ext.disk); found != listed) {
      LowerDiskRemovable[size_t(found - LowerDisks.begin())] = ext.removable;
    } else {
      // A 41st disk takes the 40th place.
      if (LowerDiskCount >= kLowerDiskSlots)
        LowerDiskCount = kLowerDiskSlots - 1;
      LowerDisks[LowerDiskCount] = ext.disk;
      LowerDiskRemovable[LowerDiskCount] = ext.removable;
      ++LowerDiskCount;
    }
  }
  std::weak_ptr<Driver> self = weak_from_this();
  auto handle = register_disk_interface_notification(
      [self](const DiskInterfaceChange &change) {
        if (auto driver = self.lock())
          driver->DiskArrivalCallback(change);
      },
      true);
  if (!handle) {
    Log("[VolGuard] : RegisterPnPNotifiction failed: %x\n", kStatusInsufficientResources);
    return;
  }
  ext.notification.store(*handle);
  std::lock_guard<std::mutex> lock(notifications_mutex_);
  notifications_.push_back(*handle);
}

void Driver::Unregister(FilterExtension &ext) {
  const NotificationHandle handle = ext.notification.exchange(0);
  if (handle == 0)
    return;
  unregister_disk_interface_notification(handle);
  std::lock_guard<std::mutex> lock(notifications_mutex_);
  std::erase(notifications_, handle);
}

void Driver::DiskArrivalCallback(const DiskInterfaceChange &change) {
  // Once the start has run (or was abandoned) nothing is looked for again: a disk found later
  // would read as protected while nothing protects it.
  auto settled = [this] {
    return ForeignStopFound.load() || g_ProtectDisk.load() >= 0 || AutoProtectStop.load();
  };
  if (!change.arrival || settled())
    return;
  std::lock_guard<std::recursive_mutex> lock(search_);
  if (settled())
    return;
  const int disk = FindProtectDisk();
  if (disk >= 0) {
    // Requests queue from now on and wait for the start, so none reaches the volume between
    // the search and the protection.
    BootStartPending.store(true);
    RedirectOn.store(true);
    g_ProtectDisk.store(disk);
    AutoProtectEvent.set();
  } else if (ForeignStopFound.load()) {
    AutoProtectStop.store(true);
    AutoProtectEvent.set();
  }
}

int Driver::FindProtectDisk() {
  std::array<int, kLowerDiskSlots> disks;
  std::array<bool, kLowerDiskSlots> removable;
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(lower_mutex_);
    disks = LowerDisks;
    removable = LowerDiskRemovable;
    count = LowerDiskCount;
  }
  PoolBlock marker;
  if (!marker.allocate(kBootSector))
    return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (removable[i])
      continue;
    const uint32_t bps = GetDiskSectorSize(disks[i]);
    if (bps != kBootSector) {
      if (bps != 0)
        Log("[VolGuard] : disk %d has %u-byte sectors: not served at boot\n", disks[i], bps);
      continue;
    }
    std::memset(marker.data(), 0, marker.size());
    if (!ReadDevSectors(disks[i], kMarkerSector, 1, kBootSector, marker.data()))
      continue;
    const uint32_t id = plat::le32(marker.data() + 504), state = plat::le32(marker.data() + 508);
    if (ConfigDiskId == 0) {
      if (state != kMarkerProtect)
        continue;
    } else {
      if (id != ConfigDiskId)
        continue;
      if (state == kMarkerStopped) {
        ForeignStopFound.store(true);
        return -1;
      }
      if (state != kMarkerProtect)
        continue;
    }
    ProtectDiskPosition.store(int(i));
    return disks[i];
  }
  return -1;
}

// --- The boot-time thread ---

NtStatus Driver::CreateAutoProtectThread() {
  Log("[VolGuard] : CreateAutoProtectThread into!\n");
  Log("[VolGuard] : Start PsCreateSystemThread!\n");
  NtStatus started = auto_thread_.start([this] { AutoProtectLoop(); });
  if (!succeeded(started)) {
    Log("[VolGuard] : PsCreateSystemThread fail!\n");
    AutoProtectStop.store(true);
  }
  return started;
}

void Driver::AutoProtectLoop() {
  Log("[VolGuard] : Start Mem thread**********************!\n");
  for (;;) {
    AutoProtectEvent.wait();
    if (AutoProtectStop.load())
      return;
    if (!AutoStartProtect())
      Log("[VolGuard] : AutoStartProtect fail!\n");
    // One start a boot: the next wake-up ends the thread.
    AutoProtectStop.store(true);
    AutoProtectEvent.set();
  }
}

void Driver::EndBootSearch() {
  AutoProtectStop.store(true);
  AutoProtectEvent.set();
  auto_thread_.wait();
  std::vector<NotificationHandle> handles;
  {
    std::lock_guard<std::mutex> lock(notifications_mutex_);
    handles.swap(notifications_);
  }
  for (NotificationHandle handle : handles)
    unregister_disk_interface_notification(handle);
  if (BootStartPending.exchange(false)) {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    if (!ProtectOn.load())
      RedirectOn.store(false);
  }
}

bool Driver::AutoStartProtect() {
  // The search ends as the start begins: a start that protects nothing gives the disk up
  // (g_ProtectDisk back to -1) before its thread ends, and a disk arriving meanwhile must not
  // find that disk again and hold every request for a start that will not run.
  AutoProtectStop.store(true);
  std::lock_guard<std::recursive_mutex> lock(engine_);
  int index = -1;
  const BootStart result = StartFromTemporaryFile(g_ProtectDisk.load(), index);
  if (result != BootStart::Protected) {
    if (result == BootStart::Failed)
      ProtectorMode.store(0);
    // Only the entry this start took is given back: another may belong to an enable.
    if (index >= 0) {
      ReleaseVolumeIndex(*pVolBox[size_t(index)]);
      ClearVolBox(*pVolBox[size_t(index)]);
    }
    // Nothing is protected, so the disk must not read as protected: enables stay possible.
    g_ProtectDisk.store(-1);
    if (!AnyProtectionActive(nullptr)) {
      RedirectOn.store(false);
      cipher_.clear();
    }
  }
  EnableBusy.store(false);
  BootStartPending.store(false);
  // What queued up meanwhile: into the overlay now, or down to the disk.
  DrainQueue(0);
  return result != BootStart::Failed;
}

Driver::BootStart Driver::StartFromTemporaryFile(int disk, int &index) {
  auto failed = [this](const char *line) {
    Log("%s", line);
    return BootStart::Failed;
  };
  // The disk found must not be protected already (the search itself named it).
  if (disk < 0 || ProtectOn.load())
    return BootStart::Failed;
  for (auto &box : pVolBox)
    if (box->ProtectDisk == disk)
      return BootStart::Failed;
  auto stack = disk_stack(disk);
  if (!stack)
    return failed("[VolGuard] : Get temp file index data fail...\n");
  const uint32_t bps = stack.value()->sector_size();
  BootBytesPerSector.store(bps);
  if (bps != kBootSector) {
    Log("[VolGuard] : disk %d has %u-byte sectors: not served at boot\n", disk, bps);
    return BootStart::Failed;
  }
  const uint64_t disk_sectors = stack.value()->size() / bps;

  // The extent list, then the temporary file's head from its first extent.
  PoolBlock list, head;
  if (!list.allocate(kExtentListBytes) || !head.allocate(kHeadBytes))
    return BootStart::Failed;
  if (!ReadDevSectors(disk, kExtentListSector, kExtentListBytes / kBootSector, kBootSector,
                      list.data()))
    return failed("[VolGuard] : Get temp file index data fail...\n");
  const uint32_t extents = plat::le16(list.data() + 4);
  const size_t list_bytes = sizeof(EwfExtentListHead) + size_t(extents) * sizeof(EwfExtent);
  if (extents == 0 || list_bytes > kExtentListBytes)
    return failed("[VolGuard] : Get temp file index data fail...\n");
  uint64_t store_sectors = 0;
  for (uint32_t j = 0; j < extents; ++j) {
    const uint8_t *entry = list.data() + sizeof(EwfExtentListHead) + j * sizeof(EwfExtent);
    const uint64_t length = plat::le32(entry), first = plat::le64(entry + 4);
    if (length == 0 || first > disk_sectors || length > disk_sectors - first)
      return failed("[VolGuard] : Get temp file index data fail...\n");
    store_sectors += length;
  }
  if (store_sectors < kHeadBytes / kBootSector ||
      plat::le32(list.data() + sizeof(EwfExtentListHead)) < kHeadBytes / kBootSector)
    return failed("[VolGuard] : Get temp file index data fail...\n");
  if (!ReadDevSectors(disk, plat::le64(list.data() + sizeof(EwfExtentListHead) + 4),
                      kHeadBytes / kBootSector, kBootSector, head.data()))
    return failed("[VolGuard] : Get temp file index data fail...\n");

  const std::span<const uint8_t, kConfigRecordBytes> record(head.data(), kConfigRecordBytes);
  if (!CheckConfig(record))
    return failed("[VolGuard] : CheckConfig fail...\n");
  if (record[0] != 2)
    return BootStart::Nothing;
  Log("[VolGuard] : Start shutdown protect...\n");
  EnableBusy.store(true);

  ReadProtectSettings(4);
  if (IndexMemType == 4 && IndexMemorySize > plat::le32(record.data() + 4))
    return failed("[VolGuard] : Index Memory Error...\n");
  EwfError.store(kEwfErrorNone);

  const uint32_t volumes = plat::le32(record.data() + 72);
  if (volumes == 0)
    return failed("[VolGuard] : Get YxDriverNum error...\n");
  if (volumes > 1)
    return failed("[VolGuard] : Not support...\n");
  MultiDriveMode.store(false);
  VolumeCount.store(1);
  index = GetUseableIndex();
  if (index < 0)
    return failed("[VolGuard] : GetUseableIndex fail...\n");

  VolBox &v = *pVolBox[size_t(index)];
  const uint8_t *volume = head.data() + kConfigRecordBytes;
  v.BytesPerSector = kBootSector;
  v.PartitionStart = plat::le64(volume);
  v.VolumeLength = plat::le64(volume + 8);
  v.DataStart = plat::le32(volume + 16);
  v.SectorPerCluster = volume[20];
  v.FsKind = volume[21];
  if (volume[22] != kModeHardDisk)
    return failed("[VolGuard] : Protect driver ewf mode error...\n");
  const uint32_t s = v.SectorPerCluster;
  if ((v.FsKind != 2 && v.FsKind != 5) || s == 0 || uint64_t(s) * bps > FlushBuf.size() ||
      v.VolumeLength == 0 || v.DataStart >= v.VolumeLength || v.PartitionStart > disk_sectors ||
      v.VolumeLength > disk_sectors - v.PartitionStart)
    return failed("[VolGuard] : Protect driver ewf mode error...\n");
  v.EwfMode.store(kModeHardDisk);
  v.ProtectDisk = disk;
  v.EwfFileDisk = disk;
  v.IndexAreaSectors = 0;
  v.PreDataCopied = false;
  v.dwUsedCluster.store(0);
  v.FreeSlots.store(0);
  v.OverlayFull.store(false);

  // An overlay of an earlier boot was enciphered with keys that went with that boot: its data
  // cannot be served, so it is not taken over.
  const bool resume = record[106] == 1;
  const uint8_t kind = record[212];
  if (resume && kind != 0)
    return failed("[VolGuard] : the overlay of the earlier boot is enciphered: not taken over\n");
  if (kind > 2 || !cipher_.make_keys(kind))
    return BootStart::Failed;

  v.ProtectMbr.store(record[1] != 0);
  if (v.ProtectMbr.load() && !CollectEbrSectors(v))
    return failed("[VolGuard] : the extended partition chain cannot be read\n");
  if (!BuildBootBitmap(v, record[70] != 0))
    return BootStart::Failed;

  uint64_t index_bytes = (v.VolumeLength - v.DataStart) / s * 4 + 4;
  index_bytes = (index_bytes + bps - 1) / bps * bps;
  if (index_bytes >= (uint64_t(1) << 32))
    return BootStart::Failed;
  v.IndexBytes = uint32_t(index_bytes);
  v.IndexAreaSectors = v.IndexBytes / bps + 8;
  // The store holds the head, the file index, the pre-data copy and at least one slot.
  if (store_sectors < uint64_t(v.IndexAreaSectors) + v.DataStart + s)
    return failed("[VolGuard] : Get temp file index data fail...\n");
  const uint32_t capacity = plat::le32(list.data());
  if (capacity == 0 || !v.ExtentListBuffer.allocate(list_bytes))
    return BootStart::Failed;
  std::memcpy(v.ExtentListBuffer.data(), list.data(), list_bytes);
  v.TempDiskNumber = plat::le32(list.data() + 6);
  if (g_UseFastFlushIndex) {
    const uint64_t slots = std::min<uint64_t>(capacity, store_sectors / s);
    if (!v.FastFlushIndex.allocate(size_t(slots) * 4))
      Log("[VolGuard] : Can not improve flush speed,Allocate FastFlushIndex fail!\n");
  }
  if (!resume && !ClearFileIndex(v))
    return BootStart::Failed;

  const std::optional<uint32_t> held = RebuildUsedClusters(v);
  if (!held)
    return failed("[VolGuard] : the file index of the earlier boot is damaged\n");
  Log("[VolGuard] : dwUsedCluster = %d\n", int(*held));
  v.InternalIoAllowed = record[105] != 0 && record[104] == 0;

  if (resume) {
    v.PreDataCopied = true;
  } else {
    if (!CopyPreDataToOverlay(v))
      return BootStart::Failed;
    if (ProtectorMode.load() == 3 && !SetOverlayRecordFlag(v, 1))
      Log("[VolGuard] : the overlay record could not be marked\n");
  }

  v.BootStarted = true;
  v.Active.store(true);
  ProtectOn.store(true);
  ProtectorOwned.store(true);
  RedirectOn.store(true);
  CurIndex.store(index);
  Log("[VolGuard] : shutdown protect start succeed!\n");
  return BootStart::Protected;
}

// --- What the start reads of the disk ---

namespace {

// The entry's bitmap block of size bytes, all ones when every cluster counts as used.
bool TakeBitmap(const Driver &driver, VolBox &v, uint64_t size, bool all_used) {
  if (!v.Bitmap.allocate(size_t(size))) {
    driver.Log("[VolGuard] : Shutdown protect MmAllocateNonCachedMemory Bitmap fail...\n");
    return false;
  }
  v.BitMapLen = uint32_t(size);
  if (all_used)
    std::memset(v.Bitmap.data(), 0xFF, v.Bitmap.size());
  return true;
}

} // namespace

bool Driver::BuildBootBitmap(VolBox &v, bool all_used) {
  if (v.FsKind == 2)
    return BuildFat32Bitmap(v, all_used);
  // NTFS: the volume's own $Bitmap, one bit per cluster from cluster 0.
  const uint64_t size = VolumeFileRead(v.PartitionStart, "C:\\$Bitmap", nullptr);
  const uint64_t needed = (v.ClusterCount() + 7) / 8;
  if (size == 0 || size > needed + 4096 || size > kBitmapLimit) {
    Log("[VolGuard] : the volume's $Bitmap cannot be used\n");
    return false;
  }
  if (!TakeBitmap(*this, v, size, all_used))
    return false;
  return all_used || VolumeFileRead(v.PartitionStart, "C:\\$Bitmap", v.Bitmap.data()) == size;
}

bool Driver::BuildFat32Bitmap(VolBox &v, bool all_used) {
  const uint32_t bps = v.BytesPerSector;
  uint8_t *buffer = FlushBuf.data();
  if (!ReadDevSectors(v.ProtectDisk, v.PartitionStart, 1, bps, buffer))
    return false;
  const uint32_t per_fat = plat::le32(buffer + 36);
  const uint32_t reserved = plat::le16(buffer + 14);
  const uint64_t size = uint64_t(bps / 32) * per_fat + 100;
  if (per_fat == 0 || reserved == 0 || uint64_t(reserved) + per_fat > v.VolumeLength ||
      size > kBitmapLimit) {
    Log("[VolGuard] : the volume's FAT cannot be used\n");
    return false;
  }
  if (!TakeBitmap(*this, v, size, all_used))
    return false;
  uint8_t *bits = v.Bitmap.data();
  if (!all_used) {
    // Entry k of the FAT is bit k: set for a cluster in use, clear for a free or bad one.
    uint64_t entry = 0;
    for (uint32_t done = 0; done < per_fat;) {
      const uint32_t n = std::min(kFatRunSectors, per_fat - done);
      if (!ReadDevSectors(v.ProtectDisk, v.PartitionStart + reserved + done, n, bps, buffer))
        return false;
      for (uint64_t at = 0; at < uint64_t(n) * bps; at += 4, ++entry) {
        const uint32_t value = plat::le32(buffer + at) & 0x0FFFFFFFu;
        if (entry >= 2 && value != 0 && value != 0x0FFFFFF7u)
          bits[entry / 8] |= uint8_t(1u << (entry % 8));
      }
      done += n;
    }
  }
  // The cluster area begins with FAT entry 2: bit i takes bit i + 2.
  const uint64_t total = uint64_t(v.BitMapLen) * 8;
  for (uint64_t i = 0; i + 2 < total; ++i) {
    const bool bit = (bits[(i + 2) / 8] >> ((i + 2) % 8)) & 1;
    bits[i / 8] = uint8_t((bits[i / 8] & ~(1u << (i % 8))) | (uint32_t(bit) << (i % 8)));
  }
  return true;
}

bool Driver::CollectEbrSectors(VolBox &v) {
  const uint32_t bps = v.BytesPerSector;
  PoolBlock sector;
  if (!sector.allocate(bps))
    return false;
  std::memset(v.EptLba.data(), 0, v.EptLba.size());
  v.EptCount = 0;
  if (!ReadDevSectors(v.ProtectDisk, 0, 1, bps, sector.data()))
    return false;
  const uint8_t *extended = ExtendedEntry(sector.data());
  if (!extended)
    return true;
  const uint64_t base = plat::le32(extended + 8);
  uint64_t next = base;
  uint32_t count = 0;
  // The chain ends at its last table, at the 26th, or where it would come back to a table
  // already listed.
  for (;;) {
    const uint8_t *listed = v.EptLba.data();
    bool seen = false;
    for (uint32_t k = 0; k < count; ++k)
      seen = seen || plat::le64(listed + k * 8) == next;
    if (seen) {
      Log("[VolGuard] : the extended partition chain loops back: ended\n");
      break;
    }
    if (count == kEptSlots) {
      Log("[VolGuard] : the extended partition chain is longer than %u tables: ended\n", kEptSlots);
      break;
    }
    plat::put_le64(v.EptLba.data() + count * 8, next);
    ++count;
    if (!ReadDevSectors(v.ProtectDisk, next, 1, bps, sector.data())) {
      std::memset(v.EptLba.data(), 0, v.EptLba.size());
      return false;
    }
    extended = ExtendedEntry(sector.data());
    if (!extended)
      break;
    next = base + plat::le32(extended + 8);
  }
  v.EptCount = count;
  return true;
}

} // namespace volguard
