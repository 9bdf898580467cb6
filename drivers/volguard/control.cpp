// VolGuard's device-control interface: the private requests of its filter devices, with the
// caller's rights and every length checked, the single-volume enable and the flush.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "drivers/volguard/volguard_driver.h"
#include "platform/bytes.h"
#include "platform/hardware.h"
#include "platform/memory.h"

namespace volguard {
namespace {

// The access a private request needs of its handle: reading for the queries, reading and
// writing for everything that changes the driver or a disk. 0: not a private request.
uint32_t NeededAccess(uint32_t code) {
  switch (code) {
  case IOCTL_GET_EWF_USAGE:
  case IOCTL_EWF_INFO:
  case IOCTL_GET_EWF_STATE:
  case IOCTL_GET_PAGEFILENAME:
  case IOCTL_READ_EWF:
  case IOCTL_GET_EWF_ERROR:
  case IOCTL_GET_UNMANAGED_MEMORY_SIZE:
  case IOCTL_ZELK_RAMDISK_GET_CHIPSET_ID:
  case IOCTL_EWF_NOP:
  case IOCTL_GET_INTERNAL_IO_DONE:
  case IOCTL_GET_UPDATE_HOLD:
  case IOCTL_GET_WINUPDATE_STATE:
  case IOCTL_GET_USER_VALUE:
    return kAccessRead;
  case IOCTL_MULTDRIVER_ENABLE_EWF_YXEN:
  case IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW:
  case IOCTL_ENABLE_EWF:
  case IOCTL_ENABLE_EWF_OWNED:
  case IOCTL_ENABLE_EWF_NEW:
  case IOCTL_ENABLE_EWF_NEW_OWNED:
  case IOCTL_FLUSH_EWF_OWNED:
  case IOCTL_FLUSH_EWF:
  case IOCTL_MULTDRIVER_FLUSH_EWF_YXEN:
  case IOCTL_SET_FLUSH_PERCENT_YXEN:
  case IOCTL_FLUSH_DISK_CACHE:
  case IOCTL_CHANGE_CONFIG:
  case IOCTL_CHANGE_LASTUSER_CONFIG:
  case IOCTL_GET_MULTDRIVER_BITMAP:
  case IOCTL_GET_BITMAP:
  case IOCTL_PROTECT_MBR:
  case IOCTL_MULTDRIVER_PROTECT_MBR:
  case IOCTL_SET_MULTDRIVER_EWFFILE_DISK:
  case IOCTL_SET_EWFFILE_DISK:
  case IOCTL_SET_VOLUME_LENGTH:
  case IOCTL_PROTECT_EXPARTTABLE:
  case IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE:
  case IOCTL_STOP_SHUTDOWN_PROTECT:
  case IOCTL_CLEAR_OVERLAY_RECORD_FLAG:
  case IOCTL_ALLOW_INTERNAL_IO:
  case IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO:
  case IOCTL_ALLOW_INTERNAL_IO_PROTECTED:
  case IOCTL_SET_UPDATE_HOLD:
  case IOCTL_SET_WINUPDATE_STATE:
  case IOCTL_SET_USER_VALUE:
    return kAccessAll;
  default:
    return 0;
  }
}

// Vendor and device of the PCI host bridge (bus 0, device 0, function 0), as PCI
// configuration dword 0 holds them, from the platform's bus information; all ones when there
// is none, as an absent function reads.
uint32_t ChipsetId() {
  auto inventory = plat::hardware::inventory();
  if (!inventory)
    return 0xFFFFFFFFu;
  for (const auto &device : inventory->devices) {
    auto parts = plat::hardware::split_instance_id(device.instance_id);
    if (!parts || parts->enumerator != "PCI" || !parts->instance.ends_with("&00&00&0"))
      continue;
    const std::string_view id = parts->device;
    if (id.size() < 17 || id.substr(0, 4) != "VEN_" || id.substr(8, 5) != "&DEV_")
      continue;
    uint32_t vendor = 0, product = 0;
    for (char ch : id.substr(4, 4))
      vendor =
          vendor * 16 + uint32_t(std::isdigit(uint8_t(ch)) ? ch - '0' : (ch | 0x20) - 'a' + 10);
    for (char ch : id.substr(13, 4))
      product =
          product * 16 + uint32_t(std::isdigit(uint8_t(ch)) ? ch - '0' : (ch | 0x20) - 'a' + 10);
    return vendor | product << 16;
  }
  return 0xFFFFFFFFu;
}

} // namespace

NtStatus Driver::DispatchDeviceControl(DeviceObject &device, Irp &irp) {
  FilterExtension *ext = ExtensionOf(device);
  if (!ext) // the control device: nothing to do
    return complete_request(irp, kStatusSuccess, 0);
  const StackLocation &at = irp.current();
  const uint32_t code = at.code;
  const uint32_t in_length = at.input_length, out_length = at.output_length;
  uint8_t *buffer = irp.system_buffer.data();
  const bool buffered =
      !irp.system_buffer.empty() && irp.system_buffer.size() >= std::max(in_length, out_length);
  auto done = [&irp](NtStatus status, uint64_t information = 0) {
    return complete_request(irp, status, information);
  };
  auto refuse = [&]() { return done(kStatusInvalidDeviceRequest); };

  if (code == IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES) {
    // The disk never discards sectors whose old content the overlay's frozen view needs.
    if (buffered && in_length >= 8) {
      const uint32_t action = plat::le32(buffer + 4);
      Log("[VolGuard] : IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES (Trim Command) Action = "
          "0x%08X\n",
          action);
      if (RedirectOn.load() && action == 1) {
        Log("[VolGuard] : Reject Trim command.\n");
        return done(kStatusSuccess);
      }
    }
    irp.skip_current();
    return call_driver(*ext->lower, irp);
  }
  const uint32_t needed = NeededAccess(code);
  if (needed == 0) {
    irp.skip_current();
    return call_driver(*ext->lower, irp);
  }
  // Private requests come from administrators through a handle with the access they need.
  if (irp.requestor_mode == Mode::User &&
      (!irp.administrator || (irp.granted_access & needed) != needed))
    return done(kStatusAccessDenied);
  const int disk = ext->disk;

  switch (code) {
  case IOCTL_ENABLE_EWF_NEW:
  case IOCTL_ENABLE_EWF_NEW_OWNED:
  case IOCTL_ENABLE_EWF:
  case IOCTL_ENABLE_EWF_OWNED:
    return EnableSingle(*ext, irp, code);
  case IOCTL_FLUSH_EWF:
  case IOCTL_FLUSH_EWF_OWNED:
    return FlushSingle(*ext, irp, code);
  case IOCTL_MULTDRIVER_ENABLE_EWF_YXEN:
  case IOCTL_MULTDRIVER_ENABLE_EWF_YXEN_NEW:
    return EnableMulti(*ext, irp, code);
  case IOCTL_MULTDRIVER_FLUSH_EWF_YXEN:
    return FlushMulti(*ext, irp);

  case IOCTL_GET_EWF_STATE:
    if (!buffered || out_length < 1)
      return refuse();
    buffer[0] = IsDiskProtected(disk) ? 1 : 0;
    return done(kStatusSuccess, 1);
  case IOCTL_GET_EWF_ERROR:
    if (!buffered || out_length < 1)
      return refuse();
    buffer[0] = EwfError.load();
    return done(kStatusSuccess, 1);
  case IOCTL_GET_EWF_USAGE: {
    if (!buffered)
      return refuse();
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = FindVolBoxByDisk(disk);
    if (out_length != 8 || index < 0 || !pVolBox[size_t(index)]->ExtentListBuffer)
      return done(kStatusInvalidDeviceRequest, 0);
    VolBox &v = *pVolBox[size_t(index)];
    const uint32_t total = v.Capacity();
    // A full overlay reads as all used, so its sender sees it whatever the count says.
    const uint32_t used =
        v.OverlayFull.load() ? total : v.dwUsedCluster.load() - v.FreeSlots.load();
    std::memcpy(buffer, &used, 4);
    std::memcpy(buffer + 4, &total, 4);
    return done(kStatusSuccess, 8);
  }
  case IOCTL_EWF_INFO: {
    // Used and total overlay sectors of the receiving disk's several-volume table. The caller
    // may hand in a count to which the used sectors are added: the input is nothing or 8 bytes.
    if (!buffered) {
      Log("[VolGuard] : Error:IOCTL_EWF_INFO fail because SystemBuffer is null!\n");
      return refuse();
    }
    if (out_length != 8 || (in_length != 0 && in_length != 8))
      return done(kStatusInvalidDeviceRequest, 0);
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const int table = FindMultDiskTable(disk);
    if (!MultiDriveMode.load() || table < 0 || !pMVolBox[size_t(table)][0]->ExtentListBuffer)
      return done(kStatusInvalidDeviceRequest, 0);
    const auto &entries = pMVolBox[size_t(table)];
    const VolBox &first = *entries[0];
    const uint32_t count = std::min<uint32_t>(entries[0]->TableVolumes, uint32_t(entries.size()));
    // The total as the table's overlay holds it: its store, and the memory in all-memory mode.
    uint64_t total = first.StoreSectors;
    if (first.EwfMode.load() == kModeAllMemory)
      total += first.MemDataSectors;
    uint64_t used = 0;
    bool full = false;
    for (uint32_t i = 0; i < count; ++i) {
      used += uint64_t(entries[i]->SectorPerCluster) * entries[i]->dwUsedCluster.load();
      full = full || entries[i]->OverlayFull.load();
    }
    // A full overlay reads as all used, so its sender sees it whatever the count says.
    if (full)
      used = std::max(used, total);
    const uint64_t base = in_length == 8 ? plat::le32(buffer) : 0;
    const uint32_t sum = uint32_t(std::min<uint64_t>(base + used, 0xFFFFFFFFu));
    const uint32_t total32 = uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu));
    std::memcpy(buffer, &sum, 4);
    std::memcpy(buffer + 4, &total32, 4);
    return done(kStatusSuccess, 8);
  }
  case IOCTL_SET_FLUSH_PERCENT_YXEN: {
    if (!buffered || in_length < 4) {
      Log("[VolGuard] : Error:IOCTL_SET_FLUSH_PERCENT_YXEN fail because Percent info is "
          "null!\n");
      return refuse();
    }
    const uint32_t percent = plat::le32(buffer);
    if (percent < 1 || percent > 100) {
      Log("[VolGuard] : Error:IOCTL_SET_FLUSH_PERCENT_YXEN Percent Error! 0x%x\n", percent);
      return refuse();
    }
    FlushPercent.store(percent);
    return done(kStatusSuccess, 4);
  }
  case IOCTL_FLUSH_DISK_CACHE:
    FlushDiskCache(disk);
    return done(kStatusSuccess);
  case IOCTL_GET_BITMAP: {
    if (!buffered || in_length == 0) {
      Log("[VolGuard] : Error:IOCTL_GET_BITMAP fail because inbuf is null!\n");
      return refuse();
    }
    if (out_length < FullPageFileName.size())
      return done(kStatusBufferTooSmall);
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = GetUseableIndex();
    if (index < 0) {
      Log("[VolGuard] : Error:IOCTL_GET_BITMAP fail because volbox full!\n");
      return refuse();
    }
    VolBox &v = *pVolBox[size_t(index)];
    // A bitmap handed in again replaces the first one in a block of its own length.
    PoolBlock bitmap;
    if (!bitmap.allocate(in_length)) {
      Log("[VolGuard] : Error:IOCTL_GET_BITMAP fail because allocate bitmap fail!\n");
      return refuse();
    }
    std::memcpy(bitmap.data(), buffer, in_length);
    v.Bitmap = std::move(bitmap);
    v.BitMapLen = in_length;
    Log("[VolGuard] : BitMapLen=%u\n", in_length);
    std::memcpy(buffer, FullPageFileName.data(), FullPageFileName.size());
    return done(kStatusSuccess, FullPageFileName.size());
  }
  case IOCTL_GET_PAGEFILENAME:
    if (!buffered || out_length < FullPageFileName.size())
      return refuse();
    std::memcpy(buffer, FullPageFileName.data(), FullPageFileName.size());
    return done(kStatusSuccess, FullPageFileName.size());
  case IOCTL_READ_EWF: {
    if (!buffered || in_length < 12) {
      Log("[VolGuard] : outbuf=NULL!\n");
      return done(kStatusInsufficientResources);
    }
    const uint64_t first = plat::le64(buffer);
    const uint32_t count = plat::le32(buffer + 8);
    if (count == 0)
      return done(kStatusSuccess, 0);
    const uint32_t bps = GetDiskSectorSize(disk);
    if (bps == 0)
      return done(kStatusInvalidDeviceState);
    if (uint64_t(count) * bps > out_length)
      return done(kStatusBufferTooSmall);
    // Overlay data still gathered in a write window is written out first, so a read of a
    // temporary file's sectors never returns what they held before it.
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const bool whole = first > UINT64_MAX / bps; // no byte offset: every window of the disk
    if (!WriteOutWindows(disk, whole ? 0 : first * bps, whole ? 0 : uint64_t(count) * bps) ||
        !ReadDevSectors(disk, first, count, bps, buffer)) {
      Log("[VolGuard] : IOCTL_READ_EWF:IOCTL_Read_Disk Error!\n");
      return done(kStatusInsufficientResources);
    }
    return done(kStatusSuccess, uint64_t(count) * bps);
  }
  case IOCTL_PROTECT_MBR: {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = FindVolBoxByDisk(disk);
    if (index < 0) {
      Log("[VolGuard] : protect mbr fail because partition no protect!\n");
      return done(kStatusInsufficientResources);
    }
    pVolBox[size_t(index)]->ProtectMbr.store(true);
    return done(kStatusSuccess);
  }
  case IOCTL_SET_EWFFILE_DISK: {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = GetUseableIndex();
    if (index < 0) {
      Log("[VolGuard] : Error:Get ewffile disk object fail!\n");
      return refuse();
    }
    pVolBox[size_t(index)]->EwfFileDisk = disk;
    return done(kStatusSuccess);
  }
  case IOCTL_GET_UNMANAGED_MEMORY_SIZE: {
    // No memory outside the system's own ranges is ever probed or used.
    if (!buffered || out_length < 8)
      return refuse();
    std::memset(buffer, 0, 8);
    return done(kStatusSuccess, 8);
  }
  case IOCTL_ZELK_RAMDISK_GET_CHIPSET_ID: {
    if (!buffered || out_length < 4)
      return refuse();
    const uint32_t id = ChipsetId();
    std::memcpy(buffer, &id, 4);
    return done(kStatusSuccess, 4);
  }
  case IOCTL_SET_VOLUME_LENGTH: {
    if (!buffered || in_length < 8)
      return refuse();
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = GetUseableIndex();
    if (index < 0)
      return refuse();
    pVolBox[size_t(index)]->ExFatLength = plat::le64(buffer);
    return done(kStatusSuccess, 8);
  }
  case IOCTL_PROTECT_EXPARTTABLE: {
    if (!buffered || in_length < 8 || in_length % 8 != 0 || in_length / 8 > kEptSlots) {
      Log("[VolGuard] : Error:IOCTL_PROTECT_EXPARTTABLE fail because inbuf is null!\n");
      return refuse();
    }
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = FindVolBoxByDisk(disk);
    if (index < 0) {
      Log("[VolGuard] : Error:IOCTL_PROTECT_EXPARTTABLE fail because volbox full!\n");
      return refuse();
    }
    VolBox &v = *pVolBox[size_t(index)];
    std::memset(v.EptLba.data(), 0, v.EptLba.size());
    std::memcpy(v.EptLba.data(), buffer, in_length);
    v.EptCount = in_length / 8;
    EptProtectOn.store(true);
    return done(kStatusSuccess);
  }
  case IOCTL_GET_MULTDRIVER_BITMAP: {
    // A count n of 1 to 26, n bitmap lengths, then the n bitmaps one after the other, for the
    // entries of the next several-volume table in order. All are taken or none.
    if (!buffered || in_length < 4) {
      Log("[VolGuard] : Error:IOCTL_GET_MULTDRIVER_BITMAP fail because inbuf is null!\n");
      return refuse();
    }
    const uint32_t n = plat::le32(buffer);
    if (n == 0 || n > kMultiVolumes || in_length < 4 + 4 * n)
      return refuse();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t length = plat::le32(buffer + 4 + 4 * i);
      if (length == 0)
        return refuse();
      sum += length;
    }
    if (sum > in_length - 4 - 4 * n)
      return refuse();
    if (out_length < FullPageFileName.size())
      return done(kStatusBufferTooSmall);
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const int table = GetUseableMultIndex();
    if (table < 0) {
      Log("[VolGuard] : Error:IOCTL_GET_MULTDRIVER_BITMAP fail because volbox full!\n");
      return refuse();
    }
    std::vector<PoolBlock> bitmaps(n);
    const uint8_t *from = buffer + 4 + 4 * n;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t length = plat::le32(buffer + 4 + 4 * i);
      if (!bitmaps[i].allocate(length)) {
        Log("[VolGuard] : Error:IOCTL_GET_MULTDRIVER_BITMAP fail because allocate bitmap "
            "fail!\n");
        return refuse();
      }
      std::memcpy(bitmaps[i].data(), from, length);
      from += length;
    }
    auto &entries = pMVolBox[size_t(table)];
    for (uint32_t i = 0; i < n; ++i) {
      entries[i]->BitMapLen = uint32_t(bitmaps[i].size());
      entries[i]->Bitmap = std::move(bitmaps[i]);
    }
    std::memcpy(buffer, FullPageFileName.data(), FullPageFileName.size());
    return done(kStatusSuccess, FullPageFileName.size());
  }
  case IOCTL_SET_MULTDRIVER_EWFFILE_DISK:
  case IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO: {
    // An entry count of at most 26: the first entries of the next several-volume table get
    // the receiving disk as their temporary file's disk, or may take internal requests.
    if (!buffered || in_length < 4)
      return refuse();
    const uint32_t n = plat::le32(buffer);
    if (n > kMultiVolumes)
      return refuse();
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const int table = GetUseableMultIndex();
    if (table < 0) {
      if (code == IOCTL_MULTDRIVER_ALLOW_INTERNAL_IO)
        return done(kStatusInsufficientResources);
      Log("[VolGuard] : Error:Get ewffile disk object fail!\n");
      return refuse();
    }
    for (uint32_t i = 0; i < n; ++i) {
      VolBox &v = *pMVolBox[size_t(table)][i];
      if (code == IOCTL_SET_MULTDRIVER_EWFFILE_DISK)
        v.EwfFileDisk = disk;
      else
        v.InternalIoAllowed = true;
    }
    return done(kStatusSuccess);
  }
  case IOCTL_MULTDRIVER_PROTECT_MBR: {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const int table = FindMultDiskTable(disk);
    if (table < 0) {
      Log("[VolGuard] : protect mbr fail because partition no protect!\n");
      return done(kStatusInsufficientResources);
    }
    const uint32_t count =
        std::min<uint32_t>(pMVolBox[size_t(table)][0]->TableVolumes, uint32_t(kMultiVolumes));
    for (uint32_t i = 0; i < count; ++i)
      pMVolBox[size_t(table)][i]->ProtectMbr.store(true);
    return done(kStatusSuccess);
  }
  case IOCTL_MULTDRIVER_PROTECT_EXPARTTABLE: {
    if (!buffered || in_length < 8 || in_length % 8 != 0 || in_length / 8 > kEptSlots)
      return refuse();
    std::lock_guard<std::recursive_mutex> lock(engine_);
    const int table = FindMultDiskTable(disk);
    if (table < 0)
      return done(kStatusInsufficientResources);
    const uint32_t count =
        std::min<uint32_t>(pMVolBox[size_t(table)][0]->TableVolumes, uint32_t(kMultiVolumes));
    for (uint32_t i = 0; i < count; ++i)
      if (!pMVolBox[size_t(table)][i]->EptLba)
        return done(kStatusInsufficientResources);
    for (uint32_t i = 0; i < count; ++i) {
      VolBox &v = *pMVolBox[size_t(table)][i];
      std::memset(v.EptLba.data(), 0, v.EptLba.size());
      std::memcpy(v.EptLba.data(), buffer, in_length);
      v.EptCount = in_length / 8;
    }
    EptProtectOn.store(true);
    return done(kStatusSuccess);
  }
  case IOCTL_ALLOW_INTERNAL_IO: {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = GetUseableIndex();
    if (index < 0)
      return done(kStatusInsufficientResources);
    pVolBox[size_t(index)]->InternalIoAllowed = true;
    return done(kStatusSuccess);
  }
  case IOCTL_ALLOW_INTERNAL_IO_PROTECTED: {
    if (!RedirectOn.load())
      return refuse();
    std::lock_guard<std::recursive_mutex> lock(engine_);
    int index = FindVolBoxByDisk(disk);
    if (index < 0)
      return refuse();
    pVolBox[size_t(index)]->InternalIoAllowed = true;
    return done(kStatusSuccess);
  }
  case IOCTL_EWF_NOP:
    return done(kStatusSuccess);
  case IOCTL_GET_INTERNAL_IO_DONE:
  case IOCTL_GET_UPDATE_HOLD:
  case IOCTL_GET_WINUPDATE_STATE:
    if (!buffered || out_length < 1)
      return refuse();
    buffer[0] = code == IOCTL_GET_INTERNAL_IO_DONE ? uint8_t(InternalIoDone.load())
                : code == IOCTL_GET_UPDATE_HOLD    ? UpdateHold.load()
                                                   : WinUpdateState.load();
    return done(kStatusSuccess, 1);
  case IOCTL_SET_UPDATE_HOLD:
  case IOCTL_SET_WINUPDATE_STATE:
    if (!buffered || in_length < 1)
      return refuse();
    (code == IOCTL_SET_UPDATE_HOLD ? UpdateHold : WinUpdateState).store(buffer[0]);
    return done(kStatusSuccess, 1);
  case IOCTL_GET_USER_VALUE: {
    if (!buffered || out_length < 4)
      return refuse();
    const uint32_t value = UserValue.load();
    std::memcpy(buffer, &value, 4);
    return done(kStatusSuccess, 4);
  }
  case IOCTL_SET_USER_VALUE:
    if (!buffered || in_length < 4)
      return refuse();
    UserValue.store(plat::le32(buffer));
    return done(kStatusSuccess, 4);
  case IOCTL_CHANGE_CONFIG: {
    // A 64-bit start sector, then a protection record: written to that sector below the
    // overlay and, for the protected system disk, into its registry hive files.
    Log("[VolGuard] : - IOCTL_CHANGE_CONFIG IN - \n");
    constexpr uint32_t kRecord = 512, kInput = 8 + kRecord;
    if (!buffered || in_length < kInput) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_CONFIG fail because configinfo is null!\n");
      return refuse();
    }
    const uint32_t bps = SectorSizeOf(*ext);
    if (bps == 0) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_CONFIG fail because BytesPerSector = 0\n");
      EwfError.store(kEwfErrorSectorSize);
      return done(kStatusInvalidDeviceState);
    }
    const uint32_t sectors = (kRecord + bps - 1) / bps;
    PoolBlock block;
    if (!block.allocate(size_t(sectors) * bps)) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_CONFIG fail : Memory Allocate Failed.\n");
      return done(kStatusInsufficientResources);
    }
    std::memcpy(block.data(), buffer + 8, kRecord);
    const std::span<const uint8_t, kRecord> record(block.data(), kRecord);
    const uint64_t start = plat::le64(buffer);
    Log("[VolGuard] : IOCTL_CHANGE_CONFIG StartSec = %llu\n", (unsigned long long)start);
    if (start == 0) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_CONFIG fail : invalid parameter.\n");
      return done(kStatusInvalidParameter);
    }
    if (!WriteDevSectors(disk, start, sectors, bps, block.data())) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_CONFIG fail because write disk fail!\n");
      return refuse();
    }
    Log("[VolGuard] : - IOCTL_CHANGE_CONFIG - Call ChangeConfigReg() : 1 -\n");
    const uint8_t registry = record[105];
    const bool edit =
        registry == 0 || (registry == 1 && !(record[102] == 'C' && IsRegistryRedirected()));
    if (edit) {
      Log("[VolGuard] : - IOCTL_CHANGE_CONFIG - Call ChangeConfigReg() : 2 -\n");
      if (IsDiskProtected(disk)) {
        Log("[VolGuard] : - IOCTL_CHANGE_CONFIG - Call ChangeConfigReg() : 3 -\n");
        if (disk == g_ProtectDisk.load()) {
          Log("[VolGuard] : - IOCTL_CHANGE_CONFIG - Call ChangeConfigReg() : 4 -\n");
          if (!ChangeConfigReg(record))
            return done(kStatusUnsuccessful);
        }
      }
    }
    Log("[VolGuard] : - IOCTL_CHANGE_CONFIG OUT - \n");
    return done(kStatusSuccess);
  }
  case IOCTL_CHANGE_LASTUSER_CONFIG: {
    // A 64-bit start sector, then a record of the protection tool's own written whole below
    // the overlay, so that it outlives the overlay's discarding.
    Log("[VolGuard] : - IOCTL_CHANGE_LASTUSER_CONFIG IN - \n");
    constexpr uint32_t kInput = 8 + 1024;
    if (!buffered || in_length < kInput) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_LASTUSER_CONFIG fail because configinfo is null!\n");
      return refuse();
    }
    const uint32_t bps = SectorSizeOf(*ext);
    if (bps == 0) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_LASTUSER_CONFIG fail because BytesPerSector = 0\n");
      EwfError.store(kEwfErrorSectorSize);
      return done(kStatusInvalidDeviceState);
    }
    const uint32_t sectors = (kInput + bps - 1) / bps;
    PoolBlock record;
    if (!record.allocate(size_t(sectors) * bps)) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_LASTUSER_CONFIG fail : Memory Allocate Failed.\n");
      return done(kStatusInsufficientResources);
    }
    std::memcpy(record.data(), buffer + 8, 1024);
    const uint64_t start = plat::le64(buffer);
    Log("[VolGuard] : IOCTL_CHANGE_LASTUSER_CONFIG StartSec = %llu\n", (unsigned long long)start);
    if (start == 0) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_LASTUSER_CONFIG fail : invalid parameter.\n");
      return done(kStatusInvalidParameter);
    }
    if (!WriteDevSectors(disk, start, sectors, bps, record.data())) {
      Log("[VolGuard] : Error:IOCTL_CHANGE_LASTUSER_CONFIG fail because write disk fail!\n");
      return refuse();
    }
    Log("[VolGuard] : - IOCTL_CHANGE_LASTUSER_CONFIG OUT - \n");
    return done(kStatusSuccess);
  }
  case IOCTL_STOP_SHUTDOWN_PROTECT: {
    // Whole sectors written from sector 0 of the protected disk on, below the overlay: the
    // start of the disk that a shutdown-time protection kept.
    const uint32_t bps = SectorSizeOf(*ext);
    if (!buffered || bps == 0 || in_length < bps) {
      Log("[VolGuard] : Error:IOCTL_STOP_SHUTDOWN_PROTECT fail because inbuf is null!\n");
      return refuse();
    }
    std::lock_guard<std::recursive_mutex> lock(engine_);
    if (VolumeCount.load() == 0)
      return done(kStatusSuccess);
    VolBox &v = *pVolBox[0];
    if (v.ProtectDisk < 0 || v.BytesPerSector == 0)
      return done(kStatusSuccess);
    const uint32_t sectors = in_length / v.BytesPerSector;
    if (sectors > 0 && !WriteDevSectors(v.ProtectDisk, 0, sectors, v.BytesPerSector, buffer))
      return done(kStatusUnsuccessful);
    return done(kStatusSuccess);
  }
  case IOCTL_CLEAR_OVERLAY_RECORD_FLAG: {
    std::lock_guard<std::recursive_mutex> lock(engine_);
    if (VolumeCount.load() == 0)
      return done(kStatusSuccess);
    int index = FindVolBoxByDisk(disk);
    if (index < 0)
      return done(kStatusInsufficientResources);
    if (!SetOverlayRecordFlag(*pVolBox[size_t(index)], 0))
      return done(kStatusUnsuccessful);
    return done(kStatusSuccess);
  }
  default:
    // The enable and flush of several volumes at once and the boot-time records are not served
    // by this driver.
    return refuse();
  }
}

uint32_t Driver::SectorSizeOf(FilterExtension &ext) {
  uint32_t bps = ext.bytes_per_sector.load();
  if (bps == 0) {
    bps = GetDiskSectorSize(ext.disk);
    ext.bytes_per_sector.store(bps);
  }
  return bps;
}

void Driver::ReadEnableSettings() {
  ReadProtectSettings(1);
  const uint32_t alloc = ReadParameter("AllocSize", 0);
  const uint64_t total_mib = plat::available_physical_memory() >> 20;
  UnitBytes = (alloc >= 1 && alloc <= 1024 ? alloc
               : total_mib <= 8192         ? 8
               : total_mib <= 16384        ? 16
                                           : 32)
              << 20;
}

void Driver::ShiftFat32Bitmap(VolBox &v) {
  if (v.BitMapLen * 8ull <= 2)
    return;
  // The sender's FAT32 bitmap counts from FAT entry 0; the cluster area from entry 2.
  uint8_t *bits = v.Bitmap.data();
  const uint64_t total = uint64_t(v.BitMapLen) * 8;
  for (uint64_t i = 2; i < total; ++i) {
    const bool bit = (bits[i / 8] >> (i % 8)) & 1;
    const uint64_t to = i - 2;
    bits[to / 8] = uint8_t((bits[to / 8] & ~(1u << (to % 8))) | (uint32_t(bit) << (to % 8)));
  }
}

NtStatus Driver::AnswerEnable(Irp &irp, NtStatus status) {
  const size_t room = std::min<size_t>(irp.system_buffer.size(), irp.current().output_length);
  const size_t n = std::min(room, kEwfEnableAnswer.size());
  if (n != 0) // no buffer at all: nothing to answer in
    std::memcpy(irp.system_buffer.data(), kEwfEnableAnswer.data(), n);
  return complete_request(irp, status, n);
}

NtStatus Driver::EnableSingle(FilterExtension &ext, Irp &irp, uint32_t code) {
  const StackLocation &at = irp.current();
  const bool wide = code == IOCTL_ENABLE_EWF_NEW || code == IOCTL_ENABLE_EWF_NEW_OWNED;
  const bool owned = code == IOCTL_ENABLE_EWF_OWNED || code == IOCTL_ENABLE_EWF_NEW_OWNED;
  const size_t head = wide ? 23 : 19;
  std::lock_guard<std::recursive_mutex> lock(engine_);
  Log("[VolGuard] : IOCTL_ENABLE_EWF Working!!!!!!!!!!!!!!!!!!!!!\n");
  InternalIoDone.store(false);
  VolumeCount.store(1);
  uint8_t *buffer = irp.system_buffer.data();
  auto answer = [&](NtStatus status) { return AnswerEnable(irp, status); };
  const uint32_t bps = GetDiskSectorSize(ext.disk);
  if (bps == 0) {
    EwfError.store(kEwfErrorSectorSize);
    return complete_request(irp, kStatusInvalidDeviceState);
  }
  ext.bytes_per_sector.store(bps);
  if (owned && ReadProtectorConfig()) {
    const uint8_t type = g_ProtectorConfig[0];
    ProtectorMode.store(type == 1 ? 1 : type == 2 ? (g_ProtectorConfig[104] ? 3 : 2) : 0);
  }
  ReadEnableSettings();
  EwfError.store(kEwfErrorNone);

  // The request: a head, then the temporary file's extent list (the memory and hard-disk
  // modes), or a memory head that an extent list may follow (the all-memory mode); every count
  // within the request.
  if (irp.system_buffer.empty() || at.input_length < head + 5 ||
      irp.system_buffer.size() < at.input_length) {
    Log("[VolGuard] : Error:OS Allocate SystemBuffer fail!!!!!!!!!!!!!!!!!\n");
    EwfError.store(kEwfErrorResources);
    return answer(kStatusInvalidDeviceRequest);
  }
  EwfEnableRequest request{};
  if (wide) {
    std::memcpy(&request, buffer, sizeof request);
  } else {
    request.PartitionStart = plat::le64(buffer);
    request.VolumeLength = plat::le32(buffer + 8);
    request.DataStart = plat::le32(buffer + 12);
    request.SectorPerCluster = buffer[16];
    request.FsKind = buffer[17];
    request.EwfMode = buffer[18];
  }
  const bool all_memory = request.EwfMode == kModeAllMemory;
  const uint32_t memory_mib = all_memory ? plat::le32(buffer + head) : 0;
  const bool has_list = !all_memory || buffer[head + 4] == 1;
  const size_t list_at = all_memory ? head + 5 : head;
  const uint8_t *list = buffer + list_at;
  uint16_t extents = 0;
  size_t list_bytes = 0;
  if (has_list) {
    if (at.input_length < list_at + sizeof(EwfExtentListHead)) {
      EwfError.store(kEwfErrorResources);
      return answer(kStatusInvalidDeviceRequest);
    }
    extents = uint16_t(list[4] | list[5] << 8);
    list_bytes = sizeof(EwfExtentListHead) + size_t(extents) * sizeof(EwfExtent);
    if (at.input_length - list_at < list_bytes || extents == 0) {
      EwfError.store(kEwfErrorResources);
      return answer(kStatusInvalidDeviceRequest);
    }
  }
  if (IsDiskProtected(ext.disk)) {
    Log("[VolGuard] : Error:ewf was already used by other program!!!!!!!!!!!!!!!!!\n");
    EwfError.store(kEwfErrorAlreadyProtected);
    return answer(kStatusInvalidDeviceRequest);
  }
  const uint8_t kind = g_ProtectorConfig[212] <= 2 ? g_ProtectorConfig[212] : 0;
  if (!cipher_.make_keys(kind)) {
    EwfError.store(kEwfErrorResources);
    return answer(kStatusInvalidDeviceRequest);
  }
  const int index = GetUseableIndex();
  if (index < 0) {
    Log("[VolGuard] : Error:Get Useable index fail!!!!!!!!!!!!!!!!!\n");
    return answer(kStatusInvalidDeviceRequest);
  }
  VolBox &v = *pVolBox[size_t(index)];
  // Gives back what this attempt took; the bitmap with it, as the index release does.
  auto refuse = [&](uint8_t error) {
    if (v.ProtectDisk >= 0)
      g_ProtectDisk.store(-1);
    ReleaseVolumeIndex(v);
    v.ProtectDisk = -1;
    v.Active.store(false);
    v.EwfMode.store(0);
    if (error != kEwfErrorNone)
      EwfError.store(error);
    return answer(kStatusInvalidDeviceRequest);
  };
  v.BytesPerSector = bps;
  v.PartitionStart = request.PartitionStart;
  v.VolumeLength = request.VolumeLength;
  v.SectorPerCluster = request.SectorPerCluster;
  v.DataStart = request.DataStart;
  v.FsKind = request.FsKind;
  v.EwfMode.store(request.EwfMode);
  v.IndexAreaSectors = 0;
  v.PreDataCopied = false;
  v.dwUsedCluster.store(0);
  v.FreeSlots.store(0);
  v.OverlayFull.store(false);
  if (v.FsKind == 7) {
    if (request.SectorPerCluster > 25)
      return refuse(kEwfErrorResources);
    v.SectorsPerClusters_ExFat = 1u << request.SectorPerCluster;
  }
  // Every number of the request is checked against the disks before any of it is used.
  auto disk_stack_of = [](int number) { return disk_stack(number); };
  auto protected_stack = disk_stack_of(ext.disk);
  const uint32_t s = v.ClusterSectors();
  if ((v.FsKind != 2 && v.FsKind != 5 && v.FsKind != 7) || s == 0 ||
      uint64_t(s) * bps > FlushBuf.size() || bps > kMaxSectorSize || bps % 512 != 0 ||
      v.Length() == 0 || v.DataStart >= v.Length() || !protected_stack ||
      v.PartitionStart > protected_stack.value()->size() / bps ||
      v.Length() > protected_stack.value()->size() / bps - v.PartitionStart)
    return refuse(kEwfErrorResources);
  if (v.EwfMode.load() != kModeMemory && v.EwfMode.load() != kModeHardDisk && !all_memory)
    return refuse(kEwfErrorResources);
  if (!v.Bitmap || v.BitMapLen == 0)
    return refuse(kEwfErrorResources); // nothing would be protected
  if (v.FsKind == 2)
    ShiftFat32Bitmap(v);
  if (has_list && v.EwfFileDisk < 0)
    v.EwfFileDisk = int(plat::le32(list + 6));
  auto temp_stack = disk_stack_of(has_list ? v.EwfFileDisk : ext.disk);
  if (!temp_stack)
    return refuse(kEwfErrorResources);
  uint64_t store_sectors = 0;
  for (uint16_t j = 0; j < extents; ++j) {
    const uint8_t *entry = list + sizeof(EwfExtentListHead) + j * sizeof(EwfExtent);
    const uint64_t length = plat::le32(entry), first = plat::le64(entry + 4);
    const uint64_t disk_sectors = temp_stack.value()->size() / bps;
    if (length == 0 || first > disk_sectors || length > disk_sectors - first)
      return refuse(kEwfErrorResources);
    store_sectors += length;
  }
  const uint32_t capacity = has_list ? plat::le32(list) : 0;
  if (has_list && capacity == 0)
    return refuse(kEwfErrorResources);
  if (all_memory) {
    if (!SizeIndex(v)) {
      Log("[VolGuard] : Warn:Allocate WriteIndexArr fail!!!!!!!!!!!!!!!!!\n");
      return refuse(kEwfErrorResources);
    }
    if ((uint64_t(memory_mib) << 20) / bps <= v.DataStart) {
      Log("[VolGuard] : Warn:Allocate memory is too small!!!!!!!!!!!!!!!!!\n");
      return refuse(kEwfErrorResources);
    }
    // Memory kept from the protection before serves again when its units are of today's size
    // and hold more than the pre-data copy; else it goes and new memory is taken, by a system
    // thread of its own whose end the enable waits for.
    if (!KeptUnitsFit(v.TempMemory, 1, UnitBytes) ||
        uint64_t(v.TempMemory.size()) * UnitBytes / bps <= v.DataStart)
      v.TempMemory.clear();
    bool taken = !v.TempMemory.empty();
    SystemThread taker;
    if (!taken &&
        (!succeeded(taker.start([&] { taken = AllocTempMemory(v, uint64_t(memory_mib) << 20); })) ||
         !taker.wait() || !taken)) {
      Log("[VolGuard] : Error:Allocate MDL fail!!!!!!!!!!!!!!!!!\n");
      return refuse(kEwfErrorResources);
    }
    const uint64_t memory_sectors = uint64_t(v.TempMemory.size()) * UnitBytes / bps - v.DataStart;
    v.MemDataSectors = uint32_t(std::min<uint64_t>(memory_sectors, 0x7FFFFFFFu));
    v.MemDataClusters = v.MemDataSectors / s;
  } else if (v.EwfMode.load() == kModeMemory) {
    v.TempMemory.clear(); // kept for an all-memory enable only
    if (!SizeIndex(v)) {
      Log("[VolGuard] : Warn:Allocate WriteIndexArr fail!!!!!!!!!!!!!!!!!\n");
      return refuse(kEwfErrorResources);
    }
  } else {
    v.TempMemory.clear();
    v.IndexMemory.clear();
    if (IndexMemorySize > plat::le32(g_ProtectorConfig.data() + 4)) {
      Log("[VolGuard] : Index Memory Error...\n");
      return refuse(kEwfErrorIndexLimit);
    }
    uint64_t bytes = (v.Length() - v.DataStart) / s * 4 + 4;
    bytes = (bytes + bps - 1) / bps * bps;
    if (bytes >= (uint64_t(1) << 32))
      return refuse(kEwfErrorIndexLimit);
    v.IndexBytes = uint32_t(bytes);
    v.IndexAreaSectors = v.IndexBytes / bps + 8;
  }
  // The store must hold the head area, the pre-data copy, the file index and at least one slot;
  // in the all-memory mode the memory holds the pre-data copy and the first slots.
  if (has_list && !all_memory && store_sectors < uint64_t(v.IndexAreaSectors) + v.DataStart + s)
    return refuse(kEwfErrorResources);
  if (has_list && store_sectors < uint64_t(capacity) * s && all_memory)
    return refuse(kEwfErrorResources);
  // Without a list the all-memory mode keeps an empty one: capacity 0, no extent.
  if (!v.ExtentListBuffer.allocate(has_list ? list_bytes : 22)) {
    Log("[VolGuard] : Warn:Allocate IndexTempBuf fail!!!!!!!!!!!!!!!!!\n");
    return refuse(kEwfErrorResources);
  }
  if (has_list)
    std::memcpy(v.ExtentListBuffer.data(), list, list_bytes);
  v.TempDiskNumber = has_list ? plat::le32(list + 6) : 0;
  if (g_UseFastFlushIndex) {
    // Without it the flush scans every cluster; its failure only costs time.
    // One entry per slot the store and the memory can really hold: a list head may promise
    // more (its slots past the store fail when they are reached), and an index sized by the
    // promise alone could ask for gigabytes.
    const uint64_t slots =
        std::min<uint64_t>(v.Capacity(), store_sectors / s + uint64_t(v.MemDataClusters));
    if (!v.FastFlushIndex.allocate(size_t(slots) * 4))
      Log("[VolGuard] : Can not improve flush speed,Allocate FastFlushIndex fail!\n");
  }
  v.ProtectDisk = ext.disk;
  Log("[VolGuard] : ProtectDiskObject=%d\n", ext.disk);
  // From here on requests wait in the queue (the worker needs the engine lock this enable
  // holds), so none reaches the disk between the pre-data copy and the start of redirection.
  // The volume is reported protected only once redirection is in force: a write made after
  // the state query answered yes always lands in the overlay.
  RedirectOn.store(true);
  if (!CopyPreDataToOverlay(v))
    return refuse(kEwfErrorResources);
  if (v.EwfMode.load() == kModeHardDisk && !ClearFileIndex(v))
    return refuse(kEwfErrorResources);
  // Under the shutdown protection the temporary file's record tells the next boot to take the
  // overlay over; a record that cannot be marked only costs that takeover.
  if (v.EwfMode.load() == kModeHardDisk && ProtectorMode.load() == 3 && !SetOverlayRecordFlag(v, 1))
    Log("[VolGuard] : the overlay record could not be marked\n");
  v.Active.store(true);
  ProtectOn.store(true);
  CurIndex.store(index);
  g_ProtectDisk.store(ext.disk);
  Log("[VolGuard] : Enable Over!!!!!!!!!!!!!!\n");
  if (owned)
    ProtectorOwned.store(true);
  return answer(kStatusSuccess);
}

NtStatus Driver::FlushSingle(FilterExtension &ext, Irp &irp, uint32_t code) {
  const StackLocation &at = irp.current();
  std::lock_guard<std::recursive_mutex> lock(engine_);
  const int index = FindVolBoxByDisk(ext.disk);
  EwfError.store(kEwfErrorNone);
  FlushFreqClusters = std::max<uint32_t>(1, ReadParameter("FlushFreqClusters", 1));
  if (index < 0) {
    Log("[VolGuard] : not need flush!!!!!!!!!!!!!!!!!!!!!\n");
    return complete_request(irp, kStatusSuccess);
  }
  if (at.input_length >= 1 && !irp.system_buffer.empty())
    g_bFreeMemAtOFF.store(irp.system_buffer[0]);
  if ((code == IOCTL_FLUSH_EWF) == ProtectorOwned.load()) {
    Log("[VolGuard] : Flush request by other program!\n");
    return complete_request(irp, kStatusInvalidDeviceRequest);
  }
  Log("[VolGuard] : IOCTL_FLUSH_EWF Working!!!!!!!!!!!!!!!!!!!!!\n");
  VolBox &v = *pVolBox[size_t(index)];
  EnableBusy.store(true);
  const bool written = CompleteFlush(v);
  EnableBusy.store(false);
  if (!written)
    return complete_request(irp, kStatusIoDeviceError);
  ReleaseVolumeIndex(v, KeepsMemoryAtEnd(v, g_bFreeMemAtOFF.load()));
  ClearVolBox(v);
  return FinishFlush(irp);
}

NtStatus Driver::FinishFlush(Irp &irp) {
  g_ProtectDisk.store(-1);
  CurIndex.store(-1);
  EptProtectOn.store(false);
  RedirectOn.store(false);
  ProtectOn.store(false);
  cipher_.clear();
  Log("[VolGuard] : Flush over!!!!!!!\n");
  NtStatus status = complete_request(irp, kStatusSuccess);
  ProtectorOwned.store(false);
  return status;
}

} // namespace volguard
