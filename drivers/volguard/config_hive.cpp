// A new protection record made durable: written into the SYSTEM hive files and the record
// file of the system volume on the disk below the overlay, through the volume library, so that
// it outlives the overlay's discarding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "drivers/volguard/volguard_driver.h"
#include "libs/volumelib/hive_engine.h"
#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/volume_host.h"
#include "platform/registry.h"

namespace volguard {
namespace {

constexpr const char *kSystemHive = "C:\\WINDOWS\\system32\\config\\SYSTEM";
constexpr const char *kSystemHiveCopy = "C:\\WINDOWS\\system32\\config\\SYSTEM.yx";
constexpr const char *kSoftwareHive = "C:\\WINDOWS\\system32\\config\\SOFTWARE";
constexpr const char *kRecordFile = "C:\\Windows\\System32\\Vantrel.cfg";
// The record file is rewritten whole: anything larger than this is not the record file.
constexpr uint64_t kRecordFileLimit = 1u << 20;

// The library's sector callbacks: the handle is the driver, the volume the protected one on
// its disk, reached below every filter. At this interface a sector is 512 bytes.
int LibTransfer(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count, uint8_t *data,
                bool write) {
  auto *driver = static_cast<Driver *>(handle);
  if (!driver)
    return 0;
  return driver->LibTransfer(volume_start, sector, count, data, write) ? 1 : 0;
}
int HostRead(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count, void *buffer) {
  return LibTransfer(handle, volume_start, sector, count, static_cast<uint8_t *>(buffer), false);
}
int HostWrite(void *handle, uint64_t volume_start, uint64_t sector, uint32_t count,
              const void *buffer) {
  // The write path only reads from the buffer.
  return LibTransfer(handle, volume_start, sector, count,
                     const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), true);
}
void *HostMalloc(int size) {
  if (size <= 0)
    return nullptr;
  return pool().allocate(size_t(size) + 4096, kPoolTag);
}
void HostFree(void *block) {
  if (block)
    pool().free(block, kPoolTag);
}
int HostProgress(uint64_t, uint64_t) { return 1; }
void HostTrace(const char *) {}
uint64_t HostNow() { return ntfs_unix_to_nt(int64_t(std::time(nullptr))); }
uint32_t HostSectorSize(void *handle) {
  auto *driver = static_cast<Driver *>(handle);
  const uint32_t bps = driver ? driver->GetDiskSectorSize(driver->g_ProtectDisk.load()) : 0;
  return bps == 0 ? 512 : bps;
}

const VolumeLibHost kHost = {HostRead,     HostWrite, HostMalloc, HostFree,
                             HostProgress, HostTrace, HostNow,    HostSectorSize};

// The library's context installed on the calling thread for the time of one edit.
class LibraryScope {
public:
  LibraryScope() {
    context_.host = &kHost;
    previous_ = volumelib_install(&context_);
  }
  ~LibraryScope() { volumelib_install(previous_); }
  LibraryScope(const LibraryScope &) = delete;
  LibraryScope &operator=(const LibraryScope &) = delete;

private:
  VolumeLibContext context_;
  VolumeLibContext *previous_ = nullptr;
};

bool StartsWithWide(const std::vector<uint8_t> &data, std::string_view text) {
  if (data.size() < text.size() * 2)
    return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (data[2 * i] != uint8_t(text[i]) || data[2 * i + 1] != 0)
      return false;
  return true;
}

} // namespace

std::vector<const VolBox *> Driver::ProtectedVolumes() {
  std::vector<const VolBox *> volumes;
  const int disk = g_ProtectDisk.load();
  if (const int index = FindVolBoxByDisk(disk); index >= 0) {
    volumes.push_back(pVolBox[size_t(index)].get());
  } else if (const int table = FindActiveTable(disk); table >= 0) {
    const auto &entries = pMVolBox[size_t(table)];
    const uint32_t n = std::min<uint32_t>(entries[0]->TableVolumes, uint32_t(entries.size()));
    for (uint32_t i = 0; i < n; ++i)
      volumes.push_back(entries[i].get());
  }
  return volumes;
}

const VolBox *Driver::ProtectedVolumeAt(uint64_t volume_start) {
  for (const VolBox *v : ProtectedVolumes())
    if (v->BytesPerSector != 0 && volume_start <= UINT64_MAX / 512 &&
        v->PartitionStart * v->BytesPerSector == volume_start * 512)
      return v;
  return nullptr;
}

bool Driver::LibTransfer(uint64_t volume_start, uint64_t sector, uint32_t count, uint8_t *data,
                         bool write) {
  const char *failed = write ? "[VolGuard] : LibWriteSectors--LibWriteSectors fail\n"
                             : "[VolGuard] : LibReadSectors--IOCTL_Read_Disk fail\n";
  std::lock_guard<std::recursive_mutex> lock(engine_);
  const int disk = g_ProtectDisk.load();
  if (disk < 0) {
    Log(write ? "[VolGuard] : LibWriteSectors--pVolBox[CurIndex].ProtectDiskObject == NULL\n"
              : "[VolGuard] : LibReadSectors--pVolBox[CurIndex].ProtectDiskObject == NULL\n");
    return false;
  }
  // The protected volume the library names by its start: the single one, or one of the table.
  const VolBox *found = ProtectedVolumeAt(volume_start);
  if (!found) {
    Log("%s", failed);
    return false;
  }
  const VolBox &v = *found;
  const uint64_t bps = v.BytesPerSector;
  if (bps < 512 || bps % 512 != 0 || count == 0) {
    Log("%s", failed);
    return count == 0 && bps >= 512;
  }
  // Only the protected volume's own sectors, as the library names them from its start.
  const uint64_t volume_bytes = v.VolumeLength * bps;
  const uint64_t partition_bytes = v.PartitionStart * bps;
  if (sector > volume_bytes / 512 || count > volume_bytes / 512 - sector) {
    Log("%s", failed);
    return false;
  }
  const uint64_t begin = partition_bytes + sector * 512, end = begin + uint64_t(count) * 512;
  const uint64_t first = begin / bps, last = (end + bps - 1) / bps;
  if (last - first > 0xFFFFFFFFu) {
    Log("%s", failed);
    return false;
  }
  const uint32_t sectors = uint32_t(last - first);
  PoolBlock whole;
  if (!whole.allocate(size_t(sectors) * bps, kPoolTag)) {
    Log("%s", failed);
    return false;
  }
  const size_t skip = size_t(begin - first * bps);
  // A write of part of a disk sector keeps the rest of it.
  const bool partial = skip != 0 || end != last * bps;
  if ((!write || partial) && !ReadDevSectors(disk, first, sectors, uint32_t(bps), whole.data())) {
    Log("%s", failed);
    return false;
  }
  if (!write) {
    std::memcpy(data, whole.data() + skip, size_t(end - begin));
    return true;
  }
  std::memcpy(whole.data() + skip, data, size_t(end - begin));
  if (!WriteDevSectors(disk, first, sectors, uint32_t(bps), whole.data())) {
    Log("%s", failed);
    return false;
  }
  return true;
}

uint64_t Driver::VolumeFileRead(uint64_t volume_start, const char *path, uint8_t *buffer) {
  LibraryScope library;
  return buffer ? volume_file_call(this, volume_start, path, buffer, 'R')
                : volume_file_size(this, volume_start, path);
}

bool Driver::GetSystemDriverStartSector(uint64_t &start) {
  Log("[VolGuard] : GetSystemDriverStartSector Start.\n");
  std::lock_guard<std::recursive_mutex> lock(engine_);
  const int disk = g_ProtectDisk.load();
  if (disk < 0) {
    Log("[VolGuard] : GetSystemDriverStartSector ERROR : g_ProtectDiskObject is NULL.\n");
    return false;
  }
  const std::vector<const VolBox *> volumes = ProtectedVolumes();
  if (volumes.empty()) {
    Log("[VolGuard] : GetSystemDriverStartSector ERROR : CurIndex = 0xffffffff.\n");
    return false;
  }
  // The first protected volume, in the order of its table, that holds both hive files.
  LibraryScope library;
  for (const VolBox *v : volumes) {
    const uint64_t candidate = v->PartitionStart * v->BytesPerSector / 512;
    if (volume_file_size(this, candidate, kSoftwareHive) != 0 &&
        volume_file_size(this, candidate, kSystemHive) != 0) {
      start = candidate;
      return true;
    }
  }
  Log("[VolGuard] : GetSystemDriverStartSector ERROR : Not Found Registry Files.\n");
  return false;
}

bool Driver::ChangeConfigReg(std::span<const uint8_t, 512> record) {
  Log("[VolGuard] : ChangeConfigReg Start.\n");
  std::lock_guard<std::recursive_mutex> lock(engine_);
  // The volume found first is kept while it is protected; a later protection of other volumes
  // looks again, so the edit never goes to a volume that is not a protected one.
  if (SystemVolumeStart != 0 && !ProtectedVolumeAt(SystemVolumeStart))
    SystemVolumeStart = 0;
  if (SystemVolumeStart == 0 && !GetSystemDriverStartSector(SystemVolumeStart)) {
    Log("[VolGuard] : ChangeConfigReg ERROR : Get StartSector Failed.\n");
    return false;
  }
  LibraryScope library;
  // The hive engine edits a loaded image and writes it back whole or not at all, so a failed
  // edit leaves the hive file as it was. A failure is reported to the sender: the record would
  // not survive the overlay's end.
  bool ok = true;
  int sets = 0;
  for (int n = 1; n <= 10; ++n) {
    char live[80], key[64];
    std::snprintf(live, sizeof live, "SYSTEM\\ControlSet%03d\\Services\\volguard\\Parameters", n);
    if (!plat::registry::Key::open(plat::registry::Root::LocalMachine, live))
      continue;
    ++sets;
    std::snprintf(key, sizeof key, "\\ControlSet%03d\\Services\\volguard\\Parameters\\", n);
    for (const char *hive : {kSystemHive, kSystemHiveCopy}) {
      // The copy exists only beside a write-protection product that mounts it.
      if (hive == kSystemHiveCopy && !volume_file_exists(this, SystemVolumeStart, hive))
        continue;
      if (hive_file_set_value(this, SystemVolumeStart, hive, key, "ProtectorConfig", kRegBinary,
                              record.data(), uint32_t(record.size())) == 1) {
        Log("[VolGuard] : ChangeConfigReg : ModifyRegValue Success.\n");
      } else {
        Log("[VolGuard] : ChangeConfigReg : ModifyRegValue Failed.\n");
        ok = false;
      }
    }
  }
  if (sets == 0) {
    Log("[VolGuard] : ChangeConfigReg : ModifyRegValue Failed.\n");
    ok = false;
  }
  // The record file is rewritten in place: the record over its first bytes, the rest kept.
  const uint64_t size = volume_file_size(this, SystemVolumeStart, kRecordFile);
  if (size != 0) {
    PoolBlock file;
    if (size < record.size() || size > kRecordFileLimit || !file.allocate(size_t(size)) ||
        volume_file_call(this, SystemVolumeStart, kRecordFile, file.data(), 'R') != size) {
      ok = false;
    } else {
      std::memcpy(file.data(), record.data(), record.size());
      if (volume_file_call(this, SystemVolumeStart, kRecordFile, file.data(), 'W') != size)
        ok = false;
    }
  }
  return ok;
}

bool Driver::IsRegistryRedirected() const {
  using plat::registry::Key;
  using plat::registry::Root;
  auto hivelist = Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\hivelist");
  if (!hivelist)
    return false;
  auto value = hivelist->query_value("\\REGISTRY\\MACHINE\\ZZZZZ_YX_SYSTEM");
  if (!value)
    return false;
  if (value->data.size() >= 38 && StartsWithWide(value->data, "\\Device\\TMPVVOLUME_")) {
    auto filter = Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\YxRegFlt");
    if (!filter)
      return false;
    auto count = filter->query_value("ExcludeRegPathNum");
    return count && count->data.size() == 4 &&
           (count->data[0] | count->data[1] | count->data[2] | count->data[3]) != 0;
  }
  return value->data.size() >= 36 && StartsWithWide(value->data, "\\Device\\ZELKVIRVOL_");
}

} // namespace volguard
