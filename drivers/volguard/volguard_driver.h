// The state of one loaded VolGuard and the routines that share it: the frame (dispatch, queue,
// worker), the overlay engine (index, store, read and write handlers, flush), the control
// interface and the encipherment. Internal to the driver.
//
// One engine lock stands for the original's rule that the overlay paths run on the worker only
// and that enable and flush hold the worker off: the worker holds it while it routes a request,
// enable, flush and the requests that change an entry hold it for their whole run, so no two of
// them ever touch an entry at once. Values read without it by queries are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drivers/volguard/update_window.h"
#include "drivers/volguard/volguard.h"
#include "drivers/volguard/volguard_cipher.h"
#include "platform/kernel_disk.h"
#include "platform/kernel_driver.h"
#include "platform/kernel_sync.h"

namespace volguard {

using namespace plat::kernel;

using PoolBlock = TaggedPoolBlock<kPoolTag>;

// What each filter device keeps: its disk and the device below it.
struct FilterExtension : FilterDevice {
  bool removable = false;
  std::atomic<uint32_t> bytes_per_sector{0};
  // The disk-interface registration made for the boot-time search; 0 none.
  std::atomic<NotificationHandle> notification{0};
};

// The boot-time start: the disks it looks at, the fixed text every configuration record
// carries at byte 29 (a zero byte follows it), and the check of a record.
inline constexpr uint32_t kLowerDiskSlots = 40;
inline constexpr std::string_view kConfigText = "VolGuard protection settings";
static_assert(kConfigText.size() == 28);
bool CheckConfig(std::span<const uint8_t, kConfigRecordBytes> record);

// Memory units kept from a protection that ended are used again only when there are at least
// `wanted` of them and each is of today's unit size.
inline bool KeptUnitsFit(const std::vector<PoolBlock> &units, uint64_t wanted,
                         uint64_t unit_bytes) {
  if (units.size() < wanted)
    return false;
  for (const auto &unit : units)
    if (!unit || unit.size() != unit_bytes)
      return false;
  return true;
}

inline constexpr uint32_t kIndexUnits = 30001;
inline constexpr uint32_t kNoValue = 0xFFFFFFFFu; // a failed index lookup
inline constexpr uint32_t kEptSlots = 26;
// Disks whose volumes can be protected together, and volumes per disk.
inline constexpr size_t kMultiDisks = 2;
inline constexpr size_t kMultiVolumes = 26;
inline constexpr uint32_t kMaxSectorSize = 4096;
inline constexpr uint32_t kFlushBufBytes = 8u << 20;
// The store's windows in front of the temporary file's disk, in sectors.
inline constexpr uint32_t kReadWindowSectors = 256;
inline constexpr uint32_t kWriteWindowSectors = 2048;

// Sectors of the temporary file's disk held in memory, as they are (or will be) on the disk:
// enciphered. count 0: empty.
struct StoreWindow {
  PoolBlock buffer;
  uint64_t lba = 0;
  uint32_t count = 0;
  bool holds(uint64_t sector) const { return sector >= lba && sector - lba < count; }
  bool overlaps(uint64_t sector, uint32_t n) const {
    return count != 0 && sector < lba + count && lba < sector + n;
  }
  void empty() {
    if (count != 0 && buffer)
      std::memset(buffer.data(), 0, buffer.size());
    lba = 0;
    count = 0;
  }
};

// One protected volume (VolBox). Disks are kept by number: the model builds a disk's stack
// again whenever a filter loads, so the device below the filter is looked up for each transfer.
struct VolBox {
  int ProtectDisk = -1; // the protected volume's disk; -1: the entry is free
  int EwfFileDisk = -1; // the temporary file's disk, named by IOCTL_SET_EWFFILE_DISK
  uint32_t TempDiskNumber = 0;
  PoolBlock ExtentListBuffer;
  uint32_t IndexBytes = 0;
  PoolBlock WriteIndexArr; // kIndexUnits 64-bit offsets into IndexMemory
  uint32_t IndexUnitBytes = 0;
  uint32_t EWFIndexLen = 0;
  PoolBlock FastFlushIndex; // cluster + 1 of each slot, in allocation order
  uint64_t PartitionStart = 0;
  uint64_t VolumeLength = 0;
  std::atomic<uint32_t> dwUsedCluster{0}; // slots given out so far: the store's high mark
  // Slots below dwUsedCluster whose cluster was written back by a flush that then stopped:
  // their FastFlushIndex entries are 0 and new slots are taken from them first.
  std::atomic<uint32_t> FreeSlots{0};
  uint8_t SectorPerCluster = 0;
  uint32_t DataStart = 0;
  bool PreDataCopied = false;
  std::atomic<bool> Active{false};
  PoolBlock Bitmap;
  uint32_t BitMapLen = 0;
  std::atomic<bool> ProtectMbr{false};
  PoolBlock MbrIndex; // 63 flags
  PoolBlock MbrBuf;   // 32 KiB
  std::atomic<uint8_t> EwfMode{0};
  uint8_t FsKind = 0;
  uint32_t IndexAreaSectors = 0;
  uint32_t SectorsPerClusters_ExFat = 0;
  uint64_t ExFatLength = 0;
  PoolBlock EptIndex; // kEptSlots flags
  PoolBlock EptBuf;   // kEptSlots × 4096
  PoolBlock EptLba;   // kEptSlots 64-bit sectors
  uint32_t EptCount = 0;
  bool InternalIoAllowed = false;
  std::vector<PoolBlock> IndexMemory; // units of UnitBytes
  // The all-memory mode's overlay data in memory (units of UnitBytes): overlay positions
  // below DataStart + MemDataSectors; MemDataClusters slots of the capacity are there.
  std::vector<PoolBlock> TempMemory;
  uint32_t MemDataSectors = 0, MemDataClusters = 0;
  // Entry 0 of a several-volume table: sectors of the overlay store its volumes share.
  uint64_t StoreSectors = 0;
  uint32_t BytesPerSector = 0;
  // The read window (sectors read ahead) and the write window (sectors newer than the disk,
  // gathered into long writes) of the overlay store.
  StoreWindow ReadCache, WriteCache;
  // The overlay had no room for a new slot: writes that need one fail until the flush.
  std::atomic<bool> OverlayFull{false};
  // Started at boot from the temporary file: at unload the overlay stays there (taken over by
  // the next load when its record says so), as it does at a restart.
  bool BootStarted = false;

  // The volumes of one disk protected together (a pMVolBox table) share one overlay space:
  // one position space, store, pair of windows and memory, all held by the table's entry 0,
  // which every entry of the table names here. Null for the single entries, whose space is
  // their own.
  VolBox *SpaceOwner = nullptr;
  uint32_t AreaStart = 0; // position of this volume's pre-data copy in the shared space
  uint32_t IndexBase = 0; // hard-disk mode: index sectors of the table's volumes before this one
  // Entry 0 of a table: positions holding the pre-data copies of all its volumes, and their count.
  uint32_t PreDataSectors = 0;
  uint32_t TableVolumes = 0;
  VolBox &Space() { return SpaceOwner ? *SpaceOwner : *this; }
  const VolBox &Space() const { return SpaceOwner ? *SpaceOwner : *this; }
  bool InTable() const { return SpaceOwner != nullptr; }
  // The first position after the pre-data copies: the index (hard-disk mode), then the slots.
  uint64_t SpaceStart() const { return InTable() ? Space().PreDataSectors : DataStart; }
  // The position of this volume's index sector 0 (hard-disk mode).
  uint64_t IndexStart() const { return SpaceStart() + (InTable() ? IndexBase : 0); }

  uint64_t Length() const { return FsKind == 7 ? ExFatLength : VolumeLength; }
  uint32_t ClusterSectors() const {
    return FsKind == 7 ? SectorsPerClusters_ExFat : SectorPerCluster;
  }
  // Overlay capacity in clusters: the store's, and in the all-memory mode the memory's too.
  uint32_t Capacity() const;
  bool IndexInMemory() const {
    return EwfMode.load() == kModeMemory || EwfMode.load() == kModeAllMemory;
  }
  // Clusters of the cluster area: N + 1 in the original's counting.
  uint64_t ClusterCount() const;
  bool UsedCluster(uint64_t cluster) const;
};

class Driver : public std::enable_shared_from_this<Driver> {
public:
  explicit Driver(DriverObject &object) : object_(object) {}
  ~Driver();

  NtStatus Load(std::string_view registry_path);
  void Unload();

  // --- frame (frame.cpp) ---
  NtStatus AddDevice(DeviceObject &physical);
  NtStatus DispatchReadWrite(DeviceObject &device, Irp &irp);
  NtStatus DispatchPassThrough(DeviceObject &device, Irp &irp);
  NtStatus DispatchControlDevice(DeviceObject &device, Irp &irp);
  NtStatus DispatchInternal(DeviceObject &device, Irp &irp);
  NtStatus DispatchPnp(DeviceObject &device, Irp &irp);
  NtStatus DispatchShutdown(DeviceObject &device, Irp &irp);
  void WorkerLoop();
  // Routes queued requests; the engine lock is held. Up to max requests (0: all).
  void DrainQueue(size_t max);
  NtStatus RouteReadWrite(DeviceObject &device, Irp &irp);
  NtStatus InternalDiskRequest(DeviceObject &device, Irp &irp);

  // --- lower-disk I/O (frame.cpp): synchronous, below every filter, 5 attempts ---
  bool ReadDevSectors(int disk, uint64_t sector, uint32_t count, uint32_t sector_size, uint8_t *to);
  bool WriteDevSectors(int disk, uint64_t sector, uint32_t count, uint32_t sector_size,
                       const uint8_t *from);
  NtStatus FlushDiskCache(int disk);
  uint32_t GetDiskSectorSize(int disk);

  // --- control interface (control.cpp) ---
  NtStatus DispatchDeviceControl(DeviceObject &device, Irp &irp);
  NtStatus EnableSingle(FilterExtension &ext, Irp &irp, uint32_t code);
  // Completes an enable request with the fixed answer, as much of it as the caller has room for.
  NtStatus AnswerEnable(Irp &irp, NtStatus status);
  NtStatus FlushSingle(FilterExtension &ext, Irp &irp, uint32_t code);
  // The end of a flush request whose protection is over: the driver back to passing requests
  // down, the request completed with success.
  NtStatus FinishFlush(Irp &irp);
  // The registry settings every enable reads afresh.
  void ReadEnableSettings();
  // The sender's FAT32 bitmap counts from FAT entry 0: moved down to the cluster area's.
  void ShiftFat32Bitmap(VolBox &v);
  // The receiving disk's sector size, asked of the disk the first time; 0 when it cannot be had.
  uint32_t SectorSizeOf(FilterExtension &ext);

  // --- overlay (overlay.cpp); the engine lock is held ---
  int GetUseableIndex() const;
  int FindVolBoxByDisk(int disk);
  // The several-volume tables: the first free one (its entry 0 names no disk), and the one of
  // a disk; -1 when there is none.
  int GetUseableMultIndex() const;
  int FindMultDiskTable(int disk);
  // The fixed buffers of the read, write and flush paths of an entry; false (and a log line)
  // when one cannot be had. Entries of the several-volume tables take them when they are put
  // to use, the two single entries at load.
  bool AllocEntryBuffers(VolBox &v, bool windows = true);
  bool IsDiskProtected(int disk) const;
  // Whether a single entry or a table protects, leaving out `except` (and the table whose space
  // it belongs to); null leaves out nothing.
  bool AnyProtectionActive(const VolBox *except) const;
  void ClearVolBox(VolBox &v);
  // keep_memory: the all-memory data and index memory stay for the next enable.
  void ReleaseVolumeIndex(VolBox &v, bool keep_memory = false);
  // Whether an all-memory entry whose protection ends keeps its memory for the next enable.
  bool KeepsMemoryAtEnd(const VolBox &v, uint8_t free_flag) const;
  // Ends the protection of an entry whose overlay the background flush has emptied: the write
  // window, the private sector copies and the pre-data copy to the disk, then the entry reset.
  // false (protection kept, the error set) when a write-back failed.
  bool EndProtection(VolBox &v, uint8_t free_flag);
  bool AllocIndexMemory(VolBox &v, uint64_t bytes);
  bool SizeIndex(VolBox &v);
  uint32_t GetCluIndexMem(VolBox &v, uint64_t cluster);
  bool SetCluIndexMem(VolBox &v, uint64_t cluster, uint32_t value);
  uint32_t GetCluIndexFile(VolBox &v, uint64_t cluster, bool write_back);
  bool SetCluIndexFile(VolBox &v, uint64_t cluster, uint32_t value, bool write_out);
  uint32_t GetCluIndex(VolBox &v, uint64_t cluster, bool write_back);
  bool WriteIndexPage(VolBox &v);
  bool CopyPreDataToOverlay(VolBox &v);
  bool ClearFileIndex(VolBox &v);
  // Overlay positions, in memory or in the store by the mode.
  bool StoreRead(VolBox &v, uint64_t position, uint32_t count, uint8_t *to);
  bool StoreWrite(VolBox &v, uint64_t position, uint32_t count, const uint8_t *from);
  // Store positions: the temporary file's sectors through the extent list and the windows.
  bool StoreReadSectors(VolBox &v, uint64_t position, uint32_t count, uint8_t *to);
  bool StoreWriteSectors(VolBox &v, uint64_t position, uint32_t count, const uint8_t *from);
  // Copies bytes at offset of an array of memory units in or out; false past its end.
  bool MemoryCopy(std::vector<PoolBlock> &units, uint64_t offset, uint64_t bytes, uint8_t *data,
                  bool write);
  bool AllocTempMemory(VolBox &v, uint64_t bytes);
  // units memory units of UnitBytes into `into`; nothing taken when one cannot be had.
  bool TakeUnits(uint64_t units, std::vector<PoolBlock> &into);
  // Whether a memory kind rule lets units be taken; count_managed: the managed units must be
  // there too (temporary memory; the index memory takes them on trust).
  bool KindAllows(uint32_t kind, uint64_t units, bool count_managed) const;
  // One extent piece of a store read or write through the windows.
  bool ReadThroughWindows(VolBox &v, uint64_t sector, uint32_t count, uint8_t *to);
  bool WriteThroughWindows(VolBox &v, uint64_t sector, uint32_t count, const uint8_t *from);
  // Writes the write window out; false (the windows kept as they were) when that failed.
  bool FlushWriteCache(VolBox &v);
  // Writes out every write window holding sectors of disk's bytes [offset, offset + length)
  // (length 0: any of the disk's; disk -1: every window), so that a read below the windows
  // finds the file as the overlay has it. false when one could not be written.
  bool WriteOutWindows(int disk, uint64_t offset, uint64_t length);
  bool IsRangePassThrough(VolBox &v, uint64_t first, uint32_t count, bool write);
  // 0 done, 2 pass down, else the failure status.
  NtStatus ReadHandler(VolBox &v, uint8_t *buffer, uint64_t first, uint32_t count);
  NtStatus WriteHandler(VolBox &v, const uint8_t *buffer, uint64_t first, uint32_t count);
  // Gives cluster c a slot holding data (S sectors); false when it cannot.
  NtStatus NewSlot(VolBox &v, uint64_t cluster, const uint8_t *data);
  // The slot number of an index value.
  uint64_t SlotOf(const VolBox &v, uint32_t value) const;
  bool SaveClustersBeforeDirectWrite(uint64_t first, uint32_t count, VolBox &v);
  bool WriteBackCluster(VolBox &v, uint64_t cluster, uint32_t value);
  bool WriteBackBootSectors(VolBox &v);
  bool WriteBackPreData(VolBox &v);
  // The all-memory overlay at FlushPercent (with NoForceShutdown 1) asks for the background
  // flush: raised before a write step of a used cluster.
  void RaiseFlushRequest(VolBox &v);
  // One pass of the background flush: every slot written back, newest first; false (the rest
  // kept for the next pass) when a slot could not be read or written back.
  bool BackgroundFlush(VolBox &v);
  // The worker's turn at the background flush, once its queue is empty.
  void ServeFlushRequest();
  // Sets the boot-used flag of the record in the temporary file's first sector, when that
  // sector holds a record in use; false when it could not be read or written.
  bool SetOverlayRecordFlag(VolBox &v, uint8_t value);
  // The complete flush of one volume; false when a write-back failed (protection goes on).
  bool CompleteFlush(VolBox &v);
  // Rebuilds the slot state of a hard-disk-mode overlay from its file index: FastFlushIndex,
  // dwUsedCluster and the free slots. The number of clusters held; nothing when an entry does
  // not name a slot of this overlay or two clusters name one slot.
  std::optional<uint32_t> RebuildUsedClusters(VolBox &v);

  // --- boot-time start (boot_start.cpp) ---
  // Lists the disk below a new filter device while the boot-time search looks, and registers
  // for disk arrivals.
  void WatchForProtectDisk(FilterExtension &ext);
  void DiskArrivalCallback(const DiskInterfaceChange &change);
  // The listed disk whose sector 49 names the configured protection; -1 none (ForeignStopFound
  // set when a disk says protection is stopped).
  int FindProtectDisk();
  NtStatus CreateAutoProtectThread();
  void AutoProtectLoop();
  // Ends the boot-time thread and the registrations (unload).
  void EndBootSearch();
  void Unregister(FilterExtension &ext);
  bool AutoStartProtect();
  enum class BootStart { Failed, Nothing, Protected };
  BootStart StartFromTemporaryFile(int disk, int &index);
  // The used-cluster bitmap of the entry's volume, read from its file system (or all used).
  bool BuildBootBitmap(VolBox &v, bool all_used);
  bool BuildFat32Bitmap(VolBox &v, bool all_used);
  // The tables of the extended partition chain of the disk into the entry's list.
  bool CollectEbrSectors(VolBox &v);
  // A file of the protected volume through the volume library, below the overlay: its size
  // (into null), or the bytes read into buffer. 0 when missing or unreadable.
  uint64_t VolumeFileRead(uint64_t volume_start, const char *path, uint8_t *buffer);

  // --- several volumes of one disk (multi_overlay.cpp, multi_control.cpp); engine lock held ---
  NtStatus EnableMulti(FilterExtension &ext, Irp &irp, uint32_t code);
  NtStatus FlushMulti(FilterExtension &ext, Irp &irp);
  // The table of disk while its volumes are protected, else -1.
  int FindActiveTable(int disk);
  // Overlay sectors the table's volumes have taken as slots, and the sectors its overlay holds
  // for slots (the memory's and the store's).
  uint64_t TableSlotSectors(const VolBox &space) const;
  uint64_t TableCapacitySectors(const VolBox &space) const;
  // A read or write of the table's disk: each run of sectors goes to the volume that holds it,
  // the runs between volumes to the private copies or the disk. A read into to, or a write of
  // from (to null). 0 done, 2 pass down, else kStatusUnsuccessful.
  NtStatus TableReadWrite(size_t table, uint8_t *to, const uint8_t *from, uint64_t first,
                          uint32_t count);
  // The table's volume that starts at start and may take internal requests; null when none.
  VolBox *FindTableVolume(size_t table, uint64_t start);
  // Ends the table's protection: every entry's index and memory given back, the entries free.
  void ReleaseTable(size_t table);
  // The worker's turn at the background flush of a table (instead of the single one).
  void ServeMultiFlushRequest();
  // Ends a table's protection once the background flush has emptied its overlay: the private
  // copies and pre-data copies written back, the table let go. false (protection goes on) when
  // a write-back failed.
  bool EndMultiProtection(size_t table);

  // --- settings (settings.cpp) ---
  uint32_t ReadParameter(std::string_view name, uint32_t fallback) const;
  bool ReadProtectorConfig();
  // The settings every enable and the boot-time start read again: the page file, NoForceShutdown
  // (and the worker's copy and the free flag from it), the fast flush index, the kinds of the
  // temporary and the index memory (kind_fallback when a value is missing) and the index size.
  void ReadProtectSettings(uint32_t kind_fallback);
  // Learns the page file's name from the registry (once, at load).
  void ReadPageFileName();
  bool IsPageFile(const plat::kernel::FileObject *file) const;
  // Remembers the request's file object when it is the page file's.
  void LearnPageFile(const Irp &irp);
  // A value of the Parameters key of exactly size bytes; nothing when absent or of another size.
  std::optional<std::vector<uint8_t>> ReadFixedParameter(std::string_view name, size_t size) const;
  // WinUpdateState and UpdateHold at load, from the record and the update window.
  void DecideUpdateWindow();

  // --- the record written below the overlay (config_hive.cpp) ---
  // The protected volumes of the protected disk: its single entry, or its table's volumes in
  // the table's order. The one of them that starts at volume_start (512-byte units), or null.
  std::vector<const VolBox *> ProtectedVolumes();
  const VolBox *ProtectedVolumeAt(uint64_t volume_start);
  // The volume library's sector transfer on a protected volume, below the overlay: sector and
  // count in 512-byte units from volume_start (the same units), which must be the start of a
  // protected volume; nothing outside that volume.
  bool LibTransfer(uint64_t volume_start, uint64_t sector, uint32_t count, uint8_t *data,
                   bool write);
  // The start in 512-byte units of the first protected volume that holds the registry's hive
  // files.
  bool GetSystemDriverStartSector(uint64_t &start);
  // Sets ProtectorConfig in the SYSTEM hive files of every control set the live registry has
  // and rewrites the record file; false when the volume is not found or an edit failed.
  bool ChangeConfigReg(std::span<const uint8_t, 512> record);
  // A write-protection product serves the SYSTEM hive from a copy of its own.
  bool IsRegistryRedirected() const;

  void Log(const char *format, ...) const;

  DriverObject &object_;
  std::string service_key_; // the service's key under HKLM
  std::recursive_mutex engine_;
  ControlDevice control_;
  WorkQueue queue_;
  std::atomic<bool> unloaded_{false};

  std::vector<std::unique_ptr<VolBox>> pVolBox; // 2 entries
  // Volumes of one disk protected together: one table of kMultiVolumes entries per disk.
  std::array<std::vector<std::unique_ptr<VolBox>>, kMultiDisks> pMVolBox;
  PoolBlock FlushBuf, ReadWriteBuf, CipherBuf, FullPageFileName;
  // The page file of the system (the first entry of its paging-file list): FullPageFileName
  // with its drive letter, one byte per character, zero-filled; PageFileName its path without
  // the drive, for comparing with the names of file objects.
  std::u16string PageFileName;
  bool PageFileKnown = false;
  // The page file's file object, learnt from the first request issued through it; compared
  // only, never followed.
  std::atomic<const plat::kernel::FileObject *> PageFileObject{nullptr};

  std::atomic<bool> DebugPrintOn{false};
  std::array<uint8_t, 512> g_ProtectorConfig{};
  std::atomic<uint8_t> ProtectorMode{0};
  std::atomic<uint8_t> WinUpdateState{0}, UpdateHold{0};
  std::atomic<uint32_t> g_dwProtectPageFile{0};
  uint32_t g_dwNoForceShutdown = 0;
  std::atomic<uint8_t> g_bFreeMemAtOFF{1};
  bool g_UseFastFlushIndex = true;
  std::atomic<uint32_t> VolumeCount{0};
  // The several-volume tables are in use (set by their enable, reset by the next single one).
  std::atomic<bool> MultiDriveMode{false};
  std::atomic<bool> ProtectOn{false}, RedirectOn{false}, ProtectorOwned{false}, EptProtectOn{false},
      EnableBusy{false}, InternalIoDone{false};
  // The background flush is wanted: nothing new is redirected until the worker has emptied the
  // overlay.
  std::atomic<bool> FlushRequested{false};
  std::atomic<uint8_t> EwfError{0};
  std::atomic<int> CurIndex{-1};
  std::atomic<int> g_ProtectDisk{-1};
  std::atomic<uint32_t> FlushPercent{98};
  std::atomic<uint32_t> UserValue{0};
  uint32_t FlushFreqClusters = 1;
  uint64_t SystemVolumeStart = 0; // found at the first record change, in 512-byte units
  // The index sector held in ReadWriteBuf (hard-disk mode), and whether it changed since it was
  // read or written.
  uint32_t IndexPageNo = kNoValue;
  bool IndexPageDirty = false;
  uint32_t TempMemType = 1, IndexMemType = 1, IndexMemorySize = 0;
  uint64_t UnitBytes = 8u << 20;
  Cipher cipher_;
  // The worker's copy of NoForceShutdown: how it ends once the background flush emptied the
  // overlay (1 goes on protecting, 0 ends protection).
  std::atomic<uint8_t> NoForceShutdownCopy{1};

  // The boot-time search and start. LowerDisks holds disk numbers, each once: the model builds
  // a disk's stack again whenever a filter loads.
  std::mutex lower_mutex_;
  std::array<int, kLowerDiskSlots> LowerDisks{};
  std::array<bool, kLowerDiskSlots> LowerDiskRemovable{};
  uint32_t LowerDiskCount = 0;
  std::atomic<int> ProtectDiskPosition{-1};
  uint32_t ConfigDiskId = 0;
  std::atomic<bool> ForeignStopFound{false};
  std::recursive_mutex search_;
  // The disk was found and its start has not run yet: the worker leaves queued requests for the
  // start, which serves them once the volume is protected (or not).
  std::atomic<bool> BootStartPending{false};
  std::atomic<bool> AutoProtectStop{false};
  Event AutoProtectEvent{Event::Kind::Synchronization};
  // The disk's bytes per sector as the boot-time start found it; only 512 is served at boot.
  std::atomic<uint32_t> BootBytesPerSector{0};
  std::mutex notifications_mutex_;
  std::vector<NotificationHandle> notifications_;
  SystemThread auto_thread_;
};

// The extension of a filter device; null for the control device.
inline FilterExtension *ExtensionOf(DeviceObject &device) {
  return filter_extension<FilterExtension>(device);
}

// The dispatch table, add-device and unload routines that DriverEntry binds to a loaded state.
const DriverBinding<Driver> &DriverRoutines();

} // namespace volguard
