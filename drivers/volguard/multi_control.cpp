// VolGuard's requests that start and end the protection of several volumes of one disk at once:
// the enable with its records in either width, and the flush of the whole table.
#include <algorithm>
#include <cstring>

#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"
#include "platform/kernel_clock.h"
#include "platform/memory.h"

namespace volguard {
namespace {

// The several-volume request: a 32-bit count n, n records of RecordBytes each, then the
// temporary file's extent list, or in the all-memory mode a memory head that a list may follow.
struct MultiRequest {
  std::vector<EwfEnableRequest> records;
  bool all_memory = false;
  uint32_t memory_mib = 0;
  const uint8_t *list = nullptr; // null: no list (the all-memory mode only)
  size_t list_bytes = 0;
};

// Reads and checks every count and length of the request against its length; false when the
// request is shorter than its counts say, names no volume or more than the table holds. The
// all-memory mode keeps one entry for the table's memory, so it protects at most 25 volumes.
bool ParseMultiRequest(const uint8_t *buffer, size_t length, size_t record_bytes,
                       MultiRequest &out) {
  if (length < 4)
    return false;
  const uint32_t n = plat::le32(buffer);
  if (n == 0 || n > kMultiVolumes || length < 4 + uint64_t(n) * record_bytes)
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t *r = buffer + 4 + size_t(i) * record_bytes;
    EwfEnableRequest record{};
    if (record_bytes == sizeof(EwfEnableRequest)) {
      std::memcpy(&record, r, sizeof record);
    } else { // the short form: 32-bit length and cluster-area sector
      record.PartitionStart = plat::le64(r);
      record.VolumeLength = plat::le32(r + 8);
      record.DataStart = plat::le32(r + 12);
      record.SectorPerCluster = r[16];
      record.FsKind = r[17];
      record.EwfMode = r[18];
    }
    out.records.push_back(record);
  }
  size_t at = 4 + size_t(n) * record_bytes;
  out.all_memory = out.records[0].EwfMode == kModeAllMemory;
  bool has_list = true;
  if (out.all_memory) {
    if (n > kMultiVolumes - 1 || length < at + 5)
      return false;
    out.memory_mib = plat::le32(buffer + at);
    has_list = buffer[at + 4] == 1;
    at += 5;
  }
  if (!has_list)
    return true;
  if (length < at + sizeof(EwfExtentListHead))
    return false;
  const uint16_t extents = plat::le16(buffer + at + 4);
  out.list_bytes = sizeof(EwfExtentListHead) + size_t(extents) * sizeof(EwfExtent);
  if (extents == 0 || length - at < out.list_bytes)
    return false;
  out.list = buffer + at;
  return true;
}

} // namespace

NtStatus Driver::EnableMulti(FilterExtension &ext, Irp &irp, uint32_t code) {
  const StackLocation &at = irp.current();
  const size_t record_bytes =
      code == IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW ? sizeof(EwfEnableRequest) : 19;
  std::lock_guard<std::recursive_mutex> lock(engine_);
  Log("[VolGuard] : IOCTL_MULTDRIVER_ENABLE_EWF_YXEN Working!!!!!!!!!!!!!!!!!!!!!\n");
  InternalIoDone.store(false);
  uint8_t *buffer = irp.system_buffer.data();
  auto answer = [&](NtStatus status) { return AnswerEnable(irp, status); };
  auto fail = [&](uint8_t error) {
    if (error != kEwfErrorNone)
      EwfError.store(error);
    return answer(kStatusInvalidDeviceRequest);
  };
  const uint32_t bps = GetDiskSectorSize(ext.disk);
  if (bps == 0) {
    EwfError.store(kEwfErrorSectorSize);
    return complete_request(irp, kStatusInvalidDeviceState);
  }
  ext.bytes_per_sector.store(bps);
  ReadEnableSettings();
  EwfError.store(kEwfErrorNone);

  MultiRequest request;
  if (irp.system_buffer.empty() || irp.system_buffer.size() < at.input_length ||
      !ParseMultiRequest(buffer, at.input_length, record_bytes, request)) {
    Log("[VolGuard] : Error:OS Allocate SystemBuffer fail!!!!!!!!!!!!!!!!!\n");
    return fail(kEwfErrorResources);
  }
  const uint32_t n = uint32_t(request.records.size());
  // One protection at a time: the tables and the single entries share the driver's switches.
  if (IsDiskProtected(ext.disk) || AnyProtectionActive(nullptr)) {
    Log("[VolGuard] : Error:ewf was already used by other program!!!!!!!!!!!!!!!!!\n");
    return fail(kEwfErrorAlreadyProtected);
  }
  const uint8_t kind = g_ProtectorConfig[212] <= 2 ? g_ProtectorConfig[212] : 0;
  if (!cipher_.make_keys(kind))
    return fail(kEwfErrorResources);
  const int t = GetUseableMultIndex();
  if (t < 0) {
    Log("[VolGuard] : Error:Get Useable index fail!!!!!!!!!!!!!!!!!\n");
    return fail(kEwfErrorNone);
  }
  auto &entries = pMVolBox[size_t(t)];
  VolBox &head = *entries[0];

  // Every record against the disk before any of it is used: one mode for the table, the file
  // systems whose clusters the records count in sectors, volumes inside the disk that do not
  // overlap (each sector then has one volume, whatever the order of the records).
  auto protected_stack = disk_stack(ext.disk);
  if (!protected_stack || bps > kMaxSectorSize || bps % 512 != 0)
    return fail(kEwfErrorResources);
  const uint64_t disk_sectors = protected_stack.value()->size() / bps;
  const uint8_t mode = request.records[0].EwfMode;
  if (mode != kModeMemory && mode != kModeHardDisk && mode != kModeAllMemory)
    return fail(kEwfErrorResources);
  uint64_t pre_data = 0;
  uint32_t smax = 0, smin = 0xFF;
  for (uint32_t i = 0; i < n; ++i) {
    const EwfEnableRequest &r = request.records[i];
    const uint32_t s = r.SectorPerCluster;
    if (r.EwfMode != mode || (r.FsKind != 2 && r.FsKind != 5) || s == 0 ||
        uint64_t(s) * bps > FlushBuf.size() || r.VolumeLength == 0 ||
        r.DataStart >= r.VolumeLength || r.PartitionStart > disk_sectors ||
        r.VolumeLength > disk_sectors - r.PartitionStart || !entries[i]->Bitmap ||
        entries[i]->BitMapLen == 0)
      return fail(kEwfErrorResources);
    for (uint32_t j = 0; j < i; ++j) {
      const EwfEnableRequest &o = request.records[j];
      if (r.PartitionStart < o.PartitionStart + o.VolumeLength &&
          o.PartitionStart < r.PartitionStart + r.VolumeLength)
        return fail(kEwfErrorResources);
    }
    pre_data += r.DataStart;
    smax = std::max(smax, s);
    smin = std::min(smin, s);
  }
  if (pre_data >= 0x7FFFFFFFu)
    return fail(kEwfErrorResources);

  // From here on the table is being filled: a refusal gives back everything the enable took
  // and keeps only what the preparing requests named (temporary-file disk, internal requests).
  auto refuse = [&](uint8_t error) {
    std::array<int, kMultiVolumes> file_disks{};
    std::array<bool, kMultiVolumes> internal{};
    for (size_t i = 0; i < kMultiVolumes; ++i) {
      file_disks[i] = entries[i]->EwfFileDisk;
      internal[i] = entries[i]->InternalIoAllowed;
    }
    ReleaseTable(size_t(t));
    for (size_t i = 0; i < kMultiVolumes; ++i) {
      entries[i]->EwfFileDisk = file_disks[i];
      entries[i]->InternalIoAllowed = internal[i];
    }
    return fail(error);
  };
  for (uint32_t i = 0; i < n; ++i)
    if (!AllocEntryBuffers(*entries[i], i == 0))
      return refuse(kEwfErrorResources);
  uint32_t area = 0;
  for (uint32_t i = 0; i < n; ++i) {
    VolBox &v = *entries[i];
    const EwfEnableRequest &r = request.records[i];
    v.SpaceOwner = &head;
    v.BytesPerSector = bps;
    v.PartitionStart = r.PartitionStart;
    v.VolumeLength = r.VolumeLength;
    v.SectorPerCluster = r.SectorPerCluster;
    v.DataStart = r.DataStart;
    v.FsKind = r.FsKind;
    v.EwfMode.store(mode);
    v.AreaStart = area;
    area += r.DataStart;
    v.IndexAreaSectors = 0;
    v.PreDataCopied = false;
    v.dwUsedCluster.store(0);
    v.FreeSlots.store(0);
    v.OverlayFull.store(false);
    if (v.FsKind == 2)
      ShiftFat32Bitmap(v);
  }
  head.PreDataSectors = area;
  head.TableVolumes = n;
  head.StoreSectors = 0;
  head.MemDataSectors = head.MemDataClusters = 0;

  if (mode == kModeHardDisk) {
    if (IndexMemorySize > plat::le32(g_ProtectorConfig.data() + 4)) {
      Log("[VolGuard] : Index Memory Error...\n");
      return refuse(kEwfErrorIndexLimit);
    }
    uint64_t index_sectors = 0;
    for (uint32_t i = 0; i < n; ++i) {
      VolBox &v = *entries[i];
      const uint64_t bytes =
          ((v.VolumeLength - v.DataStart) / v.SectorPerCluster * 4 + 4 + bps - 1) / bps * bps;
      if (bytes >= (uint64_t(1) << 32))
        return refuse(kEwfErrorIndexLimit);
      v.IndexBytes = uint32_t(bytes);
      v.IndexBase = uint32_t(index_sectors);
      index_sectors += bytes / bps;
      if (index_sectors + 8 >= 0x7FFFFFFFu)
        return refuse(kEwfErrorIndexLimit);
    }
    for (uint32_t i = 0; i < n; ++i)
      entries[i]->IndexAreaSectors = uint32_t(index_sectors + 8);
  } else {
    for (uint32_t i = 0; i < n; ++i)
      if (!SizeIndex(*entries[i])) {
        Log("[VolGuard] : Warn:Allocate WriteIndexArr fail!!!!!!!!!!!!!!!!!\n");
        return refuse(kEwfErrorResources);
      }
  }
  if (request.all_memory) {
    const uint64_t bytes = uint64_t(request.memory_mib) << 20;
    if (bytes / bps <= head.PreDataSectors) {
      Log("[VolGuard] : Warn:Allocate memory is too small!!!!!!!!!!!!!!!!!\n");
      return refuse(kEwfErrorResources);
    }
    // The memory is taken by a system thread of its own; the enable waits for its end.
    bool taken = false;
    SystemThread taker;
    if (!succeeded(taker.start([&] { taken = AllocTempMemory(head, bytes); })) || !taker.wait() ||
        !taken) {
      Log("[VolGuard] : Error:Allocate MDL fail!!!!!!!!!!!!!!!!!\n");
      return refuse(kEwfErrorResources);
    }
    const uint64_t sectors =
        uint64_t(head.TempMemory.size()) * UnitBytes / bps - head.PreDataSectors;
    head.MemDataSectors = uint32_t(std::min<uint64_t>(sectors, 0x7FFFFFFFu));
    head.MemDataClusters = head.MemDataSectors / smax;
  }

  // The table's one temporary file: its extents on its disk, room for the positions it holds
  // (the pre-data copies and the file index unless the memory holds them) and for the
  // capacity it names, counted in the largest cluster of the table.
  if (request.list) {
    const uint8_t *list = request.list;
    if (head.EwfFileDisk < 0)
      head.EwfFileDisk = int(plat::le32(list + 6));
    auto temp_stack = disk_stack(head.EwfFileDisk);
    if (!temp_stack)
      return refuse(kEwfErrorResources);
    const uint64_t temp_sectors = temp_stack.value()->size() / bps;
    uint64_t store = 0;
    for (uint16_t j = 0; j < plat::le16(list + 4); ++j) {
      const uint8_t *entry = list + sizeof(EwfExtentListHead) + j * sizeof(EwfExtent);
      const uint64_t length = plat::le32(entry), first = plat::le64(entry + 4);
      if (length == 0 || first > temp_sectors || length > temp_sectors - first)
        return refuse(kEwfErrorResources);
      store += length;
    }
    head.StoreSectors = uint64_t(smax) * plat::le32(list);
    const uint64_t held = request.all_memory ? 0
                          : mode == kModeHardDisk
                              ? uint64_t(head.PreDataSectors) + head.IndexAreaSectors
                              : head.PreDataSectors;
    if (head.StoreSectors == 0 || store < held + head.StoreSectors)
      return refuse(kEwfErrorResources);
  }
  if (TableCapacitySectors(head) < smax)
    return refuse(kEwfErrorResources); // not one slot
  if (!head.ExtentListBuffer.allocate(request.list ? request.list_bytes : 22)) {
    Log("[VolGuard] : Warn:Allocate IndexTempBuf fail!!!!!!!!!!!!!!!!!\n");
    return refuse(kEwfErrorResources);
  }
  if (request.list)
    std::memcpy(head.ExtentListBuffer.data(), request.list, request.list_bytes);
  head.TempDiskNumber = request.list ? plat::le32(request.list + 6) : 0;
  if (g_UseFastFlushIndex) {
    // A volume never has more slots than the table holds in its smallest cluster, nor more
    // than clusters; without the list the flush scans every cluster.
    const uint64_t table_slots = TableCapacitySectors(head) / smin;
    for (uint32_t i = 0; i < n; ++i) {
      VolBox &v = *entries[i];
      const uint64_t slots = std::min<uint64_t>(table_slots, v.ClusterCount());
      if (!v.FastFlushIndex.allocate(size_t(slots) * 4))
        Log("[VolGuard] : Can not improve flush speed,Allocate FastFlushIndex fail!\n");
    }
  }
  for (uint32_t i = 0; i < n; ++i)
    entries[i]->ProtectDisk = ext.disk;
  Log("[VolGuard] : ProtectDiskObject=%d\n", ext.disk);
  // Requests wait in the queue from here on (the worker needs the engine lock this enable
  // holds), so none reaches the disk between the pre-data copies and redirection.
  RedirectOn.store(true);
  for (uint32_t i = 0; i < n; ++i)
    if (!CopyPreDataToOverlay(*entries[i]))
      return refuse(kEwfErrorResources);
  if (mode == kModeHardDisk && !ClearFileIndex(head))
    return refuse(kEwfErrorResources);
  for (uint32_t i = 0; i < n; ++i)
    entries[i]->Active.store(true);
  VolumeCount.store(n);
  MultiDriveMode.store(true);
  ProtectOn.store(true);
  CurIndex.store(t);
  g_ProtectDisk.store(ext.disk);
  ProtectorOwned.store(true);
  Log("[VolGuard] : Enable Over!!!!!!!!!!!!!!\n");
  return answer(kStatusSuccess);
}

NtStatus Driver::FlushMulti(FilterExtension &ext, Irp &irp) {
  const StackLocation &at = irp.current();
  std::lock_guard<std::recursive_mutex> lock(engine_);
  const int t = FindActiveTable(ext.disk);
  EwfError.store(kEwfErrorNone);
  FlushFreqClusters = std::max<uint32_t>(1, ReadParameter("FlushFreqClusters", 1));
  if (t < 0) {
    Log("[VolGuard] : not need flush!!!!!!!!!!!!!!!!!!!!!\n");
    return complete_request(irp, kStatusSuccess);
  }
  if (at.input_length >= 1 && !irp.system_buffer.empty())
    g_bFreeMemAtOFF.store(irp.system_buffer[0]);
  if (!ProtectorOwned.load()) {
    Log("[VolGuard] : Flush request by other program!\n");
    return complete_request(irp, kStatusInvalidDeviceRequest);
  }
  Log("[VolGuard] : IOCTL_MULTDRIVER_FLUSH_EWF_YXEN Working!!!!!!!!!!!!!!!!!!!!!\n");
  auto &entries = pMVolBox[size_t(t)];
  const uint32_t n = std::min<uint32_t>(entries[0]->TableVolumes, uint32_t(entries.size()));
  // Every volume is written back before any entry is let go: the entries share the space of
  // entry 0, and a flush that stops keeps the whole table protecting.
  EnableBusy.store(true);
  bool written = true;
  for (uint32_t k = 0; k < n && written; ++k) {
    written = CompleteFlush(*entries[k]);
    Log("[VolGuard] : one driver write over!!!\n");
    Log("[VolGuard] : CurIndex = %d, k = %u\n", t, k);
  }
  EnableBusy.store(false);
  if (!written)
    return complete_request(irp, kStatusIoDeviceError);
  ReleaseTable(size_t(t));
  return FinishFlush(irp);
}

} // namespace volguard
