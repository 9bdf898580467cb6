// Tests of the volume library adapter: 512-byte units, allocation, progress, traces, byte-range
// transfers, and routing through an installed asynchronous writer.
#include "duplora/diskmodel/volume_adapter.h"

#include <cstring>

#include <gtest/gtest.h>

#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/logic_records.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/write_io.h"

namespace {

using coretest::MachineScope;
using coretest::TestDisk;

// One call of the sector transfer hook. Offset and size are in bytes counted from the start of the
// disk, not in sectors.
struct Transfer {
  bool write;
  uint64_t offset, bytes;
};

// Gives the tests two 16 MiB disks, disk 0 with 512-byte sectors and disk 1 with 4096-byte
// sectors, opens both and installs the main volume library context.
class VolumeAdapterTest : public ::testing::Test {
protected:
  void SetUp() override {
    TestDisk small;
    small.bytes = 16 << 20;
    // The fault covers sector 9 of disk 0 only. Tests reach it as volume start 8 plus sector 1, or
    // as a byte range that spans bytes 4608 to 5119.
    small.faults = {{plat::Fault::Op::Read, 9, 9, 23}};
    TestDisk big;
    big.sectorSize = 4096;
    big.bytes = 16 << 20;
    machine_.emplace(std::string("volume_adapter_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     std::vector<TestDisk>{small, big});
    disk0_ = OpenPhysicalDrive(0);
    disk1_ = OpenPhysicalDrive(1);
    ASSERT_NE(disk0_, nullptr);
    ASSERT_NE(disk1_, nullptr);
    InstallMainVolumeLibContext();
  }
  // Undoes SetUp in reverse: the library loses its context first, then the handles close while the
  // machine that holds their disks still exists.
  void TearDown() override {
    volumelib_install(nullptr);
    ClosePhysicalDrive(disk0_);
    ClosePhysicalDrive(disk1_);
    machine_.reset();
  }
  // Logs transfers from this call on. Returning 0 lets the transfer go ahead, so tests can check
  // both the data and the way it was split.
  void Record() {
    SetSectorTransferHook([this](bool write, const void *, uint64_t offset, uint64_t bytes) {
      transfers_.push_back({write, offset, bytes});
      return 0u;
    });
  }

  std::optional<MachineScope> machine_;
  DiskHandle disk0_ = nullptr, disk1_ = nullptr;
  std::vector<Transfer> transfers_;
};

TEST_F(VolumeAdapterTest, SectorsAre512BytesOnAny4KDisk) {
  std::vector<uint8_t> pattern(8 * 512);
  // 512 % 251 is 10, so neighbouring sectors begin with different values and a read shifted by a
  // sector would not match.
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<uint8_t>(i % 251);
  // Start 2048 plus sector 16 is unit 2064, byte 1056768. Counted in the disk's own 4096-byte
  // sectors, the same numbers would land at byte 8454144, still inside the image, so only the
  // contents and offset reveal a unit mix-up.
  machine_->PutImageBytes(1, (2048 + 16) * 512, pattern);
  Record();
  std::vector<uint8_t> buffer(pattern.size());
  // Through the library's own dispatch, as its code calls it.
  EXPECT_EQ(::LibReadSectors(disk1_, 2048, 16, 8, buffer.data()), 1);
  EXPECT_EQ(buffer, pattern);
  ASSERT_EQ(transfers_.size(), 1u);
  EXPECT_EQ(transfers_[0].offset, (2048u + 16u) * 512u);
  EXPECT_EQ(transfers_[0].bytes, 8u * 512u);

  std::vector<uint8_t> data(8 * 512, 0xC3);
  EXPECT_EQ(::LibWriteSectors(disk1_, 2048, 24, 8, data.data()), 1);
  EXPECT_EQ(machine_->ImageBytes(1, (2048 + 24) * 512, data.size()), data);
  EXPECT_EQ(::GetSectorSizeOfHandle(disk1_), 4096u);
}

TEST_F(VolumeAdapterTest, FailedReadCarriesTheIgnoreChoiceIntoTheLibrary) {
  plat::set_handler([](const plat::Question &) { return std::optional(plat::Answer::Yes); });
  std::vector<uint8_t> buffer(512, 0xEE);
  EXPECT_EQ(::LibReadSectors(disk0_, 8, 1, 1, buffer.data()), 0);
  // The 0xEE fill shows that the failed read zeroed the buffer rather than leaving it alone.
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(volumelib_context()->g_IgnoreIoErrors, 1);
}

TEST_F(VolumeAdapterTest, AllocationHasAZeroTailAndRefusesNegativeSizes) {
  auto *block = static_cast<uint8_t *>(::ntfs_malloc(0));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 4096; ++i)
    ASSERT_EQ(block[i], 0) << i;
  ::ntfs_free(block);
  block = static_cast<uint8_t *>(::ntfs_malloc(100));
  ASSERT_NE(block, nullptr);
  // The zero tail is 4096 bytes behind the requested size, so for 100 bytes its last byte is at
  // index 4195.
  EXPECT_EQ(block[100 + 4095], 0);
  ::ntfs_free(block);
  ::ntfs_free(nullptr);
  EXPECT_TRUE(plat::recorded().empty());
  // The library refuses negative sizes itself; the host's own refusal shows a box.
  EXPECT_EQ(::ntfs_malloc(-1), nullptr);
  EXPECT_TRUE(plat::recorded().empty());
  EXPECT_EQ(mainhost::ntfs_malloc(-1), nullptr);
  ASSERT_EQ(plat::recorded().size(), 1u);
  EXPECT_EQ(plat::recorded()[0].question.text, "ntfs_malloc error < 0");
  EXPECT_EQ(::ntfs_now(), 0u);
}

TEST_F(VolumeAdapterTest, ProgressAnswersTheAbortCheck) {
  struct Sink : CopyProgressSink {
    // Starts at -1, a value no real percentage takes, so a report that never arrives is
    // noticeable.
    int percent = -1;
    void SetCopyPercent(int p) override { percent = p; }
  } sink;
  EXPECT_EQ(::LibReportProgress(5, 10), 1); // no window open
  SetCopyProgressSink(&sink);
  EXPECT_EQ(::LibReportProgress(5, 10), 1);
  EXPECT_EQ(sink.percent, 50);
  g_CopyCancelledByUser = 1;
  EXPECT_EQ(::LibReportProgress(6, 10), 0);
  // The sink is a local object, so it must be unregistered before the test returns.
  SetCopyProgressSink(nullptr);
}

TEST_F(VolumeAdapterTest, RegistryTraceIsLogged) {
  ::LibRegTrace("opened SYSTEM");
  EXPECT_EQ(machine_->CountLog(" i]\tRegN: opened SYSTEM"), 1);
}

TEST_F(VolumeAdapterTest, ByteRangesMoveIn4MiBSteps) {
  std::vector<uint8_t> data(10 << 20);
  // The value changes every 4 KiB and repeats every 1 MiB, so a step displaced by whole MiB could
  // go unnoticed in the contents; the recorded offsets below settle that.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i >> 12);
  Record();
  ASSERT_EQ(WriteDiskBytes(disk0_, 1 << 20, static_cast<uint32_t>(data.size()), data.data()), 1);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(ReadDiskBytes(disk0_, 1 << 20, static_cast<uint32_t>(back.size()), back.data()), 1);
  EXPECT_EQ(back, data);
  ASSERT_EQ(transfers_.size(), 6u);
  const uint64_t mib = 1 << 20;
  // 10 MiB from offset 1 MiB splits into 4, 4 and 2 MiB. The three writes come first and the reads
  // repeat the same steps, hence i % 3.
  uint64_t expected[3][2] = {{mib, 4 * mib}, {5 * mib, 4 * mib}, {9 * mib, 2 * mib}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(transfers_[i].write, i < 3);
    EXPECT_EQ(transfers_[i].offset, expected[i % 3][0]);
    EXPECT_EQ(transfers_[i].bytes, expected[i % 3][1]);
  }
}

TEST_F(VolumeAdapterTest, FailedByteReadLeavesTheCallersBuffer) {
  std::vector<uint8_t> buffer(4096, 0x11);
  EXPECT_EQ(ReadDiskBytes(disk0_, 0, 8192, std::vector<uint8_t>(8192).data()), 0); // LBA 9 fails
  // Starts at sector 8, which is readable, yet the failure at sector 9 must leave the whole buffer
  // untouched.
  EXPECT_EQ(ReadDiskBytes(disk0_, 8 * 512, 4096, buffer.data()), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0x11));
  EXPECT_TRUE(plat::recorded().empty()); // no question, no retry
}

TEST_F(VolumeAdapterTest, InstalledWriterQueuesItsVolumeAndPassesOthers) {
  CWriteIO writer(disk0_, 4096, 64 * 1024);
  ASSERT_GT(writer.GetBufferCount(), 0);
  g_ActiveWriteIO = &writer;
  std::vector<uint8_t> data(16 * 512, 0x9D);
  // Its own volume: queued, not yet on disk (the thread has not started).
  EXPECT_EQ(::LibWriteSectors(disk0_, 4096, 10, 16, data.data()), 1);
  EXPECT_EQ(writer.QueuedCount(), 1u);
  EXPECT_NE(machine_->ImageBytes(0, (4096 + 10) * 512, data.size()), data);
  // Another volume: written at once.
  EXPECT_EQ(::LibWriteSectors(disk0_, 8192, 0, 16, data.data()), 1);
  // The disk is the same as the writer's and only the volume start differs, so the start also
  // decides whether a write is queued.
  EXPECT_EQ(machine_->ImageBytes(0, 8192 * 512, data.size()), data);
  EXPECT_EQ(writer.QueuedCount(), 1u);
  // A read of its volume waits for the queue.
  ASSERT_EQ(writer.StartThread(), 1);
  std::vector<uint8_t> back(data.size());
  EXPECT_EQ(::LibReadSectors(disk0_, 4096, 10, 16, back.data()), 1);
  EXPECT_EQ(back, data);
  // The global points at a local writer, so it is cleared before the writer is finished and
  // destroyed.
  g_ActiveWriteIO = nullptr;
  writer.SetFinish();
  writer.WaitThread();
  EXPECT_EQ(writer.WrittenCount(), 1u);
}

TEST_F(VolumeAdapterTest, GeometryFromTheDiskTable) {
  g_LogicDiskTable[1].TracksPerCylinder = 255;
  g_LogicDiskTable[1].SectorsPerTrack = 63;
  g_LogicDiskTable[1].Cylinders = 12;
  g_LogicDiskTable[1].BytesPerSector = 4096;
  uint32_t h = 0, s = 0, c = 0, b = 0;
  // With a null handle the answer comes from the table alone: drive number 0x81 selects entry 1.
  EXPECT_EQ(GetDiskGeometryFromTable(nullptr, &h, &s, &c, &b, 0x81), 1);
  EXPECT_EQ(h, 255u);
  EXPECT_EQ(s, 63u);
  EXPECT_EQ(c, 12u);
  EXPECT_EQ(b, 4096u);
  // The table is global, so the entry is zeroed to keep these values from later tests in the same
  // process.
  std::memset(&g_LogicDiskTable[1], 0, sizeof(LogicDISK));
}

int g_pumps = 0;

TEST_F(VolumeAdapterTest, PumpKeepsTheValueAndDispatchesThroughTheHook) {
  int value = 7;
  EXPECT_EQ(PumpMessages(&value), 0);
  EXPECT_EQ(g_PumpedValue, 7);
  SetMessagePump([] { ++g_pumps; });
  value = 9;
  EXPECT_EQ(PumpMessages(&value), 0);
  // A null value leaves g_PumpedValue at 9 but still runs the hook, which is why two pumps are
  // counted.
  EXPECT_EQ(PumpMessages(nullptr), 0);
  EXPECT_EQ(g_PumpedValue, 9);
  EXPECT_EQ(g_pumps, 2);
  SetMessagePump(nullptr);
}

} // namespace
