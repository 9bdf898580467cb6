// CWriteIO: the asynchronous writer of a copy. A ring of up to 8 buffers, each slot under its own
// lock, filled by the copy worker and written in ring order to the target partition by one
// writer thread, so the source is read while the target is written.
//
// Positions and counts in the ring are 512-byte sectors relative to the target partition's
// start (the base sector, also in 512-byte sectors, as the volume library counts). The writer
// thread writes in the same unit, so disks with 4096-byte sectors are addressed correctly.
//
// Threads: one producer (the copy worker, which also calls QueueWrite, ReadData and
// WaitAllWritten) and the writer thread. Owner's end: SetFinish, WaitThread, delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "duplora/diskmodel/sector_io.h"

class CWriteIO {
public:
  static constexpr int kMaxBuffers = 8;

  // Allocates up to 8 zero-filled buffers of bufferBytes (stopping at the first that fails) and
  // reads the target's sector size (512 when its geometry cannot be had). With no buffer (or a
  // buffer smaller than one sector) the writer is unusable: GetBufferCount() is 0.
  CWriteIO(DiskHandle disk, uint64_t baseSector, uint32_t bufferBytes);
  // Ends a thread still running (finishing its writes), frees the buffers, and logs
  // "CWriteIO: count error(...)" when fewer slots were written than queued.
  ~CWriteIO();
  CWriteIO(const CWriteIO &) = delete;
  CWriteIO &operator=(const CWriteIO &) = delete;

  // Starts the writer thread; 1 when started (also when it already runs), 0 otherwise.
  int StartThread();
  // Waits for the writer thread to end (nothing when it never started); 1.
  int WaitThread();
  // No more data will come: the thread writes what is queued and ends.
  void SetFinish() { finish_.store(1); }

  // Producer protocol: 1 when the next slot in ring order is empty, keeping its lock; the
  // caller fills SlotBuffer() (at most GetBufferBytes()), calls SetSlot and then ReleaseSlot.
  // A slot released with count 0 stays empty and stays the next slot to fill.
  int LockNextSlot();
  uint8_t *SlotBuffer();
  void SetSlot(uint64_t position, uint32_t count);
  void ReleaseSlot();

  // The volume library's write: for the writer's own disk and volume start the data goes into
  // the ring (waiting in short real-time polls for free slots) and 1 is answered once all is
  // queued; otherwise it is written directly with the checked write, after the queued writes when
  // it covers sectors of the writer's disk that a queued write covers. Write failures of the ring
  // show only in IsError(), which the owner reads after the writer drained.
  int QueueWrite(DiskHandle disk, uint64_t volumeStart, uint64_t sector, uint32_t count,
                 const void *data);
  // The volume library's read: of the writer's volume, or of sectors of its disk that a queued
  // write covers, it first waits until every queued write is written; then the checked read.
  int ReadData(DiskHandle disk, uint64_t volumeStart, uint64_t sector, uint32_t count,
               void *buffer);
  // 1 when disk and volumeStart are the writer's target.
  int IsTarget(DiskHandle disk, uint64_t volumeStart) const;
  // Returns when every slot released so far has been written (at once when the thread never
  // started).
  void WaitAllWritten();

  // The writer thread's steps: write the next slot when it is full (1 when one was written),
  // and write every full slot left (1 when every write succeeded).
  int WriteData();
  int WriteAllData();

  int GetBufferCount() const { return count_; }
  uint64_t GetBufferBytes() const { return bufferBytes_; }
  uint16_t GetSectorSize() const { return sectorSize_; }
  // 1 once a write of the writer thread failed, or the flush of the target after the last one.
  int IsError() const { return error_.load() != 0 ? 1 : 0; }
  uint64_t QueuedCount() const { return queued_.load(); }
  uint64_t WrittenCount() const { return written_.load(); }

private:
  struct Slot {
    uint64_t position = 0; // sector within the partition
    uint32_t count = 0;    // sectors; 0 = empty
    std::mutex lock;
  };

  void ThreadMain();
  // Whether a full slot covers any of the 512-byte units [first, first + count) of the disk.
  bool OverlapsQueued(uint64_t first, uint64_t count);
  // Writes a full slot (its lock held) and empties it; false when the write failed.
  bool WriteSlot(int index, const char *failureText);

  std::thread thread_;
  DiskHandle disk_;
  uint64_t baseSector_;
  uint64_t bufferBytes_;
  uint8_t *buffers_[kMaxBuffers] = {};
  Slot slots_[kMaxBuffers];
  uint32_t producer_ = 0;             // producer's thread only
  std::atomic<uint32_t> consumer_{0}; // written by the writer thread, read by WaitAllWritten
  int count_ = 0;
  std::atomic<uint32_t> error_{0};
  std::atomic<uint32_t> finish_{0};
  uint16_t sectorSize_ = 512;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> written_{0};
};

// The writer the copy engine installed while a copy through it runs; null otherwise. The owner
// clears it before deleting the writer.
extern std::atomic<CWriteIO *> g_ActiveWriteIO;
