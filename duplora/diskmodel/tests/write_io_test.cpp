// Tests of the asynchronous writer: slot splitting, reads after queued writes, bypass, failed
// last slots, draining on stop. Run also under ThreadSanitizer (see the folder's CMakeLists).
#include "duplora/diskmodel/write_io.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/clock.h"

namespace {

using coretest::MachineScope;
using coretest::TestDisk;

constexpr uint32_t k4MiB = 4u << 20;

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i)
    data[i] = static_cast<uint8_t>(seed + i / 512 * 3 + i);
  return data;
}

// Holds back every write of the hook until Release(); records the writes.
class WriteGate {
public:
  void Install() {
    SetSectorTransferHook([this](bool write, const void *, uint64_t offset, uint64_t bytes) {
      if (!write)
        return 0u;
      std::unique_lock<std::mutex> lock(mutex_);
      writes_.push_back({offset, bytes});
      cv_.wait(lock, [this] { return open_; });
      return 0u;
    });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::pair<uint64_t, uint64_t>> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> writes_;
};

class WriteIoTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestDisk disk;
    disk.bytes = 64 << 20;
    // Writes of 512-byte sectors 100000..100007 fail.
    disk.faults = {{plat::Fault::Op::Write, 100000, 100007, 29}};
    TestDisk big;
    big.bytes = 32 << 20;
    big.sectorSize = 4096;
    machine_.emplace(std::string("write_io_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     std::vector<TestDisk>{disk, big});
    disk_ = OpenPhysicalDrive(0);
    ASSERT_NE(disk_, nullptr);
    g_IgnoreIoErrors = 1; // no question from the writer thread
  }
  void TearDown() override {
    SetSectorTransferHook({});
    ClosePhysicalDrive(disk_);
    machine_.reset();
  }

  std::optional<MachineScope> machine_;
  DiskHandle disk_ = nullptr;
};

TEST_F(WriteIoTest, LargeWriteIsSplitIntoBufferSizedSlots) {
  WriteGate gate;
  gate.Install();
  const uint64_t base = 2048, sector = 100;
  std::vector<uint8_t> data = Pattern(20000 * 512, 1);
  {
    CWriteIO writer(disk_, base, k4MiB);
    ASSERT_EQ(writer.GetBufferCount(), 8);
    ASSERT_EQ(writer.StartThread(), 1);
    EXPECT_EQ(writer.QueueWrite(disk_, base, sector, 20000, data.data()), 1);
    EXPECT_EQ(writer.QueuedCount(), 3u);
    gate.Release();
    writer.SetFinish();
    writer.WaitThread();
    EXPECT_EQ(writer.WrittenCount(), 3u);
    EXPECT_EQ(writer.IsError(), 0);
  }
  auto writes = gate.Writes();
  ASSERT_EQ(writes.size(), 3u);
  const uint64_t counts[3] = {8192, 8192, 3616};
  const uint64_t positions[3] = {sector, sector + 8192, sector + 16384};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].first, (base + positions[i]) * 512) << i;
    EXPECT_EQ(writes[i].second, counts[i] * 512) << i;
  }
  EXPECT_EQ(machine_->ImageBytes(0, (base + sector) * 512, data.size()), data);
  EXPECT_EQ(machine_->CountLog("count error"), 0);
}

TEST_F(WriteIoTest, ReadOfTheTargetReturnsQueuedDataWhileTheWriterLags) {
  // Every write of the writer thread is slowed; the read must still see the queued data.
  SetSectorTransferHook([](bool write, const void *, uint64_t, uint64_t) {
    if (write)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0u;
  });
  const uint64_t base = 4096;
  CWriteIO writer(disk_, base, 64 * 1024);
  ASSERT_EQ(writer.StartThread(), 1);
  for (int round = 0; round < 5; ++round) {
    std::vector<uint8_t> data = Pattern(300 * 512, static_cast<uint8_t>(round));
    ASSERT_EQ(writer.QueueWrite(disk_, base, 1000, 300, data.data()), 1);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(writer.ReadData(disk_, base, 1000, 300, back.data()), 1);
    ASSERT_EQ(back, data) << round;
  }
  writer.SetFinish();
  writer.WaitThread();
  EXPECT_EQ(writer.QueuedCount(), writer.WrittenCount());
}

TEST_F(WriteIoTest, OtherDisksAndVolumesBypassTheRing) {
  DiskHandle other = OpenPhysicalDrive(1);
  ASSERT_NE(other, nullptr);
  CWriteIO writer(disk_, 2048, 64 * 1024); // thread never started: the ring is never written
  std::vector<uint8_t> data = Pattern(16 * 512, 9);
  EXPECT_EQ(writer.QueueWrite(disk_, 8192, 0, 16, data.data()), 1);
  EXPECT_EQ(writer.QueueWrite(other, 2048, 8, 16, data.data()), 1);
  EXPECT_EQ(writer.QueuedCount(), 0u);
  EXPECT_EQ(machine_->ImageBytes(0, 8192 * 512, data.size()), data);
  EXPECT_EQ(machine_->ImageBytes(1, (2048 + 8) * 512, data.size()), data);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(writer.ReadData(other, 2048, 8, 16, back.data()), 1);
  EXPECT_EQ(back, data);
  EXPECT_EQ(writer.QueueWrite(disk_, 2048, 0, 0, data.data()), 1); // nothing to queue
  EXPECT_EQ(writer.QueuedCount(), 0u);
  ClosePhysicalDrive(other);
}

TEST_F(WriteIoTest, FailedWriteInTheLastSlotsFailsTheRun) {
  WriteGate gate;
  gate.Install();
  const uint64_t base = 90000;
  CWriteIO writer(disk_, base, 64 * 1024); // 128 sectors per slot
  ASSERT_EQ(writer.StartThread(), 1);
  std::vector<uint8_t> data = Pattern(128 * 512, 4);
  // Slots at 90000+0, +128, ... ; the fifth (90000+9984+...) holds 100000.
  for (uint64_t pos : {0ull, 128ull, 256ull, 384ull, 10000ull - 16})
    ASSERT_EQ(writer.QueueWrite(disk_, base, pos, 128, data.data()), 1);
  writer.SetFinish();
  gate.Release();
  writer.WaitThread();
  EXPECT_EQ(writer.IsError(), 1);
  EXPECT_EQ(writer.WrittenCount(), 5u);
  EXPECT_EQ(machine_->CountLog("CWriteIO::WriteAllData error: ofs = 99984, size = 128, (4)"), 1);
  EXPECT_EQ(machine_->ImageBytes(0, (base + 384) * 512, data.size()), data);
}

TEST_F(WriteIoTest, StoppingDrainsEveryFullSlot) {
  WriteGate gate;
  gate.Install();
  const uint64_t base = 512;
  std::vector<std::vector<uint8_t>> chunks;
  {
    CWriteIO writer(disk_, base, 32 * 1024); // 64 sectors per slot, 8 slots
    ASSERT_EQ(writer.StartThread(), 1);
    for (int i = 0; i < 8; ++i) {
      chunks.push_back(Pattern(64 * 512, static_cast<uint8_t>(40 + i)));
      ASSERT_EQ(writer.QueueWrite(disk_, base, i * 64, 64, chunks.back().data()), 1);
    }
    writer.SetFinish();
    gate.Release();
    writer.WaitThread();
    EXPECT_EQ(writer.WrittenCount(), 8u);
    EXPECT_EQ(writer.IsError(), 0);
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(machine_->ImageBytes(0, (base + i * 64) * 512, 64 * 512), chunks[i]) << i;
  EXPECT_EQ(machine_->CountLog("count error"), 0);
}

TEST_F(WriteIoTest, ProducerSlotProtocolWithFullRing) {
  WriteGate gate;
  gate.Install();
  CWriteIO writer(disk_, 0, 4096);
  ASSERT_EQ(writer.GetBufferCount(), 8);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(writer.LockNextSlot(), 1) << i;
    std::memset(writer.SlotBuffer(), i + 1, 4096);
    writer.SetSlot(20000 + i * 8, 8);
    writer.ReleaseSlot();
  }
  EXPECT_EQ(writer.LockNextSlot(), 0); // every slot full
  // A slot released empty stays empty and is never written.
  ASSERT_EQ(writer.StartThread(), 1);
  gate.Release();
  writer.WaitAllWritten();
  EXPECT_EQ(writer.WrittenCount(), 8u);
  ASSERT_EQ(writer.LockNextSlot(), 1);
  writer.SetSlot(0, 0);
  writer.ReleaseSlot();
  writer.SetFinish();
  writer.WaitThread();
  EXPECT_EQ(writer.WrittenCount(), 8u);
  EXPECT_EQ(machine_->ImageBytes(0, (20000 + 7 * 8) * 512, 4096), std::vector<uint8_t>(4096, 8));
}

TEST_F(WriteIoTest, WriterOnA4KDiskAddresses512ByteUnits) {
  DiskHandle big = OpenPhysicalDrive(1);
  ASSERT_NE(big, nullptr);
  CWriteIO writer(big, 2048, 64 * 1024);
  EXPECT_EQ(writer.GetSectorSize(), 4096);
  ASSERT_EQ(writer.StartThread(), 1);
  std::vector<uint8_t> data = Pattern(16 * 512, 77);
  ASSERT_EQ(writer.QueueWrite(big, 2048, 8, 16, data.data()), 1);
  writer.SetFinish();
  writer.WaitThread();
  EXPECT_EQ(writer.IsError(), 0);
  EXPECT_EQ(machine_->ImageBytes(1, (2048 + 8) * 512, data.size()), data);
  ClosePhysicalDrive(big);
}

TEST_F(WriteIoTest, WriterWithoutBuffersWritesDirectly) {
  CWriteIO writer(disk_, 2048, 100);
  EXPECT_EQ(writer.GetBufferCount(), 0);
  std::vector<uint8_t> data = Pattern(512, 3);
  EXPECT_EQ(writer.QueueWrite(disk_, 2048, 1, 1, data.data()), 1);
  EXPECT_EQ(machine_->ImageBytes(0, 2049 * 512, 512), data);
  EXPECT_EQ(writer.StartThread(), 1);
  writer.WaitThread();
}

TEST_F(WriteIoTest, DirectWritesAndReadsOfTheSameDiskFollowTheQueuedWrites) {
  // Every write of the writer thread is slowed; a transfer of the same sectors through another
  // volume start must still come after the queued write.
  SetSectorTransferHook([](bool write, const void *, uint64_t, uint64_t) {
    if (write)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0u;
  });
  CWriteIO writer(disk_, 2048, 64 * 1024);
  ASSERT_EQ(writer.StartThread(), 1);
  std::vector<uint8_t> queued = Pattern(64 * 512, 1), direct = Pattern(64 * 512, 2);
  // Sectors 2148.. through the ring, then read and written as part of another volume (start 0).
  ASSERT_EQ(writer.QueueWrite(disk_, 2048, 100, 64, queued.data()), 1);
  std::vector<uint8_t> before(64 * 512);
  ASSERT_EQ(writer.ReadData(disk_, 0, 2148, 64, before.data()), 1);
  EXPECT_EQ(before, queued);
  ASSERT_EQ(writer.QueueWrite(disk_, 2048, 100, 64, queued.data()), 1);
  ASSERT_EQ(writer.QueueWrite(disk_, 0, 2148, 64, direct.data()), 1);
  writer.SetFinish();
  writer.WaitThread();
  EXPECT_EQ(writer.IsError(), 0);
  EXPECT_EQ(machine_->ImageBytes(0, 2148 * 512, direct.size()), direct);
}

TEST_F(WriteIoTest, CountMismatchIsLogged) {
  {
    CWriteIO writer(disk_, 0, 4096);
    ASSERT_EQ(writer.LockNextSlot(), 1);
    writer.SetSlot(0, 8); // queued, but no thread ever writes it
    writer.ReleaseSlot();
  }
  EXPECT_EQ(machine_->CountLog(" e]\tCWriteIO: count error(1, 0)"), 1);
}

TEST_F(WriteIoTest, EmptyReleaseKeepsTheSlotNextAndUncounted) {
  CWriteIO writer(disk_, 0, 4096);
  ASSERT_EQ(writer.StartThread(), 1);
  ASSERT_EQ(writer.LockNextSlot(), 1);
  writer.SetSlot(0, 0);
  writer.ReleaseSlot();
  EXPECT_EQ(writer.QueuedCount(), 0u);
  // The next slot is the same one: a queued write after it is written, and a drain ends.
  std::vector<uint8_t> data = Pattern(4096, 9);
  ASSERT_EQ(writer.QueueWrite(disk_, 0, 64, 8, data.data()), 1);
  writer.WaitAllWritten();
  EXPECT_EQ(writer.WrittenCount(), 1u);
  writer.SetFinish();
  writer.WaitThread();
  EXPECT_EQ(machine_->ImageBytes(0, 64 * 512, 4096), data);
  EXPECT_EQ(machine_->CountLog("count error"), 0);
}

// Waiting for data (the writer) and for free slots (the producer) is no machine time: on a
// machine whose waits are scaled away the clock must not run ahead of real time while the
// two sides poll each other.
TEST(WriteIoClock, PollingDoesNotAdvanceTheMachineClock) {
  TestDisk disk;
  disk.bytes = 16 << 20;
  MachineScope machine("write_io_clock", {disk}, 0.0);
  DiskHandle target = OpenPhysicalDrive(0);
  ASSERT_NE(target, nullptr);
  WriteGate gate;
  gate.Install();
  const auto realStart = std::chrono::steady_clock::now();
  const uint64_t machineStart = plat::tick_count_ms();
  {
    CWriteIO writer(target, 0, 4096);
    ASSERT_EQ(writer.StartThread(), 1);
    // The writer waits for data, then the producer for slots the held writes keep full.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::vector<uint8_t> data = Pattern(4096, 3);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      gate.Release();
    });
    for (uint64_t slot = 0; slot < 10; ++slot)
      ASSERT_EQ(writer.QueueWrite(target, 0, slot * 8, 8, data.data()), 1);
    release.join();
    writer.SetFinish();
    writer.WaitThread();
  }
  const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - realStart)
                          .count();
  const uint64_t machineMs = plat::tick_count_ms() - machineStart;
  SetSectorTransferHook({});
  ClosePhysicalDrive(target);
  EXPECT_LE(machineMs, static_cast<uint64_t>(realMs) + 50) << "real " << realMs << " ms";
}

} // namespace
