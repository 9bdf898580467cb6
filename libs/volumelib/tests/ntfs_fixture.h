// NTFS fixture volumes made by mkntfs and filled through ntfs-3g: resident, large,
// fragmented, sparse (with an attribute list), compressed, hard-linked and Unicode-named
// files, and a folder with thousands of names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace voltest {

struct NtfsVolume {
  std::filesystem::path image;
  uint32_t cluster_size = 0;
  uint64_t size = 0;
  // Volume path with '/' separators -> the bytes the file holds.
  std::map<std::string, std::string> files;
  std::vector<std::string> big_dir_names; // names in "bigdir"
  bool compressed = false;                // "comp/c.txt" exists (clusters up to 4 KiB)
};

// Builds (once per process and cluster size) a volume image. Answers "" on success, or the
// reason the volume cannot be made here; `skip` tells whether that reason is a missing
// facility (FUSE or a tool) rather than a failure.
std::string ntfs_volume(uint32_t cluster_size, const NtfsVolume **out, bool *skip);

// A private copy of the image (sparse) in the test's own folder.
std::filesystem::path copy_image(const NtfsVolume &vol, const std::string &name);

std::string read_file(const std::filesystem::path &path);
// The bytes `ntfscat` gives for a path (or "-i N" inode) of an image; empty on failure.
bool ntfscat(const std::filesystem::path &image, const std::vector<std::string> &args,
             std::string *out);
// `ntfsresize -i -f` accepts the volume.
bool ntfsresize_accepts(const std::filesystem::path &image, std::string *output);
std::string pattern(uint64_t size, uint32_t seed);
// ntfs-3g may still be writing after its unmount returns: waits (bounded) until no process
// holds the image open.
void wait_closed(const std::filesystem::path &image);

} // namespace voltest
