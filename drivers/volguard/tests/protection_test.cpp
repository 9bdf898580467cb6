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

// Writes issued through the page file's file object reach the disk below a protected volume
// (unless the page file is to be protected too); other files' writes and raw writes go to the
// overlay. The page file is known by its name in the system's paging-file list, in any case.
TEST(VolGuardProtection, PageFileWritesPassTheOverlay) {
  struct Case {
    const char *name;
    uint32_t protect_page_file;
    std::u16string file; // empty: a raw write
    bool reaches_disk;
  };
  const Case cases[] = {
      {"page file", 0, u"\\PAGEFILE.SYS", true},
      {"page file protected", 1, u"\\pagefile.sys", false},
      {"another file", 0, u"\\pagefile.sys.old", false},
      {"raw write", 0, u"", false},
  };
  int n = 0;
  for (const Case &c : cases) {
    Rig rig("vg_page_file_" + std::to_string(n++));
    auto memory = plat::registry::Key::create(
        plat::registry::Root::LocalMachine,
        "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management");
    ASSERT_TRUE(memory && memory->set_multi_string("PagingFiles", {"C:\\pagefile.sys 16 32"}).ok());
    auto params = plat::registry::Key::create(plat::registry::Root::LocalMachine, kParameters);
    ASSERT_TRUE(params && params->set_dword("ProtectPageFile", c.protect_page_file).ok());
    ASSERT_EQ(rig.load(), kStatusSuccess) << c.name;
    ASSERT_TRUE(rig.enable(volguard::kModeMemory).ok()) << c.name;

    const FileObject file{c.file};
    auto stack = disk_stack(0);
    ASSERT_TRUE(stack.ok()) << c.name;
    const std::vector<uint8_t> data = Filled(kCluster, 0x6C);
    const IoStatus written = send_write(stack.value()->top(), ClusterSector(5) * kSector, data,
                                        Mode::Kernel, c.file.empty() ? nullptr : &file);
    ASSERT_EQ(written.status, kStatusSuccess) << c.name;
    EXPECT_EQ(rig.image(0, ClusterSector(5), kCluster),
              c.reaches_disk ? data : PatternRun(0, ClusterSector(5), kCluster))
        << c.name;
    std::vector<uint8_t> back(kCluster * kSector);
    ASSERT_TRUE(Rig::Open(0).read(ClusterSector(5) * kSector, back).ok()) << c.name;
    EXPECT_EQ(back, data) << c.name << ": read back";
    EXPECT_EQ(rig.usage().first, c.reaches_disk ? 0u : 1u) << c.name;
  }
}

} // namespace
} // namespace vgtest
