// The NTFS packing clone: a packed clone into a smaller and a larger target checked by ntfsresize
// and ntfscat, refusals with their trace texts, and the bit search.
#include <fstream>

#include "core_a_test_util.h"
#include "libs/volumelib/ntfs_clone.h"
#include "testing/disk_image.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

fs::path blank_image(const std::string &name, uint64_t bytes) {
  const fs::path image = fixture::fresh_dir("volumelib_clone_" + name) / "target.img";
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  return image;
}

bool traced(const std::string &text) {
  for (const auto &t : HostScope::traces)
    if (t == text)
      return true;
  return false;
}

TEST(NtfsClone, PackedCloneIsConsistentAtAnotherSize) {
  NEED_NTFS(4096, vol);
  const auto source = copy_image(*vol, "clone_src");
  for (uint64_t quarters : {3u, 5u}) {
    SCOPED_TRACE(quarters);
    const uint64_t sectors = vol->size / 512 * quarters / 4;
    const auto target = blank_image("dst" + std::to_string(quarters), sectors * 512);
    {
      HostScope host;
      ImageDisk src(source, false), dst(target);
      ASSERT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, sectors), 1)
          << ::testing::PrintToString(HostScope::traces);
      EXPECT_EQ(src.writes, 0u);
      EXPECT_EQ(HostScope::live_blocks, 0);
    }
    EXPECT_TRUE(volume_consistent(target));
    for (const auto &[rel, bytes] : vol->files) {
      std::string cat;
      ASSERT_TRUE(ntfscat(target, {"/" + rel}, &cat)) << rel;
      EXPECT_TRUE(cat == bytes) << rel;
    }
  }
}

TEST(NtfsClone, RefusesWhatIsNoNtfsVolumeAndATargetTooSmall) {
  NEED_NTFS(4096, vol);
  const auto source = copy_image(*vol, "clone_refuse_src");
  const auto blank = blank_image("refuse_blank", 8 << 20);
  {
    HostScope host;
    ImageDisk src(blank, false), dst(blank_image("refuse_dst", 8 << 20));
    EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, 16384), 0);
    EXPECT_TRUE(traced("open s_volume error!\n")) << ::testing::PrintToString(HostScope::traces);
  }
  {
    HostScope host;
    ImageDisk src(source, false), dst(blank_image("refuse_small", 1 << 20));
    EXPECT_EQ(ntfs_clone_packed(src.handle(), dst.handle(), 0, 0, 2048), 0);
    EXPECT_EQ(src.writes, 0u);
  }
}

TEST(NtfsClone, NextSetBitLooksAboveTheGivenBit) {
  const uint8_t bits[] = {0x81, 0x00, 0x10, 0x00};
  EXPECT_EQ(ntfs_next_set_bit(bits, 0, 32), 7u);
  EXPECT_EQ(ntfs_next_set_bit(bits, 7, 32), 20u);
  EXPECT_EQ(ntfs_next_set_bit(bits, 20, 32), 0u);
  EXPECT_EQ(ntfs_next_set_bit(bits, 7, 20), 0u);
  EXPECT_EQ(ntfs_next_set_bit(nullptr, 0, 32), 0u);
}

} // namespace
} // namespace voltest
