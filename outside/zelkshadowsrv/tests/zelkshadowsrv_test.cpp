// Tests of the snapshot library stand-in: the order of its calls, the temporary area's size,
// and its error codes.
#include "outside/zelkshadowsrv/zelkshadowsrv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"

namespace fs = std::filesystem;

namespace {

// Snapshot area files left in the machine's run/ folder.
int AreaFiles(const fs::path &run) {
  int n = 0;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(run, ec))
    if (entry.path().filename().string().rfind("zelkshadow-", 0) == 0)
      ++n;
  return n;
}

} // namespace

TEST(ZelkShadowSrv, CallOrderAreaSizeAndErrorCodes) {
  fs::path dir = fixture::fresh_dir("zelkshadowsrv");
  fixture::DiskImageSpec spec;
  spec.size_mib = 16;
  fixture::PartitionSpec part;
  part.size_mib = 4;
  spec.partitions = {part, part};
  auto placed = fixture::make_disk_image(dir / "d0.img", spec);
  DUPLORA_ASSERT_FIXTURE(placed);
  std::ofstream(dir / "machine.json") << R"({"disks": [{"image": "d0.img"}, {"image": "d0.img"}]})";
  ::setenv("DUPLORA_MACHINE", dir.c_str(), 1);
  plat::reset_machine();
  plat::registry::set_admin_override(true);
  ASSERT_EQ(plat::letters::assign_letter(0, (*placed)[0].offset, 'K').value_or(0), 'K');
  const fs::path run = dir / "run";

  EXPECT_EQ(StartVSSService(64), 0);
  EXPECT_EQ(GetVSSErrorCode(), 1u) << "no volume prepared";
  EXPECT_EQ(CreateVSSVolume(nullptr), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u);
  EXPECT_EQ(CreateVSSVolume("\\\\.\\Z:"), 0);
  EXPECT_EQ(GetVSSErrorCode(), 2u);
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);

  ASSERT_EQ(CreateVSSVolume("\\\\.\\k:"), 1);
  EXPECT_EQ(StartVSSService(3), 0) << "a 4 MiB volume does not fit a 3 MiB area";
  EXPECT_EQ(GetVSSErrorCode(), 112u);
  EXPECT_EQ(AreaFiles(run), 0);
  ASSERT_EQ(StartVSSService(4), 1);
  EXPECT_EQ(GetVSSErrorCode(), 0u);
  EXPECT_EQ(AreaFiles(run), 1);
  EXPECT_EQ(CheckVSSIsRunning('k'), 1);
  EXPECT_EQ(StartVSSService(4), 0);
  EXPECT_EQ(GetVSSErrorCode(), 170u);
  EXPECT_EQ(CreateVSSVolume("\\\\.\\K:"), 0) << "one snapshot at a time";

  uint32_t used = 0, total = 0;
  ASSERT_EQ(GetVSSTempUse(&used, &total), 1);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(GetVSSTempUse(nullptr, &total), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u);

  auto disk0 = plat::storage::Disk::open(0);
  auto disk1 = plat::storage::Disk::open(1);
  ASSERT_TRUE(disk0.ok() && disk1.ok());
  EXPECT_EQ(CheckDiskVSSEnable(&*disk0), 1);
  EXPECT_EQ(CheckDiskVSSEnable(&*disk1), 0) << "the same image as another disk is another disk";
  EXPECT_EQ(CheckDiskVSSEnable(nullptr), 0);
  uint8_t buffer[1024];
  uint32_t read = 99;
  EXPECT_EQ(ReadVSSDiskSector(&*disk0, 0, 1024, buffer, 512, &read), 0);
  EXPECT_EQ(GetVSSErrorCode(), 87u) << "more bytes than the buffer holds";
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(ReadVSSDiskSector(&*disk1, 0, 512, buffer, 1024, &read), 0);
  EXPECT_EQ(GetVSSErrorCode(), 1u);
  // A read that spans the volume's start: the part before it from the disk, the rest frozen.
  const uint64_t start = (*placed)[0].offset;
  ASSERT_EQ(ReadVSSDiskSector(&*disk0, start - 512, 1024, buffer, 1024, &read), 1);
  EXPECT_EQ(read, 1024u);
  std::vector<uint8_t> direct(1024);
  ASSERT_TRUE(disk0->read(start - 512, direct).ok());
  EXPECT_TRUE(std::equal(direct.begin(), direct.end(), buffer));

  ASSERT_EQ(StopVSSService(), 1);
  EXPECT_EQ(AreaFiles(run), 0);
  EXPECT_EQ(CheckVSSIsRunning('K'), 0);
  EXPECT_EQ(GetVSSTempUse(&used, &total), 0);
  EXPECT_EQ(StartVSSService(4), 0) << "a stop forgets the prepared volume";

  plat::registry::set_admin_override(std::nullopt);
  ::unsetenv("DUPLORA_MACHINE");
  plat::reset_machine();
}
