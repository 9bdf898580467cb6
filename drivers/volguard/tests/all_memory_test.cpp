// The all-memory mode: the overlay's first slots and the pre-data copy in memory, the slots
// beyond it in the temporary file when the request lists one, and a full overlay without one.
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

} // namespace
} // namespace vgtest
