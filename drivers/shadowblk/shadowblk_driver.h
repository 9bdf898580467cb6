// The state of one loaded ShadowBlk and the routines that share it: the frame (dispatch, queue,
// worker, Plug and Play, control requests) and the snapshot engine (cluster index, temporary
// file, copy-on-write, point-in-time reads). Internal to the driver.
//
// The worker thread is the only place where the copy-on-write and the snapshot reads run; it
// holds the engine lock while it serves, and the control requests served in the sender's
// thread while the snapshot is off hold it too. The start also holds the passage of writes shut
// while it builds the index and copies the pre-data areas, so every write either happened
// before the snapshot's instant or is queued to the worker after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "drivers/shadowblk/shadowblk.h"
#include "platform/kernel_disk.h"
#include "platform/kernel_driver.h"
#include "platform/kernel_sync.h"

namespace shadowblk {

using namespace plat::kernel;

using PoolBuffer = TaggedPoolBlock<kPoolTag>;

struct FilterExtension : FilterDevice {
  std::atomic<int> cached_index{-1}; // the disk's entry in the disk table
};

inline constexpr uint32_t kIndexUnits = 30001;
inline constexpr uint32_t kNoValue = 0xFFFFFFFFu; // a failed index lookup
inline constexpr uint64_t kNoUnit = ~uint64_t(0);
inline constexpr uint32_t kCopyBufferBytes = 1u << 20;
inline constexpr uint32_t kMaxClusterSectors = kCopyBufferBytes / kSectorBytes;
inline constexpr uint32_t kPreDataChunk = 2048;
// The read cache of a volume slot: 256 sectors (128 KiB) of the temporary file's disk.
inline constexpr uint32_t kReadCacheSectors = 256;
inline constexpr uint32_t kReadCacheBytes = kReadCacheSectors * kSectorBytes;
// Plain reads of the temporary file's disk go through the cache from this many sectors on.
inline constexpr uint32_t kReadCacheMinimum = 9;

// One registered volume (a slot of a disk entry).
struct SnapVolume {
  bool InUse = false;
  bool Indexed = false;     // given an index and its pre-data copy by the start
  PoolBuffer WriteIndexArr; // kIndexUnits 64-bit byte offsets into IndexMemory, or kNoUnit
  uint32_t WriteIndexSizePer = 0;
  uint64_t Start = 0, Length = 0;
  uint32_t CopiedClusters = 0;
  uint32_t SectorsPerCluster = 0;
  uint32_t PreData = 0;
  bool PreDataCopied = false;
  PoolBuffer Bitmap;
  uint32_t BitMapLen = 0;
  uint32_t EWFIndexLen = 0;
  uint8_t IndexMode = 0, FsKind = 0;
  uint32_t AreaStart = 0;
  std::vector<PoolBuffer> IndexMemory;
  PoolBuffer ReadCache;    // kReadCacheBytes of the temporary file's disk
  uint64_t CacheFirst = 0; // its first sector
  uint32_t CacheCount = 0; // sectors it holds; 0: empty

  bool CacheHolds(uint64_t sector, uint32_t count) const {
    return CacheCount != 0 && sector >= CacheFirst && sector - CacheFirst <= CacheCount &&
           count <= CacheCount - (sector - CacheFirst);
  }
  uint64_t ClusterCount() const { return (Length - PreData) / SectorsPerCluster; }
  bool UsedCluster(uint64_t cluster) const {
    return cluster < ClusterCount() && cluster / 8 < BitMapLen &&
           (Bitmap.data()[cluster / 8] >> (cluster % 8) & 1) != 0;
  }
  void Release();
};

struct DiskEntry {
  int disk = -1; // -1: the entry is free
  std::array<SnapVolume, kMaxVolumesPerDisk> slots;
};

class Driver {
public:
  explicit Driver(DriverObject &object) : object_(object) {}
  ~Driver();

  NtStatus Load(std::string_view registry_path);
  void Unload();

  // --- frame (frame.cpp) ---
  NtStatus AddDevice(DeviceObject &physical);
  NtStatus DispatchPassThrough(DeviceObject &device, Irp &irp);
  NtStatus DispatchWrite(DeviceObject &device, Irp &irp);
  // Remembers the request's file object when it names the page file.
  void LearnPageFile(const Irp &irp);
  NtStatus DispatchDeviceControl(DeviceObject &device, Irp &irp);
  NtStatus InsertThreadDispatch(DeviceObject &device, Irp &irp);
  NtStatus DispatchControlDevice(DeviceObject &device, Irp &irp);
  NtStatus DispatchPnp(DeviceObject &device, Irp &irp);
  void Queue(Irp &irp);
  void WorkerLoop();
  void DrainQueue();
  void WorkerDispatch(DeviceObject &device, Irp &irp);
  NtStatus SnapshotDeviceControl(DeviceObject &device, Irp &irp);
  NtStatus DispatchInternalRequest(DeviceObject &device, Irp &irp);
  NtStatus StartSnapshot(FilterExtension &ext, Irp &irp);
  NtStatus SetVolume(FilterExtension &ext, Irp &irp);
  NtStatus ReadSnapshot(FilterExtension &ext, Irp &irp, bool internal);
  // Ends the snapshot and forgets every volume; the engine lock is held.
  void Stop();

  // --- disk table ---
  int FindDiskEntry(FilterExtension &ext);
  int AddDiskEntry(int disk);
  int TakeVolumeSlot(int entry);

  // --- engine (snapshot.cpp); the engine lock is held ---
  bool BuildIndex(SnapVolume &v);
  bool AllocIndexMemory(SnapVolume &v, uint64_t bytes);
  uint32_t GetDriverCluIndexMem(const SnapVolume &v, uint64_t cluster) const;
  bool SetMultDriverCluIndexMem(SnapVolume &v, uint64_t cluster, uint32_t value);
  bool CopyPreData(SnapVolume &v);
  uint64_t RecomputeTempUsed() const;
  // 0 copied or nothing to copy, 1 failed (the snapshot is then invalid), 2 not concerned.
  int ZelkShadowWriteSector(uint64_t first, uint32_t count, int entry);
  // 0 read, 1 failed, 2 not concerned (the caller reads the disk plainly).
  int ZelkShadowReadSector(uint8_t *buffer, uint64_t first, uint32_t count, int entry);
  bool ReadDevSectors(int disk, uint64_t sector, uint32_t count, uint8_t *to);
  bool WriteDevSectors(int disk, uint64_t sector, uint32_t count, const uint8_t *from);
  // A plain read of the disk below the filter; on the temporary file's disk a read of 9 to 256
  // sectors is served from the slot's cache, which is filled with 256 sectors on a miss.
  bool ReadDevSectorsEx(SnapVolume &v, int disk, uint64_t sector, uint32_t count, uint8_t *to);
  // Reads positions of the temporary file, each extent's piece through the slot's cache.
  bool ReadVSSTemp(SnapVolume &v, uint64_t position, uint32_t count, uint8_t *to);
  // Whether [sector, sector + count) of the temporary file's disk shares a sector with the file.
  bool InTemporaryFile(uint64_t sector, uint64_t count) const;
  // Empties every slot's cache that holds a sector of [sector, sector + count) of the disk.
  void ForgetCachedSectors(int disk, uint64_t sector, uint64_t count);
  bool WriteVSSTempCluster(uint64_t position, uint32_t count, const uint8_t *from);
  uint64_t DiskSectors(int disk);
  uint32_t ReadParameter(std::string_view name, uint32_t fallback) const;

  void Log(const char *format, ...) const;

  DriverObject &object_;
  std::string service_key_;
  std::recursive_mutex engine_;
  std::shared_mutex passage_; // writes passing down while the snapshot is off hold it shared
  ControlDevice control_;
  WorkQueue queue_;
  std::atomic<bool> unloaded_{false};

  std::atomic<bool> SnapshotActive{false};
  // A copy-on-write could not be made: the view is no longer the point-in-time content, and
  // every snapshot read fails until the stop.
  std::atomic<bool> SnapshotInvalid{false};
  std::array<DiskEntry, kMaxDisks> DiskTable;
  int TempFileDisk = -1;
  std::vector<TempExtent> TempExtentList;
  PoolBuffer TempExtentBlock; // the pool copy of the start request's list
  std::atomic<uint32_t> TempCapacity{0}, TempUsed{0};
  uint32_t PreDataTotal = 0;
  PoolBuffer CopyBuffer;
  // The page file's path inside its volume (from the system's paging-file list at load) and its
  // file object, learnt from the requests issued through it; compared only, never followed.
  std::u16string PageFileWide;
  bool PageFileKnown = false;
  std::atomic<const plat::kernel::FileObject *> PageFileObject{nullptr};
  uint64_t UnitBytes = 8u << 20;
};

inline FilterExtension *ExtensionOf(DeviceObject &device) {
  return filter_extension<FilterExtension>(device);
}

} // namespace shadowblk
