// VolGuard on the device-stack model: load and unload, the protection of one volume in the
// memory and hard-disk modes with each encipherment, the flush, and the faults that must
// neither hang nor report success wrongly.
#include <algorithm>
#include <atomic>
#include <thread>

#include "drivers/volguard/tests/volguard_rig.h"
#include "platform/kernel_pool.h"

namespace vgtest {
namespace {

bool Contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(VolGuardFrame, LoadsWithItsControlDeviceAndGivesEverythingBackAtUnload) {
  Rig rig("vg_frame");
  const auto before = pool().usage(volguard::kPoolTag);
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto control = plat::device::NamedDevice::open("\\\\.\\VolGuardService");
  ASSERT_TRUE(control.ok()) << control.error().text();
  uint8_t out[4] = {9, 9, 9, 9};
  auto answered = control->control(volguard::IOCTL_GET_EWF_STATE, {}, out);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, 0u) << "the control device does nothing with device-control requests";
  {
    CallerScope user(false);
    EXPECT_EQ(plat::device::NamedDevice::open("\\\\.\\VolGuardService").error().code,
              plat::kAccessDenied)
        << "only administrators open the control device";
  }
  EXPECT_NE(find_device("\\Device\\VolGuardDevice"), nullptr);
  control = plat::Result<plat::device::NamedDevice>(plat::fail(plat::kFileNotFound));
  EXPECT_TRUE(rig.unload());
  EXPECT_EQ(find_device("\\DosDevices\\VolGuardService"), nullptr);
  EXPECT_EQ(pool().usage(volguard::kPoolTag).blocks, before.blocks);
  EXPECT_EQ(pool().usage(volguard::kPoolTag).bytes, before.bytes);
  ASSERT_EQ(rig.load(), kStatusSuccess) << "loads again once the first is gone";
}

TEST(VolGuardFrame, EveryFailedAllocationOfTheLoadFailsItAndLeavesNothing) {
  Rig rig("vg_frame_fail");
  const uint64_t first = pool().attempts(volguard::kPoolTag);
  ASSERT_EQ(rig.load(), kStatusSuccess);
  const uint64_t sites = pool().attempts(volguard::kPoolTag) - first;
  ASSERT_TRUE(rig.unload());
  const auto before = pool().usage(volguard::kPoolTag);
  ASSERT_GT(sites, 5u);
  for (uint64_t nth = 1; nth <= sites; ++nth) {
    pool().fail_nth(volguard::kPoolTag, nth);
    EXPECT_EQ(rig.load(), kStatusInsufficientResources) << "allocation " << nth;
    pool().fail_nth(volguard::kPoolTag, 0);
    EXPECT_EQ(pool().usage(volguard::kPoolTag).blocks, before.blocks) << "allocation " << nth;
    EXPECT_EQ(find_device("\\\\.\\VolGuardService"), nullptr) << "allocation " << nth;
  }
  SystemThread::fail_next(1);
  EXPECT_EQ(rig.load(), kStatusInsufficientResources) << "a worker that cannot start";
  EXPECT_EQ(pool().usage(volguard::kPoolTag).blocks, before.blocks);
  EXPECT_EQ(rig.load(), kStatusSuccess);
}

struct ModeCase {
  uint8_t mode;
  uint8_t cipher;
};

class VolGuardProtection : public ::testing::TestWithParam<ModeCase> {};

TEST_P(VolGuardProtection, WritesGoToTheOverlayAndTheFlushWritesThemBack) {
  const ModeCase c = GetParam();
  Rig rig("vg_protect_" + std::to_string(c.mode) + "_" + std::to_string(c.cipher), c.cipher);
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto enabled = rig.enable(c.mode);
  ASSERT_TRUE(enabled.ok()) << enabled.error().text();
  EXPECT_EQ(*enabled, 28u);
  EXPECT_TRUE(std::equal(rig.answer.begin(), rig.answer.end(), volguard::kEwfEnableAnswer.begin()));
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 1);

  struct Write {
    uint64_t sector;
    uint32_t count;
    uint8_t value;
  };
  const std::vector<Write> writes = {
      {ClusterSector(0), kCluster, 0xA1},         // a whole used cluster
      {ClusterSector(2) + 3, 2, 0xB2},            // part of a used cluster
      {ClusterSector(65), kCluster, 0xC3},        // a free cluster: straight to the disk
      {kStart + 5, 1, 0xD4},                      // the area before the clusters
      {ClusterSector(3) + 6, kCluster + 4, 0xE5}, // across two used clusters
      {kStart + 30, 4, 0xF6},                     // from the pre-data into cluster 0
  };
  auto disk = Rig::Open(0);
  for (const Write &w : writes)
    ASSERT_TRUE(disk.write(w.sector * kSector, Filled(w.count, w.value)).ok()) << w.sector;

  // What the volume reads now: the pattern with every write laid over it, in order.
  const uint64_t first = kStart, count = kDataStart + 6 * kCluster;
  std::vector<uint8_t> expected = PatternRun(0, first, uint32_t(count));
  for (const Write &w : writes)
    if (w.sector >= first && w.sector < first + count)
      std::fill_n(expected.begin() + (w.sector - first) * kSector,
                  std::min<uint64_t>(w.count, first + count - w.sector) * kSector, w.value);
  std::vector<uint8_t> now(expected.size());
  ASSERT_TRUE(disk.read(first * kSector, now).ok());
  EXPECT_EQ(now, expected);
  std::vector<uint8_t> free_now(kCluster * kSector);
  ASSERT_TRUE(disk.read(ClusterSector(65) * kSector, free_now).ok());
  EXPECT_EQ(free_now, Filled(kCluster, 0xC3));

  // Below the overlay the used clusters and the pre-data are as they were.
  EXPECT_EQ(rig.image(0, first, uint32_t(count)), PatternRun(0, first, uint32_t(count)));
  EXPECT_EQ(rig.image(0, ClusterSector(65), kCluster), Filled(kCluster, 0xC3));
  std::vector<uint8_t> read_ewf_in(12), frozen(size_t(count) * kSector);
  PutLe64(read_ewf_in, 0, first);
  PutLe32(read_ewf_in, 8, uint32_t(count));
  auto frozen_read = disk.control(volguard::IOCTL_READ_EWF, read_ewf_in, frozen);
  ASSERT_TRUE(frozen_read.ok());
  EXPECT_EQ(frozen, PatternRun(0, first, uint32_t(count)));

  auto [used, total] = rig.usage();
  EXPECT_EQ(used, 5u) << "clusters 0, 2, 3, 4 and the one of the last write";
  EXPECT_EQ(total, 1000u);

  auto flushed = rig.flush();
  ASSERT_TRUE(flushed.ok()) << flushed.error().text();
  // The temporary file, its write window written out by the flush, holds the new data in the
  // clear only without encipherment.
  const auto store = rig.image(1, kExtentA, uint32_t(kExtentALength));
  EXPECT_EQ(Contains(store, Filled(4, 0xA1)), c.cipher == 0);
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 0);
  EXPECT_EQ(rig.image(0, first, uint32_t(count)), expected) << "every write reached the disk";
  ASSERT_TRUE(disk.read(first * kSector, now).ok());
  EXPECT_EQ(now, expected);
  EXPECT_EQ(pool().usage(volguard::kUnitTag).blocks, 0u) << "the index memory went back";
}

INSTANTIATE_TEST_SUITE_P(Modes, VolGuardProtection,
                         ::testing::Values(ModeCase{1, 0}, ModeCase{1, 1}, ModeCase{1, 2},
                                           ModeCase{3, 0}, ModeCase{3, 2}),
                         [](const auto &info) {
                           return "mode" + std::to_string(info.param.mode) + "_cipher" +
                                  std::to_string(info.param.cipher);
                         });

} // namespace
} // namespace vgtest
