// VolGuard's fault rows: a full overlay, a write-back that fails during the flush, unreadable
// disk sectors, failed allocations at each site of the enable, and an unload while requests
// are queued. Nothing may hang, report success wrongly or lose a write silently.
#include <algorithm>
#include <atomic>
#include <thread>

#include "drivers/volguard/tests/volguard_rig.h"
#include "platform/kernel_pool.h"

namespace vgtest {
namespace {

std::string Fault(const char *op, uint64_t first, uint64_t last, uint32_t error) {
  return std::string(R"([{"op": ")") + op + R"(", "first_lba": )" + std::to_string(first) +
         R"(, "last_lba": )" + std::to_string(last) + R"(, "error": )" + std::to_string(error) +
         "}]";
}

TEST(VolGuardFaults, AFullOverlayFailsNewSlotsStaysFullAndIsReported) {
  Rig rig("vg_full");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // Room for 3 clusters: the fourth slot would pass 98 per cent.
  ASSERT_TRUE(rig.enable(1, Rig::Request(1, 3)).ok());
  auto disk = Rig::Open(0);
  for (uint64_t c = 0; c < 3; ++c)
    ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, uint8_t(0x10 + c))).ok());
  auto refused = disk.write(ClusterSector(3) * kSector, Filled(kCluster, 0x13));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, plat::kDiskFull);
  EXPECT_EQ(rig.image(0, ClusterSector(3), kCluster), PatternRun(0, ClusterSector(3), kCluster))
      << "the refused write did not reach the frozen disk";
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_ERROR), volguard::kEwfErrorOverlayFull);
  auto [used, total] = rig.usage();
  EXPECT_EQ(used, total) << "a full overlay reads as all used";
  // Clusters that have their slot still take writes; free clusters go to the disk.
  EXPECT_TRUE(disk.write(ClusterSector(1) * kSector, Filled(kCluster, 0x21)).ok());
  EXPECT_TRUE(disk.write(ClusterSector(65) * kSector, Filled(kCluster, 0x22)).ok());
  EXPECT_FALSE(disk.write(ClusterSector(4) * kSector, Filled(1, 0x14)).ok()) << "sticky";
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, ClusterSector(1), kCluster), Filled(kCluster, 0x21));
  EXPECT_EQ(rig.image(0, ClusterSector(3), kCluster), PatternRun(0, ClusterSector(3), kCluster));
}

TEST(VolGuardFaults, AFailedWriteBackKeepsProtectionAndTheFlushCanBeSentAgain) {
  Rig rig("vg_flush_fail");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(3).ok());
  auto disk = Rig::Open(0);
  for (uint64_t c = 0; c < 4; ++c)
    ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, uint8_t(0x30 + c))).ok());
  rig.write_machine(Fault("write", ClusterSector(2), ClusterSector(2), 1117));
  auto failed = rig.flush();
  ASSERT_FALSE(failed.ok()) << "a flush whose write-back failed is no success";
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 1) << "protection goes on";
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_ERROR), volguard::kEwfErrorFlush);
  std::vector<uint8_t> now(4 * kCluster * kSector);
  ASSERT_TRUE(disk.read(ClusterSector(0) * kSector, now).ok());
  for (uint64_t c = 0; c < 4; ++c)
    EXPECT_EQ(now[c * kCluster * kSector], 0x30 + c) << "cluster " << c << " still reads new";
  rig.write_machine("");
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 0);
  for (uint64_t c = 0; c < 4; ++c)
    EXPECT_EQ(rig.image(0, ClusterSector(c), kCluster), Filled(kCluster, uint8_t(0x30 + c)));
}

TEST(VolGuardFaults, UnreadableSectorsFailTheRequestsThatNeedThem) {
  Rig rig("vg_read_fail");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  // Extent A holds the pre-data copy and one slot, so the second slot lands in extent B, far
  // from the write window that holds the first: giving it out writes that window to the disk.
  std::vector<uint8_t> request = Rig::Request(1);
  PutLe32(request, 33, kDataStart + kCluster);
  ASSERT_TRUE(rig.enable(1, request).ok());
  auto disk = Rig::Open(0);
  // A partial first write needs the rest of its cluster from the disk.
  rig.write_machine(Fault("read", ClusterSector(5) + 1, ClusterSector(5) + 1, 23));
  ASSERT_FALSE(disk.write(ClusterSector(5) * kSector, Filled(1, 0x55)).ok());
  rig.write_machine("");
  std::vector<uint8_t> back(kCluster * kSector);
  ASSERT_TRUE(disk.read(ClusterSector(5) * kSector, back).ok());
  EXPECT_EQ(back, PatternRun(0, ClusterSector(5), kCluster)) << "nothing of the failed write";
  EXPECT_EQ(rig.usage().first, 0u) << "no slot for the failed write";
  ASSERT_TRUE(disk.write(ClusterSector(6) * kSector, Filled(kCluster, 0x66)).ok());
  ASSERT_TRUE(disk.write(ClusterSector(8) * kSector, Filled(kCluster, 0x88)).ok());
  // A redirected cluster whose slot cannot be read fails its read; others still read, the
  // one the write window holds too.
  rig.write_machine("", Fault("read", kExtentA, kExtentA + kDataStart + kCluster - 1, 23));
  EXPECT_FALSE(disk.read(ClusterSector(6) * kSector, back).ok());
  EXPECT_TRUE(disk.read(ClusterSector(7) * kSector, back).ok());
  ASSERT_TRUE(disk.read(ClusterSector(8) * kSector, back).ok());
  EXPECT_EQ(back, Filled(kCluster, 0x88));
  // A store that cannot be written fails the write that must first write the window out; the
  // sector keeps its old content and the window what it held.
  rig.write_machine("", Fault("write", kExtentB, kExtentB + kExtentBLength - 1, 29));
  EXPECT_FALSE(disk.write((kStart + 1) * kSector, Filled(1, 0x11)).ok());
  rig.write_machine("");
  std::vector<uint8_t> one(kSector);
  ASSERT_TRUE(disk.read((kStart + 1) * kSector, one).ok());
  EXPECT_EQ(one, PatternRun(0, kStart + 1, 1));
  ASSERT_TRUE(disk.read(ClusterSector(8) * kSector, back).ok());
  EXPECT_EQ(back, Filled(kCluster, 0x88));
  ASSERT_TRUE(disk.read(ClusterSector(6) * kSector, back).ok());
  EXPECT_EQ(back, Filled(kCluster, 0x66)) << "the protection went on through the new stacks";
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, ClusterSector(6), kCluster), Filled(kCluster, 0x66));
  EXPECT_EQ(rig.image(0, ClusterSector(8), kCluster), Filled(kCluster, 0x88));
  EXPECT_EQ(rig.image(0, kStart + 1, 1), PatternRun(0, kStart + 1, 1));
}

// A flush whose first step, writing the write window out, fails stops and keeps protection;
// the flush sent again writes everything back.
TEST(VolGuardFaults, AWindowThatCannotBeWrittenOutStopsTheFlush) {
  Rig rig("vg_window_flush");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(1).ok());
  auto disk = Rig::Open(0);
  ASSERT_TRUE(disk.write(ClusterSector(2) * kSector, Filled(kCluster, 0x22)).ok());
  rig.write_machine("", Fault("write", kExtentA, kExtentA + kExtentALength - 1, 29));
  EXPECT_FALSE(rig.flush().ok());
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 1);
  EXPECT_EQ(rig.image(0, ClusterSector(2), kCluster), PatternRun(0, ClusterSector(2), kCluster));
  rig.write_machine("");
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 0);
  EXPECT_EQ(rig.image(0, ClusterSector(2), kCluster), Filled(kCluster, 0x22));
}

TEST(VolGuardFaults, EveryFailedAllocationOfTheEnableRefusesItAndGivesBackWhatItTook) {
  Rig rig("vg_enable_alloc");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  for (uint32_t tag : {volguard::kPoolTag, volguard::kUnitTag}) {
    const uint64_t start = pool().attempts(tag);
    ASSERT_TRUE(rig.enable(1).ok());
    const uint64_t sites = pool().attempts(tag) - start;
    ASSERT_TRUE(rig.flush().ok());
    const auto idle = pool().usage(tag);
    ASSERT_GT(sites, 0u);
    for (uint64_t nth = 1; nth <= sites; ++nth) {
      auto temp = Rig::Open(1);
      ASSERT_TRUE(temp.control(volguard::IOCTL_SET_EWFFILE_DISK, {}, std::span<uint8_t>()).ok());
      auto disk = Rig::Open(0);
      std::vector<uint8_t> page(256), answer(28);
      // The bitmap's own block is the first site of the pool tag.
      pool().fail_nth(tag, nth);
      auto bitmap = disk.control(volguard::IOCTL_GET_BITMAP, Rig::Bitmap(), page);
      auto enabled = bitmap ? disk.control(volguard::IOCTL_ENABLE_EWF_NEW, Rig::Request(1), answer)
                            : plat::Result<uint32_t>(bitmap.error());
      pool().fail_nth(tag, 0);
      const bool fast_flush_only = tag == volguard::kPoolTag && nth == sites;
      if (fast_flush_only) {
        // Without its list of slots the flush scans every cluster: the enable still stands.
        EXPECT_TRUE(enabled.ok());
      } else {
        EXPECT_FALSE(enabled.ok()) << "allocation " << nth;
        if (bitmap) {
          EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_ERROR), volguard::kEwfErrorResources);
        }
        EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 0);
      }
      ASSERT_TRUE(rig.flush().ok());
      EXPECT_EQ(pool().usage(tag).blocks, idle.blocks) << "allocation " << nth;
    }
  }
}

TEST(VolGuardFaults, AnUnloadWhileWritesAreQueuedEndsThemAllAndKeepsEveryWrite) {
  Rig rig("vg_unload_busy");
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(1).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::vector<std::atomic<int>> last(4);
  for (int w = 0; w < 4; ++w) {
    last[size_t(w)].store(-1);
    writers.emplace_back([&, w] {
      auto disk = Rig::Open(0);
      for (int round = 0; !stop.load() && round < 200; ++round) {
        if (disk.write(ClusterSector(uint64_t(w) * 2) * kSector, Filled(kCluster, uint8_t(round)))
                .ok())
          last[size_t(w)].store(round);
        else
          break; // a write refused while the driver goes is reported, never lost
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rig.unload();
  stop.store(true);
  for (auto &t : writers)
    t.join();
  for (int w = 0; w < 4; ++w) {
    const int round = last[size_t(w)].load();
    if (round < 0)
      continue;
    auto image = rig.image(0, ClusterSector(uint64_t(w) * 2), kCluster);
    // The last acknowledged write is on the disk, or a later one that also went through.
    EXPECT_GE(image[0], uint8_t(round)) << "writer " << w;
  }
}

} // namespace
} // namespace vgtest
