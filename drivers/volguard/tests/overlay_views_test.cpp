// The two views of a protected volume while its system keeps writing: the current one through
// the filter and the frozen one below it. Rewrites of one cluster stay in its one slot, a write
// made once the volume is reported protected never reaches the disk, writes served while the
// flush runs need no new slot and are all on the disk afterwards, and the slots a stopped flush
// wrote back are taken again.
#include <array>
#include <atomic>
#include <thread>

#include "drivers/volguard/tests/volguard_rig.h"

namespace vgtest {
namespace {

class VolGuardViews : public ::testing::TestWithParam<uint8_t> {};

TEST_P(VolGuardViews, RewritesOfOneClusterKeepItsSlotAndTheFrozenView) {
  const uint8_t mode = GetParam();
  Rig rig("vg_views_rewrite_" + std::to_string(mode));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(mode).ok());
  auto disk = Rig::Open(0);
  constexpr uint64_t kTarget = 5;
  std::vector<uint8_t> current = PatternRun(0, ClusterSector(kTarget), kCluster);
  for (int i = 0; i < 120; ++i) {
    const uint8_t value = uint8_t(1 + i);
    // Whole clusters and pieces of one, in turn.
    const uint32_t at = i % 2 == 0 ? 0 : 2, count = i % 2 == 0 ? kCluster : 3;
    ASSERT_TRUE(disk.write((ClusterSector(kTarget) + at) * kSector, Filled(count, value)).ok())
        << "write " << i;
    std::fill_n(current.begin() + at * kSector, count * kSector, value);
    std::vector<uint8_t> now(kCluster * kSector);
    ASSERT_TRUE(disk.read(ClusterSector(kTarget) * kSector, now).ok());
    ASSERT_EQ(now, current) << "write " << i;
    ASSERT_EQ(rig.image(0, ClusterSector(kTarget), kCluster),
              PatternRun(0, ClusterSector(kTarget), kCluster))
        << "write " << i << " reached the frozen view";
    ASSERT_EQ(rig.usage().first, 1u) << "write " << i << " took a slot of its own";
  }
  // Every used cluster of the first 64 once: one slot each, the rewritten one still one.
  for (uint64_t c = 0; c < 64; ++c) {
    if (c != kTarget) {
      ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, uint8_t(0x80 + c))).ok());
    }
  }
  EXPECT_EQ(rig.usage().first, 64u);
  for (uint64_t c = 0; c < 64; c += 9) {
    std::vector<uint8_t> now(kCluster * kSector);
    ASSERT_TRUE(disk.read(ClusterSector(c) * kSector, now).ok());
    EXPECT_EQ(now, c == kTarget ? current : Filled(kCluster, uint8_t(0x80 + c))) << c;
    EXPECT_EQ(rig.image(0, ClusterSector(c), kCluster), PatternRun(0, ClusterSector(c), kCluster))
        << c;
  }
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, ClusterSector(kTarget), kCluster), current);
  EXPECT_EQ(rig.image(0, ClusterSector(63), kCluster), Filled(kCluster, 0x80 + 63));
}

TEST_P(VolGuardViews, AWriteMadeOnceTheVolumeIsReportedProtectedStaysOffTheDisk) {
  const uint8_t mode = GetParam();
  Rig rig("vg_views_start_" + std::to_string(mode));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  constexpr uint64_t kTarget = 7;
  for (int round = 0; round < 25; ++round) {
    // The running system writes as soon as the state query says the protection has begun.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread system([&] {
      while (!stop.load() && rig.query(volguard::IOCTL_GET_EWF_STATE) != 1)
        ;
      if (stop.load())
        return;
      auto disk = Rig::Open(0);
      if (disk.write(ClusterSector(kTarget) * kSector, Filled(kCluster, 0x5A)).ok())
        written.fetch_add(1);
    });
    auto enabled = rig.enable(mode);
    if (!enabled.ok())
      stop.store(true);
    system.join();
    ASSERT_TRUE(enabled.ok()) << enabled.error().text();
    ASSERT_EQ(written.load(), 1) << "round " << round;
    EXPECT_EQ(rig.image(0, ClusterSector(kTarget), kCluster),
              PatternRun(0, ClusterSector(kTarget), kCluster))
        << "round " << round << ": the write went below the overlay";
    ASSERT_TRUE(rig.flush().ok());
    ASSERT_EQ(rig.image(0, ClusterSector(kTarget), kCluster), Filled(kCluster, 0x5A));
    // The next round starts from the original data again.
    auto raw = Rig::Open(0);
    ASSERT_TRUE(raw.write_direct(ClusterSector(kTarget) * kSector,
                                 PatternRun(0, ClusterSector(kTarget), kCluster))
                    .ok());
  }
}

TEST_P(VolGuardViews, WritesServedWhileTheFlushRunsNeedNoNewSlotAndAllReachTheDisk) {
  const uint8_t mode = GetParam();
  Rig rig("vg_views_flush_" + std::to_string(mode));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  std::array<uint8_t, 65> last{};
  // Whether the system's thread gets a write in while the flush runs is up to the scheduler (a
  // loaded machine may run the whole flush first): rounds go on until one had such a write,
  // and every round's data must be right.
  int during_total = 0;
  for (int round = 0; round < 12 && during_total == 0; ++round) {
    // Room for 80 clusters; 64 of them taken before the flush.
    ASSERT_TRUE(rig.enable(mode, Rig::Request(mode, 80)).ok()) << "round " << round;
    auto disk = Rig::Open(0);
    for (uint64_t c = 0; c < 64; ++c)
      ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, 1)).ok());
    ASSERT_EQ(rig.usage().first, 64u);
    last.fill(1);

    // The system keeps rewriting those clusters, and writing one it never wrote before, while
    // the flush runs; the last value of each is recorded.
    std::atomic<bool> stop{false}, flushing{false};
    std::atomic<int> failed{0}, during{0};
    std::thread system([&] {
      auto writer = Rig::Open(0);
      for (uint32_t n = 0; !stop.load(); ++n) {
        const uint64_t c = n % 65 == 64 ? 100 : n % 65; // 100: a used cluster not yet redirected
        const uint8_t value = uint8_t(2 + n % 250);
        const bool in_flush = flushing.load();
        if (writer.write(ClusterSector(c) * kSector, Filled(kCluster, value)).ok()) {
          last[c == 100 ? 64 : c] = value;
          if (in_flush && flushing.load())
            during.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    });
    while (rig.usage().first < 65)
      std::this_thread::yield();
    flushing.store(true);
    auto flushed = rig.flush();
    flushing.store(false);
    stop.store(true);
    system.join();
    ASSERT_TRUE(flushed.ok()) << flushed.error().text();
    EXPECT_EQ(failed.load(), 0) << "round " << round << ": the overlay ran full during the flush";
    EXPECT_EQ(rig.query(volguard::IOCTL_GET_EWF_ERROR), volguard::kEwfErrorNone);
    for (uint64_t c = 0; c < 64; ++c)
      ASSERT_EQ(rig.image(0, ClusterSector(c), kCluster), Filled(kCluster, last[c]))
          << "round " << round << ", cluster " << c;
    ASSERT_EQ(rig.image(0, ClusterSector(100), kCluster), Filled(kCluster, last[64]))
        << "round " << round;
    during_total += during.load();
  }
  EXPECT_GT(during_total, 0) << "no write was served while the flush ran";
}

TEST_P(VolGuardViews, SlotsAStoppedFlushWroteBackAreTakenAgain) {
  const uint8_t mode = GetParam();
  Rig rig("vg_views_reuse_" + std::to_string(mode));
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(mode, Rig::Request(mode, 80)).ok());
  auto disk = Rig::Open(0);
  for (uint64_t c = 0; c < 64; ++c)
    ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, 1)).ok());
  // The write-back stops at cluster 40: clusters 0 to 39 are on the disk, their slots free.
  rig.write_machine(R"([{"op": "write", "first_lba": )" + std::to_string(ClusterSector(40)) +
                    R"(, "last_lba": )" + std::to_string(ClusterSector(40)) +
                    R"(, "error": 1117}])");
  ASSERT_FALSE(rig.flush().ok());
  ASSERT_EQ(rig.query(volguard::IOCTL_GET_EWF_STATE), 1);
  EXPECT_EQ(rig.usage().first, 24u) << "the slots written back are free";
  rig.write_machine("");
  // Protection goes on: the written-back clusters are redirected again, into the freed slots
  // (the store's 80 would not hold 64 more), and the disk keeps what the flush wrote.
  for (uint64_t c = 0; c < 64; ++c)
    ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, 2)).ok()) << c;
  EXPECT_EQ(rig.usage().first, 64u);
  EXPECT_EQ(rig.image(0, ClusterSector(0), kCluster), Filled(kCluster, 1));
  EXPECT_EQ(rig.image(0, ClusterSector(50), kCluster), PatternRun(0, ClusterSector(50), kCluster));
  std::vector<uint8_t> now(64 * kCluster * kSector);
  ASSERT_TRUE(disk.read(ClusterSector(0) * kSector, now).ok());
  EXPECT_EQ(now, Filled(64 * kCluster, 2));
  ASSERT_TRUE(rig.flush().ok());
  for (uint64_t c = 0; c < 64; ++c)
    EXPECT_EQ(rig.image(0, ClusterSector(c), kCluster), Filled(kCluster, 2)) << c;
}

INSTANTIATE_TEST_SUITE_P(Modes, VolGuardViews,
                         ::testing::Values(volguard::kModeMemory, volguard::kModeHardDisk),
                         [](const auto &info) {
                           return info.param == volguard::kModeMemory ? "memory" : "hard_disk";
                         });

} // namespace
} // namespace vgtest
