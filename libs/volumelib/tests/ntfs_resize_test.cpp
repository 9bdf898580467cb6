// NTFS packed and used-cluster copies checked by ntfsresize and ntfscat, with the source's
// bytes compared before and after, stops, refusals and the dispatcher.
#include <fstream>

#include "core_a_test_util.h"
#include "fat_test_util.h"
#include "libs/volumelib/ntfs_core_a_ops.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/ntfs_resize.h"
#include "testing/disk_image.h"
#include "vol_test_util.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

std::string md5(const fs::path &image) {
  auto run = fixture::run_tool({"md5sum", image.string()});
  return run.output.substr(0, 32);
}

fs::path empty_image(const std::string &name, uint64_t bytes) {
  fs::path dir = fixture::fresh_dir("volumelib_resize_" + name);
  fs::path image = dir / "target.img";
  { std::ofstream(image).flush(); }
  fs::resize_file(image, bytes);
  return image;
}

// The bytes [offset, offset + length) of one image as an image of their own.
fs::path cut(const fs::path &from, uint64_t offset, uint64_t length, const std::string &name) {
  fs::path to = empty_image(name, length);
  std::string bytes = file_bytes(from, offset, length);
  put_bytes(to, 0, bytes);
  return to;
}

// Every file of the fixture reads back through ntfscat as it was written.
void expect_files(const fs::path &image, const NtfsVolume &vol) {
  for (const auto &[rel, bytes] : vol.files) {
    SCOPED_TRACE(rel);
    std::string cat;
    ASSERT_TRUE(ntfscat(image, {"/" + rel}, &cat));
    EXPECT_TRUE(cat == bytes) << "size " << cat.size() << " vs " << bytes.size();
  }
}

class NtfsResizeCopy : public ::testing::TestWithParam<std::tuple<uint32_t, uint64_t>> {};

// Grown and shrunk packed copies: the tools accept them and every file is there.
TEST_P(NtfsResizeCopy, TargetIsConsistentAndSourceUntouched) {
  // The target's size in quarters of the source's.
  auto [cluster, quarters] = GetParam();
  NEED_NTFS(cluster, vol);
  uint64_t sectors = vol->size / 512 * quarters / 4;
  std::string name = std::to_string(cluster) + "_" + std::to_string(sectors);
  auto source = copy_image(*vol, "resize_src_" + name);
  auto target = empty_image("resize_dst_" + name, sectors * 512);
  std::string before = md5(source);
  {
    HostScope host;
    ImageDisk src(source, false), dst(target);
    ASSERT_EQ(ntfs_resize_copy(src.handle(), 0, dst.handle(), 0, sectors), 1)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(src.writes, 0u);
    ASSERT_FALSE(HostScope::progress.empty());
    // Every used cluster but those of the rebuilt $MFTMirr and $Bitmap is counted as copied.
    EXPECT_LE(HostScope::progress.back().first, HostScope::progress.back().second);
    EXPECT_GE(HostScope::progress.back().first * 10, HostScope::progress.back().second * 9);
    EXPECT_EQ(HostScope::live_blocks, 0);
    EXPECT_EQ(ntfs_resize_globals()->g_ResizeBitmap, nullptr);
    // One transfer buffer serves every record of the run: the copy does not allocate (and clear)
    // megabytes per record.
    EXPECT_LT(HostScope::allocated_bytes, 48ull << 20) << HostScope::allocated_bytes;
  }
  EXPECT_EQ(md5(source), before);
  EXPECT_TRUE(volume_consistent(target));
  expect_files(target, *vol);
  // The packed MFT follows $Boot, $MFTMirr and the new $Bitmap at the volume's start.
  std::string boot = file_bytes(target, 0, 512);
  uint64_t total = 0, mft = 0;
  for (int i = 7; i >= 0; --i) {
    total = (total << 8) | static_cast<uint8_t>(boot[0x28 + i]);
    mft = (mft << 8) | static_cast<uint8_t>(boot[0x30 + i]);
  }
  EXPECT_EQ(total, sectors - 1);
  uint64_t bitmap_clusters =
      (ntfs_resize_bitmap_bytes((sectors - 1) / (cluster / 512)) + cluster - 1) / cluster;
  EXPECT_EQ(mft, (8192 + cluster - 1) / cluster + (4096 + cluster - 1) / cluster + bitmap_clusters);
  // The backup boot sector sits in the partition's last sector.
  EXPECT_EQ(file_bytes(target, (sectors - 1) * 512, 512), boot);
}

INSTANTIATE_TEST_SUITE_P(Sizes, NtfsResizeCopy,
                         ::testing::Combine(::testing::Values(4096u, 1024u),
                                            ::testing::Values(uint64_t{6}, uint64_t{3})));

TEST(NtfsResize, StopAndSmallTargetNeverReportSuccess) {
  NEED_NTFS(4096, vol);
  auto source = copy_image(*vol, "resize_stop_src");
  std::string before = md5(source);
  // Whether a trace line names the check that refused the copy.
  auto traced = [](const char *check) {
    for (const std::string &line : HostScope::traces)
      if (line.find(check) != std::string::npos)
        return true;
    return false;
  };
  struct Case {
    const char *name;
    uint64_t sectors;
    int stop_at;
    int expect;
    const char *check; // the refusal's trace, when the copy refuses
  };
  // A stop at the first report; a target far smaller than the data the source holds.
  for (const Case &c : {Case{"stop", vol->size / 512, 1, -1, nullptr},
                        Case{"small", 2048 * 4, 0, -1,
                             "used clusters and the new $Bitmap do not fit the target"}}) {
    SCOPED_TRACE(c.name);
    auto target = empty_image(std::string("resize_stop_") + c.name, c.sectors * 512);
    HostScope host;
    HostScope::stop_at = c.stop_at;
    ImageDisk src(source, false), dst(target);
    EXPECT_EQ(ntfs_resize_copy(src.handle(), 0, dst.handle(), 0, c.sectors), c.expect)
        << ::testing::PrintToString(HostScope::traces);
    EXPECT_EQ(src.writes, 0u);
    if (!c.stop_at) {
      EXPECT_EQ(dst.writes, 0u);
    }
    if (c.check) {
      EXPECT_TRUE(traced(c.check)) << ::testing::PrintToString(HostScope::traces);
    }
    EXPECT_EQ(HostScope::live_blocks, 0);
  }
  EXPECT_EQ(md5(source), before);
  HostScope host;
  ImageDisk src(source, false);
  EXPECT_EQ(ntfs_resize_copy(src.handle(), 0, nullptr, 0, 100000), 0);
  EXPECT_TRUE(traced("no volume library context or no disk handle"));
  EXPECT_EQ(ntfs_resize_copy(reinterpret_cast<void *>(UINTPTR_MAX), 0, src.handle(), 0, 100000), 0);
}

TEST(NtfsResize, FailedTargetWriteReportsFailure) {
  NEED_NTFS(4096, vol);
  auto source = copy_image(*vol, "resize_fail_src");
  uint64_t sectors = vol->size / 512 + 20000;
  auto target = empty_image("resize_fail_dst", sectors * 512);
  HostScope host;
  ImageDisk src(source, false), dst(target);
  // Writes into the packed data fail; the boot area goes through.
  dst.fail_writes.push_back({20000, sectors});
  EXPECT_NE(ntfs_resize_copy(src.handle(), 0, dst.handle(), 0, sectors), 1);
  EXPECT_EQ(HostScope::live_blocks, 0);
}

// Used-cluster copies through the dispatcher: onto another disk, and onto the same disk at a
// later, overlapping start (copied from the highest cluster down).
TEST(NtfsResize, EqualCopyThroughDispatcher) {
  NEED_NTFS(4096, vol);
  uint64_t sectors = vol->size / 512;
  auto disk_image = empty_image("equal_disk", (sectors + 4096) * 512);
  put_bytes(disk_image, 2048 * 512, read_file(vol->image));
  std::string source_copy = md5(vol->image);
  struct Case {
    const char *name;
    bool same_disk;
    uint64_t target_start;
  };
  for (const Case &c : {Case{"other", false, 2048}, Case{"overlap", true, 4096}}) {
    SCOPED_TRACE(c.name);
    auto other = empty_image(std::string("equal_other_") + c.name, (sectors + 4096) * 512);
    HostScope host;
    ImageDisk disk(disk_image), second(other);
    ImageDisk &dst = c.same_disk ? disk : second;
    ASSERT_EQ(
        ntfs_resize_dispatch(disk.handle(), dst.handle(), 2048, c.target_start, sectors, sectors),
        1);
    fs::path result = cut(c.same_disk ? disk_image : other, c.target_start * 512, sectors * 512,
                          std::string("equal_cut_") + c.name);
    std::string boot = file_bytes(result, 0, 512);
    uint32_t hidden = 0;
    for (int i = 3; i >= 0; --i)
      hidden = (hidden << 8) | static_cast<uint8_t>(boot[28 + i]);
    EXPECT_EQ(hidden, c.target_start);
    EXPECT_TRUE(volume_consistent(result));
    expect_files(result, *vol);
  }
  EXPECT_EQ(md5(vol->image), source_copy);
}

// FAT32 and exFAT go to the FAT copies; the result passes fsck and holds the files.
TEST(NtfsResize, DispatcherHandsFatAndExfatOn) {
  for (bool exfat : {false, true}) {
    SCOPED_TRACE(exfat ? "exfat" : "fat32");
    FAT_NEED_SOURCE(exfat ? fattest::exfat_source(64, 0) : fattest::fat32_source(64, 0), src);
    uint64_t sectors = (exfat ? 80ull : 96ull) << 11;
    auto target = empty_image(exfat ? "dispatch_exfat" : "dispatch_fat32", (sectors + 2048) * 512);
    std::string before = md5(src.file);
    {
      HostScope host;
      ImageDisk from(src.file, false), to(target);
      ASSERT_EQ(ntfs_resize_dispatch(from.handle(), to.handle(), 0, 2048, src.size / 512, sectors),
                1);
    }
    EXPECT_EQ(md5(src.file), before);
    fs::path cut_out =
        cut(target, 2048 * 512, sectors * 512, exfat ? "dispatch_exfat_cut" : "dispatch_fat32_cut");
    std::string output;
    EXPECT_TRUE(exfat ? fattest::fsck_exfat(cut_out, &output) : fattest::fsck_fat(cut_out, &output))
        << output;
    if (exfat) {
      auto files = fattest::exfat_files(cut_out);
      ASSERT_TRUE(files.ok());
      EXPECT_EQ(files.value(), src.files);
    } else {
      EXPECT_EQ(fattest::fat_files(cut_out, 0), src.files);
      EXPECT_EQ(file_bytes(cut_out, 28, 4), std::string("\x00\x08\x00\x00", 4));
    }
  }
}

TEST(NtfsResize, BitmapSizeRuleAndStopOnEqualCopy) {
  // 125,000 clusters: (125,000 + 7) / 8 = 15,625, plus 7, down to a multiple of 8.
  EXPECT_EQ(ntfs_resize_bitmap_bytes(125000), 15632u);
  EXPECT_EQ(ntfs_resize_bitmap_bytes(64), 8u);
  EXPECT_EQ(ntfs_resize_bitmap_bytes(65), 16u);
  NEED_NTFS(4096, vol);
  auto target = empty_image("equal_stop", vol->size);
  HostScope host;
  HostScope::stop_at = 1;
  ImageDisk src(vol->image, false), dst(target);
  uint64_t sectors = vol->size / 512;
  EXPECT_EQ(ntfs_equal_copy(src.handle(), 0, dst.handle(), 0, sectors), -1);
  // A target longer than the source's bitmap covers is refused.
  EXPECT_EQ(ntfs_equal_copy(src.handle(), 0, dst.handle(), 0, sectors * 2), 0);
}

} // namespace
} // namespace voltest
