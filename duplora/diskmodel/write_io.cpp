// CWriteIO: the asynchronous writer of a copy.
#include "duplora/diskmodel/write_io.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "duplora/base/log.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "platform/storage.h"

std::atomic<CWriteIO *> g_ActiveWriteIO{nullptr};

namespace {
constexpr uint32_t kRingSectorBytes = 512;

// Waiting for the other side of the ring is no work of the machine: the pause is real time, so
// a machine whose waits are scaled away neither spins nor sees its clock run ahead of the copy.
void PollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
} // namespace

CWriteIO::CWriteIO(DiskHandle disk, uint64_t baseSector, uint32_t bufferBytes)
    : disk_(disk), baseSector_(baseSector), bufferBytes_(bufferBytes) {
  // A buffer must hold at least one sector, or a queued write could never make progress.
  if (bufferBytes >= kRingSectorBytes) {
    for (int i = 0; i < kMaxBuffers; ++i) {
      buffers_[i] = static_cast<uint8_t *>(std::calloc(1, bufferBytes));
      if (buffers_[i] == nullptr)
        break;
      count_ = i + 1;
    }
  }
  uint32_t size = 0;
  if (disk != nullptr && GetDiskGeometry(disk, nullptr, nullptr, nullptr, &size, nullptr) &&
      size != 0 && size <= 0xFFFF)
    sectorSize_ = static_cast<uint16_t>(size);
}

CWriteIO::~CWriteIO() {
  if (thread_.joinable()) {
    SetFinish();
    thread_.join();
  }
  for (uint8_t *buffer : buffers_)
    std::free(buffer);
  if (queued_.load() != written_.load())
    WriteLog(4, "CWriteIO: count error(%llu, %llu)",
             static_cast<unsigned long long>(queued_.load()),
             static_cast<unsigned long long>(written_.load()));
}

int CWriteIO::StartThread() {
  if (thread_.joinable())
    return 1;
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (...) {
    return 0;
  }
  return 1;
}

int CWriteIO::WaitThread() {
  if (thread_.joinable())
    thread_.join();
  return 1;
}

void CWriteIO::ThreadMain() {
  if (count_ == 0)
    return;
  while (finish_.load() == 0)
    if (!WriteData())
      PollPause();
  WriteAllData();
  // Data the system still caches may fail only when it is flushed: that is a write error too.
  if (written_.load() != 0 && disk_ != nullptr && !disk_->flush().ok()) {
    WriteLog(4, "CWriteIO: flush of the target failed.");
    error_.store(1);
  }
}

int CWriteIO::LockNextSlot() {
  if (count_ == 0)
    return 0;
  producer_ %= static_cast<uint32_t>(count_);
  Slot &slot = slots_[producer_];
  slot.lock.lock();
  if (slot.count == 0)
    return 1;
  slot.lock.unlock();
  return 0;
}

uint8_t *CWriteIO::SlotBuffer() { return count_ == 0 ? nullptr : buffers_[producer_]; }

void CWriteIO::SetSlot(uint64_t position, uint32_t count) {
  slots_[producer_].position = position;
  slots_[producer_].count = count;
}

void CWriteIO::ReleaseSlot() {
  uint32_t index = producer_;
  if (slots_[index].count == 0) {
    // Nothing was put in: the slot stays the next one, so the writer never waits on a gap.
    slots_[index].lock.unlock();
    return;
  }
  ++producer_;
  slots_[index].lock.unlock();
  queued_.fetch_add(1);
  std::this_thread::yield();
}

int CWriteIO::IsTarget(DiskHandle disk, uint64_t volumeStart) const {
  return disk == disk_ && volumeStart == baseSector_ ? 1 : 0;
}

int CWriteIO::QueueWrite(DiskHandle disk, uint64_t volumeStart, uint64_t sector, uint32_t count,
                         const void *data) {
  if (!IsTarget(disk, volumeStart) || count_ == 0) {
    // A direct write to the writer's disk must not be overtaken by an older queued write of the
    // same sectors.
    if (disk == disk_ && OverlapsQueued(volumeStart + sector, count))
      WaitAllWritten();
    return CheckedWriteUnits(disk, volumeStart + sector, count, data);
  }
  const uint8_t *source = static_cast<const uint8_t *>(data);
  const uint64_t slotSectors = bufferBytes_ / kRingSectorBytes;
  uint64_t done = 0;
  while (done < count) {
    while (!LockNextSlot())
      PollPause();
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(slotSectors, count - done));
    std::memcpy(SlotBuffer(), source + done * kRingSectorBytes,
                static_cast<size_t>(n) * kRingSectorBytes);
    SetSlot(sector + done, n);
    ReleaseSlot();
    done += n;
  }
  return 1;
}

int CWriteIO::ReadData(DiskHandle disk, uint64_t volumeStart, uint64_t sector, uint32_t count,
                       void *buffer) {
  // A read of the writer's volume, or of sectors of its disk that queued writes cover, sees
  // what was queued before it.
  if (IsTarget(disk, volumeStart) || (disk == disk_ && OverlapsQueued(volumeStart + sector, count)))
    WaitAllWritten();
  return CheckedReadUnits(disk, volumeStart + sector, count, buffer);
}

bool CWriteIO::OverlapsQueued(uint64_t first, uint64_t count) {
  for (int i = 0; i < count_; ++i) {
    std::lock_guard<std::mutex> lock(slots_[i].lock);
    const uint64_t start = baseSector_ + slots_[i].position;
    if (slots_[i].count != 0 && start < first + count && first < start + slots_[i].count)
      return true;
  }
  return false;
}

void CWriteIO::WaitAllWritten() {
  // Without its thread nothing drains: waiting would never end.
  if (count_ == 0 || !thread_.joinable())
    return;
  while (!LockNextSlot())
    PollPause();
  // The producer's next slot is empty and locked; the writer writes in ring order, so once it
  // points at this slot every earlier slot is written.
  while (consumer_.load() % static_cast<uint32_t>(count_) != producer_)
    PollPause();
  slots_[producer_].lock.unlock();
}

bool CWriteIO::WriteSlot(int index, const char *failureText) {
  Slot &slot = slots_[index];
  written_.fetch_add(1);
  const uint64_t where = baseSector_ + slot.position;
  bool ok = CheckedWriteUnits(disk_, where, slot.count, buffers_[index]) != 0;
  // A target written through the system's cache goes on to the medium while the next slots are
  // read; the flush after the last slot still decides (and reports) whether all of it arrived.
  if (ok && disk_ != nullptr)
    (void)disk_->start_writeback(where * kRingSectorBytes,
                                 static_cast<uint64_t>(slot.count) * kRingSectorBytes);
  if (!ok) {
    WriteLog(4, failureText, static_cast<unsigned long long>(where),
             static_cast<unsigned long>(slot.count), index);
    error_.store(1);
  }
  slot.count = 0;
  return ok;
}

int CWriteIO::WriteData() {
  // The next index is stored before the slot's lock is waited for, so WaitAllWritten (which
  // holds the producer's slot) sees the writer has reached it.
  uint32_t index = consumer_.load() % static_cast<uint32_t>(count_);
  consumer_.store(index);
  Slot &slot = slots_[index];
  std::lock_guard<std::mutex> lock(slot.lock);
  if (slot.count == 0)
    return 0;
  WriteSlot(static_cast<int>(index), "CWriteIO::WriteData error: ofs = %llu, size = %lu, (%d)\n");
  consumer_.store(index + 1);
  return 1;
}

int CWriteIO::WriteAllData() {
  int result = 1;
  for (int i = 0; i < count_; ++i) {
    uint32_t index = consumer_.load() % static_cast<uint32_t>(count_);
    consumer_.store(index);
    {
      std::lock_guard<std::mutex> lock(slots_[index].lock);
      if (slots_[index].count != 0 &&
          !WriteSlot(static_cast<int>(index),
                     "CWriteIO::WriteAllData error: ofs = %llu, size = %lu, (%d)\n"))
        result = 0;
    }
    consumer_.store(index + 1);
  }
  return result;
}
