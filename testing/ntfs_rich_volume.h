// NTFS volumes with the structures a copy of a Windows volume meets (hard links, named streams,
// DOS names, object ids, reparse points, compressed and sparse files, a file whose run list needs
// an attribute list, an $MFT in many runs, a folder of thousands of names, a nearly full volume
// whose data lies far from its start), made by mkntfs and filled through ntfs-3g; and a
// description of a volume's tree read back through a read-only ntfs-3g mount, for comparing a
// copy with its source.
//
// Needs mkntfs, ntfs-3g, FUSE, find, sha256sum and getfattr; without them the builders fail with
// plat::kNotSupported (tests skip).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace fixture {

struct RichNtfsSpec {
  uint32_t cluster_size = 4096;
  uint32_t sector_size = 512;
  std::string label = "RICHNTFS";
  // Files put in first (a Windows tree, say).
  std::vector<TreeEntry> entries;
  // The whole set below; otherwise the small set (marked "small") that every cluster size
  // takes.
  bool full = true;
  // Names in "many" (small set: 200).
  uint32_t many_names = 1500;
  // Full set: leave the volume nearly full (fill.bin keeps what it took); otherwise fill.bin is
  // cut to `fill_keep_bytes` and the low area written first is freed, so the data lies mostly in
  // the volume's upper part.
  bool nearly_full = false;
  uint64_t fill_keep_bytes = 8u << 20;
};

// What the set holds, by path ('/'): the names the tests exclude and check.
//   small set and full set:
//     small.txt; big.bin; many/ (many_names files); links/target.dat with links/second.dat and
//     other/third.dat (3 links); linkall/one.dat and linkall/two.dat (2 links, nothing else);
//     streams.txt (streams "alpha", resident, and "beta", 40 KiB); "Long File Name.txt" with
//     the DOS name "LONGFI~1.TXT" and a hard link other/long.txt; objid.txt (an object id);
//     sparse.bin (holes); twice/ (a folder with two files); junction/ (a mount-point reparse
//     point); symlink.lnk (a symbolic link reparse point); posix.lnk (a symbolic link as
//     ntfs-3g makes one); comp/ (compressed, clusters up to 4 KiB): comp/text.txt and
//     comp/random.bin
//   full set only: fragmented.bin (hundreds of runs, an attribute list), fill.bin, holes/ (an
//     empty folder), and $MFT in many runs with an attribute list
struct RichNtfsNames {
  static constexpr const char *kMany = "many";
  static constexpr const char *kLinkTarget = "links/target.dat";
  static constexpr const char *kLinkSecond = "links/second.dat";
  static constexpr const char *kLinkThird = "other/third.dat";
  static constexpr const char *kLinkAllOne = "linkall/one.dat";
  static constexpr const char *kLinkAllTwo = "linkall/two.dat";
  static constexpr const char *kStreams = "streams.txt";
  static constexpr const char *kLongName = "Long File Name.txt";
  static constexpr const char *kDosName = "LONGFI~1.TXT";
  static constexpr const char *kLongNameLink = "other/long.txt";
  static constexpr const char *kObjId = "objid.txt";
  static constexpr const char *kTwice = "twice";
  static constexpr const char *kJunction = "junction";
  static constexpr const char *kSymlink = "symlink.lnk";
  static constexpr const char *kFragmented = "fragmented.bin";
};

// Formats `file` (`size` bytes, created sparse) as NTFS that begins at sector `hidden_sectors`
// of a disk, and fills it.
plat::Status make_rich_ntfs_file(const std::filesystem::path &file, uint64_t size,
                                 uint64_t hidden_sectors, const RichNtfsSpec &spec);
// The same into partition `part` of `image`.
plat::Status make_rich_ntfs(const std::filesystem::path &image, const PlacedPartition &part,
                            const RichNtfsSpec &spec);

// One line per path of the volume (file or folder, '/' separated, root excluded): kind, link
// count, size and SHA-256 of files, symbolic link target, named streams with their SHA-256, the
// NTFS attribute flags, DOS name, object id and reparse data; read through a read-only ntfs-3g
// mount of the volume file.
plat::Result<std::map<std::string, std::string>>
ntfs_tree_digest(const std::filesystem::path &volume_file);

// The field "links=N" of a digest line, and the line with it replaced.
int digest_links(const std::string &line);
std::string digest_with_links(const std::string &line, int links);

} // namespace fixture
