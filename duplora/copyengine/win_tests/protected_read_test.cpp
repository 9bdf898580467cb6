// Tests of the Windows build's reads of a protected source: through the write filter's frozen
// view or the snapshot library, chosen by the settings, and the protection queries.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/protect_queries.h"
#include "duplora/diskmodel/sector_io.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "duplora/diskmodel/tests/frozen_filter.h"
#include "outside/zelkshadowsrv/zelkshadowsrv.h"
#include "platform/device.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/letters.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

namespace {

using coretest::FilterScope;
using coretest::FrozenFilter;
using coretest::MachineScope;
using coretest::TestDisk;

std::vector<TestDisk> Disks() {
  TestDisk small;
  TestDisk big;
  big.sectorSize = 4096;
  big.bytes = 16 << 20;
  return {small, big};
}

std::string TestName() {
  return std::string("win_read_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

class MethodScope {
public:
  explicit MethodScope(bool writeFilter) { GetSettings()->EwfProtection = writeFilter ? 1 : 0; }
  ~MethodScope() { GetSettings()->EwfProtection = 0; }
};

std::vector<uint8_t> Frozen(uint64_t offset, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i)
    out[i] = FrozenFilter::FrozenByte(offset + i);
  return out;
}

// Disk 0 becomes an 8 MiB image with one 4 MiB partition lettered K; answers its offset.
plat::Result<uint64_t> LetteredVolume(const MachineScope &machine) {
  fixture::DiskImageSpec spec;
  spec.size_mib = 8;
  fixture::PartitionSpec part;
  part.size_mib = 4;
  spec.partitions = {part};
  auto placed = fixture::make_disk_image(machine.Image(0), spec);
  if (!placed)
    return placed.error();
  plat::reset_machine();
  auto letter = plat::letters::assign_letter(0, placed->front().offset, 'K');
  if (!letter)
    return letter.error();
  return placed->front().offset;
}

} // namespace

TEST(ProtectedRead, ThisProgramIsTheWindowsBuild) { EXPECT_EQ(g_IsWindowsPE, 0); }

// On a protected disk every try reads the filter's frozen view, addressed in the disk's own
// sectors (the volume library's 512-byte units are converted on a 4096-byte disk); an
// unprotected disk is read directly.
TEST(ProtectedRead, WriteFilterServesTheFrozenView) {
  MachineScope machine(TestName(), Disks());
  MethodScope method(true);
  auto filter = std::make_shared<FrozenFilter>(1, 4096);
  FilterScope loaded(filter);
  std::vector<uint8_t> plain(8192, 0x11);
  machine.PutImageBytes(1, 2 * 4096, plain);

  DiskHandle big = OpenPhysicalDrive(1);
  ASSERT_NE(big, nullptr);
  std::vector<uint8_t> buffer(8192);
  ASSERT_EQ(CheckedReadPhysicalSector(big, 16, 16, buffer.data(), 512), 1);
  EXPECT_EQ(buffer, Frozen(2 * 4096, 8192));
  ASSERT_EQ(filter->reads.size(), 1u);
  EXPECT_EQ(filter->reads[0].first, 2u);
  EXPECT_EQ(filter->reads[0].count, 2u);
  EXPECT_EQ(CheckDiskProtectEnable(big), 1);

  // Disk 0 is not under the filter: read as it stands.
  DiskHandle small = OpenPhysicalDrive(0);
  ASSERT_NE(small, nullptr);
  machine.PutImageBytes(0, 4 * 512, std::vector<uint8_t>(512, 0x22));
  std::vector<uint8_t> one(512);
  ASSERT_EQ(ReadPhysicalDriverSector(small, 4, 1, one.data(), 0), 1);
  EXPECT_EQ(one, std::vector<uint8_t>(512, 0x22));
  EXPECT_EQ(CheckDiskProtectEnable(small), 0);

  // Protection ended: the same disk reads directly again.
  filter->protectedState = 0;
  ASSERT_EQ(ReadPhysicalDriverSector(big, 2, 2, buffer.data(), 0), 1);
  EXPECT_EQ(buffer, plain);
  EXPECT_EQ(filter->reads.size(), 1u);
  ClosePhysicalDrive(small);
  ClosePhysicalDrive(big);
}

// A frozen read the filter refuses is tried six times and fails; half a disk sector cannot be
// asked of the filter at all.
TEST(ProtectedRead, RefusedFrozenReadsFail) {
  MachineScope machine(TestName(), Disks());
  MethodScope method(true);
  auto filter = std::make_shared<FrozenFilter>(1, 4096);
  FilterScope loaded(filter);
  DiskHandle big = OpenPhysicalDrive(1);
  ASSERT_NE(big, nullptr);
  std::vector<uint8_t> buffer(4096, 0xEE);

  filter->failReads = true;
  EXPECT_EQ(ReadPhysicalDriverSector(big, 1, 1, buffer.data(), 0), 0);
  EXPECT_EQ(filter->reads.size(), 6u);
  EXPECT_EQ(
      machine.CountLog("ReadPhysicalDriverSector : Sec(1), Len(1) read failed. (1450) retry <"), 6);
  EXPECT_EQ(
      machine.CountLog("ReadPhysicalDriverSector : Sec(1), Len(1) read failed (1450). retry over."),
      1);

  filter->failReads = false;
  EXPECT_EQ(ReadPhysicalDriverSector(big, 1, 1, buffer.data(), 512), 0);
  EXPECT_EQ(filter->reads.size(), 6u) << "a read that is no whole disk sector never reaches it";
  ClosePhysicalDrive(big);
}

// The write filter's state and usage answers for a lettered volume.
TEST(ProtectedRead, WriteFilterQueriesByDriveLetter) {
  MachineScope machine(TestName(), Disks());
  MethodScope method(true);
  auto placed = LetteredVolume(machine);
  DUPLORA_ASSERT_FIXTURE(placed);

  EXPECT_EQ(IsDriveProtected('K'), 0) << "no filter loaded";
  auto filter = std::make_shared<FrozenFilter>(0, 512);
  FilterScope loaded(filter);
  EXPECT_EQ(IsDriveProtected('K'), 1);
  EXPECT_EQ(IsDriveProtected('Q'), 0) << "a letter without a volume";
  struct Case {
    uint32_t used, total, percent;
  } cases[] = {{3, 4, 75}, {0, 0, 0}, {5, 0, 0}, {80, 100, 80}, {4000000000u, 4000000000u, 100}};
  for (const Case &c : cases) {
    filter->used = c.used;
    filter->total = c.total;
    EXPECT_EQ(GetProtectTempUsage('K'), c.percent) << c.used << "/" << c.total;
  }
  filter->protectedState = 0;
  EXPECT_EQ(IsDriveProtected('K'), 0);
  EXPECT_EQ(GetProtectTempUsage('K'), 0u) << "the usage of an unprotected volume is refused";
}

// The snapshot method: reads inside the volume see it as it stood at the start, reads outside
// it see the disk now; the library's failures are logged with its code.
TEST(ProtectedRead, SnapshotServesTheFrozenVolume) {
  std::string why;
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << "the snapshot's area needs a file-level mount: " << why;
  MachineScope machine(TestName(), Disks());
  MethodScope method(false);
  auto placed = LetteredVolume(machine);
  DUPLORA_ASSERT_FIXTURE(placed);
  const uint64_t start = *placed;
  fixture::VolumeContent ntfs;
  ASSERT_TRUE(fixture::make_volume(machine.Image(0), 512, {1, start, 4 << 20}, ntfs).ok());
  // The snapshot filter is loaded as a disk-class filter.
  auto classes =
      plat::registry::Key::create(plat::registry::Root::LocalMachine, plat::device::kDiskClassKey);
  ASSERT_TRUE(classes && classes->set_multi_string("UpperFilters", {"shadowblk"}).ok());
  ASSERT_EQ(plat::kernel::load_filter(shadowblk::kServiceName,
                                      [](plat::kernel::DriverObject &driver) {
                                        return shadowblk::DriverEntry(
                                            driver, "\\Registry\\Machine\\SYSTEM\\"
                                                    "CurrentControlSet\\Services\\shadowblk");
                                      }),
            plat::kernel::kStatusSuccess);
  std::vector<uint8_t> before(1024);
  {
    auto volume = plat::storage::Volume::open('K');
    ASSERT_TRUE(volume && volume->read(512, before));
  }

  DiskHandle disk = OpenPhysicalDrive(0);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(CheckDiskProtectEnable(disk), 0);
  ASSERT_EQ(CreateVSSVolume("\\\\.\\K:"), 1);
  ASSERT_EQ(StartVSSService(2), 1) << GetVSSErrorCode();
  EXPECT_EQ(IsDriveProtected('K'), 1);
  EXPECT_EQ(IsDriveProtected('L'), 0);
  EXPECT_EQ(CheckDiskProtectEnable(disk), 1);
  EXPECT_EQ(GetProtectTempUsage('K'), 0u) << "nothing saved yet";

  // The running system changes the volume after the start; the disk's first sectors change
  // too.
  {
    auto volume = plat::storage::Volume::open('K', {.write = true});
    ASSERT_TRUE(volume && volume->write(512, std::vector<uint8_t>(1024, 0xB0)));
  }
  machine.PutImageBytes(0, 1024, std::vector<uint8_t>(512, 0xC0));
  EXPECT_EQ(GetProtectTempUsage('K'), 50u) << "one started MiB of a 2 MiB area";
  std::vector<uint8_t> buffer(1024);
  ASSERT_EQ(CheckedReadPhysicalSector(disk, start / 512 + 1, 2, buffer.data(), 512), 1);
  EXPECT_EQ(buffer, before);
  std::vector<uint8_t> outside(512);
  ASSERT_EQ(ReadPhysicalDriverSector(disk, 2, 1, outside.data(), 512), 1);
  EXPECT_EQ(outside, std::vector<uint8_t>(512, 0xC0));

  // Past the disk's end the library fails; the first try and each of its six retries log its
  // code.
  const uint64_t past = (8ull << 20) / 512;
  EXPECT_EQ(ReadPhysicalDriverSector(disk, past, 1, outside.data(), 512), 0);
  const uint32_t code = GetVSSErrorCode();
  EXPECT_NE(code, 0u);
  EXPECT_EQ(machine.CountLog("ReadPhysicalDriverSector: ReadVSSDiskSector error. (" +
                             std::to_string(code) + ", " + std::to_string(code) + ")"),
            7);

  ASSERT_EQ(StopVSSService(), 1);
  EXPECT_EQ(CheckDiskProtectEnable(disk), 0);
  EXPECT_EQ(GetProtectTempUsage('K'), 0u);
  ASSERT_EQ(ReadPhysicalDriverSector(disk, start / 512 + 1, 2, buffer.data(), 512), 1);
  EXPECT_EQ(buffer, std::vector<uint8_t>(1024, 0xB0));
  ClosePhysicalDrive(disk);
  plat::kernel::unload_filter(shadowblk::kServiceName);
}
