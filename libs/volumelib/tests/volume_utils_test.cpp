// Used sectors of FAT32 and NTFS volumes (checked against fsck.fat and the volume's own
// bitmap) and clearing the NTFS dirty flag (checked by ntfsresize, which refuses a dirty
// volume unless forced).
#include <cstring>
#include <fstream>
#include <regex>

#include "core_a_test_util.h"
#include "fat_test_util.h"
#include "libs/volumelib/ntfs_core_a_write.h"
#include "libs/volumelib/volume_utils.h"
#include "platform/bytes.h"
#include "testing/disk_image.h"

namespace voltest {
namespace {

namespace fs = std::filesystem;

// Used clusters as fsck.fat counts them ("N files, USED/TOTAL clusters").
uint64_t fsck_used_clusters(const fs::path &volume) {
  auto run = fixture::run_tool({"fsck.fat", "-n", "-v", volume.string()});
  std::smatch m;
  std::regex counted("(\\d+)/(\\d+) clusters");
  EXPECT_TRUE(std::regex_search(run.output, m, counted)) << run.output;
  return m.empty() ? 0 : std::stoull(m[1]);
}

TEST(VolumeUtils, Fat32UsedSectorsCountWhatFsckCounts) {
  FAT_NEED_SOURCE(fattest::fat32_source(64, 0), src);
  if (!fixture::have_tool("fsck.fat"))
    GTEST_SKIP() << "fsck.fat is not installed";
  fs::path dir = fixture::fresh_dir("volumelib_used_fat32");
  fs::path volume = dir / "volume.fat";
  fixture::run_tool({"cp", "--sparse=always", src.file.string(), volume.string()});
  std::string boot = file_bytes(volume, 0, 512);
  const auto *bytes = reinterpret_cast<const uint8_t *>(boot.data());
  uint32_t spc = uint8_t(boot[13]), reserved = plat::le16(bytes + 14), fats = uint8_t(boot[16]);
  uint32_t fat_size = plat::le32(bytes + 36);
  uint64_t data_start = reserved + uint64_t{fats} * fat_size;
  HostScope host;
  ImageDisk disk(volume);
  uint64_t used = 0;
  uint32_t got_spc = 0;
  ASSERT_EQ(fat32_used_sectors(disk.handle(), 0, &used, &got_spc), 1);
  EXPECT_EQ(got_spc, spc);
  EXPECT_EQ(used, data_start + fsck_used_clusters(volume) * spc);
  EXPECT_EQ(volume_get_used_sectors(disk.handle(), 0, &used, &got_spc), 1);
  EXPECT_EQ(used, data_start + fsck_used_clusters(volume) * spc);
  // Free entries of the first FAT made bad, reserved-bits-only and end-of-chain.
  uint64_t fat = reserved * 512ull;
  uint32_t free_entry = 0;
  for (uint32_t e = 1000; e < 100000 && !free_entry; ++e)
    if (file_bytes(volume, fat + e * 4ull, 4) == std::string(4, '\0'))
      free_entry = e;
  ASSERT_GT(free_entry, 0u);
  uint64_t before = used;
  struct Entry {
    uint32_t value;
    uint64_t more;
  };
  for (const Entry &e : {Entry{0x0FFFFFF7, 0}, Entry{0x10000000, 0}, Entry{0x0FFFFFFF, spc}}) {
    std::string bytes(4, '\0');
    for (int k = 0; k < 4; ++k)
      bytes[k] = static_cast<char>(e.value >> (8 * k));
    put_bytes(volume, fat + free_entry * 4ull, bytes);
    ASSERT_EQ(fat32_used_sectors(disk.handle(), 0, &used, &got_spc), 1);
    EXPECT_EQ(used, before + e.more) << std::hex << e.value;
  }
  // Not a FAT32 volume.
  put_bytes(volume, 82, "FAT16");
  put_bytes(volume, 3, "MSDOS5.0");
  EXPECT_EQ(volume_get_used_sectors(disk.handle(), 0, &used, &got_spc), 0);
}

TEST(VolumeUtils, NtfsUsedSectorsGoThroughTheVolumeBitmap) {
  NEED_NTFS(4096, vol);
  std::string bitmap;
  ASSERT_TRUE(ntfscat(vol->image, {"-i", "6"}, &bitmap));
  uint64_t clusters = (vol->size / 512 - 1) / 8, set = 0;
  for (uint64_t c = 0; c < clusters; ++c)
    set += (static_cast<uint8_t>(bitmap[c / 8]) >> (c % 8)) & 1;
  HostScope host;
  ImageDisk disk(vol->image, false);
  uint64_t used = 0;
  uint32_t spc = 0;
  ASSERT_EQ(volume_get_used_sectors(disk.handle(), 0, &used, &spc), 1);
  EXPECT_EQ(spc, 8u);
  EXPECT_EQ(used, set * 8);
}

// ntfsresize without --force refuses a volume marked for a check.
bool resize_sees_clean(const fs::path &image) {
  return fixture::run_tool({"ntfsresize", "-i", image.string()}).status == 0;
}

// Sets the low byte of $Volume's flags through the face.
void set_volume_flags(const fs::path &image, uint8_t flags) {
  HostScope host;
  ImageDisk disk(image);
  FaceVolume face(disk);
  ASSERT_NE(face.vol, nullptr);
  FaceInode volume;
  ASSERT_EQ(ntfs_read_inode(&volume.ino, face.vol, 3), 0);
  ntfs_attr_desc_a *info = ntfs_lookup_attr(&volume.ino, 0x70, nullptr);
  ASSERT_NE(info, nullptr);
  info->value[10] = flags;
  ASSERT_EQ(ntfs_update_inode_mft(&volume.ino), 0);
}

TEST(VolumeUtils, TheDirtyFlagIsClearedOnlyWhenItStandsAlone) {
  NEED_FRESH_NTFS(4096, 16, "dirty", image);
  ASSERT_TRUE(resize_sees_clean(image));
  set_volume_flags(image, 0x01);
  EXPECT_FALSE(resize_sees_clean(image));
  EXPECT_TRUE(volume_consistent(image)); // $MFTMirr kept in step with record 3
  {
    HostScope host;
    ImageDisk disk(image);
    EXPECT_EQ(ntfs_clear_dirty_flag(disk.handle(), 0), 1);
    EXPECT_EQ(ntfs_clear_dirty_flag(disk.handle(), 0), 2); // nothing left to clear
    EXPECT_EQ(ntfs_clear_dirty_flag(nullptr, 0), 0);
    EXPECT_EQ(ntfs_clear_dirty_flag(reinterpret_cast<void *>(-1), 0), 0);
  }
  EXPECT_TRUE(resize_sees_clean(image));
  // Dirty with another flag beside it: left alone.
  set_volume_flags(image, 0x09);
  {
    HostScope host;
    ImageDisk disk(image);
    EXPECT_EQ(ntfs_clear_dirty_flag(disk.handle(), 0), 2);
  }
  EXPECT_FALSE(resize_sees_clean(image));
  fs::path blank = image.parent_path() / "blank.img";
  std::ofstream(blank).close();
  fs::resize_file(blank, 1 << 20);
  HostScope host;
  ImageDisk nothing(blank);
  EXPECT_EQ(ntfs_clear_dirty_flag(nothing.handle(), 0), 0);
}

} // namespace
} // namespace voltest
