// Files opened by path on NTFS (the file-operation table) and the FAT32 whole-file walk.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "libs/volumelib/ntfs_core.h"

struct ntfs_path_file;

// Write, read, close: the operations every file opened by path carries.
struct ntfs_file_ops_table {
  uint64_t (*write)(ntfs_path_file *file, const void *buffer, uint64_t count);
  uint64_t (*read)(ntfs_path_file *file, void *buffer, uint64_t count);
  int (*close)(ntfs_path_file *file);
};
extern const ntfs_file_ops_table ntfs_file_ops;

struct ntfs_path_file {
  ntfs_ino ino;
  ntfs_attr_desc *data; // unnamed $DATA
  uint64_t position;
  ntfs_file_ops_table ops;
  int failed; // set when a transfer of read or write failed
};

// Opens `path` ("C:\a\b", or "\C:\a\b") on the current volume. 0, 19 not NTFS, 2 a
// directory missing, 5 last element missing / unreadable record / no memory, 21 no
// unnamed data. On success *file and *vol are the caller's to close and release.
int ntfs_open_path(const char *path, ntfs_path_file **file, ntfs_vol **vol);
// Walks the path from the root of a mounted volume; the same codes.
int ntfs_walk_path(ntfs_vol *vol, const char *elements, ntfs_ino *out);
void ntfs_close_path(ntfs_path_file *file, ntfs_vol *vol);

// Whole-file transfer on FAT32 by path; 0 when not FAT32 or on any failure.
uint64_t fat32_file_io(const char *path, void *buffer, int operation);

// Where the data of a FAT32 file lies, from its directory entry and its FAT chain on the
// current volume: byte runs (offset from the volume's start, length) of the clusters that hold
// its size, neighbouring clusters joined; *size gets the entry's size. False when the volume is
// not FAT32, the file is missing or empty, or the chain is broken (a cluster out of range, a
// loop, an end before the size is reached).
bool fat32_file_runs(const char *path, std::vector<std::pair<uint64_t, uint64_t>> *runs,
                     uint64_t *size);
