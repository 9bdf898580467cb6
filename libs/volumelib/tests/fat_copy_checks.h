// The checks the FAT32 and exFAT copy tests share: a resize copy into a target between guard
// bytes with what every such copy owes, and a copied volume's files against the source's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "fat_test_util.h"
#include "image_host.h"

namespace fattest {

// A resize copy of the library (fat32_resize_copy, exfat_resize_copy).
using ResizeCopy = int (*)(void *source, void *target, uint64_t source_start, uint64_t target_start,
                           uint64_t target_sectors, uint64_t progress_total);

// Copies the volume `src` with `copy` into a new `target` file that holds `size` bytes for the
// volume between `guard` bytes on either side, and checks what every finished copy owes: its
// progress ends at 100 %, it leaves no block allocated, it answers 1, the source is unchanged
// and nothing outside the target volume was written. Use with ASSERT_NO_FATAL_FAILURE.
inline void ResizeCopyBetweenGuards(ResizeCopy copy, const SourceVolume &src,
                                    const std::filesystem::path &target, uint64_t size,
                                    uint64_t guard) {
  ASSERT_TRUE(make_target(target, guard, size, guard).ok());
  const std::string before = md5(src.file);
  int result;
  {
    voltest::HostScope host;
    voltest::ImageDisk from(src.file, false), to(target);
    result = copy(from.handle(), to.handle(), 0, guard / 512, size / 512, 0);
    ASSERT_FALSE(voltest::HostScope::progress.empty());
    EXPECT_EQ(voltest::HostScope::progress.back(), std::make_pair(uint64_t{100}, uint64_t{100}));
    EXPECT_EQ(voltest::HostScope::live_blocks, 0);
  }
  ASSERT_EQ(result, 1);
  EXPECT_EQ(md5(src.file), before) << "the source was written";
  EXPECT_TRUE(guards_intact(target, guard, size, guard))
      << "something was written outside the target volume";
}

// The copy holds every file and folder of the source with the same bytes, and nothing else.
inline void ExpectSameFiles(const FileMap &copied, const FileMap &source) {
  EXPECT_EQ(copied.size(), source.size());
  for (const auto &[path, bytes] : source) {
    auto it = copied.find(path);
    if (it == copied.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << path << ": " << it->second.size() << " bytes";
  }
}

// fsck.fat -n finds the FAT32 volume file sound, with no warning and a right free-cluster count.
inline void ExpectFatFsckClean(const std::filesystem::path &volume) {
  std::string fsck;
  EXPECT_TRUE(fsck_fat(volume, &fsck)) << fsck;
  EXPECT_EQ(fsck.find("Free cluster summary"), std::string::npos) << fsck;
  EXPECT_EQ(fsck.find("Warning"), std::string::npos) << fsck;
}

} // namespace fattest
