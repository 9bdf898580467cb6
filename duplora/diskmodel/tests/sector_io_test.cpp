// Tests of the checked sector I/O: retries, bounce buffer, the once-per-run question, one-shot
// transfers and geometry, on disks of a test machine with injected faults.
#include "duplora/diskmodel/sector_io.h"

#include <fcntl.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/tests/frozen_filter.h"
#include "outside/zelkdiskw/zelkdiskw.h"
#include "platform/registry.h"
#include "platform/storage.h"

namespace {

using coretest::MachineScope;
using coretest::TestDisk;

// Disk 0: 512-byte sectors, reads of LBA 100-103 fail with 23, writes of 200-201 with 19.
// Disk 1: 4096-byte sectors. Disk 2: its geometry request fails.
std::vector<TestDisk> Disks() {
  // The position in the returned list is the disk number. Fault ranges include both ends, so
  // sectors 99 and 104 of disk 0 read normally.
  TestDisk faulty;
  faulty.faults = {{plat::Fault::Op::Read, 100, 103, 23}, {plat::Fault::Op::Write, 200, 201, 19}};
  TestDisk big;
  big.sectorSize = 4096;
  big.bytes = 16 << 20;
  TestDisk noGeometry;
  noGeometry.geometryFails = true;
  return {faulty, big, noGeometry};
}

// Each test gets its own machine, named after the test, and an open handle on disk 0. Tests that
// expect questions install an answer first and then read asked_ or plat::recorded().
class SectorIoTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_.emplace(std::string("sector_io_") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     Disks());
    disk0_ = OpenPhysicalDrive(0);
    ASSERT_NE(disk0_, nullptr);
  }
  void TearDown() override {
    // The handle is closed while the machine it belongs to still exists; resetting the machine
    // first would reverse that order.
    ClosePhysicalDrive(disk0_);
    machine_.reset();
  }
  // Answers every question with `answer` and counts them.
  void AnswerWith(plat::Answer answer) {
    // The answer is captured by value because the handler runs long after this function has
    // returned. It also captures this, for the counter.
    plat::set_handler([this, answer](const plat::Question &) -> std::optional<plat::Answer> {
      asked_.fetch_add(1);
      return answer;
    });
  }

  std::optional<MachineScope> machine_;
  DiskHandle disk0_ = nullptr;
  // Atomic because a question can come from whichever worker thread hits the error.
  std::atomic<int> asked_{0};
};

TEST_F(SectorIoTest, FailedReadIsTriedSixTimes) {
  std::vector<uint8_t> buffer(4 * 512);
  // Sector 99 is readable, but the request also covers the faulty 100 to 102, so it fails as a
  // whole and the log names the requested range, not the bad sector.
  EXPECT_EQ(ReadPhysicalDriverSector(disk0_, 99, 4, buffer.data(), 512), 0);
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(machine_->CountLog(" e]\tReadPhysicalDriverSector : Sec(99), Len(4) read failed. "
                                 "(23) retry <" +
                                 std::to_string(i) + ">."),
              1)
        << i;
  EXPECT_EQ(machine_->CountLog("retry <7>"), 0);
  EXPECT_EQ(machine_->CountLog(
                "ReadPhysicalDriverSector : Sec(99), Len(4) read failed (23). retry over."),
            1);
  EXPECT_EQ(asked_.load(), 0);
}

TEST_F(SectorIoTest, RefusedBufferIsReadThroughABounceBuffer) {
  machine_->PutImageBytes(0, 10 * 512, std::vector<uint8_t>(512, 0x5A));
  int attempts = 0;
  // The hook is called for each transfer attempt: a nonzero result makes that attempt fail with
  // the code, 0 lets the real transfer go on. Here only the first attempt is refused.
  SetSectorTransferHook([&](bool, const void *, uint64_t, uint64_t) -> uint32_t {
    return ++attempts == 1 ? uint32_t{plat::kInvalidParameter} : 0u;
  });
  std::vector<uint8_t> buffer(512, 0);
  EXPECT_EQ(ReadPhysicalDriverSector(disk0_, 10, 1, buffer.data(), 512), 1);
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x5A));
  // An invalid-parameter error is taken as a complaint about the buffer, so the second attempt
  // uses another one. It does not count as a retry, which is why no retry line is expected below.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(machine_->CountLog(" w]\tReadPhysicalDriverSector : Heap mode."), 1);
  EXPECT_EQ(machine_->CountLog("retry"), 0);
}

TEST_F(SectorIoTest, WriteRetryLinesNameAccessDenied) {
  struct Case {
    uint32_t code;
    std::string line;
  } cases[] = {
      {plat::kAccessDenied, "WritePhysicalDriverSector : Sec(5), Len(1) write access denied. "
                            "(5) in retry <"},
      {plat::kWriteFault, "WritePhysicalDriverSector : Sec(5), Len(1) write failed. (29) in "
                          "retry <"},
  };
  std::vector<uint8_t> data(512, 1);
  for (const Case &c : cases) {
    // Every attempt fails in the hook with the same code, so the retries run out and nothing
    // reaches the image.
    SetSectorTransferHook([&](bool, const void *, uint64_t, uint64_t) { return c.code; });
    EXPECT_EQ(WritePhysicalDriverSector(disk0_, 5, 1, data.data(), 512), 0);
    for (int i = 1; i <= 6; ++i)
      EXPECT_EQ(machine_->CountLog(c.line + std::to_string(i) + ">."), 1) << c.code << " " << i;
    // Only the retry lines word access denied differently; the closing line is the same for both
    // codes.
    EXPECT_EQ(
        machine_->CountLog("Len(1) write failed (" + std::to_string(c.code) + "). retry over."), 1);
  }
}

TEST_F(SectorIoTest, WriteThroughBounceBufferOnRefusedBuffer) {
  std::vector<const void *> buffers;
  SetSectorTransferHook([&](bool, const void *buffer, uint64_t, uint64_t) -> uint32_t {
    // Recording the address of each attempt's buffer shows that the first used the caller's memory
    // and the second a different block, which must hold the same data for the image check to pass.
    buffers.push_back(buffer);
    return buffers.size() == 1 ? uint32_t{plat::kInvalidParameter} : 0u;
  });
  std::vector<uint8_t> data(512, 0x77);
  EXPECT_EQ(WritePhysicalDriverSector(disk0_, 7, 1, data.data(), 512), 1);
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0], data.data());
  EXPECT_NE(buffers[1], data.data());
  EXPECT_EQ(machine_->ImageBytes(0, 7 * 512, 512), data);
  EXPECT_EQ(machine_->CountLog(" w]\tWritePhysicalDriverSector : Heap mode."), 1);
}

TEST_F(SectorIoTest, SectorSizeZeroMeansTheDisksOwn) {
  DiskHandle big = OpenPhysicalDrive(1);
  ASSERT_NE(big, nullptr);
  std::vector<uint8_t> pattern(2 * 4096);
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<uint8_t>(i * 7);
  // Sector 3 starts at byte 12288 on this disk. If 0 were taken as 512, the read would begin at
  // byte 1536 and return too little, so the comparison would fail.
  machine_->PutImageBytes(1, 3 * 4096, pattern);
  std::vector<uint8_t> buffer(2 * 4096);
  EXPECT_EQ(ReadPhysicalDriverSector(big, 3, 2, buffer.data(), 0), 1);
  EXPECT_EQ(buffer, pattern);
  EXPECT_EQ(GetSectorSizeOfHandle(big), 4096u);
  ClosePhysicalDrive(big);
}

TEST_F(SectorIoTest, IgnoreChosenBeforeFailsSilentlyWithZeros) {
  // Sets the state a user leaves behind by choosing to ignore errors. The handler answers No, so a
  // question asked by mistake would be counted and would stop the copy.
  g_IgnoreIoErrors = 1;
  AnswerWith(plat::Answer::No);
  std::vector<uint8_t> buffer(2 * 512, 0xAA);
  EXPECT_EQ(CheckedReadPhysicalSector(disk0_, 101, 2, buffer.data(), 512), 0);
  // The read still answers 0, but the caller's buffer is cleared, so stale bytes (0xAA here)
  // cannot be taken for sector data.
  EXPECT_EQ(buffer, std::vector<uint8_t>(2 * 512, 0));
  EXPECT_EQ(asked_.load(), 0);
  EXPECT_EQ(machine_->CountLog("CheckedReadPhysicalSector : Handle = "), 1);
  EXPECT_EQ(machine_->CountLog("Ofs. = 101, Len = 2."), 1);
  EXPECT_EQ(g_CopyAbortedByIoError.load(), 0u);
}

TEST_F(SectorIoTest, AnsweringNoStopsTheCopy) {
  AnswerWith(plat::Answer::No);
  // An arbitrary mark that shows which of the two paths changes the error code.
  g_CopyErrorCode = 7;
  std::vector<uint8_t> data(512, 3);
  EXPECT_EQ(CheckedWritePhysicalSector(disk0_, 200, 1, data.data(), 512), 0);
  EXPECT_EQ(asked_.load(), 1);
  EXPECT_EQ(g_CopyAbortedByIoError.load(), 1u);
  EXPECT_EQ(g_CopyErrorCode.load(), 7u); // the write path leaves the code
  EXPECT_EQ(
      machine_->CountLog(
          " e]\tCheckedWritePhysicalSector: 「書き込みエラーによるコピー中止」が選択されました。"),
      1);
  auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].question.text, kWriteErrorQuestion);
  EXPECT_EQ(asked[0].question.buttons, plat::Buttons::YesNo);

  // Stopped: later failures do not ask again.
  std::vector<uint8_t> buffer(512);
  // The abort flag silences the question but does not turn the failure into success.
  EXPECT_EQ(CheckedReadPhysicalSector(disk0_, 100, 1, buffer.data(), 512), 0);
  EXPECT_EQ(asked_.load(), 1);

  // Clearing the flag by hand brings the question back, which shows that the flag alone held it
  // off and that a No is not remembered as a choice to ignore.
  g_CopyAbortedByIoError = 0;
  EXPECT_EQ(CheckedReadPhysicalSector(disk0_, 100, 1, buffer.data(), 512), 0);
  EXPECT_EQ(asked_.load(), 2);
  EXPECT_EQ(g_CopyErrorCode.load(), 4u); // the read path sets it
  EXPECT_EQ(g_IgnoreIoErrors.load(), 0);
  EXPECT_EQ(plat::recorded().back().question.text, kReadErrorQuestion);
}

TEST_F(SectorIoTest, AnsweringYesIgnoresLaterErrors) {
  AnswerWith(plat::Answer::Yes);
  std::vector<uint8_t> buffer(512, 0xAA);
  // Choosing to ignore does not make the failed transfer succeed: the call still answers 0, and
  // only the global flag tells the caller to carry on.
  EXPECT_EQ(CheckedReadPhysicalSector(disk0_, 102, 1, buffer.data(), 512), 0);
  EXPECT_EQ(g_IgnoreIoErrors.load(), 1);
  EXPECT_EQ(machine_->CountLog(
                " i]\tCheckedReadPhysicalSector: 「読み取りエラーの無視」が選択されました。"),
            1);
  EXPECT_EQ(CheckedReadPhysicalSector(disk0_, 103, 1, buffer.data(), 512), 0);
  std::vector<uint8_t> data(512);
  // The choice made on a read error covers write errors too, so the faulty sector 201 raises no
  // second question.
  EXPECT_EQ(CheckedWritePhysicalSector(disk0_, 201, 1, data.data(), 512), 0);
  EXPECT_EQ(asked_.load(), 1);
  EXPECT_EQ(g_CopyAbortedByIoError.load(), 0u);
  // Good sectors still transfer.
  EXPECT_EQ(CheckedReadPhysicalSector(disk0_, 50, 1, buffer.data(), 512), 1);
}

TEST_F(SectorIoTest, ThreadsFailingAtOnceAskOnce) {
  AnswerWith(plat::Answer::Yes);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<uint8_t> buffer(512);
      // i % 4 stays within the faulty sectors 100 to 103, so all 4 x 5 = 20 reads must fail. Each
      // thread has its own buffer, while the handle and the ignore flag are shared.
      for (int i = 0; i < 5; ++i)
        if (!CheckedReadPhysicalSector(disk0_, 100 + (i % 4), 1, buffer.data(), 512))
          failed.fetch_add(1);
    });
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(failed.load(), 20);
  // However the threads overlap, one answer has to serve them all: a thread that fails while the
  // question is open must not put up its own.
  EXPECT_EQ(asked_.load(), 1);
}

TEST_F(SectorIoTest, OpenPhysicalDriveRefusesMissingAndWrappedNumbers) {
  // The machine has disks 0 to 2, so 3 is the first missing number.
  EXPECT_EQ(OpenPhysicalDrive(3), nullptr);
  EXPECT_EQ(OpenPhysicalDrive(256), nullptr); // never disk 0
  // Cut to eight bits, 0x101 would name the existing disk 1. The null result shows that the number
  // is refused and not shortened.
  EXPECT_EQ(OpenPhysicalDrive(0x100 + 1), nullptr);
}

// The Windows PE build writes through to the disk; the copy's target is written through the
// system's cache and flushed once at the end.
TEST_F(SectorIoTest, CopyTargetsOpenWithoutWriteThrough) {
  // The write-through expectation holds only with this flag set, so a different setting ends the
  // test here.
  ASSERT_NE(g_IsWindowsPE, 0);
  // O_DSYNC on the descriptor makes each write wait until the data is on the disk; the cached
  // variant below must open without it.
  EXPECT_NE(fcntl(disk0_->fd(), F_GETFL) & O_DSYNC, 0);
  DiskHandle cached = OpenPhysicalDriveCached(0);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(fcntl(cached->fd(), F_GETFL) & O_DSYNC, 0);
  EXPECT_TRUE(cached->writable());
  ClosePhysicalDrive(cached);
  EXPECT_EQ(OpenPhysicalDriveCached(256), nullptr);
}

TEST_F(SectorIoTest, GeometryFailureShowsTwoBoxes) {
  DiskHandle disk = OpenPhysicalDrive(2);
  ASSERT_NE(disk, nullptr);
  // A value no real disk reports, so the check below can tell that a failed call leaves the output
  // alone.
  uint32_t bps = 1;
  EXPECT_EQ(GetDiskGeometry(disk, nullptr, nullptr, nullptr, &bps, nullptr), 0);
  EXPECT_EQ(bps, 1u);
  auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].question.text,
            "GetDiskGeometry: IOCTL_DISK_GET_DRIVE_GEOMETRY_EX failed. (1)");
  EXPECT_EQ(asked[1].question.text, "GetDiskGeometry: IOCTL_DISK_GET_DRIVE_GEOMETRY failed. (1)");
  // With no geometry to go by, the sector size falls back to 512, so callers get a usable size and
  // not 0.
  EXPECT_EQ(GetSectorSizeOfHandle(disk), 512u);
  ClosePhysicalDrive(disk);

  uint64_t cylinders = 0;
  uint32_t heads = 0, spt = 0;
  int removable = -1;
  ASSERT_EQ(GetDiskGeometry(disk0_, &cylinders, &heads, &spt, &bps, &removable), 1);
  EXPECT_EQ(heads, 255u);
  EXPECT_EQ(spt, 63u);
  EXPECT_EQ(bps, 512u);
  EXPECT_EQ(removable, 0);
}

TEST_F(SectorIoTest, GeometryByByteInBothForms) {
  uint32_t heads = 0, spt = 0, bps = 0;
  uint64_t cylinders = 0, classic = 0, extended = 0;
  // 0x81 names disk 1: the high bit marks a hard disk and the low bits are its number. That disk
  // has 4096-byte sectors.
  ASSERT_EQ(GetDiskGeometryByByte(0x81, &heads, &spt, &cylinders, &bps, &classic), 1);
  ASSERT_EQ(GetDiskGeometryByByteEx(0x81, nullptr, nullptr, nullptr, nullptr, &extended), 1);
  EXPECT_EQ(bps, 4096u);
  // The classic form counts whole cylinders only, as cylinders x heads x sectors per track. The
  // extended form gives the disk's real size, 16 MiB / 4096 = 4096 sectors, so the two need not
  // agree.
  EXPECT_EQ(classic, cylinders * heads * spt);
  EXPECT_EQ(extended, (16u << 20) / 4096);
  EXPECT_EQ(GetDiskGeometryByByte(0x89, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(SectorIoTest, OneShotTransfers) {
  std::vector<uint8_t> data(2 * 512, 0x42);
  EXPECT_EQ(WriteSectors(0x80, 30, 2, data.data(), 512), 1);
  EXPECT_EQ(machine_->ImageBytes(0, 30 * 512, data.size()), data);
  std::vector<uint8_t> buffer(2 * 512);
  EXPECT_EQ(ReadSectors(0x80, 30, 2, buffer.data(), 512), 1);
  EXPECT_EQ(buffer, data);

  // A refused buffer is repeated once through a bounce buffer.
  int attempts = 0;
  SetSectorTransferHook([&](bool, const void *, uint64_t, uint64_t) -> uint32_t {
    return ++attempts == 1 ? uint32_t{plat::kInvalidParameter} : 0u;
  });
  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(ReadSectors(0x80, 30, 2, buffer.data(), 512), 1);
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(attempts, 2);
  // An empty hook removes the injection, so the failures below come from the faults set on the
  // disk itself.
  SetSectorTransferHook({});

  // Other failures: one try, one line, no question.
  EXPECT_EQ(ReadSectors(0x80, 100, 1, buffer.data(), 512), 0);
  EXPECT_EQ(machine_->CountLog(" e]\tReadSectors: Read failed. (23)"), 1);
  EXPECT_EQ(WriteSectors(0x80, 200, 1, data.data(), 512), 0);
  EXPECT_EQ(machine_->CountLog("(Error code = 19)"), 1);
  // 0x85 names disk 5, which this machine does not have, so the call fails before any transfer.
  EXPECT_EQ(ReadSectors(0x85, 0, 1, buffer.data(), 512), 0);
  EXPECT_TRUE(plat::recorded().empty());
}

TEST_F(SectorIoTest, TransfersOf4GiBOrMoreAreRefused) {
  int attempts = 0;
  SetSectorTransferHook([&](bool, const void *, uint64_t, uint64_t) -> uint32_t {
    ++attempts;
    return 0;
  });
  // 2^23 sectors of 512 bytes are exactly 2^32 bytes, one more than a 32-bit byte count can hold.
  // The refusal comes before the first attempt, so the null buffer is not touched.
  EXPECT_EQ(ReadPhysicalDriverSector(disk0_, 0, 1ull << 23, nullptr, 512), 0);
  EXPECT_EQ(WritePhysicalDriverSector(disk0_, 0, 1ull << 23, nullptr, 512), 0);
  EXPECT_EQ(attempts, 0);
}

} // namespace

// The Windows PE build reads the source directly: a write filter that says the disk is
// protected is never asked for its frozen view, whichever method the settings choose.
TEST_F(SectorIoTest, WindowsPeBuildNeverReadsThroughTheProtection) {
  ASSERT_NE(g_IsWindowsPE, 0);
  auto filter = std::make_shared<coretest::FrozenFilter>(0, 512);
  // Keeps the filter loaded until the end of the test. The shared pointer stays here so that its
  // list of reads can be examined afterwards.
  coretest::FilterScope loaded(filter);
  std::vector<uint8_t> pattern(1024, 0x3C);
  machine_->PutImageBytes(0, 8 * 512, pattern);
  // The setting chooses between the two protection methods, so both values are tried.
  for (uint32_t ewf : {1u, 0u}) {
    GetSettings()->EwfProtection = ewf;
    std::vector<uint8_t> buffer(1024);
    EXPECT_EQ(ReadPhysicalDriverSector(disk0_, 8, 2, buffer.data(), 512), 1);
    EXPECT_EQ(buffer, pattern);
  }
  // The settings are global; putting the value back keeps it from reaching later tests.
  GetSettings()->EwfProtection = 0;
  // A read served by the filter would have left an entry here. Matching data alone would not prove
  // where it came from.
  EXPECT_TRUE(filter->reads.empty());
}

// The virtual disk driver's device opens only while the driver is installed, and takes only a
// disk the machine has.
TEST_F(SectorIoTest, VirtualDiskDeviceSelectsADisk) {
  // Begins without the driver, whatever ran before. Its service key does not exist yet, so the
  // load right after must fail.
  outside::zelkdiskw::unload();
  EXPECT_FALSE(outside::zelkdiskw::load_if_installed());
  EXPECT_EQ(OpenVirtualDiskDevice(0x81), nullptr);

  // Creating the service key is what counts as installing the driver; loading succeeds from here
  // on.
  auto service = plat::registry::Key::create(plat::registry::Root::LocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\ZelkDiskW");
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(outside::zelkdiskw::load_if_installed());
  VirtualDiskHandle device = OpenVirtualDiskDevice(0x81);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(outside::zelkdiskw::selected_disk(), 1);
  CloseVirtualDiskDevice(device);
  // Disk 3 does not exist on this machine (three disks): refused, no handle.
  EXPECT_EQ(OpenVirtualDiskDevice(0x83), nullptr);
  // The refused request leaves the earlier selection in place: still disk 1, even though its
  // handle is closed.
  EXPECT_EQ(outside::zelkdiskw::selected_disk(), 1);

  // The power-off request is recorded by the test machine, not carried out.
  auto named = plat::device::NamedDevice::open("\\\\?\\ZelkDiskW");
  ASSERT_TRUE(named.ok());
  ASSERT_TRUE(named->control(outside::zelkdiskw::kPowerOff, {}, {}).ok());
  std::ifstream log(machine_->dir() / "power.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(line.rfind("shutdown ", 0), 0u) << line;
  // The loaded driver is not part of the fixture, so it has to be unloaded here or it would stay
  // for the next test.
  outside::zelkdiskw::unload();
}
