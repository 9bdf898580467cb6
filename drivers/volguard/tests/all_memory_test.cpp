// The all-memory mode: the overlay's first slots and the pre-data copy in memory, the slots
// beyond it in the temporary file when the request lists one, and a full overlay without one.
#include <chrono>
#include <thread>

#include "drivers/volguard/tests/volguard_rig.h"

namespace vgtest {
namespace {

using namespace volguard;

// Memory units of 1 MiB, so that one unit holds the pre-data copy and 252 slots of 8 sectors.
constexpr uint32_t kMemoryClusters = (2048 - kDataStart) / kCluster;

void SmallUnits() {
  auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
  ASSERT_TRUE(params && params->set_dword("AllocSize", 1).ok());
}

// The used clusters of the rig's bitmap, in order.
std::vector<uint64_t> UsedClusters() {
  std::vector<uint64_t> used;
  for (uint64_t c = 0; c < 512; ++c)
    if (c < 64 || c % 2 == 0)
      used.push_back(c);
  return used;
}

TEST(VolGuardAllMemory, SlotsRunFromMemoryIntoTheTemporaryFile) {
  Rig rig("vg_all_memory");
  SmallUnits();
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, true)).ok());
  EXPECT_EQ(rig.usage(), std::make_pair(0u, 1000u + kMemoryClusters));
  auto disk = Rig::Open(0);
  const std::vector<uint64_t> used = UsedClusters();
  ASSERT_GT(used.size(), kMemoryClusters + 10);
  for (uint64_t c : used)
    ASSERT_TRUE(disk.write(ClusterSector(c) * kSector, Filled(kCluster, uint8_t(c * 3 + 1))).ok())
        << c;
  // A write of the pre-data goes to its copy in memory.
  ASSERT_TRUE(disk.write((kStart + 2) * kSector, Filled(1, 0x2B)).ok());
  EXPECT_EQ(rig.usage().first, used.size());
  std::vector<uint8_t> back(kCluster * kSector);
  for (uint64_t c : used) {
    ASSERT_TRUE(disk.read(ClusterSector(c) * kSector, back).ok()) << c;
    EXPECT_EQ(back, Filled(kCluster, uint8_t(c * 3 + 1))) << c;
  }
  // A run that straddles the slots in memory and those in the file reads whole.
  const uint64_t last_in_memory = used[kMemoryClusters - 1], first_in_file = used[kMemoryClusters];
  ASSERT_EQ(first_in_file, last_in_memory + 2);
  std::vector<uint8_t> run(3 * kCluster * kSector);
  ASSERT_TRUE(disk.read(ClusterSector(last_in_memory) * kSector, run).ok());
  EXPECT_EQ(run[0], uint8_t(last_in_memory * 3 + 1));
  EXPECT_EQ(run[2 * kCluster * kSector], uint8_t(first_in_file * 3 + 1));
  // The disk is unchanged below the overlay; only the slots past the memory are in the file.
  EXPECT_EQ(rig.image(0, ClusterSector(5), kCluster), PatternRun(0, ClusterSector(5), kCluster));
  EXPECT_EQ(rig.image(0, kStart + 2, 1), PatternRun(0, kStart + 2, 1));

  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 0);
  for (uint64_t c : used)
    EXPECT_EQ(rig.image(0, ClusterSector(c), kCluster), Filled(kCluster, uint8_t(c * 3 + 1))) << c;
  EXPECT_EQ(rig.image(0, kStart + 2, 1), Filled(1, 0x2B));
  EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u) << "the memory went with the protection";
}

TEST(VolGuardAllMemory, WithoutAFileTheMemoryFillsAndStaysFull) {
  Rig rig("vg_all_memory_full");
  SmallUnits();
  ASSERT_EQ(rig.load(), kStatusSuccess);
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, false)).ok());
  EXPECT_EQ(rig.usage(), std::make_pair(0u, kMemoryClusters));
  auto disk = Rig::Open(0);
  const std::vector<uint64_t> used = UsedClusters();
  // 98 in a hundred of the slots are given out; the next write that needs one fails.
  const uint32_t room = (kMemoryClusters * 98 + 99) / 100;
  for (uint32_t i = 0; i < room; ++i)
    ASSERT_TRUE(disk.write(ClusterSector(used[i]) * kSector, Filled(kCluster, 0x70)).ok()) << i;
  EXPECT_FALSE(disk.write(ClusterSector(used[room]) * kSector, Filled(kCluster, 0x71)).ok());
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorOverlayFull);
  // A cluster that has its slot still takes writes; a free cluster goes to the disk.
  EXPECT_TRUE(disk.write(ClusterSector(used[0]) * kSector, Filled(kCluster, 0x72)).ok());
  ASSERT_TRUE(rig.flush().ok());
  EXPECT_EQ(rig.image(0, ClusterSector(used[0]), kCluster), Filled(kCluster, 0x72));
  EXPECT_EQ(rig.image(0, ClusterSector(used[room - 1]), kCluster), Filled(kCluster, 0x70));
  EXPECT_EQ(rig.image(0, ClusterSector(used[room]), kCluster),
            PatternRun(0, ClusterSector(used[room]), kCluster));
}

// Loads the filter with NoForceShutdown 1 and the flush percentage given, and enables the
// all-memory mode without a temporary file.
void EnableWithBackgroundFlush(Rig &rig, uint32_t flush_percent) {
  SmallUnits();
  auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
  ASSERT_TRUE(params && params->set_dword("NoForceShutdown", 1).ok());
  ASSERT_EQ(rig.load(), kStatusSuccess);
  std::vector<uint8_t> percent(4), none;
  PutLe32(percent, 0, flush_percent);
  ASSERT_TRUE(Rig::Open(0).control(IOCTL_SET_FLUSH_PERCENT_YXEN, percent, none).ok());
  ASSERT_TRUE(rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, false)).ok());
}

// With NoForceShutdown 1 an overlay that reaches the flush percentage is emptied to the disk
// by the worker while protection goes on; slots are given out from the start again.
TEST(VolGuardAllMemory, TheBackgroundFlushEmptiesTheOverlayAndProtectionGoesOn) {
  Rig rig("vg_background_flush");
  ASSERT_NO_FATAL_FAILURE(EnableWithBackgroundFlush(rig, 50));
  auto disk = Rig::Open(0);
  const std::vector<uint64_t> used = UsedClusters();
  const uint32_t half = kMemoryClusters / 2, writes = 200;
  auto write = [&](uint32_t i) {
    return disk.write(ClusterSector(used[i]) * kSector, Filled(kCluster, uint8_t(i + 1))).ok();
  };
  // The write that finds half the slots given out asks for the flush and goes to the disk.
  for (uint32_t i = 0; i <= half; ++i)
    ASSERT_TRUE(write(i)) << i;
  // The worker empties the overlay once its queue is empty.
  for (int wait = 0; wait < 5000 && rig.usage().first != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.usage().first, 0u);
  for (uint32_t i = half + 1; i < writes; ++i)
    ASSERT_TRUE(write(i)) << i;
  std::vector<uint8_t> back(kCluster * kSector);
  for (uint32_t i = 0; i < writes; ++i) {
    ASSERT_TRUE(disk.read(ClusterSector(used[i]) * kSector, back).ok()) << i;
    EXPECT_EQ(back, Filled(kCluster, uint8_t(i + 1))) << i;
  }
  // The first half went back to the disk, the write that asked for the flush went straight
  // there, and the rest are new slots of the emptied overlay.
  EXPECT_EQ(rig.usage().first, writes - half - 1);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  for (uint32_t i = 0; i <= half; ++i)
    EXPECT_EQ(rig.image(0, ClusterSector(used[i]), kCluster), Filled(kCluster, uint8_t(i + 1)))
        << i;
  EXPECT_EQ(rig.image(0, ClusterSector(used[half + 1]), kCluster),
            PatternRun(0, ClusterSector(used[half + 1]), kCluster));
  ASSERT_TRUE(rig.flush().ok());
  for (uint32_t i = 0; i < writes; ++i)
    EXPECT_EQ(rig.image(0, ClusterSector(used[i]), kCluster), Filled(kCluster, uint8_t(i + 1)))
        << i;
}

// A slot the background flush cannot write back stays in the overlay and is served from it;
// the pass is tried again at the worker's next turn and then empties the overlay.
TEST(VolGuardAllMemory, AFailedBackgroundWriteBackKeepsTheSlot) {
  Rig rig("vg_background_fault");
  ASSERT_NO_FATAL_FAILURE(EnableWithBackgroundFlush(rig, 10));
  const std::vector<uint64_t> used = UsedClusters();
  const uint32_t tenth = (kMemoryClusters + 9) / 10;
  rig.write_machine(R"([{"op": "write", "first_lba": )" + std::to_string(ClusterSector(used[0])) +
                    R"(, "last_lba": )" + std::to_string(ClusterSector(used[0])) +
                    R"(, "error": 29}])");
  auto faulty = Rig::Open(0);
  for (uint32_t i = 0; i < tenth; ++i)
    ASSERT_TRUE(faulty.write(ClusterSector(used[i]) * kSector, Filled(kCluster, 0x40)).ok()) << i;
  // The next write asks for the flush; the pass stops at the cluster it cannot write back.
  ASSERT_TRUE(faulty.write(ClusterSector(used[tenth]) * kSector, Filled(kCluster, 0x41)).ok());
  for (int wait = 0; wait < 5000 && rig.usage().first > 1; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.usage().first, 1u);
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorFlush);
  std::vector<uint8_t> back(kCluster * kSector);
  ASSERT_TRUE(faulty.read(ClusterSector(used[0]) * kSector, back).ok());
  EXPECT_EQ(back, Filled(kCluster, 0x40)) << "served from its slot";
  rig.write_machine("");
  auto healed = Rig::Open(0);
  ASSERT_TRUE(healed.read(ClusterSector(used[1]) * kSector, back).ok()); // a turn of the worker
  for (int wait = 0; wait < 5000 && rig.usage().first != 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.usage().first, 0u);
  EXPECT_EQ(rig.image(0, ClusterSector(used[0]), kCluster), Filled(kCluster, 0x40));
  EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), 1);
  ASSERT_TRUE(rig.flush().ok());
}

// The kind of the temporary memory decides whether the all-memory mode gets any: the system's
// own memory under kinds 1 and 3 (0 counts as 1), none under the unmanaged kind 2, whose memory
// this driver never uses, and none under a kind it does not know.
TEST(VolGuardAllMemory, TheTemporaryMemoryKindIsHonoured) {
  struct Case {
    uint32_t kind;
    bool enabled;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {4, false}, {9, false}};
  for (const Case &c : cases) {
    Rig rig("vg_all_memory_kind_" + std::to_string(c.kind));
    SmallUnits();
    auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
    ASSERT_TRUE(params && params->set_dword("TempMemType", c.kind).ok());
    ASSERT_EQ(rig.load(), kStatusSuccess);
    auto got = rig.enable(kModeAllMemory, Rig::AllMemoryRequest(1, true));
    ASSERT_EQ(got.ok(), c.enabled) << "kind " << c.kind;
    EXPECT_EQ(rig.query(IOCTL_GET_EWF_STATE), c.enabled ? 1 : 0) << "kind " << c.kind;
    if (c.enabled) {
      ASSERT_TRUE(rig.flush().ok());
    } else {
      EXPECT_EQ(rig.query(IOCTL_GET_EWF_ERROR), kEwfErrorResources) << "kind " << c.kind;
      EXPECT_EQ(pool().usage(kUnitTag).blocks, 0u) << "kind " << c.kind << ": nothing kept";
    }
  }
}

} // namespace
} // namespace vgtest
