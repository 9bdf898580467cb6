// Helpers of the tests of the engine's second face: fresh mkntfs volumes, a face volume
// opened for a scope, and what ntfsls, ntfsinfo and ntfsresize say about an image.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "image_host.h"
#include "libs/volumelib/ntfs_core_a.h"
#include "vol_test_util.h"

namespace voltest {

// An empty volume straight from mkntfs (no FUSE needed): `mib` MiB, `cluster` bytes per
// cluster, 512-byte sectors. "" on success or why it cannot be made here.
std::string fresh_ntfs(uint32_t cluster, uint64_t mib, const std::string &name,
                       std::filesystem::path *image);

#define NEED_FRESH_NTFS(cluster, mib, name, image)                                                 \
  std::filesystem::path image;                                                                     \
  do {                                                                                             \
    std::string why_ = voltest::fresh_ntfs(cluster, mib, name, &image);                            \
    if (!why_.empty())                                                                             \
      GTEST_SKIP() << why_;                                                                        \
  } while (0)

// The face's volume at (disk, start) for the scope.
struct FaceVolume {
  ntfs_vol_a *vol;
  explicit FaceVolume(ImageDisk &disk, uint64_t start = 0, int skip_special = 0)
      : vol(ntfs_open_volume(disk.handle(), start, skip_special)) {}
  ~FaceVolume() {
    if (vol) {
      ntfs_close_volume(vol);
      ntfs_free(vol);
    }
  }
  FaceVolume(const FaceVolume &) = delete;
  FaceVolume &operator=(const FaceVolume &) = delete;
};

// An inode of the face for the scope.
struct FaceInode {
  ntfs_ino_a ino{};
  FaceInode() = default;
  ~FaceInode() { ntfs_release_inode(&ino); }
  FaceInode(const FaceInode &) = delete;
  FaceInode &operator=(const FaceInode &) = delete;
};

// Record number of a path of the disk's volume ('/' separators), found through the engine;
// -1 when it is not there.
int64_t record_on(HostScope &host, ImageDisk &disk, const std::string &rel);
// A writable image opened by the face for the scope, its root directory read.
struct OpenRoot {
  HostScope host;
  ImageDisk disk;
  FaceVolume face;
  FaceInode root;
  explicit OpenRoot(const std::filesystem::path &image) : disk(image), face(disk) {
    if (face.vol)
      ntfs_read_inode(&root.ino, face.vol, 5);
  }
  bool ok() const { return face.vol && root.ino.ino.record; }
};

// `ntfsls -p dir` of an image: the names ("." and ".." left out).
std::set<std::string> ntfs_names(const std::filesystem::path &image, const std::string &dir);
// Every file and folder below `dir` as ntfsls -R and ntfscat see them: path relative to
// `dir` ('/' separators) -> the file's bytes, or "<dir>" for a folder.
std::map<std::string, std::string> ntfs_tree(const std::filesystem::path &image,
                                             const std::string &dir);
// ntfsinfo -f -i `record` of an image (empty when the tool fails).
std::string ntfs_info(const std::filesystem::path &image, uint64_t record);
// ntfsresize -i -f accepts the image; the tool's words go to the test's failure text.
::testing::AssertionResult volume_consistent(const std::filesystem::path &image);
// The bytes [offset, offset + length) of a file.
std::string file_bytes(const std::filesystem::path &path, uint64_t offset, uint64_t length);
void put_bytes(const std::filesystem::path &path, uint64_t offset, const std::string &bytes);

} // namespace voltest
