// Helpers of the FAT32 and exFAT tests: source volumes with long names, deep folders and
// fragmented files; blank targets with guard bytes around them; and the files of a volume as
// mtools or a read-only exfat-fuse mount see them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"

// Binds `var` to the source volume `expr` answers (fat32_source, exfat_source); skips the test
// where a tool or facility is missing, fails it where the volume could not be made.
#define FAT_NEED_SOURCE(expr, var)                                                                 \
  const fattest::SourceVolume &var = (expr);                                                       \
  DUPLORA_NEED(var.why_not.empty(), var.why_not, var.skip)

namespace fattest {

namespace fs = std::filesystem;

// Volume path ('/' separators) -> bytes, folders as "<dir>".
using FileMap = std::map<std::string, std::string>;

struct SourceVolume {
  fs::path file;       // the volume alone, from its first sector
  uint64_t size = 0;   // bytes
  FileMap files;       // what it holds
  std::string why_not; // set when the volume could not be made
  bool skip = false;   // the reason is a missing facility
};

// A FAT32 volume of `mib` MiB with `cluster` bytes per cluster (0: the tool's choice), made by
// mkfs.fat and mcopy, then given a fragmented file and a directory that grew past
// other files. Built once per process and argument set; the tests copy it.
const SourceVolume &fat32_source(uint64_t mib, uint32_t cluster);
// An exFAT volume of `mib` MiB made by mkfs.exfat and filled through exfat-fuse.
const SourceVolume &exfat_source(uint64_t mib, uint32_t cluster);

// A file of `before + size + after` bytes: `before` and `after` are filled with a guard
// pattern, the volume range in between is a hole.
plat::Status make_target(const fs::path &file, uint64_t before, uint64_t size, uint64_t after);
// True when the guard bytes around the volume range are still as make_target left them.
bool guards_intact(const fs::path &file, uint64_t before, uint64_t size, uint64_t after);

// The bytes [offset, offset + length) of a file as a file of its own (for fsck and mounts).
plat::Status extract(const fs::path &file, uint64_t offset, uint64_t length, const fs::path &out);

// fsck.fat -n / fsck.exfat -n on a volume file; `output` gets what the tool said.
bool fsck_fat(const fs::path &volume, std::string *output);
bool fsck_exfat(const fs::path &volume, std::string *output);

// Every file and folder of a FAT32 volume at `offset` of `image`, read with mtools.
FileMap fat_files(const fs::path &image, uint64_t offset);
// Every file and folder of an exFAT volume file, read through a read-only exfat-fuse mount.
// Fails with kNotSupported when no loop device or FUSE is available.
plat::Result<FileMap> exfat_files(const fs::path &volume);

std::string md5(const fs::path &file);
std::vector<uint8_t> read_bytes(const fs::path &file, uint64_t offset, size_t length);

} // namespace fattest
