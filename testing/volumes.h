// NTFS, FAT32 and exFAT volumes with files and folders, built with mkntfs/ntfs-3g, mkfs.fat/
// mtools and mkfs.exfat/exfat-fuse into partitions of fixture images.
//
// Every volume is made in a sparse scratch file of the partition's size, filled, and copied
// into the image at the partition's offset without filling the holes. What needs FUSE (or a
// loop device, for exFAT) and finds none fails with plat::kNotSupported and a text saying so;
// tests turn that into a skip (testing/gtest_helpers.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "testing/disk_image.h"

namespace fixture {

enum class FsKind { Ntfs, Fat32, Exfat };

// One file or folder of a volume. Paths are relative to the volume root, with '/' or '\'.
struct TreeEntry {
  std::string path;
  bool folder = false;
  std::string content; // the file's bytes, unless `generated`
  bool generated = false;
  uint64_t size = 0; // generated content: `size` bytes from `seed`
  uint32_t seed = 0;
};

TreeEntry file_entry(std::string path, std::string content);
TreeEntry sized_file(std::string path, uint64_t size, uint32_t seed);
TreeEntry folder_entry(std::string path);

// The bytes a generated file holds: a pseudo-random stream from the seed (never all zero,
// so a hole-keeping copy cannot lose it).
std::string pattern_bytes(uint64_t size, uint32_t seed);
// What the file of an entry holds.
std::string entry_bytes(const TreeEntry &entry);
// The entry's path with '/' separators.
std::string slash_path(const std::string &path);

struct VolumeContent {
  FsKind kind = FsKind::Ntfs;
  std::string label;
  // Volume serial number, fixed for deterministic volumes. NTFS keeps all 64 bits; FAT32 and
  // exFAT the low 32.
  uint64_t serial = 0x5EED0D15C0FF1CE5ull;
  uint32_t cluster_size = 0; // bytes; 0 lets the tool choose (FAT32: small enough to be FAT32)
  std::vector<TreeEntry> entries;
};

// Formats and fills the partition `part` of the image `image` whose sectors are
// `sector_size` bytes.
plat::Status make_volume(const std::filesystem::path &image, uint32_t sector_size,
                         const PlacedPartition &part, const VolumeContent &content);

// Formats and fills a volume in the file `file` of `size` bytes (created sparse), as if it
// began at sector `hidden_sectors` of a disk.
plat::Status make_volume_file(const std::filesystem::path &file, uint64_t size,
                              uint32_t sector_size, uint64_t hidden_sectors,
                              const VolumeContent &content);

// A Windows system volume in small: Windows\System32\config\SYSTEM (a real hive), bootmgr,
// EFI\Microsoft\Boot\BCD (a BCD hive), files of several sizes, an empty file and folder,
// a long name and a deep folder. Hives are built in `work_dir`.
plat::Result<std::vector<TreeEntry>> windows_like_tree(const std::filesystem::path &work_dir);
// What an EFI system partition holds: EFI\Microsoft\Boot\BCD and the boot programs.
plat::Result<std::vector<TreeEntry>> esp_tree(const std::filesystem::path &work_dir);

// Copies `source` into `image` at `offset` (the range up to `length` is cleared first),
// writing only blocks that hold data, so the image stays sparse.
plat::Status copy_into(const std::filesystem::path &source, const std::filesystem::path &image,
                       uint64_t offset, uint64_t length);
// Copies a partition of an image into a file of its own (sparse), for tools that cannot read
// at an offset (ntfsls, ntfscat, fsck.exfat).
plat::Status extract_partition(const std::filesystem::path &image, const PlacedPartition &part,
                               const std::filesystem::path &out);

// True when /dev/fuse opens and fusermount3 or fusermount is there. DUPLORA_FIXTURE_NO_FUSE=1
// in the environment makes it false, to try the paths taken on a machine without FUSE.
bool fuse_available();
// True when a loop device can be had (exfat-fuse mounts block devices only).
bool loop_available();

} // namespace fixture
