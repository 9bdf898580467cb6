// ShadowBlk's frame: load and unload, the filter and control devices, dispatch, the request
// queue and its worker, Plug and Play, and the control requests of its filter devices.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "drivers/page_file.h"
#include "drivers/shadowblk/shadowblk_driver.h"
#include "platform/bytes.h"
#include "platform/memory.h"
#include "platform/registry.h"

namespace shadowblk {

void SnapVolume::Release() { *this = SnapVolume(); }

namespace {

// The access a private request needs of its handle; 0: not one of the driver's own.
uint32_t NeededAccess(uint32_t code) {
  switch (code) {
  case IOCTL_READ_VSS_SECTORS:
  case IOCTL_GET_VSS_ACTIVE:
  case IOCTL_GET_VSS_TEMP_USE:
  case IOCTL_IS_VSS_PROTECTED:
    return kAccessRead;
  case IOCTL_START_VSS_SRV:
  case IOCTL_STOP_VSS_SRV:
  case IOCTL_SET_VSS_VOLUME:
    return kAccessAll;
  default:
    return 0;
  }
}

// ATA commands that change nothing on the medium: identify, SMART reads and status, reads,
// the power-mode check, log reads and the native-size queries.
bool ReadOnlyAtaCommand(uint8_t command, uint8_t features) {
  switch (command) {
  case 0xEC: // IDENTIFY DEVICE
  case 0xA1: // IDENTIFY PACKET DEVICE
  case 0x20: // READ SECTORS
  case 0x24: // READ SECTORS EXT
  case 0x25: // READ DMA EXT
  case 0xC8: // READ DMA
  case 0x29: // READ MULTIPLE EXT
  case 0xC4: // READ MULTIPLE
  case 0x60: // READ FPDMA QUEUED
  case 0x2F: // READ LOG EXT
  case 0x47: // READ LOG DMA EXT
  case 0xE5: // CHECK POWER MODE
  case 0xF8: // READ NATIVE MAX ADDRESS
  case 0x27: // READ NATIVE MAX ADDRESS EXT
    return true;
  case 0xB0: // SMART: read data, read thresholds, read log, return status
    return features == 0xD0 || features == 0xD1 || features == 0xD5 || features == 0xDA;
  default:
    return false;
  }
}

// SCSI commands that change nothing on the medium; the ATA pass-through commands by the ATA
// command they carry.
bool ReadOnlyScsiCommand(const uint8_t *cdb, uint32_t length) {
  if (length == 0)
    return false;
  switch (cdb[0]) {
  case 0x00: // TEST UNIT READY
  case 0x03: // REQUEST SENSE
  case 0x12: // INQUIRY
  case 0x1A: // MODE SENSE(6)
  case 0x5A: // MODE SENSE(10)
  case 0x25: // READ CAPACITY(10)
  case 0x08: // READ(6)
  case 0x28: // READ(10)
  case 0xA8: // READ(12)
  case 0x88: // READ(16)
  case 0x4D: // LOG SENSE
  case 0xA0: // REPORT LUNS
    return true;
  case 0x9E: // SERVICE ACTION IN(16): READ CAPACITY(16) only
    return length >= 2 && (cdb[1] & 0x1F) == 0x10;
  case 0x85: // ATA PASS-THROUGH(16)
    return length >= 16 && ReadOnlyAtaCommand(cdb[14], cdb[4]);
  case 0xA1: // ATA PASS-THROUGH(12)
    return length >= 12 && ReadOnlyAtaCommand(cdb[9], cdb[3]);
  default:
    return false;
  }
}

// Whether a pass-through request only reads: no data out, and a command that changes nothing.
bool ReadOnlyPassThrough(uint32_t code, const std::vector<uint8_t> &buffer, uint32_t in_length) {
  const uint8_t *in = buffer.data();
  if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    if (in_length < kScsiPassThroughBytes || buffer.size() < kScsiPassThroughBytes)
      return false;
    const uint8_t cdb_length = std::min<uint8_t>(in[kScsiCdbLengthOffset], 16);
    return in[kScsiDataInOffset] != 0 && ReadOnlyScsiCommand(in + kScsiCdbOffset, cdb_length);
  }
  if (in_length < kAtaPassThroughBytes || buffer.size() < kAtaPassThroughBytes)
    return false;
  const uint16_t flags = plat::le16(in + kAtaFlagsOffset);
  const uint8_t *task = in + kAtaTaskFileOffset;
  return (flags & 0x04) == 0 && ReadOnlyAtaCommand(task[6], task[0]);
}

} // namespace

// --- Load and unload ---

Driver::~Driver() { queue_.stop(); }

NtStatus Driver::Load(std::string_view registry_path) {
  service_key_ = service_key_of(registry_path, "SYSTEM\\CurrentControlSet\\Services\\shadowblk");
  const uint32_t alloc = ReadParameter("AllocSize", 0);
  const uint64_t total_mib = plat::available_physical_memory() >> 20;
  UnitBytes = uint64_t(alloc >= 1 && alloc <= 1024 ? alloc
                       : total_mib <= 8192         ? 8
                       : total_mib <= 16384        ? 16
                                                   : 32)
              << 20;
  if (!CopyBuffer.allocate(kCopyBufferBytes))
    return kStatusInsufficientResources;
  filters::PageFileName page_file;
  // 520-byte name buffers: 259 characters and a terminating zero.
  if (filters::ReadPageFileName(259, page_file) == filters::PageFileLookup::Named) {
    PageFileWide = page_file.path;
    PageFileKnown = true;
  }
  NtStatus created = control_.create(object_, kControlDeviceName, kControlLinkName);
  if (!succeeded(created))
    return created;
  if (!succeeded(queue_.start([this] { WorkerLoop(); })))
    return kStatusInsufficientResources;
  return kStatusSuccess;
}

void Driver::Unload() {
  if (unloaded_.exchange(true))
    return;
  {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    Stop();
  }
  queue_.stop();
  {
    // What is still queued goes down now: the snapshot has ended. No request can be queued
    // after this drain: the passage is shut while it runs and unloaded_ is seen after it.
    std::lock_guard<std::recursive_mutex> lock(engine_);
    std::unique_lock<std::shared_mutex> passage(passage_);
    DrainQueue();
  }
  control_.remove();
  CopyBuffer.reset();
}

NtStatus DriverEntry(DriverObject &driver, std::string_view registry_path) {
  return start_driver<Driver>(
      driver, registry_path,
      {.every = &Driver::DispatchPassThrough,
       .routines = {{Major::Write, &Driver::DispatchWrite},
                    {Major::DeviceControl, &Driver::DispatchDeviceControl},
                    {Major::InternalDeviceControl, &Driver::InsertThreadDispatch},
                    {Major::Pnp, &Driver::DispatchPnp}},
       .add_device = &Driver::AddDevice,
       .unload = &Driver::Unload});
}

// --- Devices and dispatch ---

NtStatus Driver::AddDevice(DeviceObject &physical) {
  return add_filter_device(object_, physical, std::make_shared<FilterExtension>());
}

void Driver::LearnPageFile(const Irp &irp) {
  const plat::kernel::FileObject *file = irp.file_object;
  if (file && PageFileKnown && file != PageFileObject.load() &&
      filters::IsPageFileName(file->name, PageFileWide)) {
    PageFileObject.store(file);
    Log("[ShadowBlk] : PageFile FileName is %s\n", plat::text::utf16_to_utf8(file->name).c_str());
  }
}

NtStatus Driver::DispatchPassThrough(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  if (!PageFileObject.load())
    LearnPageFile(irp);
  return pass_down(ExtensionOf(device), irp);
}

NtStatus Driver::DispatchControlDevice(DeviceObject &, Irp &irp) {
  switch (irp.current().major) {
  case Major::Create:
    return complete_control_create(irp);
  case Major::Close:
  case Major::Cleanup:
  case Major::DeviceControl:
  case Major::InternalDeviceControl:
    return complete_request(irp, kStatusSuccess, 0);
  default:
    return complete_request(irp, kStatusInvalidDeviceRequest);
  }
}

void Driver::Queue(Irp &irp) { queue_.push(irp); }

NtStatus Driver::DispatchWrite(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  FilterExtension *ext = ExtensionOf(device);
  std::shared_lock<std::shared_mutex> passage(passage_);
  if (!ext || !SnapshotActive.load() || unloaded_.load())
    return pass_down(ext, irp);
  // What the system pages out is of no use in the point-in-time view: the page file's writes
  // go down at once, nothing of them saved.
  if (irp.file_object) {
    LearnPageFile(irp);
    if (irp.file_object == PageFileObject.load()) {
      Log("[ShadowBlk] : PageFile write through(1).\n");
      return pass_down(ext, irp);
    }
  }
  Queue(irp);
  return kStatusPending;
}

NtStatus Driver::DispatchDeviceControl(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  if (SnapshotActive.load() && !unloaded_.load())
    return InsertThreadDispatch(device, irp);
  std::lock_guard<std::recursive_mutex> lock(engine_);
  return SnapshotDeviceControl(device, irp);
}

NtStatus Driver::InsertThreadDispatch(DeviceObject &device, Irp &irp) {
  FilterExtension *ext = ExtensionOf(device);
  const StackLocation &at = irp.current();
  if (!ext) {
    Log("[ShadowBlk] ShadowBlkInsertThreadDispatch() DeviceExtension is NULL, IoControlCode = "
        "0x%08X\n",
        at.code);
    return complete_request(irp, kStatusSuccess, 0);
  }
  if (at.major == Major::DeviceControl) {
    switch (at.code) {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
      // A command sent straight to the drive passes beside the copy-on-write: only those that
      // change nothing may go while the snapshot runs.
      if (SnapshotActive.load() &&
          !ReadOnlyPassThrough(at.code, irp.system_buffer, at.input_length))
        return complete_request(irp, kStatusAccessDenied);
      return pass_down(ext, irp);
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
      if (at.input_length >= 8 && irp.system_buffer.size() >= 8) {
        const uint32_t action = plat::le32(irp.system_buffer.data() + 4);
        Log("[ShadowBlk] : Action = 0x%08X\n", action);
        if (SnapshotActive.load() && action == 1) {
          // Discarded sectors would lose the content the view still needs.
          Log("[ShadowBlk] : Reject Trim command.\n");
          return complete_request(irp, kStatusSuccess, 0);
        }
      }
      break;
    default:
      break;
    }
  }
  std::shared_lock<std::shared_mutex> passage(passage_);
  if (unloaded_.load())
    return pass_down(ext, irp);
  Queue(irp);
  return kStatusPending;
}

// --- Worker ---

void Driver::WorkerLoop() {
  std::lock_guard<std::recursive_mutex> lock(engine_);
  DrainQueue();
}

void Driver::DrainQueue() {
  while (Irp *irp = queue_.pop())
    WorkerDispatch(*irp->current().device, *irp);
}

void Driver::WorkerDispatch(DeviceObject &device, Irp &irp) {
  const StackLocation &at = irp.current();
  if (at.major == Major::DeviceControl) {
    SnapshotDeviceControl(device, irp);
    return;
  }
  if (at.major == Major::InternalDeviceControl) {
    DispatchInternalRequest(device, irp);
    return;
  }
  FilterExtension *ext = ExtensionOf(device);
  if (at.major == Major::Write && ext && SnapshotActive.load()) {
    const uint64_t first = at.offset / kSectorBytes;
    const uint64_t sectors =
        (at.offset % kSectorBytes + at.length + kSectorBytes - 1) / kSectorBytes;
    if (ext->disk == TempFileDisk && InTemporaryFile(first, sectors)) {
      // The file holds the saved content the view is read from: a write from above would
      // change the view under its readers without anyone knowing.
      Log("[ShadowBlk] : write into the temporary file refused (%llu, %llu).\n",
          (unsigned long long)first, (unsigned long long)sectors);
      complete_request(irp, kStatusAccessDenied);
      return;
    }
    const int entry = FindDiskEntry(*ext);
    if (entry >= 0 && at.offset % kSectorBytes == 0 && at.length % kSectorBytes == 0) {
      // The write goes on whatever the copy answered: the running system's write must not
      // fail; a copy that could not be made has made the snapshot invalid instead.
      ZelkShadowWriteSector(at.offset / kSectorBytes, at.length / kSectorBytes, entry);
    } else if (entry >= 0) {
      complete_request(irp, kStatusInvalidParameter);
      return;
    }
    // The read caches hold sectors of the temporary file's disk as they were read: a write
    // there makes them old.
    ForgetCachedSectors(ext->disk, first, sectors);
  }
  pass_down(ext, irp);
}

// --- Disk table ---

int Driver::FindDiskEntry(FilterExtension &ext) {
  const int cached = ext.cached_index.load();
  if (cached >= 0 && DiskTable[size_t(cached)].disk == ext.disk)
    return cached;
  for (size_t i = 0; i < DiskTable.size(); ++i)
    if (DiskTable[i].disk >= 0 && DiskTable[i].disk == ext.disk) {
      ext.cached_index.store(int(i));
      return int(i);
    }
  return -1;
}

int Driver::AddDiskEntry(int disk) {
  for (size_t i = 0; i < DiskTable.size(); ++i)
    if (DiskTable[i].disk < 0) {
      DiskTable[i].disk = disk;
      return int(i);
    }
  return -1;
}

int Driver::TakeVolumeSlot(int entry) {
  auto &slots = DiskTable[size_t(entry)].slots;
  for (size_t i = 0; i < slots.size(); ++i)
    if (!slots[i].InUse) {
      slots[i].InUse = true;
      return int(i);
    }
  return -1;
}

// --- Control requests ---

NtStatus Driver::SnapshotDeviceControl(DeviceObject &device, Irp &irp) {
  FilterExtension *ext = ExtensionOf(device);
  if (!ext)
    return complete_request(irp, kStatusSuccess, 0);
  const StackLocation &at = irp.current();
  const uint32_t needed = NeededAccess(at.code);
  if (needed == 0)
    return pass_down(ext, irp);
  // Private requests come from administrators through a handle with the access they need.
  if (irp.requestor_mode == Mode::User &&
      (!irp.administrator || (irp.granted_access & needed) != needed))
    return complete_request(irp, kStatusAccessDenied);
  const uint32_t in_length = at.input_length, out_length = at.output_length;
  const bool buffered =
      !irp.system_buffer.empty() && irp.system_buffer.size() >= std::max(in_length, out_length);
  // An answer of `bytes` needs that much room: none at all is the refusal of a request without
  // a buffer, a shorter one too small.
  auto room = [&](uint32_t bytes) -> NtStatus {
    if (!buffered || out_length == 0)
      return kStatusInvalidDeviceRequest;
    return out_length < bytes ? kStatusBufferTooSmall : kStatusSuccess;
  };
  uint8_t *out = irp.system_buffer.data();

  switch (at.code) {
  case IOCTL_START_VSS_SRV:
    return StartSnapshot(*ext, irp);
  case IOCTL_STOP_VSS_SRV:
    Stop();
    ext->cached_index.store(-1);
    return complete_request(irp, kStatusSuccess, 0);
  case IOCTL_READ_VSS_SECTORS:
    return ReadSnapshot(*ext, irp, false);
  case IOCTL_SET_VSS_VOLUME:
    return SetVolume(*ext, irp);
  case IOCTL_GET_VSS_ACTIVE: {
    if (NtStatus status = room(1); status != kStatusSuccess)
      return complete_request(irp, status);
    out[0] = SnapshotActive.load() ? 1 : 0;
    return complete_request(irp, kStatusSuccess, 1);
  }
  case IOCTL_GET_VSS_TEMP_USE: {
    if (NtStatus status = room(8); status != kStatusSuccess)
      return complete_request(irp, status);
    const uint32_t used = TempUsed.load(), capacity = TempCapacity.load();
    std::memcpy(out, &used, 4);
    std::memcpy(out + 4, &capacity, 4);
    return complete_request(irp, kStatusSuccess, 8);
  }
  case IOCTL_IS_VSS_PROTECTED: {
    if (NtStatus status = room(1); status != kStatusSuccess)
      return complete_request(irp, status);
    out[0] = SnapshotActive.load() && FindDiskEntry(*ext) >= 0 ? 1 : 0;
    return complete_request(irp, kStatusSuccess, 1);
  }
  default:
    return pass_down(ext, irp);
  }
}

NtStatus Driver::DispatchInternalRequest(DeviceObject &device, Irp &irp) {
  FilterExtension *ext = ExtensionOf(device);
  const StackLocation &at = irp.current();
  // Internal requests come from drivers only.
  if (!ext || irp.requestor_mode != Mode::Kernel || at.code != IOCTL_READ_VSS_SECTORS)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  return ReadSnapshot(*ext, irp, true);
}

NtStatus Driver::ReadSnapshot(FilterExtension &ext, Irp &irp, bool internal) {
  const StackLocation &at = irp.current();
  const uint32_t in_length = at.input_length, out_length = at.output_length;
  if (out_length == 0 || irp.system_buffer.empty() || in_length < sizeof(VssReadRequest) ||
      irp.system_buffer.size() <
          std::max<size_t>(std::max(in_length, out_length), sizeof(VssReadRequest)))
    return complete_request(irp, kStatusInvalidParameter);
  uint8_t *buffer = irp.system_buffer.data();
  const uint64_t first = plat::le64(buffer);
  const uint32_t count = plat::le32(buffer + 8);
  const uint64_t bytes = uint64_t(count) * kSectorBytes;
  if (bytes > out_length)
    return complete_request(irp, kStatusBufferTooSmall);
  const uint64_t disk_sectors = DiskSectors(ext.disk);
  if (first > disk_sectors || count > disk_sectors - first)
    return complete_request(irp, kStatusInvalidParameter);
  if (count == 0) {
    Log("[ShadowBlk] (0) %llu, %lu.\n", (unsigned long long)first, 0ul);
    return complete_request(irp, kStatusSuccess, 0);
  }
  const int entry = FindDiskEntry(ext);
  int answer = 2;
  if (entry >= 0) {
    answer = ZelkShadowReadSector(buffer, first, count, entry);
  } else if (internal && !ext.lower) {
    return complete_request(irp, kStatusInvalidDeviceRequest);
  }
  if (answer == 1)
    return complete_request(irp, kStatusUnsuccessful);
  if (answer == 2 && !ReadDevSectors(ext.disk, first, count, buffer))
    return complete_request(irp, kStatusUnsuccessful);
  return complete_request(irp, kStatusSuccess, bytes);
}

NtStatus Driver::SetVolume(FilterExtension &ext, Irp &irp) {
  const StackLocation &at = irp.current();
  const uint32_t in_length = at.input_length;
  if (irp.system_buffer.empty() || in_length < sizeof(VssVolumeRecord) + 1 ||
      irp.system_buffer.size() < in_length)
    return complete_request(irp, kStatusInvalidParameter);
  // A volume registered while the snapshot runs would have no index and no pre-data copy: its
  // view could not be what it was at the start.
  if (SnapshotActive.load())
    return complete_request(irp, kStatusInvalidDeviceRequest);
  const uint8_t *in = irp.system_buffer.data();
  VssVolumeRecord record;
  std::memcpy(&record, in, sizeof(record));
  const uint32_t bitmap_length = in_length - uint32_t(sizeof(VssVolumeRecord));
  const uint64_t disk_sectors = DiskSectors(ext.disk);
  auto stack = disk_stack(ext.disk);
  const bool sane =
      stack && stack.value()->sector_size() == kSectorBytes && record.Length > 0 &&
      record.StartSector <= disk_sectors && record.Length <= disk_sectors - record.StartSector &&
      record.DataStart < record.Length && record.SectorsPerCluster >= 1 &&
      record.SectorsPerCluster <= kMaxClusterSectors &&
      (record.IndexMode == 1 || record.IndexMode == 4) &&
      uint64_t(bitmap_length) * 8 >= (record.Length - record.DataStart) / record.SectorsPerCluster;
  if (!sane)
    return complete_request(irp, kStatusInvalidParameter);
  int entry = FindDiskEntry(ext);
  const bool new_entry = entry < 0;
  if (new_entry)
    entry = AddDiskEntry(ext.disk);
  if (entry < 0)
    return complete_request(irp, kStatusInvalidDeviceRequest);
  const int slot = TakeVolumeSlot(entry);
  auto give_back = [&](int taken) {
    if (taken >= 0)
      DiskTable[size_t(entry)].slots[size_t(taken)].Release();
    if (new_entry)
      DiskTable[size_t(entry)].disk = -1;
    ext.cached_index.store(-1);
    return complete_request(irp, kStatusInvalidDeviceRequest);
  };
  if (slot < 0)
    return give_back(-1);
  SnapVolume &v = DiskTable[size_t(entry)].slots[size_t(slot)];
  if (!v.WriteIndexArr.allocate(size_t(kIndexUnits) * 8) ||
      !v.ReadCache.allocate(kReadCacheBytes) || !v.Bitmap.allocate(bitmap_length))
    return give_back(slot);
  v.Start = record.StartSector;
  v.Length = record.Length;
  v.PreData = record.DataStart;
  v.SectorsPerCluster = record.SectorsPerCluster;
  v.FsKind = record.FsKind;
  v.IndexMode = record.IndexMode;
  v.BitMapLen = bitmap_length;
  uint8_t *bits = v.Bitmap.data();
  std::memcpy(bits, in + sizeof(VssVolumeRecord), bitmap_length);
  if (v.FsKind == 2) {
    // A FAT32 bitmap counts from the FAT's cluster 0; the first data cluster is cluster 2.
    const uint64_t total = uint64_t(bitmap_length) * 8;
    for (uint64_t i = 0; i + 2 < total; ++i) {
      const bool bit = bits[(i + 2) / 8] >> ((i + 2) % 8) & 1;
      bits[i / 8] = uint8_t((bits[i / 8] & ~(1u << (i % 8))) | (unsigned(bit) << (i % 8)));
    }
  }
  return complete_request(irp, kStatusSuccess, 0);
}

NtStatus Driver::StartSnapshot(FilterExtension &ext, Irp &irp) {
  const StackLocation &at = irp.current();
  const uint32_t in_length = at.input_length;
  // A second start would build a fresh index over the saved clusters of the running snapshot.
  if (SnapshotActive.load())
    return complete_request(irp, kStatusInvalidDeviceRequest);
  auto refuse = [&](NtStatus status) {
    Stop();
    ext.cached_index.store(-1);
    return complete_request(irp, status);
  };
  if (irp.system_buffer.empty())
    return refuse(kStatusInvalidDeviceRequest);
  const uint8_t *in = irp.system_buffer.data();
  if (in_length < sizeof(TempExtentListHead) || irp.system_buffer.size() < in_length)
    return refuse(kStatusInvalidParameter);
  const uint32_t capacity = plat::le32(in);
  const uint16_t count = plat::le16(in + 4);
  const size_t list_bytes = sizeof(TempExtentListHead) + size_t(count) * sizeof(TempExtent);
  if (count == 0 || in_length < list_bytes)
    return refuse(kStatusInvalidParameter);
  const uint64_t disk_sectors = DiskSectors(ext.disk);
  std::vector<TempExtent> extents(count);
  uint64_t extent_total = 0;
  for (uint16_t i = 0; i < count; ++i) {
    std::memcpy(&extents[i], in + sizeof(TempExtentListHead) + i * sizeof(TempExtent),
                sizeof(TempExtent));
    const TempExtent &e = extents[i];
    if (e.Length == 0 || e.StartSector > disk_sectors || e.Length > disk_sectors - e.StartSector)
      return refuse(kStatusInvalidParameter);
    extent_total += e.Length;
  }
  uint64_t predata = 0;
  for (auto &entry : DiskTable)
    if (entry.disk >= 0)
      for (auto &v : entry.slots)
        if (v.InUse)
          predata += v.PreData;
  if (capacity == 0 || capacity > extent_total || predata >= capacity)
    return refuse(kStatusInvalidParameter);

  // Writes in flight finish first and later ones wait: the snapshot's instant lies between.
  std::unique_lock<std::shared_mutex> passage(passage_);
  TempFileDisk = ext.disk;
  PreDataTotal = uint32_t(predata);
  if (!TempExtentBlock.allocate(list_bytes))
    return refuse(kStatusInvalidDeviceRequest);
  std::memcpy(TempExtentBlock.data(), in, list_bytes);
  TempExtentList = std::move(extents);
  TempCapacity.store(capacity);
  uint32_t area = 0;
  for (auto &entry : DiskTable) {
    if (entry.disk < 0)
      continue;
    for (auto &v : entry.slots) {
      if (!v.InUse)
        continue;
      if (!BuildIndex(v))
        return refuse(kStatusInvalidDeviceRequest);
      v.AreaStart = area;
      area += v.PreData;
      v.PreDataCopied = false;
      v.CopiedClusters = 0;
    }
  }
  for (auto &entry : DiskTable) {
    if (entry.disk < 0)
      continue;
    for (auto &v : entry.slots) {
      if (!v.InUse || v.PreDataCopied)
        continue;
      v.PreDataCopied = true;
      // Without its pre-data copy the view of a volume would be wrong: the start fails.
      if (!CopyPreData(v))
        return refuse(kStatusIoDeviceError);
      v.Indexed = true;
    }
  }
  TempUsed.store(PreDataTotal);
  SnapshotInvalid.store(false);
  SnapshotActive.store(true);
  return complete_request(irp, kStatusSuccess, 0);
}

void Driver::Stop() {
  SnapshotActive.store(false);
  for (auto &entry : DiskTable) {
    for (auto &v : entry.slots)
      v.Release();
    entry.disk = -1;
  }
  TempExtentBlock.reset();
  TempExtentList.clear();
  TempFileDisk = -1;
  TempCapacity.store(0);
  TempUsed.store(0);
  PreDataTotal = 0;
  SnapshotInvalid.store(false);
}

// --- Plug and Play ---

NtStatus Driver::DispatchPnp(DeviceObject &device, Irp &irp) {
  if (control_.is(device))
    return DispatchControlDevice(device, irp);
  auto held = std::any_cast<std::shared_ptr<FilterExtension>>(device.extension);
  FilterExtension *ext = held.get();
  auto set_state = [ext](uint32_t state) { ext->set_pnp_state(state); };
  bool registered = false;
  {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    registered = FindDiskEntry(*ext) >= 0;
  }
  switch (irp.current().minor) {
  case kPnpStartDevice: {
    NtStatus status = pass_down(ext, irp);
    if (succeeded(status))
      set_state(1);
    return status;
  }
  case 0x01: // QUERY_REMOVE_DEVICE
  case 0x05: // QUERY_STOP_DEVICE
    if (registered)
      return complete_request(irp, kStatusUnsuccessful);
    set_state(irp.current().minor == 0x01 ? 4 : 2);
    return pass_down(ext, irp);
  case 0x03: // CANCEL_REMOVE_DEVICE
  case 0x06: // CANCEL_STOP_DEVICE
    if (ext->pnp_state.load() == 4 || ext->pnp_state.load() == 2)
      ext->pnp_state.store(ext->pnp_previous.load());
    return pass_down(ext, irp);
  case kPnpStopDevice:
    set_state(3);
    return pass_down(ext, irp);
  case kPnpSurpriseRemoval: {
    set_state(5);
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const int entry = FindDiskEntry(*ext);
    if (entry >= 0) {
      for (auto &v : DiskTable[size_t(entry)].slots)
        v.Release();
      DiskTable[size_t(entry)].disk = -1;
      if (std::none_of(DiskTable.begin(), DiskTable.end(),
                       [](const DiskEntry &e) { return e.disk >= 0; }))
        Stop();
    }
    ext->cached_index.store(-1);
    return pass_down(ext, irp);
  }
  case kPnpRemoveDevice: {
    // The model takes a disk's stack down whenever a filter loads; the disk table keeps its
    // entries by disk number and goes on in the stack built next.
    return remove_filter_device(object_, device, *ext, irp);
  }
  default:
    return pass_down(ext, irp);
  }
}

// --- Settings and log ---

uint32_t Driver::ReadParameter(std::string_view name, uint32_t fallback) const {
  auto key =
      plat::registry::Key::open(plat::registry::Root::LocalMachine, service_key_ + "\\Parameters");
  if (!key)
    return fallback;
  auto value = key->get_dword(name);
  return value ? *value : fallback;
}

void Driver::Log(const char *format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

} // namespace shadowblk
