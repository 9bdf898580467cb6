// Below the file system: where a volume's clusters begin on its disk, and an NTFS volume's
// master file table read with the volume library, with paths found from file references.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/volumelib/volume_host.h"
#include "platform/volume.h"

struct ntfs_vol;

namespace filekit {

// The sector of the disk where the volume's cluster numbering begins, its sectors per
// cluster, its file record size and the disk's bytes per sector. NTFS and FAT32 volumes only;
// each output optional. 0 on any failure.
int GetVolumeClusterInfo(char letter, uint64_t *clusterOrigin, uint8_t *sectorsPerCluster,
                         uint32_t *recordBytes, uint32_t *bytesPerSector);

// The volume library's host that only reads, over an open platform volume (the handle); its
// allocation, time and trace functions serve other read-only sources as well.
const VolumeLibHost &ReadOnlyHost();

// Where the data of a file of the letter's FAT32 volume lies, read from its directory entries and
// FAT chain through the raw volume: byte runs (offset from the volume's start, length) of its
// clusters and the file's size. nullopt when the volume is not FAT32 or the file cannot be
// found whole.
std::optional<std::vector<std::pair<uint64_t, uint64_t>>>
Fat32FileRuns(char letter, const std::string &path, uint64_t *size);

// One record of the master file table as the enumeration gives it.
struct MftRecordRef {
  uint64_t file_reference = 0; // record number | sequence << 48
  uint64_t parent_reference = 0;
  bool folder = false;
  // The unnamed data's length when the base record holds it.
  std::optional<uint64_t> size;
};

// An NTFS volume of a letter, opened raw and mounted by the volume library for reading.
class MftVolume {
public:
  // nullptr when the letter's volume is not NTFS or cannot be read.
  static std::unique_ptr<MftVolume> open(char letter);
  ~MftVolume();
  MftVolume(const MftVolume &) = delete;
  MftVolume &operator=(const MftVolume &) = delete;

  // Every file and folder record in use, in record order. Metadata files and the records
  // beneath them ($Extend) are left out; so are extension records.
  std::vector<MftRecordRef> enumerate();

  // The path from the volume's root ("\dir\name") of a file reference, or nullopt when the
  // record is not in use, its sequence number differs (a deleted and reused record), or a
  // parent cannot be resolved. Resolved folders are remembered.
  std::optional<std::string> path_of(uint64_t file_reference);

  // The unnamed data's extents of a file, in host sectors (512 bytes) from the volume start;
  // a hole ends the list. nullopt when the file cannot be found.
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> extents_of(const std::string &path);

private:
  MftVolume() = default;
  struct NameInfo {
    uint64_t parent = 0;
    std::string name;
    bool folder = false;
    uint16_t sequence = 0;
    std::optional<uint64_t> size;
  };
  std::optional<NameInfo> read_name(uint32_t record);

  std::optional<plat::storage::Volume> volume_;
  VolumeLibContext context_{};
  VolumeLibContext *previous_ = nullptr;
  ntfs_vol *vol_ = nullptr;
  char letter_ = 0;
  std::map<uint32_t, std::string> folders_;
};

// The path of an NTFS file reference (GetPathFromFileReference): at most bufferBytes bytes
// of UTF-8 with its terminator; the buffer is written only on success. 0 when the reference
// cannot be resolved or the path does not fit.
int GetPathFromFileReference(MftVolume &volume, uint64_t fileReference, char *buffer,
                             int bufferBytes);

} // namespace filekit
