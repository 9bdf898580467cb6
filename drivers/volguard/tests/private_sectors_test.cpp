// VolGuard's private copies and volume rules: the boot track held in memory, TRIM swallowed
// while protected, the FAT32 bitmap moved to the cluster area, and requests of other drivers
// through the control device.
#include "drivers/volguard/tests/volguard_rig.h"

namespace vgtest {
namespace {

using namespace volguard;

TEST(VolGuardPrivate, TheBootTrackIsHeldPrivatelyUntilTheFlush) {
  Rig rig("vg_mbr");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(1).ok());
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.control(IOCTL_PROTECT_MBR, {}, {}).ok());
  ASSERT_TRUE(disk.write(0, Filled(1, 0xAB)).ok());
  ASSERT_TRUE(disk.write(10 * kSector, Filled(2, 0xAC)).ok());
  ASSERT_TRUE(disk.write(100 * kSector, Filled(1, 0xAD)).ok()) << "past the boot track";
  EXPECT_EQ(rig.image(0, 0, 1), PatternRun(0, 0, 1));
  EXPECT_EQ(rig.image(0, 10, 2), PatternRun(0, 10, 2));
  EXPECT_EQ(rig.image(0, 100, 1), Filled(1, 0xAD));
  std::vector<uint8_t> back(12 * kSector);
  ASSERT_TRUE(disk.read(0, back).ok());
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + kSector), Filled(1, 0xAB));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 10 * kSector, back.end()), Filled(2, 0xAC));
  // TRIM never discards what the frozen view needs while the protection runs.
  std::vector<uint8_t> trim(8, 0);
  trim[4] = 1;
  EXPECT_TRUE(disk.control(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim, {}).ok());
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, 0, 1), Filled(1, 0xAB));
  EXPECT_EQ(rig.image(0, 10, 2), Filled(2, 0xAC));
  EXPECT_EQ(disk.control(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, trim, {}).error().code,
            plat::kInvalidFunction)
      << "without protection it passes down to the disk, which does not know it";
}

TEST(VolGuardPrivate, AFat32BitmapCountsFromTheFirstClusterOfTheArea) {
  Rig rig("vg_fat32");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto request = Rig::Request(1);
  request[21] = 2; // FAT32: bit 7 of the sender's bitmap is FAT entry 7, cluster 5 of the area
  auto temp = Rig::Open(1);
  ASSERT_TRUE(temp.control(IOCTL_SET_EWFFILE_DISK, {}, {}).ok());
  auto disk = Rig::Open(0);
  std::vector<uint8_t> bitmap((kClusters + 9) / 8, 0), page(256), answer(28);
  bitmap[0] = 0x80;
  ASSERT_TRUE(disk.control(IOCTL_GET_BITMAP, bitmap, page).ok());
  ASSERT_TRUE(disk.control(IOCTL_ENABLE_EWF_NEW, request, answer).ok());
  ASSERT_TRUE(disk.write(ClusterSector(5) * kSector, Filled(kCluster, 0x05)).ok());
  ASSERT_TRUE(disk.write(ClusterSector(7) * kSector, Filled(kCluster, 0x07)).ok());
  EXPECT_EQ(rig.image(0, ClusterSector(5), kCluster), PatternRun(0, ClusterSector(5), kCluster))
      << "cluster 5 was in use";
  EXPECT_EQ(rig.image(0, ClusterSector(7), kCluster), Filled(kCluster, 0x07)) << "7 was free";
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, ClusterSector(5), kCluster), Filled(kCluster, 0x05));
}

TEST(VolGuardPrivate, OtherDriversReachTheDiskBelowTheOverlayOnlyWhenAllowed) {
  Rig rig("vg_internal");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  auto temp = Rig::Open(1);
  ASSERT_TRUE(temp.control(IOCTL_SET_EWFFILE_DISK, {}, {}).ok());
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.control(IOCTL_ALLOW_INTERNAL_IO, {}, {}).ok());
  std::vector<uint8_t> page(256), answer(28);
  ASSERT_TRUE(disk.control(IOCTL_GET_BITMAP, Rig::Bitmap(), page).ok());
  ASSERT_TRUE(disk.control(IOCTL_ENABLE_EWF_NEW, Rig::Request(1), answer).ok());
  DeviceObject *control = find_device(kControlDeviceName);
  ASSERT_NE(control, nullptr);
  // A driver's write of cluster 1 below the overlay: the protected view keeps the old content.
  std::vector<uint8_t> data = Filled(kCluster, 0x71);
  std::vector<uint8_t> in(28, 0);
  PutLe32(in, 0, kCluster * kSector);
  PutLe64(in, 4, (kDataStart + 1 * kCluster) * kSector);
  PutLe64(in, 12, uint64_t(reinterpret_cast<uintptr_t>(data.data())));
  IoStatus wrote = send_control(*control, IOCTL_DISK_WRITE, in, {}, Mode::Kernel, true);
  ASSERT_EQ(wrote.status, kStatusSuccess);
  EXPECT_EQ(rig.image(0, ClusterSector(1), kCluster), data);
  std::vector<uint8_t> view(kCluster * kSector);
  ASSERT_TRUE(disk.read(ClusterSector(1) * kSector, view).ok());
  EXPECT_EQ(view, PatternRun(0, ClusterSector(1), kCluster)) << "saved before the write";
  // The same request from user mode is refused.
  EXPECT_EQ(send_control(*control, IOCTL_DISK_WRITE, in, {}, Mode::User, true).status,
            kStatusInvalidDeviceRequest);
  ASSERT_TRUE(rig.flush().ok());
}

} // namespace
} // namespace vgtest
